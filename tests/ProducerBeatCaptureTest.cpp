/*
 * Runs blocks through the processor's audio callback and checks how many the beat capture queue
 * drops, once filled past its capacity and once kept within it. The rig's play head moves on only
 * while playing, so the tone carries on across blocks and across calls.
 */
#include "core/ProducerProcessor.h"
#include "tests/fakes/ScriptedPlayHead.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

struct ScriptedHead : qw::test::ScriptedPlayHead
{
    ScriptedHead() { bpm = 130.0; }
};

struct ProcessorRig
{
    ProcessorRig() { processor.setPlayHead (&head); }
    // The head is declared after the processor and so destroyed first; it must be unhooked here.
    ~ProcessorRig()
    {
        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }

    void play (int blocks, int blockSize)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, 0.25f * std::sin (0.01f * (float) (head.time + i)));
            processor.processBlock (buffer, midi);
            if (head.playing)
                head.time += blockSize;
        }
    }

    ProducerProcessor processor;
    ScriptedHead head;
};

TEST (ProducerBeatCapture, QueueHoldsFourSecondsPlusSixteenBlocksThenCountsDrops)
{
    struct Case
    {
        double rate;
        int blockSize;
        // Four seconds of whole blocks plus 16: 176400 / 256 = 689.06, so 689 + 16 = 705.
        int slots;
    };
    for (const auto& c : { Case { 48000.0, 512, 391 }, Case { 44100.0, 256, 705 }, Case { 96000.0, 2048, 203 } })
    {
        ProcessorRig rig;
        rig.head.rate = c.rate;
        rig.processor.prepareToPlay (c.rate, c.blockSize);
        rig.processor.releaseResources(); // nothing drains now
        // The expected 10 rather than 9 means one slot stays free: 391 slots take 390 of 400
        // blocks.
        rig.play (c.slots + 9, c.blockSize);
        EXPECT_EQ (rig.processor.getCaptureDrops(), 10) << c.rate;
    }
}

TEST (ProducerBeatCapture, PlayStopAndLongBlocksWithinTheQueueLoseNothing)
{
    ProcessorRig rig;
    rig.processor.prepareToPlay (48000.0, 512);
    rig.play (200, 512);
    rig.head.playing = false;
    rig.play (3, 512);
    // Host blocks longer than the prepared size are split, not refused.
    rig.head.playing = true;
    // Each 2000-sample block takes four slots of up to 512 samples.
    rig.play (40, 2000); // 200 + 1 + 160 slots: fits even if nothing drained yet
    EXPECT_EQ (rig.processor.getCaptureDrops(), 0);
}

} // namespace

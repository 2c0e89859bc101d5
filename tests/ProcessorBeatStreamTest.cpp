#include "tests/BeatPathTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/ArtistBeatDecoder.h"
#include "tests/fakes/ScriptedPlayHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace
{

using Access = BeatPathTestAccess;

constexpr float amplitude = 0.25f;

float toneAt (int64_t t) { return amplitude * std::sin (0.02f * (float) t); }

/** A processor whose artist is present and whose beat goes out on the relay socket, recorded here;
    the test thread acts as the host, calling prepare, release and the audio callback. */
struct HostRig
{
    explicit HostRig (int kbps)
    {
        Access::relayOut (processor, [this] (const juce::MemoryBlock& m) {
            const std::lock_guard<std::mutex> guard (lock);
            sent.push_back (m);
            return true;
        });
        Access::choose (processor, kbps);
        Access::present (processor, false, true);
        Access::hello (processor);
        processor.setPlayHead (&head);
    }

    ~HostRig()
    {
        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }

    void prepare (double rate, int blockSize)
    {
        head.rate = rate;
        processor.prepareToPlay (rate, blockSize);
    }

    /** Plays `blocks` blocks of the tone; with `stopAfter` one more block stops the transport. */
    int64_t play (int blocks, int blockSize, bool stopAfter)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto start = head.time;
        for (int b = 0; b < blocks + (stopAfter ? 1 : 0); ++b)
        {
            head.playing = b < blocks;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, toneAt (head.time + i));
            processor.processBlock (buffer, midi);
            if (head.playing)
                head.time += blockSize;
        }
        return head.time - start;
    }

    std::vector<juce::MemoryBlock> received()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return sent;
    }

    std::mutex lock;
    std::vector<juce::MemoryBlock> sent;
    ProducerProcessor processor { qw::systemClock() };
    qw::test::ScriptedPlayHead head;
};

bool isBeatEnd (const juce::MemoryBlock& m)
{
    return m.getSize() == 5 && std::memcmp (m.getData(), "EBSR", 4) == 0;
}

bool isOpus (const juce::MemoryBlock& m) { return m.getSize() > 60 && std::memcmp (m.getData(), "OPSR", 4) == 0; }
int opusFlags (const juce::MemoryBlock& m) { return static_cast<const uint8_t*> (m.getData())[60]; }

/** A message the artist can start decoding from. */
bool isKey (const juce::MemoryBlock& m)
{
    return (m.getSize() > 60 && std::memcmp (m.getData(), "FPSR", 4) == 0) || (isOpus (m) && (opusFlags (m) & 1) != 0);
}

struct Case
{
    const char* name;
    int kbps;
    double rate1;
    int block1;
    double rate2;
    int block2;
    bool releaseFirst;
};

/** One stream as the artist decodes it: whole, in order, ended by a final message and "RSBE". */
void expectWholeStream (const std::vector<juce::MemoryBlock>& messages, int64_t start, int64_t played, double rate,
                        bool lossless, const std::string& what)
{
    ASSERT_GE (messages.size(), 2u) << what;
    EXPECT_TRUE (isKey (messages.front())) << what << ": starts with a key message";
    EXPECT_TRUE (isBeatEnd (messages.back())) << what << ": ends with the beat end";
    if (! lossless)
        EXPECT_TRUE (isOpus (messages[messages.size() - 2]) && (opusFlags (messages[messages.size() - 2]) & 2) != 0)
            << what << ": the Opus stream's final message comes just before the beat end";

    qw::test::ArtistBeatDecoder decoder;
    for (auto& message : messages)
        decoder.add (message);
    EXPECT_EQ (decoder.errors, 0) << what;
    ASSERT_EQ (decoder.streams.size(), 1u) << what;
    EXPECT_TRUE (decoder.streams.front().complete()) << what;
    EXPECT_EQ (decoder.beatEnds, 1) << what;
    EXPECT_EQ (decoder.headerSamples, played) << what << ": every captured sample went out";

    if (lossless)
    {
        ASSERT_EQ ((int64_t) decoder.left.size(), played) << what;
        float worst = 0.0f;
        for (int64_t i = 0; i < played; ++i)
            worst = std::max (worst, std::abs (decoder.left[(size_t) i] - toneAt (start + i)));
        EXPECT_LT (worst, 1.0e-6f) << what << ": the tone to its last sample";
        return;
    }

    // Opus at 48 kHz: the decoded stream runs behind the input by the encoder's lookahead, so the
    // last 20 ms before the input's end in decoded time are the tone only when the stream's end
    // arrived.
    const auto end48 = (int64_t) std::llround ((double) played * 48000.0 / rate);
    ASSERT_GE ((int64_t) decoder.left.size(), end48) << what;
    double energy = 0.0;
    for (int64_t i = end48 - 960; i < end48; ++i)
        energy += (double) decoder.left[(size_t) i] * decoder.left[(size_t) i];
    EXPECT_NEAR (std::sqrt (energy / 960.0), amplitude / std::sqrt (2.0), 0.03) << what << ": the beat's last piece";
}

} // namespace

TEST (BeatReprepare, PreparingOrReleasingWhilePlayingEndsTheStreamWholeAndInOrder)
{
    const Case cases[] = {
        { "Opus, prepared again alike", 256, 48000.0, 512, 48000.0, 512, false },
        { "Opus, prepared again at 44.1 kHz and 256 samples", 256, 48000.0, 512, 44100.0, 256, false },
        { "Opus from 44.1 kHz, prepared again at 48 kHz", 128, 44100.0, 441, 48000.0, 480, false },
        { "lossless, prepared again at 96 kHz and 1024 samples", 0, 48000.0, 512, 96000.0, 1024, false },
        { "Opus, released while playing, then prepared", 256, 48000.0, 512, 48000.0, 512, true },
        { "lossless, released while playing, then prepared at 44.1 kHz", 0, 48000.0, 480, 44100.0, 300, true },
    };
    for (const auto& c : cases)
    {
        HostRig rig (c.kbps);
        rig.prepare (c.rate1, c.block1);
        // Played at host speed, the last blocks are still in the queue and a piece is open when
        // the host prepares again.
        const int64_t start1 = rig.head.time;
        const int64_t played1 = rig.play ((int) (0.7 * c.rate1) / c.block1, c.block1, false);

        if (c.releaseFirst)
        {
            rig.processor.releaseResources();
            const auto afterRelease = rig.received();
            ASSERT_FALSE (afterRelease.empty()) << c.name;
            EXPECT_TRUE (isBeatEnd (afterRelease.back())) << c.name << ": the stream ended at the release";
        }
        rig.prepare (c.rate2, c.block2);
        const auto first = rig.received();
        expectWholeStream (first, start1, played1, c.rate1, c.kbps == 0, std::string (c.name) + ", first stream");

        const int64_t start2 = rig.head.time;
        const int64_t played2 = rig.play ((int) (0.5 * c.rate2) / c.block2, c.block2, true);
        ASSERT_TRUE (qw::test::pumpUntil ([&] {
            const auto all = rig.received();
            return all.size() > first.size() && isBeatEnd (all.back());
        })) << c.name;
        const auto all = rig.received();
        const std::vector<juce::MemoryBlock> second (all.begin() + (std::ptrdiff_t) first.size(), all.end());
        expectWholeStream (second, start2, played2, c.rate2, c.kbps == 0 || c.rate2 == 96000.0,
                           std::string (c.name) + ", second stream");
        EXPECT_EQ (rig.processor.getCaptureDrops(), 0) << c.name;
    }
}

TEST (BeatStops, EachStopEndsTheStreamOnceHoweverLongTheTransportStaysStopped)
{
    // Stopped stretches of one block, of many blocks and of more blocks than the queue holds: the
    // processor queues one stop marker at each falling edge, so the artist hears one beat end per
    // stop and never one for a transport that merely stays stopped.
    for (const int kbps : { 256, 0 })
    {
        HostRig rig (kbps);
        rig.prepare (48000.0, 512);
        int stops = 0;
        for (const int stoppedBlocks : { 1, 40, 600 })
        {
            rig.play (20, 512, false);
            rig.head.playing = false;
            juce::AudioBuffer<float> silence (2, 512);
            juce::MidiBuffer midi;
            for (int b = 0; b < stoppedBlocks; ++b)
            {
                silence.clear();
                rig.processor.processBlock (silence, midi);
            }
            ++stops;
            ASSERT_TRUE (qw::test::pumpUntil ([&] {
                const auto all = rig.received();
                return std::count_if (all.begin(), all.end(), isBeatEnd) >= stops;
            })) << kbps << " kbit/s, stop " << stops;
        }
        rig.processor.releaseResources(); // everything queued has reached the artist

        const auto all = rig.received();
        EXPECT_EQ (std::count_if (all.begin(), all.end(), isBeatEnd), stops) << kbps << " kbit/s";
        qw::test::ArtistBeatDecoder decoder;
        for (const auto& message : all)
            decoder.add (message);
        EXPECT_EQ (decoder.errors, 0);
        ASSERT_EQ (decoder.streams.size(), (size_t) stops) << kbps << " kbit/s";
        for (const auto& stream : decoder.streams)
            EXPECT_TRUE (stream.complete()) << kbps << " kbit/s";
        EXPECT_EQ (rig.processor.getCaptureDrops(), 0);
    }
}

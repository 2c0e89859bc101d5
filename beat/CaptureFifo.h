#pragma once

#include "beat/CaptureBlock.h"
#include "beat/PlayPosition.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace qw
{

/** Blocks of the DAW signal, from the audio thread (the only producer, push) to the sender thread
    (the only consumer, drain). Fixed slots allocated in prepare; push copies samples and never
    allocates, locks or waits: when no slot is free it drops the rest of the block and says so.

    prepare and setSampleRate run on a host thread while neither the audio callback nor the
    sender thread uses the queue. */
class CaptureFifo
{
public:
    explicit CaptureFifo (double sampleRateIn = 48000.0, int blockCapacityIn = 512) noexcept
        : sampleRate (sampleRateIn), blockCapacity (blockCapacityIn)
    {
    }

    /** Host thread, queue idle: the host rate that advances the positions of split blocks. */
    void setSampleRate (double newRate) noexcept { sampleRate = newRate; }
    double getSampleRate() const noexcept { return sampleRate; }

    /** Host thread, queue idle: numBlocks slots (at most numBlocks - 1 wait at once) of
        numChannels x blockCapacity samples, in one allocation that is written through (zeroed)
        here, so that no page of it is first touched by the audio thread; the queue is emptied. */
    void prepare (int numBlocks, int numChannels, int blockCapacity);

    /** The slots a queue of blocks of blockSize samples is prepared with: 16, and 4 s of blocks. */
    static int slotsFor (double sampleRate, int blockSize) noexcept { return 16 + (int) (4.0 * sampleRate / blockSize); }

    /** Audio thread: queues numSamples samples of each channel from startOffset, split into slots
        of the capacity with positions advanced; with numSamples 0 one slot without samples (a stop
        marker when the position does not play). Channels beyond numChannels, or null, are silent.
        False when the queue ran full; the rest of the block is lost. With `peak`, also stores the
        largest magnitude of the given samples of every channel, taken while they are copied. */
    bool push (const PlayPosition& position, const float* const* channels, int numChannels, int startOffset,
               int numSamples, float* peak = nullptr) noexcept;

    /** Sender thread: hands every waiting block to fn (const CaptureBlock&) in order; a slot is
        freed only after fn returns. Returns how many blocks it handed on. */
    template <typename Fn>
    int drain (Fn&& fn)
    {
        int handed = 0;
        while (fifo.getNumReady() > 0)
        {
            int start1, size1, start2, size2;
            fifo.prepareToRead (1, start1, size1, start2, size2);
            if (size1 + size2 == 0)
                break;
            fn (static_cast<const CaptureBlock&> (blocks[(size_t) (size1 > 0 ? start1 : start2)]));
            fifo.finishedRead (1);
            ++handed;
        }
        return handed;
    }

    int getNumSlots() const noexcept { return (int) blocks.size(); }
    int getBlockCapacity() const noexcept { return blockCapacity; }
    int getNumReady() const noexcept { return fifo.getNumReady(); }

private:
    double sampleRate;
    int blockCapacity;
    int blockChannels = 1;
    juce::HeapBlock<float> storage;
    size_t storageSize = 0;
    std::vector<CaptureBlock> blocks;
    juce::AbstractFifo fifo { 1 };
};

} // namespace qw

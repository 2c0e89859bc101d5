#include "beat/CaptureFifo.h"

#include "beat/SamplePeak.h"

#include <algorithm>

namespace qw
{

void CaptureFifo::prepare (int numBlocks, int numChannels, int newBlockCapacity)
{
    numBlocks = juce::jmax (1, numBlocks);
    blockChannels = juce::jmax (1, numChannels);
    blockCapacity = juce::jmax (1, newBlockCapacity);

    // Every channel of every slot starts on a 16-byte boundary, in one allocation.
    const size_t stride = ((size_t) blockCapacity + 3) & ~(size_t) 3;
    const size_t needed = (size_t) numBlocks * (size_t) blockChannels * stride;
    if (needed != storageSize)
    {
        blocks.clear();
        storage.free();
        storage.malloc (needed);
        storageSize = needed;
    }
    // Written here, on the preparing thread, so that the audio thread's first pushes find every
    // page of the slots in place instead of faulting it in.
    std::fill_n (storage.get(), needed, 0.0f);

    blocks.resize ((size_t) numBlocks);
    std::vector<float*> channels ((size_t) blockChannels);
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        for (size_t ch = 0; ch < channels.size(); ++ch)
            channels[ch] = storage.get() + (b * channels.size() + ch) * stride;
        blocks[b].audio.setDataToReferTo (channels.data(), blockChannels, blockCapacity);
        blocks[b].numSamples = 0;
    }
    fifo.setTotalSize (numBlocks);
    fifo.reset();
}

bool CaptureFifo::push (const PlayPosition& position, const float* const* channels, int numChannels, int startOffset,
                        int numSamples, float* peak) noexcept
{
    numSamples = juce::jmax (0, numSamples);
    if (channels == nullptr)
        numChannels = 0;

    float loudest = 0.0f;
    int written = 0;
    bool stored = true;
    // Runs at least once, so a call with no samples still stores a slot; that is how a stop marker
    // gets into the queue.
    do
    {
        int start1, size1, start2, size2;
        fifo.prepareToWrite (1, start1, size1, start2, size2);
        if (size1 + size2 == 0)
        {
            // Slots already finished in this call stay queued; only the rest of the block is lost.
            stored = false;
            break;
        }

        auto& slot = blocks[(size_t) (size1 > 0 ? start1 : start2)];
        slot.position = position;
        if (written > 0)
        {
            // Only a block longer than a slot pays for advancing the position.
            const double ppqPerSample =
                sampleRate > 0.0 && std::isfinite (position.bpm) ? position.bpm / (sampleRate * 60.0) : 0.0;
            // Each further slot gets the position of its own first sample: 1200 samples in slots
            // of 512 become 512, 512 and 176, starting 0, 512 and 1024 samples after the given
            // position.
            slot.position.timeInSamples = (int64_t) ((uint64_t) position.timeInSamples + (uint64_t) written);
            slot.position.ppqPosition = position.ppqPosition + written * ppqPerSample;
        }
        slot.numSamples = juce::jmin (numSamples - written, blockCapacity);

        auto* const* dest = slot.audio.getArrayOfWritePointers();
        for (int c = 0; c < blockChannels; ++c)
        {
            const float* source = c < numChannels && channels[c] != nullptr ? channels[c] + startOffset + written : nullptr;
            if (source == nullptr)
                juce::FloatVectorOperations::clear (dest[c], slot.numSamples);
            else if (peak != nullptr)
                loudest = juce::jmax (loudest, copyWithPeak (dest[c], source, slot.numSamples));
            else
                juce::FloatVectorOperations::copy (dest[c], source, slot.numSamples);
        }

        // Only now can the reader see the slot, so it must be completely filled before this.
        fifo.finishedWrite (1);
        written += slot.numSamples;
    } while (written < numSamples);

    if (peak != nullptr)
    {
        // What was not copied: the rest of a block that found the queue full, and channels the
        // slots do not hold.
        for (int c = 0; c < numChannels; ++c)
        {
            // If the queue filled up after 512 of 1200 samples, stored channels are measured over
            // the remaining 688 and channels beyond blockChannels over all 1200. The peak thus
            // covers the whole input even when push returns false.
            const int from = c < blockChannels ? written : 0;
            if (channels[c] != nullptr && from < numSamples)
                loudest = juce::jmax (loudest, peakMagnitude (channels[c] + startOffset + from, numSamples - from));
        }
        *peak = loudest;
    }
    return stored;
}

} // namespace qw

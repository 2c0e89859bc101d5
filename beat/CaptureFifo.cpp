#include "beat/CaptureFifo.h"

namespace qw
{

void CaptureFifo::prepare (int numBlocks, int numChannels, int newBlockCapacity)
{
    numBlocks = juce::jmax (1, numBlocks);
    numChannels = juce::jmax (1, numChannels);
    blockCapacity = juce::jmax (1, newBlockCapacity);

    blocks.resize ((size_t) numBlocks);
    for (auto& block : blocks)
    {
        if (block.audio.getNumChannels() != numChannels || block.audio.getNumSamples() != blockCapacity)
            block.audio.setSize (numChannels, blockCapacity);
        block.numSamples = 0;
    }
    fifo.setTotalSize (numBlocks);
    fifo.reset();
}

bool CaptureFifo::push (const PlayPosition& position, const float* const* channels, int numChannels, int startOffset,
                        int numSamples) noexcept
{
    numSamples = juce::jmax (0, numSamples);
    const double ppqPerSample =
        sampleRate > 0.0 && std::isfinite (position.bpm) ? position.bpm / (sampleRate * 60.0) : 0.0;

    int written = 0;
    do
    {
        int start1, size1, start2, size2;
        fifo.prepareToWrite (1, start1, size1, start2, size2);
        if (size1 + size2 == 0)
            return false;

        auto& slot = blocks[(size_t) (size1 > 0 ? start1 : start2)];
        slot.position = position;
        slot.position.timeInSamples = (int64_t) ((uint64_t) position.timeInSamples + (uint64_t) written);
        slot.position.ppqPosition = position.ppqPosition + written * ppqPerSample;
        slot.numSamples = juce::jmin (numSamples - written, slot.audio.getNumSamples());

        for (int c = 0; c < slot.audio.getNumChannels(); ++c)
        {
            auto* dest = slot.audio.getWritePointer (c);
            if (c < numChannels && channels != nullptr && channels[c] != nullptr)
                juce::FloatVectorOperations::copy (dest, channels[c] + startOffset + written, slot.numSamples);
            else
                juce::FloatVectorOperations::clear (dest, slot.numSamples);
        }

        fifo.finishedWrite (1);
        written += slot.numSamples;
    } while (written < numSamples);

    return true;
}

} // namespace qw

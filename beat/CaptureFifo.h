#pragma once

#include "core/PlayPosition.h"

#include <juce_core/juce_core.h>

namespace qw
{

/** Blocks of the DAW signal from the audio thread (producer) to the sender thread (consumer).
    Placeholder until the capture queue lands: accepts and drops. */
class CaptureFifo
{
public:
    explicit CaptureFifo (double sampleRateIn = 48000.0, int blockCapacityIn = 512) noexcept
        : sampleRate (sampleRateIn), blockCapacity (blockCapacityIn) {}

    /** Host thread, audio stopped. */
    void setSampleRate (double newRate) noexcept { sampleRate = newRate; }
    void prepare (int numBlocks, int numChannels, int blockSize)
    {
        juce::ignoreUnused (numBlocks, numChannels);
        blockCapacity = blockSize;
    }

    /** Audio thread. */
    bool push (const PlayPosition& position, const float* const* channels, int numChannels, int startSample,
               int numSamples) noexcept
    {
        juce::ignoreUnused (position, channels, numChannels, startSample, numSamples);
        return true;
    }

private:
    double sampleRate;
    int blockCapacity;
};

} // namespace qw

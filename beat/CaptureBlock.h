#pragma once

#include "beat/PlayPosition.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace qw
{

/** One slot of the capture queue: the position of its first sample and up to its capacity of
    samples. A stop marker has a position that does not play and no samples. The audio is
    allocated once, when the queue is prepared. */
struct CaptureBlock
{
    PlayPosition position;
    juce::AudioBuffer<float> audio;
    int numSamples = 0;
};

} // namespace qw

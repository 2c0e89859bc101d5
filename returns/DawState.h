#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace qw
{

struct DawTrack
{
    int index = 0;
    juce::String name;
    bool muted = false;
};

/** The DAW's state as the control-surface script last reported it. */
struct DawState
{
    bool playing = false;
    double position = 0.0;
    bool loopOn = false;
    double loopStart = 0.0;
    double loopLength = 0.0;
    juce::String setName;
    std::vector<DawTrack> tracks;
};

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace qw
{

/** One track as the DAW's control-surface script reports it. */
struct DawTrack
{
    int index = 0;
    juce::String name; // at most 200 characters
    int colour = 0;    // 0xRRGGBB
    bool mute = false;
    bool group = false;
    float level = 0.0f; // 0..1
};

/** The DAW's state as the control-surface script last reported it. `linkAlive` and `canMute` are
    filled only in the copy that goes to the artist. */
struct DawState
{
    bool linkAlive = false;
    bool canMute = false;
    bool playing = false;
    double pos = 0.0; // quarter notes
    std::vector<DawTrack> tracks;
    double loopStart = 0.0;
    double loopLength = 0.0;
    juce::String setName;
};

} // namespace qw

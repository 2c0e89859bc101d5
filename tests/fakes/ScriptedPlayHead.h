#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qw::test
{

/** A host play head that the test moves by hand: playing or not, the time in samples, and a
    steady tempo in 4/4 from which the position in quarter notes follows. Read on the audio thread
    while the test thread, which drives processBlock, writes it between blocks. */
struct ScriptedPlayHead : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSamples (time);
        info.setPpqPosition ((double) time * bpm / (rate * 60.0));
        info.setBpm (bpm);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }

    bool playing = true;
    int64_t time = 0;
    double bpm = 120.0, rate = 48000.0;
};

} // namespace qw::test

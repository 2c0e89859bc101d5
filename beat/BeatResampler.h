#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace qw
{

/** Streaming stereo resampler of the beat (input rate to 48 kHz) on two windowed-sinc
    interpolators. Input that the interpolators cannot use yet is held until the next call.
    Sender thread only. */
class BeatResampler
{
public:
    BeatResampler();

    /** Starts over for a new stream: ratio = inputRate / outputRate, history and held input cleared. */
    void reset (double inputRate, double outputRate);

    /** Appends n samples of each channel and appends what can be produced to outLeft and outRight. */
    void process (const float* left, const float* right, int n, std::vector<float>& outLeft,
                  std::vector<float>& outRight);

    double getRatio() const noexcept { return ratio; }

private:
    double ratio = 1.0;
    juce::WindowedSincInterpolator interpolators[2];
    std::vector<float> input[2];
};

/** Replaces every NaN or infinite sample with silence, so that one bad host sample cannot poison a
    filter's or the codec's history. */
void silenceNonFinite (float* samples, int n) noexcept;

} // namespace qw

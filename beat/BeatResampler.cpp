/*
 * Holds incoming samples per channel, converts as many as the interpolators can safely produce,
 * and drops just the input they used. Both channels are always fed, produced and trimmed by equal
 * amounts, which keeps them aligned; reset must precede a stream at another rate.
 */
#include "beat/BeatResampler.h"

#include <cmath>

namespace qw
{

BeatResampler::BeatResampler()
{
    for (auto& interpolator : interpolators)
        interpolator.reset();
}

void BeatResampler::reset (double inputRate, double outputRate)
{
    // 44100 to 48000 gives 0.91875 input samples per output sample. A rate that is not positive
    // falls back to 1.0, so process never divides by zero.
    ratio = inputRate > 0.0 && outputRate > 0.0 ? inputRate / outputRate : 1.0;
    for (auto& interpolator : interpolators)
        interpolator.reset();
    for (auto& held : input)
        held.clear();
}

void BeatResampler::process (const float* left, const float* right, int n, std::vector<float>& outLeft,
                             std::vector<float>& outRight)
{
    if (n > 0)
    {
        const auto start = input[0].size();
        input[0].insert (input[0].end(), left, left + n);
        input[1].insert (input[1].end(), right, right + n);
        for (auto& held : input)
            silenceNonFinite (held.data() + start, n);
    }

    // Rounded down with a margin so the interpolators do not read past the held input: 441 samples
    // at 0.91875 give floor (477.8) - 1 = 476. Too little input gives zero or less, and everything
    // waits.
    const auto count = (int) std::floor (((double) input[0].size() - 2.0) / ratio) - 1;
    if (count <= 0)
        return;

    std::vector<float>* outputs[2] = { &outLeft, &outRight };
    int consumed = 0;
    for (int c = 0; c < 2; ++c)
    {
        auto& out = *outputs[c];
        const auto start = out.size();
        out.resize (start + (size_t) count);
        consumed = interpolators[c].process (ratio, input[c].data(), out.data() + start, count);
    }

    consumed = juce::jlimit (0, (int) input[0].size(), consumed);
    for (auto& held : input)
        held.erase (held.begin(), held.begin() + consumed);
}

} // namespace qw

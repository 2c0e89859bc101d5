#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <xmmintrin.h>

namespace qw
{

namespace detail
{
inline __m128 magnitudes (__m128 samples) noexcept { return _mm_andnot_ps (_mm_set1_ps (-0.0f), samples); }

inline float largestLane (__m128 a, __m128 b, __m128 c, __m128 d) noexcept
{
    alignas (16) float out[4];
    _mm_store_ps (out, _mm_max_ps (_mm_max_ps (a, b), _mm_max_ps (c, d)));
    return juce::jmax (out[0], out[1], out[2], out[3]);
}
} // namespace detail

/** The largest absolute sample value: one pass, sixteen samples at a time in four independent
    running maxima (so the loop is not bound by the latency of one chain of max operations). Audio thread. */
inline float peakMagnitude (const float* samples, int numSamples) noexcept
{
    __m128 a = _mm_setzero_ps(), b = a, c = a, d = a;
    int i = 0;
    for (; i + 16 <= numSamples; i += 16)
    {
        a = _mm_max_ps (a, detail::magnitudes (_mm_loadu_ps (samples + i)));
        b = _mm_max_ps (b, detail::magnitudes (_mm_loadu_ps (samples + i + 4)));
        c = _mm_max_ps (c, detail::magnitudes (_mm_loadu_ps (samples + i + 8)));
        d = _mm_max_ps (d, detail::magnitudes (_mm_loadu_ps (samples + i + 12)));
    }
    for (; i + 4 <= numSamples; i += 4)
        a = _mm_max_ps (a, detail::magnitudes (_mm_loadu_ps (samples + i)));

    float peak = detail::largestLane (a, b, c, d);
    for (; i < numSamples; ++i)
        peak = juce::jmax (peak, std::abs (samples[i]));
    return peak;
}

/** Copies numSamples samples and returns their peak magnitude, reading the source once.
    Audio thread. */
inline float copyWithPeak (float* dest, const float* source, int numSamples) noexcept
{
    __m128 a = _mm_setzero_ps(), b = a, c = a, d = a;
    int i = 0;
    for (; i + 16 <= numSamples; i += 16)
    {
        const __m128 s0 = _mm_loadu_ps (source + i), s1 = _mm_loadu_ps (source + i + 4);
        const __m128 s2 = _mm_loadu_ps (source + i + 8), s3 = _mm_loadu_ps (source + i + 12);
        _mm_storeu_ps (dest + i, s0);
        _mm_storeu_ps (dest + i + 4, s1);
        _mm_storeu_ps (dest + i + 8, s2);
        _mm_storeu_ps (dest + i + 12, s3);
        a = _mm_max_ps (a, detail::magnitudes (s0));
        b = _mm_max_ps (b, detail::magnitudes (s1));
        c = _mm_max_ps (c, detail::magnitudes (s2));
        d = _mm_max_ps (d, detail::magnitudes (s3));
    }
    for (; i + 4 <= numSamples; i += 4)
    {
        const __m128 s = _mm_loadu_ps (source + i);
        _mm_storeu_ps (dest + i, s);
        a = _mm_max_ps (a, detail::magnitudes (s));
    }

    float peak = detail::largestLane (a, b, c, d);
    for (; i < numSamples; ++i)
    {
        dest[i] = source[i];
        peak = juce::jmax (peak, std::abs (source[i]));
    }
    return peak;
}

} // namespace qw

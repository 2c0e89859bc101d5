/*
 * Finds the largest magnitude in a run of float samples, and can copy the run in the same pass so
 * that the samples are read only once. The two public functions share one pair of templated
 * kernels and pick between them on each call by asking whether the processor has AVX.
 * CaptureFifo::push uses the copying form for the samples that go into a slot and the plain form
 * for those that do not fit. Nothing is allocated, locked or kept between calls.
 */
#include "beat/SamplePeak.h"

#include "platform/ProcessorFeatures.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace qw
{
namespace
{
// Both kernels take thirty-two (or sixty-four) samples a step: their magnitudes meet in a tree and
// only the tree's two tops join the running maxima, so a step waits on the latency of one max
// operation rather than of eight. The wide kernel runs where the processor has AVX; its remainder
// goes to the narrow one.

inline __m128 magnitudes (__m128 s) noexcept { return _mm_andnot_ps (_mm_set1_ps (-0.0f), s); }

// With copy false the stores are compiled out and dest is never touched, so it may be null. The
// three loops share i: for n = 39 the first takes 32 samples, the second 4 and the last 3.
template <bool copy>
float narrowKernel (float* dest, const float* source, int n) noexcept
{
    // Magnitudes are never below zero, so zero is a neutral start and also the result when n is 0
    // or less.
    __m128 a = _mm_setzero_ps(), b = a;
    int i = 0;
    for (; i + 32 <= n; i += 32)
    {
        // Unaligned loads, because a caller may start at any sample: push adds startOffset to the
        // channel pointer.
        const __m128 s0 = _mm_loadu_ps (source + i), s1 = _mm_loadu_ps (source + i + 4);
        const __m128 s2 = _mm_loadu_ps (source + i + 8), s3 = _mm_loadu_ps (source + i + 12);
        const __m128 s4 = _mm_loadu_ps (source + i + 16), s5 = _mm_loadu_ps (source + i + 20);
        const __m128 s6 = _mm_loadu_ps (source + i + 24), s7 = _mm_loadu_ps (source + i + 28);
        if constexpr (copy)
        {
            _mm_storeu_ps (dest + i, s0);
            _mm_storeu_ps (dest + i + 4, s1);
            _mm_storeu_ps (dest + i + 8, s2);
            _mm_storeu_ps (dest + i + 12, s3);
            _mm_storeu_ps (dest + i + 16, s4);
            _mm_storeu_ps (dest + i + 20, s5);
            _mm_storeu_ps (dest + i + 24, s6);
            _mm_storeu_ps (dest + i + 28, s7);
        }
        a = _mm_max_ps (a, _mm_max_ps (_mm_max_ps (magnitudes (s0), magnitudes (s1)),
                                       _mm_max_ps (magnitudes (s2), magnitudes (s3))));
        b = _mm_max_ps (b, _mm_max_ps (_mm_max_ps (magnitudes (s4), magnitudes (s5)),
                                       _mm_max_ps (magnitudes (s6), magnitudes (s7))));
    }
    for (; i + 4 <= n; i += 4)
    {
        const __m128 s = _mm_loadu_ps (source + i);
        if constexpr (copy)
            _mm_storeu_ps (dest + i, s);
        a = _mm_max_ps (a, magnitudes (s));
    }

    // _mm_store_ps needs a 16-byte aligned address.
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, _mm_max_ps (a, b));
    float peak = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
    for (; i < n; ++i)
    {
        if constexpr (copy)
            dest[i] = source[i];
        peak = std::max (peak, std::abs (source[i]));
    }
    return peak;
}

__attribute__ ((target ("avx"))) inline __m256 widePairMagnitude (__m256 sign, __m256 x, __m256 y) noexcept
{
    return _mm256_max_ps (_mm256_andnot_ps (sign, x), _mm256_andnot_ps (sign, y));
}

// The target attribute allows AVX instructions in this function alone, so it may only be called
// after the processor check.
template <bool copy>
__attribute__ ((target ("avx"))) float wideKernel (float* dest, const float* source, int n) noexcept
{
    const __m256 sign = _mm256_set1_ps (-0.0f);
    __m256 a = _mm256_setzero_ps(), b = a;
    int i = 0;
    for (; i + 64 <= n; i += 64)
    {
        const __m256 s0 = _mm256_loadu_ps (source + i), s1 = _mm256_loadu_ps (source + i + 8);
        const __m256 s2 = _mm256_loadu_ps (source + i + 16), s3 = _mm256_loadu_ps (source + i + 24);
        const __m256 s4 = _mm256_loadu_ps (source + i + 32), s5 = _mm256_loadu_ps (source + i + 40);
        const __m256 s6 = _mm256_loadu_ps (source + i + 48), s7 = _mm256_loadu_ps (source + i + 56);
        if constexpr (copy)
        {
            _mm256_storeu_ps (dest + i, s0);
            _mm256_storeu_ps (dest + i + 8, s1);
            _mm256_storeu_ps (dest + i + 16, s2);
            _mm256_storeu_ps (dest + i + 24, s3);
            _mm256_storeu_ps (dest + i + 32, s4);
            _mm256_storeu_ps (dest + i + 40, s5);
            _mm256_storeu_ps (dest + i + 48, s6);
            _mm256_storeu_ps (dest + i + 56, s7);
        }
        a = _mm256_max_ps (a, _mm256_max_ps (widePairMagnitude (sign, s0, s1), widePairMagnitude (sign, s2, s3)));
        b = _mm256_max_ps (b, _mm256_max_ps (widePairMagnitude (sign, s4, s5), widePairMagnitude (sign, s6, s7)));
    }
    a = _mm256_max_ps (a, b);
    // Folds the upper four lanes onto the lower four, leaving four candidates.
    const __m128 half = _mm_max_ps (_mm256_castps256_ps128 (a), _mm256_extractf128_ps (a, 1));
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, half);
    const float peak = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
    // Clears the upper register halves before the SSE code of the narrow kernel, which could
    // otherwise run slowly on some processors.
    _mm256_zeroupper();
    // At most 63 samples remain: for n = 100 the narrow kernel gets 36. Below 64 samples it gets
    // the whole run.
    return std::max (peak, narrowKernel<copy> (copy ? dest + i : nullptr, source + i, n - i));
}

} // namespace

float peakMagnitude (const float* samples, int numSamples) noexcept
{
    return processorHasAvx() ? wideKernel<false> (nullptr, samples, numSamples)
                             : narrowKernel<false> (nullptr, samples, numSamples);
}

// The ranges must not partly overlap, since a dest just ahead of source would overwrite samples
// not yet read.
float copyWithPeak (float* dest, const float* source, int numSamples) noexcept
{
    return processorHasAvx() ? wideKernel<true> (dest, source, numSamples)
                             : narrowKernel<true> (dest, source, numSamples);
}

} // namespace qw

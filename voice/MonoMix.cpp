#include "voice/MonoMix.h"

#include "platform/ProcessorFeatures.h"

#include <immintrin.h>

namespace qw
{
namespace
{
// Both paths add in the same order and multiply once at the end, so they give the same bits. The
// wide path runs where the processor has AVX, with a loop of its own for two channels (the
// plug-in's layout); its remainder, and everything on other processors, takes the plain loop.

void plainMix (float* dest, const float* const* channels, int numChannels, int from, int n, float scale) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        float sum = channels[0][from + i];
        for (int c = 1; c < numChannels; ++c)
            sum += channels[c][from + i];
        dest[i] = sum * scale;
    }
}

__attribute__ ((target ("avx"))) int wideMix (float* dest, const float* const* channels, int numChannels, int from,
                                              int n, float scale) noexcept
{
    const __m256 s = _mm256_set1_ps (scale);
    const float* a = channels[0] + from;
    int i = 0;
    if (numChannels == 2)
    {
        const float* b = channels[1] + from;
        for (; i + 16 <= n; i += 16)
        {
            const __m256 sum0 = _mm256_add_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i));
            const __m256 sum1 = _mm256_add_ps (_mm256_loadu_ps (a + i + 8), _mm256_loadu_ps (b + i + 8));
            _mm256_storeu_ps (dest + i, _mm256_mul_ps (sum0, s));
            _mm256_storeu_ps (dest + i + 8, _mm256_mul_ps (sum1, s));
        }
    }
    for (; i + 8 <= n; i += 8)
    {
        __m256 sum = _mm256_loadu_ps (a + i);
        for (int c = 1; c < numChannels; ++c)
            sum = _mm256_add_ps (sum, _mm256_loadu_ps (channels[c] + from + i));
        _mm256_storeu_ps (dest + i, _mm256_mul_ps (sum, s));
    }
    _mm256_zeroupper();
    return i;
}

} // namespace

void mixToMono (float* dest, const float* const* channels, int numChannels, int from, int numSamples,
                float scale) noexcept
{
    if (numChannels <= 0 || numSamples <= 0)
        return;
    const int done = processorHasAvx() ? wideMix (dest, channels, numChannels, from, numSamples, scale) : 0;
    plainMix (dest + done, channels, numChannels, from + done, numSamples - done, scale);
}

} // namespace qw

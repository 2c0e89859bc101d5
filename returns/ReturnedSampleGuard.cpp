#include "returns/ReturnedSampleGuard.h"

#include <cmath>
#include <xmmintrin.h>

namespace qw
{

void ReturnedSampleGuard::apply (juce::AudioBuffer<float>& audio) noexcept
{
    const int numSamples = audio.getNumSamples();
    const __m128 signMask = _mm_set1_ps (-0.0f);
    const __m128 limits = _mm_set1_ps (limit);

    const auto repair = [this] (float& x) noexcept {
        if (std::abs (x) <= limit) // false for NaN
            return;
        if (std::isfinite (x))
        {
            x = std::copysign (limit, x);
            ++clamped;
        }
        else
        {
            x = 0.0f;
            ++nonFinite;
        }
    };

    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        auto* samples = audio.getWritePointer (c);
        // Sixteen samples at a time: an ordered compare is false for NaN, so one test of the four
        // masks together finds every stretch that holds a sample to repair.
        const auto within = [&] (int at) noexcept {
            return _mm_cmple_ps (_mm_andnot_ps (signMask, _mm_loadu_ps (samples + at)), limits);
        };
        int i = 0;
        for (; i + 16 <= numSamples; i += 16)
        {
            const __m128 all = _mm_and_ps (_mm_and_ps (within (i), within (i + 4)),
                                           _mm_and_ps (within (i + 8), within (i + 12)));
            if (_mm_movemask_ps (all) != 0xF)
                for (int k = 0; k < 16; ++k)
                    repair (samples[i + k]);
        }
        for (; i < numSamples; ++i)
            repair (samples[i]);
    }
}

} // namespace qw

/*
 * Runs one guard over thirteen small buffers, each filled with 0.125 except for one sample under
 * test per channel, and checks what comes out. Finite values from -4 to +4 pass unchanged, larger
 * ones are clamped to the nearer limit, and NaN or infinity becomes zero. The same guard serves
 * the whole table, so its two counters must keep growing from case to case.
 */
#include "returns/ReturnedSampleGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST (ReturnedSampleGuard, SilencesWhatIsNotFiniteAndClampsBeyondFourCountingEach)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float max = std::numeric_limits<float>::max();
    // The smallest float greater than 4, so together with the exact 4.0 rows it pins the limit as
    // inclusive.
    const float above = std::nextafter (4.0f, 5.0f);

    struct Case
    {
        const char* what;
        float in, out;
        int nonFinite, clamped;
    };
    // Infinity counts as not finite rather than as clamped, so no row raises both counters.
    const Case cases[] = {
        { "an ordinary sample", 0.5f, 0.5f, 0, 0 },
        { "a negative one", -0.75f, -0.75f, 0, 0 },
        { "the smallest denormal", std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min(), 0, 0 },
        { "+4.0 exactly", 4.0f, 4.0f, 0, 0 },
        { "-4.0 exactly", -4.0f, -4.0f, 0, 0 },
        { "just above +4.0", above, 4.0f, 0, 1 },
        { "just below -4.0", -above, -4.0f, 0, 1 },
        { "1e30", 1.0e30f, 4.0f, 0, 1 },
        { "the largest float, negative", -max, -4.0f, 0, 1 },
        { "NaN", nan, 0.0f, 1, 0 },
        { "NaN with its sign bit", -nan, 0.0f, 1, 0 },
        { "+infinity", inf, 0.0f, 1, 0 },
        { "-infinity", -inf, 0.0f, 1, 0 },
    };

    // A three-channel piece of 37 samples (two stretches of 16, then 5), each channel with the
    // sample at another place among ordinary ones: in the first stretch, the second, the tail.
    const auto placeOf = [] (int channel) { return channel == 0 ? 3 : channel == 1 ? 31 : 35; };
    qw::ReturnedSampleGuard guard;
    int64_t nonFinite = 0, clamped = 0;
    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> audio (3, 37);
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 37; ++i)
                audio.setSample (ch, i, i == placeOf (ch) ? c.in : 0.125f);

        guard.apply (audio);
        // Each channel holds the sample once, hence the factor 3: four non-finite and four clamped
        // rows end at 12 each.
        nonFinite += 3 * c.nonFinite;
        clamped += 3 * c.clamped;
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 37; ++i)
            {
                const float got = audio.getSample (ch, i);
                const float want = i == placeOf (ch) ? c.out : 0.125f;
                // Since 0.0f == -0.0f, the sign bit is compared too: negative infinity must come
                // out as positive zero.
                EXPECT_TRUE (got == want && std::signbit (got) == std::signbit (want))
                    << c.what << ": channel " << ch << ", sample " << i << " is " << got;
            }
        EXPECT_EQ (guard.getNonFinite(), nonFinite) << c.what << ": running totals";
        EXPECT_EQ (guard.getClamped(), clamped) << c.what;
    }
}

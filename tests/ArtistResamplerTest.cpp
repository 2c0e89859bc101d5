/*
 * Checks the rate conversion of artist pieces against a formula written out directly, and against
 * itself when one stream is cut up differently. A piece goes into process with a target rate and
 * comes back as an optional piece: converted, passed through at equal rates, or absent. Start
 * sample and length follow from the absolute position and the two rates, while the sound itself
 * lags by two source samples. The resampler keeps history between calls, so the pieces of one
 * stream go to the same object in order.
 */
#include "returns/ArtistResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
// 120 BPM is two quarter notes per second, which the startPpq check relies on. Channel `ch` is
// scaled by `ch + 1`, so mixed-up channels differ from the reference.
qw::Piece makePiece (const std::vector<float>& samples, int64_t start, double rate, int channels = 1)
{
    qw::Piece p;
    p.take = 2;
    p.startSample = start;
    p.startPpq = 10.0;
    p.bar = 2;
    p.bpm = 120.0;
    p.sampleRate = rate;
    p.audio.setSize (channels, (int) samples.size());
    for (int ch = 0; ch < channels; ++ch)
        for (size_t i = 0; i < samples.size(); ++i)
            p.audio.setSample (ch, (int) i, samples[i] * (float) (ch + 1));
    return p;
}

// Two sines of unrelated frequencies, so a sample that is shifted, repeated or dropped changes the
// values instead of matching a neighbour.
std::vector<float> signal (int n)
{
    std::vector<float> s ((size_t) n);
    for (int i = 0; i < n; ++i)
        s[(size_t) i] = (float) (0.6 * std::sin (i * 0.05) + 0.3 * std::sin (i * 0.31 + 1.0));
    return s;
}

/** The conversion written out directly: the value at source position k src / dst - 2 - start, with
    positions before the piece held at its first sample (a fresh stream). */
double reference (const std::vector<float>& in, int64_t start, long double src, long double dst, int64_t k)
{
    const long double x = (long double) k * src / dst - 2.0L - (long double) start;
    // floor, not a cast, because `x` starts at or just above -2 for the first outputs; rounding
    // towards zero would make `t` negative there.
    const auto i = (int64_t) std::floor (x);
    const double t = (double) (x - (long double) i);
    // Only the low side needs holding. Outputs end before source position start + 1000, so `x` is
    // below 998 and the furthest index, `i + 2`, is at most 999.
    auto at = [&] (int64_t j) { return (double) in[(size_t) std::max<int64_t> (j, 0)]; };
    const double p0 = at (i - 1), p1 = at (i), p2 = at (i + 1), p3 = at (i + 2);
    // A cubic through four neighbours that gives exactly `p1` at t = 0 and reaches `p2` at t = 1,
    // so adjoining segments meet.
    return p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
}

struct RateCase
{
    double src, dst;
    int64_t start;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase>
{
};
} // namespace

TEST_P (ResamplerRates, FollowsTheFormulaOnTheAbsoluteTimeline)
{
    const auto c = GetParam();
    const auto in = signal (1000);
    qw::ArtistResampler resampler;
    auto out = resampler.process (makePiece (in, c.start, c.src, 2), c.dst);
    ASSERT_TRUE (out.has_value());

    const auto src = (int64_t) c.src, dst = (int64_t) c.dst;
    // Integer division rounds towards zero, which is already the ceiling for a negative quotient,
    // so one is added just for a positive remainder. From start -1001 at 48000 -> 44100 the
    // quotient is -919.67 and the result -919.
    auto ceilDiv = [] (int64_t a, int64_t b) { return a / b + ((a % b) > 0 ? 1 : 0); };
    // The output covers the target samples whose source position lies in [start, start + 1000).
    // For 44100 -> 48000 from 44100 that is 48000 up to 49089, exclusive: 1089 samples.
    const int64_t first = ceilDiv (dst * c.start, src);
    const int64_t end = ceilDiv (dst * (c.start + 1000), src);
    EXPECT_EQ (out->startSample, first);
    EXPECT_EQ (out->audio.getNumSamples(), end - first);
    EXPECT_EQ (out->audio.getNumChannels(), 2);
    EXPECT_EQ (out->sampleRate, c.dst);
    EXPECT_EQ (out->take, 2);
    // The first output sample can lie a fraction of a source sample after the piece's start, so
    // the musical position moves by that fraction, in seconds times two quarter notes per second.
    EXPECT_NEAR (out->startPpq, 10.0 + ((double) first * c.src / c.dst - (double) c.start) * 2.0 / c.src, 1e-12);
    for (int64_t k = first; k < end; ++k)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_NEAR (out->audio.getSample (ch, (int) (k - first)), (ch + 1) * reference (in, c.start, src, dst, k), 2e-5)
                << "k " << k << " ch " << ch;
}

INSTANTIATE_TEST_SUITE_P (Rates, ResamplerRates,
                          ::testing::Values (RateCase { 44100, 48000, 44100 }, RateCase { 48000, 44100, 48000 },
                                             RateCase { 48000, 96000, 12345 }, RateCase { 44100, 48000, -4410 },
                                             RateCase { 48000, 44100, -1001 }, RateCase { 44100, 48000, 0 }));

TEST (ArtistResampler, FirstOutputOfFreshStreamIsItsFirstInputAndStartMapsExactly)
{
    qw::ArtistResampler resampler;
    // The first output reads two samples before the piece, where a fresh stream is held at its
    // first sample, hence exactly 0.7.
    auto out = resampler.process (makePiece ({ 0.7f, 0.1f, -0.2f, 0.4f, 0.5f }, 44100, 44100.0), 48000.0);
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (out->startSample, 48000);
    EXPECT_FLOAT_EQ (out->audio.getSample (0, 0), 0.7f);
}

/** Cutting one stream into pieces of any size gives the same output as converting it whole:
    nothing is lost, repeated or bent at the seams. */
TEST (ArtistResampler, PiecesJoinWithoutSeams)
{
    struct Split
    {
        double src, dst;
        int64_t start;
        std::vector<int> sizes;
    };
    // The sizes of 1, 2 and 3 are shorter than the four neighbours one output needs, so those
    // neighbours come from several earlier pieces.
    const Split splits[] = {
        { 44100, 48000, 44100, { 441, 441, 1, 2, 3, 500, 7, 882 } },
        { 48000, 44100, -300, { 960, 3, 960, 1, 1, 1, 500 } },
        { 48000, 96000, 0, { 2, 2, 2, 960, 100 } },
    };
    for (const auto& split : splits)
    {
        int total = 0;
        for (int n : split.sizes)
            total += n;
        const auto in = signal (total);

        qw::ArtistResampler whole;
        auto expected = whole.process (makePiece (in, split.start, split.src), split.dst);
        ASSERT_TRUE (expected.has_value());

        qw::ArtistResampler pieces;
        std::vector<float> joined;
        int64_t nextOut = expected->startSample;
        int offset = 0;
        for (int n : split.sizes)
        {
            std::vector<float> part (in.begin() + offset, in.begin() + offset + n);
            auto out = pieces.process (makePiece (part, split.start + offset, split.src), split.dst);
            // Advanced before the early `continue`, because a piece without output has still used
            // up its place in the source.
            offset += n;
            if (! out)
                continue;
            EXPECT_EQ (out->startSample, nextOut);
            nextOut += out->audio.getNumSamples();
            for (int i = 0; i < out->audio.getNumSamples(); ++i)
                joined.push_back (out->audio.getSample (0, i));
        }
        ASSERT_EQ ((int) joined.size(), expected->audio.getNumSamples());
        for (size_t i = 0; i < joined.size(); ++i)
            ASSERT_NEAR (joined[i], expected->audio.getSample (0, (int) i), 1e-6) << "sample " << i;
    }
}

TEST (ArtistResampler, ShortPieceAtLowerRateMayYieldNothingButStillFeedsHistory)
{
    qw::ArtistResampler resampler;
    // 48000 -> 44100: source sample 12 maps to the target range [ceil (11.025), ceil (11.94375)) = [12, 12).
    EXPECT_FALSE (resampler.process (makePiece ({ 0.5f }, 12, 48000.0), 44100.0).has_value());
    EXPECT_TRUE (resampler.isPrimed());
    // Source sample 13 maps to [ceil (11.94375), ceil (12.8625)) = [12, 13), so the output goes on
    // at 12 with nothing skipped.
    auto out = resampler.process (makePiece ({ 0.25f }, 13, 48000.0), 44100.0);
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (out->startSample, 12);
    EXPECT_EQ (out->audio.getNumSamples(), 1);
}

TEST (ArtistResampler, SameRateUnprimesAndPassesThePieceThrough)
{
    qw::ArtistResampler resampler;
    ASSERT_TRUE (resampler.process (makePiece (signal (10), 0, 44100.0), 48000.0).has_value());
    EXPECT_TRUE (resampler.isPrimed());
    // At equal rates the start and length stay as they were, and the history from the conversion
    // above is given up although this piece continues that stream.
    auto same = resampler.process (makePiece (signal (10), 10, 48000.0), 48000.0);
    ASSERT_TRUE (same.has_value());
    EXPECT_EQ (same->startSample, 10);
    EXPECT_EQ (same->audio.getNumSamples(), 10);
    EXPECT_FALSE (resampler.isPrimed());
}

TEST (ArtistResampler, UnsafeInputsGiveNothing)
{
    // A start beyond 2^53 samples, and an output too long for the player's ring, are skipped
    // before anything is allocated.
    qw::ArtistResampler resampler;
    EXPECT_FALSE (resampler.process (makePiece (signal (8), (int64_t { 1 } << 53) + 1, 44100.0), 48000.0));
    EXPECT_FALSE (resampler.process (makePiece (signal (8), -(int64_t { 1 } << 53) - 1, 44100.0), 48000.0));
    // The limit itself is still accepted: up to 2^53 a double holds every whole number exactly.
    EXPECT_TRUE (resampler.process (makePiece (signal (8), int64_t { 1 } << 53, 44100.0), 48000.0));

    qw::ArtistResampler bounded (1000);
    // 1000 samples at 8 kHz become 6000 at 48 kHz, over the bound of 1000. The 100 samples of the
    // next call become 600 and fit.
    EXPECT_FALSE (bounded.process (makePiece (signal (1000), 0, 8000.0), 48000.0));
    EXPECT_TRUE (bounded.process (makePiece (signal (100), 1000, 8000.0), 48000.0));
}

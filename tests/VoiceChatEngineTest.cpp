/*
 * Checks how the voice engine moves samples: the push calls that queue live music, the echo
 * reference and the microphone, and readVoice, which adds the received voice to an output block.
 * These tests never step the room, so a queue holds just what the test and the engine call left in
 * it. A test sets up a queue and sometimes the primed flag directly, makes one or more calls, and
 * compares queue, output and level with values worked out apart from the engine, bit for bit where
 * rounding counts.
 */
#include "voice/VoiceChat.h"
#include "voice/VoiceChatRoomThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace
{
using qw::VoiceChat;

// Each sample is computed from its index, not from the one before, so rounding does not pile up.
// With a non-zero step the values tell which position a sample came from; a step of 0 gives a
// constant block.
std::vector<float> ramp (int n, float start = 0.0f, float step = 1.0e-5f)
{
    std::vector<float> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = start + step * (float) i;
    return v;
}

// Reads up to 1000 samples at a time until a read returns 0. That ends because nothing else writes
// meanwhile. The tests also call it just to empty a queue between cases.
std::vector<float> drain (VoiceChat::SampleFifo& fifo)
{
    std::vector<float> out, piece (1000);
    for (int got; (got = fifo.read (piece.data(), (int) piece.size())) > 0;)
        out.insert (out.end(), piece.begin(), piece.begin() + got);
    return out;
}

/** An engine whose room is stepped by hand, so nothing else reads the queues. */
struct EngineTest : ::testing::Test
{
    qw::ManualClock clock;
    VoiceChat voice { "artist", clock, VoiceChat::RoomStart::stepByHand };
};

/** The mono mix as copy, add and multiply make it: channel 0 copied, each further channel added,
    then the sum multiplied by the float 1/numChannels. */
std::vector<float> copyAddMultiply (const std::vector<std::vector<float>>& channels)
{
    // Needs at least one channel, and no channel shorter than the first, whose length is used
    // throughout.
    std::vector<float> mix = channels[0];
    const int n = (int) mix.size();
    for (size_t c = 1; c < channels.size(); ++c)
        juce::FloatVectorOperations::add (mix.data(), channels[c].data(), n);
    // The order matters: two samples of 3e38 add up to infinity and stay there, while halving each
    // first would give 3e38.
    juce::FloatVectorOperations::multiply (mix.data(), 1.0f / (float) channels.size(), n);
    return mix;
}

/** Samples whose mean rounds differently when each is scaled before it is summed: a random spread
    of magnitudes, tiny (subnormal) values and pairs whose sum overflows. */
std::vector<float> awkwardSignal (int n, juce::Random& random)
{
    std::vector<float> v ((size_t) n);
    for (auto& x : v)
    {
        // Of eight kinds, 0 is huge, 1 is subnormal or zero, and the other six are spread over
        // scales from 2^-30 to 2^9. Two huge samples of one sign reach or pass the float limit.
        const int kind = random.nextInt (8);
        const float sign = random.nextBool() ? 1.0f : -1.0f;
        x = kind == 0 ? sign * std::numeric_limits<float>::max() * (0.5f + 0.5f * random.nextFloat())
          : kind == 1 ? sign * std::numeric_limits<float>::denorm_min() * (float) random.nextInt (1000)
                      : sign * random.nextFloat() * std::pow (2.0f, (float) (random.nextInt (40) - 30));
    }
    return v;
}

// Compares representations, so 0.0 differs from -0.0 and a NaN equals the same NaN, unlike with
// ==.
bool sameBits (const float* a, const float* b, size_t n) { return std::memcmp (a, b, n * sizeof (float)) == 0; }

TEST_F (EngineTest, QueuesTheMonoMixBitForBitAsCopyAddAndMultiplyAtAnyRingPosition)
{
    constexpr int capacity = VoiceChat::SampleFifo::capacity;
    constexpr float waitingValue = -3.0f;
    juce::Random random (0x5eed);
    for (int channels : { 1, 2, 3 })
        for (int length : { 1, 64, 4095, 4096, 4097, 10000 })
        {
            struct Place
            {
                const char* what;
                // ringPosition samples are written and thrown away to move the ring along; waiting
                // samples are then left in front of the block. The queue holds capacity - 1, so
                // with 4096 samples and waiting at capacity - 1 - 1365, just the first 1365 fit.
                int ringPosition, waiting;
            };
            for (const Place place : { Place { "empty ring at its start", 0, 0 },
                                       Place { "block wraps round the ring's end", capacity - 1 - length / 2, 0 },
                                       Place { "queue too full for all of it", 7, capacity - 1 - length / 3 } })
            {
                SCOPED_TRACE (testing::Message() << channels << " channels, " << length << " samples, " << place.what);
                std::vector<std::vector<float>> data;
                std::vector<const float*> pointers;
                for (int c = 0; c < channels; ++c)
                    data.push_back (awkwardSignal (length, random));
                for (auto& d : data)
                    pointers.push_back (d.data());
                const auto expected = copyAddMultiply (data);

                for (bool music : { false, true })
                {
                    SCOPED_TRACE (music ? "live music" : "echo reference");
                    auto& queue = music ? voice.liveMusicFifo : voice.referenceFifo;
                    const std::vector<float> ahead ((size_t) place.ringPosition, 0.0f);
                    queue.write (ahead.data(), place.ringPosition);
                    queue.discard (place.ringPosition);
                    const std::vector<float> waiting ((size_t) place.waiting, waitingValue);
                    ASSERT_EQ (queue.write (waiting.data(), place.waiting), place.waiting);

                    if (music)
                        voice.pushMusic (pointers.data(), channels, length, 44100.0);
                    else
                        voice.pushReference (pointers.data(), channels, length, 44100.0);

                    EXPECT_EQ ((music ? voice.musicRate : voice.referenceRate).load(), 44100.0);
                    const auto queued = drain (queue);
                    const int fits = std::min (length, capacity - 1 - place.waiting);
                    ASSERT_EQ ((int) queued.size(), place.waiting + fits);
                    EXPECT_TRUE (std::all_of (queued.begin(), queued.begin() + place.waiting,
                                              [] (float x) { return x == waitingValue; }));
                    EXPECT_TRUE (sameBits (queued.data() + place.waiting, expected.data(), (size_t) fits));
                }
            }
        }
}

TEST_F (EngineTest, AnEmptyBlockQueuesNothingButRecordsItsRate)
{
    const std::vector<float> samples (512, 0.5f);
    const float* channels[] = { samples.data(), samples.data() };
    struct Case
    {
        int channels, samples;
        double rate;
    };
    for (const Case c : { Case { 0, 512, 22050.0 }, Case { 2, 0, 32000.0 }, Case { -1, 512, 96000.0 } })
    {
        voice.pushReference (channels, c.channels, c.samples, c.rate);
        // One more than the reference rate, so a rate stored in the wrong place shows.
        voice.pushMusic (channels, c.channels, c.samples, c.rate + 1.0);
        EXPECT_EQ (voice.referenceRate.load(), c.rate);
        EXPECT_EQ (voice.musicRate.load(), c.rate + 1.0);
        EXPECT_EQ (voice.referenceFifo.getNumReady(), 0);
        EXPECT_EQ (voice.liveMusicFifo.getNumReady(), 0);
    }
}

TEST_F (EngineTest, AFullQueueTakesTheFrontOfABlockAndKeepsWhatWaited)
{
    // 65435 zeros leave room for 100 samples in a queue that holds 65535.
    const auto first = ramp (65535 - 100, 0.0f, 0.0f);
    ASSERT_EQ (voice.micFifo.write (first.data(), (int) first.size()), 65435);
    const auto second = ramp (500, 0.5f, 1.0e-4f);
    EXPECT_EQ (voice.pushMic (second.data(), 500, 44100.0), 100);
    EXPECT_EQ (voice.micRate.load(), 44100.0);
    const auto queued = drain (voice.micFifo);
    ASSERT_EQ (queued.size(), 65535u);
    EXPECT_EQ (queued[65434], 0.0f);
    // New samples start right behind the old: index 65435 is the first, and 65435 + 99 = 65534 the
    // last that fitted.
    EXPECT_FLOAT_EQ (queued[65435], second[0]);
    EXPECT_FLOAT_EQ (queued[65534], second[99]);
}

TEST_F (EngineTest, PlaysTheArtistsVoiceAfterFortyMillisecondsAndDropsBacklogAboveAQuarterSecond)
{
    struct Case
    {
        const char* what;
        int waiting;
        bool primed;
        int block;
        int added;    // voice samples added to the block
        int leftOver; // samples waiting afterwards
    };
    // At 48 kHz the start threshold is 0.04 * 48000 = 1920 samples and the backlog limit 0.25 *
    // 48000 = 12000. With 12480 waiting, 10560 are dropped to leave 1920, the block takes 512 and
    // 1408 stay.
    for (const Case c : { Case { "below the start threshold", 1919, false, 512, 0, 1919 },
                          Case { "at the start threshold", 1920, false, 512, 512, 1408 },
                          Case { "backlog over the limit", 12480, false, 512, 512, 1408 },
                          Case { "primed, queue runs dry", 100, true, 512, 100, 0 },
                          Case { "empty queue", 0, true, 512, 0, 0 } })
    {
        SCOPED_TRACE (c.what);
        // The cases share one engine, so the queue, the flag and the level are put back before
        // each.
        drain (voice.remoteVoiceFifo);
        voice.voicePrimed = c.primed;
        voice.remoteVoiceLevel = 0.0f;
        // Voice sample k is 0.001 + k * 1e-6, so the first one played tells how many were dropped.
        const auto queued = ramp (c.waiting, 0.001f, 1.0e-6f);
        voice.remoteVoiceFifo.write (queued.data(), c.waiting);

        // Opposite values show that the one voice is added to both channels and does not replace
        // what was there.
        std::vector<float> left ((size_t) c.block, 0.25f), right ((size_t) c.block, -0.25f);
        float* channels[] = { left.data(), right.data() };
        voice.readVoice (channels, 2, c.block, 48000.0, 1.0f);

        const int dropped = c.waiting > 12000 ? c.waiting - 1920 : 0;
        for (int i = 0; i < c.block; ++i)
        {
            const float v = i < c.added ? queued[(size_t) (dropped + i)] : 0.0f;
            ASSERT_FLOAT_EQ (left[(size_t) i], 0.25f + v) << "sample " << i;
            ASSERT_FLOAT_EQ (right[(size_t) i], -0.25f + v) << "sample " << i;
        }
        EXPECT_EQ (voice.remoteVoiceFifo.getNumReady(), c.leftOver);
        EXPECT_FLOAT_EQ (voice.remoteVoiceLevel.load(), c.added > 0 ? queued[(size_t) (dropped + c.added - 1)] : 0.0f);
        // A block served in full leaves the playout primed; one that runs short, like 100 of 512,
        // ends it.
        EXPECT_EQ (voice.voicePrimed, c.added == c.block);
    }
}

TEST_F (EngineTest, ABlockThatPlaysNoVoiceIsLeftAsItWasAndAShortQueueIsPaddedWithSilence)
{
    constexpr int block = 512;
    constexpr float untouched = 7.0f;
    struct Case
    {
        const char* what;
        int waiting;
        bool primed;
    };
    for (const Case c : { Case { "empty queue, primed", 0, true }, Case { "empty queue", 0, false },
                          Case { "below the start threshold", 1919, false }, Case { "primed, 100 samples for 512", 100, true } })
    {
        SCOPED_TRACE (c.what);
        drain (voice.remoteVoiceFifo);
        voice.voicePrimed = c.primed;
        // A marker value: if it survives, the engine did not even prepare a chunk for a block
        // without voice.
        std::fill (voice.voicePlayBuffer.begin(), voice.voicePlayBuffer.end(), untouched);
        const auto queued = ramp (c.waiting, 0.001f, 1.0e-6f);
        voice.remoteVoiceFifo.write (queued.data(), c.waiting);

        // Output samples whose bits an add of silence would change or that compare unequal to
        // themselves: negative zero, a quiet NaN, a subnormal.
        std::vector<float> left ((size_t) block), right ((size_t) block);
        for (int i = 0; i < block; ++i)
        {
            const float values[] = { -0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0e-40f, 0.25f * (float) i };
            left[(size_t) i] = values[i % 4];
            right[(size_t) i] = -values[(i + 1) % 4];
        }
        auto expectedLeft = left, expectedRight = right;
        // 100 samples play because the flag is set, while 1919 without it do not: the threshold
        // counts just for starting.
        const bool plays = c.waiting > 0 && (c.primed || c.waiting >= 1920);
        if (plays)
        {
            // The playout: the samples that came, then silence to the chunk's end, added in.
            std::vector<float> played ((size_t) block, 0.0f);
            // The tail counts too: adding 412 zeros behind 100 samples turns each -0.0 there into
            // 0.0, so the expected output must go through the same add.
            std::copy (queued.begin(), queued.begin() + std::min (c.waiting, block), played.begin());
            for (auto* channel : { &expectedLeft, &expectedRight })
                juce::FloatVectorOperations::addWithMultiply (channel->data(), played.data(), 1.0f, block);
        }

        float* channels[] = { left.data(), right.data() };
        voice.readVoice (channels, 2, block, 48000.0, 1.0f);

        EXPECT_TRUE (sameBits (left.data(), expectedLeft.data(), (size_t) block));
        EXPECT_TRUE (sameBits (right.data(), expectedRight.data(), (size_t) block));
        if (! plays)
            EXPECT_TRUE (std::all_of (voice.voicePlayBuffer.begin(), voice.voicePlayBuffer.end(),
                                      [] (float x) { return x == untouched; }))
                << "the play buffer was written for a block that plays nothing";
    }
}

TEST_F (EngineTest, APrimedPlayoutThatRanDryWaitsForFortyMillisecondsAgain)
{
    // 100 samples are far below the 1920 needed to start, so they play in the first call just
    // because the flag is set by hand.
    const auto some = ramp (100, 0.01f);
    voice.remoteVoiceFifo.write (some.data(), 100);
    voice.voicePrimed = true;
    std::vector<float> block (512, 0.0f);
    float* channels[] = { block.data() };
    voice.readVoice (channels, 1, 512, 48000.0, 1.0f);
    EXPECT_FALSE (voice.voicePrimed);

    voice.remoteVoiceFifo.write (some.data(), 100);
    std::fill (block.begin(), block.end(), 0.0f);
    voice.readVoice (channels, 1, 512, 48000.0, 1.0f);
    EXPECT_EQ (*std::max_element (block.begin(), block.end()), 0.0f);
    EXPECT_EQ (voice.remoteVoiceFifo.getNumReady(), 100);
}

TEST_F (EngineTest, LevelsArePeaksSinceTheLastReadAndAnUnusableOutputRateDoesNothing)
{
    // The loudest sample is negative, so the peak must be taken from magnitudes.
    const float block[] = { 0.1f, -0.7f, 0.3f };
    voice.pushMic (block, 3, 48000.0);
    EXPECT_FLOAT_EQ (voice.micLevel.exchange (0.0f), 0.7f);
    EXPECT_EQ (voice.micLevel.exchange (0.0f), 0.0f);

    // 5000 samples would be enough to start playing at 48 kHz; just the rate holds them back.
    const auto waiting = ramp (5000, 0.2f, 0.0f);
    voice.remoteVoiceFifo.write (waiting.data(), 5000);
    std::vector<float> out (256, 0.0f);
    float* channels[] = { out.data() };
    // NaN fails every ordered comparison, so it needs a check that a test for rates at or below 0
    // does not give.
    for (double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
        voice.readVoice (channels, 1, 256, rate, 1.0f);
    EXPECT_EQ (voice.remoteVoiceFifo.getNumReady(), 5000);
    EXPECT_EQ (*std::max_element (out.begin(), out.end()), 0.0f);
}

} // namespace

/*
 * Feeds an ArtistPlayer pieces of constant sound at known start samples and checks what its read
 * side puts into the output blocks. Pushes carry a hand-set arrival time in milliseconds, so
 * lateness and the level it leads to are exact and need no real clock. The usual path is makePiece
 * or pushEven into push, then a read into a block, with the player's counters checked in between.
 * Playback starts once the latest piece's length plus the level's latency is waiting, so several
 * tests choose piece sizes just to cross that threshold. The last test pushes and reads on two
 * threads.
 */
#include "returns/ArtistPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// Channel `ch` holds the constant `value * (ch + 1)`. With the defaults the left is 0.5 and the
// right 1.0, so a swapped, summed or missing channel shows in a single sample.
qw::Piece makePiece (int64_t start, int n, int channels = 2, double rate = 48000.0, float value = 0.5f)
{
    qw::Piece p;
    p.startSample = start;
    p.sampleRate = rate;
    p.audio.setSize (channels, n);
    for (int ch = 0; ch < channels; ++ch)
        p.audio.clear (ch, 0, n), juce::FloatVectorOperations::fill (p.audio.getWritePointer (ch), value * (float) (ch + 1), n);
    return p;
}

/** A host output of a few channels, read block by block. */
struct Output
{
    explicit Output (int channels, int blockSize) : buffer (channels, blockSize) {}

    // The block is refilled before the read because the player adds to it here. Without that, the
    // artist's signal from the previous read would still be in the sum.
    void read (qw::ArtistPlayer& player, float dawSignal = 0.0f)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), dawSignal, buffer.getNumSamples());
        player.read (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), true);
    }

    juce::AudioBuffer<float> buffer;
};

/** Pushes `count` evenly arriving 960-sample pieces of one stream at 48 kHz (20 ms apart). */
int64_t pushEven (qw::ArtistPlayer& player, int64_t start, int count, double& nowMs)
{
    // 960 samples at 48 kHz last exactly the 20 ms added to `nowMs`, so arrival time and stream
    // position advance together and no piece is late. The returned start and `nowMs` both point at
    // the next piece, so a caller can carry on the same stream.
    for (int i = 0; i < count; ++i, start += 960, nowMs += 20.0)
        EXPECT_TRUE (player.push (makePiece (start, 960), nowMs));
    return start;
}
} // namespace

TEST (ArtistPlayer, NothingPlaysBeforeTheFirstPush)
{
    auto player = std::make_unique<qw::ArtistPlayer>();
    Output out (2, 512);
    // 100 blocks of 512 samples are more than a second at 48 kHz, well past the 0.25 s of level 0,
    // so reading alone must not start playback.
    for (int i = 0; i < 100; ++i)
        out.read (*player, 0.25f);
    EXPECT_FALSE (player->isPlaying());
    EXPECT_EQ (out.buffer.getSample (0, 0), 0.25f);
}

TEST (ArtistPlayer, StartsOncePieceLengthPlusLevelLatencyWaits)
{
    auto player = std::make_unique<qw::ArtistPlayer>();
    Output out (2, 64);
    double now = 1000.0;
    // 960 + 12000 samples are needed at level 0: 13 pieces hold 12480, 14 hold 13440.
    pushEven (*player, 0, 13, now);
    out.read (*player);
    EXPECT_FALSE (player->isPlaying());
    EXPECT_EQ (out.buffer.getSample (0, 0), 0.0f);
    // pushEven has already moved `now` on to this piece's due time, so it is not late and the
    // level stays 0.
    ASSERT_TRUE (player->push (makePiece (13 * 960, 960), now));
    out.read (*player, 0.25f);
    EXPECT_TRUE (player->isPlaying());
    EXPECT_EQ (player->getLevel(), 0);
    EXPECT_FLOAT_EQ (out.buffer.getSample (0, 10), 0.75f); // the DAW's signal plus the artist's
    EXPECT_FLOAT_EQ (out.buffer.getSample (1, 10), 1.25f);
}

TEST (ArtistPlayer, LateArrivalRaisesTheLevelAndAnEvenStreamNeverLowersIt)
{
    struct Case
    {
        double lateMs;
        int level;
    };
    // jitter = late x 1.25: 0.2 s -> 0.25 (not above), 0.3 s -> 0.375, 0.5 s -> 0.625, 1.0 -> 1.25, 2 -> 2.5
    const Case cases[] = { { 200.0, 0 }, { 201.0, 1 }, { 300.0, 1 }, { 500.0, 2 }, { 1000.0, 3 }, { 1700.0, 4 } };
    for (const auto& c : cases)
    {
        auto player = std::make_unique<qw::ArtistPlayer>();
        double now = 0.0;
        auto next = pushEven (*player, 0, 5, now);
        // The five even pieces set the reference. This sixth one was due at 100 ms and comes
        // `lateMs` after that; at 201 ms the jitter is 0.25125 s, just above the 0.25 s of level
        // 0.
        ASSERT_TRUE (player->push (makePiece (next, 960), now + c.lateMs));
        EXPECT_EQ (player->getLevel(), c.level) << c.lateMs;
        // The stream goes on 20 ms after the late piece instead of catching up, so the next 20
        // pieces are evenly spaced and must neither raise nor lower the level.
        now += c.lateMs + 20.0;
        pushEven (*player, next + 960, 20, now);
        EXPECT_EQ (player->getLevel(), c.level) << "an even stream after " << c.lateMs;
    }
}

TEST (ArtistPlayer, DiscontinuityStartsANewReferenceOffset)
{
    auto player = std::make_unique<qw::ArtistPlayer>();
    double now = 0.0;
    pushEven (*player, 0, 3, now);
    // A new take 5 s later at another start sample is not late.
    ASSERT_TRUE (player->push (makePiece (1'000'000, 960), now + 5000.0));
    EXPECT_EQ (player->getLevel(), 0);
}

TEST (ArtistPlayer, ResumingWhereTheStreamRanDryRaisesTheLevelOnce)
{
    for (const bool continues : { true, false })
    {
        auto player = std::make_unique<qw::ArtistPlayer>();
        Output out (2, 480);
        double now = 0.0;
        auto next = pushEven (*player, 0, 14, now);
        while (player->samplesWaiting() > 0)
            out.read (*player);
        // 14 pieces are 13440 samples, exactly 28 blocks of 480, so the loop ends without a short
        // block. This further read is the one that finds nothing, stops playback and counts the
        // underrun.
        out.read (*player);
        EXPECT_FALSE (player->isPlaying());
        EXPECT_EQ (player->getUnderruns(), 1);

        // Both cases match the old timing: sample 13440 at 280 ms, or 48000 samples and 1000 ms
        // further on. They differ in whether the piece starts where the stream ended. Its 960
        // samples are below the start threshold, so the player is still waiting during both reads.
        const int64_t resumeAt = continues ? next : next + 48000;
        // Arrives on time relative to its stream's offset, so only the underrun rule can act.
        ASSERT_TRUE (player->push (makePiece (resumeAt, 960), continues ? now : now + 1000.0));
        out.read (*player);
        EXPECT_EQ (player->getLevel(), continues ? 1 : 0);
        // The examination happens once: more reads while waiting do not raise it again.
        out.read (*player);
        EXPECT_EQ (player->getLevel(), continues ? 1 : 0);
    }
}

TEST (ArtistPlayer, ChannelLayouts)
{
    struct Case
    {
        int pieceChannels, outputChannels;
        std::vector<float> expected; // per output channel
    };
    // Mono goes to both outputs, a mono output takes the first channel alone (0.5, not the sum
    // 1.5), and outputs past the second stay silent even when the piece has four channels.
    const Case cases[] = {
        { 1, 2, { 0.5f, 0.5f } },
        { 2, 1, { 0.5f } },
        { 4, 4, { 0.5f, 1.0f, 0.0f, 0.0f } },
    };
    for (const auto& c : cases)
    {
        auto player = std::make_unique<qw::ArtistPlayer>();
        ASSERT_TRUE (player->push (makePiece (0, 20000, c.pieceChannels), 0.0));
        // The threshold follows the latest piece. After the 20000-sample piece alone it would be
        // 32000; this one-sample piece brings it down to 12001, while 20001 samples wait.
        ASSERT_TRUE (player->push (makePiece (20000, 1, c.pieceChannels), 0.0));
        Output out (c.outputChannels, 256);
        out.read (*player);
        ASSERT_TRUE (player->isPlaying());
        for (int ch = 0; ch < c.outputChannels; ++ch)
            EXPECT_FLOAT_EQ (out.buffer.getSample (ch, 100), c.expected[(size_t) ch]) << c.pieceChannels << "->" << ch;
    }
}

TEST (ArtistPlayer, CopyModeReplacesTheOutputAndUnderrunKeepsTheRestOfTheBlock)
{
    auto player = std::make_unique<qw::ArtistPlayer>();
    ASSERT_TRUE (player->push (makePiece (0, 13000), 0.0));
    ASSERT_TRUE (player->push (makePiece (13000, 1), 0.0));
    juce::AudioBuffer<float> block (2, 12000);
    block.clear();
    player->read (block.getArrayOfWritePointers(), 2, 12000, false);
    ASSERT_TRUE (player->isPlaying());
    // The first read took 12000 of the 13001 samples, so 1001 are left for indices 0 to 1000. From
    // index 1001 on, the caller's 0.125 must survive.
    juce::FloatVectorOperations::fill (block.getWritePointer (0), 0.125f, 12000);
    player->read (block.getArrayOfWritePointers(), 2, 12000, false);
    EXPECT_FLOAT_EQ (block.getSample (0, 1000), 0.5f);
    EXPECT_FLOAT_EQ (block.getSample (0, 1001), 0.125f);
    EXPECT_FALSE (player->isPlaying());
}

TEST (ArtistPlayer, FullRingOrQueueDropsTheWholePiece)
{
    auto player = std::make_unique<qw::ArtistPlayer>();
    ASSERT_TRUE (player->push (makePiece (0, qw::ArtistPlayer::maxWaitingSamples - 1), 0.0));
    EXPECT_TRUE (player->push (makePiece (0, 1), 0.0));
    EXPECT_EQ (player->samplesWaiting(), qw::ArtistPlayer::maxWaitingSamples);
    EXPECT_FALSE (player->push (makePiece (1, 1), 0.0));
    EXPECT_EQ (player->getDroppedPieces(), 1);

    auto queued = std::make_unique<qw::ArtistPlayer>();
    // One-sample pieces use up the queue's slots while the ring still has room, so the refusal
    // below comes from the queue. It holds one piece fewer than `pieceSlots`.
    for (int i = 0; i < qw::ArtistPlayer::pieceSlots - 1; ++i)
        ASSERT_TRUE (queued->push (makePiece (i, 1), 0.0));
    EXPECT_FALSE (queued->push (makePiece (2000, 1), 0.0));
    EXPECT_TRUE (queued->push (makePiece (3000, 0), 0.0)) << "an empty piece is ignored";
}

TEST (ArtistPlayer, TopLevelAtHighRatesStartsWithAFullRing)
{
    auto player = std::make_unique<qw::ArtistPlayer>();
    // Level 4 at 384 kHz wants 4 s = 1,536,000 samples, more than the ring holds.
    double now = 0.0;
    ASSERT_TRUE (player->push (makePiece (0, 4000, 2, 384000.0), now));
    // 4000 samples at 384 kHz last about 10 ms, so this piece is about 2.99 s late. Times 1.25
    // that is a jitter of about 3.74 s, enough for level 4.
    ASSERT_TRUE (player->push (makePiece (4000, 4000, 2, 384000.0), now + 3000.0));
    ASSERT_EQ (player->getLevel(), 4);
    int64_t start = 8000;
    while (player->push (makePiece (start, 4000, 2, 384000.0), now + 3000.0))
        start += 4000;
    // The loop ends when a whole 4000-sample piece no longer fits, and this one fills the exact
    // remainder. A remainder of zero would make it an empty piece, which push also accepts.
    ASSERT_TRUE (player->push (makePiece (start, qw::ArtistPlayer::maxWaitingSamples - player->samplesWaiting(), 2, 384000.0), now + 3000.0));
    Output out (2, 256);
    out.read (*player);
    EXPECT_TRUE (player->isPlaying());
}

TEST (ArtistPlayer, ConcurrentPushAndReadKeepsSampleOrder)
{
    // Invariant: each piece carries its index as its value, so whatever the two threads interleave
    // the output is a non-decreasing run of indices, and everything pushed is played out.
    auto player = std::make_unique<qw::ArtistPlayer>();
    constexpr int pieces = 3000, pieceLength = 100;
    std::atomic<bool> done { false };
    std::thread writer ([&] {
        // The index moves on only after an accepted push, so a full ring or queue delays a piece
        // instead of leaving a gap in the sequence.
        for (int i = 0; i < pieces;)
            if (player->push (makePiece ((int64_t) i * pieceLength, pieceLength, 1, 48000.0, (float) i), 0.0))
                ++i;
            else
                std::this_thread::yield();
        done = true;
    });
    juce::AudioBuffer<float> block (2, 64);
    float last = 0.0f;
    auto drain = [&] {
        // Copy mode leaves the samples it has no data for untouched, so without clearing, values
        // of the previous block would pass for played ones.
        block.clear();
        player->read (block.getArrayOfWritePointers(), 2, 64, false);
        for (int i = 0; i < 64; ++i)
        {
            const float v = block.getSample (0, i);
            if (v == 0.0f && last != 0.0f)
                continue; // the silent tail of a block that ran dry
            ASSERT_GE (v, last);
            last = v;
        }
    };
    while (! done)
        drain();
    writer.join();
    // Closing pieces until the tail reaches the start threshold of whatever level the jitter rule
    // chose while the threads raced, then everything plays out.
    int64_t next = (int64_t) pieces * pieceLength;
    // The guard turns a player that never drains into a failed check instead of an endless loop.
    for (int guard = 0; player->samplesWaiting() > 0 && guard < 100000; ++guard)
    {
        const int before = player->samplesWaiting();
        drain();
        if (player->samplesWaiting() == before)
        {
            // No progress means too little is waiting to start. The closing pieces carry 3000,
            // above the last index 2999, so the order check in `drain` still holds.
            ASSERT_TRUE (player->push (makePiece (next, 12000, 1, 48000.0, (float) pieces), 0.0));
            next += 12000;
        }
    }
    EXPECT_EQ (player->samplesWaiting(), 0);
    EXPECT_EQ (player->piecesWaiting(), 0);
}

/*
 * Hands peer messages to a whole ProducerProcessor as if its artist had sent them, and checks what
 * follows: acknowledgements, pieces waiting in the player, rows of the take list, beat quality and
 * commands to the DAW script. Messages come from the program's own writers, or are spelled out in
 * bytes where the wire form matters. `DispatchTestAccess` delivers them and reads the state behind
 * the public interface. A manual clock stands in for time, so the wait between quality steps is
 * tested without waiting, and the DAW commands are caught on a loopback UDP socket.
 */
#include "beat/BeatEncoder.h"
#include "beat/PieceMessages.h"
#include "core/ProducerProcessor.h"
#include "returns/ArtistMessages.h"
#include "tests/DispatchTestAccess.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{

using Access = DispatchTestAccess;
using Bytes = std::vector<uint8_t>;

using qw::test::bytesOf;

/** An "RSP2" piece: mono, `samples` long at 48 kHz, every sample `value`. */
juce::MemoryBlock pcmPiece (int take, int64_t startSample, double startPpq, int bar, int samples = 480,
                            float value = 0.25f, double bpm = 120.0, double rate = 48000.0)
{
    qw::Piece piece;
    piece.take = take;
    piece.startSample = startSample;
    piece.startPpq = startPpq;
    piece.bar = bar;
    piece.bpm = bpm;
    piece.sampleRate = rate;
    piece.audio.setSize (1, samples);
    juce::FloatVectorOperations::fill (piece.audio.getWritePointer (0), value, samples);

    juce::MemoryOutputStream out;
    // The header takes 60 bytes and each sample 4, so sample i lies at byte 60 + 4 * i. Tests
    // further down patch header fields and samples by such offsets and depend on this layout.
    qw::writePieceHeader (out, qw::makeTag ("RSP2"), piece);
    for (int i = 0; i < samples; ++i)
        out.writeFloat (piece.audio.getSample (0, i));
    return out.getMemoryBlock();
}

// `seq` numbers the messages within one take; `payload` is a complete piece or take-end message.
juce::MemoryBlock envelope (int take, int seq, const juce::MemoryBlock& payload)
{
    return qw::writeTakeEnvelope (take, seq, payload);
}

juce::MemoryBlock takeEnd (int take, int endInfo = 0) { return qw::writeTakeEnd ({ take, endInfo }); }

juce::MemoryBlock raw (const Bytes& b) { return juce::MemoryBlock (b.data(), b.size()); }

// The parts of a take-list entry that the tests compare. Bars count from 1 here and from 0 in a
// piece, so a piece of bar 4 is listed as bar 5.
struct Row
{
    int take, firstBar, lastBar;
    bool ongoing;
    bool operator== (const Row& o) const
    {
        return take == o.take && firstBar == o.firstBar && lastBar == o.lastBar && ongoing == o.ongoing;
    }
};

std::vector<Row> rowsOf (const ProducerProcessor& p)
{
    std::vector<Row> rows;
    for (const auto& e : Access::takes (p))
        rows.push_back ({ e.take, e.firstBar, e.lastBar, e.ongoing });
    return rows;
}

class ArtistDispatch : public ::testing::Test
{
protected:
    // Runs after all members are built, so `sent` is ready to capture although it is declared
    // after the processor.
    ArtistDispatch() { Access::joinCapturing (processor, sent); }

    /** What went to the artist since the last call. */
    std::vector<Bytes> takeSent()
    {
        std::vector<Bytes> out;
        for (auto& m : sent)
            out.push_back (bytesOf (m));
        // Emptied here, so each call returns only what was sent since the one before.
        sent.clear();
        return out;
    }

    // The quality ladder allows one automatic step per 5000 ms from a counter that starts at 0.
    qw::ManualClock clock { 100000.0 };
    // Declared after the clock it is given, so that it is built later and destroyed earlier.
    ProducerProcessor processor { clock };
    std::vector<juce::MemoryBlock> sent;
};

// "RSAK" is 'K' 'A' 'S' 'R' on the wire, then int32 take and int64 ref, little-endian.
const Bytes ackTake3Seq0 { 0x4B, 0x41, 0x53, 0x52, 0x03, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0 };
const Bytes ackTake3Seq5 { 0x4B, 0x41, 0x53, 0x52, 0x03, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0 };
const Bytes ackTake3Seq3 { 0x4B, 0x41, 0x53, 0x52, 0x03, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0 };
// A piece without an envelope has no sequence number, so its ref is its start sample: 1920 is
// 0x0780, on the wire 80 07.
const Bytes ackTake3Sample1920 { 0x4B, 0x41, 0x53, 0x52, 0x03, 0, 0, 0, 0x80, 0x07, 0, 0, 0, 0, 0, 0 };
// The ref of a take end is -1, which makes all eight bytes FF, whether the end came in an envelope
// or not.
const Bytes ackTake3End { 0x4B, 0x41, 0x53, 0x52, 0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
const Bytes ackTake7End { 0x4B, 0x41, 0x53, 0x52, 0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
const Bytes ackTake4Sample0 { 0x4B, 0x41, 0x53, 0x52, 0x04, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0 };

// All steps go through one processor and each builds on the state left by those before it, so
// their order matters and none can be moved or run alone.
TEST_F (ArtistDispatch, ScriptedSequenceAcknowledgesGatesPlaysAndListsInOrder)
{
    // Pieces are queued for playing only while the DAW plays, so without this the player would
    // stay empty throughout.
    Access::setTransport (processor, true, 0.0);

    struct Step
    {
        const char* what;
        juce::MemoryBlock message;
        std::vector<Bytes> acks;
        int piecesQueued; // pieces waiting in the player after the step
        std::vector<Row> rows;
    };
    // After seq 0 and 5 the next expected number is 6, so seq 3 counts as already received: it is
    // acknowledged, but neither queued nor listed, and its bar 9 does not widen the row. Pieces of
    // bars 4, 5 and 6 stretch the row from 5 to 7. An end of take 7, which has no row, is
    // acknowledged and adds none. A piece of take 0 and an end with a negative endInfo get no
    // acknowledgement at all.
    const std::vector<Step> steps {
        { "enveloped piece seq 0, bar 4", envelope (3, 0, pcmPiece (3, 0, 0.0, 4)), { ackTake3Seq0 }, 1, { { 3, 5, 5, true } } },
        { "the same again: acknowledged, dropped", envelope (3, 0, pcmPiece (3, 0, 0.0, 4)), { ackTake3Seq0 }, 1, { { 3, 5, 5, true } } },
        { "seq 5 after a gap", envelope (3, 5, pcmPiece (3, 480, 0.02, 5)), { ackTake3Seq5 }, 2, { { 3, 5, 6, true } } },
        { "seq 3 below the next expected", envelope (3, 3, pcmPiece (3, 960, 0.04, 9)), { ackTake3Seq3 }, 2, { { 3, 5, 6, true } } },
        { "un-enveloped piece: ref is its start", pcmPiece (3, 1920, 0.08, 6), { ackTake3Sample1920 }, 3, { { 3, 5, 7, true } } },
        { "un-enveloped again is never a duplicate", pcmPiece (3, 1920, 0.08, 6), { ackTake3Sample1920 }, 4, { { 3, 5, 7, true } } },
        { "take 0: no reply, no effect", pcmPiece (0, 2400, 0.1, 6), {}, 4, { { 3, 5, 7, true } } },
        { "un-enveloped end of another take", takeEnd (7), { ackTake7End }, 4, { { 3, 5, 7, true } } },
        { "that end again", takeEnd (7), { ackTake7End }, 4, { { 3, 5, 7, true } } },
        { "enveloped end of take 3", envelope (3, 6, takeEnd (3)), { ackTake3End }, 4, { { 3, 5, 7, false } } },
        { "the same end again", envelope (3, 6, takeEnd (3)), { ackTake3End }, 4, { { 3, 5, 7, false } } },
        { "take end with endInfo -1: dropped", takeEnd (3, -1), {}, 4, { { 3, 5, 7, false } } },
        { "first piece of take 4", pcmPiece (4, 0, 0.0, 0), { ackTake4Sample0 }, 5, { { 3, 5, 7, false }, { 4, 1, 1, true } } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        Access::deliver (processor, step.message);
        // Compared at every step, including the empty case, so an extra acknowledgement fails as
        // surely as a missing one.
        EXPECT_EQ (takeSent(), step.acks);
        EXPECT_EQ (Access::player (processor).piecesWaiting(), step.piecesQueued);
        EXPECT_EQ (rowsOf (processor), step.rows);
    }
}

TEST_F (ArtistDispatch, UnenvelopedEndOfATakeFinishesItOnlyOnce)
{
    // With the DAW stopped nothing is played, but the take list is kept all the same.
    Access::setTransport (processor, false, 0.0);
    Access::deliver (processor, pcmPiece (7, 0, 0.0, 0));
    Access::deliver (processor, takeEnd (7));
    Access::deliver (processor, pcmPiece (7, 480, 0.02, 0)); // the artist records on into a new row
    Access::deliver (processor, takeEnd (7));

    // The second end of take 7 is taken for a repeat of the first, as it carries no sequence
    // number to tell them apart. The row opened by the later piece therefore stays ongoing.
    EXPECT_EQ (rowsOf (processor), (std::vector<Row> { { 7, 1, 1, false }, { 7, 1, 1, true } }));
}

TEST_F (ArtistDispatch, NothingIsSentWhileTheRelayIsDown)
{
    // Only the connection flag falls; the artist is still joined, so the piece is handled and
    // listed while its acknowledgement is held back.
    processor.getRelay().connected = false;
    Access::deliver (processor, pcmPiece (2, 0, 0.0, 0));
    EXPECT_TRUE (sent.empty());
    EXPECT_EQ (rowsOf (processor), (std::vector<Row> { { 2, 1, 1, true } }));
}

TEST_F (ArtistDispatch, PlaysOnlyFreshPiecesWhileTheDawPlaysButListsThemAll)
{
    // At 120 BPM a quarter note is 0.5 s; a report delay of 1500 ms allows 5.5 s of lateness.
    struct Case
    {
        const char* what;
        bool playing;
        double transportPpq, pieceppq;
        bool heard;
    };
    // From 89.0 to 100.0 are 11 quarter notes, 5.5 s, and a piece exactly at the limit is no
    // longer heard. From 89.5 they are 10.5, or 5.25 s, which is still in time. A piece 20 quarter
    // notes ahead is queued too.
    const Case cases[] {
        { "5.5 s behind", true, 100.0, 89.0, false },
        { "5.25 s behind", true, 100.0, 89.5, true },
        { "ahead of the DAW", true, 100.0, 120.0, true },
        { "DAW stopped", false, 100.0, 100.0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new processor for each case, so its queue and its take list start empty.
        ProducerProcessor p { clock };
        std::vector<juce::MemoryBlock> acks;
        Access::joinCapturing (p, acks);
        // Delivered before the piece, because the delay it reports (1500 ms) sets how late the
        // piece may be.
        Access::deliver (p, qw::writeConnectionReport ({ 0, 1500, 0, 0, 0, 0 }));
        Access::setTransport (p, c.playing, c.transportPpq);

        Access::deliver (p, pcmPiece (1, 48000 * 50, c.pieceppq, 22));

        EXPECT_EQ (Access::player (p).piecesWaiting(), c.heard ? 1 : 0);
        // Heard or not, the piece is acknowledged once and gets its row.
        EXPECT_EQ (acks.size(), 1u);
        EXPECT_EQ (rowsOf (p), (std::vector<Row> { { 1, 23, 23, true } }));
    }
}

TEST_F (ArtistDispatch, PiecesTheReadersRejectHaveNoEffect)
{
    Access::setTransport (processor, true, 0.0);
    // Each message begins as a valid piece and has one thing spoiled, so a rejection can only come
    // from that change.
    auto nonFiniteStart = pcmPiece (1, 0, 0.0, 0);
    const double nan = std::nan ("");
    std::memcpy (static_cast<char*> (nonFiniteStart.getData()) + 16, &nan, sizeof (nan)); // startPpq

    auto farStart = pcmPiece (1, 0, 0.0, 0);
    // 2^53 + 1 is the first whole number that a double cannot hold exactly.
    const int64_t beyond = (int64_t { 1 } << 53) + 1;
    std::memcpy (static_cast<char*> (farStart.getData()) + 8, &beyond, sizeof (beyond)); // startSample

    auto cut = pcmPiece (1, 0, 0.0, 0);
    // One byte less cuts into the last sample, so the data no longer matches the sample count in
    // the header.
    cut.setSize (cut.getSize() - 1);

    // Only pieces and take ends travel in an envelope: a wrapped report is no report.
    const auto wrappedReport = envelope (1, 0, qw::writeConnectionReport ({ 1, 100, 0, 0, 0, 0 }));

    // The cut piece is sent both bare and in an envelope, since the check must hold on both ways
    // in.
    for (const auto& message : { nonFiniteStart, farStart, cut, envelope (1, 0, cut), wrappedReport })
        Access::deliver (processor, message);

    // A rejected piece is not even acknowledged, unlike a duplicate, which is.
    EXPECT_TRUE (sent.empty());
    EXPECT_TRUE (Access::takes (processor).empty());
    EXPECT_EQ (Access::player (processor).piecesWaiting(), 0);
    EXPECT_FALSE (Access::reportValid (processor));
}

TEST_F (ArtistDispatch, PiecesLongerThanTheRingAreListedButNotHeard)
{
    // The host runs at 48 kHz; the ring holds at most 1,048,575 samples.
    struct Case
    {
        const char* what;
        int samples;
        double rate;
        int queued;
    };
    // What counts is the length at the host's rate: 600,000 samples at 24 kHz become 1,200,000 at
    // 48 kHz, more than the ring holds, although the piece itself is shorter than the limit.
    const Case cases[] {
        { "fills the ring exactly", qw::ArtistPlayer::maxWaitingSamples, 48000.0, 1 },
        { "one sample more", qw::ArtistPlayer::maxWaitingSamples + 1, 48000.0, 0 },
        { "short at 24 kHz, too long at 48 kHz", 600000, 24000.0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ProducerProcessor p { clock };
        std::vector<juce::MemoryBlock> acks;
        Access::joinCapturing (p, acks);
        Access::setTransport (p, true, 0.0);

        Access::deliver (p, pcmPiece (1, 0, 0.0, 0, c.samples, 0.25f, 120.0, c.rate));

        EXPECT_EQ (Access::player (p).piecesWaiting(), c.queued);
        // Too long to be heard, yet acknowledged and listed like any other piece.
        EXPECT_EQ (acks.size(), 1u);
        EXPECT_EQ (Access::takes (p).size(), 1u);
    }
}

TEST_F (ArtistDispatch, ReturnedSamplesThatCouldHarmTheOutputAreSilencedOrClampedAndCounted)
{
    // A mono piece of 12,000 samples of 0.25 with bad values in it, then 480 more: with both
    // waiting the player starts (the last piece's length plus 0.25 s at 48 kHz) and plays them out.
    struct Bad
    {
        int at;
        float value, heard;
    };
    // The three non-finite values become silence, and the two beyond 4 in magnitude are held to 4
    // or -4. Exactly 4.0 and -3.5 pass unchanged and are not counted. Positions 0 and 11999 are
    // the first and last samples of the piece, so a loop that misses either end is noticed.
    const Bad bad[] = {
        { 0, std::numeric_limits<float>::quiet_NaN(), 0.0f },
        { 100, std::numeric_limits<float>::infinity(), 0.0f },
        { 200, -std::numeric_limits<float>::infinity(), 0.0f },
        { 300, 1.0e30f, 4.0f },
        { 400, -5.0f, -4.0f },
        { 500, 4.0f, 4.0f },
        { 11999, -3.5f, -3.5f },
    };
    auto first = pcmPiece (1, 0, 0.0, 0, 12000);
    // The samples begin after the 60-byte header; the value for position 100, for example, goes to
    // byte 460.
    for (const auto& b : bad)
        std::memcpy (static_cast<char*> (first.getData()) + 60 + 4 * b.at, &b.value, sizeof (float));

    Access::setTransport (processor, true, 0.0);
    Access::deliver (processor, first);
    // Follows the first piece without a gap: 12,000 samples are 0.25 s, half a quarter note at 120
    // BPM. Together 12,480 samples wait, exactly the 480 of the last piece plus the 12,000 of 0.25
    // s that the player needs to start.
    Access::deliver (processor, pcmPiece (1, 12000, 0.5, 0));
    // Counted before anything is read, so the values are dealt with on delivery and not while
    // playing.
    EXPECT_EQ (Access::sampleGuard (processor).getNonFinite(), 3);
    EXPECT_EQ (Access::sampleGuard (processor).getClamped(), 2);

    juce::AudioBuffer<float> out (2, 12480);
    out.clear();
    Access::playerToRead (processor).read (out.getArrayOfWritePointers(), 2, 12480, false);
    // The mono piece must come out the same on both channels.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 12480; ++i)
        {
            float want = 0.25f;
            for (const auto& b : bad)
                if (b.at == i)
                    want = b.heard;
            // Asserted rather than expected, so that a shift by one sample stops at the first
            // difference instead of reporting thousands.
            ASSERT_EQ (out.getSample (c, i), want) << "channel " << c << ", sample " << i;
        }
}

TEST_F (ArtistDispatch, FlacPiecesDeclaringMoreThanTheDecodeLimitAreDroppedUnreadAndCounted)
{
    // A real stereo piece of 1000 samples, then the same bytes claiming more in the piece header
    // (bytes 52-59) or in the FLAC stream header (STREAMINFO's 36-bit total at stream bytes 21-25).
    qw::Piece piece;
    piece.take = 1;
    piece.audio.setSize (2, 1000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            piece.audio.setSample (c, i, 0.001f * (float) (i % 200));
    auto good = bytesOf (qw::encodeLosslessPiece (piece));
    // 60 bytes of piece header and 42 of FLAC: the 4-byte marker, a 4-byte block header and the 34
    // bytes of STREAMINFO, which is the part patched below.
    ASSERT_GT (good.size(), 60u + 42u);
    good[4] = 1; // the take: the writer makes beat pieces of take 0

    // Changes only the sample count in the piece header; the stream still holds 1000 samples.
    const auto withHeaderSamples = [&] (int32_t samples) {
        auto b = good;
        std::memcpy (b.data() + 56, &samples, sizeof samples);
        return b;
    };
    const auto withStreamTotal = [&] (uint64_t total) {
        auto b = good;
        // The 8 skips the marker and the block header, the 13 leads to the total within
        // STREAMINFO. The upper half of that byte belongs to the bits per sample and has to be
        // kept.
        uint8_t* at = b.data() + 60 + 8 + 13; // the low 4 bits of byte 13, then bytes 14-17
        at[0] = (uint8_t) ((at[0] & 0xF0) | ((total >> 32) & 0x0F));
        // The lower 32 bits, most significant byte first: 8,388,609 is 0x800001 and is written as
        // 00 80 00 01.
        for (int k = 1; k <= 4; ++k)
            at[k] = (uint8_t) (total >> (8 * (4 - k)));
        return b;
    };

    struct Case
    {
        const char* what;
        Bytes message;
        bool tooLarge, heard;
    };
    // A stereo sample pair takes 8 bytes as floats, so 8,388,608 of them are exactly 64 MiB and
    // still within the limit; one more is counted as too large. That first claim fails later,
    // since only 1000 samples come out. 30 s at 384 kHz are 11,520,000. In FLAC a total of 0
    // stands for an unknown length, so that piece is decoded and heard.
    const Case cases[] = {
        { "a piece within the limit", good, false, true },
        { "a header claiming exactly 64 MiB: decoded, and refused as short", withHeaderSamples (8'388'608), false, false },
        { "a header claiming 64 MiB and 8 bytes", withHeaderSamples (8'388'609), true, false },
        { "a header claiming 30 s at 384 kHz", withHeaderSamples (11'520'000), true, false },
        { "a stream header claiming 64 MiB and 8 bytes", withStreamTotal (8'388'609), true, false },
        { "a stream header claiming 2^36 - 1 samples", withStreamTotal ((uint64_t (1) << 36) - 1), true, false },
        { "a stream header claiming its length unknown", withStreamTotal (0), false, true },
    };
    // A running total, because all cases share one processor and its counter is never reset
    // between them.
    int dropped = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Pieces heard in earlier cases are still waiting, so only the difference tells what this
        // one added.
        const auto waitingBefore = Access::player (processor).piecesWaiting();
        Access::setTransport (processor, true, 0.0);
        Access::deliver (processor, raw (c.message));
        dropped += c.tooLarge ? 1 : 0;
        EXPECT_EQ (Access::flacPiecesTooLarge (processor), dropped);
        EXPECT_EQ (takeSent().size(), c.heard ? 1u : 0u) << "acknowledged";
        EXPECT_EQ (Access::player (processor).piecesWaiting() - waitingBefore, c.heard ? 1 : 0);
    }
}

TEST_F (ArtistDispatch, MainMixPeakIsTakenBeforeTheArtistsAudioIsMixed)
{
    // The artist's 0.5 plays on top of a DAW signal whose peak is 0.3: the meter shows the DAW's mix.
    processor.prepareToPlay (48000.0, 480);
    Access::setTransport (processor, true, 0.0);
    // This piece and the next bring 12,480 samples, just enough for the player to start, so the
    // artist is audible in the first block.
    Access::deliver (processor, pcmPiece (1, 0, 0.0, 0, 12000, 0.5f));
    Access::deliver (processor, pcmPiece (1, 12000, 0.5, 0, 480, 0.5f));
    // Reads off whatever level is held so far, so that the reading at the end belongs to the block
    // processed here.
    processor.takeMainMixLevel();

    juce::AudioBuffer<float> buffer (2, 480);
    juce::MidiBuffer midi;
    // The peak is one negative sample in a field of 0.1, so the meter has to look at magnitudes
    // and at every sample.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 480; ++i)
            buffer.setSample (c, i, i == 17 ? -0.3f : 0.1f);
    processor.processBlock (buffer, midi);

    EXPECT_FLOAT_EQ (buffer.getSample (0, 0), 0.6f) << "the artist was heard in this very block";
    // Measured after the mix, the peak would be 0.1 + 0.5 = 0.6 instead.
    EXPECT_FLOAT_EQ (processor.takeMainMixLevel(), 0.3f);
    processor.releaseResources();
}

//==============================================================================
TEST_F (ArtistDispatch, FirstReportIsOnlyStoredAndLaterOnesAddCutOutsAndLowerOnce)
{
    Access::setQuality (processor, 256, 256, false);

    // The fields are, in order, level, delay in ms, cut-outs, lower count, take and bar. With
    // nothing to compare them with, the 5 cut-outs and the lower count of 2 only become the
    // baseline for the next report.
    Access::deliver (processor, qw::writeConnectionReport ({ 1, 200, 5, 2, 2, 9 }));
    EXPECT_TRUE (Access::reportValid (processor));
    EXPECT_TRUE (Access::cutOuts (processor).empty());
    EXPECT_EQ (Access::beatKbps (processor), 256);

    // Cut-outs grew by two: still one bar. The lower count grew: one step down.
    Access::deliver (processor, qw::writeConnectionReport ({ 2, 300, 7, 4, 2, 11 }));
    // The report's take is the key and its bar is stored as reported, without the shift by one
    // that a piece's bar gets in the take list.
    EXPECT_EQ (Access::cutOuts (processor), (std::map<int, std::vector<int>> { { 2, { 11 } } }));
    EXPECT_EQ (Access::beatKbps (processor), 128);
    EXPECT_TRUE (Access::beatLowered (processor));

    // Same cut-outs: no bar. Grown lower count within 5000 ms of the last change: no step.
    Access::deliver (processor, qw::writeConnectionReport ({ 2, 300, 7, 5, 2, 12 }));
    // The cut-outs stayed at 7, so bar 12 is not added.
    EXPECT_EQ (Access::cutOuts (processor).at (2), std::vector<int> { 11 });
    EXPECT_EQ (Access::beatKbps (processor), 128);

    // Grown cut-outs without a take add nothing; the held report is the last one.
    Access::deliver (processor, qw::writeConnectionReport ({ 3, 400, 8, 5, 0, 13 }));
    // The fifth field is 0, meaning no take, so the growth from 7 to 8 has nowhere to be listed.
    EXPECT_EQ (Access::cutOuts (processor).size(), 1u);
    EXPECT_EQ (Access::report (processor).delayMs, 400);

    // A report out of range is dropped and leaves the held one.
    Access::deliver (processor, qw::writeConnectionReport ({ 4, 400, 9, 5, 3, 14 }));
    // The refused report had level 4; the 3 is that of the one before it.
    EXPECT_EQ (Access::report (processor).level, 3);

    // The artist leaves and says hello again: its next report is only stored, however it grew.
    Access::leave (processor);
    juce::MemoryOutputStream hello;
    hello.write ("IHSR", 4);
    // getNumBytesAsUTF8() does not count the terminating NUL, and the + 1 sends it along.
    hello.write (processor.getSessionCode().toRawUTF8(), processor.getSessionCode().getNumBytesAsUTF8() + 1);
    Access::peerMessage (processor, hello.getMemoryBlock());
    ASSERT_TRUE (processor.isArtistJoined());
    // More than the 5000 ms between steps, so if the quality stays the same, it is because this
    // report is a first one and not because a step came too soon.
    clock.advance (6000.0);
    Access::deliver (processor, qw::writeConnectionReport ({ 0, 100, 20, 20, 4, 30 }));
    // Cut-outs went from 8 to 20 and the lower count from 5 to 20, which would have added a bar
    // and a step had the old report still been the baseline.
    EXPECT_EQ (Access::cutOuts (processor).size(), 1u);
    EXPECT_EQ (Access::beatKbps (processor), 128);
    EXPECT_EQ (Access::report (processor).cutOuts, 20);
}

TEST_F (ArtistDispatch, BeatRequestsResetAndStepTheQuality)
{
    Access::setQuality (processor, 128, 128, false);
    // Takes a reset that may be pending from the setup, so the check below sees only the one
    // requested.
    Access::takeBeatReset (processor);

    Access::deliver (processor, raw ({ 0x52, 0x42, 0x53, 0x52, 0x7F })); // "RSBR", any byte
    EXPECT_TRUE (Access::takeBeatReset (processor));

    // The tag "RSBQ" and one byte: 1 asks for a step up, 0 for a step down.
    const auto quality = [] (bool up) { return raw ({ 0x51, 0x42, 0x53, 0x52, (uint8_t) (up ? 1 : 0) }); };
    struct Step
    {
        const char* what;
        double advanceMs;
        bool up;
        int kbps;
        bool lowered;
    };
    // The first step is allowed because the clock already stands at 100000. The raise is refused
    // after 4999 ms and works 1 ms later, so a wait of exactly 5000 ms is enough. A raise beyond
    // the chosen 128 changes nothing and does not restart the wait either, as the lowering right
    // after it succeeds. 64 is the lowest quality, so the last request leaves it there.
    const Step steps[] {
        { "lower", 0, false, 64, true },
        { "raise within 5000 ms", 4999, true, 64, true },
        { "raise after 5000 ms", 1, true, 128, false },
        { "raise above the chosen quality", 6000, true, 128, false },
        { "lower again", 0, false, 64, true },
        { "lower at the end of the table", 6000, false, 64, true },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        clock.advance (s.advanceMs);
        Access::deliver (processor, quality (s.up));
        EXPECT_EQ (Access::beatKbps (processor), s.kbps);
        EXPECT_EQ (Access::beatLowered (processor), s.lowered);
    }
}

TEST_F (ArtistDispatch, ArtistNameReplacesTheHeldOneAndNamesNewRows)
{
    // The tag "RSAI", then a blank, the name, a control character, another blank and the closing
    // NUL. The held name loses the control character and the blanks at both ends.
    Access::deliver (processor, raw ({ 0x49, 0x41, 0x53, 0x52, ' ', 'M', 'i', 'a', 0x01, ' ', 0 }));
    EXPECT_EQ (Access::artistName (processor), "Mia");
    // The name is given before the piece, since a new row takes the name held at that moment.
    Access::deliver (processor, pcmPiece (1, 0, 0.0, 0));
    EXPECT_EQ (Access::takes (processor).back().artist, "Mia");
}

//==============================================================================
/** The control-surface script's end of the loopback link: collects the commands it is sent. */
class DawCommandCatcher
{
public:
    DawCommandCatcher()
    {
        // Port 0 lets the system pick a free port, so the test does not depend on the usual one
        // being unused.
        socket.bindToPort (0, "127.0.0.1");
        ProducerProcessor::setDawPortForTesting (socket.getBoundPort());
    }
    // The port is set for the class and not for one processor, so it is put back for the tests
    // that follow.
    ~DawCommandCatcher() { ProducerProcessor::setDawPortForTesting (ProducerProcessor::dawScriptPort); }

    /** The commands received since the last call, as JSON text, without the keep-alives. */
    juce::StringArray take()
    {
        juce::StringArray out;
        char buffer[65536];
        // Collects datagrams until none has come for 50 ms, so the check that nothing was sent
        // costs only that long.
        while (socket.waitUntilReady (true, 50) == 1)
        {
            juce::String from;
            int port = 0;
            const int n = socket.read (buffer, (int) sizeof (buffer), false, from, port);
            if (n <= 0)
                break;
            const auto text = juce::String::fromUTF8 (buffer, n);
            if (juce::JSON::parse (text).getProperty ("cmd", {}).toString() != "hello")
                out.add (text);
        }
        return out;
    }

private:
    juce::DatagramSocket socket { false };
};

/** A joined artist's processor, its DAW commands going to a catcher made before it. */
class ArtistDispatchDaw : public ::testing::Test
{
protected:
    ArtistDispatchDaw() { Access::joinCapturing (processor, sent); }

    DawCommandCatcher daw;
    qw::ManualClock clock;
    ProducerProcessor processor { clock };
    std::vector<juce::MemoryBlock> sent;
};

TEST_F (ArtistDispatchDaw, TransportAndMuteRequestsReachTheScriptOnlyWhenAllowed)
{

    // "RSTR": play, resume, ppq 8.5 (0x4021000000000000).
    const auto playResume = raw ({ 0x52, 0x54, 0x53, 0x52, 1, 1, 0, 0, 0, 0, 0, 0, 0x21, 0x40 });
    // The first byte after the tag is play, the second resume. 1 and 1 play from ppq 8.5, 0 and 1
    // only move there, and 0 and 0 pause; the position is still in that message but not in the
    // command made from it.
    const auto locate = raw ({ 0x52, 0x54, 0x53, 0x52, 0, 1, 0, 0, 0, 0, 0, 0, 0x21, 0x40 });
    const auto pause = raw ({ 0x52, 0x54, 0x53, 0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 0x40 });
    // "RSTM": track 2, name "Vox", on.
    const auto mute = raw ({ 0x4D, 0x54, 0x53, 0x52, 2, 0, 0, 0, 'V', 'o', 'x', 0, 1 });
    // "RSTM": track 3, a name with a control character inside, off.
    const auto muteControl = raw ({ 0x4D, 0x54, 0x53, 0x52, 3, 0, 0, 0, 'V', 0x01, 'o', 'x', '"', 0, 0 });

    struct Case
    {
        const char* what;
        bool canPlay, canMute;
        juce::MemoryBlock message;
        juce::StringArray expected;
    };
    // Each request is tried with its own permission given or with only the other one, so a mix-up
    // of the two would show. The commands are compared as text, which fixes the order of their
    // keys and their spacing. In the last row the quote in the name has to be escaped.
    const Case cases[] {
        { "play", true, false, playResume, { R"({"cmd": "play", "ppq": 8.5, "resume": true})" } },
        { "locate", true, false, locate, { R"({"cmd": "locate", "ppq": 8.5})" } },
        { "pause", true, false, pause, { R"({"cmd": "pause"})" } },
        { "play forbidden", false, true, playResume, {} },
        { "mute", false, true, mute, { R"({"cmd": "mute", "track": 2, "name": "Vox", "on": true})" } },
        { "mute forbidden", true, false, mute, {} },
        { "control character dropped", false, true, muteControl, { R"({"cmd": "mute", "track": 3, "name": "Vox\"", "on": false})" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Access::setPermissions (processor, c.canPlay, c.canMute);
        Access::deliver (processor, c.message);
        EXPECT_EQ (daw.take(), c.expected);
    }
    // None of these requests, granted or not, is answered to the artist.
    EXPECT_TRUE (sent.empty());
}

TEST_F (ArtistDispatchDaw, MuteNamesTheTrackAsTheDawDoesLessItsControlCharacters)
{
    Access::setPermissions (processor, false, true);

    // "RSTM": track 4, the name's bytes, NUL, on.
    const auto muteOf = [] (const std::string& name) {
        juce::MemoryOutputStream out;
        out.write ("MTSR", 4);
        out.writeInt (4);
        out.write (name.data(), name.size());
        out.writeByte (0);
        out.writeByte (1);
        return out.getMemoryBlock();
    };
    // With 4 bytes of tag, 4 of track number, the NUL and the final on byte, 1014 bytes of name
    // make a message of 1024.
    std::string longest; // the largest message's name: 1014 bytes
    for (int i = 0; longest.size() < 1014; ++i)
        longest += (char) ('a' + i % 26);
    // Ten times 11 characters and 10 more; the length is asserted below.
    const std::string name120 = juce::String::repeatedString ("Lead Vox 2 ", 10).toStdString() + "Harmonies!";

    struct Case
    {
        const char* what;
        std::string name;
        std::string expected;
    };
    // Blanks at the ends are kept here, unlike in the artist's name, while the tab and the bell
    // are removed. 120 characters pass whole and 1014 are cut to the first 200. The escape in the
    // bell's row ends before the "s", which is no hex digit.
    const Case cases[] {
        { "a plain name", "Bass", "Bass" },
        { "120 characters", name120, name120 },
        { "blanks at both ends and a tab inside", "  Kick\tDrum  ", "  KickDrum  " },
        { "a bell", "Hat\x07s", "Hats" },
        { "1014 bytes", longest, longest.substr (0, 200) },
    };
    ASSERT_EQ (name120.size(), 120u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Access::deliver (processor, muteOf (c.name));
        const auto commands = daw.take();
        ASSERT_EQ (commands.size(), 1);
        // Parsed instead of compared as text, so this test checks the values and not the layout of
        // the command.
        const auto command = juce::JSON::parse (commands[0]);
        EXPECT_EQ (command["cmd"].toString(), "mute");
        EXPECT_EQ ((int) command["track"], 4);
        EXPECT_EQ (command["name"].toString(), juce::String::fromUTF8 (c.expected.data(), (int) c.expected.size()));
        EXPECT_TRUE ((bool) command["on"]);
    }
}

} // namespace

/*
 * Checks the binary messages that carry audio pieces: a 60-byte header shared by three kinds,
 * followed by PCM floats, Opus packets or a FLAC stream, and a short message that ends the beat.
 * Writers are compared with bytes laid out by hand. Readers get one good message and then copies
 * with a single change, plus cut-off versions, so each verdict can be tied to one rule. FLAC input
 * comes from libFLAC's encoder or from a hand-packed stream header, which lets the two headers
 * disagree and tests the 64 MiB limit on decoded audio.
 */
#include "beat/PieceMessages.h"

#include <FLAC/stream_encoder.h>
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// An "RSP2" written out from the layout: take 7, startSample 1000, startPpq 2.5, bar 0, 120 BPM, 4/4,
// 48000 Hz, 1 channel, 2 samples (0.5, -1.0).
const Bytes pcmMessage = {
    0x32, 0x50, 0x53, 0x52,                         // "RSP2" reversed
    0x07, 0x00, 0x00, 0x00,                         // take
    0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // startSample
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40, // startPpq 2.5
    0x00, 0x00, 0x00, 0x00,                         // bar
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5E, 0x40, // bpm 120
    0x04, 0x00, 0x00, 0x00,                         // numerator
    0x04, 0x00, 0x00, 0x00,                         // denominator
    0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xE7, 0x40, // sampleRate 48000
    0x01, 0x00, 0x00, 0x00,                         // channels
    0x02, 0x00, 0x00, 0x00,                         // samples
    0x00, 0x00, 0x00, 0x3F,                         // 0.5f
    0x00, 0x00, 0x80, 0xBF,                         // -1.0f
};

// Byte positions in the header, each being the previous one plus that field's width: startSample
// at 8 takes eight bytes, so startPpq is at 16. The sample count at 56 takes four, so the payload
// begins at 60.
constexpr size_t offTake = 4, offStartSample = 8, offPpq = 16, offBar = 24, offBpm = 28, offNum = 36, offDen = 40,
                 offRate = 44, offChannels = 52, offSamples = 56;

// MemoryBlock copies the bytes, so the vector passed in may be a temporary.
juce::MemoryBlock block (const Bytes& b) { return { b.data(), b.size() }; }

using qw::test::bytesOf;

// Overwrites a field in place without changing the message's length. T must have the field's width
// on the wire, which is why callers name it: put<double> for the rate, put<int32_t> for the bar.
// The field must lie wholly inside b, as nothing here checks that.
template <typename T>
void put (Bytes& b, size_t offset, T value)
{
    // Copying through bytes avoids unaligned access; the eight-byte bpm, for one, starts at offset
    // 28.
    uint8_t raw[sizeof (T)];
    std::memcpy (raw, &value, sizeof (T)); // this machine is little-endian, like the wire
    std::copy (raw, raw + sizeof (T), b.begin() + (std::ptrdiff_t) offset);
}

// The piece that pcmMessage describes. Tempo, meter and rate are not set, so the byte comparisons
// rely on the defaults of Piece being 120 BPM, 4/4 and 48000 Hz.
qw::Piece headerPiece()
{
    qw::Piece p;
    p.take = 7;
    p.startSample = 1000;
    p.startPpq = 2.5;
    p.bar = 0;
    p.audio.setSize (1, 2);
    p.audio.setSample (0, 0, 0.5f);
    p.audio.setSample (0, 1, -1.0f);
    return p;
}

/** One change to a good message and whether the reader must still accept it. */
struct MutationCase
{
    const char* name;
    // Works on a private copy of the message and may change its length as well as its bytes.
    std::function<void (Bytes&)> change;
    bool accepted;
};

// The array is taken by reference so that its length is deduced, and the reader is passed as a
// predicate, which lets PCM and Opus share the loop.
template <size_t N, typename Reader>
void expectVerdicts (const Bytes& good, const MutationCase (&cases)[N], Reader accepts)
{
    for (const auto& c : cases)
    {
        // A fresh copy for each row keeps one change from leaking into the next verdict.
        auto bytes = good;
        c.change (bytes);
        EXPECT_EQ (accepts (bytes), c.accepted) << c.name;
    }
}

TEST (PieceHeader, WritesTheSixtyBytesOfTheLayout)
{
    juce::MemoryOutputStream out;
    qw::writePieceHeader (out, qw::makeTag ("RSP2"), headerPiece());
    // The header ends before the two floats, so only the first 60 of the 68 bytes are expected.
    const Bytes expected (pcmMessage.begin(), pcmMessage.begin() + 60);
    EXPECT_EQ (bytesOf (out.getMemoryBlock()), expected);
}

TEST (OpusPieceMessage, WritesFlagsLookaheadAndPackets)
{
    std::vector<juce::MemoryBlock> packets;
    const uint8_t p1[] = { 0xAA, 0xBB };
    const uint8_t p2[] = { 0xCC };
    packets.emplace_back (p1, sizeof p1);
    packets.emplace_back (p2, sizeof p2);

    auto written = bytesOf (qw::writeOpusPieceMessage (headerPiece(), true, false, 312, packets));
    Bytes expected (pcmMessage.begin(), pcmMessage.begin() + 60);
    expected[0] = 0x4F; // "RSPO" reversed
    // Flags 0x01 marks a key message; 38 01 is the lookahead, 0x0138 = 312; 02 00 is the packet
    // count. Each packet then has its two-byte length ahead of its data: 02 00 AA BB and 01 00 CC.
    // All numbers are low byte first.
    const Bytes payload = { 0x01, 0x38, 0x01, 0x02, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x01, 0x00, 0xCC };
    expected.insert (expected.end(), payload.begin(), payload.end());
    EXPECT_EQ (written, expected);

    // A final message may carry no packets. It has 60 header bytes, one of flags, two of lookahead
    // and two of count, 65 in all, and its flag is 0x02.
    const auto final = bytesOf (qw::writeOpusPieceMessage (headerPiece(), false, true, 312, {}));
    ASSERT_EQ (final.size(), 65u);
    EXPECT_EQ (final[60], 0x02);
    EXPECT_EQ (final[63], 0x00);
    EXPECT_EQ (final[64], 0x00);
}

TEST (BeatEndMessage, IsTheTagAndATrueByte)
{
    EXPECT_EQ (bytesOf (qw::writeBeatEndMessage()), (Bytes { 0x45, 0x42, 0x53, 0x52, 0x01 }));

    struct Case
    {
        Bytes bytes;
        bool accepted;
    };
    // The message must be exactly five bytes long and its last byte exactly 1, so 2 does not pass
    // as true, and neither a missing nor an extra byte is accepted.
    const Case cases[] = {
        { { 0x45, 0x42, 0x53, 0x52, 0x01 }, true },
        { { 0x45, 0x42, 0x53, 0x52, 0x00 }, false },
        { { 0x45, 0x42, 0x53, 0x52, 0x02 }, false },
        { { 0x45, 0x42, 0x53, 0x52 }, false },
        { { 0x45, 0x42, 0x53, 0x52, 0x01, 0x00 }, false },
        { { 0x4F, 0x50, 0x53, 0x52, 0x01 }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qw::readBeatEnd (block (c.bytes)), c.accepted) << testing::PrintToString (c.bytes);
}

// All the values used have exact binary forms, so they are compared without a tolerance.
TEST (PcmPieceReader, ReadsTheHandWrittenMessage)
{
    auto piece = qw::readPcmPiece (block (pcmMessage));
    ASSERT_TRUE (piece.has_value());
    EXPECT_EQ (piece->take, 7);
    EXPECT_EQ (piece->startSample, 1000);
    EXPECT_EQ (piece->startPpq, 2.5);
    EXPECT_EQ (piece->bpm, 120.0);
    EXPECT_EQ (piece->sampleRate, 48000.0);
    ASSERT_EQ (piece->audio.getNumChannels(), 1);
    ASSERT_EQ (piece->audio.getNumSamples(), 2);
    EXPECT_EQ (piece->audio.getSample (0, 0), 0.5f);
    EXPECT_EQ (piece->audio.getSample (0, 1), -1.0f);
}

TEST (PcmPieceReader, AcceptsAndRejectsByEveryRule)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The length must equal 60 + channels * samples * 4, here 68, so a byte more or less is
    // refused, as is a count of 0 with the old samples left behind. Rates of 8000 and 384000 are
    // both allowed, while a tempo must be above 0 and below 1000. The sample limit is 30 * 384000
    // = 11,520,000. Negative bars and positions are accepted, because a timeline may begin before
    // zero. NaN needs care, as a check of the form "below the minimum or above the maximum" is
    // false for it and would let it through.
    const MutationCase cases[] = {
        { "unchanged", [] (Bytes&) {}, true },
        { "wrong tag", [] (Bytes& b) { b[0] = 0x46; }, false },
        { "negative take", [] (Bytes& b) { put<int32_t> (b, offTake, -1); }, false },
        { "channels 0", [] (Bytes& b) { put<int32_t> (b, offChannels, 0); }, false },
        { "channels 9", [] (Bytes& b) { put<int32_t> (b, offChannels, 9); }, false },
        { "negative samples", [] (Bytes& b) { put<int32_t> (b, offSamples, -1); }, false },
        { "samples past 30 s at 384 kHz", [] (Bytes& b) { put<int32_t> (b, offSamples, 11'520'001); }, false },
        { "rate 384000", [] (Bytes& b) { put<double> (b, offRate, 384000.0); }, true },
        { "rate 384000.5", [] (Bytes& b) { put<double> (b, offRate, 384000.5); }, false },
        { "rate 7999.9", [] (Bytes& b) { put<double> (b, offRate, 7999.9); }, false },
        { "rate 8000", [] (Bytes& b) { put<double> (b, offRate, 8000.0); }, true },
        { "rate NaN", [=] (Bytes& b) { put<double> (b, offRate, nan); }, false },
        { "bpm 1000", [] (Bytes& b) { put<double> (b, offBpm, 1000.0); }, false },
        { "bpm 999.99", [] (Bytes& b) { put<double> (b, offBpm, 999.99); }, true },
        { "bpm 0", [] (Bytes& b) { put<double> (b, offBpm, 0.0); }, false },
        { "bpm NaN", [=] (Bytes& b) { put<double> (b, offBpm, nan); }, false },
        { "numerator 0", [] (Bytes& b) { put<int32_t> (b, offNum, 0); }, false },
        { "numerator 64", [] (Bytes& b) { put<int32_t> (b, offNum, 64); }, true },
        { "numerator 65", [] (Bytes& b) { put<int32_t> (b, offNum, 65); }, false },
        { "denominator 0", [] (Bytes& b) { put<int32_t> (b, offDen, 0); }, false },
        { "denominator 65", [] (Bytes& b) { put<int32_t> (b, offDen, 65); }, false },
        { "negative bar", [] (Bytes& b) { put<int32_t> (b, offBar, -3); }, true },
        { "negative startPpq", [] (Bytes& b) { put<double> (b, offPpq, -4.0); }, true },
        { "negative startSample", [] (Bytes& b) { put<int64_t> (b, offStartSample, -48000); }, true },
        { "startPpq NaN", [=] (Bytes& b) { put<double> (b, offPpq, nan); }, false },
        { "startPpq infinite", [=] (Bytes& b) { put<double> (b, offPpq, -inf); }, false },
        { "startSample 2^40", [] (Bytes& b) { put<int64_t> (b, offStartSample, int64_t (1) << 40); }, true },
        { "startSample past 2^40", [] (Bytes& b) { put<int64_t> (b, offStartSample, (int64_t (1) << 40) + 1); },
          false },
        { "startSample below -2^40", [] (Bytes& b) { put<int64_t> (b, offStartSample, -(int64_t (1) << 40) - 1); },
          false },
        { "bar past 2^30", [] (Bytes& b) { put<int32_t> (b, offBar, (1 << 30) + 1); }, false },
        { "bar below -2^30", [] (Bytes& b) { put<int32_t> (b, offBar, -(1 << 30) - 1); }, false },
        { "one byte long", [] (Bytes& b) { b.push_back (0); }, false },
        { "one byte short", [] (Bytes& b) { b.pop_back(); }, false },
        { "samples 0 with their bytes left", [] (Bytes& b) { put<int32_t> (b, offSamples, 0); }, false },
        { "empty piece of 60 bytes",
          [] (Bytes& b) {
              // With no samples claimed, the message must shrink to its header; a piece without
              // audio is still valid.
              put<int32_t> (b, offSamples, 0);
              b.resize (60);
          },
          true },
    };
    expectVerdicts (pcmMessage, cases, [] (const Bytes& b) { return qw::readPcmPiece (block (b)).has_value(); });
}

TEST (PcmPieceReader, RejectsEveryTruncation)
{
    // Covers cuts inside a field, between fields and at 60 bytes, where the header is whole but
    // claims two samples that are not there.
    for (size_t length = 0; length < pcmMessage.size(); ++length)
        EXPECT_FALSE (qw::readPcmPiece (block (Bytes (pcmMessage.begin(), pcmMessage.begin() + (std::ptrdiff_t) length))))
            << length;
}

//==============================================================================
// FLAC streams made here with libFLAC's own encoder, not with the project's writer.
Bytes flacStream (const std::vector<std::vector<int32_t>>& channels, unsigned bits, unsigned rate,
                  bool declareLength = true, unsigned blockSize = 256)
{
    Bytes out;
    auto* encoder = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels (encoder, (unsigned) channels.size());
    FLAC__stream_encoder_set_bits_per_sample (encoder, bits);
    FLAC__stream_encoder_set_sample_rate (encoder, rate);
    FLAC__stream_encoder_set_blocksize (encoder, blockSize);
    // The length must be declared before encoding starts. No seek callback is given, so the
    // encoder cannot go back to fill it in, and without the estimate the stream header says 0,
    // which means unknown.
    if (declareLength)
        FLAC__stream_encoder_set_total_samples_estimate (encoder, channels[0].size());
    // libFLAC wants a plain function pointer, so the lambda captures nothing and reaches the
    // output vector through the client data pointer.
    auto write = [] (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                     void* data) -> FLAC__StreamEncoderWriteStatus {
        auto& o = *static_cast<Bytes*> (data);
        o.insert (o.end(), buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    EXPECT_EQ (FLAC__stream_encoder_init_stream (encoder, write, nullptr, nullptr, nullptr, &out),
               FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    // The encoder takes one pointer per channel. All channels must be as long as the first, whose
    // size is used for the whole call.
    std::vector<const FLAC__int32*> pointers;
    for (auto& c : channels)
        pointers.push_back (c.data());
    FLAC__stream_encoder_process (encoder, pointers.data(), (unsigned) channels[0].size());
    // Finishing encodes the samples left in a partial block: with 1000 samples and blocks of 256,
    // the last 232 are written here.
    FLAC__stream_encoder_finish (encoder);
    FLAC__stream_encoder_delete (encoder);
    return out;
}

// Joins a piece header to a stream. The counts in the header are arguments of their own, separate
// from what the stream holds, so that tests can make the two disagree; the other fields are those
// of pcmMessage.
Bytes flacMessage (int headerChannels, int headerSamples, const Bytes& stream)
{
    Bytes b (pcmMessage.begin(), pcmMessage.begin() + 60);
    b[0] = 0x46; // "RSPF" reversed
    put<int32_t> (b, offChannels, headerChannels);
    put<int32_t> (b, offSamples, headerSamples);
    b.insert (b.end(), stream.begin(), stream.end());
    return b;
}

// A test signal over the signed 24-bit range. The remainder lies in 0 to 16777215, and subtracting
// 8388608 gives -8388608 to 8388607. Channel 0 starts at -8388608 and channel 1 at -8283879, so
// swapped channels would be noticed.
std::vector<std::vector<int32_t>> ramp (int channels, int samples)
{
    std::vector<std::vector<int32_t>> c ((size_t) channels);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            c[(size_t) ch].push_back (((i * 7919 + ch * 104729) % 16777216) - 8388608);
    return c;
}

// A float has 24 bits of precision, so each 24-bit sample divided by 8388608 is held exactly and
// can be compared for equality; -8388608 becomes -1.0.
TEST (FlacPieceReader, DecodesToTwentyFourBitExactness)
{
    const auto source = ramp (2, 1000);
    auto piece = qw::readFlacPiece (block (flacMessage (2, 1000, flacStream (source, 24, 48000))));
    ASSERT_TRUE (piece.has_value());
    ASSERT_EQ (piece->audio.getNumChannels(), 2);
    ASSERT_EQ (piece->audio.getNumSamples(), 1000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ (piece->audio.getSample (c, i), (float) source[(size_t) c][(size_t) i] / 8388608.0f) << c << " " << i;
}

TEST (FlacPieceReader, RejectsStreamsThatDisagreeOrBreak)
{
    const auto stereo = flacStream (ramp (2, 1000), 24, 48000);
    // With no length in its header, such a stream shows its true size only by being decoded.
    const auto undeclared = flacStream (ramp (2, 1000), 24, 48000, false);
    auto truncated = stereo;
    truncated.resize (stereo.size() - 20);
    auto corrupt = stereo;
    // Flips bits in the middle of the stream and leaves its length alone, so the damage has to be
    // found from the frame's content or checksum.
    corrupt[corrupt.size() / 2] ^= 0x5A;

    struct Case
    {
        const char* name;
        Bytes message;
        bool accepted;
    };
    // The piece header must match the decoded audio exactly, in both directions: 999 and 1001 are
    // refused for a stream of 1000, even if the stream does not state its length. The large claim
    // asks for 2 * 11,520,000 * 4 = 92,160,000 bytes, which is above 64 MiB as well as untrue.
    const Case cases[] = {
        { "matching", flacMessage (2, 1000, stereo), true },
        { "length unknown in the stream", flacMessage (2, 1000, undeclared), true },
        { "exactly 60 bytes", flacMessage (2, 1000, {}), false },
        { "one sample more than the header", flacMessage (2, 999, stereo), false },
        { "one sample more than the header, length unknown", flacMessage (2, 999, undeclared), false },
        { "one sample fewer than the header", flacMessage (2, 1001, undeclared), false },
        { "channel count differs", flacMessage (1, 1000, stereo), false },
        { "truncated stream", flacMessage (2, 1000, truncated), false },
        { "corrupt frame", flacMessage (2, 1000, corrupt), false },
        { "a claim of millions of samples", flacMessage (2, 11'520'000, stereo), false },
        { "not FLAC at all", flacMessage (2, 1000, Bytes (200, 0x66)), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qw::readFlacPiece (block (c.message)).has_value(), c.accepted) << c.name;
}

/** A FLAC stream that is only its header, written out from the format's table: "fLaC", then the
    metadata block header (last-block flag and type, 24-bit length 34) and a STREAMINFO for
    `channels` channels of 24 bits at 48 kHz and `totalSamples` samples (0: unknown). */
Bytes streamHeaderOnly (int channels, uint64_t totalSamples, uint8_t blockType = 0x80)
{
    // The stream header is 42 bytes: marker 4, block header 4 and STREAMINFO 34, which is made up
    // of 10 bytes of sizes, 8 packed bytes and 16 for the MD5. In the default block type 0x80 the
    // top bit marks the last block and the type is 0.
    Bytes s { 0x66, 0x4C, 0x61, 0x43, blockType, 0x00, 0x00, 0x22,
              0x10, 0x00, 0x10, 0x00,               // minimum and maximum block size 4096
              0x00, 0x00, 0x00, 0x00, 0x00, 0x00 }; // minimum and maximum frame size unknown
    // 20 bits of rate, 3 of channels - 1, 5 of bits per sample - 1, 36 of total samples; big-endian.
    const uint64_t packed = (uint64_t (48000) << 44) | (uint64_t (channels - 1) << 41) | (uint64_t (23) << 36)
                            | totalSamples;
    // The four fields fill 20 + 3 + 5 + 36 = 64 bits, sent with the highest byte first.
    // totalSamples must stay below 2^36, or it would spill into the bits per sample.
    for (int shift = 56; shift >= 0; shift -= 8)
        s.push_back ((uint8_t) (packed >> shift));
    s.insert (s.end(), 16, 0x00); // no MD5
    return s;
}

// A size is channels * samples * 4, the bytes of the decoded floats, and it is read from the
// headers without decoding. Taking the larger claim means that a modest piece header cannot hide a
// huge stream, nor the other way round.
TEST (FlacPieceReader, DeclaredDecodedSizeIsTheLargerOfTheTwoHeadersClaims)
{
    const auto stereo = flacStream (ramp (2, 1000), 24, 48000);
    const auto undeclared = flacStream (ramp (2, 1000), 24, 48000, false);
    auto id3 = streamHeaderOnly (8, 2'097'153);
    // Spoils the first letter of the marker while the rest still claims a large size, which must
    // then be ignored.
    id3[0] = 'I';
    const Bytes exactLimit = streamHeaderOnly (8, 2'097'152); // 8 x 2,097,152 x 4 bytes = 64 MiB

    struct Case
    {
        const char* name;
        Bytes message;
        std::optional<int64_t> declared;
    };
    // For 999 in the header and 1000 in the stream, the claims are 7992 and 8000, so 8000 wins. If
    // the stream header cannot be read, the piece header's claim stands alone: 1 * 1 * 4 = 4.
    // Cutting 17 of the 42 bytes removes the MD5 and the last byte of the sample count, so that
    // count must not be used. The 2^36 - 1 row needs 64-bit arithmetic. A message without any
    // stream, or with another tag, has no size at all.
    const Case cases[] = {
        { "a stream and a header that agree", flacMessage (2, 1000, stereo), 8000 },
        { "the stream claiming more than the header", flacMessage (2, 999, stereo), 8000 },
        { "the stream's length unknown", flacMessage (2, 1000, undeclared), 8000 },
        { "the header claiming 30 s at 384 kHz in 8 channels", flacMessage (8, 11'520'000, undeclared), 368'640'000 },
        { "a stream claiming exactly 64 MiB", flacMessage (1, 1, exactLimit), 67'108'864 },
        { "a stream claiming one sample frame more", flacMessage (1, 1, streamHeaderOnly (8, 2'097'153)), 67'108'896 },
        { "a stream claiming 2^36 - 1 samples", flacMessage (1, 1, streamHeaderOnly (1, (uint64_t (1) << 36) - 1)),
          ((int64_t (1) << 36) - 1) * 4 },
        { "a first block that is not STREAMINFO", flacMessage (1, 1, streamHeaderOnly (8, 2'097'153, 0x84)), 4 },
        { "no stream marker", flacMessage (1, 1, id3), 4 },
        { "a stream header cut short", flacMessage (1, 1, Bytes (exactLimit.begin(), exactLimit.end() - 17)), 4 },
        { "exactly 60 bytes", flacMessage (2, 1000, {}), std::nullopt },
        { "an \"RSP2\"", pcmMessage, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qw::declaredDecodedBytes (block (c.message)), c.declared) << c.name;
}

TEST (FlacPieceReader, RefusesAValidPieceThatWouldDecodeToMoreThan64MiB)
{
    // Silence compresses to almost nothing: a few kilobytes may hold a huge piece.
    for (const int samples : { 2'097'152, 2'097'153 })
    {
        // Eight channels of 2,097,152 samples at four bytes each are exactly 64 MiB and pass; one
        // sample more per channel is refused. The stream has 16 bits, but the limit counts the
        // decoded floats.
        const std::vector<std::vector<int32_t>> silence (8, std::vector<int32_t> ((size_t) samples, 0));
        const auto message = flacMessage (8, samples, flacStream (silence, 16, 48000, true, 4096));
        // Shows that the message itself is small, so a limit on received bytes would not stop it.
        EXPECT_LT (message.size(), 200'000u);
        EXPECT_EQ (qw::readFlacPiece (block (message)).has_value(), samples == 2'097'152) << samples;
    }
}

//==============================================================================
TEST (OpusPieceReader, ReadsTheLayoutAndRejectsBadOnes)
{
    Bytes good (pcmMessage.begin(), pcmMessage.begin() + 60);
    good[0] = 0x4F;
    // Flags, lookahead, count and two packets, the same payload that the writer test expects,
    // which ties reader and writer to one layout.
    const Bytes payload = { 0x01, 0x38, 0x01, 0x02, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x01, 0x00, 0xCC };
    good.insert (good.end(), payload.begin(), payload.end());

    auto m = qw::readOpusPiece (block (good));
    ASSERT_TRUE (m.has_value());
    EXPECT_TRUE (m->key);
    EXPECT_FALSE (m->final);
    EXPECT_EQ (m->lookahead, 312);
    ASSERT_EQ (m->packets.size(), 2u);
    EXPECT_EQ (bytesOf (m->packets[0]), (Bytes { 0xAA, 0xBB }));
    EXPECT_EQ (bytesOf (m->packets[1]), (Bytes { 0xCC }));

    // Byte 60 holds the flags, 61 and 62 the lookahead, 63 and 64 the count, 65 and 66 the first
    // packet's length. Key and final exclude each other, so 3 is refused, and 5 sets an unknown
    // bit. Writing 0x80 or 0xFF into a high byte makes a signed 16-bit number negative. A count of
    // 3 runs out of data, while a count of 1 leaves the second packet as unread bytes, which is
    // refused too.
    const MutationCase cases[] = {
        { "unchanged", [] (Bytes&) {}, true },
        { "flags 3", [] (Bytes& b) { b[60] = 3; }, false },
        { "flags with a high bit", [] (Bytes& b) { b[60] = 5; }, false },
        { "final", [] (Bytes& b) { b[60] = 2; }, true },
        { "negative lookahead", [] (Bytes& b) { b[62] = 0x80; }, false },
        { "count one more", [] (Bytes& b) { b[63] = 3; }, false },
        { "count one less", [] (Bytes& b) { b[63] = 1; }, false },
        { "negative count", [] (Bytes& b) { b[64] = 0xFF; }, false },
        { "packet of length 0", [] (Bytes& b) { b[65] = 0; }, false },
        { "packet longer than the message", [] (Bytes& b) { b[65] = 0x10; }, false },
        { "packet longer than 1500", [] (Bytes& b) { put<int16_t> (b, 65, 1501); }, false },
        { "trailing byte", [] (Bytes& b) { b.push_back (0); }, false },
        { "bad header", [] (Bytes& b) { put<int32_t> (b, offChannels, 0); }, false },
    };
    expectVerdicts (good, cases, [] (const Bytes& b) { return qw::readOpusPiece (block (b)).has_value(); });
    // The message has 72 bytes; the cuts fall in the header, in the counts and inside or between
    // packets, and none may be read as a shorter valid message.
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE (qw::readOpusPiece (block (Bytes (good.begin(), good.begin() + (std::ptrdiff_t) length)))) << length;
}

// isKeyMessage judges by the tag and, for RSPO, the key bit in byte 60; it does not check that the
// message is valid. A bare RSP2 or RSPF tag therefore counts as key, and so does RSPO with flags
// 3, which readOpusPiece refuses.
TEST (KeyMessage, FollowsTheTagAndTheKeyBit)
{
    // Sixty header bytes and the flags byte are the least that can show the key bit. The rest
    // stays zero, which is enough here because the header is not examined.
    Bytes opusKey (61, 0);
    opusKey[0] = 0x4F, opusKey[1] = 0x50, opusKey[2] = 0x53, opusKey[3] = 0x52;
    opusKey[60] = 1;
    Bytes opusFlags3 = opusKey;
    opusFlags3[60] = 3;
    Bytes opusPlain = opusKey;
    opusPlain[60] = 0;
    // Ends just before the flags byte, so there is no key bit to read and the answer must be
    // false.
    Bytes opusShort (opusKey.begin(), opusKey.begin() + 60);
    Bytes opusFinal = opusKey;
    opusFinal[60] = 2;
    Bytes beatEndWithBit = opusKey; // another tag with the key bit's byte set
    beatEndWithBit[0] = 0x45, beatEndWithBit[1] = 0x42;

    struct Case
    {
        const char* name;
        Bytes bytes;
        bool key;
    };
    const Case cases[] = {
        { "three bytes", { 0x32, 0x50, 0x53 }, false },
        { "RSP2 tag alone", { 0x32, 0x50, 0x53, 0x52 }, true },
        { "RSPF tag alone", { 0x46, 0x50, 0x53, 0x52 }, true },
        { "RSPO with key bit", opusKey, true },
        { "RSPO with flags 3", opusFlags3, true },
        { "RSPO without key bit", opusPlain, false },
        { "RSPO of 60 bytes", opusShort, false },
        { "RSPO final", opusFinal, false },
        { "RSBE", { 0x45, 0x42, 0x53, 0x52, 0x01 }, false },
        { "RSBE of 61 bytes with byte 60 set", beatEndWithBit, false },
        { "RSPF of 60 bytes", Bytes (pcmMessage.begin(), pcmMessage.begin() + 60), true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qw::isKeyMessage (c.bytes.data(), c.bytes.size()), c.key) << c.name;
}

} // namespace

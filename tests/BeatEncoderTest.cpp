/*
 * Tests the beat encoder and the lossless piece encoder from the receiver's side. Synthetic tones
 * are encoded into binary messages, which are parsed by fixed byte offsets; the Opus packets or
 * FLAC bytes inside then go through the libraries' own decoders and the result is compared with
 * the input. Further tests follow the message flags through stream starts, ends and switches
 * between Opus and lossless. Since the encoder keeps a stream open between calls, the start
 * samples and the order of the calls within a test matter.
 */
#include "beat/BeatEncoder.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

/** An "RSPO" or "RSPF" message taken apart by the offsets of the layout. */
struct Parsed
{
    uint32_t wireTag = 0;
    int64_t startSample = 0;
    double sampleRate = 0;
    int channels = 0, samples = 0;
    int flags = 0, lookahead = 0;
    std::vector<Bytes> packets;
    Bytes flac;
};

// Copies the value out because the layout is not aligned: the double at offset 44 and the 16-bit
// value at offset 61 could not portably be read through a cast pointer. Values are taken in the
// host's byte order.
template <typename T>
T at (const uint8_t* p, size_t offset)
{
    T v;
    std::memcpy (&v, p + offset, sizeof v);
    return v;
}

Parsed parse (const juce::MemoryBlock& m)
{
    Parsed r;
    auto* p = static_cast<const uint8_t*> (m.getData());
    // The common header ends at 60, after the 4-byte sample count at 56. EXPECT_GE does not leave
    // the function, so the check that follows is what prevents reading past a short message.
    EXPECT_GE (m.getSize(), 60u);
    if (m.getSize() < 60)
        return r;
    r.wireTag = at<uint32_t> (p, 0);
    r.startSample = at<int64_t> (p, 8);
    r.sampleRate = at<double> (p, 44);
    r.channels = at<int32_t> (p, 52);
    r.samples = at<int32_t> (p, 56);
    if (r.wireTag == 0x5253504F) // bytes 4F 50 53 52: "RSPO"
    {
        r.flags = p[60];
        r.lookahead = at<int16_t> (p, 61);
        const int count = at<int16_t> (p, 63);
        // Packets begin after the flags byte at 60, the lookahead at 61 and the packet count at
        // 63.
        size_t pos = 65;
        for (int i = 0; i < count; ++i)
        {
            // Each packet is a 2-byte length and then its bytes: a 100-byte packet at 65 has its
            // data from 67 to 166, and the next length stands at 167.
            const auto length = (size_t) at<int16_t> (p, pos);
            EXPECT_LE (length, 1500u);
            r.packets.emplace_back (p + pos + 2, p + pos + 2 + length);
            pos += 2 + length;
        }
        // The packets must fill the message exactly, so leftover bytes or a wrong count fail here.
        EXPECT_EQ (pos, m.getSize());
    }
    else
        r.flac.assign (p + 60, p + m.getSize());
    return r;
}

constexpr uint32_t rspoWire = 0x5253504F, rspfWire = 0x52535046;

// The phase comes from the absolute sample position, so pieces with adjoining starts form one
// unbroken tone. Each channel is shifted by one radian from the one before, which makes swapped or
// merged channels show up in a comparison.
qw::Piece tonePiece (double rate, int channels, int64_t start, int n, double hz = 440.0)
{
    qw::Piece p;
    p.sampleRate = rate;
    p.startSample = start;
    p.audio.setSize (channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            p.audio.setSample (c, i, (float) (0.5 * std::sin (2.0 * M_PI * hz * (double) (start + i) / rate + c)));
    return p;
}

/** Decodes packets with libopus's own decoder into interleaved stereo. */
struct OpusSink
{
    // One decoder serves the whole sink, because Opus packets depend on the ones before them; a
    // new decoder per message would break the continuity under test.
    OpusSink() { decoder = opus_decoder_create (48000, 2, &error); }
    ~OpusSink() { opus_decoder_destroy (decoder); }
    void add (const Parsed& m)
    {
        for (const auto& packet : m.packets)
        {
            // 960 samples at 48 kHz is a 20 ms frame, the one size the output buffer below is made
            // for.
            EXPECT_EQ (opus_packet_get_nb_samples (packet.data(), (opus_int32) packet.size(), 48000), 960);
            EXPECT_EQ (opus_packet_get_nb_channels (packet.data()), 2);
            float out[2 * 960];
            const int n = opus_decode_float (decoder, packet.data(), (opus_int32) packet.size(), out, 960, 0);
            ASSERT_EQ (n, 960);
            pcm.insert (pcm.end(), out, out + 2 * n);
        }
    }
    int error = 0;
    OpusDecoder* decoder;
    std::vector<float> pcm;
};

std::vector<Parsed> encodeAll (qw::BeatEncoder& encoder, qw::Piece&& piece)
{
    std::vector<Parsed> out;
    for (auto& m : encoder.encode (piece))
        out.push_back (parse (m));
    return out;
}

TEST (BeatEncoder, ContiguousPiecesDecodeAsOneStreamThatMatchesTheInput)
{
    qw::BeatEncoder encoder;
    encoder.setBitrate (256);
    // These sizes add up to 6667, so five rounds give 33335 samples, which is no multiple of 960.
    // Pieces therefore keep ending in the middle of a frame, and what is left over has to carry
    // into the next piece.
    const int sizes[] = { 960, 960, 74, 960, 500, 1, 959, 960, 960, 333 };
    OpusSink sink;
    int64_t t = 0;
    bool first = true;
    for (int round = 0; round < 5; ++round)
        for (int n : sizes)
        {
            auto messages = encodeAll (encoder, tonePiece (48000.0, 2, t, n));
            // Even a one-sample piece yields a message, whether or not it completes a packet.
            ASSERT_EQ (messages.size(), 1u);
            const auto& m = messages[0];
            EXPECT_EQ (m.wireTag, rspoWire);
            // Flag 1 marks the message that opens a stream; here that is the first one and no
            // other.
            EXPECT_EQ (m.flags, first ? 1 : 0);
            EXPECT_EQ (m.lookahead, encoder.getLookahead());
            EXPECT_EQ (m.startSample, t);
            EXPECT_EQ (m.samples, n);
            sink.add (m);
            first = false;
            t += n;
        }
    std::vector<juce::MemoryBlock> tail;
    encoder.flush (tail);
    ASSERT_EQ (tail.size(), 1u);
    const auto final = parse (tail[0]);
    EXPECT_EQ (final.flags, 2);
    EXPECT_EQ (final.channels, 2);
    // The final message describes no new input; its packets hold the rest of what was already
    // passed in.
    EXPECT_EQ (final.samples, 0);
    sink.add (final);

    const int64_t decoded = (int64_t) sink.pcm.size() / 2;
    ASSERT_GE (decoded, t + encoder.getLookahead());
    const int lookahead = encoder.getLookahead();
    double signal = 0, noise = 0;
    // Input sample i comes out of the decoder at i + lookahead. The first 960 samples are left out
    // of the comparison, so the start of the stream does not weigh on the result.
    for (int64_t i = 960; i < t; ++i)
        for (int c = 0; c < 2; ++c)
        {
            const double expected = 0.5 * std::sin (2.0 * M_PI * 440.0 * (double) i / 48000.0 + c);
            const double got = sink.pcm[(size_t) (2 * (i + lookahead) + c)];
            signal += expected * expected;
            noise += (got - expected) * (got - expected);
        }
    // 20 dB means that the error has less than a hundredth of the signal's power.
    EXPECT_GT (10.0 * std::log10 (signal / noise), 20.0);
}

TEST (BeatEncoder, StreamChangesAndTheirMessages)
{
    // Turns messages into letters: F is lossless, K opens an Opus stream, E ends one, and O is the
    // rest. "EK" thus means that the old stream is closed before a new one opens.
    auto tags = [] (const std::vector<Parsed>& ms) {
        std::string s;
        for (const auto& m : ms)
            s += m.wireTag == rspfWire ? "F" : (m.flags == 1 ? "K" : (m.flags == 2 ? "E" : "O"));
        return s;
    };

    qw::BeatEncoder encoder;
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (48000.0, 2, 0, 960))), "K");
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (48000.0, 2, 960, 960))), "O");
    // The stream had reached sample 1920, so a start at 5000 leaves a gap that cannot be
    // continued.
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (48000.0, 2, 5000, 960))), "EK") << "a jump";
    // 5960 is exactly 5000 + 960, so the position fits and the rate alone forces the new stream.
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (44100.0, 2, 5960, 882))), "EK") << "a new rate";
    // A bitrate of 0 selects lossless; the open Opus stream is ended first, and later lossless
    // pieces need no such message.
    encoder.setBitrate (0);
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (44100.0, 2, 6842, 882))), "EF");
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (44100.0, 2, 7724, 882))), "F");
    encoder.setBitrate (256);
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (44100.0, 2, 8606, 882))), "K");
    // Drops the open stream without a final message, so the next piece starts with K although its
    // position would have fitted.
    encoder.clearPrimed();
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (44100.0, 2, 9488, 882))), "K") << "a dropped stream has no final";
    encoder.setBitrate (128);
    EXPECT_EQ (tags (encodeAll (encoder, tonePiece (96000.0, 2, 0, 1920))), "EF") << "96 kHz always goes lossless";

    std::vector<juce::MemoryBlock> out;
    encoder.flush (out);
    EXPECT_TRUE (out.empty()) << "nothing is open";
    encodeAll (encoder, tonePiece (48000.0, 2, 0, 960));
    // Both flushes append to the same vector, so its size of one shows that the second found
    // nothing to end.
    encoder.flush (out);
    encoder.flush (out);
    EXPECT_EQ (out.size(), 1u) << "two flushes end one stream";
}

TEST (BeatEncoder, ALowerBitrateAppliesWithoutANewStream)
{
    qw::BeatEncoder encoder;
    encoder.setBitrate (128);
    // Encodes one second as 50 pieces of 960 samples. The second call starts where the first
    // stopped, so the bitrate is the one thing that changes between them.
    auto meanPacket = [&] (int64_t start) {
        size_t bytes = 0, count = 0;
        for (int64_t t = start; t < start + 48000; t += 960)
            for (const auto& m : encodeAll (encoder, tonePiece (48000.0, 2, t, 960, 3000.0)))
            {
                EXPECT_NE (m.flags & 2, 2);
                if (t > 0)
                    EXPECT_EQ (m.flags, 0);
                for (const auto& p : m.packets)
                    bytes += p.size(), ++count;
            }
        return (double) bytes / (double) count;
    };
    const double at128 = meanPacket (0);
    encoder.setBitrate (64);
    const double at64 = meanPacket (48000);
    // At 128 kbit/s a 20 ms packet averages 128000 * 0.02 / 8 = 320 bytes, and at 64 kbit/s half
    // of that. The margins leave room for a variable packet size.
    EXPECT_NEAR (at128, 320.0, 60.0);
    EXPECT_NEAR (at64, 160.0, 40.0);
}

TEST (BeatEncoder, AMonoPieceTravelsOnBothOpusChannels)
{
    qw::BeatEncoder encoder;
    auto ms = encodeAll (encoder, tonePiece (48000.0, 1, 0, 4800));
    ASSERT_EQ (ms.size(), 1u);
    // The message keeps the piece's own channel count, while the sink checks that the packets
    // themselves are stereo.
    EXPECT_EQ (ms[0].channels, 1);
    OpusSink sink;
    sink.add (ms[0]);
    ASSERT_FALSE (sink.pcm.empty());
    for (size_t i = 0; i < sink.pcm.size(); i += 2)
        ASSERT_NEAR (sink.pcm[i], sink.pcm[i + 1], 0.05f);
}

TEST (BeatEncoder, FlushPadsWithLookaheadAndTwoFrames)
{
    qw::BeatEncoder encoder;
    const int lookahead = encoder.getLookahead();
    ASSERT_GT (lookahead, 0);
    for (int n : { 1, 959, 960, 1000, 4321 })
    {
        size_t packets = 0;
        for (const auto& m : encodeAll (encoder, tonePiece (48000.0, 2, 0, n)))
            packets += m.packets.size();
        std::vector<juce::MemoryBlock> out;
        encoder.flush (out);
        ASSERT_EQ (out.size(), 1u);
        packets += parse (out[0]).packets.size();
        // Integer division drops the incomplete frame. If the lookahead were 312, a piece of 1000
        // samples would give 3232 / 960 = 3 packets.
        EXPECT_EQ (packets, (size_t) ((n + lookahead + 1920) / 960)) << n;
    }
}

TEST (BeatEncoder, At44100TheStreamIsResampledTo48000)
{
    qw::BeatEncoder encoder;
    OpusSink sink;
    for (int64_t t = 0; t < 44100; t += 882)
        for (const auto& m : encodeAll (encoder, tonePiece (44100.0, 2, t, 882, 1000.0)))
        {
            EXPECT_EQ (m.sampleRate, 44100.0);
            EXPECT_EQ (m.samples, 882);
            sink.add (m);
        }
    // About one second at 48 kHz, less what the resampler and the encoder hold back.
    const auto frames = sink.pcm.size() / 2;
    EXPECT_GT (frames, 46000u);
    EXPECT_LE (frames, 48000u);
    // A 1 kHz tone crosses zero 2000 times a second whatever the rate.
    int crossings = 0;
    // Looks at the left channel from frame 4800 to 28800, half a second at 48 kHz, where a 1 kHz
    // tone crosses zero 1000 times. Without resampling the count would be about 1088, well outside
    // the tolerance.
    for (size_t i = 2 * 4800; i + 2 < 2 * 28800; i += 2)
        crossings += (sink.pcm[i] < 0.0f) != (sink.pcm[i + 2] < 0.0f);
    EXPECT_NEAR (crossings, 1000, 4);
}

TEST (BeatEncoder, NonFiniteSamplesBecomeSilenceAndTheStreamRecovers)
{
    // 44.1 kHz also sends the bad samples through the resampler, where one NaN kept in its state
    // could spoil everything after it.
    for (double rate : { 48000.0, 44100.0 })
    {
        qw::BeatEncoder encoder;
        OpusSink sink;
        auto bad = tonePiece (rate, 2, 0, 960);
        bad.audio.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
        bad.audio.setSample (1, 20, std::numeric_limits<float>::infinity());
        for (const auto& m : encodeAll (encoder, std::move (bad)))
            sink.add (m);
        for (int64_t t = 960; t < 960 * 50; t += 960)
            for (const auto& m : encodeAll (encoder, tonePiece (rate, 2, t, 960)))
                sink.add (m);
        ASSERT_GT (sink.pcm.size(), 2u * 960 * 40);
        double energy = 0;
        for (size_t i = 0; i < sink.pcm.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (sink.pcm[i])) << rate << " " << i;
            // Skips the first 20 frames to give the stream time to recover. A sine of amplitude
            // 0.5 has a mean square of 0.125, so 0.05 tells the tone from silence.
            if (i > 2 * 960 * 20)
                energy += sink.pcm[i] * sink.pcm[i];
        }
        EXPECT_GT (energy / (double) (sink.pcm.size() - 2 * 960 * 20), 0.05) << "the tone came back at " << rate;
    }
}

//==============================================================================
/** libFLAC's own decoder over a message's FLAC bytes: integer samples per channel. */
std::vector<std::vector<int32_t>> decodeFlac (const Bytes& flac, unsigned& bits, unsigned& rate)
{
    // The callbacks are lambdas without captures, as the C interface needs plain function
    // pointers; what they share travels through this struct as the client data pointer.
    struct State
    {
        const Bytes* in;
        size_t pos = 0;
        std::vector<std::vector<int32_t>> out;
        unsigned bits = 0, rate = 0;
    } state { &flac };
    auto* d = FLAC__stream_decoder_new();
    auto read = [] (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* s) {
        auto& st = *static_cast<State*> (s);
        *bytes = std::min (*bytes, st.in->size() - st.pos);
        std::memcpy (buffer, st.in->data() + st.pos, *bytes);
        st.pos += *bytes;
        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const b[], void* s) {
        auto& st = *static_cast<State*> (s);
        st.out.resize (f->header.channels);
        st.bits = f->header.bits_per_sample;
        st.rate = f->header.sample_rate;
        // The decoder delivers one block at a time, so samples are appended per channel until the
        // stream ends.
        for (unsigned c = 0; c < f->header.channels; ++c)
            st.out[c].insert (st.out[c].end(), b[c], b[c] + f->header.blocksize);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) { ADD_FAILURE() << "FLAC error"; };
    // The null arguments are the optional seek, tell, length, end-of-file and metadata callbacks,
    // which a plain front-to-back read does not need.
    EXPECT_EQ (FLAC__stream_decoder_init_stream (d, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error, &state),
               FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE (FLAC__stream_decoder_process_until_end_of_stream (d));
    FLAC__stream_decoder_delete (d);
    bits = state.bits;
    rate = state.rate;
    return state.out;
}

TEST (LosslessPiece, RoundTripsTwentyFourBitsAtItsOwnRateAndChannels)
{
    struct Case
    {
        double rate;
        int channels, samples;
    };
    for (const auto& c : { Case { 48000.0, 2, 960 }, Case { 96000.0, 2, 1920 }, Case { 44100.0, 1, 882 },
                           Case { 22050.0, 3, 441 }, Case { 192000.0, 2, 1 } })
    {
        qw::Piece piece;
        piece.sampleRate = c.rate;
        piece.startSample = 777;
        piece.audio.setSize (c.channels, c.samples);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.samples; ++i)
                piece.audio.setSample (ch, i, (float) (((i * 7919 + ch * 3571) % 16777216) - 8388608) / 8388608.0f);
        piece.audio.setSample (0, 0, 1.0f); // clips to the largest 24-bit value

        const auto message = qw::encodeLosslessPiece (piece);
        const auto parsed = parse (message);
        EXPECT_EQ (parsed.wireTag, rspfWire);
        EXPECT_EQ (parsed.startSample, 777);
        EXPECT_EQ (parsed.channels, c.channels);
        EXPECT_EQ (parsed.samples, c.samples);
        unsigned bits = 0, rate = 0;
        const auto decoded = decodeFlac (parsed.flac, bits, rate);
        EXPECT_EQ (bits, 24u);
        EXPECT_EQ (rate, (unsigned) c.rate);
        ASSERT_EQ ((int) decoded.size(), c.channels);
        for (int ch = 0; ch < c.channels; ++ch)
        {
            ASSERT_EQ ((int) decoded[(size_t) ch].size(), c.samples);
            for (int i = 0; i < c.samples; ++i)
            {
                // Full scale would be 8388608, one more than a signed 24-bit sample can hold, so
                // the first sample is expected at the limit.
                const int32_t expected = (ch == 0 && i == 0) ? 8388607 : ((i * 7919 + ch * 3571) % 16777216) - 8388608;
                ASSERT_EQ (decoded[(size_t) ch][(size_t) i], expected) << c.rate << " " << ch << " " << i;
            }
        }
    }
}

} // namespace

/*
 * Sorts incoming messages by their four-byte tag and decodes their audio, appending the first
 * channel to one buffer that both codecs share. A message first passes through the stream
 * bookkeeping, which decides whether it opens a new stream, and then goes to the Opus or the FLAC
 * path; the buffer's growth during that call is credited to the stream. The Opus decoder lives as
 * long as the object because its state carries over between messages, while a FLAC message gets a
 * decoder of its own. Failures are counted and not thrown, and messages must be added in arrival
 * order.
 */
#include "tests/fakes/ArtistBeatDecoder.h"

#include <FLAC/stream_decoder.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>

namespace qw::test
{

namespace
{
constexpr size_t headerSize = 60;

// Copies the bytes because a field may sit at an unaligned offset: the Opus packet count, an
// int16, starts at byte 63.
template <typename T>
T readLE (const uint8_t* p)
{
    T value;
    std::memcpy (&value, p, sizeof (T)); // the test machines are little-endian like the wire
    return value;
}

bool tagIs (const uint8_t* bytes, size_t size, const char* reversed)
{
    return size >= 4 && std::memcmp (bytes, reversed, 4) == 0;
}
} // namespace

ArtistBeatDecoder::ArtistBeatDecoder()
{
    int error = 0;
    opus = opus_decoder_create (48000, 2, &error);
}

ArtistBeatDecoder::~ArtistBeatDecoder() { opus_decoder_destroy (opus); }

void ArtistBeatDecoder::add (const juce::MemoryBlock& message)
{
    const auto* bytes = static_cast<const uint8_t*> (message.getData());
    const auto size = message.getSize();
    // Opus needs five bytes after the header (one of flags, two int16 fields), so 65 is its least
    // size; FLAC needs at least one byte of data.
    const bool opusMessage = tagIs (bytes, size, "OPSR") && size >= headerSize + 5;
    const bool flacMessage = tagIs (bytes, size, "FPSR") && size > headerSize;
    if (tagIs (bytes, size, "EBSR") && size == 5 && bytes[4] == 1)
    {
        ++beatEnds;
        // A beat end that arrives before any audio is counted but creates no stream.
        if (! streams.empty())
            streams.back().ended = true;
        afterFinal = false;
        return;
    }
    if (! opusMessage && ! flacMessage)
    {
        ++errors;
        return;
    }

    // FLAC pieces carry no flags, so zero stands in: such a piece opens no stream on account of a
    // key and clears `afterFinal`.
    const uint8_t flags = opusMessage ? bytes[headerSize] : 0;
    if (streams.empty() || streams.back().ended || (afterFinal && (flags & 1) != 0))
        streams.emplace_back();
    // Set after the test above, which asks about the previous message. Set earlier, a message with
    // both bits (flags 3) would look like a key after a final and split off a stream of its own.
    afterFinal = (flags & 2) != 0;

    auto& stream = streams.back();
    const auto decodedBefore = left.size();
    stream.headerSamples += readLE<int32_t> (bytes + 56);
    if (opusMessage)
    {
        if ((flags & 1) != 0)
            stream.opusOpen = true;
        // Tested after the key bit, so a one-message stream with flags 3 ends up closed.
        if ((flags & 2) != 0)
            stream.opusOpen = false;
        addOpus (bytes, size);
    }
    else
    {
        addFlac (bytes, size);
    }
    stream.decodedSamples += (int64_t) (left.size() - decodedBefore);
}

void ArtistBeatDecoder::addOpus (const uint8_t* bytes, size_t size)
{
    // After the header: flags, the lookahead and the packet count as int16, then packets with an
    // int16 length each.
    ++opusPieces;
    headerSamples += readLE<int32_t> (bytes + 56);
    const uint8_t flags = bytes[headerSize];
    if ((flags & 1) != 0)
    {
        // A key message starts a fresh Opus stream, so the prediction state left by the one before
        // must not leak into it.
        opus_decoder_ctl (opus, OPUS_RESET_STATE);
        inStream = true;
    }
    if (! inStream)
    {
        ++errors;
        return;
    }

    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, for two interleaved
    // channels.
    float pcm[2 * 5760];
    const int count = readLE<int16_t> (bytes + headerSize + 3);
    size_t pos = headerSize + 5;
    for (int p = 0; p < count; ++p)
    {
        if (pos + 2 > size)
        {
            ++errors;
            return;
        }
        const auto length = (size_t) readLE<int16_t> (bytes + pos);
        pos += 2;
        if (length == 0 || pos + length > size)
        {
            ++errors;
            return;
        }
        const int n = opus_decode_float (opus, bytes + pos, (opus_int32) length, pcm, 5760, 0);
        pos += length;
        if (n < 0)
        {
            ++errors;
            return;
        }
        // The output is interleaved left, right, so the even indexes hold the first channel.
        for (int i = 0; i < n; ++i)
            left.push_back (pcm[2 * i]);
    }
    // Bytes left over after the announced packets count as an error, but the audio decoded from
    // them stays.
    if (pos != size)
        ++errors;
    if ((flags & 2) != 0)
        inStream = false;
}

void ArtistBeatDecoder::addFlac (const uint8_t* bytes, size_t size)
{
    ++flacPieces;
    headerSamples += readLE<int32_t> (bytes + 56);

    // The read position and output for one message, handed to the callbacks as their client
    // pointer: libFLAC takes plain C functions, so the lambdas cannot capture.
    struct State
    {
        const uint8_t* data;
        size_t size, pos;
        std::vector<float>* out;
        bool failed = false;
    } state { bytes + headerSize, size - headerSize, 0, &left };

    auto read = [] (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* wanted, void* s) {
        auto& st = *static_cast<State*> (s);
        *wanted = std::min (*wanted, st.size - st.pos);
        std::memcpy (buffer, st.data + st.pos, *wanted);
        st.pos += *wanted;
        return *wanted == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const channels[], void* s) {
        auto& st = *static_cast<State*> (s);
        // Scales integers to the range -1 to 1: at 16 bits the divisor is 32768, so 16384 becomes
        // 0.5.
        const float scale = 1.0f / (float) (1 << (frame->header.bits_per_sample - 1));
        for (unsigned i = 0; i < frame->header.blocksize; ++i)
            st.out->push_back ((float) channels[0][i] * scale);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    // libFLAC can report an error and carry on decoding, so the failure is noted here and counted
    // once at the end.
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* s) {
        static_cast<State*> (s)->failed = true;
    };

    auto* decoder = FLAC__stream_decoder_new();
    const bool ok = FLAC__stream_decoder_init_stream (decoder, read, nullptr, nullptr, nullptr, nullptr, write, nullptr,
                                                      error, &state)
                        == FLAC__STREAM_DECODER_INIT_STATUS_OK
                    && FLAC__stream_decoder_process_until_end_of_stream (decoder);
    FLAC__stream_decoder_delete (decoder);
    if (! ok || state.failed)
        ++errors;
}

} // namespace qw::test

/*
 * Builds the artist's messages byte by byte and takes apart the ones the plug-in sends, with
 * multi-byte numbers held low byte first. An outgoing message is a reversed tag, then fixed
 * fields, then text or samples; the static builders only return bytes, and join passes its two
 * through send. Incoming bytes go to receive, which checks the layout that belongs to the tag and
 * appends one record per message, well formed or not.
 */
#include "tests/fakes/FakeArtist.h"

#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstring>

namespace qw::test
{

namespace
{
    // Copies by length, so a zero byte at the end of the text stays in the message.
    juce::MemoryBlock bytes (const std::string& text)
    {
        return juce::MemoryBlock (text.data(), text.size());
    }

    // Widening each byte to unsigned first keeps a top byte of 0x80 or more from being shifted
    // into a sign bit.
    int32_t int32At (const char* p)
    {
        const auto* b = reinterpret_cast<const uint8_t*> (p);
        return (int32_t) ((uint32_t) b[0] | (uint32_t) b[1] << 8 | (uint32_t) b[2] << 16 | (uint32_t) b[3] << 24);
    }

    /** Splits the bytes after the tag into zero-terminated strings; false when one lacks its zero. */
    bool readStrings (const char* data, size_t size, size_t count, std::vector<std::string>& out)
    {
        // For the five bytes a, b, 0, c, 0 and a count of 2, the zeros are found at 2 and 4, so
        // `at` goes 0, 3, 5 and ends equal to size.
        size_t at = 0;
        for (size_t i = 0; i < count; ++i)
        {
            auto* zero = at < size ? static_cast<const char*> (std::memchr (data + at, 0, size - at)) : nullptr;
            if (zero == nullptr)
                return false;
            out.emplace_back (data + at, (size_t) (zero - (data + at)));
            at = (size_t) (zero - data) + 1;
        }
        // Bytes left over after the last string also make the layout wrong.
        return at == size;
    }
} // namespace

// Reversing is its own inverse, so receive uses this too, to get from wire order to reading order.
std::string FakeArtist::wireTag (const std::string& tag)
{
    return std::string (tag.rbegin(), tag.rend());
}

juce::MemoryBlock FakeArtist::hello (const std::string& typedCode, bool terminate)
{
    auto text = wireTag ("RSHI") + typedCode;
    if (terminate)
        text.push_back ('\0');
    return bytes (text);
}

juce::MemoryBlock FakeArtist::name (const std::string& displayName)
{
    auto text = wireTag ("RSAI") + displayName;
    text.push_back ('\0');
    return bytes (text);
}

void FakeArtist::receive (const juce::MemoryBlock& message)
{
    // wellFormed starts false, so a tag with no branch below is recorded by name and size but not
    // as well formed.
    Received r;
    r.size = message.getSize();
    auto* data = static_cast<const char*> (message.getData());

    if (r.size < 4)
    {
        // Too short to hold a tag: recorded with an empty one, so each message still has its
        // entry.
        received.push_back (r);
        return;
    }

    r.tag = wireTag (std::string (data, 4));
    const auto* body = data + 4;
    const auto bodySize = r.size - 4;

    if (r.tag == "RSWK")
    {
        r.wellFormed = bodySize == 0;
    }
    else if (r.tag == "RSFT" || r.tag == "RSNT" || r.tag == "RSPS" || r.tag == "RSRC")
    {
        r.wellFormed = bodySize == 1 && (body[0] == 0 || body[0] == 1);
        // The byte is kept even when it is neither 0 nor 1; only wellFormed tells the two cases
        // apart.
        if (bodySize == 1)
            r.flag = (uint8_t) body[0];
    }
    else if (r.tag == "RSAI")
    {
        r.wellFormed = readStrings (body, bodySize, 1, r.strings);
    }
    else if (r.tag == "RSSG" || r.tag == "RSVI")
    {
        r.wellFormed = readStrings (body, bodySize, 2, r.strings);
    }
    else if (r.tag == "RSLP")
    {
        r.wellFormed = bodySize == 16;
    }
    else if (r.tag == "RSTK")
    {
        // Three bools, the position, the track count, then per track: index, name and its zero,
        // colour, two bools and the level. The track names are kept as strings.
        auto isBool = [] (char c) { return c == 0 || c == 1; };
        // The fixed part is 15 bytes: 3 bools, 8 for the position, 4 for the count at offset 11. A
        // shorter body must not reach int32At.
        bool ok = bodySize >= 15 && isBool (body[0]) && isBool (body[1]) && isBool (body[2]);
        const auto count = ok ? int32At (body + 11) : 0;
        size_t at = 15;
        ok = ok && count >= 0 && count <= 128;
        for (int32_t t = 0; ok && t < count; ++t)
        {
            // One track named "Kick" in a 34-byte body: the name starts at 15 + 4 = 19, its zero
            // is at 23, the bools at 23 + 1 + 4 = 28, and 28 + 6 = 34 is the end.
            auto* zero = at + 4 <= bodySize ? static_cast<const char*> (std::memchr (body + at + 4, 0, bodySize - at - 4)) : nullptr;
            ok = zero != nullptr;
            if (! ok)
                break;
            r.strings.emplace_back (body + at + 4, (size_t) (zero - (body + at + 4)));
            at = (size_t) (zero - body) + 1 + 4;
            // The 6 bytes are the two bools and the 4-byte level; the size test comes first so the
            // bools are not read past the end.
            ok = at + 6 <= bodySize && isBool (body[at]) && isBool (body[at + 1]);
            at += 6;
        }
        r.wellFormed = ok && at == bodySize;
        if (bodySize >= 1)
            r.flag = (uint8_t) body[0]; // link alive
    }

    received.push_back (r);
}

// Does nothing while send is empty. The hello goes before the name.
void FakeArtist::join (const std::string& typedCode, const std::string& displayName)
{
    if (! send)
        return;
    send (hello (typedCode));
    if (! displayName.empty())
        send (name (displayName));
}

std::vector<std::string> FakeArtist::receivedTags() const
{
    std::vector<std::string> tags;
    for (const auto& r : received)
        tags.push_back (r.tag);
    return tags;
}

} // namespace qw::test

namespace qw::test
{
namespace
{
// Gathers the bytes in a 64-bit integer and copies the bits out, so integers and floating-point
// types share one path. T may be at most 8 bytes, and a narrower T relies on a little-endian host.
template <typename T>
T readLittleEndian (const uint8_t* bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof (T); ++i)
        v |= (uint64_t) bytes[i] << (8 * i);
    T out;
    std::memcpy (&out, &v, sizeof (T));
    return out;
}

// The reverse of readLittleEndian: the float 1.0 has the bits 0x3F800000 and is appended as 00 00
// 80 3F.
template <typename T>
void appendLittleEndian (std::string& out, T value)
{
    uint64_t v = 0;
    std::memcpy (&v, &value, sizeof (T));
    for (size_t i = 0; i < sizeof (T); ++i)
        out.push_back ((char) ((v >> (8 * i)) & 0xff));
}
} // namespace

// The tag is not checked, and an "RSTP" wrapper is not removed: the piece inside one starts at
// byte 12.
std::optional<FakeArtist::PiecePosition> FakeArtist::readPieceHeader (const juce::MemoryBlock& message)
{
    if (message.getSize() < 60)
        return std::nullopt;
    auto* b = static_cast<const uint8_t*> (message.getData());
    PiecePosition p;
    p.take = readLittleEndian<int32_t> (b + 4);
    p.startSample = readLittleEndian<int64_t> (b + 8);
    p.startPpq = readLittleEndian<double> (b + 16);
    p.bar = readLittleEndian<int32_t> (b + 24);
    p.bpm = readLittleEndian<double> (b + 28);
    p.numerator = readLittleEndian<int32_t> (b + 36);
    p.denominator = readLittleEndian<int32_t> (b + 40);
    p.sampleRate = readLittleEndian<double> (b + 44);
    p.channels = readLittleEndian<int32_t> (b + 52);
    p.samples = readLittleEndian<int32_t> (b + 56);
    return p;
}

namespace
{
    // Writes 60 bytes in the order readPieceHeader reads them; change both together. The counts
    // come from the arguments, and those in `at` are ignored.
    std::string pieceHeader (const std::string& tag, const FakeArtist::PiecePosition& at, int32_t channels, int32_t samples)
    {
        std::string bytes = FakeArtist::wireTag (tag);
        appendLittleEndian (bytes, at.take);
        appendLittleEndian (bytes, at.startSample);
        appendLittleEndian (bytes, at.startPpq);
        appendLittleEndian (bytes, at.bar);
        appendLittleEndian (bytes, at.bpm);
        appendLittleEndian (bytes, at.numerator);
        appendLittleEndian (bytes, at.denominator);
        appendLittleEndian (bytes, at.sampleRate);
        appendLittleEndian (bytes, channels);
        appendLittleEndian (bytes, samples);
        return bytes;
    }

    FLAC__StreamEncoderWriteStatus appendFlacBytes (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                    uint32_t, uint32_t, void* out)
    {
        static_cast<std::string*> (out)->append (reinterpret_cast<const char*> (buffer), bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
} // namespace

// The take argument replaces the one in `at`, so wrapper and header agree. With 480 samples the
// message is 12 + 60 + 1920 = 1992 bytes.
juce::MemoryBlock FakeArtist::takePiece (int32_t take, int32_t seq, const PiecePosition& at, const std::vector<float>& mono)
{
    std::string bytes = wireTag ("RSTP");
    appendLittleEndian (bytes, take);
    appendLittleEndian (bytes, seq);
    auto position = at;
    position.take = take;
    bytes += pieceHeader ("RSP2", position, 1, (int32_t) mono.size());
    for (auto v : mono)
        appendLittleEndian (bytes, v);
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

// The sample count comes from the first channel, so the channels must be equally long for the
// header to match the data.
juce::MemoryBlock FakeArtist::floatPiece (const PiecePosition& at, const std::vector<std::vector<float>>& channels)
{
    const auto samples = channels.empty() ? 0 : (int32_t) channels[0].size();
    auto bytes = pieceHeader ("RSP2", at, (int32_t) channels.size(), samples);
    for (const auto& channel : channels)
        for (auto v : channel)
            appendLittleEndian (bytes, v);
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

juce::MemoryBlock FakeArtist::flacPiece (const PiecePosition& at, const std::vector<std::vector<float>>& channels)
{
    const auto samples = channels.empty() ? 0 : (int32_t) channels[0].size();
    auto bytes = pieceHeader ("RSPF", at, (int32_t) channels.size(), samples);

    std::string flac;
    auto* encoder = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels (encoder, (uint32_t) channels.size());
    FLAC__stream_encoder_set_bits_per_sample (encoder, 24);
    FLAC__stream_encoder_set_sample_rate (encoder, (uint32_t) at.sampleRate);
    // The encoder gets no seek callback, so libFLAC cannot go back and complete the stream's
    // header at the end; the total has to be given before it starts.
    FLAC__stream_encoder_set_total_samples_estimate (encoder, (FLAC__uint64) samples);
    FLAC__stream_encoder_init_stream (encoder, appendFlacBytes, nullptr, nullptr, nullptr, &flac);
    std::vector<FLAC__int32> interleaved;
    // Clamping keeps samples within 24 bits: 1.5 becomes 8388607 and -1.0 becomes -8388607. Each
    // channel needs at least as many samples as the first.
    for (int32_t i = 0; i < samples; ++i)
        for (const auto& channel : channels)
            interleaved.push_back ((FLAC__int32) std::lround (juce::jlimit (-1.0f, 1.0f, channel[(size_t) i]) * 8388607.0f));
    FLAC__stream_encoder_process_interleaved (encoder, interleaved.data(), (uint32_t) samples);
    // Finishing flushes the last, partly filled block into `flac`, so it must come before the
    // stream is appended to the message.
    FLAC__stream_encoder_finish (encoder);
    FLAC__stream_encoder_delete (encoder);

    bytes += flac;
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

// The inner bytes go in unchanged, so a take number in their own header may differ from the
// wrapper's.
juce::MemoryBlock FakeArtist::envelope (int32_t take, int32_t seq, const juce::MemoryBlock& inner)
{
    std::string bytes = wireTag ("RSTP");
    appendLittleEndian (bytes, take);
    appendLittleEndian (bytes, seq);
    bytes.append (static_cast<const char*> (inner.getData()), inner.getSize());
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

juce::MemoryBlock FakeArtist::takeEnd (int32_t take, int32_t info)
{
    std::string bytes = wireTag ("RSTE");
    appendLittleEndian (bytes, take);
    appendLittleEndian (bytes, info);
    return juce::MemoryBlock (bytes.data(), bytes.size());
}
} // namespace qw::test

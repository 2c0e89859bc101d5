/*
 * Turns pieces into byte messages and parses received bytes back, refusing input at the first rule
 * it breaks. The three audio readers start with readPieceHeader, which bounds the channel and
 * sample counts, and then check the payload against those counts or against the bytes that are
 * left. FLAC payloads go through two gates: the size they declare is compared with a limit, and
 * then FlacMemoryDecoder checks each frame as it arrives. Writers and readers share one field
 * order, so a change to the layout has to be made on both sides and in headerSize.
 */
#include "beat/PieceMessages.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace qw
{
namespace
{
using namespace pieceMessages;

/** Little-endian field reader over a byte range; every read is bounds-checked by the caller. */
struct LittleEndianReader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    // Comparing pos with size first keeps the unsigned subtraction from wrapping to a huge
    // remainder.
    bool has (size_t n) const noexcept { return pos <= size && size - pos >= n; }

    // Takes 1 to 8 bytes, lowest first, whatever the machine's own byte order: 0x34 0x12 reads as
    // 0x1234. The caller has checked that the bytes exist.
    uint64_t readBits (int bytes) noexcept
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= (uint64_t) data[pos + (size_t) i] << (8 * i);
        pos += (size_t) bytes;
        return v;
    }
    // Passing through the unsigned type of the same width brings the sign back: FF FF reads as -1,
    // not 65535.
    int16_t readInt16() noexcept { return (int16_t) (uint16_t) readBits (2); }
    int32_t readInt32() noexcept { return (int32_t) (uint32_t) readBits (4); }
    int64_t readInt64() noexcept { return (int64_t) readBits (8); }
    double readDouble() noexcept
    {
        const auto bits = readBits (8);
        double d;
        std::memcpy (&d, &bits, sizeof d);
        return d;
    }
};

bool within (double v, double lo, double hi) noexcept { return v >= lo && v <= hi; } // NaN fails

//==============================================================================
/** Decodes one FLAC stream held in memory with libFLAC, counting what really decodes. */
class FlacMemoryDecoder
{
public:
    // Keeps a pointer to the caller's bytes, which must outlive run. `expectedIn` is the number of
    // samples per channel, not the total over all channels.
    FlacMemoryDecoder (const uint8_t* dataIn, size_t sizeIn, int channelsIn, int64_t expectedIn)
        : data (dataIn), size (sizeIn), channels (channelsIn), expected (expectedIn), decoded ((size_t) channelsIn)
    {
    }

    /** The decoded channels, or nothing when the stream was short, long, corrupt or of another shape. */
    std::optional<std::vector<std::vector<float>>> run()
    {
        // The deleter frees the decoder on every return path below. run works once per object,
        // because it uses up the read position and moves `decoded` out.
        std::unique_ptr<FLAC__StreamDecoder, decltype (&FLAC__stream_decoder_delete)> decoder (
            FLAC__stream_decoder_new(), &FLAC__stream_decoder_delete);
        if (decoder == nullptr)
            return std::nullopt;

        // The four null callbacks are seek, tell, length and eof. Decoding only goes forward, and
        // readCallback reports the end itself.
        if (FLAC__stream_decoder_init_stream (decoder.get(), readCallback, nullptr, nullptr, nullptr, nullptr,
                                              writeCallback, metadataCallback, errorCallback, this)
            != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return std::nullopt;

        const bool processed = FLAC__stream_decoder_process_until_end_of_stream (decoder.get()) != 0;
        // The state has to be read before finish, which resets the decoder and would lose the
        // end-of-stream state tested below.
        const auto state = FLAC__stream_decoder_get_state (decoder.get());
        FLAC__stream_decoder_finish (decoder.get());

        // Reaching the end is not enough: a stream that stops early without an error is caught by
        // the sample count, and one without STREAMINFO by its flag.
        if (! processed || failed || ! sawStreamInfo || state != FLAC__STREAM_DECODER_END_OF_STREAM
            || decodedSamples != expected)
            return std::nullopt;
        return std::move (decoded);
    }

private:
    static FLAC__StreamDecoderReadStatus readCallback (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                       void* self) noexcept
    {
        auto& d = *static_cast<FlacMemoryDecoder*> (self);
        // Gives at most what libFLAC asks for and what is left, so the last read may be short; the
        // read after it finds 0 bytes and reports the end.
        const size_t n = std::min (*bytes, d.size - d.pos);
        *bytes = n;
        if (n == 0)
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        std::memcpy (buffer, d.data + d.pos, n);
        d.pos += n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* self) noexcept
    {
        auto& d = *static_cast<FlacMemoryDecoder*> (self);
        const auto blockSize = (int64_t) frame->header.blocksize;
        const auto bits = frame->header.bits_per_sample;
        // These checks come before any sample is touched: the channel count protects the indexing
        // of `buffer` and `decoded`, and the block size keeps the output from growing past
        // `expected`. With 4800 expected and 4096 decoded, a further block may hold at most 704
        // samples.
        if (d.failed || (int) frame->header.channels != d.channels || bits < 4 || bits > 32
            || blockSize > d.expected - d.decodedSamples)
        {
            d.failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }

        // Scales full range to -1..1: at 16 bits the factor is 1/32768, so -32768 becomes -1.0.
        // The shift is done in 64 bits because 1 << 31, needed at 32 bits, does not fit a signed
        // int.
        const double scale = 1.0 / (double) (uint64_t (1) << (bits - 1));
        // An exception must not leave this noexcept callback or unwind through the C library, so
        // running out of memory becomes an ordinary decoding failure.
        try
        {
            for (int c = 0; c < d.channels; ++c)
            {
                auto& out = d.decoded[(size_t) c];
                const auto* in = buffer[c];
                const auto start = out.size();
                out.resize (start + (size_t) blockSize);
                for (int64_t i = 0; i < blockSize; ++i)
                    out[start + (size_t) i] = (float) ((double) in[i] * scale);
            }
        }
        catch (const std::bad_alloc&)
        {
            d.failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        d.decodedSamples += blockSize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // A mismatch only sets `failed`, since this callback has no return value; writeCallback then
    // aborts at the first frame, and run refuses a stream that has no frames.
    static void metadataCallback (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self) noexcept
    {
        auto& d = *static_cast<FlacMemoryDecoder*> (self);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;
        d.sawStreamInfo = true;
        const auto& info = metadata->data.stream_info;
        // A length of 0 means "unknown" in FLAC; any other claim must agree with the header.
        if ((int) info.channels != d.channels || (info.total_samples != 0 && (int64_t) info.total_samples != d.expected))
            d.failed = true;
    }

    // libFLAC can resynchronise after an error and carry on, so the error is remembered here and
    // makes run refuse the whole stream.
    static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) noexcept
    {
        static_cast<FlacMemoryDecoder*> (self)->failed = true;
    }

    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    int channels;
    int64_t expected;
    int64_t decodedSamples = 0;
    bool failed = false;
    bool sawStreamInfo = false;
    std::vector<std::vector<float>> decoded;
};

} // namespace

//==============================================================================
void writePieceHeader (juce::OutputStream& out, int32_t tag, const Piece& piece)
{
    // The field widths are 4, 4, 8, 8, 4, 8, 4, 4, 8, 4 and 4 bytes, 60 in all. readPieceHeader
    // reads them in this same order.
    out.writeInt (tag);
    out.writeInt (piece.take);
    out.writeInt64 (piece.startSample);
    out.writeDouble (piece.startPpq);
    out.writeInt (piece.bar);
    out.writeDouble (piece.bpm);
    out.writeInt (piece.timeSigNumerator);
    out.writeInt (piece.timeSigDenominator);
    out.writeDouble (piece.sampleRate);
    out.writeInt (piece.audio.getNumChannels());
    out.writeInt (piece.audio.getNumSamples());
}

// After the header come 5 bytes of flags, lookahead and packet count, then 2 bytes plus the data
// for each packet: packets of 100 and 120 bytes make 65 + 102 + 122 = 289 bytes. The lookahead,
// count and packet sizes are narrowed to 16 bits unchecked, so callers must keep them in range;
// readOpusPiece takes packets of 1 to 1500 bytes and refuses key and final together.
juce::MemoryBlock writeOpusPieceMessage (const Piece& piece, bool key, bool final, int lookahead,
                                         const std::vector<juce::MemoryBlock>& packets)
{
    juce::MemoryBlock block (256);
    {
        // The stream trims the block to the bytes written when it is destroyed, so this scope must
        // close before the block is returned.
        juce::MemoryOutputStream out (block, false);
        writePieceHeader (out, opusTag, piece);
        out.writeByte ((char) ((key ? opusKeyFlag : 0) | (final ? opusFinalFlag : 0)));
        out.writeShort ((short) lookahead);
        out.writeShort ((short) packets.size());
        for (const auto& packet : packets)
        {
            out.writeShort ((short) packet.getSize());
            out.write (packet.getData(), packet.getSize());
        }
    }
    return block;
}

juce::MemoryBlock writeBeatEndMessage()
{
    juce::MemoryBlock block (256);
    {
        // Here too the scope matters: untrimmed, the block would keep its 256 bytes and
        // readBeatEnd, which wants exactly 5, would refuse it.
        juce::MemoryOutputStream out (block, false);
        out.writeInt (beatEndTag);
        out.writeBool (true);
    }
    return block;
}

//==============================================================================
std::optional<PieceHeader> readPieceHeader (const void* data, size_t size, int32_t expectedTag)
{
    // This one size check covers all the fixed-width reads below.
    if (data == nullptr || size < headerSize)
        return std::nullopt;

    LittleEndianReader r { static_cast<const uint8_t*> (data), size };
    if (r.readInt32() != expectedTag)
        return std::nullopt;

    PieceHeader h;
    auto& p = h.piece;
    p.take = r.readInt32();
    p.startSample = r.readInt64();
    p.startPpq = r.readDouble();
    p.bar = r.readInt32();
    p.bpm = r.readDouble();
    p.timeSigNumerator = r.readInt32();
    p.timeSigDenominator = r.readInt32();
    p.sampleRate = r.readDouble();
    h.channels = r.readInt32();
    h.samples = r.readInt32();

    // A count of 0 samples is accepted, 0 channels is not. The upper limits keep channels x
    // samples at 92,160,000 or less, so the size calculations in the payload readers cannot
    // overflow.
    if (p.take < 0 || h.channels < 1 || h.channels > maxChannels || h.samples < 0 || h.samples > maxSamples)
        return std::nullopt;
    if (! within (p.sampleRate, minSampleRate, maxSampleRate))
        return std::nullopt;
    // Written as a negated range so that a NaN tempo, for which both comparisons are false, is
    // refused.
    if (! (p.bpm > 0.0 && p.bpm < 1000.0) || p.timeSigNumerator < 1 || p.timeSigNumerator > 64
        || p.timeSigDenominator < 1 || p.timeSigDenominator > 64)
        return std::nullopt;
    // Negative positions are fine; positions that would overflow later arithmetic are not.
    if (! std::isfinite (p.startPpq) || p.startSample < -startSampleLimit || p.startSample > startSampleLimit
        || p.bar < -barLimit || p.bar > barLimit)
        return std::nullopt;
    return h;
}

std::optional<Piece> readPcmPiece (const juce::MemoryBlock& message)
{
    auto header = readPieceHeader (message.getData(), message.getSize(), pcmTag);
    if (! header)
        return std::nullopt;

    const auto count = (size_t) header->channels * (size_t) header->samples;
    // Demanding the exact length before setSize means a small message cannot cause a large
    // allocation. Two channels of 480 samples need 60 + 4 x 960 = 3900 bytes.
    if (message.getSize() != headerSize + 4 * count)
        return std::nullopt;

    auto piece = std::move (header->piece);
    piece.audio.setSize (header->channels, header->samples);
    LittleEndianReader r { static_cast<const uint8_t*> (message.getData()), message.getSize(), headerSize };
    for (int c = 0; c < header->channels; ++c)
    {
        auto* dest = piece.audio.getWritePointer (c);
        for (int i = 0; i < header->samples; ++i)
        {
            const auto bits = (uint32_t) r.readBits (4);
            float f;
            std::memcpy (&f, &bits, sizeof f);
            dest[i] = f;
        }
    }
    return piece;
}

std::optional<int64_t> declaredDecodedBytes (const juce::MemoryBlock& message)
{
    if (message.getSize() < headerSize + 1)
        return std::nullopt;
    const auto header = readPieceHeader (message.getData(), message.getSize(), flacTag);
    if (! header)
        return std::nullopt;
    int64_t declared = (int64_t) header->channels * header->samples * 4;

    // "fLaC", then the first metadata block: one byte of last-flag and type (0 is STREAMINFO), a
    // 24-bit big-endian length of 34, and the STREAMINFO whose bytes 10-17 hold, big-endian, the
    // rate (20 bits), channels - 1 (3), bits per sample - 1 (5) and the total samples (36).
    constexpr size_t streamInfoAt = headerSize + 8;
    const auto* bytes = static_cast<const uint8_t*> (message.getData());
    // Without this exact opening only the header's claim counts, and the decoder later judges the
    // stream itself. The mask 0x7f drops the last-block flag, which may be either value.
    if (message.getSize() >= streamInfoAt + 34 && std::memcmp (bytes + headerSize, "fLaC", 4) == 0
        && (bytes[headerSize + 4] & 0x7f) == 0 && bytes[headerSize + 5] == 0 && bytes[headerSize + 6] == 0
        && bytes[headerSize + 7] == 34)
    {
        uint64_t bits = 0;
        for (size_t i = 10; i < 18; ++i)
            bits = (bits << 8) | bytes[streamInfoAt + i];
        // The channel field lies above 5 + 36 = 41 lower bits and stores the count minus one. A
        // stereo stream of 48000 samples holds 1 there and declares 2 x 48000 x 4 = 384000 bytes;
        // an unknown length of 0 leaves the header's claim as the larger.
        const auto channels = (int64_t) ((bits >> 41) & 7) + 1;
        const auto totalSamples = (int64_t) (bits & ((uint64_t (1) << 36) - 1));
        declared = std::max (declared, channels * totalSamples * 4);
    }
    return declared;
}

std::optional<Piece> readFlacPiece (const juce::MemoryBlock& message)
{
    const auto declared = declaredDecodedBytes (message);
    // The limit is 67,108,864 bytes. One channel of 11,520,000 samples declares 46,080,000 and
    // passes; two such channels declare 92,160,000 and are refused.
    if (! declared || *declared > maxDecodedFlacBytes)
        return std::nullopt;
    auto header = readPieceHeader (message.getData(), message.getSize(), flacTag);
    if (! header)
        return std::nullopt;

    FlacMemoryDecoder decoder (static_cast<const uint8_t*> (message.getData()) + headerSize,
                               message.getSize() - headerSize, header->channels, header->samples);
    auto channels = decoder.run();
    if (! channels)
        return std::nullopt;

    auto piece = std::move (header->piece);
    piece.audio.setSize (header->channels, header->samples);
    // A successful run leaves exactly header->samples values in each channel, so the copy stays in
    // bounds. With 0 samples the vectors are empty and data() may be null, hence the test.
    for (int c = 0; c < header->channels; ++c)
        if (header->samples > 0)
            piece.audio.copyFrom (c, 0, (*channels)[(size_t) c].data(), header->samples);
    return piece;
}

std::optional<OpusPieceMessage> readOpusPiece (const juce::MemoryBlock& message)
{
    auto header = readPieceHeader (message.getData(), message.getSize(), opusTag);
    if (! header)
        return std::nullopt;

    LittleEndianReader r { static_cast<const uint8_t*> (message.getData()), message.getSize(), headerSize };
    // One byte of flags, two of lookahead and two of packet count.
    if (! r.has (5))
        return std::nullopt;

    const auto flags = (uint8_t) r.readBits (1);
    OpusPieceMessage m;
    m.header = std::move (*header);
    m.key = (flags & opusKeyFlag) != 0;
    m.final = (flags & opusFinalFlag) != 0;
    m.lookahead = r.readInt16();
    const int packetCount = r.readInt16();
    // Unknown flag bits are refused, as is a message marked both key and final.
    if ((flags & ~(opusKeyFlag | opusFinalFlag)) != 0 || (m.key && m.final) || m.lookahead < 0 || packetCount < 0)
        return std::nullopt;

    // Every packet needs at least three bytes, so the count is bounded by what is left.
    if ((size_t) packetCount > (message.getSize() - r.pos) / 3)
        return std::nullopt;
    m.packets.reserve ((size_t) packetCount);
    for (int i = 0; i < packetCount; ++i)
    {
        if (! r.has (2))
            return std::nullopt;
        const int length = r.readInt16();
        // The lower bound also catches lengths that read as negative, before the cast to size_t
        // would make them huge.
        if (length < 1 || length > maxOpusPacketBytes || ! r.has ((size_t) length))
            return std::nullopt;
        m.packets.emplace_back (r.data + r.pos, (size_t) length);
        r.pos += (size_t) length;
    }
    // Bytes left over after the last packet make the whole message invalid.
    if (r.pos != message.getSize())
        return std::nullopt;
    return m;
}

bool readBeatEnd (const juce::MemoryBlock& message) noexcept
{
    // The size is compared first, so the tag and byte 4 are read only when they exist.
    return message.getSize() == 5 && tagOf (message) == beatEndTag
        && static_cast<const uint8_t*> (message.getData())[4] == 1;
}

// Looks only at the tag and, for Opus, the flags byte at offset 60. It does not validate the rest,
// so a message may count as key here and still be refused by its reader.
bool isKeyMessage (const void* data, size_t size) noexcept
{
    if (data == nullptr || size <= 3)
        return false;
    const auto tag = tagOf (data, size);
    if (tag == pcmTag || tag == flacTag)
        return true;
    return tag == opusTag && size > headerSize && (static_cast<const uint8_t*> (data)[headerSize] & opusKeyFlag) != 0;
}

} // namespace qw

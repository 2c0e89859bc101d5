/*
 * Turns the artist's take, report and request messages into bytes and back, and turns play and
 * mute requests into commands for the DAW. A message is a four-byte tag followed by little-endian
 * fields with no padding. The readers go through fieldsOf, which settles tag and length once, so
 * the field reads after it do no bounds checks of their own. The offsets in a reader mirror the
 * order of writes in its writer, so the two change together with the sizes in artistMessages.
 */
#include "returns/ArtistMessages.h"
#include "relay/SessionCode.h"
#include "returns/DawLink.h"

#include "relay/PeerMessage.h"

#include <cmath>
#include <cstring>

namespace qw
{
namespace
{
constexpr int32_t ackTag = makeTag ("RSAK");
constexpr int32_t envelopeTag = makeTag ("RSTP");
constexpr int32_t takeEndTag = makeTag ("RSTE");
constexpr int32_t reportTag = makeTag ("RSCN");
constexpr int32_t beatResetTag = makeTag ("RSBR");
constexpr int32_t beatQualityTag = makeTag ("RSBQ");
constexpr int32_t transportTag = makeTag ("RSTR");
constexpr int32_t muteTag = makeTag ("RSTM");

/** Little-endian fields of a message whose length was already checked. */
struct Fields
{
    // Borrowed from the message's block: valid only while that block lives and is not resized.
    const uint8_t* data;

    // Built byte by byte from the highest down, so neither the host's byte order nor alignment
    // matters: 2C 01 00 00 gives 0x12C, 300. The shifts are done unsigned to keep the sign bit out
    // of them.
    int32_t int32At (size_t offset) const noexcept
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | data[offset + (size_t) i];
        return (int32_t) v;
    }
    int64_t int64At (size_t offset) const noexcept
    {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | data[offset + (size_t) i];
        return (int64_t) v;
    }
    // Copies the bit pattern as it is, so NaN and infinity come through and the caller has to
    // check for them.
    double doubleAt (size_t offset) const noexcept
    {
        const uint64_t bits = (uint64_t) int64At (offset);
        double d;
        std::memcpy (&d, &bits, sizeof d);
        return d;
    }
    bool boolAt (size_t offset) const noexcept { return data[offset] != 0; }
};

/** The message's fields when it has `tag` and a length in [minSize, maxSize]. */
std::optional<Fields> fieldsOf (const juce::MemoryBlock& message, int32_t tag, size_t minSize, size_t maxSize)
{
    const size_t size = message.getSize();
    // Length is tested before tagOf is asked, so a message too short for its kind is refused
    // whatever its first bytes say.
    if (size < minSize || size > maxSize || tagOf (message) != tag)
        return std::nullopt;
    return Fields { static_cast<const uint8_t*> (message.getData()) };
}

std::optional<Fields> fieldsOf (const juce::MemoryBlock& message, int32_t tag, size_t exactSize)
{
    return fieldsOf (message, tag, exactSize, exactSize);
}

} // namespace

// The meaning of `ref` depends on what is acknowledged: the dispatcher passes the sequence number
// of a wrapped piece, the start sample of a bare one, and -1 for a take end.
juce::MemoryBlock writeAck (int32_t take, int64_t ref)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (ackTag);
    out.writeInt (take);
    out.writeInt64 (ref);
    return out.getMemoryBlock();
}

std::optional<std::pair<int32_t, int64_t>> readAck (const juce::MemoryBlock& message)
{
    const auto f = fieldsOf (message, ackTag, artistMessages::ackSize);
    if (! f)
        return std::nullopt;
    return std::make_pair (f->int32At (4), f->int64At (8));
}

juce::MemoryBlock writeTakeEnvelope (int32_t take, int32_t seq, const juce::MemoryBlock& payload)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (envelopeTag);
    out.writeInt (take);
    out.writeInt (seq);
    out.write (payload.getData(), payload.getSize());
    return out.getMemoryBlock();
}

std::optional<TakeEnvelope> readTakeEnvelope (const juce::MemoryBlock& message)
{
    // At least one payload byte is required, so a bare 12-byte header is refused. Passing the
    // message's own size as the maximum means no upper limit.
    const auto f = fieldsOf (message, envelopeTag, artistMessages::envelopeHeaderSize + 1, message.getSize());
    if (! f || f->int32At (8) < 0)
        return std::nullopt;
    TakeEnvelope envelope;
    envelope.take = f->int32At (4);
    envelope.seq = f->int32At (8);
    // The payload is copied, so the envelope may outlive the message.
    envelope.payload.append (f->data + artistMessages::envelopeHeaderSize,
                             message.getSize() - artistMessages::envelopeHeaderSize);
    return envelope;
}

juce::MemoryBlock writeTakeEnd (const TakeEnd& end)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (takeEndTag);
    out.writeInt (end.take);
    out.writeInt (end.endInfo);
    return out.getMemoryBlock();
}

std::optional<TakeEnd> readTakeEnd (const juce::MemoryBlock& message)
{
    const auto f = fieldsOf (message, takeEndTag, artistMessages::takeEndSize);
    if (! f)
        return std::nullopt;
    const TakeEnd end { f->int32At (4), f->int32At (8) };
    // Takes count from 1, while an endInfo of 0 is accepted.
    if (end.take < 1 || end.endInfo < 0)
        return std::nullopt;
    return end;
}

juce::MemoryBlock writeConnectionReport (const ConnectionReport& r)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (reportTag);
    // This order is the wire format: six ints after the tag, 4 + 6 x 4 = 28 bytes.
    for (const int v : { r.level, r.delayMs, r.cutOuts, r.lowerCount, r.take, r.bar })
        out.writeInt (v);
    return out.getMemoryBlock();
}

std::optional<ConnectionReport> readConnectionReport (const juce::MemoryBlock& message)
{
    const auto f = fieldsOf (message, reportTag, artistMessages::reportSize);
    if (! f)
        return std::nullopt;
    ConnectionReport r;
    r.level = f->int32At (4);
    r.delayMs = f->int32At (8);
    r.cutOuts = f->int32At (12);
    r.lowerCount = f->int32At (16);
    r.take = f->int32At (20);
    r.bar = f->int32At (24);
    // The unsigned casts check both ends at once: a level of -1 becomes 4294967295 and fails `<=
    // 3`. A lowerCount above cutOuts is refused, such as 3 of 2.
    const bool inRange = (uint32_t) r.level <= 3 && (uint32_t) r.delayMs <= (uint32_t) artistMessages::maxDelayMs
                         && r.cutOuts >= 0 && r.lowerCount >= 0 && r.lowerCount <= r.cutOuts && r.take >= 0
                         && r.bar >= 0;
    if (! inRange)
        return std::nullopt;
    return r;
}

juce::MemoryBlock writeBeatReset()
{
    juce::MemoryOutputStream out (64);
    out.writeInt (beatResetTag);
    // Fills the message up to beatRequestSize; readBeatReset does not look at its value.
    out.writeByte (1);
    return out.getMemoryBlock();
}

bool readBeatReset (const juce::MemoryBlock& message)
{
    return fieldsOf (message, beatResetTag, artistMessages::beatRequestSize).has_value();
}

juce::MemoryBlock writeBeatQuality (bool up)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (beatQualityTag);
    out.writeBool (up);
    return out.getMemoryBlock();
}

// Two answers in one: an empty optional means another kind of message, while an optional holding
// false is a valid request for lower quality. Test the optional before its value.
std::optional<bool> readBeatQuality (const juce::MemoryBlock& message)
{
    const auto f = fieldsOf (message, beatQualityTag, artistMessages::beatRequestSize);
    if (! f)
        return std::nullopt;
    return f->boolAt (4);
}

juce::MemoryBlock writeTransportRequest (const TransportRequest& request)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (transportTag);
    out.writeBool (request.play);
    out.writeBool (request.resume);
    out.writeDouble (request.ppq);
    return out.getMemoryBlock();
}

std::optional<TransportRequest> readTransportRequest (const juce::MemoryBlock& message)
{
    const auto f = fieldsOf (message, transportTag, artistMessages::transportSize);
    if (! f)
        return std::nullopt;
    const TransportRequest request { f->boolAt (4), f->boolAt (5), f->doubleAt (6) };
    // NaN compares false with both bounds, so without isfinite it would pass as a position.
    if (! std::isfinite (request.ppq) || request.ppq < 0.0 || request.ppq > artistMessages::maxPpq)
        return std::nullopt;
    return request;
}

// The name has no length field; its NUL marks the end. The size is 10 bytes plus the name's UTF-8
// bytes, so the reader's 1024-byte limit leaves room for 1014.
juce::MemoryBlock writeMuteRequest (const MuteRequest& request)
{
    juce::MemoryOutputStream out (64);
    out.writeInt (muteTag);
    out.writeInt (request.track);
    out.write (request.name.toRawUTF8(), request.name.getNumBytesAsUTF8());
    out.writeByte (0);
    out.writeBool (request.on);
    return out.getMemoryBlock();
}

std::optional<MuteRequest> readMuteRequest (const juce::MemoryBlock& message)
{
    const auto f = fieldsOf (message, muteTag, artistMessages::muteMinSize, artistMessages::muteMaxSize);
    if (! f)
        return std::nullopt;
    const size_t size = message.getSize();
    const auto* name = reinterpret_cast<const char*> (f->data + 8);
    // The first NUL must be the second-last byte. For "Vox" the size is 13 and 3 + 8 + 2 matches.
    // If the terminator is absent and `on` is 0, the search finds that last byte instead, the sum
    // is one too large and the message is refused.
    const auto* nul = static_cast<const char*> (std::memchr (name, 0, size - 8));
    // The name's NUL, then exactly the `on` byte.
    if (nul == nullptr || (size_t) (nul - name) + 8 + 2 != size)
        return std::nullopt;
    const int32_t track = f->int32At (4);
    if ((uint32_t) track > (uint32_t) artistMessages::maxTrack)
        return std::nullopt;
    const auto nameBytes = (size_t) (nul - name);
    // Checked on the raw bytes, before a juce::String decodes them.
    if (! juce::CharPointer_UTF8::isValidString (name, (int) nameBytes))
        return std::nullopt;
    MuteRequest request;
    request.track = track;
    // The String constructor's limit counts characters, not bytes. UTF-8 never has more characters
    // than bytes, so nameBytes cuts nothing off.
    request.name = withoutControlCharacters (juce::String (juce::CharPointer_UTF8 (name), nameBytes),
                                             dawLink::maxTrackNameLength);
    request.on = f->boolAt (size - 1);
    return request;
}

// `play` decides first; without it, `resume` selects "locate" over "pause", and a pause ignores
// ppq.
DawCommand toDawCommand (const TransportRequest& request)
{
    auto args = std::make_unique<juce::DynamicObject>();
    if (request.play)
    {
        args->setProperty ("ppq", request.ppq);
        args->setProperty ("resume", request.resume);
        // The var takes over the released object by reference count. On the pause path nothing is
        // released and the unique_ptr deletes it.
        return { "play", juce::var (args.release()) };
    }
    if (request.resume)
    {
        args->setProperty ("ppq", request.ppq);
        return { "locate", juce::var (args.release()) };
    }
    return { "pause", juce::var() };
}

// Filters the name again because a request need not come from readMuteRequest; for one that does,
// the second pass changes nothing.
DawCommand toDawCommand (const MuteRequest& request)
{
    auto args = std::make_unique<juce::DynamicObject>();
    args->setProperty ("track", request.track);
    // The DAW's own name for the track: blanks and length as the artist's app got it from "RSTK".
    args->setProperty ("name", withoutControlCharacters (request.name, dawLink::maxTrackNameLength));
    args->setProperty ("on", request.on);
    return { "mute", juce::var (args.release()) };
}

} // namespace qw

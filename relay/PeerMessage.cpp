/*
 * Builds the session messages the plug-in sends, and checks and decodes the hello and name
 * messages that come in. An outgoing message is a tag followed by a flag, by zero-terminated
 * strings or by nothing, written through MessageWriter; the burst and repeat functions line such
 * messages up in sending order. Incoming messages pass a length and tag check, then readPeerString
 * cuts out the string and has isValidUtf8 check it before it becomes a juce::String. No state is
 * kept between calls.
 */
#include "relay/PeerMessage.h"

#include "relay/SessionCode.h"

#include <cstring>

namespace qw
{

// Decodes one sequence per turn: the lead byte gives the number of continuation bytes and the
// smallest code point that needs that length, and each continuation byte adds six bits. For E2 82
// AC, c goes from 0x2 to 0x82 to 0x20AC, which is not below 0x800, so i moves on by 3. Empty input
// and zero bytes count as valid.
bool isValidUtf8 (const void* data, size_t size) noexcept
{
    auto* b = static_cast<const uint8_t*> (data);
    size_t i = 0;

    while (i < size)
    {
        const uint8_t lead = b[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra = 0;
        uint32_t lowest = 0;
        uint32_t c = 0;

        if ((lead & 0xe0) == 0xc0)      { extra = 1; lowest = 0x80;    c = lead & 0x1fu; }
        else if ((lead & 0xf0) == 0xe0) { extra = 2; lowest = 0x800;   c = lead & 0x0fu; }
        else if ((lead & 0xf8) == 0xf0) { extra = 3; lowest = 0x10000; c = lead & 0x07u; }
        else
            return false;

        // Since i is below size, the subtraction cannot wrap. Without this check a sequence cut
        // off by the end would be read past the buffer.
        if (extra > size - i - 1)
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            const uint8_t next = b[i + k];
            if ((next & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3fu);
        }

        // The bit patterns alone would let through C0 80 (c is 0, below 0x80) and F4 90 80 80 (c
        // is 0x110000), so the decoded value is checked as well.
        if (c < lowest || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}

std::optional<juce::String> readPeerString (const juce::MemoryBlock& message, size_t offset)
{
    const auto size = message.getSize();
    // An offset equal to the size passes and gives an empty string.
    if (offset > size)
        return std::nullopt;

    auto* start = static_cast<const char*> (message.getData()) + offset;
    const auto available = size - offset;
    auto* zero = available > 0 ? static_cast<const char*> (std::memchr (start, 0, available)) : nullptr;
    const auto length = zero != nullptr ? (size_t) (zero - start) : available;

    // Bytes after the first zero are not checked, so they cannot make the string invalid.
    if (! isValidUtf8 (start, length))
        return std::nullopt;

    return juce::String::fromUTF8 (start, (int) length);
}

namespace
{
    // Every session message is a fresh stream of 256 bytes to begin with, as the artist's app
    // expects exactly the bytes written and nothing more.
    struct MessageWriter
    {
        explicit MessageWriter (int32_t tag) { out.writeInt (tag); }

        // The block is a copy of the bytes written so far, so it outlives the writer, which is a
        // mere temporary in makeWelcomeMessage.
        juce::MemoryBlock take() { return out.getMemoryBlock(); }

        juce::MemoryOutputStream out { 256 };
    };

    juce::MemoryBlock makeBoolMessage (int32_t tag, bool value)
    {
        MessageWriter w (tag);
        w.out.writeBool (value);
        return w.take();
    }

    juce::MemoryBlock makeTwoStringMessage (int32_t tag, const juce::String& first, const juce::String& second)
    {
        MessageWriter w (tag);
        w.out.writeString (first);
        w.out.writeString (second);
        return w.take();
    }
} // namespace

juce::MemoryBlock makeWelcomeMessage()
{
    return MessageWriter (peerTag::RSWK).take();
}

juce::MemoryBlock makeNameMessage (const juce::String& name)
{
    MessageWriter w (peerTag::RSAI);
    w.out.writeString (sanitizeName (name));
    return w.take();
}

juce::MemoryBlock makeSongMessage (const juce::String& projectId, const juce::String& setName)
{
    // The project id is cut by characters, not bytes, so a non-ASCII id can take more than 64
    // bytes.
    return makeTwoStringMessage (peerTag::RSSG, projectId.substring (0, songProjectIdChars), sanitizeName (setName));
}

juce::MemoryBlock makeFtMessage() { return makeBoolMessage (peerTag::RSFT, true); }
juce::MemoryBlock makeNtMessage() { return makeBoolMessage (peerTag::RSNT, true); }
juce::MemoryBlock makePlayPermissionMessage (bool allowed) { return makeBoolMessage (peerTag::RSPS, allowed); }
juce::MemoryBlock makeRecordMessage (bool record) { return makeBoolMessage (peerTag::RSRC, record); }

juce::MemoryBlock makeVoiceAccessMessage (const juce::String& url, const juce::String& token)
{
    return makeTwoStringMessage (peerTag::RSVI, url, token);
}

std::vector<juce::MemoryBlock> makeWelcomeBurst (const SessionFacts& facts)
{
    std::vector<juce::MemoryBlock> burst;
    burst.push_back (makeWelcomeMessage());
    burst.push_back (makeNameMessage (facts.producerName));
    burst.push_back (makeSongMessage (facts.projectId, facts.setName));
    burst.push_back (makeFtMessage());
    burst.push_back (makeNtMessage());
    return burst;
}

std::vector<juce::MemoryBlock> makeSessionRepeat (const SessionFacts& facts)
{
    std::vector<juce::MemoryBlock> repeat;
    repeat.push_back (makePlayPermissionMessage (facts.artistCanPlay));
    repeat.push_back (makeFtMessage());
    repeat.push_back (makeNtMessage());
    repeat.push_back (makeNameMessage (facts.producerName));
    repeat.push_back (makeSongMessage (facts.projectId, facts.setName));
    if (facts.voiceUrl.isNotEmpty())
        repeat.push_back (makeVoiceAccessMessage (facts.voiceUrl, facts.artistVoiceToken));
    return repeat;
}

std::optional<juce::String> readHelloCode (const juce::MemoryBlock& message)
{
    const auto size = message.getSize();
    // The lower bound refuses a bare four-byte tag, so at least one byte follows offset 4.
    if (size < helloMinBytes || size > helloMaxBytes || tagOf (message) != peerTag::RSHI)
        return std::nullopt;

    auto code = readPeerString (message, 4);
    if (! code)
        return std::nullopt;

    return normaliseSessionCode (*code);
}

bool helloMatches (const juce::MemoryBlock& message, const juce::String& sessionCode)
{
    // A hello whose string is just a zero byte carries an empty text, so an empty session code
    // must be refused before the comparison.
    if (sessionCode.isEmpty())
        return false;

    auto code = readHelloCode (message);
    // The hello's code has been normalised but sessionCode is compared as given, so the caller
    // must pass it in normalised form.
    return code && *code == sessionCode;
}

std::optional<juce::String> readNameMessage (const juce::MemoryBlock& message)
{
    const auto size = message.getSize();
    if (size < nameMinBytes || size > nameMaxBytes || tagOf (message) != peerTag::RSAI)
        return std::nullopt;

    // Bad UTF-8 gives an empty name rather than nothing, so the caller can still tell that a name
    // message arrived.
    return sanitizeName (readPeerString (message, 4).value_or (juce::String()));
}

} // namespace qw

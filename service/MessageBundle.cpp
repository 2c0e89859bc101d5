/*
 * Packs a list of memory blocks into one block and unpacks it again. The layout is a header with
 * the magic number and the message count, then each message as its length followed by its bytes.
 * writeMessageBundle empties its input as it goes, but returns an empty block and leaves the input
 * alone when a size can't be framed; readMessageBundle checks each length against the bytes left
 * before copying.
 */
#include "service/MessageBundle.h"

#include "platform/MemoryRelease.h"

#include <cstring>
#include <limits>

namespace qw
{

namespace
{
// Lowest byte first, whatever the machine's own order: 258 is stored as 2, 1, 0, 0, and getInt32
// reverses it.
void putInt32 (uint8_t* out, uint32_t value) noexcept
{
    out[0] = (uint8_t) value;
    out[1] = (uint8_t) (value >> 8);
    out[2] = (uint8_t) (value >> 16);
    out[3] = (uint8_t) (value >> 24);
}

uint32_t getInt32 (const uint8_t* in) noexcept
{
    return (uint32_t) in[0] | ((uint32_t) in[1] << 8) | ((uint32_t) in[2] << 16) | ((uint32_t) in[3] << 24);
}

constexpr size_t maxFramed = (size_t) std::numeric_limits<int32_t>::max();
// How much of a recording is packed between two returns of its freed memory to the system.
constexpr size_t releaseEveryBytes = 32u * 1024u * 1024u;
} // namespace

juce::MemoryBlock writeMessageBundle (std::vector<juce::MemoryBlock>&& messages)
{
    if (messages.size() > maxFramed)
        return {};

    size_t total = MessageBundle::headerBytes;
    for (const auto& message : messages)
    {
        if (message.getSize() > maxFramed)
            return {};
        total += MessageBundle::lengthBytes + message.getSize();
    }

    juce::MemoryBlock bundle (total, false);
    auto* out = static_cast<uint8_t*> (bundle.getData());
    putInt32 (out, MessageBundle::magic);
    putInt32 (out + 4, (uint32_t) messages.size());
    out += MessageBundle::headerBytes;

    size_t sinceRelease = 0;
    for (auto& message : messages)
    {
        const auto size = message.getSize();
        putInt32 (out, (uint32_t) size);
        out += MessageBundle::lengthBytes;
        if (size > 0)
            std::memcpy (out, message.getData(), size);
        out += size;
        message.reset(); // the recording shrinks as the bundle grows
        sinceRelease += size;
        if (sinceRelease >= releaseEveryBytes)
        {
            releaseFreedMemory();
            sinceRelease = 0;
        }
    }
    messages.clear();
    return bundle;
}

std::optional<std::vector<juce::MemoryBlock>> readMessageBundle (const juce::MemoryBlock& data)
{
    const auto size = data.getSize();
    if (size < MessageBundle::headerBytes)
        return std::nullopt;

    const auto* bytes = static_cast<const uint8_t*> (data.getData());
    if (getInt32 (bytes) != MessageBundle::magic)
        return std::nullopt;

    const auto count = getInt32 (bytes + 4);
    if (count > MessageBundle::maxCount)
        return std::nullopt;

    std::vector<juce::MemoryBlock> messages;
    // The count is only what the data claims, so the reservation is capped; beyond it the vector
    // grows as messages are really found.
    messages.reserve (juce::jmin ((size_t) count, MessageBundle::maxReserved));

    size_t offset = MessageBundle::headerBytes;
    for (uint32_t i = 0; i < count; ++i)
    {
        // offset never passes size, so this unsigned subtraction can't wrap.
        if (size - offset < MessageBundle::lengthBytes)
            return std::nullopt;
        const auto length = (int32_t) getInt32 (bytes + offset);
        offset += MessageBundle::lengthBytes;
        // A stored length above the int32 range turns negative in the cast and is refused here.
        if (length < 0 || (size_t) length > size - offset)
            return std::nullopt;
        messages.emplace_back (bytes + offset, (size_t) length);
        offset += (size_t) length;
    }
    return messages;
}

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace qw
{

/** A peer message's tag: the integer whose bytes, most significant first, are the tag's four
    ASCII characters. Written little-endian like every integer, so "RSHI" goes out as 49 48 53 52. */
constexpr int32_t makeTag (const char (&name)[5]) noexcept
{
    return (int32_t) (((uint32_t) (uint8_t) name[0] << 24) | ((uint32_t) (uint8_t) name[1] << 16)
                      | ((uint32_t) (uint8_t) name[2] << 8) | (uint32_t) (uint8_t) name[3]);
}

/** The tag of a message, or 0 when it is shorter than a tag. */
inline int32_t tagOf (const void* data, size_t size) noexcept
{
    if (data == nullptr || size < 4)
        return 0;
    auto* b = static_cast<const uint8_t*> (data);
    return (int32_t) ((uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24));
}

inline int32_t tagOf (const juce::MemoryBlock& message) noexcept { return tagOf (message.getData(), message.getSize()); }

} // namespace qw

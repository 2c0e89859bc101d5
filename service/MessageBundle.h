#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qw
{

/** A message bundle: many peer messages packed into one blob, the form in which a beat goes to
    the service and a take comes back from it. All integers little-endian:

        offset 0  int32  magic "QWM1" as a tag (first character in the most significant byte),
                         so the first four bytes on the wire are "1MWQ"
        offset 4  int32  count of messages
        offset 8  ...    count entries, each an int32 length and that many bytes of one message

    A written bundle ends after its last entry; a reader ignores anything that follows. */
struct MessageBundle
{
    static constexpr uint32_t magic = ((uint32_t) 'Q' << 24) | ((uint32_t) 'W' << 16) | ((uint32_t) 'M' << 8) | (uint32_t) '1';
    static constexpr size_t headerBytes = 8;
    static constexpr size_t lengthBytes = 4;
    /** A count above this (taken as unsigned, so every negative count too) is refused. */
    static constexpr uint32_t maxCount = 10000000;
    /** No more entries than this are reserved before reading, whatever the count says. */
    static constexpr size_t maxReserved = 100000;
};

/** The bundle of `messages`, in order. Each message is released as soon as it has been copied,
    so packing a large recording holds little more than the bundle itself. An empty block when
    the messages cannot be framed (more than 2^31 - 1 of them, or one of 2 GiB or more). Any thread. */
juce::MemoryBlock writeMessageBundle (std::vector<juce::MemoryBlock>&& messages);

/** The messages of a bundle, in order (empty for a count of 0); no result when it is malformed:
    shorter than its header, another magic, a count above MessageBundle::maxCount, a negative
    length or one that runs past the end. Any thread. */
std::optional<std::vector<juce::MemoryBlock>> readMessageBundle (const juce::MemoryBlock& data);

} // namespace qw

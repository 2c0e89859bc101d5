#pragma once

#include "beat/PieceMessages.h"

#include <cstddef>
#include <cstdint>

namespace qw::fuzz
{

/** Hands read the input as it is, and once more as the payload behind a valid header of the given
    tag (channels and length from the first two bytes), so that the payload's own checks are reached
    without the fuzzer first having to find a whole header. */
template <typename Read>
void readRawAndFramed (const uint8_t* data, size_t size, int32_t tag, Read read)
{
    const juce::MemoryBlock message (data, size);
    (void) read (message);
    (void) isKeyMessage (message);

    if (size < 2)
        return;
    Piece shape;
    shape.audio.setSize (1 + data[0] % 8, (int) data[1] * 64);
    juce::MemoryOutputStream framed;
    writePieceHeader (framed, tag, shape);
    framed.write (data + 2, size - 2);
    (void) read (framed.getMemoryBlock());
}

} // namespace qw::fuzz

#include "beat/PieceMessages.h"

#include <cstddef>
#include <cstdint>

// Each input is read as it is, and once more as the payload behind a valid header, so that the
// payload's own checks are reached without the fuzzer first having to find a whole header.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock message (data, size);
    (void) qw::readOpusPiece (message);
    (void) qw::isKeyMessage (message);

    if (size < 2)
        return 0;
    qw::Piece shape;
    shape.audio.setSize (1 + data[0] % 8, (int) data[1] * 64);
    juce::MemoryOutputStream framed;
    qw::writePieceHeader (framed, qw::pieceMessages::opusTag, shape);
    framed.write (data + 2, size - 2);
    (void) qw::readOpusPiece (framed.getMemoryBlock());
    return 0;
}

/*
 * Fuzzes the PCM piece reader and key check on raw bytes, with no header put in front.
 */
#include "beat/PieceMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock message (data, size);
    const auto result = qw::readPcmPiece (message);
    (void) result;
    (void) qw::isKeyMessage (message);
    return 0;
}

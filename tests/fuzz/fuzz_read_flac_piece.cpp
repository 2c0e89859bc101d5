/*
 * Fuzzes the FLAC piece reader raw and, from two bytes up, behind a header.
 */
#include "FramedInput.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    qw::fuzz::readRawAndFramed (data, size, qw::pieceMessages::flacTag,
                                [] (const juce::MemoryBlock& m) { return qw::readFlacPiece (m); });
    return 0;
}

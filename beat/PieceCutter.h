#pragma once

#include "beat/Piece.h"

#include <functional>

namespace qw
{

/** Cuts the captured stream into beat pieces. Placeholder until the cutter lands. */
class PieceCutter
{
public:
    PieceCutter (double sampleRateIn, int numChannelsIn, double gridQuarterNotes, int pieceCapSamples)
        : sampleRate (sampleRateIn), numChannels (numChannelsIn), grid (gridQuarterNotes), cap (pieceCapSamples) {}

    std::function<void (Piece&&)> onPiece;
    std::function<void()> onBreak;

private:
    double sampleRate;
    int numChannels;
    double grid;
    int cap;
};

} // namespace qw

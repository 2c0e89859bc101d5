#pragma once

#include "beat/CaptureBlock.h"
#include "beat/Piece.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qw
{

/** Cuts the captured stream into beat pieces of at most maxPieceSamples that never cross a line
    of the grid (a quarter note), and tells its owner when the stream stops or jumps.

    Constructed, and its callbacks and cap set, on a host thread while the sender thread is
    stopped; addBlock and finishPiece, and so both callbacks, run on the sender thread. */
class PieceCutter
{
public:
    PieceCutter (double sampleRate, int numChannels, double gridQuarters, std::function<void (Piece&&)> onPiece);

    /** Sender thread: cuts the n samples of one queued block (channels holds the block's channel
        pointers). A stop marker or a jump of the timeline ends the open piece and calls onBreak. */
    void addBlock (const CaptureBlock& block, const float* const* channels, int n);

    /** Sender thread: hands the open piece, when it holds samples, to onPiece; then no piece is open. */
    void finishPiece();

    /** Sender thread, or a host thread while the sender thread is stopped: ends the stream as a
        stop marker would (the open piece, then onBreak) when a played block came since the last
        stop; otherwise does nothing. For an owner that is about to drop the cutter. */
    void endStream();

    /** A played block came since the last stop marker or endStream. */
    bool isStreaming() const noexcept { return streaming; }
    bool isPieceOpen() const noexcept { return pieceOpen; }
    int getPieceSamples() const noexcept { return pieceSamples; }
    int64_t getNextSample() const noexcept { return nextSample; }

    /** Called after a stop or a jump; empty until set. */
    std::function<void()> onBreak;
    /** Cap of a piece in samples; 0 or less means no cap. */
    int maxPieceSamples = 0;

private:
    const double sampleRate;
    const int numChannels;
    const double gridQuarters;
    std::function<void (Piece&&)> onPiece;

    int64_t gridIndex = 0;
    std::vector<std::vector<float>> collected;
    Piece piece;
    bool pieceOpen = false;
    bool streaming = false;
    int pieceSamples = 0;
    int64_t nextSample = 0;
};

} // namespace qw

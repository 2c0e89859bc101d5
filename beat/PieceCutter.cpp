/*
 * Collects captured samples channel by channel in `collected` and hands them on as pieces that
 * each stay within one grid cell. An open piece carries over from block to block and keeps the
 * position and tempo of the block it began in. `nextSample` links the blocks: while a piece is
 * open, the next block must start exactly there, or finishPiece hands over what is held before the
 * new block is cut.
 */
#include "beat/PieceCutter.h"

#include <cmath>
#include <limits>

namespace qw
{
namespace
{
constexpr double tolerance = 0.000001;

/** A double as an integer of type T: NaN becomes 0, values beyond the range clamp to it. */
template <typename T>
T saturate (double v) noexcept
{
    if (std::isnan (v))
        return 0;
    // Bounds kept exactly representable as doubles.
    const double hi = std::ldexp (1.0, std::numeric_limits<T>::digits - 1);
    // The bound is 2^30 for int32_t and 2^62 for int64_t, so adding 1 to a clamped grid index
    // cannot overflow.
    if (v >= hi)
        return (T) hi;
    if (v <= -hi)
        return (T) -hi;
    return (T) v;
}

// Adds as unsigned because signed overflow is undefined; a sum past the range wraps.
int64_t addWrapping (int64_t a, int64_t b) noexcept { return (int64_t) ((uint64_t) a + (uint64_t) b); }
} // namespace

PieceCutter::PieceCutter (double sampleRateIn, int numChannelsIn, double gridQuartersIn,
                          std::function<void (Piece&&)> onPieceIn)
    : sampleRate (std::isfinite (sampleRateIn) && sampleRateIn > 0.0 ? sampleRateIn : 48000.0),
      numChannels (juce::jmax (1, numChannelsIn)),
      gridQuarters (std::isfinite (gridQuartersIn) && gridQuartersIn > 0.0 ? gridQuartersIn : 1.0),
      onPiece (std::move (onPieceIn)),
      collected ((size_t) numChannels)
{
}

void PieceCutter::addBlock (const CaptureBlock& block, const float* const* channels, int n)
{
    const auto& position = block.position;
    if (! position.isPlaying)
    {
        streaming = false;
        finishPiece();
        if (onBreak)
            onBreak();
        return;
    }

    if (pieceOpen && position.timeInSamples != nextSample)
    {
        finishPiece();
        if (onBreak)
            onBreak();
    }

    streaming = true;
    n = juce::jlimit (0, block.audio.getNumSamples(), n);
    const int sourceChannels = channels != nullptr ? juce::jmin (numChannels, block.audio.getNumChannels()) : 0;

    // The play head's values arrive sanitised; a bad one here still must not reach an integer.
    const double bpm = std::isfinite (position.bpm) && position.bpm > 0.0 ? position.bpm : 120.0;
    const double startPpq = std::isfinite (position.ppqPosition) ? position.ppqPosition : 0.0;
    const int numerator = position.timeSigNumerator >= 1 ? position.timeSigNumerator : 4;
    const int denominator = position.timeSigDenominator >= 1 ? position.timeSigDenominator : 4;
    const double ppqPerSample = bpm / (sampleRate * 60.0);
    const double quartersPerBar = numerator * 4.0 / denominator;

    int i = 0;
    while (i < n)
    {
        const double ppq = startPpq + i * ppqPerSample;
        if (! pieceOpen)
        {
            piece = Piece();
            piece.startPpq = ppq;
            piece.startSample = addWrapping (position.timeInSamples, i);
            piece.bar = saturate<int32_t> (std::floor (ppq / quartersPerBar + tolerance));
            gridIndex = saturate<int64_t> (std::floor (ppq / gridQuarters + tolerance));
            piece.bpm = bpm;
            piece.timeSigNumerator = numerator;
            piece.timeSigDenominator = denominator;
            piece.sampleRate = sampleRate;
            piece.take = 0;
            pieceOpen = true;
        }

        // Samples left to the next line. At 120 bpm and 48 kHz a quarter is 24000 samples, so ppq
        // 0.99 gives 240, and a block of 512 splits into 240 and 272. Without the tolerance,
        // 240.0000000001 would round up to 241.
        int64_t toGrid = saturate<int64_t> (
            std::ceil (((double) (gridIndex + 1) * gridQuarters - ppq) / ppqPerSample - tolerance));
        if (toGrid <= 0)
        {
            // The position reached the line between blocks, as after a tempo change: hand over
            // what is held and reopen at the same sample.
            if (pieceSamples > 0)
            {
                finishPiece();
                continue;
            }
            // A piece just opened gets here when its grid index was clamped; taking one sample
            // keeps the loop advancing.
            toGrid = 1;
        }

        int64_t room = toGrid;
        if (maxPieceSamples > 0)
            room = juce::jmin (room, (int64_t) (maxPieceSamples - pieceSamples));
        if (room < 1) // the cap was lowered below what the open piece holds
        {
            finishPiece();
            continue;
        }

        const int take = (int) juce::jmin ((int64_t) (n - i), room);
        for (int c = 0; c < numChannels; ++c)
        {
            auto& dest = collected[(size_t) c];
            if (c < sourceChannels && channels[c] != nullptr)
                dest.insert (dest.end(), channels[c] + i, channels[c] + i + take);
            else
                dest.insert (dest.end(), (size_t) take, 0.0f);
        }
        pieceSamples += take;
        i += take;

        // The piece reached a grid line or the cap. With a cap of 10000, a beat of 24000 samples
        // becomes 10000, 10000 and 4000. A smaller take means the block ran out, and the piece
        // stays open.
        if (take == room)
            finishPiece();
    }

    nextSample = addWrapping (position.timeInSamples, n);
}

void PieceCutter::endStream()
{
    if (! streaming)
        return;
    // Cleared before the callbacks, so a repeated call returns early and onBreak runs once per
    // stream.
    streaming = false;
    finishPiece();
    if (onBreak)
        onBreak();
}

void PieceCutter::finishPiece()
{
    if (pieceOpen && pieceSamples > 0)
    {
        if (piece.audio.getNumChannels() != numChannels || piece.audio.getNumSamples() != pieceSamples)
            piece.audio.setSize (numChannels, pieceSamples);
        for (int c = 0; c < numChannels; ++c)
            piece.audio.copyFrom (c, 0, collected[(size_t) c].data(), pieceSamples);
        if (onPiece)
            onPiece (std::move (piece));
    }

    pieceOpen = false;
    pieceSamples = 0;
    // clear keeps each vector's capacity, so later pieces of similar length need no new
    // allocation.
    for (auto& channel : collected)
        channel.clear();
}

} // namespace qw

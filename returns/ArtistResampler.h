#pragma once

#include "beat/Piece.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qw
{

/** Converts the artist's returned pieces to the host's sample rate on an absolute timeline.

    Target-rate sample k of a stream lies at source position k x src / dst; a piece that starts at
    source sample s and holds n samples produces the target samples ceil (dst s / src) up to, not
    including, ceil (dst (s + n) / src). Each output sample is a four-point Catmull-Rom value taken
    two source samples late, so no sample after the piece is ever needed and consecutive pieces of
    one stream join without a seam: the last four source samples of each channel are kept as the
    history of the next piece. All timeline arithmetic is exact (128-bit intermediates).

    Message thread only (the dispatcher calls `process` for every piece it plays). */
class ArtistResampler
{
public:
    /** The largest output a piece may produce; a longer result could never enter the player's
        ring, so it is skipped before anything is allocated. */
    explicit ArtistResampler (int64_t maxOutputSamplesIn = (int64_t { 1 } << 20) - 1) noexcept
        : maxOutputSamples (maxOutputSamplesIn)
    {
    }

    /** Message thread. Returns the piece at `targetRateHz`: the piece itself when no conversion is
        needed, nothing when it produces no target-rate sample, is too long for the player, starts
        beyond +-2^53 samples or cannot be allocated. */
    std::optional<Piece> process (Piece&& piece, double targetRateHz);

    bool isPrimed() const noexcept { return primed; }

private:
    bool continuesStream (const Piece& piece, int64_t src, int64_t dst) const noexcept;
    void rebuildHistory (const Piece& piece);
    void takeHistory (const Piece& piece);

    const int64_t maxOutputSamples;
    bool primed = false;
    int64_t sourceRate = 0;
    int64_t targetRate = 0;
    int64_t nextSourceStart = 0;
    std::vector<std::array<float, 4>> history;
};

} // namespace qw

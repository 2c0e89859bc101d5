/*
 * Resamples pieces with integer timeline arithmetic, so that the pieces of one stream meet
 * exactly. `process` first drops or passes through what it cannot or need not convert, then asks
 * `continuesStream` whether the stored history fits; if not, `rebuildHistory` makes a new one. It
 * interpolates from the history and the piece together, and `takeHistory` then keeps the tail for
 * the next call. Pieces must therefore come in stream order, and each early exit clears `primed`
 * so that stale history is not used.
 */
#include "returns/ArtistResampler.h"

#include <cmath>
#include <new>

namespace qw
{
namespace
{
using Wide = __int128;

// With this bound and `maxRate`, a product of start and rate can reach about 2^83, which needs the
// 128-bit type.
constexpr int64_t maxStartSample = int64_t { 1 } << 53;
constexpr double maxRate = 1.0e9;

/** A rate rounded to the nearest integer, 0 for one that is not positive, finite and sane. */
int64_t roundedRate (double rate) noexcept
{
    // The lower limit of 0.5 means that an accepted rate rounds to at least 1, so 0 can stand for
    // a refused one.
    if (! std::isfinite (rate) || rate < 0.5 || rate > maxRate)
        return 0;
    return std::llround (rate);
}

/** Ceiling of a / b for b > 0 (division truncates towards zero, which is already the ceiling
    of a negative quotient). */
Wide ceilDiv (Wide a, Wide b) noexcept
{
    const Wide q = a / b;
    return (a % b > 0) ? q + 1 : q;
}

/** Floor of a / b for b > 0. */
Wide floorDiv (Wide a, Wide b) noexcept
{
    const Wide q = a / b;
    // For -7 / 2 the quotient is -3 and the remainder -1, so the floor is -4.
    return (a % b < 0) ? q - 1 : q;
}

float catmullRom (float p0, float p1, float p2, float p3, float t) noexcept
{
    // The curve passes through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the slopes.
    return p1 + 0.5f * t * (p2 - p0 + t * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + t * (3.0f * (p1 - p2) + p3 - p0)));
}
} // namespace

bool ArtistResampler::continuesStream (const Piece& piece, int64_t src, int64_t dst) const noexcept
{
    return primed && src == sourceRate && dst == targetRate && piece.startSample == nextSourceStart
           && (size_t) piece.audio.getNumChannels() == history.size();
}

void ArtistResampler::rebuildHistory (const Piece& piece)
{
    const int numChannels = piece.audio.getNumChannels();
    history.assign ((size_t) numChannels, {});
    for (int ch = 0; ch < numChannels; ++ch)
    {
        // Repeating the first sample avoids a step up from silence where a stream begins.
        const float first = piece.audio.getNumSamples() > 0 ? piece.audio.getSample (ch, 0) : 0.0f;
        history[(size_t) ch].fill (first);
    }
}

void ArtistResampler::takeHistory (const Piece& piece)
{
    const int n = piece.audio.getNumSamples();
    for (int ch = 0; ch < piece.audio.getNumChannels(); ++ch)
    {
        auto& h = history[(size_t) ch];
        const float* samples = piece.audio.getReadPointer (ch);
        std::array<float, 4> next {};
        for (int j = 0; j < 4; ++j)
        {
            // A piece of one sample gives `from` = -3, -2, -1, 0, so three old samples move down
            // and the new one goes last.
            const int from = n - 4 + j; // index into the piece; below 0 reaches into the old history
            next[(size_t) j] = from >= 0 ? samples[from] : h[(size_t) (4 + from)];
        }
        h = next;
    }
}

std::optional<Piece> ArtistResampler::process (Piece&& piece, double targetRateHz)
{
    const int64_t src = roundedRate (piece.sampleRate);
    const int64_t dst = roundedRate (targetRateHz);
    const int numChannels = piece.audio.getNumChannels();
    const int64_t start = piece.startSample;

    // Tested before the rates, so a start out of range is refused even when no conversion is
    // needed.
    if (start > maxStartSample || start < -maxStartSample)
    {
        primed = false;
        return std::nullopt;
    }

    if (src == dst || src <= 0 || dst <= 0 || numChannels == 0)
    {
        primed = false;
        return std::optional<Piece> (std::move (piece));
    }

    try
    {
        if (! continuesStream (piece, src, dst))
        {
            rebuildHistory (piece);
            primed = true;
            sourceRate = src;
            targetRate = dst;
        }

        const int n = piece.audio.getNumSamples();
        nextSourceStart = start + n;

        // From 44100 to 48000 Hz, start 441 with 441 samples gives outputs 480 up to 960. The end
        // is computed just as the next piece's first output, so nothing is skipped or doubled.
        // From 96000 to 48000 Hz, start 1 with one sample gives 1 up to 1, hence no output.
        const Wide first = ceilDiv ((Wide) dst * start, src);
        const Wide end = ceilDiv ((Wide) dst * (start + n), src);
        const Wide count = end - first;

        std::optional<Piece> result;
        if (count > 0 && count <= maxOutputSamples)
        {
            Piece out;
            out.take = piece.take;
            out.bar = piece.bar;
            out.bpm = piece.bpm;
            out.timeSigNumerator = piece.timeSigNumerator;
            out.timeSigDenominator = piece.timeSigDenominator;
            out.sampleRate = targetRateHz;
            out.startSample = (int64_t) first;
            // The first output may lie a little after the piece's start: from 44100 to 48000 Hz,
            // start 100 gives output 109, which is 6900 / 48000 = 0.14375 source samples later.
            // The musical position moves by the same distance.
            const double offsetSource = (double) (first * src - (Wide) start * dst) / (double) dst;
            out.startPpq = piece.startPpq + offsetSource * piece.bpm / (piece.sampleRate * 60.0);
            out.audio.setSize (numChannels, (int) count);

            // Source position of output sample k, as i + rem / dst with 0 <= rem < dst.
            const Wide num0 = first * src - ((Wide) start + 2) * dst;
            // In that case `num0` is -89100, giving index -2 and remainder 6900; truncation would
            // leave a negative remainder. The index runs from -2 to n - 3, so the four points stay
            // between history slot 1 and the piece's last sample.
            const int64_t i0 = (int64_t) floorDiv (num0, dst);
            const int64_t rem0 = (int64_t) (num0 - (Wide) i0 * dst);
            const int64_t iStep = src / dst;
            const int64_t remStep = src % dst;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float* in = piece.audio.getReadPointer (ch);
                const auto& h = history[(size_t) ch];
                auto at = [in, &h] (int64_t j) noexcept { return j >= 0 ? in[j] : h[(size_t) (4 + j)]; };
                float* o = out.audio.getWritePointer (ch);
                int64_t i = i0;
                int64_t rem = rem0;
                for (int k = 0; k < (int) count; ++k)
                {
                    const float t = (float) ((double) rem / (double) dst);
                    o[k] = catmullRom (at (i - 1), at (i), at (i + 1), at (i + 2), t);
                    i += iStep;
                    rem += remStep;
                    // `remStep` is below `dst`, so one carry is enough. Stepping in integers keeps
                    // rounding errors from adding up over a long piece.
                    if (rem >= dst)
                    {
                        rem -= dst;
                        ++i;
                    }
                }
            }
            result = std::move (out);
        }

        // This must follow the interpolation, which still reads the old history. It also runs when
        // there was no output, because the next piece continues from these samples.
        takeHistory (piece);
        return result;
    }
    catch (const std::bad_alloc&)
    {
        // The stream position may already have moved on while the history has not, so the next
        // piece has to start afresh.
        primed = false;
        return std::nullopt;
    }
}

} // namespace qw

#pragma once

namespace qw
{

/** The largest absolute sample value, in one pass. Audio thread. */
float peakMagnitude (const float* samples, int numSamples) noexcept;

/** Copies numSamples samples and returns their peak magnitude, reading the source once.
    Audio thread. */
float copyWithPeak (float* dest, const float* source, int numSamples) noexcept;

} // namespace qw

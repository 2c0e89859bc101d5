#pragma once

namespace qw
{

/** Writes the mean of numChannels channels, from sample `from` of each, into dest (numSamples
    samples): channel 0 plus channels 1 to numChannels - 1 in that order, then times `scale`, so
    that every sample is bit-identical to a copy of channel 0, an add of each further channel and a
    multiply. dest must not overlap a channel. Audio thread: no allocation, no lock. */
void mixToMono (float* dest, const float* const* channels, int numChannels, int from, int numSamples,
                float scale) noexcept;

} // namespace qw

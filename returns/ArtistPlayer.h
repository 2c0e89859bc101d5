#pragma once

namespace qw
{

/** Jitter buffer of the artist's returned audio. Placeholder until returned audio lands. */
class ArtistPlayer
{
public:
    /** Audio thread: adds (or writes) the artist's audio into the first two channels. */
    void read (float* const* channels, int numChannels, int numSamples, bool add) noexcept
    {
        (void) channels; (void) numChannels; (void) numSamples; (void) add;
    }
};

} // namespace qw

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace qw
{

/** Keeps the artist's returned audio from harming the host's output: a sample that is not finite
    becomes silence and a sample beyond +-4.0 (+12 dBFS) is clamped to it, each counted, before a
    piece reaches the player or a take file. Message thread. */
class ReturnedSampleGuard
{
public:
    static constexpr float limit = 4.0f;

    /** Repairs the samples of `audio` in one pass over them. */
    void apply (juce::AudioBuffer<float>& audio) noexcept;

    /** Running totals over the life of the guard. */
    int64_t getNonFinite() const noexcept { return nonFinite; }
    int64_t getClamped() const noexcept { return clamped; }

private:
    int64_t nonFinite = 0;
    int64_t clamped = 0;
};

} // namespace qw

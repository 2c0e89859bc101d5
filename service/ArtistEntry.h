#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** One of the producer's artists, as the service lists them. */
struct ArtistEntry
{
    int id = 0;
    juce::String name;
    int daysSinceLast = 0;
    bool invited = false;
};

} // namespace qw

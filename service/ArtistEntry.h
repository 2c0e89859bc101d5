#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** One of the producer's artists, as the service lists them. */
struct ArtistEntry
{
    int id = 0;
    juce::String name;
    int daysSinceSeen = -1;
    bool invited = false;
};

} // namespace qw

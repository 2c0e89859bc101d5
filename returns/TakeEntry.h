#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace qw
{

/** One row of the take list. */
struct TakeEntry
{
    int take = 0;
    int firstBar = 0;
    int lastBar = 0;
    bool ongoing = false;
    std::vector<int> cutOutBars;
    juce::String artistName;
};

/** The artist's last connection report ("RSCN"). */
struct ConnectionReport
{
    int level = 0;
    int delayMs = 0;
    int cutOuts = 0;
    int lowerRequests = 0;
    int cutOutTake = 0;
    int cutOutBar = 0;
};

/** Duplicate filter of enveloped take messages. Placeholder until the dispatcher lands. */
class SequenceGate
{
};

} // namespace qw

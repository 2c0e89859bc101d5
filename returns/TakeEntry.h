#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace qw
{

/** One row of the take list (message thread). Bars are counted from 1. `cutOutBars` stays empty in
    the processor's list; the status snapshot fills it from the cut-out map. */
struct TakeEntry
{
    int take = 0;
    int firstBar = 0;
    int lastBar = 0;
    bool ongoing = false;
    std::vector<int> cutOutBars;
    juce::String artist;
    /** False once some of the take's audio could not be written to its file. */
    bool saved = true;
};

/** The artist's last connection report ("RSCN"), the six fields in wire order. */
struct ConnectionReport
{
    int level = 0;
    int delayMs = 0;
    int cutOuts = 0;
    int lowerCount = 0;
    int take = 0;
    int bar = 0;
};

} // namespace qw

#include "returns/SequenceGate.h"

#pragma once

#include <cstdint>

namespace qw
{

/** The host position of one audio block, with the defaults used where the host gives nothing. */
struct PlayPosition
{
    bool isPlaying = false;
    int64_t timeInSamples = 0;
    double ppqPosition = 0.0;
    double bpm = 120.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
};

} // namespace qw

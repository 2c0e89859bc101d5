#pragma once

#include "returns/DawState.h"

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace qw
{

/** The DAW link's wire formats: the script's state datagrams, the one-line JSON commands sent to
    it, and the DAW state and loop messages ("RSTK", "RSLP") for the artist. Any thread; no state. */
namespace dawLink
{
constexpr int maxTracks = 128;
constexpr int maxTrackNameLength = 200;
constexpr double maxPosition = 1000000.0;
constexpr int maxDatagramsPerTick = 64;
constexpr int datagramBytes = 65536;
constexpr uint32_t linkWindowMs = 3000;
} // namespace dawLink

using DawArgs = std::vector<std::pair<juce::String, juce::var>>;

/** The script's state from one datagram's text. A text that is not JSON, nested too deeply or
    of the wrong shape gives the empty state; every key follows its own range rule. */
DawState parseDawState (const juce::String& text);
DawState parseDawState (const void* data, size_t size);

/** One command as its datagram's text: {"cmd": name, then the arguments in order}, on one line. */
juce::String dawCommandText (const juce::String& cmd, const DawArgs& args);

/** "RSTK": link, mute permission, playing, position and the tracks. */
juce::MemoryBlock writeDawStateMessage (const DawState& state);

/** "RSLP": the loop's start and length. */
juce::MemoryBlock writeLoopMessage (double loopStart, double loopLength);

} // namespace qw

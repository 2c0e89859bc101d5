#pragma once

#include "returns/TakeEntry.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace qw
{

/** "RSTP": a take message wrapped with its take and sequence number. */
struct TakeEnvelope
{
    int32_t take = 0;
    int32_t seq = 0;
    juce::MemoryBlock payload;
};

/** "RSTE": the end of a take. */
struct TakeEnd
{
    int32_t take = 0;
    int32_t endInfo = 0;
};

/** "RSTR": the artist asks to play, locate or pause. */
struct TransportRequest
{
    bool play = false;
    bool resume = false;
    double ppq = 0.0;
};

/** "RSTM": the artist asks to mute or unmute a track. */
struct MuteRequest
{
    int32_t track = 0;
    juce::String name;
    bool on = false;
};

/** A command for the DAW script: its name and its JSON arguments (an object, or void for none). */
struct DawCommand
{
    juce::String name;
    juce::var args;
};

/** Readers and writers of the artist's take, report and request messages and of the plug-in's
    acknowledgement. Every reader takes a whole message, checks its exact length and every field's
    range, and returns nothing otherwise. Any thread; they share no state. */
namespace artistMessages
{
constexpr int ackSize = 16;
constexpr int envelopeHeaderSize = 12;
constexpr int takeEndSize = 12;
constexpr int reportSize = 28;
constexpr int beatRequestSize = 5;
constexpr int transportSize = 14;
constexpr int muteMinSize = 10;
constexpr int muteMaxSize = 1024;
constexpr int maxDelayMs = 60000;
constexpr double maxPpq = 1000000.0;
constexpr int maxTrack = 100000;
} // namespace artistMessages

juce::MemoryBlock writeAck (int32_t take, int64_t ref);
/** The acknowledgement's take and ref, for the artist's side. */
std::optional<std::pair<int32_t, int64_t>> readAck (const juce::MemoryBlock& message);

juce::MemoryBlock writeTakeEnvelope (int32_t take, int32_t seq, const juce::MemoryBlock& payload);
std::optional<TakeEnvelope> readTakeEnvelope (const juce::MemoryBlock& message);

juce::MemoryBlock writeTakeEnd (const TakeEnd& end);
std::optional<TakeEnd> readTakeEnd (const juce::MemoryBlock& message);

juce::MemoryBlock writeConnectionReport (const ConnectionReport& report);
std::optional<ConnectionReport> readConnectionReport (const juce::MemoryBlock& message);

juce::MemoryBlock writeBeatReset();
bool readBeatReset (const juce::MemoryBlock& message);

/** "RSBQ": true asks for a better beat quality, false for a lower one. */
juce::MemoryBlock writeBeatQuality (bool up);
std::optional<bool> readBeatQuality (const juce::MemoryBlock& message);

juce::MemoryBlock writeTransportRequest (const TransportRequest& request);
std::optional<TransportRequest> readTransportRequest (const juce::MemoryBlock& message);

/** The name must be valid UTF-8 with no NUL inside; control characters (below U+0020 and U+007F)
    are dropped from the name that is returned, which keeps its blanks and at most the first
    dawLink::maxTrackNameLength characters. */
juce::MemoryBlock writeMuteRequest (const MuteRequest& request);
std::optional<MuteRequest> readMuteRequest (const juce::MemoryBlock& message);

/** "play" {ppq, resume}, "locate" {ppq} or "pause". */
DawCommand toDawCommand (const TransportRequest& request);
/** "mute" {track, name, on}. */
DawCommand toDawCommand (const MuteRequest& request);

} // namespace qw

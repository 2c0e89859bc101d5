#pragma once

#include "core/ProducerProcessor.h"

#include <vector>

/** Reaches the processor's take recorders, take list and DAW link, so a test drives them on the
    message thread (the test thread) without a relay or a host. */
struct TakeTestAccess
{
    static void setProjectTempo (ProducerProcessor& p, double bpm) { p.transportBpm = bpm; }
    static const std::vector<qw::TakeEntry>& takes (const ProducerProcessor& p) { return p.takeEntries; }
    static qw::TakeRecorder& liveTakes (ProducerProcessor& p) { return p.liveTakes; }
    static qw::TakeRecorder& cloudTakes (ProducerProcessor& p) { return p.cloudTakes; }
    static void setCloudTakeMinSamples (ProducerProcessor& p, int64_t samples) { p.cloudTakeMinSamples = samples; }

    // The DAW link.
    static void readDaw (ProducerProcessor& p) { p.readDawMessages(); }
    static const qw::DawState& dawState (const ProducerProcessor& p) { return p.dawState; }
    /** The artist present on a connected relay (or gone from it), with what is sent to it captured. */
    static void capture (ProducerProcessor& p, std::vector<juce::MemoryBlock>& sent)
    {
        p.relay.connected = true;
        p.artistSendHookForTesting = [&sent] (const juce::MemoryBlock& m) { sent.push_back (m); };
    }
    static void setPresent (ProducerProcessor& p, bool present)
    {
        p.artistJoined = present;
        p.relay.peer = present;
    }
    static void setReportLevel (ProducerProcessor& p, int level)
    {
        p.artistReport.level = level;
        p.artistReportValid = true;
    }
    static void setCanMute (ProducerProcessor& p, bool canMute) { p.artistCanMute = canMute; }
};

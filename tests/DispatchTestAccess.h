#pragma once

#include "core/ProducerProcessor.h"

#include <vector>

/** Feeds a joined artist's messages straight to the processor's dispatcher and captures what the
    processor sends back to the artist. Message thread (the test thread). */
struct DispatchTestAccess
{
    /** Marks the artist joined on a connected relay and collects every message sent to it. */
    static void joinCapturing (ProducerProcessor& p, std::vector<juce::MemoryBlock>& sent)
    {
        p.artistJoined = true;
        p.relay.connected = true;
        p.artistSendHookForTesting = [&sent] (const juce::MemoryBlock& m) { sent.push_back (m); };
    }
    static void deliver (ProducerProcessor& p, const juce::MemoryBlock& m) { p.handleSessionMessage (m); }
    /** A peer message as the relay hands it over: a hello while no artist has joined. */
    static void peerMessage (ProducerProcessor& p, const juce::MemoryBlock& m) { p.handlePeerMessage (m); }
    static void leave (ProducerProcessor& p) { p.artistJoined = false; }
    static void setTransport (ProducerProcessor& p, bool playing, double ppq)
    {
        p.transportPlaying = playing;
        p.transportPpq = ppq;
    }
    static void setPermissions (ProducerProcessor& p, bool canPlay, bool canMute)
    {
        p.artistCanPlay = canPlay;
        p.artistCanMute = canMute;
    }
    static void setQuality (ProducerProcessor& p, int chosenKbps, int currentKbps, bool lowered)
    {
        p.chosenBeatKbps = chosenKbps;
        p.beatEncoder.setBitrate (currentKbps);
        p.beatLowered = lowered;
    }
    static int beatKbps (const ProducerProcessor& p) { return p.beatEncoder.getBitrate(); }
    static bool beatLowered (const ProducerProcessor& p) { return p.beatLowered.load(); }
    static bool takeBeatReset (ProducerProcessor& p) { return p.beatResetRequested.exchange (false); }
    static const std::vector<qw::TakeEntry>& takes (const ProducerProcessor& p) { return p.takeEntries; }
    static const std::map<int, std::vector<int>>& cutOuts (const ProducerProcessor& p) { return p.cutOutBars; }
    static const qw::ConnectionReport& report (const ProducerProcessor& p) { return p.artistReport; }
    static bool reportValid (const ProducerProcessor& p) { return p.artistReportValid; }
    static const juce::String& artistName (const ProducerProcessor& p) { return p.artistName; }
    static const qw::ArtistPlayer& player (const ProducerProcessor& p) { return p.artistPlayer; }
    static qw::ArtistPlayer& playerToRead (ProducerProcessor& p) { return p.artistPlayer; }
    static const qw::ReturnedSampleGuard& sampleGuard (const ProducerProcessor& p) { return p.returnedSamples; }
    static int flacPiecesTooLarge (const ProducerProcessor& p) { return p.flacPiecesTooLarge; }
};

/*
 * Writes a processor's members directly, or calls its relay handlers, so a test can set up one
 * situation and read back what the processor makes of it. The helpers that assign fields run none
 * of the processor's own logic, so related values agree only as far as the test makes them agree.
 * relayVoice, relayHours and relayError go through the handlers instead and have whatever effects
 * those have. A test whose state must hold still stops the timer first.
 */
#pragma once

#include "core/ProducerProcessor.h"

#include <functional>
#include <vector>

/** Puts a processor into the state a status snapshot or a user operation reads, without the
    relay, the artist's app or the service behind it. Message thread (the test thread). */
struct StatusTestAccess
{
    using Scan = ProducerProcessor::TalkMicScan;

    /* Without the timer, no periodic pass can run between two steps of a test and change what was
       just set. */
    static void stopTimer (ProducerProcessor& p) { p.stopTimer(); }

    /** The relay accepted the hello and, when `present`, reports the artist; messages sent to the
        artist while it is joined are collected in `sent`. */
    static void joinArtist (ProducerProcessor& p, bool present, std::vector<juce::MemoryBlock>* sent = nullptr)
    {
        /* Set whatever `present` says: false gives a connected relay without a peer, not a closed
           relay. */
        p.artistJoined = true;
        p.relay.connected = true;
        p.relay.peer = present;
        /* The hook keeps the bare pointer, so the vector must outlive the last send. With null, a
           hook set earlier stays in place. */
        if (sent != nullptr)
            p.artistSendHookForTesting = [sent] (const juce::MemoryBlock& m) { sent->push_back (m); };
    }
    /* Leaves the joined and relay flags alone, so it combines with relayFlags. The vector is held
       by reference and must outlive the hook. */
    static void captureArtist (ProducerProcessor& p, std::vector<juce::MemoryBlock>& sent)
    {
        p.artistSendHookForTesting = [&sent] (const juce::MemoryBlock& m) { sent.push_back (m); };
    }
    /* artistJoined keeps its value, so a test can drop the relay or the peer after joinArtist
       without undoing the join. */
    static void relayFlags (ProducerProcessor& p, bool connected, bool peer)
    {
        p.relay.connected = connected;
        p.relay.peer = peer;
    }
    static bool relayConnected (const ProducerProcessor& p) { return p.relay.connected.load(); }
    static bool relayPeer (const ProducerProcessor& p) { return p.relay.peer.load(); }
    static void codeUsed (ProducerProcessor& p, bool used) { p.codeUsed = used; }
    /* Fills in level and delayMs; other fields of the report keep their earlier values. */
    static void report (ProducerProcessor& p, bool valid, int level, int delayMs = 0)
    {
        p.artistReportValid = valid;
        p.artistReport.level = level;
        p.artistReport.delayMs = delayMs;
    }
    /* Assigns the values without joining a room, so a connected state can be shown with no server
       running. */
    static void voice (ProducerProcessor& p, bool offered, bool available, qw::VoiceChat::State state, bool present)
    {
        p.voiceOffered = offered;
        p.voiceAvailable = available;
        p.voiceChat.state = (int) state;
        p.voiceChat.remotePresent = present;
    }
    static qw::VoiceChat& voiceChat (ProducerProcessor& p) { return p.voiceChat; }
    static void relayVoice (ProducerProcessor& p, const juce::String& url, const juce::String& producer,
                            const juce::String& artist)
    {
        p.handleRelayVoice (url, producer, artist);
    }
    static void relayHours (ProducerProcessor& p, int seconds) { p.handleRelayHours (seconds, true); }
    static void relayError (ProducerProcessor& p, const juce::String& text) { p.handleRelayError (text, true); }
    static void secondsLeft (ProducerProcessor& p, int s) { p.secondsLeft = s; }
    /* Replaces both lists whole. The map's key is the take number and its value that take's bars
       with cut-outs. */
    static void takes (ProducerProcessor& p, std::vector<qw::TakeEntry> rows, std::map<int, std::vector<int>> cutOuts)
    {
        p.takeEntries = std::move (rows);
        p.cutOutBars = std::move (cutOuts);
    }
    static void artists (ProducerProcessor& p, std::vector<qw::ArtistEntry> list) { p.artists = std::move (list); }
    static qw::BeatLinks& links (ProducerProcessor& p) { return p.beatLinks; }
    static void cloud (ProducerProcessor& p, ProducerProcessor::CloudSendState state, const juce::String& note)
    {
        /* The state is held as a number, so a test compares cloudState with the enum value cast to
           int. */
        p.cloudSendState = (int) state;
        p.cloudNote = note;
    }
    static int cloudState (const ProducerProcessor& p) { return p.cloudSendState.load(); }
    static const juce::String& cloudNote (const ProducerProcessor& p) { return p.cloudNote; }
    static int cloudKbps (const ProducerProcessor& p) { return p.cloudEncoder.getBitrate(); }
    static void cloudKbps (ProducerProcessor& p, int kbps) { p.cloudEncoder.setBitrate (kbps); }
    /* Sets the choice and the running bitrate apart: 256, 128, true is a beat sent at 128 while
       256 stays chosen. */
    static void quality (ProducerProcessor& p, int chosenKbps, int currentKbps, bool lowered)
    {
        p.chosenBeatKbps = chosenKbps;
        p.beatEncoder.setBitrate (currentKbps);
        p.beatLowered = lowered;
    }
    static int beatKbps (const ProducerProcessor& p) { return p.beatEncoder.getBitrate(); }
    static bool beatLowered (const ProducerProcessor& p) { return p.beatLowered.load(); }
    static bool artistCanPlay (const ProducerProcessor& p) { return p.artistCanPlay.load(); }
    static bool artistCanMute (const ProducerProcessor& p) { return p.artistCanMute.load(); }
    static bool echoCancellation (const ProducerProcessor& p) { return p.echoCancellation.load(); }
    /* Leaving out the error clears an earlier one, because the empty default is assigned too. */
    static void signInState (ProducerProcessor& p, bool startPending, const juce::String& deviceCode,
                             const juce::String& error = {})
    {
        p.account.startPending = startPending;
        p.account.deviceCode = deviceCode;
        p.account.signInError = error;
    }
    /** Replaces the talk-microphone device scan. */
    static void scanner (ProducerProcessor& p, std::function<Scan()> scan) { p.talkMicScanner = std::move (scan); }
    /** The DAW script's last message was heard now. */
    static void dawHeardNow (ProducerProcessor& p, uint32_t nowMs) { p.lastDawMessage = nowMs; }
};

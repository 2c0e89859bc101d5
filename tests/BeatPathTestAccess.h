/*
 * Lets a test play every outside party of the beat path by hand. Beats go in through piece and
 * flush, what leaves for the relay lands in containers the test owns, and the relay's and artist's
 * side is written straight into the processor's members. Time moves only through tick, which
 * drives the timer callback from a manual clock.
 */
#pragma once

#include "core/ProducerProcessor.h"

/** Reaches the beat path of a processor: its handlers and members, with the relay socket's beat
    sends, text sends and backlog replaced by what the test gives. The replacements are made
    before the processor's sender thread starts. */
struct BeatPathTestAccess
{
    /* The three lambdas keep references, so sent, texts and backlog must live as long as the
       processor can still send. A test changes backlog between calls to act out a relay that falls
       behind. Both sends report success. */
    static void recordRelay (ProducerProcessor& p, std::vector<juce::MemoryBlock>& sent,
                             std::vector<juce::String>& texts, int& backlog)
    {
        p.relayBeatOut = [&sent] (const juce::MemoryBlock& m) { sent.push_back (m); return true; };
        p.relayTextOut = [&texts] (const juce::String& t) { texts.push_back (t); return true; };
        p.relayBacklog = [&backlog] { return backlog; };
    }
    /* Swaps the beat send alone. The function's return value is the send's result, so a test can
       refuse messages by returning false. */
    static void relayOut (ProducerProcessor& p, std::function<bool (const juce::MemoryBlock&)> out)
    {
        p.relayBeatOut = std::move (out);
    }
    static void piece (ProducerProcessor& p, qw::Piece&& piece) { p.sendBeatPiece (std::move (piece)); }
    static void flush (ProducerProcessor& p) { p.flushBeat(); }
    static void lower (ProducerProcessor& p) { p.lowerBeatQuality(); }
    static void raise (ProducerProcessor& p) { p.raiseBeatQuality(); }
    static juce::String statsText (ProducerProcessor& p) { return p.makeLinkStatsText(); }
    static void hello (ProducerProcessor& p)
    {
        juce::MemoryOutputStream out;
        out.write ("IHSR", 4);
        /* The extra byte carries the code's terminating zero, which getNumBytesAsUTF8 does not
           count. */
        out.write (p.sessionCode.toRawUTF8(), p.sessionCode.getNumBytesAsUTF8() + 1);
        p.handlePeerMessage (out.getMemoryBlock());
    }
    static void askForKey (ProducerProcessor& p) { p.beatResetRequested = true; }
    static void present (ProducerProcessor& p, bool joined, bool peer)
    {
        p.artistJoined = joined;
        p.relay.peer = peer;
        p.relay.connected = true;
    }
    static void artistUdp (ProducerProcessor& p, bool on) { p.artistUdp = on; }
    static qw::BeatUdpSender& udp (ProducerProcessor& p) { return p.beatUdpSender; }
    static void choose (ProducerProcessor& p, int kbps)
    {
        /* Sets the chosen and the running bitrate together and clears the lowered flag, so that
           lower and raise start from a known state. */
        p.chosenBeatKbps = kbps;
        p.beatEncoder.setBitrate (kbps);
        p.beatLowered = false;
    }
    static int kbps (ProducerProcessor& p) { return p.beatEncoder.getBitrate(); }
    static int lookahead (ProducerProcessor& p) { return p.beatEncoder.getLookahead(); }
    static bool lowered (ProducerProcessor& p) { return p.beatLowered.load(); }
    static int skipped (ProducerProcessor& p) { return p.piecesSkipped.load(); }
    static bool overUdp (ProducerProcessor& p) { return p.beatOverUdp.load(); }
    static void report (ProducerProcessor& p, int level, int delayMs, int cutOuts)
    {
        p.artistReport.level = level;
        p.artistReport.delayMs = delayMs;
        p.artistReport.cutOuts = cutOuts;
        p.artistReportValid = true;
    }
    static void ongoingTake (ProducerProcessor& p)
    {
        qw::TakeEntry entry;
        entry.ongoing = true;
        p.takeEntries.push_back (entry);
    }
    static void relayUdp (ProducerProcessor& p, int port, const juce::MemoryBlock& linkId)
    {
        p.handleRelayUdp ("127.0.0.1", port, linkId);
    }
    static void relayUdpPeer (ProducerProcessor& p, bool viaRelay) { p.handleRelayUdpPeer (viaRelay); }
    static void relayUdpDirect (ProducerProcessor& p, const juce::MemoryBlock& key, int port)
    {
        p.handleRelayUdpDirect (key, { { "127.0.0.1", port } });
    }
    static void tick (ProducerProcessor& p, qw::ManualClock& clock, int ticks)
    {
        for (int i = 0; i < ticks; ++i)
        {
            /* The clock moves before the callback, so each callback sees its own 100 ms: 10 ticks
               are one second. The clock must be the one the processor was built with. */
            clock.advance (100.0);
            p.timerCallback();
        }
    }
};

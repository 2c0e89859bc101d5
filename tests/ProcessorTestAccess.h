#pragma once

#include "core/ProducerProcessor.h"
#include "tests/TestSupport.h"

/** Reaches the processor's timer and handlers directly, so a test drives the schedule tick by tick
    on an injected clock instead of waiting for the real timer. */
struct ProducerProcessorTestAccess
{
    static void tick (ProducerProcessor& p, qw::ManualClock& clock, int ticks = 1)
    {
        for (int i = 0; i < ticks; ++i)
        {
            clock.advance (100.0);
            p.timerCallback();
        }
    }
    static void relayError (ProducerProcessor& p, const juce::String& text) { p.handleRelayError (text, true); }
    static void relayHours (ProducerProcessor& p, int s, bool counting) { p.handleRelayHours (s, counting); }
    static void relayPeer (ProducerProcessor& p, bool present) { p.handleRelayPeer (present); }
    static void join (ProducerProcessor& p) { p.artistJoined = true; }
    static void requestEnd (ProducerProcessor& p) { p.requestEndSession(); }
    static void connectRelay (ProducerProcessor& p) { p.connectRelay(); }
    static int pendingInvite (ProducerProcessor& p) { return p.pendingInvite; }
    static void setCodeUsed (ProducerProcessor& p, bool used) { p.codeUsed = used; }

    /** Stops the real timer, so that only `tick` drives the schedule. */
    static void takeOverTimer (ProducerProcessor& p) { p.stopTimer(); }

    /** One tick of the schedule, then a short turn of the message loop for the network's events. */
    static void tickAndPump (ProducerProcessor& p, qw::ManualClock& clock, int ticks = 1)
    {
        for (int i = 0; i < ticks; ++i)
        {
            tick (p, clock);
            qw::test::pumpFor (2);
        }
    }
};


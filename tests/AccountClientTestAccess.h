#pragma once

#include "service/AccountClient.h"
#include "tests/TestSupport.h"

/** Drives the account client's sign-in poll by hand: the timer is never started, and each `tick`
    is one period of it on the test's clock. */
struct AccountClientTestAccess
{
    static void manualPolling (qw::AccountClient& c) { c.manualPolling = true; }
    static void tick (qw::AccountClient& c) { c.timerCallback(); }
    static bool pollPending (const qw::AccountClient& c) { return c.pollPending; }
    static bool startPending (const qw::AccountClient& c) { return c.startPending; }
    static const juce::String& deviceCode (const qw::AccountClient& c) { return c.deviceCode; }

    /** Advances the clock by one poll period, ticks, and waits for the reply of a poll it sent. */
    static void pollOnce (qw::AccountClient& c, qw::ManualClock& clock)
    {
        clock.advance (c.getPollPeriodMs());
        tick (c);
        qw::test::pumpUntil ([&c] { return ! c.pollPending; }, 8000);
    }
};

/*
 * Drives a processor tick by tick on a manual clock, 100 ms a tick, and checks when a session
 * ends, restarts, loses its DAW link or retries its relay. The fixture's tests put in relay events
 * and DAW datagrams by hand, then read the processor's state. The retry test at the end builds its
 * own processor, because the token has to be in the settings file before construction.
 */
#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/DawCommandSink.h"

#include <gtest/gtest.h>

namespace
{

using Access = ProducerProcessorTestAccess;
using qw::test::DawCommandSink;

class SessionLifeCycle : public ::testing::Test
{
protected:
    qw::ManualClock clock;
    DawCommandSink daw;
    // Declared after the clock and the command sink: the constructor uses the clock and already
    // sends a hello that the sink must be there to catch, and the processor is destroyed before
    // both.
    std::unique_ptr<ProducerProcessor> processor = std::make_unique<ProducerProcessor> (clock);
};

} // namespace

TEST_F (SessionLifeCycle, SaysHelloToTheDawScriptOnConstructionAndOnceASecond)
{
    EXPECT_EQ (daw.commands(), juce::StringArray ("hello"));
    Access::tick (*processor, clock, 9);
    EXPECT_EQ (daw.commands().size(), 1) << "nothing before the tenth tick";
    Access::tick (*processor, clock, 21);
    // 30 ticks in all: one hello from the constructor, then one each at ticks 10, 20 and 30.
    EXPECT_EQ (daw.commands(), juce::StringArray ({ "hello", "hello", "hello", "hello" }));
}

TEST_F (SessionLifeCycle, AnEndWithTheArtistGoneStartsTheNextSessionAtTheNextTick)
{
    const auto firstCode = processor->getSessionCode();
    Access::requestEnd (*processor);
    Access::tick (*processor, clock);
    EXPECT_NE (processor->getSessionCode(), firstCode);
    EXPECT_TRUE (daw.commands().contains ("restore"));
    EXPECT_FALSE (processor->isCodeUsed());
}

TEST_F (SessionLifeCycle, AnEndWithTheArtistPresentWaitsOneSecond)
{
    // Sets the presence flag directly, with no relay behind it; this flag is what makes the end
    // wait instead of taking effect at the next tick.
    processor->getRelay().peer = true;
    const auto firstCode = processor->getSessionCode();
    Access::requestEnd (*processor);
    Access::requestEnd (*processor); // a second request before the new session changes nothing

    Access::tick (*processor, clock, 10);
    EXPECT_EQ (processor->getSessionCode(), firstCode) << "1000 ms have not passed yet";
    Access::tick (*processor, clock, 1);
    EXPECT_NE (processor->getSessionCode(), firstCode) << "more than 1000 ms after the request";
    EXPECT_FALSE (processor->getRelay().peer.load()) << "the relay is closed for the new session";
}

TEST_F (SessionLifeCycle, RelayErrorsAndHoursSetTheSessionClock)
{
    // The rows run in order on one processor, and some depend on the one before: "room full" can
    // show the out-of-hours flag being cleared because the negative hours row left it set.
    // Negative hours count as 0 seconds.
    struct Row { const char* step; juce::String error; int hours; int seconds; bool outOfHours; } rows[] = {
        { "hours", {}, 3600, 3600, false },
        { "out of hours", "out of hours", 0, 0, true },
        { "negative hours", {}, -50, 0, true },
        { "another error clears out-of-hours", "room full", 0, 0, false },
        { "hours again", {}, 120, 120, false },
        { "a lost connection clears it too", "out of hours", 0, 0, true },
        { "lost", "Connection lost", 0, 0, false },
    };
    for (auto& row : rows)
    {
        // Joins again for each row, since an error in the row before has ended the joined state.
        Access::join (*processor);
        if (row.error.isNotEmpty())
        {
            Access::relayError (*processor, row.error);
            EXPECT_FALSE (processor->isArtistJoined()) << row.step << ": every error ends the joined state";
        }
        else
            Access::relayHours (*processor, row.hours, true);
        EXPECT_EQ (processor->getSecondsLeft(), row.seconds) << row.step;
        EXPECT_EQ (processor->isOutOfHours(), row.outOfHours) << row.step;
    }
}

TEST_F (SessionLifeCycle, EveryPresenceChangeAsksForANewHello)
{
    // An arrival resets the joined state just as a departure does, so the artist has to say hello
    // again either way.
    for (bool present : { true, false })
    {
        Access::join (*processor);
        Access::relayPeer (*processor, present);
        EXPECT_FALSE (processor->isArtistJoined()) << present;
    }
}

TEST_F (SessionLifeCycle, DawLinkIsUpOnlyWhileTheScriptOnThisMachineAnswers)
{
    EXPECT_FALSE (processor->isDawLinkUp());
    daw.answer (R"({"playing": false})");
    // The answer counts from the tick that reads it, so the time-out is measured from here: up
    // after 29 more ticks, down at the 30th.
    Access::tick (*processor, clock);
    EXPECT_TRUE (processor->isDawLinkUp());
    Access::tick (*processor, clock, 29);
    EXPECT_TRUE (processor->isDawLinkUp()) << "2900 ms since the last datagram";
    Access::tick (*processor, clock, 1);
    EXPECT_FALSE (processor->isDawLinkUp()) << "3000 ms without a datagram";
}

TEST_F (SessionLifeCycle, DawStateFromAnotherAddressIsIgnored)
{
    daw.commands(); // learn the processor's port from its hello
    juce::DatagramSocket stranger (false);
    // A second loopback address gives the datagram a different sender while it still reaches the
    // processor's port; the state itself is well formed, so the address is the reason to drop it.
    ASSERT_TRUE (stranger.bindToPort (0, "127.0.0.2"));
    const juce::String state = R"({"playing": true})";
    stranger.write ("127.0.0.1", daw.lastSenderPort, state.toRawUTF8(), (int) state.getNumBytesAsUTF8());
    // Gives the datagram time to arrive, as otherwise the tick could find nothing to read and the
    // check would prove nothing.
    juce::Thread::sleep (20);
    Access::tick (*processor, clock);
    EXPECT_FALSE (processor->isDawLinkUp()) << "only the script on 127.0.0.1 speaks for the DAW";
}

TEST (SessionRetry, AClosedRelayIsRetriedEveryFifthClosedSecondWhileSignedIn)
{
    qw::settingsFileLocation().deleteFile();
    {
        juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
        settings.setValue ("accountToken", "retry-token");
        ASSERT_TRUE (settings.save());
    }
    setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
    qw::ManualClock clock;
    DawCommandSink daw;
    auto processor = std::make_unique<ProducerProcessor> (clock);
    Access::takeOverTimer (*processor);

    auto& relay = processor->getRelay();
    relay.close();
    std::vector<int> attemptsAtTick;
    int ticks = 0;
    // Records the tick of each attempt instead of opening a socket. It holds references to locals
    // declared after the processor.
    relay.openOverride = [&] (const juce::String& address) {
        EXPECT_EQ (address, "ws://127.0.0.1:9/");
        attemptsAtTick.push_back (ticks);
    };

    // Counts with the outer variable, not a loop-local one, because the override reads it to know
    // the current tick.
    for (ticks = 1; ticks <= 160; ++ticks)
        Access::tick (*processor, clock);
    // Ten ticks make a second, so every fifth closed second falls on ticks 50, 100 and 150; the
    // last ten ticks would show a stray extra attempt.
    EXPECT_EQ (attemptsAtTick, (std::vector<int> { 50, 100, 150 }));

    // Destroyed here by hand, while the locals that the override refers to still exist; at the end
    // of the scope they would go first.
    processor.reset();
    unsetenv ("QUENWICK_RELAY_URL");
    qw::test::pumpFor (20);
}

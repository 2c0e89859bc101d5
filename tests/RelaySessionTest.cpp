// A whole relay session on loopback: the processor signs in with a token found in the settings,
// joins the fake relay's room, an artist says hello with the session code, and the session goes on
// through a move, an error and a dropped connection.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/fakes/FakeRelay.h"

#include <gtest/gtest.h>

namespace
{

using Access = ProducerProcessorTestAccess;
using qw::test::FakeRelay;

std::vector<std::string> tagsFrom (const FakeRelay::Log& log, size_t from)
{
    return { log.artistTags.begin() + (long) juce::jmin (from, log.artistTags.size()), log.artistTags.end() };
}

class RelaySession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qw::settingsFileLocation().deleteFile();
        juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
        settings.setValue ("accountToken", "token-from-settings");
        ASSERT_TRUE (settings.save());
        setenv ("QUENWICK_RELAY_URL", relay.url().toRawUTF8(), 1);
        setenv ("QUENWICK_SERVICE_URL", "http://127.0.0.1:9", 1);
    }

    void TearDown() override
    {
        processor.reset();
        unsetenv ("QUENWICK_RELAY_URL");
        unsetenv ("QUENWICK_SERVICE_URL");
        qw::test::pumpFor (20);
    }

    void start()
    {
        processor = std::make_unique<ProducerProcessor> (clock);
        Access::takeOverTimer (*processor);
    }

    /** Ticks the schedule until `done` holds for `relayToWatch`, at most `ticks` times. */
    bool tickUntil (FakeRelay& relayToWatch, const std::function<bool (const FakeRelay::Log&)>& done, int ticks)
    {
        for (int i = 0; i < ticks; ++i)
        {
            if (done (relayToWatch.log()))
                return true;
            Access::tickAndPump (*processor, clock);
        }
        return relayToWatch.waitFor (done, 2000);
    }

    qw::ManualClock clock;
    FakeRelay relay;
    std::unique_ptr<ProducerProcessor> processor;
};

} // namespace

TEST_F (RelaySession, TheArtistJoinsWithTheCodeAndHearsTheWelcomeThenTheSessionMessages)
{
    FakeRelay::Options options;
    options.typedCode = {}; // the artist types the room's code
    relay.setOptions (options);
    start();

    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.hellos.size() == 1; }, 20));
    const auto hello = relay.log().hellos[0];
    EXPECT_EQ (hello["role"].toString(), "producer");
    EXPECT_EQ (hello["room"].toString(), processor->getSessionCode());
    EXPECT_TRUE ((bool) hello["moves"]);
    EXPECT_EQ (hello["token"].toString(), "token-from-settings");
    EXPECT_FALSE (hello.hasProperty ("ticket"));
    // The key goes once the credential store has the token (its worker reports on the message thread).
    EXPECT_TRUE (qw::test::pumpUntil ([] { return ! qw::settingsFileLocation().loadFileAsString().contains ("token-from-settings"); }))
        << "the token moved out of the settings file";

    ASSERT_TRUE (relay.waitFor ([] (auto& log) { return log.artistTags.size() >= 5; }));
    EXPECT_TRUE (processor->isArtistJoined());
    EXPECT_TRUE (processor->isCodeUsed());
    EXPECT_EQ (tagsFrom (relay.log(), 0), (std::vector<std::string> { "RSWK", "RSAI", "RSSG", "RSFT", "RSNT" }));
    EXPECT_EQ (relay.log().voiceRequests, 1);

    // The once-a-second session messages, among the DAW state that now goes out every tick.
    auto sessionTagsFrom = [] (const FakeRelay::Log& log, size_t from) {
        std::vector<std::string> tags;
        for (const auto& tag : tagsFrom (log, from))
            if (tag != "RSTK" && tag != "RSLP")
                tags.push_back (tag);
        return tags;
    };
    ASSERT_TRUE (tickUntil (relay, [&] (auto& log) { return sessionTagsFrom (log, 5).size() >= 5; }, 12));
    EXPECT_EQ (sessionTagsFrom (relay.log(), 5), (std::vector<std::string> { "RSPS", "RSFT", "RSNT", "RSAI", "RSSG" }));
    EXPECT_NE (std::find (relay.log().artistTags.begin(), relay.log().artistTags.end(), "RSTK"), relay.log().artistTags.end());
    for (auto& m : relay.log().artistReceived)
        EXPECT_TRUE (m.wellFormed) << m.tag;
}

TEST_F (RelaySession, AnArtistWithAnotherCodeHearsNothing)
{
    FakeRelay::Options options;
    options.typedCode = "ABCD-EFGH";
    relay.setOptions (options);
    start();
    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.hellos.size() == 1; }, 20));
    Access::tickAndPump (*processor, clock, 25);
    EXPECT_FALSE (processor->isArtistJoined());
    EXPECT_TRUE (relay.log().artistTags.empty());
}

TEST_F (RelaySession, FollowsAMoveWithItsTicketAndReconnectsAfterAnErrorOrADrop)
{
    FakeRelay moved;
    start();
    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.artistTags.size() >= 5; }, 20));

    relay.sendMove (moved.url(), "ticket-1");
    ASSERT_TRUE (tickUntil (moved, [] (auto& log) { return log.hellos.size() == 1 && log.artistTags.size() >= 5; }, 20));
    const auto hello = moved.log().hellos[0];
    EXPECT_EQ (hello["ticket"].toString(), "ticket-1");
    EXPECT_FALSE (hello.hasProperty ("token")) << "a hello after a move carries the ticket, not the token";
    EXPECT_EQ (moved.log().voiceRequests, 0) << "the acceptance after a move is not a new connection";
    EXPECT_EQ (tagsFrom (moved.log(), 0)[0], "RSWK") << "the artist said hello again on the new server";

    moved.sendError ("room full");
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! processor->isArtistJoined(); }));

    // The closed socket is retried every fifth closed second (counted over the processor's life),
    // so within 5 s, on the compiled-in relay address.
    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.hellos.size() == 2; }, 50));
    ASSERT_TRUE (relay.waitFor ([] (auto& log) { return log.artistTags.size() >= 10; }));

    relay.dropConnection();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! processor->isArtistJoined(); }));
    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.hellos.size() == 3; }, 70));
}

// A relay that says nothing for several times the connection's step time-out (shortened here, so
// the quiet lasts well under a second) keeps its session: the artist stays joined and the
// connection is never made again.
TEST_F (RelaySession, AQuietRelayKeepsTheSessionWithTheArtistJoined)
{
    constexpr int stepTimeoutMs = 150;
    start();
    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.artistTags.size() >= 5; }, 20));
    processor->getRelay().socket.setHandshakeTimeout (stepTimeoutMs);
    Access::connectRelay (*processor); // the first connection had the default time-outs
    ASSERT_TRUE (relay.waitFor ([] (auto& log) { return log.hellos.size() == 2 && log.artistTags.size() >= 10; }));
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return processor->isArtistJoined(); }));
    const auto before = relay.log();

    qw::test::pumpFor (7 * stepTimeoutMs);
    EXPECT_TRUE (processor->isArtistJoined());
    EXPECT_TRUE (processor->getRelay().connected.load());
    // The session messages go on over the same connection.
    ASSERT_TRUE (tickUntil (relay, [&] (auto& log) { return log.artistTags.size() >= before.artistTags.size() + 5; }, 12));
    EXPECT_TRUE (processor->isArtistJoined());
    EXPECT_EQ (relay.log().hellos.size(), 2u) << "no reconnection";
    EXPECT_EQ (relay.log().voiceRequests, before.voiceRequests) << "the voice request is not repeated";
}

TEST_F (RelaySession, AnEndOfSessionIsAskedForExactlyOncePerSession)
{
    start();
    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.artistTags.size() >= 5; }, 20));
    const auto firstCode = processor->getSessionCode();

    Access::requestEnd (*processor);
    Access::requestEnd (*processor);
    Access::tickAndPump (*processor, clock, 5); // the artist is present: the new session waits 1000 ms
    // Texts arrive in the order they were sent: once this one is there, every end request is too.
    const auto voiceBefore = relay.log().voiceRequests;
    ASSERT_TRUE (processor->getRelay().sendVoiceRequest());
    ASSERT_TRUE (relay.waitFor ([voiceBefore] (auto& log) { return log.voiceRequests > voiceBefore; }));
    EXPECT_EQ (relay.log().endRequests, 1);

    ASSERT_TRUE (tickUntil (relay, [] (auto& log) { return log.hellos.size() == 2; }, 70));
    EXPECT_NE (processor->getSessionCode(), firstCode);
    EXPECT_EQ (relay.log().endRequests, 1) << "the new session did not repeat it";

    ASSERT_TRUE (qw::test::pumpUntil ([&] { return processor->getRelay().connected.load(); }));
    Access::requestEnd (*processor); // the new session may ask once again
    ASSERT_TRUE (relay.waitFor ([] (auto& log) { return log.endRequests == 2; }));
}

TEST_F (RelaySession, TheLocalUdpAddressIsAnsweredEvenWhenTheLinkCannotStart)
{
    struct Row
    {
        const char* what;
        std::string idHex;
        int port;
        bool bound;
    };
    const Row rows[] = {
        { "a link that starts", "0102030405060708", 9, true },
        { "a link id of 7 bytes", "01020304050607", 9, false },
        { "a link id of 9 bytes", "010203040506070809", 9, false },
        { "a port beyond 65535", "0102030405060708", 70000, false },
    };
    const auto localIp = juce::IPAddress::getLocalAddress().toString();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        FakeRelay::Options options;
        options.udpPort = row.port;
        options.udpIdHex = row.idHex;
        relay.setOptions (options);
        const auto before = relay.log().udpLocal.size();
        start();
        ASSERT_TRUE (tickUntil (relay, [before] (auto& log) { return log.udpLocal.size() > before; }, 20));
        const auto answer = relay.log().udpLocal.back();
        ASSERT_TRUE (answer.isArray());
        ASSERT_EQ (answer.size(), 2);
        EXPECT_EQ (answer[0].toString(), localIp);
        if (row.bound)
            EXPECT_GT ((int) answer[1], 0);
        else
            EXPECT_EQ ((int) answer[1], 0);
        processor.reset();
    }
}

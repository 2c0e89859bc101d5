// The producer's artists: the list as the service sends it, and the processor's fetch, invitation
// and removal as exact HTTP at the fake service.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "service/ArtistEntry.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/fakes/FakeAccountService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

using qw::test::FakeAccountService;
using qw::test::FakeApiServer;
using Access = ProducerProcessorTestAccess;

namespace
{
// Sizes are compared first, so the loop can index both lists. `why` describes the first difference
// found and is left alone when the lists match.
bool sameEntries (const std::vector<qw::ArtistEntry>& got, const std::vector<qw::ArtistEntry>& want, std::string& why)
{
    if (got.size() != want.size())
    {
        why = "got " + std::to_string (got.size()) + " entries";
        return false;
    }
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].id != want[i].id || got[i].name != want[i].name || got[i].daysSinceLast != want[i].daysSinceLast
            || got[i].invited != want[i].invited)
        {
            why = "entry " + std::to_string (i) + ": " + std::to_string (got[i].id) + " '" + got[i].name.toStdString() + "' "
                  + std::to_string (got[i].daysSinceLast) + (got[i].invited ? " invited" : "");
            return false;
        }
    return true;
}

FakeApiServer::Reply reply (int status, const std::string& body)
{
    FakeApiServer::Reply r;
    r.status = status;
    r.body = body;
    return r;
}
} // namespace

TEST (ArtistsReply, EntriesFollowTheReplyRules)
{
    const juce::int64 nowMs = 1700000000000; // 19675.9 days after 1970
    const double now = 1700000000.0;
    const double day = 86400.0;
    constexpr int lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
    struct Case
    {
        const char* name;
        juce::String reply;
        std::vector<qw::ArtistEntry> expected;
    };
    // Fixed decimals keep the half days of the cases below and write the seconds as a plain JSON
    // number.
    auto last = [] (double seconds) { return juce::String (seconds, 3); };
    // Days are whole ones, cut towards zero: 2.5 days ago gives 2, half a day ahead gives 0 and
    // not -1, and a `last` of 0 gives 19675. Numbers outside the int range stop at its ends, a
    // fractional id loses its fraction (7.9 gives 7), and an id sent as text becomes 0. An entry
    // with a bad member is kept with a default for it; only elements that are not objects drop
    // out.
    const Case cases[] = {
        { "two artists in order",
          R"({"artists": [{"id": 7, "name": "Ari", "last": )" + last (now - 2.5 * day) + R"(, "invited": true}, {"id": 9, "name": "Bo", "last": )"
              + last (now) + "}]}",
          { { 7, "Ari", 2, true }, { 9, "Bo", 0, false } } },
        { "last in the future by less than a day", R"({"artists": [{"id": 1, "name": "A", "last": )" + last (now + 0.5 * day) + "}]}",
          { { 1, "A", 0, false } } },
        { "absent last counts from 1970", R"({"artists": [{"id": 1, "name": "A"}]})", { { 1, "A", 19675, false } } },
        { "last as text counts from 1970", R"({"artists": [{"id": 1, "name": "A", "last": "yesterday"}]})", { { 1, "A", 19675, false } } },
        { "last far in the future is held to the int range", R"({"artists": [{"id": 1, "name": "A", "last": 1e300}]})",
          { { 1, "A", lowest, false } } },
        { "invited false, zero and empty count; null and absent do not",
          R"({"artists": [{"id": 1, "invited": false, "last": 0}, {"id": 2, "invited": 0, "last": 0}, {"id": 3, "invited": "", "last": 0},
                          {"id": 4, "invited": null, "last": 0}, {"id": 5, "last": 0}]})",
          { { 1, "", 19675, true }, { 2, "", 19675, true }, { 3, "", 19675, true }, { 4, "", 19675, false }, { 5, "", 19675, false } } },
        { "ids are numbers, range-checked",
          R"({"artists": [{"id": "7", "last": 0}, {"id": 7.9, "last": 0}, {"id": 1e20, "last": 0}, {"id": -1e20, "last": 0}]})",
          { { 0, "", 19675, false }, { 7, "", 19675, false }, { highest, "", 19675, false }, { lowest, "", 19675, false } } },
        { "names are texts without control characters",
          "{\"artists\": [{\"id\": 1, \"name\": \"A\\u0001r\\ti\\u001b[2J\\u007f\\u0085\", \"last\": 0}, {\"id\": 2, \"name\": 42, \"last\": 0},"
          " {\"id\": 3, \"name\": \"Zo\\u00eb \\u6771\", \"last\": 0}]}",
          { { 1, "Ari[2J", 19675, false }, { 2, "", 19675, false },
            { 3, juce::String (juce::CharPointer_UTF8 ("Zo\xc3\xab \xe6\x9d\xb1")), 19675, false } } },
        { "elements that are not objects are skipped", R"({"artists": [5, null, "x", [1], {"id": 2, "last": 0}]})", { { 2, "", 19675, false } } },
        { "no artists member", R"({"list": [{"id": 1}]})", {} },
        { "artists not an array", R"({"artists": {"id": 1}})", {} },
        { "reply not an object", R"([{"id": 1}])", {} },
        { "empty list", R"({"artists": []})", {} },
    };
    for (auto& c : cases)
    {
        std::string why;
        // The replies go through the JSON parser first, so the cases cover the types it yields,
        // such as null or text in place of a number.
        EXPECT_TRUE (sameEntries (qw::ArtistsApi::readList (juce::JSON::parse (c.reply), nowMs), c.expected, why))
            << c.name << ": " << why;
    }
}

//==============================================================================
class ProducerArtists : public testing::Test
{
protected:
    // Leaves each test with a signed-in processor that already holds the two artists 7 and 9,
    // neither of them invited. One GET of the list has been sent by then, so the tests count their
    // own requests from there.
    void SetUp() override
    {
        // A settings file left by an earlier test could bring in another token or producer name.
        qw::settingsFileLocation().deleteFile();
        juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
        settings.setValue ("accountToken", "tok-a");
        settings.setValue ("producerName", "Sam Beats");
        ASSERT_TRUE (settings.save());
        service.acceptToken ("tok-a");
        service.setArtists ({ { 7, "Ari", 0.0, false }, { 9, "Bo", 0.0, false } });
        setenv ("QUENWICK_SERVICE_URL", server.baseUrl().c_str(), 1);
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);

        // Built after the settings are saved and both environment variables are set, so that it
        // starts with the stored token and talks to the fake service.
        processor = std::make_unique<ProducerProcessor> (clock);
        Access::takeOverTimer (*processor);
        processor->getRelay().close();
        // Replaces the opening of the relay with nothing, so no test depends on a connection; the
        // tests set `peer` by hand instead.
        processor->getRelay().openOverride = [] (const juce::String&) {};
        // The account reply of the stored token, whose change fetches the list.
        ASSERT_TRUE (qw::test::pumpUntil ([this] { return processor->getArtists().size() == 2; }, 8000));
    }

    // The processor goes first, while the service addresses are still set and the fake server is
    // alive. The short pump at the end lets messages it left behind run out before the next test.
    void TearDown() override
    {
        processor.reset();
        unsetenv ("QUENWICK_SERVICE_URL");
        unsetenv ("QUENWICK_RELAY_URL");
        qw::test::pumpFor (20);
    }

    // Matches method and target exactly and keeps the order of arrival, so `back()` is the latest
    // such request and the size is a running total for the test.
    std::vector<FakeApiServer::Recorded> sent (const std::string& method, const std::string& target) const
    {
        std::vector<FakeApiServer::Recorded> out;
        for (auto& r : server.requests())
            if (r.method == method && r.target == target)
                out.push_back (r);
        return out;
    }

    // `count` is the total since the test began, not the number of new requests, so callers pass a
    // running total or `before + 1`. It returns once the request has been recorded; the processor
    // may not have handled the reply yet.
    bool waitForSent (const std::string& method, const std::string& target, size_t count) const
    {
        return qw::test::pumpUntil ([&] { return sent (method, target).size() >= count; }, 8000);
    }

    /** The body's member names, in the order they were written. */
    static juce::StringArray keysOf (const std::string& body)
    {
        // A body that is not a JSON object gives an empty list, which then fails the comparison
        // with the expected names.
        juce::StringArray keys;
        const auto parsed = juce::JSON::parse (juce::String (body));
        if (auto* object = parsed.getDynamicObject())
            for (auto& p : object->getProperties())
                keys.add (p.name.toString());
        return keys;
    }

    // Reads the session code at the time of the call. Called after a session change, it therefore
    // expects the new code. Spacing and member order count, because the body is compared as a
    // whole text.
    std::string inviteBytes (int id) const
    {
        return "{\"artist\": " + std::to_string (id) + ", \"code\": \"" + processor->getSessionCode().toStdString()
               + "\", \"producer\": \"Sam Beats\"}";
    }

    // Members are destroyed in reverse order, so the processor goes before the clock it was given,
    // and the service before the server it was built on.
    qw::ManualClock clock;
    FakeApiServer server;
    FakeAccountService service { server };
    std::unique_ptr<ProducerProcessor> processor;
};

TEST_F (ProducerArtists, ListInvitationAndRemovalReachTheServiceExactly)
{
    // The single request so far is the one SetUp waited for.
    const auto lists = sent ("GET", "/api/artists");
    ASSERT_EQ (lists.size(), 1u);
    EXPECT_EQ (lists[0].body, "");
    EXPECT_EQ (lists[0].header ("authorization"), "Bearer tok-a");
    EXPECT_EQ (lists[0].header ("content-type"), "application/json");

    // The timer's schedule: 2 s after the start.
    Access::tick (*processor, clock, 20);
    ASSERT_TRUE (waitForSent ("GET", "/api/artists", 2));

    // Artist 7 is the first entry. Only its mark may change, and it must do so before any message
    // is pumped.
    processor->inviteArtist (7);
    EXPECT_TRUE (processor->getArtists()[0].invited) << "marked at once, before the reply";
    EXPECT_FALSE (processor->getArtists()[1].invited);
    ASSERT_TRUE (waitForSent ("POST", "/api/invites", 1));
    const auto invite = sent ("POST", "/api/invites")[0];
    EXPECT_EQ (invite.body, inviteBytes (7));
    EXPECT_EQ (keysOf (invite.body), juce::StringArray ({ "artist", "code", "producer" }));
    EXPECT_EQ (invite.header ("authorization"), "Bearer tok-a");
    EXPECT_EQ (invite.header ("content-type"), "application/json");
    // Request three of a running total: one from SetUp, one from the timer and this one.
    ASSERT_TRUE (waitForSent ("GET", "/api/artists", 3)) << "the list is fetched again after the reply";

    processor->removeArtist (9);
    ASSERT_EQ (processor->getArtists().size(), 1u) << "gone at once";
    EXPECT_EQ (processor->getArtists()[0].id, 7);
    // The id travels in the path, so the request has no body.
    ASSERT_TRUE (waitForSent ("DELETE", "/api/artists/9", 1));
    const auto removal = sent ("DELETE", "/api/artists/9")[0];
    EXPECT_EQ (removal.body, "");
    EXPECT_EQ (removal.header ("authorization"), "Bearer tok-a");
    ASSERT_TRUE (waitForSent ("GET", "/api/artists", 4));
    // The fourth fetch has been sent, but its reply may still be on the way. Pumping on lets it
    // replace the local list, so the checks below see what the service holds: 9 gone and 7
    // invited, although SetUp registered 7 as not invited.
    qw::test::pumpFor (200);
    ASSERT_EQ (processor->getArtists().size(), 1u);
    EXPECT_TRUE (processor->getArtists()[0].invited) << "the service's view after the fetch";
}

TEST_F (ProducerArtists, AnInvitationGoesWithTheCurrentCodeOrWaitsForTheNext)
{
    // An invitation goes out at once if the code is unused, or if the artist who used it has
    // joined and is still there as a peer. In the other rows it waits for a new session.
    struct Row
    {
        const char* name;
        bool codeUsed, joined, peer;
        bool sentAtOnce;
    };
    const Row rows[] = {
        { "code never used", false, false, false, true },
        { "its artist still present", true, true, true, true },
        { "its artist joined but gone from the room", true, true, false, false },
        { "its artist gone", true, false, false, false },
    };
    // The rows share one processor, so state carries over. The third row ends in a new session,
    // which is why the fourth can start without a joined artist.
    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Access::setCodeUsed (*processor, row.codeUsed);
        if (row.joined)
            Access::join (*processor);
        processor->getRelay().peer = row.peer;
        const auto code = processor->getSessionCode();
        // Invitations of earlier rows stay in the server's record, so each row counts from here.
        const auto before = sent ("POST", "/api/invites").size();

        processor->inviteArtist (9);
        if (row.sentAtOnce)
        {
            ASSERT_TRUE (waitForSent ("POST", "/api/invites", before + 1));
            EXPECT_EQ (sent ("POST", "/api/invites").back().body, inviteBytes (9));
            // Zero stands for no waiting invitation.
            EXPECT_EQ (Access::pendingInvite (*processor), 0);
            EXPECT_EQ (processor->getSessionCode(), code);
            continue;
        }

        // Gives a request sent by mistake the time to arrive; checking at once would pass even
        // then.
        qw::test::pumpFor (200);
        EXPECT_EQ (sent ("POST", "/api/invites").size(), before) << "nothing sent with a used code";
        EXPECT_EQ (Access::pendingInvite (*processor), 9);
        processor->inviteArtist (7); // a second invitation while the session ends replaces the first
        // Taken after both invitations, so the search further down covers just what the new
        // session sends.
        const auto requestsBefore = server.requests().size();

        // With the peer gone, a single tick is enough to end the old session, start the next one
        // and release the waiting invitation.
        processor->getRelay().peer = false;
        Access::tick (*processor, clock);
        EXPECT_NE (processor->getSessionCode(), code) << "a new session";
        EXPECT_EQ (Access::pendingInvite (*processor), 0);
        ASSERT_TRUE (waitForSent ("POST", "/api/invites", before + 1));
        // One invitation has arrived. Pumping on would let a second one, for the replaced artist
        // 9, show up in the count.
        qw::test::pumpFor (200);
        const auto invites = sent ("POST", "/api/invites");
        ASSERT_EQ (invites.size(), before + 1) << "only the last invitation goes";
        EXPECT_EQ (invites.back().body, inviteBytes (7)) << "with the new code";

        // The new session fetched the list, then the invitation went.
        const auto all = server.requests();
        // The size of the list means "not found". The loop stops at the first invitation, and the
        // search for a list request then ends just before it, so a fetch made after the invitation
        // does not count.
        size_t inviteAt = all.size();
        for (size_t i = requestsBefore; i < all.size() && inviteAt == all.size(); ++i)
            if (all[i].target == "/api/invites")
                inviteAt = i;
        bool fetchedBefore = false;
        for (size_t i = requestsBefore; i < inviteAt; ++i)
            fetchedBefore = fetchedBefore || all[i].target == "/api/artists";
        EXPECT_TRUE (fetchedBefore);
    }
}

TEST_F (ProducerArtists, FailedFetchesKeepTheListAndSigningOutClearsIt)
{
    // The body is a valid empty list on purpose: if the status were ignored, the two artists would
    // vanish and the check below would fail.
    service.override ("/api/artists", reply (500, R"({"artists": []})"));
    processor->fetchArtists();
    ASSERT_TRUE (waitForSent ("GET", "/api/artists", 2));
    // An unchanged list gives no event to wait for, so the reply gets a fixed time to be handled.
    qw::test::pumpFor (200);
    EXPECT_EQ (processor->getArtists().size(), 2u) << "a 500 keeps the old list";

    // Unlike the 500, this is a successful reply, so it replaces the list even though it has no
    // artists member.
    service.override ("/api/artists", reply (200, R"({"ok": true})"));
    processor->fetchArtists();
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return processor->getArtists().empty(); }, 8000))
        << "a reply without artists empties the list";

    // Brings the two artists back, so that the emptiness after signing out is caused by the
    // sign-out and not by the reply before it.
    service.clearOverride ("/api/artists");
    processor->fetchArtists();
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return processor->getArtists().size() == 2; }, 8000));

    processor->getAccount().signOutLocally();
    EXPECT_TRUE (processor->getArtists().empty()) << "cleared at once by the account change";
    const auto before = sent ("GET", "/api/artists").size();
    // Both ways to a fetch are tried while signed out: the direct call, and the timer, with 300
    // ticks where 20 were enough for a scheduled fetch in the test above.
    processor->fetchArtists();
    Access::tick (*processor, clock, 300);
    qw::test::pumpFor (200);
    EXPECT_EQ (sent ("GET", "/api/artists").size(), before) << "nothing is asked while signed out";
}

// The device-code sign-in, the account and the sign-out of the account client, against the fake
// service on loopback, with the poll ticks driven by hand on an injected clock.

#include "service/AccountClient.h"
#include "tests/AccountClientTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/BrowserStub.h"
#include "tests/fakes/FakeAccountService.h"
#include "tests/fakes/ScriptedCredentialBackend.h"

#include <gtest/gtest.h>

using qw::AccountClient;
using qw::test::FakeAccountService;
using qw::test::FakeApiServer;
using qw::test::ScriptedCredentialBackend;
using Access = AccountClientTestAccess;

namespace
{
// Builds a scripted reply for service.override. delayMs holds the reply back, which gives a test
// time to act while the request is still in flight; with the default of 0 there is no such wait.
FakeApiServer::Reply json (int status, const std::string& body, int delayMs = 0)
{
    FakeApiServer::Reply r;
    r.status = status;
    r.body = body;
    r.delayMs = delayMs;
    return r;
}

// Copies out the requests whose target matches exactly, in the order the server lists them, so
// tests can count one endpoint without the others getting in the way.
std::vector<FakeApiServer::Recorded> requestsTo (const FakeApiServer& server, const std::string& target)
{
    std::vector<FakeApiServer::Recorded> out;
    for (auto& r : server.requests())
        if (r.target == target)
            out.push_back (r);
    return out;
}
} // namespace

// Fixture that runs a real AccountClient against the loopback service, with a temporary settings
// file, a scripted credential store and a manual clock. The settings and the store belong to the
// fixture and not to the client, so a test can destroy the client, make another and so play a
// restart of the program.
class DeviceSignIn : public testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused path, so the directory has to be created before the
        // settings file can live in it.
        folder = juce::File::createTempFile ("device-sign-in");
        folder.createDirectory();
        settings = std::make_unique<juce::PropertiesFile> (folder.getChildFile ("settings.xml"), juce::PropertiesFile::Options());
    }

    void TearDown() override
    {
        // The client goes first: it uses the settings, whose file is in this folder, and its
        // callbacks write to opened and changes. Those two are declared after client, so they
        // would be destroyed before it if this were left to the destructor.
        client.reset();
        folder.deleteRecursively();
    }

    // Starts a client on the shared settings and store. On assignment the new client is
    // constructed before the old one is destroyed, so a test that plays a restart must call
    // client.reset() first or the two will overlap.
    AccountClient& makeClient (double clockStartMs = 1000.0, bool recordOpened = true)
    {
        clock.set (clockStartMs);
        client = std::make_unique<AccountClient> (*settings, "producer", juce::String (server.baseUrl()),
                                                  std::make_unique<ScriptedCredentialBackend> (store), clock);
        // From here on polls come from Access::tick or Access::pollOnce, which keeps the number of
        // polls independent of real time.
        Access::manualPolling (*client);
        // Set after construction, so a change made inside the constructor is not counted. Tests
        // that start with a stored token compare changes with an earlier value for the same reason
        // of not relying on an absolute count.
        client->onChange = [this] { ++changes; };
        // With recordOpened false the client keeps its own opener, which is what the web address
        // test needs to exercise.
        if (recordOpened)
            client->openUrl = [this] (const juce::URL& url) { opened.add (url.toString (true)); };
        return *client;
    }

    /** signIn, then waits for the start reply. */
    void startSignIn()
    {
        client->signIn();
        // A fatal assertion leaves only the function it stands in, so after a timeout here the
        // calling test still runs on and its own checks follow.
        ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! Access::startPending (*client); }, 8000));
    }

    /** Polls once a period until the sign-in ends or `maxTicks` ticks have run; returns the ticks. */
    int pollUntilDone (int maxTicks, int cancelAfterPolls = -1)
    {
        // Only ticks are counted, not the cancel. With cancelAfterPolls 2 the loop polls twice,
        // cancels on the third pass and returns 2, because cancelSignIn makes isSigningIn false.
        // The default of -1 matches no poll count, so nothing is cancelled.
        int ticks = 0;
        while (client->isSigningIn() && ticks < maxTicks)
        {
            if (service.polls() == cancelAfterPolls)
                client->cancelSignIn();
            else
            {
                Access::pollOnce (*client, clock);
                ++ticks;
            }
        }
        return ticks;
    }

    juce::File folder;
    std::unique_ptr<juce::PropertiesFile> settings;
    FakeApiServer server;
    // Built on server, so it has to stay declared after it.
    FakeAccountService service { server };
    // Shared with the backend of every client made here, so what one client wrote or failed to
    // delete is still there for the next one.
    std::shared_ptr<ScriptedCredentialBackend::State> store = std::make_shared<ScriptedCredentialBackend::State>();
    qw::ManualClock clock;
    std::unique_ptr<AccountClient> client;
    juce::StringArray opened;
    int changes = 0;
};

// Walks the whole path: start, browser, slow poll, two pending polls, token, account, stored
// token. The order matters, since later counts include the requests made earlier.
TEST_F (DeviceSignIn, ScriptedSequenceFromStartToTheAccount)
{
    service.setAccount ("studio", 5400);
    auto& account = makeClient();

    account.signIn();
    EXPECT_TRUE (account.isSigningIn());
    // The change is reported from signIn itself, before any reply has been pumped.
    EXPECT_EQ (changes, 1);
    account.signIn(); // a start in flight: nothing more
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! Access::startPending (account); }, 8000));

    auto starts = requestsTo (server, "/api/device/start");
    ASSERT_EQ (starts.size(), 1u);
    EXPECT_EQ (starts[0].method, "POST");
    EXPECT_EQ (starts[0].body, R"({"app": "producer"})");
    EXPECT_EQ (starts[0].header ("content-type"), "application/json");
    // No token is held yet, so the header carries the scheme alone.
    EXPECT_EQ (starts[0].header ("authorization"), "Bearer");

    EXPECT_EQ (Access::deviceCode (account), "dev-code-1");
    EXPECT_EQ (opened, juce::StringArray ("https://quenwick.test/device?code=WXYZ-2345"));
    EXPECT_EQ (account.getPollPeriodMs(), 2000) << "the reply's interval of 2 s";
    EXPECT_TRUE (account.getSignInError().isEmpty());
    account.signIn(); // a device code held: nothing more
    EXPECT_EQ (requestsTo (server, "/api/device/start").size(), 1u);

    // The first poll is slow: the ticks while it is in flight only test the deadline.
    service.override ("/api/device/poll", json (200, R"({"status": "pending"})", 400));
    // One full period of 2000 ms, so this tick is due to send the first poll.
    clock.advance (2000);
    Access::tick (account);
    // Two requests in all: the start and the first poll. Waiting here makes sure that poll has
    // reached the server before the clock moves on.
    ASSERT_TRUE (server.waitForRequests (2));
    // Three more periods pass, 6000 ms, while the reply is still held back. Each tick would be due
    // to poll, so a missing in-flight check would show up as extra requests below.
    for (int i = 0; i < 3; ++i)
    {
        clock.advance (2000);
        Access::tick (account);
    }
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! Access::pollPending (account); }, 8000));
    EXPECT_EQ (requestsTo (server, "/api/device/poll").size(), 1u) << "polls never overlap";
    service.clearOverride ("/api/device/poll");
    service.setDeviceFlow ({}); // two more "pending", then "ok"

    for (int i = 0; i < 3; ++i)
        Access::pollOnce (account, clock);

    const auto polls = requestsTo (server, "/api/device/poll");
    // The slow poll plus the three after it: pending, pending, ok.
    ASSERT_EQ (polls.size(), 4u);
    for (auto& poll : polls)
    {
        EXPECT_EQ (poll.method, "POST");
        EXPECT_EQ (poll.body, R"({"device_code": "dev-code-1"})");
    }

    EXPECT_TRUE (account.isSignedIn()) << "signed in as soon as the token is kept";
    EXPECT_EQ (account.token(), "tok-device-1");
    EXPECT_FALSE (account.isSigningIn());
    EXPECT_EQ (account.getPollPeriodMs(), 0) << "polling stopped";

    // isSignedIn needs only the token, while getAccount().signedIn waits for the reply of /api/me,
    // so the two become true at different moments.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }, 8000));
    EXPECT_EQ (account.getAccount().plan, "studio");
    EXPECT_EQ (account.getAccount().secondsLeft, 5400);
    const auto me = requestsTo (server, "/api/me");
    ASSERT_EQ (me.size(), 1u);
    EXPECT_EQ (me[0].method, "GET");
    EXPECT_EQ (me[0].header ("authorization"), "Bearer tok-device-1");
    // The credential store is written apart from the token in memory, so its content is waited for
    // and not checked at once.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->get() == "tok-device-1"; }));
}

// One way a sign-in can end, or fail to end, with what must be seen afterwards.
struct EndingRow
{
    const char* name;
    // Runs after the test has set a default flow with a 1 s interval. A script that calls
    // setDeviceFlow replaces that flow as a whole, which is why such scripts set the interval
    // again. Null keeps the default flow.
    std::function<void (FakeAccountService&)> script;
    bool writeFails;
    int cancelAfterPolls;
    // Upper bound on ticks. Rows that keep polling stop here, so for them it equals expectedPolls.
    int maxTicks;
    int expectedPolls;
    // Compared exactly; an empty text means the sign-in ended, or goes on, without an error.
    const char* error;
    bool signedIn;
    bool stillWaiting;
};

class DeviceSignInEnding : public DeviceSignIn, public testing::WithParamInterface<EndingRow>
{
};

TEST_P (DeviceSignInEnding, EndsAsTheRowSays)
{
    const auto& row = GetParam();
    FakeAccountService::DeviceFlow flow;
    flow.interval = "1";
    service.setDeviceFlow (flow);
    if (row.script)
        row.script (service);
    // The three flags make reads, writes and removes fail, in that order.
    store->script (false, row.writeFails, false);
    auto& account = makeClient();

    startSignIn();
    pollUntilDone (row.maxTicks, row.cancelAfterPolls);
    // A failed store write is reported some time after the last poll, so the text is waited for.
    // The result is not used because the check below reports a mismatch; rows that expect no error
    // usually pass straight through.
    qw::test::pumpUntil ([&] { return account.getSignInError() == juce::String (row.error); }, 3000);

    EXPECT_EQ (service.polls(), row.expectedPolls);
    EXPECT_EQ (account.getSignInError(), juce::String (row.error));
    EXPECT_EQ (account.isSignedIn(), row.signedIn);
    EXPECT_EQ (account.isSigningIn(), row.stillWaiting);
    if (! row.stillWaiting)
        EXPECT_EQ (account.getPollPeriodMs(), 0);
    if (! row.signedIn)
        EXPECT_TRUE (store->get().isEmpty()) << "no token kept";

    // Nothing more happens after the end (a cancelled sign-in's late "ok" included).
    qw::test::pumpFor (100);
    // Counted after the pump above, so a request still under way when the loop ended is already
    // included.
    const auto before = server.requests().size();
    if (! row.stillWaiting)
    {
        clock.advance (5000);
        qw::test::pumpFor (50);
        EXPECT_EQ (server.requests().size(), before);
    }
}

// Poll counts follow from the script. One pending poll and then expired makes 2. A 5 s lifetime
// polled each second makes 5: the tick at exactly 5 s still polls and the one at 6 s ends the
// sign-in. The default two pending polls and then ok make 3 before the failed write. An ok body
// under status 500 is ignored, and a token with a line break is refused, since it could not be
// sent as one header line.
INSTANTIATE_TEST_SUITE_P (
    Table, DeviceSignInEnding,
    testing::Values (
        EndingRow { "expired", [] (auto& s) { FakeAccountService::DeviceFlow f; f.interval = "1"; f.pendingPolls = 1; f.finalStatus = "expired"; s.setDeviceFlow (f); },
                    false, -1, 10, 2, "", false, false },
        EndingRow { "deadlinePassed", [] (auto& s) { FakeAccountService::DeviceFlow f; f.interval = "1"; f.expiresIn = "5"; f.pendingPolls = 100; s.setDeviceFlow (f); },
                    false, -1, 20, 5, "", false, false },
        EndingRow { "cancelled", [] (auto& s) { FakeAccountService::DeviceFlow f; f.interval = "1"; f.pendingPolls = 100; s.setDeviceFlow (f); },
                    false, 2, 20, 2, "", false, false },
        EndingRow { "otherStatusKeepsPolling", [] (auto& s) { s.override ("/api/device/poll", json (200, R"({"status": "authorization_pending"})")); },
                    false, -1, 4, 4, "", false, true },
        EndingRow { "missingStatusKeepsPolling", [] (auto& s) { s.override ("/api/device/poll", json (200, R"({"token": "not-yet"})")); },
                    false, -1, 4, 4, "", false, true },
        EndingRow { "pollErrorsKeepPolling", [] (auto& s) { s.override ("/api/device/poll", json (500, R"({"status": "ok", "token": "t"})")); },
                    false, -1, 4, 4, "", false, true },
        EndingRow { "startStatus500", [] (auto& s) { s.override ("/api/device/start", json (500, R"({"device_code": "x"})")); },
                    false, -1, 5, 0, AccountClient::startFailedText, false, false },
        EndingRow { "startNoExchange", [] (auto& s) { FakeApiServer::Reply r; r.closeWithoutReply = true; s.override ("/api/device/start", r); },
                    false, -1, 5, 0, AccountClient::startFailedText, false, false },
        EndingRow { "startWithoutCode", [] (auto& s) { s.override ("/api/device/start", json (200, R"({"url": "https://q.test/d", "interval": 1})")); },
                    false, -1, 5, 0, AccountClient::startFailedText, false, false },
        EndingRow { "startEmptyCode", [] (auto& s) { s.override ("/api/device/start", json (200, R"({"device_code": "", "expires_in": 60})")); },
                    false, -1, 5, 0, AccountClient::startFailedText, false, false },
        EndingRow { "startCodeNotText", [] (auto& s) { s.override ("/api/device/start", json (200, R"({"device_code": 42, "expires_in": 60})")); },
                    false, -1, 5, 0, AccountClient::startFailedText, false, false },
        EndingRow { "okWithEmptyToken", [] (auto& s) { s.override ("/api/device/poll", json (200, R"({"status": "ok", "token": ""})")); },
                    false, -1, 5, 1, AccountClient::noTokenText, false, false },
        EndingRow { "okWithoutToken", [] (auto& s) { s.override ("/api/device/poll", json (200, R"({"status": "ok"})")); },
                    false, -1, 5, 1, AccountClient::noTokenText, false, false },
        EndingRow { "okWithTokenNotText", [] (auto& s) { s.override ("/api/device/poll", json (200, R"({"status": "ok", "token": 12345})")); },
                    false, -1, 5, 1, AccountClient::noTokenText, false, false },
        EndingRow { "okWithTokenThatCannotTravel", [] (auto& s) { s.override ("/api/device/poll", json (200, R"({"status": "ok", "token": "a\r\nX-Evil: 1"})")); },
                    false, -1, 5, 1, AccountClient::noTokenText, false, false },
        EndingRow { "storeCannotWrite", nullptr, true, -1, 10, 3, AccountClient::storeFailedText, false, false }),
    [] (const testing::TestParamInfo<EndingRow>& info) { return std::string (info.param.name); });

// Checks that the lifetime is measured as elapsed time across the counter's wrap, and that odd
// lifetimes are either capped at one day or treated as already over.
TEST_F (DeviceSignIn, TheDeadlineIsTheCodesLifetimeOnTheWrappingCounter)
{
    struct Row
    {
        const char* name;
        double clockStartMs;
        std::string expiresIn;
        std::string interval;
        int pollsBeforeEnd; // -1: still polling after `ticks`
        int ticks;
    };
    // Two to the power 32, where a 32-bit millisecond counter returns to zero. Starting at wrap -
    // 3500 with 1 s polls, the third poll falls 500 ms before the wrap and the fourth 500 ms after
    // it, yet all 10 polls must happen.
    const double wrap = 4294967296.0;
    // The row with 4294967296 s catches a narrowing to 32 bits, which would give a lifetime of 0
    // and end the sign-in at the first tick. At 10 s a poll, 30 ticks cover only 300 s, far below
    // the one-day cap.
    const Row rows[] = {
        { "counterWrapsDuringTheCode", wrap - 3500.0, "10", "1", 10, 30 },
        { "counterWrapsRightAfterTheStart", wrap - 1.0, "3", "1", 3, 30 },
        { "hugeLifetimeIsOneDay", 1000.0, "1e12", "10", -1, 30 },
        { "lifetimeBeyondTheIntRange", 1000.0, "4294967296", "10", -1, 30 },
        { "negativeLifetime", 1000.0, "-5", "1", 0, 30 },
        { "absentLifetime", 1000.0, "", "1", 0, 30 },
        { "lifetimeAsText", 1000.0, "\"600\"", "1", 0, 30 },
    };
    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        FakeAccountService::DeviceFlow flow;
        flow.expiresIn = row.expiresIn;
        flow.interval = row.interval;
        // More than the 30 ticks of a row, so the service does not end the sign-in and only the
        // deadline can.
        flow.pendingPolls = 1000;
        service.setDeviceFlow (flow);
        auto& account = makeClient (row.clockStartMs);
        startSignIn();
        // Holds for the rows with no usable lifetime too: the start reply does not end the
        // sign-in, the first tick does, before it polls.
        ASSERT_TRUE (account.isSigningIn());

        pollUntilDone (row.ticks);
        if (row.pollsBeforeEnd < 0)
            EXPECT_TRUE (account.isSigningIn());
        else
        {
            EXPECT_FALSE (account.isSigningIn());
            // The count is per row: 10 for the first and 3 for the second, not 13.
            EXPECT_EQ (service.polls(), row.pollsBeforeEnd);
            EXPECT_TRUE (account.getSignInError().isEmpty()) << "the deadline ends the sign-in silently";
        }
        client.reset();
    }
}

// Pins the exact edge of the one-day cap, using a lifetime far too large for any integer type.
TEST_F (DeviceSignIn, AHugeLifetimeEndsAfterOneDay)
{
    FakeAccountService::DeviceFlow flow;
    flow.expiresIn = "1e300";
    flow.interval = "10";
    flow.pendingPolls = 1000;
    service.setDeviceFlow (flow);
    auto& account = makeClient();
    startSignIn();

    // 86,399,999 ms after the start, 1 ms inside the cap. The long gap still yields a single poll;
    // missed periods are not made up.
    clock.advance (86400.0 * 1000.0 - 1.0);
    Access::tick (account);
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! Access::pollPending (account); }, 8000));
    EXPECT_TRUE (account.isSigningIn());
    EXPECT_EQ (service.polls(), 1);

    // Now 86,400,001 ms after the start. The deadline is tested before polling, so the poll count
    // stays at 1.
    clock.advance (2.0);
    Access::tick (account);
    EXPECT_FALSE (account.isSigningIn()) << "more than 86,400 s after the start";
    EXPECT_EQ (service.polls(), 1);
}

// Fractions are cut, not rounded: 2.9 gives 2000 ms. Numbers outside the range go to the nearer
// end, so 30 gives 10000 and -3 gives 1000. Values that are not numbers, such as quoted text or
// true, get the 1000 ms minimum.
TEST_F (DeviceSignIn, TheIntervalIsClampedToOneToTenSeconds)
{
    const std::pair<std::string, int> rows[] = {
        { "0", 1000 }, { "-3", 1000 }, { "", 1000 }, { "2.9", 2000 }, { "30", 10000 },
        { "1e300", 10000 }, { "-1e300", 1000 }, { "\"5\"", 1000 }, { "true", 1000 },
    };
    for (auto& [interval, period] : rows)
    {
        FakeAccountService::DeviceFlow flow;
        flow.interval = interval;
        service.setDeviceFlow (flow);
        auto& account = makeClient();
        startSignIn();
        EXPECT_EQ (account.getPollPeriodMs(), period) << "interval " << interval;
        client.reset();
    }
}

TEST_F (DeviceSignIn, ACancelWhileTheStartIsInFlightIgnoresItsReply)
{
    FakeAccountService::DeviceFlow flow;
    service.setDeviceFlow (flow);
    service.override ("/api/device/start",
                      json (200, R"({"device_code": "late", "url": "https://q.test/d", "interval": 1, "expires_in": 60})", 300));
    auto& account = makeClient();
    account.signIn();
    // The request must have reached the server before the cancel, otherwise the test would not
    // cover a reply arriving late.
    ASSERT_TRUE (server.waitForRequests (1));
    account.cancelSignIn();
    EXPECT_FALSE (account.isSigningIn());
    // Twice the 300 ms delay, so the reply has had time to come in and be dropped before the
    // checks.
    qw::test::pumpFor (600);
    EXPECT_TRUE (Access::deviceCode (account).isEmpty());
    EXPECT_TRUE (opened.isEmpty());
    EXPECT_TRUE (account.getSignInError().isEmpty());
    EXPECT_EQ (account.getPollPeriodMs(), 0);
}

TEST_F (DeviceSignIn, AnAddressThatIsNotAWebPageOpensNothingAndTheSignInStillWaits)
{
    qw::test::BrowserStub browser;
    // The doubled backslash puts a JSON escape in the body, so the client sees a control character
    // only after parsing. The last address hides a web scheme behind a leading dash.
    for (auto* url : { "file:///etc/passwd", "javascript:alert(1)", "https://q.test/d\\u0007x", "-https://q.test/d" })
    {
        service.override ("/api/device/start",
                          json (200, std::string (R"({"device_code": "c", "interval": 1, "expires_in": 60, "url": ")") + url + "\"}"));
        auto& account = makeClient (1000.0, false); // the default opener
        startSignIn();
        EXPECT_TRUE (account.isSigningIn()) << url;
        // A refused address costs only the opening of the browser: the device code is kept and
        // polling runs at the interval from the reply.
        EXPECT_EQ (account.getPollPeriodMs(), 1000) << url;
        client.reset();
    }
    service.override ("/api/device/start",
                      json (200, R"({"device_code": "c", "interval": 1, "expires_in": 60, "url": "https://q.test/device?c=1&d=2"})"));
    makeClient (1000.0, false);
    startSignIn();
    ASSERT_TRUE (browser.waitForOpened (1));
    // Leaves time for an unwanted opening to show up. The stub has collected since before the
    // loop, so a list of exactly one address also covers the four refused ones.
    qw::test::pumpFor (100);
    EXPECT_EQ (browser.opened(), juce::StringArray ("https://q.test/device?c=1&d=2")) << "only the web page was opened";
}

// The rows share one client and build on each other: those that change nothing expect the pro+ and
// 1 left by the second row. The 401 has to stay last because it removes the token.
TEST_F (DeviceSignIn, AccountRepliesApplyOnlyOn200AndSignOutOn401)
{
    struct Row
    {
        const char* name;
        FakeApiServer::Reply reply;
        bool signedIn;
        const char* plan;
        int seconds;
    };
    FakeApiServer::Reply none;
    none.closeWithoutReply = true;
    // In the second row the bell, the newline and the C1 control character are dropped from the
    // plan, which leaves pro+, and 1.9 seconds are cut to 1.
    const Row rows[] = {
        { "plan and hours", json (200, R"({"producer": {"plan": "studio", "seconds_left": 3600}})"), true, "studio", 3600 },
        { "control characters leave the plan", json (200, "{\"producer\": {\"plan\": \"pro\\u0007\\n\\u009b+\", \"seconds_left\": 1.9}}"), true, "pro+", 1 },
        { "500 changes nothing", json (500, R"({"producer": {"plan": "free", "seconds_left": 1}})"), true, "pro+", 1 },
        { "no exchange changes nothing", none, true, "pro+", 1 },
        { "402 changes nothing", json (402, R"({"producer": {"plan": "free"}})"), true, "pro+", 1 },
        { "401 signs out", json (401, R"({"error": "sign in"})"), false, "", 0 },
    };
    // Set before the client exists, so it starts up signed in from the store.
    store->stored = "tok-me";
    service.acceptToken ("tok-me");
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }, 8000));

    for (auto& row : rows)
    {
        service.override ("/api/me", row.reply);
        const auto sent = server.requests().size();
        account.refresh();
        ASSERT_TRUE (server.waitForRequests (sent + 1)) << row.name;
        // In most rows signedIn does not change, so the wait below would succeed before the reply
        // had been handled. This pause gives the reply time to be applied first.
        qw::test::pumpFor (300);
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn == row.signedIn; })) << row.name;
        EXPECT_EQ (account.getAccount().plan, row.plan) << row.name;
        EXPECT_EQ (account.getAccount().secondsLeft, row.seconds) << row.name;
    }
    EXPECT_FALSE (account.isSignedIn());
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->get().isEmpty(); }));
    EXPECT_TRUE (requestsTo (server, "/api/signout").empty()) << "a 401 does not tell the service";
}

// A reply counts only for the token its request was sent with. Without that rule the late 401
// would sign out the newer token.
TEST_F (DeviceSignIn, AnAccountReplyForARemovedTokenDoesNotTouchTheNewOne)
{
    service.override ("/api/me", json (401, R"({"error": "sign in"})", 300));
    auto& account = makeClient();
    ASSERT_TRUE (account.storeToken ("old-token"));
    account.refresh();
    // Makes sure the request has gone out with old-token before that token is removed.
    ASSERT_TRUE (server.waitForRequests (1));
    account.signOutLocally();
    ASSERT_TRUE (account.storeToken ("new-token"));
    qw::test::pumpFor (700);
    EXPECT_EQ (account.token(), "new-token") << "the 401 was about the old token";
}

TEST_F (DeviceSignIn, SignOutSendsTheOldTokenAndForgetsItAtOnce)
{
    store->stored = "tok-out";
    service.acceptToken ("tok-out");
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }, 8000));

    const int before = changes;
    account.signOut();
    // Nothing is pumped between signOut and these checks, so the local state must be cleared
    // inside the call, without waiting for the service or the store.
    EXPECT_FALSE (account.isSignedIn());
    EXPECT_FALSE (account.getAccount().signedIn);
    EXPECT_TRUE (account.getAccount().plan.isEmpty());
    EXPECT_EQ (account.getAccount().secondsLeft, 0);
    EXPECT_GT (changes, before);

    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! requestsTo (server, "/api/signout").empty(); }, 8000));
    const auto out = requestsTo (server, "/api/signout")[0];
    EXPECT_EQ (out.method, "POST");
    EXPECT_EQ (out.body, "{}");
    // The token is already gone from the client by now, so the request must carry its own copy.
    EXPECT_EQ (out.header ("authorization"), "Bearer tok-out");
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->get().isEmpty(); }));
    EXPECT_FALSE (service.knowsToken ("tok-out"));
    // The store's confirmation comes back to the message thread after the delete itself.
    EXPECT_TRUE (qw::test::pumpUntil ([&] { return ! settings->containsKey ("tokenRemovalPending"); }))
        << "the delete was confirmed";
}

// Follows a refused delete over several restarts. The tokenRemovalPending mark in the settings
// carries the unfinished delete from one client to the next and goes away only once the store has
// confirmed it.
TEST_F (DeviceSignIn, ADeleteTheStoreRefusedIsDoneAtTheNextStart)
{
    store->stored = "tok-stuck";
    service.acceptToken ("tok-stuck");
    service.acceptToken ("tok-next");
    store->script (false, false, true);
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.isSignedIn(); }));

    account.signOutLocally();
    EXPECT_FALSE (account.isSignedIn()) << "this process is signed out whatever the store says";
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->count (&ScriptedCredentialBackend::State::removes) == 1; }));
    // Leaves time for the refusal to be reported back, so the mark is seen to outlast it.
    qw::test::pumpFor (50);
    EXPECT_EQ (store->get(), "tok-stuck");
    EXPECT_TRUE (settings->getBoolValue ("tokenRemovalPending"));

    // Next start, the store still refusing: signed out, no account asked, the mark kept.
    client.reset();
    const auto sent = server.requests().size();
    auto& second = makeClient();
    // The second remove is the retry made at start because the mark was found. The read count
    // stays at 1, from the first client, so the old token cannot come back to life.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->count (&ScriptedCredentialBackend::State::removes) == 2; }));
    qw::test::pumpFor (100);
    EXPECT_FALSE (second.isSignedIn());
    EXPECT_EQ (store->count (&ScriptedCredentialBackend::State::reads), 1) << "the stale token is never read back";
    EXPECT_TRUE (settings->getBoolValue ("tokenRemovalPending"));
    EXPECT_EQ (server.requests().size(), sent);

    // And the start after that, with the store working again.
    client.reset();
    store->script (false, false, false);
    auto& third = makeClient();
    // The third start retries once more; this time the store accepts, and the mark is cleared.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! settings->containsKey ("tokenRemovalPending"); }));
    EXPECT_TRUE (store->get().isEmpty());
    EXPECT_FALSE (third.isSignedIn());

    // A later sign-in is kept as usual.
    ASSERT_TRUE (third.storeToken ("tok-next"));
    // There is no wait after storeToken, so the write has to reach the store even though the
    // client goes away at once. It also shows that no leftover mark deletes the new token at the
    // next start.
    client.reset();
    auto& fourth = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return fourth.isSignedIn(); }));
    EXPECT_EQ (fourth.token(), "tok-next");
}

TEST_F (DeviceSignIn, AStoreThatCannotBeReadStartsSignedOut)
{
    store->stored = "tok-hidden";
    store->script (true, false, false);
    auto& account = makeClient();
    // Waits for the failed read itself, since being signed out is also the state before the read
    // and would prove nothing.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->count (&ScriptedCredentialBackend::State::reads) == 1; }));
    qw::test::pumpFor (100);
    EXPECT_FALSE (account.isSignedIn());
    // Without a token there is no account to ask for, so nothing at all is sent.
    EXPECT_TRUE (server.requests().empty());
}

// The counterpart of the storeCannotWrite row: the same failed write, but the token it belonged to
// has been signed out before the report is handled, so no error text may appear.
TEST_F (DeviceSignIn, ASignOutBeforeTheFailedWriteReportsKeepsTheErrorAway)
{
    store->script (false, true, false);
    auto& account = makeClient();
    // True although the write is going to fail: the result does not speak for the store, whose
    // failure is reported later.
    ASSERT_TRUE (account.storeToken ("tok-w"));
    account.signOutLocally();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return store->count (&ScriptedCredentialBackend::State::removes) == 1; }));
    // Gives the late failure report time to arrive, so that an error text wrongly set by it would
    // be caught below.
    qw::test::pumpFor (50);
    EXPECT_TRUE (account.getSignInError().isEmpty()) << "the write failed for a token already signed out";
    EXPECT_FALSE (account.isSignedIn());
}

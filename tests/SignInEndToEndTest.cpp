// The plug-in signs in end to end: the device-code flow against the fake service, the browser stub
// asked for the service's page, the token kept by the real credential store (the file back end, or
// the Secret Service when tools/test.sh runs this under dbus-run-session), the relay hello then
// carrying it, and sign-out clearing it. Also the two ways the service ends a sign-in on its own.

#include "core/ProducerProcessor.h"
#include "platform/CredentialBackend.h"
#include "platform/UserFolders.h"
#include "tests/AccountClientTestAccess.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/fakes/BrowserStub.h"
#include "tests/fakes/FakeAccountService.h"
#include "tests/fakes/FakeRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using qw::CredentialBackend;
using qw::test::FakeAccountService;
using qw::test::FakeApiServer;
using qw::test::FakeRelay;
using Access = ProducerProcessorTestAccess;
using AccountAccess = AccountClientTestAccess;

namespace
{
// The variable's presence decides, whatever its value.
bool onSecretService() { return std::getenv ("QW_SECRET_SERVICE_TEST") != nullptr; }

/** The token as the credential store's back end holds it now, read past the plug-in's cache. */
juce::String storedToken()
{
    // Stays empty when the Secret Service has no back end to offer, so callers see the same as
    // with nothing stored.
    juce::String token;
    if (onSecretService())
    {
        auto backend = CredentialBackend::secretService();
        if (backend != nullptr)
            backend->read (token);
        return token;
    }
    CredentialBackend::file (CredentialBackend::defaultFile())->read (token);
    return token;
}

// The file is deleted in both modes, since seedStoredToken() falls back to it when there is no
// Secret Service back end. A token left in either place would sign the next processor in.
void clearStoredToken()
{
    if (onSecretService())
        if (auto backend = CredentialBackend::secretService())
            backend->remove();
    CredentialBackend::defaultFile().deleteFile();
}

// Targets are compared whole, and the copies keep the order in which the server recorded them, so
// back() is the latest such request.
std::vector<FakeApiServer::Recorded> sentTo (const FakeApiServer& server, const std::string& target)
{
    std::vector<FakeApiServer::Recorded> out;
    for (auto& r : server.requests())
        if (r.target == target)
            out.push_back (r);
    return out;
}

// Gives each test its own fake relay and service and an empty credential store. The processor is
// declared last, so it is also destroyed first and does not outlive the clock and servers it uses.
// Tests seed tokens and settings before calling start(), because the constructor already acts on
// them.
class SignInSession : public testing::Test
{
protected:
    void SetUp() override
    {
        clearStoredToken();
        qw::settingsFileLocation().deleteFile();
        // Both addresses are in the environment before a processor exists, so its first requests
        // already go to the fakes. They belong to the whole process, which is why TearDown() takes
        // them out again.
        setenv ("QUENWICK_SERVICE_URL", server.baseUrl().c_str(), 1);
        setenv ("QUENWICK_RELAY_URL", relay.url().toRawUTF8(), 1);
        service.setArtists ({ { 3, "Ari", 0.0, false } });
    }

    void TearDown() override
    {
        // The processor goes while the fakes still run. The short pump then delivers what is still
        // queued, and the store is emptied last, after anything that those messages did.
        processor.reset();
        unsetenv ("QUENWICK_SERVICE_URL");
        unsetenv ("QUENWICK_RELAY_URL");
        qw::test::pumpFor (20);
        clearStoredToken();
    }

    void start()
    {
        // Once built, the processor is cut loose from real time: its schedule moves when run()
        // ticks it, and sign-in polls happen when a test calls pollOnce().
        processor = std::make_unique<ProducerProcessor> (clock);
        Access::takeOverTimer (*processor);
        AccountAccess::manualPolling (processor->getAccount());
    }

    /** Ticks the processor's schedule for `seconds`, letting the network's events in. */
    void run (int seconds) { Access::tickAndPump (*processor, clock, seconds * 10); }

    qw::ManualClock clock;
    FakeRelay relay;
    FakeApiServer server;
    FakeAccountService service { server };
    std::unique_ptr<ProducerProcessor> processor;
};
} // namespace

class DeviceSignInEndToEnd : public SignInSession
{
};

TEST_F (DeviceSignInEndToEnd, SignsInThroughTheBrowserCarriesTheTokenToTheRelayAndSignsOut)
{
    qw::test::BrowserStub browser;
    start();
    auto& account = processor->getAccount();
    // Six seconds are 60 ticks of the schedule, time in which a processor without a token could
    // wrongly try to join.
    run (6);
    EXPECT_FALSE (account.isSignedIn());
    EXPECT_TRUE (relay.log().hellos.empty()) << "signed out: the relay is not joined";

    account.signIn();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! AccountAccess::startPending (account); }, 8000));
    ASSERT_TRUE (browser.waitForOpened (1));
    EXPECT_EQ (browser.opened(), juce::StringArray ("https://quenwick.test/device?code=WXYZ-2345"))
        << "the reply's address, as one argument";
    // The period is only read here. The polls below are made by hand and do not wait for it.
    EXPECT_EQ (account.getPollPeriodMs(), 2000);

    // The loop stops at the first success and allows three polls, so the two checks after it hold
    // only if the third one signs in.
    for (int i = 0; i < 3 && ! account.isSignedIn(); ++i)
        AccountAccess::pollOnce (account, clock);
    ASSERT_TRUE (account.isSignedIn());
    EXPECT_EQ (service.polls(), 3) << "two pending answers, then ok";
    // The body is compared as text, so the blank after the colon counts too.
    for (auto& poll : sentTo (server, "/api/device/poll"))
        EXPECT_EQ (poll.body, R"({"device_code": "dev-code-1"})");

    // No run() is needed between the successful poll and this hello: the sign-in itself makes the
    // plug-in join.
    ASSERT_TRUE (relay.waitFor ([] (auto& log) { return log.hellos.size() == 1; }));
    EXPECT_EQ (relay.log().hellos[0]["token"].toString(), "tok-device-1");
    EXPECT_EQ (relay.log().hellos[0]["room"].toString(), processor->getSessionCode());

    // The store is written in its own time, so the token is waited for rather than read once.
    ASSERT_TRUE (qw::test::pumpUntil ([] { return storedToken() == "tok-device-1"; }, 8000));
    if (onSecretService())
        EXPECT_FALSE (CredentialBackend::defaultFile().exists()) << "the keyring holds it, not a file";

    // isSignedIn() has been true since the last poll. The account details arrive later with the
    // service's answer, and plan and seconds must be in place as soon as signedIn turns true.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }, 8000));
    EXPECT_EQ (account.getAccount().plan, "pro");
    EXPECT_EQ (account.getAccount().secondsLeft, 7200);
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return processor->getArtists().size() == 1; }, 8000));
    EXPECT_EQ (sentTo (server, "/api/artists").back().header ("authorization"), "Bearer tok-device-1");

    // Hands the processor a figure from the relay, so the -1 expected below has to come from
    // signing out.
    Access::relayHours (*processor, 3000, true);
    processor->signOut();
    // Nothing is pumped between signOut() and these checks, so the local side must be cleared
    // before the call returns. Only the request to the service and the deletion from the store may
    // finish later.
    EXPECT_FALSE (processor->getRelay().socket.isOpen());
    EXPECT_FALSE (processor->getRelay().connected.load());
    EXPECT_FALSE (account.isSignedIn());
    EXPECT_EQ (processor->getSecondsLeft(), -1);
    EXPECT_TRUE (processor->getArtists().empty());

    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! sentTo (server, "/api/signout").empty(); }, 8000));
    const auto out = sentTo (server, "/api/signout");
    ASSERT_EQ (out.size(), 1u);
    EXPECT_EQ (out[0].method, "POST");
    EXPECT_EQ (out[0].body, "{}");
    // The account is already signed out locally at this point, so the request must have taken the
    // token before it was cleared.
    EXPECT_EQ (out[0].header ("authorization"), "Bearer tok-device-1") << "the token being signed out";
    ASSERT_TRUE (qw::test::pumpUntil ([] { return storedToken().isEmpty(); }, 8000));
    EXPECT_FALSE (service.knowsToken ("tok-device-1"));

    // 110 ticks pass without a second hello. The one counted is from the session before the
    // sign-out.
    run (11);
    EXPECT_EQ (relay.log().hellos.size(), 1u) << "no reconnection while signed out";
}

//==============================================================================
struct LocalSignOutRow
{
    // Describes one way a stored token may be refused, and whether the plug-in should drop the
    // account because of it.
    const char* name;
    const char* relayError; // sent once the session is up, when not empty
    bool serviceKnowsToken;
    bool signsOut;
};

class LocalSignOut : public SignInSession, public testing::WithParamInterface<LocalSignOutRow>
{
};

TEST_P (LocalSignOut, TheServiceRefusingTheTokenSignsOutWithoutTellingIt)
{
    const auto& row = GetParam();
    {
        // Plants the token in the settings file, from which the constructor picks it up. The inner
        // scope closes this object before the processor opens the same file.
        juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
        settings.setValue ("accountToken", "tok-stale");
        ASSERT_TRUE (settings.save());
    }
    // Has to come before start(), because the first request with the token may leave as soon as
    // the processor is built.
    if (row.serviceKnowsToken)
        service.acceptToken ("tok-stale");
    start();

    // With a good token the test first sees it reach the relay, the store and the artist list, so
    // a later sign-out has something to clear in each. A refused token may be gone before any of
    // that happens, so that row skips the wait.
    if (row.serviceKnowsToken)
    {
        ASSERT_TRUE (relay.waitFor ([] (auto& log) { return log.hellos.size() == 1; }, 15000));
        EXPECT_EQ (relay.log().hellos[0]["token"].toString(), "tok-stale");
        ASSERT_TRUE (qw::test::pumpUntil ([] { return storedToken() == "tok-stale"; }, 8000));
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return processor->getArtists().size() == 1; }, 8000));
    }

    if (juce::String (row.relayError).isNotEmpty())
    {
        // The hello above is the relay's view of the join. This waits until the plug-in, too,
        // counts itself connected.
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return processor->getRelay().connected.load(); }, 8000));
        relay.sendError (row.relayError);
    }

    auto& account = processor->getAccount();
    if (row.signsOut)
    {
        // Once isSignedIn() turns false, the socket, artists and account details are checked
        // without another wait, so they have to change in the same step. Deleting the stored token
        // may take longer.
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! account.isSignedIn(); }, 8000));
        EXPECT_FALSE (processor->getRelay().socket.isOpen()) << "the account change closed the relay";
        EXPECT_TRUE (processor->getArtists().empty());
        EXPECT_FALSE (account.getAccount().signedIn);
        ASSERT_TRUE (qw::test::pumpUntil ([] { return storedToken().isEmpty(); }, 8000)) << "the token is deleted";
    }
    run (11);
    EXPECT_EQ (account.isSignedIn(), ! row.signsOut);
    EXPECT_TRUE (sentTo (server, "/api/signout").empty()) << "the service is not told";
    if (row.signsOut)
    {
        // The account's 401 and the relay's join start together: the join may or may not have
        // happened before the sign-out, but never again after it.
        const auto hellos = relay.log().hellos;
        EXPECT_LE (hellos.size(), 1u) << "the relay is not joined again";
        for (const auto& hello : hellos)
            EXPECT_EQ (hello["token"].toString(), "tok-stale");
    }
    else
        EXPECT_EQ (storedToken(), "tok-stale");
}

// The first and third rows differ in the relay's text alone: "sign in" ends the account, "room
// full" leaves it and its stored token in place.
INSTANTIATE_TEST_SUITE_P (Table, LocalSignOut,
                          testing::Values (LocalSignOutRow { "relaySaysSignIn", "sign in", true, true },
                                           LocalSignOutRow { "accountAnswers401", "", false, true },
                                           LocalSignOutRow { "anotherRelayErrorKeepsTheAccount", "room full", true, false }),
                          [] (const testing::TestParamInfo<LocalSignOutRow>& info) { return std::string (info.param.name); });

//==============================================================================
// What the plug-in asks the service, in order, once it holds a token: the account first when it
// starts with one, the artists first when a sign-in hands one over, and never a request more.
enum class TokenArrives
{
    readAfterTheConstructorReturns, // from the credential store, on the message thread
    knownBeforeTheConstructorReturns, // moved from the settings file by the constructor itself
    readWhileConstructedOnAnotherThread, // as hosts on Linux do: either order, by thread timing
    bySignIn,
};

struct RequestOrderRow
{
    const char* name;
    TokenArrives arrives;
    std::vector<std::string> expected; // the requests that follow the token's arrival
};

// GoogleTest finds this overload by the row's type and prints the name. Without it a failure would
// show the raw bytes of the struct.
void PrintTo (const RequestOrderRow& row, std::ostream* out) { *out << row.name; }

class RequestOrder : public SignInSession, public testing::WithParamInterface<RequestOrderRow>
{
protected:
    // Writes to the same place that storedToken() reads, so the processor finds the token as if an
    // earlier session had kept it.
    void seedStoredToken (const juce::String& token)
    {
        if (onSecretService())
            if (auto backend = CredentialBackend::secretService())
            {
                ASSERT_TRUE (backend->write (token));
                return;
            }
        ASSERT_TRUE (CredentialBackend::file (CredentialBackend::defaultFile())->write (token));
    }

    void startOnAnotherThread()
    {
        // Set after the processor is assigned, and atomic because the two threads share it. This
        // thread keeps pumping messages while it waits, so the token's arrival can fall before or
        // after the constructor's end.
        std::atomic<bool> built { false };
        std::thread host ([&] {
            processor = std::make_unique<ProducerProcessor> (clock);
            built = true;
        });
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return built.load(); }, 15000));
        host.join();
        Access::takeOverTimer (*processor);
        AccountAccess::manualPolling (processor->getAccount());
    }

    /** Method and target of every request from `first` on. */
    std::vector<std::string> requestsFrom (size_t first) const
    {
        std::vector<std::string> out;
        // One snapshot serves for both size and contents, as the server may record more requests
        // meanwhile.
        const auto all = server.requests();
        for (size_t i = first; i < all.size(); ++i)
            out.push_back (all[i].method + " " + all[i].target);
        return out;
    }
};

TEST_P (RequestOrder, TheServiceIsAskedInTheSameOrderWhateverTheThreadsTiming)
{
    const auto& row = GetParam();
    qw::test::BrowserStub browser;
    service.acceptToken ("tok-stored");
    // Repeated because thread timing can differ from run to run. The fakes live through all four
    // runs and keep their logs, so each run counts from where the logs stood when it began.
    for (int run = 0; run < 4; ++run)
    {
        SCOPED_TRACE ("run " + std::to_string (run));
        clearStoredToken();
        qw::settingsFileLocation().deleteFile();
        size_t first = server.requests().size();
        const auto hellos = relay.log().hellos.size();

        switch (row.arrives)
        {
            case TokenArrives::readAfterTheConstructorReturns:
                seedStoredToken ("tok-stored");
                start();
                break;
            case TokenArrives::knownBeforeTheConstructorReturns:
            {
                juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
                settings.setValue ("accountToken", "tok-stored");
                // The settings object is still open when start() runs, so this explicit save is
                // what puts the token on disk for the constructor.
                ASSERT_TRUE (settings.save());
                start();
                break;
            }
            case TokenArrives::readWhileConstructedOnAnotherThread:
                seedStoredToken ("tok-stored");
                startOnAnotherThread();
                break;
            case TokenArrives::bySignIn:
            {
                start();
                auto& account = processor->getAccount();
                account.signIn();
                // A poll sends the device code, so the start request's reply has to be in first.
                ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! AccountAccess::deviceCode (account).isEmpty(); }, 8000));
                for (int i = 0; i < 5 && ! account.isSignedIn(); ++i)
                    AccountAccess::pollOnce (account, clock);
                ASSERT_TRUE (account.isSignedIn());
                // What follows the poll that answered "ok".
                const auto all = server.requests();
                // Moves first behind the last poll: with polls at 1, 2 and 3 it ends at 4, and
                // only what the new token set off is compared.
                for (size_t i = first; i < all.size(); ++i)
                    if (all[i].target == "/api/device/poll")
                        first = i + 1;
                break;
            }
        }

        // Too few requests fail here, with the list printed. A request too many or out of order
        // fails at the exact comparison below.
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return requestsFrom (first).size() >= row.expected.size(); }, 8000))
            << testing::PrintToString (requestsFrom (first));
        qw::test::pumpFor (300); // nothing more follows
        EXPECT_EQ (requestsFrom (first), row.expected);
        EXPECT_TRUE (processor->getAccount().getAccount().signedIn);
        // This test never ticks the schedule, so a join that needed the timer would not come.
        EXPECT_TRUE (relay.waitFor ([hellos] (auto& log) { return log.hellos.size() > hellos; }, 8000))
            << "the relay is joined without waiting for the timer's retry";

        processor.reset();
        qw::test::pumpFor (20);
    }
}

// The three rows with a stored token expect one and the same list, however the token arrives. A
// sign-in asks for the artists twice, before and after the account.
INSTANTIATE_TEST_SUITE_P (
    Table, RequestOrder,
    testing::Values (
        RequestOrderRow { "storedTokenReadAfterTheConstructor", TokenArrives::readAfterTheConstructorReturns,
                          { "GET /api/me", "GET /api/artists" } },
        RequestOrderRow { "tokenKnownBeforeTheConstructorReturns", TokenArrives::knownBeforeTheConstructorReturns,
                          { "GET /api/me", "GET /api/artists" } },
        RequestOrderRow { "storedTokenReadWhileConstructedOnAnotherThread",
                          TokenArrives::readWhileConstructedOnAnotherThread, { "GET /api/me", "GET /api/artists" } },
        RequestOrderRow { "signInOk", TokenArrives::bySignIn, { "GET /api/artists", "GET /api/me", "GET /api/artists" } }),
    [] (const testing::TestParamInfo<RequestOrderRow>& info) { return std::string (info.param.name); });

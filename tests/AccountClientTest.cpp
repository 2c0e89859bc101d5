/*
 * Runs an AccountClient against a local FakeApiServer and checks both ends of each exchange: the
 * status and reply that reach the callback, and the method, target, body and headers the server
 * recorded. The fixture gives each test a temporary folder with its own settings and token files,
 * and builds the client only on request, so a token or settings key has to be in place before
 * makeClient(). Replies arrive on the message thread, which the tests pump themselves; without
 * pumping no callback runs.
 */
#include "platform/HttpClient.h"
#include "service/AccountClient.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeApiServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using qw::AccountClient;
using qw::CredentialBackend;
using qw::test::FakeApiServer;

namespace
{
// What one request's callback delivered. The status starts at -1 because 0 is a real outcome, an
// exchange without a reply, and a callback that never ran must not look like one.
struct Outcome
{
    bool called = false;
    int status = -1;
    juce::var reply;
};

FakeApiServer::Reply json (int status, const std::string& body)
{
    FakeApiServer::Reply r;
    r.status = status;
    r.body = body;
    return r;
}

// An object without properties travels as "{}", whereas a void var sends no body at all; the
// request shape table rests on that difference.
juce::var emptyObject() { return juce::var (new juce::DynamicObject()); }
} // namespace

class AccountClientTest : public testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile ("account-client");
        folder.createDirectory();
        settingsFile = folder.getChildFile ("settings.xml");
        // Nothing here creates "creds", so writing the token has to make its own folder.
        tokenFile = folder.getChildFile ("creds").getChildFile ("token");
        settings = std::make_unique<juce::PropertiesFile> (settingsFile, juce::PropertiesFile::Options());
        // A client holding a token asks for /api/me by itself, so the reply is scripted before any
        // client exists. A test that needs another answer scripts the path again.
        server.script ("/api/me", json (200, "{\"producer\":{\"plan\":\"pro\",\"seconds_left\":3600}}"));
    }

    void TearDown() override
    {
        // The client goes first, while the server it may still be talking to and the folder with
        // its files exist.
        client.reset();
        server.stop();
        folder.deleteRecursively();
    }

    // Replaces any earlier client. `onChange` is attached once the constructor has returned, so
    // `changes` counts only what is notified after that.
    AccountClient& makeClient (const juce::File& credentialFile)
    {
        client = std::make_unique<AccountClient> (*settings, "producer", juce::String (server.baseUrl()),
                                                  CredentialBackend::file (credentialFile));
        client->onChange = [this] { ++changes; };
        return *client;
    }
    AccountClient& makeClient() { return makeClient (tokenFile); }

    // Writes straight to the backend, past the checks of storeToken(). A failed assertion leaves
    // only this helper; the test itself runs on, marked as failed.
    void seedToken (const juce::String& token)
    {
        ASSERT_TRUE (CredentialBackend::file (tokenFile)->write (token));
    }

    // Makes the asynchronous request look blocking by pumping messages until the callback has run.
    // The callback writes into the local `out` by reference, which is why the wait comes before
    // the return.
    Outcome send (const juce::String& path, const juce::var& body, const juce::String& method = {})
    {
        Outcome out;
        client->request (path, body, [&out] (int status, const juce::var& reply) {
            out.called = true;
            out.status = status;
            out.reply = reply;
        }, method);
        EXPECT_TRUE (qw::test::pumpUntil ([&out] { return out.called; }, 8000));
        return out;
    }

    FakeApiServer server;
    juce::File folder, settingsFile, tokenFile;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<AccountClient> client;
    int changes = 0;
};

// One row of the table: what the caller passes, and the method and body the server must then see.
struct ShapeCase
{
    const char* name;
    bool objectBody;
    const char* method;
    const char* sentMethod;
    const char* sentBody;
};

class AccountClientRequestShape : public AccountClientTest, public testing::WithParamInterface<ShapeCase>
{
};

TEST_P (AccountClientRequestShape, SendsMethodBodyAndBothHeaderLines)
{
    const auto& c = GetParam();
    server.script ("/api/thing", json (200, "{\"ok\":true}"));
    seedToken ("tok-123");
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.isSignedIn(); }));
    ASSERT_TRUE (server.waitForRequests (1)); // the /api/me of the stored token

    auto out = send ("/api/thing", c.objectBody ? emptyObject() : juce::var(), c.method);
    EXPECT_EQ (out.status, 200);
    EXPECT_TRUE ((bool) out.reply.getProperty ("ok", false));

    auto seen = server.requests();
    // Request 0 is the /api/me of the stored token, so the one under test is request 1.
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].method, c.sentMethod);
    EXPECT_EQ (seen[1].target, "/api/thing");
    EXPECT_EQ (seen[1].body, c.sentBody);
    EXPECT_EQ (seen[1].header ("content-type"), "application/json");
    EXPECT_EQ (seen[1].header ("authorization"), "Bearer tok-123");
}

// With no method given the body decides: void makes a GET, an object a POST. A given method wins
// and leaves the body alone, so DELETE with an empty object still sends its two bytes.
INSTANTIATE_TEST_SUITE_P (Table, AccountClientRequestShape,
                          testing::Values (ShapeCase { "voidBodyNoMethod", false, "", "GET", "" },
                                           ShapeCase { "emptyObjectNoMethod", true, "", "POST", "{}" },
                                           ShapeCase { "deleteVoid", false, "DELETE", "DELETE", "" },
                                           ShapeCase { "deleteEmptyObject", true, "DELETE", "DELETE", "{}" }),
                          [] (const testing::TestParamInfo<ShapeCase>& info) { return std::string (info.param.name); });

TEST_F (AccountClientTest, SignedOutRequestsStillCarryAnEmptyBearer)
{
    server.script ("/api/artists", json (200, "[]"));
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return changes == 0 && ! account.isSignedIn(); }));
    auto out = send ("/api/artists", juce::var());
    EXPECT_EQ (out.status, 200);
    auto seen = server.requests();
    // Without a stored token no /api/me is sent, so the only request is the one made here.
    ASSERT_EQ (seen.size(), 1u);
    ASSERT_TRUE (seen[0].hasHeader ("authorization"));
    EXPECT_EQ (seen[0].header ("authorization"), "Bearer");
}

TEST_F (AccountClientTest, RepliesKeepTheirStatusAndOnlyJsonIsParsed)
{
    struct Case
    {
        int status;
        std::string body;
        std::string contentType;
        // False means the callback must get a void var, not an empty object or the raw text.
        bool expectObject;
    };
    // The status passes through in every row, whatever becomes of the body. The last two rows
    // bracket the nesting limit: the object and 33 arrays make 34 levels and are refused, the
    // object and 31 arrays make 32 and are parsed.
    const Case cases[] = {
        { 500, "<html><body>oops</body></html>", "text/html", false },
        { 402, "{\"error\":\"no hours\"}", "application/json", true },
        { 200, "", "application/json", false },
        { 200, "{\"broken\":", "application/json", false },
        { 200, std::string ("{\"a\":\"\xff\xfe\"}"), "application/json", false },
        // A reply nested past the parser's safe depth is refused unparsed, not recursed into.
        { 200, std::string (60000, '['), "application/json", false },
        { 200, "{\"a\":" + std::string (33, '[') + std::string (33, ']') + "}", "application/json", false },
        { 200, "{\"a\":" + std::string (31, '[') + std::string (31, ']') + "}", "application/json", true },
    };
    makeClient();
    for (auto& c : cases)
    {
        auto reply = json (c.status, c.body);
        reply.contentType = c.contentType;
        server.script ("/api/case", reply);
        auto out = send ("/api/case", juce::var());
        EXPECT_EQ (out.status, c.status) << c.body;
        EXPECT_EQ (out.reply.isObject(), c.expectObject) << c.body;
        EXPECT_EQ (out.reply.isVoid(), ! c.expectObject) << c.body;
    }
}

TEST_F (AccountClientTest, NoExchangeGivesStatusZero)
{
    FakeApiServer::Reply dropped;
    dropped.closeWithoutReply = true;
    server.script ("/api/drop", dropped);
    makeClient();
    auto out = send ("/api/drop", juce::var());
    EXPECT_EQ (out.status, 0);
    EXPECT_TRUE (out.reply.isVoid());

    FakeApiServer::Reply huge;
    // One byte over the limit turns the whole exchange into status 0 with a void reply, not into a
    // shortened body.
    huge.oversizeBytes = qw::HttpClient::apiReplyLimit + 1;
    server.script ("/api/huge", huge);
    out = send ("/api/huge", juce::var());
    EXPECT_EQ (out.status, 0);
    EXPECT_TRUE (out.reply.isVoid());
}

TEST_F (AccountClientTest, RequestsRunOneAtATimeInOrderAndKeepTheTokenOfTheirCall)
{
    auto slow = json (200, "{\"n\":1}");
    // The delay keeps the first request running while the others are queued and the sign-out
    // happens.
    slow.delayMs = 400;
    server.script ("/api/slow", slow);
    server.script ("/api/next", json (200, "{\"n\":2}"));
    seedToken ("old-token");
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.isSignedIn(); }));
    ASSERT_TRUE (server.waitForRequests (1));

    std::vector<int> order;
    account.request ("/api/slow", juce::var(), [&] (int, const juce::var& r) { order.push_back ((int) r["n"]); });
    account.request ("/api/next", juce::var(), [&] (int, const juce::var& r) { order.push_back ((int) r["n"]); });
    // The second request is still waiting for the slow one here. It must go out with the old token
    // all the same, because a request keeps the token held when it was made.
    account.signOutLocally();
    // Both later requests get n = 2 from the same path; adding 10 makes this one 12, so that the
    // order can be told.
    account.request ("/api/next", juce::var(), [&] (int, const juce::var& r) { order.push_back (10 + (int) r["n"]); });

    ASSERT_TRUE (qw::test::pumpUntil ([&] { return order.size() == 3; }, 8000));
    EXPECT_EQ (order, (std::vector<int> { 1, 2, 12 }));
    auto seen = server.requests();
    ASSERT_EQ (seen.size(), 4u);
    EXPECT_EQ (seen[1].target, "/api/slow");
    EXPECT_EQ (seen[2].header ("authorization"), "Bearer old-token");
    EXPECT_EQ (seen[3].header ("authorization"), "Bearer");
}

TEST_F (AccountClientTest, DestroyingTheClientDropsTheReplyOfARunningExchange)
{
    auto slow = json (200, "{}");
    // Far longer than the rest of the test takes, so the exchange cannot finish before the client
    // is destroyed.
    slow.delayMs = 3000;
    server.script ("/api/slow", slow);
    makeClient();
    bool called = false;
    client->request ("/api/slow", juce::var(), [&called] (int, const juce::var&) { called = true; });
    // Once the server has the request, the exchange is running and no longer just queued.
    ASSERT_TRUE (server.waitForRequests (1));
    client.reset();
    // A reply posted to the message thread in spite of the destruction would be delivered during
    // this pumping.
    qw::test::pumpFor (300);
    EXPECT_FALSE (called);
}

TEST_F (AccountClientTest, MovesATokenFromTheSettingsIntoTheStore)
{
    settings->setValue ("accountToken", "legacy-token");
    settings->saveIfNeeded();

    auto& account = makeClient();
    // True without any pumping: a token from the settings is available as soon as the client is
    // built, while the tests with a stored token have to wait for it.
    EXPECT_TRUE (account.isSignedIn());
    EXPECT_EQ (account.token(), "legacy-token");
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! settings->containsKey ("accountToken"); }));

    juce::String stored;
    EXPECT_EQ (CredentialBackend::file (tokenFile)->read (stored), CredentialBackend::ReadResult::found);
    EXPECT_EQ (stored, "legacy-token");
    // The file is checked as well as the object in memory, since the token must be gone from the
    // disk too.
    EXPECT_FALSE (settingsFile.loadFileAsString().contains ("legacy-token"));

    ASSERT_TRUE (server.waitForRequests (1));
    EXPECT_EQ (server.requests()[0].target, "/api/me");
    EXPECT_EQ (server.requests()[0].header ("authorization"), "Bearer legacy-token");
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }));
    EXPECT_EQ (account.getAccount().plan, "pro");
    EXPECT_EQ (account.getAccount().secondsLeft, 3600);
}

TEST_F (AccountClientTest, KeepsTheSettingsKeyWhenTheStoreCannotBeWritten)
{
    settings->setValue ("accountToken", "legacy-token");
    settings->saveIfNeeded();
    // A plain file in the place of the token's parent folder: nothing can be created below it, so
    // the store's write fails.
    auto blocker = folder.getChildFile ("not-a-folder");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    auto& account = makeClient (blocker.getChildFile ("token"));
    EXPECT_TRUE (account.isSignedIn());
    ASSERT_TRUE (server.waitForRequests (1));
    // Gives a wrong removal of the key time to happen before the key is looked for.
    qw::test::pumpFor (300);
    EXPECT_TRUE (settings->containsKey ("accountToken"));
    EXPECT_TRUE (settingsFile.loadFileAsString().contains ("legacy-token"));
}

TEST_F (AccountClientTest, AStoredTokenIsLoadedThenTheAccountAsked)
{
    seedToken ("stored-token");
    auto& account = makeClient();
    // getAccount().signedIn turns true with the account's reply, isSignedIn() already with the
    // token.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }));
    EXPECT_EQ (changes, 1) << "the account's reply notifies; the token's arrival does not";
    ASSERT_TRUE (server.waitForRequests (1));
    EXPECT_EQ (server.requests()[0].header ("authorization"), "Bearer stored-token");
}

TEST_F (AccountClientTest, AnAccountReplyOf401SignsOutAndDeletesTheToken)
{
    server.script ("/api/me", json (401, "{\"error\":\"sign in\"}"));
    seedToken ("stale-token");
    auto& account = makeClient();
    // The request proves that the token was loaded and used, so being signed out afterwards is the
    // effect of the 401.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return ! server.requests().empty(); }));
    EXPECT_EQ (server.requests()[0].header ("authorization"), "Bearer stale-token");
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return changes >= 1 && ! account.isSignedIn(); }));
    qw::test::pumpFor (100);
    juce::String stored;
    EXPECT_EQ (CredentialBackend::file (tokenFile)->read (stored), CredentialBackend::ReadResult::notFound);
}

TEST_F (AccountClientTest, AccountNumbersOutOfRangeAreClamped)
{
    struct Case
    {
        const char* body;
        int32_t seconds;
        const char* plan;
    };
    // 1e300 is a valid JSON number beyond any int32, so it is held to 2147483647, and its negative
    // to -2147483648. Numbers in quotes are not converted, so "12" gives 0, and a plan that is no
    // string gives an empty text.
    const Case cases[] = {
        { "{\"producer\":{\"plan\":\"pro\",\"seconds_left\":1e300}}", 2147483647, "pro" },
        { "{\"producer\":{\"plan\":7,\"seconds_left\":-1e300}}", -2147483647 - 1, "" },
        { "{\"producer\":{\"seconds_left\":\"12\"}}", 0, "" },
        { "{\"producer\":{}}", 0, "" },
    };
    seedToken ("t");
    auto& account = makeClient();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return account.getAccount().signedIn; }));
    for (auto& c : cases)
    {
        server.script ("/api/me", json (200, c.body));
        // Taken before the refresh, so that the wait ends with this case's reply and not with an
        // earlier notification.
        const int before = changes;
        account.refresh();
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return changes > before; }));
        EXPECT_EQ (account.getAccount().secondsLeft, c.seconds) << c.body;
        EXPECT_EQ (account.getAccount().plan, c.plan) << c.body;
    }
}

TEST_F (AccountClientTest, RejectsTokensThatCannotTravelInAHeader)
{
    auto& account = makeClient();
    // In a header a CR LF would end the Authorization line and begin another one. Blanks, DEL and
    // non-ASCII letters are refused as well, and so is an empty token.
    for (auto* bad : { "", "a b", "tok\r\nX-Injected: 1", "tok\n", "t\x7f", "caf\xc3\xa9" })
    {
        EXPECT_FALSE (account.storeToken (juce::String::fromUTF8 (bad))) << bad;
        EXPECT_FALSE (account.isSignedIn());
    }
    EXPECT_TRUE (account.storeToken ("abc.DEF-123_~"));
    EXPECT_TRUE (account.isSignedIn());
}

TEST_F (AccountClientTest, AStoredTokenThatCannotTravelInAHeaderIsDeletedUnused)
{
    for (auto* bad : { "tok\r\nX-Injected: yes", "tok\n", "a b" })
    {
        SCOPED_TRACE (bad);
        seedToken (bad);
        auto& account = makeClient();
        juce::String stored;
        ASSERT_TRUE (qw::test::pumpUntil ([&] {
            return CredentialBackend::file (tokenFile)->read (stored) == CredentialBackend::ReadResult::notFound;
        }));
        qw::test::pumpFor (200);
        EXPECT_FALSE (account.isSignedIn());
        EXPECT_TRUE (server.requests().empty()) << "nothing is sent with it";
        // The client is gone before the next token is seeded, so it cannot delete that one.
        client.reset();
    }
}

TEST_F (AccountClientTest, TheTokenStaysOnTheServiceHostAcrossRedirects)
{
    FakeApiServer::Reply moved;
    moved.status = 307;
    // The same server answers at this address and records both requests, but the host is written
    // differently, which makes it another origin.
    moved.location = server.baseUrlByName() + "/elsewhere";
    server.script ("/api/moved", moved);
    server.script ("/elsewhere", json (200, "{\"here\":1}"));
    ASSERT_TRUE (makeClient().storeToken ("secret-token"));

    auto out = send ("/api/moved", emptyObject());
    EXPECT_EQ (out.status, 200);
    auto seen = server.requests();
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[0].header ("authorization"), "Bearer secret-token");
    EXPECT_EQ (seen[1].target, "/elsewhere");
    // A 307 keeps the method and the body, so the object arrives a second time.
    EXPECT_EQ (seen[1].body, "{}");
    // The line must be missing altogether, unlike in a signed-out request, which sends it with an
    // empty token.
    EXPECT_FALSE (seen[1].hasHeader ("authorization"));
}

/*
 * Drives HttpClient::perform against a local FakeApiServer and judges it from both ends: the
 * outcome, status and body it returns, and the requests the server recorded. A test scripts a
 * reply for a path, builds a Request, performs it on its own thread and compares. The record is
 * also what shows that something was not sent. The address rules (originOf, resolveLocation,
 * isAllowedRedirect, isSecureOrLoopback) are checked as plain functions without a server. The TLS
 * test swaps the CA bundle through an environment variable, which the whole process shares.
 */
#include "platform/HttpClient.h"
#include "tests/fakes/FakeApiServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using qw::HttpClient;
using qw::test::FakeApiServer;

namespace
{
HttpClient::Request requestTo (const std::string& url, const char* method = "GET")
{
    HttpClient::Request r;
    r.method = method;
    r.url = url;
    r.timeoutMs = 3000;
    return r;
}

// The location goes into the reply as given, so a caller can pass a full address or, as the /loop
// script does, only a path.
FakeApiServer::Reply redirectTo (int status, const std::string& location)
{
    FakeApiServer::Reply r;
    r.status = status;
    r.location = location;
    r.body = "{}";
    return r;
}

// Leaves the status at the default of Reply, which the tests below expect to arrive as 200.
FakeApiServer::Reply okReply (const std::string& body)
{
    FakeApiServer::Reply r;
    r.body = body;
    return r;
}
/** A path that answers only after far longer than any test waits. */
void scriptSilence (FakeApiServer& server, const std::string& path)
{
    FakeApiServer::Reply slow = okReply ("{}");
    slow.delayMs = 10000;
    server.script (path, slow);
}
} // namespace

struct RedirectCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    int status;
    bool toOtherHost;
    const char* method;
    const char* expectedSecondMethod;
    bool expectBodyOnSecond;
    bool expectTokenOnSecond;
};

class HttpClientRedirect : public testing::TestWithParam<RedirectCase>
{
};

TEST_P (HttpClientRedirect, FollowsWithTheRightMethodAndKeepsTheTokenOnItsHostOnly)
{
    const auto& c = GetParam();
    FakeApiServer server;
    // Both addresses lead to the same server, so both requests land in one record. Only the
    // spelling of the host differs, and that must be enough to count as another host.
    const auto target = (c.toOtherHost ? server.baseUrlByName() : server.baseUrl()) + "/final";
    server.script ("/start", redirectTo (c.status, target));
    server.script ("/final", okReply ("{\"done\":1}"));

    auto request = requestTo (server.baseUrl() + "/start", c.method);
    request.headers = { "Authorization: Bearer secret-token", "Content-Type: application/json" };
    // The token may go to this origin only. It is the first request's own origin here, so the
    // token is expected there in every row, and on the second request only when the host stays the
    // same.
    request.authorizedOrigin = server.baseUrl();
    // The length is given by hand: {"a":1} is 7 bytes, without the terminating zero.
    if (std::string (c.method) == "POST")
        request.body.append ("{\"a\":1}", 7);

    auto reply = HttpClient::perform (request);
    ASSERT_EQ (reply.outcome, HttpClient::Outcome::ok);
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body.toString(), "{\"done\":1}");

    auto seen = server.requests();
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[0].header ("authorization"), "Bearer secret-token");
    EXPECT_EQ (seen[1].target, "/final");
    EXPECT_EQ (seen[1].method, c.expectedSecondMethod);
    EXPECT_EQ (seen[1].body.empty(), ! c.expectBodyOnSecond);
    EXPECT_EQ (seen[1].hasHeader ("authorization"), c.expectTokenOnSecond);
    // Only the token is tied to the origin. The content type follows the redirect even to another
    // host, and even when a POST became a GET without a body.
    EXPECT_EQ (seen[1].header ("content-type"), "application/json");
}

// 302 and 303 turn a POST into a GET and drop its body, while 307 and 308 keep the method. The
// token depends on the host alone: otherHost307Post sends its body again but not its token.
INSTANTIATE_TEST_SUITE_P (
    Table, HttpClientRedirect,
    testing::Values (RedirectCase { "sameHost302Get", 302, false, "GET", "GET", false, true },
                     RedirectCase { "otherHost302Get", 302, true, "GET", "GET", false, false },
                     RedirectCase { "otherHost307Post", 307, true, "POST", "POST", true, false },
                     RedirectCase { "sameHost307Post", 307, false, "POST", "POST", true, true },
                     RedirectCase { "sameHost303Post", 303, false, "POST", "GET", false, true },
                     RedirectCase { "sameHost302Post", 302, false, "POST", "GET", false, true },
                     RedirectCase { "sameHost308Delete", 308, false, "DELETE", "DELETE", false, true }),
    [] (const testing::TestParamInfo<RedirectCase>& info) { return std::string (info.param.name); });

TEST (HttpClient, TokenIsNotSentWhenTheFirstAddressIsAnotherHost)
{
    FakeApiServer server;
    server.script ("/x", okReply ("{}"));
    // The host is spelled differently from authorizedOrigin although the same server answers. The
    // header must be left out, and the request must still go through.
    auto request = requestTo (server.baseUrlByName() + "/x");
    request.headers = { "Authorization: Bearer secret-token" };
    request.authorizedOrigin = server.baseUrl();
    ASSERT_EQ (HttpClient::perform (request).status, 200);
    ASSERT_EQ (server.requests().size(), 1u);
    EXPECT_FALSE (server.requests()[0].hasHeader ("authorization"));
}

TEST (HttpClient, RefusesRedirectsToOtherSchemesAndEndlessChains)
{
    FakeApiServer server;
    server.script ("/ftp", redirectTo (302, "ftp://127.0.0.1/file"));
    server.script ("/file", redirectTo (302, "file:///etc/passwd"));
    // Points back to itself by a bare path, so the client has to resolve the location against the
    // current address on every round.
    server.script ("/loop", redirectTo (302, "/loop"));

    for (auto* path : { "/ftp", "/file", "/loop" })
    {
        auto reply = HttpClient::perform (requestTo (server.baseUrl() + path));
        EXPECT_EQ (reply.outcome, HttpClient::Outcome::badRedirect) << path;
        // The 302 that did arrive must not show through: a refused redirect reports no status.
        EXPECT_EQ (reply.status, 0) << path;
    }
    // /ftp and /file cost one request each, since their targets are not fetched. /loop costs its
    // first request plus maxRedirects followed ones, and the redirect after that is refused.
    EXPECT_EQ (server.requests().size(), 2u + (size_t) HttpClient::maxRedirects + 1u);
}

TEST (HttpClient, RefusesBadRequestsWithoutSendingThem)
{
    FakeApiServer server;
    struct Case
    {
        // Null stands for the server's own /x, a good address, so that the method or the header is
        // the only thing wrong with the request.
        const char* url;
        const char* method;
        const char* header;
    };
    const std::string base = server.baseUrl();
    // Four bad addresses, three bad methods, then three bad headers. Methods must be upper case
    // without spaces, and a line break in a header is refused because it could start a second
    // header.
    const Case cases[] = {
        { "file:///etc/passwd", "GET", "X: 1" },
        { "ftp://127.0.0.1/", "GET", "X: 1" },
        { "/relative", "GET", "X: 1" },
        { "", "GET", "X: 1" },
        { nullptr, "GE T", "X: 1" },
        { nullptr, "get", "X: 1" },
        { nullptr, "", "X: 1" },
        { nullptr, "GET", "X: 1\r\nInjected: yes" },
        { nullptr, "GET", "X: a\nb" },
        { nullptr, "GET", "no colon" },
    };
    for (auto& c : cases)
    {
        auto request = requestTo (c.url != nullptr ? std::string (c.url) : base + "/x", c.method);
        request.headers = { c.header };
        auto reply = HttpClient::perform (request);
        EXPECT_EQ (reply.outcome, HttpClient::Outcome::refused) << (c.url ? c.url : "") << " " << c.method;
    }
    EXPECT_TRUE (server.requests().empty());
}

TEST (HttpClient, CapsTheReplyBody)
{
    struct Case
    {
        size_t bytes;
        bool announce;
        HttpClient::Outcome expected;
    };
    // 262144 bytes, and the limit is inclusive: cap passes, cap + 1 does not. The rows with no
    // announced length force the client to count the bytes as they arrive.
    const size_t cap = 256 * 1024;
    const Case cases[] = {
        { cap, true, HttpClient::Outcome::ok },
        { cap, false, HttpClient::Outcome::ok },
        { cap + 1, true, HttpClient::Outcome::tooLarge },
        { cap + 1, false, HttpClient::Outcome::tooLarge },
        { 4 * cap, false, HttpClient::Outcome::tooLarge },
    };
    for (auto& c : cases)
    {
        FakeApiServer server;
        FakeApiServer::Reply big;
        big.oversizeBytes = c.bytes;
        big.announceLength = c.announce;
        server.script ("/big", big);

        auto request = requestTo (server.baseUrl() + "/big");
        request.maxReplyBytes = cap;
        auto reply = HttpClient::perform (request);
        EXPECT_EQ (reply.outcome, c.expected) << c.bytes << " " << c.announce;
        if (c.expected == HttpClient::Outcome::ok)
            EXPECT_EQ (reply.body.getSize(), c.bytes);
        else
            EXPECT_EQ (reply.status, 0);
    }
}

TEST (HttpClient, ASilentServerTimesOut)
{
    FakeApiServer server;
    scriptSilence (server, "/slow");

    auto request = requestTo (server.baseUrl() + "/slow");
    // Far below the 10000 ms the server waits, so the exchange can only end by the timeout.
    request.timeoutMs = 1000;
    auto reply = HttpClient::perform (request);
    EXPECT_EQ (reply.outcome, HttpClient::Outcome::failed);
    EXPECT_EQ (reply.status, 0);
}

TEST (HttpClient, AnAbortEndsARunningExchange)
{
    FakeApiServer server;
    scriptSilence (server, "/slow");

    std::atomic<bool> stop { false };
    auto request = requestTo (server.baseUrl() + "/slow");
    // Longer than the server's 10000 ms delay, so a client that ignored the abort would end with
    // ok and not with a timeout.
    request.timeoutMs = 20000;
    // Captures stop by reference and may be polled while the other thread writes it, hence the
    // atomic.
    request.shouldAbort = [&stop] { return stop.load(); };

    std::thread stopper ([&] {
        // Waits until the request has reached the server. Setting the flag earlier could stop the
        // client before it had sent anything, which is not the case under test.
        server.waitForRequests (1);
        stop = true;
    });
    auto reply = HttpClient::perform (request);
    // A std::thread that is still joinable when destroyed ends the program, so the join comes
    // before the test can leave.
    stopper.join();
    EXPECT_EQ (reply.outcome, HttpClient::Outcome::aborted);
    EXPECT_EQ (reply.status, 0);
}

TEST (HttpClient, NoServerGivesAFailureNotAStatus)
{
    int port = 0;
    {
        // The inner scope ends the server but keeps its port number, which gives an address where
        // nothing should be listening any more.
        FakeApiServer gone;
        port = gone.port();
    }
    auto reply = HttpClient::perform (requestTo ("http://127.0.0.1:" + std::to_string (port) + "/x"));
    EXPECT_EQ (reply.outcome, HttpClient::Outcome::failed);
    EXPECT_EQ (reply.status, 0);
}

TEST (HttpClient, OriginsAndLocations)
{
    // The host is lower-cased, the default port is written out, and path and query are dropped, so
    // two origins can be compared as plain strings.
    EXPECT_EQ (HttpClient::originOf ("https://API.Example.com/x?y"), "https://api.example.com:443");
    EXPECT_EQ (HttpClient::originOf ("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
    // Anything that is not an http or https address gives an empty origin.
    EXPECT_EQ (HttpClient::originOf ("ws://127.0.0.1/"), "");
    EXPECT_EQ (HttpClient::originOf ("not a url"), "");
    EXPECT_NE (HttpClient::originOf ("https://a.example.com"), HttpClient::originOf ("https://a.example.com:8443"));
    EXPECT_EQ (HttpClient::resolveLocation ("https://a.example.com/api/x", "/other?q=1"), "https://a.example.com/other?q=1");
    EXPECT_EQ (HttpClient::resolveLocation ("https://a.example.com/api/x", "http://b.example.com/"), "http://b.example.com/");
}

TEST (HttpClient, RedirectRules)
{
    struct Case
    {
        const char* from;
        const char* to;
        bool allowed;
    };
    // Going from https to http is refused even on the same host or to loopback, and the scheme's
    // letter case makes no difference. Going up from http to https is allowed.
    const Case cases[] = {
        { "https://api.example.com/a", "https://cdn.example.com/b", true },
        { "https://api.example.com/a", "http://api.example.com/b", false },
        { "HTTPS://api.example.com/a", "HTTP://api.example.com/b", false },
        { "https://api.example.com/a", "http://127.0.0.1/b", false },
        { "http://127.0.0.1/a", "https://api.example.com/b", true },
        { "http://127.0.0.1/a", "http://localhost/b", true },
        { "https://api.example.com/a", "ftp://api.example.com/b", false },
        { "https://api.example.com/a", "file:///etc/passwd", false },
        { "https://api.example.com/a", "", false },
    };
    for (auto& c : cases)
        EXPECT_EQ (HttpClient::isAllowedRedirect (c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

namespace
{
/** Points the HTTP client at a CA bundle of the test's own for as long as it lives. */
struct ScopedCaBundle
{
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv runs.
    explicit ScopedCaBundle (const std::string& pem) : file (juce::File::createTempFile ("ca.pem"))
    {
        file.replaceWithText (juce::String (pem));
        const char* old = std::getenv ("CURL_CA_BUNDLE");
        hadOld = old != nullptr;
        if (hadOld)
            oldValue = old;
        setenv ("CURL_CA_BUNDLE", file.getFullPathName().toRawUTF8(), 1);
    }
    // Tells "was not set" from "was set to an empty text": only hadOld decides between putting the
    // old value back and removing the variable.
    ~ScopedCaBundle()
    {
        if (hadOld)
            setenv ("CURL_CA_BUNDLE", oldValue.c_str(), 1);
        else
            unsetenv ("CURL_CA_BUNDLE");
        file.deleteFile();
    }

    juce::File file;
    bool hadOld = false;
    std::string oldValue;
};
} // namespace

TEST (HttpClientTls, VerifiesThePeerAndItsNameAndNeverFallsBackToPlainHttp)
{
    const auto certificate = FakeApiServer::Certificate::makeSelfSigned();
    FakeApiServer secure (certificate);
    FakeApiServer plain;
    secure.script ("/x", okReply ("{\"secure\":true}"));
    // Sends the client from https to the plain server, whose /x would answer if it were asked.
    secure.script ("/down", redirectTo (302, plain.baseUrl() + "/x"));
    plain.script ("/x", okReply ("{}"));

    {
        ScopedCaBundle trusted (certificate.certificatePem);
        auto reply = HttpClient::perform (requestTo (secure.baseUrl() + "/x"));
        EXPECT_EQ (reply.outcome, HttpClient::Outcome::ok);
        EXPECT_EQ (reply.body.toString(), "{\"secure\":true}");

        // The certificate names 127.0.0.1 only.
        EXPECT_EQ (HttpClient::perform (requestTo (secure.baseUrlByName() + "/x")).outcome, HttpClient::Outcome::failed);

        auto down = HttpClient::perform (requestTo (secure.baseUrl() + "/down"));
        EXPECT_EQ (down.outcome, HttpClient::Outcome::badRedirect);
        EXPECT_TRUE (plain.requests().empty());
    }
    {
        // A second self-signed certificate: well formed, but not the one the server presents, so
        // the same address that worked above must now fail.
        ScopedCaBundle other (FakeApiServer::Certificate::makeSelfSigned().certificatePem);
        auto reply = HttpClient::perform (requestTo (secure.baseUrl() + "/x"));
        EXPECT_EQ (reply.outcome, HttpClient::Outcome::failed);
        EXPECT_EQ (reply.status, 0);
    }
    // Only /x and /down from the first block. The wrong name and the unknown certificate both
    // ended the connection before a request was sent.
    EXPECT_EQ (secure.requests().size(), 2u);
}

TEST (HttpClient, TransferAddressesAreHttpsOrLoopbackHttp)
{
    struct Row
    {
        const char* url;
        bool allowed;
    };
    const Row rows[] {
        { "https://storage.example.com/b/1?sig=x", true },
        { "HTTPS://storage.example.com/b/1", true },
        { "http://127.0.0.1:9000/up/1", true },
        { "http://localhost:9000/up/1", true },
        { "http://[::1]:9000/up/1", true },
        { "http://storage.example.com/b/1", false },
        { "http://127.0.0.2/up", false },
        { "http://127.0.0.1.example.com/up", false },
        { "ftp://127.0.0.1/up", false },
        { "file:///etc/passwd", false },
        { "/relative/path", false },
        { "", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ (HttpClient::isSecureOrLoopback (row.url), row.allowed) << row.url;
}

TEST (HttpClient, ASharedBodyIsSentAsItIs)
{
    FakeApiServer server;
    FakeApiServer::Reply ok;
    ok.body = "{}";
    server.script ("/up", ok);

    juce::MemoryBlock bytes (100000, false);
    // The fixed seed gives the same bytes on each run. Random content is likely to include zero
    // bytes, which would expose code that treats the body as text.
    juce::Random (3).fillBitsRandomly (bytes.getData(), bytes.getSize());
    HttpClient::Request request;
    request.method = "PUT";
    request.url = juce::String (server.baseUrl()) + "/up";
    request.sharedBody = std::make_shared<const juce::MemoryBlock> (bytes);
    // With both bodies set, sharedBody must win: these 7 bytes may not appear in what the server
    // receives.
    request.body = juce::MemoryBlock ("ignored", 7);

    const auto reply = HttpClient::perform (request);
    ASSERT_EQ (reply.outcome, HttpClient::Outcome::ok);
    ASSERT_EQ (server.requests().size(), 1u);
    const auto received = server.requests()[0].body;
    EXPECT_EQ (juce::MemoryBlock (received.data(), received.size()), bytes);
}

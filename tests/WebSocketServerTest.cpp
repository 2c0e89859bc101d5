// qw::WebSocket on the real network layer against the loopback server, over ws and wss (a CA the
// test makes itself, trusted through SSL_CERT_FILE; verification stays on).

#include "platform/DetachedThreads.h"
#include "relay/WebSocket.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeWebSocketServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using qw::test::FakeWebSocketServer;
using State = FakeWebSocketServer::State;

class WebSocketServerTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        // Before any connection thread exists: OpenSSL reads it when a secure request starts.
        setenv ("SSL_CERT_FILE", qw::test::TestCertificates::get().caFile.c_str(), 1);
    }

    void SetUp() override
    {
        server = std::make_unique<FakeWebSocketServer> (GetParam() ? &qw::test::TestCertificates::get().good : nullptr);
        socket.onText = [this] (const juce::String& t) { texts.add (t); };
        socket.onBinary = [this] (const juce::MemoryBlock& b) { binaries.push_back (b); };
        socket.onLost = [this] (const juce::String& r) { losses.add (r); };
    }

    void TearDown() override
    {
        socket.close();
        EXPECT_TRUE (qw::DetachedThreads::waitForAll (5000));
    }

    bool connect()
    {
        socket.open (server->url ("/relay?v=1"));
        return server->waitFor ([] (const State& s) { return s.handshakes > 0; });
    }

    bool waitForLoss() { return qw::test::pumpUntil ([this] { return ! losses.isEmpty(); }, 10000); }

    std::unique_ptr<FakeWebSocketServer> server;
    qw::WebSocket socket;
    juce::StringArray texts, losses;
    std::vector<juce::MemoryBlock> binaries;
};

TEST_P (WebSocketServerTest, MessagesTravelBothWaysWhole)
{
    socket.open (server->url ("/relay?v=1"));
    EXPECT_TRUE (socket.sendText ("hello")); // queued before the upgrade
    ASSERT_TRUE (server->waitFor ([] (const State& s) { return ! s.received.empty(); }));
    EXPECT_FALSE (server->state().received[0].binary);
    EXPECT_EQ (server->state().received[0].bytes, "hello");

    const std::string bytes ("\x00\xff\x10" "RSPO", 7);
    EXPECT_TRUE (socket.sendBinary (juce::MemoryBlock (bytes.data(), bytes.size())));
    ASSERT_TRUE (server->waitFor ([] (const State& s) { return s.received.size() == 2; }));
    EXPECT_TRUE (server->state().received[1].binary);
    EXPECT_EQ (server->state().received[1].bytes, bytes);

    server->sendText ("welcome \xc3\xa9");
    server->sendBinary (bytes);
    server->sendFragments (true, { "ab", "cd", "ef" });
    server->sendFragments (false, { "te", "xt" });
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return texts.size() == 2 && binaries.size() == 2; }));
    EXPECT_EQ (texts, juce::StringArray (juce::String::fromUTF8 ("welcome \xc3\xa9"), "text"));
    EXPECT_TRUE (binaries[0].matches (bytes.data(), bytes.size()));
    EXPECT_EQ (binaries[1].toString(), "abcdef");
    EXPECT_TRUE (losses.isEmpty());
    EXPECT_TRUE (socket.isOpen());
}

// The handshake's step time-out is shortened, so that quiet several times as long as it passes in
// well under a second: once upgraded, the connection has no receive time-out at all.
TEST_P (WebSocketServerTest, AQuietServerKeepsTheConnectionPastTheHandshakeTimeOut)
{
    constexpr int stepTimeoutMs = 100;
    socket.setHandshakeTimeout (stepTimeoutMs);
    ASSERT_TRUE (connect());
    qw::test::pumpFor (6 * stepTimeoutMs);
    EXPECT_TRUE (losses.isEmpty());
    EXPECT_TRUE (socket.isOpen());
    EXPECT_FALSE (server->state().peerGone);

    server->sendText ("still here");
    EXPECT_TRUE (socket.sendText ("so am I"));
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! texts.isEmpty(); }));
    ASSERT_TRUE (server->waitFor ([] (const State& s) { return ! s.received.empty(); }));
    EXPECT_EQ (server->state().received.back().bytes, "so am I");
    EXPECT_EQ (server->state().tcpAccepted, 1);
}

TEST_P (WebSocketServerTest, ARefusedHandshakeReportsTheStatus)
{
    for (int status : { 200, 403 })
    {
        SCOPED_TRACE (status);
        losses.clear();
        server->refuseWith (status);
        socket.open (server->url());
        ASSERT_TRUE (waitForLoss());
        EXPECT_EQ (losses, juce::StringArray ("the server refused the connection (HTTP " + juce::String (status) + ")"));
        EXPECT_FALSE (socket.isOpen());
    }
}

TEST_P (WebSocketServerTest, TheLargestMessagePassesAndOneByteMoreEndsTheConnection)
{
    ASSERT_TRUE (connect());
    std::string big (qw::WebSocket::maxMessageBytes, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char> (i * 13 % 256);
    server->sendBinary (big);
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! binaries.empty(); }, 20000));
    EXPECT_TRUE (binaries[0].matches (big.data(), big.size()));
    EXPECT_TRUE (losses.isEmpty());

    big.push_back ('x');
    server->sendBinary (big);
    ASSERT_TRUE (waitForLoss());
    EXPECT_EQ (losses, juce::StringArray ("a message was too big"));
    EXPECT_EQ (binaries.size(), 1u);
}

// The fake writes its close frame as raw bytes and leaves the TCP connection open, so it sees any
// answer the client makes and only the client can end the connection.
TEST_P (WebSocketServerTest, TheServersCloseFrameEndsTheConnectionWithoutAnAnswer)
{
    ASSERT_TRUE (connect());
    server->sendClose();
    ASSERT_TRUE (waitForLoss());
    EXPECT_EQ (losses, juce::StringArray ("the connection was closed"));
    EXPECT_FALSE (socket.isOpen());
    ASSERT_TRUE (server->waitFor ([] (const State& s) { return s.peerGone; })) << "the client dropped the TCP connection";
    EXPECT_FALSE (server->state().peerSentClose);
    EXPECT_EQ (server->state().clientPings + server->state().clientPongs, 0);
    EXPECT_EQ (server->state().received.size(), 0u);
}

// Payloads the fake writes unchecked as text frames: each is dropped, and the connection goes on
// without a close frame.
TEST_P (WebSocketServerTest, ATextThatIsNotUtf8OrHoldsAZeroByteIsDroppedAndTheConnectionGoesOn)
{
    ASSERT_TRUE (connect());
    const std::string dropped[] = {
        "\xff",                            // never a UTF-8 byte
        "\xc0\xaf",                        // overlong "/"
        "\xed\xa0\x80",                    // a surrogate
        "caf\xc3",                         // cut in its last character
        "\x80 stray continuation",
        std::string ("{\"a\": 1}\0{\"b\": 2}", 18),
    };
    for (const auto& payload : dropped)
        server->sendRawText (payload);
    server->sendFragments (false, { "split \xe2\x82", "\x28" }); // invalid across two fragments
    server->sendText ("after \xe2\x82\xac");
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! texts.isEmpty(); }));
    qw::test::pumpFor (30);
    EXPECT_EQ (texts, juce::StringArray (juce::String::fromUTF8 ("after \xe2\x82\xac")));
    EXPECT_TRUE (losses.isEmpty());
    EXPECT_TRUE (socket.isOpen());
    const auto seen = server->state();
    EXPECT_FALSE (seen.peerGone);
    EXPECT_FALSE (seen.peerSentClose);

    // Binary messages carry any bytes.
    server->sendBinary ("\xff\xfe");
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! binaries.empty(); }));
    EXPECT_TRUE (binaries[0].matches ("\xff\xfe", 2));
}

TEST_P (WebSocketServerTest, ADroppedConnectionIsReportedOnce)
{
    ASSERT_TRUE (connect());
    server->dropTcp();
    ASSERT_TRUE (waitForLoss());
    qw::test::pumpFor (30);
    EXPECT_EQ (losses, juce::StringArray ("the connection to the server was reset"));
    EXPECT_FALSE (socket.sendText ("after"));
}

TEST_P (WebSocketServerTest, TheOwnersCloseSendsNoCloseFrameAndReportsNothing)
{
    ASSERT_TRUE (connect());
    socket.close();
    ASSERT_TRUE (server->waitFor ([] (const State& s) { return s.peerGone; }));
    EXPECT_FALSE (server->state().peerSentClose);
    qw::test::pumpFor (30);
    EXPECT_TRUE (losses.isEmpty());
}

TEST_P (WebSocketServerTest, CloseCancelsAStalledHandshakePromptly)
{
    server->stallHandshakes (true);
    socket.open (server->url());
    ASSERT_TRUE (server->waitFor ([] (const State& s) { return s.tcpAccepted > 0; }));
    socket.close();
    // Far inside the 10 s handshake time-out: closing the handles ends the blocked call.
    EXPECT_TRUE (qw::DetachedThreads::waitForAll (3000));
    qw::test::pumpFor (30);
    EXPECT_TRUE (losses.isEmpty());
}

// Open, send and close in quick turns from the message thread while the connection threads run:
// the ThreadSanitizer stage runs this against the real layer.
TEST_P (WebSocketServerTest, OpenSendCloseLoopsStayConsistent)
{
    for (int round = 0; round < 20; ++round)
    {
        socket.open (server->url());
        socket.sendText ("round " + juce::String (round));
        if (round % 3 == 0)
            server->waitFor ([round] (const State& s) { return s.handshakes > round / 3; }, 2000);
        if (round % 2 == 0)
            socket.close();
    }
    socket.close();
    EXPECT_TRUE (qw::DetachedThreads::waitForAll (5000));
    qw::test::pumpFor (30);
    EXPECT_TRUE (losses.isEmpty());
    EXPECT_EQ (socket.pendingSends(), 0);
}

INSTANTIATE_TEST_SUITE_P (Schemes, WebSocketServerTest, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

struct BadCertificateRow
{
    const char* name;
    const FakeWebSocketServer::Tls* tls;
};

TEST (WebSocketCertificateTest, AServerCertificateThatDoesNotVerifyIsRefused)
{
    const auto& certs = qw::test::TestCertificates::get();
    setenv ("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    const BadCertificateRow rows[] = { { "self-signed", &certs.selfSigned }, { "wrong host name", &certs.wrongName } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        FakeWebSocketServer server (row.tls);
        qw::WebSocket socket;
        juce::StringArray losses;
        socket.onLost = [&losses] (const juce::String& r) { losses.add (r); };
        socket.open (server.url());
        socket.sendText ("must not leave");
        ASSERT_TRUE (qw::test::pumpUntil ([&losses] { return ! losses.isEmpty(); }, 10000));
        EXPECT_EQ (losses, juce::StringArray ("the server's certificate was not accepted"));
        EXPECT_EQ (server.state().handshakes, 0);
        EXPECT_TRUE (server.state().received.empty());
        EXPECT_TRUE (qw::DetachedThreads::waitForAll (5000));
    }
}

} // namespace

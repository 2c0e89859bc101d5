// qw::WebSocket against the scripted network layer: addresses, every failure row, queueing before
// the upgrade, fragments and the message limit, and the silence of close, re-open and destruction.

#include "platform/DetachedThreads.h"
#include "relay/WebSocket.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeWinHttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using qw::WinHttp;
using qw::test::FakeWinHttp;
using BufferType = WinHttp::BufferType;

// Runs a socket on a scripted network layer and records in lists whatever its callbacks report.
// Tests pump the message loop before reading the lists, and compare whole lists, so that a
// duplicate report fails as surely as a missing one.
class WebSocketFakeTest : public ::testing::Test
{
protected:
    void SetUp() override { makeSocket(); }

    void makeSocket()
    {
        socket = std::make_unique<qw::WebSocket> (fake);
        socket->onText = [this] (const juce::String& t) { texts.add (t); };
        socket->onBinary = [this] (const juce::MemoryBlock& b) { binaries.push_back (b); };
        socket->onLost = [this] (const juce::String& r) { losses.add (r); };
    }

    void TearDown() override
    {
        // The socket goes first: a connection still waiting in a receive would keep its threads
        // alive and the wait below would run out.
        socket.reset();
        // Every thread of every connection ends by itself once the socket is gone, and every
        // handle it opened is closed.
        EXPECT_TRUE (qw::DetachedThreads::waitForAll (5000));
        EXPECT_EQ (fake.openHandles(), 0);
    }

    // Returns at the first loss. A test that must prove there is no second one pumps a little
    // longer before it compares the list.
    bool waitForLoss() { return qw::test::pumpUntil ([this] { return ! losses.isEmpty(); }); }

    // Declared before the socket, so it is destroyed after it; the layer handed to the socket
    // outlives its user.
    FakeWinHttp fake;
    std::unique_ptr<qw::WebSocket> socket;
    juce::StringArray texts, losses;
    std::vector<juce::MemoryBlock> binaries;
};

// One address and what the layer should be given for it. Where the address names no port, the row
// holds the scheme's default, 80 for ws and 443 for wss.
struct AddressRow
{
    const char* url;
    const char* host;
    int port;
    const char* path;
    bool secure;
};

TEST_F (WebSocketFakeTest, GoodAddressesReachTheLayerAsHostPortPathAndScheme)
{
    // The scheme matches in either case while the host keeps its spelling, and a missing path
    // becomes "/". The port is read leniently: " 81x" gives 81. 65535 is the highest port there
    // is.
    const AddressRow rows[] = {
        { "ws://relay.example", "relay.example", 80, "/", false },
        { "wss://relay.example:8443/v1/socket?room=a&b=2", "relay.example", 8443, "/v1/socket?room=a&b=2", true },
        { "WSS://Relay.Example/x", "Relay.Example", 443, "/x", true },
        { "wss://relay.example", "relay.example", 443, "/", true },
        { "ws://h: 81x/p", "h", 81, "/p", false },
        { "ws://10.0.0.1:65535/", "10.0.0.1", 65535, "/", false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.url);
        // The fake keeps the targets of earlier rows too, so the count before the open is the
        // index of the new one.
        const auto index = fake.targets().size();
        // This count also runs on across rows. Once it grows, the new connection has finished its
        // upgrade and asked for a message, so the fields checked below are settled.
        const auto receivesBefore = fake.receiveCalls();
        socket->open (row.url);
        EXPECT_TRUE (socket->isOpen());
        ASSERT_TRUE (fake.waitFor ([=] (FakeWinHttp& f) { return f.receiveCalls() > receivesBefore; }));
        const auto target = fake.targets().at (index);
        EXPECT_EQ (target.host, row.host);
        EXPECT_EQ (target.port, row.port);
        EXPECT_EQ (target.path, row.path);
        EXPECT_EQ (target.secure, row.secure);
        EXPECT_EQ (target.agent, "Quenwick");
        EXPECT_EQ (target.verb, "GET");
        // The handshake's time-outs, 10 s each in milliseconds. They must not carry over to the
        // upgraded connection, which the zeros below check.
        EXPECT_EQ (target.timeouts, (std::vector<int> { 10000, 10000, 10000, 10000 }));
        EXPECT_TRUE (target.upgradeAsked);
        // Zero stands for no time-out, so a server that stays quiet does not lose the connection.
        EXPECT_EQ (target.receiveTimeout, 0);
        EXPECT_EQ (target.socketReceiveTimeout, 0) << "set before the upgrade, where the socket takes it from";
        socket->close();
        // Without this wait the old reader could still raise the receive count and satisfy the
        // next row's wait too early.
        ASSERT_TRUE (qw::DetachedThreads::waitForAll (5000));
    }
    qw::test::pumpFor (20);
    EXPECT_TRUE (losses.isEmpty());
}

TEST_F (WebSocketFakeTest, BadAddressesAreReportedWithoutTouchingTheNetwork)
{
    // In order: a wrong scheme, no scheme, no host, a port without a host, then ports that are
    // zero, above 65535, not a number and negative.
    const char* urls[] = { "http://relay.example/", "relay.example", "wss://", "wss://:443/x", "wss://h:0/",
                           "wss://h:70000/", "wss://h:abc/", "ws://h:-80/" };
    for (const auto* url : urls)
    {
        SCOPED_TRACE (url);
        losses.clear();
        socket->open (url);
        // The socket already counts as closed when open returns, so the send is refused rather
        // than queued for a connection that will never exist.
        EXPECT_FALSE (socket->isOpen());
        EXPECT_FALSE (socket->sendText ("hello"));
        EXPECT_EQ (socket->pendingSends(), 0);
        ASSERT_TRUE (waitForLoss());
        qw::test::pumpFor (10);
        EXPECT_EQ (losses, juce::StringArray ("bad address: " + juce::String (url)));
    }
    EXPECT_TRUE (fake.targets().empty());
}

FakeWinHttp::Receipt text (std::string s) { return { WinHttp::errorNone, BufferType::utf8Message, std::move (s) }; }
// Also builds final messages and close frames, since the caller picks the type.
FakeWinHttp::Receipt fragment (BufferType type, std::string s) { return { WinHttp::errorNone, type, std::move (s) }; }
// The error code is what matters here; the buffer type and empty bytes just fill the receipt.
FakeWinHttp::Receipt failure (std::uint32_t code) { return { code, BufferType::binaryMessage, {} }; }

struct FailureRow
{
    const char* name;
    FakeWinHttp::Script script;
    const char* reason;
};

// Fails one handshake step. The default code is one that has a text of its own, "cannot connect".
FakeWinHttp::Script failingAt (FakeWinHttp::Step step, std::uint32_t code = WinHttp::errorCannotConnect)
{
    FakeWinHttp::Script s;
    s.failAt = step;
    s.failCode = code;
    return s;
}

TEST_F (WebSocketFakeTest, EveryFailureEndsTheConnectionOnceWithItsReason)
{
    using Step = FakeWinHttp::Step;
    std::vector<FailureRow> rows;
    for (auto step : { Step::open, Step::connect, Step::openRequest, Step::upgradeOption, Step::sendRequest,
                       Step::receiveResponse, Step::completeUpgrade })
        rows.push_back ({ "step fails", failingAt (step), "cannot connect" });
    // A code without its own text is reported by number, so 4242 becomes "network error 4242".
    rows.push_back ({ "code without a text", failingAt (Step::sendRequest, 4242), "network error 4242" });
    {
        // Each row copies the script, so changing it afterwards leaves the rows already added as
        // they were.
        FakeWinHttp::Script s;
        // Even a success status is a refusal here, because a WebSocket upgrade is accepted with
        // 101.
        s.status = 200;
        rows.push_back ({ "status 200", s, "the server refused the connection (HTTP 200)" });
        s.status = 403;
        rows.push_back ({ "status 403", s, "the server refused the connection (HTTP 403)" });
        // The script still says 403, but a status that cannot be read is reported as 0.
        s.statusQueryFails = true;
        rows.push_back ({ "status unreadable", s, "the server refused the connection (HTTP 0)" });
    }
    {
        FakeWinHttp::Script s;
        s.receipts = { failure (WinHttp::errorConnectionLost) };
        rows.push_back ({ "receive error", s, "network error 12030" });
        s.receipts = { fragment (BufferType::close, {}) };
        rows.push_back ({ "server close", s, "the connection was closed" });
        // The half message must vanish with the connection; the check below that no binary arrived
        // covers it.
        s.receipts = { fragment (BufferType::binaryFragment, "half"), fragment (BufferType::close, {}) };
        rows.push_back ({ "close mid-message", s, "the connection was closed" });
    }
    {
        FakeWinHttp::Script s;
        // This fails when something is sent, so the row depends on the "hello" sent in the loop
        // below.
        s.sendError = WinHttp::errorCannotConnect;
        rows.push_back ({ "send error", s, "cannot connect" });
    }

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        losses.clear();
        fake.addScript (row.script);
        socket->open ("ws://127.0.0.1:9/relay");
        socket->sendText ("hello"); // false when the connection has already failed
        ASSERT_TRUE (waitForLoss());
        EXPECT_FALSE (socket->isOpen());
        EXPECT_FALSE (socket->sendText ("after"));
        // Reader and writer may both notice a failure. Once their threads have ended and the loop
        // has been pumped, a second report would be in the list.
        ASSERT_TRUE (qw::DetachedThreads::waitForAll (5000));
        qw::test::pumpFor (20);
        EXPECT_EQ (losses, juce::StringArray (row.reason));
        EXPECT_TRUE (texts.isEmpty());
        EXPECT_TRUE (binaries.empty());
        // The socket still exists here, so it is the loss itself, not destruction, that has closed
        // the handles.
        EXPECT_EQ (fake.openHandles(), 0);
    }
}

TEST_F (WebSocketFakeTest, ReceiveTimeOutsAreRetriedWithoutEndingTheConnection)
{
    FakeWinHttp::Script s;
    // Enough time-outs in a row to show that retries are not cut off after a few.
    for (int i = 0; i < 200; ++i)
        s.receipts.push_back (failure (WinHttp::errorTimeout));
    s.receipts.push_back (text ("after the storm"));
    fake.addScript (s);
    socket->open ("ws://127.0.0.1:9/");
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! texts.isEmpty(); }));
    EXPECT_EQ (texts, juce::StringArray ("after the storm"));
    EXPECT_TRUE (losses.isEmpty());
    EXPECT_TRUE (socket->isOpen());
}

// Builds one binary message of the given size as receipts of at most 65536 bytes and leaves the
// joined bytes in whole. A total of 65537 gives a fragment of 65536 bytes and a final message of 1
// byte; a total of 0 gives no receipts.
std::vector<FakeWinHttp::Receipt> binaryInFragments (size_t total, std::string& whole)
{
    std::vector<FakeWinHttp::Receipt> out;
    whole.clear();
    for (size_t done = 0; done < total;)
    {
        const auto n = std::min<size_t> (65536, total - done);
        std::string part (n, '\0');
        // The pattern repeats every 251 bytes, which does not divide 65536, so swapped fragments
        // show up: byte 0 is 0, while byte 65536, the first of the second piece, is 175.
        for (size_t i = 0; i < n; ++i)
            part[i] = static_cast<char> ((done + i) * 7 % 251);
        whole += part;
        // Advanced after the bytes are filled, which need the old offset, and before the type is
        // chosen, which tests whether this piece was the last.
        done += n;
        out.push_back (fragment (done == total ? BufferType::binaryMessage : BufferType::binaryFragment, part));
    }
    return out;
}

TEST_F (WebSocketFakeTest, FragmentsAreJoinedUpToTheMessageLimit)
{
    std::string whole;
    FakeWinHttp::Script s;
    s.receipts = binaryInFragments (qw::WebSocket::maxMessageBytes, whole);
    // The cut falls inside the two-byte "ü" (c3 bc), so the text comes out right only if the
    // fragments are joined before they are decoded.
    s.receipts.push_back (fragment (BufferType::utf8Fragment, "Gr\xc3"));
    s.receipts.push_back (fragment (BufferType::utf8Message, "\xbc\xc3\x9f" "e"));
    fake.addScript (s);
    socket->open ("ws://127.0.0.1:9/");
    // The text was scripted after the binary message, so its arrival means the binary one has been
    // delivered too.
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! texts.isEmpty(); }));
    ASSERT_EQ (binaries.size(), 1u);
    EXPECT_EQ (binaries[0].getSize(), qw::WebSocket::maxMessageBytes);
    EXPECT_TRUE (binaries[0].matches (whole.data(), whole.size()));
    EXPECT_EQ (texts, juce::StringArray (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e")));
    EXPECT_TRUE (losses.isEmpty());
}

TEST_F (WebSocketFakeTest, OneByteOverTheLimitEndsTheConnection)
{
    std::string whole;
    FakeWinHttp::Script s;
    s.receipts = binaryInFragments (qw::WebSocket::maxMessageBytes + 1, whole);
    fake.addScript (s);
    socket->open ("ws://127.0.0.1:9/");
    ASSERT_TRUE (waitForLoss());
    // Leaves time for a second loss, or for the oversized message itself, to turn up.
    qw::test::pumpFor (20);
    EXPECT_EQ (losses, juce::StringArray ("a message was too big"));
    EXPECT_TRUE (binaries.empty());
}

TEST_F (WebSocketFakeTest, MessagesQueuedBeforeTheUpgradeGoOutAfterItInOrder)
{
    FakeWinHttp::Script s;
    // Holding the response keeps the handshake unfinished, so the three sends have to queue and
    // the count of 3 below does not depend on timing.
    s.holdResponse = true;
    fake.addScript (s);
    socket->open ("ws://127.0.0.1:9/");
    EXPECT_TRUE (socket->sendText ("hello"));
    EXPECT_TRUE (socket->sendBinary (juce::MemoryBlock ("\x01\x02", 2)));
    EXPECT_TRUE (socket->sendText ("later"));
    EXPECT_EQ (socket->pendingSends(), 3);
    EXPECT_TRUE (fake.sent().empty());
    fake.releaseResponses();
    ASSERT_TRUE (fake.waitFor ([] (FakeWinHttp& f) { return f.sent().size() == 3; }));
    const auto sent = fake.sent();
    EXPECT_EQ (sent[0].bytes, "hello");
    EXPECT_EQ (sent[0].type, BufferType::utf8Message);
    EXPECT_EQ (sent[1].bytes, std::string ("\x01\x02", 2));
    EXPECT_EQ (sent[1].type, BufferType::binaryMessage);
    EXPECT_EQ (sent[2].bytes, "later");
    // The fake can record the last send a moment before the socket lowers its count, so this is
    // waited for, not checked at once.
    ASSERT_TRUE (fake.waitFor ([this] (FakeWinHttp&) { return socket->pendingSends() == 0; }));
}

TEST_F (WebSocketFakeTest, CloseDropsEventsThatHadAlreadyArrived)
{
    FakeWinHttp::Script s;
    s.receipts = { text ("early"), fragment (BufferType::binaryMessage, "bytes"), failure (WinHttp::errorConnectionLost) };
    s.holdResponse = false;
    fake.addScript (s);
    socket->open ("ws://127.0.0.1:9/");
    // The reader has taken all three results (posted two messages and a loss) before the message
    // loop runs; close must drop them all.
    ASSERT_TRUE (fake.waitFor ([] (FakeWinHttp& f) { return f.receiveCalls() >= 3; }));
    socket->close();
    EXPECT_FALSE (socket->isOpen());
    EXPECT_FALSE (socket->sendText ("after close"));
    EXPECT_EQ (socket->pendingSends(), 0);
    ASSERT_TRUE (qw::DetachedThreads::waitForAll (5000));
    qw::test::pumpFor (50);
    EXPECT_TRUE (texts.isEmpty());
    EXPECT_TRUE (binaries.empty());
    EXPECT_TRUE (losses.isEmpty());
}

TEST_F (WebSocketFakeTest, ASecondOpenEndsTheFirstConnectionSilently)
{
    FakeWinHttp::Script first;
    first.receipts = { text ("from the first") };
    FakeWinHttp::Script second;
    second.receipts = { text ("from the second") };
    fake.addScript (first);
    fake.addScript (second);
    socket->open ("ws://127.0.0.1:9/one");
    // A second receive call means the first text has been taken but, with the loop not yet pumped,
    // not delivered. The next open must discard it.
    ASSERT_TRUE (fake.waitFor ([] (FakeWinHttp& f) { return f.receiveCalls() >= 2; }));
    socket->open ("ws://127.0.0.1:9/two");
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! texts.isEmpty(); }));
    qw::test::pumpFor (30);
    EXPECT_EQ (texts, juce::StringArray ("from the second"));
    EXPECT_TRUE (losses.isEmpty());
    EXPECT_TRUE (socket->isOpen());
}

TEST_F (WebSocketFakeTest, NothingIsDeliveredOnceTheSocketIsDestroyed)
{
    FakeWinHttp::Script s;
    s.receipts = { text ("late"), failure (WinHttp::errorConnectionLost) };
    fake.addScript (s);
    socket->open ("ws://127.0.0.1:9/");
    ASSERT_TRUE (fake.waitFor ([] (FakeWinHttp& f) { return f.receiveCalls() >= 2; }));
    // The callbacks write to the fixture, which is still alive, so a late delivery would be seen
    // in the lists.
    socket.reset();
    ASSERT_TRUE (qw::DetachedThreads::waitForAll (5000));
    qw::test::pumpFor (50);
    EXPECT_TRUE (texts.isEmpty());
    EXPECT_TRUE (losses.isEmpty());
}

// A connection that fails at once while the owner opens the next one: the old loss must never
// mark the new connection inactive. The spin before the second open walks the race window.
TEST_F (WebSocketFakeTest, ALossRacingANewOpenLeavesTheNewConnectionOpen)
{
    FakeWinHttp::Script failing;
    failing.receipts = { failure (WinHttp::errorConnectionLost) };
    // Tied to the path, so one script serves the repeated opens of "/a" while "/b" stays healthy.
    fake.addScriptForPath ("/a", failing);
    for (int round = 0; round < 150; ++round)
    {
        SCOPED_TRACE (round);
        // From the second round on, this also replaces the "/b" connection of the round before.
        socket->open ("ws://127.0.0.1:9/a");
        // Waits 0 to 59 microseconds, going through the range two and a half times in 150 rounds;
        // round 75 waits 15.
        const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds (round % 60);
        while (std::chrono::steady_clock::now() < spinUntil)
            std::this_thread::yield();
        socket->open ("ws://127.0.0.1:9/b");
        // Only the second connection's two threads are left once the first's loss has run.
        ASSERT_TRUE (fake.waitFor ([] (FakeWinHttp&) { return qw::DetachedThreads::running() <= 2; }));
        EXPECT_TRUE (socket->isOpen());
        // The send checks that the connection still takes messages, beyond what isOpen says.
        EXPECT_TRUE (socket->sendText ("still open"));
    }
}

} // namespace

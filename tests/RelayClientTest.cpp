/*
 * Feeds a relay client with the JSON texts and binary messages a relay might send, and compares
 * the exact order of its callbacks and its connection flags with what is expected. Most tests
 * share a fixture that records the addresses to open and passes texts straight to the handler, so
 * no network is involved; one test repeats the dropped texts over a local WebSocket server.
 * Acceptance, peer and move state carry over from one message to the next, so tables that share a
 * client reconnect before each case. The static helpers that build texts, judge moves and convert
 * numbers are checked through tables of their own.
 */
#include "platform/DetachedThreads.h"
#include "relay/RelayClient.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeWebSocketServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qw
{
namespace
{
    // The scheme matters to the move tests, where an address starting with wss may not be left for
    // a plain ws one. Its host is also what a udp message without an ip falls back to.
    const char* const relayAddress = "wss://127.0.0.1:9/relay";

    /** A relay client whose callbacks write what they were given into one log, and whose socket
        is never opened: the addresses it would open are kept instead. */
    struct RelayClientFixture : public ::testing::Test
    {
        // The override has to be in place before the connect at the end of this constructor, or
        // that call would open a real socket. Flags are logged as 0 or 1 so that a line can be
        // compared as plain text.
        RelayClientFixture()
        {
            client.openOverride = [this] (const juce::String& address) { opened.push_back (address.toStdString()); };
            client.onConnected = [this] { log.push_back ("connected"); };
            client.onPeer = [this] (bool present) { log.push_back ("peer " + std::to_string (present)); };
            client.onBinary = [this] (const juce::MemoryBlock& m) { log.push_back ("binary " + hex (m)); };
            // The closing digit tells who reported the error: 1 for an error message from the
            // relay, 0 for one the client raised itself, such as a lost connection.
            client.onError = [this] (const juce::String& text, bool fromRelay)
            { log.push_back ("error " + text.toStdString() + " " + std::to_string (fromRelay)); };
            // The bars keep empty parts visible: a voice message without usable details is logged
            // as "voice ||".
            client.onVoice = [this] (const juce::String& url, const juce::String& producer, const juce::String& artist)
            { log.push_back ("voice " + (url + "|" + producer + "|" + artist).toStdString()); };
            client.onHours = [this] (int seconds, bool counting)
            { log.push_back ("hours " + std::to_string (seconds) + " " + std::to_string (counting)); };
            client.onUdp = [this] (const juce::String& host, int port, const juce::MemoryBlock& id)
            { log.push_back ("udp " + host.toStdString() + " " + std::to_string (port) + " " + hex (id)); };
            client.onUdpPeer = [this] (bool on) { log.push_back ("udpPeer " + std::to_string (on)); };
            client.onUdpDirect = [this] (const juce::MemoryBlock& key, const std::vector<std::pair<juce::String, int>>& to)
            {
                std::string line = "direct " + hex (key) + " [";
                for (const auto& c : to)
                    line += c.first.toStdString() + ":" + std::to_string (c.second) + ",";
                log.push_back (line + "]");
            };

            // Each test thus starts with a client that has connected but is not yet accepted, and
            // with one address already in opened.
            client.connectToRelay (relayAddress, "abcd-efgh", "account-token");
        }

        // Group size 0 gives the hex digits without spaces, as in 4941535200.
        static std::string hex (const juce::MemoryBlock& m) { return juce::String::toHexString (m.getData(), (int) m.getSize(), 0).toStdString(); }

        // Enters at the text handler, after the point where raw bytes are checked;
        // handleMessageBytes has its own test for those.
        void feed (const std::string& text) { client.handleMessage (juce::String::fromUTF8 (text.data(), (int) text.size())); }

        RelayClient client { "producer" };
        std::vector<std::string> log;
        std::vector<std::string> opened;
    };

    using Log = std::vector<std::string>;
} // namespace

// One message can hold several keys, and the table fixes which wins. An error hides an ok beside
// it, and voice hides hours, while "ok": false doesn't stop the hours beside it from being
// reported. Texts that are not a JSON object, unknown keys and nesting 40 levels deep yield no
// callback, the last even though it says "ok": true.
TEST_F (RelayClientFixture, EachRelayMessageBecomesItsCallback)
{
    struct Case
    {
        std::string text;
        // The order counts as well as the content: with "ok" and "udp" in one message the udp line
        // comes before "connected", and the peer line after it.
        Log events;
        // The two flags as they stand after the message. The first follows acceptance, yet the
        // second can be true without it, as {"peer": true} shows.
        bool connected;
        bool peer;
    };

    const Case cases[] = {
        { R"({"ok": true})", { "connected" }, true, false },
        { R"({"ok": true, "peer": true})", { "connected", "peer 1" }, true, true },
        { R"({"ok": true, "peer": null})", { "connected" }, true, false },
        { R"({"ok": false})", {}, false, false },
        { R"({"ok": null})", {}, false, false },
        { R"({"ok": false, "hours": {"seconds_left": 120, "counting": true}})", { "hours 120 1" }, false, false },
        { R"({"error": "sign in", "ok": true})", { "error sign in 1" }, false, false },
        { R"({"error": null})", { "error  1" }, false, false },
        { R"({"voice": {"url": "wss://v", "producer": "p", "artist": "a"}, "hours": {"seconds_left": 5}})",
          { "voice wss://v|p|a" }, false, false },
        { R"({"voice_error": true})", { "voice ||" }, false, false },
        { R"({"voice": null})", { "voice ||" }, false, false },
        { R"({"voice": {"url": {"nested": 1}, "producer": [1], "artist": 7}})", { "voice ||7" }, false, false },
        { R"({"hours": {"seconds_left": 3600.7, "counting": false}})", { "hours 3600 0" }, false, false },
        { R"({"hours": {"seconds_left": 1e20, "counting": true}})", { "hours 2147483647 1" }, false, false },
        { R"({"hours": {"seconds_left": -1e20}})", { "hours -2147483648 0" }, false, false },
        { R"({"hours": {"seconds_left": 1e400}})", { "hours 0 0" }, false, false },
        { R"({"hours": null})", { "hours 0 0" }, false, false },
        { R"({"ok": true, "udp": {"id": "0011223344556677", "ip": "203.0.113.5", "port": 4000}})",
          { "udp 203.0.113.5 4000 0011223344556677", "connected" }, true, false },
        { R"({"ok": true, "udp": {"id": "0011223344556677", "ip": "", "port": 4000}})",
          { "udp 127.0.0.1 4000 0011223344556677", "connected" }, true, false },
        { R"({"ok": true, "udp": {"id": "ab", "port": 65535}})", { "udp 127.0.0.1 65535 ab", "connected" }, true, false },
        { R"({"ok": true, "udp": {"id": "ab", "ip": "h", "port": 65536}})", { "udp h 0 ab", "connected" }, true, false },
        { R"({"ok": true, "udp": {"id": "ab", "ip": "h", "port": -1}})", { "udp h 0 ab", "connected" }, true, false },
        { R"({"ok": true, "udp": {"id": "ab", "ip": "h", "port": 1e400}})", { "udp h 0 ab", "connected" }, true, false },
        { R"({"ok": true, "udp": "not an object"})", { "connected" }, true, false },
        { R"({"udp_direct": {"key": "a1b2", "to": [["192.0.2.1", 5000], ["x"], ["a", 1, 2], "str", 7, ["192.0.2.2", 99999]]}})",
          { "direct a1b2 [192.0.2.1:5000,192.0.2.2:0,]" }, false, false },
        { R"({"udp_direct": {"key": "a1b2", "to": []}})", { "direct a1b2 []" }, false, false },
        { R"({"udp_direct": null})", { "direct  []" }, false, false },
        { R"({"udp_peer": true})", { "udpPeer 1" }, false, false },
        { R"({"udp_peer": null})", { "udpPeer 0" }, false, false },
        { R"({"peer": true})", { "peer 1" }, false, true },
        { R"({"peer": false})", { "peer 0" }, false, false },
        { R"({"move": null, "ok": true})", { "error Connection lost 0" }, false, false },
        { "not json", {}, false, false },
        { "[1, 2]", {}, false, false },
        { R"("ok")", {}, false, false },
        { "{}", {}, false, false },
        { R"({"unknown": 1})", {}, false, false },
        { "", {}, false, false },
        { R"({"ok": true, "deep": )" + std::string (40, '[') + std::string (40, ']') + "}", {}, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        log.clear();
        // Puts the shared client back to unaccepted and without a peer; otherwise the flags of one
        // case would leak into the next. It comes after the clear, so a callback fired by
        // connecting itself would fail the case.
        client.connect (relayAddress, {});
        feed (c.text);
        EXPECT_EQ (log, c.events);
        EXPECT_EQ (client.connected.load(), c.connected);
        EXPECT_EQ (client.peer.load(), c.peer);
    }
}

TEST_F (RelayClientFixture, MoveWhileAcceptedFollowsTheTicketAndSuppressesTheSecondAcceptance)
{
    feed (R"({"ok": true, "peer": true})");
    log.clear();

    feed (R"({"move": {"url": "wss://localhost:9/moved", "ticket": "t1"}})");
    // The move shows up only as the peer going away: there is no error, and nothing tells the
    // listener that the connection changed, although connected is false until the new relay
    // accepts.
    EXPECT_EQ (log, (Log { "peer 0" }));
    EXPECT_TRUE (client.moved);
    EXPECT_FALSE (client.connected.load());
    EXPECT_EQ (opened.back(), "wss://localhost:9/moved");

    log.clear();
    feed (R"({"ok": true, "peer": true, "udp": {"id": "01", "port": 7}})");
    // The second acceptance brings no "connected", as the listener was never told of a loss, but
    // the peer is announced again. The udp message has no ip, so its host is taken from the new
    // address: localhost, not 127.0.0.1.
    EXPECT_EQ (log, (Log { "udp localhost 7 01", "peer 1" }));
}

TEST_F (RelayClientFixture, MoveBeforeTheFirstAcceptanceStillReportsIt)
{
    feed (R"({"move": {"url": "wss://localhost:9/moved", "ticket": "t1"}})");
    // moved is set only when an accepted connection moves. Here the listener hasn't heard
    // "connected" yet, so the acceptance that follows must be reported and not suppressed.
    EXPECT_FALSE (client.moved);
    feed (R"({"ok": true})");
    EXPECT_EQ (log, (Log { "connected" }));
}

// A refused move isn't ignored: the client gives up the connection and reports it with 0 as its
// own error, keeping its old address and clearing both flags.
TEST_F (RelayClientFixture, UnsafeMoveIsALostConnection)
{
    struct Case
    {
        const char* from;
        const char* text;
    };

    // The first two have no usable ticket, the next two leave wss for another scheme, and the
    // fifth has no address. The last starts from plain ws, where http is still refused because it
    // isn't a WebSocket scheme.
    const Case cases[] = {
        { "wss://127.0.0.1:9/relay", R"({"move": {"url": "wss://localhost:9/moved"}})" },
        { "wss://127.0.0.1:9/relay", R"({"move": {"url": "wss://localhost:9/moved", "ticket": ""}})" },
        { "wss://127.0.0.1:9/relay", R"({"move": {"url": "ws://localhost:9/moved", "ticket": "t1"}})" },
        { "wss://127.0.0.1:9/relay", R"({"move": {"url": "https://localhost:9/moved", "ticket": "t1"}})" },
        { "wss://127.0.0.1:9/relay", R"({"move": {"ticket": "t1"}})" },
        { "ws://127.0.0.1:9/relay", R"({"move": {"url": "http://localhost:9/moved", "ticket": "t1"}})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        client.connect (c.from, {});
        feed (R"({"ok": true, "peer": true})");
        log.clear();
        // connect has just recorded its own address here, so the list is emptied to let the check
        // below show that the move opened nothing.
        opened.clear();

        feed (c.text);
        EXPECT_EQ (log, (Log { "error Connection lost 0" }));
        EXPECT_TRUE (opened.empty());
        EXPECT_EQ (client.url.toStdString(), c.from);
        EXPECT_FALSE (client.connected.load());
        EXPECT_FALSE (client.peer.load());
    }
}

TEST (RelayClientMoves, OnlyTicketedMovesThatKeepTheirSecurityAreFollowed)
{
    struct Case
    {
        const char* from;
        const char* to;
        const char* ticket;
        bool allowed;
    };

    // The scheme is compared without regard to case, and going from ws up to wss is allowed while
    // the way down is not. A missing ticket or address refuses the move even when the schemes
    // match.
    const Case cases[] = {
        { "wss://a/", "wss://b/", "t", true },
        { "wss://a/", "WSS://b/", "t", true },
        { "ws://a/", "ws://b/", "t", true },
        { "ws://a/", "wss://b/", "t", true },
        { "wss://a/", "ws://b/", "t", false },
        { "wss://a/", "wss://b/", "", false },
        { "wss://a/", "", "t", false },
        { "ws://a/", "http://b/", "t", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (RelayClient::moveAllowed (c.from, c.to, c.ticket), c.allowed) << c.from << " -> " << c.to;
}

TEST_F (RelayClientFixture, BinaryMessagesPassOnlyWhileAccepted)
{
    // The length is given explicitly so that the final zero byte belongs to the message; the log
    // has to show it as the last 00.
    const juce::MemoryBlock message ("\x49\x41\x53\x52\x00", 5);

    // Four of these messages are sent, and only the one between acceptance and error may reach the
    // log. This one comes before acceptance, the third after the relay's error and the fourth
    // after the connection was lost.
    client.socket.onBinary (message);
    feed (R"({"ok": true})");
    client.socket.onBinary (message);
    feed (R"({"error": "out of hours"})");
    client.socket.onBinary (message);
    client.connect (relayAddress, {});
    feed (R"({"ok": true})");
    // The reason given by the socket isn't passed on; the listener gets the fixed text "Connection
    // lost" instead.
    client.socket.onLost ("the connection was closed");
    client.socket.onBinary (message);

    EXPECT_EQ (log, (Log { "connected", "binary 4941535200", "error out of hours 1", "connected",
                           "error Connection lost 0" }));
}

// Goes through the socket's own callback rather than the handler, which proves that the client has
// joined the two. The peer message is acted on although no acceptance came first.
TEST_F (RelayClientFixture, SocketTextsReachTheHandler)
{
    client.socket.onText (R"({"peer": true})");
    EXPECT_EQ (log, (Log { "peer 1" }));
    EXPECT_TRUE (client.peer.load());
}

TEST_F (RelayClientFixture, InvalidUtf8TextsAreDropped)
{
    // In turn: a byte that never occurs in UTF-8, an overlong form of a slash, a zero byte between
    // two objects, and an encoded surrogate. The third needs its length because a plain C string
    // would end at the zero; 28 is 14 bytes, the zero, 12 bytes and the literal's own closing
    // zero.
    const std::string cases[] = {
        "{\"error\": \"\xff\"}",
        "{\"error\": \"\xc0\xaf\"}",
        std::string ("{\"error\": \"x\"}\0{\"ok\": true}", 28),
        "{\"error\": \"\xed\xa0\x80\"}",
    };

    for (const auto& text : cases)
        client.handleMessageBytes (text.data(), text.size());
    EXPECT_TRUE (log.empty());

    // The counterpart to the cases above: a correct two-byte character gets through unchanged, so
    // the drops are due to the bytes and not to the way in.
    const std::string valid = "{\"error\": \"caf\xc3\xa9\"}";
    client.handleMessageBytes (valid.data(), valid.size());
    EXPECT_EQ (log, (Log { "error caf\xc3\xa9 1" }));
}

// The same texts over a real connection: what the relay writes is what the client acts on or drops.
TEST (RelayClientOverTheSocket, TextsWithAZeroByteOrInvalidUtf8AreNotActedOn)
{
    test::FakeWebSocketServer server;
    Log log;
    {
        // The client has its own block so that it is gone before the wait for detached threads
        // below, while the server and the log it writes to are still there.
        RelayClient client ("producer");
        client.onConnected = [&log] { log.push_back ("connected"); };
        client.onPeer = [&log] (bool present) { log.push_back ("peer " + std::to_string (present)); };
        client.onError = [&log] (const juce::String& text, bool fromRelay)
        { log.push_back ("error " + text.toStdString() + " " + std::to_string (fromRelay)); };
        client.connectToRelay (server.url(), "abcd-efgh", "account-token");
        // The server answers only after it has received something, so the texts below meet a
        // connection that is fully open.
        ASSERT_TRUE (server.waitFor ([] (const auto& s) { return ! s.received.empty(); })) << "the hello arrived";

        server.sendText (R"({"ok": true})");
        server.sendText (std::string ("{\"error\": \"x\"}\0{\"ok\": true}", 28));
        server.sendRawText ("{\"error\": \"\xff\"}");
        server.sendRawText ("{\"error\": \"\xed\xa0\x80\"}");
        // Serves as an end mark. Messages on one connection arrive in order, so once this one is
        // logged the three bad texts before it have already been through the client.
        server.sendText (R"({"peer": true})");
        ASSERT_TRUE (test::pumpUntil ([&log] { return log.size() >= 2; }));
        // A little more time, so that a stray late callback would still land in the log before it
        // is compared.
        test::pumpFor (30);
        EXPECT_EQ (log, (Log { "connected", "peer 1" }));
        EXPECT_TRUE (client.connected.load());
        // A bad text is dropped on its own and doesn't cost the connection.
        EXPECT_TRUE (client.socket.isOpen());
    }
    EXPECT_TRUE (DetachedThreads::waitForAll (5000));
}

// Calling an empty std::function throws, so the client has to check each callback before use, and
// the flags must change whether or not anyone listens.
TEST (RelayClientCallbacks, UnsetCallbacksStillChangeState)
{
    RelayClient client ("producer");
    client.openOverride = [] (const juce::String&) {};
    client.connect (relayAddress, {});

    // Carries udp as well as ok, so two unset callbacks are passed in one message.
    client.handleMessage (R"({"ok": true, "udp": {"id": "01", "port": 1}})");
    EXPECT_TRUE (client.connected.load());
    client.handleMessage (R"({"peer": true})");
    EXPECT_TRUE (client.peer.load());
    client.handleMessage (R"({"error": "x"})");
    EXPECT_FALSE (client.connected.load());
    EXPECT_FALSE (client.peer.load());
}

TEST (RelayClientTexts, HelloCarriesTicketOrTokenOrNeither)
{
    struct Case
    {
        const char* token;
        const char* ticket;
        const char* text;
    };

    // A ticket takes the place of the token: with both given, only the ticket is sent, and with
    // neither the key is left out rather than sent empty. The comparison is by text, so key order
    // and spacing count, and the last case shows a quote in a token being escaped.
    const Case cases[] = {
        { "tok", "", R"({"role": "producer", "room": "ABCDEFGH", "moves": true, "token": "tok"})" },
        { "tok", "t1", R"({"role": "producer", "room": "ABCDEFGH", "moves": true, "ticket": "t1"})" },
        { "", "", R"({"role": "producer", "room": "ABCDEFGH", "moves": true})" },
        { "a\"b", "", R"({"role": "producer", "room": "ABCDEFGH", "moves": true, "token": "a\"b"})" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (RelayClient::makeHelloText ("producer", "ABCDEFGH", c.token, c.ticket).toStdString(), c.text);
}

TEST (RelayClientTexts, ClientMessagesAreOneLine)
{
    EXPECT_EQ (RelayClient::makeUdpLocalText ("192.168.1.20", 50000).toStdString(), R"({"udp_local": ["192.168.1.20", 50000]})");
    // A port above 65535 is sent as 0 and not cut down to 16 bits, which would have turned 70000
    // into the plausible 4464.
    EXPECT_EQ (RelayClient::makeUdpLocalText ("10.0.0.2", 70000).toStdString(), R"({"udp_local": ["10.0.0.2", 0]})");
    EXPECT_EQ (RelayClient::makeFlagText ("voice").toStdString(), R"({"voice": true})");
    EXPECT_EQ (RelayClient::makeFlagText ("end").toStdString(), R"({"end": true})");
}

TEST_F (RelayClientFixture, ConnectToRelayUsesTheNormalisedCodeAndResetsTheMove)
{
    // Takes the client through a real move first, since otherwise moved would be false anyway and
    // the reset below would prove nothing.
    feed (R"({"ok": true})");
    feed (R"({"move": {"url": "wss://localhost:9/moved", "ticket": "t1"}})");
    ASSERT_TRUE (client.moved);

    client.connectToRelay (relayAddress, "wxyz-2345", "other-token");
    // The code loses its hyphen and becomes upper case, so "wxyz-2345" and "WXYZ2345" name the
    // same room.
    EXPECT_EQ (client.room, "WXYZ2345");
    EXPECT_EQ (client.token, "other-token");
    EXPECT_FALSE (client.moved);
    EXPECT_EQ (opened.back(), relayAddress);
}

// In C++ converting a double that is out of range for int is undefined, so the range has to be
// checked on the original value first. The two conversions then differ: a port out of range
// becomes 0, while a plain number is held at the nearest int.
TEST (RelayClientNumbers, RangeCheckedBeforeConversion)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case
    {
        juce::var value;
        int port;
        int number;
    };

    // 65535.9 shows the check comes before the fraction is cut: it is no port, yet as a number it
    // gives 65535. Infinity and NaN give 0 in both columns instead of the largest int. The cast in
    // the 2^40 case comes before the shift, which would overflow a plain int.
    const Case cases[] = {
        { juce::var (4000), 4000, 4000 },
        { juce::var (65535.9), 0, 65535 },
        { juce::var (80.5), 80, 80 },
        { juce::var (65536), 0, 65536 },
        { juce::var (-1), 0, -1 },
        { juce::var ((juce::int64) 1 << 40), 0, std::numeric_limits<int>::max() },
        { juce::var (inf), 0, 0 },
        { juce::var (-inf), 0, 0 },
        { juce::var (nan), 0, 0 },
        { juce::var ("443"), 443, 443 },
        { juce::var(), 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value.toString().toStdString());
        EXPECT_EQ (RelayClient::portFromRelay (c.value), c.port);
        EXPECT_EQ (RelayClient::intFromRelay (c.value), c.number);
    }
}

} // namespace qw

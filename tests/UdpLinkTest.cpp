/*
 * Drives BeatUdpSender and its UdpLink against a fake relay and a fake artist on the local
 * machine, covering keepalives, round-trip times, refused starts, candidates, the direct path and
 * restarts. The fixture tests move a manual clock and run the sender one pass at a time, so timing
 * limits can be hit to the millisecond. What a fake answers after one pass is read in the next,
 * which is why many tests step twice before they look at the result. The last test instead lets
 * the sender run by itself while a second thread sends through restarts.
 */
#include "beat/BeatUdpSender.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeRelayUdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using qw::BeatUdpSender;
using qw::UdpDatagram;
using qw::UdpLink;
using qw::test::FakeArtistUdp;
using qw::test::FakeRelayUdp;
using Replies = FakeRelayUdp::Replies;

namespace
{
// Not the link id, so a test can tell which of the two a datagram carries.
const UdpDatagram::Key peerKey { 9, 8, 7, 6, 5, 4, 3, 2 };

// MemoryBlock copies the bytes it is given, so the local vector may go away on return.
juce::MemoryBlock block (std::initializer_list<uint8_t> bytes)
{
    const std::vector<uint8_t> v (bytes);
    return { v.data(), v.size() };
}

// setDirectPeer takes the key as a block of any length, which lets a test also hand it one of the
// wrong size.
juce::MemoryBlock keyBlock (const UdpDatagram::Key& key) { return { key.data(), key.size() }; }

const juce::MemoryBlock linkIdBlock = block ({ 1, 2, 3, 4, 5, 6, 7, 8 });

/** A sender driven pass by pass on the test thread against a polled fake relay and artist. */
struct LinkFixture : public ::testing::Test
{
    // Declared before `sender`, which goes on reading it: members are built in this order and
    // destroyed in reverse. Starting at 10000 leaves room for echoed times up to 10000 ms in the
    // past.
    qw::ManualClock clock { 10000.0 };
    FakeRelayUdp relay;
    FakeArtistUdp artist { peerKey };
    BeatUdpSender sender { clock, UdpLink::Drive::byCaller };

    // The sender goes first, so its datagrams are there when the fakes poll. Their replies wait in
    // the sender's socket until the next pass: one step sends a probe, the second hears the
    // answer.
    void step (int passes = 1)
    {
        for (int i = 0; i < passes; ++i)
        {
            sender.pass();
            relay.poll();
            artist.poll();
        }
    }
};
} // namespace

TEST_F (LinkFixture, KeepaliveEvery500MsAndRoundTripFromLateReplies)
{
    relay.setReplies (Replies::hold);
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    step();
    // The first pass sends a keepalive at once, without waiting for the interval.
    EXPECT_EQ (relay.keepalives(), 1);
    EXPECT_FALSE (relay.lastKeepaliveSending());

    // 499 ms is still too early; the one millisecond more below makes it due.
    clock.advance (499.0);
    step();
    EXPECT_EQ (relay.keepalives(), 1);

    clock.advance (1.0);
    step();
    EXPECT_EQ (relay.keepalives(), 2);
    // The relay has heard two keepalives but holds back its replies, so the link has heard nothing
    // yet.
    EXPECT_EQ (sender.lastServerReplyMs.load(), UdpLink::never);

    // The two held replies echo 10000 and 10500; they arrive at 10600.
    clock.advance (100.0);
    // Released before the step, so that its single pass reads both replies at 10600.
    relay.releaseHeld();
    step();
    EXPECT_EQ (sender.lastServerReplyMs.load(), 10600.0);
    // The first sample, 10600 - 10000 = 600, is taken whole. The second, 10600 - 10500 = 100,
    // counts for a fifth: 480 + 20 = 500.
    EXPECT_DOUBLE_EQ (sender.serverRttMs.load(), 0.8 * 600.0 + 0.2 * 100.0);
}

TEST_F (LinkFixture, RepliesCountOnlyFromTheServerAddressAndPort)
{
    relay.setReplies (Replies::wrongPort);
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    // Three passes leave time for a reply to the first keepalive to be read, so silence here means
    // it was refused, not late.
    step (3);
    EXPECT_GE (relay.keepalives(), 1);
    EXPECT_EQ (sender.lastServerReplyMs.load(), UdpLink::never);

    // A 20-byte keepalive reply from the server goes on to the sender, which ignores it.
    auto shortReply = std::vector<uint8_t> (21);
    // The writer fills all 21 bytes, so the buffer is cut to 20 only afterwards. Writing into 20
    // bytes would run past the end.
    UdpDatagram::writeKeepaliveReply (shortReply.data(), {}, 10000.0);
    shortReply.resize (20);
    relay.sendToProducer (shortReply);
    step();
    EXPECT_EQ (sender.lastServerReplyMs.load(), UdpLink::never);
}

TEST_F (LinkFixture, RoundTripSamplesOutsideTheRangeAreIgnored)
{
    // With the relay's own replies dropped, the samples come from the table alone.
    relay.setReplies (Replies::drop);
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    step();

    struct Case
    {
        double echoedMs;
        double expectedRtt;
    };
    // Comparisons with NaN are false, so a test for "below 0 or at least 10000" alone would let it
    // through.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The rows build on each other, because the round-trip time carries over. The first five must
    // leave it at 0, the sixth sets 50, and the last gives 40 + 1999.8 = 2039.8. So 9999 ms still
    // counts and 10000 does not.
    const Case cases[] = {
        { 10000.0 + 1.0, 0.0 },       // from the future: negative
        { 10000.0 - 10000.0, 0.0 },   // exactly 10000 ms
        { nan, 0.0 },                 { -inf, 0.0 }, { inf, 0.0 },
        { 10000.0 - 50.0, 50.0 },     // the first good sample is taken as it comes
        { 10000.0 - 9999.0, 0.8 * 50.0 + 0.2 * 9999.0 },
    };
    for (const auto& c : cases)
    {
        std::vector<uint8_t> reply (UdpDatagram::timedSize);
        UdpDatagram::writeKeepaliveReply (reply.data(), {}, c.echoedMs);
        relay.sendToProducer (reply);
        // The reply was sent before this step, so one pass is enough to read it.
        step();
        EXPECT_DOUBLE_EQ (sender.serverRttMs.load(), c.expectedRtt) << c.echoedMs;
        // A sample that is no use for the round trip still proves that the server is there.
        EXPECT_EQ (sender.lastServerReplyMs.load(), 10000.0) << "every reply counts as heard";
    }
}

// The only fixture test that waits in real time: up to 400 rounds with 5 ms of sleep, about two
// seconds, until a keepalive shows that the address is known.
TEST_F (LinkFixture, HostNameIsResolvedToItsIpv4Address)
{
    sender.start ("localhost", relay.port(), linkIdBlock);
    // The look-up runs on a thread of its own; the link's passes pick up its answer.
    for (int i = 0; i < 400 && relay.keepalives() == 0; ++i)
    {
        step();
        juce::Thread::sleep (5);
    }
    // The loop ends as soon as the relay has seen the keepalive; its reply is read one pass later.
    step();
    // Still one after many passes, because the manual clock has not moved by 500 ms.
    EXPECT_EQ (relay.keepalives(), 1);
    EXPECT_EQ (sender.lastServerReplyMs.load(), 10000.0);
}

TEST_F (LinkFixture, BadStartsLeaveTheLinkStopped)
{
    struct Case
    {
        const char* what;
        juce::String host;
        int port;
        juce::MemoryBlock id;
    };
    const Case cases[] = {
        { "7-byte link id", "127.0.0.1", relay.port(), block ({ 1, 2, 3, 4, 5, 6, 7 }) },
        { "9-byte link id", "127.0.0.1", relay.port(), block ({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }) },
        { "port 0", "127.0.0.1", 0, linkIdBlock },
        { "port 65536", "127.0.0.1", 65536, linkIdBlock },
        { "negative port", "127.0.0.1", -5, linkIdBlock },
        { "no host", "", relay.port(), linkIdBlock },
    };
    for (const auto& c : cases)
    {
        // A good start comes first in each round, so the bad one must stop a running link and not
        // merely fail to open one.
        sender.start ("127.0.0.1", relay.port(), linkIdBlock);
        ASSERT_TRUE (sender.running.load());
        sender.start (c.host, c.port, c.id);
        EXPECT_FALSE (sender.running.load()) << c.what;
        EXPECT_EQ (sender.boundPort(), 0) << c.what;
        // A stopped link refuses the message and leaves the count of sent chunks alone, as the
        // total after the loop confirms.
        EXPECT_FALSE (sender.send ("x", 1, false)) << c.what;
    }
    EXPECT_EQ (sender.udpSent.load(), 0);
}

TEST_F (LinkFixture, CandidatesNeedAnIpv4AddressAndAPortAndAtMostSixteenAreKept)
{
    // None of these six can be used: port 0, no host, a port above 65535, a host name, an IPv6
    // address and a negative port.
    std::vector<UdpLink::Candidate> given { { "127.0.0.1", 0 }, { "", 4000 }, { "127.0.0.1", 65536 },
                                            { "artist.example", 4000 }, { "::1", 4000 }, { "127.0.0.1", -1 } };
    for (int i = 1; i <= 20; ++i)
        given.emplace_back ("10.0.0." + juce::String (i), 5000 + i);
    // The link has not been started: candidates are kept without a socket.
    sender.setDirectPeer (keyBlock (peerKey), given);

    const auto kept = sender.candidateList();
    ASSERT_EQ (kept.size(), 16u);
    EXPECT_EQ (kept.front(), (UdpLink::Candidate { "10.0.0.1", 5001 }));
    EXPECT_EQ (kept.back(), (UdpLink::Candidate { "10.0.0.16", 5016 }));

    // The candidate here is a good one, so the three-byte key alone is what makes the call do
    // nothing.
    sender.setDirectPeer (block ({ 1, 2, 3 }), { { "127.0.0.1", 4000 } });
    EXPECT_EQ (sender.candidateList().size(), 16u) << "a key of another length changes nothing";
}

TEST_F (LinkFixture, ProbesFindTheDirectPathAndChunksFollowIt)
{
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    sender.setDirectPeer (keyBlock (peerKey), { { "127.0.0.1", artist.port() } });
    step();
    EXPECT_EQ (artist.probesAnswered(), 1);
    // The artist's answer is already waiting while the clock moves, so the next pass measures 30
    // ms.
    clock.advance (30.0);
    step();
    ASSERT_TRUE (sender.directAlive());
    EXPECT_EQ (sender.directAddress(), (UdpLink::Candidate { "127.0.0.1", artist.port() }));
    EXPECT_DOUBLE_EQ (sender.directRttMs.load(), 30.0);

    // No pass follows: send itself puts the chunk on the socket, and the choice between direct
    // path and relay is made at that moment.
    ASSERT_TRUE (sender.send ("beat", 4, false));
    artist.poll (20);
    const auto direct = artist.chunks();
    ASSERT_EQ (direct.size(), 1u);
    EXPECT_TRUE (UdpDatagram::keyEquals (direct[0].data(), direct[0].size(), peerKey)) << "key replaces link id";
    EXPECT_EQ (sender.udpSentDirect.load(), 1);

    // 3000 ms without an answer (the artist stops answering): back to the relay endpoint.
    clock.advance (3000.0);
    // Asked right after the clock moves, with no pass between: exactly 3000 ms of silence is
    // already too long.
    EXPECT_FALSE (sender.directAlive());
    ASSERT_TRUE (sender.send ("beat", 4, false));
    relay.poll (20);
    EXPECT_EQ (relay.chunkCount(), 1u);
    // udpSent counts both routes, udpSentDirect the direct one alone: two chunks in all, one of
    // them direct.
    EXPECT_EQ (sender.udpSent.load(), 2);
    EXPECT_EQ (sender.udpSentDirect.load(), 1);
}

TEST_F (LinkFixture, ProbesFromOtherAddressesAreAnsweredButDoNotMoveALiveDirectPath)
{
    // Knows the same key but has a port of its own, so the address alone tells the two artists
    // apart.
    FakeArtistUdp other { peerKey };
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    sender.setDirectPeer (keyBlock (peerKey), { { "127.0.0.1", artist.port() } });
    step (2);
    ASSERT_TRUE (sender.directAlive());
    const auto firstSeen = sender.lastDirectMs.load();

    clock.advance (100.0);
    other.sendProbe (sender.boundPort(), peerKey, clock.millisecondCounterHiRes());
    // A bare pass leaves `artist` unpolled, so no fresh answer from it can be what changes
    // lastDirectMs.
    sender.pass();
    other.poll (20);
    EXPECT_EQ (other.probeRepliesReceived(), 1);
    EXPECT_EQ (sender.directAddress().second, artist.port());
    EXPECT_EQ (sender.lastDirectMs.load(), firstSeen) << "a probe from elsewhere does not refresh";

    const UdpDatagram::Key wrongKey { 1, 1, 1, 1, 1, 1, 1, 1 };
    other.sendProbe (sender.boundPort(), wrongKey, clock.millisecondCounterHiRes());
    sender.pass();
    other.poll (20);
    EXPECT_EQ (other.probeRepliesReceived(), 1) << "a wrong key is dropped";

    // Once the direct path has died, the next probe with the key moves it.
    clock.advance (3000.0);
    other.sendProbe (sender.boundPort(), peerKey, clock.millisecondCounterHiRes());
    sender.pass();
    // `artist` is still unpolled and has been silent for more than 3000 ms, so the probe from
    // `other` takes over the path.
    EXPECT_EQ (sender.directAddress().second, other.port());
}

TEST_F (LinkFixture, ANewKeyClearsTheDirectPathAndTheSameKeyKeepsIt)
{
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    sender.setDirectPeer (keyBlock (peerKey), { { "127.0.0.1", artist.port() } });
    clock.advance (5.0);
    step (2);
    ASSERT_TRUE (sender.directAlive());

    // With the key unchanged, the new list replaces the old one, while the path already found
    // stays in use.
    sender.setDirectPeer (keyBlock (peerKey), { { "127.0.0.1", 4000 }, { "127.0.0.1", 4001 } });
    EXPECT_TRUE (sender.directAlive());
    EXPECT_EQ (sender.directAddress().second, artist.port());
    EXPECT_EQ (sender.candidateList().size(), 2u);

    // The address is the same as before, but a path found under the old key does not count for the
    // new one.
    sender.setDirectPeer (block ({ 7, 7, 7, 7, 7, 7, 7, 7 }), { { "127.0.0.1", artist.port() } });
    EXPECT_FALSE (sender.directAlive());
    EXPECT_EQ (sender.directAddress(), (UdpLink::Candidate { "", 0 }));
    EXPECT_EQ (sender.directRttMs.load(), 0.0);
}

TEST_F (LinkFixture, ProbeIntervalFollowsTheDirectPathAndTheCandidatesAge)
{
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    // No one answers at this candidate: probing every 200 ms while the candidates are fresh.
    FakeArtistUdp silent { UdpDatagram::Key { 0, 0, 0, 0, 0, 0, 0, 1 } };
    // `silent` has another key, so it does not answer but still counts the probes it sees.
    sender.setDirectPeer (keyBlock (peerKey), { { "127.0.0.1", silent.port() } });
    struct Step
    {
        double advanceMs;
        int probesSoFar;
    };
    // The counts are running totals, so the order matters. Probes go out at 10000, 10200 and
    // 10400, then at 20100, when the candidates are 10100 ms old. The next is due at 21100, not at
    // 21099. The 9700 ms jump gives one probe: missed ones are not made up.
    const Step steps[] = { { 0.0, 1 }, { 199.0, 1 }, { 1.0, 2 }, { 200.0, 3 },
                           // 10 s after the candidates: every 1000 ms.
                           { 9700.0, 4 }, { 999.0, 4 }, { 1.0, 5 } };
    for (const auto& s : steps)
    {
        clock.advance (s.advanceMs);
        sender.pass();
        silent.poll (5);
        EXPECT_EQ (silent.probesSeen(), s.probesSoFar) << "after " << clock.millisecondCounterHiRes();
    }
}

TEST (UdpLinkThreaded, RestartsWhileTheSenderThreadSendsNeitherDeadlockNorCountUnsent)
{
    FakeRelayUdp relay { true };
    BeatUdpSender sender;
    std::atomic<bool> done { false };
    std::atomic<int> accepted { 0 };
    // Sends without pause from a second thread, so calls land before, during and after each
    // restart. While the link is stopped, send returns false and the loop just tries again.
    std::thread beat ([&] {
        const std::vector<uint8_t> message (2500, 0x5A);
        while (! done.load())
            if (sender.send (message.data(), message.size(), true))
                accepted += 1;
    });
    for (int i = 0; i < 20; ++i)
    {
        sender.start ("127.0.0.1", relay.port(), linkIdBlock);
        sender.setDirectPeer (keyBlock (peerKey), { { "127.0.0.1", 9 } });
        std::this_thread::yield();
        sender.stop();
    }
    sender.start ("127.0.0.1", relay.port(), linkIdBlock);
    // A reply after twenty restarts shows that the link still works and did not just survive them.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return sender.lastServerReplyMs.load() > 0.0; }, 3000));
    // The thread is told to end and joined before the final stop, so the totals below no longer
    // change.
    done = true;
    beat.join();
    sender.stop();
    // Three chunks a message; only whole messages handed to a socket count as accepted.
    EXPECT_GE (sender.udpSent.load(), 3 * accepted.load());

    // Every datagram that reached the relay is one whole chunk of one of those messages: the link's
    // id, three chunks a message of 1200, 1200 and 100 payload bytes, every payload byte the
    // message's own. A send that raced a restart would show as a torn or mixed chunk.
    const UdpDatagram::Key linkId { 1, 2, 3, 4, 5, 6, 7, 8 };
    const auto chunks = relay.chunks();
    EXPECT_GT (chunks.size(), 0u);
    // Not equal, because UDP may lose datagrams even on the local machine.
    EXPECT_LE (chunks.size(), (size_t) sender.udpSent.load()) << "the relay never gets more than was sent";
    size_t torn = 0;
    for (const auto& datagram : chunks)
    {
        const auto chunk = UdpDatagram::readChunk (datagram.data(), datagram.size());
        // The order of the conditions matters: has_value comes first, so the fields of an
        // unreadable chunk are not touched. Index 0 and 1 must carry 1200 bytes, index 2 the
        // remaining 100.
        const bool whole = chunk.has_value() && UdpDatagram::keyEquals (datagram.data(), datagram.size(), linkId)
                        && chunk->chunkCount == 3 && chunk->payloadSize == (chunk->chunkIndex < 2 ? 1200u : 100u)
                        && std::all_of (chunk->payload, chunk->payload + chunk->payloadSize, [] (uint8_t b) { return b == 0x5A; });
        torn += whole ? 0 : 1;
    }
    EXPECT_EQ (torn, 0u);
}

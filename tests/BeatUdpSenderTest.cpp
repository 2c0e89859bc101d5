/*
 * Runs the UDP chunk sender against a fake relay on loopback, with no thread or real time
 * involved: the caller drives the link, so timed work happens when a test moves the manual clock
 * and then calls pass(). Messages go in through send(), and relay.poll() collects the datagrams so
 * that their bytes can be checked. Resend requests come back either as a direct call or over the
 * wire through the relay. The fixture has already started a stream and made the relay known, so
 * seq 0 belongs to a test's first message.
 */
#include "beat/BeatUdpSender.h"
#include "tests/fakes/FakeRelayUdp.h"

#include <gtest/gtest.h>

using qw::BeatUdpSender;
using qw::UdpDatagram;
using qw::UdpLink;
using qw::test::FakeArtistUdp;
using qw::test::FakeRelayUdp;

namespace
{
const UdpDatagram::Key noKey {};

struct SenderFixture : public ::testing::Test
{
    // Time stands still unless a test sets or advances it, so the limits below can be tested to
    // the millisecond.
    qw::ManualClock clock { 50000.0 };
    FakeRelayUdp relay;
    BeatUdpSender sender { clock, UdpLink::Drive::byCaller };

    void SetUp() override
    {
        relay.setReplies (FakeRelayUdp::Replies::drop);
        const uint8_t id[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        sender.start ("127.0.0.1", relay.port(), juce::MemoryBlock (id, sizeof id));
        sender.pass(); // the first keepalive tells the relay the producer's port
        // The relay has to read that keepalive before it has a port to send resend requests to.
        relay.poll (20);
    }

    // The relay keeps the chunks it has received, so seen marks how far the test has read. With
    // seen at 3 and 5 chunks received, the last 2 are returned and seen becomes 5.
    std::vector<std::vector<uint8_t>> newChunks (size_t& seen)
    {
        relay.poll (20);
        const auto all = relay.chunks();
        std::vector<std::vector<uint8_t>> fresh (all.begin() + (long) seen, all.end());
        seen = all.size();
        return fresh;
    }

    // Overwrites the count field, bytes 17 and 18 with the low byte first, so that a request can
    // claim a different number of seqs than it carries.
    std::vector<uint8_t> request (uint32_t streamId, uint16_t count, const std::vector<uint32_t>& seqs)
    {
        auto d = UdpDatagram::makeResendRequest (noKey, streamId, seqs);
        d[17] = (uint8_t) count;
        d[18] = (uint8_t) (count >> 8);
        return d;
    }
};
} // namespace

TEST_F (SenderFixture, MessagesAreCutIntoChunksOfAtMost1200Bytes)
{
    struct Case
    {
        size_t size;
        bool key;
        // Payload bytes of each expected chunk, in order. An empty message still takes one chunk,
        // with no payload.
        std::vector<size_t> payloads;
        // A key message points at its own first chunk, and later messages keep pointing there. The
        // 1201-byte key message starts at seq 3, so the 2400-byte message after it also carries 3.
        uint32_t keySeq; // of this message's chunks
    };
    // Seqs run on across the cases: 0 | 1 | 2 | 3 4 | 5 6 | 7 8 9
    const Case cases[] = {
        { 0, false, { 0 }, 0 },           { 1, true, { 1 }, 1 },
        { 1200, false, { 1200 }, 1 },     { 1201, true, { 1200, 1 }, 3 },
        { 2400, false, { 1200, 1200 }, 3 }, { 2401, true, { 1200, 1200, 1 }, 7 },
    };
    size_t seen = 0;
    uint32_t seq = 0;
    const auto stream = sender.currentStreamId();
    for (const auto& c : cases)
    {
        std::vector<uint8_t> message (c.size);
        // The bytes depend on both position and size, so swapped chunks or ones left from another
        // case would spoil the comparison of the joined message.
        for (size_t i = 0; i < c.size; ++i)
            message[i] = (uint8_t) (i * 7 + c.size);
        ASSERT_TRUE (sender.send (message.data(), message.size(), c.key)) << c.size;
        const auto chunks = newChunks (seen);
        ASSERT_EQ (chunks.size(), c.payloads.size()) << c.size;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < chunks.size(); ++i)
        {
            const auto& d = chunks[i];
            // The header takes 29 bytes: 13 fixed ones for the sender, then stream, seq and key
            // seq of 4 bytes each, then chunk index and chunk count of 2 each. The 2401-byte
            // message thus makes datagrams of 1229, 1229 and 30 bytes.
            ASSERT_EQ (d.size(), 29 + c.payloads[i]) << c.size;
            EXPECT_EQ (std::vector<uint8_t> (d.begin(), d.begin() + 13),
                       (std::vector<uint8_t> { 0x51, 0x57, 0x55, 0x31, 0x03, 1, 2, 3, 4, 5, 6, 7, 8 }));
            EXPECT_EQ (UdpDatagram::readU32 (&d[13]), stream);
            EXPECT_EQ (UdpDatagram::readU32 (&d[17]), seq++) << c.size;
            EXPECT_EQ (UdpDatagram::readU32 (&d[21]), c.keySeq) << c.size;
            EXPECT_EQ (d[25] | (d[26] << 8), (int) i);
            EXPECT_EQ (d[27] | (d[28] << 8), (int) chunks.size());
            joined.insert (joined.end(), d.begin() + 29, d.end());
        }
        EXPECT_EQ (joined, message) << c.size;
    }
    // The counter counts chunks, not messages: 1 + 1 + 1 + 2 + 2 + 3 for the six cases.
    EXPECT_EQ (sender.udpSent.load(), 10);
    EXPECT_EQ (sender.udpSentDirect.load(), 0);
}

TEST_F (SenderFixture, ResendRequestsResendOnlyWhatTheStoreHolds)
{
    const auto stream = sender.currentStreamId();
    // One chunk per message gives seqs 0 to 2048. The store keeps 2048 chunks, so the last send
    // pushes out seq 0 and leaves 1 as the oldest.
    for (int i = 0; i < 2049; ++i)
        ASSERT_TRUE (sender.send ("m", 1, false));
    relay.poll (50);

    struct Case
    {
        const char* what;
        uint32_t streamId;
        uint16_t count;
        std::vector<uint32_t> seqs;
        int resent;
    };
    const Case cases[] = {
        { "seq 0 has left the store", stream, 1, { 0 }, 0 },
        { "oldest and newest kept", stream, 2, { 1, 2048 }, 2 },
        { "not sent yet", stream, 1, { 2049 }, 0 },
        { "far beyond, wrapping", stream, 2, { 0xFFFFFFFFu, 0x80000000u }, 0 },
        { "count 3, two whole seqs", stream, 3, { 5, 6 }, 2 },
        { "another stream", stream + 1, 1, { 5 }, 0 },
    };
    for (const auto& c : cases)
    {
        // The cases share one sender and its counter runs on, so the difference is what counts.
        const auto before = sender.udpResent.load();
        const auto d = request (c.streamId, c.count, c.seqs);
        EXPECT_EQ (sender.handleResendRequest (d.data(), d.size()), c.resent) << c.what;
        EXPECT_EQ (sender.udpResent.load() - before, c.resent) << c.what;
    }

    // The same over the wire, from the relay endpoint: the resent chunk is the stored one.
    relay.poll (20);
    // Read after the poll, so that chunks resent for the table above are not taken for the answer
    // to the request below.
    size_t seen = relay.chunkCount();
    relay.sendResendRequest (stream, { 2000 });
    // Loopback delivery takes as long as the machine's load makes it: pass until the request has
    // been read and its answer has reached the relay, with the clock held still (no keepalive or
    // silence resend falls due meanwhile).
    std::vector<std::vector<uint8_t>> resent;
    for (int attempt = 0; attempt < 100 && resent.empty(); ++attempt)
    {
        sender.pass();
        resent = newChunks (seen);
    }
    ASSERT_EQ (resent.size(), 1u);
    EXPECT_EQ (UdpDatagram::readU32 (&resent[0][17]), 2000u);
    EXPECT_EQ (sender.udpSent.load(), 2049) << "resends are not sends";
}

TEST_F (SenderFixture, TheNewestChunkIsResentTwiceAfterTheStreamFallsSilent)
{
    ASSERT_TRUE (sender.send ("abc", 3, false));
    ASSERT_TRUE (sender.send ("def", 3, false));
    relay.poll (20);
    // Starts past the two original chunks, so that what arrives from here on is a resend.
    size_t seen = relay.chunkCount();

    struct Step
    {
        double atMs; // after the last send
        int resends;
    };
    // The resends fall due 40 ms and 150 ms after the last send, each once. The steps at 39 and
    // 149 ms show that neither comes early, and those at 400 and 5000 ms that no third follows.
    const Step steps[] = { { 39, 0 }, { 40, 1 }, { 149, 0 }, { 150, 1 }, { 400, 0 }, { 5000, 0 } };
    const double sentAt = clock.millisecondCounterHiRes();
    for (const auto& s : steps)
    {
        // Set from the time of the send rather than advanced, so the steps do not add up.
        clock.set (sentAt + s.atMs);
        sender.pass();
        const auto fresh = newChunks (seen);
        ASSERT_EQ ((int) fresh.size(), s.resends) << s.atMs;
        if (! fresh.empty())
            EXPECT_EQ (UdpDatagram::readU32 (&fresh[0][17]), 1u) << "the newest chunk";
    }
    EXPECT_EQ (sender.udpResent.load(), 0) << "tail resends are not counted";
}

TEST_F (SenderFixture, KeepalivesSaySendingForTwoSecondsAfterASend)
{
    ASSERT_TRUE (sender.send ("abc", 3, false));
    clock.advance (1999.0);
    sender.pass();
    relay.poll (20);
    EXPECT_TRUE (relay.lastKeepaliveSending());
    // This makes 2500 ms since the send, past the two seconds.
    clock.advance (1.0 + 500.0);
    sender.pass();
    relay.poll (20);
    EXPECT_FALSE (relay.lastKeepaliveSending());
}

TEST_F (SenderFixture, EveryStartDrawsANewStreamAndRestartsSeqWhileCountersGoOn)
{
    ASSERT_TRUE (sender.send ("abc", 3, true));
    const auto firstStream = sender.currentStreamId();
    const uint8_t id[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // Starts again with the same id and without a stop() in between.
    sender.start ("127.0.0.1", relay.port(), juce::MemoryBlock (id, sizeof id));
    EXPECT_EQ (sender.nextSequence(), 0u);
    EXPECT_NE (sender.currentStreamId(), firstStream);
    ASSERT_TRUE (sender.send ("abc", 3, false));
    // One chunk from each stream: a new start does not reset the counter.
    EXPECT_EQ (sender.udpSent.load(), 2);

    sender.stop();
    EXPECT_FALSE (sender.send ("abc", 3, false)) << "a stopped link tells the caller";
    EXPECT_EQ (sender.udpSent.load(), 2);
}

TEST_F (SenderFixture, FivePercentLossIsRecoveredByResends)
{
    FakeArtistUdp artist { noKey };
    relay.forwardChunksTo (artist.port());
    relay.dropShare (0.05, 20261221);

    std::vector<juce::MemoryBlock> sent;
    juce::Random content (7);
    for (int i = 0; i < 300; ++i)
    {
        // Sizes run from 1 to 3000 bytes, so a message takes one to three chunks. The fixed seed
        // gives the same contents on each run.
        juce::MemoryBlock m ((size_t) (1 + content.nextInt (3000)));
        for (size_t b = 0; b < m.getSize(); ++b)
            m[b] = (char) content.nextInt (256);
        ASSERT_TRUE (sender.send (m.getData(), m.getSize(), i % 10 == 0));
        sent.push_back (m);
        relay.poll();
        artist.poll();
    }

    // The artist asks for what it misses, as its app does, until nothing is missing; the tail
    // resends cover the newest chunks it cannot know it missed.
    for (int round = 0; round < 40 && artist.messages().size() < sent.size(); ++round)
    {
        // One round goes beyond both silence limits, 40 and 150 ms, so the tail resends can fall
        // due.
        clock.advance (200.0);
        const auto missing = artist.missingSeqs();
        // A request holds at most maxResendSeqs seqs, so a longer list is split and the last
        // request takes the rest.
        for (size_t i = 0; i < missing.size(); i += UdpDatagram::maxResendSeqs)
            relay.sendResendRequest (sender.currentStreamId(),
                                     std::vector<uint32_t> (missing.begin() + (long) i,
                                                            missing.begin() + (long) std::min (missing.size(), i + UdpDatagram::maxResendSeqs)));
        sender.pass();
        relay.poll (5);
        artist.poll (5);
    }
    EXPECT_EQ (artist.messages(), sent);
    // Shows that chunks really were lost and resent. Without loss the comparison above would prove
    // nothing about recovery.
    EXPECT_GT (sender.udpResent.load(), 0);
}

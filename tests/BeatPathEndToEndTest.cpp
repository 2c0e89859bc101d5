/*
 * Plays a tone through a real ProducerProcessor and checks that a fake artist can put it together
 * again, whichever way the data travels. EndToEnd connects the processor to a fake relay endpoint,
 * a fake artist and a recorder in place of the WebSocket, and sets the route, bitrate and loss of
 * the case. The test waits until the route is up, plays, and pumps until the final message is
 * there and no sequence number is missing. Then it decodes what arrived and compares sample count,
 * number of pieces and loudness, and lastly the send counters that show which way was taken.
 */
#include "tests/BeatPathTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/ArtistBeatDecoder.h"
#include "tests/fakes/FakeRelayUdp.h"
#include "tests/fakes/ScriptedPlayHead.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using Access = BeatPathTestAccess;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
// 190 blocks of 512 are 97280 samples, or about 2.03 s at 48 kHz.
constexpr int blocks = 190; // a little over two seconds
constexpr float amplitude = 0.25f;

// relayUdp has the relay endpoint answer and forward the chunks, udpBlocked has it drop its
// replies so that only the WebSocket is left, and direct sends straight to the artist's port.
enum class Route
{
    relayUdp,
    udpBlocked,
    direct
};

struct Case
{
    const char* name;
    // 0 selects lossless, which arrives as FLAC pieces; other values are Opus bitrates.
    int kbps;
    Route route;
    // Share of the relayed datagrams to drop, from 0 to 1.
    double loss;
};

/** The processor with its beat link towards a fake relay endpoint and a fake artist, the relay's
    WebSocket replaced by a recorder. Everything on the real clock: this is the whole road at
    loopback speed, not a timing rule. */
class EndToEnd
{
public:
    explicit EndToEnd (const Case& c)
    {
        Access::relayOut (processor, [this] (const juce::MemoryBlock& m) {
            // received copies the same list from the test's thread, so both sides take the lock.
            const std::lock_guard<std::mutex> guard (lock);
            onWebSocket.push_back (m);
            return true;
        });
        Access::choose (processor, c.kbps);
        relayUdp.setReplies (c.route == Route::udpBlocked ? qw::test::FakeRelayUdp::Replies::drop
                                                          : qw::test::FakeRelayUdp::Replies::answer);
        relayUdp.forwardChunksTo (artist.port());
        relayUdp.dropShare (c.loss, 6);

        Access::present (processor, false, true);
        Access::hello (processor);
        const char id[8] = { 11, 12, 13, 14, 15, 16, 17, 18 };
        Access::relayUdp (processor, relayUdp.port(), juce::MemoryBlock (id, sizeof (id)));
        Access::relayUdpPeer (processor, c.route != Route::direct);
        if (c.route == Route::direct)
        {
            // Takes back the forwarding set above, so that the artist's chunks have to come by the
            // direct path.
            relayUdp.forwardChunksTo (0);
            Access::relayUdpDirect (processor, juce::MemoryBlock (artistKey.data(), artistKey.size()), artist.port());
        }

        processor.setPlayHead (&head);
        processor.prepareToPlay (rate, blockSize);
    }

    // releaseResources stops the sender thread, which must happen while lock and onWebSocket still
    // exist: they are declared after the processor and destroyed before it. The same goes for
    // head, so the processor's pointer to it is cleared here.
    ~EndToEnd()
    {
        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }

    // Feeds the blocks as fast as they are processed, without waiting for their playing time. The
    // tone's phase follows head.time, so it runs on smoothly from block to block, and one extra
    // block with the transport stopped brings about the end of the beat.
    void play()
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b <= blocks; ++b)
        {
            head.playing = b < blocks; // the last block stops the transport
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, amplitude * std::sin (0.02f * (float) (head.time + i)));
            processor.processBlock (buffer, midi);
            if (head.playing)
                head.time += blockSize;
        }
    }

    /** The artist's messages so far: from the UDP chunks, or from the relay WebSocket. */
    std::vector<juce::MemoryBlock> received (bool webSocket)
    {
        if (! webSocket)
            return artist.messages();
        const std::lock_guard<std::mutex> guard (lock);
        return onWebSocket;
    }

    // The last message marks the end when it is 5 bytes long and starts with "EBSR". The size is
    // tested first, so the comparison never reads past a shorter message.
    static bool endsWithBeatEnd (const std::vector<juce::MemoryBlock>& messages)
    {
        return ! messages.empty() && messages.back().getSize() == 5
               && std::memcmp (messages.back().getData(), "EBSR", 4) == 0;
    }

    const qw::UdpDatagram::Key artistKey { 9, 8, 7, 6, 5, 4, 3, 2 };
    qw::test::FakeRelayUdp relayUdp { true };
    qw::test::FakeArtistUdp artist { artistKey, true };
    ProducerProcessor processor { qw::systemClock() };
    qw::test::ScriptedPlayHead head;
    std::mutex lock;
    std::vector<juce::MemoryBlock> onWebSocket;
};

} // namespace

TEST (BeatEndToEnd, PlayedBeatReachesTheArtistAndDecodesOnEveryRoute)
{
    const Case cases[] = {
        { "Opus over the relay's UDP", 256, Route::relayUdp, 0.0 },
        { "lossless over the relay's UDP", 0, Route::relayUdp, 0.0 },
        { "UDP blocked: the relay WebSocket", 256, Route::udpBlocked, 0.0 },
        { "a direct path", 128, Route::direct, 0.0 },
        { "5 % of the relayed datagrams lost, recovered by resends", 256, Route::relayUdp, 0.05 },
    };
    for (const auto& c : cases)
    {
        EndToEnd rig (c);
        auto& udp = Access::udp (rig.processor);
        // Playing before the route is up could send the first pieces another way and spoil the
        // counts below. With UDP blocked there is no reply to wait for.
        if (c.route == Route::direct)
            ASSERT_TRUE (qw::test::pumpUntil ([&] { return udp.directAlive(); })) << c.name;
        else if (c.route == Route::relayUdp)
            ASSERT_TRUE (qw::test::pumpUntil ([&] { return udp.lastServerReplyMs.load() > qw::UdpLink::never; })) << c.name;

        rig.play();

        const bool webSocket = c.route == Route::udpBlocked;
        const bool arrived = qw::test::pumpUntil ([&] {
            // The artist asks for what it misses, as its app does: loopback drops datagrams too when
            // the receiving thread falls behind a burst.
            if (auto missing = rig.artist.missingSeqs(); ! missing.empty())
                rig.relayUdp.sendResendRequest (rig.artist.streamId(), missing);
            return EndToEnd::endsWithBeatEnd (rig.received (webSocket)) && rig.artist.missingSeqs().empty();
        }, 8000);
        ASSERT_TRUE (arrived) << c.name;

        qw::test::ArtistBeatDecoder decoder;
        for (auto& message : rig.received (webSocket))
            decoder.add (message);

        const int64_t played = (int64_t) blocks * blockSize;
        EXPECT_EQ (decoder.errors, 0) << c.name;
        EXPECT_EQ (decoder.beatEnds, 1) << c.name;
        EXPECT_EQ (decoder.headerSamples, played) << c.name << ": every piece arrived once";
        // 20 ms pieces that never cross a quarter note, and the Opus stream's final message at the stop.
        const int pieces = (int) (played / 960) + 1;
        // 97280 samples make 101 full pieces of 960 and a shorter one, so 102 for FLAC and 103
        // messages for Opus.
        if (c.kbps == 0)
            EXPECT_EQ (decoder.flacPieces, pieces) << c.name;
        else
            EXPECT_EQ (decoder.opusPieces, pieces + 1) << c.name;
        // The decoder may give more samples than were played, but not fewer.
        ASSERT_GE ((int64_t) decoder.left.size(), played) << c.name;

        double energy = 0.0;
        // Takes the middle half, samples 24320 to 72959, to keep the start and the end of the
        // stream out of the level.
        for (int64_t i = played / 4; i < 3 * played / 4; ++i)
            energy += (double) decoder.left[(size_t) i] * decoder.left[(size_t) i];
        const double rms = std::sqrt (energy / (double) (played / 2));
        // A sine of amplitude 0.25 has an RMS of about 0.177; silence or larger gaps would fall
        // outside the 0.02 allowed.
        EXPECT_NEAR (rms, amplitude / std::sqrt (2.0), 0.02) << c.name << ": the tone came through";

        // The send counters are the sender thread's: read once it has stopped.
        rig.processor.releaseResources();
        const auto viaRelayEndpoint = rig.relayUdp.chunkCount();
        if (c.route == Route::direct)
        {
            EXPECT_EQ (viaRelayEndpoint, 0u) << c.name;
            EXPECT_GT (udp.udpSentDirect.load(), 0) << c.name;
            // Equal counters mean that every datagram went directly, not just some of them.
            EXPECT_EQ (udp.udpSentDirect.load(), udp.udpSent.load()) << c.name;
        }
        else
            EXPECT_EQ (viaRelayEndpoint == 0, webSocket) << c.name;
        // Shows that the loss really happened and was made good by resending; without it the case
        // would prove no more than the first one.
        if (c.loss > 0.0)
            EXPECT_GT (udp.udpResent.load(), 0) << c.name;
        if (! webSocket)
            EXPECT_TRUE (rig.received (true).empty()) << c.name << ": nothing on the relay WebSocket";
    }
}

#include "platform/VoiceRoomStandIn.h"
#include "platform/VoiceRoomWire.h"
#include "tests/fakes/FakeVoiceRoomServer.h"
#include "tests/fakes/VoiceRoomHub.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <thread>

namespace
{
using namespace qw::voiceroom;
using qw::test::VoiceRoomHub;

// Polls instead of sleeping for a fixed time, so a quick run stays quick and a stuck one ends as a
// false result rather than a hang. The condition runs on the caller's thread while others change
// what it reads, hence the callers' atomic counters.
bool eventually (const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

TEST (VoiceRoomWire, MessagesAreTheBytesOfTheTable)
{
    wire::Message join;
    join.type = wire::join;
    join.token = "ab";
    // The first four bytes are a big-endian length that leaves itself out: 3 covers the type byte
    // and the two token bytes. The token carries no length of its own.
    EXPECT_EQ (wire::encode (join), (std::vector<uint8_t> { 0, 0, 0, 3, 1, 'a', 'b' }));

    // Length 14 is 1 type + 1 name length + 1 name + 4 rate + 1 channel count + 2 samples per
    // channel + 4 sample bytes. Header numbers are big-endian (0x0000bb80 is 48000) but samples
    // are little-endian, so -2 is fe ff.
    const std::vector<uint8_t> frameBytes { 0, 0, 0, 14, 5, 1, 'v', 0, 0, 0xbb, 0x80, 1, 0, 2, 0x01, 0x00, 0xfe, 0xff };
    wire::Message frame;
    frame.type = wire::frame;
    frame.trackName = "v";
    frame.audio = AudioFrame ({ 1, -2 }, 48000, 1, 2);
    EXPECT_EQ (wire::encode (frame), frameBytes);
    const auto back = wire::decode (frameBytes.data() + 4, frameBytes.size() - 4);
    ASSERT_TRUE (back.has_value());
    EXPECT_EQ (back->trackName, "v");
    EXPECT_EQ (back->audio.data(), (std::vector<int16_t> { 1, -2 }));
    EXPECT_EQ (back->audio.sampleRate(), 48000);

    const std::vector<uint8_t> presence { 7, 1, 6, 'a', 'r', 't', 'i', 's', 't' };
    const auto p = wire::decode (presence.data(), presence.size());
    ASSERT_TRUE (p.has_value());
    EXPECT_TRUE (p->present);
    EXPECT_EQ (p->identity, "artist");
}

TEST (VoiceRoomWire, MalformedBodiesAreRejected)
{
    const std::vector<uint8_t> frameBody { 5, 1, 'v', 0, 0, 0xbb, 0x80, 1, 0, 2, 0x01, 0x00, 0xfe, 0xff };
    for (size_t cut = 0; cut < 10; ++cut) // every cut inside the name or the frame's header
        EXPECT_FALSE (wire::decode (frameBody.data(), cut).has_value()) << cut;
    EXPECT_FALSE (wire::decode (frameBody.data(), frameBody.size() - 1).has_value()); // half a sample

    const std::vector<std::vector<uint8_t>> bad { { 7, 2, 1, 'a' },     // presence flag not 0 or 1
                                                  { 7, 1, 5, 'a' },     // identity longer than the body
                                                  { 2, 0 },             // joined with a body
                                                  { 99 },               // unknown type
                                                  { 4, 3, 'a', 'b' } }; // track name cut short
    for (const auto& b : bad)
        EXPECT_FALSE (wire::decode (b.data(), b.size()).has_value());
}

TEST (VoiceRoomStandIn, RefusesEveryAddressButTheHubAndLoopbackWithoutTrafficOrLoggingASecret)
{
    // The server admits this very token, so a refusal in the loop cannot be blamed on the token,
    // and a connection that slipped through would show up in joins().
    qw::test::FakeVoiceRoomServer server (std::map<std::string, std::string> { { "SECRET-TOKEN", "producer" } });
    std::vector<std::string> log;
    std::mutex logLock;
    // The sink writes to locals of this test, so it has to be removed before they go; the lock
    // covers calls from other threads.
    setLogSink ([&] (const std::string& line) {
        std::lock_guard<std::mutex> g (logLock);
        log.push_back (line);
    });
    const auto port = std::to_string (server.port());
    const std::string loopback = loopbackScheme;
    for (const std::string& url : std::vector<std::string> { "wss://room.example.com", loopback + "10.0.0.1:" + port,
                                   loopback + "example.com:" + port, "http://127.0.0.1:" + port,
                                   "ws://127.0.0.1:" + port, // the loopback room does not speak WebSocket
                                   loopback + "127.0.0.1:" + port + "/?access=SECRET-TOKEN",
                                   loopback + "me:SECRET-TOKEN@127.0.0.1:" + port, loopback + "127.0.0.1",
                                   loopback + "127.0.0.1:99999", "hub://", "" })
    {
        Room room;
        EXPECT_FALSE (room.connect (url, "SECRET-TOKEN", {})) << url;
        EXPECT_EQ (room.connectionState(), 0);
    }
    EXPECT_EQ (server.joins(), 0);

    {
        Room room;
        EXPECT_TRUE (room.connect (loopback + "127.0.0.1:" + port + "/rtc", "SECRET-TOKEN", {}));
        Room stranger;
        EXPECT_FALSE (stranger.connect (loopback + "127.0.0.1:" + port, "unknown SECRET-TOKEN", {}));
    }
    // Removed before the log is read without its lock. The emptiness check that follows keeps the
    // loop from passing with no line to look at.
    setLogSink (nullptr);
    ASSERT_FALSE (log.empty());
    for (const auto& line : log)
    {
        EXPECT_EQ (line.find ("SECRET"), std::string::npos) << line;
        EXPECT_EQ (line.find ('?'), std::string::npos) << line;
    }
}

TEST (VoiceRoomStandIn, CallbacksRunOneAtATimeAndNeverAfterClearOrDestruction)
{
    auto hub = VoiceRoomHub::named ("callbacks");
    hub->addRemote ("artist");
    auto room = std::make_unique<Room>();
    // inside is the number of callbacks running now and most is its peak; an overlap would raise
    // most to 2 or more.
    std::atomic<int> inside { 0 }, most { 0 }, calls { 0 };
    room->setOnAudioFrameCallback ("artist", "voice", [&] (const AudioFrame&) {
        most = std::max (most.load(), ++inside);
        ++calls;
        std::this_thread::yield();
        --inside;
    }, {});
    ASSERT_TRUE (room->connect ("hub://callbacks", "t", {}));

    std::atomic<bool> stop { false };
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back ([&] {
            while (! stop)
                hub->sendFrame ("artist", "voice", AudioFrame ({ 0 }, 48000, 1, 1));
        });
    ASSERT_TRUE (eventually ([&] { return calls > 200; }));
    // The senders are still running, so the clear has to wait for a call in progress; otherwise
    // inside could still be 1 here, or calls could grow after it was read.
    room->clearOnAudioFrameCallback ("artist", "voice");
    const int afterClear = calls;
    EXPECT_EQ (inside.load(), 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (20)); // the senders keep going meanwhile
    EXPECT_EQ (calls.load(), afterClear);
    EXPECT_EQ (most.load(), 1);

    room->setOnAudioFrameCallback ("artist", "voice", [&] (const AudioFrame&) { ++calls; }, {});
    ASSERT_TRUE (eventually ([&] { return calls > afterClear + 100; }));
    // The callback is still set and frames still arrive, so the destructor alone has to end the
    // calls.
    room.reset();
    const int afterDestruction = calls;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (calls.load(), afterDestruction);
    stop = true;
    for (auto& s : senders)
        s.join();
    VoiceRoomHub::resetAll();
}

TEST (VoiceRoomStandIn, PresenceConnectionStateAndCaptureChecks)
{
    auto hub = VoiceRoomHub::named ("presence");
    Room room;
    EXPECT_EQ (room.connectionState(), 0);
    EXPECT_TRUE (room.localParticipant().expired());
    ASSERT_TRUE (room.connect ("hub://presence", "t", {}));
    EXPECT_EQ (room.connectionState(), 1);
    EXPECT_TRUE (room.remoteParticipant ("artist").expired());
    hub->addRemote ("artist");
    EXPECT_FALSE (room.remoteParticipant ("artist").expired());

    auto source = std::make_shared<AudioSource> (48000, 1, 0);
    const AudioFrame good (std::vector<int16_t> (480, 5), 48000, 1, 480);
    source->captureFrame (good, 20); // not yet published: goes nowhere
    auto local = room.localParticipant().lock();
    ASSERT_NE (local, nullptr);
    local->publishTrack (LocalAudioTrack::createLocalAudioTrack ("voice", source), {});
    source->captureFrame (good, 20);
    // One, not two: the frame captured before publishing was dropped, not held back for the track.
    EXPECT_EQ (hub->framesOn ("voice").size(), 1u);
    // One thing is wrong in each: the rate, the channel count, or a buffer of 479 samples that
    // claims 480.
    for (const AudioFrame& wrong : { AudioFrame (std::vector<int16_t> (480), 44100, 1, 480),
                                     AudioFrame (std::vector<int16_t> (960), 48000, 2, 480),
                                     AudioFrame (std::vector<int16_t> (479), 48000, 1, 480) })
        EXPECT_THROW (source->captureFrame (wrong, 20), std::invalid_argument);
    // A well-formed frame on a stalled room fails with runtime_error, a different type from the
    // invalid_argument of a malformed one.
    hub->setCaptureStalled (true);
    EXPECT_THROW (source->captureFrame (good, 20), std::runtime_error);

    hub->kick();
    EXPECT_EQ (room.connectionState(), 0);
    EXPECT_TRUE (room.remoteParticipant ("artist").expired());
    VoiceRoomHub::resetAll();
}

TEST (VoiceRoomStandIn, TwoParticipantsHearEachOtherOverTheLoopbackRoom)
{
    qw::test::FakeVoiceRoomServer server (std::map<std::string, std::string> { { "p", "producer" }, { "a", "artist" } });
    Room producer, artist;
    std::atomic<int> heard { 0 };
    std::atomic<int> firstSample { 0 };
    // Set before either side joins, so the first frame cannot arrive ahead of it.
    producer.setOnAudioFrameCallback ("artist", "voice", [&] (const AudioFrame& f) {
        if (heard++ == 0)
            firstSample = f.data()[0];
    }, {});
    ASSERT_TRUE (producer.connect (server.url(), "p", {}));
    ASSERT_TRUE (artist.connect (server.url(), "a", {}));
    ASSERT_TRUE (eventually ([&] { return ! producer.remoteParticipant ("artist").expired(); }));
    ASSERT_TRUE (eventually ([&] { return ! artist.remoteParticipant ("producer").expired(); }));

    auto source = std::make_shared<AudioSource> (48000, 1, 0);
    artist.localParticipant().lock()->publishTrack (LocalAudioTrack::createLocalAudioTrack ("voice", source), {});
    for (int i = 0; i < 10; ++i)
        source->captureFrame (AudioFrame (std::vector<int16_t> (480, -1234), 48000, 1, 480), 20);
    ASSERT_TRUE (eventually ([&] { return heard == 10; }));
    // The callback raises heard before it stores the sample, but calls come one at a time, so the
    // first had finished before the tenth began.
    EXPECT_EQ (firstSample.load(), -1234);

    artist.disconnect (1);
    EXPECT_TRUE (eventually ([&] { return producer.remoteParticipant ("artist").expired(); }));
}

} // namespace

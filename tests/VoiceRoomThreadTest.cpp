/*
 * Checks how the voice engine's room thread joins, retries, publishes and leaves, with a hub
 * taking the place of the real room. The first tests run the thread's passes by hand on a manual
 * clock, so retry times are exact; the later ones start the real thread and bound each wait with
 * waitFor. The hubs and the library's load state and call counts are shared by the whole process,
 * so tests restore them or compare against an earlier reading.
 */
#include "tests/fakes/VoiceRoomHub.h"
#include "voice/VoiceChat.h"
#include "voice/VoiceChatRoomThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using qw::VoiceChat;
using qw::test::VoiceRoomHub;
using State = VoiceChat::State;

/** The option bytes the plug-in sets, written out by offset: {offset, width, value}. */
struct Given
{
    size_t offset, width;
    int64_t value;
};

// Checks the options both ways: listed bytes must be set to the right value, and unlisted ones
// must be left unset, so an option set by accident fails too. For { 152, 8, 8000 }, 8000 is
// 0x1f40, so byte 152 must be 0x40, byte 153 0x1f, and bytes 154 to 159 must be set to 0.
template <size_t Size>
void expectBytes (const qw::voiceroom::OptionBytes<Size>& o, std::initializer_list<Given> table)
{
    std::array<bool, Size> listed {};
    for (const auto& g : table)
    {
        for (size_t i = 0; i < g.width; ++i)
        {
            listed[g.offset + i] = true;
            EXPECT_TRUE (o.given[g.offset + i]) << "offset " << g.offset + i << " not set";
            EXPECT_EQ (o.bytes[g.offset + i], (uint8_t) ((uint64_t) g.value >> (8 * i))) << "offset " << g.offset + i;
        }
    }
    for (size_t i = 0; i < Size; ++i)
        if (! listed[i])
            EXPECT_FALSE (o.given[i]) << "offset " << i << " is not the plug-in's to set";
}

/** An engine on a manual clock whose room thread the test steps by hand against a hub of its own. */
struct RoomThreadTest : ::testing::Test
{
    // With stepByHand the test makes each pass itself, so begin() has to be called here before the
    // first one.
    explicit RoomThreadTest (const char* identity = "artist") : voice (identity, clock, VoiceChat::RoomStart::stepByHand)
    {
        voice.roomThread->begin();
    }
    // Runs even when an assertion has cut a test short, so a library made unloadable by one test
    // does not stay so for the next.
    ~RoomThreadTest() override
    {
        qw::test::setLibraryLoadable (true);
        VoiceRoomHub::resetAll();
    }

    // The clock moves on after each pass, not before it: the first pass sees the current time, and
    // n passes leave the clock 5n ms later. The retry tests count on this.
    void passes (int n = 1)
    {
        for (int i = 0; i < n; ++i)
        {
            voice.roomThread->pass();
            clock.advance (5.0);
        }
    }
    State state() const { return voice.getState(); }

    std::string address = "hub://" + std::string (::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::shared_ptr<VoiceRoomHub> hub = VoiceRoomHub::named (address.substr (6));
    qw::ManualClock clock { 1000.0 };
    VoiceChat voice;
};

TEST_F (RoomThreadTest, JoinsWithTheRoomOptionsAndPublishesVoiceThenMusic)
{
    voice.open (address, "producer-token");
    EXPECT_EQ (state(), State::idle); // joining happens on the room thread
    passes();
    ASSERT_EQ (state(), State::connected);

    const auto joins = hub->joins();
    ASSERT_EQ (joins.size(), 1u);
    EXPECT_EQ (joins[0].token, "producer-token");
    expectBytes (joins[0].options, { { 0, 1, 1 }, { 2, 1, 0 }, { 3, 1, 0 }, { 88, 1, 0 }, { 128, 1, 0 }, { 140, 1, 0 },
                                     { 144, 1, 1 }, { 152, 8, 8000 }, { 160, 1, 1 }, { 200, 1, 0 } });
    const auto subscriptions = hub->subscriptions();
    ASSERT_EQ (subscriptions.size(), 1u);
    expectBytes (subscriptions[0].head, { { 0, 8, 0 } });
    EXPECT_TRUE (subscriptions[0].firstText.empty() && subscriptions[0].secondText.empty());

    const auto published = hub->publications();
    // Order matters here, voice before music. The music table also lists offsets 24 to 31 and 50,
    // which the voice track has to leave unset.
    ASSERT_EQ (published.size(), 2u);
    EXPECT_EQ (published[0].trackName, "voice");
    expectBytes (published[0].options, { { 16, 1, 0 }, { 32, 1, 0 }, { 44, 1, 0 }, { 48, 1, 1 }, { 49, 1, 1 }, { 51, 1, 0 },
                                         { 53, 1, 0 }, { 56, 4, 2 }, { 60, 1, 1 }, { 96, 1, 0 }, { 105, 1, 0 },
                                         { 109, 4, 0 }, { 120, 1, 0 }, { 128, 1, 0 } });
    EXPECT_EQ (published[1].trackName, "music");
    expectBytes (published[1].options, { { 16, 1, 0 }, { 24, 8, 96000 }, { 32, 1, 1 }, { 44, 1, 0 }, { 48, 1, 0 },
                                         { 49, 1, 1 }, { 50, 1, 1 }, { 51, 1, 1 }, { 53, 1, 0 }, { 56, 4, 4 },
                                         { 60, 1, 1 }, { 96, 1, 0 }, { 105, 1, 0 }, { 109, 4, 0 }, { 120, 1, 0 },
                                         { 128, 1, 0 } });
}

TEST_F (RoomThreadTest, TheSameTargetNeverRejoinsANewTokenDoesAndAnEmptyAddressLeaves)
{
    voice.open (address, "a");
    passes (20);
    voice.open (address, "a");
    passes (20);
    EXPECT_EQ (hub->joins().size(), 1u);

    voice.open (address, "b");
    passes();
    ASSERT_EQ (hub->joins().size(), 2u);
    EXPECT_EQ (hub->joins()[1].token, "b");
    EXPECT_EQ (state(), State::connected);

    voice.open (address, ""); // an empty token is joined like any other
    passes();
    EXPECT_EQ (hub->joins().size(), 3u);

    voice.close();
    passes (10);
    EXPECT_EQ (state(), State::idle);
    EXPECT_EQ (hub->roomsInside(), 0);
    // One entry for each room left: two when the target changed and one on close. A new join does
    // not replace the old room without leaving it.
    EXPECT_EQ (hub->disconnectReasons(), (std::vector<int> { 1, 1, 1 }));
    EXPECT_EQ (hub->joins().size(), 3u);
}

TEST_F (RoomThreadTest, AFailedJoinIsRetriedFiveSecondsLaterOrAtOnceForANewTarget)
{
    struct Case
    {
        const char* what;
        VoiceRoomHub::JoinOutcome outcome;
        bool localMissing, voicePublishFails;
    };
    // The first two cases fail in the join itself. The last two get into the room and fail
    // afterwards, so they also have to leave it, which the roomsInside check covers.
    for (const Case c : { Case { "refused", VoiceRoomHub::JoinOutcome::refuse, false, false },
                          Case { "join throws", VoiceRoomHub::JoinOutcome::throwError, false, false },
                          Case { "no local participant", VoiceRoomHub::JoinOutcome::join, true, false },
                          Case { "publishing voice fails", VoiceRoomHub::JoinOutcome::join, false, true } })
    {
        SCOPED_TRACE (c.what);
        auto h = VoiceRoomHub::named (c.what);
        h->setJoinOutcome (c.outcome);
        h->setLocalParticipantMissing (c.localMissing);
        h->setPublishFails ("voice", c.voicePublishFails);
        voice.open (juce::String ("hub://") + c.what, "t");
        passes();
        ASSERT_EQ (state(), State::failed);
        EXPECT_EQ (h->roomsInside(), 0);

        // The failure fell at T and passes() left the clock at T + 5, so this moves it to T +
        // 4990. The next pass runs there and must not join; the two after it run at T + 4995 and T
        // + 5000, and the second of them retries.
        clock.advance (4990.0 - 5.0); // just short of 5000 ms after the failure
        passes();
        EXPECT_EQ (h->joins().size(), 1u);
        passes (2);
        EXPECT_EQ (h->joins().size(), 2u);
        EXPECT_EQ (state(), State::failed);

        h->setJoinOutcome (VoiceRoomHub::JoinOutcome::join);
        h->setLocalParticipantMissing (false);
        h->setPublishFails ("voice", false);
        // Only the token differs, and the last failure is 5 ms old: a new target does not sit out
        // the wait.
        voice.open (juce::String ("hub://") + c.what, "new token");
        passes();
        EXPECT_EQ (h->joins().size(), 3u);
        EXPECT_EQ (state(), State::connected);
    }
}

TEST_F (RoomThreadTest, MusicThatCannotBePublishedLeavesTheRoomJoined)
{
    hub->setPublishFails ("music", true);
    voice.open (address, "t");
    passes();
    EXPECT_EQ (state(), State::connected);
    ASSERT_EQ (hub->publications().size(), 1u);
    EXPECT_EQ (hub->publications()[0].trackName, "voice");
}

TEST_F (RoomThreadTest, ADropSoonAfterTheJoinWaitsForTheRetryALaterDropRejoinsAtOnce)
{
    voice.open (address, "t");
    passes();
    // The kick comes 5 ms after the join; the next pass notices it and reports a failure instead
    // of joining again.
    hub->kick();
    passes();
    EXPECT_EQ (state(), State::failed);
    EXPECT_EQ (hub->joins().size(), 1u);
    clock.advance (5000.0);
    passes();
    EXPECT_EQ (state(), State::connected);
    EXPECT_EQ (hub->joins().size(), 2u);

    // By now the room has been joined for over 10 seconds, so the same pass that finds the drop
    // joins again and ends connected.
    clock.advance (10000.0);
    hub->kick();
    passes();
    EXPECT_EQ (state(), State::connected);
    EXPECT_EQ (hub->joins().size(), 3u);
}

TEST_F (RoomThreadTest, RetryTimesSurviveTheMillisecondCounterWrapping)
{
    // 4294967295 is the largest 32-bit value, so the refused join falls 1001 ms before the counter
    // returns to 0. At 3000 that makes 4001 ms, too early; at 4000 it makes 5001 ms and the retry
    // is due. Subtracting without the wrap would give a negative wait.
    clock.set (4294967295.0 - 1000.0);
    hub->setJoinOutcome (VoiceRoomHub::JoinOutcome::refuse);
    voice.open (address, "t");
    passes();
    ASSERT_EQ (state(), State::failed);
    clock.set (3000.0); // 4001 ms later, across the wrap
    passes();
    EXPECT_EQ (hub->joins().size(), 1u);
    clock.set (4000.0);
    passes();
    EXPECT_EQ (hub->joins().size(), 2u);
}

TEST_F (RoomThreadTest, PresenceFollowsTheArtistAndIsClearedOnLeaving)
{
    voice.open (address, "t");
    passes();
    EXPECT_FALSE (voice.remotePresent.load());
    hub->addRemote ("artist");
    passes();
    EXPECT_TRUE (voice.remotePresent.load());
    hub->removeRemote ("artist");
    passes();
    EXPECT_FALSE (voice.remotePresent.load());
    hub->addRemote ("artist");
    passes();
    // The artist is still in the hub, so it is leaving the room that has to clear the flag.
    voice.close();
    passes();
    EXPECT_FALSE (voice.remotePresent.load());
}

TEST_F (RoomThreadTest, CaptureFailuresInARowCountAsADroppedRoom)
{
    voice.open (address, "t");
    passes();
    // Puts the join far enough back that the drop is followed by a rejoin at once, not by the
    // retry wait.
    clock.advance (20000.0);
    hub->setCaptureStalled (true);
    voice.talk = true;
    std::vector<float> mic (480 * 49 + 4, 0.01f); // 49 frames and the interpolator's look-ahead
    voice.pushMic (mic.data(), (int) mic.size(), 48000.0);
    passes();
    // All 49 failures fall within one pass and are not enough to leave the room; the next push
    // makes it 50 in a row.
    EXPECT_EQ (voice.roomThread->framesDropped.load(), 49);
    EXPECT_EQ (hub->joins().size(), 1u);
    voice.pushMic (mic.data(), 480, 48000.0);
    passes (2);
    EXPECT_EQ (hub->joins().size(), 2u); // left and joined again, as after a drop
    hub->setCaptureStalled (false);
    voice.pushMic (mic.data(), 480, 48000.0);
    passes();
    EXPECT_EQ (state(), State::connected);
    // One frame: the ones that failed were dropped, not sent again after the rejoin.
    EXPECT_EQ (hub->framesOn ("voice").size(), 1u);
}

TEST_F (RoomThreadTest, WithoutTheLibraryNoRoomCallIsMadeEveryJoinFailsAndTheQueuesDrain)
{
    // The fixture's thread has already begun with the library, so it ends first; other then begins
    // with loading switched off.
    voice.roomThread->end();
    qw::test::setLibraryLoadable (false);
    VoiceChat other ("artist", clock, VoiceChat::RoomStart::stepByHand);
    other.roomThread->begin();
    other.open (address, "t");
    std::vector<float> block (4000, 0.1f);
    other.pushMic (block.data(), 4000, 48000.0);
    const float* channels[] = { block.data() };
    other.pushReference (channels, 1, 4000, 48000.0);
    other.pushMusic (channels, 1, 4000, 48000.0);
    other.roomThread->pass();
    EXPECT_EQ (other.getState(), State::failed);
    // A pass has to empty the queues even with no room to send to. Counts are not negative, so a
    // sum of 0 means each is empty.
    EXPECT_EQ (other.micFifo.getNumReady() + other.referenceFifo.getNumReady() + other.liveMusicFifo.getNumReady(), 0);
    clock.advance (5001.0);
    other.roomThread->pass();
    EXPECT_EQ (other.getState(), State::failed);
    EXPECT_TRUE (hub->joins().empty());
    EXPECT_EQ (other.roomThread->apm, nullptr);
}

TEST (VoiceLibrary, TheFirstRoomThreadInitialisesTheLastOneShutsDown)
{
    qw::ManualClock clock;
    // The counts run for the whole process, so the test compares against where they stood.
    const auto before = qw::test::libraryRecord();
    {
        VoiceChat first ("artist", clock, VoiceChat::RoomStart::stepByHand);
        VoiceChat second ("artist", clock, VoiceChat::RoomStart::stepByHand);
        first.roomThread->begin();
        second.roomThread->begin();
        EXPECT_EQ (qw::test::libraryRecord().initializeCalls, before.initializeCalls + 1);
        EXPECT_EQ (qw::test::libraryRecord().lastLogLevel, 3);
        // second is still using the library, so there is no shutdown yet. At the closing brace
        // second goes and shuts it down; first has already ended and must not count again.
        first.roomThread->end();
        EXPECT_EQ (qw::test::libraryRecord().shutdownCalls, before.shutdownCalls);
    }
    EXPECT_EQ (qw::test::libraryRecord().shutdownCalls, before.shutdownCalls + 1);
}

// TEST_F builds its fixture without arguments, so a different identity needs a type of its own.
struct OtherIdentityTest : RoomThreadTest
{
    OtherIdentityTest() : RoomThreadTest ("engineer") {}
};

TEST_F (OtherIdentityTest, OnlyTheArtistGetsTheMusicTrack)
{
    voice.open (address, "t");
    passes();
    ASSERT_EQ (hub->publications().size(), 1u);
    EXPECT_EQ (hub->publications()[0].trackName, "voice");
}

//==============================================================================
// The room thread itself (threaded: run under ThreadSanitizer).

bool waitFor (const std::function<bool()>& done, int timeoutMs = 5000)
{
    // Real time, not the manual clock, so the wait ends even in tests whose clock stands still.
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST (VoiceRoomThread, DestroyingTheEngineWhileAJoinHangsAbortsTheJoinAndLeavesNoThread)
{
    auto hub = VoiceRoomHub::named ("hanging");
    hub->setJoinOutcome (VoiceRoomHub::JoinOutcome::hang);
    const auto start = juce::Time::getMillisecondCounter();
    {
        VoiceChat voice ("artist");
        voice.open ("hub://hanging", "t");
        ASSERT_TRUE (waitFor ([&] { return hub->isHanging(); }));
        EXPECT_EQ (voice.getState(), State::connecting);
    }
    EXPECT_FALSE (hub->isHanging());
    // Finishing sooner than the join's own timeout shows that the join was aborted rather than
    // left to run out.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, (uint32_t) qw::voiceroom::Room::joinTimeoutMs);
    EXPECT_EQ (hub->roomsInside(), 0);
    VoiceRoomHub::resetAll();
}

TEST (VoiceRoomThread, AJoinHeldPastItsLimitIsLeftBehindAndTheEngineGoesAtItsBound)
{
    auto hub = VoiceRoomHub::named ("past-its-limit");
    hub->setJoinOutcome (VoiceRoomHub::JoinOutcome::hangPastItsLimit);
    hub->addRemote ("artist");
    qw::ManualClock clock;
    const int heldBefore = VoiceChat::RoomThread::heldThreads();
    const auto libraryBefore = qw::test::libraryRecord();
    auto voice = std::make_unique<VoiceChat> ("artist", clock);
    voice->open ("hub://past-its-limit", "t");
    ASSERT_TRUE (waitFor ([&] { return hub->isHanging(); }));

    // The artist keeps sending: once the join at last succeeds, frames reach the left-behind room.
    std::atomic<bool> stop { false };
    std::thread artist ([&] {
        const std::vector<int16_t> tone (480, 8000);
        while (! stop)
            hub->sendFrame ("artist", "voice", qw::voiceroom::AudioFrame (tone, 48000, 1, 480));
    });

    std::atomic<bool> gone { false };
    // Taken now because the other thread is about to reset voice. The pointer stays good for the
    // wait below since the manual clock stands still: the destructor cannot reach its bound and
    // let the object go.
    auto* roomThread = voice->roomThread.get();
    std::thread messageThread ([&] {
        voice.reset();
        gone = true;
    });
    EXPECT_TRUE (waitFor ([&] { return roomThread->threadShouldExit(); })); // the destruction has begun
    // One millisecond short of the bound, then exactly on it, pins the limit from both sides. The
    // 50 ms of real time gives a destructor that stops waiting too early the chance to show it.
    clock.advance (VoiceChat::RoomThread::stopWaitMs - 1.0);
    EXPECT_FALSE (waitFor ([&] { return gone.load(); }, 50)) << "the engine did not wait for its thread";
    clock.advance (1.0);
    const bool goneAtTheBound = waitFor ([&] { return gone.load(); });
    EXPECT_TRUE (goneAtTheBound) << "the engine's destruction waited past its bound";
    if (! goneAtTheBound)
        hub->setJoinOutcome (VoiceRoomHub::JoinOutcome::refuse); // let the destruction end
    messageThread.join();

    if (goneAtTheBound)
    {
        EXPECT_TRUE (hub->isHanging()); // never killed: the thread is still inside the join
        EXPECT_EQ (VoiceChat::RoomThread::heldThreads(), heldBefore + 1);
        // The join now succeeds: the thread leaves the room and the library without the engine
        // (which is gone: a sanitizer build sees any use of it, the receive callback's included).
        hub->setJoinOutcome (VoiceRoomHub::JoinOutcome::join);
        EXPECT_TRUE (waitFor ([&] { return VoiceChat::RoomThread::heldThreads() == heldBefore; }));
        EXPECT_EQ (hub->joins().size(), 1u);
        EXPECT_EQ (hub->roomsInside(), 0);
        EXPECT_EQ (qw::test::libraryRecord().shutdownCalls, libraryBefore.shutdownCalls + 1);
    }
    stop = true;
    artist.join();
    VoiceRoomHub::resetAll();
}

TEST (VoiceRoomThread, JoinsPlaysTheArtistsVoiceAndLeavesBeforeTheEngineGoes)
{
    auto hub = VoiceRoomHub::named ("threaded");
    hub->addRemote ("artist");
    std::atomic<bool> stop { false };
    // Declared outside the block so the artist outlives the engine and is still sending during its
    // destruction.
    std::thread artist;
    {
        VoiceChat voice ("artist");
        voice.open ("hub://threaded", "t");
        ASSERT_TRUE (waitFor ([&] { return voice.getState() == State::connected && voice.remotePresent; }));
        artist = std::thread ([&] {
            std::vector<int16_t> tone (480, 8000);
            while (! stop)
                hub->sendFrame ("artist", "voice", qw::voiceroom::AudioFrame (tone, 48000, 1, 480));
        });
        ASSERT_TRUE (waitFor ([&] { return voice.remoteVoiceFifo.getNumReady() >= 1920; }));
        std::vector<float> out (512, 0.0f);
        float* channels[] = { out.data() };
        voice.readVoice (channels, 1, 512, 48000.0, 1.0f);
        // The tone is constant, so the position read is not critical: 8000 / 32768 is about 0.244.
        EXPECT_NEAR (out[100], 8000.0f / 32768.0f, 1.0e-3f);
    } // destroyed while the artist keeps sending: no call may reach the engine's members now
    EXPECT_EQ (hub->roomsInside(), 0);
    stop = true;
    artist.join();
    VoiceRoomHub::resetAll();
}

} // namespace

#include "tests/ProcessorTestAccess.h"

namespace
{
TEST (VoiceRoomThread, AnOfferWithoutARoomAfterOneWithARoomLeavesIt)
{
    auto hub = qw::test::VoiceRoomHub::named ("processor");
    qw::ManualClock clock;
    {
        ProducerProcessor processor (clock);
        ProducerProcessorTestAccess::takeOverTimer (processor);
        ProducerProcessorTestAccess::relayVoice (processor, "hub://processor");
        ASSERT_TRUE (waitFor ([&] { return hub->roomsInside() == 1; }));
        ProducerProcessorTestAccess::relayVoice (processor, "");
        EXPECT_TRUE (waitFor ([&] { return hub->roomsInside() == 0; }));
        EXPECT_TRUE (waitFor ([&] { return ProducerProcessorTestAccess::voice (processor).getState() == State::idle; }));
    }
    // Still one join, so the room was not entered again after it was left.
    EXPECT_EQ (hub->joins().size(), 1u);
    qw::test::VoiceRoomHub::resetAll();
}
} // namespace

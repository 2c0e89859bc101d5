/*
 * Takes a processor through recording a beat and uploading it to fake API and transfer servers,
 * then through collecting the takes sent back for it. Pieces and flushes enter by the beat path,
 * but a recording is only finished on a timer tick, which the tests run by hand with second(). The
 * states go from idle to armed, recording and uploading, and back to idle. Network replies need
 * the message loop, hence the pumpUntil calls after a tick. Arming requires a stored token, which
 * the fixture provides.
 */
#include "beat/PieceMessages.h"
#include "core/ProducerProcessor.h"
#include "service/MessageBundle.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/TestSupport.h"
#include "platform/UserFolders.h"
#include "tests/fakes/FakeArtist.h"
#include "tests/fakes/FakeCloudService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

/** Reaches the cloud recording of a processor: the beat path's piece and flush, the transport
    flag the timer reads, the byte count and the recorded messages. */
struct CloudBeatTestAccess
{
    static void piece (ProducerProcessor& p, qw::Piece&& piece) { p.sendBeatPiece (std::move (piece)); }
    static void flush (ProducerProcessor& p) { p.flushBeat(); }
    static void playing (ProducerProcessor& p, bool on) { p.transportPlaying = on; }
    static void bytes (ProducerProcessor& p, juce::int64 n) { p.cloudBytes = n; }
    static juce::int64 bytes (ProducerProcessor& p) { return p.cloudBytes.load(); }
    static bool ended (ProducerProcessor& p) { return p.cloudBeatEnded.load(); }
    // Handed out so that a test can hold the sender thread just before it records a message.
    static std::mutex& lock (ProducerProcessor& p) { return p.cloudLock; }
    // Takes the lock itself, and std::mutex is not recursive, so a thread that already holds
    // cloudLock must not call this.
    static size_t recorded (ProducerProcessor& p)
    {
        const std::lock_guard<std::mutex> lock (p.cloudLock);
        return p.cloudMessages.size();
    }
};

namespace
{
using Access = CloudBeatTestAccess;
using State = ProducerProcessor::CloudSendState;
using qw::test::FakeApiServer;
using qw::test::FakeCloudService;
using qw::test::FakeTransferServer;

// Makes 20 ms of stereo at 48 kHz. The phase follows the position on the timeline, so pieces
// starting at 0 and 960 join without a step.
qw::Piece tone (int64_t start, double bpm)
{
    qw::Piece piece;
    piece.startSample = start;
    piece.sampleRate = 48000.0;
    piece.bpm = bpm;
    piece.audio.setSize (2, 960);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 960; ++i)
            piece.audio.setSample (c, i, 0.3f * (float) std::sin (0.05 * (double) (start + i)));
    return piece;
}

// A stream begins with a key message, so for these short recordings the count tells how many
// streams a bundle holds.
int keyMessages (const std::vector<juce::MemoryBlock>& messages)
{
    int keys = 0;
    for (auto& m : messages)
        keys += qw::isKeyMessage (m) ? 1 : 0;
    return keys;
}

// Counts only the changes reported as non-parameter state, the kind that concerns what a project
// saves.
struct ChangeListener final : public juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        stateChanges += details.nonParameterStateChanged ? 1 : 0;
    }
    int stateChanges = 0;
};
} // namespace

class CloudBeat : public testing::Test
{
protected:
    // Both addresses are set before the processor exists, so it cannot pick up others first. The
    // last argument of setenv replaces a value already present in the environment.
    CloudBeat()
    {
        setenv ("QUENWICK_SERVICE_URL", api.baseUrl().c_str(), 1);
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
        processor = std::make_unique<ProducerProcessor> (clock);
        ProducerProcessorTestAccess::takeOverTimer (*processor);
        processor->getAccount().storeToken ("secret-token");
    }

    // The processor is null if a test has destroyed it itself. It goes before the environment is
    // restored, and also before the fake servers, which are members and so outlive this body.
    ~CloudBeat() override
    {
        if (processor != nullptr)
            processor->getAccount().signOutLocally();
        processor.reset();
        unsetenv ("QUENWICK_SERVICE_URL");
        unsetenv ("QUENWICK_RELAY_URL");
    }

    /** Arms and records `pieces` pieces at `bpm`, then stops the transport with a flush. */
    void recordAndStop (int pieces, double bpm = 120.0)
    {
        processor->setSendBeat (true);
        Access::playing (*processor, true);
        // The timeline runs on over several calls, so a second recording does not start again at
        // sample 0.
        for (int i = 0; i < pieces; ++i)
            Access::piece (*processor, tone (timeline++ * 960, bpm));
        // The flush only marks the end. The recording stays open until the next tick finds the
        // mark and the transport stopped.
        Access::flush (*processor);
        Access::playing (*processor, false);
    }

    /** One second of the schedule: the finishing test runs once. */
    void second() { ProducerProcessorTestAccess::tick (*processor, clock, 10); }

    State state() const { return processor->getCloudSendState(); }

    // The index counts all requests to the transfer server, downloads included. Gives nullopt if
    // the request is not complete within 8 seconds.
    std::optional<std::vector<juce::MemoryBlock>> uploadedBundle (size_t index = 0)
    {
        if (! qw::test::pumpUntil ([&] { return transfer.requests().size() > index && transfer.requests()[index].complete; }, 8000))
            return std::nullopt;
        const auto body = transfer.requests()[index].body;
        return qw::readMessageBundle (juce::MemoryBlock (body.data(), body.size()));
    }

    // Picks out the requests that create a beat, so other calls to the service do not disturb the
    // counts.
    std::vector<FakeApiServer::Recorded> creates() const
    {
        std::vector<FakeApiServer::Recorded> out;
        for (auto& r : api.requests())
            if (r.method == "POST" && r.target == "/api/beats")
                out.push_back (r);
        return out;
    }

    FakeApiServer api;
    FakeTransferServer transfer;
    // Declared after the two servers because it is built on them.
    FakeCloudService cloud { api, transfer };
    qw::ManualClock clock;
    std::unique_ptr<ProducerProcessor> processor;
    // Counted in pieces of 960 samples, not in samples.
    int64_t timeline = 0;
};

TEST_F (CloudBeat, ArmingNeedsSignInAndWaitsForTheFirstPlayedPiece)
{
    processor->getAccount().signOutLocally();
    processor->setSendBeat (true);
    EXPECT_EQ (state(), State::idle);

    processor->getAccount().storeToken ("secret-token");
    processor->setSendBeat (true);
    EXPECT_EQ (state(), State::armed);
    // Ticks alone leave the processor armed. It takes a piece to start the recording.
    second();
    second();
    EXPECT_EQ (state(), State::armed);

    Access::piece (*processor, tone (0, 120.0));
    EXPECT_EQ (state(), State::recording);
}

TEST_F (CloudBeat, RecordThenStopSendsOneBundleTitledWithTheFirstTempo)
{
    processor->setSendBeat (true);
    Access::playing (*processor, true);
    Access::piece (*processor, tone (0, 92.5));
    // The changed tempo must not show up in the title or in the bpm sent to the service.
    Access::piece (*processor, tone (960, 140.0));
    Access::flush (*processor);
    second(); // the transport still plays: a loop jump, not an end
    EXPECT_EQ (state(), State::recording);

    Access::playing (*processor, false);
    second();
    EXPECT_EQ (state(), State::uploading);
    // The messages have left the recording as soon as the upload starts.
    EXPECT_EQ (Access::recorded (*processor), 0u);

    auto bundle = uploadedBundle();
    ASSERT_TRUE (bundle.has_value());
    ASSERT_GE (bundle->size(), 3u);
    EXPECT_TRUE (qw::isKeyMessage (bundle->front()));
    EXPECT_EQ (keyMessages (*bundle), 1);

    ASSERT_EQ (creates().size(), 1u);
    auto body = juce::JSON::parse (juce::String (creates()[0].body));
    // Only the start is compared, as the rest is the date of the test run. The two escaped bytes
    // are the middle dot in UTF-8.
    EXPECT_TRUE (body["name"].toString().startsWith (juce::String (juce::CharPointer_UTF8 ("92.5 BPM \xc2\xb7 sent "))));
    EXPECT_DOUBLE_EQ ((double) body["bpm"], 92.5);
    EXPECT_EQ (body["project"].toString(), processor->getProjectId());
    EXPECT_EQ (body["producer"].toString(), processor->getProducerName());
    // The size announced when the beat is created must match the bytes then uploaded.
    EXPECT_EQ ((juce::int64) body["size"], (juce::int64) transfer.requests()[0].body.size());

    // The list reply after the confirm ends the sending.
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return state() == State::idle; }, 8000));
    EXPECT_EQ (processor->getBeatLinks().error, "");
    // The beat has id 41 at the fake service. The same text is a line of the saved project state,
    // which the test of reopened projects relies on.
    EXPECT_EQ (processor->getBeatLinks().save(), "L41");
}

TEST_F (CloudBeat, PlaybackRestartedBeforeTheTickGoesOnRecordingOneBundle)
{
    recordAndStop (3);
    Access::playing (*processor, true);
    Access::piece (*processor, tone (50000, 120.0)); // restarted before the second's tick
    Access::playing (*processor, false);
    // The transport is stopped again at this tick, but the new piece has withdrawn the end marked
    // by the earlier flush, so there is nothing to finish.
    second();
    EXPECT_EQ (state(), State::recording);

    // This flush marks an end again, and the next tick acts on it.
    Access::flush (*processor);
    second();
    EXPECT_EQ (state(), State::uploading);
    auto bundle = uploadedBundle();
    ASSERT_TRUE (bundle.has_value());
    EXPECT_EQ (keyMessages (*bundle), 2); // the flushed stream's end, then a new stream
    EXPECT_EQ (creates().size(), 1u);
}

TEST_F (CloudBeat, ANewRecordingNeverStartsWithTheLastOnesEnd)
{
    // A recording stopped and then cancelled before the timer sent it: its end is still marked.
    recordAndStop (3);
    processor->setSendBeat (false);
    ASSERT_TRUE (Access::ended (*processor));

    processor->setSendBeat (true);
    // An arbitrary count that is not zero. Starting a recording sets it to 0, which tells the loop
    // below that the sender thread has got that far.
    Access::bytes (*processor, 12345);
    Access::playing (*processor, true);
    {
        // The sender thread starts the next recording and is held there, before it records a
        // message; whatever the timer sees from now on, it must not be the old end.
        std::unique_lock<std::mutex> held (Access::lock (*processor));
        std::thread sender ([this] { Access::piece (*processor, tone (timeline * 960, 120.0)); });
        while (Access::bytes (*processor) != 0)
            std::this_thread::yield();
        // The old end must be gone by the time the count reads 0. If it were cleared later, a tick
        // in between would finish the new recording at once.
        EXPECT_FALSE (Access::ended (*processor));
        // Must come before the join, since the thread is waiting for this lock.
        held.unlock();
        sender.join();
    }
    // Advanced only after the join, because the thread reads timeline.
    ++timeline;
    Access::playing (*processor, false);
    // The transport has stopped, but without a flush no end is marked, so the tick leaves the
    // recording open.
    second();
    EXPECT_EQ (state(), State::recording) << "the new recording has not stopped";
    EXPECT_TRUE (creates().empty());
}

TEST_F (CloudBeat, MoreThan400MillionBytesFinishesWhilePlaying)
{
    processor->setSendBeat (true);
    Access::playing (*processor, true);
    Access::piece (*processor, tone (0, 120.0));

    // Set after the first piece, because the start of a recording resets the count. Exactly the
    // maximum still records, and one byte more finishes.
    Access::bytes (*processor, ProducerProcessor::maxCloudBeatBytes);
    second();
    EXPECT_EQ (state(), State::recording);

    Access::bytes (*processor, ProducerProcessor::maxCloudBeatBytes + 1);
    second();
    EXPECT_EQ (state(), State::uploading);
}

TEST_F (CloudBeat, CancellingSendsNothingAndTheNextArmingStartsAfresh)
{
    processor->setSendBeat (true);
    Access::playing (*processor, true);
    for (int i = 0; i < 5; ++i)
        Access::piece (*processor, tone (i * 960, 120.0));
    processor->setSendBeat (false);
    EXPECT_EQ (state(), State::idle);
    Access::piece (*processor, tone (5 * 960, 120.0)); // not recorded
    Access::flush (*processor);
    Access::playing (*processor, false);
    second();
    // Gives a create request sent by mistake the time to arrive before the check.
    qw::test::pumpFor (200);
    EXPECT_TRUE (creates().empty());
    // Cancelling may leave messages behind. They are dropped when the next recording starts, so
    // one new piece must give fewer than the five recorded here.
    const auto cancelled = Access::recorded (*processor);

    processor->setSendBeat (true);
    Access::piece (*processor, tone (0, 120.0));
    EXPECT_LT (Access::recorded (*processor), cancelled); // the old recording was emptied
    EXPECT_LT (Access::bytes (*processor), 100000);
}

TEST_F (CloudBeat, ACreateRefusedWith402ReturnsToIdleWithTheServicesText)
{
    // Has to be set before the tick that starts the sending.
    cloud.createStatus = 402;
    cloud.createErrorBody = "{\"error\":\"You're out of session hours.\"}";
    recordAndStop (2);
    second();
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return state() == State::idle; }, 8000));
    EXPECT_EQ (processor->getBeatLinks().error, "You're out of session hours.");
    // Without a created beat there is no place to upload to, so the transfer server hears nothing.
    EXPECT_TRUE (transfer.requests().empty());
}

TEST_F (CloudBeat, TheHostIsToldWhenASentBeatChangesTheState)
{
    ChangeListener listener;
    processor->addListener (&listener);
    recordAndStop (2);
    second();
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return state() == State::idle; }, 8000));
    EXPECT_GE (listener.stateChanges, 1);
    // The listener lives on this test's stack and the processor in the fixture, so it has to be
    // removed before the test returns.
    processor->removeListener (&listener);
}

TEST_F (CloudBeat, DestroyingTheProcessorDuringAStalledUploadReturnsWithinAboutASecond)
{
    FakeTransferServer::Reply stall;
    stall.stall = true;
    transfer.script ("/up/41", stall);
    recordAndStop (2);
    second();
    // Waits only until the request has arrived, not until it is complete, so that the processor is
    // destroyed with the upload still under way.
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! transfer.requests().empty(); }, 8000));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    processor->getAccount().signOutLocally();
    processor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 3000.0); // not the 120 s time-out
}

TEST_F (CloudBeat, ASentBeatsTakesBecomeTakeFilesWhenTheProjectOpensAgainAndOnlyOnce)
{
    // Files from earlier tests would spoil the count of WAV files below.
    qw::takesFolder().deleteRecursively();
    recordAndStop (3);
    second();
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return state() == State::idle; }, 8000));
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    ASSERT_TRUE (saved.toString().endsWith ("\nL41"));

    // The artist records a take to the cloud session while the project is closed.
    qw::test::FakeArtist::PiecePosition at;
    at.take = 1;
    at.channels = 1;
    at.samples = 480;
    std::vector<juce::MemoryBlock> take { qw::test::FakeArtist::floatPiece (at, { std::vector<float> (480, 0.25f) }) };
    const auto bundle = qw::writeMessageBundle (std::move (take));
    // Adds the bundle as take t1 of beat 41, the pair that appears in the saved state as T41/t1
    // once collected.
    cloud.addTake (41, "t1", { static_cast<const char*> (bundle.getData()), bundle.getSize() });

    const auto wavFiles = [] { return qw::takesFolder().findChildFiles (juce::File::findFiles, false, "*.wav").size(); };
    for (int open = 0; open < 2; ++open)
    {
        SCOPED_TRACE (open == 0 ? "first open: downloaded" : "second open: already collected");
        processor->getAccount().signOutLocally();
        // The new processor is built before the assignment destroys the old one, so both exist for
        // a moment. The old one is signed out by then.
        processor = std::make_unique<ProducerProcessor> (clock);
        ProducerProcessorTestAccess::takeOverTimer (*processor);
        processor->getAccount().storeToken ("secret-token");
        processor->setStateInformation (saved.getData(), (int) saved.getSize());
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return processor->getBeatLinks().links.size() == 1; }, 8000));
        qw::test::pumpUntil ([&] { return processor->getBeatLinks().getPendingTakes().empty(); }, 8000);
        // Leaves time for a second download, which would show in the file count or in the number
        // of GET requests.
        qw::test::pumpFor (300);

        EXPECT_EQ (wavFiles(), 1);
        // The state saved after the first open is what the second one loads, so the line for the
        // collected take is what prevents another download.
        saved.reset();
        processor->getStateInformation (saved);
        EXPECT_TRUE (saved.toString().endsWith ("\nL41\nT41/t1"));
    }
    size_t downloads = 0;
    for (auto& r : transfer.requests())
        downloads += r.method == "GET" ? 1 : 0;
    EXPECT_EQ (downloads, 1u);
    qw::takesFolder().deleteRecursively();
}

TEST (CloudBeatTitle, TempoAndLocalDateInEnglishWhateverTheLocale)
{
    struct Row
    {
        double bpm;
        int month, day; // month from 0
        const char* expected;
    };
    // The tempo is rounded to one decimal and a zero decimal is dropped: 99.96 becomes 100 and
    // 70.04 becomes 70, while 128.5 stays. The day has no leading zero.
    const Row rows[] {
        { 120.0, 0, 1, "120 BPM \xc2\xb7 sent 1 Jan" },   { 128.5, 1, 9, "128.5 BPM \xc2\xb7 sent 9 Feb" },
        { 99.96, 4, 10, "100 BPM \xc2\xb7 sent 10 May" }, { 92.5, 8, 30, "92.5 BPM \xc2\xb7 sent 30 Sep" },
        { 100.0, 11, 31, "100 BPM \xc2\xb7 sent 31 Dec" }, { 70.04, 6, 4, "70 BPM \xc2\xb7 sent 4 Jul" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.expected);
        // Noon in local time keeps the date well away from midnight.
        const juce::Time noon (2027, row.month, row.day, 12, 0, 0, 0, true);
        EXPECT_EQ (ProducerProcessor::cloudBeatTitle (row.bpm, noon), juce::String (juce::CharPointer_UTF8 (row.expected)));
    }
}

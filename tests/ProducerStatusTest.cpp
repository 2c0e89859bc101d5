// The status snapshot: each rule of how a field is filled, as tables over the states that feed it.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/StatusTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/DawCommandSink.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace
{

using Access = StatusTestAccess;
using VoiceState = qw::VoiceChat::State;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

/** A host play head at a fixed position with the given time signature. */
struct SignatureHead final : public juce::AudioPlayHead
{
    // Leaves tempo and sample time unset, so the processor falls back to its defaults for those;
    // these tests look only at position, signature and transport.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setPpqPosition (ppq);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
        return info;
    }
    bool playing = true;
    double ppq = 0.0;
    int numerator = 4, denominator = 4;
};

// Gives each test a processor with no settings file, no running timer and no real devices. Tests
// plant state through Access and then read it back with getStatus.
class Status : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qw::settingsFileLocation().deleteFile();
        // Both services point at the local machine, so no test reaches a real one. The variables
        // are set before the processor is built, and the last argument replaces any value already
        // in the environment.
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
        setenv ("QUENWICK_SERVICE_URL", "http://127.0.0.1:9", 1);
        processor = std::make_unique<ProducerProcessor> (clock);
        // With the timer stopped, periodic work cannot change the planted state between two
        // checks.
        Access::stopTimer (*processor);
        // No device scan of this machine unless a test asks for one.
        Access::scanner (*processor, [] { return Access::Scan {}; });
    }
    void TearDown() override
    {
        // A token stored by a test is removed while the account still exists, so the next test
        // starts signed out.
        if (processor->getAccount().isSignedIn())
            processor->getAccount().signOutLocally();
        // The processor goes before the environment is restored, so it never runs with the real
        // service settings. The pump then clears messages it left behind.
        processor.reset();
        unsetenv ("QUENWICK_RELAY_URL");
        unsetenv ("QUENWICK_SERVICE_URL");
        qw::test::pumpFor (20);
    }

    // Runs one silent block at the given position. The transport values are picked up inside
    // processBlock, so the head can be detached straight away and getStatus still reports what
    // that block saw.
    void play (double ppq, int numerator, int denominator, bool playing = true)
    {
        head.ppq = ppq;
        head.numerator = numerator;
        head.denominator = denominator;
        head.playing = playing;
        processor->setPlayHead (&head);
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        processor->setPlayHead (nullptr);
    }

    qw::ManualClock clock;
    qw::test::DawCommandSink daw;
    SignatureHead head;
    std::unique_ptr<ProducerProcessor> processor;
};

} // namespace

// The bar is the whole number of bars before the position plus one, so -0.5 in 4/4 gives bar 0.
// Bar lengths below 0.25, or NaN, count as 0.25: position 1.0 then gives 1 / 0.25 + 1 = 5. A
// position just short of a bar line counts as on it, so 15.9999999 is bar 5, but 2.9999 in bars of
// three is still bar 1. Positions that are not finite give 0, and huge ones stop at the limits of
// int.
TEST (StatusBars, BarsCountFromOneWithAQuarterNoteFloorAndSafeInts)
{
    struct Row
    {
        double ppq, quartersPerBar;
        int bar;
    } rows[] = {
        { 0.0, 4.0, 1 },          { 3.5, 4.0, 1 },          { 15.9999999, 4.0, 5 },  { 16.0, 4.0, 5 },
        { 2.9999, 3.0, 1 },       { 1.0, 0.25, 5 },         { 1.0, 0.125, 5 },       { 1.0, 0.0, 5 },
        { -0.5, 4.0, 0 },         { notANumber, 4.0, 0 },          { infinity, 4.0, 0 },         { -infinity, 4.0, 0 },
        { 1e300, 4.0, INT_MAX },  { -1e300, 4.0, INT_MIN }, { 1.0, notANumber, 5 },
    };
    for (auto& row : rows)
        EXPECT_EQ (qw::barAtPosition (row.ppq, row.quartersPerBar), row.bar) << row.ppq << " in bars of " << row.quartersPerBar;
}

// Seconds are divided by 86400 and rounded up: 90000 / 86400 is about 1.04, so 25 hours show as 2
// days, and one second still shows as 1. A past time gives 0, and so does infinity, whereas a
// finite time too large for an int gives INT_MAX.
TEST (StatusDays, WholeDaysLeftRoundUpNeverBelowZeroAndSafeInts)
{
    // A fixed time keeps the table exact; adding one second to it loses nothing in a double.
    const double now = 1.8e9;
    struct Row
    {
        const char* name;
        double expires;
        int days;
    } rows[] = {
        { "expired yesterday", now - 86400.0, 0 }, { "expires now", now, 0 },       { "in a second", now + 1.0, 1 },
        { "in 24 hours", now + 86400.0, 1 },       { "in 25 hours", now + 90000.0, 2 }, { "not a number", notANumber, 0 },
        { "infinitely far", infinity, 0 },              { "infinitely past", -infinity, 0 },  { "too far for an int", 1e300, INT_MAX },
    };
    for (auto& row : rows)
        EXPECT_EQ (qw::daysLeftUntil (row.expires, now), row.days) << row.name;
}

TEST_F (Status, AFreshProcessorShowsTheDefaultsAndTheDawLinkGoesMissingAfterThreeSeconds)
{
    auto s = processor->getStatus();
    EXPECT_FALSE (s.artistConnected);
    EXPECT_FALSE (s.online);
    EXPECT_EQ (s.connectionQuality, 0);
    // The link is not reported missing at once: a script that has never spoken gets the same three
    // seconds as one that fell silent.
    EXPECT_FALSE (s.dawLinkMissing);
    EXPECT_EQ (s.accountState, 0);
    // -1 means the time left is unknown, as opposed to 0, which means none is left.
    EXPECT_EQ (s.secondsLeft, -1);
    EXPECT_EQ (s.bar, 1);
    EXPECT_EQ (s.startBar, 1);
    EXPECT_EQ (s.version, "0.2.15");
    EXPECT_EQ (s.sessionCode, processor->getSessionCode());
    EXPECT_EQ (s.voiceState, qw::ProducerStatus::connecting);
    EXPECT_FALSE (s.liveMusicSent) << "no music frame was ever sent";

    // The steps build on each other. The script speaks at 3001 ms; at 5901 ms that is 2900 ms ago
    // and still fine, at 6101 ms it is 3100 ms ago and the link is missing.
    struct Step
    {
        double advanceMs;
        bool scriptSpeaks;
        bool missing;
    } steps[] = {
        { 3000.0, false, false }, // exactly 3000 ms old: not yet
        { 1.0, false, true },
        { 0.0, true, false },     // the script is heard
        { 2900.0, false, false },
        { 200.0, false, true },   // silent for more than 3000 ms
    };
    for (auto& step : steps)
    {
        clock.advance (step.advanceMs);
        // Comes after the advance, so the script is heard at the new time and its age starts from
        // 0.
        if (step.scriptSpeaks)
            Access::dawHeardNow (*processor, clock.millisecondCounter());
        EXPECT_EQ (processor->getStatus().dawLinkMissing, step.missing) << "at " << clock.millisecondCounter();
    }
}

TEST_F (Status, BarAndStartBarFollowTheHostPosition)
{
    // The first playing block fixes the start at 8 quarter notes, which is bar 8 / 4 + 1 = 3. The
    // second block continues the same run and moves only the current bar.
    play (8.0, 4, 4);
    play (15.9999999, 4, 4);
    auto s = processor->getStatus();
    EXPECT_TRUE (s.playing);
    EXPECT_EQ (s.bar, 5);
    EXPECT_EQ (s.startBar, 3);

    // A 1/32 bar is 0.125 quarter notes, raised to 0.25. The start is stored in quarter notes and
    // not in bars, so the same start of 8.0 now reads as bar 8 / 0.25 + 1 = 33.
    play (1.0, 1, 32);
    s = processor->getStatus();
    EXPECT_EQ (s.bar, 5) << "bars of a 1/32 signature count as 0.25 quarter notes";
    EXPECT_EQ (s.startBar, 33);

    // The position stays at 1.0 but the new 4/4 signature is taken over, which gives bar 1. Had
    // the position moved to 40 it would be bar 11, and with the old signature it would still be
    // bar 5.
    play (40.0, 4, 4, false);
    s = processor->getStatus();
    EXPECT_FALSE (s.playing);
    EXPECT_EQ (s.bar, 1) << "a stopped transport keeps the last played position";
}

TEST_F (Status, ConnectionQualityNeedsAConnectedArtistAndAReport)
{
    // Quality 0 means nothing to show. Level 0 maps to 1, levels 1 and 2 to 2, and 3 or more to 3.
    // It needs an artist who has joined and is present, a valid report and no end of session
    // pending.
    struct Row
    {
        const char* name;
        bool joined, present, endPending, reportValid;
        int level, quality;
    } rows[] = {
        { "no artist", false, false, false, true, 0, 0 },
        { "joined but not present", true, false, false, true, 0, 0 },
        { "no report yet", true, true, false, false, 0, 0 },
        { "good", true, true, false, true, 0, 1 },
        { "weak", true, true, false, true, 1, 2 },
        { "weaker", true, true, false, true, 2, 2 },
        { "very weak", true, true, false, true, 3, 3 },
        { "beyond very weak", true, true, false, true, 9, 3 },
        { "end of session pending", true, true, true, true, 0, 0 },
    };
    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Joining and requesting an end would carry over to the next row, so each row gets a new
        // processor, which needs its timer stopped and its scanner replaced just as in SetUp.
        processor = std::make_unique<ProducerProcessor> (clock);
        Access::stopTimer (*processor);
        Access::scanner (*processor, [] { return Access::Scan {}; });
        if (row.joined)
            Access::joinArtist (*processor, row.present);
        Access::codeUsed (*processor, row.joined);
        Access::report (*processor, row.reportValid, row.level, 250);
        // The artist is still joined at this point; the pending end alone is enough to show the
        // session as disconnected and its code as unused.
        if (row.endPending)
            ProducerProcessorTestAccess::requestEnd (*processor);

        const auto s = processor->getStatus();
        EXPECT_EQ (s.connectionQuality, row.quality);
        EXPECT_EQ (s.artistConnected, row.joined && row.present && ! row.endPending);
        EXPECT_EQ (s.codeUsed, row.joined && ! row.endPending);
        // The delay is reported in milliseconds and shown in seconds, so 250 becomes 0.25. It is
        // passed on in every row, even those without an artist or a valid report.
        EXPECT_DOUBLE_EQ (s.artistDelaySeconds, 0.25);
    }
}

TEST_F (Status, AccountStateAndSecondsLeft)
{
    auto& account = processor->getAccount();
    // State 0 is signed out, 1 signing in, 2 signed in and 3 out of hours. A sign-in under way,
    // whether still starting or holding a device code, wins over an account that is already signed
    // in.
    struct Row
    {
        const char* name;
        bool signedIn, startPending;
        juce::String deviceCode;
        bool outOfHours;
        int relaySeconds;
        int state, seconds;
    } rows[] = {
        { "signed out", false, false, "", false, -1, 0, -1 },
        { "start pending", false, true, "", false, -1, 1, -1 },
        { "device code held", false, false, "DEV-CODE", false, -1, 1, -1 },
        { "signing in again while signed in", true, true, "", false, -1, 1, -1 },
        { "signed in, no account answer yet", true, false, "", false, -1, 2, -1 },
        { "the relay's hours", true, false, "", false, 1800, 2, 1800 },
        { "out of hours", true, false, "", true, 0, 3, 0 },
    };
    // All rows share one processor, so each sets every input again. The token is stored or removed
    // only when the row differs from the current sign-in state.
    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (row.signedIn && ! account.isSignedIn())
            ASSERT_TRUE (account.storeToken ("status-token"));
        if (! row.signedIn && account.isSignedIn())
            account.signOutLocally();
        Access::signInState (*processor, row.startPending, row.deviceCode);
        // The other branch matters too: it replaces an out of hours error that an earlier row
        // might have left.
        if (row.outOfHours)
            Access::relayError (*processor, "out of hours");
        else
            Access::relayError (*processor, "other");
        Access::secondsLeft (*processor, row.relaySeconds);

        const auto s = processor->getStatus();
        EXPECT_EQ (s.accountState, row.state);
        EXPECT_EQ (s.secondsLeft, row.seconds);
    }
}

TEST_F (Status, VoiceStateFromTheOfferAndTheRoom)
{
    // The rules apply in order. Without an offer the state is connecting; an offer marked
    // unavailable wins over the room, even a connected one; then the room decides. A connected
    // room is a call only with the artist present and is otherwise waiting. Presence alone does
    // not make a call: an idle room with an artist in it is still connecting.
    struct Row
    {
        bool offered, available;
        VoiceState state;
        bool present;
        int expected;
    } rows[] = {
        { false, false, VoiceState::idle, false, qw::ProducerStatus::connecting },
        { true, true, VoiceState::connecting, false, qw::ProducerStatus::connecting },
        { true, false, VoiceState::idle, false, qw::ProducerStatus::unavailable },
        { true, false, VoiceState::connected, true, qw::ProducerStatus::unavailable },
        { true, true, VoiceState::failed, false, qw::ProducerStatus::failing },
        { true, true, VoiceState::connected, false, qw::ProducerStatus::waiting },
        { true, true, VoiceState::connected, true, qw::ProducerStatus::onCall },
        { true, true, VoiceState::idle, true, qw::ProducerStatus::connecting },
    };
    for (auto& row : rows)
    {
        Access::voice (*processor, row.offered, row.available, row.state, row.present);
        EXPECT_EQ (processor->getStatus().voiceState, row.expected)
            << row.offered << row.available << (int) row.state << row.present;
    }
}

TEST_F (Status, LevelsAreTakenOnceAndLiveMusicShowsForOneAndAHalfSeconds)
{
    auto& voice = Access::voiceChat (*processor);
    voice.micLevel = 0.4f;
    voice.remoteVoiceLevel = 0.7f;
    // Reading the status takes the levels and sets them back to 0, so a second caller polling the
    // same processor would get part of the peaks and the first caller would miss them.
    auto first = processor->getStatus();
    EXPECT_FLOAT_EQ (first.micLevel, 0.4f);
    EXPECT_FLOAT_EQ (first.artistVoiceLevel, 0.7f);
    auto second = processor->getStatus();
    EXPECT_EQ (second.micLevel, 0.0f);
    EXPECT_EQ (second.artistVoiceLevel, 0.0f);

    voice.lastMusicSentMs = clock.millisecondCounter();
    // Music counts as live while it is less than 1500 ms old: 1499 still shows and exactly 1500
    // does not. The DAW link differs, as it is still fine at exactly its limit.
    clock.advance (1499.0);
    EXPECT_TRUE (processor->getStatus().liveMusicSent);
    clock.advance (1.0);
    EXPECT_FALSE (processor->getStatus().liveMusicSent);
}

TEST_F (Status, TakesCarryTheirCutOutsAndTheLastOngoingTakeIsTheOneRecording)
{
    // Take n covers bars 10n to 10n + 4, so a mixed-up row is easy to spot: take 3 starts at bar
    // 30.
    auto row = [] (int take, bool ongoing) {
        qw::TakeEntry e;
        e.take = take;
        e.firstBar = take * 10;
        e.lastBar = take * 10 + 4;
        e.ongoing = ongoing;
        return e;
    };
    // Cut-outs are matched by take number and not by place in the list. Take 9 does not exist, so
    // its bars must not add a row or appear under another take.
    Access::takes (*processor, { row (1, false), row (2, true), row (3, true), row (4, false) },
                   { { 2, { 11, 12 } }, { 4, { 41 } }, { 9, { 1 } } });
    auto s = processor->getStatus();
    ASSERT_EQ (s.takes.size(), 4u);
    EXPECT_TRUE (s.recording);
    // Takes 2 and 3 are both marked as ongoing; the later one is reported.
    EXPECT_EQ (s.takeNumber, 3);
    EXPECT_EQ (s.takes[0].cutOutBars, std::vector<int> {});
    EXPECT_EQ (s.takes[1].cutOutBars, (std::vector<int> { 11, 12 }));
    EXPECT_EQ (s.takes[3].cutOutBars, std::vector<int> { 41 });
    EXPECT_EQ (s.takes[2].firstBar, 30);

    // With no ongoing take the number goes back to 0, so it cannot keep showing the take recorded
    // last.
    Access::takes (*processor, { row (1, false) }, {});
    s = processor->getStatus();
    EXPECT_FALSE (s.recording);
    EXPECT_EQ (s.takeNumber, 0);
}

TEST_F (Status, CloudSessionsCountNewTakesAndDaysLeft)
{
    // Days left are counted from the system time and not from the fixture's manual clock. The
    // 90000 seconds used below are an hour more than a day, so the time the test itself takes
    // cannot change the rounded result of 2.
    const double now = (double) juce::Time::currentTimeMillis() / 1000.0;
    auto& links = Access::links (*processor);
    links.links = {
        { 42, "ABCDEFGH", "Verse", 90.0, now - 86400.0, { "t1", "t2", "t3" } },
        { 4, "JKMNPQRS", "Hook", 120.0, now + 90000.0, { "2/t1" } },
        { 7, "TUVWXYZ2", "Bridge", 100.0, notANumber, {} },
    };
    // Marks t1 and t3 of session 42 as collected, which leaves t2 as its one new take. The other
    // sessions have nothing collected, so all their takes are new.
    links.restore ("P-\nL42\nT42/t1\nT42/t3");

    const auto s = processor->getStatus();
    ASSERT_EQ (s.links.size(), 3u);
    struct Row
    {
        int id;
        const char* code;
        const char* name;
        int takeCount, newTakes, daysLeft;
    } expected[] = {
        { 42, "ABCDEFGH", "Verse", 3, 1, 0 },
        { 4, "JKMNPQRS", "Hook", 1, 1, 2 }, // "4/2/t1" is not the collected "42/t1"
        { 7, "TUVWXYZ2", "Bridge", 0, 0, 0 },
    };
    // The snapshot keeps the sessions in the order they were given and does not sort them by id.
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (s.links[i].id, expected[i].id);
        EXPECT_EQ (s.links[i].code, expected[i].code);
        EXPECT_EQ (s.links[i].name, expected[i].name);
        EXPECT_EQ (s.links[i].takeCount, expected[i].takeCount) << i;
        EXPECT_EQ (s.links[i].newTakes, expected[i].newTakes) << i;
        EXPECT_EQ (s.links[i].daysLeft, expected[i].daysLeft) << i;
    }
}

TEST_F (Status, CloudNoteAndSendState)
{
    struct Row
    {
        // A plain int, so the table can hold values outside the known states. 4 and -1 must both
        // show as 0.
        int state;
        const char* note;
        const char* error;
        int shownState;
        const char* shownNote;
    } rows[] = {
        { 0, "", "", 0, "" },
        { 1, "Armed", "", 1, "Armed" },
        { 2, "Recording", "Couldn't send the beat.", 2, "Couldn't send the beat." },
        { 3, "", "", 3, "" },
        { 4, "", "", 0, "" },
        { -1, "", "", 0, "" },
    };
    for (auto& row : rows)
    {
        Access::cloud (*processor, (ProducerProcessor::CloudSendState) row.state, row.note);
        // An error from the cloud sessions takes the place of the note, as in the third row, while
        // the send state stays the same. It is set in every row so that an earlier error does not
        // linger.
        Access::links (*processor).error = row.error;
        const auto s = processor->getStatus();
        EXPECT_EQ (s.cloudSendState, row.shownState) << row.state;
        EXPECT_EQ (s.cloudNote, row.shownNote) << row.state;
    }
}

TEST_F (Status, ArtistsOnlyWhileSignedIn)
{
    // The list is there but nobody is signed in, so the snapshot must leave it out.
    Access::artists (*processor, { { 1, "Ada", 3, false }, { 2, "Bo", 0, true } });
    EXPECT_TRUE (processor->getStatus().artists.empty());

    ASSERT_TRUE (processor->getAccount().storeToken ("artists-token"));
    // The list is planted again after the token is stored, so this half does not depend on what
    // signing in does to an earlier list.
    Access::artists (*processor, { { 1, "Ada", 3, false }, { 2, "Bo", 0, true } });
    const auto s = processor->getStatus();
    ASSERT_EQ (s.artists.size(), 2u);
    EXPECT_EQ (s.artists[1].name, "Bo");
    EXPECT_TRUE (s.artists[1].invited);
    EXPECT_EQ (s.artists[0].daysSinceLast, 3);
}

TEST_F (Status, TalkMicrophonesAreScannedOnceThenAtMostEveryFiveSecondsWhileNoneIsFound)
{
    int scans = 0;
    // The scanner captures this by reference, so changing it later in the test acts like plugging
    // in a device.
    Access::Scan found;
    Access::scanner (*processor, [&] {
        ++scans;
        return found;
    });

    // An editor polls at 15 Hz for 4.9 s on a machine without input devices.
    for (int poll = 0; poll < 74; ++poll)
    {
        processor->getStatus();
        clock.advance (66.0);
    }
    EXPECT_EQ (scans, 1);
    // The 74 polls moved the clock by 74 * 66 = 4884 ms, and this takes it to 5084, just past the
    // five seconds.
    clock.advance (200.0);
    processor->getStatus();
    EXPECT_EQ (scans, 2) << "five seconds after the last scan";

    // The menu opens: a device plugged in since is found at once, and then kept.
    found.names = juce::StringArray ({ "Built-in", "USB Mic" });
    found.defaultIndex = -1;
    // Asking for a rescan skips the five-second wait. The getStatus call after it uses the names
    // found and does not scan again.
    processor->rescanTalkMics();
    EXPECT_EQ (scans, 3);
    auto s = processor->getStatus();
    EXPECT_EQ (s.talkMicNames, found.names);
    EXPECT_EQ (s.talkMicName, "Built-in") << "a negative default index means the first device";
    EXPECT_FALSE (s.talkMicOpen);
    clock.advance (60000.0);
    processor->getStatus();
    EXPECT_EQ (scans, 3) << "names found are not looked for again";
}

TEST_F (Status, TheSavedTalkMicrophoneShowsOnlyWhenItIsListed)
{
    // The default is index 1, USB Mic, which is not the first entry, so falling back to the
    // default can be told apart from taking the first device.
    Access::scanner (*processor, [] { return Access::Scan { juce::StringArray ({ "Built-in", "USB Mic" }), 1 }; });
    struct Row
    {
        const char* saved;
        const char* shown;
    } rows[] = { { "", "USB Mic" }, { "Built-in", "Built-in" }, { "usb mic", "USB Mic" }, { "Gone Mic", "USB Mic" } };
    for (auto& row : rows)
    {
        // Saved names are matched without regard to case, and the device's own spelling is shown:
        // usb mic appears as USB Mic. An empty or unlisted name falls back to the default device.
        processor->getSettings().setValue ("talkMic", row.saved);
        EXPECT_EQ (processor->getStatus().talkMicName, row.shown) << row.saved;
        // Because the setting survives while its device is away, the saved choice applies again
        // once that device is listed.
        EXPECT_EQ (processor->getSettings().getValue ("talkMic"), row.saved) << "the setting is left alone";
    }
}

TEST_F (Status, NoSecretReachesTheSnapshot)
{
    // Every planted token, code and address contains the word secret, so a single search below
    // covers them all.
    ASSERT_TRUE (processor->getAccount().storeToken ("secret-account-token"));
    Access::signInState (*processor, false, "secret-device-code");
    Access::relayVoice (*processor, "wss://voice.example/secret-room", "secret-producer-voice", "secret-artist-voice");
    Access::links (*processor).links = { { 1, "ABCDEFGH", "Beat", 90.0, 0.0, {} } };
    Access::joinArtist (*processor, true);

    const auto s = processor->getStatus();
    // The text fields are listed by hand. A text field added to the snapshot is checked only if it
    // is added here as well.
    juce::StringArray texts { s.artistName, s.producerName, s.version, s.talkMicName, s.sessionCode, s.plan,
                              s.signInError, s.cloudNote };
    texts.addArray (s.talkMicNames);
    for (auto& link : s.links)
    {
        texts.add (link.code);
        texts.add (link.name);
    }
    for (auto& artist : s.artists)
        texts.add (artist.name);
    for (auto& take : s.takes)
        texts.add (take.artist);
    for (auto& text : texts)
        EXPECT_FALSE (text.contains ("secret")) << text;
}

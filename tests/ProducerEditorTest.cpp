// The editor on a real processor: every callback of the view reaches the processor's operation
// (or its clients') with the view's argument, and the view shows the processor's own snapshot.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/StatusTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/DawCommandSink.h"
#include "tests/fakes/FakeApiServer.h"
#include "ui/ProducerEditor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Access = StatusTestAccess;
using Bytes = std::vector<uint8_t>;
using Recorded = qw::test::FakeApiServer::Recorded;
using State = ProducerProcessor::CloudSendState;

// Peer messages as the tag table lays them out: the tag's characters reversed, then the flag byte.
const Bytes recordOn { 0x43, 0x52, 0x53, 0x52, 0x01 };
const Bytes recordOff { 0x43, 0x52, 0x53, 0x52, 0x00 };
const Bytes mayNotPlay { 0x53, 0x50, 0x53, 0x52, 0x00 };

using qw::test::bytesOf;

/** One block through the processor with the transport stopped: hands the talk flags to voice chat. */
void playBlock (ProducerProcessor& p, float level = 0.0f)
{
    // Both channels hold one constant value, so the block's peak is the size of `level`: -0.5
    // gives a peak of 0.5.
    juce::AudioBuffer<float> buffer (2, 256);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, 256);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

// For a row with nothing to prepare or check. The loop calls `before` and `expect` without testing
// them, and calling an empty std::function would throw.
void nothing (ProducerProcessor&) {}

/** A processor the way a host makes one, with its editor; its service is the fake. */
class EditorOnProcessor : public ::testing::Test
{
protected:
    // Runs ahead of any `open`, so a processor made there finds no settings file and finds both
    // addresses in the environment. The last argument of `setenv` replaces values the shell may
    // already have set.
    void SetUp() override
    {
        qw::settingsFileLocation().deleteFile();
        // The device code here is the one the `onCancelSignIn` row waits for before it cancels.
        qw::test::FakeApiServer::Reply start;
        start.body = R"({"device_code":"DEV-1","url":"http://127.0.0.1:9/approve","interval":5,"expires_in":600})";
        api.script ("/api/device/start", start);
        // Two artists, so that a test acting on id 4 can also check that id 3 is left alone. Id 4
        // comes second and is therefore index 1 in the processor's list.
        qw::test::FakeApiServer::Reply list;
        list.body = R"({"artists":[{"id":3,"name":"Jo Park"},{"id":4,"name":"Ada"}]})";
        api.script ("/api/artists", list);
        // These endpoints answer with a default reply; the rows look at the request that arrives,
        // not at what comes back.
        for (const char* path : { "/api/signout", "/api/invites", "/api/artists/4", "/api/beats/9" })
            api.script (path, {});
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
        setenv ("QUENWICK_SERVICE_URL", api.baseUrl().c_str(), 1);
    }
    // Closes while the fake service and the environment are still in place, then pumps so that
    // messages left in the queue run before the fixture's members go.
    void TearDown() override
    {
        close();
        unsetenv ("QUENWICK_RELAY_URL");
        unsetenv ("QUENWICK_SERVICE_URL");
        qw::test::pumpFor (20);
    }

    // Builds the processor, redirects what would reach the outside world and creates the editor
    // last, so that the editor finds the artist and account already set up. A failed ASSERT leaves
    // this method alone and not the test, which is why the table test asks `HasFatalFailure` after
    // calling it.
    void open (bool signedIn, bool artistJoined)
    {
        processor = std::make_unique<ProducerProcessor> (clock);
        auto& p = *processor;
        Access::stopTimer (p);
        // The lambda reads `scan` at the time of each call, so a test can change the devices after
        // the processor is open.
        Access::scanner (p, [this] { return scan; });
        // Records the address instead of starting a browser. `toString (false)` leaves the query
        // parameters out.
        p.getAccount().openUrl = [this] (const juce::URL& url) { opened.push_back (url.toString (false)); };
        if (artistJoined)
            Access::joinArtist (p, true, &sent);
        else
            Access::captureArtist (p, sent);
        if (signedIn)
        {
            // As a finished sign-in does: the token is kept, then the sign-in's end notifies the change.
            ASSERT_TRUE (p.getAccount().storeToken ("editor-token"));
            p.getAccount().cancelSignIn();
        }
        // `createEditor` hands over ownership. The type is checked here because `view` casts to a
        // reference, which would throw on any other editor.
        editor.reset (p.createEditor());
        ASSERT_NE (dynamic_cast<ProducerEditor*> (editor.get()), nullptr);
    }
    // The editor goes first because it refers to its processor. Signing out undoes the sign-in
    // made by `open`, so that a later row can start signed out. The null check matters because
    // `TearDown` calls this again after the table test has closed its last row.
    void close()
    {
        editor.reset();
        if (processor != nullptr && processor->getAccount().isSignedIn())
            processor->getAccount().signOutLocally();
        processor.reset();
        qw::test::pumpFor (5);
    }
    qw::ProducerView& view() { return dynamic_cast<ProducerEditor&> (*editor).getView(); }

    /** Waits for the service to receive `method target` after the first `since` requests. */
    std::optional<Recorded> requestAfter (size_t since, const std::string& method, const std::string& target)
    {
        // Stays empty if the wait runs out, which the caller must check. Starting at `since` keeps
        // requests of earlier rows, or of the sign-in itself, from counting as a match.
        std::optional<Recorded> found;
        qw::test::pumpUntil ([&] {
            const auto all = api.requests();
            for (size_t i = since; i < all.size(); ++i)
                if (all[i].method == method && all[i].target == target)
                {
                    found = all[i];
                    return true;
                }
            return false;
        });
        return found;
    }

    // Members are destroyed in reverse order, so the editor and the processor go before the clock,
    // the service and the containers that the processor's callbacks write into.
    qw::ManualClock clock;
    qw::test::DawCommandSink daw;
    qw::test::FakeApiServer api;
    Access::Scan scan;
    std::vector<juce::MemoryBlock> sent;
    std::vector<juce::String> opened;
    std::unique_ptr<ProducerProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// One callback of the view: the state to open with, what to prepare, the call itself, and what
// must come out at the artist, the DAW, the service and the processor.
struct Binding
{
    const char* name;
    bool signedIn;
    bool artistJoined;
    std::function<void (ProducerProcessor&)> before;
    std::function<void (qw::ProducerView&)> act;
    // The exact messages in order. An empty list is checked too and means that the call may send
    // the artist nothing; `toDaw` works the same way.
    std::vector<Bytes> toArtist;
    juce::StringArray toDaw;
    std::string request; // "METHOD /target" the service receives, empty for none
    std::function<void (ProducerProcessor&)> expect;
};

} // namespace

TEST_F (EditorOnProcessor, EveryCallbackReachesItsOperationWithTheViewsArgument)
{
    // The list arrives from the service after sign-in, so a row that acts on artist 4 has to wait
    // until both entries are there.
    const auto artistsFetched = [] (ProducerProcessor& p) {
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return p.getArtists().size() == 2; }));
    };

    const Binding rows[] = {
        { "onRecordTake", false, true, nothing,
          [] (auto& v) {
              // Both directions in one row: the artist must get the start and the stop as two
              // messages, in this order.
              v.onRecordTake (true);
              v.onRecordTake (false);
          },
          { recordOn, recordOff }, {}, {}, nothing },
        { "onArtistCanPlay", false, true, nothing, [] (auto& v) { v.onArtistCanPlay (false); }, { mayNotPlay }, {}, {},
          [] (auto& p) { EXPECT_FALSE (Access::artistCanPlay (p)); } },
        { "onArtistCanMute", false, true, nothing, [] (auto& v) { v.onArtistCanMute (false); }, {}, { "restore" }, {},
          [] (auto& p) { EXPECT_FALSE (Access::artistCanMute (p)); } },
        { "onBeatQuality", false, false, [] (auto& p) { Access::quality (p, 256, 128, true); },
          [] (auto& v) { v.onBeatQuality (64); }, {}, {}, {},
          [] (auto& p) {
              // The row starts at a lowered quality. Choosing 64 must change both the chosen and
              // the current rate, clear the lowered mark and be saved.
              EXPECT_EQ (p.getChosenBeatKbps(), 64);
              EXPECT_EQ (Access::beatKbps (p), 64);
              EXPECT_FALSE (Access::beatLowered (p));
              EXPECT_EQ (p.getSettings().getValue ("beatKbps"), "64");
          } },
        { "onEndSession", false, true,
          [] (auto& p) {
              // Both values that `expect` wants to see cleared are true beforehand, so the check
              // can't pass by default.
              Access::codeUsed (p, true);
              ASSERT_TRUE (p.getStatus().artistConnected);
          },
          [] (auto& v) { v.onEndSession(); }, {}, {}, {},
          [] (auto& p) {
              const auto s = p.getStatus();
              EXPECT_FALSE (s.artistConnected) << "an end of session is pending";
              EXPECT_FALSE (s.codeUsed);
          } },
        { "onProducerName", false, false, nothing, [] (auto& v) { v.onProducerName (" Mira\x01 Solano "); }, {}, {}, {},
          [] (auto& p) {
              // The control character and the outer spaces are dropped while the space between the
              // two words stays; the settings get the cleaned name.
              EXPECT_EQ (p.getProducerName(), "Mira Solano");
              EXPECT_EQ (p.getSettings().getValue ("producerName"), "Mira Solano");
          } },
        { "onSignIn", false, false, nothing, [] (auto& v) { v.onSignIn(); }, {}, {}, "POST /api/device/start",
          [] (auto& p) { EXPECT_TRUE (p.getAccount().isSigningIn()); } },
        { "onCancelSignIn", false, false,
          [] (auto& p) {
              // Waiting for the device code makes sure that the cancel hits a sign-in the service
              // has already answered. Afterwards a poll period of 0 shows that no polling goes on.
              p.getAccount().signIn();
              ASSERT_TRUE (qw::test::pumpUntil ([&] { return p.getAccount().deviceCode == "DEV-1"; }));
          },
          [] (auto& v) { v.onCancelSignIn(); }, {}, {}, {},
          [] (auto& p) {
              EXPECT_FALSE (p.getAccount().isSigningIn());
              EXPECT_EQ (p.getAccount().getPollPeriodMs(), 0);
          } },
        { "onSignOut", true, false, [] (auto& p) { Access::secondsLeft (p, 600); }, [] (auto& v) { v.onSignOut(); }, {}, {},
          "POST /api/signout",
          [] (auto& p) {
              // The 600 seconds set beforehand have to give way to -1, so the time left doesn't
              // outlive the account.
              EXPECT_FALSE (p.getAccount().isSignedIn());
              EXPECT_EQ (p.getSecondsLeft(), -1);
          } },
        { "onGetHours", false, false, nothing, [] (auto& v) { v.onGetHours(); }, {}, {}, {},
          [this] (auto&) { EXPECT_EQ (opened, std::vector<juce::String> { juce::String (api.baseUrl()) + "/account" }); } },
        { "onTalk pressed", false, false, nothing,
          [] (auto& v) { v.onTalk (true); }, {}, {}, {},
          [] (auto& p) {
              // The flag reaches the voice chat within a block, so one must be played before it is
              // read.
              playBlock (p);
              EXPECT_TRUE (Access::voiceChat (p).talk.load());
          } },
        { "onTalk let go", false, false,
          [] (auto& p) {
              // The button is held for a block first; otherwise the flag would be false from the
              // start and the release would prove nothing.
              p.setTalkHeld (true);
              playBlock (p);
          },
          [] (auto& v) { v.onTalk (false); }, {}, {}, {},
          [] (auto& p) {
              playBlock (p);
              EXPECT_FALSE (Access::voiceChat (p).talk.load());
          } },
        { "onLock", false, false, nothing, [] (auto& v) { v.onLock (true); }, {}, {}, {},
          [] (auto& p) {
              playBlock (p);
              EXPECT_TRUE (Access::voiceChat (p).talk.load()) << "a locked microphone talks without the button";
          } },
        { "onEchoCancellation", false, false, nothing, [] (auto& v) { v.onEchoCancellation (false); }, {}, {}, {},
          [] (auto& p) {
              // Unlike the talk flag, this one must be in the voice chat without a block being
              // played.
              EXPECT_FALSE (Access::echoCancellation (p));
              EXPECT_FALSE (Access::voiceChat (p).echoCancellation.load());
          } },
        { "onSendLive", false, false, nothing, [] (auto& v) { v.onSendLive (false); }, {}, {}, {},
          [] (auto& p) {
              // The fallback passed to `getBoolValue` is true, so a false result proves that the
              // choice was written.
              EXPECT_FALSE (p.getSendLive());
              EXPECT_FALSE (p.getSettings().getBoolValue ("sendLive", true));
          } },
        { "onTalkMic", false, false, nothing, [] (auto& v) { v.onTalkMic ("USB Mic"); }, {}, {}, {},
          [] (auto& p) { EXPECT_EQ (p.getSettings().getValue ("talkMic"), "USB Mic"); } },
        { "onSendBeat start", true, false, [] (auto& p) { Access::quality (p, 128, 128, false); },
          [] (auto& v) { v.onSendBeat (true); }, {}, {}, {},
          [] (auto& p) {
              // 128 differs from the default of 256, so the cloud rate must come from the quality
              // set in `before`.
              EXPECT_EQ (p.getCloudSendState(), State::armed);
              EXPECT_EQ (Access::cloudKbps (p), 128);
          } },
        { "onSendBeat cancel", true, false, [] (auto& p) { Access::cloud (p, State::recording, "Recording"); },
          [] (auto& v) { v.onSendBeat (false); }, {}, {}, {},
          [] (auto& p) {
              EXPECT_EQ (p.getCloudSendState(), State::idle);
              EXPECT_EQ (Access::cloudNote (p), "");
          } },
        { "onCloseLink", true, false,
          [] (auto& p) {
              // Puts two links straight into the list. Closing id 9 must leave id 7, which shows
              // that the id selects the link and not its position.
              auto& links = Access::links (p).links;
              links.resize (2);
              links[0].id = 7;
              links[1].id = 9;
          },
          [] (auto& v) { v.onCloseLink (9); }, {}, {}, "DELETE /api/beats/9",
          [] (auto& p) {
              const auto& links = Access::links (p).links;
              ASSERT_EQ (links.size(), 1u);
              EXPECT_EQ (links[0].id, 7);
          } },
        { "onInviteArtist", true, false, artistsFetched, [] (auto& v) { v.onInviteArtist (4); }, {}, {}, "POST /api/invites",
          [] (auto& p) {
              // The mark is set before the service replies, and on the chosen artist alone.
              EXPECT_FALSE (p.getArtists()[0].invited);
              EXPECT_TRUE (p.getArtists()[1].invited);
          } },
        { "onRemoveArtist", true, false, artistsFetched, [] (auto& v) { v.onRemoveArtist (4); }, {}, {},
          "DELETE /api/artists/4",
          [] (auto& p) {
              ASSERT_EQ (p.getArtists().size(), 1u);
              EXPECT_EQ (p.getArtists()[0].id, 3);
          } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // `SetUp` runs once for the whole table, so each row removes the settings the row before
        // it saved, such as a quality of 64.
        qw::settingsFileLocation().deleteFile();
        opened.clear();
        open (row.signedIn, row.artistJoined);
        if (HasFatalFailure())
            return;
        // Whatever the preparation sends is discarded below, so that the comparisons see the
        // effect of `act` alone. Reading the DAW's new commands also uses them up.
        row.before (*processor);
        sent.clear();
        daw.newCommands();
        const size_t requestsBefore = api.requests().size();

        row.act (view());

        // What the operation does at once, before any reply of the service can change it.
        row.expect (*processor);
        EXPECT_EQ (bytesOf (sent), row.toArtist);
        EXPECT_EQ (daw.newCommands(), row.toDaw);
        if (! row.request.empty())
        {
            // Splits at the space: "DELETE /api/beats/9" gives the method "DELETE" and the target
            // "/api/beats/9".
            const auto space = row.request.find (' ');
            const auto request = requestAfter (requestsBefore, row.request.substr (0, space), row.request.substr (space + 1));
            ASSERT_TRUE (request.has_value()) << row.request;
            // An invitation names the artist in its body, whereas the other requests carry the id
            // in their target.
            if (request->target == "/api/invites")
                EXPECT_EQ (juce::JSON::parse (juce::String (request->body)).getProperty ("artist", {}), juce::var (4));
        }
        close();
    }
}

TEST_F (EditorOnProcessor, TheViewShowsTheProcessorsSnapshotAndTakesItsMainMixPeak)
{
    open (true, false);
    auto& p = *processor;
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return p.getArtists().size() == 2; }));
    // Set after the artists have arrived, so that the sign-in's own traffic doesn't get in its
    // way.
    Access::signInState (p, false, {}, "Couldn't reach Quenwick to sign in.");
    qw::TakeEntry take;
    take.take = 5;
    take.firstBar = 9;
    // An ongoing take is what makes the status say that it is recording, with this take's number.
    take.ongoing = true;
    Access::takes (p, { take }, {});
    playBlock (p, -0.5f);

    view().refresh();

    const auto& shown = view().getStatus();
    EXPECT_EQ (shown.version, "0.2.15");
    EXPECT_EQ (shown.sessionCode, p.getSessionCode());
    EXPECT_EQ (shown.signInError, "Couldn't reach Quenwick to sign in.");
    EXPECT_TRUE (shown.recording);
    EXPECT_EQ (shown.takeNumber, 5);
    ASSERT_EQ (shown.artists.size(), 2u);
    EXPECT_EQ (shown.artists[1].name, "Ada");
    EXPECT_FLOAT_EQ (view().getMainMixLevel(), 0.5f);
    EXPECT_EQ (p.takeMainMixLevel(), 0.0f) << "the view took the peak";
}

TEST_F (EditorOnProcessor, TheTalkMicrophoneMenuLooksForDevicesAgainAsItOpens)
{
    open (false, false);
    ASSERT_TRUE (view().getStatus().talkMicNames.isEmpty());

    // Plugged in after the first look: a snapshot alone would not look again for five seconds.
    scan.names = juce::StringArray ({ "Built-in", "USB Mic" });
    // Index 1 is "USB Mic", the entry that must be ticked while the settings name no device.
    scan.defaultIndex = 1;
    view().refresh();
    ASSERT_TRUE (view().getStatus().talkMicNames.isEmpty());

    // The clock hasn't moved since the first look, so the names can only come from a new scan made
    // by opening the menu.
    const auto menu = view().openingTalkMicMenu();
    juce::StringArray items, ticked;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        items.add (it.getItem().text);
        if (it.getItem().isTicked)
            ticked.add (it.getItem().text);
    }
    EXPECT_EQ (items, scan.names);
    EXPECT_EQ (ticked, juce::StringArray ("USB Mic")) << "the default device, until one is chosen";

    // Choosing from it reaches the processor.
    qw::ProducerView::handleTalkMicMenu (&view(), view().getStatus().talkMicNames, 1);
    // Menu result 1 is the first entry, "Built-in", which differs from the default device and so
    // must come from the choice.
    EXPECT_EQ (processor->getSettings().getValue ("talkMic"), "Built-in");
    view().refresh();
    EXPECT_EQ (view().getStatus().talkMicName, "Built-in");
}

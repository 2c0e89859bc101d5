// The producer view driven with snapshots filled by hand: texts, mode and layout, rendered
// pixels, and which callback each control reaches.
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace
{

using namespace qw;
using Mode = ProducerView::Mode;

// Non-ASCII text has to go through fromUTF8: juce::String's plain const char* constructor expects
// ASCII and would not join these bytes into one character. The expected texts below add these two
// constants instead of repeating the escapes.
const juce::String dot = juce::String::fromUTF8 ("\xc2\xb7");
const juce::String ell = juce::String::fromUTF8 ("\xe2\x80\xa6");

juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

/** A view whose status and level come from the fixture; `clock` is its millisecond counter. */
struct ViewFixture
{
    // The view gets a copy of this through its first callback, so a test can edit it freely; the
    // edit shows once the view reads it again, which set() forces with refresh(). The callbacks
    // capture `this`, so a fixture must stay where it was built and must not be copied or moved.
    ProducerStatus snapshot;
    float level = 0.0f;
    // Stands still unless a test adds to it, which makes time limits exact to the millisecond.
    juce::uint32 clock = 1000;
    std::vector<juce::String> calls;
    std::vector<juce::String> clipboard;
    // Declared last so that it is destroyed first. Destroying the view can still fire a callback
    // (a held talk button sends "talk false"), and that callback writes into `calls`, which has to
    // be alive then.
    std::unique_ptr<ProducerView> view;

    // `fill` runs before the view exists, so the view is constructed on the finished snapshot and
    // a test can check the opening state without a refresh. The recorders are bound after
    // construction, so `calls` holds what happens from then on.
    explicit ViewFixture (std::function<void (ProducerStatus&)> fill = {})
    {
        // Set before `fill`, so a test can override either value.
        snapshot.version = "0.2.15";
        snapshot.sessionCode = "ABCD2345";
        if (fill)
            fill (snapshot);
        view = std::make_unique<ProducerView> ([this] { return snapshot; }, [this] { return level; },
                                               [this] { return clock; });
        // Copied text is collected here instead of going to the system clipboard, so a test run
        // leaves the user's clipboard alone and can count the copies.
        view->copyToClipboard = [this] (const juce::String& t) { clipboard.push_back (t); };
        bindRecorders();
    }

    // Changes add up: fields set by the constructor's `fill` or by an earlier call keep their
    // values unless this `fill` resets them. The edit has to come before refresh(), or the view
    // would show the old state.
    void set (std::function<void (ProducerStatus&)> fill)
    {
        fill (snapshot);
        view->refresh();
    }

    void bindRecorders()
    {
        auto& v = *view;
        // These helpers are locals, but the lambdas they return outlive them. That works because
        // each returned lambda copies `this` and the name pointer, and the names are string
        // literals. A call is recorded as name plus argument, for example "lock true" or
        // "inviteArtist 22".
        auto rec = [this] (const char* name) { return [this, name] { calls.push_back (name); }; };
        auto recB = [this] (const char* name) {
            return [this, name] (bool b) { calls.push_back (juce::String (name) + (b ? " true" : " false")); };
        };
        auto recI = [this] (const char* name) {
            return [this, name] (int i) { calls.push_back (juce::String (name) + " " + juce::String (i)); };
        };
        auto recS = [this] (const char* name) {
            return [this, name] (const juce::String& s) { calls.push_back (juce::String (name) + " " + s); };
        };
        // Each callback gets its own name, so a control wired to the wrong one shows up as a
        // different string and not just as a wrong count.
        v.onRecordTake = recB ("recordTake");
        v.onArtistCanPlay = recB ("artistCanPlay");
        v.onArtistCanMute = recB ("artistCanMute");
        v.onBeatQuality = recI ("beatQuality");
        v.onEndSession = rec ("endSession");
        v.onProducerName = recS ("producerName");
        v.onSignIn = rec ("signIn");
        v.onCancelSignIn = rec ("cancelSignIn");
        v.onSignOut = rec ("signOut");
        v.onGetHours = rec ("getHours");
        v.onTalk = recB ("talk");
        v.onLock = recB ("lock");
        v.onEchoCancellation = recB ("echo");
        v.onSendLive = recB ("sendLive");
        v.onTalkMic = recS ("talkMic");
        v.onSendBeat = recB ("sendBeat");
        v.onCloseLink = recI ("closeLink");
        v.onInviteArtist = recI ("inviteArtist");
        v.onRemoveArtist = recI ("removeArtist");
    }

    // Scale 1.0 makes image pixels equal to view coordinates, so the pixel tests can use layout
    // numbers directly. Rendering also runs the view's painting, which the badge test uses without
    // looking at the image.
    juce::Image render() { return view->createComponentSnapshot (view->getLocalBounds(), true, 1.0f); }
};

// Has the signature of a `fill`, so it can be passed directly or called first by a longer one. It
// leaves playing and recording alone, which is why it gives the stopped mode by itself.
void connectedArtist (ProducerStatus& s)
{
    s.artistConnected = true;
    s.online = true;
    s.artistName = "Mira";
    s.codeUsed = true;
}

// The name is copied into a juce::String, so a pointer from toRawUTF8() needs to live no longer
// than this call.
ArtistEntry artist (int id, const char* name, bool invited = false)
{
    ArtistEntry a;
    a.id = id;
    a.name = juce::String::fromUTF8 (name);
    a.invited = invited;
    return a;
}

// triggerClick() posts a message instead of clicking at once, so a test has to run the message
// loop before it looks at the result. The loop runs for the given time and then returns.
void runMessages (int ms = 30) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

//==============================================================================
TEST (ProducerViewText, SessionCodeShowsAsTwoGroups)
{
    // The dash goes in after the fourth character. A code too short to fill the first group still
    // gets its dash, with nothing after it.
    EXPECT_EQ (formatSessionCode ("ABCD2345"), "ABCD-2345");
    EXPECT_EQ (formatSessionCode ("AB"), "AB-");
}

TEST (ProducerViewText, StatusLinesForEveryModeAndCondition)
{
    // `fill` starts from a default snapshot, so a row names just the fields that matter to it.
    // `what` is printed on failure to tell the rows apart.
    struct Case { const char* what; std::function<void (ProducerStatus&)> fill; Mode mode; juce::String title, subtitle; };
    // The cut has to leave no blank before the ellipsis: the expected title has the ellipsis
    // directly after the "s", the 19th character.
    const auto longName = juce::String ("Abcdefghijklmnopqrs   uvwxy"); // 27 characters, blanks at 19
    // The rows also fix which condition wins. An armed send shows its own mode even when signed
    // out, and recording shows as recording even while playing is false. A weak connection
    // replaces the usual playing or recording subtitle with the delay in whole seconds, rounded to
    // nearest: 2.5 gives 3 and 1.4 gives 1. An empty artist name turns into "artist" or "The
    // artist", depending on its place in the sentence.
    const Case cases[] = {
        { "signing in", [] (ProducerStatus& s) { s.accountState = 1; }, Mode::invite,
          "Finish signing in in your browser", "Approve Quenwick Producer there, then come back." },
        { "out of hours", [] (ProducerStatus& s) { s.accountState = 3; }, Mode::invite, "You're out of session hours",
          "Get more hours to invite your artist." },
        { "signed out", [] (ProducerStatus& s) { s.accountState = 0; }, Mode::invite, "Sign in to invite an artist",
          "New accounts get 3 free session hours." },
        { "signed out with an error", [] (ProducerStatus& s) { s.accountState = 0; s.signInError = "Code expired."; },
          Mode::invite, "Sign in to invite an artist", "Code expired." },
        { "code used, no name", [] (ProducerStatus& s) { s.codeUsed = true; }, Mode::invite, "Your artist isn't connected",
          "This code is theirs. Anyone else needs a new one." },
        { "code used, named", [] (ProducerStatus& s) { s.codeUsed = true; s.artistName = "Mira"; }, Mode::invite,
          "Mira isn't connected", "This code is theirs. Anyone else needs a new one." },
        { "invite sent, long name",
          [&] (ProducerStatus& s) { s.artists = { artist (1, "Zed"), artist (2, longName.toRawUTF8(), true) }; },
          Mode::invite, "Invite sent to Abcdefghijklmnopqrs" + ell,
          "It shows in their Quenwick Artist app. Or send this code." },
        { "no artists", [] (ProducerStatus&) {}, Mode::invite, "Invite your artist",
          "Send them this code. It works for one artist." },
        { "artists, none invited", [] (ProducerStatus& s) { s.artists = { artist (1, "Zed") }; }, Mode::invite,
          "Invite your artist", "Send them this code, or invite one of your artists." },
        { "stopped, empty name", [] (ProducerStatus& s) { connectedArtist (s); s.artistName = {}; }, Mode::stopped,
          "Stopped " + dot + " artist connected", "Connecting voice chat..." },
        { "stopped, live music", [] (ProducerStatus& s) { connectedArtist (s); s.liveMusicSent = true; }, Mode::stopped,
          "Stopped " + dot + " Mira connected", "Your playing goes to Mira live." },
        { "stopped, on call, locked",
          [] (ProducerStatus& s) { connectedArtist (s); s.voiceState = ProducerStatus::onCall; s.micLocked = true; },
          Mode::stopped, "Stopped " + dot + " Mira connected", "Your mic is on. Click Lock to turn it off." },
        { "playing, very weak 2.5 s",
          [] (ProducerStatus& s) { connectedArtist (s); s.playing = true; s.startBar = 9; s.connectionQuality = 3; s.artistDelaySeconds = 2.5; },
          Mode::playing, "Playing from bar 9", "Very weak connection: they hear the beat 3 s after you." },
        { "playing, good, on call",
          [] (ProducerStatus& s) { connectedArtist (s); s.playing = true; s.connectionQuality = 1; s.voiceState = ProducerStatus::onCall; },
          Mode::playing, "Playing from bar 1", "Mira is listening. Hold to talk to them." },
        { "playing, no voice, no name",
          [] (ProducerStatus& s) { connectedArtist (s); s.artistName = {}; s.playing = true; s.voiceState = ProducerStatus::waiting; },
          Mode::playing, "Playing from bar 1", "The artist is listening. Voice chat isn't connected yet." },
        { "recording take 7 from bar 12, not playing",
          [] (ProducerStatus& s) { connectedArtist (s); s.recording = true; s.takeNumber = 7; s.startBar = 12; },
          Mode::recording, "Recording take 07 " + dot + " from bar 12", "Mira's mic goes to the take." },
        { "recording take 123, weak 1.4 s",
          [] (ProducerStatus& s) { connectedArtist (s); s.artistName = {}; s.recording = true; s.playing = true; s.takeNumber = 123; s.connectionQuality = 2; s.artistDelaySeconds = 1.4; },
          Mode::recording, "Recording take 123 " + dot + " from bar 1", "Weak connection: they hear the beat 1 s after you." },
        { "send armed, signed out", [] (ProducerStatus& s) { s.accountState = 0; s.cloudSendState = 1; }, Mode::sendingBeat,
          "Send beat: play the song through", "Press play in Ableton; stop at the end of the song." },
        { "sending bar 5", [] (ProducerStatus& s) { s.cloudSendState = 2; s.bar = 5; }, Mode::sendingBeat,
          "Sending the beat " + dot + " bar 5", "Stop Ableton at the end of the song." },
        { "uploading", [] (ProducerStatus& s) { s.cloudSendState = 3; }, Mode::sendingBeat, "Uploading the beat" + ell,
          "It shows under Cloud sessions with its code." },
    };
    for (const auto& c : cases)
    {
        // A new fixture for each row, so nothing the view remembers from one state can colour the
        // next.
        ViewFixture f (c.fill);
        EXPECT_EQ ((int) f.view->getMode(), (int) c.mode) << c.what;
        // The lines are asked for with the view's own mode, so a wrong mode fails here as well as
        // in the check above.
        const auto [title, subtitle] = f.view->statusLines (f.view->getMode());
        EXPECT_EQ (title, c.title) << c.what;
        EXPECT_EQ (subtitle, c.subtitle) << c.what;
    }
}

TEST (ProducerViewText, ArtistLabelCutsByCharactersNotBytes)
{
    struct Case { const char* name; int limit; juce::String expected; };
    // The limit includes the ellipsis. Eight letters fit a limit of 8; nine are cut to seven plus
    // the ellipsis. "Abcdef  ghij" is first cut to seven characters, "Abcdef" and a blank, and the
    // blank is dropped, so the result is one shorter than allowed. In the last row 11 characters
    // are kept; they take 14 bytes, so a cut that counted bytes would end elsewhere.
    const Case cases[] = {
        { "", 20, "Artist" },
        { "Mira", 8, "Mira" },
        { "Abcdefgh", 8, "Abcdefgh" },
        { "Abcdefghi", 8, "Abcdefg" + ell },
        { "Abcdef  ghij", 8, "Abcdef" + ell },
        { "\xc3\x89l\xc3\xa9onore B\xc3\xa9rang\xc3\xa8re-Duval", 12, u8 ("\xc3\x89l\xc3\xa9onore B\xc3\xa9") + ell },
    };
    for (const auto& c : cases)
    {
        ViewFixture f ([&] (ProducerStatus& s) { s.artistName = u8 (c.name); });
        const auto label = f.view->artistLabel (c.limit);
        EXPECT_EQ (label, c.expected) << c.name;
        // Holds for the fallback "Artist" too, because that row's limit of 20 leaves room for it.
        EXPECT_LE (label.length(), c.limit);
    }
}

TEST (ProducerViewText, VoiceTextsForEveryState)
{
    // 9 lies outside the states that have a text and has to give an empty string. The rows set
    // nothing but the state, so the texts for a held button or a locked mic are covered by other
    // tests.
    const std::pair<int, const char*> cases[] = {
        { 0, "Connecting voice chat..." },
        { 1, "Voice chat isn't available right now. Use a phone call for now." },
        { 2, "Voice chat isn't working right now. It keeps trying; use a phone call meanwhile." },
        { 3, "Voice chat is on. Waiting for the artist to join it." },
        { 4, "You hear them. Hold to talk back." },
        { 9, "" },
    };
    for (const auto& [state, text] : cases)
    {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by its plain name.
        ViewFixture f ([state = state] (ProducerStatus& s) { s.voiceState = state; });
        EXPECT_EQ (f.view->voiceStatusText(), text) << state;
    }
}

TEST (ProducerViewText, HoursLabelTooltipAndColour)
{
    struct Case { int seconds; const char* plan; juce::String label; bool accent; const char* tooltip; };
    const char* normalTip = "Session hours left. Click for your account.";
    // A negative count means no figure is shown, just the plan or "Account". Under an hour the
    // label has whole minutes, rounded down: 599 s gives 9 and 59 s gives 0, which still differs
    // from "No hours left" at exactly 0. From 3600 s on it has hours with one decimal, so 5400 s
    // gives 1.5. The accent covers 0 to 599 s and ends at 600; the tooltip changes at 0 alone.
    const Case cases[] = {
        { -1, "", "Account", false, normalTip },
        { -1, "Studio", "Studio", false, normalTip },
        { 0, "", "No hours left", true, "No hours left. This session can finish; get more for the next one." },
        { 59, "", "0 min left", true, normalTip },
        { 599, "Studio", "Studio " + dot + " 9 min left", true, normalTip },
        { 600, "", "10 min left", false, normalTip },
        { 3599, "", "59 min left", false, normalTip },
        { 3600, "", "1.0 h left", false, normalTip },
        { 5400, "Pro", "Pro " + dot + " 1.5 h left", false, normalTip },
    };
    for (const auto& c : cases)
    {
        ViewFixture f ([&] (ProducerStatus& s) { s.secondsLeft = c.seconds; s.plan = c.plan; });
        EXPECT_EQ (f.view->hoursLabel(), c.label) << c.seconds;
        // hoursLabel() only computes the text; this checks that it also reached the button.
        EXPECT_EQ (f.view->hoursButton.getButtonText(), c.label);
        EXPECT_EQ (f.view->hoursButton.getTooltip(), c.tooltip) << c.seconds;
        // isColourSpecified() tells whether the button carries its own text colour, not which one.
        // With enough time left the button must therefore have no override at all, rather than one
        // set to the normal colour.
        EXPECT_EQ (f.view->hoursButton.isColourSpecified (juce::TextButton::textColourOffId), c.accent) << c.seconds;
    }
}

TEST (ProducerViewText, FooterItems)
{
    const juce::String sep = "    ";
    struct Case { const char* what; std::function<void (ProducerStatus&)> fill; juce::String footer; };
    // The order is artist, internet, playback, hours. Once an artist is connected the internet
    // item appears only when offline, since a working one is implied. With hours known, 0 gives
    // "OUT OF HOURS" and a clock that isn't counting gives "CLOCK PAUSED"; the last row has 60 s
    // and a counting clock, so it ends after the playback item.
    const Case cases[] = {
        { "waiting, offline", [] (ProducerStatus&) {}, "WAITING FOR ARTIST" + sep + "INTERNET OFFLINE" + sep + "STOPPED " + dot + " BAR 1" },
        { "waiting, online", [] (ProducerStatus& s) { s.online = true; s.playing = true; s.bar = 4; },
          "WAITING FOR ARTIST" + sep + "INTERNET OK" + sep + "PLAYING " + dot + " BAR 4" },
        { "connected, good", [] (ProducerStatus& s) { connectedArtist (s); s.connectionQuality = 1; s.recording = true; },
          "ARTIST CONNECTION GOOD" + sep + "RECORDING " + dot + " BAR 1" },
        { "connected, no hours", [] (ProducerStatus& s) { connectedArtist (s); s.connectionQuality = 2; s.secondsLeft = 0; },
          "ARTIST'S INTERNET IS WEAK" + sep + "STOPPED " + dot + " BAR 1" + sep + "OUT OF HOURS" },
        { "connected, clock paused", [] (ProducerStatus& s) { connectedArtist (s); s.connectionQuality = 3; s.secondsLeft = 60; },
          "ARTIST'S INTERNET IS VERY WEAK" + sep + "STOPPED " + dot + " BAR 1" + sep + "CLOCK PAUSED" },
        { "connected, relay offline", [] (ProducerStatus& s) { connectedArtist (s); s.online = false; s.secondsLeft = 60; s.hoursCounting = true; },
          "ARTIST CONNECTED" + sep + "INTERNET OFFLINE" + sep + "STOPPED " + dot + " BAR 1" },
    };
    for (const auto& c : cases)
    {
        ViewFixture f (c.fill);
        EXPECT_EQ (f.view->footerText(), c.footer) << c.what;
    }
}

TEST (ProducerViewText, StoppedTitleDropsOnlyItsOwnSuffix)
{
    // A name with " connected" inside it, long enough that the title does not fit beside the meter.
    ViewFixture f ([] (ProducerStatus& s) {
        connectedArtist (s);
        // Removing each " connected" from the title, or cutting at the first one, would damage
        // this name. Just the one at the very end, which the view adds itself, may go.
        s.artistName = u8 ("\xd0\xa9\xd0\xa9\xd0\xa9\xd0\xa9\xd0\xa9 connected \xd0\xa9\xd0\xa9\xd0\xa9\xd0\xa9");
    });
    const auto text = f.view->bandText();
    // Shows that the title really had less width here; that is the condition under which the
    // suffix is dropped.
    EXPECT_LT (text.limit, 330);
    EXPECT_EQ (text.title, "Stopped " + dot + " " + u8 ("\xd0\xa9\xd0\xa9\xd0\xa9\xd0\xa9\xd0\xa9 connected \xd0\xa9\xd0\xa9\xd0\xa9\xd0\xa9"));

    // The same state with a short name keeps the suffix, so dropping it depends on the fit and not
    // on the mode.
    ViewFixture shortName ([] (ProducerStatus& s) { connectedArtist (s); });
    EXPECT_EQ (shortName.view->bandText().title, "Stopped " + dot + " Mira connected");
}

//==============================================================================
struct Shown { const char* name; juce::Rectangle<int> bounds; };

TEST (ProducerViewLayout, ModeButtonsHeaderControlsAndEndSession)
{
    struct Case
    {
        const char* what;
        std::function<void (ProducerStatus&)> fill;
        Mode mode;
        // The complete set of mode buttons expected to be visible, with bounds in view
        // coordinates; any further visible one is a failure.
        std::vector<Shown> buttons;
        bool invite;
        const char* endSession; // nullptr: hidden
    };
    // The row is laid out from the right edge at 584, which is 600 less the 16 px margin. In the
    // playing row "Record take" covers 484 to 584, then 8 px are free, and "Lock" covers 424 to
    // 476. "Hold to talk" ends at 425, one pixel into "Lock", so those two read as a joined pair.
    // A connected artist wins over an armed send, and "New code" needs both a used code and a
    // signed-in account.
    const Case cases[] = {
        { "signed out", [] (ProducerStatus& s) { s.accountState = 0; }, Mode::invite, { { "Sign in", { 500, 60, 84, 30 } } }, false, nullptr },
        { "signed out, code used", [] (ProducerStatus& s) { s.accountState = 0; s.codeUsed = true; }, Mode::invite,
          { { "Sign in", { 500, 60, 84, 30 } } }, false, nullptr },
        { "signing in", [] (ProducerStatus& s) { s.accountState = 1; }, Mode::invite, { { "Cancel", { 508, 60, 76, 30 } } }, false, nullptr },
        { "out of hours", [] (ProducerStatus& s) { s.accountState = 3; }, Mode::invite, { { "Get hours", { 492, 60, 92, 30 } } }, false, nullptr },
        { "signed in", [] (ProducerStatus&) {}, Mode::invite, { { "Copy invite", { 480, 60, 104, 30 } } }, false, nullptr },
        { "signed in, code used", [] (ProducerStatus& s) { s.codeUsed = true; }, Mode::invite,
          { { "Copy invite", { 480, 60, 104, 30 } } }, false, "New code" },
        { "stopped", connectedArtist, Mode::stopped,
          { { "Lock", { 532, 60, 52, 30 } }, { "Hold to talk", { 435, 60, 98, 30 } } }, true, "End session" },
        { "playing", [] (ProducerStatus& s) { connectedArtist (s); s.playing = true; }, Mode::playing,
          { { "Record take", { 484, 60, 100, 30 } }, { "Lock", { 424, 60, 52, 30 } }, { "Hold to talk", { 327, 60, 98, 30 } } }, true, "End session" },
        { "recording", [] (ProducerStatus& s) { connectedArtist (s); s.recording = true; }, Mode::recording,
          { { "Stop take", { 496, 60, 88, 30 } }, { "Lock", { 436, 60, 52, 30 } }, { "Hold to talk", { 339, 60, 98, 30 } } }, true, "End session" },
        { "connected while a send is armed", [] (ProducerStatus& s) { connectedArtist (s); s.cloudSendState = 1; }, Mode::stopped,
          { { "Lock", { 532, 60, 52, 30 } }, { "Hold to talk", { 435, 60, 98, 30 } } }, true, "End session" },
        { "send armed", [] (ProducerStatus& s) { s.cloudSendState = 1; }, Mode::sendingBeat, { { "Cancel", { 508, 60, 76, 30 } } }, false, nullptr },
        { "uploading", [] (ProducerStatus& s) { s.cloudSendState = 3; }, Mode::sendingBeat, {}, false, nullptr },
    };
    for (const auto& c : cases)
    {
        ViewFixture f (c.fill);
        auto& v = *f.view;
        EXPECT_EQ ((int) v.getMode(), (int) c.mode) << c.what;
        // A new button that depends on the mode has to be added here, or the count below will not
        // notice it. isVisible() reads the component's own flag, so this works without a window on
        // screen.
        std::vector<juce::TextButton*> modeButtons { &v.copyInviteButton, &v.talkButton, &v.lockButton,
                                                     &v.recordTakeButton, &v.stopTakeButton, &v.signInButton,
                                                     &v.cancelSignInButton, &v.getHoursButton, &v.cancelSendButton };
        std::vector<Shown> shown;
        for (auto* b : modeButtons)
            if (b->isVisible())
                shown.push_back ({ nullptr, b->getBounds() });
        // The loop below looks just for expected buttons, so this count is what catches an extra
        // one. It also catches both "Cancel" buttons showing at once, which a search by text could
        // not tell apart.
        ASSERT_EQ (shown.size(), c.buttons.size()) << c.what;
        for (const auto& expected : c.buttons)
        {
            bool found = false;
            for (auto* b : modeButtons)
                if (b->isVisible() && b->getButtonText() == expected.name)
                {
                    found = true;
                    EXPECT_EQ (b->getBounds(), expected.bounds) << c.what << ": " << expected.name;
                }
            EXPECT_TRUE (found) << c.what << ": " << expected.name;
        }
        EXPECT_EQ (v.inviteButton.isVisible(), c.invite) << c.what;
        EXPECT_EQ (v.endSessionButton.isVisible(), c.endSession != nullptr) << c.what;
        if (c.endSession != nullptr)
        {
            EXPECT_EQ (v.endSessionButton.getButtonText(), c.endSession) << c.what;
            EXPECT_EQ (v.endSessionButton.getRight(), 600 - 16) << c.what;
        }
        // The hours button keeps 16 px from the Invite button or the view's edge.
        if (v.hoursButton.isVisible())
            EXPECT_EQ (v.hoursButton.getRight(), (v.inviteButton.isVisible() ? v.inviteButton.getX() : 600) - 16) << c.what;
        // Sending a beat is offered in invite mode to a signed-in account, which is state 2. The
        // rows for signed out (0), signing in (1) and out of hours (3) are in the same mode and
        // must hide it.
        EXPECT_EQ (v.sendBeatButton.isVisible(), c.mode == Mode::invite && ! c.invite && v.getStatus().accountState == 2) << c.what;
    }
}

TEST (ProducerViewLayout, TextSizedButtonsEndAtTheColumnEdge)
{
    // These buttons are as wide as their text, so the left edge moves and the right edge has to
    // stay at 284, the left column's 300 px less its margin.
    ViewFixture f ([] (ProducerStatus& s) { s.beatKbps = 128; s.talkMicName = "USB Audio"; });
    auto& v = *f.view;
    EXPECT_EQ (v.beatQualityButton.getButtonText(), "128 kbps");
    EXPECT_EQ (v.beatQualityButton.getRight(), 300 - 16);
    EXPECT_EQ (v.talkMicButton.getRight(), 300 - 16);
    EXPECT_TRUE (v.talkMicButton.isVisible());
    // A rate of 0 stands for lossless. The device name is 168 characters long, far wider than the
    // column, and must still not push the button past the right edge.
    f.set ([] (ProducerStatus& s) { s.beatKbps = 0; s.talkMicName = juce::String::repeatedString ("Very long microphone ", 8); });
    EXPECT_EQ (v.beatQualityButton.getButtonText(), "Lossless");
    EXPECT_EQ (v.beatQualityButton.getRight(), 300 - 16);
    EXPECT_EQ (v.talkMicButton.getRight(), 300 - 16);
    // With no device name there is nothing to choose from the row, so the button is hidden rather
    // than left empty.
    f.set ([] (ProducerStatus& s) { s.talkMicName = {}; });
    EXPECT_FALSE (v.talkMicButton.isVisible());
}

TEST (ProducerViewLayout, ALongDeviceNameStaysRightOfItsLabelAndTheTooltipGivesItWhole)
{
    const juce::String name ("Scarlett 18i20 USB Multichannel Interface");
    ViewFixture f ([&] (ProducerStatus& s) { s.talkMicName = name; s.talkMicOpen = true; });
    auto& v = *f.view;
    // Measured with the font the label is expected to be painted in and rounded up to a whole
    // pixel. If the label's font changes in the view, this has to change with it.
    const int labelRight = 16 + (int) std::ceil (paper::textWidth (paper::sansFont (13.0f, 0), "Talk mic"));
    EXPECT_GT (v.talkMicButton.getX(), labelRight + 4);
    EXPECT_EQ (v.talkMicButton.getRight(), 300 - 16);
    // Just the start is compared, because the tooltip may go on after the device name.
    EXPECT_TRUE (v.talkMicButton.getTooltip().startsWith (name)) << v.talkMicButton.getTooltip();

    // The label reads exactly as it does with no device name beside it.
    const auto withName = v.createComponentSnapshot (v.getLocalBounds(), true, 1.0f);
    // Nothing but the name changes between the two images, so a difference in the label's area can
    // only come from the button reaching into it or the label being squeezed.
    f.set ([] (ProducerStatus& s) { s.talkMicName = {}; });
    const auto without = v.createComponentSnapshot (v.getLocalBounds(), true, 1.0f);
    // Covers the label's row, which starts below the meter and ends above the divider at y 201.
    // ASSERT stops at the first differing pixel, so a shifted label gives one message and not
    // hundreds.
    for (int y = 170; y < 201; ++y)
        for (int x = 16; x < labelRight + 4; ++x)
            ASSERT_EQ (withName.getPixelAt (x, y), without.getPixelAt (x, y)) << x << "," << y;

    // A name that fits keeps the tooltip that says what the button does.
    f.set ([] (ProducerStatus& s) { s.talkMicName = "USB Mic"; });
    EXPECT_EQ (v.talkMicButton.getTooltip(), "Your mic for talking to the artist. Click to choose another.");
}

//==============================================================================
bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    // Compares channel by channel and ignores alpha. The 8-bit channels are promoted to int before
    // the subtraction, so a negative difference reaches std::abs intact instead of wrapping round.
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

TEST (ProducerViewPixels, BandFillsAndRulesPerMode)
{
    struct Case { const char* what; std::function<void (ProducerStatus&)> fill; juce::Colour band; };
    const Case cases[] = {
        { "invite", [] (ProducerStatus&) {}, paper::background },
        { "stopped", connectedArtist, paper::ink },
        { "playing", [] (ProducerStatus& s) { connectedArtist (s); s.playing = true; }, paper::rule },
        { "recording", [] (ProducerStatus& s) { connectedArtist (s); s.recording = true; }, paper::accent },
        { "sending", [] (ProducerStatus& s) { s.cloudSendState = 2; }, paper::accent },
    };
    for (const auto& c : cases)
    {
        ViewFixture f (c.fill);
        const auto image = f.render();
        // x 6 lies left of the 16 px margin, so no text or button covers it. Together with the
        // next check it samples the band near its top and near its bottom, between the rules at 45
        // and 104.
        EXPECT_TRUE (near (image.getPixelAt (6, 50), c.band)) << c.what;
        EXPECT_TRUE (near (image.getPixelAt (6, 100), c.band)) << c.what;
        // Header rule, band rule, column rule and footer rule, each 1 px of ink.
        EXPECT_TRUE (near (image.getPixelAt (590, 45), paper::ink)) << c.what;
        EXPECT_TRUE (near (image.getPixelAt (590, 104), paper::ink)) << c.what;
        EXPECT_TRUE (near (image.getPixelAt (300, 200), paper::ink)) << c.what;
        // The pixel beside the rule is background again, which proves that the rule is one pixel
        // wide. The footer rule is checked in the same way at 388 and 389.
        EXPECT_TRUE (near (image.getPixelAt (301, 200), paper::background)) << c.what;
        EXPECT_TRUE (near (image.getPixelAt (8, 420 - 32), paper::ink)) << c.what;
        EXPECT_TRUE (near (image.getPixelAt (8, 420 - 31), paper::background)) << c.what;
        // Row dividers of the left column in the rule colour.
        EXPECT_TRUE (near (image.getPixelAt (150, 201), paper::rule)) << c.what;
    }
}

TEST (ProducerViewPixels, TogglesAndMeters)
{
    ViewFixture f ([] (ProducerStatus& s) { s.echoCancellation = false; s.sendLive = true; });
    // Set after the view was built, so it takes the refresh below to reach the meter. One refresh
    // is enough for full level: the meter rises at once and falls gradually.
    f.level = 1.0f;
    f.view->refresh();
    auto image = f.render();
    // echoToggle (260, 205, 24, 24) is off: an outlined box; sendLiveToggle (260, 269) is on: a filled one.
    EXPECT_TRUE (near (image.getPixelAt (260 + 7, 205 + 7), paper::background, 8));
    // This point lies on the outline of the box. Brightness is tested instead of an exact colour,
    // because a smoothed edge can be lighter than pure ink.
    EXPECT_LT (image.getPixelAt (260 + 5, 205 + 12).getBrightness(), 0.5f);
    EXPECT_TRUE (near (image.getPixelAt (260 + 7, 269 + 7), paper::ink, 8));
    // The main-mix meter (164, 150, 120, 6) full, then decaying: 0.85 of it leaves its right end on the track.
    EXPECT_TRUE (near (image.getPixelAt (164 + 110, 152), paper::ink));
    // The fall is counted in refreshes, not in time: each one with a silent input keeps 0.85 of
    // the level, so two give 0.85 x 0.85 = 0.7225. The clock does not move here.
    f.level = 0.0f;
    f.view->refresh();
    EXPECT_FLOAT_EQ (f.view->getMainMixLevel(), 0.85f);
    f.view->refresh();
    EXPECT_NEAR (f.view->getMainMixLevel(), 0.7225f, 1e-6);
    image = f.render();
    // 0.7225 of 120 px is about 86.7 px. An offset of 100 is therefore past the end of the fill
    // and an offset of 60 well inside it.
    EXPECT_TRUE (near (image.getPixelAt (164 + 100, 152), paper::meterTrack));
    EXPECT_TRUE (near (image.getPixelAt (164 + 60, 152), paper::ink));
}

TEST (ProducerViewPixels, TalkButtonBarAndArtistMeterWhileOnCall)
{
    ViewFixture f ([] (ProducerStatus& s) {
        connectedArtist (s);
        s.voiceState = ProducerStatus::onCall;
        // The lock alone has to make the talk button look held: nothing presses it in this test,
        // yet it must turn accent and read as talking.
        s.micLocked = true;
        s.micLevel = 1.0f;
        s.artistVoiceLevel = 1.0f;
    });
    auto& v = *f.view;
    EXPECT_EQ (paper::getVariant (v.talkButton), (int) paper::ButtonVariant::accent);
    EXPECT_EQ (paper::getVariant (v.lockButton), (int) paper::ButtonVariant::accent);
    EXPECT_EQ (v.talkButton.getButtonText(), "Talking" + ell);
    const auto image = f.render();
    // Taken from the laid-out button, so the sample points follow it if its text width changes.
    const auto t = v.talkButton.getBounds();
    // The bar, 2 px high 4 px above the bottom edge, in inkOnAccent on the accent button.
    EXPECT_TRUE (near (image.getPixelAt (t.getX() + 20, t.getBottom() - 5), paper::inkOnAccent));
    // Two pixels above the bar the button shows its plain fill, so the bar is a thin line and not
    // a filled lower half.
    EXPECT_TRUE (near (image.getPixelAt (t.getX() + 20, t.getBottom() - 8), paper::accent));
    // The artist's voice meter on the dark band, full.
    EXPECT_TRUE (near (image.getPixelAt (t.getX() - 40, 74), paper::background));
}

TEST (ProducerViewPixels, AutoBadgeAndTooltips)
{
    ViewFixture f ([] (ProducerStatus& s) { s.beatLowered = true; s.beatKbps = 128; });
    auto& v = *f.view;
    // The view is painted before the badge area is read, here and again after the change below.
    // The image is not used.
    f.render();
    ASSERT_FALSE (v.getAutoBadgeArea().isEmpty());
    const auto lowered = v.beatQualityButton.getTooltip();
    EXPECT_TRUE (lowered.startsWith ("Lowered for now"));
    // The badge is not a component with its own tooltip; the view answers for that spot and has to
    // give the same text as the button beside it.
    EXPECT_EQ (v.tooltipAt (v.getAutoBadgeArea().getCentre()), lowered);
    EXPECT_EQ (v.tooltipAt ({ 30, 20 }), "Quenwick Producer 0.2.15");
    // An empty spot gives an empty string, so no tooltip appears there.
    EXPECT_EQ (v.tooltipAt ({ 450, 250 }), "");
    f.set ([] (ProducerStatus& s) { s.beatLowered = false; });
    f.render();
    EXPECT_TRUE (v.getAutoBadgeArea().isEmpty());
    EXPECT_EQ (v.beatQualityButton.getTooltip(), "");
}

//==============================================================================
TEST (ProducerViewControls, EachClickReachesExactlyItsCallback)
{
    struct Case
    {
        const char* what;
        std::function<void (ProducerStatus&)> fill;
        // The return type has to be written out in each lambda: a deduced one would drop the
        // reference and try to copy the button, which JUCE components do not allow.
        std::function<juce::Button& (ProducerView&)> control;
        std::vector<juce::String> calls;
    };
    const auto onCall = [] (ProducerStatus& s) { connectedArtist (s); s.voiceState = ProducerStatus::onCall; };
    const auto playing = [] (ProducerStatus& s) { connectedArtist (s); s.playing = true; };
    // The toggles start from the snapshot's value and a click sends the opposite: three are on by
    // default and send false, while "can mute" is turned off first and sends true. The artist ids
    // 11 and 22 differ from their row numbers, so "inviteArtist 22" proves that the id is passed
    // and not the row. An empty list means the click must reach none of the recorded callbacks;
    // the copy button writes to the clipboard hook instead.
    const Case cases[] = {
        { "record take", playing, [] (ProducerView& v) -> juce::Button& { return v.recordTakeButton; }, { "recordTake true" } },
        { "stop take", [] (ProducerStatus& s) { connectedArtist (s); s.recording = true; },
          [] (ProducerView& v) -> juce::Button& { return v.stopTakeButton; }, { "recordTake false" } },
        { "echo off", [] (ProducerStatus&) {}, [] (ProducerView& v) -> juce::Button& { return v.echoToggle; }, { "echo false" } },
        { "live off", [] (ProducerStatus&) {}, [] (ProducerView& v) -> juce::Button& { return v.sendLiveToggle; }, { "sendLive false" } },
        { "can play off", [] (ProducerStatus&) {}, [] (ProducerView& v) -> juce::Button& { return v.artistCanPlayToggle; }, { "artistCanPlay false" } },
        { "can mute on", [] (ProducerStatus& s) { s.artistCanMute = false; },
          [] (ProducerView& v) -> juce::Button& { return v.artistCanMuteToggle; }, { "artistCanMute true" } },
        { "lock", onCall, [] (ProducerView& v) -> juce::Button& { return v.lockButton; }, { "lock true" } },
        { "unlock", [&] (ProducerStatus& s) { onCall (s); s.micLocked = true; },
          [] (ProducerView& v) -> juce::Button& { return v.lockButton; }, { "lock false" } },
        { "sign in", [] (ProducerStatus& s) { s.accountState = 0; }, [] (ProducerView& v) -> juce::Button& { return v.signInButton; }, { "signIn" } },
        { "cancel sign-in", [] (ProducerStatus& s) { s.accountState = 1; },
          [] (ProducerView& v) -> juce::Button& { return v.cancelSignInButton; }, { "cancelSignIn" } },
        { "get hours", [] (ProducerStatus& s) { s.accountState = 3; }, [] (ProducerView& v) -> juce::Button& { return v.getHoursButton; }, { "getHours" } },
        { "send beat", [] (ProducerStatus&) {}, [] (ProducerView& v) -> juce::Button& { return v.sendBeatButton; }, { "sendBeat true" } },
        { "cancel send", [] (ProducerStatus& s) { s.cloudSendState = 1; },
          [] (ProducerView& v) -> juce::Button& { return v.cancelSendButton; }, { "sendBeat false" } },
        { "invite row 1", [] (ProducerStatus& s) { s.artists = { artist (11, "A"), artist (22, "B") }; },
          [] (ProducerView& v) -> juce::Button& { return v.artistInviteButtons[1]; }, { "inviteArtist 22" } },
        { "invite row gone", [] (ProducerStatus& s) { s.artists = { artist (11, "A") }; },
          [] (ProducerView& v) -> juce::Button& { return v.artistInviteButtons[2]; }, {} },
        { "copy invite", [] (ProducerStatus&) {}, [] (ProducerView& v) -> juce::Button& { return v.copyInviteButton; }, {} },
    };
    for (const auto& c : cases)
    {
        ViewFixture f (c.fill);
        // A refresh writes the snapshot's values into the toggles. If that counted as a click,
        // each update would send the setting back out as if the user had changed it.
        f.view->refresh();
        // Calling front() here is fine even though the list is normally empty: gtest evaluates the
        // streamed text only when the check fails, and then there is an entry.
        EXPECT_TRUE (f.calls.empty()) << c.what << ": a refresh fired " << f.calls.front();
        c.control (*f.view).triggerClick();
        runMessages();
        // Compares the whole list, so a second or additional callback fails as surely as a missing
        // one.
        EXPECT_EQ (f.calls, c.calls) << c.what;
    }
}

TEST (ProducerViewControls, CopyInviteCopiesTheShownCodeUntilTheCodeOrModeChanges)
{
    ViewFixture f;
    auto& v = *f.view;
    v.copyInviteButton.triggerClick();
    runMessages();
    ASSERT_EQ (f.clipboard, std::vector<juce::String> { "ABCD-2345" });
    EXPECT_EQ (v.copyInviteButton.getButtonText(), "Copied");
    // An ordinary refresh with the same code must leave "Copied" standing, or the next update
    // would wipe it before it could be read.
    v.refresh();
    EXPECT_EQ (v.copyInviteButton.getButtonText(), "Copied");
    f.set ([] (ProducerStatus& s) { s.sessionCode = "WXYZ6789"; });
    EXPECT_EQ (v.copyInviteButton.getButtonText(), "Copy invite") << "a new code resets it";
    // Clicked again so that the label is back at "Copied"; otherwise the mode check below would
    // pass without any reset.
    v.copyInviteButton.triggerClick();
    runMessages();
    f.set (connectedArtist);
    EXPECT_EQ (v.copyInviteButton.getButtonText(), "Copy invite") << "leaving the invite resets it";
}

TEST (ProducerViewControls, TalkPressAndReleaseGiveOneTrueAndOneFalse)
{
    ViewFixture f ([] (ProducerStatus& s) { connectedArtist (s); s.voiceState = ProducerStatus::onCall; });
    auto& t = f.view->talkButton;
    ASSERT_TRUE (t.isEnabled());
    // setState() notifies the button's state change directly, so unlike triggerClick() this needs
    // no message loop.
    t.setState (juce::Button::buttonOver);
    t.setState (juce::Button::buttonDown);
    // A refresh while the button is down must neither end the talk nor report it a second time;
    // the final list would show either.
    f.view->refresh();
    EXPECT_EQ (paper::getVariant (t), (int) paper::ButtonVariant::accent);
    EXPECT_EQ (f.view->voiceStatusText(), "They hear you. Let go to stop.");
    // The first press ends with the pointer still over the button, the second with the pointer
    // away from it. Both count as a release, and the last move from normal to over sends nothing
    // because the button was already up.
    t.setState (juce::Button::buttonOver);
    t.setState (juce::Button::buttonDown);
    t.setState (juce::Button::buttonNormal);
    t.setState (juce::Button::buttonOver);
    // The vector is in parentheses because the preprocessor would take the commas inside the
    // braces as separators between macro arguments.
    EXPECT_EQ (f.calls, (std::vector<juce::String> { "talk true", "talk false", "talk true", "talk false" }));

    // Not on a call the button is disabled and pressing it does nothing.
    ViewFixture idle ([] (ProducerStatus& s) { connectedArtist (s); s.voiceState = ProducerStatus::waiting; });
    EXPECT_FALSE (idle.view->talkButton.isEnabled());
    // While the button is disabled its tooltip gives the reason, using the text for the voice
    // state.
    EXPECT_EQ (idle.view->talkButton.getTooltip(), "Voice chat is on. Waiting for the artist to join it.");
}

TEST (ProducerViewControls, ClosingTheViewWhileTalkIsHeldReleasesIt)
{
    ViewFixture f ([] (ProducerStatus& s) { connectedArtist (s); s.voiceState = ProducerStatus::onCall; });
    f.view->talkButton.setState (juce::Button::buttonDown);
    // Destroying the view must send the missing release, or the mic would stay open with no button
    // left to close it.
    f.view.reset();
    EXPECT_EQ (f.calls, (std::vector<juce::String> { "talk true", "talk false" }));

    // A locked mic stays on: closing the view sends nothing.
    ViewFixture locked ([] (ProducerStatus& s) { connectedArtist (s); s.voiceState = ProducerStatus::onCall; s.micLocked = true; });
    locked.view.reset();
    EXPECT_TRUE (locked.calls.empty());
}

TEST (ProducerViewControls, TooSlowWindowRunsOnTheInjectedClock)
{
    // The window lasts 3000 ms and opens when the view sees a higher skip count. It opens here at
    // clock 1000, still holds at 3999 and is over at exactly 4000.
    ViewFixture f ([] (ProducerStatus& s) { s.piecesSkipped = 4; });
    auto& v = *f.view;
    EXPECT_TRUE (v.isTooSlow()) << "a count already above 0 at opening shows the warning";
    // The warning takes the place of the whole footer instead of joining the other items.
    EXPECT_EQ (v.footerText(), "YOUR INTERNET IS TOO SLOW FOR THE BEAT");
    f.clock += 2999;
    v.refresh();
    EXPECT_TRUE (v.isTooSlow());
    f.clock += 1;
    // The count is still 4, so this refresh and the one before it do not extend the window; a rise
    // is needed, not just a count above 0.
    v.refresh();
    EXPECT_FALSE (v.isTooSlow());
    f.clock += 500;
    // The clock is moved first because set() refreshes at once, and that refresh starts the new
    // window. It runs from 4500, so 7499 is still inside and 7500 is not.
    f.set ([] (ProducerStatus& s) { s.piecesSkipped = 5; });
    f.clock += 2999;
    v.refresh();
    EXPECT_TRUE (v.isTooSlow()) << "one more skipped piece starts a new window";
    f.clock += 1;
    v.refresh();
    EXPECT_FALSE (v.isTooSlow());
}

TEST (ProducerViewControls, StaleCloudCodeCopiesNothing)
{
    ViewFixture f;
    auto& v = *f.view;
    // Adds a clickable area by hand for link id 77 while the snapshot has no such link, as when a
    // link disappears between painting and the click.
    v.linkHitAreas.push_back ({ { 320, 300, 100, 24 }, 77, false });
    // Calls mouseUp() directly with a handmade event, so the view needs no window and no real
    // pointer. ASSERT_NE inside a lambda leaves just the lambda, and it requires one that returns
    // void.
    const auto click = [&] (juce::Point<int> p) {
        auto* source = juce::Desktop::getInstance().getMouseSource (0);
        ASSERT_NE (source, nullptr);
        // The press and the release are at the same point, with one click and no drag, so the
        // event describes a plain click.
        const juce::MouseEvent e (*source, p.toFloat(), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &v, &v, juce::Time(),
                                  p.toFloat(), juce::Time(), 1, false);
        v.mouseUp (e);
    };
    click ({ 330, 310 });
    EXPECT_TRUE (f.clipboard.empty());
    ProducerStatus::LinkSummary link;
    link.id = 77;
    link.code = "QRST2345";
    f.snapshot.links = { link };
    // The view must know the link before the second click. The area is then added again, so the
    // test does not depend on whether a refresh keeps the earlier one.
    v.refresh();
    v.linkHitAreas.push_back ({ { 320, 300, 100, 24 }, 77, false });
    click ({ 330, 310 });
    // The copy made after the link appeared is the single entry, with the link's code in the same
    // two groups as the session code.
    EXPECT_EQ (f.clipboard, std::vector<juce::String> { "QRST-2345" });
}

} // namespace

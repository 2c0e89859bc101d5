// The view as the producer meets it: screenshots of a table of states, and a real window under
// an X server driven with real input events (xdotool) and read back through the X clipboard.
#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/TestSupport.h"
#include "tests/fakes/DawCommandSink.h"
#include "tests/fakes/FakeApiServer.h"
#include "ui/ProducerEditor.h"
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Renders the producer's view from hand-filled status snapshots and checks what comes out, first
// off screen and then in real X windows. The view pulls its state through a callback, so a test
// changes a snapshot, has the view read it again, and looks at pixels, button visibility or
// recorded callbacks. In the window tests input comes from outside the process through xdotool, so
// the message loop has to be pumped after each action before anything is checked. The last test
// swaps the snapshot for a real processor and editor, with a scripted HTTP service behind them.
void internWindowManagerAtoms();

namespace
{

using namespace qw;

// The environment variable is read at run time and wins; the macro of the same name, fixed when
// the test is built, is the fallback.
juce::File screenshotFolder()
{
    if (const char* dir = std::getenv ("QW_SCREENSHOT_DIR"))
        return juce::File (dir);
    return juce::File (QW_SCREENSHOT_DIR);
}

// Base state for the cases with an artist on the line. Cases call it first and then set their own
// fields, so a later assignment wins: the weak-connection case turns connectionQuality from 1 into
// 3.
void connected (ProducerStatus& s)
{
    s.artistConnected = true;
    s.online = true;
    s.artistName = "Mira Solano";
    s.codeUsed = true;
    s.voiceState = ProducerStatus::onCall;
    s.connectionQuality = 1;
    s.talkMicName = "USB Audio Device";
    s.talkMicOpen = true;
    s.secondsLeft = 7200;
    s.hoursCounting = true;
    s.plan = "Studio";
}

std::vector<ProducerStatus::LinkSummary> threeCloudSessions()
{
    ProducerStatus::LinkSummary l; l.id = 5; l.code = "QRST2345"; l.takeCount = 2; l.daysLeft = 6;
    // Copies carry over every field they don't set, so takeCount has to be put back to 0 here. The
    // third entry copies the first one, not this one, and so doesn't inherit newTakes.
    ProducerStatus::LinkSummary m = l; m.id = 6; m.code = "WXYZ6789"; m.takeCount = 0; m.newTakes = 1; m.daysLeft = 1;
    ProducerStatus::LinkSummary n = l; n.id = 7; n.code = "HJKM3456"; n.takeCount = 0; n.daysLeft = 13;
    return { l, m, n };
}

/** `count` takes of four bars each by one artist, the last one still arriving when `arriving`. */
std::vector<TakeEntry> takesOf (const char* artist, int count, bool arriving)
{
    std::vector<TakeEntry> takes;
    for (int i = 1; i <= count; ++i)
    {
        // Takes lie end to end in blocks of four bars: take 3 covers bars 9 to 12.
        TakeEntry t; t.take = i; t.firstBar = 4 * i - 3; t.lastBar = 4 * i; t.artist = artist;
        t.ongoing = arriving && i == count;
        // The last but one take loses its second bar: with three takes that is bar 6 of take 2. A
        // single take gets no cut, because i never reaches 0.
        if (i == count - 1) t.cutOutBars = { 4 * i - 2 };
        takes.push_back (t);
    }
    return takes;
}

TEST (ProducerViewScreenshots, EveryStateIsWrittenAsPng)
{
    struct Case { const char* file; std::function<void (ProducerStatus&)> fill; };
    // The first member becomes part of the PNG's name, so it must be unique, or a later case
    // replaces an earlier picture.
    const Case cases[] = {
        { "signed-out", [] (ProducerStatus& s) { s.accountState = 0; } },
        { "signed-in-idle", [] (ProducerStatus& s) { s.online = true; s.plan = "Studio"; s.secondsLeft = 5400; s.talkMicName = "USB Audio Device"; } },
        { "artist-present", connected },
        { "playing", [] (ProducerStatus& s) { connected (s); s.playing = true; s.startBar = 9; s.bar = 12; s.artistVoiceLevel = 0.6f; } },
        { "recording", [] (ProducerStatus& s) { connected (s); s.playing = true; s.recording = true; s.takeNumber = 3; s.startBar = 17; s.bar = 20; } },
        { "sending-beat", [] (ProducerStatus& s) { s.cloudSendState = 2; s.bar = 33; s.online = true; } },
        { "artists-and-cloud-sessions", [] (ProducerStatus& s) {
              s.online = true; s.plan = "Studio"; s.secondsLeft = 5400;
              ArtistEntry a; a.id = 1; a.name = "Mira Solano"; a.daysSinceLast = 0;
              ArtistEntry b = a; b.id = 2; b.name = "Jo Park"; b.daysSinceLast = 1; b.invited = true;
              ArtistEntry c = a; c.id = 3; c.name = "Leon Vance"; c.daysSinceLast = 12;
              // Keeps daysSinceLast at 0 from the first artist, and is not invited because the
              // copy is taken from a, not b.
              ArtistEntry d = a; d.id = 4; d.name = "Ada";
              s.artists = { a, b, c, d };
              ProducerStatus::LinkSummary l; l.id = 5; l.code = "QRST2345"; l.takeCount = 2; l.daysLeft = 6;
              ProducerStatus::LinkSummary m = l; m.id = 6; m.code = "WXYZ6789"; m.newTakes = 1; m.daysLeft = 1;
              s.links = { l, m };
          } },
        { "takes", [] (ProducerStatus& s) {
              connected (s); s.playing = true; s.recording = true; s.takeNumber = 4;
              for (int i = 1; i <= 4; ++i)
              {
                  TakeEntry t; t.take = i; t.firstBar = 4 * i - 3; t.lastBar = 4 * i; t.artist = "Mira Solano";
                  t.ongoing = i == 4;
                  // The two middle bars of take 2, which spans bars 5 to 8.
                  if (i == 2) t.cutOutBars = { 6, 7 };
                  s.takes.push_back (t);
              }
          } },
        { "weak-connection", [] (ProducerStatus& s) { connected (s); s.playing = true; s.connectionQuality = 3; s.artistDelaySeconds = 2.5; s.beatKbps = 64; s.beatLowered = true; } },
        { "busy-right-column", [] (ProducerStatus& s) {
              s.online = true; s.plan = "Studio"; s.secondsLeft = 5400; s.codeUsed = true; s.artistName = "Mira Solano";
              s.talkMicName = "USB Audio Device";
              ArtistEntry a; a.id = 1; a.name = "Mira Solano"; a.daysSinceLast = 0;
              ArtistEntry b = a; b.id = 2; b.name = "Jo Park"; b.daysSinceLast = 1; b.invited = true;
              ArtistEntry c = a; c.id = 3; c.name = "Leon Vance"; c.daysSinceLast = 12;
              s.artists = { a, b, c };
              s.links = threeCloudSessions();
              s.takes = takesOf ("Mira Solano", 3, false);
          } },
        { "many-takes", [] (ProducerStatus& s) {
              connected (s); s.playing = true; s.startBar = 33; s.bar = 36;
              s.links = threeCloudSessions();
              // Take 9 spans bars 33 to 36, matching the startBar and bar set above, so the
              // arriving take agrees with the playhead.
              s.takes = takesOf ("Mira Solano", 9, true);
          } },
        { "long-mic-name", [] (ProducerStatus& s) {
              connected (s); s.talkMicName = "Scarlett 18i20 USB Multichannel Interface";
          } },
    };
    auto folder = screenshotFolder();
    ASSERT_TRUE (folder.createDirectory());
    for (const auto& c : cases)
    {
        // A new snapshot for each case keeps fields from leaking into the next one. It is declared
        // before the view, whose callback holds a reference to it, and filled before the view is
        // built, since nothing here calls refresh.
        ProducerStatus snapshot;
        snapshot.version = "0.2.15";
        snapshot.sessionCode = "K7QM4WXR";
        c.fill (snapshot);
        ProducerView view ([&] { return snapshot; }, [] { return 0.5f; });
        // Scale 1.0 makes one image pixel per component unit, which the 600 by 420 check below
        // relies on.
        const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
        auto file = folder.getChildFile (juce::String ("view-") + c.file + ".png");
        // FileOutputStream appends to an existing file, so without the delete an old picture would
        // stay at the front and be the one read back.
        file.deleteFile();
        {
            // The inner scope closes the stream, and so flushes it, before the file is loaded
            // again.
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
            juce::PNGImageFormat png;
            ASSERT_TRUE (png.writeImageToStream (image, out));
        }
        // A file that can't be decoded gives a null image of width 0, so the size checks also
        // catch a broken PNG.
        const auto back = juce::ImageFileFormat::loadFrom (file);
        EXPECT_EQ (back.getWidth(), 600) << c.file;
        EXPECT_EQ (back.getHeight(), 420) << c.file;
    }
}

//==============================================================================
/** Runs a command to its end while the message loop keeps running (the X clipboard is served
    from it), and returns what it printed. */
juce::String runPumping (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command))
        return "<could not start " + command[0] + ">";
    // Waits in slices of 20 ms, about 4 s at most. Reading the output straight away would block
    // this thread, and xclip would wait for a clipboard answer that only this thread can give.
    for (int i = 0; i < 200 && process.isRunning(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return process.readAllProcessOutput();
}

// Must be called on the message thread. X events and repaints are handled only while the loop
// runs, so a check made without it would see the old state.
void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

TEST (ProducerViewWindow, RealClicksInARealWindow)
{
    if (std::getenv ("QW_X11_TEST") == nullptr || std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (tools/test.sh runs it under xvfb-run, in a process of its own: the "
                        "framework reads the window-manager atoms when it first opens the display)";
    // Comes before any window is opened, because the framework won't read the atoms again later.
    internWindowManagerAtoms();

    ProducerStatus snapshot;
    snapshot.version = "0.2.15";
    snapshot.sessionCode = "K7QM4WXR";
    // Records callbacks in order. Each step compares the whole list and then clears it, so an
    // unexpected or repeated callback fails the step too.
    std::vector<juce::String> calls;
    ProducerView view ([&] { return snapshot; }, [] { return 0.0f; });
    view.onTalk = [&] (bool held) { calls.push_back (held ? "talk true" : "talk false"); };
    view.onSignIn = [&] { calls.push_back ("signIn"); };

    view.setTopLeftPosition (40, 40);
    view.addToDesktop (0);
    view.setVisible (true);
    view.toFront (true);
    pump (500);
    ASSERT_TRUE (view.isShowing());

    // The centre is worked out at the time of the call, so layout must have settled first. The
    // action takes button 1: "click" presses and releases, while "mousedown" leaves the button
    // held until a separate mouseup.
    const auto clickAt = [&] (juce::Component& c, const char* action) {
        const auto p = c.getScreenBounds().getCentre();
        return runPumping ({ "xdotool", "mousemove", "--sync", juce::String (p.x), juce::String (p.y), action, "1" });
    };

    // Copy invite: the code goes to the X clipboard in its shown form.
    ASSERT_TRUE (view.copyInviteButton.isShowing());
    clickAt (view.copyInviteButton, "click");
    pump (300);
    EXPECT_EQ (view.copyInviteButton.getButtonText(), "Copied");
    // Asked from another process, so this checks what other programs would paste: K7QM4WXR with a
    // hyphen after the fourth character.
    EXPECT_EQ (runPumping ({ "xclip", "-o", "-selection", "clipboard" }).trim(), "K7QM-4WXR");

    // The account menu from the hours button, drawn in the paper look; Sign out chosen with the keyboard.
    view.onSignOut = [&] { calls.push_back ("signOut"); };
    ASSERT_TRUE (view.hoursButton.isShowing());
    clickAt (view.hoursButton, "click");
    pump (400);
    juce::Component* menuWindow = nullptr;
    // The menu is a desktop window of its own, not a child of the view, so it is found as a
    // showing desktop component other than the view; the last match is kept.
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* c = juce::Desktop::getInstance().getComponent (i); c != &view && c->isShowing())
            menuWindow = c;
    ASSERT_NE (menuWindow, nullptr) << "the account menu opened";
    {
        auto file = screenshotFolder().getChildFile ("window-account-menu.png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;
        EXPECT_TRUE (out.openedOk()
                     && png.writeImageToStream (menuWindow->createComponentSnapshot (menuWindow->getLocalBounds()), out));
    }
    // Three Downs must land on Sign out, so a change in the menu's order or number of entries
    // above it needs a change here. The 80 ms delay spaces the keys out.
    runPumping ({ "xdotool", "key", "--delay", "80", "Down", "Down", "Down", "Return" });
    pump (400);
    EXPECT_EQ (calls, std::vector<juce::String> { "signOut" });
    calls.clear();

    // Signed out: Sign in reaches its callback.
    snapshot.accountState = 0;
    // The view's callback refers to the snapshot, but the new values show only once they are read
    // again. The pump after it lets the layout settle before the click position is taken.
    view.refresh();
    pump (100);
    clickAt (view.signInButton, "click");
    pump (300);
    EXPECT_EQ (calls, std::vector<juce::String> { "signIn" });
    calls.clear();

    // On a call: holding talk down talks, letting go ends it.
    snapshot.accountState = 2;
    snapshot.artistConnected = true;
    snapshot.codeUsed = true;
    snapshot.voiceState = ProducerStatus::onCall;
    view.refresh();
    pump (100);
    ASSERT_TRUE (view.talkButton.isShowing());
    clickAt (view.talkButton, "mousedown");
    pump (300);
    // Checked while the button is still down, which proves that talk starts on the press and not
    // on the release.
    EXPECT_EQ (calls, std::vector<juce::String> { "talk true" });
    runPumping ({ "xdotool", "mouseup", "1" });
    pump (300);
    // The list was not cleared after the press, so this also shows that holding for 300 ms sent no
    // repeats.
    EXPECT_EQ (calls, (std::vector<juce::String> { "talk true", "talk false" }));

    // A screenshot of the live window.
    screenshotFolder().createDirectory();
    auto file = screenshotFolder().getChildFile ("window-on-call.png");
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;
        EXPECT_TRUE (out.openedOk() && png.writeImageToStream (view.createComponentSnapshot (view.getLocalBounds()), out));
    }
    view.removeFromDesktop();
}

//==============================================================================
TEST (ProducerViewWindow, SignInClickedInTheEditorReachesARealProcessor)
{
    if (std::getenv ("QW_X11_TEST") == nullptr || std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (tools/test.sh runs it under xvfb-run)";
    internWindowManagerAtoms();

    qw::settingsFileLocation().deleteFile();
    qw::test::DawCommandSink daw;
    qw::test::FakeApiServer api;
    qw::test::FakeApiServer::Reply start;
    start.body = R"({"device_code":"DEV-1","url":"http://127.0.0.1:9/approve","interval":5,"expires_in":600})";
    api.script ("/api/device/start", start);
    // Both addresses are set before the processor is created. Nothing in this test serves the
    // relay's port.
    setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
    setenv ("QUENWICK_SERVICE_URL", api.baseUrl().c_str(), 1);
    {
        ProducerProcessor processor;
        std::vector<juce::String> opened;
        // Stands in for opening a browser and records the address, without its query parameters.
        processor.getAccount().openUrl = [&] (const juce::URL& url) { opened.push_back (url.toString (false)); };
        // Deleting the settings file is not enough, as a token may also be kept in the credential
        // store.
        if (processor.getAccount().isSignedIn())
            processor.getAccount().signOutLocally();
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        auto& view = dynamic_cast<ProducerEditor&> (*editor).getView();

        editor->setTopLeftPosition (40, 40);
        editor->addToDesktop (0);
        editor->setVisible (true);
        editor->toFront (true);
        pump (500);
        ASSERT_TRUE (view.signInButton.isShowing()) << "a signed-out processor offers the sign-in";

        const auto p = view.signInButton.getScreenBounds().getCentre();
        runPumping ({ "xdotool", "mousemove", "--sync", juce::String (p.x), juce::String (p.y), "click", "1" });

        // The service is asked for a device code, and its approval page is opened.
        EXPECT_TRUE (qw::test::pumpUntil ([&] { return processor.getAccount().deviceCode == "DEV-1"; }));
        EXPECT_EQ (opened, std::vector<juce::String> { "http://127.0.0.1:9/approve" });
        EXPECT_EQ (api.requests().back().target, "/api/device/start");
        // No refresh is called here, unlike in the test above: the editor's view has to pick up
        // the change by itself.
        pump (200);
        EXPECT_TRUE (view.cancelSignInButton.isShowing()) << "the view follows the processor's snapshot";

        editor->removeFromDesktop();
        // The editor refers to its processor and must be destroyed first.
        editor.reset();
    }
    // The environment belongs to the whole process, so later tests would otherwise inherit these
    // addresses.
    unsetenv ("QUENWICK_RELAY_URL");
    unsetenv ("QUENWICK_SERVICE_URL");
    pump (20);
}

} // namespace

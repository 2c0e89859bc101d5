/*
 * Runs the producer's window from polled snapshots. Fifteen times a second timerCallback replaces
 * the stored status, pushes it into the child controls, lays out what depends on it and repaints.
 * Mode, texts and column geometry are derived from that status on demand, so layout and painting
 * agree. User actions leave through the on... callbacks, and a control's state is then overwritten
 * by the next snapshot. Painting also records the hit areas and tooltip regions that mouseUp and
 * tooltipAt read later, so those answer for what was last drawn.
 */
#include "ui/ProducerView.h"

#include "ui/InviteBox.h"
#include "ui/NameBox.h"

#include "ui/ViewText.h"

#include <cmath>

namespace qw
{

using namespace viewtext;

namespace
{
// Ends the Stopped title in statusLines, and bandText cuts the same text off again when the title
// is too wide. Sharing one constant keeps the two in step.
const juce::String connectedSuffix = " connected";
} // namespace

// Puts a hyphen after the fourth character: "ABCD2345" becomes "ABCD-2345". The length is not
// checked, so an empty code gives a lone "-".
juce::String formatSessionCode (const juce::String& code)
{
    return code.substring (0, 4) + "-" + code.substring (4);
}

juce::String takesLabel (const juce::String& artistName)
{
    // An empty name leaves out the dot too, so the title does not end in a dangling separator.
    if (artistName.isEmpty())
        return "Takes";
    // A name of 24 characters is kept whole. One of 25 keeps its first 23, less trailing blanks,
    // and gains the ellipsis.
    const auto name = artistName.length() >= 25 ? artistName.substring (0, 23).trimEnd() + ellipsis : artistName;
    return "Takes " + middleDot + " " + name;
}

//==============================================================================
ProducerView::ProducerView (std::function<ProducerStatus()> statusSourceIn, std::function<float()> levelSourceIn,
                            std::function<juce::uint32()> counter)
    : statusSource (std::move (statusSourceIn)),
      levelSource (std::move (levelSourceIn)),
      millisecondCounter (counter ? std::move (counter) : [] { return juce::Time::getMillisecondCounter(); })
{
    // The caption has to be there before layoutArtistButtons runs, because that measures it to
    // size the buttons.
    for (auto& b : artistInviteButtons)
        b.setButtonText ("Invite");

    // The look is a member of this view, so the destructor has to detach it before the member is
    // destroyed.
    setLookAndFeel (&lookAndFeel);

    using V = paper::ButtonVariant;
    // These variants stay as set here. Talk and Lock are missing from the list because theirs
    // change with the mode and the call, in updateTalkButtonVariants.
    paper::setVariant (inviteButton, V::plain);
    paper::setVariant (copyInviteButton, V::solid);
    paper::setVariant (recordTakeButton, V::plain);
    paper::setVariant (stopTakeButton, V::inverse);
    for (auto* b : { &talkMicButton, &hoursButton, &beatQualityButton, &endSessionButton, &sendBeatButton,
                     &moreArtistsButton })
        paper::setVariant (*b, V::link);
    for (auto& b : artistInviteButtons)
        paper::setVariant (b, V::link);
    for (auto* b : { &signInButton, &cancelSignInButton, &getHoursButton, &cancelSendButton })
        paper::setVariant (*b, V::plain);

    sendLiveToggle.setTooltip ("While Ableton is stopped, what you play (keys, drums) goes to the artist over voice "
                               "chat, so they hear ideas as you try them.");
    hoursButton.setTooltip ("Session hours left. Click for your account.");
    sendBeatButton.setTooltip ("Send the beat for your artist to record to whenever they're free. Their takes land "
                               "here when you open this project.");
    for (auto& b : artistInviteButtons)
        b.setTooltip ("Invite them to this session. It pops up in their Quenwick Artist app; no code to send.");

    // The toggles carry no text of their own, since paintLeftColumn draws their labels, and the
    // quality button shows just its value. The titles give accessibility clients a name for them.
    echoToggle.setTitle ("Echo cancellation");
    sendLiveToggle.setTitle ("Live playing to the artist when stopped");
    artistCanPlayToggle.setTitle ("Artist can start / stop playback");
    artistCanMuteToggle.setTitle ("Artist can mute tracks");
    beatQualityButton.setTitle ("Beat quality");

    // The callbacks are looked up at click time through invokeIfSet, so the owner can assign them
    // after construction and may leave some unset.
    inviteButton.onClick = [this] { showInviteBox(); };
    copyInviteButton.onClick = [this] { copyInvite(); };
    // Talk needs both the press and the release, which onClick would not give. onStateChange fires
    // for hover changes as well, and talkStateChanged filters those out.
    talkButton.onStateChange = [this] { talkStateChanged(); };
    // The button flips its own toggle state before onClick runs, so the handler passes on the new
    // state. The next snapshot then sets the toggle to what the processor reports.
    lockButton.setClickingTogglesState (true);
    lockButton.onClick = [this] { invokeIfSet (onLock, lockButton.getToggleState()); };
    recordTakeButton.onClick = [this] { invokeIfSet (onRecordTake, true); };
    stopTakeButton.onClick = [this] { invokeIfSet (onRecordTake, false); };
    echoToggle.onClick = [this] { invokeIfSet (onEchoCancellation, echoToggle.getToggleState()); };
    sendLiveToggle.onClick = [this] { invokeIfSet (onSendLive, sendLiveToggle.getToggleState()); };
    artistCanPlayToggle.onClick = [this] { invokeIfSet (onArtistCanPlay, artistCanPlayToggle.getToggleState()); };
    artistCanMuteToggle.onClick = [this] { invokeIfSet (onArtistCanMute, artistCanMuteToggle.getToggleState()); };
    talkMicButton.onClick = [this] { showTalkMicMenu(); };
    hoursButton.onClick = [this] { showAccountMenu(); };
    beatQualityButton.onClick = [this] { showBeatQualityMenu(); };
    endSessionButton.onClick = [this] { confirmEndSession(); };
    signInButton.onClick = [this] { invokeIfSet (onSignIn); };
    cancelSignInButton.onClick = [this] { invokeIfSet (onCancelSignIn); };
    getHoursButton.onClick = [this] { invokeIfSet (onGetHours); };
    sendBeatButton.onClick = [this] { invokeIfSet (onSendBeat, true); };
    cancelSendButton.onClick = [this] { invokeIfSet (onSendBeat, false); };
    // The index is captured by value, so each button keeps its row. inviteRow turns the row into
    // an artist id at click time.
    for (int i = 0; i < (int) artistInviteButtons.size(); ++i)
        artistInviteButtons[(size_t) i].onClick = [this, i] { inviteRow (i); };
    moreArtistsButton.onClick = [this] { showMoreArtists(); };

    // Added hidden: whether these show depends on the status, which is first read by the
    // timerCallback call below.
    for (auto* c : std::initializer_list<juce::Component*> { &talkMicButton, &endSessionButton, &sendBeatButton,
                                                             &artistInviteButtons[0], &artistInviteButtons[1],
                                                             &artistInviteButtons[2], &moreArtistsButton })
        addChildComponent (c);
    for (auto* t : { &echoToggle, &sendLiveToggle, &artistCanPlayToggle, &artistCanMuteToggle })
    {
        // A starting state, replaced by the first snapshot. Without dontSendNotification, setting
        // it would count as a click and run onClick.
        t->setToggleState (true, juce::dontSendNotification);
        addAndMakeVisible (t);
    }
    addAndMakeVisible (beatQualityButton);
    for (auto* c : std::initializer_list<juce::Component*> { &inviteButton, &copyInviteButton, &talkButton,
                                                             &lockButton, &recordTakeButton, &stopTakeButton,
                                                             &signInButton, &cancelSignInButton, &getHoursButton,
                                                             &hoursButton, &cancelSendButton })
        addChildComponent (c);

    // Calls resized, which lays everything out once with the default status, before the first
    // snapshot is fetched.
    setSize (600, 420);
    // Called directly so the window has real content before the first timer tick. Both source
    // functions must therefore be callable while the view is being constructed.
    timerCallback();
    startTimerHz (15);
}

ProducerView::~ProducerView()
{
    // Open menus draw with this view's look, so they have to go while it still exists.
    dismissMenusDrawnWith (lookAndFeel);
    setLookAndFeel (nullptr);
    stopTimer();
    // A talk button still held when the window goes away would leave the producer talking with no
    // window to let go in; a locked mic stays on.
    if (talkDown && onTalk)
    {
        // Cleared before the callback, so the view already counts as not held when the owner is
        // told.
        talkDown = false;
        onTalk (false);
    }
    // A box the user dismissed earlier has left a null entry here. The others are closed now
    // because they belong to this view.
    for (auto& box : openBoxes)
        if (box != nullptr)
            box->exitModalState (0);
}

//==============================================================================
ProducerView::Mode ProducerView::getMode() const
{
    // The artist's connection is tested first: once someone is connected, cloudSendState no longer
    // affects the mode. Without an artist, state 0 means invite and other values mean a beat is
    // being sent.
    if (! status.artistConnected)
        return status.cloudSendState == 0 ? Mode::invite : Mode::sendingBeat;
    // Recording outranks playing, so a snapshot with both set shows the recording band.
    if (status.recording)
        return Mode::recording;
    return status.playing ? Mode::playing : Mode::stopped;
}

bool ProducerView::isTalking() const
{
    // Without a call neither a held button nor a locked mic counts as talking, so the lit button,
    // the pill and the mic meter go off together when the call drops.
    return status.voiceState == ProducerStatus::onCall && (talkDown || status.micLocked);
}

juce::String ProducerView::artistLabel (int maxChars) const
{
    // Callers that need other wording for a nameless artist, such as statusLines, test the name
    // themselves before using this.
    return status.artistName.isEmpty() ? juce::String ("Artist") : shortened (status.artistName, maxChars);
}

// Returns an empty string unless the quality is 2 or 3, and statusLines takes that as the signal
// to show its usual subtitle. Quality 2 with a delay of 3.6 s gives "Weak connection: they hear
// the beat 4 s after you."
juce::String ProducerView::weakConnectionText() const
{
    juce::String lead;
    if (status.connectionQuality == 2)
        lead = "Weak";
    else if (status.connectionQuality == 3)
        lead = "Very weak";
    else
        return {};
    return lead + " connection: they hear the beat " + juce::String ((long long) std::lround (status.artistDelaySeconds))
         + " s after you.";
}

juce::String ProducerView::voiceStatusText() const
{
    // Besides being a subtitle, this text becomes the tooltip that explains why Talk and Lock are
    // disabled, so the states without a call need wording that makes sense there too.
    switch (status.voiceState)
    {
        case ProducerStatus::connecting:  return "Connecting voice chat...";
        case ProducerStatus::unavailable: return "Voice chat isn't available right now. Use a phone call for now.";
        case ProducerStatus::failing:
            return "Voice chat isn't working right now. It keeps trying; use a phone call meanwhile.";
        case ProducerStatus::waiting:     return "Voice chat is on. Waiting for the artist to join it.";
        case ProducerStatus::onCall:
            // The lock is tested before the held button: while the mic is locked, letting go of
            // Talk would not stop it, so the text must point to Lock.
            if (status.micLocked)
                return "Your mic is on. Click Lock to turn it off.";
            return talkDown ? "They hear you. Let go to stop." : "You hear them. Hold to talk back.";
        default: return {};
    }
}

// Returns the title and subtitle of the status band. Within a mode the first matching condition
// wins, so the order of the tests is the order of importance.
std::pair<juce::String, juce::String> ProducerView::statusLines (Mode mode) const
{
    const auto& s = status;
    const bool named = s.artistName.isNotEmpty();
    const auto name20 = artistLabel (20);
    switch (mode)
    {
        case Mode::invite:
        {
            // The account tests come before those about the code, since the code is of no use to
            // show until signing in is done and there are hours. Account state 2 falls through to
            // the code texts below.
            if (s.accountState == 1)
                return { "Finish signing in in your browser", "Approve Quenwick Producer there, then come back." };
            if (s.accountState == 3)
                return { "You're out of session hours", "Get more hours to invite your artist." };
            if (s.accountState == 0)
                return { "Sign in to invite an artist",
                         s.signInError.isNotEmpty() ? s.signInError : juce::String ("New accounts get 3 free session hours.") };
            // A used code belongs to one artist, so the advice to send it around must not appear.
            // This outranks pending invites.
            if (s.codeUsed)
                return { (named ? name20 : juce::String ("Your artist")) + " isn't connected",
                         "This code is theirs. Anyone else needs a new one." };
            // The first invited artist in list order is named, even when several invites are
            // pending.
            for (const auto& a : s.artists)
                if (a.invited)
                    return { "Invite sent to " + shortened (a.name, 20),
                             "It shows in their Quenwick Artist app. Or send this code." };
            if (s.artists.empty())
                return { "Invite your artist", "Send them this code. It works for one artist." };
            return { "Invite your artist", "Send them this code, or invite one of your artists." };
        }
        case Mode::stopped:
            // The title has to end in connectedSuffix, because bandText looks for exactly that
            // ending when it shortens the title.
            return { "Stopped " + middleDot + " " + (named ? name20 : juce::String ("artist")) + connectedSuffix,
                     s.liveMusicSent ? "Your playing goes to " + (named ? name20 : juce::String ("the artist")) + " live."
                                     : voiceStatusText() };
        case Mode::playing:
        {
            // A weak connection outranks the line about who is listening, because it explains why
            // the artist hears the beat late.
            auto sub = weakConnectionText();
            if (sub.isEmpty())
            {
                const auto a = named ? name20 : juce::String ("The artist");
                if (isTalking())
                    sub = a + " hears you.";
                else if (s.voiceState == ProducerStatus::onCall)
                    sub = a + " is listening. Hold to talk to them.";
                else
                    sub = a + " is listening. Voice chat isn't connected yet.";
            }
            return { "Playing from bar " + juce::String (s.startBar), sub };
        }
        case Mode::recording:
        {
            // Same precedence as while playing: the line about the mic appears when there is no
            // connection warning.
            auto sub = weakConnectionText();
            if (sub.isEmpty())
                sub = named ? name20 + "'s mic goes to the take." : juce::String ("Their mic goes to the take.");
            return { "Recording take " + twoDigits (s.takeNumber) + " " + middleDot + " from bar " + juce::String (s.startBar),
                     sub };
        }
        case Mode::sendingBeat:
            if (s.cloudSendState == 1)
                return { "Send beat: play the song through", "Press play in Ableton; stop at the end of the song." };
            if (s.cloudSendState == 2)
                return { "Sending the beat " + middleDot + " bar " + juce::String (s.bar), "Stop Ableton at the end of the song." };
            if (s.cloudSendState == 3)
                return { "Uploading the beat" + ellipsis, "It shows under Cloud sessions with its code." };
            // Reached for a send state outside 1 to 3, which leaves the band without text.
            return {};
    }
    return {};
}

// Builds the header's account text from the plan and the time left, either of which may be
// missing. Under an hour it counts whole minutes, so 3599 s reads "59 min left"; from an hour up
// it uses one decimal, so 5400 s reads "1.5 h left". A negative value adds no time text.
juce::String ProducerView::hoursLabel() const
{
    const int secs = status.secondsLeft;
    juce::String h;
    if (secs == 0)
        h = "No hours left";
    else if (secs > 0 && secs < 3600)
        h = juce::String (secs / 60) + " min left";
    else if (secs >= 3600)
        h = juce::String ((double) secs / 3600.0, 1) + " h left";

    // With neither a plan nor a time the label falls back to "Account", so the button that opens
    // the account menu is not blank.
    if (status.plan.isNotEmpty())
        return h.isEmpty() ? status.plan : status.plan + " " + middleDot + " " + h;
    return h.isEmpty() ? juce::String ("Account") : h;
}

juce::String ProducerView::callPillText() const
{
    // An empty result tells paintHeader to draw the word "Producer" in the pill's place.
    if (! status.artistConnected || status.voiceState != ProducerStatus::onCall)
        return {};
    return isTalking() ? "On call " + middleDot + " they hear you" : "On call " + middleDot + " hold to talk";
}

juce::String ProducerView::footerText() const
{
    // This warning replaces the whole line instead of joining it, and paintFooter draws it in the
    // accent colour.
    if (tooSlow)
        return "YOUR INTERNET IS TOO SLOW FOR THE BEAT";
    const auto& s = status;
    juce::StringArray items;
    if (! s.artistConnected)
        items.add ("WAITING FOR ARTIST");
    else
        switch (s.connectionQuality)
        {
            case 1: items.add ("ARTIST CONNECTION GOOD"); break;
            case 2: items.add ("ARTIST'S INTERNET IS WEAK"); break;
            case 3: items.add ("ARTIST'S INTERNET IS VERY WEAK"); break;
            default: items.add ("ARTIST CONNECTED"); break;
        }
    // The internet item is shown while waiting for an artist. During a session it appears just
    // when offline, as a working connection is already implied.
    if (! s.artistConnected || ! s.online)
        items.add (s.online ? "INTERNET OK" : "INTERNET OFFLINE");
    // A connected artist on a good connection, playing at bar 12 with the hours counting, gives
    // "ARTIST CONNECTION GOOD", four spaces, then "PLAYING", the dot and "BAR 12".
    items.add (juce::String (s.recording ? "RECORDING" : s.playing ? "PLAYING" : "STOPPED") + " " + middleDot + " BAR "
               + juce::String (s.bar));
    if (s.artistConnected)
    {
        // A negative secondsLeft matches neither test, so nothing is said about the hours.
        if (s.secondsLeft == 0)
            items.add ("OUT OF HOURS");
        else if (s.secondsLeft > 0 && ! s.hoursCounting)
            items.add ("CLOCK PAUSED");
    }
    return items.joinIntoString ("    ");
}

int ProducerView::linksPanelTop() const
{
    // Valid even when the panel is hidden: the rectangle then has no height but keeps its y at the
    // footer.
    return rightColumn().links.getY();
}

// Shares the right column between artists, takes and cloud links. Artists grow down from the top,
// links grow up from the footer, and the takes get what is left between them. Layout and other
// callers must take positions from here so that buttons stay on the rows they belong to.
ProducerView::RightColumn ProducerView::rightColumn() const
{
    const int w = getWidth(), h = getHeight(), m = w / 2;
    // At the normal 600 by 420 size, w is 600, h is 420 and m is 300.
    const int links = (int) status.links.size();
    const bool artistsShown = status.accountState == 2 && ! status.artistConnected && ! status.artists.empty();
    const bool linksShown = status.accountState == 2 && (! status.artistConnected || links > 0);

    // Bottom of the artists panel for a number of rows: three rows end at 237. Without the panel
    // the takes start at 105, just under the status band.
    const auto artistsBottom = [&] (int rows) { return artistsShown ? 141 + 32 * rows : 105; };
    const auto linksTop = [&] (int rows) {
        if (! linksShown)
            return h - 32;
        // Works upward from the footer. Three link rows without a note start at 420 - 104 - 96 +
        // 34 = 254. With a note the 34 px are not given back, and the panel starts at 220.
        return h - 104 - (links == 0 ? 22 : 32 * rows) + (status.cloudNote.isEmpty() ? 34 : 0);
    };
    // What the takes section needs below its top, 4 px above the cloud panel included: its title
    // and the DAW-link hint when that is due, else its title and one take, or only its title.
    const int takesNeed = status.dawLinkMissing ? 94 : status.takes.empty() ? 32 : 68;

    // Three rows at most for either list. A panel that is not shown starts with no artist rows,
    // which layoutArtistButtons relies on.
    int artistRows = artistsShown ? juce::jmin ((int) status.artists.size(), 3) : 0;
    int linkRows = juce::jmin (links, 3);
    // Gives up artist rows first, then link rows, but keeps one of each. With three artists, three
    // links, some takes and no note, 237 + 68 and 205 + 68 exceed 254, while 173 + 68 = 241 fits,
    // so one artist row and three link rows remain. A note lowers the limit to 220, so one link
    // row goes too and the limit becomes 252.
    while (artistsBottom (artistRows) + takesNeed > linksTop (linkRows))
    {
        if (artistRows > 1)
            --artistRows;
        else if (linkRows > 1)
            --linkRows;
        else
            break;
    }

    RightColumn column;
    column.artistRows = artistRows;
    const int n = artistsBottom (artistRows), top = linksTop (linkRows);
    if (artistsShown)
        column.artists = { m + 16, 105, m - 32, n - 105 };
    // The height is held at zero because the loop may stop with one row of each left and still too
    // little room.
    column.takes = { m + 16, n, m - 32, juce::jmax (0, top - n) };
    column.links = { m + 16, top, m - 32, linksShown ? h - 32 - top : 0 };
    return column;
}

//==============================================================================
void ProducerView::timerCallback()
{
    // These must be read before the snapshot is replaced, since they are what the new one is
    // compared with below.
    const auto oldMode = getMode();
    const int oldAccount = status.accountState;
    const int oldCloud = status.cloudSendState;
    const auto oldCode = status.sessionCode;

    // The one place where the status is replaced. Everything that follows in this tick, and any
    // painting or click until the next, works from this copy.
    status = statusSource();

    applySnapshot();
    updateMeters();
    updateTooSlow();

    // End session / New code.
    const bool newCode = ! status.artistConnected && status.codeUsed && status.accountState == 2;
    // One button serves two jobs: ending the session while the artist is connected, or replacing a
    // used code when nobody is. It is hidden when neither applies.
    endSessionButton.setVisible (status.artistConnected || newCode);
    const juce::String endText = newCode ? "New code" : "End session";
    // The button is sized to its text, so a changed text needs a new layout at once.
    if (endSessionButton.getButtonText() != endText)
    {
        endSessionButton.setButtonText (endText);
        layoutEndSessionButton();
    }

    // layoutModeButtons hides its buttons before showing some again, and hiding a JUCE button
    // takes it out of its pressed state. Running it on each tick would interrupt a held Talk
    // button, so it runs on a change. Account and send state are compared as well because they
    // pick different buttons within one mode.
    if (getMode() != oldMode || status.accountState != oldAccount || status.cloudSendState != oldCloud || ! layoutDone)
        layoutModeButtons();

    sendBeatButton.setVisible (status.accountState == 2 && ! status.artistConnected && status.cloudSendState == 0);
    // This and the artist buttons are laid out on each tick, because rightColumn can move them
    // when the lists, the note or the takes change without a change of mode.
    layoutSendBeatButton();
    layoutArtistButtons();
    layoutDone = true;
    // Has to come after layoutModeButtons, which decides whether Invite is visible. The hours
    // button is placed against it.
    layoutHoursButton();

    // "Copied" belongs to the code that was copied: a new code, or leaving the invite, resets it.
    if (getMode() != Mode::invite || status.sessionCode != oldCode)
        copyInviteButton.setButtonText ("Copy invite");

    repaint();
}

// Copies the snapshot into the child controls. Toggle states are set without notification, or each
// tick would send the processor its own state back as if the user had clicked.
void ProducerView::applySnapshot()
{
    const auto& s = status;
    artistCanPlayToggle.setToggleState (s.artistCanPlay, juce::dontSendNotification);
    artistCanMuteToggle.setToggleState (s.artistCanMute, juce::dontSendNotification);

    const juce::String quality = s.beatKbps == 0 ? juce::String ("Lossless") : juce::String (s.beatKbps) + " kbps";
    // The text is compared first, so measuring and moving the button happens just when its width
    // can have changed.
    if (beatQualityButton.getButtonText() != quality)
    {
        beatQualityButton.setButtonText (quality);
        layoutBeatQualityButton();
    }
    beatQualityButton.setTooltip (s.beatLowered ? "Lowered for now: the artist's connection wasn't carrying it. It comes "
                                                  "back up when the connection holds, or pick one to set it yourself."
                                                : juce::String());

    echoToggle.setToggleState (s.echoCancellation, juce::dontSendNotification);
    sendLiveToggle.setToggleState (s.sendLive, juce::dontSendNotification);
    lockButton.setToggleState (s.micLocked, juce::dontSendNotification);
    updateTalkButtonVariants();

    if (talkMicButton.getButtonText() != s.talkMicName)
    {
        talkMicButton.setButtonText (s.talkMicName);
        layoutTalkMicButton();
    }
    // With no mic name the button goes away, and paintLeftColumn writes "NO MIC FOUND" in its
    // place.
    talkMicButton.setVisible (s.talkMicName.isNotEmpty());
    // A name cut short is given whole by the tooltip.
    if (linkButtonTextWidth (talkMicButton) + 2 > talkMicButton.getWidth())
        talkMicButton.setTooltip (s.talkMicName + ". Click to choose another.");
    else
        talkMicButton.setTooltip (s.talkMicOpen ? "Your mic for talking to the artist. Click to choose another."
                                                : "Opens when voice chat connects. Click to choose another.");

    const bool onCall = s.voiceState == ProducerStatus::onCall;
    // Disabling a button that is held down also takes it out of its pressed state, so a call that
    // drops while talking reaches talkStateChanged as a release.
    talkButton.setEnabled (onCall);
    lockButton.setEnabled (onCall);
    const auto voiceTip = onCall ? juce::String() : voiceStatusText();
    talkButton.setTooltip (voiceTip);
    lockButton.setTooltip (voiceTip);
    // Talk has a fixed width, so unlike the link buttons it needs no new layout when its text
    // changes.
    talkButton.setButtonText (isTalking() ? "Talking" + ellipsis : juce::String ("Hold to talk"));
}

void ProducerView::updateMeters()
{
    // The meters rise at once and fall by 15 percent a tick. After a peak of 1.0, silence gives
    // 0.85, then 0.72, then 0.61, and about 0.09 after the 15 ticks of a second.
    artistVoiceLevel = juce::jmax (0.85f * artistVoiceLevel, status.artistVoiceLevel);
    micLevel = juce::jmax (0.85f * micLevel, status.micLevel);
    mainMixLevel = juce::jmax (0.85f * mainMixLevel, levelSource());
}

void ProducerView::updateTooSlow()
{
    const auto now = millisecondCounter();
    // Each growth of the skip count renews the warning for three seconds. A skip noticed at
    // counter 10000 keeps it up while the counter is below 13000, so it does not flicker between
    // skips.
    if (status.piecesSkipped > lastPiecesSkipped)
        tooSlowUntil = now + 3000;
    tooSlow = now < tooSlowUntil;
    // Stored on each tick, also when the count went down, so a count that starts over is measured
    // from its new value.
    lastPiecesSkipped = status.piecesSkipped;
}

void ProducerView::updateTalkButtonVariants()
{
    using V = paper::ButtonVariant;
    const auto mode = getMode();
    // The resting style follows the band behind the buttons, which is dark when stopped and accent
    // coloured when recording.
    const auto resting = mode == Mode::stopped ? V::onDark : mode == Mode::recording ? V::onAccent : V::plain;
    // An accent button would disappear in the accent band of a recording, so the lit style is
    // solid there. paintOverChildren picks the mic meter's colour from this choice.
    const auto active = mode == Mode::recording ? V::solid : V::accent;
    const bool onCall = status.voiceState == ProducerStatus::onCall;
    // A locked mic lights both buttons, because it also counts as talking. Holding Talk lights
    // Talk alone.
    paper::setVariant (talkButton, isTalking() ? active : resting);
    paper::setVariant (lockButton, onCall && status.micLocked ? active : resting);
    talkButton.repaint();
    lockButton.repaint();
}

void ProducerView::talkStateChanged()
{
    const bool down = talkButton.isDown();
    // Moving the mouse over the button changes its state but not whether it is down, and that must
    // not be reported. With no onTalk set, talkDown stays as it was.
    if (down == talkDown || ! onTalk)
        return;
    talkDown = down;
    onTalk (down);
    // The look is updated here instead of at the next tick, so the button and the pill react to
    // the press without delay.
    updateTalkButtonVariants();
    repaint();
}

//==============================================================================
void ProducerView::resized()
{
    const int w = getWidth(), h = getHeight();
    // Placed before layoutHoursButton runs, which reads this button's x.
    inviteButton.setBounds (w - 86, 8, 70, 30);
    layoutModeButtons();
    layoutHoursButton();
    // The toggles are 24 px high in rows of 32, so each sits 4 px below the row top used in
    // paintLeftColumn: 205 for the row at 201, 269 for the row at 265. The two places have to
    // change together.
    echoToggle.setBounds (w / 2 - 40, 205, 24, 24);
    sendLiveToggle.setBounds (w / 2 - 40, 269, 24, 24);
    layoutBeatQualityButton();
    layoutTalkMicButton();
    layoutEndSessionButton();
    layoutSendBeatButton();
    layoutArtistButtons();
    artistCanPlayToggle.setBounds (w / 2 - 40, h - 64, 24, 24);
    artistCanMuteToggle.setBounds (w / 2 - 40, h - 96, 24, 24);
}

int ProducerView::linkButtonTextWidth (juce::TextButton& button) const
{
    // getTextButtonFont is not const in JUCE, hence the cast. The text is measured in upper case
    // at the 18 px height the link buttons have, and rounded up so that no fraction of a pixel is
    // cut off.
    auto& laf = const_cast<paper::LookAndFeel&> (lookAndFeel);
    return (int) std::ceil (paper::textWidth (laf.getTextButtonFont (button, 18), button.getButtonText().toUpperCase()));
}

void ProducerView::layoutModeButtons()
{
    // Hiding the whole set first means each mode below names just the buttons it wants.
    for (auto* b : { &copyInviteButton, &talkButton, &lockButton, &recordTakeButton, &stopTakeButton, &signInButton,
                     &cancelSignInButton, &getHoursButton, &cancelSendButton })
        b->setVisible (false);
    updateTalkButtonVariants();

    const auto mode = getMode();
    inviteButton.setVisible (mode == Mode::stopped || mode == Mode::playing || mode == Mode::recording);

    // Pairs of button and width, listed from the right edge inwards.
    std::vector<std::pair<juce::TextButton*, int>> buttons;
    switch (mode)
    {
        case Mode::invite:
            if (status.accountState == 0)
                buttons = { { &signInButton, 84 } };
            else if (status.accountState == 1)
                buttons = { { &cancelSignInButton, 76 } };
            else if (status.accountState == 3)
                buttons = { { &getHoursButton, 92 } };
            else
                buttons = { { &copyInviteButton, 104 } };
            break;
        case Mode::stopped:   buttons = { { &lockButton, 52 }, { &talkButton, 98 } }; break;
        case Mode::playing:   buttons = { { &recordTakeButton, 100 }, { &lockButton, 52 }, { &talkButton, 98 } }; break;
        case Mode::recording: buttons = { { &stopTakeButton, 88 }, { &lockButton, 52 }, { &talkButton, 98 } }; break;
        case Mode::sendingBeat:
            // Once the upload has started, at state 3, there is no Cancel and the band has no
            // button.
            if (status.cloudSendState != 3)
                buttons = { { &cancelSendButton, 76 } };
            break;
    }

    // Walks leftwards from the 16 px margin. When stopped at width 600, Lock takes 532 to 584 and
    // Talk 435 to 533. Other neighbours are kept 8 px apart.
    int right = getWidth() - 16;
    for (auto& [button, w] : buttons)
    {
        button->setBounds (right - w, 60, w, 30);
        button->setVisible (true);
        // The talk button overlaps the Lock button by one pixel, so their outlines meet.
        right -= button == &lockButton ? w - 1 : w + 8;
    }
}

void ProducerView::layoutHoursButton()
{
    // The hours button belongs to account states 2 and 3. Without an account, or while signing in,
    // there is nothing for it to show.
    if (status.accountState != 2 && status.accountState != 3)
    {
        hoursButton.setVisible (false);
        return;
    }
    hoursButton.setVisible (true);
    hoursButton.setButtonText (hoursLabel());
    hoursButton.setTooltip (status.secondsLeft == 0 ? "No hours left. This session can finish; get more for the next one."
                                                    : "Session hours left. Click for your account.");
    // Under ten minutes, zero included, the text turns to the accent colour. A negative value is
    // left out, since it stands for no figure. Removing the colour lets the look's own apply
    // again.
    if (status.secondsLeft >= 0 && status.secondsLeft <= 599)
        hoursButton.setColour (juce::TextButton::textColourOffId, paper::accent);
    else
        hoursButton.removeColour (juce::TextButton::textColourOffId);

    const int w = (int) paper::textWidth (paper::monoFont (11.0f, 1).withExtraKerningFactor (0.06f),
                                          hoursButton.getButtonText().toUpperCase());
    // The button ends 16 px before Invite, or 16 px from the window edge when Invite is hidden.
    // With a text 80 px wide and Invite at 514, it runs from 414 to 498.
    const int right = inviteButton.isVisible() ? inviteButton.getX() : getWidth();
    hoursButton.setBounds (right - w - 20, 8, w + 4, 30);
}

void ProducerView::layoutBeatQualityButton()
{
    const int t = linkButtonTextWidth (beatQualityButton);
    // The right edge comes out at half the width less 16, whatever the text measures, so the
    // values in the left column stay aligned.
    beatQualityButton.setBounds (getWidth() / 2 - t - 18, 240, t + 2, 18);
}

void ProducerView::layoutTalkMicButton()
{
    // The device name stays right of its row's label; one too long for that ends in an ellipsis.
    const int labelRight = 16 + (int) std::ceil (paper::textWidth (paper::sansFont (13.0f, 0), "Talk mic")) + 12;
    const int right = getWidth() / 2 - 16;
    // The smallest of three limits wins: the text, 230 px, or the room right of the label. If the
    // label measures 52, labelRight is 80 and the room is 284 - 80 = 204, so a 250 px name is cut.
    // A negative room gives width 0.
    const int w = juce::jmax (0, juce::jmin (linkButtonTextWidth (talkMicButton) + 2, 230, right - labelRight));
    talkMicButton.setBounds (right - w, 176, w, 18);
}

void ProducerView::layoutEndSessionButton()
{
    const int t = linkButtonTextWidth (endSessionButton);
    endSessionButton.setBounds (getWidth() - t - 18, getHeight() - 25, t + 2, 18);
}

void ProducerView::layoutSendBeatButton()
{
    const int t = linkButtonTextWidth (sendBeatButton);
    // Follows the cloud panel's top, which moves with the number of link rows and the note.
    sendBeatButton.setBounds (getWidth() - t - 18, linksPanelTop() + 9, t + 2, 18);
}

void ProducerView::layoutArtistButtons()
{
    const int width = getWidth();
    const int n = (int) status.artists.size();
    // None while the artists panel is not drawn.
    const int rows = rightColumn().artistRows;
    for (int i = 0; i < (int) artistInviteButtons.size(); ++i)
    {
        auto& b = artistInviteButtons[(size_t) i];
        const int w = linkButtonTextWidth (b);
        b.setBounds (width - w - 42, 144 + 32 * i, w + 2, 18);
        // The row test comes first and guards the index, as rows is at most the number of artists.
        // An artist already invited keeps the row but loses the button.
        b.setVisible (i < rows && ! status.artists[(size_t) i].invited);
    }
    // The artists without a row of their own are counted here and listed in its menu.
    moreArtistsButton.setVisible (rows > 0 && n > rows);
    if (moreArtistsButton.isVisible())
    {
        // Five artists with two rows drawn gives "3 more".
        moreArtistsButton.setButtonText (juce::String (n - rows) + " more");
        const int w = linkButtonTextWidth (moreArtistsButton);
        moreArtistsButton.setBounds (width - w - 18, 114, w + 2, 18);
    }
}

//==============================================================================
void ProducerView::paint (juce::Graphics& g)
{
    g.fillAll (paper::background);
    paintHeader (g);
    paintStatusBand (g);
    paper::drawRule (g, 104, 0, getWidth(), paper::ink);
    g.setColour (paper::ink);
    g.fillRect (getWidth() / 2, 105, 1, (getHeight() - 32) - 105);
    paintLeftColumn (g);
    // paintRightColumn fills these lists again as it draws. Without clearing them they would grow
    // with each repaint, and old crosses would still react to clicks.
    tooltipRegions.clear();
    artistHitAreas.clear();
    linkHitAreas.clear();
    drawnTexts.clear();
    paintRightColumn (g);
    paintFooter (g);
}

void ProducerView::paintHeader (juce::Graphics& g)
{
    const float wordmarkRight = paper::drawWordmark (g, { 16.0f, 9.0f, 200.0f, 25.0f }, paper::ink, true);
    // Taken from the wordmark as drawn, so the version tooltip covers the logo and its margin. It
    // is set while painting, so it exists once the header has been drawn.
    logoArea = { 0, 0, (int) wordmarkRight + 4, 46 };
    const auto pill = callPillText();
    if (pill.isNotEmpty())
        paper::drawCallPill (g, pill, (int) wordmarkRight + 12, 23, isTalking());
    else
        paper::drawText (g, "Producer", { (int) wordmarkRight + 12, 0, 120, 46 }, paper::sansFont (14.0f, 0),
                         paper::inkMid, juce::Justification::centredLeft);
    paper::drawRule (g, 45, 0, getWidth(), paper::ink);
}

void ProducerView::paintStatusBand (juce::Graphics& g)
{
    const auto mode = getMode();
    const int width = getWidth();
    // Defaults for a light band. The modes with a dark or accent fill override just the colours
    // that would be hard to read on it.
    juce::Colour fill = paper::background, title = paper::ink, sub = paper::ink.withAlpha (0.75f);
    switch (mode)
    {
        case Mode::invite: break;
        case Mode::stopped: fill = paper::ink; title = paper::background; sub = paper::background.withAlpha (0.8f); break;
        case Mode::playing: fill = paper::rule; break;
        case Mode::recording:
        case Mode::sendingBeat: fill = paper::accent; title = paper::inkOnAccent; break;
    }
    g.setColour (fill);
    g.fillRect (0, 46, width, 58);

    // The code shows in account state 2, where Copy invite stands beside it. At width 600 it ends
    // at 476, 4 px before that button.
    if (mode == Mode::invite && status.accountState == 2)
        paper::drawText (g, formatSessionCode (status.sessionCode), { width - 260, 46, 136, 58 },
                         paper::monoFont (21.0f, 2), paper::ink, juce::Justification::centredRight);

    if (mode == Mode::stopped)
    {
        // Works leftwards from Talk: with Talk at 435 the meter runs from 369 to 423 and the name
        // ends at 363. bandText repeats this sum to find the room left for the title, so both must
        // change together.
        const int meterX = talkButton.getX() - 66;
        paper::drawLevelBar (g, { (float) meterX, 72.0f, 54.0f, 6.0f }, artistVoiceLevel, paper::background,
                             paper::meterTrackDark);
        const auto name = artistLabel (8).toUpperCase();
        const int w = stoppedNameWidth (name);
        g.setColour (paper::background);
        g.setFont (stoppedNameFont());
        g.drawText (name, juce::Rectangle<int> (meterX - w - 6, 46, w, 58), juce::Justification::centredRight, false);
    }

    const auto text = bandText();
    paper::drawText (g, text.title, { 16, 56, text.limit, 20 }, paper::sansFont (15.0f, 2), title,
                     juce::Justification::centredLeft);
    paper::drawText (g, text.subtitle, { 16, 76, text.limit, 16 }, paper::sansFont (12.0f, 0), sub,
                     juce::Justification::centredLeft);
}

// One font for measuring and drawing the name. If they differed, the width found by
// stoppedNameWidth would not fit the drawn text.
juce::Font ProducerView::stoppedNameFont() { return paper::monoFont (11.0f, 1).withExtraKerningFactor (0.1f); }

int ProducerView::stoppedNameWidth (const juce::String& upperName)
{
    // Two pixels beyond the rounded-up width, because the name is drawn without an ellipsis and
    // would be cut instead.
    return (int) std::ceil (paper::textWidth (stoppedNameFont(), upperName)) + 2;
}

ProducerView::BandText ProducerView::bandText() const
{
    const auto mode = getMode();
    auto [title, subtitle] = statusLines (mode);
    BandText text { title, subtitle, 330 };
    if (mode == Mode::stopped)
    {
        const int x = (talkButton.getX() - 66) - stoppedNameWidth (artistLabel (8).toUpperCase()) - 6;
        // The text starts at 16, so a limit of x - 28 leaves 12 px before the name. A name 60 px
        // wide starts at 303, the limit is 275 and the title ends at 291.
        text.limit = juce::jmin (330, x - 28);
        // Too long beside the name: drop the " connected" this title ends with, not text of the name.
        if (paper::textWidth (paper::sansFont (15.0f, 2), text.title) > (float) text.limit
            && text.title.endsWith (connectedSuffix))
            text.title = text.title.dropLastCharacters (connectedSuffix.length());
    }
    return text;
}

void ProducerView::paintLeftColumn (juce::Graphics& g)
{
    const int half = getWidth() / 2;
    const auto left = juce::Justification::centredLeft;
    paper::drawLabel (g, "Sending to the artist", { 16, 117, 260, 16 }, paper::inkMid, left, 10.5f);

    struct Row { int y; const char* label; int weight; int boxWidth; };
    // Rows of 32 px starting at 137. Their controls are placed in resized and in the layout
    // methods, by numbers that match these tops.
    const Row rows[] = { { 137, "Main mix", 2, 140 },
                         { 169, "Talk mic", 0, 140 },
                         { 201, "Echo cancellation (speakers)", 0, 220 },
                         { 233, "Beat quality", 0, 140 },
                         { 265, "Live playing to artist when stopped", 0, 240 } };
    for (const auto& row : rows)
        paper::drawText (g, row.label, { 16, row.y, row.boxWidth, 32 }, paper::sansFont (13.0f, row.weight), paper::ink, left);

    paper::drawLevelBar (g, { (float) (half - 136), 150.0f, 120.0f, 6.0f }, mainMixLevel, paper::ink, paper::meterTrack);
    if (status.talkMicName.isEmpty())
        paper::drawText (g, "NO MIC FOUND", { half - 196, 169, 180, 32 }, paper::monoFont (11.0f, 1), paper::inkMuted,
                         juce::Justification::centredRight);
    for (int y : { 169, 201, 233, 265 })
        paper::drawRule (g, y, 16, 16 + half - 32, paper::rule);

    // The badge stands 8 px left of the quality button. Its area is emptied when the quality is
    // not lowered, or tooltipAt would go on answering for a badge that is no longer drawn.
    if (status.beatLowered)
    {
        const int bx = beatQualityButton.getX() - 48;
        paper::drawLabel (g, "Auto", { bx, 233, 40, 32 }, paper::accent, juce::Justification::centredRight, 10.0f);
        autoBadgeArea = { bx, 239, 40, 20 };
    }
    else
        autoBadgeArea = {};

    const int h = getHeight();
    // The two permission rows are measured from the bottom, like their toggles in resized, so they
    // stay above the footer at another height.
    paper::drawRule (g, h - 100, 16, 16 + half - 32, paper::ink);
    paper::drawText (g, "Artist can mute tracks", { 16, h - 100, 230, 32 }, paper::sansFont (13.0f, 0), paper::ink, left);
    paper::drawRule (g, h - 68, 16, half - 16, paper::rule);
    paper::drawText (g, "Artist can start / stop playback", { 16, h - 68, 230, 32 }, paper::sansFont (13.0f, 0),
                     paper::ink, left);
}

void ProducerView::paintFooter (juce::Graphics& g)
{
    const int h = getHeight();
    paper::drawRule (g, h - 32, 0, getWidth(), paper::ink);
    // Leaves 12 px between the text, which starts at 16, and the End session button, or takes the
    // full width inside the margins when that button is hidden.
    const int w = endSessionButton.isVisible() ? endSessionButton.getX() - 28 : getWidth() - 32;
    paper::drawText (g, footerText(), { 16, h - 32, w, 32 }, paper::monoFont (11.0f, 1), tooSlow ? paper::accent : paper::ink,
                     juce::Justification::centredLeft);
}

// Draws the mic level on the Talk button. It has to happen after the children are painted, or the
// button would cover it.
void ProducerView::paintOverChildren (juce::Graphics& g)
{
    if (! isTalking() || ! talkButton.isVisible())
        return;
    const auto b = talkButton.getBounds();
    const int h = juce::jmax (0, b.getHeight());
    // Keeps the bar inside a very low button. At the normal 30 px, with the button at y 60, the
    // bar is 2 px high at y 84, and a 98 px button gives it a length of 74.
    const int inset = juce::jmin (h, 6);
    const juce::Rectangle<float> bar ((float) (b.getX() + 12), (float) (b.getY() + h - inset),
                                      (float) juce::jmax (0, b.getWidth() - 24), (float) juce::jmin (inset, 2));
    // The solid style, used when talking during a recording, needs a light bar. The accent style
    // used otherwise needs a dark one.
    const auto fill = paper::getVariant (talkButton) == (int) paper::ButtonVariant::solid ? paper::background
                                                                                           : paper::inkOnAccent;
    paper::drawLevelBar (g, bar, micLevel, fill, fill.withAlpha (0.2f));
}

//==============================================================================
void ProducerView::mouseUp (const juce::MouseEvent& e)
{
    // The hit areas are in this view's coordinates, so the position is converted in case the event
    // came from another component.
    const auto p = e.getEventRelativeTo (this).getPosition();
    for (const auto& hit : artistHitAreas)
        if (hit.area.contains (p))
        {
            juce::String name;
            // The list may have changed since the area was drawn. An artist no longer in it leaves
            // the name empty, and the id from the drawing is still used.
            for (const auto& a : status.artists)
                if (a.id == hit.artistId)
                    name = a.name;
            // The menu is opened at a screen position, so the area is converted from view
            // coordinates.
            showRemoveArtist (hit.artistId, name, localAreaToGlobal (hit.area));
            return;
        }
    for (const auto& hit : linkHitAreas)
        if (hit.area.contains (p))
        {
            // An area is either a closing cross, which asks first, or a code, which is copied with
            // its hyphen. If the link has left the snapshot since the paint, nothing is copied.
            if (hit.close)
                showCloseLink (hit.linkId, localAreaToGlobal (hit.area));
            else
                for (const auto& link : status.links)
                    if (link.id == hit.linkId)
                        copyToClipboard (formatSessionCode (link.code));
            return;
        }
}

juce::String ProducerView::getTooltip()
{
    return tooltipAt (getMouseXYRelative());
}

// The regions recorded by the last paint come first, then the Auto badge, then the logo. Taking
// the point as an argument keeps the lookup apart from the mouse.
juce::String ProducerView::tooltipAt (juce::Point<int> p) const
{
    for (const auto& region : tooltipRegions)
        if (region.area.contains (p))
            return region.text;
    if (autoBadgeArea.contains (p))
        return const_cast<juce::TextButton&> (beatQualityButton).getTooltip();
    if (logoArea.contains (p))
        return "Quenwick Producer " + status.version;
    return {};
}

//==============================================================================
void ProducerView::showInviteBox()
{
    // Returns at once, and the box deletes itself when dismissed. The button's bounds can be
    // passed as they are because the box is given this view as its parent.
    auto& box = juce::CallOutBox::launchAsynchronously (std::make_unique<InviteBox> (status.sessionCode, copyToClipboard),
                                                        inviteButton.getBounds(), this);
    // Remembered so the destructor can close a box that is still open.
    openBoxes.emplace_back (&box);
}

void ProducerView::copyInvite()
{
    copyToClipboard (formatSessionCode (status.sessionCode));
    // Stays until timerCallback sees another code or another mode and puts the old text back.
    copyInviteButton.setButtonText ("Copied");
}

void ProducerView::inviteRow (int row)
{
    // The same index is used for the button's row and the artist list, so the order must match
    // layoutArtistButtons. The range test covers a row the present snapshot does not have.
    if (row >= 0 && row < (int) status.artists.size())
        invokeIfSet (onInviteArtist, status.artists[(size_t) row].id);
}

void ProducerView::showNameBox()
{
    // The box may still call back when the view is gone. The safe pointer then reads as null and
    // the name is dropped.
    juce::Component::SafePointer<ProducerView> self (this);
    auto box = std::make_unique<NameBox> (status.producerName, [self] (const juce::String& name) {
        if (self != nullptr && self->onProducerName)
            self->onProducerName (name);
    });
    auto& callOut = juce::CallOutBox::launchAsynchronously (std::move (box), hoursButton.getBounds(), this);
    openBoxes.emplace_back (&callOut);
}

} // namespace qw

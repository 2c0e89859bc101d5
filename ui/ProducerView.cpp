#include "ui/ProducerView.h"

#include "ui/InviteBox.h"
#include "ui/NameBox.h"

#include <cmath>

namespace qw
{

namespace
{

const juce::String middleDot = juce::String::fromUTF8 ("\xc2\xb7");
const juce::String ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");
const juce::String connectedSuffix = " connected";

/** A name cut to at most maxChars characters, ending in an ellipsis when cut. */
juce::String shortened (const juce::String& name, int maxChars)
{
    if (name.length() <= maxChars)
        return name;
    return name.substring (0, juce::jmax (0, maxChars - 1)).trimEnd() + ellipsis;
}

juce::String twoDigits (int n) { return juce::String (n).paddedLeft ('0', 2); }

void invokeIfSet (const std::function<void()>& f)
{
    if (f)
        f();
}

template <typename Arg>
void invokeIfSet (const std::function<void (Arg)>& f, std::decay_t<Arg> value)
{
    if (f)
        f (value);
}

} // namespace

juce::String formatSessionCode (const juce::String& code)
{
    return code.substring (0, 4) + "-" + code.substring (4);
}

juce::String takesLabel (const juce::String& artistName)
{
    if (artistName.isEmpty())
        return "Takes";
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
    for (auto& b : artistInviteButtons)
        b.setButtonText ("Invite");

    setLookAndFeel (&lookAndFeel);

    using V = paper::ButtonVariant;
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

    echoToggle.setTitle ("Echo cancellation");
    sendLiveToggle.setTitle ("Live playing to the artist when stopped");
    artistCanPlayToggle.setTitle ("Artist can start / stop playback");
    artistCanMuteToggle.setTitle ("Artist can mute tracks");
    beatQualityButton.setTitle ("Beat quality");

    inviteButton.onClick = [this] { showInviteBox(); };
    copyInviteButton.onClick = [this] { copyInvite(); };
    talkButton.onStateChange = [this] { talkStateChanged(); };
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
    for (int i = 0; i < (int) artistInviteButtons.size(); ++i)
        artistInviteButtons[(size_t) i].onClick = [this, i] { inviteRow (i); };
    moreArtistsButton.onClick = [this] { showMoreArtists(); };

    for (auto* c : std::initializer_list<juce::Component*> { &talkMicButton, &endSessionButton, &sendBeatButton,
                                                             &artistInviteButtons[0], &artistInviteButtons[1],
                                                             &artistInviteButtons[2], &moreArtistsButton })
        addChildComponent (c);
    for (auto* t : { &echoToggle, &sendLiveToggle, &artistCanPlayToggle, &artistCanMuteToggle })
    {
        t->setToggleState (true, juce::dontSendNotification);
        addAndMakeVisible (t);
    }
    addAndMakeVisible (beatQualityButton);
    for (auto* c : std::initializer_list<juce::Component*> { &inviteButton, &copyInviteButton, &talkButton,
                                                             &lockButton, &recordTakeButton, &stopTakeButton,
                                                             &signInButton, &cancelSignInButton, &getHoursButton,
                                                             &hoursButton, &cancelSendButton })
        addChildComponent (c);

    setSize (600, 420);
    timerCallback();
    startTimerHz (15);
}

ProducerView::~ProducerView()
{
    setLookAndFeel (nullptr);
    stopTimer();
    // A talk button still held when the window goes away would leave the producer talking with no
    // window to let go in; a locked mic stays on.
    if (talkDown && onTalk)
    {
        talkDown = false;
        onTalk (false);
    }
    for (auto& box : openBoxes)
        if (box != nullptr)
            box->exitModalState (0);
}

//==============================================================================
ProducerView::Mode ProducerView::getMode() const
{
    if (! status.artistConnected)
        return status.cloudSendState == 0 ? Mode::invite : Mode::sendingBeat;
    if (status.recording)
        return Mode::recording;
    return status.playing ? Mode::playing : Mode::stopped;
}

bool ProducerView::isTalking() const
{
    return status.voiceState == ProducerStatus::onCall && (talkDown || status.micLocked);
}

juce::String ProducerView::artistLabel (int maxChars) const
{
    return status.artistName.isEmpty() ? juce::String ("Artist") : shortened (status.artistName, maxChars);
}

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
    switch (status.voiceState)
    {
        case ProducerStatus::connecting:  return "Connecting voice chat...";
        case ProducerStatus::unavailable: return "Voice chat isn't available right now. Use a phone call for now.";
        case ProducerStatus::failing:
            return "Voice chat isn't working right now. It keeps trying; use a phone call meanwhile.";
        case ProducerStatus::waiting:     return "Voice chat is on. Waiting for the artist to join it.";
        case ProducerStatus::onCall:
            if (status.micLocked)
                return "Your mic is on. Click Lock to turn it off.";
            return talkDown ? "They hear you. Let go to stop." : "You hear them. Hold to talk back.";
        default: return {};
    }
}

std::pair<juce::String, juce::String> ProducerView::statusLines (Mode mode) const
{
    const auto& s = status;
    const bool named = s.artistName.isNotEmpty();
    const auto name20 = artistLabel (20);
    switch (mode)
    {
        case Mode::invite:
        {
            if (s.accountState == 1)
                return { "Finish signing in in your browser", "Approve Quenwick Producer there, then come back." };
            if (s.accountState == 3)
                return { "You're out of session hours", "Get more hours to invite your artist." };
            if (s.accountState == 0)
                return { "Sign in to invite an artist",
                         s.signInError.isNotEmpty() ? s.signInError : juce::String ("New accounts get 3 free session hours.") };
            if (s.codeUsed)
                return { (named ? name20 : juce::String ("Your artist")) + " isn't connected",
                         "This code is theirs. Anyone else needs a new one." };
            for (const auto& a : s.artists)
                if (a.invited)
                    return { "Invite sent to " + shortened (a.name, 20),
                             "It shows in their Quenwick Artist app. Or send this code." };
            if (s.artists.empty())
                return { "Invite your artist", "Send them this code. It works for one artist." };
            return { "Invite your artist", "Send them this code, or invite one of your artists." };
        }
        case Mode::stopped:
            return { "Stopped " + middleDot + " " + (named ? name20 : juce::String ("artist")) + connectedSuffix,
                     s.liveMusicSent ? "Your playing goes to " + (named ? name20 : juce::String ("the artist")) + " live."
                                     : voiceStatusText() };
        case Mode::playing:
        {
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
            return {};
    }
    return {};
}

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

    if (status.plan.isNotEmpty())
        return h.isEmpty() ? status.plan : status.plan + " " + middleDot + " " + h;
    return h.isEmpty() ? juce::String ("Account") : h;
}

juce::String ProducerView::callPillText() const
{
    if (! status.artistConnected || status.voiceState != ProducerStatus::onCall)
        return {};
    return isTalking() ? "On call " + middleDot + " they hear you" : "On call " + middleDot + " hold to talk";
}

juce::String ProducerView::footerText() const
{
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
    if (! s.artistConnected || ! s.online)
        items.add (s.online ? "INTERNET OK" : "INTERNET OFFLINE");
    items.add (juce::String (s.recording ? "RECORDING" : s.playing ? "PLAYING" : "STOPPED") + " " + middleDot + " BAR "
               + juce::String (s.bar));
    if (s.artistConnected)
    {
        if (s.secondsLeft == 0)
            items.add ("OUT OF HOURS");
        else if (s.secondsLeft > 0 && ! s.hoursCounting)
            items.add ("CLOCK PAUSED");
    }
    return items.joinIntoString ("    ");
}

int ProducerView::linksPanelTop() const
{
    const int h = getHeight();
    const int n = (int) status.links.size();
    if (status.accountState != 2 || (status.artistConnected && n == 0))
        return h - 32;
    return h - 104 - (n == 0 ? 22 : 32 * juce::jmin (n, 3)) + (status.cloudNote.isEmpty() ? 34 : 0);
}

//==============================================================================
void ProducerView::timerCallback()
{
    const auto oldMode = getMode();
    const int oldAccount = status.accountState;
    const int oldCloud = status.cloudSendState;
    const auto oldCode = status.sessionCode;

    status = statusSource();

    applySnapshot();
    updateMeters();
    updateTooSlow();

    // End session / New code.
    const bool newCode = ! status.artistConnected && status.codeUsed && status.accountState == 2;
    endSessionButton.setVisible (status.artistConnected || newCode);
    const juce::String endText = newCode ? "New code" : "End session";
    if (endSessionButton.getButtonText() != endText)
    {
        endSessionButton.setButtonText (endText);
        layoutEndSessionButton();
    }

    if (getMode() != oldMode || status.accountState != oldAccount || status.cloudSendState != oldCloud || ! layoutDone)
        layoutModeButtons();

    sendBeatButton.setVisible (status.accountState == 2 && ! status.artistConnected && status.cloudSendState == 0);
    layoutSendBeatButton();
    layoutArtistButtons();
    layoutDone = true;
    layoutHoursButton();

    // "Copied" belongs to the code that was copied: a new code, or leaving the invite, resets it.
    if (getMode() != Mode::invite || status.sessionCode != oldCode)
        copyInviteButton.setButtonText ("Copy invite");

    repaint();
}

void ProducerView::applySnapshot()
{
    const auto& s = status;
    artistCanPlayToggle.setToggleState (s.artistCanPlay, juce::dontSendNotification);
    artistCanMuteToggle.setToggleState (s.artistCanMute, juce::dontSendNotification);

    const juce::String quality = s.beatKbps == 0 ? juce::String ("Lossless") : juce::String (s.beatKbps) + " kbps";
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
    talkMicButton.setVisible (s.talkMicName.isNotEmpty());
    talkMicButton.setTooltip (s.talkMicOpen ? "Your mic for talking to the artist. Click to choose another."
                                            : "Opens when voice chat connects. Click to choose another.");

    const bool onCall = s.voiceState == ProducerStatus::onCall;
    talkButton.setEnabled (onCall);
    lockButton.setEnabled (onCall);
    const auto voiceTip = onCall ? juce::String() : voiceStatusText();
    talkButton.setTooltip (voiceTip);
    lockButton.setTooltip (voiceTip);
    talkButton.setButtonText (isTalking() ? "Talking" + ellipsis : juce::String ("Hold to talk"));
}

void ProducerView::updateMeters()
{
    artistVoiceLevel = juce::jmax (0.85f * artistVoiceLevel, status.artistVoiceLevel);
    micLevel = juce::jmax (0.85f * micLevel, status.micLevel);
    mainMixLevel = juce::jmax (0.85f * mainMixLevel, levelSource());
}

void ProducerView::updateTooSlow()
{
    const auto now = millisecondCounter();
    if (status.piecesSkipped > lastPiecesSkipped)
        tooSlowUntil = now + 3000;
    tooSlow = now < tooSlowUntil;
    lastPiecesSkipped = status.piecesSkipped;
}

void ProducerView::updateTalkButtonVariants()
{
    using V = paper::ButtonVariant;
    const auto mode = getMode();
    const auto resting = mode == Mode::stopped ? V::onDark : mode == Mode::recording ? V::onAccent : V::plain;
    const auto active = mode == Mode::recording ? V::solid : V::accent;
    const bool onCall = status.voiceState == ProducerStatus::onCall;
    paper::setVariant (talkButton, isTalking() ? active : resting);
    paper::setVariant (lockButton, onCall && status.micLocked ? active : resting);
    talkButton.repaint();
    lockButton.repaint();
}

void ProducerView::talkStateChanged()
{
    const bool down = talkButton.isDown();
    if (down == talkDown || ! onTalk)
        return;
    talkDown = down;
    onTalk (down);
    updateTalkButtonVariants();
    repaint();
}

//==============================================================================
void ProducerView::resized()
{
    const int w = getWidth(), h = getHeight();
    inviteButton.setBounds (w - 86, 8, 70, 30);
    layoutModeButtons();
    layoutHoursButton();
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
    auto& laf = const_cast<paper::LookAndFeel&> (lookAndFeel);
    return (int) std::ceil (paper::textWidth (laf.getTextButtonFont (button, 18), button.getButtonText().toUpperCase()));
}

void ProducerView::layoutModeButtons()
{
    for (auto* b : { &copyInviteButton, &talkButton, &lockButton, &recordTakeButton, &stopTakeButton, &signInButton,
                     &cancelSignInButton, &getHoursButton, &cancelSendButton })
        b->setVisible (false);
    updateTalkButtonVariants();

    const auto mode = getMode();
    inviteButton.setVisible (mode == Mode::stopped || mode == Mode::playing || mode == Mode::recording);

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
            if (status.cloudSendState != 3)
                buttons = { { &cancelSendButton, 76 } };
            break;
    }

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
    if (status.accountState != 2 && status.accountState != 3)
    {
        hoursButton.setVisible (false);
        return;
    }
    hoursButton.setVisible (true);
    hoursButton.setButtonText (hoursLabel());
    hoursButton.setTooltip (status.secondsLeft == 0 ? "No hours left. This session can finish; get more for the next one."
                                                    : "Session hours left. Click for your account.");
    if (status.secondsLeft >= 0 && status.secondsLeft <= 599)
        hoursButton.setColour (juce::TextButton::textColourOffId, paper::accent);
    else
        hoursButton.removeColour (juce::TextButton::textColourOffId);

    const int w = (int) paper::textWidth (paper::monoFont (11.0f, 1).withExtraKerningFactor (0.06f),
                                          hoursButton.getButtonText().toUpperCase());
    const int right = inviteButton.isVisible() ? inviteButton.getX() : getWidth();
    hoursButton.setBounds (right - w - 20, 8, w + 4, 30);
}

void ProducerView::layoutBeatQualityButton()
{
    const int t = linkButtonTextWidth (beatQualityButton);
    beatQualityButton.setBounds (getWidth() / 2 - t - 18, 240, t + 2, 18);
}

void ProducerView::layoutTalkMicButton()
{
    const int w = juce::jmin (linkButtonTextWidth (talkMicButton) + 2, 230);
    talkMicButton.setBounds (getWidth() / 2 - w - 16, 176, w, 18);
}

void ProducerView::layoutEndSessionButton()
{
    const int t = linkButtonTextWidth (endSessionButton);
    endSessionButton.setBounds (getWidth() - t - 18, getHeight() - 25, t + 2, 18);
}

void ProducerView::layoutSendBeatButton()
{
    const int t = linkButtonTextWidth (sendBeatButton);
    sendBeatButton.setBounds (getWidth() - t - 18, linksPanelTop() + 9, t + 2, 18);
}

void ProducerView::layoutArtistButtons()
{
    const int width = getWidth();
    const bool listing = status.accountState == 2 && ! status.artistConnected;
    const int n = (int) status.artists.size();
    for (int i = 0; i < (int) artistInviteButtons.size(); ++i)
    {
        auto& b = artistInviteButtons[(size_t) i];
        const int w = linkButtonTextWidth (b);
        b.setBounds (width - w - 42, 144 + 32 * i, w + 2, 18);
        b.setVisible (listing && i < juce::jmin (n, 3) && ! status.artists[(size_t) i].invited);
    }
    moreArtistsButton.setVisible (listing && n >= 4);
    if (moreArtistsButton.isVisible())
    {
        moreArtistsButton.setButtonText (juce::String (n - 3) + " more");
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
    tooltipRegions.clear();
    artistHitAreas.clear();
    linkHitAreas.clear();
    paintRightColumn (g);
    paintFooter (g);
}

void ProducerView::paintHeader (juce::Graphics& g)
{
    const float wordmarkRight = paper::drawWordmark (g, { 16.0f, 9.0f, 200.0f, 25.0f }, paper::ink, true);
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

    if (mode == Mode::invite && status.accountState == 2)
        paper::drawText (g, formatSessionCode (status.sessionCode), { width - 260, 46, 136, 58 },
                         paper::monoFont (21.0f, 2), paper::ink, juce::Justification::centredRight);

    if (mode == Mode::stopped)
    {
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

juce::Font ProducerView::stoppedNameFont() { return paper::monoFont (11.0f, 1).withExtraKerningFactor (0.1f); }

int ProducerView::stoppedNameWidth (const juce::String& upperName)
{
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

    if (status.beatLowered)
    {
        const int bx = beatQualityButton.getX() - 48;
        paper::drawLabel (g, "Auto", { bx, 233, 40, 32 }, paper::accent, juce::Justification::centredRight, 10.0f);
        autoBadgeArea = { bx, 239, 40, 20 };
    }
    else
        autoBadgeArea = {};

    const int h = getHeight();
    paper::drawRule (g, h - 100, 16, 16 + half - 32, paper::ink);
    paper::drawText (g, "Artist can mute tracks", { 16, h - 100, 230, 32 }, paper::sansFont (13.0f, 0), paper::ink, left);
    paper::drawRule (g, h - 68, 16, half - 16, paper::rule);
    paper::drawText (g, "Artist can start / stop playback", { 16, h - 68, 230, 32 }, paper::sansFont (13.0f, 0),
                     paper::ink, left);
}

void ProducerView::paintRightColumn (juce::Graphics& g)
{
    const int m = getWidth() / 2, w = getWidth();
    int n = 105;
    if (status.accountState == 2 && ! status.artistConnected && ! status.artists.empty())
    {
        n = paintArtistsPanel (g, 105, m);
        paper::drawRule (g, n, m + 16, w - 16, paper::ink);
    }
    paintTakes (g, n, m);
    if (status.accountState == 2 && (! status.artistConnected || ! status.links.empty()))
        paintLinksPanel (g, linksPanelTop(), m, getHeight() - 32);
}

namespace
{
juce::Font tagFont() { return paper::monoFont (10.0f, 1).withExtraKerningFactor (0.1f); }

void drawTag (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Colour colour,
              juce::Justification justification)
{
    g.setColour (colour);
    g.setFont (tagFont());
    g.drawText (text.toUpperCase(), area, justification, false);
}
} // namespace

void ProducerView::drawCross (juce::Graphics& g, int rowTop)
{
    const auto w = (float) getWidth(), y = (float) rowTop;
    g.setColour (paper::inkMid);
    g.drawLine (w - 29.0f, y + 12.0f, w - 21.0f, y + 20.0f, 1.5f);
    g.drawLine (w - 21.0f, y + 12.0f, w - 29.0f, y + 20.0f, 1.5f);
}

int ProducerView::paintArtistsPanel (juce::Graphics& g, int top, int m)
{
    const int w = getWidth();
    artistHitAreas.clear();
    paper::drawLabel (g, "Your artists", { m + 16, top + 12, 160, 16 }, paper::inkMid, juce::Justification::centredLeft, 10.5f);
    const int rows = juce::jmin ((int) status.artists.size(), 3);
    const int x = artistInviteButtons[0].getX();
    for (int i = 0; i < rows; ++i)
    {
        const auto& a = status.artists[(size_t) i];
        const int y = 137 + 32 * i;
        if (i > 0)
            paper::drawRule (g, y, m + 16, w - 16, paper::rule);
        paper::drawText (g, a.name, { m + 16, y, x - m - 126, 32 }, paper::sansFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        if (a.invited)
            drawTag (g, "Invite sent", { x - 120, y, w - x + 80, 32 }, paper::accent, juce::Justification::centredRight);
        else
            drawTag (g, a.daysSinceLast <= 0 ? juce::String ("Today")
                        : a.daysSinceLast == 1 ? juce::String ("Yesterday")
                                               : juce::String (a.daysSinceLast) + " days ago",
                     { x - 102, y, 92, 32 }, paper::inkMuted, juce::Justification::centredRight);
        drawCross (g, y);
        const juce::Rectangle<int> cross (w - 38, y + 3, 26, 26);
        artistHitAreas.push_back ({ cross, a.id });
        tooltipRegions.push_back ({ cross, "Remove from your artists. They come back if they join one of your sessions." });
    }
    return 141 + 32 * rows;
}

void ProducerView::paintTakes (juce::Graphics& g, int n, int m)
{
    const int w = getWidth();
    const int limit = linksPanelTop() - 4;
    // Nothing of the takes runs into the cloud-sessions panel below them.
    juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (m + 1, n, w - m - 1, juce::jmax (0, limit - n));

    const auto& takes = status.takes;
    paper::drawLabel (g, takesLabel (takes.empty() ? juce::String() : takes.front().artist), { m + 16, n + 12, m - 32, 16 },
                      paper::inkMid, juce::Justification::centredLeft, 10.5f);
    int p = n + 32;
    if (status.dawLinkMissing)
    {
        if (n + 90 <= limit)
        {
            g.setColour (paper::accent);
            g.fillRect (m + 16, n + 36, 3, 50);
            g.setColour (paper::ink);
            g.setFont (paper::sansFont (12.5f, 0));
            g.drawFittedText (juce::String::fromUTF8 ("One more step: in Ableton, open Settings \xe2\x80\xba Link, Tempo & MIDI "
                                                      "and choose Quenwick as a Control Surface. Then takes land in your "
                                                      "Arrangement."),
                              { m + 28, n + 32, m - 44, 58 }, juce::Justification::centredLeft, 4);
        }
        p = n + 98;
    }
    else if (takes.empty() && n + 72 <= limit)
    {
        g.setColour (paper::inkMid);
        g.setFont (paper::sansFont (13.0f, 0));
        g.drawFittedText ("Takes drop onto your Arrangement on the bar they were recorded.", { m + 16, n + 32, m - 32, 40 },
                          juce::Justification::topLeft, 3);
    }

    const auto barsFont = paper::monoFont (13.0f, 1);
    for (size_t i = 0; i < takes.size() && p + 32 <= limit; ++i)
    {
        const auto& t = takes[i];
        if (i > 0)
        {
            if (t.artist != takes[i - 1].artist)
            {
                if (p + 60 > limit)
                    break;
                paper::drawRule (g, p, m + 16, w - 16, paper::rule);
                paper::drawLabel (g, takesLabel (t.artist), { m + 16, p + 10, m - 32, 16 }, paper::inkMid,
                                  juce::Justification::centredLeft, 10.5f);
                p += 28;
            }
            else
                paper::drawRule (g, p, m + 16, w - 16, paper::rule);
        }
        paper::drawText (g, twoDigits (t.take), { m + 16, p, 36, 32 }, paper::monoFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        const auto bars = t.ongoing ? "bar " + juce::String (t.firstBar) + juce::String::fromUTF8 (" \xe2\x86\x92 ") + juce::String (t.lastBar)
                        : t.lastBar == t.firstBar ? "bar " + juce::String (t.firstBar)
                                                  : "bars " + juce::String (t.firstBar) + juce::String::fromUTF8 ("\xe2\x80\x93") + juce::String (t.lastBar);
        paper::drawText (g, bars, { m + 52, p, 160, 32 }, barsFont, paper::ink, juce::Justification::centredLeft);
        if (! t.cutOutBars.empty())
        {
            const int x = m + (int) std::ceil (paper::textWidth (barsFont, bars)) + 62;
            const int available = w - x - 94;
            juce::StringArray numbers;
            for (int bar : t.cutOutBars)
                numbers.add (juce::String (bar));
            auto text = "Cut " + numbers.joinIntoString (", ");
            if (paper::textWidth (tagFont(), text.toUpperCase()) > (float) available)
                text = juce::String ((int) t.cutOutBars.size()) + (t.cutOutBars.size() == 1 ? " cut" : " cuts");
            drawTag (g, text, { x, p, available, 32 }, paper::accent, juce::Justification::centredLeft);
            tooltipRegions.push_back ({ { x - 4, p + 6, (int) std::ceil (paper::textWidth (tagFont(), text.toUpperCase())) + 8, 20 },
                                        "The artist's beat skipped at bar" + juce::String (t.cutOutBars.size() == 1 ? " " : "s ")
                                            + numbers.joinIntoString (", ") + ". Listen back to that part." });
        }
        const juce::Rectangle<int> box (w - 86, p + 8, 70, 16);
        if (t.ongoing)
        {
            g.setColour (paper::accent);
            g.fillRect (box);
        }
        else
        {
            g.setColour (paper::ink);
            g.drawRect (box, 1);
        }
        paper::drawText (g, t.ongoing ? "ARRIVING" : "SAVED", box, paper::monoFont (10.0f, 1), paper::ink,
                         juce::Justification::centred);
        p += 32;
    }
}

void ProducerView::paintLinksPanel (juce::Graphics& g, int top, int m, int bottom)
{
    const int w = getWidth();
    linkHitAreas.clear();
    paper::drawRule (g, top, m + 16, w - 16, paper::ink);
    paper::drawLabel (g, "Cloud sessions", { m + 16, top + 10, 160, 16 }, paper::inkMid, juce::Justification::centredLeft, 10.5f);
    int y = top + 28;
    if (status.cloudNote.isNotEmpty())
    {
        g.setColour (paper::accent);
        g.fillRect (m + 16, y + 2, 3, 28);
        g.setColour (paper::ink);
        g.setFont (paper::sansFont (11.5f, 0));
        g.drawFittedText (status.cloudNote, { m + 26, y, m - 42, 32 }, juce::Justification::centredLeft, 2);
        y += 34;
    }
    if (status.links.empty())
    {
        paper::drawText (g, "For your artist to record to later.", { m + 16, y, m - 32, 18 }, paper::sansFont (12.0f, 0),
                         paper::inkMid, juce::Justification::centredLeft);
        return;
    }
    const int rows = juce::jmin ((int) status.links.size(), 3);
    for (int i = 0; i < rows; ++i)
    {
        const int r = y + 32 * i;
        if (r + 32 > bottom)
            break;
        const auto& link = status.links[(size_t) i];
        if (i > 0)
            paper::drawRule (g, r, m + 16, w - 16, paper::rule);
        paper::drawText (g, formatSessionCode (link.code), { m + 16, r, 96, 32 }, paper::monoFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        const juce::Rectangle<int> codeArea (m + 12, r + 4, 100, 24);
        linkHitAreas.push_back ({ codeArea, link.id, false });
        tooltipRegions.push_back ({ codeArea, "Click to copy. Your artist types it into Quenwick Artist." });
        if (link.newTakes >= 1)
            drawTag (g, juce::String (link.newTakes) + " new", { m + 116, r, 90, 32 }, paper::accent, juce::Justification::centredLeft);
        else
            drawTag (g, link.takeCount == 0 ? juce::String ("No takes")
                                            : juce::String (link.takeCount) + (link.takeCount == 1 ? " take" : " takes"),
                     { m + 116, r, 90, 32 }, paper::inkMid, juce::Justification::centredLeft);
        drawTag (g, juce::String (link.daysLeft) + (link.daysLeft == 1 ? " day" : " days"), { w - 110, r, 66, 32 },
                 paper::inkMuted, juce::Justification::centredRight);
        drawCross (g, r);
        const juce::Rectangle<int> cross (w - 38, r + 3, 26, 26);
        linkHitAreas.push_back ({ cross, link.id, true });
        tooltipRegions.push_back ({ cross, "Close this cloud session: its code stops working. Takes already here stay." });
    }
}

void ProducerView::paintFooter (juce::Graphics& g)
{
    const int h = getHeight();
    paper::drawRule (g, h - 32, 0, getWidth(), paper::ink);
    const int w = endSessionButton.isVisible() ? endSessionButton.getX() - 28 : getWidth() - 32;
    paper::drawText (g, footerText(), { 16, h - 32, w, 32 }, paper::monoFont (11.0f, 1), tooSlow ? paper::accent : paper::ink,
                     juce::Justification::centredLeft);
}

void ProducerView::paintOverChildren (juce::Graphics& g)
{
    if (! isTalking() || ! talkButton.isVisible())
        return;
    const auto b = talkButton.getBounds();
    const int h = juce::jmax (0, b.getHeight());
    const int inset = juce::jmin (h, 6);
    const juce::Rectangle<float> bar ((float) (b.getX() + 12), (float) (b.getY() + h - inset),
                                      (float) juce::jmax (0, b.getWidth() - 24), (float) juce::jmin (inset, 2));
    const auto fill = paper::getVariant (talkButton) == (int) paper::ButtonVariant::solid ? paper::background
                                                                                           : paper::inkOnAccent;
    paper::drawLevelBar (g, bar, micLevel, fill, fill.withAlpha (0.2f));
}

//==============================================================================
void ProducerView::mouseUp (const juce::MouseEvent& e)
{
    const auto p = e.getEventRelativeTo (this).getPosition();
    for (const auto& hit : artistHitAreas)
        if (hit.area.contains (p))
        {
            juce::String name;
            for (const auto& a : status.artists)
                if (a.id == hit.artistId)
                    name = a.name;
            showRemoveArtist (hit.artistId, name, localAreaToGlobal (hit.area));
            return;
        }
    for (const auto& hit : linkHitAreas)
        if (hit.area.contains (p))
        {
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
    auto& box = juce::CallOutBox::launchAsynchronously (std::make_unique<InviteBox> (status.sessionCode, copyToClipboard),
                                                        inviteButton.getBounds(), this);
    openBoxes.emplace_back (&box);
}

void ProducerView::copyInvite()
{
    copyToClipboard (formatSessionCode (status.sessionCode));
    copyInviteButton.setButtonText ("Copied");
}

void ProducerView::inviteRow (int row)
{
    if (row >= 0 && row < (int) status.artists.size())
        invokeIfSet (onInviteArtist, status.artists[(size_t) row].id);
}

void ProducerView::showNameBox()
{
    juce::Component::SafePointer<ProducerView> self (this);
    auto box = std::make_unique<NameBox> (status.producerName, [self] (const juce::String& name) {
        if (self != nullptr && self->onProducerName)
            self->onProducerName (name);
    });
    auto& callOut = juce::CallOutBox::launchAsynchronously (std::move (box), hoursButton.getBounds(), this);
    openBoxes.emplace_back (&callOut);
}

//==============================================================================
void ProducerView::showMenu (juce::PopupMenu menu, juce::PopupMenu::Options options, std::function<void (int)> result)
{
    menu.setLookAndFeel (&lookAndFeel);
    menu.showMenuAsync (options.withDeletionCheck (*this), [result = std::move (result)] (int r) {
        if (result)
            result (r);
    });
}

juce::PopupMenu ProducerView::buildAccountMenu()
{
    juce::PopupMenu menu;
    menu.addSectionHeader ("Quenwick Producer " + status.version);
    menu.addItem (3, "Your name...");
    menu.addItem (1, "Plans and hours...");
    menu.addItem (2, "Sign out");
    return menu;
}

void ProducerView::handleAccountMenu (juce::Component::SafePointer<ProducerView> view, int result)
{
    if (view == nullptr)
        return;
    switch (result)
    {
        case 3: view->showNameBox(); break;
        case 1: invokeIfSet (view->onGetHours); break;
        case 2: invokeIfSet (view->onSignOut); break;
        default: break;
    }
}

void ProducerView::showAccountMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    showMenu (buildAccountMenu(), juce::PopupMenu::Options().withTargetComponent (&hoursButton),
              [self] (int r) { handleAccountMenu (self, r); });
}

juce::PopupMenu ProducerView::buildBeatQualityMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    juce::PopupMenu menu;
    menu.addSectionHeader ("Lower uses less data; slow connections keep up better");
    for (int kbps : { 0, 256, 128, 64 })
        menu.addItem (kbps == 0 ? juce::String ("Lossless (about 1.5 Mbps)") : juce::String (kbps) + " kbps", true,
                      status.beatKbps == kbps, [self, kbps] {
                          if (self != nullptr)
                              invokeIfSet (self->onBeatQuality, kbps);
                      });
    return menu;
}

void ProducerView::showBeatQualityMenu()
{
    showMenu (buildBeatQualityMenu(), juce::PopupMenu::Options().withTargetComponent (&beatQualityButton));
}

juce::PopupMenu ProducerView::buildTalkMicMenu()
{
    juce::PopupMenu menu;
    for (int i = 0; i < status.talkMicNames.size(); ++i)
        menu.addItem (i + 1, status.talkMicNames[i], true, status.talkMicNames[i] == status.talkMicName);
    return menu;
}

void ProducerView::handleTalkMicMenu (juce::Component::SafePointer<ProducerView> view, const juce::StringArray& names,
                                      int result)
{
    if (view != nullptr && result > 0 && result <= names.size())
        invokeIfSet (view->onTalkMic, names[result - 1]);
}

void ProducerView::showTalkMicMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    showMenu (buildTalkMicMenu(), juce::PopupMenu::Options().withTargetComponent (&talkMicButton),
              [self, names = status.talkMicNames] (int r) { handleTalkMicMenu (self, names, r); });
}

juce::PopupMenu ProducerView::buildMoreArtistsMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    juce::PopupMenu menu;
    menu.addSectionHeader ("Invite to this session");
    for (size_t i = 3; i < status.artists.size(); ++i)
    {
        const auto& a = status.artists[i];
        menu.addItem (a.invited ? a.name + "  (invite sent)" : a.name, [self, id = a.id] {
            if (self != nullptr)
                invokeIfSet (self->onInviteArtist, id);
        });
    }
    return menu;
}

void ProducerView::showMoreArtists()
{
    showMenu (buildMoreArtistsMenu(), juce::PopupMenu::Options().withTargetComponent (&moreArtistsButton));
}

juce::PopupMenu ProducerView::buildEndSessionMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    const bool named = status.artistName.isNotEmpty();
    const auto name = shortened (status.artistName, 20);
    juce::PopupMenu menu;
    menu.addSectionHeader (status.artistConnected
                               ? "Disconnects " + (named ? name : juce::String ("your artist")) + " and makes a new code"
                               : (named ? name + "'s" : juce::String ("Your artist's")) + " code stops working");
    menu.addItem (endSessionButton.getButtonText(), [self] {
        if (self != nullptr)
            invokeIfSet (self->onEndSession);
    });
    return menu;
}

void ProducerView::confirmEndSession()
{
    showMenu (buildEndSessionMenu(), juce::PopupMenu::Options().withTargetComponent (&endSessionButton));
}

juce::PopupMenu ProducerView::buildRemoveArtistMenu (int artistId, const juce::String& name)
{
    juce::Component::SafePointer<ProducerView> self (this);
    juce::PopupMenu menu;
    menu.addSectionHeader ("They come back if they join one of your sessions");
    menu.addItem ("Remove " + name + " from your artists", [self, artistId] {
        if (self != nullptr)
            invokeIfSet (self->onRemoveArtist, artistId);
    });
    return menu;
}

void ProducerView::showRemoveArtist (int artistId, const juce::String& name, juce::Rectangle<int> screenArea)
{
    showMenu (buildRemoveArtistMenu (artistId, name), juce::PopupMenu::Options().withTargetScreenArea (screenArea));
}

juce::PopupMenu ProducerView::buildCloseLinkMenu (int linkId)
{
    juce::Component::SafePointer<ProducerView> self (this);
    juce::PopupMenu menu;
    menu.addSectionHeader ("Your artist's code stops working");
    menu.addItem ("Close cloud session", [self, linkId] {
        if (self != nullptr)
            invokeIfSet (self->onCloseLink, linkId);
    });
    return menu;
}

void ProducerView::showCloseLink (int linkId, juce::Rectangle<int> screenArea)
{
    showMenu (buildCloseLinkMenu (linkId), juce::PopupMenu::Options().withTargetScreenArea (screenArea));
}

} // namespace qw

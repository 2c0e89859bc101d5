#pragma once

#include "core/ProducerStatus.h"
#include "ui/Paper.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace qw
{

/** A session code as the producer sees it: the first four characters, "-", the rest. */
juce::String formatSessionCode (const juce::String& code);

/** Closes the open menus drawn with this look (those of one view) and no others, delivering 0. */
void dismissMenusDrawnWith (juce::LookAndFeel& look);

/** The takes section's title for an artist's name: "Takes", or "Takes · " and the name. */
juce::String takesLabel (const juce::String& artistName);

/** The plug-in's whole user interface, 600 by 420. Fifteen times a second it pulls a status
    snapshot, brings its controls in line with it and repaints; user actions leave it only through
    the nineteen callbacks. Message thread only. */
class ProducerView : public juce::Component,
                     public juce::TooltipClient,
                     private juce::Timer
{
public:
    enum class Mode : int { invite = 0, stopped = 1, playing = 2, recording = 3, sendingBeat = 4 };

    /** `millisecondCounter` is the clock of the too-slow window, juce::Time's counter when empty;
        tests give their own. */
    ProducerView (std::function<ProducerStatus()> statusSource, std::function<float()> levelSource,
                  std::function<juce::uint32()> millisecondCounter = {});
    ~ProducerView() override;

    // The nineteen callbacks, empty until the editor assigns them.
    std::function<void (bool)> onRecordTake;
    std::function<void (bool)> onArtistCanPlay;
    std::function<void (bool)> onArtistCanMute;
    std::function<void (int)> onBeatQuality;
    std::function<void()> onEndSession;
    std::function<void (const juce::String&)> onProducerName;
    std::function<void()> onSignIn;
    std::function<void()> onCancelSignIn;
    std::function<void()> onSignOut;
    std::function<void()> onGetHours;
    std::function<void (bool)> onTalk;
    std::function<void (bool)> onLock;
    std::function<void (bool)> onEchoCancellation;
    std::function<void (bool)> onSendLive;
    std::function<void (const juce::String&)> onTalkMic;
    std::function<void (bool)> onSendBeat;
    std::function<void (int)> onCloseLink;
    std::function<void (int)> onInviteArtist;
    std::function<void (int)> onRemoveArtist;

    /** Not an action: runs as the talk-microphone menu opens, before the view pulls the fresh
        snapshot the menu is built from, so that the source can look for devices again. */
    std::function<void()> beforeTalkMicMenu;

    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    juce::String getTooltip() override;

    /** One refresh: the timer's tick, also run once by the constructor. */
    void refresh() { timerCallback(); }

    // What the view shows, from the last snapshot.
    Mode getMode() const;
    const ProducerStatus& getStatus() const noexcept { return status; }
    std::pair<juce::String, juce::String> statusLines (Mode mode) const;
    juce::String artistLabel (int maxChars) const;
    juce::String weakConnectionText() const;
    juce::String voiceStatusText() const;
    juce::String hoursLabel() const;
    juce::String footerText() const;
    juce::String callPillText() const;
    int linksPanelTop() const;

    /** Where the right column's sections lie for the last snapshot, each from its top rule to the
        next section's (empty when it is not drawn), and how many artist rows the artists panel has.
        When the column is short the artists panel gives way first (fewer rows), then the cloud
        sessions panel (fewer rows), so that each section keeps its title and at least one row. */
    struct RightColumn
    {
        int artistRows = 0;
        juce::Rectangle<int> artists, takes, links;
    };
    RightColumn rightColumn() const;

    /** The band's title and subtitle as drawn, and the width they may take. */
    struct BandText { juce::String title, subtitle; int limit = 330; };
    BandText bandText() const;

    /** The view's own tooltip at a position in view coordinates. */
    juce::String tooltipAt (juce::Point<int> p) const;
    bool isTalking() const;
    float getMainMixLevel() const noexcept { return mainMixLevel; }
    bool isTooSlow() const noexcept { return tooSlow; }
    juce::Rectangle<int> getAutoBadgeArea() const noexcept { return autoBadgeArea; }
    juce::Rectangle<int> getLogoArea() const noexcept { return logoArea; }

    /** Where a copied session code goes; the system clipboard unless a test gives its own. */
    std::function<void (const juce::String&)> copyToClipboard = [] (const juce::String& text) {
        juce::SystemClipboard::copyTextToClipboard (text);
    };


    struct LinkHitArea { juce::Rectangle<int> area; int linkId = 0; bool close = false; };
    struct ArtistHitArea { juce::Rectangle<int> area; int artistId = 0; };
    struct TooltipRegion { juce::Rectangle<int> area; juce::String text; };
    /** A text of the right column as the last paint drew it, in the area it was given. */
    struct DrawnText { juce::Rectangle<int> area; juce::String text; };

private:
    void timerCallback() override;
    void applySnapshot();
    void updateMeters();
    void updateTooSlow();
    void updateTalkButtonVariants();
    void talkStateChanged();

    void layoutModeButtons();
    void layoutHoursButton();
    void layoutBeatQualityButton();
    void layoutTalkMicButton();
    void layoutEndSessionButton();
    void layoutSendBeatButton();
    void layoutArtistButtons();
    int linkButtonTextWidth (juce::TextButton& button) const;

    void paintHeader (juce::Graphics&);
    void paintStatusBand (juce::Graphics&);
    void paintLeftColumn (juce::Graphics&);
    void paintRightColumn (juce::Graphics&);
    void paintArtistsPanel (juce::Graphics&, int top, int rows, int left);
    void paintTakes (juce::Graphics&, int top, int limit, int left);
    void paintLinksPanel (juce::Graphics&, int top, int left, int bottom);
    void drawCross (juce::Graphics&, int rowTop);
    juce::Rectangle<int> noted (const juce::String& text, juce::Rectangle<int> area);
    void paintFooter (juce::Graphics&);
    static juce::Font stoppedNameFont();
    static int stoppedNameWidth (const juce::String& upperName);

    void showMenu (juce::PopupMenu menu, juce::PopupMenu::Options options, std::function<void (int)> result = {});
    juce::PopupMenu::Options rowPopupOptions (juce::Rectangle<int> screenArea);
    void showInviteBox();
    void copyInvite();
    void inviteRow (int row);

public:
    // Menus, built fresh from the last snapshot; their choices hold the view only through a
    // SafePointer and act on values copied when the menu was built.
    juce::PopupMenu buildAccountMenu();
    juce::PopupMenu buildBeatQualityMenu();
    juce::PopupMenu buildTalkMicMenu();
    /** The talk-microphone menu as it opens: `beforeTalkMicMenu`, then a fresh snapshot (when the
        hook is set), then the menu built from it. */
    juce::PopupMenu openingTalkMicMenu();
    juce::PopupMenu buildMoreArtistsMenu();
    juce::PopupMenu buildEndSessionMenu();
    juce::PopupMenu buildRemoveArtistMenu (int artistId, const juce::String& name);
    juce::PopupMenu buildCloseLinkMenu (int linkId);
    /** The result functions of the menus delivered by item id. */
    static void handleAccountMenu (juce::Component::SafePointer<ProducerView> view, int result);
    static void handleTalkMicMenu (juce::Component::SafePointer<ProducerView> view, const juce::StringArray& names,
                                   int result);

    // Popups (the menus and the name box).
    void showAccountMenu();
    void showTalkMicMenu();
    void showBeatQualityMenu();
    void showMoreArtists();
    void confirmEndSession();
    void showNameBox();
    void showRemoveArtist (int artistId, const juce::String& name, juce::Rectangle<int> screenArea);
    void showCloseLink (int linkId, juce::Rectangle<int> screenArea);

private:
    paper::LookAndFeel lookAndFeel;
    std::function<ProducerStatus()> statusSource;
    std::function<float()> levelSource;
    std::function<juce::uint32()> millisecondCounter;

public:
    ProducerStatus status;

private:
    float mainMixLevel = 0.0f;
    bool tooSlow = false;
    bool talkDown = false;
    int lastPiecesSkipped = 0;
    juce::uint32 tooSlowUntil = 0;
    float artistVoiceLevel = 0.0f;
    float micLevel = 0.0f;

public:
    // The controls; tests find and press them by name.
    juce::TextButton inviteButton { "Invite" }, copyInviteButton { "Copy invite" }, talkButton { "Hold to talk" },
        lockButton { "Lock" }, recordTakeButton { "Record take" }, stopTakeButton { "Stop take" };
    juce::ToggleButton echoToggle, sendLiveToggle, artistCanPlayToggle, artistCanMuteToggle;
    juce::TextButton talkMicButton, hoursButton, beatQualityButton, endSessionButton { "End session" },
        signInButton { "Sign in" }, cancelSignInButton { "Cancel" }, getHoursButton { "Get hours" },
        sendBeatButton { "Send beat" }, cancelSendButton { "Cancel" };
    std::array<juce::TextButton, 3> artistInviteButtons;
    juce::TextButton moreArtistsButton;

    std::vector<LinkHitArea> linkHitAreas;
    std::vector<ArtistHitArea> artistHitAreas;

private:
    bool layoutDone = false;

public:
    std::vector<TooltipRegion> tooltipRegions;
    std::vector<DrawnText> drawnTexts;

private:
    juce::Rectangle<int> autoBadgeArea, logoArea;
    juce::TooltipWindow tooltipWindow { this, 400 };
    std::vector<juce::Component::SafePointer<juce::CallOutBox>> openBoxes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProducerView)
};

} // namespace qw

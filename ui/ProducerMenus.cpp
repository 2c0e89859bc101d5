/*
 * Builds the view's popup menus from a status snapshot and opens them. A show or confirm method of
 * the view calls a builder, pairs the result with placement options and hands both to launchMenu.
 * A pick then travels back either through an item's own action or through the menu's result
 * function, and both end in callView or a null-checked pointer. Ids and names are copied into
 * those functions at build time, so a snapshot that changes while the menu is open can't redirect
 * the pick to another artist, link or microphone.
 */
#include "ui/ProducerMenus.h"

#include "ui/ProducerPanels.h"
#include "ui/ProducerView.h"

namespace qw
{
namespace menus
{

namespace
{

/** Calls a view callback if the view still exists and the callback is set. */
template <typename Member, typename... Args>
void callView (const ViewPointer& view, Member member, Args&&... args)
{
    // The pointer is tested at the moment of the pick, because the view may have been deleted
    // while the menu was open.
    if (auto* v = view.getComponent())
        if (auto& f = v->*member)
            f (std::forward<Args> (args)...);
}

// The look is set on the menu itself, since a popup is its own desktop window and doesn't inherit
// it from the view. dismissMenusDrawnWith later recognises the view's menus by this same look.
juce::PopupMenu paperMenu (const ViewPointer& view)
{
    juce::PopupMenu menu;
    if (auto* v = view.getComponent())
        menu.setLookAndFeel (&v->getLookAndFeel());
    return menu;
}

void ignoreResult (int) {}

} // namespace

//==============================================================================
Built accountMenu (const ProducerStatus& s, ViewPointer view)
{
    Built b { paperMenu (view), [view] (int result) { handleAccountMenu (view, result); } };
    b.menu.addSectionHeader ("Quenwick Producer " + s.version);
    b.menu.addItem (3, "Your name...");
    b.menu.addItem (1, "Plans and hours...");
    b.menu.addItem (2, "Sign out");
    return b;
}

// Result 0, a dismissed menu, falls to the default case and does nothing.
void handleAccountMenu (ViewPointer view, int result)
{
    switch (result)
    {
        case 1: callView (view, &ProducerView::onGetHours); break;
        case 2: callView (view, &ProducerView::onSignOut); break;
        case 3:
            if (auto* v = view.getComponent())
                v->showNameBox();
            break;
        default: break;
    }
}

juce::String beatQualityText (int kbps)
{
    return kbps == 0 ? juce::String ("Lossless (about 1.5 Mbps)") : juce::String (kbps) + " kbps";
}

Built beatQualityMenu (const ProducerStatus& s, ViewPointer view)
{
    Built b { paperMenu (view), ignoreResult };
    b.menu.addSectionHeader ("Lower uses less data; slow connections keep up better");
    for (const int kbps : beatQualities)
    {
        // JUCE reserves item id 0 for "nothing chosen", and lossless is 0 kbps, so the ids are
        // shifted by 1000: lossless gets 1000 and 256 kbps gets 1256. The action carries kbps
        // itself, so the id is not decoded again.
        juce::PopupMenu::Item item (beatQualityText (kbps));
        item.setID (kbps + 1000).setTicked (kbps == s.beatKbps).setAction ([view, kbps] {
            callView (view, &ProducerView::onBeatQuality, kbps);
        });
        b.menu.addItem (std::move (item));
    }
    return b;
}

// Item ids are the list index plus one, so result 2 picks names[1]. The range check drops result
// 0. The tick compares names, as the snapshot identifies the current microphone by name.
Built talkMicMenu (const ProducerStatus& s, ViewPointer view)
{
    const auto names = s.talkMicNames;
    Built b { paperMenu (view), [view, names] (int result) {
                 if (result > 0 && result <= names.size())
                     callView (view, &ProducerView::onTalkMic, names[result - 1]);
             } };
    for (int i = 0; i < names.size(); ++i)
        b.menu.addItem (i + 1, names[i], true, names[i] == s.talkMicName);
    return b;
}

Built moreArtistsMenu (const ProducerStatus& s, ViewPointer view)
{
    Built b { paperMenu (view), ignoreResult };
    b.menu.addSectionHeader ("Invite to this session");
    // The first three artists have their own rows with invite buttons in the artists panel, so the
    // menu starts at index 3. The action holds the artist's id rather than the index, as the list
    // may be reordered or shortened before the pick.
    for (size_t i = 3; i < s.artists.size(); ++i)
    {
        const auto& a = s.artists[i];
        juce::PopupMenu::Item item (a.invited ? a.name + "  (invite sent)" : a.name);
        const int id = a.id;
        item.setID ((int) i + 1).setAction ([view, id] { callView (view, &ProducerView::onInviteArtist, id); });
        b.menu.addItem (std::move (item));
    }
    return b;
}

// With an artist connected the header warns of the disconnection as well as the new code;
// otherwise it says only that the code stops working. An empty name falls back to a general
// wording in both cases.
juce::String endSessionHeader (const ProducerStatus& s)
{
    const auto name = s.artistName.isEmpty() ? juce::String() : shortenedName (s.artistName, 20);
    if (s.artistConnected)
        return "Disconnects " + (name.isEmpty() ? juce::String ("your artist") : name) + " and makes a new code";
    return (name.isEmpty() ? juce::String ("Your artist's") : name + "'s") + " code stops working";
}

// A one-item menu serves as the confirmation: dismissing it ends nothing. The item repeats the
// text of the button that was clicked, "End session" or "New code".
Built endSessionMenu (const ProducerStatus& s, const juce::String& buttonText, ViewPointer view)
{
    Built b { paperMenu (view), ignoreResult };
    b.menu.addSectionHeader (endSessionHeader (s));
    juce::PopupMenu::Item item (buttonText);
    item.setID (1).setAction ([view] { callView (view, &ProducerView::onEndSession); });
    b.menu.addItem (std::move (item));
    return b;
}

Built removeArtistMenu (int artistId, const juce::String& name, ViewPointer view)
{
    Built b { paperMenu (view), ignoreResult };
    b.menu.addSectionHeader ("They come back if they join one of your sessions");
    juce::PopupMenu::Item item ("Remove " + name + " from your artists");
    item.setID (1).setAction ([view, artistId] { callView (view, &ProducerView::onRemoveArtist, artistId); });
    b.menu.addItem (std::move (item));
    return b;
}

Built closeLinkMenu (int linkId, ViewPointer view)
{
    Built b { paperMenu (view), ignoreResult };
    b.menu.addSectionHeader ("Your artist's code stops working");
    juce::PopupMenu::Item item ("Close cloud session");
    item.setID (1).setAction ([view, linkId] { callView (view, &ProducerView::onCloseLink, linkId); });
    b.menu.addItem (std::move (item));
    return b;
}

//==============================================================================
juce::PopupMenu::Options optionsAt (ProducerView& view, juce::Component& target)
{
    return juce::PopupMenu::Options().withTargetComponent (&target).withDeletionCheck (view);
}

// The order of the calls matters: withTargetComponent also sets the target area to the component's
// own bounds, so the explicit area has to come after it.
juce::PopupMenu::Options optionsAt (ProducerView& view, juce::Rectangle<int> screenArea)
{
    // Attached to the view, so it goes with it, but placed at the area.
    return juce::PopupMenu::Options()
        .withTargetComponent (&view)
        .withTargetScreenArea (screenArea)
        .withDeletionCheck (view);
}

void dismissMenusDrawnWith (juce::LookAndFeel& look)
{
    auto& desktop = juce::Desktop::getInstance();
    // Counting down keeps the remaining indexes valid if closing a menu takes it off the desktop
    // list.
    for (int i = desktop.getNumComponents(); --i >= 0;)
    {
        auto* c = desktop.getComponent (i);
        if (c == nullptr || c->getName() != "menu" || &c->getLookAndFeel() != &look)
            continue;
        // As the menu closes itself when dismissed: no result, hidden, deleted by its own
        // completion; it no longer draws with a look that is about to go.
        c->setLookAndFeel (nullptr);
        // The result function still runs, with 0, and possibly after the view is gone, which the
        // safe pointers in the menus allow for.
        c->exitModalState (0);
        c->setVisible (false);
    }
}

} // namespace menus

//==============================================================================
void ProducerView::launchMenu (menus::Built built, const juce::PopupMenu::Options& options)
{
    // When showMenu is set it replaces the real popup and receives everything needed to inspect
    // the menu or deliver a result by hand.
    if (showMenu)
        showMenu (built.menu, options, built.onResult);
    else
        built.menu.showMenuAsync (options, built.onResult);
}

void ProducerView::showAccountMenu() { launchMenu (menus::accountMenu (status, this), menus::optionsAt (*this, hoursButton)); }

void ProducerView::showTalkMicMenu() { launchMenu (menus::talkMicMenu (status, this), menus::optionsAt (*this, talkMicButton)); }

void ProducerView::showBeatQualityMenu()
{
    launchMenu (menus::beatQualityMenu (status, this), menus::optionsAt (*this, beatQualityButton));
}

void ProducerView::showMoreArtists()
{
    launchMenu (menus::moreArtistsMenu (status, this), menus::optionsAt (*this, moreArtistsButton));
}

void ProducerView::confirmEndSession()
{
    launchMenu (menus::endSessionMenu (status, endSessionButton.getButtonText(), this),
                menus::optionsAt (*this, endSessionButton));
}

void ProducerView::showRemoveArtist (int artistId, const juce::String& name, juce::Rectangle<int> screenArea)
{
    // Only while the artists panel is shown: a cross recorded by an earlier paint opens nothing
    // once its panel has gone.
    if (! panels::artistsPanelShown (status))
        return;
    launchMenu (menus::removeArtistMenu (artistId, name, this), menus::optionsAt (*this, screenArea));
}

void ProducerView::showCloseLink (int linkId, juce::Rectangle<int> screenArea)
{
    // Same rule as for the artists panel: the click areas date from the last paint, while status
    // may already be newer.
    if (! panels::linksPanelShown (status))
        return;
    launchMenu (menus::closeLinkMenu (linkId, this), menus::optionsAt (*this, screenArea));
}

} // namespace qw

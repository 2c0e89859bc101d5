// The view's popup menus and the name box they open.
#include "ui/ProducerView.h"

#include "ui/NameBox.h"
#include "ui/ViewText.h"

#include <cmath>

namespace qw
{

using namespace viewtext;

namespace
{

/** A menu item's action: calls one of the view's callbacks with the values copied now, only while
    the view still exists. */
template <typename Callback, typename... Args>
std::function<void()> callWhileAlive (juce::Component::SafePointer<ProducerView> view, Callback ProducerView::*callback,
                                      Args... args)
{
    // The pointer, the member pointer and the arguments are captured by value, so the item keeps
    // its values when status changes while the menu is open. The callback itself is looked up in
    // the view at the moment of the click, so an item runs whatever function the view holds then.
    return [view, callback, args...] {
        if (auto* v = view.getComponent())
            invokeIfSet (v->*callback, args...);
    };
}

} // namespace

//==============================================================================
void ProducerView::showMenu (juce::PopupMenu menu, juce::PopupMenu::Options options, std::function<void (int)> result)
{
    // The menu window keeps using this look for as long as it is open. dismissMenusDrawnWith finds
    // the window by the look's address, so a menu given another look would be missed there.
    menu.setLookAndFeel (&lookAndFeel);
    // Returns at once; the answer arrives later on the message thread, as 0 when nothing was
    // picked. Menus whose items carry their own action pass no result function, hence the test
    // inside. The deletion check closes the menu if the view goes first.
    menu.showMenuAsync (options.withDeletionCheck (*this), [result = std::move (result)] (int r) {
        if (result)
            result (r);
    });
}

juce::PopupMenu ProducerView::buildAccountMenu()
{
    juce::PopupMenu menu;
    menu.addSectionHeader ("Quenwick Producer " + status.version);
    // The ids are the ones handleAccountMenu switches on and do not follow the order on screen.
    // Items can be moved freely, but an id changed here has to change there too.
    menu.addItem (3, "Your name...");
    menu.addItem (1, "Plans and hours...");
    menu.addItem (2, "Sign out");
    return menu;
}

// Runs after the menu has closed, when the view may already be deleted, so it works through the
// pointer it is given. A dismissed menu gives 0, which falls to the default case and does nothing.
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
    // 0 is the value for lossless and gets a text of its own; the others are shown as their
    // number. The tick follows status.beatKbps: 128 ticks "128 kbps", and a rate outside this list
    // ticks nothing.
    for (int kbps : { 0, 256, 128, 64 })
        menu.addItem (kbps == 0 ? juce::String ("Lossless (about 1.5 Mbps)") : juce::String (kbps) + " kbps", true,
                      status.beatKbps == kbps, callWhileAlive (self, &ProducerView::onBeatQuality, kbps));
    return menu;
}

void ProducerView::showBeatQualityMenu()
{
    showMenu (buildBeatQualityMenu(), juce::PopupMenu::Options().withTargetComponent (&beatQualityButton));
}

// Item ids are the list index plus one, because a popup menu reports 0 for a dismissal.
// handleTalkMicMenu undoes the shift.
juce::PopupMenu ProducerView::buildTalkMicMenu()
{
    juce::PopupMenu menu;
    for (int i = 0; i < status.talkMicNames.size(); ++i)
        menu.addItem (i + 1, status.talkMicNames[i], true, status.talkMicNames[i] == status.talkMicName);
    return menu;
}

// Here names is the list as it stood when the menu opened, so a change of status.talkMicNames in
// the meantime cannot shift the choice. Result 2 picks names[1]; 0 and anything past the end are
// ignored.
void ProducerView::handleTalkMicMenu (juce::Component::SafePointer<ProducerView> view, const juce::StringArray& names,
                                      int result)
{
    if (view != nullptr && result > 0 && result <= names.size())
        invokeIfSet (view->onTalkMic, names[result - 1]);
}

// The callback runs first, then refresh(), and the menu is built last, so that whatever those two
// change in status is already in the items.
juce::PopupMenu ProducerView::openingTalkMicMenu()
{
    if (beforeTalkMicMenu)
    {
        beforeTalkMicMenu();
        refresh();
    }
    return buildTalkMicMenu();
}

void ProducerView::showTalkMicMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    // This has to come before the lambda below copies status.talkMicNames, since opening the menu
    // may change that list. Copied earlier, the names could differ from the items and an id would
    // point at the wrong microphone.
    auto menu = openingTalkMicMenu();
    showMenu (std::move (menu), juce::PopupMenu::Options().withTargetComponent (&talkMicButton),
              [self, names = status.talkMicNames] (int r) { handleTalkMicMenu (self, names, r); });
}

// Continues where the panel's rows end: with 9 artists and 6 rows the items are artists 6, 7 and
// 8, counted from 0. If the rows hold all of them, just the header is left. An artist already
// invited stays selectable and is marked in the text.
juce::PopupMenu ProducerView::buildMoreArtistsMenu()
{
    juce::Component::SafePointer<ProducerView> self (this);
    juce::PopupMenu menu;
    menu.addSectionHeader ("Invite to this session");
    // The artists without a row in the panel.
    for (size_t i = (size_t) rightColumn().artistRows; i < status.artists.size(); ++i)
    {
        const auto& a = status.artists[i];
        menu.addItem (a.invited ? a.name + "  (invite sent)" : a.name,
                      callWhileAlive (self, &ProducerView::onInviteArtist, a.id));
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
    // A longer name is cut to 19 characters plus the ellipsis, which keeps the header's width in
    // bounds. Whether there is a name at all is tested on the full one above.
    const auto name = shortened (status.artistName, 20);
    juce::PopupMenu menu;
    menu.addSectionHeader (status.artistConnected
                               ? "Disconnects " + (named ? name : juce::String ("your artist")) + " and makes a new code"
                               : (named ? name + "'s" : juce::String ("Your artist's")) + " code stops working");
    // Takes the button's current text, so the menu item and the button that opened it read the
    // same.
    menu.addItem (endSessionButton.getButtonText(), callWhileAlive (self, &ProducerView::onEndSession));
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
    // The name is for the text alone; the callback gets the id, so two artists with the same name
    // are not confused.
    menu.addItem ("Remove " + name + " from your artists", callWhileAlive (self, &ProducerView::onRemoveArtist, artistId));
    return menu;
}

void ProducerView::showRemoveArtist (int artistId, const juce::String& name, juce::Rectangle<int> screenArea)
{
    // A cross recorded by an earlier paint opens nothing once its panel has gone.
    if (status.accountState != 2 || status.artistConnected || status.artists.empty())
        return;
    showMenu (buildRemoveArtistMenu (artistId, name), rowPopupOptions (screenArea));
}

juce::PopupMenu ProducerView::buildCloseLinkMenu (int linkId)
{
    juce::Component::SafePointer<ProducerView> self (this);
    juce::PopupMenu menu;
    menu.addSectionHeader ("Your artist's code stops working");
    menu.addItem ("Close cloud session", callWhileAlive (self, &ProducerView::onCloseLink, linkId));
    return menu;
}

void ProducerView::showCloseLink (int linkId, juce::Rectangle<int> screenArea)
{
    // Unlike the artist menu above, this one may open while an artist is connected, provided at
    // least one link is listed.
    if (status.accountState != 2 || (status.artistConnected && status.links.empty()))
        return;
    showMenu (buildCloseLinkMenu (linkId), rowPopupOptions (screenArea));
}

juce::PopupMenu::Options ProducerView::rowPopupOptions (juce::Rectangle<int> screenArea)
{
    // Attached to the view, so that it goes with it, and placed at the clicked cross.
    return juce::PopupMenu::Options().withTargetComponent (this).withTargetScreenArea (screenArea);
}

void dismissMenusDrawnWith (juce::LookAndFeel& look)
{
    auto& desktop = juce::Desktop::getInstance();
    // Counts down because closing a window can take it off the desktop's list, which would shift
    // the entries after it.
    for (int i = desktop.getNumComponents(); --i >= 0;)
    {
        // JUCE names its popup windows "menu". Comparing the look as well leaves open the menus
        // that belong to something drawn with a different look.
        auto* c = desktop.getComponent (i);
        if (c == nullptr || c->getName() != "menu" || &c->getLookAndFeel() != &look)
            continue;
        // Closed as a dismissed menu closes itself (no result, hidden, deleted by its own
        // completion), and no longer drawn with a look that is about to go.
        c->setLookAndFeel (nullptr);
        // 0 is the same value a dismissal gives, so the handlers above treat it as no choice.
        c->exitModalState (0);
        c->setVisible (false);
    }
}

} // namespace qw

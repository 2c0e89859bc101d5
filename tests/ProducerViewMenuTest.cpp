// The view's menus built from snapshots and walked item by item; their choices after the view
// has gone do nothing.
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

namespace
{

using namespace qw;

// Each test fills a plain status struct, puts a real view over it and inspects the popup menus the
// view returns. The view reads the struct through a callback, and its own callbacks append strings
// to a list in the fixture. The first test flattens menus into rows and compares them with a
// table. The second runs the actions stored in the items, compares the list in order, then
// destroys the view and checks that neither saved actions nor the static handlers add anything.
// The lambdas hold the fixture's address, so it has to outlive the view.
struct Item { juce::String text; bool header, ticked, enabled; };

// The iterator is used without its recursive option, so a submenu would count as a single row and
// its contents would not be listed.
std::vector<Item> walk (const juce::PopupMenu& menu)
{
    std::vector<Item> items;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& i = it.getItem();
        // The values are copied out, so the rows stay valid after the temporary menu passed in by
        // the caller is destroyed.
        items.push_back ({ i.text, i.isSectionHeader, i.isTicked, i.isEnabled });
    }
    return items;
}

// The lambdas capture this, so a fixture must stay where it was constructed; the view would go on
// using the old address after a copy or move. Holding the view by pointer lets a test destroy it
// early while snapshot and calls live on.
struct MenuFixture
{
    ProducerStatus snapshot;
    std::vector<juce::String> calls;
    std::unique_ptr<ProducerView> view;

    explicit MenuFixture (std::function<void (ProducerStatus&)> fill)
    {
        snapshot.version = "0.2.15";
        snapshot.sessionCode = "ABCD2345";
        // Runs before the view exists, so the first snapshot the view can read already holds the
        // values of the case.
        fill (snapshot);
        view = std::make_unique<ProducerView> ([this] { return snapshot; }, [] { return 0.0f; });
        view->onBeatQuality = [this] (int k) { calls.push_back ("beatQuality " + juce::String (k)); };
        view->onEndSession = [this] { calls.push_back ("endSession"); };
        view->onSignOut = [this] { calls.push_back ("signOut"); };
        view->onGetHours = [this] { calls.push_back ("getHours"); };
        view->onTalkMic = [this] (const juce::String& n) { calls.push_back ("talkMic " + n); };
        view->onInviteArtist = [this] (int id) { calls.push_back ("inviteArtist " + juce::String (id)); };
        view->onRemoveArtist = [this] (int id) { calls.push_back ("removeArtist " + juce::String (id)); };
        view->onCloseLink = [this] (int id) { calls.push_back ("closeLink " + juce::String (id)); };
    }
};

ArtistEntry artist (int id, const char* name, bool invited = false)
{
    ArtistEntry a;
    a.id = id;
    a.name = name;
    a.invited = invited;
    return a;
}

TEST (ProducerViewMenus, ItemsHeadersAndTicksFromTheSnapshot)
{
    const auto ell = juce::String::fromUTF8 ("\xe2\x80\xa6");
    struct Case
    {
        const char* what;
        std::function<void (ProducerStatus&)> fill;
        std::function<juce::PopupMenu (ProducerView&)> build;
        // Expected rows in the field order of Item: text, header, ticked, enabled. An empty list
        // means the menu must have no items at all.
        std::vector<Item> items;
    };
    // Two cases turn on a limit. With four artists only the fourth is listed, since the panel
    // itself shows three. The 26-letter name is cut to its first 19 letters plus an ellipsis, 20
    // characters in all, before the possessive is added.
    const Case cases[] = {
        { "account", [] (ProducerStatus&) {}, [] (ProducerView& v) { return v.buildAccountMenu(); },
          { { "Quenwick Producer 0.2.15", true, false, false }, { "Your name...", false, false, true },
            { "Plans and hours...", false, false, true }, { "Sign out", false, false, true } } },
        { "beat quality, lowered to 128", [] (ProducerStatus& s) { s.beatKbps = 128; }, [] (ProducerView& v) { return v.buildBeatQualityMenu(); },
          { { "Lower uses less data; slow connections keep up better", true, false, false },
            { "Lossless (about 1.5 Mbps)", false, false, true }, { "256 kbps", false, false, true },
            { "128 kbps", false, true, true }, { "64 kbps", false, false, true } } },
        { "talk mics", [] (ProducerStatus& s) { s.talkMicNames = { "Built-in", "USB" }; s.talkMicName = "USB"; },
          [] (ProducerView& v) { return v.buildTalkMicMenu(); },
          { { "Built-in", false, false, true }, { "USB", false, true, true } } },
        { "no talk mics", [] (ProducerStatus&) {}, [] (ProducerView& v) { return v.buildTalkMicMenu(); }, {} },
        { "four artists", [] (ProducerStatus& s) { s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (4, "D", true) }; },
          [] (ProducerView& v) { return v.buildMoreArtistsMenu(); },
          { { "Invite to this session", true, false, false }, { "D  (invite sent)", false, false, true } } },
        { "end session, connected, no name", [] (ProducerStatus& s) { s.artistConnected = true; },
          [] (ProducerView& v) { return v.buildEndSessionMenu(); },
          { { "Disconnects your artist and makes a new code", true, false, false }, { "End session", false, false, true } } },
        { "new code, no name", [] (ProducerStatus& s) { s.codeUsed = true; }, [] (ProducerView& v) { return v.buildEndSessionMenu(); },
          { { "Your artist's code stops working", true, false, false }, { "New code", false, false, true } } },
        { "new code, long name", [] (ProducerStatus& s) { s.codeUsed = true; s.artistName = "Abcdefghijklmnopqrstuvwxyz"; },
          [] (ProducerView& v) { return v.buildEndSessionMenu(); },
          { { "Abcdefghijklmnopqrs" + ell + "'s code stops working", true, false, false }, { "New code", false, false, true } } },
        { "remove artist", [] (ProducerStatus&) {}, [] (ProducerView& v) { return v.buildRemoveArtistMenu (5, "Mira"); },
          { { "They come back if they join one of your sessions", true, false, false }, { "Remove Mira from your artists", false, false, true } } },
        { "close cloud session", [] (ProducerStatus&) {}, [] (ProducerView& v) { return v.buildCloseLinkMenu (9); },
          { { "Your artist's code stops working", true, false, false }, { "Close cloud session", false, false, true } } },
    };
    for (const auto& c : cases)
    {
        MenuFixture f (c.fill);
        const auto items = walk (c.build (*f.view));
        // The loop below indexes both lists with one counter, so a difference in length has to end
        // the test here.
        ASSERT_EQ (items.size(), c.items.size()) << c.what;
        for (size_t i = 0; i < items.size(); ++i)
        {
            EXPECT_EQ (items[i].text, c.items[i].text) << c.what << " item " << i;
            EXPECT_EQ (items[i].header, c.items[i].header) << c.what << " item " << i;
            EXPECT_EQ (items[i].ticked, c.items[i].ticked) << c.what << " item " << i;
            // A header cannot be chosen, so its enabled flag is left out of the comparison and the
            // false in the table carries no meaning.
            if (! items[i].header)
                EXPECT_EQ (items[i].enabled, c.items[i].enabled) << c.what << " item " << i;
        }
    }
}

TEST (ProducerViewMenus, ChoicesReachTheirCallbacksAndNothingOnceTheViewIsGone)
{
    MenuFixture f ([] (ProducerStatus& s) {
        s.beatKbps = 128;
        s.artistConnected = true;
        s.talkMicNames = { "Built-in", "USB" };
        s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (44, "D") };
    });
    auto& v = *f.view;
    // Finds an item by its exact text and returns a copy of its action, which stays callable after
    // the menu is gone. With no match it returns an empty function, and calling that throws
    // std::bad_function_call, so a misspelt label cannot pass unnoticed.
    const auto actionOf = [] (const juce::PopupMenu& menu, const juce::String& text) {
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (it.getItem().text == text)
                return it.getItem().action;
        return std::function<void()>();
    };
    auto quality = v.buildBeatQualityMenu();
    actionOf (quality, "128 kbps")();
    actionOf (quality, "Lossless (about 1.5 Mbps)")();
    // This artist is fourth in the list but has id 44, so the expected "inviteArtist 44" shows
    // that the id is passed on and not the position.
    actionOf (v.buildMoreArtistsMenu(), "D")();
    actionOf (v.buildEndSessionMenu(), "End session")();
    actionOf (v.buildRemoveArtistMenu (7, "X"), "Remove X from your artists")();
    actionOf (v.buildCloseLinkMenu (9), "Close cloud session")();
    juce::Component::SafePointer<ProducerView> self (&v);
    // JUCE reports 0 for a menu dismissed without a choice, which must record nothing. Results 1
    // and 2 give getHours and signOut, so they do not follow the item positions, where "Your
    // name..." comes first.
    ProducerView::handleAccountMenu (self, 0);
    ProducerView::handleAccountMenu (self, 1);
    ProducerView::handleAccountMenu (self, 2);
    // The result counts from 1, so 2 selects the second name, "USB"; the 0 on the next line is a
    // dismissal.
    ProducerView::handleTalkMicMenu (self, { "Built-in", "USB" }, 2);
    ProducerView::handleTalkMicMenu (self, { "Built-in", "USB" }, 0);
    EXPECT_EQ (f.calls, (std::vector<juce::String> { "beatQuality 128", "beatQuality 0", "inviteArtist 44", "endSession",
                                                     "removeArtist 7", "closeLink 9", "getHours", "signOut",
                                                     "talkMic USB" }));

    // Built while the view lived, chosen after it went.
    const auto endAction = actionOf (v.buildEndSessionMenu(), "End session");
    const auto qualityAction = actionOf (v.buildBeatQualityMenu(), "64 kbps");
    // Emptied so that any entry found at the end must come from a call made after the view was
    // destroyed.
    f.calls.clear();
    // From here the reference v dangles. Only the copied actions and self may be used, and self
    // has turned null because a SafePointer follows the deletion of its component.
    f.view.reset();
    endAction();
    qualityAction();
    ProducerView::handleAccountMenu (self, 2);
    ProducerView::handleTalkMicMenu (self, { "Built-in" }, 1);
    EXPECT_TRUE (f.calls.empty());
}

} // namespace

// The view's popup menus read without opening them: items, ticks, headers and where each choice
// goes; menus outliving their view; the paper look of menus.
#include "ui/ProducerMenus.h"
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

using namespace qw;

// The ellipsis character U+2026 as its three UTF-8 bytes, escaped so that the expected menu text
// does not depend on how this source file is encoded.
const juce::String ell = juce::String::fromUTF8 ("\xe2\x80\xa6");

// Fields not set here keep the defaults of ArtistEntry, so a row spells out just what the menus
// under test show or pass on.
ArtistEntry artist (int id, const char* name, bool invited = false)
{
    ArtistEntry a;
    a.id = id;
    a.name = name;
    a.invited = invited;
    return a;
}

/** A view on a snapshot of the fixture, its menu callbacks recorded as "name value". */
struct MenuFixture
{
    // The view's status callback returns a copy of this, so a test can change it later and let the
    // view pick that up with refresh().
    ProducerStatus snapshot;
    std::vector<juce::String> calls;
    // Declared after snapshot and calls, so the view is destroyed before the two members its
    // callbacks use through the captured fixture pointer.
    std::unique_ptr<ProducerView> view;

    // One request to show a menu, kept instead of opening a window: the menu, the component it is
    // anchored to, its screen area and the function that would receive the result.
    struct Shown { juce::PopupMenu menu; juce::Component* target; juce::Rectangle<int> area; std::function<void (int)> onResult; };
    std::vector<Shown> shown;

    // fill runs before the view is constructed, so the view already starts on the filled snapshot.
    // The callbacks capture this, so a fixture must stay at the address where it was built.
    explicit MenuFixture (std::function<void (ProducerStatus&)> fill = {})
    {
        snapshot.version = "0.2.15";
        snapshot.sessionCode = "ABCD2345";
        // Calling an empty std::function throws, and the default argument is an empty one.
        if (fill)
            fill (snapshot);
        view = std::make_unique<ProducerView> ([this] { return snapshot; }, [] { return 0.0f; }, [] { return 1000u; });
        auto& v = *view;
        // Makes a callback that records its name and number: recI ("closeLink") called with 9
        // records "closeLink 9". The name is captured as a bare pointer, so pass string literals,
        // which outlive the view.
        auto recI = [this] (const char* n) { return [this, n] (int i) { calls.push_back (juce::String (n) + " " + juce::String (i)); }; };
        v.onBeatQuality = recI ("beatQuality");
        v.onCloseLink = recI ("closeLink");
        v.onInviteArtist = recI ("inviteArtist");
        v.onRemoveArtist = recI ("removeArtist");
        v.onEndSession = [this] { calls.push_back ("endSession"); };
        v.onSignOut = [this] { calls.push_back ("signOut"); };
        v.onGetHours = [this] { calls.push_back ("getHours"); };
        v.onTalkMic = [this] (const juce::String& s) { calls.push_back ("talkMic " + s); };
        // Stands in for opening the menu. The result function is stored but not called, so
        // pressing a button records a Shown and makes no choice.
        v.showMenu = [this] (const juce::PopupMenu& m, const juce::PopupMenu::Options& o, std::function<void (int)> r) {
            shown.push_back ({ m, o.getTargetComponent(), o.getTargetScreenArea(), std::move (r) });
        };
    }

    menus::ViewPointer pointer() { return view.get(); }
};

/** A menu as lines: "# header", "[x] ticked", "[ ] item", "(-) disabled". */
std::vector<juce::String> lines (const juce::PopupMenu& menu)
{
    std::vector<juce::String> out;
    // The iterator starts before the first item, so next() has to succeed before getItem() is
    // used. It does not descend into submenus.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        // Headers are sorted out first, then disabled items, then ticks. A disabled item that is
        // also ticked therefore prints as "(-)".
        const auto& item = it.getItem();
        if (item.isSectionHeader)
            out.push_back ("# " + item.text);
        else
            out.push_back (juce::String (! item.isEnabled ? "(-) " : item.isTicked ? "[x] " : "[ ] ") + item.text);
    }
    return out;
}

/** Chooses the item with this text as the framework does: its action, else the result function. */
void choose (const menus::Built& built, const juce::String& text)
{
    // The first item with matching text wins, and a header with the same text is passed over
    // because it cannot be picked.
    for (juce::PopupMenu::MenuItemIterator it (built.menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.text != text || item.isSectionHeader)
            continue;
        // JUCE reports 0 when a menu is dismissed, so an item with id 0 could not be told from no
        // choice at all.
        ASSERT_NE (item.itemID, 0) << "an item without an id cannot be picked: " << text;
        if (item.action)
            item.action();
        else
            built.onResult (item.itemID);
        return;
    }
    // Reached when no item matched, so a reworded item fails here by name. FAIL leaves just this
    // helper; the calling test goes on.
    FAIL() << "no item " << text;
}

// Lets a table row name its menu as plain data. The menu itself can be built only once that row's
// fixture and view exist.
enum class Which { account, beatQuality, talkMic, moreArtists, endSession, removeArtist, closeLink };

menus::Built build (Which which, MenuFixture& f)
{
    // Menus are built from the status the view holds, not from f.snapshot, so a later change to
    // the snapshot needs a refresh() first.
    const auto& s = f.view->getStatus();
    switch (which)
    {
        case Which::account: return menus::accountMenu (s, f.pointer());
        case Which::beatQuality: return menus::beatQualityMenu (s, f.pointer());
        case Which::talkMic: return menus::talkMicMenu (s, f.pointer());
        case Which::moreArtists: return menus::moreArtistsMenu (s, f.pointer());
        // The item's text is the button's current caption, which is how the same menu offers "End
        // session" with an artist connected and "New code" without one.
        case Which::endSession: return menus::endSessionMenu (s, f.view->endSessionButton.getButtonText(), f.pointer());
        // The id and name are passed in directly and need no matching artist in the snapshot.
        // Choosing the item has to record "removeArtist 41".
        case Which::removeArtist: return menus::removeArtistMenu (41, "Mira", f.pointer());
        case Which::closeLink: return menus::closeLinkMenu (9, f.pointer());
    }
    // Each enumerator returns above. This gives a value outside the enum an empty menu and keeps a
    // return on every path.
    return {};
}

// Sets the flags of a joined artist together. An empty name is allowed and leads to the "your
// artist" wording.
void connected (ProducerStatus& s, const char* name)
{
    s.artistConnected = true;
    s.online = true;
    s.codeUsed = true;
    s.artistName = name;
}

//==============================================================================
TEST (ProducerMenus, ItemsFromSnapshots)
{
    struct Case { const char* what; Which which; std::function<void (ProducerStatus&)> fill; std::vector<juce::String> expected; };
    // Rows without a fill rely on the defaults of ProducerStatus, such as the tick at 256 kbps.
    // The tick follows beatKbps, with 0 for lossless. In the long-name row the 18 letters survive,
    // and the spaces after them are dropped before the ellipsis. Without talk mics the menu is
    // completely empty, with no header either.
    const Case cases[] = {
        { "account", Which::account, {},
          { "# Quenwick Producer 0.2.15", "[ ] Your name...", "[ ] Plans and hours...", "[ ] Sign out" } },
        { "beat quality at 256", Which::beatQuality, {},
          { "# Lower uses less data; slow connections keep up better", "[ ] Lossless (about 1.5 Mbps)", "[x] 256 kbps",
            "[ ] 128 kbps", "[ ] 64 kbps" } },
        { "beat quality lowered to 64", Which::beatQuality, [] (ProducerStatus& s) { s.beatKbps = 64; s.beatLowered = true; },
          { "# Lower uses less data; slow connections keep up better", "[ ] Lossless (about 1.5 Mbps)", "[ ] 256 kbps",
            "[ ] 128 kbps", "[x] 64 kbps" } },
        { "beat quality lossless", Which::beatQuality, [] (ProducerStatus& s) { s.beatKbps = 0; },
          { "# Lower uses less data; slow connections keep up better", "[x] Lossless (about 1.5 Mbps)", "[ ] 256 kbps",
            "[ ] 128 kbps", "[ ] 64 kbps" } },
        { "talk mics", Which::talkMic,
          [] (ProducerStatus& s) { s.talkMicNames = { "Built-in", "USB Mic", "Headset" }; s.talkMicName = "USB Mic"; },
          { "[ ] Built-in", "[x] USB Mic", "[ ] Headset" } },
        { "no talk mics", Which::talkMic, [] (ProducerStatus& s) { s.talkMicName = {}; }, {} },
        { "four artists: only the fourth", Which::moreArtists,
          [] (ProducerStatus& s) { s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (4, "Dee") }; },
          { "# Invite to this session", "[ ] Dee" } },
        { "six artists, one invited", Which::moreArtists,
          [] (ProducerStatus& s) {
              // The menu starts at the fourth artist, so A, B and C are left out. Dee is already
              // invited and gets the suffix after two spaces, yet stays enabled so the invite can
              // be sent again.
              s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (4, "Dee", true), artist (5, "Eve"),
                            artist (6, "Fay") };
          },
          { "# Invite to this session", "[ ] Dee  (invite sent)", "[ ] Eve", "[ ] Fay" } },
        { "end, connected", Which::endSession, [] (ProducerStatus& s) { connected (s, "Mira"); },
          { "# Disconnects Mira and makes a new code", "[ ] End session" } },
        { "end, connected without a name", Which::endSession, [] (ProducerStatus& s) { connected (s, ""); },
          { "# Disconnects your artist and makes a new code", "[ ] End session" } },
        { "new code, long name", Which::endSession,
          [] (ProducerStatus& s) { s.codeUsed = true; s.artistName = "Abcdefghijklmnopqr   xyz"; },
          { "# Abcdefghijklmnopqr" + ell + "'s code stops working", "[ ] New code" } },
        { "new code without a name", Which::endSession, [] (ProducerStatus& s) { s.codeUsed = true; },
          { "# Your artist's code stops working", "[ ] New code" } },
        { "remove artist", Which::removeArtist, {},
          { "# They come back if they join one of your sessions", "[ ] Remove Mira from your artists" } },
        { "close cloud session", Which::closeLink, {},
          { "# Your artist's code stops working", "[ ] Close cloud session" } },
    };
    for (const auto& c : cases)
    {
        // A fresh fixture for each row keeps one row's snapshot out of the next.
        MenuFixture f (c.fill);
        EXPECT_EQ (lines (build (c.which, f).menu), c.expected) << c.what;
    }
}

TEST (ProducerMenus, ChoicesReachTheirCallbacks)
{
    // Ids 14 and 15 sit at positions four and five, so a menu that passed on a position instead of
    // an id would fail. connected() is needed for the button to read "End session", the text one
    // row looks for.
    const auto fill = [] (ProducerStatus& s) {
        s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (14, "Dee", true), artist (15, "Eve") };
        s.talkMicNames = { "Built-in", "USB Mic" };
        s.talkMicName = "Built-in";
        connected (s, "Mira");
    };
    struct Case { Which which; const char* item; juce::String call; };
    const Case cases[] = {
        { Which::account, "Plans and hours...", "getHours" },
        { Which::account, "Sign out", "signOut" },
        { Which::beatQuality, "256 kbps", "beatQuality 256" }, // the ticked one again
        { Which::beatQuality, "Lossless (about 1.5 Mbps)", "beatQuality 0" },
        { Which::beatQuality, "64 kbps", "beatQuality 64" },
        { Which::talkMic, "USB Mic", "talkMic USB Mic" },
        { Which::talkMic, "Built-in", "talkMic Built-in" },
        { Which::moreArtists, "Dee  (invite sent)", "inviteArtist 14" },
        { Which::moreArtists, "Eve", "inviteArtist 15" },
        { Which::endSession, "End session", "endSession" },
        { Which::removeArtist, "Remove Mira from your artists", "removeArtist 41" },
        { Which::closeLink, "Close cloud session", "closeLink 9" },
    };
    for (const auto& c : cases)
    {
        MenuFixture f (fill);
        // The built menu is a temporary that lives until the end of this statement, long enough
        // for choose to call its action or result function.
        choose (build (c.which, f), c.item);
        // Comparing the whole list shows that the expected callback ran exactly once and that no
        // other one ran.
        EXPECT_EQ (f.calls, std::vector<juce::String> { c.call }) << c.item;
    }
}

TEST (ProducerMenus, DismissedOrUnknownResultsChangeNothing)
{
    MenuFixture f ([] (ProducerStatus& s) { s.talkMicNames = { "Built-in" }; });
    // The name box is added as a child of the view, so the child count tells whether it was
    // opened.
    const auto children = f.view->getNumChildComponents();
    // 0 is what JUCE passes for a dismissed menu; 4 and -1 match no account item.
    for (int result : { 0, 4, -1 })
    {
        menus::handleAccountMenu (f.pointer(), result);
        // Only one microphone is listed, so 4 is swapped for 2, the nearest number with no
        // microphone behind it.
        menus::talkMicMenu (f.view->getStatus(), f.pointer()).onResult (result == 4 ? 2 : result);
    }
    EXPECT_TRUE (f.calls.empty());
    EXPECT_EQ (f.view->getNumChildComponents(), children);

    // "Your name..." opens the name box over the view instead.
    menus::handleAccountMenu (f.pointer(), 3);
    EXPECT_TRUE (f.calls.empty());
    // Result 3 belongs to "Your name..." although that item is shown first, so ids do not follow
    // the order on screen. Opening the box adds one child and calls nothing yet.
    EXPECT_EQ (f.view->getNumChildComponents(), children + 1);
}

TEST (ProducerMenus, ChoicesKeepWhatTheMenuShowed)
{
    MenuFixture f ([] (ProducerStatus& s) {
        s.talkMicNames = { "Built-in", "USB Mic" };
        s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (14, "Dee") };
    });
    // Both menus are built before the lists change, like menus that are still open while a new
    // status arrives.
    const auto mics = build (Which::talkMic, f);
    const auto more = build (Which::moreArtists, f);
    f.snapshot.talkMicNames = { "Other" };
    f.snapshot.artists.clear();
    // Without this the view would still hold the old lists, and the choices below would prove
    // nothing.
    f.view->refresh();
    // The new list has a single entry, "Other", so looking the choice up again now would find the
    // wrong microphone or none. The name and the artist's id must have been kept when the menu was
    // built.
    choose (mics, "USB Mic");
    choose (more, "Dee");
    EXPECT_EQ (f.calls, (std::vector<juce::String> { "talkMic USB Mic", "inviteArtist 14" }));
}

TEST (ProducerMenus, AMenuOutlivingItsViewDoesNothing)
{
    for (auto which : { Which::account, Which::beatQuality, Which::talkMic, Which::moreArtists, Which::endSession,
                        Which::removeArtist, Which::closeLink })
    {
        MenuFixture f ([] (ProducerStatus& s) {
            s.talkMicNames = { "Built-in" };
            s.artists = { artist (1, "A"), artist (2, "B"), artist (3, "C"), artist (14, "Dee") };
        });
        const auto built = build (which, f);
        const auto options = menus::optionsAt (*f.view, f.view->hoursButton);
        // Destroys the view and its buttons while the menu and its options live on. The fixture's
        // calls list remains, so a stray callback would still be recorded.
        f.view.reset();
        // JUCE asks this to decide whether an open menu must close, so the options have to watch a
        // component that goes away with the view.
        EXPECT_TRUE (options.hasWatchedComponentBeenDeleted());
        // Unlike choose, this tries both routes for each item, its action and the result function,
        // and includes the headers.
        for (juce::PopupMenu::MenuItemIterator it (built.menu); it.next();)
        {
            if (it.getItem().action)
                it.getItem().action();
            built.onResult (it.getItem().itemID);
        }
        EXPECT_TRUE (f.calls.empty()) << (int) which;
    }
}

TEST (ProducerMenus, ButtonsOpenTheirMenusAtThemselves)
{
    MenuFixture f ([] (ProducerStatus& s) {
        connected (s, "Mira");
        s.talkMicNames = { "Built-in" };
        s.talkMicName = "Built-in";
    });
    auto& v = *f.view;
    // Holds a reference to the view's own button, so the target can be compared by address below.
    struct Case { juce::TextButton& button; juce::String firstLine; };
    const Case cases[] = {
        { v.hoursButton, "# Quenwick Producer 0.2.15" },
        { v.beatQualityButton, "# Lower uses less data; slow connections keep up better" },
        { v.talkMicButton, "[x] Built-in" },
        { v.endSessionButton, "# Disconnects Mira and makes a new code" },
    };
    for (const auto& c : cases)
    {
        // Cleared for each button, so the count of one below belongs to this press alone.
        f.shown.clear();
        ASSERT_TRUE (c.button.onClick != nullptr);
        // Calls the handler directly, so the menu has been recorded by the next line without
        // running the message loop.
        c.button.onClick();
        ASSERT_EQ (f.shown.size(), 1u) << c.firstLine;
        EXPECT_EQ (f.shown[0].target, &c.button) << c.firstLine;
        EXPECT_EQ (lines (f.shown[0].menu).front(), c.firstLine);
    }
}

TEST (ProducerMenus, PaperLookDrawsHeadersInInkMidAndItemsInPlex)
{
    paper::LookAndFeel look;
    EXPECT_EQ (look.getPopupMenuFont().getTypefaceName(), look.faces->sans[0]->getName());
    EXPECT_EQ (look.getPopupMenuFont().getTypefaceStyle(), look.faces->sans[0]->getStyle());

    juce::Image image (juce::Image::ARGB, 300, 24, true);
    {
        // The inner scope ends the Graphics before the pixels are read, so all drawing has reached
        // the image by then.
        juce::Graphics g (image);
        // The image starts transparent, and a transparent pixel has brightness 0. Without this
        // fill the search below would settle on an empty pixel instead of the text.
        g.fillAll (look.findColour (juce::PopupMenu::backgroundColourId));
        look.drawPopupMenuSectionHeader (g, { 0, 0, 300, 24 }, "Invite to this session");
    }
    // The darkest pixel of the header is ink mid: drawn, and not in the items' ink.
    auto darkest = paper::background;
    // Smoothed glyph edges blend towards the light background, so the darkest pixel is the one
    // closest to the pure text colour.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getBrightness() < darkest.getBrightness())
                darkest = image.getPixelAt (x, y);
    // Each channel may be off by 3 to allow for rounding and for strokes that do not quite cover a
    // pixel.
    EXPECT_NEAR (darkest.getRed(), paper::inkMid.getRed(), 3);
    EXPECT_NEAR (darkest.getGreen(), paper::inkMid.getGreen(), 3);
    EXPECT_NEAR (darkest.getBlue(), paper::inkMid.getBlue(), 3);
    // If the background were ink mid itself, the three checks above would pass with no text drawn.
    EXPECT_NE (look.findColour (juce::PopupMenu::backgroundColourId), paper::inkMid);
}

} // namespace

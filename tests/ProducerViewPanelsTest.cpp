// The right column: artists, takes and cloud sessions drawn from snapshots, with their hit areas,
// tooltips and the clipping of the takes above the cloud panel.
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

namespace
{

using namespace qw;

// Draws a producer view off screen from a status the test fills in, then checks what the view
// drew, recorded and answered. The fixture owns the status and hands the view a callback that
// returns a copy of it, so a test changes the fixture's snapshot, calls refresh() and then renders
// again. Hit areas and tooltips are read from the view's own members, clicks are sent straight to
// mouseUp, and pixels are read from the rendered image. No desktop window is opened.
struct PanelFixture
{
    // Declared before the view, so it is destroyed after it: the view's callbacks read the
    // snapshot and write to the clipboard through the captured this. For the same reason a fixture
    // must not be moved once built.
    ProducerStatus snapshot;
    std::vector<juce::String> clipboard;
    std::unique_ptr<ProducerView> view;
    juce::Image image;

    explicit PanelFixture (std::function<void (ProducerStatus&)> fill)
    {
        snapshot.version = "0.2.15";
        snapshot.sessionCode = "ABCD2345";
        // Runs after the defaults, so a test can override them, and before the view exists, so the
        // first paint already shows the test's data.
        fill (snapshot);
        view = std::make_unique<ProducerView> ([this] { return snapshot; }, [] { return 0.0f; });
        view->copyToClipboard = [this] (const juce::String& t) { clipboard.push_back (t); };
        render();
    }
    // At scale 1.0 an image pixel has the same coordinates as a point in the view, which the
    // getPixelAt checks rely on.
    void render() { image = view->createComponentSnapshot (view->getLocalBounds(), true, 1.0f); }
};

ArtistEntry artist (int id, const char* name, int days = 0, bool invited = false)
{
    ArtistEntry a;
    a.id = id;
    a.name = name;
    a.daysSinceLast = days;
    a.invited = invited;
    return a;
}

ProducerStatus::LinkSummary link (int id, const char* code)
{
    ProducerStatus::LinkSummary l;
    l.id = id;
    l.code = code;
    l.daysLeft = 3;
    return l;
}

// Every take covers bars 1 to 8, so number, artist, cut-outs and state are what tell takes apart.
TakeEntry take (int number, const char* who, std::vector<int> cuts = {}, bool ongoing = false)
{
    TakeEntry t;
    t.take = number;
    t.firstBar = 1;
    t.lastBar = 8;
    t.artist = who;
    t.cutOutBars = std::move (cuts);
    t.ongoing = ongoing;
    return t;
}

TEST (ProducerViewPanels, TakesLabelShortensLongNames)
{
    const auto dot = juce::String::fromUTF8 ("\xc2\xb7"), ell = juce::String::fromUTF8 ("\xe2\x80\xa6");
    EXPECT_EQ (takesLabel (""), "Takes");
    EXPECT_EQ (takesLabel ("Mira"), "Takes " + dot + " Mira");
    EXPECT_EQ (takesLabel ("Abcdefghijklmnopqrstuvwx"), "Takes " + dot + " Abcdefghijklmnopqrstuvwx"); // 24
    // The 24-character name above stays whole and this one is cut to 22 letters and the ellipsis.
    // Its 23rd character is a space, which must not be left in front of the ellipsis.
    EXPECT_EQ (takesLabel ("Abcdefghijklmnopqrstuv xy"), "Takes " + dot + " Abcdefghijklmnopqrstuv" + ell); // 25
}

TEST (ProducerViewPanels, LinksPanelTopFollowsLinksAndNote)
{
    struct Case { int links; bool note; bool connected; int accountState; int top; };
    // A row is 32 high and at most three are drawn: one link gives 318, two give 286, and five
    // give 254, as three would. A note takes 34 more, 318 - 34 = 284. A top of 388 means no panel.
    const Case cases[] = { { 0, false, false, 2, 328 }, { 1, false, false, 2, 318 }, { 2, false, false, 2, 286 },
                           { 5, false, false, 2, 254 }, { 1, true, false, 2, 284 }, { 0, false, true, 2, 388 },
                           { 1, false, true, 2, 318 }, { 2, false, false, 0, 388 } };
    for (const auto& c : cases)
    {
        PanelFixture f ([&] (ProducerStatus& s) {
            for (int i = 0; i < c.links; ++i)
                s.links.push_back (link (i + 1, "QRST2345"));
            s.cloudNote = c.note ? "Upload failed" : "";
            s.artistConnected = c.connected;
            s.accountState = c.accountState;
        });
        EXPECT_EQ (f.view->linksPanelTop(), c.top) << c.links << " " << c.note << " " << c.connected;
    }
}

TEST (ProducerViewPanels, RowsRecordHitAreasAndTooltipsThatGoWithThePanel)
{
    PanelFixture f ([] (ProducerStatus& s) {
        s.artists = { artist (11, "Ann", 0), artist (22, "Bo", 1, true), artist (33, "Cy", 5), artist (44, "Di") };
        s.links = { link (7, "QRST2345"), link (8, "WXYZ6789") };
    });
    auto& v = *f.view;
    // Four artists but three rows: the fourth is counted by the "1 more" button.
    ASSERT_EQ (v.artistHitAreas.size(), 3u);
    EXPECT_EQ (v.artistHitAreas[1].artistId, 22);
    EXPECT_EQ (v.artistHitAreas[1].area, juce::Rectangle<int> (562, 172, 26, 26));
    EXPECT_TRUE (v.artistInviteButtons[0].isVisible());
    EXPECT_FALSE (v.artistInviteButtons[1].isVisible()) << "already invited";
    EXPECT_EQ (v.artistInviteButtons[0].getRight(), 600 - 40);
    EXPECT_TRUE (v.moreArtistsButton.isVisible());
    EXPECT_EQ (v.moreArtistsButton.getButtonText(), "1 more");
    EXPECT_EQ (v.tooltipAt (v.artistHitAreas[0].area.getCentre()),
               "Remove from your artists. They come back if they join one of your sessions.");

    // Two areas per link, the code and then its cross, so index 2 is the second link's code and
    // index 3 its cross.
    ASSERT_EQ (v.linkHitAreas.size(), 4u);
    // A copy, because the point is used again after the view has emptied linkHitAreas.
    const auto code = v.linkHitAreas[2].area; // the second row's code
    EXPECT_FALSE (v.linkHitAreas[2].close);
    EXPECT_EQ (v.tooltipAt (code.getCentre()), "Click to copy. Your artist types it into Quenwick Artist.");
    EXPECT_EQ (v.tooltipAt (v.linkHitAreas[3].area.getCentre()),
               "Close this cloud session: its code stops working. Takes already here stay.");
    auto* source = juce::Desktop::getInstance().getMouseSource (0);
    ASSERT_NE (source, nullptr);
    const auto clickAt = [&] (juce::Point<int> p) {
        v.mouseUp (juce::MouseEvent (*source, p.toFloat(), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &v, &v, juce::Time(),
                                     p.toFloat(), juce::Time(), 1, false));
    };
    clickAt (code.getCentre());
    EXPECT_EQ (f.clipboard, std::vector<juce::String> { "WXYZ-6789" });

    // An artist connects: the artists panel and the cloud panel (no links would show) go, and so do their areas.
    f.snapshot.artistConnected = true;
    // Needed for the panel to go: with an artist connected it still shows while there are links.
    f.snapshot.links.clear();
    v.refresh();
    f.render();
    EXPECT_TRUE (v.artistHitAreas.empty());
    EXPECT_TRUE (v.linkHitAreas.empty());
    EXPECT_EQ (v.tooltipAt (code.getCentre()), "");
    clickAt (code.getCentre());
    EXPECT_EQ (f.clipboard.size(), 1u);
    for (auto& b : v.artistInviteButtons)
        EXPECT_FALSE (b.isVisible());
}

TEST (ProducerViewPanels, TakesStayAboveTheCloudPanel)
{
    PanelFixture f ([] (ProducerStatus& s) {
        s.links = { link (1, "AAAA1111"), link (2, "BBBB2222"), link (3, "CCCC3333") };
        for (int i = 1; i <= 8; ++i)
            s.takes.push_back (take (i, i < 4 ? "Mira" : "Jo", i == 7 ? std::vector<int> { 3, 5 } : std::vector<int> {}, i == 8));
    });
    auto& v = *f.view;
    const int top = v.linksPanelTop();
    ASSERT_EQ (top, 254);
    // The rule at the top of the cloud panel, and nothing of the takes between it and the limit.
    EXPECT_EQ (f.image.getPixelAt (450, top).getBrightness() < 0.2f, true);
    // Four pixel rows, y 250 to 253, must be nearly white. ASSERT stops at the first dark pixel
    // instead of reporting hundreds.
    for (int y = top - 4; y < top; ++y)
        for (int x = 310; x < 590; ++x)
            ASSERT_GT (f.image.getPixelAt (x, y).getBrightness(), 0.9f) << x << "," << y;
    // The cut-outs of take 7, among the newest rows shown, have their tooltip with the full list.
    bool found = false;
    for (const auto& r : v.tooltipRegions)
        found = found || r.text == "The artist's beat skipped at bars 3, 5. Listen back to that part.";
    EXPECT_TRUE (found);
    // Saved state box of the first take: outlined in ink (its left edge at x W - 86).
    EXPECT_LT (f.image.getPixelAt (600 - 86, 105 + 32 + 16).getBrightness(), 0.3f);
}

} // namespace

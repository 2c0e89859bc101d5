// The right column against tables of snapshots: artist rows and their buttons, cloud rows, which
// takes get a row above the cloud panel, cut-out texts, and a hint that would run into the panel.
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace
{

using namespace qw;
using R = juce::Rectangle<int>;

// Checks the right column of the producer view against tables of snapshots. Each case builds a
// fixture, which fills a status, creates the view and paints it once; the test then compares hit
// areas, buttons, tooltip regions, drawn texts or pixels with the numbers in its table. Changing a
// status later takes two steps: set() refreshes the view without painting, and render() paints, so
// a test can act between the two. The expected coordinates assume a view 600 wide whose column
// runs from y 105 to 388.
juce::String u8 (const char* t) { return juce::String::fromUTF8 (t); }
const juce::String ell = u8 ("\xe2\x80\xa6");

ArtistEntry artist (int id, const char* name, int days = 0, bool invited = false)
{
    ArtistEntry a;
    a.id = id;
    a.name = name;
    a.daysSinceLast = days;
    a.invited = invited;
    return a;
}

// The cut-out bars need not lie between first and last; some tests use them just to label a take.
TakeEntry take (int number, int first, int last, const char* who = "Mira", std::vector<int> cuts = {}, bool ongoing = false)
{
    TakeEntry t;
    t.take = number;
    t.firstBar = first;
    t.lastBar = last;
    t.artist = who;
    t.cutOutBars = std::move (cuts);
    t.ongoing = ongoing;
    return t;
}

ProducerStatus::LinkSummary link (int id, const char* code, int takes = 0, int newTakes = 0, int days = 7)
{
    ProducerStatus::LinkSummary l;
    l.id = id;
    l.code = code;
    l.takeCount = takes;
    l.newTakes = newTakes;
    l.daysLeft = days;
    return l;
}

// Keeps what the view reports: copied texts in clipboard, and remove and close requests in calls
// as text with the id, such as "closeLink 5". An empty calls list therefore shows that neither
// request was made. The status and both lists come before the view, so they outlive the callbacks
// that use them through this.
struct PanelFixture
{
    ProducerStatus snapshot;
    std::vector<juce::String> calls, clipboard;
    std::unique_ptr<ProducerView> view;

    explicit PanelFixture (std::function<void (ProducerStatus&)> fill = {})
    {
        snapshot.version = "0.2.15";
        snapshot.sessionCode = "ABCD2345";
        // Calling an empty std::function throws, so a fixture built without a fill keeps the
        // defaults.
        if (fill)
            fill (snapshot);
        // The third callback returns the same number at every call, so whatever the view derives
        // from it does not vary between paints.
        view = std::make_unique<ProducerView> ([this] { return snapshot; }, [] { return 0.0f; }, [] { return 1000u; });
        view->copyToClipboard = [this] (const juce::String& t) { clipboard.push_back (t); };
        view->onRemoveArtist = [this] (int id) { calls.push_back ("removeArtist " + juce::String (id)); };
        view->onCloseLink = [this] (int id) { calls.push_back ("closeLink " + juce::String (id)); };
        // The image is dropped here. The paint itself is wanted, so that a test can read the
        // recorded areas and tooltips right after construction.
        render();
    }

    juce::Image render() { return view->createComponentSnapshot (view->getLocalBounds(), true, 1.0f); }

    // Refreshes without painting, which leaves the moment between a change of status and the next
    // paint open to a test. Call render() afterwards to see the new areas.
    void set (std::function<void (ProducerStatus&)> fill)
    {
        fill (snapshot);
        view->refresh();
    }

    // Calls mouseUp directly with one click, not dragged, pressed and released at p. A failing
    // ASSERT leaves this function but not the test that called it.
    void click (juce::Point<int> p)
    {
        auto& v = *view;
        auto* source = juce::Desktop::getInstance().getMouseSource (0);
        ASSERT_NE (source, nullptr);
        const juce::MouseEvent e (*source, p.toFloat(), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &v, &v, juce::Time(), p.toFloat(),
                                  juce::Time(), 1, false);
        v.mouseUp (e);
    }

    std::vector<juce::String> tipsIn (R area) const
    {
        std::vector<juce::String> out;
        // Takes the regions that lie wholly inside the area, in recorded order. Comparing the
        // result with a list of one text therefore also catches a tooltip registered twice.
        for (const auto& t : view->tooltipRegions)
            if (area.contains (t.area))
                out.push_back (t.text);
        return out;
    }
};

// Compared in full, so a change of wording in the view has to be made here too, and in the panels
// test, which spells out the same sentences.
const char* const removeTip = "Remove from your artists. They come back if they join one of your sessions.";
const char* const codeTip = "Click to copy. Your artist types it into Quenwick Artist.";
const char* const closeTip = "Close this cloud session: its code stops working. Takes already here stay.";

//==============================================================================
TEST (ProducerViewRightColumn, ArtistRowsButtonsAndCrosses)
{
    struct Case
    {
        const char* what;
        std::vector<ArtistEntry> artists;
        // One flag per row. A row without an artist is false, and so is the row of an artist
        // already invited.
        std::array<bool, 3> inviteVisible;
        juce::String more; // empty: no more button
    };
    const Case cases[] = {
        { "one", { artist (1, "Ann") }, { true, false, false }, {} },
        { "three, middle invited", { artist (1, "Ann"), artist (2, "Bo", 1, true), artist (3, "Cy", 5) }, { true, false, true }, {} },
        { "four", { artist (1, "Ann"), artist (2, "Bo"), artist (3, "Cy"), artist (4, "Dee") }, { true, true, true }, "1 more" },
        { "six, first invited",
          { artist (1, "Ann", 0, true), artist (2, "Bo"), artist (3, "Cy"), artist (4, "Dee"), artist (5, "E"), artist (6, "F") },
          { false, true, true }, "3 more" },
    };
    for (const auto& c : cases)
    {
        PanelFixture f ([&] (ProducerStatus& s) { s.artists = c.artists; });
        auto& v = *f.view;
        // Six artists give three rows, and the button counts the other three as "3 more".
        const int rows = juce::jmin ((int) c.artists.size(), 3);
        // ASSERT, because the loop below indexes the areas by row and would read past the end if
        // some were absent.
        ASSERT_EQ ((int) v.artistHitAreas.size(), rows) << c.what;
        for (int i = 0; i < rows; ++i)
        {
            // Rows are 32 apart, so the crosses start at y 140, 172 and 204.
            EXPECT_EQ (v.artistHitAreas[(size_t) i].area, R (562, 140 + 32 * i, 26, 26)) << c.what;
            EXPECT_EQ (v.artistHitAreas[(size_t) i].artistId, c.artists[(size_t) i].id) << c.what;
            EXPECT_EQ (f.tipsIn (R (562, 140 + 32 * i, 26, 26)), std::vector<juce::String> { removeTip }) << c.what;
            auto& b = v.artistInviteButtons[(size_t) i];
            EXPECT_EQ (b.isVisible(), c.inviteVisible[(size_t) i]) << c.what << " row " << i;
            // The button ends two pixels left of the cross, which starts at 562, so the two never
            // share a click.
            EXPECT_EQ (b.getRight(), 560) << c.what;
            EXPECT_EQ (b.getY(), 144 + 32 * i);
        }
        // With one artist, the buttons of rows 1 and 2 have to be hidden.
        for (int i = rows; i < 3; ++i)
            EXPECT_FALSE (v.artistInviteButtons[(size_t) i].isVisible()) << c.what;
        EXPECT_EQ (v.moreArtistsButton.isVisible(), c.more.isNotEmpty()) << c.what;
        if (c.more.isNotEmpty())
        {
            EXPECT_EQ (v.moreArtistsButton.getButtonText(), c.more);
            EXPECT_EQ (v.moreArtistsButton.getRight(), 584);
            EXPECT_EQ (v.moreArtistsButton.getY(), 114);
        }
    }
}

TEST (ProducerViewRightColumn, CloudRowsAreasAndClicks)
{
    struct Case { const char* what; std::vector<ProducerStatus::LinkSummary> links; juce::String note; int top; };
    // With links, the top is 388 less 38, less 32 for each row and 34 for a note: two links and a
    // note give 388 - 38 - 64 - 34 = 252. Without links the panel is 60 high and starts at 328.
    const Case cases[] = {
        { "none", {}, {}, 328 },
        { "one", { link (5, "QRST2345") }, {}, 318 },
        { "two with a note", { link (5, "QRST2345"), link (6, "WXYZ6789", 3, 1) }, "Uploading failed.", 252 },
        { "four: three rows", { link (5, "AAAA1111"), link (6, "BBBB2222"), link (7, "CCCC3333"), link (8, "DDDD4444") }, {}, 254 },
    };
    for (const auto& c : cases)
    {
        PanelFixture f ([&] (ProducerStatus& s) { s.links = c.links; s.cloudNote = c.note; });
        auto& v = *f.view;
        EXPECT_EQ (v.linksPanelTop(), c.top) << c.what;
        EXPECT_EQ (v.sendBeatButton.getY(), c.top + 9) << c.what;
        // The button stays visible with no links at all, the first case.
        EXPECT_TRUE (v.sendBeatButton.isVisible()) << c.what;
        const int rows = juce::jmin ((int) c.links.size(), 3);
        ASSERT_EQ ((int) v.linkHitAreas.size(), 2 * rows) << c.what;
        // The rows start 28 below the top, or 62 with a note: in the note case 252 + 28 + 34 =
        // 314.
        const int first = c.top + 28 + (c.note.isEmpty() ? 0 : 34);
        for (int i = 0; i < rows; ++i)
        {
            const int r = first + 32 * i;
            const auto& code = v.linkHitAreas[(size_t) (2 * i)];
            const auto& cross = v.linkHitAreas[(size_t) (2 * i + 1)];
            // The code is 24 high and the cross 26, one pixel further up, so both are centred on
            // the middle of the row at r + 16.
            EXPECT_EQ (code.area, R (312, r + 4, 100, 24)) << c.what;
            EXPECT_FALSE (code.close);
            EXPECT_EQ (cross.area, R (562, r + 3, 26, 26)) << c.what;
            EXPECT_TRUE (cross.close);
            EXPECT_EQ (code.linkId, c.links[(size_t) i].id);
            EXPECT_EQ (cross.linkId, c.links[(size_t) i].id);
            EXPECT_EQ (f.tipsIn (code.area), std::vector<juce::String> { codeTip });
            EXPECT_EQ (f.tipsIn (cross.area), std::vector<juce::String> { closeTip });
            EXPECT_EQ (v.tooltipAt (code.area.getCentre()), codeTip);
        }
        // The case without links has no area to click.
        if (rows > 0)
        {
            f.click (v.linkHitAreas[0].area.getCentre());
            // Uses the program's own formatter, so this checks that the right code is copied. The
            // written form, with its dash, is spelled out in the panels test.
            EXPECT_EQ (f.clipboard, std::vector<juce::String> { formatSessionCode (c.links[0].code) }) << c.what;
        }
    }
}

TEST (ProducerViewRightColumn, SignedOutDrawsNoPanelsAndStaleCrossesDoNothing)
{
    PanelFixture f ([] (ProducerStatus& s) { s.artists = { artist (1, "Ann") }; s.links = { link (5, "QRST2345") }; });
    // Index 1 is the cross of the one link. The point is taken while the panel is still drawn,
    // since the areas are gone after the last render.
    const auto oldCross = f.view->linkHitAreas.at (1).area.getCentre();
    f.set ([] (ProducerStatus& s) { s.accountState = 0; });
    EXPECT_EQ (f.view->linksPanelTop(), 388);
    EXPECT_FALSE (f.view->sendBeatButton.isVisible());
    // Comes after the refresh but before the next paint, when the view may still hold the areas of
    // the old picture. The click must be judged by the new status, so no closeLink is recorded.
    f.click (oldCross);
    EXPECT_TRUE (f.calls.empty());
    f.render();
    EXPECT_TRUE (f.view->linkHitAreas.empty());
    EXPECT_TRUE (f.view->artistHitAreas.empty());
    // There are no takes either, so a region left here would belong to a panel that is no longer
    // drawn.
    EXPECT_TRUE (f.view->tooltipRegions.empty());
}

/** Which takes got a row, told by their cut-out tooltips (every take here has one). */
std::vector<juce::String> drawnTakes (PanelFixture& f)
{
    std::vector<juce::String> out;
    for (const auto& t : f.view->tooltipRegions)
        if (t.text.startsWith ("The artist's beat"))
        {
            // Reads the number between "bar " and the full stop. This works for a single cut-out:
            // the plural "bars 3, 5" has no "bar " in it and would give an empty string.
            out.push_back (t.text.fromFirstOccurrenceOf ("bar ", false, false).upToFirstOccurrenceOf (".", false, false));
            // Checked for every region found, so each test using this helper also checks the gap
            // of four pixels above the panel.
            EXPECT_LE (t.area.getBottom(), f.view->linksPanelTop() - 4);
        }
    return out;
}

TEST (ProducerViewRightColumn, TakeRowsStopAboveTheCloudPanel)
{
    // Each take has one cut-out whose bar names the take.
    const auto takes = [] (std::vector<const char*> artists) {
        std::vector<TakeEntry> out;
        for (size_t i = 0; i < artists.size(); ++i)
            out.push_back (take ((int) i + 1, 1, 4, artists[i], { (int) i + 1 }));
        return out;
    };
    struct Case { const char* what; std::function<void (ProducerStatus&)> fill; std::vector<juce::String> drawn; };
    // A row that does not fit drops the oldest takes first: of seven takes by one artist, 3 to 7
    // remain. Four takes by four artists leave 2 to 4, as each change of artist costs a title row.
    // The limits 324 and 384 are the panel tops 328 and 388 less the gap of four.
    const Case cases[] = {
        { "one artist: the newest five rows fit above 324", [&] (ProducerStatus& s) { s.takes = takes ({ "A", "A", "A", "A", "A", "A", "A" }); },
          { "3", "4", "5", "6", "7" } },
        { "each take a new artist: titles take room", [&] (ProducerStatus& s) { s.takes = takes ({ "A", "B", "C", "D" }); },
          { "2", "3", "4" } },
        { "signed out: the whole column, down to 384",
          [&] (ProducerStatus& s) { s.accountState = 0; s.takes = takes ({ "A", "A", "A", "A", "A", "A", "A", "A", "A" }); },
          { "3", "4", "5", "6", "7", "8", "9" } },
        { "below three artists and three cloud sessions: the artists give way to the newest take",
          [&] (ProducerStatus& s) {
              s.artists = { artist (1, "Ann"), artist (2, "Bo"), artist (3, "Cy") };
              // Three cloud rows put the panel top at 254, which leaves the artists and takes to
              // share the space from 105 down to there.
              s.links = { link (5, "AAAA1111"), link (6, "BBBB2222"), link (7, "CCCC3333") };
              s.takes = takes ({ "A", "A", "A" });
          },
          { "3" } },
        { "a DAW link hint first", [&] (ProducerStatus& s) { s.dawLinkMissing = true; s.takes = takes ({ "A", "A", "A", "A", "A" }); },
          { "3", "4", "5" } },
    };
    for (const auto& c : cases)
    {
        PanelFixture f (c.fill);
        EXPECT_EQ (drawnTakes (f), c.drawn) << c.what;
    }
}

TEST (ProducerViewRightColumn, ATakeThatWasNotWrittenInFullNeverShowsAsSaved)
{
    PanelFixture f ([] (ProducerStatus& s) {
        // Neither take has cut-outs, so the single tooltip expected below can come from nothing
        // but the state of the second one. The first, left at the default state, must have none.
        s.takes = { take (1, 3, 5, "A", {}), take (2, 6, 9, "A", {}) };
        s.takes[1].saved = false;
    });
    const auto& tips = f.view->tooltipRegions;
    ASSERT_EQ (tips.size(), 1u);
    EXPECT_TRUE (tips[0].text.startsWith ("This take could not be written in full")) << tips[0].text;
    // The region is the second row's state box.
    EXPECT_EQ (tips[0].area.getWidth(), 70);
    EXPECT_EQ (tips[0].area.getHeight(), 16);
}

TEST (ProducerViewRightColumn, CutOutsShortenWhenTheyDoNotFitAndTooltipNamesAll)
{
    PanelFixture f ([] (ProducerStatus& s) {
        // Two bars fit and are written out as "CUT 12, 14"; eight do not and become the count "8
        // CUTS". The tooltip names every bar in both cases.
        s.takes = { take (1, 3, 5, "A", { 12, 14 }), take (2, 100, 120, "A", { 101, 102, 103, 104, 105, 106, 107, 108 }) };
    });
    const auto& tips = f.view->tooltipRegions;
    ASSERT_EQ (tips.size(), 2u);
    EXPECT_EQ (tips[0].text, "The artist's beat skipped at bars 12, 14. Listen back to that part.");
    EXPECT_EQ (tips[1].text, "The artist's beat skipped at bars 101, 102, 103, 104, 105, 106, 107, 108. Listen back to that part.");
    // The short form "8 CUTS" is much narrower than the full list would be.
    const auto cutFont = paper::monoFont (10.0f, 1).withExtraKerningFactor (0.1f);
    EXPECT_EQ (tips[1].area.getWidth(), (int) std::ceil (paper::textWidth (cutFont, "8 CUTS")) + 8);
    EXPECT_EQ (tips[0].area.getWidth(), (int) std::ceil (paper::textWidth (cutFont, "CUT 12, 14")) + 8);
    // The saved state box starts at 600 - 86 = 514, and the cut-out text has to end before it.
    EXPECT_LE (tips[1].area.getRight(), 600 - 86);
}

TEST (ProducerViewRightColumn, TheHintNeverRunsIntoTheCloudPanel)
{
    // Three artists would end at 237; with one cloud session and a note the panel starts at 284,
    // too close for the hint: the artists panel keeps one row, and the hint is drawn above 284.
    const auto fill = [] (bool note) {
        return [note] (ProducerStatus& s) {
            s.artists = { artist (1, "Ann"), artist (2, "Bo"), artist (3, "Cy") };
            s.links = { link (5, "AAAA1111") };
            s.cloudNote = note ? "Uploading failed." : "";
            s.dawLinkMissing = true;
        };
    };
    // Looks down one pixel column for the exact accent colour, y2 not included. Blended edge
    // pixels do not count, so x has to pass through a fully coloured part of the hint.
    const auto accentAt = [] (const juce::Image& image, int x, int y1, int y2) {
        for (int y = y1; y < y2; ++y)
            if (image.getPixelAt (x, y) == paper::accent)
                return true;
        return false;
    };
    PanelFixture cramped (fill (true));
    // One link puts the top at 318, and the note moves it up by 34.
    ASSERT_EQ (cramped.view->linksPanelTop(), 284);
    EXPECT_EQ (cramped.view->rightColumn().artistRows, 1);
    const auto image = cramped.render();
    // Two artist rows fewer bring the end of the artists from 237 to 173, and the takes title
    // takes 36, so the hint is looked for from 209. The 25 pixels from 259 down to the panel must
    // be free of it.
    EXPECT_TRUE (accentAt (image, 317, 209, 259));
    EXPECT_FALSE (accentAt (image, 317, 259, 284));

    PanelFixture roomy ([] (ProducerStatus& s) { s.dawLinkMissing = true; });
    // Without artists the takes start at 105, so the hint comes at 105 + 36 = 141. This shows that
    // the column at x 317 does find the hint where there is room.
    EXPECT_TRUE (accentAt (roomy.render(), 317, 141, 191));
}

TEST (ProducerViewRightColumn, ArtistRowDrawsInviteSentInAccent)
{
    PanelFixture f ([] (ProducerStatus& s) { s.artists = { artist (1, "Ann", 0, true), artist (2, "Bo", 2) }; });
    const auto image = f.render();
    // Counts a pixel only if it has exactly the accent colour; blended edges of letters are passed
    // over.
    const auto accentIn = [&] (R r) {
        for (int y = r.getY(); y < r.getBottom(); ++y)
            for (int x = r.getX(); x < r.getRight(); ++x)
                if (image.getPixelAt (x, y) == paper::accent)
                    return true;
        return false;
    };
    EXPECT_TRUE (accentIn ({ 470, 137, 90, 32 }));  // "INVITE SENT" where the button would be
    // Starts further left than the check above, so that it covers both the "2 DAYS AGO" text and
    // the button.
    EXPECT_FALSE (accentIn ({ 400, 169, 160, 32 })); // "2 DAYS AGO" muted, the Invite button in ink
}

//==============================================================================
/** The states a long session reaches: which rows each section shows, and that every section
    keeps its title and a row, apart from the others, with every text inside its own section. */
TEST (ProducerViewRightColumn, ALongSessionKeepsEverySectionAndTheNewestTakes)
{
    const auto threeArtists = [] (ProducerStatus& s) { s.artists = { artist (1, "Ann"), artist (2, "Bo"), artist (3, "Cy") }; };
    const auto threeLinks = [] (ProducerStatus& s) {
        s.links = { link (5, "AAAA1111"), link (6, "BBBB2222", 2), link (7, "CCCC3333", 0, 1) };
    };
    const auto connected = [] (ProducerStatus& s) { s.artistConnected = true; s.artistName = "Mira"; };
    // Take n covers four bars, so take 2 has bars 5 to 8. The last one in the list is still
    // arriving, which decides the state text looked for at the end of the test.
    const auto takesBy = [] (ProducerStatus& s, std::vector<const char*> artists) {
        for (size_t i = 0; i < artists.size(); ++i)
            s.takes.push_back (take ((int) i + 1, 4 * (int) i + 1, 4 * (int) i + 4, artists[i], {}, i + 1 == artists.size()));
    };
    struct Case
    {
        const char* what;
        std::function<void (ProducerStatus&)> fill;
        // What is left after the sections have given way to each other, not the number of artists
        // or links in the status.
        int artistRows, linkRows;
        juce::String more;                   // the more-artists button's text, empty when hidden
        std::vector<juce::String> takeRows;  // the take numbers drawn, in order
        std::vector<juce::String> takeTitles; // the takes section's title, then its title rows
        // Defaults to false, so just the case with the hint has to name it.
        bool hint = false;
    };
    const auto dot = u8 (" \xc2\xb7 ");
    // Where artists are shown, the rows and the number on the button add up to three: 1 row with
    // "2 more", 2 rows with "1 more". A title names the artist of the takes drawn under it: in the
    // Jo case Mira's four takes have no row, so her name does not appear, while the signed-out
    // case draws takes of both and has two titles.
    const Case cases[] = {
        { "three artists, three cloud sessions, takes",
          [&] (ProducerStatus& s) { threeArtists (s); threeLinks (s); takesBy (s, { "Mira", "Mira", "Mira" }); },
          1, 3, "2 more", { "03" }, { "Takes" + dot + "Mira" } },
        { "the same with the DAW-link hint due: the cloud rows give way too",
          [&] (ProducerStatus& s) { threeArtists (s); threeLinks (s); takesBy (s, { "Mira", "Mira", "Mira" }); s.dawLinkMissing = true; },
          1, 2, "2 more", {}, { "Takes" + dot + "Mira" }, true },
        { "and a cloud note",
          [&] (ProducerStatus& s) { threeArtists (s); threeLinks (s); takesBy (s, { "Mira", "Mira" }); s.cloudNote = "Upload failed."; },
          1, 2, "2 more", { "02" }, { "Takes" + dot + "Mira" } },
        { "three artists and no takes yet: the takes keep their title",
          [&] (ProducerStatus& s) { threeArtists (s); threeLinks (s); },
          2, 3, "1 more", {}, { "Takes" } },
        { "an artist connected, nine takes, the last arriving",
          [&] (ProducerStatus& s) { connected (s); threeLinks (s); takesBy (s, { "Mira", "Mira", "Mira", "Mira", "Mira", "Mira", "Mira", "Mira", "Mira" }); },
          0, 3, {}, { "07", "08", "09" }, { "Takes" + dot + "Mira" } },
        { "the newest takes are another artist's",
          [&] (ProducerStatus& s) { connected (s); threeLinks (s); takesBy (s, { "Mira", "Mira", "Mira", "Mira", "Jo", "Jo" }); },
          0, 3, {}, { "05", "06" }, { "Takes" + dot + "Jo" } },
        { "signed out: title rows between the artists' takes",
          [&] (ProducerStatus& s) { s.accountState = 0; takesBy (s, { "Mira", "Mira", "Mira", "Mira", "Mira", "Jo", "Jo" }); },
          0, 0, {}, { "02", "03", "04", "05", "06", "07" }, { "Takes" + dot + "Mira", "Takes" + dot + "Jo" } },
    };
    // Has to match the font the view uses for section titles, because the width check below
    // measures with it.
    const auto titleFont = paper::monoFont (10.5f, 1).withExtraKerningFactor (0.1f);
    for (const auto& c : cases)
    {
        PanelFixture f (c.fill);
        auto& v = *f.view;
        const auto column = v.rightColumn();
        EXPECT_EQ (column.artistRows, c.artistRows) << c.what;
        // rightColumn() gives the planned layout and the hit areas come from the paint, so this
        // checks that the two agree.
        EXPECT_EQ ((int) v.artistHitAreas.size(), c.artistRows) << c.what;
        EXPECT_EQ ((int) v.linkHitAreas.size(), 2 * c.linkRows) << c.what;
        // A hidden button counts as empty text, whatever text it still holds.
        EXPECT_EQ (v.moreArtistsButton.isVisible() ? v.moreArtistsButton.getButtonText() : juce::String(), c.more) << c.what;
        // No artist in these cases is invited, so every row drawn must have its button, and the
        // rows given up must have hidden theirs.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (v.artistInviteButtons[(size_t) i].isVisible(), i < c.artistRows) << c.what << " row " << i;

        // The sections follow one another from the band rule to the footer rule.
        const std::vector<std::pair<const char*, R>> sections { { "artists", column.artists }, { "takes", column.takes },
                                                                { "cloud sessions", column.links } };
        // The bottom of the last section seen, starting at the band rule. Empty sections are
        // skipped, because their position means nothing, and gaps between sections are allowed.
        int y = 105;
        for (const auto& [name, area] : sections)
            if (! area.isEmpty())
            {
                EXPECT_GE (area.getY(), y) << c.what << ": " << name << " overlaps the section above it";
                y = area.getBottom();
            }
        EXPECT_LE (y, 388) << c.what;

        std::vector<juce::String> rows, titles;
        bool hint = false;
        for (const auto& t : v.drawnTexts)
        {
            // Exactly one section must contain the whole text. Zero means that it sticks out of
            // its section, two that sections overlap.
            int inside = 0;
            for (const auto& [name, area] : sections)
                inside += area.contains (t.area) ? 1 : 0;
            EXPECT_EQ (inside, 1) << c.what << ": \"" << t.text << "\" at " << t.area.toString();
            if (! column.takes.contains (t.area))
                continue;
            // Texts in the takes section are told apart by how they begin, and take numbers by
            // their box, 36 wide. Another text given that width would be counted as a take row, so
            // a layout change may need a change here.
            if (t.text.startsWith ("One more step"))
                hint = true;
            else if (t.text.startsWith ("Takes"))
            {
                titles.push_back (t.text);
                // Measured in capitals, which are wider than the stored text, so a title that
                // passes is not cut off on screen.
                EXPECT_LE (paper::textWidth (titleFont, t.text.toUpperCase()), (float) t.area.getWidth()) << t.text;
            }
            else if (t.area.getWidth() == 36)
                rows.push_back (t.text);
        }
        EXPECT_EQ (rows, c.takeRows) << c.what;
        EXPECT_EQ (titles, c.takeTitles) << c.what;
        EXPECT_EQ (hint, c.hint) << c.what;

        // Every section drawn shows its title.
        const auto drew = [&] (const juce::String& text) {
            return std::any_of (v.drawnTexts.begin(), v.drawnTexts.end(), [&] (const auto& t) { return t.text == text; });
        };
        // An equality, so it fails both for a section without its title and for a title drawn
        // without its section.
        EXPECT_EQ (drew ("Your artists"), ! column.artists.isEmpty()) << c.what;
        EXPECT_EQ (drew ("Cloud sessions"), ! column.links.isEmpty()) << c.what;
        // The newest take is the last in the list, and whenever any take has a row its state must
        // be among the drawn texts. With no take rows there is nothing to look for.
        if (! c.takeRows.empty())
            EXPECT_TRUE (drew (v.getStatus().takes.back().ongoing ? "ARRIVING" : "SAVED")) << c.what;
    }
}

TEST (ProducerViewRightColumn, TheMoreArtistsMenuListsTheArtistsWithoutARow)
{
    PanelFixture f ([] (ProducerStatus& s) {
        s.artists = { artist (1, "Ann"), artist (2, "Bo"), artist (3, "Cy", 0, true) };
        s.links = { link (5, "AAAA1111"), link (6, "BBBB2222"), link (7, "CCCC3333") };
        // This one take matters: it takes room from the artists and leaves them one row, Ann's.
        // Without takes two rows would fit, and Bo would not be in the menu.
        s.takes = { take (1, 1, 4) };
    });
    std::vector<juce::String> items;
    // Held in a variable because the iterator refers to the menu while it walks through it.
    const auto menu = f.view->buildMoreArtistsMenu();
    // next() has to come before getItem(), as it moves to the first item too. Section headers are
    // left out, since they are not artists.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (! it.getItem().isSectionHeader)
            items.push_back (it.getItem().text);
    // Keeps the artists' order, and an artist already invited is marked in the text, after two
    // spaces.
    EXPECT_EQ (items, (std::vector<juce::String> { "Bo", "Cy  (invite sent)" }));
}

} // namespace

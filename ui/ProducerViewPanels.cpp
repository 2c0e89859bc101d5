// The view's right column: the artists panel, the takes section and the cloud sessions panel.
#include "ui/ProducerView.h"

#include "ui/ViewText.h"

#include <cmath>

namespace qw
{

using namespace viewtext;

// Paints the column from top to bottom in the areas that rightColumn() lays out. An empty
// rectangle means that the artists or cloud sessions panel is not shown. Here m is the view's
// middle, the column's left edge, and is passed on so that the painters share one origin.
void ProducerView::paintRightColumn (juce::Graphics& g)
{
    const int m = getWidth() / 2, w = getWidth();
    const auto column = rightColumn();
    if (! column.artists.isEmpty())
    {
        paintArtistsPanel (g, column.artists.getY(), column.artistRows, m);
        paper::drawRule (g, column.artists.getBottom(), m + 16, w - 16, paper::ink);
    }
    // The takes end 4 px above the cloud-sessions panel.
    paintTakes (g, column.takes.getY(), column.links.getY() - 4, m);
    // Even when this rectangle is empty and the panel is skipped, its top has already served as
    // the lower limit for the takes, so its y matters in both cases.
    if (! column.links.isEmpty())
        paintLinksPanel (g, column.links.getY(), m, column.links.getBottom());
}

// Records a text with its area and hands the area back, so a call can wrap the rectangle argument
// of a draw call and the recorded place cannot drift from the drawn one. The painters below append
// to drawnTexts and tooltipRegions without clearing them, unlike the hit areas.
juce::Rectangle<int> ProducerView::noted (const juce::String& text, juce::Rectangle<int> area)
{
    drawnTexts.push_back ({ area, text });
    return area;
}

namespace
{
// Shared by drawTag and the width measurements in paintTakes; a different font in either would
// make the fit test and the tooltip's width wrong.
juce::Font tagFont() { return paper::monoFont (10.0f, 1).withExtraKerningFactor (0.1f); }

// Draws in upper case, so a caller that measures a tag has to measure the upper-case text. What
// noted() records keeps the caller's spelling.
void drawTag (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Colour colour,
              juce::Justification justification)
{
    g.setColour (colour);
    g.setFont (tagFont());
    g.drawText (text.toUpperCase(), area, justification, false);
}
} // namespace

// The two strokes meet at (w - 25, rowTop + 16), the middle of a 32 px row. The 26 px click
// squares that the callers build from w - 38 and the row top plus 3 have the same centre, so move
// them together.
void ProducerView::drawCross (juce::Graphics& g, int rowTop)
{
    const auto w = (float) getWidth(), y = (float) rowTop;
    g.setColour (paper::inkMid);
    g.drawLine (w - 29.0f, y + 12.0f, w - 21.0f, y + 20.0f, 1.5f);
    g.drawLine (w - 21.0f, y + 12.0f, w - 29.0f, y + 20.0f, 1.5f);
}

// Rebuilds artistHitAreas from nothing on each paint, so that clicks match the rows just drawn.
// The caller's rows must not exceed status.artists.size(), as the list is indexed without a check.
void ProducerView::paintArtistsPanel (juce::Graphics& g, int top, int rows, int m)
{
    const int w = getWidth();
    artistHitAreas.clear();
    paper::drawLabel (g, "Your artists", noted ("Your artists", { m + 16, top + 12, 160, 16 }), paper::inkMid,
                      juce::Justification::centredLeft, 10.5f);
    // The left edge of the first invite button sets the text columns: names end at x - 110, and
    // the last-seen tag runs from x - 102 to x - 10. The "Invite sent" tag reaches on to w - 40,
    // just short of the cross's click area.
    const int x = artistInviteButtons[0].getX();
    for (int i = 0; i < rows; ++i)
    {
        const auto& a = status.artists[(size_t) i];
        // Rows are 32 px high and start at a fixed 137 in the view, not at an offset from top: row
        // 2 starts at 201.
        const int y = 137 + 32 * i;
        if (i > 0)
            paper::drawRule (g, y, m + 16, w - 16, paper::rule);
        paper::drawText (g, a.name, noted (a.name, { m + 16, y, x - m - 126, 32 }), paper::sansFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        if (a.invited)
            drawTag (g, "Invite sent", noted ("Invite sent", { x - 120, y, w - x + 80, 32 }), paper::accent,
                     juce::Justification::centredRight);
        else
        {
            // Zero and negative day counts both read "Today"; 1 reads "Yesterday" and 5 reads "5
            // days ago".
            const auto seen = a.daysSinceLast <= 0 ? juce::String ("Today")
                            : a.daysSinceLast == 1 ? juce::String ("Yesterday")
                                                   : juce::String (a.daysSinceLast) + " days ago";
            drawTag (g, seen, noted (seen, { x - 102, y, 92, 32 }), paper::inkMuted, juce::Justification::centredRight);
        }
        drawCross (g, y);
        const juce::Rectangle<int> cross (w - 38, y + 3, 26, 26);
        // Stores the artist's id and not the row, so a click still means the same artist if the
        // list changes order before the next paint.
        artistHitAreas.push_back ({ cross, a.id });
        tooltipRegions.push_back ({ cross, "Remove from your artists. They come back if they join one of your sessions." });
    }
}

// Here n is the section's top, limit the y that nothing may pass, and p the top of the next row.
// The rows to show are chosen first, by walking back from the newest take, and then drawn
// downwards from the oldest of them.
void ProducerView::paintTakes (juce::Graphics& g, int n, int limit, int m)
{
    const int w = getWidth();
    // Nothing of the takes runs into the cloud-sessions panel below them.
    juce::Graphics::ScopedSaveState clip (g);
    // jmax keeps the height from going negative when the limit lies above the section's top.
    g.reduceClipRegion (m + 1, n, w - m - 1, juce::jmax (0, limit - n));

    const auto& takes = status.takes;
    // The heading takes 32 px. The setup hint below it ends at n + 90, so with the hint the rows
    // start 8 px further down, at n + 98.
    int p = n + 32;
    if (status.dawLinkMissing)
        p = n + 98;

    // When not every take fits, the oldest give way: the rows are the newest that fit, with a
    // title row wherever the artist changes from one row to the next.
    size_t first = takes.size();
    // Example: p = 132, limit = 240 and takes by A, A, B. The newest needs 32, the next 60 with
    // B's title row, 92 so far; the oldest would reach 256, so first stays 1 and two rows are
    // drawn.
    for (int used = 0; first > 0; --first)
    {
        // The title row belongs to the newer take, takes[first], but is paid for when the older
        // one is added above it. Until then that newer take is the top row, whose artist the
        // section heading names.
        const bool titleRow = first < takes.size() && takes[first - 1].artist != takes[first].artist;
        const int need = 32 + (titleRow ? 28 : 0);
        if (p + used + need > limit)
            break;
        used += need;
    }

    // Names the artist of the top row. If no row fits, first equals the size, and jmin falls back
    // to the newest take instead of reading past the end; an empty list gives an empty name.
    const auto title = takesLabel (takes.empty() ? juce::String() : takes[juce::jmin (first, takes.size() - 1)].artist);
    paper::drawLabel (g, title, noted (title, { m + 16, n + 12, m - 32, 16 }), paper::inkMid,
                      juce::Justification::centredLeft, 10.5f);
    if (status.dawLinkMissing)
    {
        // The hint is left out altogether unless its full height, down to n + 90, fits above the
        // limit.
        if (n + 90 <= limit)
        {
            const auto hint = juce::String::fromUTF8 ("One more step: in Ableton, open Settings \xe2\x80\xba Link, Tempo & MIDI "
                                                      "and choose Quenwick as a Control Surface. Then takes land in your "
                                                      "Arrangement.");
            g.setColour (paper::accent);
            g.fillRect (m + 16, n + 36, 3, 50);
            g.setColour (paper::ink);
            g.setFont (paper::sansFont (12.5f, 0));
            g.drawFittedText (hint, noted (hint, { m + 28, n + 32, m - 44, 58 }), juce::Justification::centredLeft, 4);
        }
    }
    else if (takes.empty() && n + 72 <= limit)
    {
        // Drawn from n + 32 with a height of 40, which is where the 72 in the test above comes
        // from.
        const juce::String hint ("Takes drop onto your Arrangement on the bar they were recorded.");
        g.setColour (paper::inkMid);
        g.setFont (paper::sansFont (13.0f, 0));
        g.drawFittedText (hint, noted (hint, { m + 16, n + 32, m - 32, 40 }), juce::Justification::topLeft, 3);
    }

    const auto barsFont = paper::monoFont (13.0f, 1);
    // Every row from the first fits, as counted above.
    for (size_t i = first; i < takes.size(); ++i)
    {
        const auto& t = takes[i];
        if (i > first)
        {
            paper::drawRule (g, p, m + 16, w - 16, paper::rule);
            if (t.artist != takes[i - 1].artist)
            {
                const auto rowTitle = takesLabel (t.artist);
                paper::drawLabel (g, rowTitle, noted (rowTitle, { m + 16, p + 10, m - 32, 16 }), paper::inkMid,
                                  juce::Justification::centredLeft, 10.5f);
                // Must stay equal to the 28 counted for a title row in the fitting loop, as the 32
                // at the end of this loop must match the row height there; otherwise rows would
                // run past the limit.
                p += 28;
            }
        }
        const auto number = twoDigits (t.take);
        paper::drawText (g, number, noted (number, { m + 16, p, 36, 32 }), paper::monoFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        // Bars 5 to 8 read "bar 5 → 8" while the take is arriving and "bars 5–8" once it has
        // ended; a finished take within one bar reads "bar 5".
        const auto bars = t.ongoing ? "bar " + juce::String (t.firstBar) + juce::String::fromUTF8 (" \xe2\x86\x92 ") + juce::String (t.lastBar)
                        : t.lastBar == t.firstBar ? "bar " + juce::String (t.firstBar)
                                                  : "bars " + juce::String (t.firstBar) + juce::String::fromUTF8 ("\xe2\x80\x93") + juce::String (t.lastBar);
        paper::drawText (g, bars, noted (bars, { m + 52, p, 160, 32 }), barsFont, paper::ink, juce::Justification::centredLeft);
        if (! t.cutOutBars.empty())
        {
            // The bars text starts at m + 52, so adding 62 to its width leaves a 10 px gap before
            // the tag. The available width then ends at w - 94, 8 px before the state box.
            const int x = m + (int) std::ceil (paper::textWidth (barsFont, bars)) + 62;
            const int available = w - x - 94;
            juce::StringArray numbers;
            for (int bar : t.cutOutBars)
                numbers.add (juce::String (bar));
            auto text = "Cut " + numbers.joinIntoString (", ");
            // A list of bars too wide for the space shrinks to a count: "Cut 3, 7, 12" becomes "3
            // cuts". The tooltip below still lists the bars.
            if (paper::textWidth (tagFont(), text.toUpperCase()) > (float) available)
                text = juce::String ((int) t.cutOutBars.size()) + (t.cutOutBars.size() == 1 ? " cut" : " cuts");
            drawTag (g, text, noted (text, { x, p, available, 32 }), paper::accent, juce::Justification::centredLeft);
            // Covers the drawn text with 4 px to spare on either side, not the whole available
            // width, so the tooltip does not appear over empty space.
            tooltipRegions.push_back ({ { x - 4, p + 6, (int) std::ceil (paper::textWidth (tagFont(), text.toUpperCase())) + 8, 20 },
                                        "The artist's beat skipped at bar" + juce::String (t.cutOutBars.size() == 1 ? " " : "s ")
                                            + numbers.joinIntoString (", ") + ". Listen back to that part." });
        }
        // Ends at w - 16, in line with the rules, and its 16 px are centred in the 32 px row.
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
        // A take whose file could not be written in full never shows as saved.
        const juce::String state (t.ongoing ? "ARRIVING" : t.saved ? "SAVED" : "NOT SAVED");
        paper::drawText (g, state, noted (state, box), paper::monoFont (10.0f, 1), paper::ink, juce::Justification::centred);
        if (! t.ongoing && ! t.saved)
            tooltipRegions.push_back ({ box, "This take could not be written in full to the takes folder. "
                                             "Check the free space there." });
        p += 32;
    }
}

// Works down from top: rule, heading, an optional note, then either one line of explanation or the
// rows. Like the artists panel it rebuilds its hit areas on each paint.
void ProducerView::paintLinksPanel (juce::Graphics& g, int top, int m, int bottom)
{
    const int w = getWidth();
    linkHitAreas.clear();
    paper::drawRule (g, top, m + 16, w - 16, paper::ink);
    paper::drawLabel (g, "Cloud sessions", noted ("Cloud sessions", { m + 16, top + 10, 160, 16 }), paper::inkMid,
                      juce::Justification::centredLeft, 10.5f);
    int y = top + 28;
    if (status.cloudNote.isNotEmpty())
    {
        g.setColour (paper::accent);
        g.fillRect (m + 16, y + 2, 3, 28);
        g.setColour (paper::ink);
        g.setFont (paper::sansFont (11.5f, 0));
        g.drawFittedText (status.cloudNote, noted (status.cloudNote, { m + 26, y, m - 42, 32 }), juce::Justification::centredLeft, 2);
        // 32 px for the note and 2 px of space: rows start at top + 28 without a note and at top +
        // 62 with one.
        y += 34;
    }
    if (status.links.empty())
    {
        const juce::String empty ("For your artist to record to later.");
        paper::drawText (g, empty, noted (empty, { m + 16, y, m - 32, 18 }), paper::sansFont (12.0f, 0), paper::inkMid,
                         juce::Justification::centredLeft);
        return;
    }
    // At most three rows, and fewer if the panel is short. With top 400, a note and bottom 500,
    // the first row ends at 494 and the second would end at 526, so one is drawn.
    const int rows = juce::jmin ((int) status.links.size(), 3);
    for (int i = 0; i < rows; ++i)
    {
        const int r = y + 32 * i;
        if (r + 32 > bottom)
            break;
        const auto& link = status.links[(size_t) i];
        if (i > 0)
            paper::drawRule (g, r, m + 16, w - 16, paper::rule);
        const auto code = formatSessionCode (link.code);
        paper::drawText (g, code, noted (code, { m + 16, r, 96, 32 }), paper::monoFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        const juce::Rectangle<int> codeArea (m + 12, r + 4, 100, 24);
        // A row has two click areas with the same link id; the flag tells them apart, false for
        // the code to copy and true for the cross that closes.
        linkHitAreas.push_back ({ codeArea, link.id, false });
        tooltipRegions.push_back ({ codeArea, "Click to copy. Your artist types it into Quenwick Artist." });
        // New takes win over the total: 2 new out of 5 reads "2 new", in the accent colour.
        // Without new ones the total is shown.
        const auto takesText = link.newTakes >= 1  ? juce::String (link.newTakes) + " new"
                             : link.takeCount == 0 ? juce::String ("No takes")
                                                   : juce::String (link.takeCount) + (link.takeCount == 1 ? " take" : " takes");
        drawTag (g, takesText, noted (takesText, { m + 116, r, 90, 32 }), link.newTakes >= 1 ? paper::accent : paper::inkMid,
                 juce::Justification::centredLeft);
        const auto days = juce::String (link.daysLeft) + (link.daysLeft == 1 ? " day" : " days");
        // Ends at w - 44, which leaves 6 px before the cross's click area.
        drawTag (g, days, noted (days, { w - 110, r, 66, 32 }), paper::inkMuted, juce::Justification::centredRight);
        drawCross (g, r);
        const juce::Rectangle<int> cross (w - 38, r + 3, 26, 26);
        linkHitAreas.push_back ({ cross, link.id, true });
        tooltipRegions.push_back ({ cross, "Close this cloud session: its code stops working. Takes already here stay." });
    }
}

} // namespace qw

/*
 * Draws the right half of the producer view from top to bottom: artists, takes, cloud sessions.
 * paintRightColumn fixes the order, because the artists panel returns the y where the takes begin
 * and the view's linksPanelTop gives the y where they must end. While drawing, the panels record
 * the crosses, codes and tooltips in the view's lists, which its mouse and tooltip handling read
 * until the next paint. The row positions used here are also assumed by the view's button layout,
 * so the two have to change together.
 */
#include "ui/ProducerPanels.h"

#include "ui/Paper.h"
#include "ui/ProducerView.h"

#include <cmath>

namespace qw
{

namespace
{

// The symbols are spelled as UTF-8 bytes and go through fromUTF8, because juce::String's plain
// char constructor expects ASCII.
const juce::String ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");
const juce::String middleDot = juce::String::fromUTF8 ("\xc2\xb7");
const juce::String arrow = juce::String::fromUTF8 ("\xe2\x86\x92");
const juce::String enDash = juce::String::fromUTF8 ("\xe2\x80\x93");

const char* const removeArtistTip = "Remove from your artists. They come back if they join one of your sessions.";
const char* const copyCodeTip = "Click to copy. Your artist types it into Quenwick Artist.";
const char* const closeLinkTip = "Close this cloud session: its code stops working. Takes already here stay.";

// Used both to draw capitals and to measure them in paintTakes; a different font or spacing in
// either place would make the fit test wrong.
juce::Font smallCaps (float height) { return paper::monoFont (height, 1).withExtraKerningFactor (0.1f); }

// Rounds up, so that a box of this width is never narrower than the text.
int ceilWidth (const juce::Font& font, const juce::String& text)
{
    return (int) std::ceil (paper::textWidth (font, text));
}

/** Small upper-cased text, as the rows' counters and states are drawn. */
void drawCaps (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Colour colour,
               juce::Justification justification)
{
    g.setColour (colour);
    g.setFont (smallCaps (10.0f));
    g.drawText (text.toUpperCase(), area, justification, false);
}

// An 8 pixel cross centred at width - 25 and rowTop + 16, the middle of a 32 pixel row. The
// callers' 26 pixel click area, from width - 38 and rowTop + 3, has the same centre.
void drawCross (juce::Graphics& g, int width, int rowTop)
{
    g.setColour (paper::inkMid);
    const auto x1 = (float) (width - 29), x2 = (float) (width - 21);
    const auto y1 = (float) (rowTop + 12), y2 = (float) (rowTop + 20);
    g.drawLine (x1, y1, x2, y2, 1.5f);
    g.drawLine (x2, y1, x1, y2, 1.5f);
}

juce::String joined (const std::vector<int>& bars)
{
    juce::StringArray parts;
    for (int b : bars)
        parts.add (juce::String (b));
    return parts.joinIntoString (", ");
}

juce::String plural (int n, const char* word) { return juce::String (n) + " " + word + (n == 1 ? "" : "s"); }

} // namespace

juce::String shortenedName (const juce::String& name, int maxChars)
{
    if (name.length() <= maxChars)
        return name;
    // One character is reserved for the ellipsis: with maxChars 20, a 25 character name keeps its
    // first 19. The jmax keeps the length from going negative.
    return name.substring (0, juce::jmax (0, maxChars - 1)).trimEnd() + ellipsis;
}

juce::String takesLabel (const juce::String& artistName)
{
    if (artistName.isEmpty())
        return "Takes";
    return "Takes " + middleDot + " " + shortenedName (artistName, 24);
}

namespace panels
{

// Account state 2 is the one in which the invite band shows a session code. Once an artist is
// connected, the panel gives its space to the takes.
bool artistsPanelShown (const ProducerStatus& s)
{
    return s.accountState == 2 && ! s.artistConnected && ! s.artists.empty();
}

// Without a connected artist the panel shows even when empty, with a hint in place of rows; with
// one, only if there are links. linksPanelTop in the view tests the same condition in reverse, and
// the two must agree or the takes would overlap the panel or leave a gap.
bool linksPanelShown (const ProducerStatus& s)
{
    return s.accountState == 2 && (! s.artistConnected || ! s.links.empty());
}

juce::String barsText (const TakeEntry& t)
{
    // Tested first, so a take still arriving in its first bar reads as a range, bar 5 with an
    // arrow to 5, and not as a finished one-bar take.
    if (t.ongoing)
        return "bar " + juce::String (t.firstBar) + " " + arrow + " " + juce::String (t.lastBar);
    if (t.lastBar == t.firstBar)
        return "bar " + juce::String (t.firstBar);
    return "bars " + juce::String (t.firstBar) + enDash + juce::String (t.lastBar);
}

// Expects at least one cut bar, which paintTakes checks before calling. Bars 7 and 9 give "bars 7,
// 9"; bar 7 alone gives "bar 7".
juce::String cutOutsTooltip (const TakeEntry& t)
{
    return juce::String ("The artist's beat skipped at bar") + (t.cutOutBars.size() == 1 ? " " : "s ")
           + joined (t.cutOutBars) + ". Listen back to that part.";
}

juce::String lastSeenText (int days)
{
    // A negative count also reads as today.
    if (days <= 0)
        return "Today";
    if (days == 1)
        return "Yesterday";
    return juce::String (days) + " days ago";
}

juce::String linkTakesText (const ProducerStatus::LinkSummary& link)
{
    // New takes win over the total: 2 new out of 5 gives "2 new", and the total of 5 appears only
    // when nothing is new.
    if (link.newTakes >= 1)
        return juce::String (link.newTakes) + " new";
    if (link.takeCount == 0)
        return "No takes";
    return plural (link.takeCount, "take");
}

//==============================================================================
int paintArtistsPanel (juce::Graphics& g, ProducerView& view, int top, int left)
{
    const auto& s = view.getStatus();
    const int w = view.getWidth();
    // Rebuilt on each call, so crosses from an earlier list of artists don't stay clickable. The
    // tooltip list is shared by the panels, so it is cleared once in the view's paint instead.
    view.artistHitAreas.clear();
    paper::drawLabel (g, "Your artists", { left + 16, top + 12, 160, 16 }, paper::inkMid,
                      juce::Justification::centredLeft, 10.5f);

    const int rows = juce::jmin ((int) s.artists.size(), 3);
    // The name and state columns are measured back from the first invite button. The buttons share
    // one text and so one width, which makes the first stand for all three.
    const int x = view.artistInviteButtons[0].getX();
    for (int i = 0; i < rows; ++i)
    {
        const auto& a = s.artists[(size_t) i];
        // With top at 105 the rows start at 137, 169 and 201. layoutArtistButtons puts its 18
        // pixel buttons at 144 + 32 * i, 7 pixels into these rows, so moving the panel means
        // moving the buttons too.
        const int y = top + 32 + 32 * i;
        if (i > 0)
            paper::drawRule (g, y, left + 16, w - 16, paper::rule);
        paper::drawText (g, a.name, { left + 16, y, x - left - 126, 32 }, paper::sansFont (13.0f, 2), paper::ink,
                         juce::Justification::centredLeft);
        // An invited artist's button is hidden, so the text may run over its place up to w - 40,
        // just short of the cross's click area. Otherwise the last-seen text stops 10 pixels left
        // of the button.
        if (a.invited)
            drawCaps (g, "Invite sent", { x - 120, y, w - x + 80, 32 }, paper::accent, juce::Justification::centredRight);
        else
            drawCaps (g, lastSeenText (a.daysSinceLast), { x - 102, y, 92, 32 }, paper::inkMuted,
                      juce::Justification::centredRight);
        drawCross (g, w, y);
        const juce::Rectangle<int> cross (w - 38, y + 3, 26, 26);
        view.artistHitAreas.push_back ({ cross, a.id });
        view.tooltipRegions.push_back ({ cross, removeArtistTip });
    }
    return top + 36 + 32 * rows;
}

void paintTakes (juce::Graphics& g, ProducerView& view, int top, int left, int limit)
{
    const auto& s = view.getStatus();
    const int w = view.getWidth();
    const int width = w - left;
    paper::drawLabel (g, takesLabel (s.takes.empty() ? juce::String() : s.takes.front().artist),
                      { left + 16, top + 12, width - 32, 16 }, paper::inkMid, juce::Justification::centredLeft, 10.5f);
    // From here on p is the top of the next thing to draw.
    int p = top + 32;

    // A hint is drawn whole or not at all: never under the cloud panel.
    if (s.dawLinkMissing)
    {
        if (top + 90 <= limit)
        {
            g.setColour (paper::accent);
            g.fillRect (left + 16, top + 36, 3, 50);
            g.setColour (paper::ink);
            g.setFont (paper::sansFont (12.5f, 0));
            g.drawFittedText (juce::String::fromUTF8 ("One more step: in Ableton, open Settings \xe2\x80\xba Link, Tempo & MIDI "
                                                      "and choose Quenwick as a Control Surface. Then takes land in your "
                                                      "Arrangement."),
                              { left + 28, top + 32, width - 44, 58 }, juce::Justification::centredLeft, 4);
        }
        // p moves down even when the hint didn't fit. Then p + 32 is beyond the limit as well, so
        // no take row is drawn in the hint's place.
        p = top + 98;
    }
    else if (s.takes.empty() && top + 72 <= limit)
    {
        g.setColour (paper::inkMid);
        g.setFont (paper::sansFont (13.0f, 0));
        g.drawFittedText ("Takes drop onto your Arrangement on the bar they were recorded.",
                          { left + 16, top + 32, width - 32, 40 }, juce::Justification::topLeft, 3);
    }

    const auto monoMedium = paper::monoFont (13.0f, 1);
    const auto cutFont = smallCaps (10.0f);
    // A row is drawn only if all of its 32 pixels fit above the limit; later takes are left out.
    for (size_t i = 0; i < s.takes.size() && p + 32 <= limit; ++i)
    {
        const auto& t = s.takes[i];
        if (i > 0)
        {
            if (t.artist != s.takes[i - 1].artist)
            {
                // A change of artist needs 28 pixels of heading plus a 32 pixel row. Stopping here
                // avoids a heading with no take beneath it.
                if (p + 60 > limit)
                    break;
                paper::drawRule (g, p, left + 16, w - 16, paper::rule);
                paper::drawLabel (g, takesLabel (t.artist), { left + 16, p + 10, width - 32, 16 }, paper::inkMid,
                                  juce::Justification::centredLeft, 10.5f);
                p += 28;
            }
            else
                paper::drawRule (g, p, left + 16, w - 16, paper::rule);
        }
        paper::drawText (g, juce::String (t.take).paddedLeft ('0', 2), { left + 16, p, 36, 32 },
                         paper::monoFont (13.0f, 2), paper::ink, juce::Justification::centredLeft);
        const auto bars = barsText (t);
        paper::drawText (g, bars, { left + 52, p, 160, 32 }, monoMedium, paper::ink, juce::Justification::centredLeft);

        if (! t.cutOutBars.empty())
        {
            // The bars text starts at left + 52, so the cut note begins 10 pixels after its end
            // and may run to w - 94, 8 pixels before the state box.
            const int x = left + ceilWidth (monoMedium, bars) + 62;
            const int available = w - x - 94;
            // Upper-cased before measuring, since capitals are wider and drawCaps draws them. If
            // the list of bars doesn't fit, the note becomes a count such as "3 CUTS" and the
            // tooltip still names every bar.
            auto text = ("Cut " + joined (t.cutOutBars)).toUpperCase();
            if (paper::textWidth (cutFont, text) > (float) available)
                text = plural ((int) t.cutOutBars.size(), "cut").toUpperCase();
            drawCaps (g, text, { x, p, available, 32 }, paper::accent, juce::Justification::centredLeft);
            view.tooltipRegions.push_back ({ { x - 4, p + 6, ceilWidth (cutFont, text) + 8, 20 }, cutOutsTooltip (t) });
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

// The heights used here (28 for the title, 34 for a note, 32 per row or 22 for the empty hint) are
// the ones linksPanelTop adds up to place the panel.
void paintLinksPanel (juce::Graphics& g, ProducerView& view, int top, int left, int bottom)
{
    const auto& s = view.getStatus();
    const int w = view.getWidth();
    const int width = w - left;
    view.linkHitAreas.clear();
    paper::drawRule (g, top, left + 16, w - 16, paper::ink);
    paper::drawLabel (g, "Cloud sessions", { left + 16, top + 10, 160, 16 }, paper::inkMid,
                      juce::Justification::centredLeft, 10.5f);
    int y = top + 28;

    if (s.cloudNote.isNotEmpty())
    {
        g.setColour (paper::accent);
        g.fillRect (left + 16, y + 2, 3, 28);
        g.setColour (paper::ink);
        g.setFont (paper::sansFont (11.5f, 0));
        g.drawFittedText (s.cloudNote, { left + 26, y, width - 42, 32 }, juce::Justification::centredLeft, 2);
        y += 34;
    }

    if (s.links.empty())
    {
        paper::drawText (g, "For your artist to record to later.", { left + 16, y, width - 32, 18 },
                         paper::sansFont (12.0f, 0), paper::inkMid, juce::Justification::centredLeft);
        return;
    }

    // Three rows at most, the same cap linksPanelTop uses when it reserves the height.
    const int rows = juce::jmin ((int) s.links.size(), 3);
    for (int i = 0; i < rows; ++i)
    {
        const auto& link = s.links[(size_t) i];
        const int r = y + 32 * i;
        if (r + 32 > bottom)
            break;
        if (i > 0)
            paper::drawRule (g, r, left + 16, w - 16, paper::rule);

        paper::drawText (g, formatSessionCode (link.code), { left + 16, r, 96, 32 }, paper::monoFont (13.0f, 2),
                         paper::ink, juce::Justification::centredLeft);
        const juce::Rectangle<int> code (left + 12, r + 4, 100, 24);
        // The flag tells mouseUp what a click means: false copies the code, true asks to close the
        // session.
        view.linkHitAreas.push_back ({ code, link.id, false });
        view.tooltipRegions.push_back ({ code, copyCodeTip });

        drawCaps (g, linkTakesText (link), { left + 116, r, 90, 32 }, link.newTakes >= 1 ? paper::accent : paper::inkMid,
                  juce::Justification::centredLeft);
        drawCaps (g, plural (link.daysLeft, "day"), { w - 110, r, 66, 32 }, paper::inkMuted,
                  juce::Justification::centredRight);

        drawCross (g, w, r);
        const juce::Rectangle<int> cross (w - 38, r + 3, 26, 26);
        view.linkHitAreas.push_back ({ cross, link.id, true });
        view.tooltipRegions.push_back ({ cross, closeLinkTip });
    }
}

} // namespace panels

//==============================================================================
void ProducerView::paintRightColumn (juce::Graphics& g)
{
    // For example, at height 420 with three artists, one link and no note, the artists panel ends
    // at 237 and the links panel starts at 318. The takes get a limit of 314, which leaves room
    // for the title and one row, from 269 to 301.
    const int half = getWidth() / 2;
    int n = 105;
    if (panels::artistsPanelShown (status))
    {
        n = panels::paintArtistsPanel (g, *this, 105, half);
        paper::drawRule (g, n, half + 16, getWidth() - 16, paper::ink);
    }

    const int linksTop = linksPanelTop();
    {
        // Nothing of the takes runs into the cloud panel below them.
        juce::Graphics::ScopedSaveState clip (g);
        // The clip starts one pixel right of the middle to spare the column divider. The jmax
        // gives an empty clip if the artists panel reaches below the top of the links panel. The
        // enclosing braces restore the full area before the links are drawn.
        g.reduceClipRegion (half + 1, n, getWidth() - half - 1, juce::jmax (0, linksTop - n));
        panels::paintTakes (g, *this, n, half, linksTop - 4);
    }

    if (panels::linksPanelShown (status))
        panels::paintLinksPanel (g, *this, linksTop, half, getHeight() - 32);
}

} // namespace qw

// The paper look: embedded faces, button variants and states as probed pixels, tooltips, bars.
#include "ui/Paper.h"

#include <gtest/gtest.h>

namespace
{

using namespace qw;

// Alpha is not compared, which suits the opaque RGB images probed here. The default tolerance of 2
// steps per 8-bit channel absorbs rounding from blending; the channel values promote to int before
// subtracting, so a negative difference is handled by the abs.
bool near (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

// The image starts out filled with the paper colour, so a probe that reads the background means
// nothing visible was drawn there. The software image type keeps the pixels in memory on every
// platform, where getPixelAt can read them.
juce::Image blank (int w, int h)
{
    juce::Image image (juce::Image::RGB, w, h, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (paper::background);
    return image;
}

TEST (PaperFaces, EveryFaceIsEmbeddedWithItsFamilyAndStyle)
{
    // This reference keeps the set alive to the end of the test, so the pointer comparisons at the
    // bottom are against the same faces the fonts use.
    auto faces = paper::Faces::get();
    struct Case { juce::Typeface::Ptr face; const char* family; const char* style; };
    const Case cases[] = {
        { faces->sans[0], "IBM Plex Sans", "Regular" },  { faces->sans[1], "IBM Plex Sans", "Medium" },
        { faces->sans[2], "IBM Plex Sans", "SemiBold" }, { faces->sans[3], "IBM Plex Sans", "Bold" },
        { faces->mono[0], "IBM Plex Mono", "Regular" },  { faces->mono[1], "IBM Plex Mono", "Medium" },
        { faces->mono[2], "IBM Plex Mono", "SemiBold" },
    };
    for (const auto& c : cases)
    {
        // A missing face ends the test here, before the next lines dereference it.
        ASSERT_NE (c.face, nullptr) << c.family << " " << c.style;
        EXPECT_TRUE (c.face->getName().startsWith (c.family)) << c.face->getName();
        // The weight may be reported as the style or as the end of the family name, so a face
        // named "IBM Plex Sans Medium" passes whatever its style says.
        EXPECT_TRUE (c.face->getStyle() == c.style || c.face->getName().endsWith (c.style))
            << c.face->getName() << " / " << c.face->getStyle();
    }
    // Mono stops at SemiBold; the fonts carry the set's own typefaces.
    EXPECT_EQ (paper::monoFont (12.0f, 3).getTypefacePtr(), faces->mono[2]);
    EXPECT_EQ (paper::monoFont (12.0f, 0).getTypefacePtr(), faces->mono[0]);
    EXPECT_EQ (paper::sansFont (13.0f, 2).getTypefacePtr(), faces->sans[2]);
}

TEST (PaperFaces, OneSetIsSharedWhileHeldAndRebuiltAfter)
{
    // A weak pointer watches the set without owning it. Once both looks are destroyed at the end
    // of the inner scope it must have expired, which holds only if nothing else, such as a static,
    // still owns the faces.
    std::weak_ptr<paper::Faces> first;
    {
        paper::LookAndFeel a, b;
        EXPECT_EQ (a.faces, b.faces);
        first = a.faces;
        // The framework's default font is Plex Sans Regular.
        EXPECT_EQ (a.getTypefaceForFont (juce::Font (12.0f)), a.faces->sans[0]);
    }
    EXPECT_TRUE (first.expired());
}

TEST (PaperLook, ButtonVariantsAndStatesDrawTheirFillAndOutline)
{
    paper::LookAndFeel laf;
    // Translucent expected colours are blended over the paper first, because the image holds the
    // opaque result. For example 0x0D111111 has alpha 13 of 255, so it darkens the paper by only
    // about 5 percent.
    const auto over = [] (juce::Colour c) { return paper::background.overlaidWith (c); };
    struct Case { const char* what; int variant; bool enabled, highlighted, down; juce::Colour fill, outline; };
    // Variant -1 stands for a button that was never given one and must look like plain. Where both
    // highlighted and down are set, the pressed colours win. The link row expects paper for both
    // probes, as a link has neither fill nor outline.
    const Case cases[] = {
        { "no property", -1, true, false, false, paper::background, paper::ink },
        { "plain", 0, true, false, false, paper::background, paper::ink },
        { "plain hovered", 0, true, true, false, over (juce::Colour (0x0D111111)), paper::ink },
        { "plain pressed", 0, true, false, true, over (juce::Colour (0x1F111111)), paper::ink },
        { "plain disabled", 0, false, false, false, paper::background, over (juce::Colour (0x99A3A39C)) },
        { "solid", 1, true, false, false, paper::ink, paper::ink },
        { "solid pressed", 1, true, false, true, juce::Colour (0xFF0E0E0E), paper::ink },
        { "solid hovered", 1, true, true, false, juce::Colour (0xFF222222), paper::ink },
        { "solid down wins", 1, true, true, true, juce::Colour (0xFF0E0E0E), paper::ink },
        { "solid disabled", 1, false, false, false, paper::rule, paper::rule.overlaidWith (juce::Colour (0x99A3A39C)) },
        { "accent", 2, true, false, false, paper::accent, paper::inkOnAccent },
        { "accent pressed", 2, true, false, true, juce::Colour (0xFFDD4400), paper::inkOnAccent },
        { "accent hovered", 2, true, true, false, juce::Colour (0xFFFF5C12), paper::inkOnAccent },
        { "inverse", 3, true, false, false, paper::inkOnAccent, paper::inkOnAccent },
        { "onDark", 4, true, false, false, paper::background, paper::background },
        { "onAccent", 7, true, false, false, paper::background, paper::inkOnAccent },
        { "link pressed", 6, true, true, true, paper::background, paper::background },
    };
    for (const auto& c : cases)
    {
        // Each case needs a new button: a variant set by an earlier case would otherwise remain
        // and spoil a case that sets none.
        juce::TextButton button;
        button.setSize (80, 30);
        button.setEnabled (c.enabled);
        if (c.variant >= 0)
            paper::setVariant (button, c.variant);
        auto image = blank (80, 30);
        juce::Graphics g (image);
        // Red is passed as the button's background colour and appears in no expected value, so a
        // look that used this argument instead of the variant would fail.
        laf.drawButtonBackground (g, button, juce::Colours::red, c.highlighted, c.down);
        // The fill is probed near the top centre, inside the outline; the outline is probed at
        // mid-height in the first and last columns, 0 and 79 of 80.
        EXPECT_TRUE (near (image.getPixelAt (40, 4), c.fill)) << c.what << " fill " << image.getPixelAt (40, 4).toString();
        EXPECT_TRUE (near (image.getPixelAt (0, 15), c.outline)) << c.what << " outline " << image.getPixelAt (0, 15).toString();
        EXPECT_TRUE (near (image.getPixelAt (79, 15), c.outline)) << c.what << " right outline";
    }
}

TEST (PaperLook, TextColoursFollowVariantStateAndTheLinksOwnColour)
{
    juce::TextButton button;
    // The colours are looked up afresh at each call, so the lambda follows later changes to the
    // button's variant, toggle, colour and enabled state.
    const auto textOf = [&] { return paper::LookAndFeel::coloursFor (button, false, false).text; };
    struct Case { int variant; bool toggled; juce::Colour text; };
    const Case cases[] = { { 0, false, paper::ink }, { 1, false, paper::background }, { 2, false, paper::inkOnAccent },
                           { 3, false, paper::accent }, { 4, false, paper::background }, { 5, false, paper::ink },
                           { 5, true, paper::background }, { 6, false, paper::ink }, { 7, false, paper::inkOnAccent } };
    for (const auto& c : cases)
    {
        paper::setVariant (button, c.variant);
        button.setToggleState (c.toggled, juce::dontSendNotification);
        EXPECT_EQ (textOf(), c.text) << "variant " << c.variant;
    }
    // The last case left the toggle off, so the "off" text colour is the one that applies. A
    // link's own colour replaces ink, and being disabled overrides even that.
    paper::setVariant (button, paper::ButtonVariant::link);
    button.setColour (juce::TextButton::textColourOffId, paper::accent);
    EXPECT_EQ (textOf(), paper::accent);
    button.setEnabled (false);
    EXPECT_EQ (textOf(), paper::disabled);
}

/** The text of a link button `width` px wide, drawn on a blank image `imageWidth` px wide. */
juce::Image drawnLink (const juce::String& text, int width, int imageWidth)
{
    paper::LookAndFeel laf;
    juce::TextButton button (text);
    paper::setVariant (button, paper::ButtonVariant::link);
    button.setSize (width, 18);
    // The image may be wider than the button, which leaves columns where a caller can detect
    // drawing past the button's edge.
    auto image = blank (imageWidth, 18);
    {
        juce::Graphics g (image);
        laf.drawButtonText (g, button, false, false);
    }
    return image;
}

TEST (PaperLook, LinkUnderlineIsNeverWiderThanItsButton)
{
    const auto image = drawnLink ("A very long link text that will not fit", 60, 70);
    // In a button 18 px high this is row 16, where the underline runs. Column 59 is the button's
    // last; column 65 lies beyond it but still inside the 70 px image.
    const int y = 18 / 2 + 7;
    EXPECT_TRUE (near (image.getPixelAt (59, y), paper::ink));
    EXPECT_TRUE (near (image.getPixelAt (65, y), paper::background));
}

TEST (PaperLook, LinkTextTooLongForItsButtonEndsInAnEllipsis)
{
    const auto image = drawnLink ("Scarlett 18i20 USB Multichannel Interface", 120, 120);
    // The rows that hold ink in the text's last 12 px (above the underline): letters would span
    // their cap height, the dots of an ellipsis only their own few rows.
    const auto inkRowsIn = [&] (int x1, int x2) {
        // With no ink found these starting values give -1 - 18 + 1 = -18, so an empty range yields
        // a negative count, which the search below treats as no ink. Rows 0 to 15 are scanned,
        // stopping short of the underline in row 16.
        int top = 18, bottom = -1;
        for (int y = 0; y < 18 / 2 + 7; ++y)
            for (int x = x1; x < x2; ++x)
                if (image.getPixelAt (x, y).getBrightness() < 0.6f)
                {
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }
        return bottom - top + 1;
    };
    // Walks left from the last column to the rightmost one with ink, so the ellipsis is found
    // wherever the shortened text happens to end.
    int right = 119;
    while (right > 0 && inkRowsIn (right, right + 1) <= 0)
        --right;
    EXPECT_GE (inkRowsIn (0, 12), 6) << "letters at the start";
    EXPECT_LE (inkRowsIn (right - 11, right + 1), 3) << "an ellipsis at the end";
}

TEST (PaperLook, ToggleBoxesAreFilledWithATickOrOutlined)
{
    paper::LookAndFeel laf;
    juce::ToggleButton toggle;
    toggle.setSize (24, 24);
    for (bool on : { true, false })
    {
        toggle.setToggleState (on, juce::dontSendNotification);
        // Each state is drawn on a new blank image, so the tick and fill of the first pass cannot
        // show through in the second.
        auto image = blank (24, 24);
        {
            juce::Graphics g (image);
            laf.drawToggleButton (g, toggle, false, false);
        }
        // (6, 7) is inside the 14-px box away from the tick; (5, 12) is on its left edge.
        EXPECT_TRUE (near (image.getPixelAt (7, 7), on ? paper::ink : paper::background, 8)) << on;
        EXPECT_LT (image.getPixelAt (5, 12).getBrightness(), 0.5f) << on;
        // The corner outside the box must stay paper in both states.
        EXPECT_TRUE (near (image.getPixelAt (2, 2), paper::background)) << on;
    }
}

TEST (PaperLook, TooltipsStayInsideTheAreaAndWrapWhenTooWide)
{
    paper::LookAndFeel laf;
    const juce::Rectangle<int> area (0, 0, 600, 420);
    // Centred on or right of x = 590 the tip would cross the edge, so it is shifted to end at 600.
    // It sits 18 px below the pointer, at 20 + 18 = 38, and one line makes it 24 px high.
    const auto nearRight = laf.getTooltipBounds ("Session hours left", { 590, 20 }, area);
    EXPECT_EQ (nearRight.getRight(), 600);
    EXPECT_EQ (nearRight.getHeight(), 24);
    EXPECT_EQ (nearRight.getY(), 38);

    const auto longTip = juce::String::repeatedString ("Send the beat for your artist to record to later. ", 3);
    const auto wide = laf.getTooltipBounds (longTip, { 300, 100 }, area);
    EXPECT_EQ (wide.getWidth(), 600);
    EXPECT_GT (wide.getHeight(), 24) << "a tip wider than the view wraps instead of being cut";
    // The upper limit allows two more lines of 14 px, 52 px in all.
    EXPECT_LE (wide.getHeight(), 24 + 2 * 14);

    // Every word is drawn: the last line's text reaches the image.
    juce::Image image (juce::Image::RGB, wide.getWidth(), wide.getHeight(), true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        laf.drawTooltip (g, longTip, wide.getWidth(), wide.getHeight());
    }
    // Both lines are drawn: light text pixels above and below the middle.
    const auto lightIn = [&] (int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                    return true;
        return false;
    };
    // Two rows on each side of the middle are left out, so strokes close to it do not count for
    // either half.
    EXPECT_TRUE (lightIn (0, image.getHeight() / 2 - 2));
    EXPECT_TRUE (lightIn (image.getHeight() / 2 + 2, image.getHeight()));

    // The area is lower than a one-line tip, so the height is cut from 24 to 20 instead of running
    // outside.
    const auto low = laf.getTooltipBounds ("Tip", { 10, 0 }, { 0, 0, 600, 20 });
    EXPECT_EQ (low.getHeight(), 20);
}

TEST (PaperLook, LevelBarClampsItsLevel)
{
    // On a bar 100 px wide, level 0.5 fills up to x = 50, so column 10 shows ink and column 90 the
    // track. Levels below 0 must look empty and levels above 1 full.
    struct Case { float level; juce::Colour at10, at90; };
    const Case cases[] = { { -0.5f, paper::meterTrack, paper::meterTrack },
                           { 0.5f, paper::ink, paper::meterTrack },
                           { 3.0f, paper::ink, paper::ink } };
    for (const auto& c : cases)
    {
        auto image = blank (100, 6);
        {
            juce::Graphics g (image);
            paper::drawLevelBar (g, { 0.0f, 0.0f, 100.0f, 6.0f }, c.level, paper::ink, paper::meterTrack);
        }
        EXPECT_TRUE (near (image.getPixelAt (10, 3), c.at10)) << c.level;
        EXPECT_TRUE (near (image.getPixelAt (90, 3), c.at90)) << c.level;
    }
}

TEST (PaperLook, WordmarkFillsItsHeightAndReturnsItsRightEdge)
{
    auto image = blank (240, 40);
    float right = 0.0f;
    {
        juce::Graphics g (image);
        // The height decides the size, not the 200 px width: 25 * 2313 / 804 is about 71.9, so the
        // returned edge is near 87.9.
        right = paper::drawWordmark (g, { 16.0f, 9.0f, 200.0f, 25.0f }, paper::ink, true);
    }
    // The letters' bounds are about 2.88 times as wide as high.
    EXPECT_NEAR (right, 16.0f + 25.0f * (2296.0f + 17.0f) / (768.0f + 36.0f), 0.5f);
    int inked = 0;
    for (int x = 16; x < (int) right; ++x)
        for (int y = 9; y < 34; ++y)
            inked += image.getPixelAt (x, y).getBrightness() < 0.3f ? 1 : 0;
    EXPECT_GT (inked, 200);
    // Three pixels past the returned edge leaves room for antialiasing; from there on a caller may
    // place other content, so the column must be bare over the full height.
    for (int y = 9; y < 34; ++y)
        EXPECT_TRUE (near (image.getPixelAt ((int) right + 3, y), paper::background)) << y;
}

} // namespace

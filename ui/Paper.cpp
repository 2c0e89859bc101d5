/*
 * Draws the interface in flat ink on a plain background: fonts, button variants, standard JUCE
 * controls, tooltips and a few free drawing helpers. The fonts come from one set of embedded
 * typefaces, shared through Faces::get() and kept alive by whoever holds the returned pointer, as
 * each LookAndFeel does. A button's style travels as a property on the component: setVariant()
 * stores it, and coloursFor() and the button drawing methods read it back at paint time. Tooltips
 * are measured and painted by separate methods that must agree on font, margins and wrapping.
 */
#include "ui/Paper.h"

#include "QuenwickResources.h"

#include <cmath>
#include <mutex>

namespace qw::paper
{

namespace
{

juce::Typeface::Ptr faceFrom (const char* data, int size)
{
    return juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
}

juce::Font fontFrom (const juce::Typeface::Ptr& face, float height)
{
    return juce::Font (face).withHeight (height);
}

// Both outlines are used in the same coordinate space, so drawWordmark() can place them with a
// single transform.
struct WordmarkPaths
{
    WordmarkPaths()
    {
        letters = juce::Drawable::parseSVGPath (juce::String::fromUTF8 (QuenwickResources::wordmark_svgpath,
                                                                        QuenwickResources::wordmark_svgpathSize));
        swoosh = juce::Drawable::parseSVGPath ("M52 160C793 90 1602 70 2389 130");
    }

    juce::Path letters, swoosh;
};

const WordmarkPaths& wordmarkPaths()
{
    // The SVG text is parsed on the first call only. Initialising a function-local static is
    // thread-safe in C++, and later paints reuse the same paths.
    static const WordmarkPaths paths;
    return paths;
}

juce::Colour withAlpha (juce::Colour c, float alpha) { return c.withAlpha (alpha); }

} // namespace

Faces::Faces()
{
    using namespace QuenwickResources;
    // The position in the array is the weight that sansFont() takes: 0 regular, 1 medium, 2
    // semi-bold, 3 bold. Reordering the entries would change fonts throughout the interface.
    sans = { faceFrom (IBMPlexSansRegular_ttf, IBMPlexSansRegular_ttfSize),
             faceFrom (IBMPlexSansMedium_ttf, IBMPlexSansMedium_ttfSize),
             faceFrom (IBMPlexSansSemiBold_ttf, IBMPlexSansSemiBold_ttfSize),
             faceFrom (IBMPlexSansBold_ttf, IBMPlexSansBold_ttfSize) };
    // The same order as above but without a bold, so the highest weight for monoFont() is 2.
    mono = { faceFrom (IBMPlexMonoRegular_ttf, IBMPlexMonoRegular_ttfSize),
             faceFrom (IBMPlexMonoMedium_ttf, IBMPlexMonoMedium_ttfSize),
             faceFrom (IBMPlexMonoSemiBold_ttf, IBMPlexMonoSemiBold_ttfSize) };
}

// Hands out the one live set, or builds a new one when nobody holds it. Only a weak pointer is
// kept here, so the typefaces are freed with their last user and not at process exit. While no
// LookAndFeel exists, each font call may load all of them again.
std::shared_ptr<Faces> Faces::get()
{
    struct Shared
    {
        juce::SpinLock lock;
        std::weak_ptr<Faces> current;
    };
    static Shared shared;

    // Held while the set is built too, so two threads asking at once cannot end up with two sets.
    const juce::SpinLock::ScopedLockType hold (shared.lock);
    if (auto live = shared.current.lock())
        return live;
    auto made = std::make_shared<Faces>();
    shared.current = made;
    return made;
}

// A weight outside the range is clamped, so 7 gives bold and -1 gives regular. The returned font
// holds its own reference to the typeface and stays valid even if the set is released straight
// afterwards.
juce::Font sansFont (float height, int weight)
{
    return fontFrom (Faces::get()->sans[(size_t) juce::jlimit (0, 3, weight)], height);
}

juce::Font monoFont (float height, int weight)
{
    return fontFrom (Faces::get()->mono[(size_t) juce::jlimit (0, 2, weight)], height);
}

// The variant is stored as a plain int in the button's properties, so any juce::Button can carry
// one without a subclass. Storing it does not repaint the button.
void setVariant (juce::Button& button, int variant) { button.getProperties().set ("paperVariant", variant); }
void setVariant (juce::Button& button, ButtonVariant variant) { setVariant (button, (int) variant); }

// A component that was never given a variant reads as 0.
int getVariant (const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer ("paperVariant");
    return value != nullptr ? (int) *value : 0;
}

float textWidth (const juce::Font& font, const juce::String& text)
{
    return font.getStringWidthFloat (text);
}

//==============================================================================
LookAndFeel::LookAndFeel() : faces (Faces::get())
{
    setPaperColours();
    setDefaultSansSerifTypeface (faces->sans[0]);
}

void LookAndFeel::setPaperColours()
{
    // Text editors get no background of their own, in line with fillTextEditorBackground(), which
    // paints nothing.
    const auto transparent = juce::Colour (0x00000000);
    const auto selection = withAlpha (accent, 0.35f);
    // Selected popup items and tooltips swap the two main colours: background-coloured text on
    // ink.
    const std::pair<int, juce::Colour> table[] = {
        { juce::ResizableWindow::backgroundColourId, background },
        { juce::DocumentWindow::textColourId, ink },
        { juce::TextEditor::backgroundColourId, transparent },
        { juce::TextEditor::textColourId, ink },
        { juce::TextEditor::highlightColourId, selection },
        { juce::TextEditor::highlightedTextColourId, ink },
        { juce::TextEditor::outlineColourId, ink },
        { juce::TextEditor::focusedOutlineColourId, ink },
        { juce::CaretComponent::caretColourId, ink },
        { juce::Label::textColourId, ink },
        { juce::ComboBox::backgroundColourId, background },
        { juce::ComboBox::textColourId, ink },
        { juce::ComboBox::outlineColourId, ink },
        { juce::ComboBox::arrowColourId, ink },
        { juce::PopupMenu::backgroundColourId, background },
        { juce::PopupMenu::textColourId, ink },
        { juce::PopupMenu::highlightedBackgroundColourId, ink },
        { juce::PopupMenu::highlightedTextColourId, background },
        { juce::ListBox::backgroundColourId, background },
        { juce::ListBox::textColourId, ink },
        { juce::ToggleButton::textColourId, ink },
        { juce::ToggleButton::tickColourId, background },
        { juce::TooltipWindow::backgroundColourId, ink },
        { juce::TooltipWindow::textColourId, background },
        { juce::TooltipWindow::outlineColourId, ink },
        { juce::Slider::thumbColourId, background },
        { juce::Slider::trackColourId, ink },
        { juce::Slider::backgroundColourId, rule },
    };
    for (const auto& [id, colour] : table)
        setColour (id, colour);
}

// Works in two steps: the variant picks the fill, outline and text colours, then the button's
// state adjusts them. Only the disabled state alters the text colour, which drawButtonText()
// relies on.
LookAndFeel::ButtonColours LookAndFeel::coloursFor (const juce::Button& button, bool highlighted, bool down)
{
    const auto transparent = juce::Colour (0x00000000);
    const auto variant = (ButtonVariant) getVariant (button);
    ButtonColours c { transparent, ink, ink };
    switch (variant)
    {
        case ButtonVariant::solid:    c = { ink, ink, background }; break;
        case ButtonVariant::accent:   c = { accent, inkOnAccent, inkOnAccent }; break;
        case ButtonVariant::inverse:  c = { inkOnAccent, inkOnAccent, accent }; break;
        case ButtonVariant::onDark:   c = { transparent, background, background }; break;
        // Switched on it looks like `solid`, switched off like an outlined button.
        case ButtonVariant::toggle:
            c = button.getToggleState() ? ButtonColours { ink, ink, background } : ButtonColours { transparent, ink, ink };
            break;
        // A link has no box to tint, so it returns before the state step. A text colour set on the
        // button itself wins over ink while the button is enabled.
        case ButtonVariant::link:
            c = { transparent, transparent,
                  button.isColourSpecified (juce::TextButton::textColourOffId)
                      ? button.findColour (juce::TextButton::textColourOffId) : ink };
            return button.isEnabled() ? c : ButtonColours { transparent, transparent, disabled };
        case ButtonVariant::onAccent: c = { transparent, inkOnAccent, inkOnAccent }; break;
        // The variant is cast from a stored int and may match no enumerator. Such a value keeps
        // the outlined look set above.
        case ButtonVariant::plain:
        default: break;
    }

    // Disabled is tested first, so a disabled button shows neither hover nor press. Darkening a
    // transparent fill would show nothing, so outlined buttons get a thin dark wash instead: alpha
    // 0x1F, about 12 %, when pressed and 0x0D, about 5 %, when hovered.
    if (! button.isEnabled())
    {
        if (! c.fill.isTransparent())
            c.fill = rule;
        c.outline = juce::Colour (0x99A3A39C);
        c.text = disabled;
    }
    else if (down)
        c.fill = c.fill.isTransparent() ? juce::Colour (0x1F111111) : c.fill.darker (0.15f);
    else if (highlighted)
        c.fill = c.fill.isTransparent() ? juce::Colour (0x0D111111) : c.fill.brighter (0.08f);
    return c;
}

// The colour JUCE passes in is ignored, so setting a button's background colour has no effect
// here; the variant decides.
void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                        bool highlighted, bool down)
{
    if (getVariant (button) == (int) ButtonVariant::link)
        return;
    const auto c = coloursFor (button, highlighted, down);
    const auto bounds = button.getLocalBounds().toFloat();
    g.setColour (c.fill);
    g.fillRect (bounds);
    g.setColour (c.outline);
    g.drawRect (bounds, 1.0f);
}

// The size does not depend on the button's height. drawButtonText() takes its font from here as
// well, so the text JUCE measures and the text painted match.
juce::Font LookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    switch ((ButtonVariant) getVariant (button))
    {
        case ButtonVariant::toggle: return monoFont (10.0f, 2).withExtraKerningFactor (0.05f);
        case ButtonVariant::link:   return monoFont (11.0f, 1).withExtraKerningFactor (0.06f);
        default:                    return sansFont (12.5f, 1);
    }
}

void LookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // Hover and press are passed as false because only the text colour is used, and they do not
    // change it.
    const auto c = coloursFor (button, false, false);
    const auto font = getTextButtonFont (button, button.getHeight());
    g.setColour (c.text);
    g.setFont (font);

    if (getVariant (button) == (int) ButtonVariant::link)
    {
        const auto text = button.getButtonText().toUpperCase();
        // A text too long for its button ends in an ellipsis rather than being cut mid-letter.
        g.drawText (text, button.getLocalBounds(), juce::Justification::centredLeft, true);
        // The line is as long as the text but stops at the button's edge, where the ellipsis ends:
        // text 80 wide in a button of 60 gets a line of 60.
        const int underline = juce::jmin ((int) textWidth (font, text), button.getWidth());
        g.fillRect (0, button.getHeight() / 2 + 7, underline, 1);
        return;
    }
    auto area = button.getLocalBounds();
    // Leaves 6 pixels free on each side: a button 100 wide has its text between 6 and 94. The
    // lower limit of 0 keeps the width from going negative on a very narrow button.
    area = area.withTrimmedLeft (6).withWidth (juce::jmax (0, area.getWidth() - 12));
    g.drawText (button.getButtonText(), area, juce::Justification::centred, false);
}

// Paints only a 14-pixel box in the middle of the component. The button's text is not drawn, so a
// caption has to come from somewhere else.
void LookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    const juce::Rectangle<float> box ((float) button.getWidth() * 0.5f - 7.0f, (float) button.getHeight() * 0.5f - 7.0f,
                                      14.0f, 14.0f);
    const auto colour = button.isEnabled() ? ink : disabled;
    g.setColour (colour);
    if (button.getToggleState())
    {
        g.fillRect (box);
        juce::Path tick;
        tick.startNewSubPath (box.getX() + 3.0f, box.getY() + 7.0f);
        tick.lineTo (box.getX() + 6.0f, box.getY() + 10.5f);
        tick.lineTo (box.getX() + 11.0f, box.getY() + 3.5f);
        // The tick is cut out of the filled box in the background colour, so it has to be drawn
        // after the fill.
        g.setColour (background);
        g.strokePath (tick, juce::PathStrokeType (1.8f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
    else
        g.drawRect (box, 1.2f);
}

// Left empty so that whatever lies behind the editor shows through; the only decoration is the
// line from drawTextEditorOutline().
void LookAndFeel::fillTextEditorBackground (juce::Graphics&, int, int, juce::TextEditor&) {}

void LookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Passing true also counts focus held by a child component of the editor.
    g.setColour (editor.hasKeyboardFocus (true) ? accent : ink);
    g.fillRect (0, height - 1, width, 1);
}

// Made for horizontal sliders: `sliderPos` is the x of the thumb's centre. The track has one
// colour over its whole length, and the thumb is filled with the background first so that the
// track does not show through it.
void LookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float,
                                    float, juce::Slider::SliderStyle, juce::Slider& slider)
{
    const auto colour = slider.isEnabled() ? ink : disabled;
    const float centreY = (float) y + (float) height * 0.5f;
    g.setColour (colour);
    g.fillRect (juce::Rectangle<float> ((float) x, centreY - 1.0f, (float) width, 2.0f));
    const juce::Rectangle<float> thumb (sliderPos - 5.0f, centreY - 7.0f, 10.0f, 14.0f);
    g.setColour (background);
    g.fillRect (thumb);
    g.setColour (colour);
    g.drawRect (thumb, 1.0f);
}

// Half the width of the 10-pixel thumb drawn above. JUCE insets the track by this much so that the
// thumb stays inside at both ends; change the two together.
int LookAndFeel::getSliderThumbRadius (juce::Slider&) { return 5; }

namespace
{

// The height that each wrapped line after the first adds to a tooltip.
constexpr float tooltipLineHeight = 14.0f;

// Used for both measuring and painting, so a tooltip breaks into the same lines in both places as
// long as the widths agree.
juce::TextLayout tooltipLayout (const juce::String& text, float width)
{
    juce::AttributedString s;
    s.setJustification (juce::Justification::centredLeft);
    s.setWordWrap (juce::AttributedString::byWord);
    s.append (text.toUpperCase(), monoFont (10.5f, 1), background);
    juce::TextLayout layout;
    layout.createLayout (s, juce::jmax (1.0f, width));
    return layout;
}

} // namespace

juce::Rectangle<int> LookAndFeel::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                                    juce::Rectangle<int> parentArea)
{
    // The extra 18 pixels are the 8-pixel margin drawTooltip() leaves on each side plus 2 spare.
    // The spare covers the fraction lost in the cast: text 100.7 wide gives a box of 118, leaving
    // 102 for the text.
    const int w = (int) textWidth (monoFont (10.5f, 1), tipText.toUpperCase()) + 18;
    int h = 24;
    if (w > parentArea.getWidth())
    {
        // Too wide for the area: the text wraps instead of being cut.
        const auto lines = juce::jmin (maxTooltipLines,
                                       tooltipLayout (tipText, (float) (parentArea.getWidth() - 16)).getNumLines());
        // One line fits in the basic 24 pixels, so three lines give 24 + 28 = 52. Lines beyond
        // maxTooltipLines add no height.
        h += (int) std::ceil (tooltipLineHeight * (float) (lines - 1));
    }
    // Centred under the pointer and 18 pixels below it, then moved back inside the area. A box
    // wider than the area is cut to its width, which matches the width the line count was based
    // on.
    return juce::Rectangle<int> (screenPos.x - w / 2, screenPos.y + 18, w, h).constrainedWithin (parentArea);
}

void LookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    g.fillAll (ink);
    const auto area = juce::Rectangle<int> (8, 0, juce::jmax (0, width - 16), juce::jmax (0, height));
    const auto upper = text.toUpperCase();
    const auto font = monoFont (10.5f, 1);
    g.setColour (background);
    g.setFont (font);
    // A box of 24 pixels or less has room for one line only, so the text is not wrapped there even
    // when it is too wide.
    if (textWidth (font, upper) <= (float) area.getWidth() || height <= 24)
    {
        g.drawText (upper, area, juce::Justification::centredLeft, false);
        return;
    }
    auto layout = tooltipLayout (text, (float) area.getWidth());
    const float top = juce::jmax (0.0f, ((float) height - layout.getHeight()) * 0.5f);
    layout.draw (g, area.toFloat().withTrimmedTop (top));
}

// Fills and strokes the path on every paint and leaves the image JUCE offers as a cache untouched.
void LookAndFeel::drawCallOutBoxBackground (juce::CallOutBox&, juce::Graphics& g, const juce::Path& path, juce::Image&)
{
    g.setColour (background);
    g.fillPath (path);
    g.setColour (ink);
    g.strokePath (path, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

juce::Font LookAndFeel::getPopupMenuFont() { return sansFont (15.0f, 0); }

void LookAndFeel::drawPopupMenuSectionHeader (juce::Graphics& g, const juce::Rectangle<int>& area,
                                              const juce::String& sectionName)
{
    g.setFont (sansFont (13.0f, 2));
    g.setColour (inkMid);
    // The text sits at the bottom of the upper 80 % of the row, leaving a gap before the first
    // item: in a row 30 high it ends at 24. A long name is squeezed onto one line.
    g.drawFittedText (sectionName, area.getX() + 12, area.getY(), area.getWidth() - 16,
                      (int) ((float) area.getHeight() * 0.8f), juce::Justification::bottomLeft, 1);
}

//==============================================================================
void drawRule (juce::Graphics& g, int y, int x1, int x2, juce::Colour colour)
{
    g.setColour (colour);
    // `x2` is exclusive: from 10 to 50 the rule covers 40 pixels, 10 to 49.
    g.fillRect (x1, y, x2 - x1, 1);
}

void drawLevelBar (juce::Graphics& g, juce::Rectangle<float> area, float level, juce::Colour fill, juce::Colour track)
{
    g.setColour (track);
    g.fillRect (area);
    // A level outside 0 to 1 is clamped, so 1.4 fills the bar and never runs past it. At 0.25 a
    // bar 200 wide is filled for 50.
    const float width = juce::jmax (0.0f, juce::jlimit (0.0f, 1.0f, level) * area.getWidth());
    g.setColour (fill);
    g.fillRect (area.withWidth (width));
}

void drawLabel (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Colour colour,
                juce::Justification justification, float height)
{
    g.setColour (colour);
    g.setFont (monoFont (height, 1).withExtraKerningFactor (0.1f));
    // Cut off without an ellipsis when too long, unlike drawText() below.
    g.drawText (text.toUpperCase(), area, justification, false);
}

void drawText (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Font font,
               juce::Colour colour, juce::Justification justification)
{
    g.setColour (colour);
    g.setFont (font);
    g.drawText (text, area, justification, true);
}

void drawCallPill (juce::Graphics& g, const juce::String& text, int x, int centreY, bool active)
{
    const auto label = text.toUpperCase();
    const auto font = monoFont (10.0f, 2).withExtraKerningFactor (0.06f);
    // The 36 pixels are 25 before the text (11 of margin, the 7-pixel dot, 7 of gap) and 11 after
    // it. A label 40.2 wide makes a pill of 77.
    const int w = (int) std::ceil (textWidth (font, label) + 36.0f);
    const int top = centreY - 11;
    const auto fx = (float) x, ftop = (float) top;

    juce::Colour dot, labelColour;
    if (active)
    {
        g.setColour (accent);
        g.fillRoundedRectangle (fx, ftop, (float) w, 22.0f, 11.0f);
        dot = labelColour = inkOnAccent;
    }
    else
    {
        g.setColour (ink);
        // Moved in by half a pixel so that the 1-pixel line covers whole pixels and the outlined
        // pill takes the same 22-pixel height as the filled one.
        g.drawRoundedRectangle (fx + 0.5f, ftop + 0.5f, juce::jmax (0.0f, (float) w - 1.0f), 21.0f, 10.5f, 1.0f);
        dot = accent;
        labelColour = ink;
    }
    g.setColour (dot);
    g.fillEllipse (fx + 11.0f, (float) centreY - 3.5f, 7.0f, 7.0f);
    g.setColour (labelColour);
    g.setFont (font);
    g.drawText (label, juce::Rectangle<int> (x + 25, top, w - 25, 22), juce::Justification::centredLeft, false);
}

// The height of `area` sets the size and the width follows from the letters' proportions; the
// area's own width is not used. Returns the x where the letters end, so that a caller can place
// something after them.
float drawWordmark (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour, bool swoosh)
{
    const auto& paths = wordmarkPaths();
    const auto b = paths.letters.getBounds();
    const float scale = area.getHeight() / b.getHeight();
    // Moves the letters' top left corner to the origin before scaling; otherwise their offset
    // would be scaled too and they would miss the area's corner.
    const auto transform = juce::AffineTransform::translation (-b.getX(), -b.getY())
                               .scaled (scale)
                               .translated (area.getX(), area.getY());
    g.setColour (colour);
    g.fillPath (paths.letters, transform);
    if (swoosh)
    {
        g.setColour (accent);
        // The transform moves the path's points but not the stroke's thickness, so the thickness
        // is scaled by hand: at a scale of 0.1 the line is 3 pixels wide.
        g.strokePath (paths.swoosh,
                      juce::PathStrokeType (30.0f * scale, juce::PathStrokeType::curved, juce::PathStrokeType::rounded),
                      transform);
    }
    return area.getX() + b.getWidth() * scale;
}

} // namespace qw::paper

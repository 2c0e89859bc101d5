#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

/** The editor's flat paper look: the palette, the embedded Plex faces, the button styles and the
    drawing routines every screen uses. Message thread, except Faces::get (any thread). */
namespace qw::paper
{

/** A button's style, kept in its component property "paperVariant" (absent reads as plain). */
enum class ButtonVariant : int
{
    plain = 0,
    solid = 1,
    accent = 2,
    inverse = 3,
    onDark = 4,
    toggle = 5,
    link = 6,
    onAccent = 7
};

inline const juce::Colour background { 0xFFF7F7F4 };
inline const juce::Colour ink { 0xFF111111 };
inline const juce::Colour inkMid { 0xFF5A5A55 };
inline const juce::Colour inkMuted { 0xFF8A8A84 };
inline const juce::Colour rule { 0xFFD9D9D2 };
inline const juce::Colour meterTrack { 0xFFE4E4DE };
inline const juce::Colour accent { 0xFFFF4F00 };
inline const juce::Colour disabled { 0xFFA3A39C };
inline const juce::Colour meterTrackDark { 0xFF3A3A36 };
inline const juce::Colour inkOnAccent { 0xFF111111 };

/** The typefaces made from the font files built into the plug-in. One set lives while anyone holds
    it; the next get after the last holder let go builds a new one. */
struct Faces
{
    Faces();

    std::array<juce::Typeface::Ptr, 4> sans; // Regular, Medium, SemiBold, Bold
    std::array<juce::Typeface::Ptr, 3> mono; // Regular, Medium, SemiBold

    static std::shared_ptr<Faces> get();
};

/** Weights: 0 Regular, 1 Medium, 2 SemiBold, 3 Bold (mono stops at SemiBold). */
juce::Font sansFont (float height, int weight);
juce::Font monoFont (float height, int weight);


void setVariant (juce::Button& button, int variant);
void setVariant (juce::Button& button, ButtonVariant variant);
int getVariant (const juce::Component& component);

class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();

    void setPaperColours();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;

    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                           juce::Slider&) override;
    int getSliderThumbRadius (juce::Slider&) override;

    juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                           juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

    void drawCallOutBoxBackground (juce::CallOutBox&, juce::Graphics&, const juce::Path&, juce::Image&) override;

    /** Menus: items in Plex Sans, section headers in ink mid, so they read apart from the items. */
    juce::Font getPopupMenuFont() override;
    void drawPopupMenuSectionHeader (juce::Graphics&, const juce::Rectangle<int>& area,
                                     const juce::String& sectionName) override;

    /** Fill, outline and text colour of a button in its variant and state, as drawn. */
    struct ButtonColours
    {
        juce::Colour fill, outline, text;
    };
    static ButtonColours coloursFor (const juce::Button& button, bool highlighted, bool down);

    /** A tooltip wider than the area it may use wraps onto at most this many lines. */
    static constexpr int maxTooltipLines = 3;

    std::shared_ptr<Faces> faces;
};

void drawRule (juce::Graphics&, int y, int x1, int x2, juce::Colour colour);
void drawLevelBar (juce::Graphics&, juce::Rectangle<float> area, float level, juce::Colour fill, juce::Colour track);
void drawLabel (juce::Graphics&, const juce::String& text, juce::Rectangle<int> area, juce::Colour colour,
                juce::Justification justification, float height);
void drawText (juce::Graphics&, const juce::String& text, juce::Rectangle<int> area, juce::Font font,
               juce::Colour colour, juce::Justification justification);
void drawCallPill (juce::Graphics&, const juce::String& text, int x, int centreY, bool active);
/** Returns the x of the wordmark's right edge. */
float drawWordmark (juce::Graphics&, juce::Rectangle<float> area, juce::Colour colour, bool swoosh);

/** The width of a text in a font, as the drawing code measures it. */
float textWidth (const juce::Font& font, const juce::String& text);

} // namespace qw::paper

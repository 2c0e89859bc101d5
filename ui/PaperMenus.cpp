// The paper look of popup menus: items in Plex Sans, section headers in ink mid.
#include "ui/Paper.h"

namespace qw::paper
{

juce::Font LookAndFeel::getPopupMenuFont() { return sansFont (14.0f, 0); }

void LookAndFeel::drawPopupMenuSectionHeader (juce::Graphics& g, const juce::Rectangle<int>& area,
                                              const juce::String& sectionName)
{
    g.setFont (sansFont (12.0f, 2));
    g.setColour (inkMid);
    g.drawFittedText (sectionName, area.getX() + 12, area.getY(), area.getWidth() - 16, (int) ((float) area.getHeight() * 0.8f),
                      juce::Justification::bottomLeft, 1);
}

} // namespace qw::paper

/*
 * Paints the session code with a caption and a hint, and copies the same formatted text when the
 * button is clicked. The code is fixed at construction, so painting and copying agree.
 */
#include "ui/InviteBox.h"

#include "ui/Paper.h"
#include "ui/ProducerView.h"

namespace qw
{

InviteBox::InviteBox (juce::String codeIn, Copier copierIn) : code (std::move (codeIn)), copier (std::move (copierIn))
{
    paper::setVariant (copyButton, paper::ButtonVariant::solid);
    copyButton.onClick = [this] {
        const auto shown = formatSessionCode (code);
        if (copier)
            copier (shown);
        else
            juce::SystemClipboard::copyTextToClipboard (shown);
        // Nothing sets the label back, so it reads "Copied" until the box goes; further clicks
        // copy again.
        copyButton.setButtonText ("Copied");
    };
    addAndMakeVisible (copyButton);
    // Comes last because it triggers resized, which places the button.
    setSize (300, 128);
}

void InviteBox::paint (juce::Graphics& g)
{
    const auto left = juce::Justification::centredLeft;
    g.setColour (paper::inkMid);
    g.setFont (paper::monoFont (10.5f, 1).withExtraKerningFactor (0.1f));
    g.drawText (juce::String ("Session code").toUpperCase(), juce::Rectangle<int> (16, 12, 200, 16), left, false);
    paper::drawText (g, formatSessionCode (code), { 16, 30, 200, 34 }, paper::monoFont (24.0f, 2), paper::ink, left);
    paper::drawText (g, "Your artist types this into Quenwick Artist.", { 16, 70, 270, 18 }, paper::sansFont (12.0f, 0),
                     paper::inkMid, left);
}

void InviteBox::resized() { copyButton.setBounds (getWidth() - 96, 30, 80, 30); }

} // namespace qw

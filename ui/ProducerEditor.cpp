#include "ui/ProducerEditor.h"

#include "core/ProducerProcessor.h"

ProducerEditor::ProducerEditor (ProducerProcessor& processorIn)
    : juce::AudioProcessorEditor (processorIn), processor (processorIn)
{
    setSize (600, 420);
}

ProducerEditor::~ProducerEditor() = default;

void ProducerEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xfff4f0e6));
    g.setColour (juce::Colour (0xff1d1b18));
    g.setFont (20.0f);
    g.drawText ("Quenwick Producer", getLocalBounds().removeFromTop (60), juce::Justification::centred);
    g.setFont (28.0f);
    auto code = processor.getSessionCode();
    g.drawText (code.substring (0, 4) + "-" + code.substring (4), getLocalBounds(), juce::Justification::centred);
}

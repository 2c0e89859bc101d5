/*
 * Lays out a one-line name editor with a Save button and routes both ways of saving through save,
 * which reports the text first and then closes the surrounding call-out.
 */
#include "ui/NameBox.h"

#include "ui/Paper.h"

namespace qw
{

NameBox::NameBox (const juce::String& currentName, std::function<void (const juce::String&)> onSaveIn)
    : onSave (std::move (onSaveIn))
{
    editor.setFont (paper::sansFont (16.0f, 0));
    editor.setTextToShowWhenEmpty ("Your name", paper::inkMuted);
    editor.setJustification (juce::Justification::centredLeft);
    editor.setIndents (0, 6);
    // Limits the length of what is typed; save itself does not check it.
    editor.setInputRestrictions (maxNameLength);
    editor.setTitle ("Your name");
    editor.setColour (juce::TextEditor::textColourId, paper::ink);
    // `false` keeps the initial text from being announced as a change.
    editor.setText (currentName, false);
    editor.onReturnKey = [this] { saveButton.triggerClick(); };
    paper::setVariant (saveButton, paper::ButtonVariant::solid);
    saveButton.onClick = [this] { save(); };
    addAndMakeVisible (editor);
    addAndMakeVisible (saveButton);
    setSize (300, 128);
}

void NameBox::visibilityChanged()
{
    // Focus can only be taken once the component is on screen, so the constructor would be too
    // early.
    if (isShowing())
        editor.grabKeyboardFocus();
}

void NameBox::paint (juce::Graphics& g)
{
    const auto left = juce::Justification::centredLeft;
    g.setColour (paper::inkMid);
    g.setFont (paper::monoFont (10.5f, 1).withExtraKerningFactor (0.1f));
    g.drawText (juce::String ("Your name").toUpperCase(), juce::Rectangle<int> (16, 12, 200, 16), left, false);
    paper::drawText (g, "Your artist sees this in their app.", { 16, 86, 270, 18 }, paper::sansFont (12.0f, 0),
                     paper::inkMid, left);
}

void NameBox::resized()
{
    editor.setBounds (16, 34, getWidth() - 120, 34);
    saveButton.setBounds (getWidth() - 96, 36, 80, 30);
}

void NameBox::save()
{
    if (onSave)
        onSave (editor.getText());
    // Outside a call-out box there is nothing to close, and only the callback runs.
    if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();
}

} // namespace qw

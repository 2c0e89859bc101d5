#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qw
{

/** Edits the producer's name that the artist sees, in a call-out box from the account menu.
    Save (or Return) hands the text as typed to `onSave` and closes the box. Message thread. */
class NameBox : public juce::Component
{
public:
    NameBox (const juce::String& currentName, std::function<void (const juce::String&)> onSave);

    void visibilityChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    std::function<void (const juce::String&)> onSave;
    juce::TextEditor editor;
    juce::TextButton saveButton { "Save" };

    static constexpr int maxNameLength = 40;

private:
    void save();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NameBox)
};

} // namespace qw

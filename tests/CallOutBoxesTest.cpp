// The invite box and the name box.
#include "ui/InviteBox.h"
#include "ui/NameBox.h"

#include <gtest/gtest.h>

namespace
{

using namespace qw;

// triggerClick posts its click as a message, so a button's callback runs only once the message
// loop has had a turn.
void runMessages() { juce::MessageManager::getInstance()->runDispatchLoopUntil (30); }

TEST (InviteBox, CopiesTheCodeItOpenedWithEveryTime)
{
    std::vector<juce::String> copied;
    InviteBox box ("K7QM4WXR", [&] (const juce::String& t) { copied.push_back (t); });
    EXPECT_EQ (box.getWidth(), 300);
    EXPECT_EQ (box.copyButton.getBounds(), juce::Rectangle<int> (204, 30, 80, 30));
    box.copyButton.triggerClick();
    runMessages();
    // The second click comes when the button already reads "Copied" and must copy all the same.
    // The code goes in without a hyphen and is copied with one after its fourth character.
    box.copyButton.triggerClick();
    runMessages();
    EXPECT_EQ (copied, (std::vector<juce::String> { "K7QM-4WXR", "K7QM-4WXR" }));
    EXPECT_EQ (box.copyButton.getButtonText(), "Copied");
}

TEST (NameBox, ReturnSavesLikeTheButtonAndTheFieldHoldsFortyCharacters)
{
    struct Case { const char* what; juce::String typed; bool byReturn; juce::String saved; };
    const Case cases[] = {
        { "save click", "Dana", false, "Dana" },
        { "return key", "Dana", true, "Dana" },
        { "empty", "", true, "" },
        { "too long", juce::String::repeatedString ("abcdefghij", 6), false, juce::String::repeatedString ("abcdefghij", 4) },
    };
    for (const auto& c : cases)
    {
        std::vector<juce::String> saved;
        NameBox box ("", [&] (const juce::String& n) { saved.push_back (n); });
        // Inserted at the caret as typing is, so the field's limit applies: 60 characters go in
        // and 40 are kept.
        box.editor.insertTextAtCaret (c.typed);
        if (c.byReturn)
            box.editor.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        else
            box.saveButton.triggerClick();
        runMessages();
        // Exactly one save per action. An empty name is saved too, not ignored.
        EXPECT_EQ (saved, std::vector<juce::String> { c.saved }) << c.what;
    }
    NameBox current ("Dana", {});
    EXPECT_EQ (current.editor.getText(), "Dana");
}

} // namespace

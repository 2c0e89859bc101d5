#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qw
{

/** The session code with a Copy button, shown in a call-out box from the Invite button. It keeps
    the code it was opened with. Message thread. */
class InviteBox : public juce::Component
{
public:
    using Copier = std::function<void (const juce::String&)>;

    /** `copier` receives the shown code; the system clipboard when empty. */
    explicit InviteBox (juce::String code, Copier copier = {});

    void paint (juce::Graphics&) override;
    void resized() override;

    juce::TextButton copyButton { "Copy" };

private:
    juce::String code;
    Copier copier;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InviteBox)
};

} // namespace qw

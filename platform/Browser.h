#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** The command line that opens `url` in the user's default browser: "xdg-open" and the address
    as one argument, or nothing when the address is not an http or https URL (scheme compared
    without regard to case) or holds a control character. Any thread. */
juce::StringArray browserCommandFor (const juce::URL& url);

/** Opens the address in the default browser without a shell; false when it was refused or
    xdg-open could not be started. Message thread. */
bool openInBrowser (const juce::URL& url);

} // namespace qw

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

/** Starts `command` (the program, found on the PATH, then its arguments, each passed as it is)
    with no shell, its output going nowhere, and leaves it running on its own: it is started from a
    short-lived intermediate process that this call waits for, so it is never this process's child
    and leaves no zombie behind. True once the program has been started; false when it could not be
    (no such program, no process). Blocks only until the program starts. Any thread. */
bool launchDetached (const juce::StringArray& command);

} // namespace qw

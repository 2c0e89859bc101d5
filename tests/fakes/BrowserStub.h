#pragma once

#include <juce_core/juce_core.h>

namespace qw::test
{

/** A stand-in `xdg-open` first on PATH for the life of the object: it records each address it is
    asked to open, one line each, and opens nothing. The PATH before it is restored at the end.

    Threads: the test thread. */
class BrowserStub
{
public:
    BrowserStub();
    ~BrowserStub();

    /** The addresses opened so far, in order. */
    juce::StringArray opened() const;
    /** Waits (real time, running the message loop) until `count` addresses have been opened. */
    bool waitForOpened (int count, int timeoutMs = 5000) const;

private:
    juce::File folder, log;
    juce::String oldPath;
};

} // namespace qw::test

/*
 * Puts a generated script first on PATH that appends its arguments to a log, which the query
 * methods read back. PATH belongs to the whole process, so the destructor restores it before
 * deleting the folder.
 */
#include "tests/fakes/BrowserStub.h"

#include "tests/TestSupport.h"

#include <cstdlib>
#include <sys/stat.h>

namespace qw::test
{

BrowserStub::BrowserStub()
    : folder (juce::File::createTempFile ("browser-stub")),
      log (folder.getChildFile ("opened.txt")),
      oldPath (juce::SystemStats::getEnvironmentVariable ("PATH", {}))
{
    folder.createDirectory();
    auto script = folder.getChildFile ("xdg-open");
    // Each argument on a line of its own: one line per launch proves the address came as one argument.
    script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                           + log.getFullPathName() + "'\n", false, false, "\n");
    ::chmod (script.getFullPathName().toRawUTF8(), 0700);
    // Child processes inherit this value and search the stub's folder first; the old entries stay
    // behind it so that other programs are still found.
    setenv ("PATH", (folder.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
}

BrowserStub::~BrowserStub()
{
    setenv ("PATH", oldPath.toRawUTF8(), 1);
    folder.deleteRecursively();
}

juce::StringArray BrowserStub::opened() const
{
    juce::StringArray lines;
    // Before the first launch there is no log, which reads as empty text.
    lines.addLines (log.loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

bool BrowserStub::waitForOpened (int count, int timeoutMs) const
{
    return pumpUntil ([this, count] { return opened().size() >= count; }, timeoutMs);
}

} // namespace qw::test

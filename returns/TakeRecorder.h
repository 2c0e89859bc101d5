#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** Writes takes as WAV files with JSON sidecars. Placeholder until the take recorders land. */
class TakeRecorder
{
public:
    explicit TakeRecorder (juce::File folderIn) : folder (std::move (folderIn)) {}
    const juce::File& getFolder() const noexcept { return folder; }

    /** Message thread: finishes the open take file, if any. */
    void finish (bool ended) { juce::ignoreUnused (ended); }

    /** Message thread: the sidecar file names written since the plug-in was loaded, oldest first. */
    juce::StringArray sidecarNames() const { return {}; }

private:
    juce::File folder;
};

} // namespace qw

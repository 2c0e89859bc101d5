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

private:
    juce::File folder;
};

} // namespace qw

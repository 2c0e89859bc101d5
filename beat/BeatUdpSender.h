#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace qw
{

/** UDP link and sender of the beat. Placeholder until the UDP link lands. */
class BeatUdpSender
{
public:
    BeatUdpSender() = default;

    /** Message thread. */
    void startLink (const juce::String& host, int port, const juce::MemoryBlock& linkId) { juce::ignoreUnused (host, port, linkId); }
    void stopLink() {}
    int boundPort() const { return 0; }
    void setDirectPeer (const juce::MemoryBlock& key, const std::vector<std::pair<juce::String, int>>& candidates)
    {
        juce::ignoreUnused (key, candidates);
    }
};

} // namespace qw

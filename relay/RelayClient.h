#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace qw
{

/** The relay session. Placeholder until the relay client lands: never connects. */
class RelayClient
{
public:
    explicit RelayClient (juce::String roleIn) : role (std::move (roleIn)) {}

    /** Message thread. */
    void close() { connected = false; peer = false; }

    std::function<void()> onConnected;
    std::function<void (int, bool)> onHours;
    std::function<void (const juce::String&, const juce::String&, const juce::String&)> onVoice;
    std::function<void (bool)> onPeer;
    std::function<void (const juce::MemoryBlock&)> onBinary;
    std::function<void (const juce::String&, int, const juce::String&)> onUdp;
    std::function<void (bool)> onUdpPeer;
    std::function<void (const juce::String&, const std::vector<std::pair<juce::String, int>>&)> onUdpDirect;
    std::function<void (const juce::String&, bool)> onError;

    std::atomic<bool> connected { false };
    std::atomic<bool> peer { false };

private:
    juce::String role;
};

} // namespace qw

#pragma once

#include "relay/WebSocket.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace qw
{

/** The relay session. Placeholder with the final public interface until the relay client lands. */
class RelayClient
{
public:
    explicit RelayClient (juce::String roleIn) : role (std::move (roleIn)) {}

    std::function<void()> onConnected;
    std::function<void (bool present)> onPeer;
    std::function<void (const juce::MemoryBlock&)> onBinary;
    std::function<void (const juce::String& text, bool fromRelay)> onError;
    std::function<void (const juce::String& url, const juce::String& producer, const juce::String& artist)> onVoice;
    std::function<void (int secondsLeft, bool counting)> onHours;
    std::function<void (const juce::String& host, int port, const juce::MemoryBlock& id)> onUdp;
    std::function<void (bool)> onUdpPeer;
    std::function<void (const juce::MemoryBlock& key, const std::vector<std::pair<juce::String, int>>& candidates)> onUdpDirect;

    /** Message thread. */
    void connect (const juce::String& urlIn, const juce::String& ticket)
    {
        juce::ignoreUnused (ticket);
        url = urlIn;
    }
    void sendUdpLocal (const juce::String& ip, int port) { juce::ignoreUnused (ip, port); }

    juce::String role, room, token, url;
    bool moved = false;
    WebSocket socket;
    std::atomic<bool> connected { false };
    std::atomic<bool> peer { false };
};

} // namespace qw

// Feeds arbitrary bytes to the relay client as one relay text message, as the socket would hand
// them over, with every callback set and the socket never opened.
#include "relay/RelayClient.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static qw::RelayClient* client = []
    {
        auto* c = new qw::RelayClient ("producer");
        c->openOverride = [] (const juce::String&) {};
        c->onConnected = [] {};
        c->onPeer = [] (bool) {};
        c->onBinary = [] (const juce::MemoryBlock&) {};
        c->onError = [] (const juce::String&, bool) {};
        c->onVoice = [] (const juce::String&, const juce::String&, const juce::String&) {};
        c->onHours = [] (int, bool) {};
        c->onUdp = [] (const juce::String&, int, const juce::MemoryBlock&) {};
        c->onUdpPeer = [] (bool) {};
        c->onUdpDirect = [] (const juce::MemoryBlock&, const std::vector<std::pair<juce::String, int>>&) {};
        return c;
    }();

    client->connectToRelay ("wss://127.0.0.1:9/relay", "ABCDEFGH", "token");
    client->handleMessageBytes (data, size);
    return 0;
}

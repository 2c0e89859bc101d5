// The artist's hello and the messages the plug-in sends to a joined artist. Message thread.

#include "core/ProducerProcessor.h"

void ProducerProcessor::sendToArtist (const juce::MemoryBlock& message)
{
    if (artistJoined.load() && relay.connected.load())
        relay.socket.sendBinary (message);
}

void ProducerProcessor::handlePeerMessage (const juce::MemoryBlock& message)
{
    if (artistJoined.load())
    {
        handleSessionMessage (message);
        return;
    }
}

void ProducerProcessor::handleSessionMessage (const juce::MemoryBlock&) {}
void ProducerProcessor::sendWelcome() {}
void ProducerProcessor::sendSessionMessages() {}

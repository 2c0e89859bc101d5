#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace qw
{

/** The plug-in's one WebSocket client. Placeholder with the final public interface until the
    client lands: it never connects. */
class WebSocket
{
public:
    WebSocket() = default;
    ~WebSocket() = default;
    WebSocket (const WebSocket&) = delete;
    WebSocket& operator= (const WebSocket&) = delete;

    std::function<void (const juce::MemoryBlock&)> onBinary;
    std::function<void (const juce::String&)> onText;
    std::function<void (const juce::String& reason)> onLost;

    /** Any thread (the plug-in calls open and close on the message thread). */
    void open (const juce::String& url) { juce::ignoreUnused (url); }
    void close() {}
    bool isOpen() const { return false; }
    bool sendText (const juce::String& text) { juce::ignoreUnused (text); return false; }
    bool sendBinary (const juce::MemoryBlock& bytes) { juce::ignoreUnused (bytes); return false; }
    int pendingSends() const { return 0; }
};

} // namespace qw

#pragma once

#include "platform/WinHttp.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace qw
{

/** The plug-in's one WebSocket client: at most one connection at a time to a "ws://" or "wss://"
    address, run by a reader and a writer thread of its own per connection.

    Threads: open, close, the sends, isOpen and pendingSends may be called from any thread (the
    plug-in calls open and close on the message thread, sendBinary and pendingSends also from its
    sender thread). onBinary, onText and onLost are assigned once by the owner before open and are
    only ever called on the message thread. Sending never blocks: messages wait in an unbounded
    queue that the writer drains.

    The client never sends a close frame. A close by the owner (close, a new open, the destructor)
    is silent: no onLost follows. A server's close frame ends the connection at once ("the
    connection was closed"). Every other end of a connection is reported once through onLost. A
    text message that textFromMessage refuses is dropped; the connection goes on. */
class WebSocket
{
public:
    WebSocket();
    /** For tests: a socket on another network layer (which must outlive its threads). */
    explicit WebSocket (WinHttp& platform);
    ~WebSocket();
    WebSocket (const WebSocket&) = delete;
    WebSocket& operator= (const WebSocket&) = delete;

    std::function<void (const juce::MemoryBlock&)> onBinary;
    std::function<void (const juce::String&)> onText;
    std::function<void (const juce::String& reason)> onLost;

    /** Starts a new connection, ending the current one silently. Does not wait for the network. */
    void open (const juce::String& url);
    /** Ends the current connection silently. */
    void close();
    /** True from a successful open until close, the next open or the loss of the connection. */
    bool isOpen() const;
    /** Queue one message; false (message dropped) when no connection is current and open. */
    bool sendText (const juce::String& text);
    bool sendBinary (const juce::MemoryBlock& bytes);
    /** Messages of the current connection that are queued or being sent. */
    int pendingSends() const;

    /** The time limit of each step of the handshake (resolve, connect, send, receive), from the
        next open on. Once the upgrade completes there is no receive time limit: a quiet server
        keeps the connection for as long as its TCP connection lasts. */
    void setHandshakeTimeout (int milliseconds);

    static constexpr int defaultHandshakeTimeoutMs = 10000;

    /** The text of a text message's bytes: false (the message is dropped) when they are not
        valid UTF-8 or hold a zero byte, which a juce::String would cut the text at. */
    static bool textFromMessage (const void* data, size_t size, juce::String& text);

    /** The largest incoming message; one byte more ends the connection. */
    static constexpr size_t maxMessageBytes = 8388608;

    struct Impl;
    struct Outgoing;

private:
    std::shared_ptr<Impl> impl;
};

} // namespace qw

#pragma once

#include "relay/WebSocket.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace qw
{

/** The plug-in's side of the relay: opens the relay's WebSocket, says hello with the role, the
    room (the session code) and the account token or a ticket, follows moves to other servers, and
    turns each JSON text from the relay into one call of one of its callbacks. Binary messages (the
    artist's peer messages) are passed on only while the relay has accepted the hello.

    Threads: every member function is called on the message thread, and every callback is called
    there (the socket posts its events to it). `connected` and `peer` are written only on the
    message thread and may be read from any thread. `socket` may also be sent on from the sender
    thread, as qw::WebSocket allows.

    A "move" is followed only when it carries a ticket and does not leave a secure address for an
    insecure one; any other move is treated as a lost connection, so the account token never goes
    to an address a relay message names. */
class RelayClient
{
public:
    explicit RelayClient (juce::String roleIn);
    ~RelayClient();

    RelayClient (const RelayClient&) = delete;
    RelayClient& operator= (const RelayClient&) = delete;

    /** The hello was accepted ("ok"), unless the client has been moved since connectToRelay. */
    std::function<void()> onConnected;
    /** The artist's presence in the room changed. */
    std::function<void (bool present)> onPeer;
    /** A peer message from the artist arrived while connected. */
    std::function<void (const juce::MemoryBlock&)> onBinary;
    /** The relay sent "error" (its text, true) or the connection was lost ("Connection lost", false). */
    std::function<void (const juce::String& text, bool fromRelay)> onError;
    /** "voice" (room address, the producer's and the artist's room tokens) or "voice_error" (all empty). */
    std::function<void (const juce::String& url, const juce::String& producer, const juce::String& artist)> onVoice;
    /** "hours": the session seconds left and whether they are counting down. */
    std::function<void (int secondsLeft, bool counting)> onHours;
    /** An "ok" carried "udp": the relay's UDP endpoint and the link id. */
    std::function<void (const juce::String& host, int port, const juce::MemoryBlock& id)> onUdp;
    /** "udp_peer": whether the artist receives the beat through the relay's UDP. */
    std::function<void (bool)> onUdpPeer;
    /** "udp_direct": the key of the direct path and the artist's candidate addresses. */
    std::function<void (const juce::MemoryBlock& key, const std::vector<std::pair<juce::String, int>>& candidates)> onUdpDirect;

    /** Starts a session's connection: the room becomes the normalised session code, the token the
        account token, `moved` false; then connect (relayUrl, no ticket). */
    void connectToRelay (const juce::String& relayUrl, const juce::String& sessionCode, const juce::String& accountToken);

    /** Opens the socket on `address` and queues the hello (with the ticket when there is one,
        else with the token when there is one). Ends any current connection silently. */
    void connect (const juce::String& address, const juce::String& ticket);

    /** Closes the socket and clears `connected` and `peer`; reports nothing. */
    void close();

    /** One relay text in, as the socket delivers it (the socket has already dropped texts that
        are not valid UTF-8 or hold a zero byte). Texts that are not JSON objects, nested too
        deeply or without a known key are ignored. */
    void handleMessage (const juce::String& text);
    /** The raw bytes of a text message, through the socket's own check first (fuzz targets). */
    void handleMessageBytes (const void* data, size_t size);

    /** {"udp_local": [ip, port]}; {"voice": true}; {"end": true}. Dropped when the socket is not open. */
    bool sendUdpLocal (const juce::String& ip, int port);
    bool sendVoiceRequest();
    bool sendEndSession();

    /** The texts the client sends, one line each. */
    static juce::String makeHelloText (const juce::String& role, const juce::String& room,
                                       const juce::String& token, const juce::String& ticket);
    static juce::String makeUdpLocalText (const juce::String& ip, int port);
    static juce::String makeFlagText (const char* key);

    /** Numbers from the relay, range-checked before they become ints: ports outside 0..65535 and
        non-finite values give 0; other values are clamped to the int range. */
    static int portFromRelay (const juce::var& value) noexcept;
    static int intFromRelay (const juce::var& value) noexcept;

    /** Whether a "move" from `from` to `to` may be followed. */
    static bool moveAllowed (const juce::String& from, const juce::String& to, const juce::String& ticket);

    /** When set, connect hands the address to this instead of opening the socket: tests and the
        fuzz targets keep addresses named by relay messages off the network with it. */
    std::function<void (const juce::String& address)> openOverride;

    juce::String role;
    juce::String room;
    juce::String token;
    juce::String url;
    bool moved = false;

    WebSocket socket;

    std::atomic<bool> connected { false };
    std::atomic<bool> peer { false };

private:
    void handleObject (const juce::var& message, juce::DynamicObject& object);
    void handleMove (const juce::var& move);
    void handleOk (const juce::var& message);
    void loseConnection();
};

} // namespace qw

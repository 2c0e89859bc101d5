/*
 * Runs the relay connection as a small state machine driven by JSON texts. connectToRelay stores
 * the room and token, and connect opens the socket and sends the hello. Texts then go through
 * handleMessage to handleObject, which picks one branch by key; "ok" sets connected, which opens
 * the way for binary messages, and "move" runs connect again with a ticket. Errors and losses
 * close the socket before they are reported. The static helpers build the outgoing texts and bring
 * the relay's numbers into range.
 */
#include "relay/RelayClient.h"

#include "relay/SessionCode.h"
#include "relay/PeerMessage.h"
#include "platform/JsonText.h"

#include <cmath>
#include <limits>

namespace qw
{

namespace
{
    const char* const lostText = "Connection lost";

    /** A value read as text: strings, numbers and bools by the framework's rules; objects,
        arrays and missing values give an empty text. */
    juce::String textOf (const juce::var& value)
    {
        if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
            return value.toString();
        return {};
    }

    // A missing or non-text value becomes an empty text and so an empty block; characters that are
    // not hex digits are skipped.
    juce::MemoryBlock bytesFromHex (const juce::var& value)
    {
        juce::MemoryBlock bytes;
        bytes.loadFromHexString (textOf (value));
        return bytes;
    }

    juce::String oneLine (const juce::var& value)
    {
        return juce::JSON::toString (value, true, 15);
    }
} // namespace

RelayClient::RelayClient (juce::String roleIn) : role (std::move (roleIn))
{
    socket.onText = [this] (const juce::String& text) { handleMessage (text); };
    socket.onBinary = [this] (const juce::MemoryBlock& message)
    {
        // Binary messages that arrive before "ok", or after a move has cleared the flag, are
        // dropped here.
        if (connected.load() && onBinary)
            onBinary (message);
    };
    // The socket's own reason is discarded; listeners get the fixed text from loseConnection.
    socket.onLost = [this] (const juce::String&) { loseConnection(); };
}

// The socket is declared after the strings and the callbacks, so it goes first, which silences
// it before anything it could reach is gone.
RelayClient::~RelayClient() = default;

// The room and token must be set before connect, which builds the hello from them. Clearing moved
// lets the next "ok" call onConnected again.
void RelayClient::connectToRelay (const juce::String& relayUrl, const juce::String& sessionCode,
                                  const juce::String& accountToken)
{
    token = accountToken;
    room = normaliseSessionCode (sessionCode);
    moved = false;
    connect (relayUrl, {});
}

// Both flags drop before the new address is opened, so nothing counts as accepted until the new
// server's "ok". The url is kept because handleMove judges the next move against it and handleOk
// may take the UDP host from it.
void RelayClient::connect (const juce::String& address, const juce::String& ticket)
{
    peer = false;
    connected = false;
    url = address;
    if (openOverride)
        openOverride (url);
    else
        socket.open (url);
    socket.sendText (makeHelloText (role, room, token, ticket));
}

// Room, token, url and moved are left as they are.
void RelayClient::close()
{
    socket.close();
    peer = false;
    connected = false;
}

void RelayClient::loseConnection()
{
    // Closing first means onError sees both flags cleared, and a connection it starts is not
    // closed again on return.
    close();
    if (onError)
        onError (lostText, false);
}

//==============================================================================
void RelayClient::handleMessageBytes (const void* data, size_t size)
{
    // The socket's own rule for a text message's bytes, so this sees what a live text would.
    juce::String text;
    if (WebSocket::textFromMessage (data, size, text))
        handleMessage (text);
}

void RelayClient::handleMessage (const juce::String& text)
{
    auto* raw = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();

    if (! isValidUtf8 (raw, size))
        return;

    const auto message = parseOutsideJson (raw, size);
    // Anything but a JSON object gives a null pointer here and is ignored. The message variable
    // keeps the object alive while handleObject uses the reference.
    if (auto* object = message.getDynamicObject())
        handleObject (message, *object);
}

// The first matching key wins, so the order matters: an "ok" that also holds "peer" or "udp" goes
// whole to handleOk. "ok" is tested by its value, so a false one falls through to the later keys.
void RelayClient::handleObject (const juce::var& message, juce::DynamicObject& object)
{
    if (object.hasProperty ("move"))
    {
        handleMove (message["move"]);
    }
    else if (object.hasProperty ("error"))
    {
        close();
        if (onError)
            onError (textOf (message["error"]), true);
    }
    else if ((bool) message["ok"])
    {
        handleOk (message);
    }
    else if (object.hasProperty ("voice") || object.hasProperty ("voice_error"))
    {
        // With "voice_error" alone this value is void, and looking up its members gives three
        // empty texts.
        const auto voice = message["voice"];
        if (onVoice)
            onVoice (textOf (voice["url"]), textOf (voice["producer"]), textOf (voice["artist"]));
    }
    else if (object.hasProperty ("hours"))
    {
        const auto hours = message["hours"];
        if (onHours)
            onHours (intFromRelay (hours["seconds_left"]), (bool) hours["counting"]);
    }
    else if (object.hasProperty ("udp_direct"))
    {
        const auto direct = message["udp_direct"];
        const auto key = bytesFromHex (direct["key"]);

        // Entries that are not two-element arrays are skipped. A pair with an unusable port is
        // kept with port 0, and the callback runs even when the list is empty.
        std::vector<std::pair<juce::String, int>> candidates;
        if (auto* to = direct["to"].getArray())
            for (const auto& entry : *to)
                if (auto* pair = entry.getArray(); pair != nullptr && pair->size() == 2)
                    candidates.emplace_back (textOf (pair->getReference (0)), portFromRelay (pair->getReference (1)));

        if (onUdpDirect)
            onUdpDirect (key, candidates);
    }
    else if (object.hasProperty ("udp_peer"))
    {
        if (onUdpPeer)
            onUdpPeer ((bool) message["udp_peer"]);
    }
    else if (object.hasProperty ("peer"))
    {
        const bool present = (bool) message["peer"];
        peer = present;
        if (onPeer)
            onPeer (present);
    }
}

void RelayClient::handleMove (const juce::var& move)
{
    const auto address = textOf (move["url"]);
    const auto ticket = textOf (move["ticket"]);

    if (! moveAllowed (url, address, ticket))
    {
        loseConnection();
        return;
    }

    // Set only if a server had already accepted the client, and it then stays set through further
    // moves. A move before the first "ok" leaves it false, so the new server's "ok" still calls
    // onConnected.
    moved = moved || connected.load();
    // Read before connect clears the flag, or the listener would never hear that the artist is
    // gone until the new server reports them.
    const bool wasPresent = peer.load();
    connect (address, ticket);

    if (wasPresent && onPeer)
        onPeer (false);
}

void RelayClient::handleOk (const juce::var& message)
{
    // Set before the callbacks below, so they already see an accepted connection.
    connected = true;

    const auto udp = message["udp"];
    if (udp.isObject() && onUdp)
    {
        auto host = textOf (udp["ip"]);
        // Without an "ip", the UDP host is the host of the WebSocket address in use.
        if (host.isEmpty())
            host = juce::URL (url.replace ("wss://", "https://").replace ("ws://", "http://")).getDomain();

        onUdp (host, portFromRelay (udp["port"]), bytesFromHex (udp["id"]));
    }

    peer = (bool) message["peer"];

    // After a move of an accepted session this is skipped, so listeners see one continuous
    // session.
    if (! moved && onConnected)
        onConnected();

    // The flag is read again because onConnected may have closed the client, which clears it.
    // Absence is not reported here, since connect or handleMove has already dealt with it.
    if (peer.load() && onPeer)
        onPeer (true);
}

//==============================================================================
bool RelayClient::sendUdpLocal (const juce::String& ip, int port)
{
    return socket.isOpen() && socket.sendText (makeUdpLocalText (ip, port));
}

bool RelayClient::sendVoiceRequest()
{
    return socket.isOpen() && socket.sendText (makeFlagText ("voice"));
}

bool RelayClient::sendEndSession()
{
    return socket.isOpen() && socket.sendText (makeFlagText ("end"));
}

juce::String RelayClient::makeHelloText (const juce::String& roleName, const juce::String& roomName,
                                         const juce::String& accountToken, const juce::String& ticket)
{
    auto* hello = new juce::DynamicObject();
    // The var takes shared ownership of the new object, which is freed when the holder goes out of
    // scope.
    const juce::var holder (hello);
    hello->setProperty ("role", roleName);
    hello->setProperty ("room", roomName);
    hello->setProperty ("moves", true);
    // A ticket takes the token's place, so a hello sent after a move does not contain the account
    // token.
    if (ticket.isNotEmpty())
        hello->setProperty ("ticket", ticket);
    else if (accountToken.isNotEmpty())
        hello->setProperty ("token", accountToken);
    return oneLine (holder);
}

juce::String RelayClient::makeUdpLocalText (const juce::String& ip, int port)
{
    juce::Array<juce::var> address;
    address.add (ip);
    // An unusable port such as -1 or 70000 is sent as 0.
    address.add (port >= 0 && port <= 65535 ? port : 0);

    auto* object = new juce::DynamicObject();
    const juce::var holder (object);
    object->setProperty ("udp_local", address);
    return oneLine (holder);
}

juce::String RelayClient::makeFlagText (const char* key)
{
    auto* object = new juce::DynamicObject();
    const juce::var holder (object);
    object->setProperty (key, true);
    return oneLine (holder);
}

int RelayClient::portFromRelay (const juce::var& value) noexcept
{
    const auto number = (double) value;
    if (! std::isfinite (number) || number < 0.0 || number > 65535.0)
        return 0;
    return (int) number;
}

// Clamps where portFromRelay gives 0: 1e300 becomes the largest int and -3.7 becomes -3, but
// infinity and NaN give 0.
int RelayClient::intFromRelay (const juce::var& value) noexcept
{
    const auto number = (double) value;
    if (! std::isfinite (number))
        return 0;
    if (number <= (double) std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    if (number >= (double) std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return (int) number;
}

// With a ticket, ws to wss, wss to wss and ws to ws pass; wss to ws and any other target scheme
// fail. Upper or lower case in the scheme makes no difference.
bool RelayClient::moveAllowed (const juce::String& from, const juce::String& to, const juce::String& ticket)
{
    if (ticket.isEmpty())
        return false;
    if (to.startsWithIgnoreCase ("wss://"))
        return true;
    return from.startsWithIgnoreCase ("ws://") && to.startsWithIgnoreCase ("ws://");
}

} // namespace qw

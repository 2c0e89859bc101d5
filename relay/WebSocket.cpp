/*
 * Runs a WebSocket client whose blocking network calls stay on two detached threads per
 * connection. An open stores a fresh connection object and starts both threads: the reader
 * performs the handshake and then assembles incoming fragments, while the writer waits for the
 * handshake and drains the send queue. Results go back to the message thread through posted calls
 * that carry a generation number, so calls left over from a replaced connection do nothing. The
 * threads share the connection object but refer to the socket's state weakly, so destroying the
 * socket needs no join. The lock on the current connection and the lock inside a connection are
 * never held together.
 */
#include "relay/WebSocket.h"

#include "platform/DetachedThreads.h"
#include "relay/PeerMessage.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qw
{
namespace
{

using BufferType = WinHttp::BufferType;

constexpr std::uint32_t receiveBufferBytes = 65536;

struct Address
{
    bool secure = false;
    juce::String host;
    juce::String path { "/" };
    std::uint16_t port = 0;
};

/** The port text read like atoi (blanks and a sign allowed, stops at the first non-digit, no digits
    gives 0); anything beyond the port range reads as out of range. */
long readPort (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (*p++ == '-');
    long value = 0;
    while (*p >= '0' && *p <= '9')
    {
        // Stopping as soon as the value passes 65535 keeps long digit strings from overflowing:
        // "70000" reaches 7000, then 70000, and returns 65536, which parseAddress refuses.
        value = value * 10 + static_cast<long> (*p++ - '0');
        if (value > 65535)
            return 65536;
    }
    return negative ? -value : value;
}

// Splits scheme, host, port and path by position, without decoding anything. After the scheme,
// "relay:8080/room" gives host "relay", port 8080 and path "/room"; without a colon the port is
// 443 or 80 by scheme. A colon with no digits reads as port 0 and fails. On false, `out` may be
// partly filled.
bool parseAddress (const juce::String& url, Address& out)
{
    int schemeLength = 0;
    if (url.startsWithIgnoreCase ("wss://"))
    {
        out.secure = true;
        schemeLength = 6;
    }
    else if (url.startsWithIgnoreCase ("ws://"))
    {
        out.secure = false;
        schemeLength = 5;
    }
    else
    {
        return false;
    }

    const auto rest = url.substring (schemeLength);
    const auto slash = rest.indexOfChar ('/');
    const auto hostAndPort = slash < 0 ? rest : rest.substring (0, slash);
    out.path = slash < 0 ? juce::String ("/") : rest.substring (slash);

    long port = out.secure ? 443 : 80;
    const auto colon = hostAndPort.lastIndexOfChar (':');
    if (colon < 0)
    {
        out.host = hostAndPort;
    }
    else
    {
        out.host = hostAndPort.substring (0, colon);
        port = readPort (hostAndPort.substring (colon + 1));
    }
    if (out.host.isEmpty() || port <= 0 || port > 65535)
        return false;
    out.port = static_cast<std::uint16_t> (port);
    return true;
}

} // namespace

struct WebSocket::Outgoing
{
    bool binary = false;
    std::string data;
};

// Held by shared_ptr so that threads and posted calls can keep weak references and find out
// whether the socket still exists.
struct WebSocket::Impl
{
    /** One connection: shared by the socket and its reader and writer threads. */
    struct Connection
    {
        explicit Connection (WinHttp& p) : platform (p) {}

        WinHttp& platform;
        // Guards the queue, both flags and the four handles; `pending` is atomic because
        // pendingSends reads it without this lock.
        std::mutex lock;
        std::condition_variable wake;
        std::deque<Outgoing> queue;
        bool connected = false;
        bool closed = false;
        WinHttp::Handle sessionHandle = 0, connectHandle = 0, requestHandle = 0, socketHandle = 0;
        std::atomic<int> pending { 0 };

        /** Closes the held handles (never blocks) and wakes both threads; once. */
        void close()
        {
            std::lock_guard<std::mutex> guard (lock);
            if (closed)
                return;
            // Children are closed before their parents, and each handle is zeroed so it cannot be
            // closed twice. The reader's receive loop does not check `closed`: it ends when the
            // receive on the closed socket returns an error.
            for (auto* handle : { &socketHandle, &requestHandle, &connectHandle, &sessionHandle })
            {
                if (*handle != 0)
                    platform.closeHandle (*handle);
                *handle = 0;
            }
            closed = true;
            wake.notify_all();
        }
    };

    Impl (WebSocket* o, WinHttp& p) : owner (o), platform (p) {}

    std::atomic<WebSocket*> owner;
    // Raised by each open and by the public close; a thread or posted call whose number differs
    // belongs to an earlier connection.
    std::atomic<int> generation { 0 };
    std::atomic<bool> active { false };
    std::atomic<int> handshakeTimeoutMs { defaultHandshakeTimeoutMs };
    std::mutex currentLock;
    std::shared_ptr<Connection> current;
    WinHttp& platform;

    // Detaches the connection under currentLock but closes it after releasing that lock, so
    // senders looking up the current connection do not wait for the handles to close. Does nothing
    // more when there is no connection.
    void close()
    {
        active = false;
        std::shared_ptr<Connection> old;
        {
            std::lock_guard<std::mutex> guard (currentLock);
            old.swap (current);
        }
        if (old != nullptr)
            old->close();
    }

    // Accepts messages from the moment open has stored the connection, even during the handshake;
    // the writer holds them until the upgrade is complete. The local shared_ptr keeps the
    // connection alive if another thread replaces it meanwhile.
    bool enqueue (bool binary, std::string data)
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> guard (currentLock);
            connection = current;
        }
        if (connection == nullptr || ! active)
            return false;
        std::lock_guard<std::mutex> guard (connection->lock);
        // Checked under the lock that also covers the push: once the writer has seen `closed` and
        // emptied the queue, nothing can be added that would stay counted as pending.
        if (connection->closed)
            return false;
        ++connection->pending;
        connection->queue.push_back ({ binary, std::move (data) });
        connection->wake.notify_all();
        return true;
    }

    using Call = std::function<void (WebSocket&)>;

    /** Hands a call to the message thread; it runs only while the owner lives and G is current. */
    static void post (const std::weak_ptr<Impl>& weak, int g, Call call)
    {
        juce::MessageManager::callAsync ([weak, g, call = std::move (call)]
        {
            // Both checks run when the call is delivered, not when it is queued, so a close made
            // in between still suppresses it.
            auto impl = weak.lock();
            if (impl == nullptr || impl->generation != g)
                return;
            if (auto* socket = impl->owner.load())
                call (*socket);
        });
    }

    static void lost (const std::weak_ptr<Impl>& weak, int g, Connection& connection, const juce::String& reason)
    {
        // Read before closing: if the owner had already closed the connection, the error that woke
        // this thread is only the result of that close and is not reported.
        bool wasClosed = false;
        {
            std::lock_guard<std::mutex> guard (connection.lock);
            wasClosed = connection.closed;
        }
        connection.close();
        if (wasClosed)
            return;
        if (auto impl = weak.lock())
        {
            // Under currentLock, so that a new open (which stores its connection under the same
            // lock) cannot be marked inactive by the loss of the connection it replaced.
            std::lock_guard<std::mutex> guard (impl->currentLock);
            if (impl->generation == g)
                impl->active = false;
        }
        post (weak, g, [reason] (WebSocket& socket)
        {
            // Called through a copy, so the function object stays alive even if the callback
            // destroys the socket or assigns a new handler.
            if (auto fn = socket.onLost)
                fn (reason);
        });
    }

    static juce::String errorText (WinHttp& platform, std::uint32_t code)
    {
        auto text = platform.errorMessage (code).trim();
        return text.isNotEmpty() ? text : "network error " + juce::String (static_cast<juce::int64> (code));
    }

    static void reader (std::weak_ptr<Impl> weak, int g, std::shared_ptr<Connection> connection, Address address,
                        int timeoutMs);
    static void writer (std::weak_ptr<Impl> weak, int g, std::shared_ptr<Connection> connection);
};

// Goes through the handshake in order, hands the socket to the writer through the connection, then
// receives until an error, a close frame or an oversized message. Each failure ends in `lost`,
// which decides whether the owner hears of it.
void WebSocket::Impl::reader (std::weak_ptr<Impl> weak, int g, std::shared_ptr<Connection> c, Address address,
                              int timeoutMs)
{
    auto& api = c->platform;
    // The error text is built as an argument, so the last error is read before `lost` closes
    // handles and could disturb it.
    const auto failWithLastError = [&] { lost (weak, g, *c, errorText (api, api.lastError())); };

    WinHttp::Handle request = 0;
    {
        // Creating the handles under the lock means a concurrent close either comes first, and
        // nothing is opened, or comes later and finds them all stored.
        std::lock_guard<std::mutex> guard (c->lock);
        if (c->closed)
            return;
        c->sessionHandle = api.open ("Quenwick");
        if (c->sessionHandle != 0)
        {
            api.setTimeouts (c->sessionHandle, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
            c->connectHandle = api.connect (c->sessionHandle, address.host, address.port);
        }
        if (c->connectHandle != 0)
            c->requestHandle = api.openRequest (c->connectHandle, "GET", address.path, address.secure);
        // The handshake below blocks, so it works on this copy without the lock; otherwise close
        // would have to wait for the network.
        request = c->requestHandle;
    }
    if (request == 0)
        return failWithLastError();

    if (! api.setUpgradeToWebSocket (request) || ! api.sendRequest (request) || ! api.receiveResponse (request))
        return failWithLastError();

    // Starts at 0, so a query that writes no status is treated as a refusal.
    std::uint32_t status = 0;
    api.queryStatusCode (request, status);
    if (status != 101)
        return lost (weak, g, *c, "the server refused the connection (HTTP " + juce::String (static_cast<juce::int64> (status)) + ")");

    // Lifts the handshake's receive limit before the upgrade, so that a quiet connection is not
    // ended by it.
    api.setReceiveTimeout (request, 0);
    const auto socket = api.completeUpgrade (request);
    if (socket == 0)
        return failWithLastError();

    {
        std::lock_guard<std::mutex> guard (c->lock);
        // A close during the upgrade could not know this new handle, so it has to be closed here
        // or it would leak.
        if (c->closed)
        {
            api.closeHandle (socket);
            return;
        }
        c->socketHandle = socket;
        api.closeHandle (c->requestHandle);
        c->requestHandle = 0;
        // Set together with the socket handle under the lock, so the writer never sees `connected`
        // without a usable socket; the notify releases messages queued during the handshake.
        c->connected = true;
        c->wake.notify_all();
    }

    std::vector<char> buffer (receiveBufferBytes);
    std::string message;
    for (;;)
    {
        std::uint32_t count = 0;
        auto type = BufferType::binaryMessage;
        const auto result = api.webSocketReceive (socket, buffer.data(), receiveBufferBytes, count, type);
        if (result == WinHttp::errorTimeout)
            continue;
        if (result != WinHttp::errorNone)
            return lost (weak, g, *c, errorText (api, result));
        if (type == BufferType::close)
            return lost (weak, g, *c, "the connection was closed");

        count = std::min (count, receiveBufferBytes);
        // Checked before appending, on the sum of all fragments so far: exactly 8388608 bytes
        // pass, one more ends the connection.
        if (message.size() + count > maxMessageBytes)
            return lost (weak, g, *c, "a message was too big");
        message.append (buffer.data(), count);

        // Only the final part of a message has one of the two message types; fragment types fall
        // through and stay in `message`. A fragment of 65536 bytes and a final part of 1000 become
        // one block of 66536.
        if (type == BufferType::binaryMessage)
        {
            juce::MemoryBlock block (message.data(), message.size());
            message.clear();
            post (weak, g, [block = std::move (block)] (WebSocket& s)
            {
                if (auto fn = s.onBinary)
                    fn (block);
            });
        }
        else if (type == BufferType::utf8Message)
        {
            juce::String text;
            const bool good = textFromMessage (message.data(), message.size(), text);
            // Cleared before the result is tested, so the bytes of a refused text cannot end up in
            // front of the next message.
            message.clear();
            if (! good)
                continue; // dropped; the connection goes on
            post (weak, g, [text = std::move (text)] (WebSocket& s)
            {
                if (auto fn = s.onText)
                    fn (text);
            });
        }
    }
}

void WebSocket::Impl::writer (std::weak_ptr<Impl> weak, int g, std::shared_ptr<Connection> c)
{
    for (;;)
    {
        Outgoing message;
        WinHttp::Handle socket = 0;
        {
            std::unique_lock<std::mutex> guard (c->lock);
            // Waits for a closed connection or for both a finished handshake and a queued message.
            // Testing the state itself means a notify sent before the wait began is not missed.
            c->wake.wait (guard, [&c] { return c->closed || (c->connected && ! c->queue.empty()); });
            if (c->closed)
            {
                // Dropped, so no longer pending.
                c->pending -= static_cast<int> (c->queue.size());
                c->queue.clear();
                return;
            }
            message = std::move (c->queue.front());
            c->queue.pop_front();
            socket = c->socketHandle;
        }
        // Sent without the lock, so enqueue never waits for the network. The message has left the
        // queue but stays in `pending` until the send returns, whether or not it succeeded.
        const auto result = c->platform.webSocketSend (socket, message.binary ? BufferType::binaryMessage : BufferType::utf8Message,
                                                       message.data.data(), message.data.size());
        --c->pending;
        if (result != WinHttp::errorNone)
            return lost (weak, g, *c, errorText (c->platform, result));
    }
}

bool WebSocket::textFromMessage (const void* data, size_t size, juce::String& text)
{
    // Handled before the null check, because an empty message may come with a null pointer and is
    // still valid text.
    if (size == 0)
    {
        text = {};
        return true;
    }
    if (data == nullptr || size > maxMessageBytes || std::memchr (data, 0, size) != nullptr || ! isValidUtf8 (data, size))
        return false;
    text = juce::String::fromUTF8 (static_cast<const char*> (data), static_cast<int> (size));
    return true;
}

WebSocket::WebSocket() : WebSocket (systemWinHttp()) {}

WebSocket::WebSocket (WinHttp& platform) : impl (std::make_shared<Impl> (this, platform)) {}

WebSocket::~WebSocket()
{
    // Cleared before closing, so calls already posted find no owner and do not touch the destroyed
    // socket.
    impl->owner = nullptr;
    impl->close();
}

void WebSocket::open (const juce::String& url)
{
    impl->close();

    Address address;
    const bool good = parseAddress (url, address);
    std::shared_ptr<Impl::Connection> connection;
    int g = 0;
    {
        // Generation, connection and active flag change under one lock, so `lost` on an older
        // thread cannot pair the old generation with the new flag. A bad address also takes a new
        // generation, which silences the previous connection.
        std::lock_guard<std::mutex> guard (impl->currentLock);
        g = ++impl->generation;
        if (good)
        {
            connection = std::make_shared<Impl::Connection> (impl->platform);
            impl->current = connection;
            impl->active = true;
        }
    }
    std::weak_ptr<Impl> weak = impl;
    if (! good)
    {
        // Posted rather than called directly, so onLost does not run inside open, as with network
        // failures.
        Impl::post (weak, g, [reason = "bad address: " + url] (WebSocket& s)
        {
            if (auto fn = s.onLost)
                fn (reason);
        });
        return;
    }
    DetachedThreads::start ([weak, g, connection, address, timeoutMs = impl->handshakeTimeoutMs.load()]
                            { Impl::reader (weak, g, connection, address, timeoutMs); });
    DetachedThreads::start ([weak, g, connection] { Impl::writer (weak, g, connection); });
}

void WebSocket::close()
{
    // Raised first, so messages and losses already posted to the message thread are dropped too.
    ++impl->generation;
    impl->close();
}

// At least 1, because 0 would mean no time limit.
void WebSocket::setHandshakeTimeout (int milliseconds) { impl->handshakeTimeoutMs = juce::jmax (1, milliseconds); }

// Already true while the handshake is running, not only once the server has accepted.
bool WebSocket::isOpen() const { return impl->active; }

bool WebSocket::sendText (const juce::String& text) { return impl->enqueue (false, text.toStdString()); }

bool WebSocket::sendBinary (const juce::MemoryBlock& bytes)
{
    return impl->enqueue (true, std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()));
}

int WebSocket::pendingSends() const
{
    std::shared_ptr<Impl::Connection> connection;
    {
        std::lock_guard<std::mutex> guard (impl->currentLock);
        connection = impl->current;
    }
    return connection != nullptr ? connection->pending.load() : 0;
}

} // namespace qw

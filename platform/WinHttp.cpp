/*
 * Gives callers a blocking, handle-based HTTP and WebSocket client on top of Boost.Beast. Handles
 * are numbers in a locked table; sessions and connections carry settings that are copied
 * downwards, while a request creates a Channel that the socket later takes over. A call looks up
 * its handle, lets go of the table lock, posts the work to the channel's own I/O thread and waits
 * on a future for the outcome. The working order is open, connect, openRequest,
 * setUpgradeToWebSocket, sendRequest, receiveResponse, completeUpgrade, then sends and receives.
 * Closing the handle that owns the channel makes waiting calls return as cancelled.
 */
#include "platform/WinHttp.h"

#include "platform/DetachedThreads.h"
#include "platform/WebSocketFrameGate.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qw
{
namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Handle = WinHttp::Handle;
using BufferType = WinHttp::BufferType;

// Kept per thread, so one caller's failure does not overwrite another's. Successful calls leave it
// alone, so it means something only right after a call that reported failure.
thread_local std::uint32_t threadLastError = WinHttp::errorNone;

// The defaults give each step ten seconds. Each value limits one step, not the whole exchange, so
// a slow connection may use up several of them in turn.
struct Timeouts
{
    int resolveMs = 10000, connectMs = 10000, sendMs = 10000, receiveMs = 10000;
};

/** What one blocking call hands back to the thread that made it. */
struct Outcome
{
    std::uint32_t code = WinHttp::errorNone;
    std::uint32_t bytes = 0;
    BufferType type = BufferType::binaryMessage;
};

// Call this with a real error: a success code would fall through to the fallback. The same
// unlisted error can mean different things at different steps, so each caller passes the code that
// fits its own step.
std::uint32_t codeFor (const beast::error_code& ec, std::uint32_t otherwise)
{
    if (ec == beast::error::timeout)
        return WinHttp::errorTimeout;
    if (ec == asio::error::operation_aborted)
        return WinHttp::errorCancelled;
    if (ec == asio::error::connection_refused || ec == asio::error::network_unreachable
        || ec == asio::error::host_unreachable)
        return WinHttp::errorCannotConnect;
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe
        || ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated)
        return WinHttp::errorConnectionLost;
    return otherwise;
}

bool isIpLiteral (const std::string& host)
{
    beast::error_code ec;
    asio::ip::make_address (host, ec);
    return ! ec;
}

/** One request and the WebSocket it becomes: the Beast stream, run by an I/O thread of its own.
    Callers on any thread post an operation and wait for its outcome; everything that touches the
    stream runs on the I/O thread, so a receive and a send from two threads never meet inside
    Beast or OpenSSL. shutdown() only posts: it never waits. */
class Channel : public std::enable_shared_from_this<Channel>
{
public:
    // Building a channel opens nothing and starts no thread; the first call that goes through
    // run() does that. The object must be owned by a shared_ptr, because run() and shutdown() rely
    // on shared_from_this() and weak_from_this().
    Channel (Timeouts t, std::string hostIn, std::uint16_t portIn, std::string pathIn, bool secureIn, std::string agentIn)
        : timeouts (t), receiveTimeoutMs (t.receiveMs), host (std::move (hostIn)), port (portIn), path (std::move (pathIn)), secure (secureIn),
          agent (std::move (agentIn))
    {
    }

    void markUpgrade() { upgrade = true; }
    // Stores the value without touching the stream, so it can be called from any thread. It takes
    // effect when applyReceiveTimeout() next runs, after the handshake or in
    // becomeUpgradedSocket(); the handshake itself is limited by timeouts.receiveMs.
    void setReceiveTimeout (int ms) { receiveTimeoutMs = ms; }

    /** The request's receive time-out becomes the socket's: with 0 the socket waits for ever. */
    std::uint32_t becomeUpgradedSocket()
    {
        // Goes through run() because stream options may be changed only on the I/O thread. This
        // second application picks up a time-out that was set after the handshake had already
        // applied the earlier one.
        return run ([] (Channel& c, Done done) { c.applyReceiveTimeout(); done ({}); }).code;
    }

    // Resolves, connects and, when secure, negotiates TLS. The HTTP upgrade request itself is
    // written later by receiveResponse(), so success here says nothing about the server's answer.
    std::uint32_t sendRequest()
    {
        if (! upgrade)
            return WinHttp::errorWrongState;
        return run ([] (Channel& c, Done done) { c.startConnect (std::move (done)); }).code;
    }

    std::uint32_t receiveResponse()
    {
        return run ([] (Channel& c, Done done) { c.startHandshake (std::move (done)); }).code;
    }

    // Leaves out untouched until an answer has arrived. The I/O thread stores status before it
    // raises responseReceived, so a reader that sees the flag also sees the matching status.
    bool statusCode (std::uint32_t& out) const
    {
        if (! responseReceived)
            return false;
        out = status;
        return true;
    }

    // Any status other than 101 is a wrong state here, even though receiveResponse() succeeded.
    // With 101 the result is that of Beast's own check of the handshake.
    std::uint32_t upgradeResult() const
    {
        if (! responseReceived || status != 101)
            return WinHttp::errorWrongState;
        return handshakeCode;
    }

    // The I/O thread writes straight into the caller's buffer. That works because run() does not
    // return before the read has completed, so the buffer must simply stay valid for the length of
    // this call.
    Outcome receive (void* buffer, std::uint32_t size)
    {
        return run ([buffer, size] (Channel& c, Done done) { c.startRead (buffer, size, std::move (done)); });
    }

    std::uint32_t send (BufferType type, const void* data, std::size_t size)
    {
        // Fragment and close types are refused: each send is one whole message.
        if (type != BufferType::binaryMessage && type != BufferType::utf8Message)
            return WinHttp::errorBadArgument;
        return run ([type, data, size] (Channel& c, Done done) { c.startWrite (type, data, size, std::move (done)); }).code;
    }

    // Setting closed under stateLock turns away later calls, while the posted close ends those
    // already running. A second call does nothing.
    void shutdown()
    {
        std::lock_guard<std::mutex> guard (stateLock);
        if (closed)
            return;
        closed = true;
        // Before any operation has run there is no I/O thread and nothing open on it. The posted
        // close holds the channel only weakly, so a handler that never runs cannot keep it alive.
        if (threadStarted)
            asio::post (ioc, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->closeOnIoThread();
            });
    }

private:
    using Done = std::function<void (Outcome)>;
    using PlainSocket = websocket::stream<detail::FrameGate<beast::tcp_stream>>;
    using SecureSocket = websocket::stream<detail::FrameGate<beast::ssl_stream<beast::tcp_stream>>>;

    // Turns an asynchronous operation into a blocking call. The operation must call done exactly
    // once on every path, as the promise can be set only once and the caller waits until it is.
    // Never call this from a handler on the I/O thread: that thread would then wait for itself.
    template <typename Op>
    Outcome run (Op op)
    {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        {
            // The check of closed and the post happen under one lock, so an operation is either
            // refused here or queued ahead of the close that shutdown() posts. Waiting for the
            // future happens after the lock is released, otherwise shutdown() would block behind a
            // slow call.
            std::lock_guard<std::mutex> guard (stateLock);
            if (closed)
                return { WinHttp::errorCancelled };
            if (! threadStarted)
            {
                threadStarted = true;
                // The thread holds a shared reference, so the channel outlives its handles until
                // ioc.run() returns, which stopWhenIdle() brings about.
                DetachedThreads::start ([self = shared_from_this()] { self->ioc.run(); });
            }
            asio::post (ioc, [self = shared_from_this(), op, promise]
            {
                ++self->inFlight;
                Done done = [self, promise] (Outcome o)
                {
                    // The outcome is delivered before the count drops, and stopWhenIdle() comes
                    // last, so the loop is never stopped while a caller still lacks its result.
                    promise->set_value (o);
                    --self->inFlight;
                    self->stopWhenIdle();
                };
                if (self->ioClosed)
                    done ({ WinHttp::errorCancelled });
                else
                    op (*self, std::move (done));
            });
        }
        // The operation always completes: closing the stream aborts whatever is in flight.
        return future.get();
    }

    // Needs one of the two sockets to exist; with neither, it would dereference a null
    // plainSocket.
    beast::tcp_stream& lowest()
    {
        return secureSocket != nullptr ? beast::get_lowest_layer (*secureSocket) : beast::get_lowest_layer (*plainSocket);
    }

    // The two sockets have different types, so f must be a generic lambda that compiles for both.
    // It runs before this returns, which is why callers may capture locals by reference. As with
    // lowest(), a socket must exist.
    template <typename F>
    void withSocket (F&& f)
    {
        if (secureSocket != nullptr)
            f (*secureSocket);
        else
            f (*plainSocket);
    }

    void startConnect (Done done)
    {
        // A channel connects once. The socket object stays after a failed attempt, so a second
        // sendRequest() gets errorWrongState and a retry needs a new request.
        if (plainSocket != nullptr || secureSocket != nullptr)
            return done ({ WinHttp::errorWrongState });
        if (secure)
        {
            tls = std::make_unique<ssl::context> (ssl::context::tls_client);
            SSL_CTX_set_min_proto_version (tls->native_handle(), TLS1_2_VERSION);
            beast::error_code ec;
            // A failure to load the system's trust store is not reported at this point. With
            // verify_peer set and no trusted roots, the later handshake is what fails.
            tls->set_default_verify_paths (ec);
            tls->set_verify_mode (ssl::verify_peer);
            secureSocket = std::make_unique<SecureSocket> (ioc, *tls);
        }
        else
        {
            plainSocket = std::make_unique<PlainSocket> (ioc);
        }

        resolveTimedOut = false;
        // The resolver has no time limit of its own, so this timer cancels it. The timer holds the
        // channel weakly and does not prolong its life.
        deadline.expires_after (std::chrono::milliseconds (timeouts.resolveMs));
        deadline.async_wait ([weak = weak_from_this()] (beast::error_code ec)
        {
            auto self = weak.lock();
            if (! ec && self != nullptr)
            {
                // Set before the cancel, since the resolver reports a plain abort either way; this
                // flag is what turns that abort into errorTimeout rather than
                // errorNameNotResolved.
                self->resolveTimedOut = true;
                self->resolver.cancel();
            }
        });

        auto name = host;
        // An IPv6 address in URL form loses its brackets for resolving and certificate matching:
        // "[::1]" has five characters, and substr (1, 3) leaves "::1". The host member keeps them,
        // as the Host header needs them.
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr (1, name.size() - 2);

        resolver.async_resolve (name, std::to_string (port),
                                [self = shared_from_this(), done, name] (beast::error_code ec, tcp::resolver::results_type results)
        {
            self->deadline.cancel();
            // Checked before ec in these handlers because a close makes pending steps fail with
            // errors of their own, and the caller should see errorCancelled instead.
            if (self->ioClosed)
                return done ({ WinHttp::errorCancelled });
            if (ec)
                return done ({ self->resolveTimedOut ? WinHttp::errorTimeout : WinHttp::errorNameNotResolved });
            // One limit covers the attempt on the whole list of resolved addresses, not each
            // address separately.
            self->lowest().expires_after (std::chrono::milliseconds (self->timeouts.connectMs));
            self->lowest().async_connect (results, [self, done, name] (beast::error_code ec2, const tcp::endpoint&)
            {
                if (self->ioClosed)
                    return done ({ WinHttp::errorCancelled });
                if (ec2)
                    return done ({ codeFor (ec2, WinHttp::errorCannotConnect) });
                if (! self->secure)
                    return done ({});
                self->startTls (name, done);
            });
        });
    }

    // The name comes without brackets. It is used both to tell the server which host is wanted and
    // to match the certificate, so a chain that is valid for another name is still rejected.
    void startTls (const std::string& name, Done done)
    {
        // The layers are WebSocket, frame gate, TLS, TCP, so two steps down reach the TLS stream.
        auto& tlsStream = secureSocket->next_layer().next_layer();
        // Server name indication is defined for DNS names, not for addresses, so an IP literal is
        // left out.
        if (! isIpLiteral (name))
            SSL_set_tlsext_host_name (tlsStream.native_handle(), name.c_str());
        tlsStream.set_verify_mode (ssl::verify_peer);
        tlsStream.set_verify_callback (ssl::host_name_verification (name));
        // The send time-out limits the TLS handshake. Setting it here replaces the connect limit,
        // which would otherwise go on counting on the same TCP stream.
        lowest().expires_after (std::chrono::milliseconds (timeouts.sendMs));
        tlsStream.async_handshake (ssl::stream_base::client, [self = shared_from_this(), done] (beast::error_code ec)
        {
            if (self->ioClosed)
                return done ({ WinHttp::errorCancelled });
            if (! ec)
                return done ({});
            // The handshake error alone does not say whether the certificate was to blame.
            // OpenSSL's verify result does, and it separates errorCertificateRejected from other
            // TLS failures.
            const auto verify = SSL_get_verify_result (self->secureSocket->next_layer().next_layer().native_handle());
            done ({ verify != X509_V_OK ? WinHttp::errorCertificateRejected : codeFor (ec, WinHttp::errorSecureFailure) });
        });
    }

    void startHandshake (Done done)
    {
        // The handshake can produce one response per channel; once that is stored, another
        // receiveResponse() is a wrong state.
        if ((plainSocket == nullptr && secureSocket == nullptr) || responseReceived)
            return done ({ WinHttp::errorWrongState });
        auto hostHeader = host;
        // The port is named only when it is not the scheme's default: a secure request to port 443
        // sends just the host, while one to 8443 appends ":8443".
        if (port != (secure ? 443 : 80))
            hostHeader += ":" + std::to_string (port);
        lowest().expires_after (std::chrono::milliseconds (timeouts.receiveMs));
        withSocket ([this, done, &hostHeader] (auto& socket)
        {
            socket.set_option (websocket::stream_base::decorator ([ua = agent] (websocket::request_type& req)
                                                                  { req.set (beast::http::field::user_agent, ua); }));
            socket.async_handshake (response, hostHeader, path, [self = shared_from_this(), done] (beast::error_code ec)
            {
                if (self->ioClosed)
                    return done ({ WinHttp::errorCancelled });
                self->status = static_cast<std::uint32_t> (self->response.result_int());
                // An error with no status is a transport failure and fails the call. An error with
                // a status still counts as an answer: for a 403 this call succeeds, statusCode()
                // gives 403 and upgradeResult() refuses the upgrade.
                if (ec && self->response.result_int() == 0)
                    return done ({ codeFor (ec, WinHttp::errorInvalidResponse) });
                self->handshakeCode = ec ? WinHttp::errorInvalidResponse : WinHttp::errorNone;
                // Raised after status and handshakeCode, because callers on other threads test
                // this flag before they read those two.
                self->responseReceived = true;
                if (! ec)
                    self->becomeSocket();
                done ({});
            });
        });
    }

    /** The handshake is done: no step time limit applies to the stream any more. */
    void becomeSocket()
    {
        // The limit set for the handshake would otherwise still expire and close a healthy
        // connection. From here on the WebSocket layer's idle time-out takes over, and Beast
        // requires that the two are not used together.
        lowest().expires_never();
        applyReceiveTimeout();
        withSocket ([this] (auto& socket)
        {
            // Armed only once the handshake has succeeded. startRead() later asks this same layer
            // for the kind of each message.
            socket.next_layer().arm();
            // A close frame from the server ends the connection here and now: the TCP connection
            // is dropped before the library could answer it.
            socket.control_callback ([this] (websocket::frame_type kind, beast::string_view)
            {
                // The callback runs as part of a read, so a close frame is noticed while a receive
                // is pending. Pings and pongs need nothing here. Capturing this is enough, since
                // the channel owns the socket that holds the callback.
                if (kind != websocket::frame_type::close)
                    return;
                // Set before the TCP socket is closed, so the read that then fails is reported as
                // an orderly close and not as a lost connection.
                serverClosed = true;
                beast::error_code ignored;
                lowest().socket().close (ignored);
            });
        });
    }

    /** Idle time-out (no keep-alive pings) for a positive receive time-out, none for 0. */
    void applyReceiveTimeout()
    {
        if (ioClosed || (plainSocket == nullptr && secureSocket == nullptr))
            return;
        withSocket ([this] (auto& socket)
        {
            websocket::stream_base::timeout t {};
            t.handshake_timeout = websocket::stream_base::none();
            t.idle_timeout = websocket::stream_base::none();
            // With 5000, a pending read fails with errorTimeout after about five seconds without
            // traffic. Pings stay off because the replies would count as activity and hide a
            // silent server.
            if (receiveTimeoutMs > 0)
                t.idle_timeout = std::chrono::milliseconds (receiveTimeoutMs.load());
            t.keep_alive_pings = false;
            socket.set_option (t);
        });
    }

    void startRead (void* buffer, std::uint32_t size, Done done)
    {
        // handshakeCode starts as errorWrongState, so reads before a handshake are refused too.
        // Beast allows one read at a time; a second receive during a pending one fails at once
        // instead of queueing.
        if (handshakeCode != WinHttp::errorNone || ! responseReceived || reading)
            return done ({ WinHttp::errorWrongState });
        reading = true;
        withSocket ([&] (auto& socket)
        {
            socket.async_read_some (asio::buffer (buffer, size),
                                    [self = shared_from_this(), done] (beast::error_code ec, std::size_t n)
            {
                self->reading = false;
                // Tested before ioClosed and ec, so a close from the server is still delivered
                // when the handle is being closed as well. It is a success with zero bytes and
                // type close. An empty message also has zero bytes, so callers must look at the
                // type.
                if (self->serverClosed || ec == websocket::error::closed)
                    return done ({ WinHttp::errorNone, 0, BufferType::close });
                if (self->ioClosed)
                    return done ({ WinHttp::errorCancelled });
                // A failed read that the gate marks as a refused close frame is an invalid
                // response from the server, not a lost connection.
                if (ec)
                    return done ({ self->refusedClose() ? WinHttp::errorInvalidResponse : codeFor (ec, WinHttp::errorConnectionLost) });
                Outcome o;
                o.bytes = static_cast<std::uint32_t> (n);
                self->withSocket ([&o, &self] (auto& s)
                {
                    // The kind is taken from the gate once per message, on its first piece.
                    // Popping it for each piece would take the kind of a later message.
                    if (self->messageStarts)
                        self->messageIsText = s.next_layer().popMessageIsText();
                    // If a 10000-byte text message arrives in pieces of 4096, 4096 and 1808 bytes,
                    // the first two are utf8Fragment and the last is utf8Message. That last piece
                    // sets messageStarts again for the next message.
                    const bool last = s.is_message_done();
                    self->messageStarts = last;
                    if (self->messageIsText)
                        o.type = last ? BufferType::utf8Message : BufferType::utf8Fragment;
                    else
                        o.type = last ? BufferType::binaryMessage : BufferType::binaryFragment;
                });
                done (o);
            });
        });
    }

    bool refusedClose()
    {
        bool refused = false;
        withSocket ([&refused] (auto& s) { refused = s.next_layer().refusedClose(); });
        return refused;
    }

    // May run while a read is pending, but not beside another write: a second send then fails with
    // errorWrongState. The data is read from the caller's memory, which the blocked call keeps
    // valid.
    void startWrite (BufferType type, const void* data, std::size_t size, Done done)
    {
        if (handshakeCode != WinHttp::errorNone || ! responseReceived || writing)
            return done ({ WinHttp::errorWrongState });
        writing = true;
        withSocket ([&] (auto& socket)
        {
            // Chooses the opcode for the message that follows, so it must be set before each
            // write; text and binary sends may alternate.
            socket.binary (type == BufferType::binaryMessage);
            socket.async_write (asio::buffer (data, size), [self = shared_from_this(), done] (beast::error_code ec, std::size_t)
            {
                self->writing = false;
                if (self->ioClosed)
                    return done ({ WinHttp::errorCancelled });
                done ({ ec ? codeFor (ec, WinHttp::errorConnectionLost) : WinHttp::errorNone });
            });
        });
    }

    // Sends no close frame: the TCP connection is simply dropped. ioClosed goes first, so the
    // handlers aborted by the next steps report a cancellation.
    void closeOnIoThread()
    {
        ioClosed = true;
        deadline.cancel();
        resolver.cancel();
        if (plainSocket != nullptr || secureSocket != nullptr)
            lowest().close();
        // Covers the case where no call is waiting, in which no done would come along later to end
        // the loop.
        stopWhenIdle();
    }

    /** Once closed and no caller waits any more, the I/O thread ends: whatever the library still
        has pending on the closed stream is abandoned with it. */
    void stopWhenIdle()
    {
        if (! ioClosed || inFlight > 0)
            return;
        // Releasing the work guard is not enough, as library timers or handlers may still be
        // pending; stop() makes run() return regardless.
        work.reset();
        ioc.stop();
    }

    const Timeouts timeouts;
    // Zero means no limit. Atomic because callers set it while the I/O thread may be reading it.
    std::atomic<int> receiveTimeoutMs; // the session's until the request sets its own
    const std::string host;
    const std::uint16_t port;
    const std::string path;
    const bool secure;
    const std::string agent;
    std::atomic<bool> upgrade { false };

    std::mutex stateLock; // guards closed and threadStarted
    bool closed = false;
    bool threadStarted = false;

    // Below: used on the I/O thread; the atomics are read by a caller after its call returned.
    asio::io_context ioc;
    // Keeps run() going between calls when nothing is pending. Without it the thread would end
    // after the first operation, and as threadStarted stays true, the next call would wait for
    // ever.
    asio::executor_work_guard<asio::io_context::executor_type> work { ioc.get_executor() };
    // This and the members after it that use ioc are declared below it, so they are destroyed
    // before it. In the same way secureSocket goes before the TLS context it was built from.
    tcp::resolver resolver { ioc };
    asio::steady_timer deadline { ioc };
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<PlainSocket> plainSocket;
    std::unique_ptr<SecureSocket> secureSocket;
    websocket::response_type response;
    bool ioClosed = false, resolveTimedOut = false, reading = false, writing = false;
    bool serverClosed = false;                          // the server's close frame arrived
    bool messageStarts = true, messageIsText = false;   // the kind of the message being read
    int inFlight = 0; // calls whose outcome a caller still waits for
    std::atomic<bool> responseReceived { false };
    std::atomic<std::uint32_t> status { 0 };
    std::atomic<std::uint32_t> handshakeCode { WinHttp::errorWrongState };
};

/** What a handle number stands for. */
struct HandleObject
{
    enum class Kind { session, connection, request, socket };
    Kind kind = Kind::session;
    std::string agent;
    Timeouts timeouts;
    // Host and port are filled in for connections alone; a channel exists for requests and sockets
    // alone.
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<Channel> channel;
    bool upgraded = false; // a request whose socket now owns the channel
};

/** Records the calling thread's error; false, for `return fail (...)`. */
bool fail (std::uint32_t code)
{
    threadLastError = code;
    return false;
}

// Passes success through without clearing the thread's earlier error.
bool succeeded (std::uint32_t code) { return code == WinHttp::errorNone || fail (code); }

// tableLock covers lookups and table changes, never a network wait. That is what lets one thread
// close a handle while another is blocked in a call on it.
class BeastWinHttp final : public WinHttp
{
public:
    Handle open (const juce::String& userAgent) override
    {
        auto object = std::make_shared<HandleObject>();
        object->agent = userAgent.toStdString();
        return add (std::move (object));
    }

    bool setTimeouts (Handle session, int resolveMs, int connectMs, int sendMs, int receiveMs) override
    {
        std::lock_guard<std::mutex> guard (tableLock);
        auto* object = find (session, HandleObject::Kind::session);
        if (object == nullptr)
            return false;
        // Zero is refused here, while setReceiveTimeout() accepts it as no limit.
        if (resolveMs <= 0 || connectMs <= 0 || sendMs <= 0 || receiveMs <= 0)
            return fail (errorBadArgument);
        // Affects connections opened from now on; those that exist already hold their own copy.
        object->timeouts = { resolveMs, connectMs, sendMs, receiveMs };
        return true;
    }

    Handle connect (Handle session, const juce::String& host, std::uint16_t port) override
    {
        auto object = std::make_shared<HandleObject>();
        {
            std::lock_guard<std::mutex> guard (tableLock);
            auto* parent = find (session, HandleObject::Kind::session);
            if (parent == nullptr)
                return 0;
            if (host.isEmpty() || port == 0)
                { fail (errorBadArgument); return 0; }
            object->kind = HandleObject::Kind::connection;
            // Settings are copied, so the session may be changed or closed afterwards without
            // affecting this connection.
            object->agent = parent->agent;
            object->timeouts = parent->timeouts;
            object->host = host.toStdString();
            object->port = port;
        }
        // Called outside the block above because add() locks tableLock itself, and std::mutex
        // cannot be locked twice by one thread.
        return add (std::move (object));
    }

    Handle openRequest (Handle connection, const juce::String& verb, const juce::String& path, bool secure) override
    {
        auto object = std::make_shared<HandleObject>();
        {
            std::lock_guard<std::mutex> guard (tableLock);
            auto* parent = find (connection, HandleObject::Kind::connection);
            if (parent == nullptr)
                return 0;
            // Only an exact, upper-case "GET" and a path with a leading slash are accepted: "get"
            // or "chat" fails with errorBadArgument.
            if (verb != "GET" || ! path.startsWithChar ('/'))
                { fail (errorBadArgument); return 0; }
            object->kind = HandleObject::Kind::request;
            object->channel = std::make_shared<Channel> (parent->timeouts, parent->host, parent->port,
                                                         path.toStdString(), secure, parent->agent);
        }
        return add (std::move (object));
    }

    bool setUpgradeToWebSocket (Handle request) override
    {
        auto channel = channelOf (request, HandleObject::Kind::request);
        if (channel == nullptr)
            return false;
        channel->markUpgrade();
        return true;
    }

    bool sendRequest (Handle request) override
    {
        auto channel = channelOf (request, HandleObject::Kind::request);
        return channel != nullptr && succeeded (channel->sendRequest());
    }

    bool receiveResponse (Handle request) override
    {
        auto channel = channelOf (request, HandleObject::Kind::request);
        return channel != nullptr && succeeded (channel->receiveResponse());
    }

    bool queryStatusCode (Handle request, std::uint32_t& status) override
    {
        auto channel = channelOf (request, HandleObject::Kind::request);
        if (channel == nullptr)
            return false;
        return channel->statusCode (status) || fail (errorWrongState);
    }

    bool setReceiveTimeout (Handle request, int receiveMs) override
    {
        auto channel = channelOf (request, HandleObject::Kind::request);
        if (channel == nullptr)
            return false;
        if (receiveMs < 0)
            return fail (errorBadArgument);
        channel->setReceiveTimeout (receiveMs);
        return true;
    }

    Handle completeUpgrade (Handle request) override
    {
        auto object = std::make_shared<HandleObject>();
        {
            std::lock_guard<std::mutex> guard (tableLock);
            auto* parent = find (request, HandleObject::Kind::request);
            if (parent == nullptr)
                return 0;
            const auto code = parent->upgraded ? std::uint32_t (errorWrongState) : parent->channel->upgradeResult();
            if (code != errorNone)
                { fail (code); return 0; }
            // From here closing the request no longer shuts the channel down; that duty passes to
            // the socket handle. Doing it under the lock also means that of two racing calls just
            // one gets through.
            parent->upgraded = true;
            object->kind = HandleObject::Kind::socket;
            object->channel = parent->channel;
        }
        // Waits for the I/O thread, so it comes after tableLock is released.
        if (const auto code = object->channel->becomeUpgradedSocket(); code != errorNone)
            { fail (code); return 0; }
        return add (std::move (object));
    }

    std::uint32_t webSocketReceive (Handle socket, void* buffer, std::uint32_t size, std::uint32_t& bytesRead,
                                    BufferType& type) override
    {
        // Cleared up front, so a failed call reports no bytes. type is left as the caller had it
        // unless the receive succeeds. The code is returned directly; apart from an invalid
        // handle, failures here do not set lastError().
        bytesRead = 0;
        auto channel = channelOf (socket, HandleObject::Kind::socket);
        if (channel == nullptr)
            return errorInvalidHandle;
        if (buffer == nullptr || size == 0)
            return errorBadArgument;
        const auto outcome = channel->receive (buffer, size);
        if (outcome.code == errorNone)
        {
            bytesRead = outcome.bytes;
            type = outcome.type;
        }
        return outcome.code;
    }

    std::uint32_t webSocketSend (Handle socket, BufferType type, const void* data, std::size_t size) override
    {
        auto channel = channelOf (socket, HandleObject::Kind::socket);
        if (channel == nullptr)
            return errorInvalidHandle;
        // A null pointer is fine with size 0, which sends an empty message.
        if (data == nullptr && size != 0)
            return errorBadArgument;
        return channel->send (type, data, size);
    }

    // Does not cascade: closing a session or connection leaves the handles made from it working.
    bool closeHandle (Handle handle) override
    {
        std::shared_ptr<HandleObject> object;
        {
            std::lock_guard<std::mutex> guard (tableLock);
            auto it = table.find (handle);
            if (it == table.end())
                return fail (errorInvalidHandle);
            object = std::move (it->second);
            table.erase (it);
        }
        // Before the upgrade the request owns the channel, afterwards the socket does. Closing a
        // request after its upgrade therefore leaves the WebSocket open.
        const bool ownsChannel = object->kind == HandleObject::Kind::socket
                              || (object->kind == HandleObject::Kind::request && ! object->upgraded);
        if (ownsChannel && object->channel != nullptr)
            object->channel->shutdown();
        return true;
    }

    std::uint32_t lastError() override { return threadLastError; }

    juce::String errorMessage (std::uint32_t code) override
    {
        switch (code)
        {
            case errorInvalidHandle: return "the handle is not valid";
            case errorTimeout: return "the operation timed out";
            case errorInternal: return "an internal error occurred";
            case errorBadArgument: return "a parameter was not valid";
            case errorNameNotResolved: return "the server name could not be resolved";
            case errorCancelled: return "the operation was cancelled";
            case errorWrongState: return "the call is not valid in the handle's current state";
            case errorCannotConnect: return "a connection to the server could not be established";
            case errorConnectionLost: return "the connection to the server was reset";
            case errorInvalidResponse: return "the server's response was not valid";
            case errorSecureFailure: return "a secure connection could not be set up";
            case errorCertificateRejected: return "the server's certificate was not accepted";
            // Codes without a text, errorNone among them, give an empty string.
            default: return {};
        }
    }

private:
    Handle add (std::shared_ptr<HandleObject> object)
    {
        std::lock_guard<std::mutex> guard (tableLock);
        // Counting starts at 1, so 0 stays free as the failure value, and a closed handle's number
        // is not given to the next object.
        const auto handle = ++lastHandle;
        table.emplace (handle, std::move (object));
        return handle;
    }

    /** Under tableLock. Sets the thread's error when the handle is unknown or of another kind. */
    HandleObject* find (Handle handle, HandleObject::Kind kind)
    {
        auto it = table.find (handle);
        if (it == table.end() || it->second->kind != kind)
        {
            fail (errorInvalidHandle);
            return nullptr;
        }
        // The raw pointer is good only while tableLock is held, as closeHandle() may erase the
        // entry right after.
        return it->second.get();
    }

    // Returns a shared reference, so the channel survives a closeHandle() from another thread
    // during the call. On null the thread's error has already been set by find().
    std::shared_ptr<Channel> channelOf (Handle handle, HandleObject::Kind kind)
    {
        std::lock_guard<std::mutex> guard (tableLock);
        auto* object = find (handle, kind);
        return object != nullptr ? object->channel : nullptr;
    }

    std::mutex tableLock;
    std::map<Handle, std::shared_ptr<HandleObject>> table;
    Handle lastHandle = 0;
};

} // namespace

// Callers on all threads share this one instance and its handle table. It is created on first use,
// and C++ makes that initialisation happen once even when threads race for it.
WinHttp& systemWinHttp()
{
    // Never destroyed: an I/O thread that outlives static destruction may still reach it.
    static auto* instance = new BeastWinHttp();
    return *instance;
}

} // namespace qw

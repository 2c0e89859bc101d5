/*
 * Runs a real WebSocket server on its own I/O thread and lets a test steer it from outside. Each
 * accepted socket, after a TLS handshake if a certificate was given, becomes a session that reads
 * the upgrade request, answers it and then loops reading messages. Commands from the test are
 * posted to the I/O thread and act on the session that upgraded last, so a session's socket is
 * touched on one thread. Results come back through one State guarded by a mutex, with a condition
 * variable that wakes waitFor. Wait for the handshake count to rise before sending.
 */
#include "tests/fakes/FakeWebSocketServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace qw::test
{
namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
} // namespace

struct FakeWebSocketServer::Impl
{
    /** One accepted connection; all of it runs on the I/O thread. */
    struct Session
    {
        virtual ~Session() = default;
        virtual void write (bool binary, std::string bytes, bool fin) = 0;
        virtual void writeRaw (std::string frame) = 0;
        virtual void drop() = 0;
    };

    // Socket is a plain TCP stream or a TLS stream over one; commands see only the Session base.
    // Each pending operation captures a shared_ptr to the session while latest is a weak_ptr, so
    // the handlers keep it alive. An operation started without capturing self could complete on a
    // destroyed session.
    template <typename Socket>
    struct SessionOf final : Session, std::enable_shared_from_this<SessionOf<Socket>>
    {
        SessionOf (Impl& o, Socket s) : owner (o), ws (std::move (s)) {}

        // Reads the upgrade request as ordinary HTTP, so onRequest can choose the answer before
        // the WebSocket stream takes part.
        void start()
        {
            http::async_read (ws.next_layer(), buffer, request, [self = this->shared_from_this()] (beast::error_code ec, std::size_t)
            {
                if (ec)
                    return;
                self->onRequest();
            });
        }

        void onRequest()
        {
            // Both settings are copied under the lock because the test thread changes them. They
            // are read once per request, so a change does not affect WebSockets already open. When
            // both are set, stall wins and no response is written.
            std::unique_lock<std::mutex> guard (owner.lock);
            const auto status = owner.refuseStatus;
            const auto stall = owner.stall;
            guard.unlock();
            if (stall)
                return; // keeps the socket, never answers
            if (status != 0)
            {
                // async_write only refers to the response, so the handler shares ownership of it
                // until the bytes are out. The connection is dropped afterwards whether or not the
                // write succeeded.
                auto res = std::make_shared<http::response<http::string_body>> (static_cast<http::status> (status), request.version());
                res->body() = "refused";
                res->prepare_payload();
                http::async_write (ws.next_layer(), *res, [self = this->shared_from_this(), res] (beast::error_code, std::size_t)
                                   { self->drop(); });
                return;
            }
            // 32u << 20 is 33,554,432 bytes (32 MiB). A longer message makes the read fail, which
            // readNext reports as peerGone.
            ws.read_message_max (32u << 20);
            // The request is already off the socket, so it is handed over here; an accept without
            // it would wait for another one.
            ws.async_accept (request, [self = this->shared_from_this()] (beast::error_code ec)
            {
                if (ec)
                    return;
                {
                    std::lock_guard<std::mutex> g (self->owner.lock);
                    // The handshake count and the received list grow over the server's whole life,
                    // while the peer flags and control counters restart with each WebSocket. Doing
                    // it under one lock keeps a waiter from seeing the new handshake with the old
                    // flags.
                    ++self->owner.current.handshakes;
                    self->owner.current.peerGone = false;
                    self->owner.current.peerSentClose = false;
                    self->owner.current.clientPings = self->owner.current.clientPongs = 0;
                    self->owner.latest = self;
                }
                // The stream stores this callback and the session owns the stream, so a shared_ptr
                // here would form a cycle and the session would never be freed. Beast calls it
                // from within a read, so control frames are counted only while readNext has a read
                // pending.
                self->ws.control_callback ([weak = self->weak_from_this()] (websocket::frame_type kind, beast::string_view)
                {
                    auto s = weak.lock();
                    if (s == nullptr)
                        return;
                    std::lock_guard<std::mutex> g (s->owner.lock);
                    auto& state = s->owner.current;
                    if (kind == websocket::frame_type::close)
                        state.peerSentClose = true;
                    else if (kind == websocket::frame_type::ping)
                        ++state.clientPings;
                    else
                        ++state.clientPongs;
                    s->owner.changed.notify_all();
                });
                self->owner.changed.notify_all();
                self->readNext();
            });
        }

        // Keeps exactly one read pending by starting the next from the completion of the last; the
        // first error ends the loop. The buffer is cleared first because async_read appends to it,
        // and old bytes would otherwise lead the next message.
        void readNext()
        {
            incoming.clear();
            ws.async_read (incoming, [self = this->shared_from_this()] (beast::error_code ec, std::size_t)
            {
                if (ec)
                {
                    std::lock_guard<std::mutex> g (self->owner.lock);
                    self->owner.current.peerGone = true;
                    // error::closed means the closing handshake took place. Any other error, such
                    // as a reset or our own drop(), keeps what the control callback recorded.
                    self->owner.current.peerSentClose = self->owner.current.peerSentClose || ec == websocket::error::closed;
                    self->owner.changed.notify_all();
                    return;
                }
                Received r { self->ws.got_binary(), beast::buffers_to_string (self->incoming.data()) };
                // Called without the lock, so the callback may use state() or the send methods. It
                // runs before the message is recorded, so once waitFor sees a message its callback
                // has returned. A callback that blocks holds up the whole server.
                if (self->owner.onMessage)
                    self->owner.onMessage (r);
                {
                    std::lock_guard<std::mutex> g (self->owner.lock);
                    self->owner.current.received.push_back (std::move (r));
                }
                self->owner.changed.notify_all();
                self->readNext();
            });
        }

        void write (bool binary, std::string bytes, bool fin) override
        {
            // An entry stays at the front until its write completes, so a size of 1 after the push
            // means nothing is in flight. Otherwise the running write's handler picks this entry
            // up; starting a second write now would overlap the first, which Beast forbids.
            outgoing.push_back ({ binary, std::move (bytes), fin });
            if (outgoing.size() == 1)
                writeFront();
        }

        void writeRaw (std::string frame) override
        {
            outgoing.push_back ({ false, std::move (frame), true, true });
            if (outgoing.size() == 1)
                writeFront();
        }

        // Sends the front entry and chains to the next on completion. The buffer points into the
        // queued string, so the entry may be popped only in the handler; a deque's push_back
        // leaves references to its elements valid. A failed write stops the chain.
        void writeFront()
        {
            auto& front = outgoing.front();
            if (front.raw)
            {
                // Straight onto the layer under the WebSocket: the stream does not know it was sent.
                asio::async_write (ws.next_layer(), asio::buffer (front.bytes), [self = this->shared_from_this()] (beast::error_code ec, std::size_t)
                {
                    self->outgoing.pop_front();
                    if (! ec && ! self->outgoing.empty())
                        self->writeFront();
                });
                return;
            }
            // The text or binary choice takes effect when a message starts; later parts of it go
            // out as continuation frames.
            ws.binary (front.binary);
            // With automatic fragmenting off, one call makes one frame, so the parts given to
            // sendFragments reach the client with the same boundaries.
            ws.auto_fragment (false);
            ws.async_write_some (front.fin, asio::buffer (front.bytes), [self = this->shared_from_this()] (beast::error_code ec, std::size_t)
            {
                self->outgoing.pop_front();
                if (! ec && ! self->outgoing.empty())
                    self->writeFront();
            });
        }

        // Ends the connection below TLS and WebSocket, so the client gets neither a close frame
        // nor a TLS goodbye. Errors are ignored because the peer may have gone already. Closing
        // cancels the pending read, whose handler then sets peerGone.
        void drop() override
        {
            beast::error_code ec;
            beast::get_lowest_layer (ws).socket().shutdown (tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer (ws).close();
        }

        struct Out
        {
            bool binary;
            std::string bytes;
            bool fin;
            bool raw = false;
        };

        Impl& owner;
        websocket::stream<Socket> ws;
        beast::flat_buffer buffer, incoming;
        http::request<http::string_body> request;
        std::deque<Out> outgoing;
    };

    // Certificate loading can throw, so it comes before the thread exists. Port 0 lets the system
    // pick a free port, which is read back from the bound socket. The first accept is queued
    // before the thread starts.
    Impl (const Tls* tls, std::function<void (const Received&)>& callback) : onMessage (callback)
    {
        if (tls != nullptr)
        {
            context = std::make_unique<ssl::context> (ssl::context::tls_server);
            context->use_certificate_chain_file (tls->certificateFile);
            context->use_private_key_file (tls->keyFile, ssl::context::pem);
        }
        acceptor.open (tcp::v4());
        acceptor.set_option (tcp::acceptor::reuse_address (true));
        acceptor.bind ({ asio::ip::make_address ("127.0.0.1"), 0 });
        acceptor.listen();
        portNumber = acceptor.local_endpoint().port();
        acceptNext();
        thread = std::thread ([this] { ioc.run(); });
    }

    ~Impl()
    {
        // The teardown is posted so that the acceptor and session are not touched while the I/O
        // thread uses them. The join waits for it, so the server must not be destroyed from
        // onMessage, which runs on that same thread.
        asio::post (ioc, [this]
        {
            beast::error_code ec;
            acceptor.close (ec);
            if (auto s = latest.lock())
                s->drop();
            work.reset();
            ioc.stop();
        });
        thread.join();
    }

    // Rearms itself before the new connection has finished its handshakes, so several can be in
    // progress. tcpAccepted rises before TLS begins: a client that rejects the certificate raises
    // it but leaves handshakes unchanged.
    void acceptNext()
    {
        acceptor.async_accept ([this] (beast::error_code ec, tcp::socket socket)
        {
            if (ec)
                return;
            {
                std::lock_guard<std::mutex> g (lock);
                ++current.tcpAccepted;
            }
            changed.notify_all();
            if (context != nullptr)
            {
                using Tls = beast::ssl_stream<beast::tcp_stream>;
                // Held by the handshake handler until the handshake ends, then moved into the
                // session. On failure the last reference goes and the socket closes.
                auto tlsStream = std::make_shared<Tls> (beast::tcp_stream (std::move (socket)), *context);
                tlsStream->async_handshake (ssl::stream_base::server, [this, tlsStream] (beast::error_code ec2)
                {
                    if (! ec2)
                        std::make_shared<SessionOf<Tls>> (*this, std::move (*tlsStream))->start();
                });
            }
            else
            {
                std::make_shared<SessionOf<beast::tcp_stream>> (*this, beast::tcp_stream (std::move (socket)))->start();
            }
            acceptNext();
        });
    }

    // Returns at once. The session is looked up when the task runs, not when it is posted, and
    // with no live session the command is silently dropped. Tasks run in posting order, so
    // successive sends keep their order.
    void onLatest (std::function<void (Session&)> f)
    {
        asio::post (ioc, [this, f = std::move (f)]
        {
            if (auto s = latest.lock())
                f (*s);
        });
    }

    // Refers to the server's public member, so a callback assigned after construction is seen. The
    // I/O thread reads it without the lock: assign it before a client sends.
    std::function<void (const Received&)>& onMessage;
    asio::io_context ioc;
    // Keeps run() from returning when nothing is pending, for instance after a failed accept ends
    // the accept loop.
    asio::executor_work_guard<asio::io_context::executor_type> work { ioc.get_executor() };
    // Null means plain ws; acceptNext and url() both decide by it.
    std::unique_ptr<ssl::context> context;
    tcp::acceptor acceptor { ioc };
    int portNumber = 0;
    std::thread thread;

    // Guards current, refuseStatus and stall. latest is read on the I/O thread only.
    std::mutex lock;
    std::condition_variable changed;
    State current;
    int refuseStatus = 0;
    bool stall = false;
    std::weak_ptr<Session> latest;
};

FakeWebSocketServer::FakeWebSocketServer (const Tls* tls) : impl (std::make_unique<Impl> (tls, onMessage)) {}

FakeWebSocketServer::~FakeWebSocketServer() = default;

int FakeWebSocketServer::port() const { return impl->portNumber; }

juce::String FakeWebSocketServer::url (const juce::String& path) const
{
    return juce::String (impl->context != nullptr ? "wss" : "ws") + "://127.0.0.1:" + juce::String (port()) + path;
}

void FakeWebSocketServer::refuseWith (int status)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->refuseStatus = status;
}

void FakeWebSocketServer::stallHandshakes (bool stall)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->stall = stall;
}

void FakeWebSocketServer::sendText (std::string text)
{
    impl->onLatest ([t = std::move (text)] (Impl::Session& s) { s.write (false, t, true); });
}

void FakeWebSocketServer::sendBinary (std::string bytes)
{
    impl->onLatest ([b = std::move (bytes)] (Impl::Session& s) { s.write (true, b, true); });
}

// Parts "ab", "cd", "ef" become three frames with fin false, false, true. One task queues them
// all, so no other send can land in the middle of the message. An empty list sends nothing.
void FakeWebSocketServer::sendFragments (bool binary, std::vector<std::string> parts)
{
    impl->onLatest ([binary, parts = std::move (parts)] (Impl::Session& s)
    {
        for (size_t i = 0; i < parts.size(); ++i)
            s.write (binary, parts[i], i + 1 == parts.size());
    });
}

void FakeWebSocketServer::sendClose()
{
    // FIN + opcode 8, unmasked, payload length 2, status code 1000 (big-endian).
    impl->onLatest ([] (Impl::Session& s) { s.writeRaw (std::string ("\x88\x02\x03\xe8", 4)); });
}

// Builds the frame by hand: 5 bytes give the header 0x81 0x05, while 300 bytes give 0x81, the
// marker 126, then 0x01 0x2c (256 + 44). The payload must not exceed 65535 bytes, the largest
// 16-bit length.
void FakeWebSocketServer::sendRawText (std::string bytes)
{
    // FIN + opcode 1, unmasked; 7-bit or 16-bit payload length.
    std::string frame ("\x81", 1);
    if (bytes.size() < 126)
    {
        frame += static_cast<char> (bytes.size());
    }
    else
    {
        frame += static_cast<char> (126);
        frame += static_cast<char> ((bytes.size() >> 8) & 0xff);
        frame += static_cast<char> (bytes.size() & 0xff);
    }
    frame += bytes;
    impl->onLatest ([frame = std::move (frame)] (Impl::Session& s) { s.writeRaw (frame); });
}

void FakeWebSocketServer::dropTcp()
{
    impl->onLatest ([] (Impl::Session& s) { s.drop(); });
}

FakeWebSocketServer::State FakeWebSocketServer::state()
{
    std::lock_guard<std::mutex> g (impl->lock);
    return impl->current;
}

// done runs with the lock held, so it must look only at the State it is given; calling state() or
// refuseWith() from it would deadlock. Returns its last result, at once if it already holds.
bool FakeWebSocketServer::waitFor (const std::function<bool (const State&)>& done, int timeoutMs)
{
    std::unique_lock<std::mutex> g (impl->lock);
    return impl->changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] { return done (impl->current); });
}

const TestCertificates& TestCertificates::get()
{
    // A function-local static is built once even when threads race here. If a command fails the
    // exception leaves it unbuilt, and the next call tries again.
    static const TestCertificates certificates = []
    {
        auto dir = juce::File::createTempFile ("qw-certs");
        dir.createDirectory();
        const auto at = [&dir] (const char* name) { return dir.getChildFile (name).getFullPathName().toStdString(); };
        // -nodes leaves the private keys unencrypted, so the server can load them without a
        // password.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const auto run = [] (const std::string& command)
        {
            const auto full = command + " >/dev/null 2>&1";
            if (std::system (full.c_str()) != 0)
                throw std::runtime_error ("openssl failed: " + command);
        };
        // The names go in through extension files because signing a request with openssl x509 does
        // not copy its extensions by default, and clients check the host against subjectAltName.
        dir.getChildFile ("good.ext").replaceWithText ("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        dir.getChildFile ("other.ext").replaceWithText ("subjectAltName=DNS:other.example\n");
        run ("openssl req -x509" + key + " -keyout " + at ("ca.key") + " -out " + at ("ca.pem")
             + " -days 2 -subj /CN=QwTestCA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        for (const char* name : { "good", "other" })
        {
            const std::string n = name;
            run ("openssl req" + key + " -keyout " + at ((n + ".key").c_str()) + " -out " + at ((n + ".csr").c_str())
                 + " -subj /CN=" + (n == "good" ? "127.0.0.1" : "other.example"));
            run ("openssl x509 -req -in " + at ((n + ".csr").c_str()) + " -CA " + at ("ca.pem") + " -CAkey " + at ("ca.key")
                 + " -CAcreateserial -days 2 -out " + at ((n + ".pem").c_str()) + " -extfile " + at ((n + ".ext").c_str()));
        }
        // Carries the right address but no CA signature, so it fails on trust alone, as wrongName
        // fails on the name alone.
        run ("openssl req -x509" + key + " -keyout " + at ("self.key") + " -out " + at ("self.pem")
             + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
        TestCertificates c;
        c.caFile = at ("ca.pem");
        c.good = { at ("good.pem"), at ("good.key") };
        c.wrongName = { at ("other.pem"), at ("other.key") };
        c.selfSigned = { at ("self.pem"), at ("self.key") };
        return c;
    }();
    return certificates;
}

} // namespace qw::test

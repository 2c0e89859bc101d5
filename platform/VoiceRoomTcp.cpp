/*
 * Carries one voice room connection over a loopback TCP socket. Joining connects the socket, sends
 * the token, waits for the room's answer and only then starts a reader thread, which tracks who is
 * present and hands received audio to the registered callbacks. Outgoing messages, from publish
 * and from the sinks it returns, go through sendBytes on the caller's thread. Atomic flags carry
 * cancel and stop between the threads, and leave ends the reader before it closes the socket. A
 * transport serves a single join, since its cancelled and stopping flags are never cleared.
 */
#include "platform/VoiceRoomStandIn.h"
#include "platform/VoiceRoomWire.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qw::voiceroom
{

namespace
{
    class TcpTransport;

    // Holds the transport weakly, so an AudioSource that keeps its sink does not keep the
    // connection open.
    class TcpSink final : public TrackSink
    {
    public:
        TcpSink (std::weak_ptr<TcpTransport> t, std::string track) : transport (std::move (t)), trackName (std::move (track)) {}
        void send (const AudioFrame& frame, int timeoutMs) override;

    private:
        std::weak_ptr<TcpTransport> transport;
        std::string trackName;
    };

    /** One connection to the loopback room. The room thread joins, publishes and sends; a reader
        thread of its own takes the room's messages from the join until leave. */
    class TcpTransport final : public Transport, public std::enable_shared_from_this<TcpTransport>
    {
    public:
        TcpTransport (std::string h, int p) : host (std::move (h)), port (p) {}
        ~TcpTransport() override { leave (0); }

        bool join (const std::string&, const std::string& token, const RoomOptions&) override
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (Room::joinTimeoutMs);
            const bool v6 = host.find (':') != std::string::npos;
            const int s = ::socket (v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0)
                return false;
            // Stored at once, so that after a failed return below, leave or the destructor can
            // close the socket.
            socketHandle = s;
            sockaddr_storage address {};
            socklen_t addressSize = 0;
            if (v6)
            {
                auto* a = reinterpret_cast<sockaddr_in6*> (&address);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons ((uint16_t) port);
                ::inet_pton (AF_INET6, host.c_str(), &a->sin6_addr);
                addressSize = sizeof (sockaddr_in6);
            }
            else
            {
                auto* a = reinterpret_cast<sockaddr_in*> (&address);
                a->sin_family = AF_INET;
                a->sin_port = htons ((uint16_t) port);
                ::inet_pton (AF_INET, host.c_str(), &a->sin_addr);
                addressSize = sizeof (sockaddr_in);
            }
            // The socket is non-blocking, so EINPROGRESS is the normal answer and means the
            // outcome comes later.
            if (::connect (s, reinterpret_cast<sockaddr*> (&address), addressSize) != 0 && errno != EINPROGRESS)
                return false;
            // Wait for the connection, in short slices so that cancel is seen at once.
            for (;;)
            {
                if (cancelled || std::chrono::steady_clock::now() > deadline)
                    return false;
                pollfd p { s, POLLOUT, 0 };
                if (::poll (&p, 1, 50) > 0)
                {
                    // poll also wakes for a refused connection, so SO_ERROR has to tell success
                    // (0) from failure.
                    int error = 0;
                    socklen_t len = sizeof (error);
                    ::getsockopt (s, SOL_SOCKET, SO_ERROR, &error, &len);
                    if (error != 0)
                        return false;
                    break;
                }
            }
            // Sends each small message at once instead of letting TCP hold it back to combine it
            // with later ones.
            const int one = 1;
            ::setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));

            wire::Message hello;
            hello.type = wire::join;
            hello.token = token;
            if (! wire::writeAll (s, wire::encode (hello), Room::joinTimeoutMs))
                return false;
            // Keeps to the deadline set before connecting, so a slow connection leaves less time
            // for the answer.
            auto answer = wire::readMessage (s, [this, deadline] {
                return cancelled.load() || std::chrono::steady_clock::now() > deadline;
            });
            if (! answer || answer->type != wire::joined)
                return false;
            // Set before the reader starts: a reader that ends at once sets it to false, and
            // setting true after that would hide the drop.
            connected = true;
            // The thread owns a reference, so the transport outlives the loop. shared_from_this
            // needs a shared_ptr owner, which makeTcpTransport provides.
            reader = std::thread ([self = shared_from_this()] { self->readLoop(); });
            return true;
        }

        void cancel() override { cancelled = true; }
        bool isConnected() override { return connected; }
        bool hasLocalParticipant() override { return connected; }

        std::shared_ptr<TrackSink> publish (const std::string& trackName, const TrackPublishOptions&, int, int) override
        {
            wire::Message m;
            m.type = wire::publish;
            m.trackName = trackName;
            if (! connected || ! sendBytes (wire::encode (m), Room::joinTimeoutMs))
                throw std::runtime_error ("publishing failed");
            return std::make_shared<TcpSink> (weak_from_this(), trackName);
        }

        bool isPresent (const std::string& identity) override
        {
            std::lock_guard<std::mutex> g (presentLock);
            // After a drop the set still holds the old identities, so connected is tested too.
            return connected && present.count (identity) > 0;
        }

        void leave (int) override
        {
            connected = false;
            stopping = true;
            // When a callback leads to leave, this runs on the reader thread, which cannot join
            // itself and is detached instead; a thread still joinable when destroyed would end the
            // process.
            if (reader.joinable() && reader.get_id() != std::this_thread::get_id())
                reader.join();
            else if (reader.joinable())
                reader.detach();
            // Waits for a send in progress, so the descriptor is not closed under it. The -1 makes
            // a second leave skip the close and later sends fail.
            std::lock_guard<std::mutex> g (writeLock);
            if (socketHandle >= 0)
            {
                ::close (socketHandle);
                socketHandle = -1;
            }
        }

        bool sendBytes (const std::vector<uint8_t>& bytes, int timeoutMs)
        {
            // Holding the lock for the whole message keeps the bytes of two senders from mixing in
            // the stream.
            std::lock_guard<std::mutex> g (writeLock);
            return socketHandle >= 0 && wire::writeAll (socketHandle, bytes, timeoutMs);
        }

        std::atomic<bool> connected { false };

    private:
        void readLoop()
        {
            while (! stopping)
            {
                auto m = wire::readMessage (socketHandle, [this] { return stopping.load(); });
                if (! m)
                    break;
                if (m->type == wire::presence)
                {
                    std::lock_guard<std::mutex> g (presentLock);
                    if (m->present)
                        present.insert (m->identity);
                    else
                        present.erase (m->identity);
                }
                else if (m->type == wire::remoteFrame)
                {
                    // The callback runs on this reader thread, so a slow one delays the messages
                    // behind it, presence included. Once the Room's registrations are gone, the
                    // frame is dropped.
                    if (auto regs = registrations.lock())
                        regs->deliver (m->identity, m->trackName, m->audio);
                }
            }
            connected = false; // the room dropped us
        }

        const std::string host;
        const int port;
        std::atomic<int> socketHandle { -1 };
        std::atomic<bool> cancelled { false }, stopping { false };
        std::mutex writeLock, presentLock;
        std::set<std::string> present;
        std::thread reader;
    };

    void TcpSink::send (const AudioFrame& frame, int timeoutMs)
    {
        auto t = transport.lock();
        if (t == nullptr || ! t->connected)
            return; // the room is gone: the frame has nowhere to go
        wire::Message m;
        m.type = wire::frame;
        m.trackName = trackName;
        m.audio = frame;
        if (! t->sendBytes (wire::encode (m), timeoutMs))
            throw std::runtime_error ("capture timed out");
    }
} // namespace

std::shared_ptr<Transport> makeTcpTransport (const std::string& host, int port)
{
    return std::make_shared<TcpTransport> (host, port);
}

} // namespace qw::voiceroom

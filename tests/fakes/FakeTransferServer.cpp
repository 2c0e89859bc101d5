/*
 * Serves HTTP on loopback with replies that a test scripts per path, and records what clients
 * send. Each connection carries one request through serve: read the head, copy the scripted reply,
 * record the request, read the body, then answer. The scripted replies, stored bodies and records
 * are shared between the connection threads and the test under the server's lock, and its
 * condition variable wakes waitForRequests. A reply has to be scripted before the request arrives,
 * since serve copies it right after the head.
 */
#include "tests/fakes/FakeTransferServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace qw::test
{

namespace
{
// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the client into an error return, where SIGPIPE would end the test
// process.
bool sendAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        auto n = ::send (fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t) n;
    }
    return true;
}
} // namespace

struct FakeTransferServer::Impl
{
    explicit Impl (bool keep) : keepBodies (keep) {}

    const bool keepBodies;
    std::map<std::string, Reply> scripted;
    std::map<std::string, std::string> stored;
    std::vector<Recorded> recorded;
    // Last, so that its threads stop before the state they serve is destroyed.
    LoopbackHttpServer server { [this] (int fd) { serve (fd); } };

    // Returns an index and not a reference, because other connections may append and move the
    // vector's storage. Records are never removed, so the index stays valid.
    size_t record (Recorded r)
    {
        std::lock_guard<std::mutex> g (server.lock);
        recorded.push_back (std::move (r));
        server.changed.notify_all();
        return recorded.size() - 1;
    }

    void serve (int fd)
    {
        Recorded request;
        std::string body;
        if (! readHttpRequestHead ([fd] (char* buffer, size_t size) { return (long) ::recv (fd, buffer, size, 0); },
                                   request, request.path, body))
            return;

        Reply reply;
        {
            std::lock_guard<std::mutex> g (server.lock);
            // The script is not used up: each later request for the path gets it too. An
            // unscripted path keeps the default reply with status 200.
            if (auto it = scripted.find (request.path); it != scripted.end())
                reply = it->second;
        }
        // Recorded before the body is read, so waitForRequests can return while an upload is still
        // running and complete is false.
        const auto index = record (request);

        if (reply.stall)
        {
            server.waitOrStop (-1);
            return;
        }

        long long length = 0;
        if (auto it = request.headers.find ("content-length"); it != request.headers.end())
            length = std::stoll (it->second);
        char buffer[65536];
        // Reading the head may already have taken in the start of the body, so those bytes count
        // before any are dropped.
        long long received = (long long) body.size();
        if (! keepBodies)
            body.clear();
        while (received < length)
        {
            auto n = ::recv (fd, buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            received += n;
            if (keepBodies)
                body.append (buffer, (size_t) n);
        }
        {
            std::lock_guard<std::mutex> g (server.lock);
            auto& r = recorded[index];
            r.bytesReceived = received;
            // If the client closes after 400 of 1000 announced bytes, the record shows 400 and
            // complete stays false. Without a Content-Length the length is 0 and the request
            // counts as complete.
            r.complete = received >= length;
            if (keepBodies)
                r.body = body;
            // A cut upload or a scripted failure leaves the earlier stored body in place.
            if (request.method == "PUT" && r.complete && reply.status >= 200 && reply.status < 300 && keepBodies)
                stored[request.path] = body;
            server.changed.notify_all();
        }

        if (reply.delayMs > 0 && server.waitOrStop (reply.delayMs))
            return;

        std::string out = reply.body;
        if (request.method == "GET" && out.empty())
        {
            std::lock_guard<std::mutex> g (server.lock);
            // 404 is only for a path neither stored nor scripted. A path scripted with status 200
            // and no body sends the stored one, or an empty answer if there is none.
            if (auto it = stored.find (request.path); it != stored.end())
                out = it->second;
            else if (reply.status == 200 && scripted.count (request.path) == 0)
                reply.status = 404;
        }
        const auto announced = reply.announcedLength >= 0 ? (unsigned long long) reply.announcedLength
                                                          : (unsigned long long) out.size();
        std::string headText = "HTTP/1.1 " + std::to_string (reply.status) + " Status\r\n"
                               "Content-Type: application/octet-stream\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string (announced) + "\r\n\r\n";
        if (! sendAll (fd, headText.data(), headText.size()))
            return;
        const auto sent = std::min (out.size(), reply.truncateTo);
        // For a 10-byte body, truncateTo 6 announces 10 and sends 6, announcedLength 100 announces
        // 100 and sends 10, and announcedLength 4 announces and sends 4.
        sendAll (fd, out.data(), std::min<size_t> (sent, (size_t) announced));
    }
};

FakeTransferServer::FakeTransferServer (bool keepBodies) : impl (std::make_unique<Impl> (keepBodies)) {}

FakeTransferServer::~FakeTransferServer() { stop(); }

std::string FakeTransferServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string (impl->server.port()); }

void FakeTransferServer::script (const std::string& path, Reply reply)
{
    std::lock_guard<std::mutex> g (impl->server.lock);
    impl->scripted[path] = std::move (reply);
}

void FakeTransferServer::put (const std::string& path, std::string body)
{
    std::lock_guard<std::mutex> g (impl->server.lock);
    impl->stored[path] = std::move (body);
}

std::vector<FakeTransferServer::Recorded> FakeTransferServer::requests() const
{
    std::lock_guard<std::mutex> g (impl->server.lock);
    return impl->recorded;
}

bool FakeTransferServer::waitForRequests (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g (impl->server.lock);
    // Counts all requests since construction, so it returns at once if enough have arrived, and
    // returns false on timeout.
    return impl->server.changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] { return impl->recorded.size() >= count; });
}

void FakeTransferServer::stop() { impl->server.stop(); }

} // namespace qw::test

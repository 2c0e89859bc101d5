#include "tests/fakes/FakeTransferServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qw::test
{

namespace
{
std::string lower (std::string s)
{
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

std::string trim (const std::string& s)
{
    auto b = s.find_first_not_of (" \t");
    auto e = s.find_last_not_of (" \t");
    return b == std::string::npos ? std::string() : s.substr (b, e - b + 1);
}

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
    int listenFd = -1;
    int port = 0;
    std::thread acceptThread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, Reply> scripted;
    std::map<std::string, std::string> stored;
    std::vector<Recorded> recorded;
    std::vector<int> clientFds;
    std::vector<std::thread> clientThreads;

    void acceptLoop()
    {
        for (;;)
        {
            int fd = ::accept (listenFd, nullptr, nullptr);
            std::lock_guard<std::mutex> g (lock);
            if (stopping)
            {
                if (fd >= 0)
                    ::close (fd);
                return;
            }
            if (fd < 0)
                continue;
            clientFds.push_back (fd);
            clientThreads.emplace_back ([this, fd] { serve (fd); ::shutdown (fd, SHUT_WR); });
        }
    }

    /** Waits until `ms` pass (or for ever when negative) or the server stops; true when stopping. */
    bool waitOrStop (int ms)
    {
        std::unique_lock<std::mutex> g (lock);
        if (ms < 0)
            changed.wait (g, [this] { return stopping; });
        else
            changed.wait_for (g, std::chrono::milliseconds (ms), [this] { return stopping; });
        return stopping;
    }

    size_t record (Recorded r)
    {
        std::lock_guard<std::mutex> g (lock);
        recorded.push_back (std::move (r));
        changed.notify_all();
        return recorded.size() - 1;
    }

    void serve (int fd)
    {
        std::string data;
        char buffer[65536];
        size_t headerEnd;
        while ((headerEnd = data.find ("\r\n\r\n")) == std::string::npos)
        {
            auto n = ::recv (fd, buffer, sizeof (buffer), 0);
            if (n <= 0 || data.size() > 65536)
                return;
            data.append (buffer, (size_t) n);
        }

        Recorded request;
        auto head = data.substr (0, headerEnd);
        auto lineEnd = head.find ("\r\n");
        auto requestLine = head.substr (0, lineEnd);
        auto sp1 = requestLine.find (' ');
        auto sp2 = requestLine.rfind (' ');
        if (sp1 == std::string::npos || sp2 == sp1)
            return;
        request.method = requestLine.substr (0, sp1);
        request.path = requestLine.substr (sp1 + 1, sp2 - sp1 - 1);
        for (size_t pos = lineEnd + 2; lineEnd != std::string::npos && pos < head.size();)
        {
            auto next = std::min (head.find ("\r\n", pos), head.size());
            auto line = head.substr (pos, next - pos);
            if (auto colon = line.find (':'); colon != std::string::npos)
                request.headers[lower (line.substr (0, colon))] = trim (line.substr (colon + 1));
            pos = next + 2;
        }

        Reply reply;
        {
            std::lock_guard<std::mutex> g (lock);
            if (auto it = scripted.find (request.path); it != scripted.end())
                reply = it->second;
        }
        const auto index = record (request);

        if (reply.stall)
        {
            waitOrStop (-1);
            return;
        }

        long long length = 0;
        if (auto it = request.headers.find ("content-length"); it != request.headers.end())
            length = std::stoll (it->second);
        std::string body = data.substr (headerEnd + 4);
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
            std::lock_guard<std::mutex> g (lock);
            auto& r = recorded[index];
            r.bytesReceived = received;
            r.complete = received >= length;
            if (keepBodies)
                r.body = body;
            if (request.method == "PUT" && r.complete && reply.status >= 200 && reply.status < 300 && keepBodies)
                stored[request.path] = body;
            changed.notify_all();
        }

        if (reply.delayMs > 0 && waitOrStop (reply.delayMs))
            return;

        std::string out = reply.body;
        if (request.method == "GET" && out.empty())
        {
            std::lock_guard<std::mutex> g (lock);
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
        sendAll (fd, out.data(), std::min<size_t> (sent, (size_t) announced));
    }
};

FakeTransferServer::FakeTransferServer (bool keepBodies) : impl (std::make_unique<Impl> (keepBodies))
{
    impl->listenFd = ::socket (AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt (impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (impl->listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    ::listen (impl->listenFd, 16);
    socklen_t size = sizeof (address);
    ::getsockname (impl->listenFd, reinterpret_cast<sockaddr*> (&address), &size);
    impl->port = ntohs (address.sin_port);
    impl->acceptThread = std::thread ([this] { impl->acceptLoop(); });
}

FakeTransferServer::~FakeTransferServer() { stop(); }

std::string FakeTransferServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string (impl->port); }

void FakeTransferServer::script (const std::string& path, Reply reply)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->scripted[path] = std::move (reply);
}

void FakeTransferServer::put (const std::string& path, std::string body)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->stored[path] = std::move (body);
}

std::vector<FakeTransferServer::Recorded> FakeTransferServer::requests() const
{
    std::lock_guard<std::mutex> g (impl->lock);
    return impl->recorded;
}

bool FakeTransferServer::waitForRequests (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g (impl->lock);
    return impl->changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [&] { return impl->recorded.size() >= count; });
}

void FakeTransferServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g (impl->lock);
        if (impl->stopping)
            return;
        impl->stopping = true;
        impl->changed.notify_all();
        for (int fd : impl->clientFds)
            ::shutdown (fd, SHUT_RDWR);
    }
    ::shutdown (impl->listenFd, SHUT_RDWR);
    ::close (impl->listenFd);
    if (impl->acceptThread.joinable())
        impl->acceptThread.join();
    {
        std::lock_guard<std::mutex> g (impl->lock);
        threads.swap (impl->clientThreads);
    }
    for (auto& t : threads)
        t.join();
    for (int fd : impl->clientFds)
        ::close (fd);
}

} // namespace qw::test

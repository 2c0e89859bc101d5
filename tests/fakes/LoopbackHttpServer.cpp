/*
 * Accepts loopback TCP connections and runs a supplied callback for each on a thread of its own; a
 * separate parser reads an HTTP request head through any receive function. Stopping raises a flag,
 * shuts the sockets down to unblock the threads, joins them and only then closes the descriptors.
 */
#include "tests/fakes/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace qw::test
{

namespace
{
std::string lower (std::string s)
{
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

std::string trim (const std::string& s)
{
    auto b = s.find_first_not_of (" \t");
    auto e = s.find_last_not_of (" \t");
    return b == std::string::npos ? std::string() : s.substr (b, e - b + 1);
}
} // namespace

// Reads until the blank line that ends the head. On false the outputs are untouched. bodyStart
// gets whatever arrived after the head, perhaps only part of the body, so the caller reads the
// rest.
bool readHttpRequestHead (const std::function<long (char*, size_t)>& receive, HttpRequestHead& out,
                          std::string& target, std::string& bodyStart)
{
    std::string data;
    char buffer[8192];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find ("\r\n\r\n")) == std::string::npos)
    {
        auto n = receive (buffer, sizeof (buffer));
        // The size is tested before appending, so data can pass 65536 by up to one buffer.
        if (n <= 0 || data.size() > 65536)
            return false;
        data.append (buffer, (size_t) n);
    }

    auto head = data.substr (0, headerEnd);
    auto lineEnd = head.find ("\r\n");
    auto requestLine = head.substr (0, lineEnd);
    // The first and last spaces delimit the target: "GET /a HTTP/1.1" gives "/a". A line with a
    // single space is rejected.
    auto sp1 = requestLine.find (' ');
    auto sp2 = requestLine.rfind (' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return false;
    out.method = requestLine.substr (0, sp1);
    target = requestLine.substr (sp1 + 1, sp2 - sp1 - 1);

    // With no header lines lineEnd is npos and the loop is skipped. Names are stored in lower
    // case, and a repeated name keeps its last value.
    for (size_t pos = lineEnd + 2; lineEnd != std::string::npos && pos < head.size();)
    {
        auto next = std::min (head.find ("\r\n", pos), head.size());
        auto line = head.substr (pos, next - pos);
        if (auto colon = line.find (':'); colon != std::string::npos)
            out.headers[lower (line.substr (0, colon))] = trim (line.substr (colon + 1));
        pos = next + 2;
    }
    bodyStart = data.substr (headerEnd + 4);
    return true;
}

LoopbackHttpServer::LoopbackHttpServer (std::function<void (int fd)> serveIn) : serve (std::move (serveIn))
{
    listenFd = ::socket (AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname reads it back below.
    address.sin_port = 0;
    ::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    ::listen (listenFd, 64);
    socklen_t length = sizeof (address);
    ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length);
    listenPort = ntohs (address.sin_port);
    acceptThread = std::thread ([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::acceptLoop()
{
    for (;;)
    {
        int fd = ::accept (listenFd, nullptr, nullptr);
        // Taken after accept returns, so a new connection is either listed before stop() shuts the
        // listed ones down or closed here.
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
        clientThreads.emplace_back ([this, fd] {
            // The shutdown after it tells the client the response is complete; the descriptor
            // stays open for stop() to close.
            serve (fd);
            ::shutdown (fd, SHUT_WR);
        });
    }
}

// Lets a callback pause yet wake early: true means the server is stopping. A negative ms waits
// until then.
bool LoopbackHttpServer::waitOrStop (int ms)
{
    std::unique_lock<std::mutex> g (lock);
    if (ms < 0)
        changed.wait (g, [this] { return stopping; });
    else
        changed.wait_for (g, std::chrono::milliseconds (ms), [this] { return stopping; });
    return stopping;
}

void LoopbackHttpServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g (lock);
        if (stopping)
            return;
        stopping = true;
        changed.notify_all();
        ::shutdown (listenFd, SHUT_RDWR);
        for (auto fd : clientFds)
            ::shutdown (fd, SHUT_RDWR);
    }
    // Joined first, so no client thread can be added after the swap.
    acceptThread.join();
    {
        std::lock_guard<std::mutex> g (lock);
        threads.swap (clientThreads);
    }
    // Joined without the lock, which waitOrStop needs to return. A callback must not call stop(),
    // as it would join itself.
    for (auto& t : threads)
        t.join();
    // Closed only now, so the system cannot reuse a number that a thread still holds.
    for (auto fd : clientFds)
        ::close (fd);
    ::close (listenFd);
}

} // namespace qw::test

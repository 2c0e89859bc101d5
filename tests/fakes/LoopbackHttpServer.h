#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qw::test
{

/** The method and lower-cased headers of one HTTP request, as the loopback fakes record it. */
struct HttpRequestHead
{
    std::string method;
    std::map<std::string, std::string> headers; // names lower-cased

    bool hasHeader (const std::string& name) const { return headers.count (name) != 0; }
    std::string header (const std::string& name) const
    {
        auto it = headers.find (name);
        return it != headers.end() ? it->second : std::string();
    }
};

/** Reads up to the end of a request's header block with `receive` (recv or SSL_read: bytes read,
    or <= 0 at the end) and parses the request line and headers into `out` and `target`. The bytes
    read past the header block (the start of the body) go to `bodyStart`. False when the connection
    ends first, the header block is too large or the request line is malformed. */
bool readHttpRequestHead (const std::function<long (char*, size_t)>& receive, HttpRequestHead& out,
                          std::string& target, std::string& bodyStart);

/** The plumbing the loopback HTTP fakes share: a listening socket on 127.0.0.1 (any free port), an
    accept thread, one thread per connection running `serve` (the socket is half-closed for writing
    when it returns), and a stop that wakes every waiter, cuts every connection and joins the
    threads.

    `lock` and `changed` are shared with the fake that owns the server, so its own state and its
    waits on `waitOrStop` use one mutex. Threads: constructed and stopped by the test thread;
    `serve` runs on the connection threads. */
class LoopbackHttpServer
{
public:
    explicit LoopbackHttpServer (std::function<void (int fd)> serve);
    ~LoopbackHttpServer();

    int port() const noexcept { return listenPort; }

    /** Waits until `ms` pass (or for ever when negative) or the server stops; true when stopping. */
    bool waitOrStop (int ms);

    /** Idempotent; returns once every connection thread has ended. */
    void stop();

    mutable std::mutex lock;
    mutable std::condition_variable changed;

private:
    void acceptLoop();

    const std::function<void (int fd)> serve;
    int listenFd = -1;
    int listenPort = 0;
    bool stopping = false; // guarded by lock
    std::vector<int> clientFds;
    std::vector<std::thread> clientThreads;
    std::thread acceptThread;
};

} // namespace qw::test

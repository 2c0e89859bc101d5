#pragma once

#include "tests/fakes/LoopbackHttpServer.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qw::test
{

/** A fake of the storage that cloud bundles are uploaded to and downloaded from: plain HTTP on
    127.0.0.1, for tests and benchmarks.

    PUT stores what it receives under the request's path; GET answers with the body stored or
    scripted for that path. Each path may be scripted with a fault: a status, a stall before
    reading the upload or before answering, a body cut short, a Content-Length that lies. Every
    request is recorded with its method, path, lower-cased headers and the number of body bytes
    received; bodies are kept unless `keepBodies` is false (benchmarks count bytes only).

    Threads: the test thread constructs, scripts, reads the records and destroys it; an accept
    thread and one thread per connection serve the requests. */
class FakeTransferServer
{
public:
    struct Reply
    {
        int status = 200;
        std::string body;           // for GET: the body sent (when empty, what a PUT stored)
        bool stall = false;         // hold the connection, reading nothing, until stop
        int delayMs = 0;            // wait before answering (a GET) or after reading the upload
        long long announcedLength = -1; // Content-Length sent in place of the body's size, then close
        size_t truncateTo = std::string::npos; // send only this many bytes of the body, then close
    };

    struct Recorded : HttpRequestHead
    {
        std::string path;
        long long bytesReceived = 0;
        std::string body;
        bool complete = false; // the whole announced body arrived
    };

    explicit FakeTransferServer (bool keepBodies = true);
    ~FakeTransferServer();

    /** "http://127.0.0.1:PORT". */
    std::string baseUrl() const;
    void script (const std::string& path, Reply reply);
    /** A body to serve for GET `path`. */
    void put (const std::string& path, std::string body);

    std::vector<Recorded> requests() const;
    /** Waits (real time, bounded) until `count` requests have at least arrived (headers read). */
    bool waitForRequests (size_t count, int timeoutMs = 5000) const;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qw::test

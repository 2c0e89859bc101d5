#pragma once

#include "tests/fakes/LoopbackHttpServer.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qw::test
{

/** A fake of the service's HTTP(S) API on 127.0.0.1, for tests.

    Each test scripts the replies by path (the request target up to "?"), or installs a handler
    for full control; unscripted paths answer 404. Every request is recorded with its method,
    target, lower-cased headers and body. Faults: a delay before the reply, a redirect, an
    oversized body (with or without a Content-Length), a close without any reply.

    Threads: the test thread constructs, scripts, reads the records and destroys it; an accept
    thread and one thread per connection serve the requests. */
class FakeApiServer
{
public:
    struct Reply
    {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        int delayMs = 0;            // wait this long before answering (cut short by stop)
        std::string location;       // sent as the Location header when not empty
        size_t oversizeBytes = 0;   // when not 0: send this many bytes of 'x' as the body instead
        bool announceLength = true; // with oversizeBytes: send a Content-Length, else close-delimited
        bool closeWithoutReply = false;

        /** A JSON reply with this status and body. */
        static Reply json (int status, std::string body)
        {
            Reply reply;
            reply.status = status;
            reply.body = std::move (body);
            return reply;
        }
    };

    struct Recorded : HttpRequestHead
    {
        std::string target;
        std::string body;
    };

    /** A self-signed certificate (its own CA) for the address 127.0.0.1 only, made afresh. */
    struct Certificate
    {
        std::string certificatePem;
        std::string privateKeyPem;
        static Certificate makeSelfSigned();
    };

    /** Plain HTTP. */
    FakeApiServer();
    /** HTTPS with the given certificate. */
    explicit FakeApiServer (const Certificate& tls);
    ~FakeApiServer();

    int port() const noexcept;
    /** "http://127.0.0.1:PORT", or https:// when serving TLS. */
    std::string baseUrl() const;
    /** The same server named "localhost": another host for the token rule. */
    std::string baseUrlByName() const;

    void script (const std::string& path, Reply reply);
    void setHandler (std::function<Reply (const Recorded&)> handler);

    std::vector<Recorded> requests() const;
    /** Waits (real time, bounded) until at least `count` requests have arrived. */
    bool waitForRequests (size_t count, int timeoutMs = 5000) const;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qw::test

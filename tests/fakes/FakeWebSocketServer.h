#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qw::test
{

/** A loopback WebSocket server (127.0.0.1, a free port) for tests, over ws or, given a certificate
    and key, wss. Scriptable per test: accept or refuse handshakes with a status, stall them, send
    text, binary and fragmented messages, send a close frame, drop the TCP connection, and report
    every frame the client sends (its messages and its control frames).

    Threads: the server runs its own I/O thread; onMessage is called there. Every other member is
    called from the test thread; the send and close commands act on the latest accepted
    WebSocket. */
class FakeWebSocketServer
{
public:
    struct Tls
    {
        std::string certificateFile, keyFile;
    };

    struct Received
    {
        bool binary = false;
        std::string bytes;
    };

    struct State
    {
        int tcpAccepted = 0;
        int handshakes = 0; // completed WebSocket upgrades
        std::vector<Received> received;
        bool peerGone = false;      // the latest WebSocket ended
        bool peerSentClose = false; // the client sent a close frame on it
        int clientPings = 0, clientPongs = 0; // the client's other control frames on it
    };

    /** tls null: plain ws. */
    explicit FakeWebSocketServer (const Tls* tls = nullptr);
    ~FakeWebSocketServer();

    juce::String url (const juce::String& path = "/") const;
    int port() const;

    /** Answer the next handshakes with this HTTP status (0: accept them). */
    void refuseWith (int status);
    /** Read the next handshakes but never answer them. */
    void stallHandshakes (bool stall);

    void sendText (std::string text);
    void sendBinary (std::string bytes);
    void sendFragments (bool binary, std::vector<std::string> parts);
    /** A close frame (code 1000), written as raw bytes: the server does not wait for an answer
        and leaves the TCP connection open, so only the client can end it. */
    void sendClose();
    /** A text frame with these raw payload bytes, unchecked (invalid UTF-8 passes). */
    void sendRawText (std::string bytes);
    void dropTcp();

    std::function<void (const Received&)> onMessage;

    State state();
    /** Waits on the real clock for the server's own threads to report. */
    bool waitFor (const std::function<bool (const State&)>& done, int timeoutMs = 5000);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

/** A CA, a server certificate it signed for 127.0.0.1, one it signed for another name, and a
    self-signed one, made with the openssl command in a temp folder once per test process. */
struct TestCertificates
{
    std::string caFile;
    FakeWebSocketServer::Tls good, wrongName, selfSigned;

    static const TestCertificates& get();
};

} // namespace qw::test

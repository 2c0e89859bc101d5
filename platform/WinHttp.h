#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace qw
{

/** The narrow HTTP-and-WebSocket client interface that qw::WebSocket is written against: a session,
    a connection, one GET request upgraded to a WebSocket, and the socket that the upgrade yields.
    Every call is synchronous. A handle is an opaque number (0 is "no handle"); handle numbers are
    never reused, so a call on a handle that was closed fails with errorInvalidHandle instead of
    touching anything else.

    Threads: any thread may make any call. A receive blocked on one thread and a send on another run
    at the same time on one socket. closeHandle never blocks; a call blocked on the closed handle
    (or on the request or socket it belongs to) returns promptly with an error.

    open, setTimeouts, connect and openRequest only store what they are given; the network work
    starts with sendRequest. */
class WinHttp
{
public:
    using Handle = std::uint64_t;

    /** What a receive delivered, or what a send carries. */
    enum class BufferType
    {
        binaryMessage,  // the last (or only) part of a binary message
        binaryFragment, // a part of a binary message; more follows
        utf8Message,    // the last (or only) part of a text message
        utf8Fragment,   // a part of a text message; more follows
        close           // the server closed the WebSocket
    };

    /** Error codes of this layer. errorTimeout is the one a caller may retry. */
    enum ErrorCode : std::uint32_t
    {
        errorNone = 0,
        errorInvalidHandle = 6,
        errorTimeout = 12002,
        errorInternal = 12004,
        errorBadArgument = 12005,
        errorNameNotResolved = 12007,
        errorCancelled = 12017,
        errorWrongState = 12019,
        errorCannotConnect = 12029,
        errorConnectionLost = 12030,
        errorInvalidResponse = 12152,
        errorSecureFailure = 12157,
        errorCertificateRejected = 12175,
    };

    virtual ~WinHttp() = default;

    /** A session for the given user agent, or 0 (reason in lastError). */
    virtual Handle open (const juce::String& userAgent) = 0;
    /** Time limits of the session's handshakes, in milliseconds. */
    virtual bool setTimeouts (Handle session, int resolveMs, int connectMs, int sendMs, int receiveMs) = 0;
    /** A connection to host:port in the session, or 0. */
    virtual Handle connect (Handle session, const juce::String& host, std::uint16_t port) = 0;
    /** A request on the connection (verb "GET"; secure: over TLS, verified), or 0. */
    virtual Handle openRequest (Handle connection, const juce::String& verb, const juce::String& path, bool secure) = 0;
    /** Marks the request as a WebSocket upgrade. */
    virtual bool setUpgradeToWebSocket (Handle request) = 0;
    /** Connects (and for a secure request makes and verifies the TLS session). */
    virtual bool sendRequest (Handle request) = 0;
    /** Exchanges the upgrade request and its response. */
    virtual bool receiveResponse (Handle request) = 0;
    /** The response's HTTP status; false (status untouched) when there is none. */
    virtual bool queryStatusCode (Handle request, std::uint32_t& status) = 0;
    /** Receive time-out of the socket the request becomes; 0 means none. */
    virtual bool setReceiveTimeout (Handle request, int receiveMs) = 0;
    /** The WebSocket handle of an upgraded request, or 0. The request handle may be closed after. */
    virtual Handle completeUpgrade (Handle request) = 0;
    /** Receives up to `size` bytes: errorNone with the count and type, or an error code. */
    virtual std::uint32_t webSocketReceive (Handle socket, void* buffer, std::uint32_t size,
                                            std::uint32_t& bytesRead, BufferType& type) = 0;
    /** Sends one whole message (type binaryMessage or utf8Message): errorNone or an error code. */
    virtual std::uint32_t webSocketSend (Handle socket, BufferType type, const void* data, std::size_t size) = 0;
    /** Frees the handle; never blocks. */
    virtual bool closeHandle (Handle handle) = 0;
    /** The error of the calling thread's last failed call. */
    virtual std::uint32_t lastError() = 0;
    /** The layer's text for an error code; empty when it has none. */
    virtual juce::String errorMessage (std::uint32_t code) = 0;
};

/** The real layer, on Boost.Asio/Beast and OpenSSL. TLS always verifies the certificate chain
    against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE applies) and the host
    name, with SNI, at TLS 1.2 or later. */
WinHttp& systemWinHttp();

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace qw
{

/** One blocking HTTP(S) exchange on libcurl.

    Rules that hold for every exchange:
    - TLS peers and host names are always verified, against the system's CA store, or against the
      bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE when one is set.
    - Only http and https addresses are fetched. Redirects are followed by hand (at most
      maxRedirects), never from https to http.
    - An "Authorization" header goes only to the origin (scheme, host and port) of
      `Request::authorizedOrigin`; on a hop to any other origin it is left out.
    - The reply body is capped at `Request::maxReplyBytes`; a longer reply fails the exchange.
    - `Request::timeoutMs` bounds the connection and every stall of the transfer.
    - `Request::shouldAbort`, polled during the transfer, ends it early.

    Any thread; each call is independent (one curl handle per call). */
class HttpClient
{
public:
    static constexpr size_t apiReplyLimit = 8u * 1024u * 1024u;
    static constexpr int maxRedirects = 5;

    struct Request
    {
        juce::String method = "GET";
        juce::String url;
        juce::StringArray headers; // "Name: value" lines, without line ends
        juce::MemoryBlock body;
        // When set, sent in place of `body` straight from this shared buffer, without a copy.
        std::shared_ptr<const juce::MemoryBlock> sharedBody;
        size_t maxReplyBytes = apiReplyLimit;
        int timeoutMs = 15000;
        std::function<bool()> shouldAbort;
        juce::String authorizedOrigin; // a URL whose origin may receive the Authorization header
    };

    enum class Outcome
    {
        ok,             // a reply arrived; `status` is the server's
        refused,        // not sent: a bad address, method or header
        failed,         // no reply: name look-up, connection, TLS or time-out
        tooLarge,       // the reply body went past the cap
        badRedirect,    // a redirect to a non-http(s) address, from https to http, or too many
        aborted         // shouldAbort said so
    };

    struct Reply
    {
        Outcome outcome = Outcome::refused;
        int status = 0; // 0 unless outcome is ok
        juce::MemoryBlock body;
        // When set, sent in place of `body` straight from this shared buffer, without a copy.
        std::shared_ptr<const juce::MemoryBlock> sharedBody;
        juce::String finalUrl;
    };

    static Reply perform (const Request& request);

    /** "scheme://host:port" in lower case with the default port filled in; empty when the URL
        is not an absolute http or https address. */
    static juce::String originOf (const juce::String& url);

    /** True when a redirect from `from` to the absolute address `to` may be followed: both are
        http(s), and an https address never leads to plain http. */
    static bool isAllowedRedirect (const juce::String& from, const juce::String& to);

    /** True for an address that a transfer may use as the service hands it out: https, or plain
        http to a loopback host (127.0.0.1, localhost or [::1]). */
    static bool isSecureOrLoopback (const juce::String& url);

    /** Resolves a Location header value against the address it came from. */
    static juce::String resolveLocation (const juce::String& base, const juce::String& location);
};

} // namespace qw

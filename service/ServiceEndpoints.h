#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** The addresses of the maker's service: the HTTPS API base (`serviceBaseUrl`) and the relay's
    WebSocket (`relayUrl`). Compiled-in values, overridable for test harnesses through
    QUENWICK_SERVICE_URL and QUENWICK_RELAY_URL. An override must be https:// or wss://; plain
    http:// and ws:// are taken only for loopback hosts. Read once, at the processor's construction. */
struct ServiceEndpoints
{
    juce::String serviceBaseUrl;
    juce::String relayUrl;

    static ServiceEndpoints fromEnvironment();

    /** The override rule on its own: the value when it is acceptable, else the fallback. */
    static juce::String choose (const juce::String& overrideValue, const juce::String& fallback,
                                const juce::String& secureScheme, const juce::String& plainScheme);
};

/** True for "localhost", 127.x.y.z and ::1. */
bool isLoopbackHost (const juce::String& host);

/** The host part of an absolute URL ("wss://a.b:9/x" gives "a.b"), without brackets for IPv6. */
juce::String hostOfUrl (const juce::String& url);

inline constexpr const char* defaultServiceBaseUrl = "https://api.quenwick.app";
inline constexpr const char* defaultRelayUrl = "wss://relay.quenwick.app/ws";

} // namespace qw

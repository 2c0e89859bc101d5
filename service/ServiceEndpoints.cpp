/*
 * Decides which addresses the client talks to. fromEnvironment hands each variable to choose,
 * which takes the host out with hostOfUrl and lets an unencrypted scheme through only if
 * isLoopbackHost accepts that host.
 */
#include "service/ServiceEndpoints.h"

namespace qw
{

juce::String hostOfUrl (const juce::String& url)
{
    // Empty when there is no "://", so the host is empty too and choose falls back.
    auto rest = url.fromFirstOccurrenceOf ("://", false, false);
    auto authority = rest.upToFirstOccurrenceOf ("/", false, false)
                         .upToFirstOccurrenceOf ("?", false, false)
                         .upToFirstOccurrenceOf ("#", false, false);
    authority = authority.fromLastOccurrenceOf ("@", false, false);

    if (authority.startsWith ("["))
        return authority.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false);

    return authority.upToLastOccurrenceOf (":", false, false).isNotEmpty() && authority.containsChar (':')
               ? authority.upToLastOccurrenceOf (":", false, false)
               : authority;
}

bool isLoopbackHost (const juce::String& host)
{
    auto h = host.toLowerCase();
    if (h == "localhost" || h == "::1")
        return true;

    juce::StringArray parts;
    parts.addTokens (h, ".", {});
    if (parts.size() != 4 || parts[0] != "127")
        return false;

    // Each part must be a number from 0 to 255, or a DNS name such as "127.a.b.c" would count as
    // loopback.
    for (auto& p : parts)
        if (p.isEmpty() || ! p.containsOnly ("0123456789") || p.length() > 3 || p.getIntValue() > 255)
            return false;
    return true;
}

juce::String ServiceEndpoints::choose (const juce::String& overrideValue, const juce::String& fallback,
                                       const juce::String& secureScheme, const juce::String& plainScheme)
{
    auto value = overrideValue.trim();
    if (value.isEmpty() || hostOfUrl (value).isEmpty())
        return fallback;

    // Only the comparison is lower-cased; the trimmed value is returned in its own case.
    auto lower = value.toLowerCase();
    if (lower.startsWith (secureScheme + "://"))
        return value;
    if (lower.startsWith (plainScheme + "://") && isLoopbackHost (hostOfUrl (value)))
        return value;
    return fallback;
}

ServiceEndpoints ServiceEndpoints::fromEnvironment()
{
    ServiceEndpoints e;
    e.serviceBaseUrl = choose (juce::SystemStats::getEnvironmentVariable ("QUENWICK_SERVICE_URL", {}),
                               defaultServiceBaseUrl, "https", "http");
    e.relayUrl = choose (juce::SystemStats::getEnvironmentVariable ("QUENWICK_RELAY_URL", {}),
                         defaultRelayUrl, "wss", "ws");
    // Request paths are appended directly and start with "/", so "a.b/" plus "/api/me" would
    // become "a.b//api/me".
    while (e.serviceBaseUrl.endsWithChar ('/'))
        e.serviceBaseUrl = e.serviceBaseUrl.dropLastCharacters (1);
    return e;
}

} // namespace qw

#include "service/WebRequest.h"

#include "service/ServiceEndpoints.h"

namespace qw
{

juce::MemoryBlock webRequest (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                              const juce::String& extraHeaders, int* status, int timeoutMs, size_t maxReplyBytes,
                              std::function<bool()> shouldAbort, const juce::String& tokenBaseUrl)
{
    if (status != nullptr)
        *status = 0;

    HttpClient::Request request;
    request.method = method.isNotEmpty() ? method : juce::String (body.getSize() > 0 ? "POST" : "GET");
    request.url = address;
    request.headers.addTokens (extraHeaders, "\r\n", {});
    request.headers.removeEmptyStrings();
    if (body.getSize() > 0) // copying an empty block hands memcpy a null pointer
        request.body = body;
    request.maxReplyBytes = maxReplyBytes;
    request.timeoutMs = timeoutMs;
    request.shouldAbort = std::move (shouldAbort);
    request.authorizedOrigin = tokenBaseUrl.isNotEmpty() ? tokenBaseUrl
                                                         : ServiceEndpoints::fromEnvironment().serviceBaseUrl;

    auto reply = HttpClient::perform (request);
    if (reply.outcome != HttpClient::Outcome::ok)
        return {};
    if (status != nullptr)
        *status = reply.status;
    return std::move (reply.body);
}

} // namespace qw

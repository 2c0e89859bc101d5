/*
 * Carries out one HTTP exchange through HttpClient for both webRequest overloads. Each overload
 * only decides how the body gets into the request, copied or shared; perform fills in the other
 * fields, blocks until the exchange ends and splits the result into status and body.
 */
#include "service/WebRequest.h"

#include "service/ServiceEndpoints.h"

namespace qw
{

namespace
{
juce::MemoryBlock perform (HttpClient::Request& request, const juce::String& method, const juce::String& address,
                           bool hasBody, const juce::String& extraHeaders, int* status, int timeoutMs,
                           size_t maxReplyBytes, std::function<bool()> shouldAbort, const juce::String& tokenBaseUrl)
{
    // Cleared before anything can fail, so an early return leaves 0 and not the caller's old
    // value.
    if (status != nullptr)
        *status = 0;

    request.method = method.isNotEmpty() ? method : juce::String (hasBody ? "POST" : "GET");
    request.url = address;
    request.headers.addTokens (extraHeaders, "\r\n", {});
    // addTokens splits at each single character of "\r\n", so a line break leaves an empty entry
    // between CR and LF.
    request.headers.removeEmptyStrings();
    request.maxReplyBytes = maxReplyBytes;
    request.timeoutMs = timeoutMs;
    request.shouldAbort = std::move (shouldAbort);
    // The request job passes its own base address, which ties the token to the service the job was
    // built for; without one, the environment is read on each call.
    request.authorizedOrigin = tokenBaseUrl.isNotEmpty() ? tokenBaseUrl
                                                         : ServiceEndpoints::fromEnvironment().serviceBaseUrl;

    auto reply = HttpClient::perform (request);
    if (reply.outcome != HttpClient::Outcome::ok)
        return {};
    if (status != nullptr)
        *status = reply.status;
    // Moved explicitly, because a member of a local is otherwise copied on return.
    return std::move (reply.body);
}
} // namespace

juce::MemoryBlock webRequest (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                              const juce::String& extraHeaders, int* status, int timeoutMs, size_t maxReplyBytes,
                              std::function<bool()> shouldAbort, const juce::String& tokenBaseUrl)
{
    HttpClient::Request request;
    if (body.getSize() > 0) // copying an empty block hands memcpy a null pointer
        request.body = body;
    return perform (request, method, address, body.getSize() > 0, extraHeaders, status, timeoutMs, maxReplyBytes,
                    std::move (shouldAbort), tokenBaseUrl);
}

juce::MemoryBlock webRequest (const juce::String& method, const juce::String& address,
                              std::shared_ptr<const juce::MemoryBlock> body, const juce::String& extraHeaders,
                              int* status, int timeoutMs, size_t maxReplyBytes, std::function<bool()> shouldAbort,
                              const juce::String& tokenBaseUrl)
{
    HttpClient::Request request;
    // Worked out before the move below, which leaves `body` null.
    const bool hasBody = body != nullptr && body->getSize() > 0;
    request.sharedBody = std::move (body);
    return perform (request, method, address, hasBody, extraHeaders, status, timeoutMs, maxReplyBytes,
                    std::move (shouldAbort), tokenBaseUrl);
}

} // namespace qw

#pragma once

#include "platform/HttpClient.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace qw
{

/** One blocking HTTP exchange: the request job's and the cloud transfers' way to the network.

    `extraHeaders` holds "Name: value" lines joined by "\r\n". The address is used exactly as
    written. `*status` becomes the server's status, or 0 when no reply came (no connection, a
    time-out, a refused redirect, a reply past `maxReplyBytes`, or `shouldAbort`), and the
    whole reply body is returned (empty when the status is 0). An "Authorization" line is sent
    only to the origin of `tokenBaseUrl`, which is the configured service base address when
    left empty. Any thread but the message thread. */
juce::MemoryBlock webRequest (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                              const juce::String& extraHeaders, int* status, int timeoutMs,
                              size_t maxReplyBytes = HttpClient::apiReplyLimit,
                              std::function<bool()> shouldAbort = {}, const juce::String& tokenBaseUrl = {});

/** The same exchange with its body sent straight from a shared, unchanging buffer: a large upload
    is never copied on its way to the socket. */
juce::MemoryBlock webRequest (const juce::String& method, const juce::String& address,
                              std::shared_ptr<const juce::MemoryBlock> body, const juce::String& extraHeaders,
                              int* status, int timeoutMs, size_t maxReplyBytes = HttpClient::apiReplyLimit,
                              std::function<bool()> shouldAbort = {}, const juce::String& tokenBaseUrl = {});

} // namespace qw

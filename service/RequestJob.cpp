/*
 * Runs one API call from start to finish: the parameters become a method, a body and header lines
 * through the static helpers, webRequest blocks the pool's thread for the exchange, and the
 * outcome is posted to the message thread. Status and parsed value travel separately, so an error
 * reply keeps both.
 */
#include "service/RequestJob.h"

#include "platform/JsonText.h"

#include "service/WebRequest.h"

namespace qw
{

RequestJob::RequestJob (Params paramsIn) : juce::ThreadPoolJob ("Quenwick request"), params (std::move (paramsIn)) {}

juce::String RequestJob::methodFor (const juce::var& body, const juce::String& method)
{
    if (method.isNotEmpty())
        return method;
    return body.isVoid() ? "GET" : "POST";
}

juce::MemoryBlock RequestJob::bodyFor (const juce::var& body)
{
    if (body.isVoid())
        return {};
    auto text = juce::JSON::toString (body, true, 15);
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

juce::String RequestJob::headersFor (const juce::String& token)
{
    return "Content-Type: application/json\r\nAuthorization: Bearer " + token;
}

juce::ThreadPoolJob::JobStatus RequestJob::runJob()
{
    int status = 0;
    // A copy of the shared flag, because the posted lambda may run when this job no longer exists;
    // for the same reason that lambda captures no `this`.
    auto flag = params.alive;
    auto reply = webRequest (methodFor (params.body, params.method), params.baseUrl + params.path,
                             bodyFor (params.body), headersFor (params.token), &status, params.timeoutMs,
                             HttpClient::apiReplyLimit, [this, flag] { return shouldExit() || ! flag->load(); },
                             params.baseUrl);

    // Stays void for an empty reply or one that is not valid UTF-8, while the status is still
    // passed on.
    juce::var parsed;
    if (reply.getSize() > 0 && juce::CharPointer_UTF8::isValidString (static_cast<const char*> (reply.getData()), (int) reply.getSize()))
        parsed = parseOutsideJson (static_cast<const char*> (reply.getData()), reply.getSize());

    juce::MessageManager::callAsync ([flag, callback = params.callback, status, parsed] {
        if (flag->load() && callback)
            callback (status, parsed);
    });
    return jobHasFinished;
}

} // namespace qw

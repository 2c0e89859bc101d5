#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qw
{

/** One API request of the account client, run on its one-thread pool. The job owns copies of
    everything it uses; the reply (HTTP status, parsed JSON or a void var) is posted to the
    message thread and dropped there when the owner's `alive` flag is false by then. A job
    whose owner is gone, or that the pool asks to stop, ends its exchange early.

    Threads: made on the message thread, run on the pool's thread; the callback runs on the
    message thread. */
class RequestJob final : public juce::ThreadPoolJob
{
public:
    using Callback = std::function<void (int status, const juce::var& reply)>;

    struct Params
    {
        juce::String baseUrl;
        juce::String path;
        juce::var body;
        juce::String method;
        juce::String token;
        Callback callback;
        std::shared_ptr<std::atomic<bool>> alive;
        int timeoutMs = 15000;
    };

    explicit RequestJob (Params paramsIn);

    JobStatus runJob() override;

    /** The parts of the exchange, for the job and its tests. */
    static juce::String methodFor (const juce::var& body, const juce::String& method);
    static juce::MemoryBlock bodyFor (const juce::var& body);
    static juce::String headersFor (const juce::String& token);

private:
    Params params;
};

} // namespace qw

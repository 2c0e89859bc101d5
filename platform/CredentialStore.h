#pragma once

#include "platform/CredentialBackend.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qw
{

/** The account token with a cache in front of its back end, so that the message thread never
    waits on D-Bus or the disk.

    The cache answers at once; reads, writes and deletes run in the order they were asked on a
    worker thread of their own, and report back on the message thread. A write asked before the
    first read has finished wins over what that read finds. The destructor waits for the writes
    and deletes still queued, so a sign-in or sign-out just before the plug-in closes is not lost.

    Threads: every member is called on the message thread; the completions run there too, and
    are dropped once the store is gone. The worker thread touches only the back end. */
class CredentialStore
{
public:
    explicit CredentialStore (std::unique_ptr<CredentialBackend> backend);
    ~CredentialStore();

    /** Queues the first read of the token; `onLoaded(found)` runs when it is in the cache. */
    void load (std::function<void (bool found)> onLoaded);
    bool isLoaded() const noexcept { return loaded; }

    /** The cached token, empty when none (or not loaded yet). */
    const juce::String& token() const noexcept { return cached; }

    /** Caches the token now and queues its write; `done(ok)` reports whether the back end took it. */
    void store (const juce::String& token, std::function<void (bool ok)> done = {});
    /** Clears the cache now and queues the delete. */
    void remove (std::function<void (bool ok)> done = {});

private:
    struct Worker;

    void post (std::function<bool (CredentialBackend&)> work, std::function<void (bool)> done);

    juce::String cached;
    bool loaded = false;
    uint64_t changes = 0; // local writes and deletes since construction
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::shared_ptr<Worker> worker;
};

} // namespace qw

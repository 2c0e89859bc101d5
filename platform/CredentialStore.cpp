/*
 * Answers from a cached token and hands the slow back-end work to one worker thread through a
 * first-in, first-out queue. post() pairs each piece of work with a completion: the work runs on
 * the worker, and its result travels back to the message thread. A count of local changes decides
 * whether a finished load may still fill the cache.
 */
#include "platform/CredentialStore.h"

namespace qw
{

struct CredentialStore::Worker
{
    explicit Worker (std::unique_ptr<CredentialBackend> backendIn) : backend (std::move (backendIn))
    {
        thread = std::thread ([this] { run(); });
    }

    ~Worker()
    {
        {
            // Stopping does not discard jobs: run() returns only once the queue is empty as well.
            std::lock_guard<std::mutex> g (lock);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void add (std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> g (lock);
            jobs.push_back (std::move (job));
        }
        wake.notify_all();
    }

    void run()
    {
        for (;;)
        {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> g (lock);
                wake.wait (g, [this] { return stopping || ! jobs.empty(); });
                if (jobs.empty())
                    return; // stopping, and every queued job has run
                job = std::move (jobs.front());
                jobs.pop_front();
            }
            // Runs without the lock, so add() never waits behind D-Bus or the disk.
            job();
        }
    }

    std::unique_ptr<CredentialBackend> backend;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

CredentialStore::CredentialStore (std::unique_ptr<CredentialBackend> backend)
    : worker (std::make_shared<Worker> (std::move (backend)))
{
}

CredentialStore::~CredentialStore()
{
    // Cleared before the queue drains, so completions still to be delivered find the flag down and
    // skip callbacks that may refer to this object.
    alive->store (false);
    worker.reset(); // runs what is still queued, then joins
}

void CredentialStore::post (std::function<bool (CredentialBackend&)> work, std::function<void (bool)> done)
{
    // A plain pointer is enough, since the Worker joins its thread before its members go; a shared
    // pointer would let a queued job keep its own Worker alive.
    auto* w = worker.get();
    worker->add ([w, work = std::move (work), done = std::move (done), flag = alive] {
        const bool ok = work (*w->backend);
        if (done)
            juce::MessageManager::callAsync ([flag, done, ok] {
                if (flag->load())
                    done (ok);
            });
    });
}

void CredentialStore::load (std::function<void (bool)> onLoaded)
{
    auto found = std::make_shared<juce::String>();
    // If this is 0 and store() raises the count to 1 before the read reports back, the values
    // differ and the newer cached token stays.
    auto changesAtStart = changes;
    post ([found] (CredentialBackend& b) { return b.read (*found) == CredentialBackend::ReadResult::found; },
          [this, found, changesAtStart, onLoaded = std::move (onLoaded)] (bool ok) {
              loaded = true;
              if (changes == changesAtStart)
                  cached = ok ? *found : juce::String();
              if (onLoaded)
                  onLoaded (ok && changes == changesAtStart);
          });
}

void CredentialStore::store (const juce::String& token, std::function<void (bool)> done)
{
    ++changes;
    loaded = true;
    cached = token;
    post ([token] (CredentialBackend& b) { return b.write (token); }, std::move (done));
}

void CredentialStore::remove (std::function<void (bool)> done)
{
    ++changes;
    loaded = true;
    cached.clear();
    post ([] (CredentialBackend& b) { return b.remove(); }, std::move (done));
}

} // namespace qw

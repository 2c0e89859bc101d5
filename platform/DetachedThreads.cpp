#include "platform/DetachedThreads.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qw
{
namespace
{

struct Registry
{
    std::mutex lock;
    std::condition_variable ended;
    std::map<std::thread::id, std::thread> runningThreads;
    std::vector<std::thread> finishedThreads;

    /** Takes the threads that have ended (under lock); the caller joins them outside it. */
    std::vector<std::thread> takeFinished()
    {
        std::vector<std::thread> done;
        done.swap (finishedThreads);
        return done;
    }
};

/** Never destroyed: a thread that outlives the unload wait may still reach it. */
Registry& registry()
{
    static auto* instance = new Registry();
    return *instance;
}

void joinAll (std::vector<std::thread>& threads)
{
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

/** Destroyed when the module is unloaded (or the process ends). */
struct UnloadWait
{
    UnloadWait() { registry(); }
    ~UnloadWait() { DetachedThreads::waitForAll (DetachedThreads::unloadWaitMs); }
};

const UnloadWait unloadWait;

} // namespace

void DetachedThreads::start (std::function<void()> body)
{
    auto& r = registry();
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> guard (r.lock);
        done = r.takeFinished();
        // The thread is stored before it can reach its own end: that end takes the same lock.
        std::thread t ([body = std::move (body)]() mutable
        {
            {
                // Whatever the body holds is released before the thread counts as ended.
                auto task = std::move (body);
                task();
            }
            auto& reg = registry();
            std::lock_guard<std::mutex> endGuard (reg.lock);
            auto it = reg.runningThreads.find (std::this_thread::get_id());
            if (it != reg.runningThreads.end())
            {
                reg.finishedThreads.push_back (std::move (it->second));
                reg.runningThreads.erase (it);
            }
            reg.ended.notify_all();
        });
        const auto id = t.get_id();
        r.runningThreads.emplace (id, std::move (t));
    }
    joinAll (done);
}

bool DetachedThreads::waitForAll (int timeoutMs)
{
    auto& r = registry();
    std::vector<std::thread> done;
    bool allEnded = false;
    {
        std::unique_lock<std::mutex> guard (r.lock);
        allEnded = r.ended.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                                     [&r] { return r.runningThreads.empty(); });
        done = r.takeFinished();
    }
    // An ended thread has left its body and released the lock: joining it returns at once.
    joinAll (done);
    return allEnded;
}

int DetachedThreads::running()
{
    auto& r = registry();
    std::lock_guard<std::mutex> guard (r.lock);
    return static_cast<int> (r.runningThreads.size());
}

} // namespace qw

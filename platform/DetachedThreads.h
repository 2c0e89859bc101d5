#pragma once

#include <functional>

namespace qw
{

/** Background threads that nobody joins in the normal course (the WebSocket's reader and writer
    threads, the network layer's I/O threads). They are counted, and when the plug-in module is
    unloaded (static destruction of the shared library) the unload waits for them, up to a time
    limit, so that no thread still runs the module's code once it is gone.

    Threads: start and waitForAll may be called from any thread. */
class DetachedThreads
{
public:
    /** Runs body on a new thread that ends by itself. */
    static void start (std::function<void()> body);

    /** Waits up to timeoutMs for every started thread to end; true when none is left running. */
    static bool waitForAll (int timeoutMs);

    /** The number of threads started and not yet ended. */
    static int running();

    /** The time limit that the module unload waits. */
    static constexpr int unloadWaitMs = 3000;
};

} // namespace qw

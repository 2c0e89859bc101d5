#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** The thread that drains the capture queue: runs its job, then waits 5 ms, until stopped. */
class SenderThread final : public juce::Thread
{
public:
    explicit SenderThread (std::function<void()> jobIn) : juce::Thread ("Quenwick sender"), job (std::move (jobIn)) {}
    ~SenderThread() override { stopThread (2000); }

    void run() override
    {
        while (! threadShouldExit())
        {
            job();
            wait (5);
        }
    }

private:
    std::function<void()> job;
};

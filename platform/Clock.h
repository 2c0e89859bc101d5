#pragma once

#include <atomic>
#include <cstdint>

namespace qw
{

/** The time source of every window and schedule in the plug-in: a millisecond counter that wraps
    like juce::Time::getMillisecondCounter, and a high-resolution counter for the beat path.
    Tests inject a ManualClock; everything else uses systemClock(). Any thread may call it. */
class Clock
{
public:
    virtual ~Clock() = default;
    virtual uint32_t millisecondCounter() const noexcept = 0;
    virtual double millisecondCounterHiRes() const noexcept = 0;
};

/** The real clock (juce::Time's millisecond counters). */
Clock& systemClock() noexcept;

/** A clock that moves only when told to. */
class ManualClock final : public Clock
{
public:
    explicit ManualClock (double startMs = 1000.0) noexcept : nowMs (startMs) {}

    uint32_t millisecondCounter() const noexcept override
    {
        return static_cast<uint32_t> (static_cast<uint64_t> (nowMs.load()));
    }
    double millisecondCounterHiRes() const noexcept override { return nowMs.load(); }

    void advance (double ms) noexcept { nowMs.store (nowMs.load() + ms); }
    void set (double ms) noexcept { nowMs.store (ms); }

private:
    std::atomic<double> nowMs;
};

} // namespace qw

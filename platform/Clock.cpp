/*
 * Serves the process-wide real clock: one stateless object, built on the first call and shared by
 * reference, that forwards to juce::Time's counters.
 */
#include "platform/Clock.h"

#include <juce_core/juce_core.h>

namespace qw
{

namespace
{
class SystemClock final : public Clock
{
public:
    uint32_t millisecondCounter() const noexcept override { return juce::Time::getMillisecondCounter(); }
    double millisecondCounterHiRes() const noexcept override { return juce::Time::getMillisecondCounterHiRes(); }
};
} // namespace

Clock& systemClock() noexcept
{
    static SystemClock clock;
    return clock;
}

} // namespace qw

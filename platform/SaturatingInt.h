#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qw
{

/** A double from outside (the host, the relay, the service) as an int: truncated towards zero,
    held to the int range, and 0 when it is not a number or infinite. Any thread. */
inline int saturatingInt (double value) noexcept
{
    if (! std::isfinite (value))
        return 0;
    constexpr double lowest = (double) std::numeric_limits<int>::min();
    constexpr double highest = (double) std::numeric_limits<int>::max();
    if (value <= lowest)
        return std::numeric_limits<int>::min();
    if (value >= highest)
        return std::numeric_limits<int>::max();
    return (int) value;
}

} // namespace qw

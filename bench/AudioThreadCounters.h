#pragma once

#include <cstdint>

namespace qw::bench
{

/** Allocations (global operator new) and mutex locks made by the calling thread so far. The
    counting replacements live in AudioThreadCounters.cpp, in the benchmark binary only. */
uint64_t allocationsOnThisThread() noexcept;
uint64_t locksOnThisThread() noexcept;

} // namespace qw::bench

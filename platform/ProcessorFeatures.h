#pragma once

namespace qw
{

/** Whether the processor running this code has AVX, asked once. The vector kernels choose their
    wide path by it; any thread. */
inline bool processorHasAvx() noexcept
{
    static const bool hasAvx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx") != 0;
    }();
    return hasAvx;
}

} // namespace qw

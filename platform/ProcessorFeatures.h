#pragma once

namespace qw
{

namespace detail
{
// Asked once, while the library loads, so that no audio thread meets the first query.
inline const bool processorHasAvxAtLoad = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx") != 0;
}();
} // namespace detail

/** Whether the processor running this code has AVX. The vector kernels choose their wide path by
    it; any thread. (Read by another library-load initialiser before this one, it says false: the
    plain path, which gives the same bits.) */
inline bool processorHasAvx() noexcept { return detail::processorHasAvxAtLoad; }

} // namespace qw

/*
 * Counts the allocations, mutex locks and minor page faults of a thread while a probe is alive on
 * it. Replacements for operator new, the C allocator and the pthread mutex calls add to per-thread
 * counters and then pass the work on to the real implementation. The counters move only while the
 * probe depth is above zero, so code outside a probe's scope costs one check and leaves them
 * alone. Page faults are not intercepted: they are the difference between two kernel readings.
 */
#include "tests/AudioThreadProbe.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sys/resource.h>

namespace
{
// Per thread, so work on other threads during a probe is not charged to it. A probe must therefore
// be created, read and destroyed on one thread.
thread_local int probeDepth = 0;
thread_local int allocationCount = 0;
thread_local int lockCount = 0;

// The sanitizers bring their own allocator and lock interception: under them only operator new is
// counted, and locks only outside ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#else
constexpr bool underSanitizer = false;
#endif
constexpr bool countsLibraryAllocations = ! underSanitizer;
#if defined(__SANITIZE_THREAD__)
constexpr bool countsLocks = false;
#else
constexpr bool countsLocks = true;
#endif

// Runs inside malloc itself, so it must not allocate, or it would call itself without end.
void countAllocation() noexcept
{
    if (probeDepth > 0)
        ++allocationCount;
}

void* allocate (std::size_t size)
{
    if (! countsLibraryAllocations)
        countAllocation(); // otherwise malloc counts it
    // malloc (0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (! countsLibraryAllocations)
        countAllocation();
    const auto align = static_cast<std::size_t> (alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at alignment
    // 64 become (100 + 63) / 64 * 64 = 128. A size of 0 stays 0 and is replaced by one full
    // alignment unit below.
    const auto rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc (align, rounded == 0 ? align : rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
// Plain free suits every form of delete, because both allocate functions get their memory from the
// malloc family.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
// The C allocator, interposed for the whole binary over glibc's own entry points: JUCE's HeapBlock
// and C libraries allocate through it, not through operator new. free needs no counting.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);

void* malloc (std::size_t size) noexcept
{
    countAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size) noexcept
{
    countAllocation();
    return __libc_calloc (count, size);
}

// Counts every call, even one that shrinks the block or leaves it in place.
void* realloc (void* p, std::size_t size) noexcept
{
    countAllocation();
    return __libc_realloc (p, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

void* memalign (std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** out, std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    // A power of two shares no bits with the number below it: 64 & 63 is 0, but 24 & 23 is 16, so
    // 24 is refused. On either error *out is left untouched.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

#if ! defined(__SANITIZE_THREAD__)
namespace
{
using LockFn = int (*) (pthread_mutex_t*);
LockFn realLock = nullptr;
LockFn realTryLock = nullptr;

__attribute__ ((constructor)) void resolveRealLocks()
{
    // RTLD_NEXT skips the definitions below and finds the next ones in load order; an ordinary
    // lookup could return the wrappers themselves and recurse.
    realLock = reinterpret_cast<LockFn> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    realTryLock = reinterpret_cast<LockFn> (dlsym (RTLD_NEXT, "pthread_mutex_trylock"));
}

void countLock() noexcept
{
    // A lock can be taken during start-up before the constructor function has run, when the
    // pointers are still null.
    if (realLock == nullptr || realTryLock == nullptr)
        resolveRealLocks();
    if (probeDepth > 0)
        ++lockCount;
}
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    countLock();
    return realLock (mutex);
}

// A try-lock does not wait, but it still takes the lock a waiting thread may need.
extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    // Counted before the outcome is known, so a failed attempt counts too.
    countLock();
    return realTryLock (mutex);
}
#endif

namespace qw::test
{

namespace
{
long threadPageFaults() noexcept
{
    rusage usage {};
    return getrusage (RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : 0;
}
} // namespace

AudioThreadProbe::AudioThreadProbe() noexcept : faultsAtStart (threadPageFaults())
{
    // Only the outermost probe resets the counters. A nested one shares them, so its totals
    // include what the outer probe had already counted.
    if (probeDepth++ == 0)
    {
        allocationCount = 0;
        lockCount = 0;
    }
}

AudioThreadProbe::~AudioThreadProbe() { --probeDepth; }

int AudioThreadProbe::allocations() const noexcept { return allocationCount; }
int AudioThreadProbe::locks() const noexcept { return lockCount; }
// Measured from this probe's own start, so unlike the shared counters it stays separate for nested
// probes.
long AudioThreadProbe::pageFaults() const noexcept { return threadPageFaults() - faultsAtStart; }
bool AudioThreadProbe::countsCAllocator() noexcept { return countsLibraryAllocations; }
bool AudioThreadProbe::countsMutexLocks() noexcept { return countsLocks; }
bool AudioThreadProbe::countsOnlyOwnPageFaults() noexcept { return ! underSanitizer; }

} // namespace qw::test

/*
 * Counts heap allocations and lock calls per thread by standing in for the global operator new and
 * four pthread lock functions. Each replacement bumps a thread-local counter, then passes the work
 * to malloc or to the real pthread function found through dlsym. The counters only grow, so a
 * caller measures a stretch of code by reading them before and after it on the same thread and
 * subtracting.
 */
#include "AudioThreadCounters.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <new>

namespace
{
thread_local uint64_t allocations = 0;
thread_local uint64_t locks = 0;

template <typename Fn>
Fn realFunction (const char* name) noexcept
{
    // RTLD_NEXT searches the objects loaded after this one, so the lookup skips the replacements
    // below; finding those would make each lock call itself forever.
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}

using MutexFn = int (*) (pthread_mutex_t*);
using RwFn = int (*) (pthread_rwlock_t*);
// These pointers are null until this file's static initialisers run. A lock taken earlier finds
// null, so each wrapper repeats the lookup.
MutexFn realLock = realFunction<MutexFn> ("pthread_mutex_lock");
MutexFn realTryLock = realFunction<MutexFn> ("pthread_mutex_trylock");
RwFn realRdLock = realFunction<RwFn> ("pthread_rwlock_rdlock");
RwFn realWrLock = realFunction<RwFn> ("pthread_rwlock_wrlock");

void* allocate (std::size_t size)
{
    ++allocations;
    // malloc (0) may return null, which would look like a failure here, so a zero size asks for
    // one byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace qw::bench
{
uint64_t allocationsOnThisThread() noexcept { return allocations; }
uint64_t locksOnThisThread() noexcept { return locks; }
} // namespace qw::bench

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    ++allocations;
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    ++allocations;
    return std::malloc (size == 0 ? 1 : size);
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    ++locks;
    if (realLock == nullptr)
        realLock = realFunction<MutexFn> ("pthread_mutex_lock");
    return realLock (m);
}
extern "C" int pthread_mutex_trylock (pthread_mutex_t* m)
{
    // Counted before the attempt, so a try that finds the mutex busy counts too.
    ++locks;
    if (realTryLock == nullptr)
        realTryLock = realFunction<MutexFn> ("pthread_mutex_trylock");
    return realTryLock (m);
}
extern "C" int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    ++locks;
    if (realRdLock == nullptr)
        realRdLock = realFunction<RwFn> ("pthread_rwlock_rdlock");
    return realRdLock (l);
}
extern "C" int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    ++locks;
    if (realWrLock == nullptr)
        realWrLock = realFunction<RwFn> ("pthread_rwlock_wrlock");
    return realWrLock (l);
}

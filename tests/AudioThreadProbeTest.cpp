/*
 * Runs small pieces of code under a live AudioThreadProbe and compares its counts with known ones,
 * so that a zero from the probe in other tests can be believed. The first test goes through a
 * table of allocating and locking calls, with a fresh probe for each row. The second writes to
 * newly mapped pages, once untouched and once already written, and reads the page fault count.
 * Where the build leaves a kind of call uncounted, the expectation drops to zero or becomes a
 * lower bound.
 */
#include "tests/AudioThreadProbe.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
// Called through volatile pointers, or with the memory handed to escape, so that the compiler
// cannot see an allocation and its free as a pair and leave both out.
void* (*volatile newFn) (std::size_t) = ::operator new;
void (*volatile deleteFn) (void*) = ::operator delete;
void* (*volatile cMalloc) (std::size_t) = std::malloc;
void* (*volatile cCalloc) (std::size_t, std::size_t) = std::calloc;
void* (*volatile cRealloc) (void*, std::size_t) = std::realloc;
void (*volatile cFree) (void*) = std::free;

// The empty asm takes the pointer as an input and claims to touch memory, so the compiler must
// assume the block is used and has to keep its allocation.
void escape (void* p) { asm volatile ("" : : "g"(p) : "memory"); }

/** Pages of memory fresh from the kernel: none is in place until it is first written. */
struct FreshPages
{
    explicit FreshPages (int count)
        : pageSize ((size_t) sysconf (_SC_PAGESIZE)), size (pageSize * (size_t) count),
          memory (mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~FreshPages()
    {
        // mmap reports failure as MAP_FAILED, not as null, so that is the value that must not
        // reach munmap.
        if (memory != MAP_FAILED)
            munmap (memory, size);
    }
    void writeEach()
    {
        // One byte per page is enough to bring the whole page in, and the volatile write cannot be
        // dropped although nothing reads it.
        for (size_t at = 0; at < size; at += pageSize)
            static_cast<volatile char*> (memory)[at] = 1;
    }

    // Members are initialised in this order: pageSize goes into size, and size into the mmap call
    // for memory. Reordering them would map an undefined length.
    const size_t pageSize, size;
    void* const memory;
};
} // namespace

TEST (AudioThreadProbe, SeesEveryWayTheAudioThreadCouldAllocateOrLock)
{
    const bool cAllocator = qw::test::AudioThreadProbe::countsCAllocator();
    const bool mutexes = qw::test::AudioThreadProbe::countsMutexLocks();
    std::mutex mutex;
    juce::CriticalSection section;

    struct Case
    {
        const char* name;
        std::function<void()> act;
        // Exact counts. Freeing and unlocking add nothing, so a malloc with its free is 1.
        int allocations, locks;
    };
    const Case cases[] = {
        { "nothing", [] {}, 0, 0 },
        { "operator new", [] { deleteFn (newFn (64)); }, 1, 0 },
        { "malloc", [] { cFree (cMalloc (64)); }, cAllocator ? 1 : 0, 0 },
        { "calloc", [] { cFree (cCalloc (4, 16)); }, cAllocator ? 1 : 0, 0 },
        { "realloc", [] { cFree (cRealloc (nullptr, 32)); }, cAllocator ? 1 : 0, 0 },
        { "a HeapBlock, which allocates with malloc", [] {
              juce::HeapBlock<float> block (256);
              escape (block.get());
          },
          cAllocator ? 1 : 0, 0 },
        { "a zeroed HeapBlock, with calloc", [] {
              juce::HeapBlock<float> block (256, true);
              escape (block.get());
          },
          cAllocator ? 1 : 0, 0 },
        { "a HeapBlock allocated, then grown with realloc",
          [] {
              juce::HeapBlock<float> block (8);
              escape (block.get());
              // Growing from 8 to 4096 floats is a second counted call after the first malloc,
              // hence 2.
              block.realloc (4096);
              escape (block.get());
          },
          cAllocator ? 2 : 0, 0 },
        { "std::mutex lock",
          [&mutex] {
              mutex.lock();
              mutex.unlock();
          },
          0, mutexes ? 1 : 0 },
        { "std::mutex try_lock",
          [&mutex] {
              if (mutex.try_lock())
                  mutex.unlock();
          },
          0, mutexes ? 1 : 0 },
        { "a CriticalSection tried", [&section] { const juce::ScopedTryLock lock (section); }, 0, mutexes ? 1 : 0 },
    };

    for (const auto& c : cases)
    {
        // Made after the table, so that whatever the std::function objects allocate is not
        // counted.
        qw::test::AudioThreadProbe probe;
        c.act();
        EXPECT_EQ (probe.allocations(), c.allocations) << c.name;
        EXPECT_EQ (probe.locks(), c.locks) << c.name;
    }
}

TEST (AudioThreadProbe, CountsThePagesTheThreadTouchesFirst)
{
    for (const bool writtenBefore : { false, true })
    {
        FreshPages pages (3);
        ASSERT_NE (pages.memory, MAP_FAILED);
        if (writtenBefore)
            pages.writeEach();

        // Made after the optional first pass, so only the second pass is measured: 3 faults on
        // untouched pages, 0 on pages already in place.
        qw::test::AudioThreadProbe probe;
        pages.writeEach();
        const long expected = writtenBefore ? 0 : 3;
        if (qw::test::AudioThreadProbe::countsOnlyOwnPageFaults())
            EXPECT_EQ (probe.pageFaults(), expected) << "written before: " << writtenBefore;
        else
            EXPECT_GE (probe.pageFaults(), expected) << "written before: " << writtenBefore;
    }
}

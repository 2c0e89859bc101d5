#pragma once

namespace qw::test
{

/** Counts heap allocations, mutex locks and minor page faults of the calling thread while it is
    alive, so a test can show that a piece of audio-thread code does none of them. Global operator
    new/delete, the C allocator (malloc, calloc, realloc and the aligned forms) and
    pthread_mutex_lock and pthread_mutex_trylock are interposed for the whole binary; only threads
    with a live probe count. (Under a sanitizer, which brings its own allocator, only operator new
    is counted; under ThreadSanitizer, which needs its own interception of locks, no lock is.) Page
    faults are the kernel's count for the thread (getrusage, RUSAGE_THREAD); under a sanitizer its
    shadow memory takes faults of its own besides those of the code. */
class AudioThreadProbe
{
public:
    AudioThreadProbe() noexcept;
    ~AudioThreadProbe();

    int allocations() const noexcept;
    int locks() const noexcept;
    /** Minor page faults (first touches of a page) since the probe was made. */
    long pageFaults() const noexcept;

    /** Whether this build counts the C allocator's calls and mutex locks (see above). */
    static bool countsCAllocator() noexcept;
    static bool countsMutexLocks() noexcept;
    /** Whether pageFaults are only the code's own (no sanitizer's shadow memory, see above). */
    static bool countsOnlyOwnPageFaults() noexcept;

    AudioThreadProbe (const AudioThreadProbe&) = delete;
    AudioThreadProbe& operator= (const AudioThreadProbe&) = delete;

private:
    long faultsAtStart;
};

} // namespace qw::test

#pragma once

namespace qw::test
{

/** Counts heap allocations and mutex locks made by the calling thread while it is alive, so a test
    can show that a piece of audio-thread code does neither. Global operator new/delete, the C
    allocator (malloc, calloc, realloc and the aligned forms) and pthread_mutex_lock and
    pthread_mutex_trylock are interposed for the whole binary; only threads with a live probe count.
    (Under a sanitizer, which brings its own allocator, only operator new is counted; under
    ThreadSanitizer, which needs its own interception of locks, no lock is.) */
class AudioThreadProbe
{
public:
    AudioThreadProbe() noexcept;
    ~AudioThreadProbe();

    int allocations() const noexcept;
    int locks() const noexcept;

    /** Whether this build counts the C allocator's calls and mutex locks (see above). */
    static bool countsCAllocator() noexcept;
    static bool countsMutexLocks() noexcept;

    AudioThreadProbe (const AudioThreadProbe&) = delete;
    AudioThreadProbe& operator= (const AudioThreadProbe&) = delete;
};

} // namespace qw::test

#pragma once

namespace qw::test
{

/** Counts heap allocations and mutex locks made by the calling thread while it is alive, so a test
    can show that a piece of audio-thread code does neither. Global operator new/delete and
    pthread_mutex_lock are interposed for the whole test binary; only threads with a live probe count.
    (Under ThreadSanitizer, which needs its own interception of locks, only allocations are counted.) */
class AudioThreadProbe
{
public:
    AudioThreadProbe() noexcept;
    ~AudioThreadProbe();

    int allocations() const noexcept;
    int locks() const noexcept;

    AudioThreadProbe (const AudioThreadProbe&) = delete;
    AudioThreadProbe& operator= (const AudioThreadProbe&) = delete;
};

} // namespace qw::test

#pragma once

namespace qw
{

/** Hands pages that the heap holds free back to the operating system now, where the C library
    allows it (glibc keeps freed small blocks in the middle of its heap resident otherwise).
    Used while a large recording is packed, so that its released messages stop counting as
    resident memory as the bundle grows. May take a few milliseconds; never on the audio thread. */
void releaseFreedMemory() noexcept;

} // namespace qw

// Feeds arbitrary bytes to the DAW state reader as one datagram from the control-surface script,
// and writes what it read as the artist's "RSTK" and "RSLP".
#include "returns/DawLink.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto state = qw::parseDawState (data, size);
    if (state.tracks.size() > (size_t) qw::dawLink::maxTracks)
        __builtin_trap();
    qw::writeDawStateMessage (state);
    qw::writeLoopMessage (state.loopStart, state.loopLength);
    return 0;
}

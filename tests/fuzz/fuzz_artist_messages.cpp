#include "returns/ArtistMessages.h"

#include <cstddef>
#include <cstdint>

// Every reader of the artist's take, report and request messages, on the raw bytes and on the
// payload of an envelope, as the dispatcher tries them.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock message (data, size);
    const auto envelope = qw::readTakeEnvelope (message);
    const auto& inner = envelope ? envelope->payload : message;

    (void) qw::readTakeEnd (inner);
    (void) qw::readAck (message);
    if (const auto report = qw::readConnectionReport (message))
        if (report->lowerCount > report->cutOuts)
            __builtin_trap();
    (void) qw::readBeatReset (message);
    (void) qw::readBeatQuality (message);
    if (const auto request = qw::readTransportRequest (message))
        (void) qw::toDawCommand (*request);
    if (const auto mute = qw::readMuteRequest (message))
    {
        for (auto p = mute->name.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 0x20 || *p == 0x7f)
                __builtin_trap();
        (void) juce::JSON::toString (qw::toDawCommand (*mute).args);
    }
    return 0;
}

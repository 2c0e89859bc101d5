// Feeds arbitrary bytes to every reader of the beat link's datagrams, and to the sender's
// resend-request handling with a filled resend store.
#include "beat/BeatUdpSender.h"

#include <cstddef>
#include <cstdint>

namespace
{
qw::BeatUdpSender& sender()
{
    static qw::ManualClock clock;
    static qw::BeatUdpSender s (clock, qw::UdpLink::Drive::byCaller);
    return s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using qw::UdpDatagram;
    if (! UdpDatagram::isLinkDatagram (data, size))
        return 0;

    volatile uint32_t sink = UdpDatagram::typeOf (data);
    if (auto t = UdpDatagram::readTimeMs (data, size))
        sink = sink + (uint32_t) (*t == *t);
    if (auto c = UdpDatagram::readChunk (data, size))
    {
        for (size_t i = 0; i < c->payloadSize; ++i)
            sink = sink + c->payload[i];
        sink = sink + c->seq + c->keySeq + c->chunkIndex + c->chunkCount;
    }
    if (auto r = UdpDatagram::readResendRequest (data, size))
        for (size_t i = 0; i < r->count; ++i)
            sink = sink + r->seqAt (i);

    sink = sink + (uint32_t) sender().handleResendRequest (data, size);
    sink = sink + (uint32_t) qw::BeatUdpSender::isKeyMessage (data, size);
    return 0;
}

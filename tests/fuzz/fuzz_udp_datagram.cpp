// Feeds arbitrary bytes to every reader of the beat link's datagrams, and to the sender's
// resend-request handling with a filled resend store.
#include "beat/BeatUdpSender.h"
#include "beat/PieceMessages.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
qw::BeatUdpSender& sender()
{
    static qw::ManualClock clock;
    static qw::BeatUdpSender s (clock, qw::UdpLink::Drive::byCaller);
    static const bool filled = [] {
        // Resends go to the discard port on loopback; nothing listens there.
        const uint8_t id[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        s.start ("127.0.0.1", 9, juce::MemoryBlock (id, sizeof id));
        for (int i = 0; i < 300; ++i)
            s.send ("beat", 4, i % 7 == 0);
        return true;
    }();
    juce::ignoreUnused (filled);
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

    // The sender's stream id is random: let a request name it, to reach the seq arithmetic.
    if (size >= UdpDatagram::resendHeaderSize && (data[12] & 1) != 0)
    {
        std::vector<uint8_t> request (data, data + size);
        const auto stream = sender().currentStreamId();
        for (int i = 0; i < 4; ++i)
            request[13 + (size_t) i] = (uint8_t) (stream >> (8 * i));
        sink = sink + (uint32_t) sender().handleResendRequest (request.data(), request.size());
    }
    sink = sink + (uint32_t) sender().handleResendRequest (data, size);
    sink = sink + (uint32_t) qw::isKeyMessage (data, size);
    return 0;
}

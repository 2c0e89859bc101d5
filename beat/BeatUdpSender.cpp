/*
 * Every chunk takes the next sequence number and the next ring slot, so a sequence number alone
 * leads back to its slot. send fills the ring, while resend requests and tick read from it;
 * sendLock guards the ring, its indices and the stream's numbers between those threads. onStart
 * begins a new stream with an empty ring, after which send is accepted while the link runs.
 */
#include "beat/BeatUdpSender.h"

#include "beat/PieceMessages.h"

#include <algorithm>
#include <cstring>

namespace qw
{

BeatUdpSender::BeatUdpSender() : BeatUdpSender (systemClock()) {}

BeatUdpSender::BeatUdpSender (Clock& clockIn, Drive drive) : UdpLink (clockIn, drive), ring (new Slot[resendCapacity])
{
}

BeatUdpSender::~BeatUdpSender()
{
    // Called here, while this class's overrides and ring still exist, and before sendLock is
    // taken.
    stop();
    const std::lock_guard<std::mutex> lock (sendLock);
    queued = 0;
}

std::unique_lock<std::mutex> BeatUdpSender::lockSender() { return std::unique_lock<std::mutex> (sendLock); }

void BeatUdpSender::onStart()
{
    const std::lock_guard<std::mutex> lock (sendLock);
    queued = 0;
    ringEnd = 0;
    // A new random id lets handleResendRequest turn away requests meant for an earlier stream,
    // whose sequence numbers also began at 0.
    streamId = (uint32_t) juce::Random::getSystemRandom().nextInt();
    nextSeq = 0;
    keySeq = 0;
    // 2 means no tail resend is due; send sets it to 0 to arm them.
    tailResends = 2;
}

bool BeatUdpSender::send (const juce::MemoryBlock& message)
{
    return send (message.getData(), message.getSize(), isKeyMessage (message));
}

bool BeatUdpSender::send (const void* message, size_t size, bool key)
{
    const std::lock_guard<std::mutex> lock (sendLock);
    if (! running.load() || size > maxMessageSize)
        return false;

    if (key)
        keySeq = nextSeq;

    const auto* bytes = static_cast<const uint8_t*> (message);
    // Rounded up and at least 1, so an empty message still goes out as a bare header. One byte
    // more than maxPayload makes two chunks, the second with a payload of 1.
    const size_t chunkCount = std::max<size_t> (1, (size + UdpDatagram::maxPayload - 1) / UdpDatagram::maxPayload);
    bool allSent = true;
    for (size_t index = 0; index < chunkCount; ++index)
    {
        auto& slot = ring[ringEnd];
        const auto begin = index * UdpDatagram::maxPayload;
        const auto payload = std::min (size, begin + UdpDatagram::maxPayload) - std::min (size, begin);
        UdpDatagram::writeChunkHeader (slot.bytes.data(), linkId, streamId, nextSeq, keySeq, (uint16_t) index,
                                       (uint16_t) chunkCount);
        if (payload > 0)
            std::memcpy (slot.bytes.data() + UdpDatagram::chunkHeaderSize, bytes + begin, payload);
        slot.size = UdpDatagram::chunkHeaderSize + payload;

        ringEnd = (ringEnd + 1) % resendCapacity;
        // Once all 2048 slots are in use, the count stays there and each new chunk replaces the
        // oldest.
        queued = std::min (queued + 1, resendCapacity);
        nextSeq += 1;

        // sendDirect works on a copy, so the slot keeps its bytes as written for the server
        // fallback and for later resends.
        std::memcpy (scratch.bytes.data(), slot.bytes.data(), slot.size);
        if (sendDirect (scratch.bytes.data(), slot.size))
        {
            udpSent += 1;
            udpSentDirect += 1;
        }
        else if (sendToServer (slot.bytes.data(), slot.size))
        {
            udpSent += 1;
        }
        else
        {
            // The remaining chunks are still sent and stored; the caller learns of the failure
            // from the result.
            allSent = false;
        }
    }

    tailResends = 0;
    lastSendMs = clock.millisecondCounterHiRes();
    return allSent;
}

const BeatUdpSender::Slot& BeatUdpSender::slotOfIndex (size_t index) const noexcept
{
    // Index 0 is the oldest queued chunk. With ringEnd 5 and queued 3, indices 0 to 2 give slots 2
    // to 4; adding the capacity first keeps the unsigned subtraction from wrapping.
    return ring[(ringEnd + resendCapacity - queued + index) % resendCapacity];
}

bool BeatUdpSender::resendSlot (const Slot& slot)
{
    std::memcpy (scratch.bytes.data(), slot.bytes.data(), slot.size);
    return sendDirect (scratch.bytes.data(), slot.size) || sendToServer (slot.bytes.data(), slot.size);
}

void BeatUdpSender::onPacket (uint8_t type, const uint8_t* bytes, size_t length)
{
    if (type == (uint8_t) UdpDatagram::Type::resendRequest)
        handleResendRequest (bytes, length);
}

int BeatUdpSender::handleResendRequest (const uint8_t* bytes, size_t length)
{
    const auto request = UdpDatagram::readResendRequest (bytes, length);
    if (! request.has_value())
        return 0;

    const std::lock_guard<std::mutex> lock (sendLock);
    if (request->streamId != streamId)
        return 0;

    int resent = 0;
    const uint32_t firstQueued = nextSeq - (uint32_t) queued; // wraps like every seq
    for (size_t i = 0; i < request->count; ++i)
    {
        // One unsigned comparison rejects both sides. With nextSeq 3000 and 2048 queued, the first
        // is 952: 951 wraps to a huge index, 3000 gives 2048, and both fail, while 2999 gives
        // 2047, the newest.
        const uint32_t index = request->seqAt (i) - firstQueued;
        if (index < queued && resendSlot (slotOfIndex (index)))
        {
            udpResent += 1;
            ++resent;
        }
    }
    return resent;
}

void BeatUdpSender::tick (double nowMs)
{
    const std::lock_guard<std::mutex> lock (sendLock);
    if (queued == 0 || tailResends >= 2)
        return;
    // Both waits count from the last send, as a resend does not touch lastSendMs: the second comes
    // 150 ms after the message, not after the first resend.
    const auto wait = tailResends == 0 ? firstTailResendMs : nextTailResendMs;
    if (nowMs - lastSendMs.load() < wait)
        return;
    tailResends += 1;
    resendSlot (slotOfIndex (queued - 1));
}

bool BeatUdpSender::isSending() const
{
    return clock.millisecondCounterHiRes() - lastSendMs.load() < sendingWindowMs;
}

uint32_t BeatUdpSender::currentStreamId() const
{
    const std::lock_guard<std::mutex> lock (sendLock);
    return streamId;
}

uint32_t BeatUdpSender::nextSequence() const
{
    const std::lock_guard<std::mutex> lock (sendLock);
    return nextSeq;
}

} // namespace qw

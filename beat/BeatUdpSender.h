#pragma once

#include "beat/UdpLink.h"

#include <array>
#include <memory>

namespace qw
{

/** Sends beat messages over the UDP link: cuts each into chunks of at most 1200 bytes, sends every
    chunk on the direct path while it is alive and to the relay endpoint otherwise, keeps the last
    2048 chunks for the artist's resend requests, and resends the newest chunk twice (after 40 ms and
    150 ms) when the stream falls silent.

    Threads: the sender thread calls send; the link's thread handles resend requests and the tail
    resends; the message thread calls start, stop and setDirectPeer. The counters are read from any
    thread and never reset. Lock order: sendLock first, then the link's peer or socket lock. */
class BeatUdpSender final : public UdpLink
{
public:
    static constexpr size_t resendCapacity = 2048;
    static constexpr double firstTailResendMs = 40.0, nextTailResendMs = 150.0;
    static constexpr double sendingWindowMs = 2000.0;
    /** The chunk count is an int16 on the wire. */
    static constexpr size_t maxMessageSize = 32767 * UdpDatagram::maxPayload;

    BeatUdpSender();
    explicit BeatUdpSender (Clock& clock, Drive drive = Drive::ownThread);
    ~BeatUdpSender() override;

    /** Sends one beat message; `key` marks it as one the artist can start decoding from. False when
        the link is not running or a chunk did not reach a live socket: the caller then sends the
        message another way. Sender thread. */
    bool send (const void* message, size_t size, bool key);
    /** Sends one beat message, marked as a key message by its own bytes (qw::isKeyMessage).
        Sender thread. */
    bool send (const juce::MemoryBlock& message);

    /** Resends the queued chunks a resend request names; the number resent. The link's thread. */
    int handleResendRequest (const uint8_t* bytes, size_t length);

    /** The current stream's id and the seq of the next chunk. Any thread. */
    uint32_t currentStreamId() const;
    uint32_t nextSequence() const;

    std::atomic<int32_t> udpSent { 0 };       // chunks handed to a live socket by send
    std::atomic<int32_t> udpSentDirect { 0 }; // of them, those on the direct path
    std::atomic<int32_t> udpResent { 0 };     // chunks resent on request
    std::atomic<double> lastSendMs { never };

private:
    /** Trivial, so that the store's pages are untouched until a chunk is written into them. */
    struct Slot
    {
        std::array<uint8_t, UdpDatagram::maxChunkSize> bytes;
        size_t size;
    };

    void onStart() override;
    void onPacket (uint8_t type, const uint8_t* bytes, size_t length) override;
    void tick (double nowMs) override;
    bool isSending() const override;
    std::unique_lock<std::mutex> lockSender() override;

    /** Sends a queued chunk again, direct when possible; true when a socket took it. Under sendLock. */
    bool resendSlot (const Slot& slot);
    const Slot& slotOfIndex (size_t index) const noexcept;

    mutable std::mutex sendLock;
    std::unique_ptr<Slot[]> ring; // the resend store: `queued` chunks ending just before `ringEnd`
    size_t ringEnd = 0, queued = 0;
    Slot scratch {};
    uint32_t streamId = 0, nextSeq = 0, keySeq = 0;
    int tailResends = 2;
};

} // namespace qw

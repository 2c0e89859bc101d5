#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qw
{

/** The datagrams of the UDP beat link: every one starts with the magic "QWU1", a type byte and an
    8-byte link id (the relay's link id towards the relay endpoint, the direct-path key peer to peer),
    then a body by type. All fields are little-endian; doubles are IEEE-754.

    Writers fill a caller's buffer and return the length written; readers take outside bytes, check
    every length before they read and reject what does not fit (no repair). Pure functions: any thread. */
struct UdpDatagram
{
    enum class Type : uint8_t
    {
        keepalive = 1,
        keepaliveReply = 2,
        chunk = 3,
        resendRequest = 4,
        probe = 5,
        probeReply = 6
    };

    using Key = std::array<uint8_t, 8>;

    static constexpr size_t typeOffset = 4;
    static constexpr size_t keyOffset = 5;
    static constexpr size_t headerSize = 13;        // magic, type, link id
    static constexpr size_t timedSize = 21;         // probe, probe reply, least keepalive reply
    static constexpr size_t keepaliveSize = 22;
    static constexpr size_t chunkHeaderSize = 29;
    static constexpr size_t maxPayload = 1200;
    static constexpr size_t maxChunkSize = chunkHeaderSize + maxPayload;
    static constexpr size_t resendHeaderSize = 19;
    static constexpr size_t receiveBufferSize = 1464;
    /** As many seq numbers as a resend request can carry within the receive buffer. */
    static constexpr size_t maxResendSeqs = (receiveBufferSize - resendHeaderSize) / 4;

    //==============================================================================
    static size_t writeKeepalive (uint8_t* out, const Key& linkId, double timeMs, bool sending) noexcept;
    static size_t writeKeepaliveReply (uint8_t* out, const Key& linkId, double timeMs) noexcept;
    static size_t writeProbe (uint8_t* out, const Key& key, double timeMs) noexcept;
    /** A chunk's 29 header bytes; the payload goes from out + chunkHeaderSize. */
    static size_t writeChunkHeader (uint8_t* out, const Key& linkId, uint32_t streamId, uint32_t seq,
                                    uint32_t keySeq, uint16_t chunkIndex, uint16_t chunkCount) noexcept;
    /** A resend request naming `seqs` (at most maxResendSeqs are written). */
    static std::vector<uint8_t> makeResendRequest (const Key& linkId, uint32_t streamId,
                                                   const std::vector<uint32_t>& seqs);
    /** Puts `key` into bytes 5-12 of a datagram of at least headerSize bytes. */
    static void putKey (uint8_t* datagram, const Key& key) noexcept;

    //==============================================================================
    /** True for a datagram longer than 12 bytes that starts with the magic: the only ones the link reads. */
    static bool isLinkDatagram (const uint8_t* data, size_t size) noexcept;
    static uint8_t typeOf (const uint8_t* data) noexcept { return data[typeOffset]; }
    static bool keyEquals (const uint8_t* data, size_t size, const Key& key) noexcept;

    /** The timeMs of a keepalive reply, probe or probe reply: bytes 13-20 of a datagram of at least
        21 bytes. */
    static std::optional<double> readTimeMs (const uint8_t* data, size_t size) noexcept;

    struct Chunk
    {
        uint32_t streamId = 0, seq = 0, keySeq = 0;
        uint16_t chunkIndex = 0, chunkCount = 0;
        const uint8_t* payload = nullptr;
        size_t payloadSize = 0;
    };
    /** A chunk of 29 to 1229 bytes with 0 <= chunkIndex < chunkCount. */
    static std::optional<Chunk> readChunk (const uint8_t* data, size_t size) noexcept;

    struct ResendRequest
    {
        uint32_t streamId = 0;
        size_t count = 0; // the seq numbers named and held whole: min (count field, (size - 19) / 4)
        const uint8_t* seqs = nullptr;
        uint32_t seqAt (size_t i) const noexcept;
    };
    /** A resend request of at least 19 bytes. */
    static std::optional<ResendRequest> readResendRequest (const uint8_t* data, size_t size) noexcept;

    static uint32_t readU32 (const uint8_t* p) noexcept;
};

} // namespace qw

/*
 * Turns the link's messages into little-endian bytes and back. Writers lay the common 13-byte
 * header first and then a body at fixed offsets from 13 on; the readers repeat those offsets, so a
 * change to one side has to be made on the other and in the size constants. readTimeMs, readChunk
 * and readResendRequest check magic and length before they touch a field. Chunk and ResendRequest
 * point into the received bytes instead of copying them, so that buffer has to outlive them.
 */
#include "beat/UdpDatagram.h"

#include <algorithm>
#include <cstring>

namespace qw
{

namespace
{
constexpr uint8_t magic[4] = { 'Q', 'W', 'U', '1' };

void putU16 (uint8_t* p, uint16_t v) noexcept
{
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
}

// Shifting out the low byte first makes the layout independent of the host's byte order:
// 0x01020304 is stored as 04 03 02 01.
void putU32 (uint8_t* p, uint32_t v) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t) (v >> (8 * i));
}

void putDouble (uint8_t* p, double d) noexcept
{
    uint64_t bits = 0;
    // The bit pattern is copied, not converted, so the receiver gets back exactly the same double,
    // and memcpy avoids an aliasing cast.
    std::memcpy (&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i)
        p[i] = (uint8_t) (bits >> (8 * i));
}

uint16_t readU16 (const uint8_t* p) noexcept { return (uint16_t) (p[0] | (p[1] << 8)); }

double readDouble (const uint8_t* p) noexcept
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= (uint64_t) p[i] << (8 * i);
    double d = 0.0;
    std::memcpy (&d, &bits, sizeof d);
    return d;
}

size_t putHeader (uint8_t* out, UdpDatagram::Type type, const UdpDatagram::Key& key) noexcept
{
    std::memcpy (out, magic, sizeof magic);
    out[UdpDatagram::typeOffset] = (uint8_t) type;
    UdpDatagram::putKey (out, key);
    return UdpDatagram::headerSize;
}

// The length test has to come first: it guarantees at least 13 bytes, so the type byte at offset 4
// exists when it is compared.
bool hasType (const uint8_t* data, size_t size, UdpDatagram::Type type) noexcept
{
    return UdpDatagram::isLinkDatagram (data, size) && data[UdpDatagram::typeOffset] == (uint8_t) type;
}
} // namespace

//==============================================================================
size_t UdpDatagram::writeKeepalive (uint8_t* out, const Key& linkId, double timeMs, bool sending) noexcept
{
    putHeader (out, Type::keepalive, linkId);
    putDouble (out + 13, timeMs);
    out[21] = sending ? 1 : 0;
    return keepaliveSize;
}

size_t UdpDatagram::writeKeepaliveReply (uint8_t* out, const Key& linkId, double timeMs) noexcept
{
    putHeader (out, Type::keepaliveReply, linkId);
    putDouble (out + 13, timeMs);
    return timedSize;
}

size_t UdpDatagram::writeProbe (uint8_t* out, const Key& key, double timeMs) noexcept
{
    putHeader (out, Type::probe, key);
    putDouble (out + 13, timeMs);
    return timedSize;
}

size_t UdpDatagram::writeChunkHeader (uint8_t* out, const Key& linkId, uint32_t streamId, uint32_t seq,
                                      uint32_t keySeq, uint16_t chunkIndex, uint16_t chunkCount) noexcept
{
    putHeader (out, Type::chunk, linkId);
    putU32 (out + 13, streamId);
    putU32 (out + 17, seq);
    putU32 (out + 21, keySeq);
    putU16 (out + 25, chunkIndex);
    putU16 (out + 27, chunkCount);
    return chunkHeaderSize;
}

std::vector<uint8_t> UdpDatagram::makeResendRequest (const Key& linkId, uint32_t streamId,
                                                     const std::vector<uint32_t>& seqs)
{
    // Numbers beyond the cap are dropped from the end. The cap is (1464 - 19) / 4 = 361, which
    // gives at most 19 + 4 * 361 = 1463 bytes and also fits the 16-bit count.
    const auto n = std::min (seqs.size(), maxResendSeqs);
    std::vector<uint8_t> out (resendHeaderSize + 4 * n);
    putHeader (out.data(), Type::resendRequest, linkId);
    putU32 (out.data() + 13, streamId);
    putU16 (out.data() + 17, (uint16_t) n);
    for (size_t i = 0; i < n; ++i)
        putU32 (out.data() + resendHeaderSize + 4 * i, seqs[i]);
    return out;
}

void UdpDatagram::putKey (uint8_t* datagram, const Key& key) noexcept
{
    std::memcpy (datagram + keyOffset, key.data(), key.size());
}

//==============================================================================
bool UdpDatagram::isLinkDatagram (const uint8_t* data, size_t size) noexcept
{
    return data != nullptr && size > 12 && std::memcmp (data, magic, sizeof magic) == 0;
}

// Compares the key bytes only; the magic is left to isLinkDatagram.
bool UdpDatagram::keyEquals (const uint8_t* data, size_t size, const Key& key) noexcept
{
    return size >= headerSize && std::memcmp (data + keyOffset, key.data(), key.size()) == 0;
}

// The type is not looked at, and the double may hold any bit pattern, NaN included, so callers
// judge the value themselves.
std::optional<double> UdpDatagram::readTimeMs (const uint8_t* data, size_t size) noexcept
{
    if (! isLinkDatagram (data, size) || size < timedSize)
        return std::nullopt;
    return readDouble (data + 13);
}

uint32_t UdpDatagram::readU32 (const uint8_t* p) noexcept
{
    // Each byte is widened before its shift, since a plain uint8_t would be promoted to int and a
    // high top byte would reach the sign bit.
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

std::optional<UdpDatagram::Chunk> UdpDatagram::readChunk (const uint8_t* data, size_t size) noexcept
{
    if (! hasType (data, size, Type::chunk) || size < chunkHeaderSize || size > maxChunkSize)
        return std::nullopt;
    Chunk c;
    c.streamId = readU32 (data + 13);
    c.seq = readU32 (data + 17);
    c.keySeq = readU32 (data + 21);
    // Read as signed, a field of 40000 becomes -25536 and fails the range check below, so accepted
    // counts stop at 32767.
    const auto index = (int16_t) readU16 (data + 25);
    const auto count = (int16_t) readU16 (data + 27);
    if (count < 1 || index < 0 || index >= count)
        return std::nullopt;
    c.chunkIndex = (uint16_t) index;
    c.chunkCount = (uint16_t) count;
    c.payload = data + chunkHeaderSize;
    c.payloadSize = size - chunkHeaderSize;
    return c;
}

std::optional<UdpDatagram::ResendRequest> UdpDatagram::readResendRequest (const uint8_t* data, size_t size) noexcept
{
    if (! hasType (data, size, Type::resendRequest) || size < resendHeaderSize)
        return std::nullopt;
    ResendRequest r;
    r.streamId = readU32 (data + 13);
    // The count field is capped by the bytes that arrived: a 30-byte datagram claiming 5 numbers
    // yields min (5, (30 - 19) / 4) = 2.
    r.count = std::min ((size_t) readU16 (data + 17), (size - resendHeaderSize) / 4);
    r.seqs = data + resendHeaderSize;
    return r;
}

// Does no range check: i has to be below count.
uint32_t UdpDatagram::ResendRequest::seqAt (size_t i) const noexcept { return readU32 (seqs + 4 * i); }

} // namespace qw

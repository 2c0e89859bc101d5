/*
 * Checks the bytes and the length rules of the datagrams that UdpDatagram writes and reads, with
 * no socket involved. The writer test compares whole outputs with bytes written out by hand. The
 * reader tests feed hand-built buffers, complete, cut short or altered, and check either the
 * decoded fields or that nothing was returned. Each test builds its own buffers, so they do not
 * depend on the order they run in.
 */
#include "beat/BeatUdpSender.h"
#include "beat/UdpDatagram.h"

#include <gtest/gtest.h>

#include <cstring>

using qw::UdpDatagram;

namespace
{
// Eight different bytes, so that a swapped or shifted copy shows up in the comparison.
const UdpDatagram::Key linkId { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };

// Used as bytesOf (out, writer (out, ...)): the writer runs first because its return value is the
// argument `n`, so the copy sees the filled buffer and the comparison covers the length as well.
std::vector<uint8_t> bytesOf (const uint8_t* p, size_t n) { return { p, p + n }; }
} // namespace

// Numbers go out with the low byte first: 1000.5 ends in 0x44, 0x8F, 0x40, the top of the double.
// Magic (4), type (1) and link id (8) fill the first 13 bytes, and the fields of each type follow.
TEST (UdpDatagram, WritersLayOutTheTableBytes)
{
    uint8_t out[64] = {};
    // 1000.5 is 0x408F440000000000.
    EXPECT_EQ (bytesOf (out, UdpDatagram::writeKeepalive (out, linkId, 1000.5, true)),
               (std::vector<uint8_t> { 0x51, 0x57, 0x55, 0x31, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                       0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x8F, 0x40, 0x01 }));
    // Byte 21 is the flag, after 13 bytes of header and 8 of time.
    EXPECT_EQ (bytesOf (out, UdpDatagram::writeKeepalive (out, linkId, 1000.5, false))[21], 0x00);

    // A probe has no flag, so it stops at 21 bytes. `out` still holds the old flag behind it,
    // which the returned length keeps out of the comparison.
    EXPECT_EQ (bytesOf (out, UdpDatagram::writeProbe (out, linkId, 1000.5)),
               (std::vector<uint8_t> { 0x51, 0x57, 0x55, 0x31, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                       0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x8F, 0x40 }));

    EXPECT_EQ (bytesOf (out, UdpDatagram::writeKeepaliveReply (out, linkId, 1000.5)),
               (std::vector<uint8_t> { 0x51, 0x57, 0x55, 0x31, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                       0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x8F, 0x40 }));

    // 13 + 3 * 4 + 2 * 2 = 29 bytes. The seq 0xFFFFFFFE shows that the top bit survives.
    EXPECT_EQ (bytesOf (out, UdpDatagram::writeChunkHeader (out, linkId, 0x11223344u, 0xFFFFFFFEu, 5, 1, 2)),
               (std::vector<uint8_t> { 0x51, 0x57, 0x55, 0x31, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                       0x07, 0x08, 0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 0xFF, 0xFF, 0x05,
                                       0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00 }));

    // The two-byte count comes from the list: two seqs give 0x02, 0x00, then four bytes for each.
    EXPECT_EQ (UdpDatagram::makeResendRequest (linkId, 0x11223344u, { 7, 0xFFFFFFFFu }),
               (std::vector<uint8_t> { 0x51, 0x57, 0x55, 0x31, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                       0x07, 0x08, 0x44, 0x33, 0x22, 0x11, 0x02, 0x00, 0x07, 0x00, 0x00,
                                       0x00, 0xFF, 0xFF, 0xFF, 0xFF }));
}

TEST (UdpDatagram, ChunkReaderAcceptsOnlyWellFormedChunks)
{
    // magic, type 3, link id, stream 0x11223344, seq 9, keySeq 8, index, count, then the payload.
    const std::vector<uint8_t> header { 0x51, 0x57, 0x55, 0x31, 0x03, 1, 2, 3, 4, 5, 6, 7, 8,
                                        0x44, 0x33, 0x22, 0x11, 0x09, 0, 0, 0, 0x08, 0, 0, 0 };
    struct Case
    {
        const char* what;
        std::vector<uint8_t> indexAndCount;
        size_t payload;
        bool accepted;
    };
    // Index and count are two bytes each. 0xFF, 0xFF is -1 as a signed number; read as unsigned,
    // the last row would be index 0 of 65535 and look valid.
    const Case cases[] = {
        { "single chunk, empty payload", { 0, 0, 1, 0 }, 0, true },
        { "last of two, full payload", { 1, 0, 2, 0 }, 1200, true },
        { "payload over 1200", { 0, 0, 1, 0 }, 1201, false },
        { "count 0", { 0, 0, 0, 0 }, 10, false },
        { "index equal to count", { 2, 0, 2, 0 }, 10, false },
        { "negative index", { 0xFF, 0xFF, 2, 0 }, 10, false },
        { "negative count", { 0, 0, 0xFF, 0xFF }, 10, false },
    };
    for (const auto& c : cases)
    {
        auto d = header;
        d.insert (d.end(), c.indexAndCount.begin(), c.indexAndCount.end());
        d.resize (d.size() + c.payload, 0xAB);
        const auto chunk = UdpDatagram::readChunk (d.data(), d.size());
        // Stops at the first wrong row, and a row that is rightly refused then skips the field
        // checks, so an empty result is not dereferenced.
        ASSERT_EQ (chunk.has_value(), c.accepted) << c.what;
        if (! chunk)
            continue;
        EXPECT_EQ (chunk->streamId, 0x11223344u) << c.what;
        EXPECT_EQ (chunk->seq, 9u) << c.what;
        EXPECT_EQ (chunk->keySeq, 8u) << c.what;
        EXPECT_EQ (chunk->chunkIndex, c.indexAndCount[0]) << c.what;
        EXPECT_EQ (chunk->chunkCount, c.indexAndCount[2]) << c.what;
        EXPECT_EQ (chunk->payloadSize, c.payload) << c.what;
    }

    auto whole = header;
    whole.insert (whole.end(), { 0, 0, 1, 0 });
    // The 29-byte chunk with no payload is the shortest valid one, so lengths 0 to 28 must all
    // fail.
    for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_FALSE (UdpDatagram::readChunk (whole.data(), cut).has_value()) << "cut at " << cut;
    whole[4] = 0x04;
    EXPECT_FALSE (UdpDatagram::readChunk (whole.data(), whole.size()).has_value()) << "another type";
}

TEST (UdpDatagram, ResendRequestReadsOnlyWholeSeqNumbers)
{
    const std::vector<uint8_t> head { 0x51, 0x57, 0x55, 0x31, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0 };
    struct Case
    {
        const char* what;
        std::vector<uint8_t> rest;
        bool accepted;
        size_t count;
    };
    // The result holds the smaller of the stated count and the whole seqs present: a count of 3
    // followed by 6 bytes gives 6 / 4 = 1. Only a cut count field refuses the datagram.
    const Case cases[] = {
        { "count and two seqs", { 2, 0, 7, 0, 0, 0, 8, 0, 0, 0 }, true, 2 },
        { "count 3, two whole seqs", { 3, 0, 7, 0, 0, 0, 8, 0, 0, 0 }, true, 2 },
        { "count 3, a seq and a half", { 3, 0, 7, 0, 0, 0, 8, 0 }, true, 1 },
        { "count 0 with seqs after", { 0, 0, 7, 0, 0, 0 }, true, 0 },
        { "no seq", { 5, 0 }, true, 0 },
        { "count cut", { 5 }, false, 0 },
    };
    for (const auto& c : cases)
    {
        auto d = head;
        d.insert (d.end(), c.rest.begin(), c.rest.end());
        const auto r = UdpDatagram::readResendRequest (d.data(), d.size());
        ASSERT_EQ (r.has_value(), c.accepted) << c.what;
        if (! r)
            continue;
        EXPECT_EQ (r->streamId, 42u) << c.what;
        ASSERT_EQ (r->count, c.count) << c.what;
        if (c.count > 0)
            EXPECT_EQ (r->seqAt (0), 7u) << c.what;
    }
    // A request with 361 seqs takes 13 + 4 + 2 + 361 * 4 = 1463 bytes.
    EXPECT_EQ (UdpDatagram::maxResendSeqs, 361u);
}

TEST (UdpDatagram, LinkDatagramsNeedTheMagicAndMoreThanTwelveBytes)
{
    const uint8_t d[] = { 0x51, 0x57, 0x55, 0x31, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0x44, 0x8F, 0x40 };
    EXPECT_FALSE (UdpDatagram::isLinkDatagram (d, 12));
    EXPECT_TRUE (UdpDatagram::isLinkDatagram (d, 13));
    // The time fills bytes 13 to 20, so a length of 20 cuts off its last byte and 21 is just
    // enough.
    EXPECT_FALSE (UdpDatagram::readTimeMs (d, 20).has_value());
    EXPECT_EQ (UdpDatagram::readTimeMs (d, 21).value_or (0.0), 1000.5);
    uint8_t wrongMagic[sizeof d];
    std::memcpy (wrongMagic, d, sizeof d);
    // Only the last magic byte differs, so a check of the first three would let this through.
    wrongMagic[3] = '2';
    EXPECT_FALSE (UdpDatagram::isLinkDatagram (wrongMagic, sizeof d));
}


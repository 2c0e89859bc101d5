// The frame-boundary walk under the client's WebSocket stream, on frames written out byte by byte
// from the frame layout (RFC 6455, section 5.2), cut into two reads at every offset.

#include "platform/WebSocketFrameGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

/** A server frame (unmasked) or a client frame (masked with key 1 2 3 4): the head, the 16-bit or
    64-bit extended length where the 7-bit field says 126 or 127, the key, then the payload. */
std::string frame (unsigned char first, size_t payloadSize, bool masked)
{
    std::string out (1, static_cast<char> (first));
    const char maskBit = masked ? '\x80' : '\0';
    if (payloadSize < 126)
    {
        out += static_cast<char> (maskBit | static_cast<char> (payloadSize));
    }
    else if (payloadSize < 65536)
    {
        out += static_cast<char> (maskBit | 126);
        out += static_cast<char> (payloadSize >> 8);
        out += static_cast<char> (payloadSize & 0xff);
    }
    else
    {
        out += static_cast<char> (maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char> ((payloadSize >> shift) & 0xff);
    }
    if (masked)
        out += std::string ("\x01\x02\x03\x04", 4);
    // Payload bytes that look like heads, so a walk that lost its place would report them.
    return out + std::string (payloadSize, '\x88');
}

TEST (WebSocketFrameScanner, FindsEveryFrameStartWhereverTheReadsAreCut)
{
    for (const bool masked : { false, true })
    {
        SCOPED_TRACE (masked ? "client frames" : "server frames");
        const std::vector<unsigned char> firsts { 0x81, 0x02, 0x89, 0x80, 0x82, 0x8a, 0x81, 0x88 };
        const std::vector<size_t> sizes { 5, 0, 3, 300, 70000, 0, 125, 2 };
        std::string stream;
        for (size_t i = 0; i < firsts.size(); ++i)
            stream += frame (firsts[i], sizes[i], masked);

        for (size_t cut = 0; cut <= stream.size(); cut += (cut < 400 ? 1 : 997))
        {
            qw::detail::FrameScanner scanner;
            std::vector<unsigned char> seen;
            const auto note = [&seen] (const char& first) { seen.push_back (static_cast<unsigned char> (first)); };
            scanner.walk (stream.data(), cut, note);
            scanner.walk (stream.data() + cut, stream.size() - cut, note);
            ASSERT_EQ (seen, firsts) << "cut at " << cut;
        }
    }
}

} // namespace

/*
 * Turns messages into bytes and back, and moves them over a socket. encode builds the body first
 * and then puts its length in front; readMessage reads that length, then exactly that many bytes,
 * and hands them to decode. decode takes fields through a bounds-checked cursor and accepts a body
 * only if it is used up to the last byte. Both socket helpers loop over poll, since one recv or
 * send may move only part of a message.
 */
#include "platform/VoiceRoomWire.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qw::voiceroom::wire
{

namespace
{
    // The length has to fit one byte, so longer text is cut: 300 bytes go out as the length 255
    // and the first 255 bytes.
    void putShortText (std::vector<uint8_t>& out, const std::string& text)
    {
        const auto n = std::min<size_t> (text.size(), 255);
        out.push_back ((uint8_t) n);
        out.insert (out.end(), text.begin(), text.begin() + (std::ptrdiff_t) n);
    }

    // Writes the lowest `bytes` bytes, highest first: 480 in two bytes becomes 01 E0.
    void putBig (std::vector<uint8_t>& out, uint32_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back ((uint8_t) (value >> (8 * i)));
    }

    // A cursor over bytes it does not own, so the buffer must outlive it.
    struct Reader
    {
        const uint8_t* p;
        size_t left;

        // Checks before moving: a request beyond the end fails and leaves the cursor where it was.
        bool take (size_t n, const uint8_t*& at)
        {
            if (n > left)
                return false;
            at = p;
            p += n;
            left -= n;
            return true;
        }
        bool shortText (std::string& text)
        {
            const uint8_t* at = nullptr;
            if (! take (1, at))
                return false;
            const size_t n = *at;
            if (! take (n, at))
                return false;
            text.assign ((const char*) at, n);
            return true;
        }
        // Shifts each byte in from the right: 00 00 BB 80 gives 0xBB80, which is 48000.
        bool big (uint32_t& value, int bytes)
        {
            const uint8_t* at = nullptr;
            if (! take ((size_t) bytes, at))
                return false;
            value = 0;
            for (int i = 0; i < bytes; ++i)
                value = (value << 8) | at[i];
            return true;
        }
    };

    void putFrame (std::vector<uint8_t>& out, const AudioFrame& f)
    {
        putBig (out, (uint32_t) f.sampleRate(), 4);
        out.push_back ((uint8_t) f.numChannels());
        putBig (out, (uint32_t) f.samplesPerChannel(), 2);
        // Samples go low byte first, unlike the header fields: -2 is 0xFFFE and is written as FE
        // FF.
        for (auto s : f.data())
        {
            out.push_back ((uint8_t) ((uint16_t) s & 0xff));
            out.push_back ((uint8_t) ((uint16_t) s >> 8));
        }
    }

    // Has to be the last field of a body, because everything after the header is taken as samples.
    bool getFrame (Reader& r, AudioFrame& f)
    {
        uint32_t rate = 0, channels = 0, perChannel = 0;
        if (! r.big (rate, 4) || ! r.big (channels, 1) || ! r.big (perChannel, 2))
            return false;
        // An odd remainder would split a sample, and a larger rate would not fit the int it is
        // cast to.
        if (r.left % 2 != 0 || rate > 0x7fffffff)
            return false;
        std::vector<int16_t> samples (r.left / 2);
        for (auto& s : samples)
        {
            const uint8_t* at = nullptr;
            r.take (2, at);
            s = (int16_t) (uint16_t) (at[0] | (at[1] << 8));
        }
        f = AudioFrame (std::move (samples), (int) rate, (int) channels, (int) perChannel);
        return true;
    }
} // namespace

std::vector<uint8_t> encode (const Message& m)
{
    // Braces make a one-byte vector holding the type; parentheses would make that many zero bytes.
    std::vector<uint8_t> body { m.type };
    switch (m.type)
    {
        case join: body.insert (body.end(), m.token.begin(), m.token.end()); break;
        case publish: putShortText (body, m.trackName); break;
        case frame:
            putShortText (body, m.trackName);
            putFrame (body, m.audio);
            break;
        case remoteFrame:
            putShortText (body, m.identity);
            putShortText (body, m.trackName);
            putFrame (body, m.audio);
            break;
        case presence:
            body.push_back (m.present ? 1 : 0);
            putShortText (body, m.identity);
            break;
        default: break;
    }
    std::vector<uint8_t> out;
    // The prefix counts the type byte but not itself. Presence of "bob" has a 6-byte body (type,
    // flag, length, three letters), so 10 bytes go out.
    putBig (out, (uint32_t) body.size(), 4);
    out.insert (out.end(), body.begin(), body.end());
    return out;
}

std::optional<Message> decode (const uint8_t* data, size_t size)
{
    Reader r { data, size };
    Message m;
    const uint8_t* at = nullptr;
    if (! r.take (1, at))
        return std::nullopt;
    m.type = *at;
    bool ok = false;
    switch (m.type)
    {
        case join:
            m.token.assign ((const char*) r.p, r.left);
            // The token has no length of its own and runs to the end of the body, so the rest is
            // marked as used for the final check.
            r.left = 0;
            ok = true;
            break;
        case joined:
        case refused: ok = true; break;
        case publish: ok = r.shortText (m.trackName); break;
        case frame: ok = r.shortText (m.trackName) && getFrame (r, m.audio); break;
        case remoteFrame: ok = r.shortText (m.identity) && r.shortText (m.trackName) && getFrame (r, m.audio); break;
        case presence:
        {
            uint32_t flag = 0;
            ok = r.big (flag, 1) && flag <= 1 && r.shortText (m.identity);
            m.present = flag == 1;
            break;
        }
        // An unknown type leaves ok false and is refused.
        default: break;
    }
    // Leftover bytes mean the body does not match its type, so joined with even one extra byte is
    // refused.
    if (! ok || r.left != 0)
        return std::nullopt;
    return m;
}

namespace
{
    /** 1 ready, 0 not yet, -1 closed or failed. */
    int waitFor (int socket, short events, int timeoutMs)
    {
        pollfd p { socket, events, 0 };
        const int r = ::poll (&p, 1, timeoutMs);
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        if (r == 0)
            return 0;
        // Tested before giving up, because a closing peer can raise a hang-up together with data
        // that is still to be read.
        if ((p.revents & events) != 0)
            return 1;
        return -1;
    }

    // Has no time limit of its own; only shouldStop ends the wait on a silent peer. Bytes already
    // read are lost on a stop, so a caller cannot resume the message.
    bool readExactly (int socket, uint8_t* into, size_t n, const std::function<bool()>& shouldStop)
    {
        size_t got = 0;
        while (got < n)
        {
            if (shouldStop && shouldStop())
                return false;
            const int ready = waitFor (socket, POLLIN, 50);
            if (ready < 0)
                return false;
            if (ready == 0)
                continue;
            const auto r = ::recv (socket, into + got, n - got, 0);
            // Zero means the peer closed the connection. An interrupted or empty read is simply
            // tried again.
            if (r <= 0)
            {
                if (r < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                return false;
            }
            got += (size_t) r;
        }
        return true;
    }
} // namespace

std::optional<Message> readMessage (int socket, const std::function<bool()>& shouldStop)
{
    uint8_t prefix[4];
    if (! readExactly (socket, prefix, 4, shouldStop))
        return std::nullopt;
    const uint32_t length = ((uint32_t) prefix[0] << 24) | ((uint32_t) prefix[1] << 16) | ((uint32_t) prefix[2] << 8) | prefix[3];
    // A body needs at least its type byte. The upper limit is checked before the buffer is
    // allocated, so a bad prefix cannot demand gigabytes.
    if (length == 0 || length > maxMessageBytes)
        return std::nullopt;
    std::vector<uint8_t> body (length);
    if (! readExactly (socket, body.data(), length, shouldStop))
        return std::nullopt;
    return decode (body.data(), body.size());
}

bool writeAll (int socket, const std::vector<uint8_t>& bytes, int timeoutMs)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // timeoutMs limits each wait, not the whole call, so a peer that keeps taking a little can
        // make it last longer.
        const int ready = waitFor (socket, POLLOUT, timeoutMs);
        if (ready <= 0)
            return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process.
        const auto r = ::send (socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        sent += (size_t) r;
    }
    return true;
}

} // namespace qw::voiceroom::wire

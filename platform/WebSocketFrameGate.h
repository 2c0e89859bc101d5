#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace qw::detail
{

/** Follows the frame boundaries of one direction of a WebSocket byte stream (RFC 6455, section
    5.2): a frame is a 2-byte head, a 2- or 8-byte extended length when the 7-bit length is 126 or
    127, a 4-byte mask key when the mask bit is set, then the payload. Only heads are looked at;
    payloads are skipped by their length. */
class FrameScanner
{
public:
    /** Walks `size` bytes; `onFrameStart` sees (and may change) the first byte of every frame. */
    template <typename Byte, typename OnFrameStart>
    void walk (Byte* bytes, std::size_t size, OnFrameStart&& onFrameStart)
    {
        while (size > 0)
        {
            if (payloadLeft > 0)
            {
                const auto skip = payloadLeft < size ? static_cast<std::size_t> (payloadLeft) : size;
                bytes += skip;
                size -= skip;
                payloadLeft -= skip;
                continue;
            }
            if (have == 0)
                onFrameStart (*bytes);
            head[have++] = static_cast<std::uint8_t> (*bytes++);
            --size;
            if (have == 2)
            {
                const auto length7 = head[1] & 0x7f;
                need = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((head[1] & 0x80) != 0 ? 4 : 0);
            }
            if (have >= 2 && have == need)
            {
                payloadLeft = payloadLength();
                have = 0;
                need = 2;
            }
        }
    }

private:
    std::uint64_t payloadLength() const
    {
        const auto length7 = head[1] & 0x7f;
        if (length7 < 126)
            return static_cast<std::uint64_t> (length7);
        std::uint64_t length = 0;
        for (int i = 0; i < (length7 == 126 ? 2 : 8); ++i)
            length = (length << 8) | head[2 + i];
        return length;
    }

    std::uint8_t head[14] {};
    int have = 0, need = 2;
    std::uint64_t payloadLeft = 0;
};

/** The layer under the client's WebSocket stream that keeps two of the library's habits off the
    wire, since this client never closes a WebSocket with a close frame and takes each text message
    as it came:
    - outgoing: once armed (after the upgrade), a write that would start a close frame is not
      made; the TCP connection is dropped instead and the write fails;
    - incoming: after the upgrade response's head, every text message is handed up marked as
      binary (so the library does not end the connection over its UTF-8), and the kind of each
      message is queued for the reader (popMessageIsText), who checks the text itself.

    Threads: all of it runs on the stream's one I/O thread. */
template <typename Next>
class FrameGate
{
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <typename... Args>
    explicit FrameGate (Args&&... args) : next (std::forward<Args> (args)...)
    {
    }

    executor_type get_executor() noexcept { return next.get_executor(); }
    Next& next_layer() noexcept { return next; }
    const Next& next_layer() const noexcept { return next; }

    /** From now on outgoing bytes are frames (the upgrade request has gone). */
    void arm() noexcept { armed = true; }
    /** A close frame was kept back (and the connection dropped). */
    bool refusedClose() const noexcept { return refused; }
    /** Whether the next message handed up is a text; false when none was seen. */
    bool popMessageIsText()
    {
        if (kinds.empty())
            return false;
        const bool text = kinds.front();
        kinds.pop_front();
        return text;
    }

    template <typename MutableBuffers, typename Handler>
    auto async_read_some (const MutableBuffers& buffers, Handler&& handler)
    {
        return boost::asio::async_initiate<Handler, void (boost::beast::error_code, std::size_t)> (
            [this] (auto&& h, const MutableBuffers& b) { startRead (b, std::forward<decltype (h)> (h)); }, handler, buffers);
    }

    template <typename ConstBuffers, typename Handler>
    auto async_write_some (const ConstBuffers& buffers, Handler&& handler)
    {
        return boost::asio::async_initiate<Handler, void (boost::beast::error_code, std::size_t)> (
            [this] (auto&& h, const ConstBuffers& b) { startWrite (b, std::forward<decltype (h)> (h)); }, handler, buffers);
    }

private:
    static constexpr std::uint8_t opcodeMask = 0x0f, opcodeText = 0x1, opcodeBinary = 0x2, opcodeClose = 0x8;

    template <typename Buffers, typename F>
    static void eachByteRange (const Buffers& buffers, std::size_t limit, F&& f)
    {
        for (auto it = boost::asio::buffer_sequence_begin (buffers); it != boost::asio::buffer_sequence_end (buffers) && limit > 0; ++it)
        {
            auto range = *it;
            const auto n = range.size() < limit ? range.size() : limit;
            f (static_cast<std::uint8_t*> (const_cast<void*> (static_cast<const void*> (range.data()))), n);
            limit -= n;
        }
    }

    void scanIncoming (std::uint8_t* bytes, std::size_t size)
    {
        static constexpr char headEnd[] = "\r\n\r\n";
        while (size > 0 && headMatched < 4)
        {
            headMatched = *bytes == static_cast<std::uint8_t> (headEnd[headMatched]) ? headMatched + 1
                          : *bytes == '\r'                                           ? 1
                                                                                     : 0;
            ++bytes;
            --size;
        }
        incoming.walk (bytes, size, [this] (std::uint8_t& first)
        {
            const auto opcode = first & opcodeMask;
            if (opcode == opcodeText || opcode == opcodeBinary)
                kinds.push_back (opcode == opcodeText);
            if (opcode == opcodeText)
                first = static_cast<std::uint8_t> ((first & ~opcodeMask) | opcodeBinary);
        });
    }

    template <typename Buffers, typename Handler>
    void startRead (const Buffers& buffers, Handler&& handler)
    {
        auto executor = boost::asio::get_associated_executor (handler, get_executor());
        next.async_read_some (buffers, boost::asio::bind_executor (executor,
            [this, buffers, h = std::forward<Handler> (handler)] (boost::beast::error_code ec, std::size_t n) mutable
        {
            eachByteRange (buffers, n, [this] (std::uint8_t* bytes, std::size_t size) { scanIncoming (bytes, size); });
            std::move (h) (ec, n);
        }));
    }

    template <typename Buffers, typename Handler>
    void startWrite (const Buffers& buffers, Handler&& handler)
    {
        auto executor = boost::asio::get_associated_executor (handler, get_executor());
        if (armed)
        {
            auto ahead = outgoing;
            bool close = false;
            eachByteRange (buffers, boost::asio::buffer_size (buffers), [&] (std::uint8_t* bytes, std::size_t size)
            {
                ahead.walk (static_cast<const std::uint8_t*> (bytes), size, [&close] (const std::uint8_t& first)
                { close = close || (first & opcodeMask) == opcodeClose; });
            });
            if (close)
            {
                refused = true;
                boost::beast::error_code ignored;
                boost::beast::get_lowest_layer (next).socket().close (ignored);
                boost::asio::post (executor, [h = std::forward<Handler> (handler)]() mutable
                                   { std::move (h) (boost::asio::error::connection_aborted, 0); });
                return;
            }
        }
        next.async_write_some (buffers, boost::asio::bind_executor (executor,
            [this, buffers, h = std::forward<Handler> (handler)] (boost::beast::error_code ec, std::size_t n) mutable
        {
            if (armed)
                eachByteRange (buffers, n, [this] (std::uint8_t* bytes, std::size_t size)
                               { outgoing.walk (static_cast<const std::uint8_t*> (bytes), size, [] (const std::uint8_t&) {}); });
            std::move (h) (ec, n);
        }));
    }

    Next next;
    FrameScanner incoming, outgoing;
    std::deque<bool> kinds;
    int headMatched = 0;
    bool armed = false, refused = false;
};

template <typename Next>
void teardown (boost::beast::role_type role, FrameGate<Next>& gate, boost::beast::error_code& ec)
{
    using boost::beast::websocket::teardown;
    teardown (role, gate.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown (boost::beast::role_type role, FrameGate<Next>& gate, Handler&& handler)
{
    using boost::beast::websocket::async_teardown;
    async_teardown (role, gate.next_layer(), std::forward<Handler> (handler));
}

} // namespace qw::detail

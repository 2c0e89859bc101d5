/*
 * Two UDP endpoints on loopback for tests, one acting as the relay and one as the artist's app,
 * over a base that owns the socket and the read loop. Each datagram goes from the socket through
 * poll into the derived handle, which updates counters and stores under the object's lock and may
 * reply at once. Accessors take the same lock and return copies, so a test can call them while the
 * endpoint runs on its own thread. The relay side learns the producer's port from incoming
 * datagrams, so whatever it sends unprompted needs one to have arrived. The artist side files
 * chunks by sequence number and builds messages only when asked.
 */
#include "tests/fakes/FakeRelayUdp.h"

#include <algorithm>
#include <cstring>

namespace qw::test
{

namespace
{
constexpr const char* loopback = "127.0.0.1";
} // namespace

//==============================================================================
LoopbackUdpPeer::LoopbackUdpPeer (const juce::String& threadName) : juce::Thread (threadName)
{
    // Port 0 lets the system choose a free port, so several peers can run side by side; port()
    // reports the choice.
    socket.bindToPort (0, loopback);
}

// By now the derived part is gone and handle can no longer be called, which is why derived
// destructors stop the thread first. This call then finds nothing left to stop.
LoopbackUdpPeer::~LoopbackUdpPeer() { stopOwnThread(); }

void LoopbackUdpPeer::stopOwnThread()
{
    signalThreadShouldExit();
    // run looks at the exit flag between polls, and an idle poll lasts about 5 ms, far below this
    // limit. Without a running thread the call returns at once.
    stopThread (2000);
}

void LoopbackUdpPeer::run()
{
    while (! threadShouldExit())
        poll (5);
}

void LoopbackUdpPeer::poll (int waitMs)
{
    juce::String ip;
    int fromPort = 0;
    // Only the first wait may block. After one datagram the wait falls to 0, so poll (5) waits up
    // to 5 ms, drains what is queued and returns.
    for (int wait = waitMs; socket.waitUntilReady (true, wait) == 1; wait = 0)
    {
        const int size = socket.read (buffer.data(), (int) buffer.size(), false, ip, fromPort);
        if (size <= 0)
            break;
        handle (buffer.data(), size, ip, fromPort);
    }
}

//==============================================================================
FakeRelayUdp::FakeRelayUdp (bool ownThread) : LoopbackUdpPeer ("fake relay udp")
{
    otherSocket.bindToPort (0, loopback);
    // The thread may call handle immediately, so the second socket has to be bound before it
    // starts.
    if (ownThread)
        startOwnThread();
}

FakeRelayUdp::~FakeRelayUdp() { stopOwnThread(); }

void FakeRelayUdp::handle (const uint8_t* bytes, int size, const juce::String& ip, int fromPort)
{
    juce::ignoreUnused (ip);
    if (! UdpDatagram::isLinkDatagram (bytes, (size_t) size))
        return;
    const std::lock_guard<std::mutex> guard (lock);
    // Updated by every link datagram, whatever its type, so unprompted sends go to the latest
    // sender and not the first.
    producer = fromPort;
    const auto type = (UdpDatagram::Type) UdpDatagram::typeOf (bytes);

    if (type == UdpDatagram::Type::keepalive && size == (int) UdpDatagram::keepaliveSize)
    {
        ++keepaliveCount;
        sending = bytes[21] != 0;
        std::vector<uint8_t> reply (UdpDatagram::timedSize);
        UdpDatagram::Key linkId {};
        std::memcpy (linkId.data(), bytes + UdpDatagram::keyOffset, linkId.size());
        UdpDatagram::writeKeepaliveReply (reply.data(), linkId, *UdpDatagram::readTimeMs (bytes, (size_t) size));
        // The drop mode matches no branch: the keepalive is counted but gets no reply. wrongPort
        // sends the same bytes from the second socket, so only the source port differs.
        if (replies == Replies::answer)
            socket.write (loopback, fromPort, reply.data(), (int) reply.size());
        else if (replies == Replies::wrongPort)
            otherSocket.write (loopback, fromPort, reply.data(), (int) reply.size());
        else if (replies == Replies::hold)
            held.push_back (std::move (reply));
        return;
    }

    if (type == UdpDatagram::Type::chunk)
    {
        received.emplace_back (bytes, bytes + size);
        // No number is drawn while the share is 0. With a share of 0.25 a draw of 0.1 drops the
        // chunk and 0.25 keeps it. The chunk was recorded above, so chunks() also lists the
        // dropped ones.
        const bool dropped = dropRatio > 0.0 && random.nextDouble() < dropRatio;
        if (artistPort > 0 && ! dropped)
            socket.write (loopback, artistPort, bytes, size);
    }
}

void FakeRelayUdp::setReplies (Replies mode)
{
    const std::lock_guard<std::mutex> guard (lock);
    replies = mode;
}

void FakeRelayUdp::releaseHeld()
{
    const std::lock_guard<std::mutex> guard (lock);
    // Held replies go to the current producer port, even if their keepalives came from another
    // one. The mode is unchanged, so later keepalives are still held.
    for (auto& reply : held)
        socket.write (loopback, producer, reply.data(), (int) reply.size());
    held.clear();
}

void FakeRelayUdp::forwardChunksTo (int port)
{
    const std::lock_guard<std::mutex> guard (lock);
    artistPort = port;
}

void FakeRelayUdp::dropShare (double share, juce::int64 seed)
{
    const std::lock_guard<std::mutex> guard (lock);
    dropRatio = share;
    // Reseeding restarts the sequence, so the same seed, share and order of chunks drop the same
    // chunks.
    random.setSeed (seed);
}

void FakeRelayUdp::sendResendRequest (uint32_t streamId, const std::vector<uint32_t>& seqs)
{
    sendToProducer (UdpDatagram::makeResendRequest ({}, streamId, seqs));
}

void FakeRelayUdp::sendToProducer (const std::vector<uint8_t>& datagram)
{
    const std::lock_guard<std::mutex> guard (lock);
    socket.write (loopback, producer, datagram.data(), (int) datagram.size());
}

int FakeRelayUdp::keepalives() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return keepaliveCount;
}

bool FakeRelayUdp::lastKeepaliveSending() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return sending;
}

std::vector<std::vector<uint8_t>> FakeRelayUdp::chunks() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

size_t FakeRelayUdp::chunkCount() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received.size();
}

int FakeRelayUdp::producerPort() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return producer;
}

//==============================================================================
FakeArtistUdp::FakeArtistUdp (const UdpDatagram::Key& keyIn, bool ownThread)
    : LoopbackUdpPeer ("fake artist udp"), key (keyIn)
{
    if (ownThread)
        startOwnThread();
}

FakeArtistUdp::~FakeArtistUdp() { stopOwnThread(); }

void FakeArtistUdp::handle (const uint8_t* bytes, int size, const juce::String& ip, int fromPort)
{
    if (! UdpDatagram::isLinkDatagram (bytes, (size_t) size))
        return;
    const auto type = (UdpDatagram::Type) UdpDatagram::typeOf (bytes);
    const std::lock_guard<std::mutex> guard (lock);
    // Counted before the key check, so probesSeen() minus probesAnswered() gives the probes that
    // got no reply.
    if (type == UdpDatagram::Type::probe)
        ++seen;

    if (type == UdpDatagram::Type::probe && size >= (int) UdpDatagram::timedSize
        && UdpDatagram::keyEquals (bytes, (size_t) size, key))
    {
        // The reply is the probe's own bytes with only the type changed, so key and time return as
        // they came.
        std::vector<uint8_t> reply (bytes, bytes + size);
        reply[UdpDatagram::typeOffset] = (uint8_t) UdpDatagram::Type::probeReply;
        socket.write (ip, fromPort, reply.data(), (int) reply.size());
        ++answered;
        return;
    }
    if (type == UdpDatagram::Type::probeReply)
    {
        ++replies;
        return;
    }

    const auto chunk = UdpDatagram::readChunk (bytes, (size_t) size);
    if (! chunk.has_value())
        return;
    // Recorded before the stream check, so chunks() covers all streams while pieces holds just the
    // first.
    received.emplace_back (bytes, bytes + size);
    // A separate flag marks the first chunk, because 0 could itself be a stream id.
    if (! haveStream)
    {
        haveStream = true;
        stream = chunk->streamId;
    }
    if (chunk->streamId != stream)
        return;
    // A repeated seq replaces the earlier piece, so a resent chunk is not added twice to a
    // message. The payload is copied because the next read reuses the buffer.
    pieces[chunk->seq] = Piece { chunk->chunkIndex, chunk->chunkCount,
                                 std::vector<uint8_t> (chunk->payload, chunk->payload + chunk->payloadSize) };
}

void FakeArtistUdp::sendProbe (int toPort, const UdpDatagram::Key& probeKey, double timeMs)
{
    uint8_t probe[UdpDatagram::timedSize];
    UdpDatagram::writeProbe (probe, probeKey, timeMs);
    const std::lock_guard<std::mutex> guard (lock);
    // Sent from the receiving socket, so the reply comes back to handle and is counted there.
    socket.write (loopback, toPort, probe, (int) sizeof probe);
}

int FakeArtistUdp::probesAnswered() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return answered;
}

int FakeArtistUdp::probesSeen() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return seen;
}

int FakeArtistUdp::probeRepliesReceived() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return replies;
}

std::vector<juce::MemoryBlock> FakeArtistUdp::messages() const
{
    const std::lock_guard<std::mutex> guard (lock);
    std::vector<juce::MemoryBlock> out;
    for (auto it = pieces.begin(); it != pieces.end();)
    {
        const auto first = it->first;
        const auto count = it->second.count;
        // A message can start only at index 0; later pieces whose start is absent are skipped.
        if (it->second.index != 0)
        {
            ++it;
            continue;
        }
        juce::MemoryBlock message;
        bool complete = true;
        for (uint16_t i = 0; i < count && complete; ++i)
        {
            auto part = pieces.find (first + i);
            // Index and count must both fit, so a neighbouring message's piece can't fill a gap.
            complete = part != pieces.end() && part->second.index == i && part->second.count == count;
            if (complete)
                message.append (part->second.payload.data(), part->second.payload.size());
        }
        if (complete)
            out.push_back (std::move (message));
        // With seqs 5, 6 and 7 forming one message, the search resumes after 7. If 6 is absent it
        // resumes after 5, and 7 is then skipped as a piece without a start.
        it = pieces.upper_bound (first + (complete ? count - 1u : 0u));
    }
    return out;
}

std::vector<uint32_t> FakeArtistUdp::missingSeqs() const
{
    const std::lock_guard<std::mutex> guard (lock);
    uint32_t end = 0; // one past the last seq known to exist
    // Each piece tells where its message ends: seq 7 with index 1 of 4 gives 7 - 1 + 4 = 10, so
    // seqs 0 to 9 are expected. A message of which no piece arrived is noticed only once a later
    // one does.
    for (const auto& [seq, piece] : pieces)
        end = std::max (end, seq - piece.index + piece.count);
    std::vector<uint32_t> missing;
    for (uint32_t seq = 0; seq < end; ++seq)
        if (pieces.count (seq) == 0)
            missing.push_back (seq);
    return missing;
}

uint32_t FakeArtistUdp::streamId() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return stream;
}

std::vector<std::vector<uint8_t>> FakeArtistUdp::chunks() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

} // namespace qw::test

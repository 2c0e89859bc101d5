/*
 * Runs the link's loop over one socket: each pass resolves the relay host if needed, sends
 * keepalives and probes that are due, sorts what arrives, then calls tick. Datagrams from the
 * relay's address feed the server round trip or onPacket; others must carry the peer key, and
 * their probes and probe replies set up and refresh the direct path. Liveness is derived from
 * lastDirectMs rather than stored as a flag. Code that needs both peer and socket state copies the
 * peer part under peerLock and releases it before taking socketLock.
 */
#include "beat/UdpLink.h"

#include "platform/DetachedThreads.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cmath>

namespace qw
{

namespace
{
constexpr double resolveRetryMs = 2000.0;
// Probe spacing while the direct path is alive, while it is not but the candidates are recent, and
// once those are older than candidatesFreshMs.
constexpr double probeAliveMs = 250.0, probeFreshMs = 200.0, probeStaleMs = 1000.0;
constexpr double candidatesFreshMs = 10000.0;
constexpr double maxRttMs = 10000.0;
constexpr int maxDatagramsPerPass = 64;
constexpr int firstWaitMs = 10;
constexpr int stopWaitMs = 1000;

/** The dotted form of an IPv4 literal, or empty when the text is none. */
juce::String ipv4Literal (const juce::String& text)
{
    in_addr addr {};
    if (text.isEmpty() || inet_pton (AF_INET, text.toRawUTF8(), &addr) != 1)
        return {};
    char out[INET_ADDRSTRLEN] = {};
    return inet_ntop (AF_INET, &addr, out, sizeof out) != nullptr ? juce::String (out) : juce::String();
}

/** Looks the host up for an IPv4 address (blocking); empty when it has none. */
juce::String resolveIpv4 (const juce::String& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* info = nullptr;
    if (getaddrinfo (host.toRawUTF8(), nullptr, &hints, &info) != 0 || info == nullptr)
        return {};
    juce::String result;
    char out[INET_ADDRSTRLEN] = {};
    // Only the first entry of the list is used; the hints already limit it to IPv4. The text is
    // copied into result before the list is freed.
    auto* sin = reinterpret_cast<const sockaddr_in*> (info->ai_addr);
    if (info->ai_family == AF_INET && inet_ntop (AF_INET, &sin->sin_addr, out, sizeof out) != nullptr)
        result = out;
    freeaddrinfo (info);
    return result;
}

bool validPort (int port) noexcept { return port >= 1 && port <= 65535; }
} // namespace

//==============================================================================
UdpLink::UdpLink (Clock& clockIn, Drive driveIn) : juce::Thread ("Quenwick UDP"), clock (clockIn), drive (driveIn) {}

// Virtual calls no longer reach a derived class here, so a derived class has to call stop in its
// own destructor, while its onPacket, tick and lockSender still exist.
UdpLink::~UdpLink() { stop(); }

void UdpLink::start (const juce::String& host, int port, const juce::MemoryBlock& newLinkId)
{
    // The old thread has to be finished first, because the fields below are read by it without a
    // lock.
    stop();

    {
        auto outer = lockSender();
        const std::lock_guard<std::mutex> lock (socketLock);
        serverHost = host;
        serverPort = port;
        // A numeric host is ready at once; for a name this stays empty and pass starts a look-up.
        serverIp = ipv4Literal (host);
        linkId.fill (0);
        if (newLinkId.getSize() == linkId.size())
            std::memcpy (linkId.data(), newLinkId.getData(), linkId.size());
        lastResolveMs = never;
        // Only lets go of this link's share: a look-up still running keeps its own and writes its
        // result where nobody reads it.
        lookup.reset();
    }

    lastServerReplyMs = never;
    serverRttMs = 0.0;
    directRttMs = 0.0;

    {
        const std::lock_guard<std::mutex> lock (peerLock);
        hasPeerKey = false;
        peerKey.fill (0);
        candidates.clear();
        directIp = {};
        directPort = 0;
        lastDirectMs = never;
    }

    // Checked after the reset, so a refused start leaves no address, key or round trip of the
    // previous link behind.
    if (newLinkId.getSize() != linkId.size() || ! validPort (port) || host.isEmpty())
        return;

    auto fresh = std::make_unique<juce::DatagramSocket> (false);
    // Port 0 lets the system pick a free port, which boundPort then reports.
    if (! fresh->bindToPort (0))
        return;

    {
        const std::lock_guard<std::mutex> lock (socketLock);
        socket = std::move (fresh);
    }

    lastKeepaliveMs = never;
    lastProbeMs = never;
    // The order matters: onStart sees the socket in place, and running is set before the thread
    // starts, since pass returns at once while it is false.
    onStart();
    running = true;
    if (drive == Drive::ownThread)
        startThread();
}

void UdpLink::stop()
{
    // Cleared before the wait, so directAlive turns false at once and sendDirect stops sending
    // even while the thread is still finishing its pass.
    running = false;
    if (drive == Drive::ownThread)
        stopThread (stopWaitMs);

    // Taken only after the thread has been waited for, since that thread needs socketLock to
    // finish its own writes. Holding it here lets a write in progress on another thread end before
    // the socket goes.
    auto outer = lockSender();
    const std::lock_guard<std::mutex> lock (socketLock);
    socket.reset();
}

void UdpLink::setDirectPeer (const juce::MemoryBlock& key, const std::vector<Candidate>& list)
{
    if (key.getSize() != peerKey.size())
        return;

    std::vector<Candidate> kept;
    for (const auto& [address, port] : list)
    {
        // The limit counts kept entries, so invalid ones ahead in the list do not use up places.
        if (kept.size() == maxCandidates)
            break;
        auto ip = ipv4Literal (address.trim());
        if (ip.isNotEmpty() && validPort (port))
            kept.emplace_back (ip, port);
    }

    UdpDatagram::Key newKey {};
    std::memcpy (newKey.data(), key.getData(), newKey.size());

    const std::lock_guard<std::mutex> lock (peerLock);
    // The same key sent again only replaces the candidates, and a working direct path goes on
    // undisturbed.
    if (! hasPeerKey || newKey != peerKey)
    {
        directIp = {};
        directPort = 0;
        lastDirectMs = never;
        directRttMs = 0.0;
    }
    hasPeerKey = true;
    peerKey = newKey;
    candidates = std::move (kept);
    candidatesTimeMs = clock.millisecondCounterHiRes();
}

bool UdpLink::directAlive() const noexcept { return directAliveAt (clock.millisecondCounterHiRes()); }

bool UdpLink::directAliveAt (double nowMs) const noexcept
{
    // With lastDirectMs at never the difference is huge, so no separate flag is needed. The bound
    // is exclusive: a path last heard at 5000 is alive at 7999 and not at 8000.
    return running.load() && nowMs - lastDirectMs.load() < directAliveMs;
}

int UdpLink::boundPort() const
{
    const std::lock_guard<std::mutex> lock (socketLock);
    return socket != nullptr ? socket->getBoundPort() : 0;
}

UdpLink::Candidate UdpLink::directAddress() const
{
    const std::lock_guard<std::mutex> lock (peerLock);
    return { directIp, directPort };
}

std::vector<UdpLink::Candidate> UdpLink::candidateList() const
{
    const std::lock_guard<std::mutex> lock (peerLock);
    return candidates;
}

//==============================================================================
void UdpLink::run()
{
    while (! threadShouldExit())
        pass();
}

void UdpLink::pass()
{
    if (! running.load() || socket == nullptr)
        return;

    const auto now = clock.millisecondCounterHiRes();
    resolveServerIfNeeded (now);

    // Until the relay host is resolved there is nowhere to send keepalives; the first goes as soon as it is.
    if (serverIp.isNotEmpty() && now - lastKeepaliveMs >= keepaliveIntervalMs)
    {
        uint8_t keepalive[UdpDatagram::keepaliveSize];
        const auto size = UdpDatagram::writeKeepalive (keepalive, linkId, now, isSending());
        sendToServer (keepalive, size);
        lastKeepaliveMs = now;
    }

    // All times start at never, so the first probe is due in the first pass.
    const auto interval = directAliveAt (now) ? probeAliveMs
                          : now - candidatesTimeMs.load() > candidatesFreshMs ? probeStaleMs
                                                                               : probeFreshMs;
    if (now - lastProbeMs >= interval)
    {
        probeDirect (now);
        lastProbeMs = now;
    }

    juce::String senderIp;
    int senderPort = 0;
    // The wait for the first datagram paces the loop when nothing arrives; later ones are taken
    // only if already there. The cap of 64 lets keepalives, probes and tick have their turn under
    // steady traffic.
    for (int i = 0; i < maxDatagramsPerPass; ++i)
    {
        if (socket->waitUntilReady (true, i == 0 ? firstWaitMs : 0) != 1)
            break;
        const int got = socket->read (receiveBuffer.data(), (int) receiveBuffer.size(), false, senderIp, senderPort);
        if (got < 1)
            break;
        // Guarantees the 13 header bytes that typeOf and handleDatagram read.
        if (UdpDatagram::isLinkDatagram (receiveBuffer.data(), (size_t) got))
            handleDatagram (UdpDatagram::typeOf (receiveBuffer.data()), receiveBuffer.data(), (size_t) got,
                            senderIp, senderPort);
    }

    tick (clock.millisecondCounterHiRes());
}

// Moves through three states over many passes: idle, look-up pending, address known. Once the
// address is known it stays until the next start.
void UdpLink::resolveServerIfNeeded (double nowMs)
{
    if (serverIp.isNotEmpty())
        return;

    if (lookup != nullptr)
    {
        juce::String resolved;
        {
            const std::lock_guard<std::mutex> lock (lookup->lock);
            if (! lookup->done)
                return;
            resolved = lookup->result;
        }
        // Done after the lock's scope has closed, since this may destroy the object that owns the
        // mutex. A failed look-up also clears it, so a later pass can try again.
        lookup.reset();
        if (resolved.isNotEmpty())
        {
            const std::lock_guard<std::mutex> lock (socketLock);
            serverIp = resolved;
        }
        return;
    }

    // Counted from the start of the last attempt: one begun at 10000 that fails at 10500 is
    // repeated from 12000, one that fails at 13000 in the next pass.
    if (nowMs - lastResolveMs < resolveRetryMs)
        return;
    lastResolveMs = nowMs;

    // A look-up may take seconds: it runs apart, and a link stopped meanwhile just forgets it.
    auto pending = std::make_shared<PendingLookup>();
    lookup = pending;
    // Captures the shared state and a copy of the host but not this, so the link may be destroyed
    // meanwhile. The look-up runs before the lock is taken, so the polling thread never waits for
    // it.
    DetachedThreads::start ([pending, host = serverHost] {
        auto resolved = resolveIpv4 (host);
        const std::lock_guard<std::mutex> lock (pending->lock);
        pending->result = resolved;
        pending->done = true;
    });
}

void UdpLink::probeDirect (double nowMs)
{
    std::vector<Candidate> targets;
    UdpDatagram::Key key {};
    {
        const std::lock_guard<std::mutex> lock (peerLock);
        if (! hasPeerKey)
            return;
        key = peerKey;
        // A live path is probed alone to keep it fresh; otherwise every candidate is tried, and
        // handleDatagram adopts whichever address is heard first.
        if (directAliveAt (nowMs) && directIp.isNotEmpty())
            targets.emplace_back (directIp, directPort);
        else
            targets = candidates;
    }

    uint8_t probe[UdpDatagram::timedSize];
    const auto size = UdpDatagram::writeProbe (probe, key, nowMs);
    const std::lock_guard<std::mutex> lock (socketLock);
    if (socket == nullptr)
        return;
    for (const auto& [ip, port] : targets)
        if (ip.isNotEmpty() && port > 0)
            socket->write (ip, port, probe, (int) size);
}

void UdpLink::handleDatagram (uint8_t type, const uint8_t* bytes, size_t length, const juce::String& ip, int port)
{
    const auto now = clock.millisecondCounterHiRes();

    // Anything from the relay that is not a keepalive reply with a readable time goes to onPacket,
    // too short replies included.
    if (serverIp.isNotEmpty() && ip == serverIp && port == serverPort)
    {
        const auto timeMs = UdpDatagram::readTimeMs (bytes, length);
        if (type == (uint8_t) UdpDatagram::Type::keepaliveReply && timeMs.has_value())
        {
            lastServerReplyMs = now;
            addRttSample (serverRttMs, now - *timeMs);
        }
        else
        {
            onPacket (type, bytes, length);
        }
        return;
    }

    // A probe or probe reply under 21 bytes counts as untimed, so it goes to onPacket and cannot
    // touch the direct path.
    const bool timed = (type == (uint8_t) UdpDatagram::Type::probe || type == (uint8_t) UdpDatagram::Type::probeReply)
                       && length >= UdpDatagram::timedSize;
    bool accepted = false;
    {
        const std::lock_guard<std::mutex> lock (peerLock);
        if (! hasPeerKey || ! UdpDatagram::keyEquals (bytes, length, peerKey))
            return;
        if (timed)
        {
            // While the path is alive only its own address refreshes it, so a second address that
            // also answers does not make it flip back and forth. Once it has lapsed, the next
            // sender with the right key is adopted, by probe or reply, even if it was not among
            // the candidates.
            if (directAliveAt (now))
            {
                accepted = ip == directIp && port == directPort;
            }
            else
            {
                directIp = ip;
                directPort = port;
                accepted = true;
            }
            if (accepted)
                lastDirectMs = now;
        }
    }

    if (! timed)
    {
        // Called with peerLock released, so an override may use sendDirect, which takes that lock
        // itself.
        onPacket (type, bytes, length);
        return;
    }

    if (type == (uint8_t) UdpDatagram::Type::probeReply)
    {
        // A reply from an address that was not accepted would mix another route's delay into the
        // estimate. The time is present here, as timed guarantees 21 bytes.
        if (accepted)
            addRttSample (directRttMs, now - *UdpDatagram::readTimeMs (bytes, length));
        return;
    }

    // A probe goes back with only its type changed, whether or not it moved the direct path.
    std::vector<uint8_t> reply (bytes, bytes + length);
    // The time goes back untouched, so the peer subtracts a reading of its own clock and the two
    // clocks need not agree.
    reply[UdpDatagram::typeOffset] = (uint8_t) UdpDatagram::Type::probeReply;
    const std::lock_guard<std::mutex> lock (socketLock);
    if (socket != nullptr)
        socket->write (ip, port, reply.data(), (int) reply.size());
}

//==============================================================================
bool UdpLink::sendToServer (const uint8_t* datagram, size_t length)
{
    const std::lock_guard<std::mutex> lock (socketLock);
    // Also false until the relay host is resolved; nothing is queued for later.
    if (socket == nullptr || serverIp.isEmpty())
        return false;
    return socket->write (serverIp, serverPort, datagram, (int) length) > 0;
}

bool UdpLink::sendDirect (uint8_t* copy, size_t length)
{
    // putKey writes bytes 5 to 12, so the buffer needs at least 13.
    if (length <= 12)
        return false;

    juce::String ip;
    int port = 0;
    {
        const std::lock_guard<std::mutex> lock (peerLock);
        if (! directAliveAt (clock.millisecondCounterHiRes()) || directIp.isEmpty())
            return false;
        // Overwrites the link id in the caller's buffer, so a datagram that also goes to the relay
        // has to be sent from a separate copy.
        UdpDatagram::putKey (copy, peerKey);
        ip = directIp;
        port = directPort;
    }

    const std::lock_guard<std::mutex> lock (socketLock);
    return socket != nullptr && socket->write (ip, port, copy, (int) length) > 0;
}

void UdpLink::addRttSample (std::atomic<double>& estimate, double sampleMs) noexcept
{
    // The time comes out of a datagram and may be anything; NaN, negative and overlong results are
    // dropped before they can spoil the average.
    if (! std::isfinite (sampleMs) || sampleMs < 0.0 || sampleMs >= maxRttMs)
        return;
    const auto previous = estimate.load();
    // An estimate of 0 means none yet, so the first sample is taken whole. After that each one
    // weighs a fifth: 100 followed by a sample of 50 gives 0.8 * 100 + 0.2 * 50 = 90.
    estimate = previous <= 0.0 ? sampleMs : 0.8 * previous + 0.2 * sampleMs;
}

} // namespace qw

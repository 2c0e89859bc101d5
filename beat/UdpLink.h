#pragma once

#include "beat/UdpDatagram.h"
#include "platform/Clock.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qw
{

/** The UDP link of the beat: one socket and the "Quenwick UDP" thread. It keeps the relay's UDP
    endpoint informed with a keepalive every 500 ms and measures the round trip from its replies, and,
    once the relay has given the artist's candidate addresses and the direct-path key, probes them and
    keeps the first address that answers as the direct path (alive while it answered within 3000 ms).

    Datagrams go only to numeric IPv4 addresses: the relay host is resolved once, on the link's thread
    and outside every lock; candidates that are not IPv4 literals are not kept.

    Threads: the message thread calls start, stop and setDirectPeer; the link's thread runs pass (and
    through it handleDatagram, onPacket and tick); a derived sender's thread calls sendToServer and
    sendDirect. The public atomics are read from any thread and written only by the link.
    Locks: a derived class's outer lock (lockSender) may be held while peerLock or socketLock is taken;
    peerLock and socketLock are never held together. */
class UdpLink : protected juce::Thread
{
public:
    using Candidate = std::pair<juce::String, int>;

    /** Whether the link runs its own thread, or the owner calls pass (tests drive it step by step). */
    enum class Drive
    {
        ownThread,
        byCaller
    };

    static constexpr double never = -1.0e12;
    static constexpr double keepaliveIntervalMs = 500.0;
    static constexpr double directAliveMs = 3000.0;
    static constexpr size_t maxCandidates = 16;

    explicit UdpLink (Clock& clock = systemClock(), Drive drive = Drive::ownThread);
    ~UdpLink() override;

    /** (Re)starts the link towards host:port with the relay's 8-byte link id. A link id of another
        length, a port outside 1..65535 or a socket that does not bind leaves the link stopped.
        Message thread. */
    void start (const juce::String& host, int port, const juce::MemoryBlock& linkId);

    /** Stops the thread (waiting up to 1000 ms) and closes the socket. Message thread. */
    void stop();

    /** The relay's "udp_direct": the direct-path key and the artist's candidate addresses. Only an
        8-byte key counts; a new key clears the direct address. Candidates are kept only with an IPv4
        address and a port in 1..65535, at most 16. Message thread. */
    void setDirectPeer (const juce::MemoryBlock& key, const std::vector<Candidate>& list);

    /** The link runs and the direct address answered within the last 3000 ms. Any thread. */
    bool directAlive() const noexcept;

    /** The port the socket is bound to, 0 without a socket. Any thread. */
    int boundPort() const;

    /** The adopted direct address (empty, 0 when none) and the kept candidates. Any thread. */
    Candidate directAddress() const;
    std::vector<Candidate> candidateList() const;

    /** One pass of the link's loop: keepalive and probes when due, up to 64 datagrams received
        (waiting at most 10 ms for the first), then tick. The link's thread, or the owner under
        Drive::byCaller. */
    void pass();

    std::atomic<bool> running { false };
    std::atomic<double> lastServerReplyMs { never };
    std::atomic<double> serverRttMs { 0.0 };
    std::atomic<double> lastDirectMs { never };
    std::atomic<double> directRttMs { 0.0 };
    std::atomic<double> candidatesTimeMs { never };

protected:
    /** Called by start after the socket is in place and before the link runs. Message thread. */
    virtual void onStart() {}
    /** Datagrams the link does not consume itself. The link's thread. */
    virtual void onPacket (uint8_t type, const uint8_t* bytes, size_t length) = 0;
    /** Once a pass, with a fresh clock reading. The link's thread. */
    virtual void tick (double nowMs) { juce::ignoreUnused (nowMs); }
    /** Written into every keepalive. The link's thread. */
    virtual bool isSending() const { return false; }
    /** The derived class's outer lock, which start holds while it replaces the server values and stop
        while it closes the socket; none here. */
    virtual std::unique_lock<std::mutex> lockSender() { return {}; }

    /** Writes a datagram to the relay endpoint; true when a live socket took it. */
    bool sendToServer (const uint8_t* datagram, size_t length);
    /** Writes a copy of a datagram, with the direct-path key put in, to the direct address while the
        direct path is alive; true when a live socket took it. */
    bool sendDirect (uint8_t* copy, size_t length);

    Clock& clock;
    UdpDatagram::Key linkId {}; // written by start under the outer lock while the thread is stopped

private:
    void run() override;
    void resolveServerIfNeeded (double nowMs);
    void probeDirect (double nowMs);
    void handleDatagram (uint8_t type, const uint8_t* bytes, size_t length, const juce::String& ip, int port);
    bool directAliveAt (double nowMs) const noexcept;
    static void addRttSample (std::atomic<double>& estimate, double sampleMs) noexcept;

    const Drive drive;

    juce::String serverHost;
    juce::String serverIp; // written under socketLock; the link's thread reads it without
    int serverPort = 0;
    double lastResolveMs = never;

    /** A name look-up of the relay host, run on a thread of its own so that neither the link's
        thread nor stop ever waits for the resolver; the link's thread polls it. */
    struct PendingLookup
    {
        std::mutex lock;
        bool done = false;
        juce::String result;
    };
    std::shared_ptr<PendingLookup> lookup; // the link's thread, or start/stop while it is stopped

    mutable std::mutex socketLock;
    std::unique_ptr<juce::DatagramSocket> socket;

    mutable std::mutex peerLock;
    bool hasPeerKey = false;
    UdpDatagram::Key peerKey {};
    std::vector<Candidate> candidates;
    juce::String directIp;
    int directPort = 0;

    // The link's thread only.
    double lastKeepaliveMs = never, lastProbeMs = never;
    std::vector<uint8_t> receiveBuffer = std::vector<uint8_t> (UdpDatagram::receiveBufferSize);

    JUCE_DECLARE_NON_COPYABLE (UdpLink)
};

} // namespace qw

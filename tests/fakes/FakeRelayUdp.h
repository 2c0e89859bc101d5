#pragma once

#include "beat/UdpDatagram.h"

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <vector>

namespace qw::test
{

/** A socket on 127.0.0.1 that hands every datagram it reads to `handle`, from its own thread
    (startOwnThread) or from the test's calls of poll. */
class LoopbackUdpPeer : private juce::Thread
{
public:
    explicit LoopbackUdpPeer (const juce::String& threadName);
    ~LoopbackUdpPeer() override;

    int port() const { return socket.getBoundPort(); }
    /** Handles the datagrams waiting, waiting up to waitMs for the first. Test thread (no own thread). */
    void poll (int waitMs = 0);

protected:
    /** Derived constructors call it last, derived destructors call stopOwnThread first. */
    void startOwnThread() { startThread(); }
    void stopOwnThread();
    virtual void handle (const uint8_t* bytes, int size, const juce::String& ip, int fromPort) = 0;

    juce::DatagramSocket socket;

private:
    void run() override;
    std::vector<uint8_t> buffer = std::vector<uint8_t> (2048);
};

/** The relay's UDP endpoint on 127.0.0.1: answers keepalives (or drops them, holds the replies until
    told, or answers from a wrong port), forwards chunks to a fake artist with an optional seeded share
    dropped, and sends resend requests to the producer.

    Driven either by its own thread (ownThread) or by the test calling poll on its thread; the
    accessors may be called from any thread. */
class FakeRelayUdp : public LoopbackUdpPeer
{
public:
    enum class Replies
    {
        answer,
        drop,
        hold,
        wrongPort
    };

    explicit FakeRelayUdp (bool ownThread = false);
    ~FakeRelayUdp() override;

    void setReplies (Replies mode);
    /** Sends the replies held so far. */
    void releaseHeld();
    /** Forwards every chunk to 127.0.0.1:artistPort; 0 stops forwarding. */
    void forwardChunksTo (int artistPort);
    /** Drops this share of the forwarded chunks, drawn from a generator with this seed. */
    void dropShare (double share, juce::int64 seed);
    /** A resend request to the address the last keepalive or chunk came from. */
    void sendResendRequest (uint32_t streamId, const std::vector<uint32_t>& seqs);
    /** Any datagram to the producer, as the relay endpoint. */
    void sendToProducer (const std::vector<uint8_t>& datagram);

    int keepalives() const;
    bool lastKeepaliveSending() const;
    std::vector<std::vector<uint8_t>> chunks() const; // every chunk received, in arrival order
    size_t chunkCount() const;
    int producerPort() const;

private:
    void handle (const uint8_t* bytes, int size, const juce::String& ip, int fromPort) override;

    juce::DatagramSocket otherSocket;
    mutable std::mutex lock;
    Replies replies = Replies::answer;
    std::vector<std::vector<uint8_t>> held, received;
    int keepaliveCount = 0;
    bool sending = false;
    int artistPort = 0;
    double dropRatio = 0.0;
    juce::Random random;
    int producer = 0;
};

/** The artist's app's UDP socket on 127.0.0.1: answers probes that carry its key, and reassembles the
    chunks it receives into messages. Driven by its own thread or by poll, like FakeRelayUdp. */
class FakeArtistUdp : public LoopbackUdpPeer
{
public:
    explicit FakeArtistUdp (const UdpDatagram::Key& key, bool ownThread = false);
    ~FakeArtistUdp() override;

    /** Sends a probe with the given key to 127.0.0.1:port. */
    void sendProbe (int toPort, const UdpDatagram::Key& key, double timeMs);

    int probesAnswered() const;
    int probesSeen() const; // with any key
    int probeRepliesReceived() const;
    /** The complete messages of the first stream seen, in seq order. */
    std::vector<juce::MemoryBlock> messages() const;
    /** The seq numbers below the end of the last message known that have not arrived. */
    std::vector<uint32_t> missingSeqs() const;
    uint32_t streamId() const;
    /** Every chunk that arrived here, as received (the direct path). */
    std::vector<std::vector<uint8_t>> chunks() const;

private:
    struct Piece
    {
        uint16_t index = 0, count = 0;
        std::vector<uint8_t> payload;
    };

    void handle (const uint8_t* bytes, int size, const juce::String& ip, int fromPort) override;

    const UdpDatagram::Key key;
    mutable std::mutex lock;
    int answered = 0, replies = 0, seen = 0;
    bool haveStream = false;
    uint32_t stream = 0;
    std::map<uint32_t, Piece> pieces;
    std::vector<std::vector<uint8_t>> received;
};

} // namespace qw::test

#pragma once

#include "tests/fakes/FakeArtist.h"
#include "tests/fakes/FakeWebSocketServer.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qw::test
{

/** The relay service on loopback, for one producer: answers the producer's hello, forwards the
    binary peer messages between the producer and a FakeArtist that lives inside it, and records every
    text the producer sends. Scripted by the test: moves, errors, hours, presence, voice offers, drops.

    Threads: the server's I/O thread parses and answers; the test thread scripts and reads through
    `log()` / `waitFor`. Both go through one lock. */
class FakeRelay
{
public:
    struct Options
    {
        bool answerHello = true;         // reply {"ok": true, ...} to every hello
        bool artistInRoom = true;        // "peer" in that reply
        bool artistJoinsWithRoom = true; // the artist says hello with the room's code after the "ok"
        std::string typedCode;           // what the artist types instead, when not empty
        std::string artistName = "Ari";
        std::string voiceUrl;            // answer {"voice": true} with this room address
        std::string udpIp;               // add "udp" to the "ok" when udpPort is not 0
        int udpPort = 0;
        std::string udpIdHex = "0102030405060708";
        bool artistOnRelayUdp = false;   // follow the "ok" with {"udp_peer": true}
    };

    struct Log
    {
        std::vector<juce::var> hellos; // parsed hello objects, in order
        int voiceRequests = 0;
        int endRequests = 0;
        std::vector<juce::var> stats;
        std::vector<juce::var> udpLocal;
        std::vector<std::string> otherTexts;
        std::vector<std::string> artistTags; // peer messages the artist received, by tag
        std::vector<FakeArtist::Received> artistReceived;
        std::vector<juce::MemoryBlock> artistBinaries; // their bytes
    };

    FakeRelay();
    explicit FakeRelay (Options options, const FakeWebSocketServer::Tls* tls = nullptr);
    ~FakeRelay();

    juce::String url() const;
    void setOptions (const Options& options);

    /** Scripted relay messages to the producer. Test thread. */
    void sendText (const std::string& json);
    void sendMove (const juce::String& url, const juce::String& ticket);
    void sendError (const juce::String& text);
    void sendPeer (bool present);
    void sendHours (int secondsLeft, bool counting);
    void dropConnection();

    /** The artist sends a peer message to the producer through the relay. Test thread. */
    void sendFromArtist (const juce::MemoryBlock& message);

    Log log();
    /** Waits on the real clock while the test thread pumps its message loop. */
    bool waitFor (const std::function<bool (const Log&)>& done, int timeoutMs = 5000);

private:
    void handle (const FakeWebSocketServer::Received& message);
    void answerHello (const juce::var& hello);

    // The destructor stops the server (joining its I/O thread) before the members below go.
    FakeWebSocketServer server;
    std::mutex lock;
    Options options;
    Log recorded;
    FakeArtist artist;
};

} // namespace qw::test

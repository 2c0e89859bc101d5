#pragma once

#include "platform/VoiceRoomStandIn.h"
#include "platform/VoiceRoomWire.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qw::test
{

/** The loopback TCP voice room of the stand-in: participants join with a token the room knows (token
    to identity), see each other's presence, and receive each other's published tracks' frames. Counts
    frames per identity and track. Listens on 127.0.0.1 at a free port. */
class FakeVoiceRoomServer
{
public:
    explicit FakeVoiceRoomServer (std::map<std::string, std::string> tokenToIdentity);
    ~FakeVoiceRoomServer();

    int port() const noexcept { return listenPort; }
    std::string url() const { return voiceroom::loopbackScheme + ("127.0.0.1:" + std::to_string (listenPort)); }

    int framesFrom (const std::string& identity, const std::string& track) const;
    int joins() const;

private:
    struct Client
    {
        int socket = -1;
        std::string identity;
        std::mutex writeLock;
        bool joined = false;
    };

    void acceptLoop();
    void serve (std::shared_ptr<Client> client);
    void broadcast (const Client& from, const std::vector<uint8_t>& bytes);

    std::map<std::string, std::string> tokens;
    int listenSocket = -1, listenPort = 0;
    std::atomic<bool> stopping { false };
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Client>> clients;
    std::vector<std::thread> threads;
    std::map<std::pair<std::string, std::string>, int> frameCounts;
    int joinCount = 0;
    std::thread acceptor;
};

} // namespace qw::test

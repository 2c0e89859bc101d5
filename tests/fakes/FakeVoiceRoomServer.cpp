/*
 * Runs a voice room over loopback TCP that passes presence and audio frames between participants.
 * One thread accepts connections and starts a thread for each, which reads messages until the
 * connection ends or the server stops. A join with a known token makes the client a participant,
 * and its frames are then counted and sent to the others. The room's lock guards the client list,
 * joined flags and counts, while each client's writeLock keeps messages from different threads
 * from mixing on its socket.
 */
#include "tests/fakes/FakeVoiceRoomServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qw::test
{

namespace wire = voiceroom::wire;

FakeVoiceRoomServer::FakeVoiceRoomServer (std::map<std::string, std::string> tokenToIdentity)
    : tokens (std::move (tokenToIdentity))
{
    listenSocket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt (listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    // The port is left at 0, so bind picks a free one and getsockname below reads it back.
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (listenSocket, reinterpret_cast<sockaddr*> (&a), sizeof (a));
    ::listen (listenSocket, 8);
    socklen_t len = sizeof (a);
    ::getsockname (listenSocket, reinterpret_cast<sockaddr*> (&a), &len);
    listenPort = ntohs (a.sin_port);
    // Started last, when the socket listens and the port is known. A client connecting before the
    // first poll waits in the backlog.
    acceptor = std::thread ([this] { acceptLoop(); });
}

FakeVoiceRoomServer::~FakeVoiceRoomServer()
{
    stopping = true;
    // Once the acceptor has ended, no thread can be added, so the list can be walked without the
    // lock. The connection threads see the same flag through the stop callback.
    acceptor.join();
    for (auto& t : threads)
        t.join();
    ::close (listenSocket);
}

int FakeVoiceRoomServer::framesFrom (const std::string& identity, const std::string& track) const
{
    std::lock_guard<std::mutex> g (lock);
    const auto found = frameCounts.find ({ identity, track });
    return found != frameCounts.end() ? found->second : 0;
}

int FakeVoiceRoomServer::joins() const
{
    std::lock_guard<std::mutex> g (lock);
    return joinCount;
}

void FakeVoiceRoomServer::acceptLoop()
{
    while (! stopping)
    {
        pollfd p { listenSocket, POLLIN, 0 };
        // The 50 ms limit lets the loop notice stopping soon even when nobody connects.
        if (::poll (&p, 1, 50) <= 0)
            continue;
        const int s = ::accept4 (listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        auto client = std::make_shared<Client>();
        client->socket = s;
        std::lock_guard<std::mutex> g (lock);
        clients.push_back (client);
        // The thread shares ownership of the client. Clients that leave stay in the list, and
        // broadcast passes over them because joined is false.
        threads.emplace_back ([this, client] { serve (client); });
    }
}

void FakeVoiceRoomServer::broadcast (const Client& from, const std::vector<uint8_t>& bytes)
{
    // The recipients are copied under the lock and written to after it is released, so a slow
    // reader, allowed 200 ms, does not block the whole room.
    std::vector<std::shared_ptr<Client>> others;
    {
        std::lock_guard<std::mutex> g (lock);
        for (auto& c : clients)
            if (c.get() != &from && c->joined)
                others.push_back (c);
    }
    for (auto& c : others)
    {
        std::lock_guard<std::mutex> g (c->writeLock);
        wire::writeAll (c->socket, bytes, 200);
    }
}

void FakeVoiceRoomServer::serve (std::shared_ptr<Client> client)
{
    const auto stop = [this] { return stopping.load(); };
    for (;;)
    {
        auto m = wire::readMessage (client->socket, stop);
        if (! m)
            break;
        // A second join, or a frame sent before joining, is ignored and the connection stays open.
        if (m->type == wire::join && ! client->joined)
        {
            const auto found = tokens.find (m->token);
            wire::Message answer;
            answer.type = found != tokens.end() ? wire::joined : wire::refused;
            std::vector<std::string> present;
            {
                std::lock_guard<std::mutex> g (lock);
                if (found != tokens.end())
                {
                    client->identity = found->second;
                    ++joinCount;
                    for (auto& c : clients)
                        if (c != client && c->joined)
                            present.push_back (c->identity);
                }
            }
            {
                std::lock_guard<std::mutex> g (client->writeLock);
                // Written while joined is still false. Since broadcast skips such clients, no
                // frame or presence from others can reach this one ahead of the answer.
                wire::writeAll (client->socket, wire::encode (answer), 1000);
                for (auto& id : present)
                {
                    wire::Message p;
                    p.type = wire::presence;
                    p.present = true;
                    p.identity = id;
                    wire::writeAll (client->socket, wire::encode (p), 1000);
                }
            }
            // The refusal has been sent by now; leaving the loop closes the socket without
            // announcing a departure.
            if (found == tokens.end())
                break;
            {
                std::lock_guard<std::mutex> g (lock);
                client->joined = true;
            }
            wire::Message p;
            p.type = wire::presence;
            p.present = true;
            p.identity = client->identity;
            broadcast (*client, wire::encode (p));
        }
        else if (m->type == wire::frame && client->joined)
        {
            {
                std::lock_guard<std::mutex> g (lock);
                // Counts once per frame received, however many listen, and before the broadcast,
                // so a test that sees a frame arrive finds it counted.
                ++frameCounts[{ client->identity, m->trackName }];
            }
            wire::Message out;
            out.type = wire::remoteFrame;
            // The identity is the one the token gave at the join, not anything in the frame
            // message.
            out.identity = client->identity;
            out.trackName = m->trackName;
            out.audio = m->audio;
            broadcast (*client, wire::encode (out));
        }
    }
    bool wasJoined = false;
    {
        std::lock_guard<std::mutex> g (lock);
        wasJoined = client->joined;
        // Cleared before the departure is announced, so new broadcasts leave this client out.
        // wasJoined keeps a client that never got in from being announced as gone.
        client->joined = false;
    }
    if (wasJoined)
    {
        wire::Message p;
        p.type = wire::presence;
        p.present = false;
        p.identity = client->identity;
        broadcast (*client, wire::encode (p));
    }
    // A broadcast may still hold this client from its copied list. Closing under writeLock lets a
    // write in progress finish, and -1 keeps a later one off a descriptor number the system may
    // have reused.
    std::lock_guard<std::mutex> g (client->writeLock);
    ::close (client->socket);
    client->socket = -1;
}

} // namespace qw::test

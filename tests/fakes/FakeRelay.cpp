/*
 * Plays the relay and the artist behind it on one WebSocket server. Binary messages go to the fake
 * artist to be taken apart; texts are parsed as JSON, sorted by the key they carry, recorded and,
 * for hellos and voice requests, answered as the options say. The server's thread runs the handler
 * while the test thread changes options and reads the log, so one mutex guards options and
 * records. Tests read copies of the log, or wait on them with waitFor.
 */
#include "tests/fakes/FakeRelay.h"

#include "tests/TestSupport.h"

namespace qw::test
{

namespace
{
std::string oneLine (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

// The returned var holds a counted reference to the new object, which frees it with the last copy.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}
} // namespace

FakeRelay::FakeRelay() : FakeRelay (Options {}) {}

FakeRelay::FakeRelay (Options optionsIn, const FakeWebSocketServer::Tls* tls) : server (tls), options (std::move (optionsIn))
{
    // Set before onMessage, because handling a hello can call artist.join, which sends nothing
    // while this is empty. It does not take the lock, so it can run inside handle.
    artist.send = [this] (const juce::MemoryBlock& m) { server.sendBinary (std::string (static_cast<const char*> (m.getData()), m.getSize())); };
    server.onMessage = [this] (const FakeWebSocketServer::Received& m) { handle (m); };
}

FakeRelay::~FakeRelay()
{
    // The server's thread is joined before any member its handler uses goes.
    server.stop();
}

juce::String FakeRelay::url() const { return server.url ("/"); }

void FakeRelay::setOptions (const Options& o)
{
    // Takes effect from the next message handled; one in progress finishes with the old options.
    std::lock_guard<std::mutex> g (lock);
    options = o;
}

void FakeRelay::handle (const FakeWebSocketServer::Received& message)
{
    std::lock_guard<std::mutex> g (lock);
    if (message.binary)
    {
        juce::MemoryBlock block (message.bytes.data(), message.bytes.size());
        artist.receive (block);
        recorded.artistBinaries.push_back (block);
        // receive appends a record even for a message too short for a tag, so back() exists and
        // the three lists stay the same length.
        recorded.artistReceived.push_back (artist.received.back());
        recorded.artistTags.push_back (artist.received.back().tag);
        return;
    }

    // Text that does not parse has none of the keys below and ends up unchanged in otherTexts.
    // With several keys, the first match decides.
    auto parsed = juce::JSON::parse (juce::String::fromUTF8 (message.bytes.data(), (int) message.bytes.size()));
    if (parsed.hasProperty ("role"))
    {
        recorded.hellos.push_back (parsed);
        answerHello (parsed);
    }
    else if (parsed.hasProperty ("voice"))
    {
        // Counted even when no voice address is set and the request goes unanswered.
        ++recorded.voiceRequests;
        if (! options.voiceUrl.empty())
            server.sendText (oneLine (object ({ { "voice", object ({ { "url", juce::String (options.voiceUrl) },
                                                                     { "producer", "producer-room-token" },
                                                                     { "artist", "artist-room-token" } }) } })));
    }
    else if (parsed.hasProperty ("end"))
        ++recorded.endRequests;
    else if (parsed.hasProperty ("stats"))
        recorded.stats.push_back (parsed["stats"]);
    else if (parsed.hasProperty ("udp_local"))
        recorded.udpLocal.push_back (parsed["udp_local"]);
    else
        recorded.otherTexts.push_back (message.bytes);
}

// Called by handle with the lock held, so it reads the options directly. The order sent is the
// "ok" reply, then "udp_peer", then the artist's own messages.
void FakeRelay::answerHello (const juce::var& hello)
{
    if (! options.answerHello)
        return;

    auto* ok = new juce::DynamicObject();
    ok->setProperty ("ok", true);
    ok->setProperty ("peer", options.artistInRoom);
    if (options.udpPort != 0)
        ok->setProperty ("udp", object ({ { "id", juce::String (options.udpIdHex) },
                                          { "ip", juce::String (options.udpIp) },
                                          { "port", options.udpPort } }));
    server.sendText (oneLine (juce::var (ok)));
    if (options.udpPort != 0 && options.artistOnRelayUdp)
        server.sendText (oneLine (object ({ { "udp_peer", true } })));

    // With no typed code set, the artist repeats the room from the hello and so matches it;
    // setting one lets a test have the artist type another. With artistJoinsWithRoom off, the
    // reply can say a peer is present while the artist stays silent.
    if (options.artistInRoom && options.artistJoinsWithRoom)
        artist.join (options.typedCode.empty() ? hello["room"].toString().toStdString() : options.typedCode,
                     options.artistName);
}

void FakeRelay::sendText (const std::string& json) { server.sendText (json); }

void FakeRelay::sendMove (const juce::String& moveUrl, const juce::String& ticket)
{
    sendText (oneLine (object ({ { "move", object ({ { "url", moveUrl }, { "ticket", ticket } }) } })));
}

void FakeRelay::sendError (const juce::String& text) { sendText (oneLine (object ({ { "error", text } }))); }
void FakeRelay::sendPeer (bool present) { sendText (oneLine (object ({ { "peer", present } }))); }

void FakeRelay::sendHours (int secondsLeft, bool counting)
{
    sendText (oneLine (object ({ { "hours", object ({ { "counting", counting }, { "seconds_left", secondsLeft } }) } })));
}

void FakeRelay::dropConnection() { server.dropTcp(); }

// Sends the bytes as given, without going through the artist object, so the artist need not have
// joined.
void FakeRelay::sendFromArtist (const juce::MemoryBlock& message)
{
    server.sendBinary (std::string (static_cast<const char*> (message.getData()), message.getSize()));
}

FakeRelay::Log FakeRelay::log()
{
    std::lock_guard<std::mutex> g (lock);
    return recorded;
}

bool FakeRelay::waitFor (const std::function<bool (const Log&)>& done, int timeoutMs)
{
    // Each check gets a fresh copy from log(), so `done` runs without the lock and does not hold
    // up the server's thread. It must not keep references into that copy.
    return pumpUntil ([&] { return done (log()); }, timeoutMs);
}

} // namespace qw::test

/*
 * Gives the voice room client its behaviour on top of exchangeable transports: the address picks a
 * transport, Room joins through it, and audio then passes through it both ways. Outgoing frames go
 * from AudioSource::captureFrame to the sink that publishTrack installed. Incoming frames come
 * from the transport through Registrations::deliver to the callback set for that identity and
 * track. A Room must have connected before localParticipant yields anything to publish with. The
 * harness hooks are process-wide and sit behind seams(), where the observer, the log sink and the
 * schemes each have their own lock.
 */
#include "platform/VoiceRoomStandIn.h"

#include <stdexcept>

namespace qw::voiceroom
{

//==============================================================================
namespace
{
    /** What a harness added, made on first use: a harness may add to it while statics are made. */
    struct Seams
    {
        // Held while the observer is called, so an observer must not call back into the functions
        // that take it. It may write a log line, since the log has its own lock.
        std::mutex observerLock;
        LibraryObserver* libraryObserver = nullptr;
        std::mutex logLock;
        std::function<void (const std::string&)> logSink;
        std::mutex schemesLock;
        std::map<std::string, TransportFactory> schemes;
    };

    /** Never destroyed: a room thread may still use it while the process ends. */
    Seams& seams()
    {
        static auto* instance = new Seams();
        return *instance;
    }
} // namespace

bool loadLibrary()
{
    std::lock_guard<std::mutex> g (seams().observerLock);
    return seams().libraryObserver == nullptr || seams().libraryObserver->loadable();
}

void initialize (int logLevel)
{
    std::lock_guard<std::mutex> g (seams().observerLock);
    if (seams().libraryObserver != nullptr)
        seams().libraryObserver->initialized (logLevel);
}

void shutdown()
{
    std::lock_guard<std::mutex> g (seams().observerLock);
    if (seams().libraryObserver != nullptr)
        seams().libraryObserver->shutDown();
}

void setLibraryObserver (LibraryObserver* observer)
{
    // Waits for an observer call in progress, so once this returns no call is still running in the
    // previous observer and its owner may destroy it.
    std::lock_guard<std::mutex> g (seams().observerLock);
    seams().libraryObserver = observer;
}

void addScheme (const std::string& scheme, TransportFactory factory)
{
    std::lock_guard<std::mutex> g (seams().schemesLock);
    seams().schemes[scheme] = std::move (factory);
}

void setLogSink (std::function<void (const std::string&)> sink)
{
    std::lock_guard<std::mutex> g (seams().logLock);
    seams().logSink = std::move (sink);
}

// The sink runs under logLock, so lines from several threads reach it one at a time. It must not
// call writeLog or setLogSink itself, as the lock is not recursive. Without a sink the line is
// dropped.
void writeLog (const std::string& line)
{
    std::lock_guard<std::mutex> g (seams().logLock);
    if (seams().logSink)
        seams().logSink (line);
}

std::string addressForLog (const std::string& url)
{
    const auto schemeEnd = url.find ("://");
    if (schemeEnd == std::string::npos)
        return "(not an address)";
    auto rest = url.substr (schemeEnd + 3);
    rest = rest.substr (0, rest.find_first_of ("/?#"));
    if (const auto at = rest.rfind ('@'); at != std::string::npos)
        rest = rest.substr (at + 1);
    return url.substr (0, schemeEnd + 3) + rest;
}

//==============================================================================
struct AudioSource::Impl
{
    std::mutex sinkLock;
    std::shared_ptr<TrackSink> sink;
};

AudioSource::AudioSource (int sampleRate, int numChannels, int)
    : rate (sampleRate), channels (numChannels), state (std::make_unique<Impl>())
{
}

AudioSource::~AudioSource() = default;

void AudioSource::captureFrame (const AudioFrame& frame, int timeoutMs)
{
    if (! frame.isWellFormed() || frame.sampleRate() != rate || frame.numChannels() != channels)
        throw std::invalid_argument ("frame does not match the source");
    // The sink is copied out so that send, which may block for up to timeoutMs, runs without
    // sinkLock and keeps its sink alive even if publishTrack replaces it meanwhile. Before the
    // track is published there is no sink, and the frame is dropped without an error.
    std::shared_ptr<TrackSink> target;
    {
        std::lock_guard<std::mutex> g (state->sinkLock);
        target = state->sink;
    }
    if (target != nullptr)
        target->send (frame, timeoutMs);
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::createLocalAudioTrack (const std::string& name,
                                                                         std::shared_ptr<AudioSource> source)
{
    if (source == nullptr)
        throw std::invalid_argument ("no source");
    return std::shared_ptr<LocalAudioTrack> (new LocalAudioTrack (name, std::move (source)));
}

struct LocalParticipant::Impl
{
    std::shared_ptr<Transport> transport;
    std::vector<std::shared_ptr<LocalAudioTrack>> published;
};

LocalParticipant::LocalParticipant (std::unique_ptr<Impl> impl) : state (std::move (impl)) {}
LocalParticipant::~LocalParticipant() = default;

void LocalParticipant::publishTrack (const std::shared_ptr<LocalAudioTrack>& track, const TrackPublishOptions& options)
{
    if (track == nullptr)
        throw std::invalid_argument ("no track");
    auto& source = *track->source();
    auto sink = state->transport->publish (track->name(), options, source.sampleRate(), source.numChannels());
    {
        std::lock_guard<std::mutex> g (source.state->sinkLock);
        source.state->sink = std::move (sink);
    }
    state->published.push_back (track);
}

//==============================================================================
void Registrations::set (const std::string& identity, const std::string& track, Callback callback,
                          const AudioStreamOptions& options)
{
    // Waits out a running call of the old callback, so that one cannot run once set returns.
    // Frames arriving between the clear and the insert find no entry and are dropped.
    clear (identity, track);
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move (callback);
    entry->options = options;
    std::lock_guard<std::mutex> g (lock);
    entries[{ identity, track }] = std::move (entry);
}

// Takes the entry out of the map, then waits on its callLock, so after the return the callback is
// neither running nor able to start. A callback must therefore not clear or replace its own
// registration, as it would wait for itself. An unknown key is ignored.
void Registrations::clear (const std::string& identity, const std::string& track)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> g (lock);
        const auto found = entries.find ({ identity, track });
        if (found == entries.end())
            return;
        entry = found->second;
        entries.erase (found);
    }
    std::lock_guard<std::mutex> c (entry->callLock); // waits for a call in progress
    // A deliver that fetched the entry before it was erased still holds it; once it gets callLock
    // it finds active false and drops the frame.
    entry->active = false;
    entry->callback = nullptr;
}

void Registrations::clearAll()
{
    // The keys are copied because clear takes lock itself and may wait for a running callback.
    std::vector<std::pair<std::string, std::string>> keys;
    {
        std::lock_guard<std::mutex> g (lock);
        for (auto& e : entries)
            keys.push_back (e.first);
    }
    for (auto& k : keys)
        clear (k.first, k.second);
}

std::vector<AudioStreamOptions> Registrations::options() const
{
    std::lock_guard<std::mutex> g (lock);
    std::vector<AudioStreamOptions> result;
    for (auto& e : entries)
        result.push_back (e.second->options);
    return result;
}

// Finds the entry under lock but runs the callback under callLock alone, so a slow callback does
// not hold up delivery for other keys. The result is false when no callback took the frame.
bool Registrations::deliver (const std::string& identity, const std::string& track, const AudioFrame& frame)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> g (lock);
        const auto found = entries.find ({ identity, track });
        if (found == entries.end())
            return false;
        entry = found->second;
    }
    std::lock_guard<std::mutex> c (entry->callLock);
    if (! entry->active || ! entry->callback)
        return false;
    entry->callback (frame);
    return true;
}

//==============================================================================
namespace
{
    bool isLoopbackHost (const std::string& host)
    {
        return host == "127.0.0.1" || host == "localhost" || host == "::1";
    }

    /** The transport for an address, or null when the address is refused. */
    std::shared_ptr<Transport> transportFor (const std::string& url)
    {
        const std::string loopback = loopbackScheme;
        if (url.rfind (loopback, 0) != 0)
        {
            const auto schemeEnd = url.find ("://");
            if (schemeEnd == std::string::npos)
                return nullptr;
            TransportFactory factory;
            {
                std::lock_guard<std::mutex> g (seams().schemesLock);
                const auto found = seams().schemes.find (url.substr (0, schemeEnd + 3));
                if (found == seams().schemes.end())
                    return nullptr;
                factory = found->second;
            }
            return factory (url);
        }
        auto authority = url.substr (loopback.size());
        const auto pathStart = authority.find_first_of ("/?#");
        if (pathStart != std::string::npos)
        {
            if (authority[pathStart] != '/' || authority.find_first_of ("?#") != std::string::npos)
                return nullptr;
            authority = authority.substr (0, pathStart);
        }
        if (authority.find ('@') != std::string::npos)
            return nullptr;
        std::string host, port;
        if (! authority.empty() && authority.front() == '[')
        {
            // "[::1]:7000" has its closing bracket at index 4, which gives host "::1" and port
            // "7000". "[::1]" alone is refused, as a port is required.
            const auto close = authority.find (']');
            if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
                return nullptr;
            host = authority.substr (1, close - 1);
            port = authority.substr (close + 2);
        }
        else
        {
            const auto colon = authority.rfind (':');
            if (colon == std::string::npos)
                return nullptr;
            host = authority.substr (0, colon);
            port = authority.substr (colon + 1);
        }
        // With one to five digits and nothing else, stoi below can neither throw nor overflow; the
        // largest value it can see is 99999, which the range test then refuses.
        if (! isLoopbackHost (host) || port.empty() || port.size() > 5
            || port.find_first_not_of ("0123456789") != std::string::npos)
            return nullptr;
        const int portNumber = std::stoi (port);
        if (portNumber < 1 || portNumber > 65535)
            return nullptr;
        // The TCP transport parses the host as a numeric address and does no name lookup.
        return makeTcpTransport (host == "localhost" ? "127.0.0.1" : host, portNumber);
    }
} // namespace

struct Room::Impl
{
    std::shared_ptr<Registrations> registrations = std::make_shared<Registrations>();
    std::shared_ptr<Transport> transport;
    std::shared_ptr<LocalParticipant> local;
    std::map<std::string, std::shared_ptr<RemoteParticipant>> remotes;
    std::mutex cancelLock; // guards cancelled and joining: cancelConnect comes from any thread
    // Stays set once cancelConnect has run, so connect on this Room returns false from then on.
    bool cancelled = false;
    std::shared_ptr<Transport> joining;
};

Room::Room() : state (std::make_unique<Impl>()) {}

Room::~Room()
{
    // Callbacks end first: after this none is running, and frames still read while leave winds the
    // transport down find no entry.
    state->registrations->clearAll();
    if (state->transport != nullptr)
        state->transport->leave (0);
}

void Room::setOnAudioFrameCallback (const std::string& identity, const std::string& trackName,
                                    AudioFrameCallback callback, const AudioStreamOptions& options)
{
    state->registrations->set (identity, trackName, std::move (callback), options);
}

void Room::clearOnAudioFrameCallback (const std::string& identity, const std::string& trackName)
{
    state->registrations->clear (identity, trackName);
}

bool Room::connect (const std::string& url, const std::string& token, const RoomOptions& options)
{
    auto& s = *state;
    if (s.transport != nullptr)
        s.transport->leave (0);
    s.transport = nullptr;
    s.local = nullptr;
    s.remotes.clear();

    auto next = transportFor (url);
    if (next == nullptr)
    {
        writeLog ("voice room: refused address " + addressForLog (url));
        return false;
    }
    // Must precede join, since a transport may start delivering frames before join returns.
    next->registrations = s.registrations;
    {
        // The check and the assignment share one lock, so a concurrent cancelConnect is either
        // seen here or finds joining and cancels that transport.
        std::lock_guard<std::mutex> g (s.cancelLock);
        if (s.cancelled)
            return false;
        s.joining = next;
    }
    writeLog ("voice room: joining " + addressForLog (url));
    bool joined = false;
    try
    {
        joined = next->join (url, token, options);
    }
    catch (...)
    {
        std::lock_guard<std::mutex> g (s.cancelLock);
        s.joining = nullptr;
        throw;
    }
    {
        std::lock_guard<std::mutex> g (s.cancelLock);
        s.joining = nullptr;
        // A cancel that came after the transport had finished joining still wins, and the
        // transport is then left as after a failed join.
        if (s.cancelled)
            joined = false;
    }
    if (! joined)
    {
        next->leave (0);
        writeLog ("voice room: could not join " + addressForLog (url));
        return false;
    }
    s.transport = std::move (next);
    writeLog ("voice room: joined " + addressForLog (url));
    return true;
}

void Room::cancelConnect()
{
    std::shared_ptr<Transport> current;
    {
        std::lock_guard<std::mutex> g (state->cancelLock);
        state->cancelled = true;
        current = state->joining;
    }
    if (current != nullptr)
        current->cancel();
}

std::weak_ptr<LocalParticipant> Room::localParticipant()
{
    auto& s = *state;
    if (s.transport == nullptr || ! s.transport->isConnected() || ! s.transport->hasLocalParticipant())
        return {};
    if (s.local == nullptr)
    {
        auto impl = std::make_unique<LocalParticipant::Impl>();
        impl->transport = s.transport;
        s.local = std::make_shared<LocalParticipant> (std::move (impl));
    }
    return s.local;
}

std::weak_ptr<RemoteParticipant> Room::remoteParticipant (const std::string& identity)
{
    auto& s = *state;
    if (s.transport == nullptr || ! s.transport->isPresent (identity))
    {
        // Dropping the cached object lets the callers' weak pointers expire, and a participant who
        // returns gets a new one.
        s.remotes.erase (identity);
        return {};
    }
    auto& participant = s.remotes[identity];
    if (participant == nullptr)
        participant = std::make_shared<RemoteParticipant> (identity);
    return participant;
}

int Room::connectionState() const
{
    return state->transport != nullptr && state->transport->isConnected() ? 1 : 0;
}

void Room::disconnect (int reason)
{
    if (state->transport != nullptr)
        state->transport->leave (reason);
}

} // namespace qw::voiceroom

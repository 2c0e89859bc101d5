/*
 * Runs voice rooms over interchangeable transports, an in-process hub or a loopback TCP
 * connection. Room::connect picks the transport by address, shares its callback registrations with
 * it and keeps it only after a successful join. Outgoing audio goes from AudioSource to the
 * TrackSink that publishing installed; incoming audio goes from the transport to Registrations,
 * which finds the callback and runs it. Hub rooms of one name share a VoiceRoomHub::State, where
 * the scripted behaviour and the recorded traffic sit under one lock. That lock is released before
 * receive callbacks run.
 */
#include "platform/VoiceRoom.h"
#include "platform/VoiceRoomTransport.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qw::voiceroom
{

//==============================================================================
namespace
{
    std::mutex libraryLock;
    bool libraryLoadable = true;
    LibraryRecord record;

    std::mutex logLock;
    std::function<void (const std::string&)> logSink;
} // namespace

bool loadLibrary()
{
    std::lock_guard<std::mutex> g (libraryLock);
    return libraryLoadable;
}

void initialize (int logLevel)
{
    std::lock_guard<std::mutex> g (libraryLock);
    ++record.initializeCalls;
    record.lastLogLevel = logLevel;
}

void shutdown()
{
    std::lock_guard<std::mutex> g (libraryLock);
    ++record.shutdownCalls;
}

void setLibraryLoadable (bool loadable)
{
    std::lock_guard<std::mutex> g (libraryLock);
    libraryLoadable = loadable;
}

LibraryRecord libraryRecord()
{
    std::lock_guard<std::mutex> g (libraryLock);
    return record;
}

void setLogSink (std::function<void (const std::string&)> sink)
{
    std::lock_guard<std::mutex> g (logLock);
    logSink = std::move (sink);
}

void writeLog (const std::string& line)
{
    // The sink runs with logLock held, so lines reach it one at a time and a replaced sink is no
    // longer running once setLogSink returns. A sink must not call writeLog or setLogSink itself,
    // since the mutex is not recursive.
    std::lock_guard<std::mutex> g (logLock);
    if (logSink)
        logSink (line);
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
bool AudioFrame::isWellFormed() const noexcept
{
    if (rateHz < 8000 || rateHz > 384000 || channelCount < 1 || channelCount > 8)
        return false;
    // The limit depends on the rate, which the test above has already bounded: at 48000 Hz a
    // channel may hold 1 to 4800 samples. The product below stays small too, at most 8 x 38400
    // samples.
    if (perChannelCount <= 0 || perChannelCount > rateHz / 10)
        return false;
    return frameData.size() == (size_t) channelCount * (size_t) perChannelCount;
}

AudioSource::AudioSource (int sampleRate, int numChannels, int) : rate (sampleRate), channels (numChannels) {}

void AudioSource::captureFrame (const AudioFrame& frame, int timeoutMs)
{
    if (! frame.isWellFormed() || frame.sampleRate() != rate || frame.numChannels() != channels)
        throw std::invalid_argument ("frame does not match the source");
    // The sink is copied under the lock and used after it is released. A slow send therefore does
    // not hold up publishTrack, and the copy keeps the sink alive if it is replaced meanwhile.
    std::shared_ptr<TrackSink> target;
    {
        std::lock_guard<std::mutex> g (sinkLock);
        target = sink;
    }
    // Before the track is published there is no sink, and a matching frame is dropped without an
    // error.
    if (target != nullptr)
        target->send (frame, timeoutMs);
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::createLocalAudioTrack (const std::string& name,
                                                                         std::shared_ptr<AudioSource> source)
{
    if (source == nullptr)
        throw std::invalid_argument ("no source");
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<LocalAudioTrack> (new LocalAudioTrack (name, std::move (source)));
}

void LocalParticipant::publishTrack (const std::shared_ptr<LocalAudioTrack>& track, const TrackPublishOptions& options)
{
    if (track == nullptr)
        throw std::invalid_argument ("no track");
    auto& source = *track->source();
    // This may throw. Running it before the sink is installed leaves the source and the list of
    // published tracks unchanged when the room refuses.
    auto sink = transport->publish (track->name(), options, source.sampleRate(), source.numChannels());
    {
        std::lock_guard<std::mutex> g (source.sinkLock);
        source.sink = std::move (sink);
    }
    // Keeps the track, and through it the source, alive as long as this participant.
    published.push_back (track);
}

//==============================================================================
void Room::Registrations::set (const std::string& identity, const std::string& track, AudioFrameCallback callback,
                               const AudioStreamOptions& options)
{
    // Waits until a running call of the old callback has ended before the new one can be found. It
    // has to come before the lock below, because clear takes the same non-recursive mutex.
    clear (identity, track);
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move (callback);
    entry->options = options;
    std::lock_guard<std::mutex> g (lock);
    entries[{ identity, track }] = std::move (entry);
}

// Unlinks the entry first, then waits on its callLock with the map's lock released. A deliver that
// already holds the entry either finishes before callLock is gained here or finds the entry
// inactive afterwards, so the callback cannot run once this returns. A callback must not clear its
// own registration, as its thread already holds callLock.
void Room::Registrations::clear (const std::string& identity, const std::string& track)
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
    entry->active = false;
    entry->callback = nullptr;
}

void Room::Registrations::clearAll()
{
    // The keys are copied because clear takes the lock itself and erases from the map, which would
    // break a loop over it.
    std::vector<std::pair<std::string, std::string>> keys;
    {
        std::lock_guard<std::mutex> g (lock);
        for (auto& e : entries)
            keys.push_back (e.first);
    }
    for (auto& k : keys)
        clear (k.first, k.second);
}

std::vector<AudioStreamOptions> Room::Registrations::options() const
{
    std::lock_guard<std::mutex> g (lock);
    std::vector<AudioStreamOptions> result;
    for (auto& e : entries)
        result.push_back (e.second->options);
    return result;
}

bool Room::Registrations::deliver (const std::string& identity, const std::string& track, const AudioFrame& frame)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> g (lock);
        const auto found = entries.find ({ identity, track });
        if (found == entries.end())
            return false;
        entry = found->second;
    }
    // Holding only this entry's callLock makes calls of one callback take turns, while other
    // tracks can still be delivered and registered. The entry may have been cleared between the
    // lookup and this point, hence the check that follows.
    std::lock_guard<std::mutex> c (entry->callLock);
    if (! entry->active || ! entry->callback)
        return false;
    entry->callback (frame);
    return true;
}

//==============================================================================
struct VoiceRoomHub::State
{
    // Guards the fields below and also the connected and cancelled flags of each HubTransport on
    // this hub.
    mutable std::mutex lock;
    // Wakes a join that is held by JoinOutcome::hang, after a cancel or a change of outcome.
    std::condition_variable changed;
    JoinOutcome outcome = JoinOutcome::join;
    bool localMissing = false, captureStalled = false;
    std::map<std::string, bool> publishFails;
    std::vector<std::string> remotes;
    std::vector<Join> joins;
    std::vector<Publication> publications;
    std::map<std::string, std::vector<AudioFrame>> frames;
    std::vector<AudioStreamOptions> subscriptions;
    std::vector<int> disconnects;
    // Weak, so the hub does not keep the transport of a destroyed room alive. Entries of rooms
    // that left or were kicked stay in the list and are skipped when it is walked.
    std::vector<std::weak_ptr<Transport>> inside;
    int hanging = 0;
    // Counts the kicks so far. A transport is inside only while this equals the count it noted on
    // joining, so a single increment drops the joined rooms together.
    uint64_t kicks = 0;
};

namespace
{
    std::mutex hubsLock;
    std::map<std::string, std::shared_ptr<VoiceRoomHub>> hubs;

    // The hub end of a published track: appends frames to the list kept under the track's name. It
    // never waits, so a scripted stall throws at once whatever the timeout.
    class HubSink final : public TrackSink
    {
    public:
        HubSink (std::shared_ptr<VoiceRoomHub::State> s, std::string t) : state (std::move (s)), track (std::move (t)) {}
        void send (const AudioFrame& frame, int) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            // Thrown before the frame is stored, so framesOn returns just the frames that
            // captureFrame accepted.
            if (state->captureStalled)
                throw std::runtime_error ("capture timed out");
            state->frames[track].push_back (frame);
        }

    private:
        std::shared_ptr<VoiceRoomHub::State> state;
        std::string track;
    };

    class HubTransport final : public Transport, public std::enable_shared_from_this<HubTransport>
    {
    public:
        explicit HubTransport (std::shared_ptr<VoiceRoomHub::State> s) : state (std::move (s)) {}

        bool join (const std::string& url, const std::string& token, const RoomOptions& options) override
        {
            std::unique_lock<std::mutex> g (state->lock);
            // Recorded before the outcome is looked at, so refused, failed and cancelled attempts
            // show up in joins() as well.
            state->joins.push_back ({ url, token, options });
            // Here the hub's lock is taken first and the registrations' lock second. Code that
            // needs both must keep this order, or two threads could deadlock.
            if (auto regs = registrations.lock())
                for (auto& o : regs->options())
                    state->subscriptions.push_back (o);
            switch (state->outcome)
            {
                case VoiceRoomHub::JoinOutcome::refuse: return false;
                case VoiceRoomHub::JoinOutcome::throwError: throw std::runtime_error ("join failed");
                case VoiceRoomHub::JoinOutcome::hang:
                {
                    ++state->hanging;
                    state->changed.notify_all();
                    // The wait releases the hub's lock, which lets a test change the outcome and
                    // lets cancel get in.
                    state->changed.wait_for (g, std::chrono::milliseconds (Room::joinTimeoutMs), [this] {
                        return cancelled || state->outcome != VoiceRoomHub::JoinOutcome::hang;
                    });
                    --state->hanging;
                    // Only a change to join lets the room in. After a time-out the outcome is
                    // still hang, and a change to refuse or throwError also ends in a plain false.
                    if (cancelled || state->outcome != VoiceRoomHub::JoinOutcome::join)
                        return false;
                    break;
                }
                case VoiceRoomHub::JoinOutcome::join: break;
            }
            connected = true;
            // Earlier kicks do not count against this join: a room that joins at count 2 stays
            // inside until the count becomes 3.
            joinedAtKick = state->kicks;
            state->inside.push_back (weak_from_this());
            return true;
        }

        void cancel() override
        {
            std::lock_guard<std::mutex> g (state->lock);
            // The flag stays set, so a cancel that arrives before the wait begins is still seen by
            // the wait's first check. Outcomes that do not wait ignore it, and Room::connect looks
            // at its own flag after the join instead.
            cancelled = true;
            state->changed.notify_all();
        }

        bool isConnected() override
        {
            std::lock_guard<std::mutex> g (state->lock);
            return connected && joinedAtKick == state->kicks;
        }

        bool hasLocalParticipant() override
        {
            std::lock_guard<std::mutex> g (state->lock);
            return ! state->localMissing;
        }

        std::shared_ptr<TrackSink> publish (const std::string& trackName, const TrackPublishOptions& options, int,
                                            int) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            // A name never scripted reads as false, because the map adds it with that value. A
            // refused track is not recorded in publications.
            if (state->publishFails[trackName])
                throw std::runtime_error ("publishing refused");
            state->publications.push_back ({ trackName, options });
            return std::make_shared<HubSink> (state, trackName);
        }

        bool isPresent (const std::string& identity) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            return connected && joinedAtKick == state->kicks
                   && std::find (state->remotes.begin(), state->remotes.end(), identity) != state->remotes.end();
        }

        void leave (int reason) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            // Only the first leave after a join records a reason, so destroying a Room after
            // disconnect adds nothing. A kicked transport still has connected set, and its leave
            // is therefore recorded.
            if (! connected)
                return;
            connected = false;
            state->disconnects.push_back (reason);
        }

        // For callers that already hold the hub's lock, such as sendFrame and roomsInside;
        // isConnected would lock the same mutex a second time.
        bool insideNow() const { return connected && joinedAtKick == state->kicks; } // under state->lock

    private:
        std::shared_ptr<VoiceRoomHub::State> state;
        bool cancelled = false, connected = false; // under state->lock
        uint64_t joinedAtKick = 0;
    };
} // namespace

// Creates the hub on first use, so a test may script a name before a room joins it or the other
// way round, and both get the same State.
std::shared_ptr<VoiceRoomHub> VoiceRoomHub::named (const std::string& name)
{
    std::lock_guard<std::mutex> g (hubsLock);
    auto& hub = hubs[name];
    if (hub == nullptr)
    {
        hub = std::make_shared<VoiceRoomHub>();
        hub->state = std::make_shared<State>();
    }
    return hub;
}

void VoiceRoomHub::resetAll()
{
    std::lock_guard<std::mutex> g (hubsLock);
    // Rooms already joined keep the old State through their transports, while the next lookup of
    // the same name makes a fresh hub.
    hubs.clear();
}

void VoiceRoomHub::setJoinOutcome (JoinOutcome outcome)
{
    std::lock_guard<std::mutex> g (state->lock);
    state->outcome = outcome;
    state->changed.notify_all();
}

void VoiceRoomHub::setLocalParticipantMissing (bool missing)
{
    std::lock_guard<std::mutex> g (state->lock);
    state->localMissing = missing;
}

void VoiceRoomHub::setPublishFails (const std::string& trackName, bool fails)
{
    std::lock_guard<std::mutex> g (state->lock);
    state->publishFails[trackName] = fails;
}

void VoiceRoomHub::setCaptureStalled (bool stalled)
{
    std::lock_guard<std::mutex> g (state->lock);
    state->captureStalled = stalled;
}

void VoiceRoomHub::addRemote (const std::string& identity)
{
    std::lock_guard<std::mutex> g (state->lock);
    state->remotes.push_back (identity);
}

void VoiceRoomHub::removeRemote (const std::string& identity)
{
    std::lock_guard<std::mutex> g (state->lock);
    // addRemote does not check for duplicates, so this takes out each copy of the identity.
    state->remotes.erase (std::remove (state->remotes.begin(), state->remotes.end(), identity), state->remotes.end());
}

void VoiceRoomHub::kick()
{
    std::lock_guard<std::mutex> g (state->lock);
    ++state->kicks;
}

int VoiceRoomHub::sendFrame (const std::string& identity, const std::string& trackName, const AudioFrame& frame)
{
    // Targets are gathered under the hub's lock and called after its release, so a callback may
    // use the hub itself. The shared pointers keep the registrations valid even if a Room is
    // destroyed in between.
    std::vector<std::shared_ptr<Room::Registrations>> targets;
    {
        std::lock_guard<std::mutex> g (state->lock);
        if (std::find (state->remotes.begin(), state->remotes.end(), identity) == state->remotes.end())
            return 0;
        // Only HubTransport::join adds to this list, which is what makes the static downcast
        // valid.
        for (auto& weak : state->inside)
            if (auto t = std::static_pointer_cast<HubTransport> (weak.lock()); t != nullptr && t->insideNow())
                if (auto regs = t->registrations.lock())
                    targets.push_back (regs);
    }
    int taken = 0;
    // Rooms without a matching registration do not count: with two rooms inside and one registered
    // for the track, the result is 1.
    for (auto& regs : targets)
        taken += regs->deliver (identity, trackName, frame) ? 1 : 0;
    return taken;
}

// Like the other readers below, returns a copy made under the lock, so a test can inspect it while
// rooms go on adding records.
std::vector<VoiceRoomHub::Join> VoiceRoomHub::joins() const
{
    std::lock_guard<std::mutex> g (state->lock);
    return state->joins;
}

std::vector<VoiceRoomHub::Publication> VoiceRoomHub::publications() const
{
    std::lock_guard<std::mutex> g (state->lock);
    return state->publications;
}

std::vector<AudioFrame> VoiceRoomHub::framesOn (const std::string& trackName) const
{
    std::lock_guard<std::mutex> g (state->lock);
    // A track that never received a frame gives an empty list.
    const auto found = state->frames.find (trackName);
    return found != state->frames.end() ? found->second : std::vector<AudioFrame>();
}

std::vector<AudioStreamOptions> VoiceRoomHub::subscriptions() const
{
    std::lock_guard<std::mutex> g (state->lock);
    return state->subscriptions;
}

std::vector<int> VoiceRoomHub::disconnectReasons() const
{
    std::lock_guard<std::mutex> g (state->lock);
    return state->disconnects;
}

int VoiceRoomHub::roomsInside() const
{
    std::lock_guard<std::mutex> g (state->lock);
    int n = 0;
    for (auto& weak : state->inside)
        if (auto t = std::static_pointer_cast<HubTransport> (weak.lock()); t != nullptr && t->insideNow())
            ++n;
    return n;
}

bool VoiceRoomHub::isHanging() const
{
    std::lock_guard<std::mutex> g (state->lock);
    return state->hanging > 0;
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
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (url.rfind ("hub://", 0) == 0)
        {
            const auto name = url.substr (6);
            if (name.empty() || name.find_first_of ("/?#") != std::string::npos)
                return nullptr;
            auto hub = VoiceRoomHub::named (name);
            return std::make_shared<HubTransport> (hub->state);
        }
        if (url.rfind ("ws://", 0) != 0)
            return nullptr; // a real room needs TLS; this stand-in has none
        auto authority = url.substr (5);
        const auto pathStart = authority.find_first_of ("/?#");
        if (pathStart != std::string::npos)
        {
            // A path is accepted and dropped, a query or fragment is not: "localhost:7880/a"
            // leaves "localhost:7880", while "localhost:7880?a" fails the first test and
            // "localhost:7880/a?b" the second.
            if (authority[pathStart] != '/' || authority.find_first_of ("?#") != std::string::npos)
                return nullptr;
            authority = authority.substr (0, pathStart);
        }
        if (authority.find ('@') != std::string::npos)
            return nullptr;
        std::string host, port;
        if (! authority.empty() && authority.front() == '[')
        {
            const auto close = authority.find (']');
            // The port is mandatory. In "[::1]:7880" the bracket closes at index 4 and the colon
            // must be at 5, which gives the host "::1" and the port from index 6.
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
        // Allowing one to five digits and nothing else means std::stoi below can neither throw nor
        // overflow. A value such as 99999 gets through here and is stopped by the range check.
        if (! isLoopbackHost (host) || port.empty() || port.size() > 5
            || port.find_first_not_of ("0123456789") != std::string::npos)
            return nullptr;
        const int portNumber = std::stoi (port);
        if (portNumber < 1 || portNumber > 65535)
            return nullptr;
        // The name is replaced by the numeric address, so the TCP transport is given one of two
        // literal hosts.
        return makeTcpTransport (host == "localhost" ? "127.0.0.1" : host, portNumber);
    }
} // namespace

Room::Room() : registrations (std::make_shared<Registrations>()) {}

Room::~Room()
{
    // Callbacks are cleared first, which waits for one in progress; frames that arrive while the
    // transport is leaving then find no registration.
    registrations->clearAll();
    if (transport != nullptr)
        transport->leave (0);
}

void Room::setOnAudioFrameCallback (const std::string& identity, const std::string& trackName,
                                    AudioFrameCallback callback, const AudioStreamOptions& options)
{
    registrations->set (identity, trackName, std::move (callback), options);
}

void Room::clearOnAudioFrameCallback (const std::string& identity, const std::string& trackName)
{
    registrations->clear (identity, trackName);
}

bool Room::connect (const std::string& url, const std::string& token, const RoomOptions& options)
{
    // The previous room is given up before the new address is examined, so even a refused address
    // leaves this Room outside. Weak pointers to its participants expire here unless a caller
    // holds a locked copy.
    if (transport != nullptr)
        transport->leave (0);
    transport = nullptr;
    local = nullptr;
    remotes.clear();

    auto next = transportFor (url);
    if (next == nullptr)
    {
        writeLog ("voice room: refused address " + addressForLog (url));
        return false;
    }
    // Has to be set before join, since HubTransport::join reads the registered options through it.
    next->registrations = registrations;
    {
        std::lock_guard<std::mutex> g (cancelLock);
        // The check and the assignment to joining share one lock, so no cancel slips between them:
        // an earlier one is seen here, a later one finds the transport and reaches it.
        if (cancelled)
            return false;
        joining = next;
    }
    writeLog ("voice room: joining " + addressForLog (url));
    bool joined = false;
    try
    {
        joined = next->join (url, token, options);
    }
    catch (...)
    {
        std::lock_guard<std::mutex> g (cancelLock);
        // Drops the failed attempt before passing the exception on, so that a later cancelConnect
        // does not reach it.
        joining = nullptr;
        throw;
    }
    {
        std::lock_guard<std::mutex> g (cancelLock);
        joining = nullptr;
        // A cancel can arrive after join has succeeded but before this lock is taken. The attempt
        // then counts as not joined, and the leave below takes the transport out again.
        if (cancelled)
            joined = false;
    }
    if (! joined)
    {
        next->leave (0);
        writeLog ("voice room: could not join " + addressForLog (url));
        return false;
    }
    transport = std::move (next);
    writeLog ("voice room: joined " + addressForLog (url));
    return true;
}

void Room::cancelConnect()
{
    std::shared_ptr<Transport> current;
    {
        std::lock_guard<std::mutex> g (cancelLock);
        cancelled = true;
        current = joining;
    }
    // Called after cancelLock is released, because cancel takes the hub's lock, and connect should
    // not have to wait for that one as well.
    if (current != nullptr)
        current->cancel();
}

std::weak_ptr<LocalParticipant> Room::localParticipant()
{
    if (transport == nullptr || ! transport->isConnected() || ! transport->hasLocalParticipant())
        return {};
    // Created once per connection and then reused, so tracks published earlier stay with the same
    // participant. The Room holds the owning pointer and callers get a weak one.
    if (local == nullptr)
        local = std::make_shared<LocalParticipant> (transport);
    return local;
}

std::weak_ptr<RemoteParticipant> Room::remoteParticipant (const std::string& identity)
{
    if (transport == nullptr || ! transport->isPresent (identity))
    {
        // Forgetting the absent participant lets weak pointers to it expire; if the identity comes
        // back, a new object is made.
        remotes.erase (identity);
        return {};
    }
    auto& participant = remotes[identity];
    if (participant == nullptr)
        participant = std::make_shared<RemoteParticipant> (identity);
    return participant;
}

int Room::connectionState() const
{
    return transport != nullptr && transport->isConnected() ? 1 : 0;
}

void Room::disconnect (int reason)
{
    // The registrations stay in place, so a later connect on this Room delivers to the same
    // callbacks.
    if (transport != nullptr)
        transport->leave (reason);
}

} // namespace qw::voiceroom

/*
 * Implements named in-process voice rooms for tests. A hub URL becomes a transport that shares one
 * State with the hub of that name: the test's setters change that State, and the transport's calls
 * obey it and log what they were given. Published sinks append frames to it, while frames from
 * scripted remotes travel the other way, through sendFrame to the registrations of joined rooms.
 * State's mutex guards its fields and its condition variable wakes blocked joins. A separate
 * switch scripts whether the library loads and counts its initialise and shutdown calls.
 */
#include "tests/fakes/VoiceRoomHub.h"

#include "platform/VoiceRoomStandIn.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace qw::test
{

using namespace voiceroom;

// Shared by the hub, its transports and its sinks, so a room thread can go on using it after
// resetAll has dropped the hub.
struct VoiceRoomHub::State
{
    mutable std::mutex lock;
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
    // Weak, so the hub does not prolong a room's life. Entries are never erased; readers skip
    // rooms that have expired, left or been kicked.
    std::vector<std::weak_ptr<Transport>> inside;
    int hanging = 0;
    // A room is inside while the value it stored on joining equals this. A room that joins at 0 is
    // out once kick() makes it 1; a later join stores 1 and is in.
    uint64_t kicks = 0;
};

namespace
{
    std::mutex hubsLock;
    std::map<std::string, std::shared_ptr<VoiceRoomHub>> hubs;

    class HubSink final : public TrackSink
    {
    public:
        HubSink (std::shared_ptr<VoiceRoomHub::State> s, std::string t) : state (std::move (s)), track (std::move (t)) {}
        void send (const AudioFrame& frame, int) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            // Throws before the append, so a stalled frame is not recorded. Sinks published
            // earlier are affected too, from their next frame.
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
            // Logged before the outcome is looked at, so refused, throwing and hanging attempts
            // also show up in joins().
            state->joins.push_back ({ url, token, options });
            if (auto regs = registrations.lock())
                for (auto& o : regs->options())
                    state->subscriptions.push_back (o);
            switch (state->outcome)
            {
                case VoiceRoomHub::JoinOutcome::refuse: return false;
                case VoiceRoomHub::JoinOutcome::throwError: throw std::runtime_error ("join failed");
                case VoiceRoomHub::JoinOutcome::hang:
                {
                    // Counted before the wait releases the lock, so once isHanging() is true, a
                    // cancel or a new outcome will reach this join.
                    ++state->hanging;
                    state->changed.notify_all();
                    state->changed.wait_for (g, std::chrono::milliseconds (Room::joinTimeoutMs), [this] {
                        return cancelled || state->outcome != VoiceRoomHub::JoinOutcome::hang;
                    });
                    --state->hanging;
                    // After a timeout the outcome is still hang, so the join fails. A change to
                    // throwError also returns false here instead of throwing, as the switch is not
                    // evaluated again.
                    if (cancelled || state->outcome != VoiceRoomHub::JoinOutcome::join)
                        return false;
                    break;
                }
                case VoiceRoomHub::JoinOutcome::hangPastItsLimit:
                {
                    ++state->hanging;
                    state->changed.notify_all();
                    // Neither the cancel flag nor a time limit ends this wait, so a test must
                    // change the outcome before it joins the blocked thread.
                    state->changed.wait (g, [this] { return state->outcome != VoiceRoomHub::JoinOutcome::hangPastItsLimit; });
                    --state->hanging;
                    state->changed.notify_all();
                    if (state->outcome != VoiceRoomHub::JoinOutcome::join)
                        return false;
                    break;
                }
                case VoiceRoomHub::JoinOutcome::join: break;
            }
            connected = true;
            // Read after any hang, so a kick during the wait does not drop the room that then
            // joins.
            joinedAtKick = state->kicks;
            state->inside.push_back (weak_from_this());
            return true;
        }

        // Sets this transport's flag alone but wakes every waiter on the hub; the others recheck
        // their own condition and sleep on. The flag is never cleared, so a later hanging join
        // fails at once.
        void cancel() override
        {
            std::lock_guard<std::mutex> g (state->lock);
            cancelled = true;
            state->changed.notify_all();
        }

        bool isConnected() override
        {
            std::lock_guard<std::mutex> g (state->lock);
            return insideNow();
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
            if (state->publishFails[trackName])
                throw std::runtime_error ("publishing refused");
            state->publications.push_back ({ trackName, options });
            return std::make_shared<HubSink> (state, trackName);
        }

        bool isPresent (const std::string& identity) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            return insideNow()
                   && std::find (state->remotes.begin(), state->remotes.end(), identity) != state->remotes.end();
        }

        // Records one reason per successful join; a repeated call, or one without a join, is
        // dropped. A kicked room still has its flag set, so its leave is recorded as well.
        void leave (int reason) override
        {
            std::lock_guard<std::mutex> g (state->lock);
            if (! connected)
                return;
            connected = false;
            state->disconnects.push_back (reason);
        }

        bool insideNow() const { return connected && joinedAtKick == state->kicks; } // under state->lock

    private:
        std::shared_ptr<VoiceRoomHub::State> state;
        bool cancelled = false, connected = false; // under state->lock
        uint64_t joinedAtKick = 0;
    };
} // namespace

// Creates the hub on first use, by a test or by a hub URL, and returns the same one until
// resetAll. The state is attached under hubsLock, so no caller gets a hub without one.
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

// Rooms still open and hub pointers a test kept go on sharing the old state, while named() builds
// a new hub with default scripting.
void VoiceRoomHub::resetAll()
{
    std::lock_guard<std::mutex> g (hubsLock);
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
    // Drops every copy, as addRemote stores duplicates: two adds and one remove leave the identity
    // absent.
    state->remotes.erase (std::remove (state->remotes.begin(), state->remotes.end(), identity), state->remotes.end());
}

void VoiceRoomHub::kick()
{
    std::lock_guard<std::mutex> g (state->lock);
    ++state->kicks;
}

int VoiceRoomHub::sendFrame (const std::string& identity, const std::string& trackName, const AudioFrame& frame)
{
    std::vector<std::shared_ptr<Registrations>> targets;
    {
        std::lock_guard<std::mutex> g (state->lock);
        if (std::find (state->remotes.begin(), state->remotes.end(), identity) == state->remotes.end())
            return 0;
        for (auto& weak : state->inside)
            if (auto t = std::static_pointer_cast<HubTransport> (weak.lock()); t != nullptr && t->insideNow())
                if (auto regs = t->registrations.lock())
                    targets.push_back (regs);
    }
    // Delivery runs after the lock is released, because the mutex is not recursive and a receiver
    // that called back into the hub would deadlock. A room that leaves in between may still get
    // this frame.
    int taken = 0;
    for (auto& regs : targets)
        taken += regs->deliver (identity, trackName, frame) ? 1 : 0;
    return taken;
}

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
    // Unlike operator[], find leaves no empty entry behind for a track without frames.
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
    /** The stand-in's library as the tests script and record it. */
    class LibrarySwitch final : public LibraryObserver
    {
    public:
        bool loadable() override
        {
            std::lock_guard<std::mutex> g (lock);
            return canLoad;
        }
        void initialized (int logLevel) override
        {
            std::lock_guard<std::mutex> g (lock);
            ++record.initializeCalls;
            record.lastLogLevel = logLevel;
        }
        void shutDown() override
        {
            std::lock_guard<std::mutex> g (lock);
            ++record.shutdownCalls;
        }

        std::mutex lock;
        bool canLoad = true;
        LibraryRecord record;
    };

    /** Never destroyed: a room thread may still reach it while the process ends. */
    LibrarySwitch& librarySwitch()
    {
        static auto* instance = new LibrarySwitch();
        return *instance;
    }

    std::shared_ptr<Transport> hubTransport (const std::string& url)
    {
        const auto name = url.substr (std::string ("hub://").size());
        if (name.empty() || name.find_first_of ("/?#") != std::string::npos)
            return nullptr;
        return std::make_shared<HubTransport> (VoiceRoomHub::named (name)->state);
    }

    /** Adds the hub's scheme and the library switch to the stand-in when the tests start. */
    [[maybe_unused]] const bool installed = [] {
        addScheme ("hub://", hubTransport);
        setLibraryObserver (&librarySwitch());
        return true;
    }();
} // namespace

void setLibraryLoadable (bool loadable)
{
    auto& s = librarySwitch();
    std::lock_guard<std::mutex> g (s.lock);
    s.canLoad = loadable;
}

// The counts run on for the whole process and resetAll does not clear them, so a test needs an
// earlier copy to tell its own calls apart.
LibraryRecord libraryRecord()
{
    auto& s = librarySwitch();
    std::lock_guard<std::mutex> g (s.lock);
    return s.record;
}

} // namespace qw::test

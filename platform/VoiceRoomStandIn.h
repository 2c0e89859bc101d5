#pragma once

#include "platform/VoiceRoom.h"

#include <map>
#include <mutex>

/** The project's own stand-in for the voice room client (platform/VoiceRoom.h), which this platform
    lacks. It does not speak any real service's protocol and cannot join a real room.

    The room behind an address is chosen by its scheme:
    - "standin+tcp://127.0.0.1:PORT" (or localhost, [::1]; an optional path): the stand-in's own small
      TCP room on loopback (platform/VoiceRoomWire.h; tests/fakes/FakeVoiceRoomServer runs one), for
      end-to-end runs with the peer tool;
    - a scheme a harness added with addScheme (the tests' in-process hub, "hub://NAME").
    Every other address is refused without any traffic.

    This header is the stand-in's inside and its seams for a harness; the plug-in's code includes
    only platform/VoiceRoom.h. */
namespace qw::voiceroom
{

/** The scheme of the loopback TCP room, "://" included. */
inline constexpr const char* loopbackScheme = "standin+tcp://";

/** Where the stand-in's log lines go (none by default). Lines never hold a token, a query string or
    text a server sent. Any thread. */
void setLogSink (std::function<void (const std::string&)> sink);
void writeLog (const std::string& line);

/** The address as it may be logged: scheme, host and port only. */
std::string addressForLog (const std::string& url);

//==============================================================================
/** Where a published track's frames go. */
class TrackSink
{
public:
    virtual ~TrackSink() = default;
    /** Throws std::runtime_error when the frame cannot go within timeoutMs. */
    virtual void send (const AudioFrame& frame, int timeoutMs) = 0;
};

/** A Room's receive callbacks, which its transport hands received frames to. */
struct Registrations
{
    using Callback = Room::AudioFrameCallback;

    struct Entry
    {
        std::mutex callLock;
        Callback callback;
        AudioStreamOptions options;
        bool active = true;
    };

    void set (const std::string& identity, const std::string& track, Callback callback, const AudioStreamOptions& options);
    void clear (const std::string& identity, const std::string& track);
    void clearAll();
    std::vector<AudioStreamOptions> options() const;
    /** Calls the matching callback on the calling thread, one call at a time per registration. */
    bool deliver (const std::string& identity, const std::string& track, const AudioFrame& frame);

    mutable std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> entries;
};

/** What a room behind an address does for a Room: one join. */
class Transport
{
public:
    virtual ~Transport() = default;
    /** Blocks until joined (true) or not (false), at most Room::joinTimeoutMs; may throw. */
    virtual bool join (const std::string& url, const std::string& token, const RoomOptions& options) = 0;
    /** Any thread: a join in progress gives up within Room::cancelLimitMs. */
    virtual void cancel() = 0;
    virtual bool isConnected() = 0;
    virtual bool hasLocalParticipant() = 0;
    /** Throws std::runtime_error when the room refuses the track. */
    virtual std::shared_ptr<TrackSink> publish (const std::string& trackName, const TrackPublishOptions& options,
                                                int sampleRate, int numChannels) = 0;
    virtual bool isPresent (const std::string& identity) = 0;
    virtual void leave (int reason) = 0;

    std::weak_ptr<Registrations> registrations;
};

/** The loopback TCP room at host:port. */
std::shared_ptr<Transport> makeTcpTransport (const std::string& host, int port);

//==============================================================================
// Seams for a harness (tests, benchmarks). Any thread.

/** The transport for an address of the scheme ("name://" included), or null to refuse it. */
using TransportFactory = std::function<std::shared_ptr<Transport> (const std::string& url)>;
void addScheme (const std::string& scheme, TransportFactory factory);

/** Told of the library's load, initialisation and shut-down, and may refuse the load. */
class LibraryObserver
{
public:
    virtual ~LibraryObserver() = default;
    virtual bool loadable() = 0;
    virtual void initialized (int logLevel) = 0;
    virtual void shutDown() = 0;
};
/** Null for none (the library then always loads). The observer must outlive its use. */
void setLibraryObserver (LibraryObserver* observer);

} // namespace qw::voiceroom

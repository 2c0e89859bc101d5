#pragma once

#include "platform/VoiceRoom.h"

/** Inside the voice room stand-in: what a transport (the in-process hub or the loopback TCP room)
    does for a Room. Not for the plug-in's code. */
namespace qw::voiceroom
{

/** Where a published track's frames go. */
class TrackSink
{
public:
    virtual ~TrackSink() = default;
    /** Throws std::runtime_error when the frame cannot go within timeoutMs. */
    virtual void send (const AudioFrame& frame, int timeoutMs) = 0;
};

struct Room::Registrations
{
    struct Entry
    {
        std::mutex callLock;
        AudioFrameCallback callback;
        AudioStreamOptions options;
        bool active = true;
    };

    void set (const std::string& identity, const std::string& track, AudioFrameCallback callback,
              const AudioStreamOptions& options);
    void clear (const std::string& identity, const std::string& track);
    void clearAll();
    std::vector<AudioStreamOptions> options() const;
    /** Calls the matching callback on the calling thread, one call at a time per registration. */
    bool deliver (const std::string& identity, const std::string& track, const AudioFrame& frame);

    mutable std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> entries;
};

class Transport
{
public:
    virtual ~Transport() = default;
    /** Blocks until joined (true) or not (false); may throw. */
    virtual bool join (const std::string& url, const std::string& token, const RoomOptions& options) = 0;
    /** Any thread: a join in progress gives up. */
    virtual void cancel() = 0;
    virtual bool isConnected() = 0;
    virtual bool hasLocalParticipant() = 0;
    /** Throws std::runtime_error when the room refuses the track. */
    virtual std::shared_ptr<TrackSink> publish (const std::string& trackName, const TrackPublishOptions& options,
                                                int sampleRate, int numChannels) = 0;
    virtual bool isPresent (const std::string& identity) = 0;
    virtual void leave (int reason) = 0;

    std::weak_ptr<Room::Registrations> registrations;
};

void writeLog (const std::string& line);

/** The loopback TCP room at host:port. */
std::shared_ptr<Transport> makeTcpTransport (const std::string& host, int port);

} // namespace qw::voiceroom

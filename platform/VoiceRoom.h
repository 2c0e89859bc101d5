#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/** The voice room client, as the voice engine's room thread uses it: library loading, rooms, the
    local and remote participants, local audio tracks fed by audio sources, 16-bit audio frames, the
    receive callback for one remote track, and the audio-processing module (echo cancellation).

    This header is the whole of what the engine knows of the client. Whatever implements it (the
    project's own stand-in, platform/VoiceRoomStandIn.h, or a real client) keeps the contract written
    beside each call; the engine's safety rests on it:

    - Time limits. Room::connect returns within Room::joinTimeoutMs, and within
      Room::cancelLimitMs of Room::cancelConnect. AudioSource::captureFrame returns within the
      timeoutMs it is given. Every other call returns within Room::joinTimeoutMs. On these limits
      the engine's destructor ends its room thread within a bound of its own (4000 ms). A client
      that breaks them is at fault: its call is never interrupted, but the thread inside it is left
      behind, still running and cut off from the engine, rather than the host's message thread
      held (VoiceChat::RoomThread::release).
    - Threads. A Room, its participants, sources and tracks are used by one thread, the one that
      made the Room, except Room::cancelConnect, which any thread may call at any time. An
      AudioProcessingModule is used by one thread.
    - Callbacks. A receive callback runs on a thread of the client, one call at a time per
      registration, and only while the room is joined (after a connect that returned true). No call
      of it starts after clearOnAudioFrameCallback has returned or the Room is destroyed, and a call
      in progress has ended by then.
    - Errors. Failures are reported as the calls below say (a false result, a std::exception);
      no call ends the process. */
namespace qw::voiceroom
{

//==============================================================================
/** Loads the client library. False when it cannot be loaded; then no other call of this header may
    be made. Called before initialize, under the caller's own lock. */
bool loadLibrary();
/** Once per process before any Room is made (again after a shutdown). */
void initialize (int logLevel);
/** Ends the library's use once the last Room, source and module are gone. */
void shutdown();

//==============================================================================
/** An options record: the bytes the caller set, by offset, and which offsets were set. The client
    reads only the offsets that were set and takes its own defaults for the rest. */
template <size_t Size>
struct OptionBytes
{
    std::array<uint8_t, Size> bytes {};
    std::array<bool, Size> given {};

    void setByte (size_t offset, uint8_t value) { setRaw (offset, &value, 1); }
    void setInt32 (size_t offset, int32_t value) { setRaw (offset, &value, 4); }
    void setInt64 (size_t offset, int64_t value) { setRaw (offset, &value, 8); }

private:
    void setRaw (size_t offset, const void* value, size_t width)
    {
        if (offset + width > Size)
            return;
        std::memcpy (bytes.data() + offset, value, width); // little-endian, as the host stores it
        for (size_t i = 0; i < width; ++i)
            given[offset + i] = true;
    }
};

struct RoomOptions : OptionBytes<208> {};
struct TrackPublishOptions : OptionBytes<136> {};
struct AudioStreamOptions
{
    OptionBytes<8> head;
    std::string firstText, secondText;
};

//==============================================================================
/** Interleaved 16-bit samples. The constructor checks nothing: a frame from the wire may be malformed,
    and its reader checks it with isWellFormed before it indexes. */
class AudioFrame
{
public:
    AudioFrame() = default;
    AudioFrame (std::vector<int16_t> samples, int rate, int channels, int perChannel)
        : frameData (std::move (samples)), rateHz (rate), channelCount (channels), perChannelCount (perChannel)
    {
    }

    std::vector<int16_t>& data() noexcept { return frameData; }
    const std::vector<int16_t>& data() const noexcept { return frameData; }
    int sampleRate() const noexcept { return rateHz; }
    int numChannels() const noexcept { return channelCount; }
    int samplesPerChannel() const noexcept { return perChannelCount; }

    /** Rate 8000..384000, 1..8 channels, 1 to a tenth of a second of samples, data of exactly
        channels x samples. */
    bool isWellFormed() const noexcept
    {
        if (rateHz < 8000 || rateHz > 384000 || channelCount < 1 || channelCount > 8)
            return false;
        if (perChannelCount <= 0 || perChannelCount > rateHz / 10)
            return false;
        return frameData.size() == (size_t) channelCount * (size_t) perChannelCount;
    }

private:
    std::vector<int16_t> frameData;
    int rateHz = 0, channelCount = 0, perChannelCount = 0;
};

//==============================================================================
/** Frames captured into a source go out on the track it feeds once that track is published; before
    that they go nowhere. */
class AudioSource
{
public:
    AudioSource (int sampleRate, int numChannels, int queueMs);
    ~AudioSource();

    /** Sends one frame, returning within timeoutMs. Throws std::invalid_argument for a frame that
        does not match the source's rate and layout or is malformed, std::runtime_error when the
        track cannot take it within timeoutMs. */
    void captureFrame (const AudioFrame& frame, int timeoutMs);

    int sampleRate() const noexcept { return rate; }
    int numChannels() const noexcept { return channels; }

private:
    friend class LocalParticipant;
    struct Impl;
    const int rate, channels;
    std::unique_ptr<Impl> state;
};

class LocalAudioTrack
{
public:
    /** A track fed by source. Throws std::invalid_argument without a source. */
    static std::shared_ptr<LocalAudioTrack> createLocalAudioTrack (const std::string& name,
                                                                   std::shared_ptr<AudioSource> source);
    const std::string& name() const noexcept { return trackName; }
    const std::shared_ptr<AudioSource>& source() const noexcept { return trackSource; }

private:
    LocalAudioTrack (std::string n, std::shared_ptr<AudioSource> s) : trackName (std::move (n)), trackSource (std::move (s)) {}
    std::string trackName;
    std::shared_ptr<AudioSource> trackSource;
};

class LocalParticipant
{
public:
    struct Impl;
    explicit LocalParticipant (std::unique_ptr<Impl> impl);
    ~LocalParticipant();

    /** Publishes the track, which stays published while the room is joined even when the caller
        drops its own reference to it. Throws a std::exception when the room refuses it. */
    void publishTrack (const std::shared_ptr<LocalAudioTrack>& track, const TrackPublishOptions& options);

private:
    std::unique_ptr<Impl> state;
};

class RemoteParticipant
{
public:
    explicit RemoteParticipant (std::string id) : participantIdentity (std::move (id)) {}
    const std::string& identity() const noexcept { return participantIdentity; }

private:
    std::string participantIdentity;
};

//==============================================================================
/** One join of one room; a fresh Room for every join. */
class Room
{
public:
    using AudioFrameCallback = std::function<void (const AudioFrame&)>;

    Room();
    /** Leaves the room if joined; no receive callback runs once it returns. */
    ~Room();

    /** Registers the callback for that participant's track of that name, replacing any earlier one;
        may be called before connect. */
    void setOnAudioFrameCallback (const std::string& identity, const std::string& trackName,
                                  AudioFrameCallback callback, const AudioStreamOptions& options);
    /** No further call of that callback once this returns, and none in progress. */
    void clearOnAudioFrameCallback (const std::string& identity, const std::string& trackName);

    /** Blocks until joined (true), or refused, failed or cancelled (false), at most joinTimeoutMs.
        May throw a std::exception, which counts as a failed join. */
    bool connect (const std::string& url, const std::string& token, const RoomOptions& options);
    /** Any thread, any time: a connect in progress returns false within cancelLimitMs, and a later
        connect of this Room returns false at once. */
    void cancelConnect();

    /** Empty (expired) when the room is not joined or offers no local participant to publish with. */
    std::weak_ptr<LocalParticipant> localParticipant();
    /** Can be locked while that participant is in the joined room. */
    std::weak_ptr<RemoteParticipant> remoteParticipant (const std::string& identity);

    /** 0: not in a room (never joined, left, or dropped); 1: joined. */
    int connectionState() const;
    /** Leaves the room; the Room may then be destroyed. */
    void disconnect (int reason);

    /** The longest a connect, or any other call of a Room, its participants or its tracks, may block. */
    static constexpr int joinTimeoutMs = 3000;
    /** The longest a connect may go on after cancelConnect. */
    static constexpr int cancelLimitMs = 250;

private:
    struct Impl;
    std::unique_ptr<Impl> state;
};

//==============================================================================
/** Echo cancellation, noise suppression, high-pass filter and gain control of 48 kHz mono frames of
    480 samples. One thread uses a module; it computes and never waits. The near-end stream delay
    the module needs for echo cancellation is set by the module itself before every near-end frame
    (streamDelayMs), not by its caller. */
class AudioProcessingModule
{
public:
    struct Options
    {
        uint8_t echoCancellation = 1, noiseSuppression = 1, highPassFilter = 1, gainControl = 0;
    };

    /** Throws a std::exception when the module cannot be made. */
    explicit AudioProcessingModule (const Options& options);
    ~AudioProcessingModule();

    /** The near end (microphone), changed in place. Throws a std::exception when the module refuses it. */
    void processStream (AudioFrame& frame);
    /** The far end (what the speakers play). Throws a std::exception when the module refuses it. */
    void processReverseStream (const AudioFrame& frame);

    /** The delay between a far-end frame and its echo that the module is told before every near-end
        frame; the module's delay-agnostic mode finds the actual one. */
    static constexpr int streamDelayMs = 0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qw::voiceroom

#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** The real-time voice room client this platform lacks, as a small layer of the project's own.

    It offers the calls, types and callbacks the voice room thread uses: library load and
    initialisation, rooms, the local and remote participants, local audio tracks fed by audio sources,
    16-bit audio frames, the receive callback for one remote track, and the audio-processing module
    (echo cancellation on the system's audio-processing library).

    The room behind an address is one of two transports, chosen by the address:
    - "hub://NAME": an in-process hub of that name, which tests script and read back (VoiceRoomHub);
    - "ws://127.0.0.1:PORT" (or localhost, [::1]): the project's own small TCP room server on
      loopback (tests/fakes/FakeVoiceRoomServer), for end-to-end runs with the peer tool.
    Every other address is refused without any traffic. The stand-in does not speak any real
    service's protocol.

    Threads: a Room is used by one thread (the one that made it), except cancelConnect, which any
    thread may call. Receive callbacks run on the stand-in's delivery threads, one call at a time
    per registration, never after clearOnAudioFrameCallback has returned or the Room is destroyed. */
namespace qw::voiceroom
{

//==============================================================================
/** Loads the library. False when it cannot be loaded; then no other call may be made. */
bool loadLibrary();
void initialize (int logLevel);
void shutdown();

/** For tests: whether loadLibrary succeeds, and what initialize and shutdown were called. */
struct LibraryRecord
{
    int initializeCalls = 0, shutdownCalls = 0, lastLogLevel = -1;
};
void setLibraryLoadable (bool loadable);
LibraryRecord libraryRecord();

/** Where the stand-in's log lines go (none by default). Lines never hold a token, a query string or
    text a server sent. */
void setLogSink (std::function<void (const std::string&)> sink);

/** The address as it may be logged: scheme, host and port only. */
std::string addressForLog (const std::string& url);

//==============================================================================
/** An options record: the bytes the caller set, by offset, and which offsets were set. */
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
    and its reader checks it. */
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
    bool isWellFormed() const noexcept;

private:
    std::vector<int16_t> frameData;
    int rateHz = 0, channelCount = 0, perChannelCount = 0;
};

//==============================================================================
class TrackSink;

/** Frames captured into a source go out on the track it feeds once that track is published. */
class AudioSource
{
public:
    AudioSource (int sampleRate, int numChannels, int queueMs);

    /** Sends one frame. Throws std::invalid_argument for a frame that does not match the source's rate
        and layout or is malformed, std::runtime_error when the track cannot take it within timeoutMs. */
    void captureFrame (const AudioFrame& frame, int timeoutMs);

    int sampleRate() const noexcept { return rate; }
    int numChannels() const noexcept { return channels; }

private:
    friend class LocalParticipant;
    const int rate, channels;
    std::mutex sinkLock;
    std::shared_ptr<TrackSink> sink;
};

class LocalAudioTrack
{
public:
    static std::shared_ptr<LocalAudioTrack> createLocalAudioTrack (const std::string& name,
                                                                   std::shared_ptr<AudioSource> source);
    const std::string& name() const noexcept { return trackName; }
    const std::shared_ptr<AudioSource>& source() const noexcept { return trackSource; }

private:
    LocalAudioTrack (std::string n, std::shared_ptr<AudioSource> s) : trackName (std::move (n)), trackSource (std::move (s)) {}
    std::string trackName;
    std::shared_ptr<AudioSource> trackSource;
};

class Transport;

class LocalParticipant
{
public:
    explicit LocalParticipant (std::shared_ptr<Transport> t) : transport (std::move (t)) {}
    /** Publishes the track; throws std::runtime_error when the room refuses it. */
    void publishTrack (const std::shared_ptr<LocalAudioTrack>& track, const TrackPublishOptions& options);

private:
    std::shared_ptr<Transport> transport;
    std::vector<std::shared_ptr<LocalAudioTrack>> published;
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
class Room
{
public:
    using AudioFrameCallback = std::function<void (const AudioFrame&)>;

    Room();
    /** Leaves the room if joined; no receive callback runs once it returns. */
    ~Room();

    void setOnAudioFrameCallback (const std::string& identity, const std::string& trackName,
                                  AudioFrameCallback callback, const AudioStreamOptions& options);
    /** No further call of that callback once this returns. */
    void clearOnAudioFrameCallback (const std::string& identity, const std::string& trackName);

    /** Blocks until joined (true), refused, failed, cancelled or 3000 ms passed (false). */
    bool connect (const std::string& url, const std::string& token, const RoomOptions& options);
    /** Any thread: makes a connect in progress (or the next one) give up at once. */
    void cancelConnect();

    std::weak_ptr<LocalParticipant> localParticipant();
    std::weak_ptr<RemoteParticipant> remoteParticipant (const std::string& identity);

    /** 0: not in a room (never joined, left, or dropped); 1: joined. */
    int connectionState() const;
    void disconnect (int reason);

    /** The join time limit. */
    static constexpr int joinTimeoutMs = 3000;

    /** Transport side: hands one received frame to the matching registration. */
    struct Registrations;

private:
    std::shared_ptr<Registrations> registrations;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<LocalParticipant> local;
    std::map<std::string, std::shared_ptr<RemoteParticipant>> remotes;
    std::mutex cancelLock;
    bool cancelled = false;
    std::shared_ptr<Transport> joining;
};

//==============================================================================
/** The in-process room behind "hub://NAME": tests script participants, outcomes, kicks and frames,
    and read back what was joined, published and sent. Any thread. */
class VoiceRoomHub
{
public:
    static std::shared_ptr<VoiceRoomHub> named (const std::string& name);
    /** Forgets every hub (between tests). */
    static void resetAll();

    enum class JoinOutcome { join, refuse, hang, throwError };
    void setJoinOutcome (JoinOutcome outcome);
    void setLocalParticipantMissing (bool missing);
    void setPublishFails (const std::string& trackName, bool fails);
    void setCaptureStalled (bool stalled);
    void addRemote (const std::string& identity);
    void removeRemote (const std::string& identity);
    /** Drops every joined room (their connection state becomes 0). */
    void kick();
    /** Delivers a frame of that participant's track to every joined room that registered for it, on
        the calling thread. Returns the number of rooms that took it. */
    int sendFrame (const std::string& identity, const std::string& trackName, const AudioFrame& frame);

    struct Join
    {
        std::string url, token;
        RoomOptions options;
    };
    struct Publication
    {
        std::string trackName;
        TrackPublishOptions options;
    };
    std::vector<Join> joins() const;
    std::vector<Publication> publications() const;
    std::vector<AudioFrame> framesOn (const std::string& trackName) const;
    std::vector<AudioStreamOptions> subscriptions() const;
    std::vector<int> disconnectReasons() const;
    int roomsInside() const;
    bool isHanging() const;

    struct State;
    std::shared_ptr<State> state;
};

//==============================================================================
/** Echo cancellation, noise suppression, high-pass filter and gain control of 48 kHz mono frames of
    480 samples. One thread uses a module. */
class AudioProcessingModule
{
public:
    struct Options
    {
        uint8_t echoCancellation = 1, noiseSuppression = 1, highPassFilter = 1, gainControl = 0;
    };

    explicit AudioProcessingModule (const Options& options);
    ~AudioProcessingModule();

    /** The near end (microphone), changed in place. Throws std::runtime_error when the module refuses it. */
    void processStream (AudioFrame& frame);
    /** The far end (what the speakers play). Throws std::runtime_error when the module refuses it. */
    void processReverseStream (const AudioFrame& frame);

    /** The delay between a far-end frame and its echo that the module is told before every near-end
        frame; the module's delay-agnostic mode finds the actual one. */
    static constexpr int streamDelayMs = 0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qw::voiceroom

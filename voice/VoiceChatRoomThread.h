#pragma once

#include "platform/VoiceRoom.h"
#include "voice/VoiceChat.h"

#include <functional>
#include <mutex>
#include <string>

namespace qw
{

/** The thread that keeps the plug-in in the voice room: joins the latest target, publishes "voice"
    and "music", rejoins after a failure or a drop, and runs the frame processing every 5 ms. It is
    the only user of the voice room client (platform/VoiceRoom.h).

    Threads: the constructor, release and setTarget run on the message thread; begin, pass, end,
    open, close and process on the room thread (or on a test's thread when the engine was made with
    RoomStart::stepByHand); receiveVoice on the room client's callback thread.

    Ending. The engine ends the thread through release: it asks the thread to end, makes a join in
    progress give up (Room::cancelConnect) and waits, never killing the thread. A client that keeps
    the limits of platform/VoiceRoom.h lets the thread end within stopWaitMs. When the thread is
    still inside a call of the client after stopWaitMs, the client has broken its limits: the thread
    is left to end by itself in a holding place (DetachedThreads), counted by heldThreads. From then
    on it touches nothing of the engine: it returns from the client's call, destroys what it holds
    of the client, releases the library and ends; the receive callback no longer reaches the
    engine. So the host's message thread is never held by the client beyond stopWaitMs. */
class VoiceChat::RoomThread : public juce::Thread
{
public:
    RoomThread (VoiceChat& owner, RoomStart start);
    /** Only once the thread has ended, or was never started: release is the way to end it. */
    ~RoomThread() override;

    /** Message thread: ends the thread within stopWaitMs of the engine's clock and destroys it, or
        hands it to the holding place when the client holds it past that bound. */
    static void release (RoomThread* thread) noexcept;
    /** Room threads in the holding place that have not ended yet. Any thread. */
    static int heldThreads() noexcept { return held.load(); }

    /** Message thread: the room to be in; empty url for none. */
    void setTarget (const juce::String& url, const juce::String& token);

    void run() override;

    /** The loop's steps, which run() calls and a test may call by hand. */
    void begin();
    void pass();
    void end();

    /** Room thread: joins url with token and publishes; false when it failed. */
    bool open (const std::string& url, const std::string& token);
    /** Room thread: leaves the current room. */
    void close();
    /** Room thread: one pass of frame processing. */
    void process();
    /** Room library's callback thread: one frame of the artist's "voice" track. */
    void receiveVoice (const voiceroom::AudioFrame& frame);

    /** A streaming resampler to fixed-size frames. */
    struct Resampler
    {
        juce::LagrangeInterpolator interpolator;
        std::vector<float> input;
        std::vector<float> frame;

        /** Turns as much of input as possible into frames of frameSize at outRate. Rates outside
            8000..384000 drop the waiting input rather than loop. */
        void emitFrames (double inRate, double outRate, int frameSize, const std::function<void (std::vector<float>&)>& sink);
    };

    /** One 48 kHz frame of 480 floats to the room's 16-bit form. */
    static voiceroom::AudioFrame toAudioFrame (const std::vector<float>& frame);

    /** The longest release waits for the thread to end: a join's limit and a pass. */
    static constexpr int stopWaitMs = 4000;
    static constexpr int retryMs = 5000;
    static constexpr int earlyDropMs = 10000;
    static constexpr int failuresForDrop = 50;
    static constexpr float liveMusicGate = 0.0003f;
    static constexpr uint32_t liveMusicHoldMs = 1000;

    VoiceChat& owner;
    std::mutex targetLock;
    std::string targetUrl;
    std::string targetToken;
    std::unique_ptr<voiceroom::Room> room;
    std::shared_ptr<voiceroom::AudioSource> voiceSource;
    std::shared_ptr<voiceroom::AudioSource> musicSource;
    std::unique_ptr<voiceroom::AudioProcessingModule> apm;
    bool apmEchoCancellation = false;
    Resampler micResampler;
    Resampler referenceResampler;
    Resampler remoteVoiceResampler;
    Resampler liveMusicResampler;
    std::vector<float> voiceScratch;
    uint32_t lastLiveMusicMs = 0;
    bool liveMusicHeard = false;

    // The loop's own state (room thread).
    std::string appliedUrl, appliedToken;
    uint32_t failedAtMs = 0;
    uint32_t joinedAtMs = 0;
    bool libraryLoaded = false, begun = false, ended = false;
    int moduleFailuresInRow = 0, sendFailuresInRow = 0;

    /** Counted on the room thread, read by tests and the status: frames the library or the module
        refused, and passes that ended in an exception. */
    std::atomic<int> framesDropped { 0 };
    std::atomic<int> passFailures { 0 };

    /** Process-wide: the room threads that currently use the library, and the lock of that count
        and of the library's load, initialisation and shut-down. */
    static std::mutex libraryUsersLock;
    static int libraryUsers;

private:
    /** Thrown on the room thread when it returns from a call of the client after release gave up
        waiting for it: the thread unwinds without touching the engine. */
    struct Abandoned
    {
    };
    /** Room thread: one call of the client, during which release may abandon the thread. */
    template <typename Call>
    auto client (Call&& call) -> decltype (call());
    void leaveClient();
    /** Message thread: true when the thread is inside a call of the client; it is then abandoned. */
    bool abandon();
    void releaseLibrary();
    void cancelJoin();
    void dropOrFail (bool earlyCountsAsFailure);
    void markFailed();
    bool frameCall (int& inRow, const std::function<void()>& call);
    template <typename Sink>
    void drain (SampleFifo& queue, Resampler& into, double rate, Sink&& sink);

    // Guards the room being joined, so that release can make a hanging join give up.
    std::mutex joiningLock;
    voiceroom::Room* joining = nullptr;

    // Guards the two below: whether the room thread is inside a call of the client, and whether
    // release has abandoned it.
    std::mutex clientLock;
    int insideClient = 0;
    bool abandoned = false;

    // The receive callback reaches the engine only while the gate is open; release closes it when
    // it abandons the thread and waits for a call in progress.
    std::atomic<int> voiceCallsInside { 0 };
    std::atomic<bool> voiceGateClosed { false };

    static std::atomic<int> held;
};

} // namespace qw

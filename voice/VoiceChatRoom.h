#pragma once

#include "platform/VoiceRoom.h"
#include "voice/VoiceChat.h"

#include <functional>
#include <mutex>
#include <string>

namespace qw
{

/** The thread that keeps the plug-in in the voice room: joins the latest target, publishes "voice"
    and "music", rejoins after a failure or a drop, and runs the frame processing every 5 ms.

    Threads: the constructor, the destructor and setTarget run on the message thread; begin, pass,
    end, open, close and process on the room thread (or on a test's thread when the engine was made
    with RoomThread::stepByHand); receiveVoice on the room library's callback thread. */
class VoiceChat::Room : public juce::Thread
{
public:
    explicit Room (VoiceChat& owner, RoomThread roomThread);
    ~Room() override;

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

    /** Process-wide: the room threads that currently use the library. */
    static std::mutex libraryLock;
    static int libraryUsers;

private:
    void dropOrFail (bool earlyCountsAsFailure);
    void markFailed();
    bool frameCall (int& inRow, const std::function<void()>& call);
    template <typename Sink>
    void drain (SampleFifo& queue, Resampler& into, double rate, Sink&& sink);

    // Guards the room being joined, so that the destructor can make a hanging join give up.
    std::mutex joiningLock;
    voiceroom::Room* joining = nullptr;
};

} // namespace qw

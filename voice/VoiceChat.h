#pragma once

#include "platform/Clock.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qw
{

/** The voice-chat engine: the one object through which the plug-in uses voice chat.

    Threads: the audio thread calls pushMusic, readVoice and pushReference and stores talk and
    sendMusic; the talk microphone's device thread calls pushMic; the room thread (RoomThread, made
    last and ended first) drains the outgoing queues and writes state, remotePresent and
    lastMusicSentMs; the room library's callback thread fills remoteVoiceFifo; the message thread
    calls open, close and the constructor and destructor, and reads the state and the levels.
    Everything shared is an atomic or a single-producer single-consumer queue; the engine takes no
    lock, and nothing on the audio or microphone thread allocates, locks or waits. */
class VoiceChat
{
public:
    enum class State { idle = 0, connecting = 1, connected = 2, failed = 3 };

    /** Whether the constructor starts the room thread. Tests that step the room by hand leave it stopped. */
    enum class RoomStart { run, stepByHand };

    /** One mono sample queue: one writing thread, one reading thread. */
    class SampleFifo
    {
    public:
        static constexpr int capacity = 65536;
        // Zeroed here, on the constructing thread, so that no page of the ring is first touched
        // by the audio thread.
        SampleFifo() : buffer ((size_t) capacity, 0.0f) {}

        /** Writer thread: queues as many of the samples as fit; the rest are dropped. */
        int write (const float* samples, int n) noexcept;
        /** Writer thread: fill (dest, first, count) writes samples first to first + count - 1 of a
            block of n straight into the ring, in at most two contiguous runs; as many as fit are
            queued and the rest dropped. Returns the number queued. */
        template <typename Fill>
        int writeWith (int n, Fill&& fill) noexcept
        {
            if (n <= 0)
                return 0;
            int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
            fifo.prepareToWrite (n, start1, size1, start2, size2);
            if (size1 > 0)
                fill (buffer.data() + start1, 0, size1);
            if (size2 > 0)
                fill (buffer.data() + start2, size1, size2);
            fifo.finishedWrite (size1 + size2);
            return size1 + size2;
        }
        /** Reader thread: takes up to n waiting samples, oldest first. */
        int read (float* dest, int n) noexcept;
        /** Reader thread: drops up to n of the oldest samples. */
        int discard (int n) noexcept;
        int getNumReady() const noexcept { return fifo.getNumReady(); }

    private:
        juce::AbstractFifo fifo { capacity };
        std::vector<float> buffer;
    };

    class RoomThread;
    /** Ends the room thread within its bound (RoomThread::release). */
    struct RoomThreadRelease
    {
        void operator() (RoomThread* thread) const noexcept;
    };

    explicit VoiceChat (juce::String remoteIdentity, Clock& clock = systemClock(), RoomStart roomStart = RoomStart::run);
    ~VoiceChat();

    /** Message thread: the room to be in; joined later on the room thread. */
    void open (const juce::String& url, const juce::String& token);
    /** Message thread: leave the room at the room thread's next pass. */
    void close();

    /** Talk-microphone device thread: queues one block; returns the number queued. */
    int pushMic (const float* samples, int numSamples, double sampleRate) noexcept;
    /** Audio thread: the mono mix of the block's final output, as the echo reference. */
    void pushReference (const float* const* channels, int numChannels, int numSamples, double sampleRate) noexcept;
    /** Audio thread, only while the transport is stopped: the mono mix of the DAW's signal. */
    void pushMusic (const float* const* channels, int numChannels, int numSamples, double sampleRate) noexcept;
    /** Audio thread: adds the artist's voice into every channel of the block. */
    void readVoice (float* const* channels, int numChannels, int numSamples, double sampleRate, float gain) noexcept;

    /** Message thread. */
    void setEchoCancellation (bool on) noexcept { echoCancellation = on; }
    State getState() const noexcept { return (State) state.load(); }

    static constexpr int blockSize = 4096;

    std::atomic<bool> talk { false };
    std::atomic<bool> sendMusic { false };
    const juce::String remoteIdentity;
    std::atomic<int> state { (int) State::idle };
    std::atomic<bool> remotePresent { false };
    std::atomic<bool> echoCancellation { true };
    std::atomic<float> micLevel { 0.0f };
    std::atomic<float> remoteVoiceLevel { 0.0f };
    std::atomic<double> micRate { 48000.0 };
    std::atomic<double> referenceRate { 48000.0 };
    std::atomic<double> outputRate { 48000.0 };
    SampleFifo micFifo;
    SampleFifo referenceFifo;
    SampleFifo remoteVoiceFifo;
    bool voicePrimed = false;
    std::array<float, blockSize> voicePlayBuffer {};
    SampleFifo liveMusicFifo;
    std::atomic<double> musicRate { 48000.0 };
    std::atomic<uint32_t> lastMusicSentMs { 0 };
    Clock& clock;

    /** Made last: it starts the room thread, which uses every member above at once. */
    std::unique_ptr<RoomThread, RoomThreadRelease> roomThread;

private:
    void pushMix (const float* const* channels, int numChannels, int numSamples, double sampleRate,
                  std::atomic<double>& rate, SampleFifo& queue) noexcept;
};

} // namespace qw

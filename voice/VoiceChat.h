#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace qw
{

/** The voice-chat engine. Placeholder until voice chat lands: takes nothing, adds nothing. */
class VoiceChat
{
public:
    enum class State { idle = 0, connecting = 1, connected = 2, failed = 3 };

    explicit VoiceChat (juce::String remoteIdentityIn) : remoteIdentity (std::move (remoteIdentityIn)) {}

    /** Audio thread. */
    void pushMusic (const float* const* channels, int numChannels, int numSamples, double rate) noexcept
    {
        juce::ignoreUnused (channels, numChannels, numSamples, rate);
    }
    void readVoice (float* const* channels, int numChannels, int numSamples, double rate, float gain) noexcept
    {
        juce::ignoreUnused (channels, numChannels, numSamples, rate, gain);
    }
    void pushReference (const float* const* channels, int numChannels, int numSamples, double rate) noexcept
    {
        juce::ignoreUnused (channels, numChannels, numSamples, rate);
    }

    /** Message thread. */
    void setEchoCancellation (bool on) noexcept { echoCancellation = on; }
    void open (const juce::String& url, const juce::String& token) { juce::ignoreUnused (url, token); }
    void close() {}
    State getState() const noexcept { return (State) state.load(); }

    std::atomic<bool> sendMusic { false };
    std::atomic<bool> talk { false };
    std::atomic<bool> echoCancellation { true };
    std::atomic<int> state { 0 };
    /** Written by the room thread, read by the status snapshot. */
    std::atomic<bool> remotePresent { false };
    /** Peaks since the status snapshot last took them (it exchanges each with 0). */
    std::atomic<float> micLevel { 0.0f };
    std::atomic<float> remoteVoiceLevel { 0.0f };
    /** Millisecond counter of the last live-music frame handed to the room. */
    std::atomic<uint32_t> lastMusicSentMs { 0 };

private:
    juce::String remoteIdentity;
};

} // namespace qw

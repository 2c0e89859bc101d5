// The talk microphone on a real audio server: tools/pulse-talk-mic.sh starts a private PulseAudio
// whose default source is the monitor of a null sink that a 440 Hz tone plays into, and sets
// QW_PULSE_TEST. The plug-in opens the microphone through JUCE's ALSA device type; a peer in the
// loopback TCP voice room listens to the producer's voice track while the host runs its blocks.
#include "platform/VoiceRoom.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/fakes/FakeVoiceRoomServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace
{
using Access = ProducerProcessorTestAccess;
using namespace qw::voiceroom;

constexpr double toneHz = 440.0, roomRate = 48000.0;

/** What the peer hears of the producer's "voice" track. Written on the room's receive thread. */
struct Heard
{
    std::mutex lock;
    std::vector<float> samples;

    std::vector<float> take()
    {
        std::lock_guard<std::mutex> g (lock);
        return std::exchange (samples, {});
    }
};

/** Share of the signal's power that a band-pass around `hz` (about 90 Hz wide) lets through: near 1
    for the tone, near 0 for another one or for noise. */
double powerShareNear (const std::vector<float>& x, double hz)
{
    juce::IIRFilter band;
    band.setCoefficients (juce::IIRCoefficients::makeBandPass (roomRate, hz, 5.0));
    double total = 0.0, passed = 0.0;
    for (float v : x)
    {
        const double out = band.processSingleSampleRaw (v);
        total += (double) v * v;
        passed += out * out;
    }
    return total > 0.0 ? passed / total : 0.0;
}

double rmsOf (const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    return x.empty() ? 0.0 : std::sqrt (sum / (double) x.size());
}

float peakOf (const std::vector<float>& x)
{
    float peak = 0.0f;
    for (float v : x)
        peak = std::max (peak, std::abs (v));
    return peak;
}

/** The capture devices of the hardware, as the kernel lists them (none in a container). */
int hardwareCaptureDevices()
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/asound/pcm").loadFileAsString());
    int n = 0;
    for (const auto& line : lines)
        n += line.contains (": capture ") ? 1 : 0;
    return n;
}

TEST (TalkMicPulse, TheMicrophonesOfferedAreTheSoundServersInputAndTheHardware)
{
    if (std::getenv ("QW_PULSE_TEST") == nullptr)
        GTEST_SKIP() << "needs the PulseAudio stage of tools/test.sh";
    qw::ManualClock clock;
    ProducerProcessor processor (clock);
    Access::takeOverTimer (processor);
    Access::scanTalkMics (processor, true);
    const auto names = Access::talkMicNames (processor);
    std::cout << "offered: " << names.joinIntoString (" | ") << "\n";
    ASSERT_FALSE (names.isEmpty());
    EXPECT_EQ (names[0], "PulseAudio Sound Server") << "the sound server's input, first, as the default";
    EXPECT_EQ (names.size(), 1 + hardwareCaptureDevices()) << names.joinIntoString (" | ");
    // The sound system's plug-ins, which it lists as devices too.
    for (const char* plugin : { "Plugin for channel upmix (4,6,8)", "Plugin for channel downmix (stereo) with a simple spacialization",
                                "Rate Converter Plugin Using Libav/FFmpeg Library", "Rate Converter Plugin Using Samplerate Library",
                                "Rate Converter Plugin Using Speex Resampler", "JACK Audio Connection Kit", "Open Sound System",
                                "Plugin using Speex DSP (resample, agc, denoise, echo, dereverb)",
                                "Playback/recording through the PulseAudio sound server" })
        EXPECT_FALSE (names.contains (plugin)) << plugin;
}

TEST (TalkMicPulse, ThePeerHearsTheToneWhileTalkIsHeldAndNothingOnceItIsReleased)
{
    if (std::getenv ("QW_PULSE_TEST") == nullptr)
        GTEST_SKIP() << "needs the PulseAudio stage of tools/test.sh";

    qw::test::FakeVoiceRoomServer server ({ { "producer", "producer" }, { "artist", "artist" } });
    qw::ManualClock clock;
    ProducerProcessor processor (clock);
    Access::takeOverTimer (processor);
    processor.getSettings().setValue ("talkMic", "PulseAudio Sound Server"); // ALSA's "pulse" device

    Heard heard;
    Room artist;
    artist.setOnAudioFrameCallback ("producer", "voice", [&heard] (const AudioFrame& f) {
        std::lock_guard<std::mutex> g (heard.lock);
        for (auto s : f.data())
            heard.samples.push_back ((float) s / 32768.0f);
    }, {});
    ASSERT_TRUE (artist.connect (server.url(), "artist", {}));

    // The relay offers the room; voice chat joins it as the producer.
    Access::relayVoice (processor, juce::String (server.url()));
    auto& voice = Access::voice (processor);
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return voice.getState() == qw::VoiceChat::State::connected; }, 10000));

    // The once-a-second pass opens the microphone now that voice chat is connected.
    Access::tick (processor, clock, 10);
    auto* device = Access::talkMicDevice (processor);
    ASSERT_NE (device, nullptr) << "the talk microphone did not open; inputs: "
                                << Access::talkMicNames (processor).joinIntoString (", ");
    EXPECT_EQ (device->getName(), "PulseAudio Sound Server");
    EXPECT_TRUE (Access::talkMicRunning (processor));

    // The host runs 10 ms blocks of silence in real time; talk is held the way the editor holds it.
    processor.prepareToPlay (48000.0, 480);
    juce::AudioBuffer<float> block (2, 480);
    juce::MidiBuffer midi;
    const auto play = [&] (int ms) {
        for (int t = 0; t < ms; t += 10)
        {
            block.clear();
            processor.processBlock (block, midi);
            qw::test::pumpFor (10);
        }
    };

    processor.setTalkHeld (true);
    play (1000);
    heard.take(); // the devices, the engine and the room settle
    play (2000);
    const auto talking = heard.take();
    const double share = powerShareNear (talking, toneHz), offShare = powerShareNear (talking, 1000.0);
    std::cout << "talking: " << talking.size() << " samples, rms " << rmsOf (talking) << ", share at 440 Hz "
              << share << ", at 1000 Hz " << offShare << "\n";
    ASSERT_GE (talking.size(), 48000u) << "the peer received too little of the producer's voice";
    EXPECT_GT (rmsOf (talking), 0.01);
    EXPECT_GT (share, 0.5) << "what arrived is not the tone";
    EXPECT_LT (offShare, 0.1);

    processor.setTalkHeld (false);
    play (500); // frames already on their way
    heard.take();
    play (1500);
    const auto released = heard.take();
    std::cout << "released: " << released.size() << " samples, peak " << peakOf (released) << "\n";
    EXPECT_LT (peakOf (released), 0.001f) << released.size() << " samples heard with talk released";
    EXPECT_GT (voice.micLevel.load(), 0.01f); // the microphone still runs: only the sending stopped

    processor.releaseResources();
    Access::closeTalkMic (processor);
    processor.getSettings().removeValue ("talkMic");
    artist.disconnect (1);
}

} // namespace

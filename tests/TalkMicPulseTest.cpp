#include "platform/VoiceRoom.h"
#include "tests/ProcessorTestAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace
{
using Access = ProducerProcessorTestAccess;

double levelDb (const std::vector<qw::voiceroom::AudioFrame>& frames, size_t from)
{
    double sum = 0.0;
    size_t n = 0;
    for (size_t k = from; k < frames.size(); ++k)
        for (auto s : frames[k].data())
        {
            sum += ((double) s / 32768.0) * ((double) s / 32768.0);
            ++n;
        }
    return n > 0 ? 10.0 * std::log10 (std::max (sum / (double) n, 1.0e-12)) : -120.0;
}

bool waitUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        qw::test::pumpFor (10);
    }
    return true;
}

// A real PulseAudio (tools/pulse-talk-mic.sh starts it) whose default source is the monitor of a null
// sink into which a known tone plays; the talk microphone opens it through ALSA's "pulse" device.
TEST (TalkMicPulse, TheToneFromTheMicrophoneReachesTheRoomOnlyWhileTalking)
{
    if (std::getenv ("QW_PULSE_TEST") == nullptr)
        GTEST_SKIP() << "needs the PulseAudio stage of tools/test.sh";
    auto hub = qw::voiceroom::VoiceRoomHub::named ("pulse");
    ProducerProcessor processor;
    Access::takeOverTimer (processor);
    processor.getSettings().setValue ("talkMic", "PulseAudio Sound Server"); // ALSA's "pulse" device
    Access::relayVoice (processor, "hub://pulse");
    auto& voice = Access::voice (processor);
    ASSERT_TRUE (waitUntil ([&] { return voice.getState() == qw::VoiceChat::State::connected; }, 5000));

    Access::scanTalkMics (processor, true);
    std::cout << "talk microphones: " << Access::talkMicNames (processor).joinIntoString (", ") << "\n";
    Access::openTalkMic (processor);
    ASSERT_TRUE (Access::talkMicRunning (processor));
    std::cout << "open: " << Access::talkMicDevice (processor)->getName() << " at " << Access::talkMicRate (processor) << " Hz\n";

    voice.talk = true;
    ASSERT_TRUE (waitUntil ([&] { return hub->framesOn ("voice").size() >= 150; }, 10000));
    const auto talking = hub->framesOn ("voice");
    const double level = levelDb (talking, 50);
    std::cout << "voice while talking: " << talking.size() << " frames, " << level << " dBFS\n";
    EXPECT_EQ (Access::talkMicDevice (processor)->getName(), "PulseAudio Sound Server");
    EXPECT_GT (level, -40.0); // silence through the same path stays below -60

    voice.talk = false;
    qw::test::pumpFor (100); // frames already on their way
    const auto released = hub->framesOn ("voice").size();
    qw::test::pumpFor (1000);
    EXPECT_EQ (hub->framesOn ("voice").size(), released);
    EXPECT_GT (voice.micLevel.load(), 0.01f); // the microphone still runs: only the sending stopped

    Access::closeTalkMic (processor);
    processor.getSettings().removeValue ("talkMic");
    qw::voiceroom::VoiceRoomHub::resetAll();
}
} // namespace

/*
 * Follows audio frames through the voice room thread: cut to 480 samples at 48 kHz, converted to
 * 16 bit, checked and mixed on arrival, gated for live music and cleared of echo. The resampler
 * and conversion tests call their functions alone. The music tests push blocks, step the thread by
 * hand once per block and count the frames that reached a room hub in this process. Hubs are found
 * by name, so each run takes a name of its own and the hubs are cleared afterwards.
 */
#include "EchoScene.h"

#include <gtest/gtest.h>

namespace
{
using qw::VoiceChat;
using qw::voiceroom::AudioFrame;
using qw::test::VoiceRoomHub;
using Resampler = VoiceChat::RoomThread::Resampler;

std::vector<float> sine (int n, double rate, double hz, float amplitude)
{
    std::vector<float> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = amplitude * (float) std::sin (2.0 * M_PI * hz * i / rate);
    return v;
}

/** Rising zero crossings per second: the frequency of a clean tone. */
double frequencyOf (const std::vector<float>& v, double rate)
{
    // A clean tone passes from below zero to zero or above once per cycle, so the count divided by
    // the length in seconds is its frequency. An offset or noise around zero would spoil it.
    int crossings = 0;
    for (size_t i = 1; i < v.size(); ++i)
        crossings += (v[i - 1] < 0.0f && v[i] >= 0.0f) ? 1 : 0;
    return crossings * rate / (double) v.size();
}

TEST (VoiceResampler, CutsAnyRateIntoSeamlessTenMillisecondFramesAt48k)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        Resampler r;
        const auto tone = sine ((int) rate, rate, 1000.0, 0.5f);
        std::vector<float> out;
        int frames = 0;
        // In uneven pieces, as the queues deliver them.
        for (size_t at = 0; at < tone.size(); at += 777)
        {
            r.input.insert (r.input.end(), tone.begin() + (std::ptrdiff_t) at,
                            tone.begin() + (std::ptrdiff_t) std::min (tone.size(), at + 777));
            r.emitFrames (rate, 48000.0, 480, [&] (std::vector<float>& f) {
                ASSERT_EQ (f.size(), 480u);
                out.insert (out.end(), f.begin(), f.end());
                ++frames;
            });
        }
        EXPECT_GE (frames, 99); // one second, less the interpolator's look-ahead
        EXPECT_LE (frames, 100);
        EXPECT_NEAR (frequencyOf (out, 48000.0), 1000.0, 15.0);
        // No seam between frames: neighbouring samples of a 1 kHz tone at 0.5 differ by at most ~0.066.
        for (size_t i = 16; i < out.size(); ++i)
            ASSERT_LT (std::abs (out[i] - out[i - 1]), 0.07f) << "at " << i;
    }
}

TEST (VoiceResampler, AnUnusableRateDropsTheInputInsteadOfLooping)
{
    for (double in : { 0.0, -1.0, 7999.0, 384001.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN() })
    {
        Resampler r;
        r.input.assign (5000, 0.1f);
        int frames = 0;
        r.emitFrames (in, 48000.0, 480, [&] (std::vector<float>&) { ++frames; });
        r.emitFrames (48000.0, in, 64, [&] (std::vector<float>&) { ++frames; });
        EXPECT_EQ (frames, 0) << in;
        // Samples that cannot be converted are thrown away; kept, they would pile up with each
        // call.
        EXPECT_TRUE (r.input.empty()) << in;
    }
}

TEST (VoiceFrames, FloatToSixteenBitScalesBy32767AndSaturates)
{
    struct Case
    {
        float in;
        int16_t out;
    };
    // The product is cut towards zero, not rounded: 0.5 * 32767 = 16383.5 gives 16383. Saturation
    // reaches the ends of the 16-bit range, so -2 gives -32768 although -1 gives -32767. NaN gives
    // 0.
    const Case cases[] = { { 0.0f, 0 },        { 1.0f, 32767 },   { -1.0f, -32767 }, { 0.5f, 16383 },
                           { -0.5f, -16383 }, { 2.0f, 32767 },   { -2.0f, -32768 }, { 1.0e-5f, 0 },
                           { std::numeric_limits<float>::quiet_NaN(), 0 } };
    std::vector<float> frame (480, 0.0f);
    for (size_t i = 0; i < std::size (cases); ++i)
        frame[i] = cases[i].in;
    const auto out = VoiceChat::RoomThread::toAudioFrame (frame);
    EXPECT_EQ (out.sampleRate(), 48000);
    EXPECT_EQ (out.numChannels(), 1);
    EXPECT_EQ (out.samplesPerChannel(), 480);
    for (size_t i = 0; i < std::size (cases); ++i)
        EXPECT_EQ (out.data()[i], cases[i].out) << cases[i].in;
}

struct ReceiveTest : ::testing::Test
{
    qw::ManualClock clock;
    VoiceChat voice { "artist", clock, VoiceChat::RoomStart::stepByHand };
};

TEST_F (ReceiveTest, MalformedFramesAreDroppedWholeAndNothingIsQueued)
{
    struct Case
    {
        const char* what;
        int rate, channels, perChannel;
        size_t dataSize;
    };
    // Several limits are tested one step outside: a tenth of a second at 48 kHz is 4800 samples,
    // so 4801 fails, and two channels of 480 need 960 values, so 959 fails.
    const Case cases[] = {
        { "rate below 8000", 7999, 1, 480, 480 },         { "rate above 384000", 384001, 1, 480, 480 },
        { "rate 0", 0, 1, 480, 480 },                     { "negative rate", -48000, 1, 480, 480 },
        { "no channels", 48000, 0, 480, 0 },              { "nine channels", 48000, 9, 480, 9 * 480 },
        { "no samples", 48000, 1, 0, 0 },                 { "negative samples", 48000, 1, -480, 0 },
        { "over a tenth of a second", 48000, 1, 4801, 4801 }, { "data too short", 48000, 2, 480, 959 },
        { "data too long", 48000, 1, 480, 481 },
    };
    for (const auto& c : cases)
    {
        const int before = voice.roomThread->framesDropped.load();
        voice.roomThread->receiveVoice (AudioFrame (std::vector<int16_t> (c.dataSize, 1000), c.rate, c.channels, c.perChannel));
        EXPECT_EQ (voice.roomThread->framesDropped.load(), before + 1) << c.what;
        // A rejected frame must leave no part behind, or the next good one would be joined to it.
        EXPECT_TRUE (voice.roomThread->remoteVoiceResampler.input.empty()) << c.what;
        EXPECT_EQ (voice.remoteVoiceFifo.getNumReady(), 0) << c.what;
    }
}

TEST_F (ReceiveTest, ChannelsAreAveragedAndResampledToTheHostRate)
{
    voice.outputRate = 44100.0;
    // Stereo: left 16384, right 0: the mono mix is 0.25 at every sample.
    std::vector<int16_t> stereo (2 * 480);
    for (size_t i = 0; i < stereo.size(); i += 2)
        stereo[i] = 16384;
    for (int k = 0; k < 100; ++k)
        voice.roomThread->receiveVoice (AudioFrame (stereo, 48000, 2, 480));
    const int queued = voice.remoteVoiceFifo.getNumReady();
    EXPECT_NEAR (queued, 44100, 200); // one second at the host's rate
    // The resampler hands on chunks of 64 and keeps the rest: 44100 samples would make 689 chunks,
    // 44096 samples, with 4 waiting.
    EXPECT_EQ (queued % 64, 0);
    std::vector<float> out ((size_t) queued);
    voice.remoteVoiceFifo.read (out.data(), queued);
    EXPECT_NEAR (out[(size_t) queued / 2], 0.25f, 1.0e-4f);
}

struct MusicTest : ::testing::Test
{
    MusicTest()
    {
        voice.roomThread->begin();
        voice.open ("hub://music-" + std::string (::testing::UnitTest::GetInstance()->current_test_info()->name()), "t");
        // The order counts: this pass lets the room thread act on the open before a test pushes
        // music.
        voice.roomThread->pass();
        voice.sendMusic = true;
    }
    ~MusicTest() override { VoiceRoomHub::resetAll(); }

    /** Pushes ms of live music at `rate` in 10 ms blocks, one pass per block. */
    void play (int ms, float level, double rate = 48000.0)
    {
        const int block = (int) (rate / 100);
        std::vector<float> tone ((size_t) block);
        for (int t = 0; t < ms; t += 10)
        {
            // played runs on across calls, so the tone has no phase jump between blocks or when
            // the level changes.
            for (auto& s : tone)
                s = level * (float) std::sin (2.0 * M_PI * 440.0 * (double) (played++) / rate);
            const float* channels[] = { tone.data() };
            voice.pushMusic (channels, 1, block, rate);
            voice.roomThread->pass();
            clock.advance (10.0);
        }
    }
    size_t sent() { return hub()->framesOn ("music").size(); }
    std::shared_ptr<VoiceRoomHub> hub()
    {
        return VoiceRoomHub::named ("music-" + std::string (::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }

    qw::ManualClock clock;
    VoiceChat voice { "artist", clock, VoiceChat::RoomStart::stepByHand };
    int64_t played = 0;
};

TEST_F (MusicTest, TheGateSendsFromTheFirstLoudFrameUntilASecondAfterTheLast)
{
    play (500, 0.0002f); // below the gate: nothing yet
    EXPECT_EQ (sent(), 0u);
    play (200, 0.5f);
    const auto loud = sent();
    EXPECT_GE (loud, 19u);
    // Silence, yet sent: 990 ms is within the one-second hold, so at least 97 of its 99 frames
    // must arrive. The 500 ms after it may add two at most, since the hold ends there.
    play (990, 0.0f); // quiet frames of the hold time still go
    EXPECT_GE (sent() - loud, 97u);
    const auto held = sent();
    play (500, 0.0f);
    EXPECT_LE (sent() - held, 2u);
    EXPECT_NE (voice.lastMusicSentMs.load(), 0u);

    voice.sendMusic = false; // the transport runs: nothing goes, however loud
    const auto before = sent();
    play (200, 0.5f);
    EXPECT_EQ (sent(), before);
}

TEST_F (MusicTest, LiveMusicAtAnyHostRateGoesOutAsTenMillisecondFramesAt48k)
{
    for (double rate : { 44100.0, 96000.0 })
    {
        const auto before = sent();
        play (1000, 0.5f, rate);
        const auto frames = hub()->framesOn ("music");
        EXPECT_NEAR ((double) (frames.size() - before), 100.0, 2.0) << rate;
        std::vector<float> out;
        // The first 5 frames, 50 ms, are skipped so that the change of host rate does not disturb
        // the measured tone.
        for (size_t k = before + 5; k < frames.size(); ++k)
        {
            ASSERT_EQ (frames[k].samplesPerChannel(), 480);
            ASSERT_EQ (frames[k].sampleRate(), 48000);
            for (auto s : frames[k].data())
                out.push_back ((float) s / 32768.0f);
        }
        EXPECT_NEAR (frequencyOf (out, 48000.0), 440.0, 10.0) << rate;
    }
}

//==============================================================================
TEST (VoiceEchoCancellation, RemovesTheEchoAndKeepsTheNearTalker)
{
    // The module is told no stream delay. Its extended filter covers echoes of about 10 to 150 ms at
    // once; its delay-agnostic correction, which starts after 15 s of frames, finds longer ones. An
    // echo with no delay at all (never the case behind a device's buffers) is only partly covered.
    struct Case
    {
        int delayMs;
        double seconds, measuredFromSeconds, atLeastDb;
    };
    for (const auto [delayMs, seconds, measuredFrom, atLeastDb] :
         { Case { 0, 8.0, 4.0, 10.0 }, Case { 40, 8.0, 4.0, 30.0 }, Case { 120, 8.0, 4.0, 30.0 }, Case { 240, 24.0, 18.0, 30.0 } })
    {
        SCOPED_TRACE (testing::Message() << delayMs << " ms echo");
        const qw::test::EchoScene scene (seconds, delayMs, false);
        const auto on = qw::test::runThroughEngine (scene, true, "echo-on-" + std::to_string (delayMs));
        // The same scene without cancelling is the yardstick, so the figure shows what the
        // canceller removed and not what the path itself weakens.
        const auto off = qw::test::runThroughEngine (scene, false, "echo-off-" + std::to_string (delayMs));
        // After the canceller has converged: echo return loss enhancement over the bare path.
        const size_t from = (size_t) (measuredFrom * 48000), to = std::min (on.size(), off.size());
        // 30 dB means the echo's power fell to a thousandth.
        const double erle = qw::test::decibels (qw::test::EchoScene::power (off, from, to)
                                                / qw::test::EchoScene::power (on, from, to));
        EXPECT_GT (erle, atLeastDb);
    }

    const qw::test::EchoScene doubleTalk (8.0, 40, true);
    const auto out = qw::test::runThroughEngine (doubleTalk, true, "double-talk");
    // Here the near talker speaks too, so the output is compared with that speech alone: above -10
    // dB means more than a tenth of its power came through. Removing the whole signal would pass
    // the echo check above but fail this one.
    const size_t from = 5 * 48000, to = std::min<size_t> (out.size(), 8 * 48000);
    const double kept = qw::test::decibels (qw::test::EchoScene::power (out, from, to)
                                            / qw::test::EchoScene::power (doubleTalk.nearEnd, from, to));
    EXPECT_GT (kept, -10.0);
    VoiceRoomHub::resetAll();
}

} // namespace

/*
 * Runs the processor's talk microphone against fake JUCE devices, so that opening, switching,
 * failing, unplugging and rescanning need no audio hardware. A test edits the shared bench; the
 * device type and its devices read it, and a device writes back that it runs and which callback it
 * feeds. A block given to that callback ends in the microphone queue of an engine whose room is
 * stepped by hand, so the growth of the queue tells what arrived. A manual clock makes the
 * five-second waits exact.
 */
#include "tests/ProcessorTestAccess.h"

#include <gtest/gtest.h>

namespace
{
using Access = ProducerProcessorTestAccess;

/** What the tests' input devices do: which names exist (plugged in), which the device type lists (as
    of its last scan), which cannot be opened, their rate; and the device that runs, so a test can
    deliver a block on it or stop it. Message thread only. */
struct MicBench
{
    juce::StringArray names { "Desk Mic", "Headset", "Busy Mic" };
    juce::StringArray listed;
    juce::StringArray busy { "Busy Mic" };
    double rate = 48000.0;
    int scans = 0;
    // Not owned. The device clears it in stop(), which its destructor reaches through close(), so
    // it does not outlive the device.
    juce::AudioIODevice* running = nullptr;
    juce::AudioIODeviceCallback* callback = nullptr;
};

class BenchDevice final : public juce::AudioIODevice
{
public:
    BenchDevice (const juce::String& name, MicBench& b) : juce::AudioIODevice (name, "Bench"), bench (b) {}
    ~BenchDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return { "In 1", "In 2" }; }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 480 }; }
    int getDefaultBufferSize() override { return 480; }
    // A non-empty string is how JUCE reports a failed open. The busy list is read at each open, so
    // clearing it lets the next attempt succeed. The requested rate and buffer size are ignored.
    juce::String open (const juce::BigInteger& ins, const juce::BigInteger&, double, int) override
    {
        if (bench.busy.contains (getName()))
            return "the device is busy";
        inputs = ins;
        isOpenNow = true;
        return {};
    }
    void close() override
    {
        stop();
        isOpenNow = false;
    }
    bool isOpen() override { return isOpenNow; }
    void start (juce::AudioIODeviceCallback* cb) override
    {
        if (cb == nullptr)
            return;
        // The callback hears of the start before the bench publishes it, so no test can deliver a
        // block to a callback that has not been prepared.
        cb->audioDeviceAboutToStart (this);
        bench.running = this;
        bench.callback = cb;
    }
    void stop() override
    {
        // Makes a second stop() do nothing, as when close() follows a stop, and keeps an old
        // device that is destroyed late from clearing the entry of the one that replaced it.
        if (bench.running != this)
            return;
        if (auto* cb = std::exchange (bench.callback, nullptr))
            cb->audioDeviceStopped();
        bench.running = nullptr;
    }
    bool isPlaying() override { return bench.running == this; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 480; }
    double getCurrentSampleRate() override { return bench.rate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return inputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    MicBench& bench;
    juce::BigInteger inputs;
    bool isOpenNow = false;
};

class BenchType final : public juce::AudioIODeviceType
{
public:
    explicit BenchType (MicBench& b) : juce::AudioIODeviceType ("Bench"), bench (b) {}
    void scanForDevices() override
    {
        ++bench.scans;
        // The list changes here and nowhere else: a name added to or removed from the bench stays
        // unseen until the next scan.
        bench.listed = bench.names;
    }
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? bench.listed : juce::StringArray();
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* d, bool asInput) const override
    {
        return d != nullptr && asInput ? bench.listed.indexOf (d->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String& inputName) override
    {
        // Looks at what is plugged in now, not at the last scan, so a listed device that has gone
        // yields null. The caller owns the result.
        return bench.names.contains (inputName) ? new BenchDevice (inputName, bench) : nullptr;
    }

private:
    MicBench& bench;
};

struct TalkMicTest : ::testing::Test
{
    TalkMicTest()
    {
        Access::takeOverTimer (processor);
        Access::feedTalkMicTo (processor, voice);
        Access::useTalkMicDevices (processor, [this] { return std::make_unique<BenchType> (bench); });
        // Cleared before and after each test, so that a choice saved by one cannot pick the device
        // in another.
        processor.getSettings().removeValue ("talkMic");
    }
    ~TalkMicTest() override { processor.getSettings().removeValue ("talkMic"); }

    /** The running device stops by itself, as one that is unplugged does. */
    void stopRunning()
    {
        if (bench.running != nullptr)
            bench.running->stop();
    }

    juce::String runningName() { return bench.running != nullptr ? bench.running->getName() : juce::String ("(none)"); }

    /** Delivers one stereo block on the running device; returns the samples the engine queued. */
    int deliver (float value)
    {
        if (bench.callback == nullptr)
            return 0;
        // Nothing here empties the queue, so the result is a difference. The long table delivers
        // 11 blocks, at most 5280 samples, well below the queue's size.
        const int before = voice.micFifo.getNumReady();
        // The right channel carries -1 to expose a wrong pick: with 0.5 on the left, a mix of both
        // would peak at 0.25 and the right alone at 1.
        std::vector<float> left (480, value), right (480, -1.0f);
        const float* ins[] = { left.data(), right.data() };
        bench.callback->audioDeviceIOCallbackWithContext (ins, 2, nullptr, 0, 480, {});
        return voice.micFifo.getNumReady() - before;
    }

    MicBench bench;
    qw::ManualClock clock;
    // The engine the microphone feeds, with no room thread draining its queue behind the test.
    qw::VoiceChat voice { "artist", clock, qw::VoiceChat::RoomStart::stepByHand };
    // Declared last, so it is destroyed first, while the engine, clock and bench that it and its
    // devices use still exist.
    ProducerProcessor processor { clock };
};

TEST_F (TalkMicTest, OpensClosesSwitchesFailsAndRetries)
{
    struct Step
    {
        const char* what;
        std::function<void()> action;
        const char* running; // the device that runs afterwards
        bool pushes;         // a block on it reaches the engine
    };
    // The steps run in order on one processor, each from the state the last one left. After the
    // busy device fails, opens follow at 4999, 5000 and 10000 ms, the last with the busy list
    // empty. After a device stops by itself, an open at once gets none although the device could
    // open, and one 5000 ms later succeeds.
    const std::vector<Step> steps {
        { "opens the default input", [&] { Access::openTalkMic (processor); }, "Desk Mic", true },
        { "opening again changes nothing", [&] { Access::openTalkMic (processor); }, "Desk Mic", true },
        { "switches while open", [&] { Access::setTalkMic (processor, "Headset"); }, "Headset", true },
        { "the same device again", [&] { Access::setTalkMic (processor, "Headset"); }, "Headset", true },
        { "closes", [&] { Access::closeTalkMic (processor); }, "(none)", false },
        { "a choice while closed is only saved", [&] { Access::setTalkMic (processor, "Desk Mic"); }, "(none)", false },
        { "opens the saved choice", [&] { Access::openTalkMic (processor); }, "Desk Mic", true },
        { "a busy device fails", [&] { Access::setTalkMic (processor, "Busy Mic"); }, "(none)", false },
        { "no retry within 5 s", [&] { clock.advance (4999.0); Access::openTalkMic (processor); }, "(none)", false },
        { "retried after 5 s, still busy", [&] { clock.advance (1.0); Access::openTalkMic (processor); }, "(none)", false },
        { "retried when free", [&] { bench.busy.clear(); clock.advance (5000.0); Access::openTalkMic (processor); }, "Busy Mic", true },
        { "an empty choice takes the default input", [&] { Access::setTalkMic (processor, ""); }, "Desk Mic", true },
        { "a device that stops is let go at once", [&] { stopRunning(); Access::openTalkMic (processor); }, "(none)", false },
        { "and retried after 5 s", [&] { clock.advance (5000.0); Access::openTalkMic (processor); }, "Desk Mic", true },
        { "the chosen device is unplugged: the retry finds it gone and takes the default",
          [&] {
              Access::setTalkMic (processor, "Headset");
              bench.names.removeString ("Headset");
              stopRunning();
              clock.advance (5000.0);
              Access::openTalkMic (processor);
          },
          "Desk Mic", true },
        { "every device unplugged", [&] { bench.names.clear(); stopRunning(); clock.advance (5000.0); Access::openTalkMic (processor); }, "(none)", false },
        { "a new device is plugged in: the retry finds it", [&] { bench.names = { "USB Mic" }; clock.advance (5000.0); Access::openTalkMic (processor); }, "USB Mic", true },
        { "the chosen one is back: switches to it at the next retry",
          [&] { bench.names.add ("Headset"); stopRunning(); clock.advance (5000.0); Access::openTalkMic (processor); }, "Headset", true },
        { "closes again", [&] { Access::closeTalkMic (processor); }, "(none)", false },
    };
    for (const auto& step : steps)
    {
        step.action();
        EXPECT_EQ (runningName(), juce::String (step.running)) << step.what;
        EXPECT_EQ (Access::talkMicRunning (processor), step.pushes) << step.what;
        // The status reads the held device: one is held exactly while it runs.
        EXPECT_EQ (Access::talkMicDevice (processor) != nullptr, step.pushes) << step.what;
        EXPECT_EQ (deliver (0.5f), step.pushes ? 480 : 0) << step.what;
    }
    // Saved several steps earlier: falling back to Desk Mic and to USB Mic did not overwrite it,
    // which is why the Headset could be chosen again once it was back.
    EXPECT_EQ (processor.getSettings().getValue ("talkMic"), "Headset");
    EXPECT_FLOAT_EQ (voice.micLevel.load(), 0.5f); // only channel 0 went in
}

TEST_F (TalkMicTest, ASavedDeviceThatIsNotListedLeavesTheDefaultAndTheSetting)
{
    processor.getSettings().setValue ("talkMic", "Gone Mic");
    Access::openTalkMic (processor);
    EXPECT_EQ (runningName(), "Desk Mic");
    EXPECT_EQ (processor.getSettings().getValue ("talkMic"), "Gone Mic");
}

TEST_F (TalkMicTest, TheDevicesRateIsTakenUnlessItIsUnusable)
{
    for (double rate : { 44100.0, 0.0, std::numeric_limits<double>::quiet_NaN(), -1.0 })
    {
        bench.rate = rate;
        // Opening an open microphone changes nothing, so it is closed first to make the new
        // device's rate be read.
        Access::closeTalkMic (processor);
        Access::openTalkMic (processor);
        EXPECT_EQ (Access::talkMicRate (processor), 44100.0) << rate;
        deliver (0.1f);
        EXPECT_EQ (voice.micRate.load(), 44100.0) << rate;
    }
}

TEST_F (TalkMicTest, DevicesAreScannedOnceThenAtMostEveryFiveSecondsOrWhenTheMenuOpens)
{
    Access::scanTalkMics (processor, false);
    EXPECT_EQ (bench.scans, 1);
    EXPECT_EQ (Access::talkMicNames (processor), bench.names);
    // Each turn moves the clock 100 ms, so the loop ends 4900 ms after the first scan; the step
    // after it reaches 5000 ms, when a scan is due.
    for (int tick = 0; tick < 49; ++tick) // 15 ticks a second for 4.9 s
    {
        clock.advance (100.0);
        Access::scanTalkMics (processor, false);
    }
    EXPECT_EQ (bench.scans, 1);
    clock.advance (100.0);
    Access::scanTalkMics (processor, false);
    EXPECT_EQ (bench.scans, 2);
    // No time has passed since the last scan: true asks for one regardless of the wait.
    Access::scanTalkMics (processor, true);
    EXPECT_EQ (bench.scans, 3);
}

} // namespace

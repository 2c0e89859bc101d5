// processBlock at 48 kHz stereo against a bare copy of the same buffers, in the same run: with the
// transport playing (every timed block captured) and with it stopped.
#include "core/ProducerProcessor.h"
#include "voice/VoiceChatRoomThread.h"

#include <benchmark/benchmark.h>

/** Stops the processor's sender thread so that the benchmark empties the capture queue itself,
    outside the timed region: every timed block then finds room and is really copied. The voice
    room thread is stopped too: fed a million blocks a second instead of a host's ninety, it would
    only compete with the audio thread for the memory it measures. */
struct ProcessorBenchAccess
{
    static void stopSender (ProducerProcessor& p)
    {
        p.senderThread.stopThread (2000);
        if (auto& roomThread = p.voiceChat.roomThread)
        {
            roomThread->signalThreadShouldExit();
            roomThread->waitForThreadToExit (-1);
        }
    }
    static int drainDiscarding (ProducerProcessor& p)
    {
        return p.captureFifo.drain ([] (const qw::CaptureBlock&) {});
    }
    static int slots (ProducerProcessor& p) { return p.captureFifo.getNumSlots(); }
    /** Empties the voice engine's queues as its room thread would. */
    static void drainVoice (ProducerProcessor& p)
    {
        for (auto* queue : { &p.voiceChat.referenceFifo, &p.voiceChat.liveMusicFifo })
            queue->discard (queue->getNumReady());
    }
    static int64_t drops (ProducerProcessor& p) { return p.captureDrops.load(); }
};

namespace
{

struct ScriptedHead final : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSamples (time);
        info.setPpqPosition ((double) time / 48000.0 * 2.0);
        info.setBpm (120.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }
    int64_t time = 0;
    bool playing = true;
};

void fill (juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, 0.25f * std::sin (0.01f * (float) (i + c * 7)));
}

void bareCopy (benchmark::State& state)
{
    const int block = (int) state.range (0);
    juce::AudioBuffer<float> in (2, block), out (2, block);
    fill (in);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            out.copyFrom (c, 0, in, c, 0, block);
        benchmark::DoNotOptimize (out.getWritePointer (0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * block);
}

void runProcessBlock (benchmark::State& state, bool playing)
{
    const int block = (int) state.range (0);
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    ProducerProcessor processor;
    ScriptedHead head;
    head.playing = playing;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, block);
    ProcessorBenchAccess::stopSender (processor);

    // Emptied well before they could fill (the capture queue and the voice engine's queues); the
    // pause is amortised over many blocks.
    const int batch = juce::jmax (1, juce::jmin (ProcessorBenchAccess::slots (processor),
                                                 qw::VoiceChat::SampleFifo::capacity / block) / 2);
    juce::AudioBuffer<float> in (2, block), buffer (2, block);
    juce::MidiBuffer midi;
    fill (in);
    int sinceDrain = 0;
    int64_t captured = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in, c, 0, block);
        processor.processBlock (buffer, midi);
        head.time += block;
        benchmark::DoNotOptimize (buffer.getWritePointer (0));
        benchmark::ClobberMemory();
        if (++sinceDrain == batch)
        {
            state.PauseTiming();
            captured += ProcessorBenchAccess::drainDiscarding (processor);
            ProcessorBenchAccess::drainVoice (processor);
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    captured += ProcessorBenchAccess::drainDiscarding (processor);
    state.SetItemsProcessed (state.iterations() * block);
    state.counters["blocks_captured"] = (double) captured;
    state.counters["blocks_dropped"] = (double) ProcessorBenchAccess::drops (processor);
    if (playing && ProcessorBenchAccess::drops (processor) != 0)
        state.SkipWithError ("a timed block found the capture queue full");
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

void processBlockPlaying (benchmark::State& state) { runProcessBlock (state, true); }
void processBlockStopped (benchmark::State& state) { runProcessBlock (state, false); }

} // namespace

BENCHMARK (bareCopy)->Name ("processBlock48k/baseline")->Arg (64)->Arg (512);
BENCHMARK (processBlockPlaying)->Name ("processBlock48k/playing")->Arg (64)->Arg (512);
BENCHMARK (processBlockStopped)->Name ("processBlock48k/stopped")->Arg (64)->Arg (512);

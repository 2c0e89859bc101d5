// processBlock at 48 kHz stereo against a bare copy of the same buffers, in the same run: with the
// transport playing (every timed block captured) and with it stopped. Then the first blocks after
// a prepare: the pages the audio thread faults in, and the slowest block against a steady one.
#include "core/ProducerProcessor.h"
#include "tests/AudioThreadProbe.h"
#include "voice/VoiceChatRoomThread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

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

/** Blocks between two pauses of the timer, in which the measured rows empty their queues: half of
    what the smaller of the capture queue (as prepareToPlay sizes it at 48 kHz) and a voice queue
    holds, so that neither fills. The baseline pauses as often, so that
    the pauses' own cost leaves the ratios. */
int drainCadence (int block)
{
    const int slots = qw::CaptureFifo::slotsFor (48000.0, juce::jmax (64, block));
    return juce::jmax (1, juce::jmin (slots, qw::VoiceChat::SampleFifo::capacity / block) / 2);
}

void bareCopy (benchmark::State& state)
{
    const int block = (int) state.range (0);
    juce::AudioBuffer<float> in (2, block), out (2, block);
    fill (in);
    const int cadence = drainCadence (block);
    int sincePause = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            out.copyFrom (c, 0, in, c, 0, block);
        benchmark::DoNotOptimize (out.getWritePointer (0));
        benchmark::ClobberMemory();
        if (++sincePause == cadence)
        {
            state.PauseTiming();
            sincePause = 0;
            state.ResumeTiming();
        }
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

    // Emptied well before they could fill (the capture queue and the voice engine's queues).
    const int batch = drainCadence (block);
    if (ProcessorBenchAccess::slots (processor) < 2 * batch)
        state.SkipWithError ("the capture queue is smaller than the benchmark expects");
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
    if (block == 512)
        state.counters["ratio_goal"] = playing ? 6.0 : 8.0;
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

/** The first blocks after a prepare on a fresh instance (48 kHz, 512 samples): the audio thread's
    minor page faults over them (summed over the instances), and the slowest of them against the
    median block of the steady run that follows. A first instance plays the same blocks
    beforehand, so that the code's own pages are in place; it and every fresh instance (one an
    iteration) stay alive, so that no instance is handed memory another has already touched. */
void runFirstBlocks (benchmark::State& state, bool playing)
{
    constexpr int block = 512, firstBlocks = 400, steadyBlocks = 2000;
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    ScriptedHead head;
    head.playing = playing;
    juce::AudioBuffer<float> in (2, block), buffer (2, block);
    juce::MidiBuffer midi;
    fill (in);
    std::vector<std::unique_ptr<ProducerProcessor>> instances;

    // Plays `blocks` blocks, emptying the queues between them, and returns each block's time in us;
    // adds the audio thread's page faults to `faults`.
    const auto play = [&] (ProducerProcessor& p, int blocks, long& faults) {
        std::vector<double> times;
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, in, c, 0, block);
            qw::test::AudioThreadProbe probe;
            const auto start = std::chrono::steady_clock::now();
            p.processBlock (buffer, midi);
            const auto end = std::chrono::steady_clock::now();
            faults += probe.pageFaults();
            times.push_back (std::chrono::duration<double, std::micro> (end - start).count());
            head.time += block;
            if ((b + 1) % drainCadence (block) == 0)
            {
                ProcessorBenchAccess::drainDiscarding (p);
                ProcessorBenchAccess::drainVoice (p);
            }
        }
        return times;
    };
    const auto prepared = [&] {
        instances.push_back (std::make_unique<ProducerProcessor>());
        auto& p = *instances.back();
        p.setPlayHead (&head);
        p.prepareToPlay (48000.0, block);
        ProcessorBenchAccess::stopSender (p);
        return &p;
    };

    long ignored = 0;
    play (*prepared(), firstBlocks + steadyBlocks, ignored);

    long faults = 0;
    double firstTotal = 0.0;
    std::vector<double> worsts, steadyMedians;
    for (auto _ : state)
    {
        auto& p = *prepared();
        const auto first = play (p, firstBlocks, faults);
        auto steady = play (p, steadyBlocks, ignored);
        std::nth_element (steady.begin(), steady.begin() + steadyBlocks / 2, steady.end());
        steadyMedians.push_back (steady[(size_t) steadyBlocks / 2]);
        worsts.push_back (*std::max_element (first.begin(), first.end()));
        const double total = std::accumulate (first.begin(), first.end(), 0.0);
        firstTotal += total;
        state.SetIterationTime (total / 1e6);
    }
    // Medians over the instances, so that one preemption of a loaded machine does not make the figure.
    const auto median = [] (std::vector<double>& v) {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double worst = median (worsts), steadyBlock = median (steadyMedians);
    state.counters["audio_thread_page_faults"] = (double) faults;
    state.counters["first_block_mean_us"] = firstTotal / (double) (state.iterations() * firstBlocks);
    state.counters["worst_block_us"] = worst;
    state.counters["steady_block_us"] = steadyBlock;
    state.counters["worst_over_steady"] = worst / steadyBlock;
    for (auto& p : instances)
    {
        p->releaseResources();
        p->setPlayHead (nullptr);
    }
}

void processBlockPlaying (benchmark::State& state) { runProcessBlock (state, true); }
void processBlockStopped (benchmark::State& state) { runProcessBlock (state, false); }
void firstBlocksPlaying (benchmark::State& state) { runFirstBlocks (state, true); }
void firstBlocksStopped (benchmark::State& state) { runFirstBlocks (state, false); }

} // namespace

BENCHMARK (bareCopy)->Name ("processBlock48k/baseline")->Arg (64)->Arg (512);
BENCHMARK (processBlockPlaying)->Name ("processBlock48k/playing")->Arg (64)->Arg (512);
BENCHMARK (processBlockStopped)->Name ("processBlock48k/stopped")->Arg (64)->Arg (512);
BENCHMARK (firstBlocksPlaying)->Name ("firstBlocksAfterPrepare/playing")->Iterations (5)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (firstBlocksStopped)->Name ("firstBlocksAfterPrepare/stopped")->Iterations (5)->UseManualTime()->Unit (benchmark::kMicrosecond);

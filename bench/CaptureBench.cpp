// The audio thread's capture push against a bare copy of the same block, and the cutter's cost
// per sample at 130 BPM against a bare copy of the same samples.
#include "tests/AudioThreadProbe.h"
#include "beat/CaptureFifo.h"
#include "beat/PieceCutter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

juce::AudioBuffer<float> programBlock (int channels, int n)
{
    juce::AudioBuffer<float> b (channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, 0.3f * std::sin (0.013f * (float) i + (float) c));
    return b;
}

void copyBlock (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto in = programBlock (2, n);
    juce::AudioBuffer<float> out (2, n);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::copy (out.getWritePointer (c), in.getReadPointer (c), n);
        benchmark::DoNotOptimize (out.getWritePointer (0));
        benchmark::ClobberMemory();
    }
}

// Pushes from this thread (the audio thread's part); whenever the queue is full it is drained
// outside the timed region, as the sender thread would, so every timed push stores its block.
// Any allocation or lock on the pushing thread fails the benchmark.
void capturePush (benchmark::State& state)
{
    const int n = (int) state.range (0);
    qw::CaptureFifo fifo;
    fifo.setSampleRate (48000.0);
    fifo.prepare (qw::CaptureFifo::slotsFor (48000.0, n), 2, n);
    auto in = programBlock (2, n);

    qw::PlayPosition position { true, 0, 0.0, 120.0, 4, 4 };
    int64_t drops = 0;
    uint64_t allocations = 0, locks = 0;
    auto* const* channels = in.getArrayOfReadPointers();
    for (auto _ : state)
    {
        bool stored;
        {
            // Counted around the push alone: the benchmark's own timing may lock.
            qw::test::AudioThreadProbe probe;
            stored = fifo.push (position, channels, 2, 0, n);
            allocations += (uint64_t) probe.allocations();
            locks += (uint64_t) probe.locks();
        }
        position.timeInSamples += n;
        if (! stored)
        {
            ++drops;
            state.PauseTiming();
            fifo.drain ([] (const qw::CaptureBlock& b) { benchmark::DoNotOptimize (b.numSamples); });
            state.ResumeTiming();
        }
    }

    state.counters["allocations"] = (double) allocations;
    state.counters["locks"] = (double) locks;
    state.counters["full"] = (double) drops;
    if (allocations != 0 || locks != 0)
        state.SkipWithError ("the capture push allocated or locked on the audio thread");
}

constexpr int cutterBlock = 512;

void copySamples (benchmark::State& state)
{
    auto in = programBlock (2, cutterBlock);
    std::vector<float> out[2];
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
        {
            out[c].insert (out[c].end(), in.getReadPointer (c), in.getReadPointer (c) + cutterBlock);
            if (out[c].size() > 48000)
                out[c].clear();
        }
        benchmark::DoNotOptimize (out[0].data());
    }
    state.SetItemsProcessed (state.iterations() * cutterBlock);
}

void cutAt130 (benchmark::State& state)
{
    const double bpm = (double) state.range (0);
    qw::CaptureBlock block;
    block.audio = programBlock (2, cutterBlock);
    block.numSamples = cutterBlock;
    block.position = { true, 0, 0.0, bpm, 4, 4 };
    int64_t pieces = 0;
    qw::PieceCutter cutter (48000.0, 2, 1.0, [&] (qw::Piece&& p) {
        ++pieces;
        benchmark::DoNotOptimize (p.audio.getReadPointer (0));
    });
    cutter.maxPieceSamples = 960;
    for (auto _ : state)
    {
        cutter.addBlock (block, block.audio.getArrayOfReadPointers(), cutterBlock);
        block.position.timeInSamples += cutterBlock;
        block.position.ppqPosition += cutterBlock * bpm / (48000.0 * 60.0);
    }
    state.SetItemsProcessed (state.iterations() * cutterBlock);
    state.counters["pieces"] = (double) pieces;
}

} // namespace

BENCHMARK (copyBlock)->Name ("capturePush/baseline")->Arg (512);
BENCHMARK (capturePush)->Name ("capturePush/fifo")->Arg (512);
BENCHMARK (copySamples)->Name ("pieceCutter/baseline")->Arg (130);
BENCHMARK (cutAt130)->Name ("pieceCutter/cutter")->Arg (130);

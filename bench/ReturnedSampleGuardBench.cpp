// The returned-sample guard over a piece of ordinary audio against a bare copy of the same piece:
// the guard is meant to cost one pass over the samples.
#include "returns/ReturnedSampleGuard.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

juce::AudioBuffer<float> returnedPiece (int n)
{
    juce::AudioBuffer<float> b (2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, 0.8f * std::sin (0.011f * (float) i + (float) c));
    return b;
}

void copyPiece (benchmark::State& state)
{
    const int n = (int) state.range (0);
    const auto in = returnedPiece (n);
    juce::AudioBuffer<float> out (2, n);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::copy (out.getWritePointer (c), in.getReadPointer (c), n);
        benchmark::DoNotOptimize (out.getWritePointer (0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * n);
}

void guardPiece (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto piece = returnedPiece (n);
    qw::ReturnedSampleGuard guard;
    for (auto _ : state)
    {
        guard.apply (piece);
        benchmark::DoNotOptimize (piece.getWritePointer (0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * n);
    state.counters["repaired"] = (double) (guard.getNonFinite() + guard.getClamped());
}

} // namespace

BENCHMARK (copyPiece)->Name ("returnedSamples/baseline")->Arg (960);
BENCHMARK (guardPiece)->Name ("returnedSamples/guard")->Arg (960);

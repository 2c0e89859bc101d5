// processBlock at 48 kHz stereo against a bare copy of the same buffers, in the same run.
#include "core/ProducerProcessor.h"

#include <benchmark/benchmark.h>

namespace
{

struct PlayingHead final : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setTimeInSamples (time);
        info.setPpqPosition ((double) time / 48000.0 * 2.0);
        info.setBpm (120.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }
    int64_t time = 0;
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

void processBlock (benchmark::State& state)
{
    const int block = (int) state.range (0);
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    ProducerProcessor processor;
    PlayingHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, block);
    juce::AudioBuffer<float> in (2, block), buffer (2, block);
    juce::MidiBuffer midi;
    fill (in);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in, c, 0, block);
        processor.processBlock (buffer, midi);
        head.time += block;
        benchmark::DoNotOptimize (buffer.getWritePointer (0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * block);
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

} // namespace

BENCHMARK (bareCopy)->Name ("processBlock48k/baseline")->Arg (64)->Arg (512);
BENCHMARK (processBlock)->Name ("processBlock48k/processor")->Arg (64)->Arg (512);

// Voice chat: echo return loss enhancement of the echo canceller on a synthetic echo (one row per echo
// delay, counter erle_db), and the CPU of one voice engine over 10 s of frames against the bare
// audio-processing module on the same frames (counter core_share: the share of one core, 0.02 being 2 %).
#include "tests/EchoScene.h"

#include <benchmark/benchmark.h>

namespace
{

void erle (benchmark::State& state)
{
    const int delayMs = (int) state.range (0);
    // The canceller's delay-agnostic correction starts after 15 s of frames: the scene runs 24 s and
    // the last 6 s are measured, the same scene with cancellation off and on.
    const qw::test::EchoScene scene (24.0, delayMs, false);
    double db = 0.0;
    for (auto _ : state)
    {
        const auto on = qw::test::runThroughEngine (scene, true, "bench-on");
        const auto off = qw::test::runThroughEngine (scene, false, "bench-off");
        const size_t from = 18 * 48000, to = std::min (on.size(), off.size());
        db = qw::test::decibels (qw::test::EchoScene::power (off, from, to) / qw::test::EchoScene::power (on, from, to));
        qw::test::VoiceRoomHub::resetAll();
    }
    state.counters["erle_db"] = db;
}
BENCHMARK (erle)->Name ("VoiceEcho/erle")->Arg (0)->Arg (40)->Arg (120)->Arg (240)->Iterations (1)->Unit (benchmark::kMillisecond);

const qw::test::EchoScene& tenSeconds()
{
    static const qw::test::EchoScene scene (10.0, 40, true);
    return scene;
}

void reportShare (benchmark::State& state)
{
    // CPU time per iteration over the 10 s of audio each iteration processes.
    state.counters["core_share"] = benchmark::Counter (10.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void bareModule (benchmark::State& state)
{
    const auto& scene = tenSeconds();
    for (auto _ : state)
    {
        qw::voiceroom::AudioProcessingModule apm ({ 1, 1, 1, 0 });
        for (size_t at = 0; at + 480 <= scene.farEnd.size(); at += 480)
        {
            std::vector<int16_t> far (480), mic (480);
            for (int i = 0; i < 480; ++i)
            {
                far[(size_t) i] = (int16_t) (scene.farEnd[at + (size_t) i] * 32767.0f);
                mic[(size_t) i] = (int16_t) (scene.microphone[at + (size_t) i] * 32767.0f);
            }
            apm.processReverseStream (qw::voiceroom::AudioFrame (std::move (far), 48000, 1, 480));
            qw::voiceroom::AudioFrame near (std::move (mic), 48000, 1, 480);
            apm.processStream (near);
            benchmark::DoNotOptimize (near.data().data());
        }
    }
    reportShare (state);
}
BENCHMARK (bareModule)->Name ("VoiceEngine/baseline/10s")->Unit (benchmark::kMillisecond);

void engine (benchmark::State& state)
{
    const auto& scene = tenSeconds();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (qw::test::runThroughEngine (scene, true, "bench-engine").size());
        qw::test::VoiceRoomHub::resetAll();
    }
    reportShare (state);
}
BENCHMARK (engine)->Name ("VoiceEngine/engine/10s")->Unit (benchmark::kMillisecond);

} // namespace

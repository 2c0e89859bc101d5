// What one more idle instance costs: resident memory per further instance beside the first, and
// the CPU of sixteen idle instances beside one over the same wall time. An idle instance is loaded
// and prepared (48 kHz, 512 samples) with the transport stopped and no session.
#include "core/ProducerProcessor.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

double residentMegabytes()
{
    long pages = 0, resident = 0;
    if (auto* f = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (f);
    }
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double) usage.ru_stime.tv_sec
         + usage.ru_stime.tv_usec / 1e6;
}

std::unique_ptr<ProducerProcessor> idleInstance()
{
    auto p = std::make_unique<ProducerProcessor>();
    p->prepareToPlay (48000.0, 512);
    // Let the instance's threads and first timer ticks settle into their idle state.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return p;
}

void residentPerInstance (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    // A first instance made and dropped, so that process-wide caches are not counted as its own.
    idleInstance().reset();

    for (auto _ : state)
    {
        std::vector<std::unique_ptr<ProducerProcessor>> instances;
        const double before = residentMegabytes();
        instances.push_back (idleInstance());
        const double withOne = residentMegabytes();
        while (instances.size() < 16)
            instances.push_back (idleInstance());
        const double withSixteen = residentMegabytes();

        state.counters["mb_first_instance"] = withOne - before;
        state.counters["mb_per_instance"] = (withSixteen - withOne) / 15.0;
        state.counters["mb_sixteen"] = withSixteen - before;
        for (auto& p : instances)
            p->releaseResources();
    }
}

// The wall time of the window: 10 s, or QW_BENCH_IDLE_SECONDS.
double idleWindowSeconds()
{
    const char* text = std::getenv ("QW_BENCH_IDLE_SECONDS");
    const double seconds = text != nullptr ? std::atof (text) : 10.0;
    return seconds > 0.0 ? seconds : 10.0;
}

void idleCpu (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    const int count = (int) state.range (0);
    for (auto _ : state)
    {
        std::vector<std::unique_ptr<ProducerProcessor>> instances;
        for (int i = 0; i < count; ++i)
            instances.push_back (idleInstance());

        const double window = idleWindowSeconds();
        const double cpuBefore = processCpuSeconds();
        // The message loop runs as a host's would, so the instances' timers fire too.
        juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) (window * 1000.0));
        const double cpu = processCpuSeconds() - cpuBefore;

        state.SetIterationTime (window);
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / window;
        state.counters["cpu_percent_per_instance"] = 100.0 * cpu / window / count;
        for (auto& p : instances)
            p->releaseResources();
    }
}

} // namespace

BENCHMARK (residentPerInstance)->Name ("idleInstance/memory")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK (idleCpu)->Name ("idleInstance/cpu")->Arg (1)->Arg (16)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// The cloud beat's bundle: writing and reading throughput against a bare memcpy of the same bytes,
// and the peak resident memory of packing and uploading a recording against the recording's size
// (goal 1.5 or less), measured in a child process so that nothing else of the run counts.
#include "service/BeatLinks.h"
#include "service/MessageBundle.h"
#include "tests/fakes/FakeTransferServer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr size_t messageBytes = 1400; // about one lossless beat piece
constexpr size_t throughputBytes = 16u * 1000u * 1000u;

std::vector<juce::MemoryBlock> recording (size_t totalBytes)
{
    std::vector<juce::MemoryBlock> messages;
    messages.reserve (totalBytes / messageBytes + 1);
    for (size_t done = 0; done < totalBytes; done += messageBytes)
    {
        juce::MemoryBlock m (juce::jmin (messageBytes, totalBytes - done), false);
        std::memset (m.getData(), (int) (done & 0xff), m.getSize());
        messages.push_back (std::move (m));
    }
    return messages;
}

void bareCopy (benchmark::State& state)
{
    std::vector<char> from (throughputBytes, 'x'), to (throughputBytes);
    for (auto _ : state)
    {
        std::memcpy (to.data(), from.data(), from.size());
        benchmark::DoNotOptimize (to.data());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) throughputBytes);
}

void writeBundle (benchmark::State& state)
{
    const auto source = recording (throughputBytes);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto messages = source;
        state.ResumeTiming();
        auto bundle = qw::writeMessageBundle (std::move (messages));
        benchmark::DoNotOptimize (bundle.getData());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) throughputBytes);
}

void readBundle (benchmark::State& state)
{
    const auto bundle = qw::writeMessageBundle (recording (throughputBytes));
    for (auto _ : state)
    {
        auto messages = qw::readMessageBundle (bundle);
        benchmark::DoNotOptimize (messages->data());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) throughputBytes);
}

long statusKb (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::stol (line.substr (std::strlen (field)));
    return -1;
}

/** In a child process: records `bytes`, packs and uploads them; the peak resident growth in bytes. */
double packAndUploadPeak (size_t bytes)
{
    std::ofstream ("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const long startKb = statusKb ("VmRSS:");

    qw::test::FakeTransferServer server (false);
    auto bundle = std::make_shared<const juce::MemoryBlock> (qw::writeMessageBundle (recording (bytes)));
    const int status = qw::BeatLinks::uploadBeat (juce::String (server.baseUrl()) + "/up/1", std::move (bundle), {});
    server.stop();
    if (status != 200)
        return -1.0;
    return (double) (statusKb ("VmHWM:") - startKb) * 1024.0;
}

void uploadMemory (benchmark::State& state)
{
    const auto bytes = (size_t) state.range (0);
    double ratio = -1.0;
    for (auto _ : state)
    {
        int fds[2];
        if (pipe (fds) != 0)
        {
            state.SkipWithError ("no pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0)
        {
            const double peak = packAndUploadPeak (bytes);
            [[maybe_unused]] auto written = write (fds[1], &peak, sizeof (peak));
            _exit (0);
        }
        double peak = -1.0;
        [[maybe_unused]] auto got = read (fds[0], &peak, sizeof (peak));
        close (fds[0]);
        close (fds[1]);
        waitpid (child, nullptr, 0);
        ratio = peak / (double) bytes;
    }
    if (ratio < 0.0)
        state.SkipWithError ("the upload to the fake transfer server failed");
    state.counters["peak_rss_ratio"] = ratio;
    state.counters["ratio_goal"] = 1.5;
}

/** The recording's size: 400,000,000 bytes for a full run, less in CI's short run. */
int64_t recordingBytes()
{
    const char* text = std::getenv ("QW_CLOUD_BENCH_BYTES");
    return text != nullptr ? std::atoll (text) : 40000000;
}
} // namespace

BENCHMARK (bareCopy)->Name ("cloudBundle/baseline")->Unit (benchmark::kMillisecond);
BENCHMARK (writeBundle)->Name ("cloudBundle/write")->Unit (benchmark::kMillisecond);
BENCHMARK (bareCopy)->Name ("cloudBundle/baseline")->Unit (benchmark::kMillisecond);
BENCHMARK (readBundle)->Name ("cloudBundle/read")->Unit (benchmark::kMillisecond);
BENCHMARK (uploadMemory)->Name ("cloudUploadMemory/peak")->Arg (recordingBytes())->Iterations (1)->Unit (benchmark::kMillisecond);

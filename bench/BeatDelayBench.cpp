// Plug-in-side delay of the beat: from the audio callback that takes a piece's last sample to the
// arrival of the piece's last datagram behind a loopback fake relay endpoint, with the processor
// driven at real-time pace (512-sample blocks at 48 kHz). The baseline is a bare datagram written
// at the same pace from the same loop through the same relay: the cost of the loopback road itself.
#include "beat/UdpDatagram.h"
#include "tests/BeatPathTestAccess.h"
#include "tests/fakes/FakeRelayUdp.h"
#include "tests/fakes/ScriptedPlayHead.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace
{
using Access = BeatPathTestAccess;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;

int sessionBlocks()
{
    const auto seconds = juce::SystemStats::getEnvironmentVariable ("QW_BENCH_DELAY_SECONDS", "4").getDoubleValue();
    return juce::jmax (50, (int) (juce::jlimit (0.5, 60.0, seconds) * rate / blockSize));
}

/** The artist's end of the relay: notes when each message's last chunk arrived. */
class ArrivalProbe final : public qw::test::LoopbackUdpPeer
{
public:
    ArrivalProbe() : LoopbackUdpPeer ("delay probe") { startOwnThread(); }
    ~ArrivalProbe() override { stopOwnThread(); }

    struct Message
    {
        int64_t startSample = -1;
        int32_t samples = 0;
        double lastArrivalMs = 0.0;
        bool complete = false;
    };

    std::map<uint32_t, Message> messages() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return seen;
    }
    std::vector<double> bareArrivals() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return bare;
    }

private:
    void handle (const uint8_t* bytes, int size, const juce::String&, int) override
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        const auto chunk = qw::UdpDatagram::readChunk (bytes, (size_t) size);
        if (! chunk)
            return;
        const std::lock_guard<std::mutex> guard (lock);
        if (chunk->streamId == 0) // the baseline's datagrams
        {
            bare.push_back (now);
            return;
        }
        auto& message = seen[chunk->seq - chunk->chunkIndex];
        if (chunk->chunkIndex == 0 && chunk->payloadSize >= 60)
        {
            std::memcpy (&message.startSample, chunk->payload + 8, 8);
            std::memcpy (&message.samples, chunk->payload + 56, 4);
        }
        if (chunk->chunkIndex + 1 == chunk->chunkCount)
        {
            message.lastArrivalMs = now;
            message.complete = true;
        }
    }

    mutable std::mutex lock;
    std::map<uint32_t, Message> seen;
    std::vector<double> bare;
};

/** Calls `block` once per 512 samples of real time; the times at which each call began. */
template <typename Block>
std::vector<double> atRealTimePace (int blocks, Block&& block)
{
    std::vector<double> times;
    times.reserve ((size_t) blocks);
    const auto period = std::chrono::duration<double> (blockSize / rate);
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (period * b));
        times.push_back (juce::Time::getMillisecondCounterHiRes());
        block (b);
    }
    return times;
}

double percentile (std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[(size_t) std::min<double> ((double) values.size() - 1, p * (double) (values.size() - 1) + 0.5)];
}

double baselineP99Ms = 0.0;

void report (benchmark::State& state, const std::vector<double>& delays, size_t expected, double goalMs)
{
    const double p50 = percentile (delays, 0.50), p99 = percentile (delays, 0.99);
    state.SetIterationTime (p99 / 1000.0);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["lost"] = (double) expected - (double) delays.size();
    if (goalMs > 0.0)
        state.counters["goal_p99_ms"] = goalMs;
    if (baselineP99Ms > 0.0)
        state.counters["p99_ratio"] = p99 / baselineP99Ms;
}

void bareDatagrams (benchmark::State& state)
{
    qw::test::FakeRelayUdp relay { true };
    ArrivalProbe probe;
    relay.forwardChunksTo (probe.port());
    juce::DatagramSocket socket;
    socket.bindToPort (0, "127.0.0.1");
    std::vector<uint8_t> chunk (qw::UdpDatagram::chunkHeaderSize + 700, 0x5A);
    qw::UdpDatagram::writeChunkHeader (chunk.data(), {}, 0, 0, 0, 0, 1);
    const int blocks = sessionBlocks();

    for (auto _ : state)
    {
        const auto sentAt = atRealTimePace (blocks, [&] (int) {
            socket.write ("127.0.0.1", relay.port(), chunk.data(), (int) chunk.size());
        });
        juce::Thread::sleep (200);
        const auto arrivals = probe.bareArrivals();
        std::vector<double> delays;
        for (size_t i = 0; i < std::min (arrivals.size(), sentAt.size()); ++i)
            delays.push_back (arrivals[i] - sentAt[i]);
        report (state, delays, sentAt.size(), 0.0);
        baselineP99Ms = percentile (delays, 0.99);
    }
}

void beatDelay (benchmark::State& state, int kbps, double bpm, double goalMs)
{
    qw::test::FakeRelayUdp relay { true };
    ArrivalProbe probe;
    relay.forwardChunksTo (probe.port());

    ProducerProcessor processor { qw::systemClock() };
    Access::relayOut (processor, [] (const juce::MemoryBlock&) { return true; });
    Access::choose (processor, kbps);
    Access::present (processor, false, true);
    Access::hello (processor);
    const char id[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    Access::relayUdp (processor, relay.port(), juce::MemoryBlock (id, sizeof (id)));
    Access::relayUdpPeer (processor, true);
    for (int i = 0; i < 200 && Access::udp (processor).lastServerReplyMs.load() <= qw::UdpLink::never; ++i)
        juce::Thread::sleep (5);

    qw::test::ScriptedPlayHead head;
    head.bpm = bpm;
    processor.setPlayHead (&head);
    processor.prepareToPlay (rate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const int blocks = sessionBlocks();

    for (auto _ : state)
    {
        const auto entered = atRealTimePace (blocks, [&] (int) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, 0.25f * std::sin (0.02f * (float) (head.time + i)));
            processor.processBlock (buffer, midi);
            head.time += blockSize;
        });
        juce::Thread::sleep (200);

        std::vector<double> delays;
        size_t expected = 0;
        for (const auto& [seq, message] : probe.messages())
        {
            juce::ignoreUnused (seq);
            if (message.samples <= 0 || message.startSample < 0)
                continue;
            const auto lastBlock = (size_t) ((message.startSample + message.samples - 1) / blockSize);
            if (lastBlock >= entered.size())
                continue;
            ++expected;
            if (message.complete)
                delays.push_back (message.lastArrivalMs - entered[lastBlock]);
        }
        report (state, delays, expected, goalMs);
    }
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

} // namespace

BENCHMARK (bareDatagrams)->Name ("beatDelay/baseline/48000")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (beatDelay, opus120, 256, 120.0, 6.0)
    ->Name ("beatDelay/opus120/48000")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (beatDelay, opus130, 256, 130.0, 0.0)
    ->Name ("beatDelay/opus130/48000")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (beatDelay, lossless120, 0, 120.0, 6.0)
    ->Name ("beatDelay/lossless/48000")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// Plug-in-side delay of the beat, with the processor driven at real-time pace (512-sample blocks)
// and a loopback fake relay endpoint in front of the artist's end. Two figures per tempo and rate:
// - handling: from the audio callback that takes a piece's last sample to the first arrival of the
//   last datagram of the piece's own message (what the plug-in adds on top of the stream's design);
// - on the wire: from that callback to the first arrival of a message whose Opus packets decode
//   past the piece's last sample. The encoder keeps what does not fill a 960-sample frame for the
//   next piece, and at 44.1 kHz the resampler keeps input back; both follow from the stream's frame
//   size and resampler and are measured here, not changed.
// The baseline is a bare datagram written at the same pace through the same relay.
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

constexpr int blockSize = 512;

int sessionBlocks (double rate)
{
    const auto seconds = juce::SystemStats::getEnvironmentVariable ("QW_BENCH_DELAY_SECONDS", "4").getDoubleValue();
    return juce::jmax (50, (int) (juce::jlimit (0.5, 60.0, seconds) * rate / blockSize));
}

/** The artist's end of the relay: notes when each message's last chunk first arrived (the tail
    resends of the same chunk come later and are not arrivals), and what the message says of its
    piece and of the Opus packets it carries. */
class ArrivalProbe final : public qw::test::LoopbackUdpPeer
{
public:
    ArrivalProbe() : LoopbackUdpPeer ("delay probe") { startOwnThread(); }
    ~ArrivalProbe() override { stopOwnThread(); }

    struct Message
    {
        int64_t startSample = -1;
        int32_t samples = 0;
        int packets = 0;
        bool opus = false;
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
            // Piece header: tag at 0, first sample at 8, sample count at 56; "RSPO" packet count at 63.
            std::memcpy (&message.startSample, chunk->payload + 8, 8);
            std::memcpy (&message.samples, chunk->payload + 56, 4);
            message.opus = std::memcmp (chunk->payload, "OPSR", 4) == 0;
            if (message.opus && chunk->payloadSize >= 65)
                message.packets = chunk->payload[63] | (chunk->payload[64] << 8);
        }
        if (chunk->chunkIndex + 1 == chunk->chunkCount && ! message.complete)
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
std::vector<double> atRealTimePace (double rate, int blocks, Block&& block)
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

void report (benchmark::State& state, const std::vector<double>& delays, size_t expected, double goalMs,
             const char* prefix = "")
{
    const double p50 = percentile (delays, 0.50), p99 = percentile (delays, 0.99);
    const juce::String name (prefix);
    if (name.isEmpty())
        state.SetIterationTime (p99 / 1000.0);
    state.counters[(name + "p50_ms").toStdString()] = p50;
    state.counters[(name + "p99_ms").toStdString()] = p99;
    state.counters[(name + "lost").toStdString()] = (double) expected - (double) delays.size();
    if (goalMs > 0.0)
        state.counters[(name + "goal_p99_ms").toStdString()] = goalMs;
    if (baselineP99Ms > 0.0 && name.isEmpty())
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
    const int blocks = sessionBlocks (48000.0);

    for (auto _ : state)
    {
        const auto sentAt = atRealTimePace (48000.0, blocks, [&] (int) {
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

void beatDelay (benchmark::State& state, int kbps, double bpm, double rate, double goalMs)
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
    head.rate = rate;
    processor.setPlayHead (&head);
    processor.prepareToPlay (rate, blockSize);
    const int lookahead = Access::lookahead (processor);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const int blocks = sessionBlocks (rate);

    for (auto _ : state)
    {
        const auto entered = atRealTimePace (rate, blocks, [&] (int) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, 0.25f * std::sin (0.02f * (float) (head.time + i)));
            processor.processBlock (buffer, midi);
            head.time += blockSize;
        });
        juce::Thread::sleep (200);

        // Messages in stream order, with the 48 kHz samples their packets (and all before them)
        // decode to once the encoder's lookahead is taken off.
        const auto messages = probe.messages();
        std::vector<const ArrivalProbe::Message*> ordered;
        for (const auto& [seq, message] : messages)
            if (message.samples > 0 && message.startSample >= 0)
                ordered.push_back (&message);
        const int64_t streamStart = ordered.empty() ? 0 : ordered.front()->startSample;
        // At 44.1 kHz the resampler's output lags its input by the interpolator's latency.
        const double inputPerOutput = rate / 48000.0;
        const double resamplerLatency = rate == 48000.0 ? 0.0 : 100.0;

        std::vector<double> handling, onWire;
        size_t expected = 0, expectedOnWire = 0;
        std::vector<int64_t> decodedAfter (ordered.size());
        int64_t frames = 0;
        for (size_t m = 0; m < ordered.size(); ++m)
        {
            frames += ordered[m]->packets;
            decodedAfter[m] = frames * 960 - lookahead;
        }

        size_t covering = 0;
        for (size_t m = 0; m < ordered.size(); ++m)
        {
            const auto& message = *ordered[m];
            const auto lastBlock = (size_t) ((message.startSample + message.samples - 1) / blockSize);
            if (lastBlock >= entered.size())
                continue;
            ++expected;
            if (message.complete)
                handling.push_back (message.lastArrivalMs - entered[lastBlock]);

            if (! message.opus)
            {
                if (message.complete)
                    onWire.push_back (message.lastArrivalMs - entered[lastBlock]);
                ++expectedOnWire;
                continue;
            }
            // The first message from this one on whose packets reach past the piece's last sample.
            const double lastInput = (double) (message.startSample + message.samples - streamStart);
            const double needed = (lastInput + resamplerLatency) / inputPerOutput;
            covering = std::max (covering, m);
            while (covering < ordered.size() && (double) decodedAfter[covering] < needed)
                ++covering;
            if (covering == ordered.size())
                break; // the session's end: what the encoder still holds never went out
            ++expectedOnWire;
            if (ordered[covering]->complete)
                onWire.push_back (ordered[covering]->lastArrivalMs - entered[lastBlock]);
        }
        report (state, handling, expected, goalMs);
        report (state, onWire, expectedOnWire, 0.0, "wire_");
    }
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

} // namespace

BENCHMARK (bareDatagrams)->Name ("beatDelay/baseline/48000")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
#define QW_BEAT_DELAY(label, kbps, bpm, rate, goal, name)                                                     \
    BENCHMARK_CAPTURE (beatDelay, label, kbps, bpm, rate, goal)                                            \
        ->Name (name)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond)

QW_BEAT_DELAY (opus120, 256, 120.0, 48000.0, 6.0, "beatDelay/opus120/48000");
QW_BEAT_DELAY (opus130, 256, 130.0, 48000.0, 6.0, "beatDelay/opus130/48000");
QW_BEAT_DELAY (opus120at44, 256, 120.0, 44100.0, 6.0, "beatDelay/opus120/44100");
QW_BEAT_DELAY (opus130at44, 256, 130.0, 44100.0, 6.0, "beatDelay/opus130/44100");
QW_BEAT_DELAY (lossless120, 0, 120.0, 48000.0, 6.0, "beatDelay/lossless/48000");

#include "returns/ArtistPlayer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

// A deterministic run of the artist player over a trace of arrival times: the artist sends 20 ms
// pieces of one stream at 48 kHz; each arrives at its send time plus the trace's delay, but the
// message thread only takes what has arrived when it next runs. The host reads 512-sample blocks on
// a virtual clock. Reported per trace: underruns, seconds silent after the first start, mean and
// p95 added delay (time from arrival to being heard), the level over time, and the smallest fixed
// buffer (in ms, ahead of the first piece) that would have had no underrun on the same arrivals.

namespace
{
constexpr double rate = 48000.0;
constexpr int pieceSamples = 960;
constexpr int blockSamples = 512;
constexpr double pieceMs = 20.0;
constexpr double traceSeconds = 60.0;

enum class Trace
{
    constant40,
    gauss10,
    gauss30,
    gauss50,
    outage1500,
    stall200,
    stall500
};

/** Arrival time of every piece on the message thread, in ms. */
std::vector<double> arrivals (Trace trace)
{
    const int count = (int) (traceSeconds * 1000.0 / pieceMs);
    std::mt19937 random (20261221u);
    const double sigma = trace == Trace::gauss10 ? 10.0 : trace == Trace::gauss30 ? 30.0 : 50.0;
    std::normal_distribution<double> jitter (0.0, sigma);
    std::vector<double> at ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        const double sent = i * pieceMs;
        double delay = 40.0;
        if (trace == Trace::gauss10 || trace == Trace::gauss30 || trace == Trace::gauss50)
            delay = 40.0 + std::max (-40.0, jitter (random));
        if (trace == Trace::outage1500 && sent >= 20000.0 && sent < 21500.0)
            delay = 21500.0 - sent + 40.0; // held back, then delivered at once
        double arrival = sent + delay;
        if (trace == Trace::stall200 || trace == Trace::stall500)
        {
            // The message thread stalls for that long every 10 s, then handles what waited.
            const double stall = trace == Trace::stall200 ? 200.0 : 500.0;
            const double phase = std::fmod (arrival, 10000.0);
            if (arrival > 5000.0 && phase < stall)
                arrival += stall - phase;
        }
        at[(size_t) i] = arrival;
    }
    // A stream's pieces reach the dispatcher in order (one WebSocket).
    for (size_t i = 1; i < at.size(); ++i)
        at[i] = std::max (at[i], at[i - 1]);
    return at;
}

/** The smallest start delay after the first arrival that would have played every piece on time. */
double smallestFixedBufferMs (const std::vector<double>& at)
{
    double need = 0.0;
    for (size_t i = 0; i < at.size(); ++i)
        need = std::max (need, at[i] - (at[0] + (double) i * pieceMs));
    return need + pieceMs;
}

struct Result
{
    int64_t underruns = 0;
    double silentSeconds = 0.0;
    double meanDelayMs = 0.0;
    double p95DelayMs = 0.0;
    int finalLevel = 0;
    double fixedBufferMs = 0.0;
    std::vector<int> levelEverySecond;
};

Result simulate (Trace trace)
{
    const auto at = arrivals (trace);
    auto player = std::make_unique<qw::ArtistPlayer>();
    juce::AudioBuffer<float> block (2, blockSamples);
    Result result;
    std::vector<double> delays;
    std::vector<double> arrivalOfSample;
    size_t nextPiece = 0;
    int64_t heard = 0;
    bool started = false;
    const double blockMs = blockSamples * 1000.0 / rate;
    const double endMs = at.back() + 10000.0;
    for (double now = 0.0; now < endMs; now += blockMs)
    {
        while (nextPiece < at.size() && at[nextPiece] <= now)
        {
            qw::Piece piece;
            piece.startSample = (int64_t) nextPiece * pieceSamples;
            piece.sampleRate = rate;
            piece.audio.setSize (1, pieceSamples);
            juce::FloatVectorOperations::fill (piece.audio.getWritePointer (0), 1.0f, pieceSamples);
            player->push (piece, at[nextPiece]);
            ++nextPiece;
        }
        block.clear();
        player->read (block.getArrayOfWritePointers(), 2, blockSamples, true);
        int played = 0;
        while (played < blockSamples && block.getSample (0, played) != 0.0f)
            ++played;
        if (played > 0)
            started = true;
        for (int i = 0; i < played; i += pieceSamples / 8)
        {
            const auto piece = (size_t) ((heard + i) / pieceSamples);
            delays.push_back (now + i * 1000.0 / rate - at[std::min (piece, at.size() - 1)]);
        }
        heard += played;
        if (started && nextPiece < at.size())
            result.silentSeconds += (blockSamples - played) / rate;
        if (std::fmod (now, 1000.0) < blockMs)
            result.levelEverySecond.push_back (player->getLevel());
    }
    result.underruns = player->getUnderruns() - 1; // the last one ends the trace
    std::sort (delays.begin(), delays.end());
    double sum = 0.0;
    for (double d : delays)
        sum += d;
    result.meanDelayMs = delays.empty() ? 0.0 : sum / (double) delays.size();
    result.p95DelayMs = delays.empty() ? 0.0 : delays[(size_t) (0.95 * (double) (delays.size() - 1))];
    result.finalLevel = player->getLevel();
    result.fixedBufferMs = smallestFixedBufferMs (at);
    return result;
}

void runTrace (benchmark::State& state, Trace trace)
{
    Result r;
    for (auto _ : state)
        r = simulate (trace);
    state.counters["underruns"] = (double) r.underruns;
    state.counters["silent_s"] = r.silentSeconds;
    state.counters["mean_delay_ms"] = r.meanDelayMs;
    state.counters["p95_delay_ms"] = r.p95DelayMs;
    state.counters["final_level"] = r.finalLevel;
    state.counters["fixed_buffer_ms"] = r.fixedBufferMs;
    juce::String levels;
    for (size_t s = 0; s < r.levelEverySecond.size(); s += 5)
        levels << r.levelEverySecond[s];
    state.SetLabel (("level every 5 s: " + levels).toStdString());
}
} // namespace

BENCHMARK_CAPTURE (runTrace, constant_40ms, Trace::constant40)->Name ("JitterSimulation/constant_40ms")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runTrace, gauss_10ms, Trace::gauss10)->Name ("JitterSimulation/gauss_sigma_10ms")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runTrace, gauss_30ms, Trace::gauss30)->Name ("JitterSimulation/gauss_sigma_30ms")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runTrace, gauss_50ms, Trace::gauss50)->Name ("JitterSimulation/gauss_sigma_50ms")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runTrace, outage_1500ms, Trace::outage1500)->Name ("JitterSimulation/outage_1500ms")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runTrace, stall_200ms, Trace::stall200)->Name ("JitterSimulation/stall_200ms")->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runTrace, stall_500ms, Trace::stall500)->Name ("JitterSimulation/stall_500ms")->Iterations (1)->Unit (benchmark::kMillisecond);

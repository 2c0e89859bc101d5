// Writing one take piece (48 kHz stereo float, 20 ms) through the take recorder, with its file
// rules and its once-a-second header flush, against a bare WAV writer on the same data; and one take
// of 2,000 pieces with a gap before each, against the same take without gaps.
#include "returns/TakeRecorder.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
// 960 samples are 20 ms at 48 kHz.
constexpr int pieceSamples = 960;
constexpr int piecesPerFile = 500; // 10 s, then a new file in both

qw::Piece takePiece()
{
    qw::Piece p;
    p.take = 1;
    p.bpm = 120.0;
    p.sampleRate = 48000.0;
    p.audio.setSize (2, pieceSamples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < pieceSamples; ++i)
            p.audio.setSample (c, i, 0.3f * std::sin (0.013f * (float) i + (float) c));
    return p;
}

struct ScratchFolder
{
    // The temporary name is only reserved here as a path; the constructor turns it into a
    // directory, which is deleted with its contents at the end.
    juce::File folder = juce::File::createTempFile ("take-bench");
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    void empty()
    {
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            f.deleteFile();
    }
};

void bareWriter (benchmark::State& state)
{
    ScratchFolder scratch;
    const auto piece = takePiece();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    // Starting at the limit makes the first pass open a file by the same branch as every later
    // change of file.
    int inFile = piecesPerFile;
    for (auto _ : state)
    {
        if (inFile == piecesPerFile)
        {
            state.PauseTiming();
            // The old writer closes its file before the folder is emptied. Both steps are untimed,
            // but opening the next file is timed.
            writer.reset();
            scratch.empty();
            state.ResumeTiming();
            // The stream uses the recorder's own buffer size, so both sides hand data to the disk
            // in equal portions. The writer takes ownership of the stream.
            auto* stream = new juce::FileOutputStream (scratch.folder.getChildFile ("bare.wav"), qw::TakeRecorder::streamBufferBytes);
            writer.reset (wav.createWriterFor (stream, 48000.0, 2, 32, {}, 0));
            inFile = 0;
        }
        benchmark::DoNotOptimize (writer->writeFromAudioSampleBuffer (piece.audio, 0, pieceSamples));
        ++inFile;
    }
    writer.reset();
}

void takeRecorder (benchmark::State& state)
{
    ScratchFolder scratch;
    auto piece = takePiece();
    qw::ManualClock clock;
    auto recorder = std::make_unique<qw::TakeRecorder> (scratch.folder, clock);
    int inFile = piecesPerFile;
    for (auto _ : state)
    {
        if (inFile == piecesPerFile)
        {
            state.PauseTiming();
            recorder.reset(); // finishes the file and writes its sidecar
            scratch.empty();
            recorder = std::make_unique<qw::TakeRecorder> (scratch.folder, clock);
            state.ResumeTiming();
            piece.startSample = 0;
            inFile = 0;
        }
        clock.advance (20.0);
        piece.startPpq = (double) piece.startSample / 24000.0;
        benchmark::DoNotOptimize (recorder->write (piece, true));
        piece.startSample += pieceSamples;
        ++inFile;
    }
    recorder.reset();
    state.counters["ratio_goal"] = 1.2;
}
/** One whole take of `state.range (0)` pieces through a fresh recorder, each piece after a gap of
    one piece when `gaps` is set (every gap would start a file of its own). */
void wholeTake (benchmark::State& state, bool gaps)
{
    ScratchFolder scratch;
    auto piece = takePiece();
    qw::ManualClock clock;
    const int pieces = (int) state.range (0);
    for (auto _ : state)
    {
        state.PauseTiming();
        scratch.empty();
        auto recorder = std::make_unique<qw::TakeRecorder> (scratch.folder, clock);
        state.ResumeTiming();
        piece.startSample = 0;
        for (int i = 0; i < pieces; ++i)
        {
            clock.advance (20.0);
            piece.startPpq = (double) piece.startSample / 24000.0;
            benchmark::DoNotOptimize (recorder->write (piece, true));
            piece.startSample += gaps ? 2 * pieceSamples : pieceSamples;
        }
        recorder->finish (true);
        state.PauseTiming();
        recorder.reset();
        state.ResumeTiming();
    }
    if (gaps)
        state.counters["ratio_goal"] = 2.0;
}

void takeWithoutGaps (benchmark::State& state) { wholeTake (state, false); }
void takeWithGaps (benchmark::State& state) { wholeTake (state, true); }
} // namespace

BENCHMARK (takeWithoutGaps)->Name ("takeGaps/baseline")->Arg (2000)->Unit (benchmark::kMillisecond);
BENCHMARK (takeWithGaps)->Name ("takeGaps/gaps")->Arg (2000)->Unit (benchmark::kMillisecond);
BENCHMARK (bareWriter)->Name ("takeWrite/baseline")->Arg (pieceSamples);
BENCHMARK (takeRecorder)->Name ("takeWrite/recorder")->Arg (pieceSamples);

// 60 s of program material cut into beat pieces and encoded: the beat encoder against bare
// libopus over the same frames, and the lossless path against bare libFLAC over the same pieces.
// The 44.1 kHz stream's resampler is also measured on its own, against the framework's two bare
// windowed-sinc interpolators fed the same pieces: what the resampler adds to the library's cost.
#include "beat/BeatEncoder.h"
#include "beat/BeatResampler.h"
#include "beat/PieceCutter.h"

#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <map>
#include <memory>

namespace
{

constexpr double programSeconds = 60.0;

/** Two channels of chords and noise, cut by the piece cutter at 130 BPM. */
const std::vector<qw::Piece>& programPieces (double rate)
{
    // Pieces are built once per sample rate and shared by the benchmarks that use that rate.
    // References handed out stay valid when another rate is added, because std::map does not move
    // its values.
    static std::map<double, std::vector<qw::Piece>> cache;
    auto& pieces = cache[rate];
    if (! pieces.empty())
        return pieces;

    qw::PieceCutter cutter (rate, 2, 1.0, [&] (qw::Piece&& p) { pieces.push_back (std::move (p)); });
    // A 20 ms cap: 960 samples at 48 kHz, 882 at 44.1 kHz, 1920 at 96 kHz.
    cutter.maxPieceSamples = (int) std::lround (rate * 0.02);
    // The fixed seed gives the same noise on every run, so timings compare like with like.
    juce::Random random (42);
    const int block = 512;
    qw::CaptureBlock b;
    b.audio.setSize (2, block);
    b.numSamples = block;
    const auto total = (int64_t) (rate * programSeconds);
    // Only whole blocks are fed. At 48 kHz the 2,880,000 samples make exactly 5625 blocks; at 44.1
    // kHz the 5168th block runs 16 samples past the 2,646,000.
    for (int64_t t = 0; t < total; t += block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
            {
                // Time comes from the absolute sample position, so the tones run on without a jump
                // at block borders.
                const double x = (double) (t + i) / rate;
                b.audio.setSample (c, i, (float) (0.2 * std::sin (2 * M_PI * 110 * x) + 0.15 * std::sin (2 * M_PI * 277.2 * x + c)
                                                  + 0.1 * std::sin (2 * M_PI * 415.3 * x) + 0.05 * (random.nextFloat() - 0.5f)));
            }
        // The third value is the position in quarter notes: at 48 kHz, t = 48000 is one second and
        // gives 130 / 60, about 2.17.
        b.position = { true, t, (double) t * 130.0 / (rate * 60.0), 130.0, 4, 4 };
        cutter.addBlock (b, b.audio.getArrayOfReadPointers(), block);
    }
    cutter.finishPiece();
    return pieces;
}

/** The same program as interleaved 48 kHz stereo frames of 960 samples. */
std::vector<float> programFrames()
{
    std::vector<float> frames;
    for (const auto& p : programPieces (48000.0))
        for (int i = 0; i < p.audio.getNumSamples(); ++i)
        {
            frames.push_back (p.audio.getSample (0, i));
            frames.push_back (p.audio.getSample (1, i));
        }
    // One stereo frame is 960 * 2 = 1920 floats. The integer division drops an incomplete last
    // frame (5000 floats become 3840), so the loop in bareOpus never reads past the end.
    frames.resize (frames.size() / 1920 * 1920);
    return frames;
}

// Creates the encoder and the frames before the timed loop, so only the reset and the encoding
// calls are measured.
void bareOpus (benchmark::State& state)
{
    const int kbps = (int) state.range (0);
    const auto frames = programFrames();
    int error = 0;
    auto* encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (encoder, OPUS_SET_BITRATE (kbps * 1000));
    unsigned char packet[1500];
    for (auto _ : state)
    {
        // Each iteration starts from the state of a fresh encoder; the bitrate set above survives
        // the reset.
        opus_encoder_ctl (encoder, OPUS_RESET_STATE);
        // The offset counts floats, while opus_encode_float takes its frame size per channel,
        // hence 1920 here and 960 in the call.
        for (size_t f = 0; f < frames.size(); f += 1920)
            benchmark::DoNotOptimize (opus_encode_float (encoder, frames.data() + f, 960, packet, 1500));
    }
    opus_encoder_destroy (encoder);
}

// Feeds whole pieces, not ready-made frames, so the time includes regrouping samples into frames
// and, at 44.1 kHz, resampling.
void beatEncoder (benchmark::State& state, double rate)
{
    const auto& pieces = programPieces (rate);
    qw::BeatEncoder encoder;
    encoder.setBitrate ((int) state.range (0));
    size_t bytes = 0;
    for (auto _ : state)
    {
        encoder.clearPrimed();
        for (const auto& p : pieces)
            for (const auto& m : encoder.encode (p))
                bytes += m.getSize();
        // The flush is timed as part of the encoder's work, but its output is not added to the
        // byte sum.
        std::vector<juce::MemoryBlock> tail;
        encoder.flush (tail);
    }
    benchmark::DoNotOptimize (bytes);
    // Only reported beside the timings; nothing here compares it with the measured ratio. The 44.1
    // kHz goal is looser because bareOpus encodes 48 kHz frames and does no resampling.
    state.counters["ratio_goal"] = rate == 48000.0 ? 1.05 : 2.0;
}

// Each piece becomes a FLAC stream of its own, so creating, setting up and deleting an encoder is
// part of the time per piece.
void bareFlac (benchmark::State& state, double rate)
{
    const auto& pieces = programPieces (rate);
    std::vector<FLAC__byte> out;
    std::vector<FLAC__int32> samples[2];
    // libFLAC takes a plain function pointer, so the lambda captures nothing and gets the output
    // vector through the client data pointer.
    auto write = [] (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n, uint32_t, uint32_t,
                     void* data) -> FLAC__StreamEncoderWriteStatus {
        auto& o = *static_cast<std::vector<FLAC__byte>*> (data);
        o.insert (o.end(), buffer, buffer + n);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    for (auto _ : state)
        for (const auto& p : pieces)
        {
            // Clearing keeps the capacity, so later pieces seldom have to grow the vector.
            out.clear();
            auto* encoder = FLAC__stream_encoder_new();
            FLAC__stream_encoder_set_channels (encoder, 2);
            FLAC__stream_encoder_set_bits_per_sample (encoder, 24);
            FLAC__stream_encoder_set_sample_rate (encoder, (uint32_t) rate);
            // The stream options the framework's writer sets, so that the ratio is the wrapper's cost.
            FLAC__stream_encoder_set_do_mid_side_stereo (encoder, true);
            FLAC__stream_encoder_set_loose_mid_side_stereo (encoder, true);
            // Zero leaves the choice of block size to libFLAC.
            FLAC__stream_encoder_set_blocksize (encoder, 0);
            FLAC__stream_encoder_set_do_escape_coding (encoder, true);
            FLAC__stream_encoder_init_stream (encoder, write, nullptr, nullptr, nullptr, &out);
            const int n = p.audio.getNumSamples();
            const FLAC__int32* pointers[2];
            for (int c = 0; c < 2; ++c)
            {
                samples[c].resize ((size_t) n);
                // Scales to 24 bits by 2^23. The upper limit keeps full scale in range: 0.99999988
                // becomes 8388607, the largest 24-bit value, where 1.0 would give 8388608. At the
                // other end -1.0 becomes -8388608, which fits.
                for (int i = 0; i < n; ++i)
                    samples[c][(size_t) i] = (FLAC__int32) std::lround (juce::jlimit (-1.0f, 0.99999988f, p.audio.getSample (c, i)) * 8388608.0);
                pointers[c] = samples[c].data();
            }
            FLAC__stream_encoder_process (encoder, pointers, (uint32_t) n);
            // Encodes what is still buffered and writes it out through the callback, so it must
            // come before the delete.
            FLAC__stream_encoder_finish (encoder);
            FLAC__stream_encoder_delete (encoder);
            benchmark::DoNotOptimize (out.data());
        }
}

void losslessEncoder (benchmark::State& state, double rate)
{
    const auto& pieces = programPieces (rate);
    qw::BeatEncoder encoder;
    // A bitrate of 0 selects the lossless path.
    encoder.setBitrate (0);
    for (auto _ : state)
        for (const auto& p : pieces)
            benchmark::DoNotOptimize (encoder.encode (p));
    state.counters["ratio_goal"] = 1.10;
}

// Keeps one interpolator and one buffer of unused input per channel, so the signal runs on from
// piece to piece within an iteration.
void bareInterpolators (benchmark::State& state)
{
    const auto& pieces = programPieces (44100.0);
    const double ratio = 44100.0 / 48000.0;
    juce::WindowedSincInterpolator interpolators[2];
    std::vector<float> held[2], out (4096);
    for (auto _ : state)
    {
        for (auto& i : interpolators)
            i.reset();
        for (auto& h : held)
            h.clear();
        for (const auto& p : pieces)
        {
            const int n = p.audio.getNumSamples();
            for (int c = 0; c < 2; ++c)
                held[c].insert (held[c].end(), p.audio.getReadPointer (c), p.audio.getReadPointer (c) + n);
            // Asks for slightly fewer outputs than the held input could give, so that the
            // interpolators do not read past its end. With 882 samples held, 880 / 0.91875 is
            // 957.8, which gives 957 - 1 = 956 outputs.
            const int count = (int) std::floor (((double) held[0].size() - 2.0) / ratio) - 1;
            if (count <= 0)
                continue;
            int used = 0;
            // Both channels start from the same reset and get the same ratio and count, so they
            // use up the same amount of input and the last result serves for both.
            for (int c = 0; c < 2; ++c)
                used = interpolators[c].process (ratio, held[c].data(), out.data(), count);
            benchmark::DoNotOptimize (out.data());
            // Drops only the input used; the remainder goes in front of the next piece.
            for (auto& h : held)
                h.erase (h.begin(), h.begin() + used);
        }
    }
}

void beatResampler (benchmark::State& state)
{
    const auto& pieces = programPieces (44100.0);
    qw::BeatResampler resampler;
    std::vector<float> left, right;
    for (auto _ : state)
    {
        // Reset once per iteration and not per piece, since the pieces are consecutive parts of
        // one stream.
        resampler.reset (44100.0, 48000.0);
        for (const auto& p : pieces)
        {
            left.clear();
            right.clear();
            resampler.process (p.audio.getReadPointer (0), p.audio.getReadPointer (1), p.audio.getNumSamples(), left, right);
            benchmark::DoNotOptimize (left.data());
        }
    }
}

} // namespace

// Each baseline runs right before what it is compared with, so that a change of machine load
// between them skews the ratio as little as possible.
BENCHMARK (bareOpus)->Name ("beatOpus48k/baseline")->Arg (256)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (beatEncoder, 48k, 48000.0)->Name ("beatOpus48k/encoder")->Arg (256)->Unit (benchmark::kMillisecond);
BENCHMARK (bareOpus)->Name ("beatOpus48k/baseline")->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (beatEncoder, 48k, 48000.0)->Name ("beatOpus48k/encoder")->Arg (64)->Unit (benchmark::kMillisecond);
// The same 48 kHz baseline as above, run again so that it sits next to the 44.1 kHz encoder.
BENCHMARK (bareOpus)->Name ("beatOpus44k/baseline")->Arg (256)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (beatEncoder, 44k, 44100.0)->Name ("beatOpus44k/encoder")->Arg (256)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (bareFlac, 48k, 48000.0)->Name ("beatLossless48k/baseline")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (losslessEncoder, 48k, 48000.0)->Name ("beatLossless48k/encoder")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (bareFlac, 96k, 96000.0)->Name ("beatLossless96k/baseline")->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (losslessEncoder, 96k, 96000.0)->Name ("beatLossless96k/encoder")->Unit (benchmark::kMillisecond);
BENCHMARK (bareInterpolators)->Name ("beatResample44k/baseline")->Unit (benchmark::kMillisecond);
BENCHMARK (beatResampler)->Name ("beatResample44k/resampler")->Unit (benchmark::kMillisecond);

#include "beat/BeatEncoder.h"
#include "beat/PieceMessages.h"
#include "core/ProducerProcessor.h"
#include "returns/ArtistMessages.h"
#include "tests/AudioThreadProbe.h"
#include "tests/DispatchTestAccess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using Access = DispatchTestAccess;

/** A host transport that plays from sample 0 at 120 BPM in 4/4. */
class PlayingHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setTimeInSamples (timeInSamples);
        info.setPpqPosition (ppq());
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
    double ppq() const { return (double) timeInSamples / hostRate * 2.0; }

    double hostRate = 48000.0;
    int64_t timeInSamples = 0;
};

/** What the artist's app sends back for one 20 ms stretch of the beat it heard: a mono piece,
    silent but for one click at artist sample `clickAt`. */
juce::MemoryBlock artistPiece (bool flac, qw::BeatEncoder& flacEncoder, double artistRate, int64_t start,
                               int samples, int64_t clickAt, float click, int seq)
{
    qw::Piece piece;
    piece.take = 1;
    piece.startSample = start;
    piece.startPpq = (double) start / artistRate * 2.0;
    piece.bar = (int) (piece.startPpq / 4.0);
    piece.sampleRate = artistRate;
    piece.audio.setSize (1, samples);
    piece.audio.clear();
    if (clickAt >= start && clickAt < start + samples)
        piece.audio.setSample (0, (int) (clickAt - start), click);

    juce::MemoryBlock message;
    if (flac)
    {
        message = flacEncoder.encode (piece).back();
    }
    else
    {
        juce::MemoryOutputStream out;
        qw::writePieceHeader (out, qw::makeTag ("RSP2"), piece);
        for (int i = 0; i < samples; ++i)
            out.writeFloat (piece.audio.getSample (0, i));
        message = out.getMemoryBlock();
    }
    return qw::writeTakeEnvelope (1, seq, message);
}

struct PlaybackCase
{
    const char* what;
    bool flac;
    double hostRate, artistRate;
};

class ArtistReturnPlayback : public ::testing::TestWithParam<PlaybackCase>
{
};

// The DAW plays silence in 10 ms blocks; after every 20 ms the artist returns the 20 ms it
// recorded to the beat at that position, with no network delay. The artist's click must come out
// of both output channels at its own position plus the jitter buffer's start delay.
TEST_P (ArtistReturnPlayback, ArtistSignalIsHeardAtTheExpectedDelay)
{
    const auto& c = GetParam();
    qw::ManualClock clock { 100000.0 };
    ProducerProcessor processor { clock };
    std::vector<juce::MemoryBlock> sent;
    Access::joinCapturing (processor, sent);

    const int hostBlock = (int) c.hostRate / 100;
    const int artistPieceSamples = (int) c.artistRate / 50;
    const int hostPieceSamples = (int) c.hostRate / 50;
    PlayingHead head;
    head.hostRate = c.hostRate;
    processor.setPlayHead (&head);
    processor.prepareToPlay (c.hostRate, hostBlock);

    qw::BeatEncoder flacEncoder;
    flacEncoder.setBitrate (0);

    const int64_t clickAt = 20 * artistPieceSamples + 100;
    const float click = 0.5f;
    const int blocks = 200;
    juce::AudioBuffer<float> output (2, blocks * hostBlock);
    juce::AudioBuffer<float> block (2, hostBlock);
    juce::MidiBuffer midi;
    int audioThreadAllocations = 0, audioThreadLocks = 0;

    for (int b = 0; b < blocks; ++b)
    {
        head.timeInSamples = (int64_t) b * hostBlock;
        block.clear();
        {
            qw::test::AudioThreadProbe probe;
            processor.processBlock (block, midi);
            audioThreadAllocations += probe.allocations();
            audioThreadLocks += probe.locks();
        }
        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, b * hostBlock, block, ch, 0, hostBlock);
        clock.advance (10.0);

        if (b % 2 == 1)
        {
            const int piece = b / 2;
            Access::deliver (processor, artistPiece (c.flac, flacEncoder, c.artistRate,
                                                     (int64_t) piece * artistPieceSamples, artistPieceSamples,
                                                     clickAt, click, piece));
        }
    }
    processor.releaseResources();

    // Level 0 starts once the last piece's length plus 0.25 s waits; pieces arrive whole, so the
    // start falls on the first piece boundary at or past that.
    const int threshold = hostPieceSamples + (int) (0.25 * c.hostRate);
    const int startDelay = (threshold + hostPieceSamples - 1) / hostPieceSamples * hostPieceSamples;
    // Converting rates takes each output sample two source samples late.
    const double conversionLag = c.hostRate == c.artistRate ? 0.0 : 2.0;
    const int expected = startDelay + (int) std::lround (((double) clickAt + conversionLag) * c.hostRate / c.artistRate);

    for (int ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE (ch);
        const float* samples = output.getReadPointer (ch);
        const auto loudest = std::max_element (samples, samples + output.getNumSamples(),
                                               [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (loudest - samples, expected);
        EXPECT_NEAR (*loudest, click, 1.0e-4f);
    }
    EXPECT_EQ (Access::player (processor).getUnderruns(), 0);
    EXPECT_EQ (audioThreadAllocations, 0);
    EXPECT_EQ (audioThreadLocks, 0);
    EXPECT_EQ (processor.getCaptureDrops(), 0); // the beat kept being captured throughout
    EXPECT_EQ (sent.size(), (size_t) blocks / 2);
}

INSTANTIATE_TEST_SUITE_P (Formats, ArtistReturnPlayback,
                          ::testing::Values (PlaybackCase { "float", false, 48000.0, 48000.0 },
                                             PlaybackCase { "flac", true, 48000.0, 48000.0 },
                                             PlaybackCase { "float_up", false, 96000.0, 48000.0 },
                                             PlaybackCase { "flac_down", true, 48000.0, 96000.0 }),
                          [] (const auto& info) { return std::string (info.param.what); });

} // namespace

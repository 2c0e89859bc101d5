#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/DispatchTestAccess.h"
#include "tests/FillingStream.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/TakeTestAccess.h"
#include "tests/WavBytes.h"
#include "tests/fakes/FakeArtist.h"

#include <gtest/gtest.h>

namespace
{
using qw::test::FakeArtist;

constexpr int pieceSamples = 960; // 20 ms

juce::MemoryBlock livePiece (int take, int index)
{
    FakeArtist::PiecePosition p;
    p.take = take;
    p.startSample = (int64_t) index * pieceSamples;
    p.startPpq = (double) p.startSample / 24000.0;
    p.bar = 0;
    p.channels = 1;
    p.samples = pieceSamples;
    std::vector<float> mono;
    for (int i = 0; i < pieceSamples; ++i)
        mono.push_back ((float) ((p.startSample + i) % 512) / 1024.0f);
    return FakeArtist::floatPiece (p, { mono });
}

/** A joined artist whose pieces reach the live recorder, on a clock the test moves. */
struct LiveTakes : ::testing::Test
{
    LiveTakes()
    {
        qw::takesFolder().deleteRecursively();
        ProducerProcessorTestAccess::takeOverTimer (processor);
        DispatchTestAccess::joinCapturing (processor, sent);
    }
    ~LiveTakes() override { qw::takesFolder().deleteRecursively(); }

    qw::ManualClock clock;
    ProducerProcessor processor { clock };
    std::vector<juce::MemoryBlock> sent;
};
} // namespace

TEST_F (LiveTakes, APausedTakesFileDeclaresEveryPieceWithinASecondOnTheTimer)
{
    for (int i = 0; i < 125; ++i)
    {
        clock.advance (20.0);
        DispatchTestAccess::deliver (processor, livePiece (1, i));
    }
    // The artist pauses; the take has not ended. Only the 100 ms timer runs.
    ProducerProcessorTestAccess::tick (processor, clock, 12);
    const auto& recorder = TakeTestAccess::liveTakes (processor);
    ASSERT_TRUE (recorder.isWriting());
    const auto wav = qw::test::WavBytes::read (recorder.currentFile());
    ASSERT_TRUE (wav.has_value());
    EXPECT_TRUE (wav->consistent());
    EXPECT_EQ (wav->frames(), 125 * pieceSamples);
}

TEST_F (LiveTakes, ATakeWhoseLastBufferDoesNotReachTheDiskIsListedNotSaved)
{
    // The first piece reaches the disk at once; the disk is then full, which shows only when the
    // stream's buffer is written out at the take's end.
    TakeTestAccess::liveTakes (processor).output.openStream = [] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
        const int64_t room = f.hasFileExtension ("json") ? 1 << 20 : 104 + pieceSamples * 4;
        return std::make_unique<qw::test::FillingStream> (f, room, (size_t) qw::TakeRecorder::streamBufferBytes);
    };
    for (int i = 0; i < 3; ++i)
        DispatchTestAccess::deliver (processor, livePiece (3, i));
    ASSERT_EQ (DispatchTestAccess::takes (processor).size(), 1u);
    EXPECT_TRUE (DispatchTestAccess::takes (processor)[0].saved) << "nothing has failed yet";

    DispatchTestAccess::deliver (processor, FakeArtist::takeEnd (3));
    EXPECT_FALSE (DispatchTestAccess::takes (processor)[0].saved);
    const auto wav = qw::test::WavBytes::read (qw::takesFolder().getChildFile ("take-3-bar1.wav"));
    ASSERT_TRUE (wav.has_value());
    EXPECT_TRUE (wav->consistent());
    EXPECT_EQ (wav->frames(), pieceSamples);
}

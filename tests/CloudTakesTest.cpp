#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/TakeTestAccess.h"
#include "tests/WavBytes.h"
#include "tests/fakes/FakeArtist.h"

#include <gtest/gtest.h>

namespace
{
using Access = TakeTestAccess;
using qw::test::FakeArtist;

std::vector<float> ramp (int samples, int64_t from)
{
    std::vector<float> out;
    for (int i = 0; i < samples; ++i)
        out.push_back ((float) ((from + i) % 512) / 1024.0f);
    return out;
}

FakeArtist::PiecePosition at (int take, int64_t start, int bar, int samples)
{
    FakeArtist::PiecePosition p;
    p.take = take;
    p.startSample = start;
    p.startPpq = (double) start / 24000.0;
    p.bar = bar;
    p.channels = 1;
    p.samples = samples;
    return p;
}

qw::BeatLinks::Link session (double bpm)
{
    qw::BeatLinks::Link link;
    link.id = 42;
    link.code = "ABCDEFGH";
    link.bpm = bpm;
    return link;
}

struct CloudTakes : ::testing::Test
{
    void SetUp() override { qw::takesFolder().deleteRecursively(); }
    void TearDown() override { qw::takesFolder().deleteRecursively(); }
    ProducerProcessor processor;
};
} // namespace

TEST_F (CloudTakes, TempoNoteOnlyBeyondATwentiethOfABeat)
{
    struct Case
    {
        double sent, project;
        const char* note;
    };
    const Case cases[] = {
        { 92.0, 95.5, "Tempo changed since ABCD-EFGH was sent (92 \xe2\x86\x92 95.5 BPM): its takes may not line up." },
        { 92.0, 92.04, "" },
        { 120.0, 100.06, "Tempo changed since ABCD-EFGH was sent (120 \xe2\x86\x92 100.1 BPM): its takes may not line up." },
    };
    for (const auto& c : cases)
    {
        ProducerProcessor p;
        Access::setProjectTempo (p, c.project);
        p.saveCloudTakes ({}, session (c.sent));
        EXPECT_EQ (p.getCloudNote(), juce::String::fromUTF8 (c.note)) << c.sent << " -> " << c.project;
    }
}

TEST_F (CloudTakes, DownloadedTakesBecomeFilesAndRows)
{
    Access::setProjectTempo (processor, 120.0);
    // One take of Ann (enveloped and bare pieces, FLAC, an end), then the same take number by Bea.
    const std::vector<juce::MemoryBlock> ann = {
        FakeArtist::name ("Ann"),
        FakeArtist::envelope (1, 0, FakeArtist::flacPiece (at (1, 0, 0, 960), { ramp (960, 0) })),
        FakeArtist::flacPiece (at (1, 960, 0, 960), { ramp (960, 960) }),
        FakeArtist::envelope (1, 2, FakeArtist::flacPiece (at (1, 96000, 1, 480), { ramp (480, 96000) })),
        FakeArtist::takeEnd (1),
        FakeArtist::takeEnd (1), // nothing open: changes nothing
        FakeArtist::takeEnd (0), // not a valid end
        juce::MemoryBlock ("junk", 4),
    };
    processor.saveCloudTakes (ann, session (120.0));
    const std::vector<juce::MemoryBlock> bea = {
        FakeArtist::name ("  Bea\x01  "),
        FakeArtist::floatPiece (at (1, 0, 0, 480), { ramp (480, 0) }),
        FakeArtist::floatPiece (at (0, 480, 0, 480), { ramp (480, 480) }), // take 0: not a take
    };
    processor.saveCloudTakes (bea, session (120.0));
    EXPECT_TRUE (processor.getCloudNote().isEmpty());

    const auto& rows = Access::takes (processor);
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0].take, 1);
    EXPECT_EQ (rows[0].firstBar, 1);
    EXPECT_EQ (rows[0].lastBar, 2);
    EXPECT_FALSE (rows[0].ongoing);
    EXPECT_EQ (rows[0].artist, "Ann");
    EXPECT_EQ (rows[1].artist, "Bea");
    EXPECT_TRUE (rows[0].saved && rows[1].saved);

    EXPECT_EQ (Access::cloudTakes (processor).sidecars,
               juce::StringArray ({ "take-1-bar1.json", "take-1-bar2.json", "take-1-bar1 (2).json" }));
    const auto folder = qw::takesFolder();
    const auto first = qw::test::WavBytes::read (folder.getChildFile ("take-1-bar1.wav"));
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (first->formatTag, 1);
    EXPECT_EQ (first->bits, 24);
    EXPECT_EQ (first->frames(), 1920);
    const auto gapJson = juce::JSON::parse (folder.getChildFile ("take-1-bar1.json"));
    EXPECT_TRUE ((bool) gapJson["ongoing"]);
    EXPECT_EQ (gapJson["artist"].toString(), "Ann");
    EXPECT_FALSE ((bool) juce::JSON::parse (folder.getChildFile ("take-1-bar2.json"))["ongoing"]) << "closed by its end";
    const auto beaWav = qw::test::WavBytes::read (folder.getChildFile ("take-1-bar1 (2).wav"));
    ASSERT_TRUE (beaWav.has_value());
    EXPECT_EQ (beaWav->formatTag, 3);
    EXPECT_EQ (beaWav->frames(), 480);
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("take-1-bar1 (2).json"))["artist"].toString(), "Bea");

    // A downloaded take whose pieces come out of bar order: its row still ends at its latest bar.
    processor.saveCloudTakes ({ FakeArtist::name ("Cy"), FakeArtist::floatPiece (at (2, 96000, 1, 480), { ramp (480, 96000) }),
                                FakeArtist::floatPiece (at (2, 0, 0, 480), { ramp (480, 0) }) },
                              session (120.0));
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[2].firstBar, 2);
    EXPECT_EQ (rows[2].lastBar, 2);
}

TEST_F (CloudTakes, AFailedWriteMarksTheTakeNotSaved)
{
    Access::cloudTakes (processor).output.makeWriter = [] (juce::OutputStream*, double, int, int) {
        return std::unique_ptr<juce::AudioFormatWriter>();
    };
    processor.saveCloudTakes ({ FakeArtist::floatPiece (at (2, 0, 0, 480), { ramp (480, 0) }) }, session (120.0));
    const auto& rows = Access::takes (processor);
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_FALSE (rows[0].saved);
    EXPECT_FALSE (qw::takesFolder().getChildFile ("take-2-bar1.wav").exists());
}

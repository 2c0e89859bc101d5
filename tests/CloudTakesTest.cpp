/*
 * Hands the messages of downloaded takes to saveCloudTakes and checks what becomes of them: WAV
 * files with JSON sidecars in the takes folder, rows in the take list, and the result that tells
 * whether a download counts as collected. A disk failure returns false so that the take is fetched
 * again, whereas a take over its decoding budget counts as collected although it is not saved.
 * Most tests set the project tempo first, to match that of the session. Failures are brought about
 * by replacing the output's hooks for opening streams and making writers.
 */
#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/FillingStream.h"
#include "tests/TakeTestAccess.h"
#include "tests/WavBytes.h"
#include "tests/fakes/FakeArtist.h"

#include <gtest/gtest.h>

namespace
{
using Access = TakeTestAccess;
using qw::test::FakeArtist;

// The values are multiples of 1/1024 below 0.5, so 24-bit samples hold them exactly. Passing the
// piece's start as from makes the ramp run on from one piece to the next.
std::vector<float> ramp (int samples, int64_t from)
{
    std::vector<float> out;
    for (int i = 0; i < samples; ++i)
        out.push_back ((float) ((from + i) % 512) / 1024.0f);
    return out;
}

// Takes 24000 samples to a quarter note, which is 120 BPM at 48 kHz, so start 96000 lies at
// quarter 4. Bars count from 0 here but from 1 in rows and file names.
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

// The code has no hyphen here, while the note to the user shows it as ABCD-EFGH.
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
    // A file left by an interrupted run would push new ones to names ending in (2), so the folder
    // is emptied before a test as well as after it.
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
    // 92 against 92.04 differs by 0.04 and stays silent. The note shows tempos with at most one
    // decimal, so 100.06 reads 100.1.
    const Case cases[] = {
        { 92.0, 95.5, "Tempo changed since ABCD-EFGH was sent (92 \xe2\x86\x92 95.5 BPM): its takes may not line up." },
        { 92.0, 92.04, "" },
        { 120.0, 100.06, "Tempo changed since ABCD-EFGH was sent (120 \xe2\x86\x92 100.1 BPM): its takes may not line up." },
    };
    for (const auto& c : cases)
    {
        // A new processor for each case, so that a note from the one before cannot be mistaken for
        // its own.
        ProducerProcessor p;
        Access::setProjectTempo (p, c.project);
        // The note depends on the two tempos alone, so a download without messages is enough.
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
    // The first two pieces join at sample 960 into one file. The third starts at 96000, far past
    // the end at 1920, so it opens a second file, named after bar 2.
    processor.saveCloudTakes (ann, session (120.0));
    // The name arrives with spaces around it and a control character, and is expected as plain
    // Bea.
    const std::vector<juce::MemoryBlock> bea = {
        FakeArtist::name ("  Bea\x01  "),
        FakeArtist::floatPiece (at (1, 0, 0, 480), { ramp (480, 0) }),
        FakeArtist::floatPiece (at (0, 480, 0, 480), { ramp (480, 480) }), // take 0: not a take
    };
    processor.saveCloudTakes (bea, session (120.0));
    EXPECT_TRUE (processor.getCloudNote().isEmpty());

    // A reference to the live list, so it also shows the row added by the third download below.
    const auto& rows = Access::takes (processor);
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0].take, 1);
    EXPECT_EQ (rows[0].firstBar, 1);
    EXPECT_EQ (rows[0].lastBar, 2);
    EXPECT_FALSE (rows[0].ongoing);
    EXPECT_EQ (rows[0].artist, "Ann");
    EXPECT_EQ (rows[1].artist, "Bea");
    EXPECT_TRUE (rows[0].saved && rows[1].saved);

    // Bea's take has the same number and bar as Ann's. It gets a row of its own and a numbered
    // file name instead of overwriting hers.
    EXPECT_EQ (Access::cloudTakes (processor).sidecars,
               juce::StringArray ({ "take-1-bar1.json", "take-1-bar2.json", "take-1-bar1 (2).json" }));
    const auto folder = qw::takesFolder();
    const auto first = qw::test::WavBytes::read (folder.getChildFile ("take-1-bar1.wav"));
    ASSERT_TRUE (first.has_value());
    // In a WAV header, tag 1 is integer PCM and tag 3 is floating point. FLAC pieces are stored as
    // 24-bit PCM and float pieces as they are.
    EXPECT_EQ (first->formatTag, 1);
    EXPECT_EQ (first->bits, 24);
    EXPECT_EQ (first->frames(), 1920);
    const auto gapJson = juce::JSON::parse (folder.getChildFile ("take-1-bar1.json"));
    // The gap closed this file, not a take end, so its sidecar still says ongoing, while the row
    // for the whole take does not.
    EXPECT_TRUE ((bool) gapJson["ongoing"]);
    EXPECT_EQ (gapJson["artist"].toString(), "Ann");
    EXPECT_FALSE ((bool) juce::JSON::parse (folder.getChildFile ("take-1-bar2.json"))["ongoing"]) << "closed by its end";
    const auto beaWav = qw::test::WavBytes::read (folder.getChildFile ("take-1-bar1 (2).wav"));
    ASSERT_TRUE (beaWav.has_value());
    EXPECT_EQ (beaWav->formatTag, 3);
    // Only the piece of take 1 is there. The 480 samples marked as take 0 were left out.
    EXPECT_EQ (beaWav->frames(), 480);
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("take-1-bar1 (2).json"))["artist"].toString(), "Bea");

    // A downloaded take whose pieces come out of bar order: its row still ends at its latest bar.
    processor.saveCloudTakes ({ FakeArtist::name ("Cy"), FakeArtist::floatPiece (at (2, 96000, 1, 480), { ramp (480, 96000) }),
                                FakeArtist::floatPiece (at (2, 0, 0, 480), { ramp (480, 0) }) },
                              session (120.0));
    ASSERT_EQ (rows.size(), 3u);
    // The first piece to arrive sets the first bar. The later piece from bar 1 does not move it
    // back.
    EXPECT_EQ (rows[2].firstBar, 2);
    EXPECT_EQ (rows[2].lastBar, 2);
}

TEST_F (CloudTakes, AFailedWriteMarksTheTakeNotSaved)
{
    // A factory that returns no writer stands for an output that cannot be opened. The take must
    // still get its row, so that the user sees it was not saved.
    Access::cloudTakes (processor).output.makeWriter = [] (juce::OutputStream*, double, int, int) {
        return std::unique_ptr<juce::AudioFormatWriter>();
    };
    processor.saveCloudTakes ({ FakeArtist::floatPiece (at (2, 0, 0, 480), { ramp (480, 0) }) }, session (120.0));
    const auto& rows = Access::takes (processor);
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_FALSE (rows[0].saved);
    EXPECT_FALSE (qw::takesFolder().getChildFile ("take-2-bar1.wav").exists());
}

namespace
{
/** Samples that FLAC cannot shrink much: a fixed pseudo-random sequence, exact in 24 bits. */
std::vector<float> noise (int samples, uint32_t seed)
{
    std::vector<float> out;
    for (int i = 0; i < samples; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        // The top 20 bits, moved to lie around zero, give whole steps of 1/8388608 between -0.0625
        // and 0.0625. Seed 1 becomes 1015568748, whose top bits are 247941, so the first sample is
        // -276347 steps or about -0.033.
        out.push_back ((float) ((int) (seed >> 12) - (1 << 19)) / 8388608.0f);
    }
    return out;
}

// Each channel has a seed of its own, so channels stored in the wrong order would be noticed.
std::vector<std::vector<float>> channelsOf (int channels, int samples, uint32_t seed)
{
    std::vector<std::vector<float>> out;
    for (int c = 0; c < channels; ++c)
        out.push_back (noise (samples, seed + (uint32_t) c));
    return out;
}
} // namespace

TEST_F (CloudTakes, EveryChannelCountIsSavedAndReadsBackExactly)
{
    Access::setProjectTempo (processor, 120.0);
    for (int channels = 1; channels <= 8; ++channels)
        for (const bool isFloat : { true, false })
        {
            SCOPED_TRACE (juce::String (channels) + (isFloat ? " float" : " FLAC"));
            qw::takesFolder().deleteRecursively();
            // Gives each case its own take number, from 2 for one FLAC channel to 17 for eight
            // float channels, since one processor serves them all.
            const int take = channels * 2 + (isFloat ? 1 : 0);
            // The second piece starts where the first ends, so both go into one file of 1000
            // frames.
            auto at0 = at (take, 0, 0, 700), at1 = at (take, 700, 0, 300);
            at0.channels = at1.channels = channels;
            const auto first = channelsOf (channels, 700, 1), second = channelsOf (channels, 300, 99);
            const std::vector<juce::MemoryBlock> messages = {
                isFloat ? FakeArtist::floatPiece (at0, first) : FakeArtist::flacPiece (at0, first),
                isFloat ? FakeArtist::floatPiece (at1, second) : FakeArtist::flacPiece (at1, second),
            };
            EXPECT_TRUE (processor.saveCloudTakes (messages, session (120.0)));

            const auto name = "take-" + juce::String (take) + "-bar1.wav";
            juce::WavAudioFormat format;
            // The reader takes over the stream, and the true has it deleted even when no reader
            // can be made.
            std::unique_ptr<juce::AudioFormatReader> reader (
                format.createReaderFor (new juce::FileInputStream (qw::takesFolder().getChildFile (name)), true));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ ((int) reader->numChannels, channels);
            EXPECT_EQ ((int) reader->bitsPerSample, isFloat ? 32 : 24);
            ASSERT_EQ (reader->lengthInSamples, 1000);
            juce::AudioBuffer<float> back (channels, 1000);
            ASSERT_TRUE (reader->read (&back, 0, 1000, 0, true, true));
            int wrong = 0;
            // Compares without a tolerance, since both formats must keep these samples exactly.
            // Mismatches are counted so that a broken channel gives one failure and not a
            // thousand.
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 1000; ++i)
                    wrong += back.getSample (c, i) != (i < 700 ? first[(size_t) c][(size_t) i] : second[(size_t) c][(size_t) i - 700]) ? 1 : 0;
            EXPECT_EQ (wrong, 0);
        }
}

TEST_F (CloudTakes, ATakeThatDidNotReachTheDiskWholeIsNotCollectedListedOrPlaced)
{
    struct Case
    {
        const char* name;
        bool wavFails;   // at the last flush; else the sidecar's write fails
        int64_t frames;  // what the WAV file then holds
    };
    // Two pieces, 700 and 300 mono float frames: the first is flushed at once, the second waits in
    // the stream's buffer until the take ends.
    constexpr int64_t headerBytes = 104;
    for (const auto& c : { Case { "the disk fills at the last flush", true, 700 }, Case { "the sidecar cannot be written", false, 1000 } })
    {
        SCOPED_TRACE (c.name);
        qw::takesFolder().deleteRecursively();
        ProducerProcessor p;
        Access::setProjectTempo (p, 120.0);
        // Holds c by reference, which is fine because p, and the hook with it, is gone before the
        // loop moves on.
        Access::cloudTakes (p).output.openStream = [&c] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
            const bool sidecar = f.hasFileExtension ("json");
            // In the first case the WAV has room for its header and 700 frames of 4 bytes, 2904
            // bytes in all, so the last 300 frames do not fit. In the second the WAV has ample
            // room and the sidecar none.
            const int64_t room = sidecar ? (c.wavFails ? 1 << 20 : 0) : (c.wavFails ? headerBytes + 700 * 4 : 1 << 20);
            // Buffers as much as the recorder's own stream does, so that the data reaches the disk
            // at the same moments.
            return std::make_unique<qw::test::FillingStream> (f, room, (size_t) qw::TakeRecorder::streamBufferBytes);
        };
        const bool collected = p.saveCloudTakes ({ FakeArtist::floatPiece (at (3, 0, 0, 700), { ramp (700, 0) }),
                                                   FakeArtist::floatPiece (at (3, 700, 0, 300), { ramp (300, 700) }) },
                                                 session (120.0));
        EXPECT_FALSE (collected); // fetched again after the next list reply
        ASSERT_EQ (Access::takes (p).size(), 1u);
        EXPECT_FALSE (Access::takes (p)[0].saved);

        const auto folder = qw::takesFolder();
        const auto wav = qw::test::WavBytes::read (folder.getChildFile ("take-3-bar1.wav"));
        ASSERT_TRUE (wav.has_value());
        // Even after the failed flush, the header has to agree with the data that did reach the
        // file.
        EXPECT_TRUE (wav->consistent());
        EXPECT_EQ (wav->frames(), c.frames);
        // Only a sidecar on disk whole, saying what the file holds, is listed (and so placed).
        if (c.wavFails)
        {
            // The sidecar is still written and gives the 700 frames actually stored, not the 1000
            // received.
            EXPECT_EQ (Access::cloudTakes (p).sidecars, juce::StringArray ({ "take-3-bar1.json" }));
            EXPECT_EQ ((juce::int64) juce::JSON::parse (folder.getChildFile ("take-3-bar1.json"))["lengthSamples"], c.frames);
        }
        else
        {
            EXPECT_TRUE (Access::cloudTakes (p).sidecars.isEmpty());
            EXPECT_FALSE (folder.getChildFile ("take-3-bar1.json").exists());
        }
    }
}

TEST_F (CloudTakes, ADownloadedTakeDecodesOnlyWhatItsSizeWarrants)
{
    Access::setProjectTempo (processor, 120.0);
    // One second at 48 kHz. FLAC packs it into very few bytes, so a small download could unfold
    // into a great deal of audio.
    const std::vector<float> silence (48000, 0.0f);
    struct Case
    {
        const char* name;
        std::vector<juce::MemoryBlock> messages;
        bool leastBudget;   // the take may decode what one live piece may, whatever its size
        bool saved;
        int64_t framesWritten;
        size_t rows = 1;
        bool collected = true; // the same bytes would fail the same way: not fetched again
    };
    // Many takes of one sample each in one download: it starts only as many files as one take may.
    const int manyTakes = qw::TakeRecorder::maxFilesPerTake + 50;
    std::vector<juce::MemoryBlock> oneSampleTakes;
    for (int take = 1; take <= manyTakes; ++take)
        oneSampleTakes.push_back (FakeArtist::floatPiece (at (take, 0, 0, 1), { noise (1, (uint32_t) take) }));
    // In the third case 1000 frames of noise and one second of silence make the 49000 written.
    // After that the take gets nothing more, not even the short float piece at its end.
    std::vector<Case> cases = {
        { "noise fits its budget",
          { FakeArtist::flacPiece (at (1, 0, 0, 960), { noise (960, 1) }), FakeArtist::flacPiece (at (1, 960, 0, 960), { noise (960, 2) }) },
          false, true, 1920 },
        { "a second of silence is far beyond it: nothing is decoded or written",
          { FakeArtist::flacPiece (at (2, 0, 0, 48000), { silence }), FakeArtist::flacPiece (at (2, 48000, 0, 48000), { silence }) },
          false, false, 0 },
        { "noise, then silence: written up to the budget, then not further",
          { FakeArtist::flacPiece (at (3, 0, 0, 1000), { noise (1000, 3) }), FakeArtist::flacPiece (at (3, 1000, 0, 48000), { silence }),
            FakeArtist::flacPiece (at (3, 49000, 0, 48000), { silence }), FakeArtist::flacPiece (at (3, 97000, 0, 48000), { silence }),
            FakeArtist::floatPiece (at (3, 145000, 0, 480), { noise (480, 4) }) },
          false, false, 49000 },
        { "a short silent take fits the least budget",
          { FakeArtist::flacPiece (at (4, 0, 0, 48000), { silence }), FakeArtist::flacPiece (at (4, 48000, 0, 48000), { silence }) },
          true, true, 96000 },
        { "many takes in one download", oneSampleTakes, true, false, qw::TakeRecorder::maxFilesPerTake, (size_t) manyTakes },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        qw::takesFolder().deleteRecursively();
        ProducerProcessor p;
        Access::setProjectTempo (p, 120.0);
        // With the minimum at 0 the budget comes from the size of the download alone. The silent
        // take of the fourth case is saved only because the minimum stays in force.
        if (! c.leastBudget)
            Access::setCloudTakeMinSamples (p, 0);
        int64_t bytes = 0;
        for (const auto& m : c.messages)
            bytes += (int64_t) m.getSize();
        EXPECT_EQ (p.saveCloudTakes (c.messages, session (120.0)), c.collected) << bytes << " bytes";
        // Takes beyond the file limit still get a row each, although no file is started for them.
        ASSERT_EQ (Access::takes (p).size(), c.rows);
        // In the last case this is a take past the limit, so it must be marked as not saved.
        EXPECT_EQ (Access::takes (p).back().saved, c.saved);
        int64_t frames = 0;
        // Adds up the frames of all files. For the takes of one sample each, the sum is also the
        // number of files.
        for (const auto& f : qw::takesFolder().findChildFiles (juce::File::findFiles, false, "*.wav"))
            frames += qw::test::WavBytes::read (f)->frames();
        EXPECT_EQ (frames, c.framesWritten) << bytes << " bytes";
    }
}

/*
 * Feeds made-up pieces of audio to a take recorder and then judges it by the files it leaves:
 * their names, the WAV headers and frames, and the JSON sidecars beside them. Each sample's value
 * follows from its position and channel, so a frame on disk can be checked against the start
 * position the sidecar gives. Later tests replace the recorder's streams with ones that run out of
 * room, or kill the recording process, and expect what stays on disk to be true. Time is a manual
 * clock, so when a header is refreshed depends on the test's steps.
 */
#include "returns/TakeRecorder.h"
#include "tests/FillingStream.h"
#include "tests/WavBytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <limits>

namespace
{
constexpr double rate = 48000.0;
constexpr double samplesPerQuarter = 24000.0; // at 120 BPM and 48 kHz

/** The test signal: exactly representable in float, different on each channel and sample. */
float signal (int64_t sample, int channel)
{
    // The channels' ranges never meet: channel 0 gives 0 to 996 and channel 1 gives 1000 to 1996,
    // each over 8192. With eight channels the top is 7996 / 8192, still below full scale. The
    // divisor is a power of two, so neither float nor 24-bit samples need rounding.
    return (float) ((sample % 997) + channel * 1000) / 8192.0f;
}

// The bar is counted from zero here, while file names and sidecars count from one: bar 8 becomes
// "bar9".
qw::Piece makePiece (int take, int64_t start, double ppq, int bar, int samples, int channels = 2)
{
    qw::Piece p;
    p.take = take;
    p.startSample = start;
    p.startPpq = ppq;
    p.bar = bar;
    p.bpm = 120.0;
    p.sampleRate = rate;
    p.audio.setSize (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            p.audio.setSample (c, i, signal (start + i, c));
    return p;
}

// Makes only the outer directory, so the recorder has to create both levels of its own folder. The
// folder's path is built from root, which therefore has to be declared first.
struct TempFolder
{
    juce::File root = juce::File::createTempFile ("takes");
    juce::File folder = root.getChildFile ("Quenwick").getChildFile ("Takes");
    TempFolder() { root.createDirectory(); }
    ~TempFolder() { root.deleteRecursively(); }

    juce::StringArray names() const
    {
        juce::StringArray out;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            out.add (f.getFileName());
        // Directory order is not fixed, so the names are sorted by character. A blank sorts before
        // a dot, which puts "take-12-bar1 (2).wav" ahead of "take-12-bar1.wav".
        out.sort (false);
        return out;
    }
};

juce::String readBytes (const juce::File& file)
{
    // Loaded as raw data so that line ends reach the comparison unchanged.
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()), (int) block.getSize());
}

/** One step of a recorder's life: a piece, or the take's end. */
struct Step
{
    int take = 0;
    int64_t start = 0;
    double ppq = 0.0;
    int bar = 0;
    int samples = 0;
    bool isFloat = true;
    int channels = 2;
    bool end = false;
    bool kept = true; // whether `write` reports the piece saved
};
// The loop over the steps looks at end first and calls finish(true), so the other fields of such a
// step are not used.
Step endOfTake() { Step s; s.end = true; return s; }

// The start values belong to the first frame in the file, which differs from the piece's own start
// when a count-in was skipped.
struct ExpectedFile
{
    juce::String wav;
    int take;
    int64_t startSample;
    double startPpq;
    // Wider than int because the largest bar, counted from one, is 2147483648.
    int64_t startBar;
    int64_t length;
    bool ongoing;
    int formatTag;    // as the "fmt " chunk says
    int subFormatTag; // for the extensible form, else 0
    int bits;
    int channels;
};

// The files are listed in the order in which the recorder closes them, which is also the order
// expected of its list of sidecars.
struct RecorderCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<ExpectedFile> files;
};
} // namespace

TEST (TakeRecorder, FilesAndSidecarsFollowTheTakeRules)
{
    // Pieces at these positions write nothing, yet write() still answers true for them, as kept
    // stays at its default. The same goes for pieces that lie wholly before quarter note 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // At 24000 samples to the quarter note, 960 samples are 0.04, so the second piece of the first
    // case joins on at 32.04 and the file holds 1920 frames. A count-in from -0.5 skips 12000
    // samples. One from -0.00001 ends 0.24 samples in, so the file starts at the next whole
    // sample, 101, and keeps 479 of 480. With -10 / 24000 exactly ten samples go, and rounding in
    // the division must not make it eleven.
    std::vector<RecorderCase> cases = {
        { "another take closes the file as ended",
          { { 3, 768000, 32.0, 8, 960 }, { 3, 768960, 32.04, 8, 960 }, { 4, 800000, 33.25, 8, 480 }, endOfTake() },
          { { "take-3-bar9.wav", 3, 768000, 32.0, 9, 1920, false, 3, 0, 32, 2 },
            { "take-4-bar9.wav", 4, 800000, 33.25, 9, 480, false, 3, 0, 32, 2 } } },
        { "a gap continues the take in a file named after the piece's bar",
          { { 2, 0, 0.0, 0, 960 }, { 2, 96000, 4.0, 1, 960 }, endOfTake() },
          { { "take-2-bar1.wav", 2, 0, 0.0, 1, 960, true, 3, 0, 32, 2 },
            { "take-2-bar2.wav", 2, 96000, 4.0, 2, 960, false, 3, 0, 32, 2 } } },
        { "a count-in is skipped up to quarter note 0",
          { { 5, 0, -0.5, -1, 24000 }, endOfTake() },
          { { "take-5-bar1.wav", 5, 12000, 0.0, 1, 12000, false, 3, 0, 32, 2 } } },
        { "a count-in that ends between samples starts just after quarter note 0",
          { { 5, 100, -0.00001, -1, 480 }, endOfTake() },
          { { "take-5-bar1.wav", 5, 101, -0.00001 + 1.0 / samplesPerQuarter, 1, 479, false, 3, 0, 32, 2 } } },
        { "a count-in that ends exactly on a sample starts on it",
          { { 5, 100, -10.0 / samplesPerQuarter, -1, 480 }, endOfTake() },
          { { "take-5-bar1.wav", 5, 110, 0.0, 1, 470, false, 3, 0, 32, 2 } } },
        { "a take wholly before quarter note 0 leaves nothing",
          { { 6, 0, -2.0, -1, 960 }, { 6, 960, -2.0 + 960 / samplesPerQuarter, -1, 960 }, endOfTake() },
          {} },
        { "an end while no file is open changes nothing", { endOfTake() }, {} },
        { "FLAC pieces make a 24-bit integer file with the plain format chunk",
          { { 7, 0, 0.0, 0, 480, false, 1 }, endOfTake() },
          { { "take-7-bar1.wav", 7, 0, 0.0, 1, 480, false, 1, 0, 24, 1 } } },
        { "more than two channels use the extensible format chunk",
          { { 8, 0, 0.0, 0, 480, true, 6 }, { 9, 0, 0.0, 0, 480, false, 3 }, endOfTake() },
          { { "take-8-bar1.wav", 8, 0, 0.0, 1, 480, false, 0xFFFE, 3, 32, 6 },
            { "take-9-bar1.wav", 9, 0, 0.0, 1, 480, false, 0xFFFE, 1, 24, 3 } } },
        { "a start position that is not finite is dropped",
          { { 10, 0, nan, 0, 480 }, { 10, 480, inf, 0, 480 }, endOfTake() },
          {} },
        { "the largest bar neither wraps the name nor the start bar",
          { { 11, 0, 1000.0, INT_MAX, 480 }, endOfTake() },
          { { "take-11-bar2147483648.wav", 11, 0, 1000.0, 2147483648LL, 480, false, 3, 0, 32, 2 } } },
        { "seven and eight channels are written as discrete channels",
          { { 13, 0, 0.0, 0, 480, true, 7 }, { 14, 0, 0.0, 0, 480, false, 8 }, endOfTake() },
          { { "take-13-bar1.wav", 13, 0, 0.0, 1, 480, false, 3, 0, 32, 7 },
            { "take-14-bar1.wav", 14, 0, 0.0, 1, 480, false, 1, 0, 24, 8 } } },
    };
    {
        // Every gap starts a file with the next free number of the same stem, up to the limit; the
        // take's stretches after it are dropped, and the next take starts afresh.
        RecorderCase bounded { "a take's files are bounded", {}, {} };
        // Two stretches more than the limit, so exactly two pieces are refused and counted as
        // dropped.
        const int stretches = qw::TakeRecorder::maxFilesPerTake + 2;
        for (int i = 0; i < stretches; ++i)
        {
            // Pieces of 48 samples start 96 apart, so a gap of 48 follows each and no stretch can
            // join the one before.
            Step s { 12, (int64_t) i * 96, i * 96 / samplesPerQuarter, 0, 48 };
            s.kept = i < qw::TakeRecorder::maxFilesPerTake;
            bounded.steps.push_back (s);
            // The first file has no number and the second is "(2)". All are expected as ongoing,
            // the last one too: the next stretch's gap closes it even though that stretch is then
            // refused.
            if (s.kept)
                bounded.files.push_back ({ i == 0 ? juce::String ("take-12-bar1.wav") : "take-12-bar1 (" + juce::String (i + 1) + ").wav",
                                           12, s.start, s.ppq, 1, 48, true, 3, 0, 32, 2 });
        }
        // A new take number gets a fresh allowance, so this piece is saved right after two were
        // refused.
        bounded.steps.push_back ({ 15, 0, 0.0, 0, 48 });
        bounded.steps.push_back (endOfTake());
        bounded.files.push_back ({ "take-15-bar1.wav", 15, 0, 0.0, 1, 48, false, 3, 0, 32, 2 });
        cases.push_back (std::move (bounded));
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        {
            // The recorder is gone before the folder is read, so nothing checked below is still
            // held open.
            qw::ManualClock clock;
            qw::TakeRecorder recorder (temp.folder, clock);
            for (const auto& s : c.steps)
            {
                if (s.end)
                {
                    recorder.finish (true);
                    continue;
                }
                recorder.artistName = "Ann";
                EXPECT_EQ (recorder.write (makePiece (s.take, s.start, s.ppq, s.bar, s.samples, s.channels), s.isFloat), s.kept);
            }
            int64_t dropped = 0;
            // The condition groups as (end or kept), so a step counts when it is a piece that was
            // refused. In every case but the bounded one the sum is 0.
            for (const auto& s : c.steps)
                dropped += s.end || s.kept ? 0 : 1;
            EXPECT_EQ (recorder.droppedOverFileLimit(), dropped);

            juce::StringArray sidecars;
            for (const auto& f : c.files)
                sidecars.add (f.wav.replace (".wav", ".json"));
            // Compared unsorted, so the order in which the files were closed matters.
            EXPECT_EQ (recorder.sidecars, sidecars);
        }

        juce::StringArray expectedNames;
        // Each WAV has one sidecar of the same stem. As the whole folder is compared, a stray or
        // missing file fails as well.
        for (const auto& f : c.files)
            expectedNames.add (f.wav), expectedNames.add (f.wav.replace (".wav", ".json"));
        expectedNames.sort (false);
        EXPECT_EQ (temp.names(), expectedNames);

        for (const auto& f : c.files)
        {
            SCOPED_TRACE (f.wav);
            const auto json = juce::JSON::parse (readBytes (temp.folder.getChildFile (f.wav.replace (".wav", ".json"))));
            EXPECT_EQ ((int) json["take"], f.take);
            EXPECT_EQ ((juce::int64) json["startSample"], f.startSample);
            EXPECT_NEAR ((double) json["startPpq"], f.startPpq, 1e-12);
            // The tolerance above would accept a start a hair below zero. This does not, so
            // skipping a count-in must not leave a tiny negative rest.
            EXPECT_GE ((double) json["startPpq"], 0.0);
            EXPECT_EQ ((juce::int64) json["startBar"], f.startBar);
            EXPECT_EQ ((double) json["sampleRate"], rate);
            EXPECT_EQ ((double) json["bpm"], 120.0);
            EXPECT_EQ ((juce::int64) json["lengthSamples"], f.length);
            EXPECT_EQ (json["wav"].toString(), f.wav);
            EXPECT_EQ (json["artist"].toString(), "Ann");
            EXPECT_EQ ((bool) json["ongoing"], f.ongoing);

            const auto wav = qw::test::WavBytes::read (temp.folder.getChildFile (f.wav));
            ASSERT_TRUE (wav.has_value());
            EXPECT_TRUE (wav->consistent());
            EXPECT_EQ (wav->formatTag, f.formatTag);
            // The extensible chunk is 40 bytes long and the plain one 16. A channel mask exists
            // only in the extensible form, so it is checked only there.
            EXPECT_EQ (wav->fmtSize, f.formatTag == 0xFFFE ? 40u : 16u);
            EXPECT_EQ (wav->subFormatTag, f.subFormatTag);
            if (f.formatTag == 0xFFFE)
                EXPECT_NE (wav->channelMask, 0u);
            EXPECT_EQ (wav->bits, f.bits);
            EXPECT_EQ (wav->channels, f.channels);
            EXPECT_EQ (wav->sampleRate, 48000u);
            EXPECT_EQ (wav->frames(), f.length);
            // The file's first frame is the first sample at or after quarter note 0, on every channel.
            for (int ch = 0; ch < f.channels; ++ch)
            {
                if (f.bits == 32)
                {
                    // Floats must match exactly. The last frame is checked along with the first,
                    // so a file of the right length that was shifted or ends in other audio fails.
                    EXPECT_EQ (wav->floatSample (0, ch), signal (f.startSample, ch));
                    EXPECT_EQ (wav->floatSample (f.length - 1, ch), signal (f.startSample + f.length - 1, ch));
                }
                else
                {
                    // One 24-bit step is about 1.2e-7, so the tolerance is roughly eight steps.
                    EXPECT_NEAR (wav->int24Sample (0, ch) / 8388608.0, signal (f.startSample, ch), 1e-6);
                }
            }
        }
    }
}

TEST (TakeRecorder, SidecarBytesAndUniqueNames)
{
    TempFolder temp;
    temp.folder.createDirectory();
    // A sidecar left without its WAV still holds the name: it is never overwritten.
    temp.folder.getChildFile ("take-3-bar9.json").replaceWithText ("someone else's");
    // The sidecar above blocks the plain name and this WAV blocks "(2)", so the recorder's two
    // files must become "(3)" and "(4)". A name is free only if neither of its two files exists.
    temp.folder.getChildFile ("take-3-bar9 (2).wav").replaceWithText ("someone else's");

    {
        qw::ManualClock clock;
        qw::TakeRecorder recorder (temp.folder, clock);
        recorder.artistName = "Ann";
        ASSERT_TRUE (recorder.write (makePiece (3, 768000, 32.5, 8, 960), true));
        recorder.finish (true);
        recorder.artistName = "";
        ASSERT_TRUE (recorder.write (makePiece (3, 800000, 33.75, 8, 480), true));
        // Passing false closes the file while the take goes on, and the sidecar then says
        // "ongoing": true.
        recorder.finish (false);
        EXPECT_EQ (recorder.sidecars, juce::StringArray ({ "take-3-bar9 (3).json", "take-3-bar9 (4).json" }));
    }

    EXPECT_EQ (readBytes (temp.folder.getChildFile ("take-3-bar9.json")), "someone else's");
    // The whole text is compared, so key order, indent, carriage returns, the ".0" of whole
    // decimals and the missing line end after the brace are all part of the format.
    EXPECT_EQ (readBytes (temp.folder.getChildFile ("take-3-bar9 (3).json")),
               "{\r\n"
               "  \"take\": 3,\r\n"
               "  \"startSample\": 768000,\r\n"
               "  \"startPpq\": 32.5,\r\n"
               "  \"startBar\": 9,\r\n"
               "  \"sampleRate\": 48000.0,\r\n"
               "  \"bpm\": 120.0,\r\n"
               "  \"lengthSamples\": 960,\r\n"
               "  \"wav\": \"take-3-bar9 (3).wav\",\r\n"
               "  \"artist\": \"Ann\",\r\n"
               "  \"ongoing\": false\r\n"
               "}");
    // No artist: the key is left out; a take closed while it goes on is "ongoing".
    EXPECT_EQ (readBytes (temp.folder.getChildFile ("take-3-bar9 (4).json")),
               "{\r\n"
               "  \"take\": 3,\r\n"
               "  \"startSample\": 800000,\r\n"
               "  \"startPpq\": 33.75,\r\n"
               "  \"startBar\": 9,\r\n"
               "  \"sampleRate\": 48000.0,\r\n"
               "  \"bpm\": 120.0,\r\n"
               "  \"lengthSamples\": 480,\r\n"
               "  \"wav\": \"take-3-bar9 (4).wav\",\r\n"
               "  \"ongoing\": true\r\n"
               "}");
}

namespace
{
bool isSidecar (const juce::File& f) { return f.hasFileExtension ("json"); }

// Added to the room of the test streams, because the header uses it up before any audio. A stereo
// float frame takes 8 bytes, so 104 + 1000 * 8 = 8104 bytes hold 1000 frames.
constexpr int64_t wavHeaderBytes = 104; // the framework's stereo header, with its reserved chunk
} // namespace

TEST (TakeRecorder, FailuresLeaveTrueFilesAndAreReported)
{
    {
        SCOPED_TRACE ("the folder cannot be made: nothing is written, the next piece tries again");
        TempFolder temp;
        temp.folder.getParentDirectory().createDirectory();
        // A plain file at the folder's own path makes creating the directory fail. Deleting it
        // further down clears the way for the second piece.
        temp.folder.replaceWithText ("a file where the folder belongs");
        qw::ManualClock clock;
        qw::TakeRecorder recorder (temp.folder, clock);
        EXPECT_FALSE (recorder.write (makePiece (1, 0, 0.0, 0, 480), true));
        EXPECT_FALSE (recorder.isWriting());
        temp.folder.deleteFile();
        // The refused piece is not made up for: this file begins at sample 480, still in the first
        // bar.
        EXPECT_TRUE (recorder.write (makePiece (1, 480, 480 / samplesPerQuarter, 0, 480), true));
        recorder.finish (true);
        EXPECT_EQ (temp.names(), juce::StringArray ({ "take-1-bar1.json", "take-1-bar1.wav" }));
    }
    {
        SCOPED_TRACE ("the writer cannot be made: no empty WAV stays behind");
        TempFolder temp;
        qw::ManualClock clock;
        qw::TakeRecorder recorder (temp.folder, clock);
        // By the time a writer is asked for, its stream is already open, so the recorder has a
        // file to take away again when it gets none.
        recorder.output.makeWriter = [] (juce::OutputStream*, double, int, int) { return std::unique_ptr<juce::AudioFormatWriter>(); };
        EXPECT_FALSE (recorder.write (makePiece (1, 0, 0.0, 0, 480), true));
        // Nothing is open after the failure, so ending the take must not produce a sidecar either.
        recorder.finish (true);
        EXPECT_TRUE (temp.names().isEmpty());
        EXPECT_TRUE (recorder.sidecars.isEmpty());
    }
    {
        SCOPED_TRACE ("the disk fills: the file keeps its true length, later files leave nothing");
        TempFolder temp;
        qw::ManualClock clock;
        qw::TakeRecorder recorder (temp.folder, clock);
        // Counts WAV streams only: for a sidecar the function returns before it reaches the
        // increment.
        int streams = 0;
        recorder.output.openStream = [&streams] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
            // The first file has room for 1000 frames; after that the disk is full, for audio.
            if (isSidecar (f))
                return std::make_unique<juce::FileOutputStream> (f);
            return std::make_unique<qw::test::FillingStream> (f, wavHeaderBytes + (streams++ == 0 ? 1000 * 8 : 0));
        };
        EXPECT_TRUE (recorder.write (makePiece (1, 0, 0.0, 0, 480), true));
        EXPECT_TRUE (recorder.write (makePiece (1, 480, 0.02, 0, 480), true));
        // Two pieces fill 960 of the 1000 frames and the third needs 480 more, so it fails and the
        // file is closed. The fourth opens a new file with room for the header alone, which must
        // not stay behind.
        EXPECT_FALSE (recorder.write (makePiece (1, 960, 0.04, 0, 480), true));
        EXPECT_FALSE (recorder.write (makePiece (1, 1440, 0.06, 0, 480), true));
        recorder.finish (true);

        EXPECT_EQ (temp.names(), juce::StringArray ({ "take-1-bar1.json", "take-1-bar1.wav" }));
        const auto wav = qw::test::WavBytes::read (temp.folder.getChildFile ("take-1-bar1.wav"));
        ASSERT_TRUE (wav.has_value());
        EXPECT_TRUE (wav->consistent());
        // The 40 frames of the third piece that still fitted are not kept, so the file ends with
        // the last piece that write() accepted.
        EXPECT_EQ (wav->frames(), 960);
        EXPECT_EQ ((int64_t) wav->data.size(), 960 * 8); // the part of a piece that did not fit is cut off
        EXPECT_EQ (wav->floatSample (959, 1), signal (959, 1));
        const auto json = juce::JSON::parse (readBytes (temp.folder.getChildFile ("take-1-bar1.json")));
        EXPECT_EQ ((int) json["lengthSamples"], 960);
        // The failure closed the file while the take was still going on, so the later finish(true)
        // does not change what its sidecar says.
        EXPECT_TRUE ((bool) json["ongoing"]);
    }
}

TEST (TakeRecorder, ADiskThatFillsAtTheTakesEndLeavesNoFalseFileOrSidecar)
{
    struct Case
    {
        const char* name;
        int64_t wavRoom;     // bytes of the WAV file that reach the disk
        int64_t sidecarRoom; // bytes of the sidecar that reach the disk
        int64_t framesKept;  // what the file then holds and its sidecar says
        bool sidecarListed;
    };
    // Five pieces of 480 frames: the first is flushed at once, the other four wait in the buffer.
    const Case cases[] = {
        { "the last buffer does not fit", wavHeaderBytes + (480 + 1000) * 8, 1 << 20, 1480, true },
        { "nothing after the first flush fits", wavHeaderBytes + 480 * 8, 1 << 20, 480, true },
        { "the sidecar does not fit", 1 << 20, 100, 2400, false },
        { "the sidecar has no room at all", 1 << 20, 0, 2400, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        qw::ManualClock clock;
        qw::TakeRecorder recorder (temp.folder, clock);
        recorder.output.openStream = [&c] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
            // Given the recorder's own buffer size, so that the four later pieces, 15360 bytes,
            // stay in memory until the file is closed.
            return std::make_unique<qw::test::FillingStream> (f, isSidecar (f) ? c.sidecarRoom : c.wavRoom,
                                                    (size_t) qw::TakeRecorder::streamBufferBytes);
        };
        std::vector<int> notSaved;
        recorder.onNotSaved = [&notSaved] (int take) { notSaved.push_back (take); };
        // Each write succeeds because its audio has only reached the buffer. The lack of room
        // shows when finish() empties it.
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE (recorder.write (makePiece (4, i * 480, i * 0.02, 0, 480), true));
        EXPECT_FALSE (recorder.finish (true));
        // The take is reported once, by its number, whether the audio or the sidecar failed.
        EXPECT_EQ (notSaved, std::vector<int> ({ 4 }));

        // A shortened WAV still gets its sidecar although finish() answers false, since the two
        // agree on the length. If the sidecar itself does not fit, it is neither listed nor left
        // half written, and the complete WAV stays.
        EXPECT_EQ (recorder.sidecars, c.sidecarListed ? juce::StringArray ({ "take-4-bar1.json" }) : juce::StringArray());
        EXPECT_EQ (temp.names(), c.sidecarListed ? juce::StringArray ({ "take-4-bar1.json", "take-4-bar1.wav" })
                                                 : juce::StringArray ({ "take-4-bar1.wav" }));
        EXPECT_TRUE (temp.folder.findChildFiles (juce::File::findFiles, false, ".*").isEmpty()); // no temporary file left
        const auto wav = qw::test::WavBytes::read (temp.folder.getChildFile ("take-4-bar1.wav"));
        ASSERT_TRUE (wav.has_value());
        EXPECT_TRUE (wav->consistent());
        EXPECT_EQ (wav->frames(), c.framesKept);
        // The last frame's second channel is the final sample in the file, so this shows that the
        // cut falls between whole frames.
        EXPECT_EQ (wav->floatSample (c.framesKept - 1, 1), signal (c.framesKept - 1, 1));
        if (c.sidecarListed)
            EXPECT_EQ ((juce::int64) juce::JSON::parse (readBytes (temp.folder.getChildFile ("take-4-bar1.json")))["lengthSamples"],
                       c.framesKept);
    }
}

TEST (TakeRecorder, EveryChannelCountTheReadersTakeIsWrittenAndReadsBackExactly)
{
    for (int channels = 1; channels <= 8; ++channels)
        for (const bool isFloat : { true, false })
        {
            SCOPED_TRACE (juce::String (channels) + (isFloat ? " float" : " 24-bit"));
            TempFolder temp;
            {
                qw::ManualClock clock;
                qw::TakeRecorder recorder (temp.folder, clock);
                ASSERT_TRUE (recorder.write (makePiece (1, 0, 0.0, 0, 997, channels), isFloat));
                // Continues at sample 997 without a gap, so both pieces go into one file of 997 +
                // 503 = 1500 frames.
                ASSERT_TRUE (recorder.write (makePiece (1, 997, 997 / samplesPerQuarter, 0, 503, channels), isFloat));
                ASSERT_TRUE (recorder.finish (true));
                EXPECT_EQ (recorder.sidecars, juce::StringArray ({ "take-1-bar1.json" }));
            }
            juce::WavAudioFormat format;
            // The reader takes over the stream and deletes it, also when opening fails, because
            // the second argument is true.
            std::unique_ptr<juce::AudioFormatReader> reader (
                format.createReaderFor (new juce::FileInputStream (temp.folder.getChildFile ("take-1-bar1.wav")), true));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ ((int) reader->numChannels, channels);
            EXPECT_EQ ((int) reader->bitsPerSample, isFloat ? 32 : 24);
            ASSERT_EQ (reader->lengthInSamples, 1500);
            juce::AudioBuffer<float> back (channels, 1500);
            ASSERT_TRUE (reader->read (&back, 0, 1500, 0, true, true));
            // Floats come back as they went in; 24-bit samples within the one step the framework's
            // conversion may take (it scales by 2^31 - 1).
            const float tolerance = isFloat ? 0.0f : 1.0f / 8388608.0f;
            // Mismatches are counted first and checked once, so a broken file gives one failure
            // instead of up to 12000.
            int wrong = 0;
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 1500; ++i)
                    wrong += std::abs (back.getSample (ch, i) - signal (i, ch)) > tolerance ? 1 : 0;
            EXPECT_EQ (wrong, 0);
        }
}

TEST (TakeRecorder, OpenFileHeaderIsMadeTrueAboutOnceASecond)
{
    TempFolder temp;
    qw::ManualClock clock;
    qw::TakeRecorder recorder (temp.folder, clock);
    const int pieceSamples = 960; // 20 ms
    for (int i = 0; i < 125; ++i)
    {
        // The clock moves before the write, so piece i is written at (i + 1) * 20 ms: the first at
        // 20 ms, piece 50 at 1020 ms, piece 100 at 2020 ms.
        clock.advance (20.0);
        ASSERT_TRUE (recorder.write (makePiece (1, (int64_t) i * pieceSamples, i * 0.04, 0, pieceSamples), true));
    }

    // Still open: what is on disk now is what a crash would leave. The header was made true at the
    // first piece and then once a second (pieces 50 and 100).
    const auto wav = qw::test::WavBytes::read (recorder.currentFile());
    ASSERT_TRUE (wav.has_value());
    EXPECT_TRUE (wav->consistent());
    // Pieces 0 to 100 are declared, 96960 frames. The other 24, just under half a second, are
    // written but not yet in the header.
    EXPECT_EQ (wav->frames(), 101 * pieceSamples);
    // States the general promise: the header is never more than one second of audio, 48000 frames,
    // behind.
    EXPECT_GE (wav->frames(), 125 * pieceSamples - 48000);
    EXPECT_EQ (wav->floatSample (wav->frames() - 1, 0), signal (wav->frames() - 1, 0));

    // The artist pauses: no piece comes, the take goes on. The 100 ms timer makes the header
    // declare every written frame within the flush interval of the last flush.
    std::vector<int64_t> declared;
    // The last flush was at 2020 ms and the clock stands at 2500. The fifth tick comes at 3000, 20
    // ms too early, and the sixth at 3100 makes the header declare all 120000 frames.
    for (int tick = 1; tick <= 12; ++tick)
    {
        clock.advance (100.0);
        // Also true on ticks when no refresh is due, so false is left to mean a failure.
        ASSERT_TRUE (recorder.refreshHeader());
        declared.push_back (qw::test::WavBytes::read (recorder.currentFile())->frames());
    }
    EXPECT_EQ (declared.back(), 125 * pieceSamples) << "1.2 s after the last piece";
    EXPECT_EQ (declared[4], 101 * pieceSamples) << "not before a second after the last flush";
    const auto paused = qw::test::WavBytes::read (recorder.currentFile());
    EXPECT_TRUE (paused->consistent());
    EXPECT_EQ (paused->floatSample (125 * pieceSamples - 1, 1), signal (125 * pieceSamples - 1, 1));
}

TEST (TakeRecorder, ARecorderKilledDuringAPauseLeavesEveryFrame)
{
    TempFolder temp;
    constexpr int pieceSamples = 960; // 20 ms
    constexpr int pieces = 140;       // 2.8 s recorded before the kill
    // The child sends one byte through this pipe once its recording and pause are done, so the
    // kill cannot come too early.
    int ready[2];
    ASSERT_EQ (pipe (ready), 0);

    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // The child records in real file streams on a clock of its own and is killed mid-take.
        close (ready[0]);
        qw::ManualClock clock;
        qw::TakeRecorder recorder (temp.folder, clock);
        for (int i = 0; i < pieces; ++i)
        {
            clock.advance (20.0);
            // On failure the child leaves through _exit, which runs no destructors. Otherwise its
            // copy of the temporary folder object would delete the files that the parent is about
            // to read. The codes 3, 5 and 4 tell the steps apart.
            if (! recorder.write (makePiece (1, (int64_t) i * pieceSamples, i * 0.04, 0, pieceSamples), true))
                _exit (3);
        }
        // A pause of 2 s, the timer ticking, before the kill.
        for (int tick = 0; tick < 20; ++tick)
        {
            // The last flush while recording was at 2020 ms, which leaves 39 of the 140 pieces
            // undeclared. The third tick, at 3100 ms, is the first one a full second later and
            // brings the header up to date.
            clock.advance (100.0);
            if (! recorder.refreshHeader())
                _exit (5);
        }
        const char done = 1;
        if (write (ready[1], &done, 1) != 1)
            _exit (4);
        // Keeps the recorder open, with no finish() and no destructor run, until the signal comes.
        // The loop is there because pause() returns after a handled signal.
        for (;;)
            pause();
    }

    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 at once instead of blocking.
    close (ready[1]);
    char done = 0;
    ASSERT_EQ (read (ready[0], &done, 1), 1);
    close (ready[0]);
    // SIGKILL cannot be caught, so the child gets no chance to flush or tidy up.
    kill (child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone before its files are read. The status then proves that
    // it died by the signal and not through one of its own exits.
    ASSERT_EQ (waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);

    EXPECT_EQ (temp.names(), juce::StringArray ({ "take-1-bar1.wav" })); // no sidecar: the take never ended
    const auto wav = qw::test::WavBytes::read (temp.folder.getChildFile ("take-1-bar1.wav"));
    ASSERT_TRUE (wav.has_value());
    EXPECT_TRUE (wav->consistent());
    EXPECT_EQ (wav->formatTag, 3);
    EXPECT_EQ (wav->frames(), (int64_t) pieces * pieceSamples); // every acknowledged frame
    // Samples the start, middle and end: frames 0, 67200 and 134399 of the 134400.
    for (int64_t f : { (int64_t) 0, wav->frames() / 2, wav->frames() - 1 })
        EXPECT_EQ (wav->floatSample (f, 1), signal (f, 1)) << f;

    // A reader of the framework opens it as it is.
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::FileInputStream (temp.folder.getChildFile ("take-1-bar1.wav")), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ ((int64_t) reader->lengthInSamples, wav->frames());
}

/*
 * Drives a ProducerProcessor through the calls a host makes (play head, prepare, blocks, bus
 * layouts, saved state) and compares what its getters and buffers then hold. The ProcessorTest
 * fixture owns a manual clock, a scripted play head and one processor at a time, which `make`
 * builds after the settings file has been removed or written. Blocks run on the test's own thread,
 * where a probe can count allocations, locks and page faults around `processBlock`. A restored
 * state takes effect through the message loop, so those tests pump before they read the project
 * id.
 */
#include "core/PluginStateText.h"
#include "core/ProducerProcessor.h"
#include "relay/SessionCode.h"
#include "platform/UserFolders.h"
#include "tests/AudioThreadProbe.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

namespace
{

// Used as host input only: the rows expect a default in their place, since a NaN would not even
// compare equal to itself.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A play head whose answer the test sets. With `hasPosition` off it reports nothing, even if
// `info` is filled in; a field of `info` that was not set reads as missing.
struct ScriptedHead final : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        return info;
    }
    bool hasPosition = true;
    PositionInfo info;
};

// One answer of a host and the position expected from it. An empty optional means that the host
// does not give that value.
struct HeadRow
{
    const char* name;
    bool hasPosition;
    bool playing;
    std::optional<int64_t> time;
    std::optional<double> ppq, bpm;
    std::optional<std::pair<int, int>> sig;
    qw::PlayPosition expected;
};

void removeSettingsFile()
{
    qw::settingsFileLocation().deleteFile();
}

// Saves with the processor's own options, so that it can read the file back. The old file is
// removed first because PropertiesFile loads what is there, and keys of an earlier row would
// survive.
void writeSettings (const juce::StringPairArray& values)
{
    removeSettingsFile();
    juce::PropertiesFile file (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
    for (auto& key : values.getAllKeys())
        file.setValue (key, values[key]);
    ASSERT_TRUE (file.save());
}

juce::String stateOf (ProducerProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block.toString();
}

// The length is in bytes and leaves out the terminating zero, as a host would hand back a stored
// block.
void setState (ProducerProcessor& p, const juce::String& text)
{
    p.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

// A sine that goes on from block to block through `offset`. Each channel has its own phase, so
// swapped channels would not pass as unchanged audio.
struct Fill
{
    static void signal (juce::AudioBuffer<float>& b, int offset)
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (c, i, std::sin (0.013f * (float) (i + offset) + (float) c) * 0.7f);
    }
};

} // namespace

TEST (PlayHead, ReadsWhatTheHostGivesAndDefaultsTheRest)
{
    // A bad or missing tempo becomes 120, a bad position 0 and a bad signature 4/4, each without
    // touching the other values. The rows at 64/64 and 65/4 mark the upper limit of the numerator:
    // 64 is kept and 65 is refused.
    const HeadRow rows[] = {
        { "everything given", true, true, 4800, 2.0, 90.0, std::pair { 3, 8 }, { true, 4800, 2.0, 90.0, 3, 8 } },
        { "no position", false, true, 4800, 2.0, 90.0, std::pair { 3, 8 }, {} },
        { "tempo missing", true, true, 10, 1.5, std::nullopt, std::pair { 7, 8 }, { true, 10, 1.5, 120.0, 7, 8 } },
        { "signature missing", true, false, 0, 0.0, 100.0, std::nullopt, { false, 0, 0.0, 100.0, 4, 4 } },
        { "tempo not finite", true, true, 0, 0.0, notANumber, std::nullopt, { true, 0, 0.0, 120.0, 4, 4 } },
        { "tempo infinite", true, true, 0, 0.0, infinity, std::nullopt, { true, 0, 0.0, 120.0, 4, 4 } },
        { "tempo zero", true, true, 0, 0.0, 0.0, std::nullopt, { true, 0, 0.0, 120.0, 4, 4 } },
        { "tempo negative", true, true, 0, 0.0, -10.0, std::nullopt, { true, 0, 0.0, 120.0, 4, 4 } },
        { "numerator zero", true, true, 0, 0.0, 120.0, std::pair { 0, 4 }, { true, 0, 0.0, 120.0, 4, 4 } },
        { "denominator zero", true, true, 0, 0.0, 120.0, std::pair { 4, 0 }, { true, 0, 0.0, 120.0, 4, 4 } },
        { "numerator 65", true, true, 0, 0.0, 120.0, std::pair { 65, 4 }, { true, 0, 0.0, 120.0, 4, 4 } },
        { "signature 64/64", true, true, 0, 0.0, 120.0, std::pair { 64, 64 }, { true, 0, 0.0, 120.0, 64, 64 } },
        { "negative numerator", true, true, 0, 0.0, 120.0, std::pair { -3, 4 }, { true, 0, 0.0, 120.0, 4, 4 } },
        { "position NaN", true, true, 5, notANumber, 120.0, std::nullopt, { true, 5, 0.0, 120.0, 4, 4 } },
        { "position infinite", true, true, 5, -infinity, 120.0, std::nullopt, { true, 5, 0.0, 120.0, 4, 4 } },
        { "negative position kept", true, true, -480, -0.25, 120.0, std::nullopt, { true, -480, -0.25, 120.0, 4, 4 } },
        { "time missing", true, true, std::nullopt, 8.0, 120.0, std::nullopt, { true, 0, 8.0, 120.0, 4, 4 } },
    };

    for (auto& row : rows)
    {
        // A new head for each row, as a value set for one row would otherwise count as given in
        // the next.
        ScriptedHead head;
        head.hasPosition = row.hasPosition;
        head.info.setIsPlaying (row.playing);
        if (row.time) head.info.setTimeInSamples (*row.time);
        if (row.ppq) head.info.setPpqPosition (*row.ppq);
        if (row.bpm) head.info.setBpm (*row.bpm);
        if (row.sig) head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { row.sig->first, row.sig->second });

        // The doubles are compared exactly, because a good value must pass through unchanged
        // rather than be recalculated.
        auto p = ProducerProcessor::readPlayHead (&head);
        EXPECT_EQ (p.isPlaying, row.expected.isPlaying) << row.name;
        EXPECT_EQ (p.timeInSamples, row.expected.timeInSamples) << row.name;
        EXPECT_EQ (p.ppqPosition, row.expected.ppqPosition) << row.name;
        EXPECT_EQ (p.bpm, row.expected.bpm) << row.name;
        EXPECT_EQ (p.timeSigNumerator, row.expected.timeSigNumerator) << row.name;
        EXPECT_EQ (p.timeSigDenominator, row.expected.timeSigDenominator) << row.name;
    }

    // Without any play head the result is the same kind of default: stopped, at 120 BPM.
    auto none = ProducerProcessor::readPlayHead (nullptr);
    EXPECT_FALSE (none.isPlaying);
    EXPECT_EQ (none.bpm, 120.0);
}

class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override { removeSettingsFile(); }
    // The processor goes first, so that messages it has left in the queue run while it no longer
    // exists.
    void TearDown() override
    {
        processor.reset();
        qw::test::pumpFor (20);
    }

    // Replaces the fixture's processor, so a reference from an earlier call must not be used
    // again. The settings file has to be in its final state before this call.
    ProducerProcessor& make()
    {
        processor = std::make_unique<ProducerProcessor> (clock);
        return *processor;
    }

    /** What the audio thread did that it must not, summed over blocks. */
    struct AudioThreadCounts
    {
        // The numbers add up over several calls of `playBlocks`, so one check at the end covers
        // stopped, playing and shortened blocks.
        int allocations = 0, locks = 0;
        long pageFaults = 0;
    };

    /** Plays `blocks` blocks through the processor, checking the output is the input to the bit. */
    bool playBlocks (int blocks, int blockSize, bool playing, int64_t& time, AudioThreadCounts* counts = nullptr)
    {
        // `time` belongs to the caller and moves on only while playing, so that consecutive calls
        // form one continuous timeline.
        juce::AudioBuffer<float> buffer (2, blockSize), expected (2, blockSize);
        juce::MidiBuffer midi;
        bool exact = true;
        for (int b = 0; b < blocks; ++b)
        {
            head.info.setIsPlaying (playing);
            head.info.setTimeInSamples (time);
            // Quarter notes at 48 kHz and 120 BPM, which is two per second: sample 48000 is at
            // 2.0.
            head.info.setPpqPosition ((double) time / 48000.0 * 2.0);
            head.info.setBpm (120.0);
            Fill::signal (buffer, (int) time);
            // The copy is made before the probe exists, so its work is not charged to the
            // processor.
            expected.makeCopyOf (buffer);
            {
                qw::test::AudioThreadProbe probe;
                processor->processBlock (buffer, midi);
                // Read while the probe is still in scope and straight after the block, before the
                // comparison below.
                if (counts != nullptr)
                {
                    counts->allocations += probe.allocations();
                    counts->locks += probe.locks();
                    counts->pageFaults += probe.pageFaults();
                }
            }
            // Compares bytes and not values, so that even 0.0 turning into -0.0 would be noticed.
            // One differing block makes the result false for good, while the remaining blocks are
            // still played.
            for (int c = 0; c < 2; ++c)
                exact = exact && std::memcmp (buffer.getReadPointer (c), expected.getReadPointer (c), sizeof (float) * (size_t) blockSize) == 0;
            if (playing)
                time += blockSize;
        }
        return exact;
    }

    // The processor keeps a pointer to `head` while a test runs and was given the clock, so it is
    // declared last and destroyed first.
    qw::ManualClock clock;
    ScriptedHead head;
    std::unique_ptr<ProducerProcessor> processor;
};

TEST_F (ProcessorTest, PassesAudioThroughBitExactlyWithoutAllocatingOrLocking)
{
    auto& p = make();
    p.setPlayHead (&head);

    // The same processor is prepared again for each size, so queues and buffers also have to cope
    // with a change of block size.
    for (int blockSize : { 64, 512, 1024 })
    {
        p.prepareToPlay (48000.0, blockSize);
        // The timeline starts over with each size. Stopping and playing twice covers both changes
        // of the transport, where extra work on the audio thread is likeliest to slip in.
        int64_t time = 0;
        AudioThreadCounts counts;
        EXPECT_TRUE (playBlocks (5, blockSize, false, time, &counts)) << blockSize;
        EXPECT_TRUE (playBlocks (50, blockSize, true, time, &counts)) << blockSize;
        EXPECT_TRUE (playBlocks (5, blockSize, false, time, &counts)) << blockSize;
        EXPECT_TRUE (playBlocks (30, blockSize, true, time, &counts)) << blockSize;
        // smaller blocks than announced, as hosts do at loop points
        EXPECT_TRUE (playBlocks (3, blockSize / 2, true, time, &counts)) << blockSize;
        EXPECT_EQ (counts.allocations, 0) << "allocations on the audio thread, block " << blockSize;
        EXPECT_EQ (counts.locks, 0) << "locks on the audio thread, block " << blockSize;
        p.releaseResources();
    }
    p.setPlayHead (nullptr);
}

TEST_F (ProcessorTest, TheFirstBlocksAfterAPrepareFaultInNoPage)
{
    // The count would include the sanitizer's own faults, so the test is skipped instead of
    // failing for a reason outside the processor.
    if (! qw::test::AudioThreadProbe::countsOnlyOwnPageFaults())
        GTEST_SKIP() << "a sanitizer's shadow memory takes page faults of its own";

    // A first instance plays the same blocks, so that the code's own pages are in place; it stays
    // alive, so that the second is not handed memory the first has already touched.
    const auto playAfterPrepare = [this] (ProducerProcessor& p, AudioThreadCounts* counts) {
        p.setPlayHead (&head);
        p.prepareToPlay (48000.0, 512);
        int64_t time = 0;
        // Enough blocks to go round the capture queue (391 slots) and each voice queue once.
        EXPECT_TRUE (playBlocks (400, 512, true, time, counts));
        EXPECT_TRUE (playBlocks (140, 512, false, time, counts));
        p.releaseResources();
        p.setPlayHead (nullptr);
    };
    playAfterPrepare (make(), nullptr);
    // Moving the pointer out leaves the fixture empty, so the next `make` builds a second
    // processor without destroying this one.
    const auto first = std::move (processor);

    // Only the second run is counted; the first was given no counts.
    AudioThreadCounts counts;
    playAfterPrepare (make(), &counts);
    EXPECT_EQ (counts.pageFaults, 0) << "pages first touched by the audio thread";
}

TEST_F (ProcessorTest, PublishesTransportAndRemembersWhereItStarted)
{
    auto& p = make();
    p.setPlayHead (&head);
    p.prepareToPlay (48000.0, 512);
    // 6/8 is 6 * 4 / 8 = 3 quarter notes to the bar. `playBlocks` leaves the signature alone, so
    // it holds for the whole test.
    head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 6, 8 });

    int64_t time = 48000; // 2.0 quarter notes at 120 BPM
    // The blocks start at samples 48000, 48512 and 49024. The published position is the start of
    // the last one, 49024 / 24000, while the start of the transport stays at 2.0.
    playBlocks (3, 512, true, time);
    EXPECT_TRUE (p.isTransportPlaying());
    EXPECT_DOUBLE_EQ (p.getTransportStartPpq(), 2.0);
    EXPECT_DOUBLE_EQ (p.getTransportPpq(), (48000.0 + 1024.0) / 24000.0);
    EXPECT_DOUBLE_EQ (p.getTransportQuartersPerBar(), 3.0);

    playBlocks (2, 512, false, time);
    EXPECT_FALSE (p.isTransportPlaying());
    EXPECT_DOUBLE_EQ (p.getTransportStartPpq(), 2.0) << "a stop leaves the start where it was";

    // A jump made while stopped: 96000 / 24000 is 4.0, and the next playing block must take this
    // as the new start.
    time = 96000;
    playBlocks (1, 512, true, time);
    EXPECT_DOUBLE_EQ (p.getTransportStartPpq(), 4.0) << "a new start after a stop is remembered once";
    p.releaseResources();
    p.setPlayHead (nullptr);
}

TEST_F (ProcessorTest, MainMixPeakIsTheInputsLargestMagnitudeUntilTaken)
{
    auto& p = make();
    p.prepareToPlay (48000.0, 64);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, 64);

    buffer.clear();
    // The loudest sample is negative, in the second channel and in the first of two blocks. The
    // peak must therefore use the magnitude, look at both channels and survive the quieter block
    // that follows.
    buffer.setSample (1, 10, -0.8f);
    buffer.setSample (0, 3, 0.5f);
    p.processBlock (buffer, midi);
    buffer.clear();
    buffer.setSample (0, 0, 0.25f);
    p.processBlock (buffer, midi);
    // Reading takes the peak, so a second read with no block in between gives 0.
    EXPECT_FLOAT_EQ (p.takeMainMixLevel(), 0.8f);
    EXPECT_FLOAT_EQ (p.takeMainMixLevel(), 0.0f);

    // wherever the loudest sample falls: in the wide part of the pass, its four-sample tail or the last few
    for (int at : { 0, 17, 47, 55, 60, 62 })
    {
        // 63 is not a multiple of four: fifteen groups reach sample 59, and samples 60 to 62 are
        // left over. `at % 2` puts samples 17, 47 and 55 in the second channel and the others in
        // the first.
        juce::AudioBuffer<float> odd (2, 63);
        odd.clear();
        odd.setSample (at % 2, at, -0.9f);
        p.processBlock (odd, midi);
        EXPECT_FLOAT_EQ (p.takeMainMixLevel(), 0.9f) << at;
    }

    buffer.clear(); // marked clear: the peak is 0 whatever is mixed in later
    p.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (p.takeMainMixLevel(), 0.0f);
    p.releaseResources();
}

TEST_F (ProcessorTest, AcceptsOnlyStereoInAndOut)
{
    auto& p = make();
    using Set = juce::AudioChannelSet;
    // Equal layouts are not enough, as the 5.1 row shows, and neither side may be mono or
    // disabled.
    struct Row { Set in, out; bool ok; } rows[] = {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };
    for (auto& row : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (row.in);
        layout.outputBuses.add (row.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), row.ok) << row.in.getDescription() << " -> " << row.out.getDescription();
    }
}

TEST_F (ProcessorTest, ReadsTheSettingsFile)
{
    // An empty `name_` means that the name is not compared, because without a setting it depends
    // on the user's logon name.
    struct Row { const char* name; juce::StringPairArray values; int kbps; bool sendLive; juce::String name_; };
    auto pairs = [] (std::initializer_list<std::pair<const char*, const char*>> kv) {
        juce::StringPairArray a;
        for (auto& [k, v] : kv)
            a.set (k, v);
        return a;
    };
    // A rate of 0 stands for lossless. An explicit `beatKbps` wins over `losslessBeat`, so the
    // second row gives 128. In the names, the tab and the 0x7f character disappear, which leaves
    // "Mona", and 45 characters are cut to 40.
    const Row rows[] = {
        { "lossless without kbps", pairs ({ { "losslessBeat", "1" } }), 0, true, {} },
        { "lossless with kbps 128", pairs ({ { "losslessBeat", "1" }, { "beatKbps", "128" } }), 128, true, {} },
        { "kbps 64, live off", pairs ({ { "beatKbps", "64" }, { "sendLive", "0" } }), 64, false, {} },
        { "name sanitised", pairs ({ { "producerName", "  Mo\tna\x7f  " } }), 256, true, "Mona" },
        { "long name cut to 40", pairs ({ { "producerName", "abcdefghijabcdefghijabcdefghijabcdefghij-more" } }), 256, true,
          "abcdefghijabcdefghijabcdefghijabcdefghij" },
    };

    for (auto& row : rows)
    {
        writeSettings (row.values);
        auto& p = make();
        EXPECT_EQ (p.getChosenBeatKbps(), row.kbps) << row.name;
        EXPECT_EQ (p.getSendLive(), row.sendLive) << row.name;
        if (row.name_.isNotEmpty())
            EXPECT_EQ (p.getProducerName(), row.name_) << row.name;
        // Gone before the next row writes its file, so that two owners do not share the settings.
        processor.reset();
    }
}

TEST_F (ProcessorTest, DefaultsWithoutASettingsFileAndWritesNoNameBack)
{
    auto& p = make();
    EXPECT_EQ (p.getChosenBeatKbps(), 256);
    EXPECT_TRUE (p.getSendLive());
    // The expected name passes through the same cleaning, as a logon name may itself hold
    // characters that the processor would remove.
    EXPECT_EQ (p.getProducerName(), qw::sanitizeName (juce::SystemStats::getLogonName()));
    // The file is looked at after the processor has gone, so anything saved on destruction would
    // show up in it. A missing key keeps a default name distinct from one the user chose.
    processor.reset();

    juce::PropertiesFile file (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
    EXPECT_FALSE (file.containsKey ("producerName"));
}

TEST_F (ProcessorTest, FreshStateIsFirstLineAndProjectId)
{
    auto& p = make();
    auto text = stateOf (p);
    // 14 characters of "quenwick-links", its line end and the "P" make 16; then come the 36
    // characters of the id and a line end.
    ASSERT_EQ (text.length(), 16 + 36 + 1);
    EXPECT_TRUE (text.startsWith ("quenwick-links\nP"));
    EXPECT_TRUE (text.endsWithChar ('\n'));
    // The end index is exclusive, so 16 to 52 covers exactly the 36 characters of the id.
    EXPECT_EQ (text.substring (16, 52), p.getProjectId());

    juce::MemoryBlock block;
    p.getStateInformation (block);
    EXPECT_EQ (block.getSize(), (size_t) text.getNumBytesAsUTF8()) << "no terminating zero";
}

TEST_F (ProcessorTest, RestoresProjectIdAndCloudLinesOnTheMessageThread)
{
    const juce::String id = "11111111-2222-3333-4444-555555555555";
    struct Row
    {
        const char* name;
        juce::String text;
        bool takesId;      // otherwise the processor keeps its own id
        juce::String links; // the cloud lines the state holds afterwards
    };
    // In the second row 2147483648 is one more than an int can hold and is dropped, "L7x" is read
    // as 7, and the T line with a control character and the unknown X line disappear. An empty P
    // keeps the processor's own id without stopping the links from being restored. A first line
    // that ends in CRLF rejects the whole text, although later lines may end that way.
    const Row rows[] = {
        { "P, L and T lines", "quenwick-links\nP" + id + "\nL12\nT12/t1", true, "L12\nT12/t1" },
        { "lines the cloud sessions do not keep",
          "quenwick-links\nP" + id + "\nL2147483648\nL7x\nT12/a\x01" "b\nT12/t1\nX1", true, "L7\nT12/t1" },
        { "P alone keeps the id but restores the links", "quenwick-links\nP\nL5", false, "L5" },
        { "a first line ended by CRLF is another plug-in's: nothing changes", "quenwick-links\r\nP" + id + "\r\nL5", false, {} },
        { "CRLF line ends after the first line", "quenwick-links\nP" + id + "\r\nL5\r\nT5/t2\r\n", true, "L5\nT5/t2" },
        { "a lone CR ends a line", "quenwick-links\nP" + id + "\rL5", true, "L5" },
        { "last P line wins", "quenwick-links\nPfirst\nP" + id + "\n", true, {} },
    };

    for (auto& row : rows)
    {
        auto& p = make();
        const auto oldId = p.getProjectId();
        setState (p, row.text);
        // The restore is applied by the message loop, so the id changes only once it has run.
        qw::test::pumpFor (20);

        const auto expectedId = row.takesId ? id : oldId;
        EXPECT_EQ (p.getProjectId(), expectedId) << row.name;
        // Compares the whole text: the id line ends with a line end, but the last cloud line does
        // not.
        EXPECT_EQ (stateOf (p), "quenwick-links\nP" + expectedId + "\n" + row.links) << row.name;
        processor.reset();
    }
}

TEST_F (ProcessorTest, IgnoresStateThatIsNotOurs)
{
    auto& p = make();
    const auto before = stateOf (p);
    // The bytes 0xff and 0xfe do not occur in valid UTF-8, so the text is refused although its
    // first line is right.
    const char invalidUtf8[] = "quenwick-links\nP\xff\xfe\n";
    // The first line must match exactly, including its case, and must have a line end:
    // "quenwick-links" alone is refused, and so is the same word with "P123" attached.
    const juce::String texts[] = { "", "quenwick-links", "quenwick-linksP123", "other-plugin\nP123\n", "Quenwick-links\nP1\n" };

    for (auto& t : texts)
        setState (p, t);
    // `sizeof` counts the terminating zero of the literal, which is not part of the state.
    p.setStateInformation (invalidUtf8, (int) sizeof (invalidUtf8) - 1);
    p.setStateInformation (nullptr, 0);
    // The text itself is valid here, but a negative size must not be converted into a huge
    // unsigned length.
    p.setStateInformation (before.toRawUTF8(), -5);
    qw::test::pumpFor (20);
    EXPECT_EQ (stateOf (p), before);
}

TEST_F (ProcessorTest, ASaveBeforeTheRestoreIsAppliedReturnsTheRestoredState)
{
    auto& p = make();
    const juce::String restored = "quenwick-links\nP99999999-2222-3333-4444-555555555555\nL41";
    setState (p, restored);
    // Read before any pumping, so the text must come from the restore that is still waiting and
    // not from the processor's current id.
    EXPECT_EQ (stateOf (p), restored) << "nothing applied yet, but the host must not lose the project's id";
    qw::test::pumpFor (20);
    EXPECT_EQ (stateOf (p), restored);
    EXPECT_EQ (p.getProjectId(), "99999999-2222-3333-4444-555555555555");
}

TEST_F (ProcessorTest, OnlyTheNewestOfTwoQuickRestoresIsApplied)
{
    auto& p = make();
    // Both restores are waiting before the message loop gets a turn. The second replaces the
    // first, which must not come back when its own message runs.
    setState (p, "quenwick-links\nPaaaa\n");
    setState (p, "quenwick-links\nPbbbb\n");
    qw::test::pumpFor (20);
    EXPECT_EQ (p.getProjectId(), "bbbb");
}

TEST_F (ProcessorTest, ARestorePostedBeforeDestructionDoesNothing)
{
    // The processor lives in memory the test owns; once it is destroyed that memory is zeroed, so
    // a posted call that reached the dead processor would change it (or crash on its empty text).
    const auto size = (sizeof (ProducerProcessor) + alignof (ProducerProcessor) - 1) / alignof (ProducerProcessor)
                      * alignof (ProducerProcessor);
    // `aligned_alloc` wants a multiple of the alignment, hence the rounding up above: 100 bytes
    // aligned to 16 would become 112. The deleter frees the raw memory and runs no destructor.
    std::unique_ptr<void, decltype (&std::free)> storage (std::aligned_alloc (alignof (ProducerProcessor), size), &std::free);
    ASSERT_NE (storage, nullptr);
    auto* p = new (storage.get()) ProducerProcessor (clock);
    setState (*p, "quenwick-links\nPlate\n");
    // Placement new leaves the destructor to the test. It runs before the memory is zeroed, with
    // the restore still waiting in the queue.
    p->~ProducerProcessor();
    std::memset (storage.get(), 0, size);

    qw::test::pumpFor (50); // the posted restore runs now
    // The memory is still owned by `storage`, so it may be read after the destructor. A single
    // byte other than zero means that something wrote into it.
    const auto* bytes = static_cast<const unsigned char*> (storage.get());
    EXPECT_TRUE (std::all_of (bytes, bytes + size, [] (unsigned char b) { return b == 0; }))
        << "a posted call wrote into the destroyed processor";
}

TEST_F (ProcessorTest, StateReadOnAHostThreadWhileRestoresApplyIsAlwaysWhole)
{
    auto& p = make();
    const juce::String a = "quenwick-links\nPaaaaaaaa-2222-3333-4444-555555555555\nL1\nT1/one";
    const juce::String b = "quenwick-links\nPbbbbbbbb-2222-3333-4444-555555555555\nL2";
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    // The host thread may read before the first restore is made, so the original text is a third
    // valid answer.
    const auto fresh = stateOf (p);

    // This thread only counts mismatches in an atomic; the check itself waits until the thread has
    // been joined.
    std::thread host ([&] {
        while (! stop)
        {
            // A torn read would mix one state's id with the other's links. Their ids and links
            // both differ, so such a mixture equals none of the three texts.
            auto s = stateOf (p);
            if (s != a && s != b && s != fresh)
                ++torn;
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        // Switches between the two states 200 times, with a short turn of the loop each time, so
        // that reads fall both before and during the applying of a restore.
        setState (p, i % 2 == 0 ? a : b);
        qw::test::pumpFor (1);
    }
    // Must come before the join, as the host loop has no other way to end.
    stop = true;
    host.join();
    EXPECT_EQ (torn.load(), 0);
}

TEST_F (ProcessorTest, TwoInstancesHaveTheirOwnCodeAndProject)
{
    auto& first = make();
    // Built directly, because a second `make` would destroy the first processor, to which `first`
    // still refers.
    ProducerProcessor second (clock);
    EXPECT_NE (first.getSessionCode(), second.getSessionCode());
    EXPECT_NE (first.getProjectId(), second.getProjectId());
    EXPECT_EQ (first.getSessionCode().length(), 8);
    // Normalising must change nothing, so a new code is already in the form that a typed one is
    // brought into.
    EXPECT_EQ (qw::normaliseSessionCode (first.getSessionCode()), first.getSessionCode());
}

/*
 * Tests the link between the processor and a script in the DAW, from both ends. The first tests
 * check plain functions: parsing the script's JSON state, packing state and loop into binary
 * messages, and building command texts. The fixture tests then run a whole processor against a
 * fake script, with a manual clock and hand-driven timer ticks. State datagrams go in before a
 * tick; commands to the script and messages to the artist are collected afterwards, so timeouts
 * and pacing can be counted exactly.
 */
#include "core/ProducerProcessor.h"
#include "platform/SaturatingInt.h"
#include "returns/DawLink.h"
#include "tests/ProcessorTestAccess.h"
#include "tests/TakeTestAccess.h"
#include "tests/fakes/FakeDawScript.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using Access = TakeTestAccess;
using Timer = ProducerProcessorTestAccess;
using qw::test::FakeDawScript;
using Bytes = std::vector<uint8_t>;

using qw::test::bytesOf;

std::string repeat (const std::string& item, int n, const std::string& separator = ", ")
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i > 0 ? separator : "") + item;
    return out;
}
} // namespace

TEST (DawLink, ParseDawStateFollowsEveryRule)
{
    struct Case
    {
        const char* what;
        std::string text;
        bool playing;
        double pos, loopStart, loopLength;
        juce::String setName;
        std::vector<qw::DawTrack> tracks;
    };
    const std::string name300 (300, 'n');
    // A bad value falls back to its default without spoiling the rest. Loops are taken whole or
    // not at all: both numbers must lie within 0 to 1000000, so [8, 1000001] gives 0 and 0. A
    // track needs a whole, non-negative index that fits an int, and a text as its name, or it is
    // skipped. Its other fields are repaired instead: level 3 becomes 1, level -2 becomes 0, and
    // colour -1 is masked to 0xFFFFFF.
    const Case cases[] = {
        { "a full state",
          R"({"playing": true, "pos": 12.5, "loop": [8, 4], "set": "Song", "tracks": [{"i": 0, "name": "Vox", "color": 16711680, "mute": false, "group": false, "level": 0.8}]})",
          true, 12.5, 8.0, 4.0, "Song", { { 0, "Vox", 0xFF0000, false, false, 0.8f } } },
        { "a loop of length 0", R"({"loop": [8, 0]})", false, 0, 0, 0, "", {} },
        { "a loop of one number", R"({"loop": [8]})", false, 0, 0, 0, "", {} },
        { "a loop of three numbers", R"({"loop": [8, 4, 2]})", false, 0, 0, 0, "", {} },
        { "a loop before 0", R"({"loop": [-1, 4]})", false, 0, 0, 0, "", {} },
        { "a loop beyond the limit", R"({"loop": [8, 1000001]})", false, 0, 0, 0, "", {} },
        { "a loop of texts", R"({"loop": ["8", 4]})", false, 0, 0, 0, "", {} },
        { "a loop at the limits", R"({"loop": [1000000, 1000000], "pos": 1000000})", false, 1000000, 1000000, 1000000, "", {} },
        { "a position before 0", R"({"pos": -1})", false, 0, 0, 0, "", {} },
        { "a position beyond the limit", R"({"pos": 2000000})", false, 0, 0, 0, "", {} },
        { "values of the wrong type", R"({"pos": "12", "playing": "yes", "set": 5, "tracks": [{"i": 0, "name": "a", "mute": 1, "level": "1"}]})",
          false, 0, 0, 0, "", { { 0, "a", 0, false, false, 0.0f } } },
        { "a set name with control characters and blanks", "{\"set\": \"  My\\u0001 Song\\t \"}", false, 0, 0, 0, "My Song", {} },
        { "tracks that break the rules are skipped",
          R"({"tracks": [{"i": 1.5, "name": "a"}, {"i": -1, "name": "b"}, {"name": "c"}, {"i": 2, "name": 7},)"
          R"( {"i": 3000000000, "name": "d"}, "e", {"i": 4, "name": "f", "level": 3, "color": -1},)"
          R"( {"i": 5, "name": "g", "level": -2, "mute": true, "group": true, "color": 1.5e20}]})",
          false, 0, 0, 0, "", { { 4, "f", 0xFFFFFF, false, false, 1.0f }, { 5, "g", 0xFFFFFF & qw::saturatingInt (1.5e20), true, true, 0.0f } } },
        { "a long name is cut to 200 characters", R"({"tracks": [{"i": 0, "name": ")" + name300 + R"("}]})",
          false, 0, 0, 0, "", { { 0, juce::String (std::string (200, 'n')), 0, false, false, 0.0f } } },
        { "not JSON", FakeDawScript::garbage(), false, 0, 0, 0, "", {} },
        { "nested deeper than the parser may go", FakeDawScript::nested (40), false, 0, 0, 0, "", {} },
        { "not an object", "[1, 2]", false, 0, 0, 0, "", {} },
        { "not UTF-8", "{\"set\": \"\xff\xfe\"}", false, 0, 0, 0, "", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto s = qw::parseDawState (c.text.data(), c.text.size());
        // The text cannot set these two flags: even a full, valid state leaves both false after
        // parsing.
        EXPECT_FALSE (s.linkAlive);
        EXPECT_FALSE (s.canMute);
        EXPECT_EQ (s.playing, c.playing);
        EXPECT_EQ (s.pos, c.pos);
        EXPECT_EQ (s.loopStart, c.loopStart);
        EXPECT_EQ (s.loopLength, c.loopLength);
        EXPECT_EQ (s.setName, c.setName);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ (s.tracks.size(), c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); ++i)
        {
            EXPECT_EQ (s.tracks[i].index, c.tracks[i].index);
            EXPECT_EQ (s.tracks[i].name, c.tracks[i].name);
            EXPECT_EQ (s.tracks[i].colour, c.tracks[i].colour);
            EXPECT_EQ (s.tracks[i].mute, c.tracks[i].mute);
            EXPECT_EQ (s.tracks[i].group, c.tracks[i].group);
            EXPECT_FLOAT_EQ (s.tracks[i].level, c.tracks[i].level);
        }
    }

    // 200 valid tracks keep the first 128; skipped ones do not count toward them.
    std::string many = R"({"tracks": [{"i": 0.5, "name": "x"}, )";
    for (int i = 0; i < 200; ++i)
        many += (i > 0 ? ", " : "") + std::string (R"({"i": )") + std::to_string (i) + R"(, "name": "t"})";
    many += "]}";
    const auto s = qw::parseDawState (juce::String (many));
    // The entry with index 0.5 comes first and is dropped. If it used up one of the 128 places,
    // the last index would be 126 instead of 127.
    ASSERT_EQ (s.tracks.size(), 128u);
    EXPECT_EQ (s.tracks.front().index, 0);
    EXPECT_EQ (s.tracks.back().index, 127);
}

TEST (DawLink, StateAndLoopMessageBytes)
{
    qw::DawState state;
    state.linkAlive = true;
    state.canMute = false;
    state.playing = true;
    state.pos = 12.5;
    state.tracks = { { 7, "Vox", 0xFF0000, false, true, 0.5f } };
    // Numbers are little-endian: 12.5 is the double 0x4029000000000000, so its bytes end in 0x29,
    // 0x40, and colour 0xFF0000 is sent as 0, 0, 0xFF, 0. Names have no length field and end at a
    // zero byte, so each track's size varies with its name.
    const Bytes rstk = {
        'K', 'T', 'S', 'R', 1, 0, 1,                 // tag, linkAlive, canMute, playing
        0, 0, 0, 0, 0, 0, 0x29, 0x40,                // pos 12.5
        1, 0, 0, 0,                                  // one track
        7, 0, 0, 0, 'V', 'o', 'x', 0,                // index, name
        0, 0, 0xFF, 0, 0, 1, 0, 0, 0, 0x3F,          // colour, mute, group, level 0.5
    };
    EXPECT_EQ (bytesOf (qw::writeDawStateMessage (state)), rstk);

    qw::DawState empty;
    // The smallest message has 19 bytes: 4 for the tag, 3 flags, 8 for the position and 4 for the
    // track count. That puts the track count at offset 15, which a later test relies on.
    EXPECT_EQ (bytesOf (qw::writeDawStateMessage (empty)),
               Bytes ({ 'K', 'T', 'S', 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));

    // Always 20 bytes: the tag, then start and length as doubles, 8.0 ending in 0x20, 0x40 and 4.0
    // in 0x10, 0x40.
    EXPECT_EQ (bytesOf (qw::writeLoopMessage (8.0, 4.0)),
               Bytes ({ 'P', 'L', 'S', 'R', 0, 0, 0, 0, 0, 0, 0x20, 0x40, 0, 0, 0, 0, 0, 0, 0x10, 0x40 }));
}

TEST (DawLink, CommandTextsAreOneLineWithTheCommandFirst)
{
    EXPECT_EQ (qw::dawCommandText ("hello", {}), R"({"cmd": "hello"})");
    EXPECT_EQ (qw::dawCommandText ("restore", {}), R"({"cmd": "restore"})");
    EXPECT_EQ (qw::dawCommandText ("place", { { "note", "take-3-bar9 (2).json" } }), R"({"cmd": "place", "note": "take-3-bar9 (2).json"})");
    // The name holds a real line break, while the raw string expects a backslash and an n.
    // Escaping it keeps the command on one line. Arguments keep the order in which they were
    // given.
    EXPECT_EQ (qw::dawCommandText ("mute", { { "track", 2 }, { "name", "a\nb" }, { "on", false } }),
               R"({"cmd": "mute", "track": 2, "name": "a\nb", "on": false})");
}

//==============================================================================
namespace
{
/** A processor on an injected clock whose DAW commands go to a fake script on a free port. */
struct DawLinkFixture : ::testing::Test
{
    DawLinkFixture()
    {
        // Has to come before the processor is built, since its constructor already sends "hello"
        // to this port.
        ProducerProcessor::setDawPortForTesting (daw.port());
        processor = std::make_unique<ProducerProcessor> (clock);
        // From here on time passes only through Timer::tick and the clock, so no real timer can
        // add ticks to the counts.
        Timer::takeOverTimer (*processor);
        daw.poll (1000); // the constructor's "hello": the script now knows where the plug-in is
    }
    ~DawLinkFixture() override
    {
        // The processor goes first, while the test port is still set; then the normal port is
        // restored for tests that follow.
        processor.reset();
        ProducerProcessor::setDawPortForTesting (ProducerProcessor::dawScriptPort);
    }

    /** `ticks` timer ticks; before each the script answers when `answering`. */
    void run (int ticks, bool answering)
    {
        for (int i = 0; i < ticks; ++i)
        {
            // Sent before the tick so that this very tick reads it. The poll after the tick picks
            // up the commands it caused.
            if (answering)
                daw.send (stateText);
            Timer::tick (*processor, clock);
            daw.poll();
        }
    }

    // Port 0 asks the system for a free one. The script and the clock are declared before the
    // processor and so outlive it, as members are destroyed in reverse order.
    FakeDawScript daw { 0 };
    qw::ManualClock clock;
    std::unique_ptr<ProducerProcessor> processor;
    std::string stateText = FakeDawScript::state (true, 4.0, 8.0, 4.0, "Song", { { 0, "Vox", 0xFF0000, false, false, 0.8 } });
};

// The expected text is spelled out by hand, so it does not depend on dawCommandText, which is
// tested above.
juce::String place (const char* note) { return juce::String (R"({"cmd": "place", "note": ")") + note + "\"}"; }
} // namespace

TEST_F (DawLinkFixture, LinkIsUpForLessThan3000MsAfterTheLastDatagram)
{
    EXPECT_FALSE (processor->isDawLinkUp());
    ASSERT_TRUE (daw.send (stateText));
    // The clock stands still until the loop below moves it, so this is also the time at which
    // readDaw takes the datagram.
    const double heard = clock.millisecondCounterHiRes();
    Access::readDaw (*processor);
    EXPECT_TRUE (Access::dawState (*processor).playing);

    // The limit itself is already too late: 2999 ms after the datagram the link is up, at 3000 ms
    // it is down.
    const std::pair<double, bool> steps[] = { { 0, true }, { 2999, true }, { 3000, false }, { 3001, false } };
    for (const auto& [after, up] : steps)
    {
        clock.set (heard + after);
        EXPECT_EQ (processor->isDawLinkUp(), up) << after;
    }

    // Garbage and too deep a nesting still count as signs of life, and empty the state.
    for (const auto& text : { FakeDawScript::garbage(), FakeDawScript::nested (40) })
    {
        // A playing state with a track goes first, so the empty state checked below must come from
        // the text behind it.
        ASSERT_TRUE (daw.send (stateText));
        ASSERT_TRUE (daw.send (text));
        clock.advance (5000);
        Access::readDaw (*processor);
        EXPECT_TRUE (processor->isDawLinkUp());
        EXPECT_FALSE (Access::dawState (*processor).playing);
        EXPECT_TRUE (Access::dawState (*processor).tracks.empty());
    }
}

TEST_F (DawLinkFixture, AtMost64DatagramsAreReadPerTick)
{
    // Each datagram carries its own number as the position, and the latest one read wins. The
    // first read takes 0 to 63 and ends at 63; the second takes the remaining 36 and ends at 99.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE (daw.send (FakeDawScript::state (false, i, 0, 0, "", {})));
    Access::readDaw (*processor);
    EXPECT_EQ (Access::dawState (*processor).pos, 63.0);
    Access::readDaw (*processor);
    EXPECT_EQ (Access::dawState (*processor).pos, 99.0);
}

TEST_F (DawLinkFixture, TakesArePlacedAtEachRiseOfTheLinkOnly)
{
    Access::liveTakes (*processor).sidecars = { "a.json", "b.json" };
    Access::cloudTakes (*processor).sidecars = { "c.json" };

    run (10, false);
    EXPECT_TRUE (daw.received().isEmpty());
    // Passing true also lists the "hello" commands, which the plain call above leaves out.
    EXPECT_EQ (daw.received (true).size(), 2); // "hello" from the constructor and once a second

    run (10, true);
    // Ten answered ticks but only one set of commands: they go out when the link rises, not on
    // each tick. Live takes come before cloud takes.
    EXPECT_EQ (daw.received(), juce::StringArray (place ("a.json"), place ("b.json"), place ("c.json")));

    // A take finished while the link stays up waits for the next rise.
    daw.clear();
    Access::liveTakes (*processor).sidecars.add ("d.json");
    run (30, true);
    EXPECT_TRUE (daw.received().isEmpty());

    run (40, false); // silent for more than 3000 ms: the link falls
    EXPECT_FALSE (processor->isDawLinkUp());
    EXPECT_TRUE (daw.received().isEmpty());
    run (10, true);
    // A rise sends the whole list again, not just the new take. "d.json" comes before "c.json"
    // because it was added to the live takes.
    EXPECT_EQ (daw.received(), juce::StringArray (place ("a.json"), place ("b.json"), place ("d.json"), place ("c.json")));
}

TEST_F (DawLinkFixture, RestoreGoesOutOnceForEachEndOfALiveSession)
{
    std::vector<juce::MemoryBlock> sent;
    Access::capture (*processor, sent);
    // The second round shows that the command is armed again by each new session. One round is 50
    // ticks, a multiple of ten, so both meet the once-a-second pass at the same point.
    for (int session = 0; session < 2; ++session)
    {
        Access::setPresent (*processor, true);
        run (10, false);
        EXPECT_TRUE (daw.names().isEmpty());
        Access::setPresent (*processor, false);
        run (9, false);
        EXPECT_TRUE (daw.names().isEmpty()); // only at the next once-a-second pass
        run (1, false);
        // No state was ever sent by the script in this test, so "restore" goes out even while the
        // link is down.
        EXPECT_EQ (daw.names(), juce::StringArray ({ "restore" }));
        run (30, false);
        EXPECT_EQ (daw.names(), juce::StringArray ({ "restore" }));
        daw.clear();
    }
}

TEST_F (DawLinkFixture, DawStateReachesTheArtistPacedByItsReport)
{
    std::vector<juce::MemoryBlock> sent;
    Access::capture (*processor, sent);
    Access::setPresent (*processor, true);

    // The size check keeps memcmp from reading past the end of a message shorter than a tag.
    auto count = [&sent] (const char* wireTag) {
        int n = 0;
        for (const auto& m : sent)
            n += m.getSize() >= 4 && std::memcmp (m.getData(), wireTag, 4) == 0 ? 1 : 0;
        return n;
    };
    auto only = [&sent] (const char* wireTag) {
        std::vector<Bytes> out;
        for (const auto& m : sent)
            if (m.getSize() >= 4 && std::memcmp (m.getData(), wireTag, 4) == 0)
                out.push_back (bytesOf (m));
        return out;
    };

    struct Phase
    {
        const char* what;
        int level; // -1: no report held
        int rstk, rslp;
    };
    // Ticks 1-20, 21-40, 41-60: the loop changes only at the first tick; once a second it goes again.
    const Phase phases[] = {
        { "no report: every tick", -1, 20, 2 },
        { "level 0: every tick", 0, 20, 2 },
        { "level 2: every fifth tick", 2, 4, 2 },
    };
    for (const auto& phase : phases)
    {
        SCOPED_TRACE (phase.what);
        sent.clear();
        if (phase.level >= 0)
            Access::setReportLevel (*processor, phase.level);
        run (20, true);
        EXPECT_EQ (count ("KTSR"), phase.rstk);
        EXPECT_EQ (count ("PLSR"), phase.rslp);
    }
    // The offsets follow the layout tested above: four tag bytes, then link, mute and playing
    // flags, the position from 7 to 14 and the track count from 15.
    const auto live = only ("KTSR").back();
    EXPECT_EQ (live[4], 1);          // link alive
    EXPECT_EQ (live[5], 1);          // the artist may mute
    EXPECT_EQ (live[15], 1);         // one track
    EXPECT_EQ (only ("PLSR").front(), Bytes ({ 'P', 'L', 'S', 'R', 0, 0, 0, 0, 0, 0, 0x20, 0x40, 0, 0, 0, 0, 0, 0, 0x10, 0x40 }));

    // The script falls silent: no tracks and no loop length, the last start and position stay.
    Access::setReportLevel (*processor, 0);
    sent.clear();
    // Long enough to pass the 3000 ms limit, so that the last messages captured describe the
    // fallen link.
    run (31, false);
    const auto down = only ("KTSR").back();
    // Only the link flag and the tracks are cleared. The mute and playing flags stay 1, and the
    // position keeps its last value, 4.0.
    EXPECT_EQ (down, Bytes ({ 'K', 'T', 'S', 'R', 0, 1, 1, 0, 0, 0, 0, 0, 0, 0x10, 0x40, 0, 0, 0, 0 }));
    EXPECT_EQ (only ("PLSR").back(), Bytes ({ 'P', 'L', 'S', 'R', 0, 0, 0, 0, 0, 0, 0x20, 0x40, 0, 0, 0, 0, 0, 0, 0, 0 }));
}

/*
 * Drives the processor one piece at a time on a manual clock and checks which path each piece
 * takes, when a new stream begins, what a stop sends, how the bitrate steps and what the
 * statistics report. The BeatPath fixture records what goes to the relay instead of sending it,
 * and points the UDP link at a fake endpoint that stays silent, so a test decides through
 * answeredAgo() how old the last answers are. nextPiece() continues one timeline and returns what
 * reached the relay; an empty result means the piece went over UDP or was dropped.
 */
#include "beat/PieceMessages.h"
#include "tests/BeatPathTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeRelayUdp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace
{

using Access = BeatPathTestAccess;

// 20 ms at 48000 Hz.
constexpr int pieceSamples = 960;

qw::Piece tone (int64_t start, double rate = 48000.0)
{
    qw::Piece piece;
    piece.startSample = start;
    piece.sampleRate = rate;
    piece.audio.setSize (2, pieceSamples);
    // The phase comes from the absolute sample position, so consecutive pieces join without a step
    // in the wave.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < pieceSamples; ++i)
            piece.audio.setSample (c, i, 0.3f * (float) std::sin (0.05 * (double) (start + i)));
    return piece;
}

/** What one message is, as far as the path cares. */
struct Seen
{
    juce::String tag;
    bool key = false;
    bool final = false;
};

// Expects at least four bytes, the tag. The final flag can become true for Opus messages alone;
// other kinds have their key state read by isKeyMessage and keep final at false.
Seen describe (const juce::MemoryBlock& m)
{
    Seen seen;
    seen.tag = juce::String (static_cast<const char*> (m.getData()), 4);
    if (auto opus = qw::readOpusPiece (m))
    {
        seen.key = opus->key;
        seen.final = opus->final;
    }
    else
        seen.key = qw::isKeyMessage (m);
    return seen;
}

class BeatPath : public ::testing::Test
{
protected:
    BeatPath()
    {
        // The recorder is handed the fixture's own lists and backlog count, so a test changes the
        // backlog simply by assigning to the member before the next piece.
        Access::recordRelay (*processor, relaySent, relayTexts, backlog);
        relayUdp.setReplies (qw::test::FakeRelayUdp::Replies::drop);
    }

    /** Starts the processor's link towards the fake relay endpoint, which does not answer: the
        test sets the answer times itself. */
    void startLink()
    {
        const char id[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        Access::udp (*processor).start ("127.0.0.1", relayUdp.port(), juce::MemoryBlock (id, sizeof (id)));
        // A failed ASSERT here leaves this helper but not the calling test, which runs on and
        // fails in its later checks.
        ASSERT_TRUE (Access::udp (*processor).running.load());
    }

    // Sets the age of the last answer from each side; a negative age means it never answered. With
    // the clock at 100000, answeredAgo (-1, 100) leaves the direct path at never and puts the
    // relay's last answer at 99900. The clock stands still until a test advances it, so the ages
    // are exact when the piece is sent.
    void answeredAgo (double directMs, double serverMs)
    {
        const double now = clock.millisecondCounterHiRes();
        Access::udp (*processor).lastDirectMs = directMs < 0 ? qw::UdpLink::never : now - directMs;
        Access::udp (*processor).lastServerReplyMs = serverMs < 0 ? qw::UdpLink::never : now - serverMs;
    }

    /** Sends the next piece of the running timeline; what reached the relay socket for it. */
    std::vector<Seen> nextPiece (int64_t skip = 0)
    {
        relaySent.clear();
        timeline += skip;
        Access::piece (*processor, tone (timeline));
        timeline += pieceSamples;
        std::vector<Seen> seen;
        for (auto& m : relaySent)
            seen.push_back (describe (m));
        return seen;
    }

    // Declared before the processor, which is constructed with it and must not outlive it.
    qw::ManualClock clock { 100000.0 };
    qw::test::FakeRelayUdp relayUdp { true };
    std::unique_ptr<ProducerProcessor> processor = std::make_unique<ProducerProcessor> (clock);
    std::vector<juce::MemoryBlock> relaySent;
    std::vector<juce::String> relayTexts;
    int backlog = 0;
    int64_t timeline = 0;
};

} // namespace

// A direct answer counts while it is less than 3000 ms old and needs nothing else. Otherwise the
// relay endpoint must have answered within its longer window, 5999 ms passing and 6001 ms failing,
// and the artist must be on the relay's UDP too. A stopped link rules out both, however fresh the
// answers.
TEST_F (BeatPath, PathFollowsTheAnswerWindowsOfTheDirectPathAndTheRelayEndpoint)
{
    struct Row
    {
        const char* name;
        bool linkRunning;
        double directAgoMs, serverAgoMs; // negative: never answered
        bool artistUdp;
        bool udp;
    } rows[] = {
        { "direct answered 2999 ms ago", true, 2999, -1, false, true },
        { "direct 3001 ms, relay 5000 ms, artist on relay UDP", true, 3001, 5000, true, true },
        { "direct 3001 ms, relay 5000 ms, artist not on relay UDP", true, 3001, 5000, false, false },
        { "relay endpoint answered 5999 ms ago", true, -1, 5999, true, true },
        { "relay endpoint answered 6001 ms ago", true, -1, 6001, true, false },
        { "direct exactly 3000 ms ago", true, 3000, -1, false, false },
        { "link stopped although both answered just now", false, 0, 0, true, false },
    };
    Access::present (*processor, true, true);
    for (auto& row : rows)
    {
        if (row.linkRunning)
            startLink();
        else
            Access::udp (*processor).stop();
        answeredAgo (row.directAgoMs, row.serverAgoMs);
        Access::artistUdp (*processor, row.artistUdp);

        // The counter runs on over the rows, so each row compares it with its value just before
        // the piece.
        const int udpBefore = Access::udp (*processor).udpSent.load();
        const auto onRelay = nextPiece();
        EXPECT_EQ (Access::overUdp (*processor), row.udp) << row.name;
        EXPECT_EQ (onRelay.empty(), row.udp) << row.name;
        EXPECT_EQ (Access::udp (*processor).udpSent.load() > udpBefore, row.udp) << row.name;
    }
}

TEST_F (BeatPath, ARelayEndpointTheLinkCannotUseLeavesTheBeatOnTheRelay)
{
    struct Row
    {
        const char* name;
        std::optional<int> port; // none: the fake endpoint's own
        int idBytes;
        bool running;
    } rows[] = {
        { "the fake endpoint", std::nullopt, 8, true },
        { "port 0", 0, 8, false },
        { "port 65536", 65536, 8, false },
        { "a link id of 7 bytes", std::nullopt, 7, false },
    };
    Access::present (*processor, true, true);
    Access::artistUdp (*processor, true);
    // Artist and answer time are favourable in each row, so whether the link accepted the port and
    // id alone decides the path.
    for (auto& row : rows)
    {
        const char id[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        // Takes the first idBytes bytes of the array, so 7 gives an id that is one byte short.
        Access::relayUdp (*processor, row.port.value_or (relayUdp.port()), juce::MemoryBlock (id, (size_t) row.idBytes));
        EXPECT_EQ (Access::udp (*processor).running.load(), row.running) << row.name;

        answeredAgo (-1, 10);
        EXPECT_EQ (nextPiece().empty(), row.running) << row.name;
        EXPECT_EQ (Access::overUdp (*processor), row.running) << row.name;
        // Without this stop a link left running by the first row could hide that a later row was
        // refused.
        Access::udp (*processor).stop();
    }
}

// The steps share one stream and depend on their order. A key request or a new hello restarts the
// stream with a key and no final message, while a gap in the timeline first closes the old stream
// and then sends a key.
TEST_F (BeatPath, EncoderStartsANewStreamForEachReKeyReason)
{
    Access::present (*processor, false, true);
    Access::hello (*processor);
    ASSERT_TRUE (processor->isArtistJoined());

    enum class Before { nothing, askForKey, newHello, backlog };
    struct Step
    {
        const char* name;
        Before before;
        int64_t skip;
        // Parallel lists with one entry per message. For a jump they read { false, true } and {
        // true, false }: first a final message that is no key, then a key piece that is not final.
        std::vector<bool> keys, finals; // per message that reached the relay
    } steps[] = {
        { "first piece after the hello", Before::nothing, 0, { true }, { false } },
        { "a continuing piece", Before::nothing, 0, { false }, { false } },
        { "the artist asks for a key", Before::askForKey, 0, { true }, { false } },
        { "a continuing piece again", Before::nothing, 0, { false }, { false } },
        { "a jump ends the stream, then a key", Before::nothing, 4800, { false, true }, { true, false } },
        { "a new hello after a presence change", Before::newHello, 0, { true }, { false } },
        { "a piece lost to the backlog", Before::backlog, 0, {}, {} },
        { "the next sent piece no longer follows on", Before::nothing, 0, { false, true }, { true, false } },
    };
    for (auto& step : steps)
    {
        backlog = 0;
        if (step.before == Before::askForKey)
            Access::askForKey (*processor);
        if (step.before == Before::newHello)
        {
            Access::present (*processor, false, true);
            Access::hello (*processor);
        }
        // One above the limit of 400, so this piece is lost. It would have started at 10560; the
        // next one starts at 11520, and that gap explains the two messages in the last step.
        if (step.before == Before::backlog)
            backlog = 401;

        const auto seen = nextPiece (step.skip);
        ASSERT_EQ (seen.size(), step.keys.size()) << step.name;
        for (size_t i = 0; i < seen.size(); ++i)
        {
            EXPECT_EQ (seen[i].tag, "OPSR") << step.name;
            EXPECT_EQ (seen[i].key, step.keys[i]) << step.name << " message " << i;
            EXPECT_EQ (seen[i].final, step.finals[i]) << step.name << " message " << i;
        }
    }
}

// The final message belongs to the stream that went over UDP. On the relay it would end a stream
// that was never carried there, so the first relay message must be the new key.
TEST_F (BeatPath, AChangeOfPathStartsANewStreamWithoutAFinalMessage)
{
    Access::present (*processor, true, true);
    startLink();
    Access::artistUdp (*processor, true);

    answeredAgo (-1, 100);
    EXPECT_TRUE (nextPiece().empty());
    EXPECT_TRUE (nextPiece().empty());
    ASSERT_TRUE (Access::overUdp (*processor));

    Access::artistUdp (*processor, false);
    const auto seen = nextPiece();
    ASSERT_EQ (seen.size(), 1u) << "no final message of the UDP stream on the relay";
    EXPECT_TRUE (seen[0].key);
    EXPECT_FALSE (seen[0].final);

    EXPECT_FALSE (nextPiece()[0].key) << "the relay stream continues";
}

// The limit is inclusive: 400 waiting messages still let a piece through, 401 do not. It applies
// to the relay socket alone, so the last row sends over UDP with 5000 waiting.
TEST_F (BeatPath, RelayBacklogAbove400DropsThePieceAndCountsIt)
{
    struct Row
    {
        int waiting;
        bool udp;
        bool sent;
    } rows[] = { { 0, false, true }, { 400, false, true }, { 401, false, false }, { 5000, false, false }, { 5000, true, true } };

    Access::present (*processor, true, true);
    startLink();
    int expectSkipped = 0;
    for (auto& row : rows)
    {
        Access::artistUdp (*processor, row.udp);
        answeredAgo (-1, row.udp ? 10 : -1);
        backlog = row.waiting;
        const int udpBefore = Access::udp (*processor).udpSent.load();
        const auto onRelay = nextPiece();
        const bool sent = ! onRelay.empty() || Access::udp (*processor).udpSent.load() > udpBefore;
        // The skip count is a running total and is not reset between rows: 1 after the row with
        // 401, 2 after the relay row with 5000, and still 2 after the UDP row.
        expectSkipped += row.sent ? 0 : 1;
        EXPECT_EQ (sent, row.sent) << row.waiting << (row.udp ? " on UDP" : " on the relay");
        EXPECT_EQ (Access::skipped (*processor), expectSkipped) << row.waiting;
    }
}

// A piece needs both the accepted hello and a present artist. In the last row the flush sends two
// messages because the piece just before it opened a stream that has to be closed.
TEST_F (BeatPath, NoBeatUntilTheHelloIsAcceptedAndTheArtistIsPresent)
{
    struct Row
    {
        bool joined, peer;
        size_t pieceMessages, flushMessages;
    } rows[] = {
        { false, false, 0, 0 },
        { false, true, 0, 0 },
        { true, false, 0, 1 }, // flush only asks for the accepted hello: the beat end goes out alone
        { true, true, 1, 2 },
    };
    for (auto& row : rows)
    {
        Access::present (*processor, row.joined, row.peer);
        Access::askForKey (*processor);
        EXPECT_EQ (nextPiece().size(), row.pieceMessages) << row.joined << row.peer;

        // Drops the record of the piece, so the count below is the flush's alone.
        relaySent.clear();
        Access::flush (*processor);
        EXPECT_EQ (relaySent.size(), row.flushMessages) << row.joined << row.peer;
    }
}

// At 256 kbps the record holds the piece, the stream's final message and the beat end. Lossless
// has no final message, so the beat end follows the piece directly.
TEST_F (BeatPath, AStopSendsTheOpenStreamsFinalMessageThenTheBeatEnd)
{
    struct Row
    {
        int kbps;
        std::vector<juce::String> tags;
    } rows[] = { { 256, { "OPSR", "OPSR", "EBSR" } }, { 0, { "FPSR", "EBSR" } } };

    Access::present (*processor, true, true);
    for (auto& row : rows)
    {
        Access::choose (*processor, row.kbps);
        Access::askForKey (*processor);
        nextPiece();
        Access::flush (*processor);

        std::vector<juce::String> tags;
        for (auto& m : relaySent)
            tags.push_back (describe (m).tag);
        EXPECT_EQ (tags, row.tags) << row.kbps;
        EXPECT_TRUE (qw::readBeatEnd (relaySent.back())) << row.kbps;
        if (row.kbps != 0)
            EXPECT_TRUE (describe (relaySent[1]).final);

        // The first flush closed the stream, so a second one sends the beat end alone.
        relaySent.clear();
        Access::flush (*processor);
        ASSERT_EQ (relaySent.size(), 1u) << "a second stop has no stream to end";
    }
}

TEST_F (BeatPath, MessagesTheStoppedLinkCannotTakeGoOnTheRelay)
{
    Access::present (*processor, true, true);
    startLink();
    Access::artistUdp (*processor, true);
    answeredAgo (-1, 100);
    EXPECT_TRUE (nextPiece().empty());
    ASSERT_TRUE (Access::overUdp (*processor));

    // The link stops (a new session, a relay that moved) after the last piece went out on it.
    Access::udp (*processor).stop();
    // Read after the stop, so the check at the end covers just what the flush does.
    const int udpSent = Access::udp (*processor).udpSent.load();
    relaySent.clear();
    Access::flush (*processor);

    std::vector<juce::String> tags;
    for (auto& m : relaySent)
        tags.push_back (describe (m).tag);
    // Here the final message does go to the relay, unlike when the path changes between two
    // pieces: the flush falls back message by message once the link refuses them.
    EXPECT_EQ (tags, (std::vector<juce::String> { "OPSR", "EBSR" })) << "the final message and the beat end";
    EXPECT_EQ (Access::udp (*processor).udpSent.load(), udpSent) << "nothing counted as sent on a stopped link";
}

// The ladder runs lossless (0), 256, 128, 64. Lowering stops at 64, raising stops at the chosen
// rate, and a change needs at least 5000 ms since the last one. A rate that is not on the ladder
// stays where it is.
TEST_F (BeatPath, QualityLadderStepsAtMostOncePer5000Ms)
{
    enum class Op { lower, raise };
    struct Step
    {
        Op op;
        double advanceMs;
        int kbps;
        // True while an automatic lowering holds the rate under the chosen one; it becomes false
        // once raising gets back to the choice.
        bool lowered;
    };
    struct Case
    {
        const char* name;
        int chosen;
        std::vector<Step> steps;
    } cases[] = {
        { "chosen 256 down to the end and back",
          256,
          { { Op::lower, 5000, 128, true },
            { Op::lower, 4999, 128, true },
            { Op::lower, 1, 64, true },
            { Op::lower, 5000, 64, true },
            { Op::raise, 0, 128, true },
            { Op::raise, 4999, 128, true },
            { Op::raise, 1, 256, false },
            { Op::raise, 5000, 256, false } } },
        { "raising and lowering share one clock",
          128,
          { { Op::lower, 5000, 64, true }, { Op::raise, 4000, 64, true }, { Op::raise, 1000, 128, false } } },
        { "lossless lowers to 256", 0, { { Op::lower, 5000, 256, true }, { Op::raise, 5000, 0, false } } },
        { "lowering ignores the choice", 64, { { Op::lower, 5000, 64, false }, { Op::raise, 5000, 64, false } } },
        { "a value outside the table never moves", 96, { { Op::lower, 5000, 96, false }, { Op::raise, 5000, 96, false } } },
        { "no raise without an automatic lowering", 128, { { Op::raise, 5000, 128, false } } },
    };
    for (auto& c : cases)
    {
        Access::choose (*processor, c.chosen);
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const auto& step = c.steps[i];
            clock.advance (step.advanceMs);
            if (step.op == Op::lower)
                Access::lower (*processor);
            else
                Access::raise (*processor);
            EXPECT_EQ (Access::kbps (*processor), step.kbps) << c.name << ", step " << i;
            EXPECT_EQ (Access::lowered (*processor), step.lowered) << c.name << ", step " << i;
        }
        // Puts more than 5000 ms between the last change of one case and the first step of the
        // next, since the processor and its clock are shared.
        clock.advance (10000);
    }
}

// Changing the codec has to start a new stream, so the first Opus piece must be a key. One message
// is expected, as the lossless stream leaves nothing to close.
TEST_F (BeatPath, LoweringFromLosslessSwitchesToAKeyedOpusStream)
{
    Access::present (*processor, true, true);
    Access::choose (*processor, 0);
    Access::askForKey (*processor);
    EXPECT_EQ (nextPiece()[0].tag, "FPSR");

    clock.advance (5000);
    Access::lower (*processor);
    const auto seen = nextPiece();
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].tag, "OPSR");
    EXPECT_TRUE (seen[0].key);
}

TEST_F (BeatPath, StatisticsCarryEveryKeyInOrderWithRunningTotals)
{
    // The comparison includes the order, so adding, removing or moving a statistic means changing
    // this list as well.
    const juce::StringArray keys { "app", "os", "artist", "beatPath", "udpAlive", "artistUdp", "udpRttMs",
                                   "direct", "directRttMs", "udpSent", "udpSentDirect", "udpResent", "beatKbps",
                                   "beatLowered", "piecesSkipped", "pendingSends", "artistLevel", "artistDelayMs",
                                   "artistCutOuts", "voice", "recording" };
    auto stats = [this] {
        const auto text = Access::statsText (*processor);
        // The report must stay on one line, so the text is checked before it is parsed.
        EXPECT_FALSE (text.containsChar ('\n'));
        return juce::JSON::parse (text)["stats"];
    };
    auto keysOf = [] (const juce::var& object) {
        juce::StringArray names;
        for (auto& property : object.getDynamicObject()->getProperties())
            names.add (property.name.toString());
        return names;
    };

    // Taken before any session: the relay path, the default of 256 kbps and -1 for the values that
    // only a connection report can fill.
    auto s = stats();
    EXPECT_EQ (keysOf (s), keys);
    EXPECT_EQ (s["app"].toString(), "producer 0.2.15");
    EXPECT_EQ (s["os"].toString(), juce::SystemStats::getOperatingSystemName());
    EXPECT_FALSE ((bool) s["artist"]);
    EXPECT_EQ (s["beatPath"].toString(), "tcp");
    EXPECT_FALSE ((bool) s["udpAlive"]);
    EXPECT_FALSE ((bool) s["direct"]);
    for (auto* key : { "artistLevel", "artistDelayMs", "artistCutOuts" })
        EXPECT_EQ ((int) s[key], -1) << key << " before any connection report";
    EXPECT_EQ ((int) s["beatKbps"], 256);
    EXPECT_EQ ((int) s["voice"], 0);
    EXPECT_FALSE ((bool) s["recording"]);

    // A session: one piece lost to the backlog, then the beat over the relay's UDP.
    Access::present (*processor, true, true);
    // Above the limit of 400 with no link running, so this piece is counted as skipped. The later
    // backlog of 7 lets pieces pass and appears unchanged as pendingSends.
    backlog = 450;
    nextPiece();
    startLink();
    Access::artistUdp (*processor, true);
    answeredAgo (-1, 20);
    backlog = 7;
    nextPiece();
    nextPiece();
    Access::report (*processor, 2, 85, 3);
    Access::ongoingTake (*processor);
    // Long enough for a quality step, yet short enough to keep the relay's last answer inside its
    // window.
    clock.advance (5000);
    Access::lower (*processor);

    s = stats();
    EXPECT_EQ (keysOf (s), keys);
    EXPECT_TRUE ((bool) s["artist"]);
    EXPECT_EQ (s["beatPath"].toString(), "udp");
    EXPECT_TRUE ((bool) s["udpAlive"]) << "the relay endpoint answered 5020 ms ago, within 6000 ms";
    EXPECT_TRUE ((bool) s["artistUdp"]);
    const int sent = (int) s["udpSent"];
    EXPECT_EQ (sent, 2);
    EXPECT_EQ ((int) s["udpSentDirect"], 0);
    EXPECT_EQ ((int) s["beatKbps"], 128);
    EXPECT_TRUE ((bool) s["beatLowered"]);
    EXPECT_EQ ((int) s["piecesSkipped"], 1);
    EXPECT_EQ ((int) s["pendingSends"], 7);
    EXPECT_EQ ((int) s["artistLevel"], 2);
    EXPECT_EQ ((int) s["artistDelayMs"], 85);
    EXPECT_EQ ((int) s["artistCutOuts"], 3);
    EXPECT_TRUE ((bool) s["recording"]);

    // The link stops and a new session starts: the totals stay.
    Access::udp (*processor).stop();
    // Both answer times are made fresh, so a false udpAlive can come only from the stopped link.
    answeredAgo (0, 0);
    s = stats();
    EXPECT_FALSE ((bool) s["udpAlive"]) << "a stopped link is never alive";
    EXPECT_FALSE ((bool) s["direct"]);
    EXPECT_EQ ((int) s["udpSent"], sent);
    EXPECT_EQ ((int) s["piecesSkipped"], 1);
}

// A report is due on each hundredth tick: none after 99, the first after 100, the second after
// 200. The connected flag is set by hand, and the recorder catches the text.
TEST_F (BeatPath, StatisticsGoToTheRelayEveryTenSecondsWhileConnected)
{
    processor->getRelay().connected = true;
    Access::tick (*processor, clock, 99);
    EXPECT_TRUE (relayTexts.empty());
    Access::tick (*processor, clock, 1);
    ASSERT_EQ (relayTexts.size(), 1u);
    EXPECT_TRUE (juce::JSON::parse (relayTexts[0])["stats"].isObject());
    Access::tick (*processor, clock, 100);
    EXPECT_EQ (relayTexts.size(), 2u);

    processor->getRelay().connected = false;
    // Two more reports would have fallen due in these 200 ticks.
    Access::tick (*processor, clock, 200);
    EXPECT_EQ (relayTexts.size(), 2u) << "nothing while the relay is not connected";
}

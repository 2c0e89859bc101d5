/*
 * Pins down the byte layout of the messages exchanged with the artist and the limits their readers
 * enforce, without a processor. Messages are written as hex text, one literal per field where
 * possible, and turned into bytes for the readers; written messages are turned back into hex for
 * comparison. A table and a truncation loop cover what must be refused. The last test checks the
 * gate that filters out repeated sequence numbers.
 */
#include "returns/ArtistMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
juce::MemoryBlock fromHex (const std::string& hex)
{
    juce::MemoryBlock block;
    block.loadFromHexString (juce::String (hex));
    return block;
}

// A group size of 0 leaves out the spaces, so the result is one run of lowercase hex digits, the
// form the expected strings use.
std::string toHex (const juce::MemoryBlock& block)
{
    return juce::String::toHexString (block.getData(), (int) block.getSize(), 0).toStdString();
}

struct Case
{
    const char* what;
    const char* hex;
    bool accepted;
};

// Empty because each case is independent and needs no shared setup; the parameter carries the
// message and its verdict.
class ReaderTable : public ::testing::TestWithParam<Case>
{
};
} // namespace

// The tag and the take use 4 bytes each and the ref 8, least significant byte first. The second
// value needs five bytes, so it would expose a ref cut to 32 bits: 0x0102030405 travels as 05 04
// 03 02 01 00 00 00.
TEST (ArtistMessages, AckIsSixteenBytesWithSignExtendedRef)
{
    EXPECT_EQ (toHex (qw::writeAck (7, -1)), "4b4153520700000" "0ffffffffffffffff");
    EXPECT_EQ (toHex (qw::writeAck (3, 0x0102030405)), "4b41535203000000" "0504030201000000");
}

TEST (ArtistMessages, EnvelopeCarriesTakeSeqAndPayload)
{
    const auto env = qw::readTakeEnvelope (fromHex ("50545352" "05000000" "09000000" "aabbcc"));
    ASSERT_TRUE (env.has_value());
    EXPECT_EQ (env->take, 5);
    EXPECT_EQ (env->seq, 9);
    EXPECT_EQ (toHex (env->payload), "aabbcc");
}

TEST (ArtistMessages, ReportFieldsInWireOrder)
{
    // 60ea0000 is 0x0000EA60, or 60000, the largest delay accepted; the table below refuses 60001.
    const auto r = qw::readConnectionReport (fromHex ("4e435352" "03000000" "60ea0000" "06000000" "02000000"
                                                      "02000000" "0b000000"));
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (r->level, 3);
    EXPECT_EQ (r->delayMs, 60000);
    EXPECT_EQ (r->cutOuts, 6);
    EXPECT_EQ (r->lowerCount, 2);
    EXPECT_EQ (r->take, 2);
    EXPECT_EQ (r->bar, 11);
}

TEST (ArtistMessages, TransportAndMuteBecomeDawCommands)
{
    const auto play = qw::readTransportRequest (fromHex ("52545352" "01" "00" "0000000000805040"));
    ASSERT_TRUE (play.has_value());
    EXPECT_DOUBLE_EQ (play->ppq, 66.0);
    auto cmd = qw::toDawCommand (*play);
    EXPECT_EQ (cmd.name, "play");
    EXPECT_DOUBLE_EQ ((double) cmd.args["ppq"], 66.0);
    EXPECT_FALSE ((bool) cmd.args["resume"]);

    // The play byte is 0 and the resume byte is 07: a nonzero value counts as true, and resume
    // without play means locate. With both false the command is pause, which has no arguments.
    cmd = qw::toDawCommand (*qw::readTransportRequest (fromHex ("52545352" "00" "07" "0000000000000000")));
    EXPECT_EQ (cmd.name, "locate");
    EXPECT_EQ (qw::toDawCommand (qw::TransportRequest {}).name, "pause");
    EXPECT_TRUE (qw::toDawCommand (qw::TransportRequest {}).args.isVoid());

    // "Dr\tum\x7f" with a tab and a DEL: both are dropped before the name reaches the script.
    const auto mute = qw::readMuteRequest (fromHex ("4d545352" "a0860100" "4472" "09" "756d" "7f" "00" "01"));
    ASSERT_TRUE (mute.has_value());
    // 100000 is the highest track accepted, as the table refuses 100001.
    EXPECT_EQ (mute->track, 100000);
    EXPECT_EQ (mute->name, "Drum");
    EXPECT_TRUE (mute->on);
    // Spaces are removed before comparing, so the check does not depend on how the JSON writer
    // lays out its text.
    EXPECT_EQ (juce::JSON::toString (qw::toDawCommand (*mute).args, true).removeCharacters (" "),
               "{\"track\":100000,\"name\":\"Drum\",\"on\":true}");

    const auto utf8 = qw::readMuteRequest (fromHex ("4d545352" "01000000" "c3a9" "00" "00"));
    ASSERT_TRUE (utf8.has_value());
    EXPECT_EQ (utf8->name, juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")));
    EXPECT_FALSE (utf8->on);
}

// The byte after the reset tag must be present, but its value is ignored. For quality, a nonzero
// byte such as 02 asks for a raise and 00 for a reduction.
TEST (ArtistMessages, BeatRequests)
{
    EXPECT_TRUE (qw::readBeatReset (fromHex ("52425352" "ff")));
    EXPECT_EQ (qw::readBeatQuality (fromHex ("51425352" "02")), std::optional<bool> (true));
    EXPECT_EQ (qw::readBeatQuality (fromHex ("51425352" "00")), std::optional<bool> (false));
}

// Offers the message to all the readers listed here, so a refused case also shows that no other
// reader takes it by mistake. As readAck is one of them, the acknowledgement row expects true.
TEST_P (ReaderTable, AcceptsOnlyExactLengthsAndRanges)
{
    const auto& c = GetParam();
    const auto message = fromHex (c.hex);
    const bool accepted = qw::readTakeEnvelope (message).has_value() || qw::readTakeEnd (message).has_value()
                          || qw::readConnectionReport (message).has_value() || qw::readBeatReset (message)
                          || qw::readBeatQuality (message).has_value()
                          || qw::readTransportRequest (message).has_value() || qw::readMuteRequest (message).has_value()
                          || qw::readAck (message).has_value();
    EXPECT_EQ (accepted, c.accepted) << c.what;
}

// Limits are tested on both sides where they have a neighbour: a ppq of 1e6 passes, and the next
// larger double, one bit higher, does not. A mute name ends at its first NUL and exactly one byte
// must follow. In the invalid UTF-8 case, c3 announces a continuation byte that 28 is not.
INSTANTIATE_TEST_SUITE_P (
    Messages, ReaderTable,
    ::testing::Values (
        Case { "envelope with one payload byte", "50545352" "01000000" "00000000" "45", true },
        Case { "envelope without payload", "50545352" "01000000" "00000000", false },
        Case { "envelope with negative seq", "50545352" "01000000" "ffffffff" "45", false },
        Case { "envelope with seq INT32_MAX", "50545352" "01000000" "ffffff7f" "45", true },
        Case { "take end", "45545352" "07000000" "00000000", true },
        Case { "take end take 0", "45545352" "00000000" "00000000", false },
        Case { "take end endInfo -1", "45545352" "07000000" "ffffffff", false },
        Case { "take end one byte long", "45545352" "07000000" "0000000000", false },
        Case { "take end one byte short", "45545352" "07000000" "000000", false },
        Case { "report", "4e435352" "00000000" "dc050000" "05000000" "02000000" "00000000" "00000000", true },
        Case { "report level 4", "4e435352" "04000000" "00000000" "00000000" "00000000" "00000000" "00000000", false },
        Case { "report level -1", "4e435352" "ffffffff" "00000000" "00000000" "00000000" "00000000" "00000000", false },
        Case { "report delay 60001", "4e435352" "00000000" "61ea0000" "00000000" "00000000" "00000000" "00000000", false },
        Case { "report lowerCount above cutOuts", "4e435352" "00000000" "00000000" "01000000" "02000000" "00000000" "00000000", false },
        Case { "report negative take", "4e435352" "00000000" "00000000" "00000000" "00000000" "ffffffff" "00000000", false },
        Case { "report negative bar", "4e435352" "00000000" "00000000" "00000000" "00000000" "00000000" "ffffffff", false },
        Case { "report short", "4e435352" "00000000" "00000000" "00000000" "00000000" "00000000" "000000", false },
        Case { "beat reset long", "52425352" "0000", false },
        Case { "beat quality short", "51425352", false },
        Case { "transport ppq 1e6", "52545352" "01" "01" "0000000080842e41", true },
        Case { "transport ppq above 1e6", "52545352" "01" "01" "0100000080842e41", false },
        Case { "transport ppq -0.5", "52545352" "00" "00" "000000000000e0bf", false },
        Case { "transport ppq NaN", "52545352" "00" "00" "000000000000f87f", false },
        Case { "transport ppq infinity", "52545352" "00" "00" "000000000000f07f", false },
        Case { "transport short", "52545352" "00" "00" "00000000000000", false },
        Case { "mute track 100001", "4d545352" "a1860100" "41" "00" "01", false },
        Case { "mute track -1", "4d545352" "ffffffff" "41" "00" "01", false },
        Case { "mute extra byte after on", "4d545352" "01000000" "41" "00" "01" "00", false },
        Case { "mute without NUL", "4d545352" "01000000" "4142", false },
        Case { "mute empty name", "4d545352" "01000000" "00" "01", true },
        Case { "mute invalid UTF-8", "4d545352" "01000000" "c328" "00" "01", false },
        Case { "ack is not read as an artist request", "4b415352" "01000000" "0000000000000000", true },
        Case { "unknown tag", "58585858" "01000000" "00000000", false },
        Case { "three bytes", "455453", false }));

// Tries each length from 0 to one byte less than the whole. An envelope would not fit in this
// list: cut inside its payload, it is still a valid envelope with a shorter payload.
TEST (ArtistMessages, EveryCutOfAValidMessageIsRejected)
{
    const juce::MemoryBlock valid[] = {
        fromHex ("45545352" "07000000" "00000000"),
        fromHex ("4e435352" "00000000" "dc050000" "05000000" "02000000" "00000000" "00000000"),
        fromHex ("52545352" "01" "01" "0000000000000000"),
        fromHex ("4d545352" "01000000" "414243" "00" "01"),
        fromHex ("52425352" "00"),
    };
    for (const auto& message : valid)
        for (size_t cut = 0; cut < message.getSize(); ++cut)
        {
            const juce::MemoryBlock part (message.getData(), cut);
            EXPECT_FALSE (qw::readTakeEnd (part) || qw::readConnectionReport (part) || qw::readTransportRequest (part)
                          || qw::readMuteRequest (part) || qw::readBeatReset (part))
                << toHex (message) << " cut at " << cut;
        }
}

TEST (ArtistMessages, LargestMuteRequestFitsAndOneMoreByteDoesNot)
{
    // With the 4-byte tag, the 4-byte track, the NUL and the on byte, 10 bytes are not part of the
    // name. A name of 1014 bytes therefore makes 1024 in total, the largest size accepted, and
    // 1015 makes 1025.
    const std::string header = "4d545352" "01000000";
    std::string name;
    for (int i = 0; i < 1024 - 10; ++i)
        name += "41";
    EXPECT_TRUE (qw::readMuteRequest (fromHex (header + name + "00" "01")).has_value());
    EXPECT_FALSE (qw::readMuteRequest (fromHex (header + name + "41" "00" "01")).has_value());
}

TEST (SequenceGate, RepeatsAndOlderSequencesAreRefusedGapsAllowed)
{
    qw::SequenceGate gate;
    struct Step
    {
        int take, seq;
        bool accepted;
    };
    // Each take has its own position: seq 3 is old for take 1 but new for take 2, and take 1 goes
    // on at 6 afterwards. A gap such as 0 to 5 is accepted, but the numbers skipped are then
    // refused.
    const Step steps[] = { { 1, 0, true }, { 1, 0, false }, { 1, 5, true }, { 1, 3, false }, { 2, 3, true },
                           { 1, 6, true }, { 1, 2147483647, true }, { 1, 2147483647, false }, { 1, 0, false } };
    for (const auto& s : steps)
        EXPECT_EQ (gate.accept (s.take, s.seq), s.accepted) << s.take << "/" << s.seq;
    // The number after 2147483647 does not fit in 32 bits, so the gate has to count in 64; the
    // refusals of 2147483647 and 0 at the end of the steps depend on it.
    EXPECT_EQ (gate.nextExpectedFor (1), int64_t { 2147483648 });
}

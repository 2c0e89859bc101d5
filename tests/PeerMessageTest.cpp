/*
 * Pins the peer messages to exact bytes in both directions. Tags and single messages are compared
 * with hex tables, and whole message sequences are fed to a FakeArtist, which records the tag,
 * strings, flag and size of what it receives. The readers for hello and name messages get good,
 * cut and malformed input, and the UTF-8 check beneath such text has its own table. On the wire a
 * message is a four-byte tag with its letters reversed, followed by flag bytes or zero-terminated
 * strings.
 */
#include "relay/PeerMessage.h"
#include "tests/fakes/FakeArtist.h"

#include <gtest/gtest.h>

#include <string>

namespace qw
{
namespace
{
    // JUCE skips characters that are not hex digits, so the spaces in the tables need no stripping
    // here.
    juce::MemoryBlock fromHex (const std::string& hex)
    {
        juce::MemoryBlock block;
        block.loadFromHexString (hex);
        return block;
    }

    // Group size 0 puts no spaces between bytes. JUCE writes lower-case digits, so they are raised
    // to match the upper-case tables.
    std::string toHex (const juce::MemoryBlock& block)
    {
        return juce::String::toHexString (block.getData(), (int) block.getSize(), 0).toUpperCase().toStdString();
    }

    // Strips the spaces from a table entry so that it can be compared with toHex: "4B 57" becomes
    // "4B57".
    std::string compact (const std::string& hex)
    {
        std::string out;
        for (char c : hex)
            if (c != ' ')
                out.push_back (c);
        return out;
    }

    // The length comes from the std::string and not from a search for a zero, so zeros inside or
    // at the end of the bytes survive.
    juce::MemoryBlock raw (const std::string& bytes) { return juce::MemoryBlock (bytes.data(), bytes.size()); }

    // A tag as an integer beside the four bytes it becomes when written, for example RSHI and
    // "IHSR" (49 48 53 52).
    struct TagCase
    {
        int32_t tag;
        const char* wire;
    };

    const TagCase tagCases[] = {
        { peerTag::RSHI, "49 48 53 52" }, { peerTag::RSWK, "4B 57 53 52" }, { peerTag::RSAI, "49 41 53 52" },
        { peerTag::RSSG, "47 53 53 52" }, { peerTag::RSFT, "54 46 53 52" }, { peerTag::RSNT, "54 4E 53 52" },
        { peerTag::RSPS, "53 50 53 52" }, { peerTag::RSRC, "43 52 53 52" }, { peerTag::RSVI, "49 56 53 52" },
        { peerTag::RSPO, "4F 50 53 52" }, { peerTag::RSPF, "46 50 53 52" }, { peerTag::RSP2, "32 50 53 52" },
        { peerTag::RSBE, "45 42 53 52" }, { peerTag::RSAK, "4B 41 53 52" }, { peerTag::RSTP, "50 54 53 52" },
        { peerTag::RSTE, "45 54 53 52" }, { peerTag::RSCN, "4E 43 53 52" }, { peerTag::RSBR, "52 42 53 52" },
        { peerTag::RSBQ, "51 42 53 52" }, { peerTag::RSTR, "52 54 53 52" }, { peerTag::RSTM, "4D 54 53 52" },
        { peerTag::RSTK, "4B 54 53 52" }, { peerTag::RSLP, "50 4C 53 52" },
    };
} // namespace

TEST (PeerMessageTags, EveryTagMatchesItsWireBytesBothWays)
{
    for (const auto& c : tagCases)
    {
        SCOPED_TRACE (c.wire);
        // writeInt puts the low byte first on any machine, which is what reverses the letters;
        // tagOf must then turn the same bytes back into the same integer.
        juce::MemoryOutputStream out;
        out.writeInt (c.tag);
        EXPECT_EQ (toHex (out.getMemoryBlock()), compact (c.wire));
        EXPECT_EQ (tagOf (fromHex (c.wire)), c.tag);
    }

    // Rows are told apart by address, so two rows holding the same tag value would still be
    // compared and reported.
    for (const auto& a : tagCases)
        for (const auto& b : tagCases)
            if (&a != &b)
                EXPECT_NE (a.tag, b.tag) << a.wire << " and " << b.wire;
}

// A tag needs four bytes. With three bytes or none the result is 0, a value a caller can test
// without checking the size first.
TEST (PeerMessageTags, ShortMessagesHaveNoTag)
{
    EXPECT_EQ (tagOf (fromHex ("49 48 53")), 0);
    EXPECT_EQ (tagOf (juce::MemoryBlock()), 0);
}

TEST (PeerMessageWriters, SessionMessagesMatchTheirBytes)
{
    struct Case
    {
        const char* name;
        juce::MemoryBlock message;
        const char* hex;
    };

    // In the sanitised name the outer blanks are trimmed and the tab and 0x7F vanish, leaving
    // "Mox". A string that is absent still writes its terminating zero, so a song without a set
    // ends in two zeros and a reader can find both fields by position.
    const Case cases[] = {
        { "welcome", makeWelcomeMessage(), "4B 57 53 52" },
        { "ft", makeFtMessage(), "54 46 53 52 01" },
        { "nt", makeNtMessage(), "54 4E 53 52 01" },
        { "may play", makePlayPermissionMessage (true), "53 50 53 52 01" },
        { "may not play", makePlayPermissionMessage (false), "53 50 53 52 00" },
        { "record on", makeRecordMessage (true), "43 52 53 52 01" },
        { "record off", makeRecordMessage (false), "43 52 53 52 00" },
        { "name", makeNameMessage ("Mo"), "49 41 53 52 4D 6F 00" },
        { "name sanitised", makeNameMessage ("  Mo\tx\x7f  "), "49 41 53 52 4D 6F 78 00" },
        { "name non-ascii", makeNameMessage (juce::String::fromUTF8 ("\xc3\xa9")), "49 41 53 52 C3 A9 00" },
        { "empty name", makeNameMessage ({}), "49 41 53 52 00" },
        { "song", makeSongMessage ("p1", "Set"), "47 53 53 52 70 31 00 53 65 74 00" },
        { "song without set", makeSongMessage ("p1", {}), "47 53 53 52 70 31 00 00" },
        { "voice access", makeVoiceAccessMessage ("wss://v", "tk"), "49 56 53 52 77 73 73 3A 2F 2F 76 00 74 6B 00" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (toHex (c.message), compact (c.hex)) << c.name;
}

TEST (PeerMessageWriters, SongAndNameAreCutToTheirLimits)
{
    // The project id keeps its first 64 characters and the set name its first 40; the six letters
    // after the a's and the last five s's must be gone, while both terminating zeros stay.
    const std::string id = std::string (64, 'a') + "bcdefg";
    const auto song = makeSongMessage (juce::String (id), std::string (45, 's'));
    const std::string expectedSong = std::string ("GSSR") + std::string (64, 'a') + '\0' + std::string (40, 's') + '\0';
    EXPECT_EQ (toHex (song), toHex (raw (expectedSong)));

    const auto name = makeNameMessage (std::string (50, 'n'));
    EXPECT_EQ (toHex (name), toHex (raw (std::string ("IASR") + std::string (40, 'n') + '\0')));
}

// The burst must arrive as welcome, name, song, ft and nt. It is parsed as the receiving side
// would see it, so a wrong order, a missing message or a badly formed one shows up here.
TEST (PeerMessageWriters, WelcomeBurstReachesTheArtistInOrder)
{
    SessionFacts facts;
    facts.producerName = "Dee";
    facts.projectId = "proj";
    facts.setName = "Live Set";
    facts.voiceUrl = "wss://voice";

    test::FakeArtist artist;
    for (const auto& m : makeWelcomeBurst (facts))
        artist.receive (m);

    // This assertion stops the test on a mismatch, because the lines below index the received
    // messages by position.
    ASSERT_EQ (artist.receivedTags(), (std::vector<std::string> { "RSWK", "RSAI", "RSSG", "RSFT", "RSNT" }));
    for (const auto& r : artist.received)
        EXPECT_TRUE (r.wellFormed) << r.tag;
    EXPECT_EQ (artist.received[0].size, 4u);
    EXPECT_EQ (artist.received[1].strings, (std::vector<std::string> { "Dee" }));
    EXPECT_EQ (artist.received[2].strings, (std::vector<std::string> { "proj", "Live Set" }));
    EXPECT_EQ (artist.received[3].flag, 1);
    EXPECT_EQ (artist.received[4].flag, 1);
    // Five bytes are the four of the tag and one flag byte.
    EXPECT_EQ (artist.received[4].size, 5u);
}

// The repeat opens with the play permission and has no welcome message. Both rows share the same
// first five tags in the same order; the second row adds voice access at the end.
TEST (PeerMessageWriters, SessionRepeatCarriesVoiceAccessOnlyWithAnAddress)
{
    struct Case
    {
        bool canPlay;
        const char* voiceUrl;
        std::vector<std::string> tags;
    };

    const Case cases[] = {
        { true, "", { "RSPS", "RSFT", "RSNT", "RSAI", "RSSG" } },
        { false, "wss://voice", { "RSPS", "RSFT", "RSNT", "RSAI", "RSSG", "RSVI" } },
    };

    for (const auto& c : cases)
    {
        SessionFacts facts;
        facts.artistCanPlay = c.canPlay;
        facts.voiceUrl = c.voiceUrl;
        facts.artistVoiceToken = "artist-token";

        test::FakeArtist artist;
        for (const auto& m : makeSessionRepeat (facts))
            artist.receive (m);

        ASSERT_EQ (artist.receivedTags(), c.tags) << c.voiceUrl;
        EXPECT_EQ (artist.received[0].flag, c.canPlay ? 1 : 0);
        for (const auto& r : artist.received)
            EXPECT_TRUE (r.wellFormed) << r.tag;
        // A sixth message exists in just one of the rows, so index 5 may be read only there. Its
        // strings are the address first, then the artist's own token.
        if (c.tags.size() == 6)
            EXPECT_EQ (artist.received[5].strings, (std::vector<std::string> { "wss://voice", "artist-token" }));
    }
}

TEST (PeerMessageHello, MatchesTheSessionCodeAfterNormalising)
{
    const juce::String session ("ABCDEFGH");

    struct Case
    {
        const char* name;
        juce::MemoryBlock message;
        bool matches;
    };

    const Case cases[] = {
        { "exact", test::FakeArtist::hello ("ABCDEFGH"), true },
        { "lower case", test::FakeArtist::hello ("abcdefgh"), true },
        { "dash between groups", test::FakeArtist::hello ("abcd-efgh"), true },
        { "blanks", test::FakeArtist::hello (" ABCD  EFGH \t"), true },
        { "no terminating zero", test::FakeArtist::hello ("ABCDEFGH", false), true },
        { "out-of-alphabet letter dropped", test::FakeArtist::hello ("ABCDEFGHI"), true },
        { "non-ascii separator", test::FakeArtist::hello ("ABCD\xe2\x80\x93" "EFGH"), true },
        { "64 bytes", test::FakeArtist::hello ("ABCDEFGH" + std::string (51, '-')), true },
        { "65 bytes", test::FakeArtist::hello ("ABCDEFGH" + std::string (52, '-')), false },
        { "tag only", raw ("IHSR"), false },
        { "empty code", test::FakeArtist::hello (""), false },
        { "zero typed for a letter", test::FakeArtist::hello ("ABCDEFG0"), false },
        { "one typed for a letter", test::FakeArtist::hello ("1BCDEFGH"), false },
        { "one character more", test::FakeArtist::hello ("ABCDEFGHJ"), false },
        { "another code", test::FakeArtist::hello ("ABCDEFGJ"), false },
        { "zero inside the code", test::FakeArtist::hello (std::string ("ABCD\0EFGH", 9)), false },
        { "name tag", test::FakeArtist::name ("ABCDEFGH"), false },
        { "tag not reversed", raw (std::string ("RSHIABCDEFGH") + '\0'), false },
        { "invalid byte after the code", test::FakeArtist::hello ("ABCDEFGH\xff"), false },
        { "overlong encoding", test::FakeArtist::hello ("ABCD\xc0\xaf" "EFGH"), false },
        { "truncated sequence", test::FakeArtist::hello ("ABCDEFGH\xe2\x80"), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (helloMatches (c.message, session), c.matches) << c.name;

    // Two empty codes are equal, yet this must not count as a match.
    EXPECT_FALSE (helloMatches (test::FakeArtist::hello (""), juce::String()));
}

TEST (PeerMessageHello, CutAtEveryLengthMatchesOnlyOnceTheCodeIsWhole)
{
    const auto full = test::FakeArtist::hello ("abcd-efgh");
    // Four tag bytes and the nine characters of "abcd-efgh" give 13. Lengths 0 to 12 must fail; 13
    // matches without the terminating zero and 14 with it.
    const size_t codeEnd = 4 + 9;

    for (size_t length = 0; length <= full.getSize(); ++length)
    {
        const juce::MemoryBlock cut (full.getData(), length);
        EXPECT_EQ (helloMatches (cut, "ABCDEFGH"), length >= codeEnd) << length;
    }
}

TEST (PeerMessageName, ReadsNamesWithinTheLengthBounds)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::optional<std::string> result;
    };

    // The bounds count the whole message: 4 + 251 + 1 is 256 and is read, then cut to 40
    // characters, while 257 is refused. A bare tag gives no result, but a tag with a zero gives an
    // empty name. Malformed text also gives an empty name, so it is a name message without a
    // usable name and not a refusal. Bytes after the first zero are ignored.
    const Case cases[] = {
        { "plain", std::string ("IASRMo") + '\0', "Mo" },
        { "empty", std::string ("IASR") + '\0', "" },
        { "tag only", "IASR", std::nullopt },
        { "256 bytes", "IASR" + std::string (251, 'x') + '\0', std::string (40, 'x') },
        { "257 bytes", "IASR" + std::string (252, 'x') + '\0', std::nullopt },
        { "hello tag", std::string ("IHSRMo") + '\0', std::nullopt },
        { "no terminating zero", "IASRMo", "Mo" },
        { "bytes after the zero", std::string ("IASRMo") + '\0' + "junk", "Mo" },
        { "control characters", std::string ("IASR Mo\x01\x7f ") + '\0', "Mo" },
        { "invalid UTF-8", std::string ("IASR\xffMo") + '\0', "" },
        { "surrogate", std::string ("IASR\xed\xa0\x80") + '\0', "" },
    };

    for (const auto& c : cases)
    {
        const auto read = readNameMessage (raw (c.bytes));
        // Presence is compared first, so the expected value below is dereferenced only when it
        // exists.
        ASSERT_EQ (read.has_value(), c.result.has_value()) << c.name;
        if (read)
            EXPECT_EQ (read->toStdString(), *c.result) << c.name;
    }
}

TEST (PeerMessageUtf8, AcceptsOnlyWellFormedSequences)
{
    struct Case
    {
        std::string bytes;
        bool valid;
    };

    // The edges lie side by side: F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 is
    // one past it. C0 80, E0 80 AF and F0 80 80 AF spend more bytes than their values need, ED A0
    // 80 is a surrogate, and in C3 28 the second byte is no continuation byte.
    const Case cases[] = {
        { "", true },
        { "plain", true },
        { "\xc3\xa9", true },
        { "\xe2\x82\xac", true },
        { "\xf0\x9f\x8e\xb5", true },
        { "\xf4\x8f\xbf\xbf", true },
        { "\x80", false },
        { "\xc3", false },
        { "\xe2\x82", false },
        { "\xc0\x80", false },
        { "\xe0\x80\xaf", false },
        { "\xf0\x80\x80\xaf", false },
        { "\xed\xa0\x80", false },
        { "\xf4\x90\x80\x80", false },
        { "\xf8\x88\x80\x80\x80", false },
        { "\xff", false },
        { "\xc3\x28", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid) << toHex (raw (c.bytes));
}

} // namespace qw

/*
 * Checks the message bundle writer and reader first against bytes laid out by hand and then
 * against each other, so a mistake made the same way on both sides would still show. The small
 * helpers build blocks from numbers or text and turn blocks into strings that can be compared and
 * printed. A refused bundle is an empty optional, which is distinct from a valid bundle holding an
 * empty list.
 */
#include "service/MessageBundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
// Takes ints so that characters and values such as 0xff can stand in one list; a braced list of
// char would reject 0xff where char is signed. The cast keeps the low byte.
juce::MemoryBlock bytes (std::initializer_list<int> values)
{
    juce::MemoryBlock block;
    for (int v : values)
    {
        const auto c = (char) v;
        block.append (&c, 1);
    }
    return block;
}

juce::MemoryBlock text (const std::string& s) { return { s.data(), s.size() }; }

// Built from pointer and size, so zero bytes inside a message do not cut it short.
std::vector<std::string> asStrings (const std::vector<juce::MemoryBlock>& messages)
{
    std::vector<std::string> out;
    for (auto& m : messages)
        out.emplace_back (static_cast<const char*> (m.getData()), m.getSize());
    return out;
}

// Three messages "AB", "" and "xyz", laid out by hand: the magic's characters reversed, the count,
// then each length and its bytes, all little-endian.
const juce::MemoryBlock threeMessages = bytes ({ '1', 'M', 'W', 'Q', 3, 0, 0, 0,
                                                 2, 0, 0, 0, 'A', 'B',
                                                 0, 0, 0, 0,
                                                 3, 0, 0, 0, 'x', 'y', 'z' });
} // namespace

TEST (MessageBundle, WritesTheMagicCountAndEachLengthWithItsBytes)
{
    std::vector<juce::MemoryBlock> messages { text ("AB"), text (""), text ("xyz") };
    const auto bundle = qw::writeMessageBundle (std::move (messages));
    EXPECT_EQ (bundle, threeMessages);
    EXPECT_TRUE (messages.empty()); // moved in and released

    // No messages still give the 8-byte header, with a count of 0.
    EXPECT_EQ (qw::writeMessageBundle ({}), bytes ({ '1', 'M', 'W', 'Q', 0, 0, 0, 0 }));
}

TEST (MessageBundle, ReaderRules)
{
    struct Row
    {
        const char* name;
        juce::MemoryBlock data;
        std::optional<std::vector<std::string>> expected;
    };
    // A copy, because the shared bundle must stay at its 25 bytes for the other tests.
    auto withTail = threeMessages;
    withTail.append ("junk", 4);

    // The header takes 8 bytes, so seven are refused outright. A length may use up exactly the
    // bytes left (2 of 2) but not more (3 of 2), and counts and lengths with the top bit set are
    // refused as negative.
    const std::vector<Row> rows {
        { "three messages", threeMessages, std::vector<std::string> { "AB", "", "xyz" } },
        { "count 0", bytes ({ '1', 'M', 'W', 'Q', 0, 0, 0, 0 }), std::vector<std::string> {} },
        { "bytes after the last message are ignored", withTail, std::vector<std::string> { "AB", "", "xyz" } },
        { "magic in reading order", bytes ({ 'Q', 'W', 'M', '1', 0, 0, 0, 0 }), std::nullopt },
        { "seven bytes", bytes ({ '1', 'M', 'W', 'Q', 0, 0, 0 }), std::nullopt },
        { "empty", juce::MemoryBlock(), std::nullopt },
        // 10,000,000 passes the count rule and fails on the first missing length.
        { "count 10,000,000 without entries", bytes ({ '1', 'M', 'W', 'Q', 0x80, 0x96, 0x98, 0x00 }), std::nullopt },
        { "count 10,000,001", bytes ({ '1', 'M', 'W', 'Q', 0x81, 0x96, 0x98, 0x00 }), std::nullopt },
        { "count -1", bytes ({ '1', 'M', 'W', 'Q', 0xff, 0xff, 0xff, 0xff }), std::nullopt },
        { "negative length", bytes ({ '1', 'M', 'W', 'Q', 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff }), std::nullopt },
        { "length past the end", bytes ({ '1', 'M', 'W', 'Q', 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b' }), std::nullopt },
        { "length of exactly the bytes left", bytes ({ '1', 'M', 'W', 'Q', 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b' }),
          std::vector<std::string> { "ab" } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto result = qw::readMessageBundle (row.data);
        // Must stop the test on a mismatch, since the comparison below dereferences both
        // optionals.
        ASSERT_EQ (result.has_value(), row.expected.has_value());
        if (result)
            EXPECT_EQ (asStrings (*result), *row.expected);
    }
}

TEST (MessageBundle, EveryTruncationOfABundleIsRefusedWhole)
{
    // Runs from 0 to 24 bytes and leaves out the full 25. A cut at 14 still holds "AB" complete (8
    // + 4 + 2), yet nothing is returned because the count promises three messages.
    for (size_t size = 0; size < threeMessages.getSize(); ++size)
    {
        SCOPED_TRACE (size);
        juce::MemoryBlock cut (threeMessages.getData(), size);
        EXPECT_FALSE (qw::readMessageBundle (cut).has_value());
    }
}

TEST (MessageBundle, ReadsBackWhatItWrites)
{
    std::vector<juce::MemoryBlock> messages;
    juce::Random random (7);
    for (int i = 0; i < 300; ++i)
    {
        // Sizes run from 0 to 1499, so empty messages can occur too.
        juce::MemoryBlock m ((size_t) random.nextInt (1500), false);
        random.fillBitsRandomly (m.getData(), m.getSize());
        messages.push_back (m);
    }
    // Taken before the move, because the writer empties the list it is given.
    const auto copy = messages;
    const auto read = qw::readMessageBundle (qw::writeMessageBundle (std::move (messages)));
    ASSERT_TRUE (read.has_value());
    // Compared as bytes: the framework's own comparison hands memcmp a null pointer for an empty
    // block, which the undefined-behaviour sanitizer rightly reports.
    const auto bytes = [] (const std::vector<juce::MemoryBlock>& blocks) {
        std::vector<std::string> out;
        for (const auto& b : blocks)
            out.emplace_back (static_cast<const char*> (b.getData()), b.getSize());
        return out;
    };
    EXPECT_EQ (bytes (*read), bytes (copy));
}

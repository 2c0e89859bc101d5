/*
 * Runs fixed tables and 500 generated codes through the functions that make session codes and tidy
 * typed codes and names. Each table row pairs an input with the exact text expected back. The last
 * test also counts allocations while a very long name is cut.
 */
#include "relay/SessionCode.h"
#include "tests/AudioThreadProbe.h"

#include <gtest/gtest.h>

TEST (SessionCode, EightCharactersFromTheAlphabetOnly)
{
    for (int i = 0; i < 500; ++i)
    {
        auto code = qw::makeSessionCode();
        ASSERT_EQ (code.length(), 8);
        EXPECT_TRUE (code.containsOnly (qw::sessionCodeAlphabet)) << code;
        EXPECT_FALSE (code.containsAnyOf ("ILO01")) << code;
    }
}

TEST (SessionCode, IncomingCodesAreUpperCasedAndStripped)
{
    // In the third row "ab1o-il0x" loses 1, O, the dash, I, L and 0 after upper-casing, which
    // leaves "ABX".
    struct Row { const char* in; const char* out; } rows[] = {
        { "abcd-efgh", "ABCDEFGH" },
        { " AB CD\tEF GH ", "ABCDEFGH" },
        { "ab1o-il0x", "ABX" },
        { "", "" },
    };
    for (auto& r : rows)
        EXPECT_EQ (qw::normaliseSessionCode (r.in), juce::String (r.out)) << r.in;
}

TEST (SanitizeName, TrimsDropsControlsAndCutsAtForty)
{
    struct Row { juce::String in, out; } rows[] = {
        { "  Mo\tna  ", "Mona" },
        { juce::String ("abcdefghij").paddedRight ('x', 50), juce::String ("abcdefghij").paddedRight ('x', 40) },
        { "\x01\x02\x1f\x7f", "" },
        { juce::String::fromUTF8 ("  Zo\xc3\xab \xe2\x80\x94 beats  "), juce::String::fromUTF8 ("Zo\xc3\xab \xe2\x80\x94 beats") },
        { "abcdefghijabcdefghijabcdefghijabcdefghi   tail", "abcdefghijabcdefghijabcdefghijabcdefghi" },
        // Dropped characters do not count towards the forty; blanks kept behind one do.
        { "a\x01" + juce::String::repeatedString ("b", 39) + "cd", "a" + juce::String::repeatedString ("b", 39) },
        { "\x01  Mona", "Mona" },
        { "\x01" + juce::String::repeatedString (" ", 45) + "Mona", "" },
    };
    for (auto& r : rows)
        EXPECT_EQ (qw::sanitizeName (r.in), r.out) << r.in;
}

TEST (SanitizeName, AVeryLongNameIsReadOnlyAsFarAsItKeepsAndBuiltInOneAllocation)
{
    // Eight times "Song " makes forty characters, and trimming the last blank leaves 39. The
    // second row is not trimmed: forty times "Kick " fills all 200 characters, and the dropped
    // control characters take no room.
    struct Row { const char* what; juce::String in, out; int maxChars; bool trimmed; } rows[] = {
        { "a 64,000-character set name", juce::String::repeatedString ("Song ", 12800), "Song Song Song Song Song Song Song Song", 40, true },
        { "a long track name", juce::String::repeatedString ("\x07Kick ", 1000), juce::String::repeatedString ("Kick ", 40), 200, false },
    };
    for (auto& r : rows)
    {
        juce::String out;
        int allocations = 0;
        {
            // The count is read while the probe is alive, before the comparisons below build
            // strings of their own.
            qw::test::AudioThreadProbe probe;
            out = r.trimmed ? qw::sanitizeName (r.in) : qw::withoutControlCharacters (r.in, r.maxChars);
            allocations = probe.allocations();
        }
        EXPECT_EQ (out, r.out) << r.what;
        EXPECT_LE (allocations, 1) << r.what;
    }
}

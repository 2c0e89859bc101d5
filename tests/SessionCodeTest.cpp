/*
 * Checks freshly made session codes, the tidying of typed ones and the cleaning of names against
 * exact results.
 */
#include "relay/SessionCode.h"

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
    // The third row upper-cases to AB1O-IL0X, then loses 1, O, the dash, I, L and 0, which leaves
    // ABX.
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
    // The last row has 39 letters before its spaces, so a cut at 40 leaves one trailing space,
    // which must be trimmed as well.
    struct Row { juce::String in, out; } rows[] = {
        { "  Mo\tna  ", "Mona" },
        { juce::String ("abcdefghij").paddedRight ('x', 50), juce::String ("abcdefghij").paddedRight ('x', 40) },
        { "\x01\x02\x1f\x7f", "" },
        { juce::String::fromUTF8 ("  Zo\xc3\xab \xe2\x80\x94 beats  "), juce::String::fromUTF8 ("Zo\xc3\xab \xe2\x80\x94 beats") },
        { "abcdefghijabcdefghijabcdefghijabcdefghi   tail", "abcdefghijabcdefghijabcdefghijabcdefghi" },
    };
    for (auto& r : rows)
        EXPECT_EQ (qw::sanitizeName (r.in), r.out) << r.in;
}

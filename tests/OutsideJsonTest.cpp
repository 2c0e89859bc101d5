/*
 * Checks how JSON text from outside is held to a nesting limit and how a double becomes an int.
 * Text that breaks the nesting rule or is not valid JSON must come back from the parser as a void
 * value, and numbers outside the int range must end at its edges.
 */
#include "platform/JsonText.h"
#include "platform/SaturatingInt.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace
{

// nested (2) gives [[1]], which is valid JSON, so depth is the only thing that can get it refused.
std::string nested (int levels, const std::string& inner = "1")
{
    return std::string ((size_t) levels, '[') + inner + std::string ((size_t) levels, ']');
}

TEST (OutsideJson, NestingIsCountedOutsideStringsOnly)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool within;
    };
    // The mixed row opens 17 + 16 = 33 levels. With 40 closers first, a counter allowed to go
    // negative would end at 33 - 40 = -7 and pass, so a closer without an opener is refused at
    // once.
    const Case cases[] = {
        { "flat object", R"({"a": 1, "b": [1, 2]})", true },
        { "exactly the limit", nested (32), true },
        { "one past the limit", nested (33), false },
        { "objects and arrays mixed", std::string (17, '[') + std::string (16, '{') + "}", false },
        { "brackets inside a string do not count", "[\"" + std::string (100, '[') + "\"]", true },
        { "an escaped quote does not end the string", "[\"\\\"" + std::string (100, '{') + "\"]", true },
        { "an escaped backslash does end it", "[\"\\\\\"" + std::string (40, '[') + "]", false },
        { "closers before openers cannot buy extra depth", std::string (40, ']') + nested (33), false },
        { "an unbalanced closer is refused", "[1]]", false },
        { "sixty thousand openers", std::string (60000, '['), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qw::jsonNestingWithin (c.text.data(), c.text.size(), qw::maxOutsideJsonDepth), c.within)
            << c.name;
}

TEST (OutsideJson, ParsesOnlyValidTextsWithinTheDepth)
{
    const auto object = qw::parseOutsideJson (juce::String (R"({"ok": true, "n": [1, 2, 3]})"));
    ASSERT_TRUE (object.isObject());
    EXPECT_TRUE ((bool) object["ok"]);
    EXPECT_EQ (object["n"].size(), 3);

    EXPECT_TRUE (qw::parseOutsideJson (juce::String (nested (32))).isArray());
    EXPECT_TRUE (qw::parseOutsideJson (juce::String (nested (33))).isVoid());
    EXPECT_TRUE (qw::parseOutsideJson (juce::String (std::string (60000, '['))).isVoid());
    EXPECT_TRUE (qw::parseOutsideJson (juce::String ("{\"broken\":")).isVoid());
    // A null pointer gives void even though the size claims 10 bytes.
    EXPECT_TRUE (qw::parseOutsideJson (nullptr, 10).isVoid());

    // The size given is the text: bytes after it are not read.
    const char text[] = "[1]]]]]";
    // The first 3 characters are [1], a whole array. Reading all 7 would meet unbalanced closers
    // and give void.
    EXPECT_TRUE (qw::parseOutsideJson (text, 3).isArray());
}

TEST (SaturatingInt, NonFiniteIsZeroAndTheRestIsHeldToTheIntRange)
{
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    // Fractions are cut towards zero: 41.9 gives 41 and -41.9 gives -41. Infinity gives 0 while
    // 1e30 gives the highest int, so finiteness has to be tested before the range. Converting an
    // out-of-range double directly is undefined in C++.
    const struct
    {
        double value;
        int expected;
    } cases[] = {
        { 0.0, 0 },
        { 41.9, 41 },
        { -41.9, -41 },
        { 2147483646.5, 2147483646 },
        { 2147483647.0, highest },
        { 1e30, highest },
        { -2147483648.0, lowest },
        { -1e30, lowest },
        { std::numeric_limits<double>::infinity(), 0 },
        { -std::numeric_limits<double>::infinity(), 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qw::saturatingInt (c.value), c.expected) << c.value;
}

} // namespace

/*
 * Screens JSON text before handing it to the recursive framework parser: one flat pass over the
 * bytes bounds the nesting, and only a text that passes is decoded as UTF-8 and parsed.
 */
#include "platform/JsonText.h"

namespace qw
{

bool jsonNestingWithin (const char* text, size_t size, int limit) noexcept
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;

    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];

        if (inString)
        {
            // The character after a backslash is skipped, so in "a\"[" the escaped quote does not
            // end the string and the bracket stays uncounted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            // With a limit of 2, "[[" passes and a third "[" makes the depth 3, which ends the
            // scan at once.
            if (++depth > limit)
                return false;
        }
        else if (c == '}' || c == ']')
        {
            // More closers than openers is not JSON; refusing it keeps the count honest.
            if (--depth < 0)
                return false;
        }
    }

    return true;
}

juce::var parseOutsideJson (const char* text, size_t size)
{
    if (text == nullptr || ! jsonNestingWithin (text, size, maxOutsideJsonDepth))
        return {};

    juce::var parsed;
    if (juce::JSON::parse (juce::String::fromUTF8 (text, (int) size), parsed).failed())
        return {};
    return parsed;
}

juce::var parseOutsideJson (const juce::String& text)
{
    return parseOutsideJson (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

} // namespace qw

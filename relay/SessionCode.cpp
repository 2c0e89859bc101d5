#include "relay/SessionCode.h"

#include <random>

namespace qw
{

juce::String makeSessionCode()
{
    std::random_device device;
    const juce::String alphabet (sessionCodeAlphabet);
    juce::String code;
    for (int i = 0; i < sessionCodeLength; ++i)
        code << alphabet[(int) (static_cast<unsigned> (device()) % (unsigned) alphabet.length())];
    return code;
}

juce::String normaliseSessionCode (const juce::String& code)
{
    return code.toUpperCase().retainCharacters (sessionCodeAlphabet);
}

namespace
{
bool isKept (juce::juce_wchar c) noexcept { return c >= 0x20 && c != 0x7f; }

/** At most `maxChars` kept characters from `text` on, read only as far as they reach, built in
    one allocation. With `trim`, blanks before the first kept character are skipped before the
    counting starts, and blanks at either end of what was kept are left out. */
juce::String keptCharacters (juce::CharPointer_UTF8 text, int maxChars, bool trim)
{
    if (trim)
        text = text.findEndOfWhitespace();

    // The span from the first to the last character that goes into the result.
    auto begin = text, end = text;
    bool started = false;
    int kept = 0;
    for (auto p = text; kept < maxChars && ! p.isEmpty();)
    {
        const auto here = p;
        const auto c = p.getAndAdvance();
        if (! isKept (c))
            continue;
        ++kept;
        if (trim && juce::CharacterFunctions::isWhitespace (c))
            continue;
        if (! started)
            begin = here;
        started = true;
        end = p;
    }
    if (! started)
        return {};

    // Control characters are single bytes: the span's size is enough for what it keeps.
    juce::String result;
    result.preallocateBytes ((size_t) (end.getAddress() - begin.getAddress()));
    auto run = begin;
    for (auto p = begin; p != end;)
    {
        const auto here = p;
        if (isKept (p.getAndAdvance()))
            continue;
        if (here != run)
            result.appendCharPointer (run, here);
        run = p;
    }
    if (run != end)
        result.appendCharPointer (run, end);
    return result;
}
} // namespace

juce::String sanitizeName (const juce::String& name)
{
    return keptCharacters (name.getCharPointer(), maxNameLength, true);
}

juce::String withoutControlCharacters (const juce::String& text, int maxChars)
{
    return keptCharacters (text.getCharPointer(), maxChars, false);
}

} // namespace qw

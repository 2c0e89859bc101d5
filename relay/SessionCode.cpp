/*
 * Draws session codes from a fixed alphabet and filters incoming codes and names character by
 * character, keeping no state between calls.
 */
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

juce::String sanitizeName (const juce::String& name)
{
    const auto trimmed = name.trim();
    juce::String kept;
    for (auto p = trimmed.getCharPointer(); ! p.isEmpty(); ++p)
    {
        auto c = *p;
        if (c >= 0x20 && c != 0x7f)
            kept += juce::String::charToString (c);
    }
    // Control characters are already gone, so they use up none of the 40; the cut may end on a
    // space, hence the second trim.
    return kept.substring (0, 40).trim();
}

} // namespace qw

/*
 * Builds and reads the text block a project stores: accept decides whether the host's bytes are
 * this plug-in's state, and the two readers then take the project id and the cloud sessions' lines
 * from the text it returned.
 */
#include "core/PluginStateText.h"

namespace qw
{

juce::String PluginStateText::write (const juce::String& projectId, const juce::String& linkLines)
{
    return juce::String (firstLine) + "\nP" + projectId + "\n" + linkLines;
}

std::optional<juce::String> PluginStateText::accept (const void* data, size_t numBytes)
{
    // The upper bound keeps the casts to int below from overflowing.
    if (data == nullptr || numBytes == 0 || numBytes > (size_t) std::numeric_limits<int>::max())
        return std::nullopt;

    auto* chars = static_cast<const char*> (data);
    if (! juce::CharPointer_UTF8::isValidString (chars, (int) numBytes))
        return std::nullopt;

    auto text = juce::String::fromUTF8 (chars, (int) numBytes);
    if (! text.startsWith (juce::String (firstLine) + "\n"))
        return std::nullopt;
    return text;
}

juce::String PluginStateText::projectIdOf (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text); // splits at \n, \r\n and \r

    juce::String id;
    for (auto& line : lines)
        if (line.startsWithChar ('P') && line.length() > 1)
            id = line.substring (1);
    return id;
}

juce::String PluginStateText::linkLinesOf (const juce::String& text)
{
    // Only the first line goes: "quenwick-links\nPab\nL1" gives "Pab\nL1", the "P" line included.
    return text.fromFirstOccurrenceOf ("\n", false, false);
}

} // namespace qw

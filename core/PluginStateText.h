#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace qw
{

/** The plug-in state text stored with each project:
        quenwick-links\n
        P<project id>\n
        <cloud-session "L" and "T" lines joined by "\n">
    The block holds exactly the text's UTF-8 bytes, without a terminating zero. */
struct PluginStateText
{
    static constexpr const char* firstLine = "quenwick-links";

    /** The text for a project id and the cloud sessions' lines. */
    static juce::String write (const juce::String& projectId, const juce::String& linkLines);

    /** The bytes read as UTF-8 when they begin with the first line and "\n"; nothing otherwise
        (an empty block, another plug-in's state, or bytes that are not UTF-8). */
    static std::optional<juce::String> accept (const void* data, size_t numBytes);

    /** The project id of an accepted text: the last "P" line longer than one character, without
        its "P"; empty when there is none. Lines end at "\n", "\r\n" or "\r". */
    static juce::String projectIdOf (const juce::String& text);

    /** The text after the first "\n", for the cloud sessions. */
    static juce::String linkLinesOf (const juce::String& text);
};

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace qw
{

/** The deepest nesting of objects and arrays accepted in a JSON text from outside: the
    framework's parser recurses once a level, so deeper texts are refused before parsing. */
constexpr int maxOutsideJsonDepth = 32;

/** Whether the nesting of objects and arrays in a JSON text, counted outside strings, stays
    within `limit` (a closer with nothing open is refused too). Any thread. */
bool jsonNestingWithin (const char* text, size_t size, int limit) noexcept;

/** Parses a JSON text that came from outside the plug-in (the service, the relay, the DAW
    script, a file): texts nested deeper than maxOutsideJsonDepth are refused unparsed and give
    a void var, as do texts that are not valid JSON. Any thread. */
juce::var parseOutsideJson (const char* text, size_t size);
juce::var parseOutsideJson (const juce::String& text);

} // namespace qw

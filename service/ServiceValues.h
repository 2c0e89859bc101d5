#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** Values read from the service's JSON replies. Numbers are taken only from JSON numbers and are
    range-checked before they become ints; texts are taken only from JSON strings and lose their
    control characters before the producer sees them. Any thread. */

/** A JSON number as an int, truncated towards zero and held to the int range; 0 for anything
    that is not a finite number (absent, null, a string, a bool). */
int intFromService (const juce::var& value) noexcept;

/** A JSON number as a double; 0 for anything that is not a finite number. */
double numberFromService (const juce::var& value) noexcept;

/** A JSON string without its control characters (U+0000 to U+001F, U+007F to U+009F); empty for
    anything that is not a string. */
juce::String textFromService (const juce::var& value);

} // namespace qw

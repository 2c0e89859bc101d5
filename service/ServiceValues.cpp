/*
 * Reads numbers and texts out of parsed JSON by checking the var's type first, so its own
 * conversions, such as the string "12" to 12, never come into play.
 */
#include "service/ServiceValues.h"

#include "platform/SaturatingInt.h"

#include <cmath>

namespace qw
{

double numberFromService (const juce::var& value) noexcept
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return 0.0;
    const double number = value;
    // An infinity or NaN ends as 0, whereas a finite 1e300 goes on to be clamped by
    // intFromService.
    return std::isfinite (number) ? number : 0.0;
}

int intFromService (const juce::var& value) noexcept
{
    return saturatingInt (numberFromService (value));
}

juce::String textFromService (const juce::var& value)
{
    if (! value.isString())
        return {};
    const auto text = value.toString();
    juce::String kept;
    kept.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // Works on code points, not bytes: U+00E9 stays and U+0085 goes.
        if (c >= 0x20 && (c < 0x7f || c > 0x9f))
            kept += juce::String::charToString (c);
    }
    return kept;
}

} // namespace qw

#pragma once

// Text helpers shared by the producer view's source files (message thread).

#include <juce_core/juce_core.h>

#include <functional>
#include <type_traits>

namespace qw::viewtext
{

inline const juce::String middleDot = juce::String::fromUTF8 ("\xc2\xb7");
inline const juce::String ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");

/** A name cut to at most maxChars characters, ending in an ellipsis when cut. */
inline juce::String shortened (const juce::String& name, int maxChars)
{
    if (name.length() <= maxChars)
        return name;
    return name.substring (0, juce::jmax (0, maxChars - 1)).trimEnd() + ellipsis;
}

inline juce::String twoDigits (int n) { return juce::String (n).paddedLeft ('0', 2); }

/** Calls a view callback only when it is set. */
inline void invokeIfSet (const std::function<void()>& f)
{
    if (f)
        f();
}

template <typename Arg>
void invokeIfSet (const std::function<void (Arg)>& f, std::decay_t<Arg> value)
{
    if (f)
        f (value);
}

} // namespace qw::viewtext

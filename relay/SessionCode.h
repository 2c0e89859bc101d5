#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** The 31 characters a session code is drawn from (no I, L, O, 0 or 1). */
inline constexpr const char* sessionCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr int sessionCodeLength = 8;

/** Eight characters drawn from sessionCodeAlphabet with std::random_device. */
juce::String makeSessionCode();

/** A code that comes in: upper-cased, with every character outside the alphabet removed. */
juce::String normaliseSessionCode (const juce::String& code);

/** The longest name that sanitizeName keeps. */
inline constexpr int maxNameLength = 40;

/** Trims white space at both ends, drops characters below U+0020 and U+007F, keeps the first
    40 characters and trims again. Reads no further into the text than those 40 characters. */
juce::String sanitizeName (const juce::String& name);

/** The first `maxChars` characters of the text that are not control characters (below U+0020
    and U+007F), blanks included. Reads no further into the text than those. */
juce::String withoutControlCharacters (const juce::String& text, int maxChars);

} // namespace qw

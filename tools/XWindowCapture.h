// Reads the pixels of an on-screen X window, children included, as the X server shows them. Kept
// apart from JUCE's headers: Xlib's macros (None, Bool, Status) clash with JUCE's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qwhost
{

struct CapturedPixels
{
    int width = 0, height = 0;
    std::vector<uint32_t> argb; // row by row, 0xffRRGGBB
    std::string error;          // set when nothing could be read
};

/** Reads window (an X Window id) from the display named by DISPLAY. The window must be mapped;
    the plug-in's own child windows are read with it, as they appear on the screen. */
CapturedPixels captureXWindow (unsigned long window);

} // namespace qwhost

/*
 * Opens an X connection of its own for each call, checks that the window is viewable, and converts
 * its image to opaque ARGB pixels, row by row. The image's own colour masks drive the conversion,
 * so the channel order and depth may vary. Where no image is obtained, the size stays zero and
 * `error` holds the reason.
 */
#include "XWindowCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qwhost
{
namespace
{
    int shiftOf (unsigned long mask)
    {
        int shift = 0;
        // The zero test ends the loop for an empty mask, which has no set bit to find.
        while (mask != 0 && (mask & 1) == 0)
        {
            mask >>= 1;
            ++shift;
        }
        return shift;
    }

    uint32_t channel (unsigned long pixel, unsigned long mask)
    {
        if (mask == 0)
            return 0;
        const auto shift = shiftOf (mask);
        const auto max = mask >> shift;
        // Stretches a channel of any width to 0..255: with five bits max is 31, so 16 becomes 16 *
        // 255 / 31 = 131.
        return (uint32_t) (((pixel & mask) >> shift) * 255 / max);
    }
} // namespace

CapturedPixels captureXWindow (unsigned long window)
{
    CapturedPixels result;
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        result.error = "no X display";
        return result;
    }

    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, (Window) window, &attributes) == 0)
        result.error = "the window is unknown to the X server";
    else if (attributes.map_state != IsViewable)
        result.error = "the window is not on the screen";
    else if (XImage* image = XGetImage (display, (Window) window, 0, 0, (unsigned) attributes.width,
                                        (unsigned) attributes.height, AllPlanes, ZPixmap))
    {
        result.width = attributes.width;
        result.height = attributes.height;
        result.argb.reserve ((size_t) result.width * (size_t) result.height);
        for (int y = 0; y < result.height; ++y)
            for (int x = 0; x < result.width; ++x)
            {
                const auto pixel = XGetPixel (image, x, y);
                result.argb.push_back (0xff000000u | (channel (pixel, image->red_mask) << 16)
                                       | (channel (pixel, image->green_mask) << 8) | channel (pixel, image->blue_mask));
            }
        // Frees the pixel data together with the image structure.
        XDestroyImage (image);
    }
    else
        result.error = "the X server returned no image";

    XCloseDisplay (display);
    return result;
}

} // namespace qwhost

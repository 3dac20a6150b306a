#pragma once

// The pixels the command moves between files and the plug-in: 32-bit float,
// rows from the bottom of the frame up (row 0 lowest, as OFX images are).

#include <cstddef>
#include <vector>

namespace vespira_render {

// How the colour of a picture relates to its alpha.
enum class Alpha {
    opaque,         // no alpha, or one that is meant to be ignored
    straight,       // colour not multiplied by alpha (PNG)
    premultiplied,  // colour multiplied by alpha (EXR)
};

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 4;  // 3 (RGB) or 4 (RGBA)
    Alpha alpha = Alpha::opaque;
    std::vector<float> pixels;  // width * height * channels, row by row

    float* at(int x, int y) {
        return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) * static_cast<std::size_t>(channels);
    }
    const float* at(int x, int y) const { return const_cast<Picture*>(this)->at(x, y); }
};

// A picture of the given size, every float 0. A frame-sized buffer asks for
// huge pages before its first touch, which then costs a fault per 2 MB, not
// per 4 KB.
Picture blankPicture(int width, int height, int channels, Alpha alpha);

// `count` floats 0, with the same advice.
void zeroedFloats(std::vector<float>& floats, std::size_t count);

// A picture of the given size, every pixel set to `value` (its first
// `channels` floats).
Picture makePicture(int width, int height, int channels, Alpha alpha, const float (&value)[4]);

// The same pixels with colour and alpha related as `want` asks. Straight to
// premultiplied multiplies colour by alpha; premultiplied to straight divides
// by alpha, and colour with alpha 0 or below becomes 0 (straight alpha cannot
// hold light without coverage). Opaque pictures, and requests for opaque,
// keep their values.
Picture withAlpha(const Picture& picture, Alpha want);

// Colour between linear Rec.709 and the sRGB curve (same primaries); alpha is
// kept. Straight colour is converted as it stands; premultiplied colour is
// divided by alpha first and the result is straight.
Picture linearToSrgb(const Picture& picture);
Picture srgbToLinear(const Picture& picture);

// The picture at `scale` times its size (each side ceil(side x scale), at
// least 1): every new pixel is the area-weighted mean of the old pixels it
// covers, straight colour weighted by alpha. Scale 1 returns it unchanged.
Picture scaled(const Picture& picture, double scale);

// Picture with an alpha channel: RGB gains alpha 1 and stays opaque.
Picture withAlphaChannel(const Picture& picture);

}  // namespace vespira_render

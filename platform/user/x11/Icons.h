// Icons as pixels: the images of a program's .ico resources (the Windows DIB form, 1 to 32 bits
// a pixel, with its AND mask) and the system icons of message boxes, as 0xAARRGGBB rows.
#pragma once

#include <cstdint>
#include <vector>

namespace win16::user::x11 {

struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> argb; // rows top down; alpha 0 is transparent
};

// The best image of an .ico file for a `want`-pixel icon (the nearest size, most colours);
// empty when the file holds none it can read.
Image decode_ico(const std::vector<uint8_t>& ico, int want = 32);

// A system icon (32512 to 32516: application, hand, question, exclamation, asterisk), 32 pixels.
Image system_icon_image(int id);

} // namespace win16::user::x11

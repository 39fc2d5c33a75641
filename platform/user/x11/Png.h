// PNG files of what a window shows.
#pragma once

#include <cstdint>
#include <vector>

namespace win16::user::x11 {

// An image of 0xRRGGBB pixels, rows top down, as a PNG file; empty when libpng fails.
std::vector<unsigned char> encode_png(int width, int height, const std::vector<uint32_t>& rgb);

} // namespace win16::user::x11

/*
 * Packs 0xRRGGBB pixels into an 8-bit RGB PNG held in memory. libpng hands its output piece by
 * piece to a write callback that appends to the result vector, so nothing touches the disk. Sizes
 * that don't match the pixels, or an error from libpng, give an empty vector.
 */
#include "Png.h"

#include <png.h>

namespace win16::user::x11 {

namespace {

void write_to_vector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

} // namespace

std::vector<unsigned char> encode_png(int width, int height, const std::vector<uint32_t>& rgb)
{
    std::vector<unsigned char> out;
    // The pixel loop indexes rgb with no checks of its own and relies on this one; multiplying as
    // size_t keeps large sides from overflowing int.
    if (width <= 0 || height <= 0 || rgb.size() != size_t(width) * size_t(height))
        return out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return out;
    png_infop info = png_create_info_struct(png);
    std::vector<unsigned char> row(size_t(width) * 3);
    // libpng reports an error by jumping back here, so row is built before this point and is freed
    // by the return. The result is a new empty vector because out may already hold part of a PNG.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, write_to_vector, flush_nothing);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t p = rgb[size_t(y) * size_t(width) + size_t(x)];
            // The casts keep the low byte: 0x112233 is stored as 0x11, 0x22, 0x33, and bits above
            // 23 are dropped.
            row[size_t(x) * 3] = static_cast<unsigned char>(p >> 16);
            row[size_t(x) * 3 + 1] = static_cast<unsigned char>(p >> 8);
            row[size_t(x) * 3 + 2] = static_cast<unsigned char>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace win16::user::x11

/*
 * Turns the bytes of an .ico file, or a system icon's number, into rows of pixels. decode_ico
 * scores the directory entries and hands the offset and size of the chosen one to decode_dib,
 * which reads header, palette, colour rows and mask through the little-endian helpers. An Image of
 * width 0 means failure at both levels, and it sends decode_ico on to the remaining entries.
 * system_icon_image needs no file: it plots discs, bars and a small window straight into the
 * pixels.
 */
#include "Icons.h"

#include <cmath>
#include <cstdlib>

namespace win16::user::x11 {

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // A read that would pass the end gives 0, so a short file shows up as zeros, for instance as
    // an image size too small to decode.
    return at + 4 > b.size() ? 0 : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    return at + 2 > b.size() ? 0 : uint16_t(b[at] | b[at + 1] << 8);
}

// One DIB image of the file: a BITMAPINFOHEADER, its palette, the colour rows and the mask
// rows, each bottom up and padded to 32 bits.
Image decode_dib(const std::vector<uint8_t>& b, size_t at, size_t size)
{
    Image img;
    if (size < 40 || at + size > b.size() || le32(b, at) < 40)
        return img;
    int width = int(le32(b, at + 4));
    int height = int(le32(b, at + 8)) / 2; // colour and mask together
    int bpp = le16(b, at + 14);
    uint32_t compression = le32(b, at + 16);
    uint32_t used = le32(b, at + 32);
    if (width <= 0 || height <= 0 || width > 256 || height > 256 || compression != 0)
        return img;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
        return img;
    // Up to 8 bits a pixel the rows hold palette indexes. A used count of 0 means the full
    // palette: 16 entries of 4 bytes at 4 bits a pixel.
    size_t colors = bpp <= 8 ? (used ? used : (1u << bpp)) : 0;
    size_t palette = at + le32(b, at);
    size_t bits = palette + colors * 4;
    // Rows are rounded up to whole 32-bit words: 33 pixels at 1 bit take (33 + 31) / 32 = 2 words,
    // or 8 bytes.
    size_t stride = ((size_t(width) * bpp + 31) / 32) * 4;
    size_t mask = bits + stride * size_t(height);
    size_t mask_stride = ((size_t(width) + 31) / 32) * 4;
    // The pixel loop below indexes the bytes directly, so this check that the last mask row ends
    // inside the image must come first.
    if (mask + mask_stride * size_t(height) > at + size)
        return img;
    img.width = width;
    img.height = height;
    img.argb.assign(size_t(width) * size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        size_t row = bits + stride * size_t(height - 1 - y);
        size_t mrow = mask + mask_stride * size_t(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            uint32_t rgb = 0, alpha = 0xFF;
            if (bpp <= 8) {
                size_t bit = size_t(x) * bpp;
                unsigned v = b[row + bit / 8];
                // The leftmost pixel sits in the highest bits: at 4 bits a pixel, x = 1 starts at
                // bit 4 and shifts by 0, which takes the low half of the byte.
                v = (v >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                rgb = v < colors ? le32(b, palette + v * 4) & 0xFFFFFF : 0;
            } else if (bpp == 24) {
                size_t p = row + size_t(x) * 3;
                rgb = uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16;
            } else {
                uint32_t v = le32(b, row + size_t(x) * 4);
                rgb = v & 0xFFFFFF;
                alpha = v >> 24;
            }
            bool transparent = (b[mrow + size_t(x) / 8] >> (7 - x % 8)) & 1;
            // At 32 bits a pixel the alpha is the pixel's own and the mask is ignored.
            if (transparent && bpp != 32)
                alpha = 0;
            img.argb[size_t(y) * size_t(width) + size_t(x)] = alpha << 24 | rgb;
        }
    }
    return img;
}

} // namespace

Image decode_ico(const std::vector<uint8_t>& ico, int want)
{
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1)
        return {};
    int count = le16(ico, 4);
    int best = -1, best_score = 1 << 30;
    for (int i = 0; i < count; ++i) {
        size_t e = 6 + size_t(i) * 16;
        if (e + 16 > ico.size())
            break;
        int w = ico[e] ? ico[e] : 256;
        int bpp = le16(ico, e + 6);
        // The lowest score wins and size outweighs depth: for a 32-pixel icon, 32 pixels at 8 bits
        // score -8, the same at 4 bits -4, and 48 pixels at 32 bits 1024 - 32 = 992. On a tie the
        // earlier entry stays.
        int score = std::abs(w - want) * 64 - bpp;
        if (score < best_score) {
            best_score = score;
            best = i;
        }
    }
    // The best entry is tried alone first; if it can't be decoded, the second pass takes the first
    // entry that can.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < count; ++i) {
            if (pass == 0 && i != best)
                continue;
            size_t e = 6 + size_t(i) * 16;
            Image img = decode_dib(ico, le32(ico, e + 12), le32(ico, e + 8));
            if (img.width)
                return img;
        }
    return {};
}

Image system_icon_image(int id)
{
    // Drawn as Windows 3.1 drew them: a round sign with its letter, on a 32-pixel square.
    Image img;
    img.width = img.height = 32;
    img.argb.assign(32 * 32, 0);
    auto put = [&](int x, int y, uint32_t rgb) {
        if (x >= 0 && x < 32 && y >= 0 && y < 32)
            img.argb[size_t(y) * 32 + size_t(x)] = 0xFF000000u | rgb;
    };
    uint32_t fill = 0xFFFFFF, mark = 0x000000;
    switch (id) {
    case 32513: fill = 0xFF0000; mark = 0xFFFFFF; break; // hand: a red stop sign
    case 32514: fill = 0xFFFFFF; mark = 0x000080; break; // question
    case 32515: fill = 0xFFFF00; mark = 0x000000; break; // exclamation
    case 32516: fill = 0xFFFFFF; mark = 0x0000FF; break; // asterisk: information
    default: break;
    }
    if (id == 32512) {
        // A window: white with a blue caption and a black frame.
        for (int y = 4; y < 28; ++y)
            for (int x = 2; x < 30; ++x)
                put(x, y, (y == 4 || y == 27 || x == 2 || x == 29) ? 0x000000 : y < 9 ? 0x000080 : 0xFFFFFF);
        return img;
    }
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The centre lies between pixels 15 and 16, which keeps the disc symmetric on an
            // even-sized square. Distances from 13.3 to 14.5 form the black rim.
            double d = std::hypot(x - 15.5, y - 15.5);
            if (d <= 14.5)
                put(x, y, d >= 13.3 ? 0x000000 : fill);
        }
    auto bar = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                put(x, y, mark);
    };
    switch (id) {
    case 32513: // a white X
        for (int i = 9; i <= 22; ++i)
            for (int t = -1; t <= 1; ++t) {
                put(i + t, i, mark);
                put(31 - i + t, i, mark);
            }
        break;
    case 32514: // ?
        bar(11, 7, 20, 9);
        bar(19, 9, 21, 15);
        bar(15, 14, 20, 16);
        bar(14, 16, 16, 19);
        bar(14, 22, 16, 24);
        bar(10, 9, 12, 11);
        break;
    case 32515: // !
        bar(14, 6, 17, 19);
        bar(14, 22, 17, 25);
        break;
    case 32516: // i
        bar(14, 7, 17, 10);
        bar(14, 13, 17, 24);
        bar(12, 13, 14, 14);
        bar(12, 23, 19, 25);
        break;
    default:
        break;
    }
    return img;
}

} // namespace win16::user::x11

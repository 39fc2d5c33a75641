#!/usr/bin/env python3
"""Writes the client's two icons, 32x32 pixels in 16 colours: ferretui.ico (the program: a
magnifying glass over a page) and file.ico (the found file: a page of text)."""
import struct
import sys

# The 16 colours of the standard VGA palette, as (red, green, blue).
PALETTE = [(0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128), (128, 0, 0), (128, 0, 128), (128, 128, 0),
           (192, 192, 192), (128, 128, 128), (0, 0, 255), (0, 255, 0), (0, 255, 255), (255, 0, 0),
           (255, 0, 255), (255, 255, 0), (255, 255, 255)]
BLACK, NAVY, GREY, SILVER, BLUE, CYAN, YELLOW, WHITE = 0, 1, 8, 7, 9, 11, 14, 15
CLEAR = None


def page(pixels):
    for y in range(3, 29):
        for x in range(6, 24):
            pixels[y][x] = WHITE
    for y in range(3, 29):
        pixels[y][6] = pixels[y][23] = BLACK
    for x in range(6, 24):
        pixels[3][x] = pixels[28][x] = BLACK
    for y in range(7, 26, 3):
        for x in range(9, 21):
            pixels[y][x] = GREY


def magnifier(pixels):
    cx, cy, r = 18, 14, 7
    for y in range(32):
        for x in range(32):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if d <= (r - 2) ** 2:
                pixels[y][x] = CYAN
            elif d <= r ** 2:
                pixels[y][x] = NAVY
    for i in range(9):
        for w in range(3):
            x, y = cx + 5 + i + w - 1, cy + 5 + i
            if 0 <= x < 32 and 0 <= y < 32:
                pixels[y][x] = YELLOW if w == 1 else BLACK


def ico(pixels):
    rows = []
    masks = []
    for y in reversed(range(32)):  # bottom-up
        row = bytearray()
        mask = 0
        for x in range(0, 32, 2):
            a, b = pixels[y][x], pixels[y][x + 1]
            row.append(((a or 0) << 4) | (b or 0))
        for x in range(32):
            mask = (mask << 1) | (1 if pixels[y][x] is CLEAR else 0)
        rows.append(bytes(row))
        masks.append(struct.pack('>I', mask))
    xor, andmask = b''.join(rows), b''.join(masks)
    header = struct.pack('<IiiHHIIiiII', 40, 32, 64, 1, 4, 0, len(xor) + len(andmask), 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    image = header + palette + xor + andmask
    return struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', 32, 32, 16, 0, 1, 4, len(image), 22) + image


def blank():
    return [[CLEAR] * 32 for _ in range(32)]


def main(out_dir):
    program = blank()
    page(program)
    magnifier(program)
    document = blank()
    page(document)
    for name, pixels in (('ferretui.ico', program), ('file.ico', document)):
        with open(f'{out_dir}/{name}', 'wb') as f:
            f.write(ico(pixels))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else '.')

#!/usr/bin/env python3
"""Writes the launcher's .ico from its PNG icon set, largest image first.

    make_icon.py OUT.ico SIZE=PNG...

Each image goes in as its PNG bytes, unchanged: Windows (Vista onwards)
reads PNG-compressed icon images, and 256 pixels is the size Explorer shows
large. Every PNG must be 8-bit RGBA of exactly its size, so that the
directory's "32 bits" is true; anything else stops the build rather than
giving Explorer a blurred or flat icon.
"""
import os
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RGBA = 6


def check_png(path, size):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != PNG_SIGNATURE:
        sys.exit(f"make_icon: {path} is not a PNG file")
    length, kind = struct.unpack(">I4s", data[8:16])
    if kind != b"IHDR" or length != 13:
        sys.exit(f"make_icon: {path} does not start with its IHDR chunk")
    header = data[16:29]
    (crc,) = struct.unpack(">I", data[29:33])
    if zlib.crc32(kind + header) != crc:
        sys.exit(f"make_icon: {path} has a damaged IHDR chunk")
    width, height, depth, colour = struct.unpack(">IIBB", header[:10])
    if (width, height) != (size, size):
        sys.exit(f"make_icon: {path} is {width}x{height}, not {size}x{size}")
    if (depth, colour) != (8, RGBA):
        sys.exit(f"make_icon: {path} is not 8-bit RGBA (bit depth {depth}, colour type {colour})")
    return data


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    out = argv[1]
    images = []
    for arg in argv[2:]:
        size, _, path = arg.partition("=")
        size = int(size)
        if not 1 <= size <= 256:
            sys.exit(f"make_icon: an icon image is 1 to 256 pixels, not {size}")
        images.append((size, check_png(path, size)))

    # ICONDIR, then one 16-byte ICONDIRENTRY per image, then the images.
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    for size, data in images:
        # A size of 256 does not fit the byte: the directory stores it as 0.
        side = size % 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    # Written beside and renamed, so that a failed run leaves no half icon
    # that the next build would take as up to date.
    with open(out + ".tmp", "wb") as f:
        f.write(head + entries + b"".join(data for _, data in images))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main(sys.argv)

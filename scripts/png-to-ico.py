#!/usr/bin/env python3
"""Wraps a PNG of at most 256x256 pixels in an .ico file (one PNG-compressed image, which
Windows reads since Vista): the icon of the executable and of its Start-menu entry.

  png-to-ico.py IN.png OUT.ico
"""
import struct
import sys


def main():
    src, dst = sys.argv[1:3]
    png = open(src, "rb").read()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        sys.exit(f"png-to-ico: {src} is not a PNG image")
    width, height = struct.unpack(">II", png[16:24])
    if not (0 < width <= 256 and 0 < height <= 256):
        sys.exit(f"png-to-ico: {src} is {width}x{height}; an icon image is at most 256x256")
    # In the directory entry 0 stands for 256.
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
    with open(dst, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1) + entry + png)


if __name__ == "__main__":
    main()

"""Reads an X window dump (xwd) of a 24/32-bit TrueColor screen and writes it as PNG."""
import struct
import zlib


def read_xwd(data):
    """Returns (width, height, rows of (r, g, b) byte strings)."""
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    if version != 7:
        raise ValueError(f"unsupported xwd version {version}")
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported xwd pixel size {bits_per_pixel}")
    step = bits_per_pixel // 8
    offset = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        skip = step - 3  # a pad byte per pixel at 32 bits
        if byte_order == 0:  # least significant byte first: B G R (X)
            b, g, r = line[0::step], line[1::step], line[2::step]
        else:  # (X) R G B
            r, g, b = line[skip::step], line[skip + 1::step], line[skip + 2::step]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = r, g, b
        rows.append(bytes(rgb))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))

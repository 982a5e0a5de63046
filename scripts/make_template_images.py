#!/usr/bin/env python3
"""Writes the binary built-in templates into templates/: the GIF images, the
icon and the empty Flash movie, each of the exact size the template table
names. Run it from anywhere; the files are committed, so the build does not
need it. Every image is decoded again before it is written."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "templates")


# ---------------------------------------------------------------- GIF


def lzw_encode(pixels, k):
    """GIF LZW with a code width that never grows: the table is cleared
    before it would need a wider code."""
    clear, eoi = 1 << k, (1 << k) + 1
    width = k + 1
    limit = (1 << width) - 1
    bits = []

    def emit(code):
        for i in range(width):
            bits.append((code >> i) & 1)

    def fresh():
        return {(i,): i for i in range(clear)}, eoi + 1

    table, nxt = fresh()
    emit(clear)
    w = (pixels[0],)
    for p in pixels[1:]:
        wp = w + (p,)
        if wp in table:
            w = wp
            continue
        emit(table[w])
        if nxt < limit:
            table[wp] = nxt
            nxt += 1
        else:
            emit(clear)
            table, nxt = fresh()
        w = (p,)
    emit(table[w])
    emit(eoi)
    data = bytearray()
    for i in range(0, len(bits), 8):
        byte = 0
        for j, b in enumerate(bits[i:i + 8]):
            byte |= b << j
        data.append(byte)
    return bytes(data)


def lzw_decode(data, k, count):
    clear, eoi = 1 << k, (1 << k) + 1
    width = k + 1
    pos = 0
    out = []
    table = None
    prev = None
    total = len(data) * 8
    while pos + width <= total:
        code = 0
        for i in range(width):
            code |= ((data[(pos + i) // 8] >> ((pos + i) % 8)) & 1) << i
        pos += width
        if code == clear:
            table = [(i,) for i in range(clear)] + [None, None]
            width = k + 1
            prev = None
            continue
        if code == eoi:
            break
        if prev is None:
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            table.append(prev + (entry[0],))
        else:
            entry = prev + (prev[0],)
            table.append(entry)
        out.extend(entry)
        prev = entry
        if len(table) == (1 << width) and width < 12:
            width += 1
    assert len(out) == count, (len(out), count)
    return out


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def comment_extensions(n):
    """Comment extensions of exactly n bytes (n == 0 or n >= 4)."""
    out = bytearray()
    while n:
        for d in range(min(n - 3, 255 * 8), 0, -1):
            size = 3 + d + (d + 254) // 255
            rest = n - size
            if rest == 0 or rest >= 4:
                text = (b"Trovan web proxy " * (d // 17 + 1))[:d]
                out += b"\x21\xfe" + sub_blocks(text)
                n = rest
                break
        else:
            raise ValueError("cannot pad %d bytes" % n)
    return bytes(out)


def gif(width, height, palette, pixels, k, transparent=None, size=None):
    bits = max(1, (len(palette) - 1).bit_length())
    table = list(palette) + [(0, 0, 0)] * ((1 << bits) - len(palette))
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80 | (bits - 1), 0, 0)
    head += b"".join(bytes(c) for c in table)
    if transparent is not None:
        head += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    data = lzw_encode(pixels, k)
    assert lzw_decode(data, k, len(pixels)) == list(pixels)
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + bytes([k]) + sub_blocks(data)
    body = head + image
    if size is not None:
        pad = size - len(body) - 1
        if pad < 0 or 0 < pad < 4:
            raise ValueError("image of %d bytes does not fit %d" % (len(body) + 1, size))
        body += comment_extensions(pad)
    return body + b"\x3b"


# A 5x7 font for the logo lettering.
FONT = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "V": ["#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    "Y": ["#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."],
    " ": ["....."] * 7,
}


def logo(width, height, words, scale, size):
    """Lettering on a vertical blue gradient with a shield mark on the left."""
    palette = [(255, 255, 255)]
    shades = 12
    for i in range(shades):
        t = i / (shades - 1)
        palette.append((int(20 + 40 * t), int(60 + 80 * t), int(120 + 110 * t)))
    palette += [(255, 255, 255), (250, 190, 40), (10, 30, 70)]
    white, gold, dark = shades + 1, shades + 2, shades + 3
    pixels = []
    for y in range(height):
        pixels.extend([1 + (y * shades) // height] * width)

    def put(x, y, c):
        if 0 <= x < width and 0 <= y < height:
            pixels[y * width + x] = c

    # shield: a rounded block with a gold check mark
    sx, sy, sw, sh = 4, 4, height - 8, height - 8
    for y in range(sh):
        inset = max(0, (y - sh * 2 // 3)) // 1
        for x in range(inset // 2, sw - inset // 2):
            put(sx + x, sy + y, dark)
    for i in range(sw // 3):
        for t in range(2):
            put(sx + sw // 4 + i // 2, sy + sh // 2 + i // 2 + t, gold)
            put(sx + sw // 4 + sw // 6 + i, sy + sh // 2 + sw // 6 - i + t, gold)
    x0 = sx + sw + 6
    y0 = (height - 7 * scale) // 2
    for ch in words:
        glyph = FONT[ch]
        for gy, row in enumerate(glyph):
            for gx, cell in enumerate(row):
                if cell == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            put(x0 + gx * scale + dx, y0 + gy * scale + dy, white)
        x0 += 6 * scale
    return gif(width, height, palette, pixels, 4, size=size)


def arrow(up, size):
    w, h = 9, 5
    pixels = []
    for y in range(h):
        row = y if up else h - 1 - y
        pixels.extend([1 if abs(x - 4) <= row else 0 for x in range(w)])
    return gif(w, h, [(255, 255, 255), (40, 70, 130)], pixels, 2, transparent=0, size=size)


def checkered(size):
    w = h = 8
    pixels = [((x // 2) + (y // 2)) % 2 for y in range(h) for x in range(w)]
    return gif(w, h, [(204, 204, 204), (255, 255, 255)], pixels, 4, size=size)


def tinygif():
    return gif(1, 1, [(0, 0, 0), (255, 255, 255)], [0], 2, transparent=0, size=43)


# ---------------------------------------------------------------- icon


def favicon():
    w = h = 16
    rows = []
    for y in range(h - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(w):
            edge = x in (0, w - 1) or y in (0, h - 1)
            mark = (5 <= x <= 10 and 3 <= y <= 4) or (7 <= x <= 8 and 3 <= y <= 12)
            if mark:
                b, g, r = 40, 190, 250
            elif edge:
                b, g, r = 70, 30, 10
            else:
                b, g, r = 200, 110, 40
            row += bytes([b, g, r, 255])
        rows.append(bytes(row))
    xor = b"".join(rows)
    mask = b"\x00\x00\x00\x00" * h
    info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + mask
    head = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 22)
    return head + image


# ---------------------------------------------------------------- Flash


def tinyswf(size):
    def tag(code, payload):
        if len(payload) < 63:
            return struct.pack("<H", (code << 6) | len(payload)) + payload
        return struct.pack("<HI", (code << 6) | 0x3F, len(payload)) + payload

    # frame rectangle: 15-bit fields, 0..11000 x 0..8000 twips
    nbits = 15
    values = [0, 11000, 0, 8000]
    bits = [(nbits >> (4 - i)) & 1 for i in range(5)]
    for v in values:
        bits += [(v >> (nbits - 1 - i)) & 1 for i in range(nbits)]
    while len(bits) % 8:
        bits.append(0)
    rect = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    header_rest = rect + struct.pack("<HH", 12 << 8, 1)
    tags = tag(9, b"\xff\xff\xff") + tag(1, b"") + tag(0, b"")
    fixed = 8 + len(header_rest) + len(tags)
    pad = size - fixed - 6  # a long-form metadata tag
    meta = tag(77, (b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                    b"<!-- empty movie of the Trovan web proxy -->" + b" " * 400)[:pad - 11]
               + b"</rdf:RDF>\x00")
    tags = tag(9, b"\xff\xff\xff") + meta + tag(1, b"") + tag(0, b"")
    body = header_rest + tags
    out = b"FWS" + bytes([8]) + struct.pack("<I", 8 + len(body)) + body
    assert len(out) == size, len(out)
    return out


def main():
    files = {
        "tinygif.gif": tinygif(),
        "logo.gif": logo(168, 40, "TROVAN", 3, 2768),
        "logo1.gif": logo(300, 48, "TROVAN PROXY", 3, 4554),
        "favicon.ico": favicon(),
        "checkered.gif": checkered(64),
        "tinyswf.swf": tinyswf(327),
        "uparrow.gif": arrow(True, 96),
        "downarrow.gif": arrow(False, 97),
    }
    expect = {"tinygif.gif": 43, "favicon.ico": 1150}
    for name, data in files.items():
        if name in expect:
            assert len(data) == expect[name], (name, len(data))
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print("%-14s %5d bytes" % (name, len(data)))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes PNG test images for the decoder tests into a folder, with a manifest.

    make_png_fixtures.py <folder>

Only the standard library is used (zlib, struct), so every image is made here, byte by byte:
every colour type and bit depth, with and without a transparency chunk, each once plain and
once Adam7-interlaced (its "twin"), every scanline filter, IDAT split into many chunks, stored
and compressed deflate blocks, plus malformed images that must be refused.

manifest.txt holds one line per image, "<file>\t<expectation>[\tpixels:<hex>]":
    same            decodes, and equals what QImage (libpng) reads
    twin:<file>     as "same", and decodes to exactly the pixels of <file>
    fail:<code>     the decoder refuses it with this error code (see PngError)
    pixels:<hex>    decodes to exactly these RGBA bytes (computed here, not by QImage); as a
                    third field it adds to "same" or "twin:": QImage drops the colour of fully
                    transparent pixels, these bytes keep it
"""
import os
import random
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]

# Error codes of the decoder (PngError in core/K7Png.h).
ERR_CHUNK_BOUNDS = 7
ERR_UNKNOWN_CRITICAL = 10
ERR_TRANSPARENCY = 9
ERR_ZLIB_HEADER = 12
ERR_FILTER = 15
ERR_PALETTE_INDEX = 16
ERR_EMPTY_IMAGE = 17
ERR_METHOD = 5
ERR_COLOUR_TYPE = 6


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pack_row(pixels, depth):
    """Packs a row of pixels (tuples of samples) into bytes, most significant bits first."""
    if depth >= 8:
        fmt = "B" if depth == 8 else ">H"
        return b"".join(struct.pack(fmt, s) for p in pixels for s in p)
    out, acc, bits = bytearray(), 0, 0
    for p in pixels:
        for s in p:
            acc = (acc << depth) | s
            bits += depth
            if bits == 8:
                out.append(acc)
                acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, line, prior, bpp):
    out = bytearray()
    for i, x in enumerate(line):
        a = line[i - bpp] if i >= bpp else 0
        b = prior[i] if prior else 0
        c = prior[i - bpp] if prior and i >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind] if kind <= 4 else 0  # 5+: invalid
        out.append((x - pred) & 0xFF)
    return bytes([kind]) + bytes(out)


def scanlines(image, colour_type, depth, interlace, filters):
    """The filtered scanline bytes of the image (list of rows of pixel tuples)."""
    height, width = len(image), len(image[0]) if image else 0
    bpp = max(1, CHANNELS[colour_type] * depth // 8)
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    data, n = bytearray(), 0
    for x0, y0, dx, dy in passes:
        rows = [[image[y][x] for x in range(x0, width, dx)] for y in range(y0, height, dy)]
        rows = [r for r in rows if r]
        prior = None
        for r in rows:
            line = pack_row(r, depth)
            data += filter_row(filters[n % len(filters)], line, prior, bpp)
            prior, n = line, n + 1
    return bytes(data)


def png(width, height, colour_type, depth, image, interlace=0, palette=None, trns=None,
        extra=(), level=6, idat_pieces=1, filters=(0, 1, 2, 3, 4), zdata=None, after_ihdr=()):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    if zdata is None:
        zdata = zlib.compress(scanlines(image, colour_type, depth, interlace, filters), level)
    out = SIGNATURE + chunk(b"IHDR", ihdr)
    for kind, data in after_ihdr:
        out += chunk(kind, data)
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    for kind, data in extra:
        out += chunk(kind, data)
    step = max(1, -(-len(zdata) // idat_pieces))
    for i in range(0, len(zdata), step):
        out += chunk(b"IDAT", zdata[i:i + step])
    return out + chunk(b"IEND", b"")


def sample16(rng):
    # 16-bit samples whose high byte equals the nearest 8-bit value (v / 257 rounded): the
    # decoder keeps the high byte while QImage rounds, and only then the two must agree.
    hi = rng.randrange(1, 255)
    return hi * 256 + hi + rng.choice((-1, 0, 1))


def random_image(rng, width, height, colour_type, depth, limit=None):
    top = limit if limit is not None else (1 << depth) - 1
    def sample():
        return sample16(rng) if depth == 16 else rng.randint(0, top)
    return [[tuple(sample() for _ in range(CHANNELS[colour_type])) for _ in range(width)]
            for _ in range(height)]


def expected_rgba(image, colour_type, depth, key):
    """RGBA bytes of a grey or RGB image with a colour key: samples scaled to 8 bits (16-bit:
    the high byte), alpha 0 where the pixel equals the key."""
    out = bytearray()
    for row in image:
        for p in row:
            if depth == 16:
                v = [s >> 8 for s in p]
            else:
                v = [s * 255 // ((1 << depth) - 1) for s in p]
            rgb = v * 3 if colour_type == 0 else v
            out += bytes(rgb) + bytes([0 if tuple(p) == tuple(key) else 255])
    return "pixels:" + out.hex()


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(15948)
    manifest = []

    def write(name, data, expectation):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        manifest.append(f"{name}\t{expectation}")

    def pair(name, width, height, colour_type, depth, image, pixels=None, oracle=True, **kw):
        """A plain image and its Adam7 twin, compared with QImage when `oracle` is set."""
        extra = "\t" + pixels if pixels and oracle else ""
        write(name + ".png", png(width, height, colour_type, depth, image, 0, **kw),
              ("same" if oracle else pixels) + extra)
        write(name + "_adam7.png", png(width, height, colour_type, depth, image, 1, **kw),
              ("twin:" + name + ".png" if oracle else pixels) + extra)

    combos = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4),
              (3, 8), (4, 8), (4, 16), (6, 8), (6, 16)]
    for colour_type, depth in combos:
        for width, height in ((13, 7), (3, 2), (1, 1), (20, 17)):
            name = f"type{colour_type}_depth{depth}_{width}x{height}"
            if colour_type == 3:
                entries = min(1 << depth, 200)
                palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                           for _ in range(entries)]
                image = random_image(rng, width, height, 3, depth, entries - 1)
                pair(name, width, height, 3, depth, image, palette=palette)
            else:
                pair(name, width, height, colour_type, depth,
                     random_image(rng, width, height, colour_type, depth))

    # Colour keys. Low-depth grey keys other than the largest value catch a decoder that
    # compares the key with the largest value instead of the sample.
    for depth, keys in ((1, (0, 1)), (2, (1, 3)), (4, (5,)), (8, (77,)), (16, (None,))):
        for key in keys:
            image = random_image(rng, 13, 7, 0, depth)
            if key is None:
                key = image[3][4][0]
            for x, y in ((0, 0), (5, 2), (12, 6)):
                image[y][x] = (key,)
            if depth == 16:  # a sample one off the key in the low byte stays opaque
                image[1][1] = (key + 1,) if key & 0xFF < 0xFF else (key - 1,)
            pair(f"grey{depth}_key{key}", 13, 7, 0, depth, image, trns=struct.pack(">H", key),
                 pixels=expected_rgba(image, 0, depth, (key,)))
    for depth in (8, 16):
        image = random_image(rng, 13, 7, 2, depth)
        key = image[2][2]
        image[6][12] = key
        image[0][0] = (key[0], key[1], key[2] + 1 if key[2] < 0xFFFF else key[2] - 1)
        # QImage (Qt 6.4) misreads 16-bit RGB with a colour key as 8-byte pixels, so that
        # image is checked against the pixels computed here only.
        pair(f"rgb{depth}_key", 13, 7, 2, depth, image, trns=struct.pack(">HHH", *key),
             pixels=expected_rgba(image, 2, depth, key), oracle=depth != 16)
    for depth in (1, 2, 4, 8):
        entries = min(1 << depth, 180)
        palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                   for _ in range(entries)]
        alphas = bytes(rng.randrange(256) for _ in range(max(1, entries - 1)))  # last stays 255
        image = random_image(rng, 13, 7, 3, depth, entries - 1)
        pair(f"palette{depth}_trns", 13, 7, 3, depth, image, palette=palette, trns=alphas)

    # How the data is stored does not matter: stored blocks, one byte per IDAT, every filter
    # alone, ancillary chunks the decoder does not know.
    image = random_image(rng, 20, 17, 6, 8)
    write("stored_blocks.png", png(20, 17, 6, 8, image, level=0), "same")
    write("idat_bytewise.png", png(20, 17, 6, 8, image, idat_pieces=10 ** 6), "same")
    for f in range(5):
        write(f"filter{f}.png", png(20, 17, 6, 8, image, filters=(f,), level=9), "same")
    write("ancillary_chunks.png",
          png(20, 17, 6, 8, image, extra=[(b"tEXt", b"Comment\0drawn for the test"),
                                         (b"prVt", b"\1\2\3"), (b"zzZz", b"")]), "same")

    # Premultiplication: opaque red, half-transparent red, transparent colour, a quarter.
    premul = [[(255, 0, 0, 255), (255, 0, 0, 128), (10, 20, 30, 0), (200, 100, 50, 64)]]
    write("premultiply.png", png(4, 1, 6, 8, premul), "same")

    # 16-bit samples keep their high byte (QImage would round 0x12FF up to 0x13).
    write("high_byte.png", png(2, 1, 0, 16, [[(0x12FF,), (0xAB00,)]]),
          "pixels:121212ffabababff")
    write("high_byte_rgba.png", png(1, 1, 6, 16, [[(0x01FF, 0xFE80, 0x7F7F, 0x80FF)]]),
          "pixels:01fe7f80")

    # Refused images.
    write("width0.png", png(0, 5, 6, 8, [], zdata=zlib.compress(b"")), f"fail:{ERR_EMPTY_IMAGE}")
    write("height0.png", png(5, 0, 6, 8, [], zdata=zlib.compress(b"")), f"fail:{ERR_EMPTY_IMAGE}")
    write("unknown_critical.png", png(3, 2, 6, 8, random_image(rng, 3, 2, 6, 8),
                                      extra=[(b"CRIT", b"x")]), f"fail:{ERR_UNKNOWN_CRITICAL}")
    write("unknown_critical_I.png", png(3, 2, 6, 8, random_image(rng, 3, 2, 6, 8),
                                        extra=[(b"IHDS", b"")]), f"fail:{ERR_UNKNOWN_CRITICAL}")
    palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
    write("palette_index_beyond.png",
          png(3, 1, 3, 2, [[(0,), (3,), (1,)]], palette=palette), f"fail:{ERR_PALETTE_INDEX}")
    write("palette_trns_too_long.png",
          png(3, 1, 3, 2, [[(0,), (2,), (1,)]], palette=palette, trns=b"\0\1\2\3"),
          f"fail:{ERR_TRANSPARENCY}")
    write("rgba_with_trns.png", png(1, 1, 6, 8, [[(1, 2, 3, 4)]], trns=b"\0\0\0\0\0\0"),
          f"fail:{ERR_TRANSPARENCY}")
    write("grey_trns_wrong_size.png", png(1, 1, 0, 8, [[(1,)]], trns=b"\0\0\0"),
          f"fail:{ERR_TRANSPARENCY}")
    write("bad_filter.png", png(2, 2, 0, 8, [[(1,), (2,)], [(3,), (4,)]], filters=(5,)),
          f"fail:{ERR_FILTER}")
    write("bad_depth.png", png(1, 1, 2, 4, [[(1, 2, 3)]]), f"fail:{ERR_COLOUR_TYPE}")
    write("bad_interlace.png", png(1, 1, 0, 8, [[(1,)]], interlace=2), f"fail:{ERR_METHOD}")
    dict_z = bytearray(zlib.compress(pack_row([(9,)], 8)))
    dict_z[1] |= 0x20  # FDICT: a preset dictionary is asked for ...
    dict_z[1] = (dict_z[1] & 0xE0) | (31 - ((dict_z[0] * 256 + (dict_z[1] & 0xE0)) % 31)) % 31
    write("zlib_dictionary.png", png(1, 1, 0, 8, None, zdata=bytes(dict_z)),
          f"fail:{ERR_ZLIB_HEADER}")  # ... with a valid header check, so only FDICT is wrong
    whole = png(13, 7, 6, 8, random_image(rng, 13, 7, 6, 8))
    write("truncated.png", whole[:len(whole) - 30], f"fail:{ERR_CHUNK_BOUNDS}")

    with open(os.path.join(folder, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])

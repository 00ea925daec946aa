#!/usr/bin/env python3
"""Independent check of an indexed log: <text> <text>.NDX.

The index is: u32 text length, u32 (not interpreted), then one u32 offset per line.
Checks that the stored length equals the text's length, that the entries are whole, strictly
increasing, and that every entry is at a line start (offset 0 or right after "\\n"), and that
the entries are exactly the line starts of the text. Prints the line count; exit 1 on a fault.
"""
import re
import struct
import sys


def main(text_path, index_path):
    text = open(text_path, "rb").read()
    index = open(index_path, "rb").read()
    faults = []
    if len(index) < 8 or len(index) % 4:
        print("index length %d is not a header plus whole entries" % len(index))
        return 1
    stored, = struct.unpack_from("<I", index, 0)
    if stored != len(text) & 0xFFFFFFFF:
        faults.append("stored length %d != text length %d" % (stored, len(text)))
    offsets = struct.unpack_from("<%dI" % ((len(index) - 8) // 4), index, 8)
    for i, off in enumerate(offsets):
        if off >= len(text):
            faults.append("entry %d offset %d beyond the text" % (i, off))
        elif off != 0 and text[off - 1:off] != b"\n":
            faults.append("entry %d offset %d is not at a line start" % (i, off))
        if i and off <= offsets[i - 1]:
            faults.append("entry %d offset %d not increasing" % (i, off))
        if len(faults) > 10:
            break
    starts = [0] + [m.end() for m in re.finditer(b"\n", text) if m.end() < len(text)] if text else []
    if list(offsets) != starts:
        faults.append("entries (%d) are not the line starts of the text (%d)" % (len(offsets), len(starts)))
    if text and not text.endswith(b"\r\n"):
        faults.append("text does not end with CR LF")
    for fault in faults:
        print(fault)
    print("lines", len(offsets))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

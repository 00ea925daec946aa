#!/usr/bin/env python3
"""Writes the part-record fixtures of the partdata tests: one 256-byte record per kind.

Each record is a plausible part as a current controller stores it (byte 175 bit 0x80 set, so
normalising does not run the old-firmware upgrade), with values chosen to sit inside the
ranges of the editor so that normalising changes only what the test names. Run it from any
folder; it writes next to itself.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text(s, n):
    b = s.encode("cp1252")
    return b[:n] + b" " * (n - len(b[:n]))


def base_part(kind):
    r = bytearray(b"\x00" * 256)
    r[0] = 4                      # gas code "Ar+O"
    r[1:7] = bytes([120, 60, 90, 130, 100, 110])
    r[7] = 40                     # ignition pulse
    r[8] = 50
    r[9], r[10] = 100, 120        # slopes
    r[11] = 10                    # 1.0 mm wire
    r[12] = 1                     # user mode Expert
    r[13] = 30                    # ignition current
    r[14] = kind
    r[15] = 0                     # operation mode Timer
    r[16:23] = bytes([50, 60, 70, 80, 90, 100, 110])   # wire feed 1
    r[23] = 40
    r[24:31] = bytes([125] * 7)   # voltage corrections
    r[32:39] = bytes([10, 20, 30, 40, 50, 60, 70])     # durations
    r[39] = 0x08
    r[40:47] = bytes([2, 3, 0, 0, 0, 0, 8])            # next programs
    r[47] = 5
    r[48:55] = bytes([100] * 7)
    r[63] = 0x7F
    r[64] = 0
    r[65:71] = bytes([5] * 6)
    r[71] = 0                     # no end-crater step
    r[72:79] = bytes([30] * 7)    # pulse times
    r[79] = 50                    # gas quantity
    r[80:87] = bytes([120] * 7)   # pulse currents
    r[88:95] = bytes([125] * 7)   # base currents
    r[95] = 20
    r[97:103] = bytes([10] * 6)
    r[103] = 50
    r[104:111] = bytes([25] * 7)
    r[113:119] = bytes([10] * 6)
    r[120], r[121], r[122] = 25, 50, 10
    r[123] = 0x18
    r[124], r[125], r[126], r[127] = 25, 0, 50, 10
    r[128:136] = text("Ar+O", 8)
    r[136:144] = text("AlMg5", 8)
    r[144:151] = bytes([60] * 7)
    r[151:159] = bytes([1, 2, 3, 4, 5, 6, 7, 8])
    r[159] = 138                  # no characteristic
    r[160] = 50
    r[163] = 10
    r[164] = 127
    r[165] = 0
    r[166] = 1
    r[167] = 0x07                 # steps P1-P3 active
    r[168:175] = bytes([125] * 7)
    r[175] = 0x80
    r[176:196] = text("Fixture kind %d" % kind, 20)
    r[196:216] = text("line one", 20)
    r[216:236] = text("line two", 20)
    r[236:256] = text("line three", 20)
    if kind in (3, 6, 7):
        r[0:8] = text("CrNi", 8)
        r[112:120] = text("Argon", 8)
        r[39] = {3: 0x08, 6: 0x18, 7: 0x88}[kind]
        r[87] = 0
        r[151] = 0
    return r


def device_data():
    r = bytearray(b"\x00" * 256)
    r[1] = 1
    r[2] = 8
    r[5] = 0x81
    struct.pack_into("<I", r, 7, (2021 << 20) | (6 << 16) | (15 << 11) | (14 << 6) | 30)
    struct.pack_into("<I", r, 11, (2024 << 20) | (1 << 16) | (2 << 11) | (8 << 6) | 5)
    r[15:45] = text("INV-0001", 30)
    for off, s in ((45, "Factory"), (75, "Dept"), (105, "Line 3"), (135, "M-17"),
                   (165, "created"), (195, "accessed")):
        r[off:off + 30] = text(s, 30)
    r[225] = 7
    r[226] = 0
    struct.pack_into("<H", r, 233, 1273)
    struct.pack_into("<H", r, 235, 1250)
    struct.pack_into("<H", r, 237, 618)
    r[239:245] = bytes([0, 0x10, 0x20, 0x30, 0x40, 0x50])
    r[245:249] = bytes([192, 168, 1, 20])
    struct.pack_into("<H", r, 249, 5551)
    struct.pack_into("<I", r, 251, 54)
    r[14] = 248
    return r


def material():
    r = bytearray(b"\xff" * 256)
    m = bytearray(32)
    m[0:8] = text("AlSi5", 8)
    m[8:14] = bytes([120, 60, 90, 130, 100, 110])
    m[14:22] = bytes([30, 40, 100, 120, 120, 125, 30, 125])
    m[22] = 138
    m[31] = 0x10 | 3              # MIG/MAG, 1.0 mm
    r[0:32] = m                   # byte 14 is the entry's ignition current, not a kind
    return r


def main():
    for kind in range(10):
        with open(os.path.join(HERE, "kind%d.bin" % kind), "wb") as f:
            f.write(base_part(kind))
    with open(os.path.join(HERE, "kind248.bin"), "wb") as f:
        f.write(device_data())
    with open(os.path.join(HERE, "kind249.bin"), "wb") as f:
        f.write(material())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent computation of a controller's derived part values, for the partdata tests.

Reads a binary job from the file named on the command line:
    u32 curve count, then that many 256-byte characteristic records,
    u32 record count, then per record one flag byte (1 = sweep every correction 0-255,
    0 = stored corrections only) and the 256-byte part record.
Writes one line per record, step and correction:
    "<record> <step> <c> V WC BC PC C1 PT BT F AC"
where c is -1 for the stored correction. Also writes the square-root table and curve
samples first (lines starting with "sqrt" and "curve").
"""
import math
import struct
import sys

NO_CHAR = 138


def sqrt_table():
    t = [int(math.floor(8 * math.sqrt(i) + 0.5)) for i in range(256)]
    t[254] = 128
    return t


SQRT = sqrt_table()


def rf8(a):
    # Python's >> on negative ints is an arithmetic shift, as the controllers' is.
    return (a >> 8) + ((a >> 7) & 1)


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def curve_value(p, x, ctype, base):
    if ctype == 1:
        e = min(x, 240)
        if e < base:
            e = base
        i, f = (e - base) >> 4, (e - base) & 15
        if i >= 15:
            return p[15]
        return p[i] + (((p[i + 1] - p[i]) * f) >> 4)
    if ctype == 2:
        i = f = 0
        if x >= base:
            g = min(x, base + 60) - base
            i, f = g >> 2, g & 3
        if i >= 15:
            return p[15]
        if p[i + 1] >= p[i]:
            return p[i] + (((p[i + 1] - p[i]) * f) >> 2)
        return p[i] - (((p[i] - p[i + 1]) * f) >> 2)
    return 0


class Part:
    def __init__(self, rec, curves):
        self.r = rec
        self.curves = curves
        self.kind = rec[14]

    def curve_part(self):
        return self.r[159] in (1, 2)

    def wf(self, s):
        r = self.r
        if r[175] & 0x02:
            return (r[15 + s] + r[143 + s]) // 2
        return r[15 + s]

    def curve(self, k, s):
        if not self.curve_part():
            return 0
        idx = self.r[1]
        if idx >= len(self.curves):
            return 0
        c = self.curves[idx]
        return curve_value(c[k:k + 16], self.wf(s), self.r[159], c[30])

    def voltage(self, s, c=None):
        r, kind = self.r, self.kind
        if c is None:
            c = r[23 + s]
        if self.curve_part():
            v = c + self.curve(80, s) - 125
        elif kind == 0:
            v = c - 125 + r[4] + r[0] + rf8(SQRT[self.wf(s)] * r[11] * r[5])
        elif kind in (1, 2):
            v = c - 125 + r[1] + r[0] + rf8(SQRT[self.wf(s)] * r[11] * r[2])
        elif kind in (4, 5, 8, 9):
            v = max(c, 100)
        else:
            v = 0
        if kind in (4, 5, 8):
            v = max(v, 100)
        return clamp(v, 5, 250)

    def welding_current(self, s):
        r, kind = self.r, self.kind
        if self.curve_part():
            return clamp(2 * self.curve(96, s), 0, 500)
        k = r[6] if kind == 0 else r[3]
        wf = self.wf(s)
        f = rf8(SQRT[wf] * k * r[11])
        if r[159] != NO_CHAR and (r[159] & 0x08) and kind in (0, 1, 2):
            return 2 * ((f + rf8(wf * k * r[11])) >> 1)
        return 2 * f

    def base_current(self, s, c=None):
        r, kind = self.r, self.kind
        if c is None:
            c = r[87 + s]
        lim = clamp(c, 5, 250)
        ct = r[159]
        e = lim
        if ct != NO_CHAR:
            if kind == 0 and ct & 0x10:
                e = clamp(rf8(self.wf(s) * r[2]) + clamp(lim, 75, 175) - r[1] - 125, 8, 250)
            elif (kind == 4 and ct & 0x20) or (kind in (5, 8, 9) and ct & 0x40):
                h = clamp(self.wf(s) - r[4], 0, 255)
                e = clamp(r[5] + clamp(lim, 75, 175) + rf8(SQRT[h] * r[6] * 2) - 253, 8, 250)
        if self.curve_part():
            e = clamp(e + self.curve(144, s) - 125, 5, 250)
        return e

    def pulse_current(self, s, c=None, lo=10, hi=250):
        if c is None:
            c = self.r[79 + s]
        if self.curve_part():
            c += self.curve(160, s) - 125
        return clamp(c, lo, hi)

    def current1(self, s, c=None):
        return self.pulse_current(s, c, 50, 249)

    def pulse_time(self, s, c=None):
        if c is None:
            c = self.r[71 + s]
        if c == 0:
            return 0
        lower = 0 if self.kind in (8, 9) else 10
        if self.curve_part():
            c += self.curve(128, s) - 125
        if c < lower:
            return lower
        return min(c, 250)

    def base_time(self, s, c=None):
        r, kind = self.r, self.kind
        if c is None:
            c = r[167 + s]
        ct = r[159]
        v = c
        if ct != NO_CHAR and ((kind == 4 and ct & 0x20) or (kind in (5, 8, 9) and ct & 0x40)):
            slope = r[2] | (r[3] << 8)
            g = clamp(rf8(self.wf(s) * slope) + r[1], 40, 290)
            v = c + (g // 2 + 10000) // g - r[71 + s] - 125
        if self.curve_part():
            v += self.curve(112, s) - 125
        return clamp(v, 10, 250)

    def frequency(self, s):
        return 10000.0 / (self.base_time(s) + self.pulse_time(s))

    def auto_char(self, s):
        if self.curve_part():
            v = self.curve(112, s)
        else:
            i = self.welding_current(s)
            k = 12500 if self.kind == 0 else 17500
            v = (i // 2 + k) // i if i != 0 else 249
        return clamp(v, 0, 249)


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    (ncurves,) = struct.unpack_from("<I", data, pos)
    pos += 4
    curves = [data[pos + 256 * i: pos + 256 * (i + 1)] for i in range(ncurves)]
    pos += 256 * ncurves
    (nrec,) = struct.unpack_from("<I", data, pos)
    pos += 4
    out = sys.stdout
    out.write("sqrt " + " ".join(str(v) for v in SQRT) + "\n")
    for ci, c in enumerate(curves):
        for k in (80, 96, 112, 128, 144, 160):
            for ctype in (1, 2):
                vals = [curve_value(c[k:k + 16], x, ctype, c[30]) for x in range(256)]
                out.write("curve %d %d %d %s\n" % (ci, k, ctype, " ".join(map(str, vals))))
    for i in range(nrec):
        sweep = data[pos]
        rec = data[pos + 1: pos + 257]
        pos += 257
        p = Part(rec, curves)
        for s in range(1, 8):
            for c in [None] + (list(range(256)) if sweep else []):
                out.write("%d %d %d %d %d %d %d %d %d %d %.1f %d\n" % (
                    i, s, -1 if c is None else c, p.voltage(s, c), p.welding_current(s),
                    p.base_current(s, c), p.pulse_current(s, c), p.current1(s, c),
                    p.pulse_time(s, c), p.base_time(s, c), p.frequency(s), p.auto_char(s)))


if __name__ == "__main__":
    main()

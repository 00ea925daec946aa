#!/usr/bin/env python3
"""Reads Pro2 log files with nothing but the struct module and prints one JSON document per
file (a list when several are given): the header normalised to its fields and every record.

Header forms by their first 8 bytes: PRO2LOG3 (2126 bytes, part-number area of 2048 bytes at
78), K7PR2LOG (78 bytes), K7TOOLOG (64 bytes). Records are 16 bytes: u64 FILETIME, type,
group byte, part, program, code, info, spare, COM. A type-1 record is followed by 272 bytes
(u32 count, u16 layout, 10 zero bytes, the 256-byte part record) and count x 8 sample bytes.
"""
import json
import struct
import sys

SIZES = {b"PRO2LOG3": 2126, b"K7PR2LOG": 78, b"K7TOOLOG": 64}


def text(b):
    return b.split(b"\0", 1)[0].decode("cp1252")


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:8]
    if magic not in SIZES:
        return {"error": "not a log file"}
    size = SIZES[magic]
    if len(data) < size:
        return {"error": "short header"}
    h = {"magic": magic.decode(), "size": size, "version": text(data[8:16]), "device": text(data[16:48]),
         "pn15": data[48:63].hex(), "com": data[63]}
    if size >= 78:
        h["serial"], h["firmware"], h["time"] = struct.unpack_from("<IHQ", data, 64)
    else:
        h["serial"], h["firmware"], h["time"] = 0, 0, 0
    area = data[78:2126] if size == 2126 else data[48:63] + bytes(2033)
    h["area"] = area.rstrip(b"\0").hex()
    records = []
    pos = size
    while pos + 16 <= len(data):
        ft, typ, grp, part, prog, code, info, spare, com = struct.unpack_from("<QBBBBBBBB", data, pos)
        r = {"at": pos, "time": ft, "type": typ, "group": grp, "part": part, "program": prog, "code": code,
             "info": info, "spare": spare, "com": com}
        pos += 16
        if typ == 1:
            if pos + 272 > len(data):
                break
            count, layout = struct.unpack_from("<IH", data, pos)
            r["count"] = count
            r["layout"] = layout
            r["zero"] = data[pos + 6:pos + 16] == bytes(10)
            r["partrecord"] = data[pos + 16:pos + 272].hex()
            pos += 272
            r["samples"] = [data[pos + 8 * i:pos + 8 * i + 8].hex() for i in range(count)
                            if pos + 8 * i + 8 <= len(data)]
            pos += 8 * count
        records.append(r)
    h["records"] = records
    h["length"] = len(data)
    return h


if __name__ == "__main__":
    out = [read(p) for p in sys.argv[1:]]
    json.dump(out if len(out) != 1 else out[0], sys.stdout, sort_keys=True)

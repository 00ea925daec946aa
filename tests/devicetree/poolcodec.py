#!/usr/bin/env python3
"""Independent codec of the pool files (device pool and part pool), written from the file
format alone, to check the program's reader and writer from outside.

  poolcodec.py write SPEC.json OUT   build a pool file from a JSON description
  poolcodec.py read FILE             print the records of a pool file as JSON
  poolcodec.py digest FILE           print the digest the header must carry

Format: u32 little-endian throughout. Tagged form: 64-byte header (0xFFFFFFFF, a folder-begin
tag, u32 48, "DELETE ME ", 32 hex digits of MD5, 6 zero bytes, a folder-end tag), then records.
The digest is MD5 over the bytes from offset 60 in whole 65,536-byte blocks only.
"""
import hashlib
import json
import struct
import sys

TAGGED = 0xFFFFFFFF
FOLDER_BEGIN, FOLDER_END = 0x88888881, 0x88888882
DEVICE_32K, MEASURE, ALARM, PART, DEVICE_FULL = 0x88888883, 0x88888884, 0x88888885, 0x88888886, 0x88888887
BLOCK = 65536


def digest(data):
    md5 = hashlib.md5()
    at = 60
    while len(data) - at >= BLOCK:
        md5.update(data[at:at + BLOCK])
        at += BLOCK
    return md5.hexdigest()


def part_record(spec):
    rec = bytearray([spec.get("fill", 0)]) * 256
    rec[14] = spec.get("kind", 1)
    rec[15] = spec.get("mode", 1)
    rec[64] = spec.get("b64", 0)
    rec[65:71] = bytes([spec.get("b65", 5)]) * 6
    name = spec["name"].encode("cp1252")
    rec[176:196] = name.ljust(20, b" ")
    return bytes(rec)


def device_record(spec):
    """Block 0 (or all 16 blocks) of a controller image: group g's header at 8192*g, its part
    j (0-30) at 8192*g + 256*(j+1); header bytes 97-127 mark the parts present, header 0 of
    group 0 holds the name at 129-158."""
    blocks = 16 if spec.get("full") else 1
    img = bytearray(32768 * blocks)
    img[129:159] = spec["name"].encode("cp1252").ljust(30, b" ")
    for b, g, j, part in spec.get("parts", []):
        base = 32768 * b + 8192 * g
        img[base + 97 + j] = 0x80
        img[base + 256 * (j + 1):base + 256 * (j + 2)] = part_record(part)
    return bytes(img)


def measure_list(spec):
    seams = b""
    for values in spec["seams"]:
        seam = bytearray(270 + 8 * max(values, 1))
        struct.pack_into("<I", seam, 266, values)
        seam[8] = values & 0xFF
        seams += bytes(seam)
    return spec["name"].encode("cp1252").ljust(30, b" ") + struct.pack("<I", len(spec["seams"])) + seams


def alarm_list(spec):
    entries = b"".join(struct.pack("<III", i, i * 2, i * 3) for i in range(spec["entries"]))
    count = spec.get("count", spec["entries"])
    return spec["name"].encode("cp1252").ljust(30, b" ") + struct.pack("<I", count) + entries


def encode(spec):
    out = bytearray()
    if spec.get("untagged"):
        for kind, body in spec["records"]:
            out += part_record(body) if kind == "part" else device_record(body)
        return bytes(out)
    out += struct.pack("<III", TAGGED, FOLDER_BEGIN, 48) + b"DELETE ME " + bytes(38) + struct.pack("<I", FOLDER_END)
    for rec in spec["records"]:
        kind, body = rec[0], rec[1] if len(rec) > 1 else None
        if kind == "folder":
            name = body.encode("cp1252") if isinstance(body, str) else b"x" * body
            out += struct.pack("<II", FOLDER_BEGIN, len(name)) + name
        elif kind == "end":
            out += struct.pack("<I", FOLDER_END)
        elif kind == "device":
            out += struct.pack("<I", DEVICE_FULL if body.get("full") else DEVICE_32K) + device_record(body)
        elif kind == "measure":
            data = measure_list(body)
            out += struct.pack("<II", MEASURE, len(data)) + data
        elif kind == "alarm":
            data = alarm_list(body)
            out += struct.pack("<II", ALARM, len(data)) + data
        elif kind == "part":
            out += struct.pack("<I", PART) + part_record(body)
        elif kind == "u32":
            out += struct.pack("<I", body)
        elif kind == "bytes":
            out += bytes.fromhex(body)
    out[22:54] = digest(bytes(out)).encode("ascii")
    return bytes(out)


def decode(data):
    (mark,) = struct.unpack_from("<I", data, 0)
    if mark != TAGGED:
        raise ValueError("not tagged")
    tag, n = struct.unpack_from("<II", data, 4)
    if tag != FOLDER_BEGIN or n != 48 or data[12:22] != b"DELETE ME " or data[54:60] != bytes(6):
        raise ValueError("bad header")
    if struct.unpack_from("<I", data, 60)[0] != FOLDER_END:
        raise ValueError("bad header end")
    stored = data[22:54].decode("ascii")
    records = []
    at = 64
    while len(data) - at >= 4:
        (tag,) = struct.unpack_from("<I", data, at)
        at += 4
        if tag == FOLDER_BEGIN:
            (n,) = struct.unpack_from("<I", data, at)
            records.append(["folder", data[at + 4:at + 4 + n].decode("cp1252")])
            at += 4 + n
        elif tag == FOLDER_END:
            records.append(["end"])
        elif tag in (DEVICE_32K, DEVICE_FULL):
            size = 524288 if tag == DEVICE_FULL else 32768
            img = data[at:at + size]
            at += size
            parts = []
            for b in range(size // 32768):
                for g in range(4):
                    base = 32768 * b + 8192 * g
                    for j in range(31):
                        if img[base + 97 + j] & 0x80:
                            rec = img[base + 256 * (j + 1):base + 256 * (j + 2)]
                            parts.append([b, g, j, rec[176:196].decode("cp1252").rstrip(" \0"),
                                          hashlib.md5(rec).hexdigest()])
            records.append(["device", {"full": tag == DEVICE_FULL,
                                       "name": img[129:159].decode("cp1252").rstrip(" \0"),
                                       "parts": parts}])
        elif tag in (MEASURE, ALARM):
            (n,) = struct.unpack_from("<I", data, at)
            body = data[at + 4:at + 4 + n]
            at += 4 + n
            records.append(["measure" if tag == MEASURE else "alarm",
                            {"n": n, "count": struct.unpack_from("<I", body, 30)[0],
                             "md5": hashlib.md5(body).hexdigest()}])
        elif tag == PART:
            rec = data[at:at + 256]
            at += 256
            records.append(["part", {"name": rec[176:196].decode("cp1252").rstrip(" \0"),
                                     "md5": hashlib.md5(rec).hexdigest()}])
        else:
            raise ValueError("bad tag 0x%08X at %d" % (tag, at - 4))
    return {"digest_ok": stored == digest(data), "records": records, "tail": len(data) - at}


def main(argv):
    if argv[1] == "write":
        with open(argv[2]) as f:
            spec = json.load(f)
        with open(argv[3], "wb") as f:
            f.write(encode(spec))
    elif argv[1] == "read":
        with open(argv[2], "rb") as f:
            print(json.dumps(decode(f.read()), sort_keys=True))
    elif argv[1] == "digest":
        with open(argv[2], "rb") as f:
            print(digest(f.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

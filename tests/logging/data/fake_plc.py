#!/usr/bin/env python3
"""A SIMATIC PLC as far as FETCH/WRITE goes, for tests. Standard library only.

Listens on 127.0.0.1 on two ports (FETCH and WRITE, chosen by the system), prints
"READY <fetch port> <write port>" and then serves until stdin closes. Every request is
appended to the journal file as one JSON line.

Frames (16-byte header, big-endian start and length):
  request: "S5" 0x10 0x01 0x03 op 0x03 0x08 org db start(2) length(2) 0xFF 0x02 [data]
           op 0x05 FETCH, 0x03 WRITE (then length bytes, or length words for org 1, 6, 7)
  answer:  "S5" 0x10 0x01 0x03 op 0x0F 0x03 error 0xFF 0x07 + 5 bytes [data]
           op 0x06 FETCH answer (then the data), 0x04 WRITE answer

The n-th FETCH (from 1) answers the part number: the bytes of "--pn" with the decimal n in
place of every '#'. Modes change how FETCH answers (WRITE is always answered at once):
  normal   the whole answer in one send
  error    the error byte of the answer is 0x05
  split    the answer one byte per send
  short    only half the data, then the connection stays open
  late     the first FETCH gets no answer until the next request on the same connection,
           which then gets the stale answer first and its own after it
  reset    the connection is reset (RST) instead of an answer
  refused  nothing listens (ports are printed but closed)
  nowrite  FETCH answers normally, nothing listens on the WRITE port
"""
import json
import socket
import struct
import sys
import threading

mode = sys.argv[1]
journal = sys.argv[2]
pattern = sys.argv[3] if len(sys.argv) > 3 else "PN#"

lock = threading.Lock()
fetches = [0]


def log(entry):
    with lock:
        with open(journal, "a") as f:
            f.write(json.dumps(entry) + "\n")


def recv_all(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def data_bytes(org, length):
    return length * 2 if org in (1, 6, 7) else length


def answer_header(op, error=0):
    return b"S5" + bytes([0x10, 0x01, 0x03, op, 0x0F, 0x03, error, 0xFF, 0x07]) + bytes(5)


def part_number(n, size):
    text = pattern.replace("#", str(n)).encode()
    return (text + bytes(size))[:size]


def serve(conn, direction):
    stale = None
    try:
        while True:
            head = recv_all(conn, 16)
            if head is None:
                return
            if head[:2] != b"S5" or head[2] != 0x10:
                log({"bad": head.hex()})
                return
            op, org, db = head[5], head[8], head[9]
            start, length = struct.unpack(">HH", head[10:14])
            entry = {"dir": direction, "op": op, "org": org, "db": db, "start": start, "length": length,
                     "tail": head[14:16].hex()}
            if op == 0x03:
                payload = recv_all(conn, data_bytes(org, length))
                if payload is None:
                    return
                entry["data"] = payload.hex()
                log(entry)
                conn.sendall(answer_header(0x04))
                continue
            with lock:
                fetches[0] += 1
                n = fetches[0]
            entry["n"] = n
            log(entry)
            size = data_bytes(org, length)
            answer = answer_header(0x06, 0x05 if mode == "error" else 0) + part_number(n, size)
            if mode == "late" and n == 1:
                stale = answer
                continue
            if stale is not None:
                conn.sendall(stale)
                stale = None
            if mode == "split":
                for i in range(len(answer)):
                    conn.send(answer[i:i + 1])
            elif mode == "short":
                conn.sendall(answer[:16 + size // 2])
            elif mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            else:
                conn.sendall(answer)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(direction):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    if mode == "refused" or (mode == "nowrite" and direction == "write"):
        s.close()
        return port

    def loop():
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, direction), daemon=True).start()

    s.listen(8)
    threading.Thread(target=loop, daemon=True).start()
    return port


fetch_port = listen("fetch")
write_port = listen("write")
print("READY %d %d" % (fetch_port, write_port), flush=True)
sys.stdin.read()

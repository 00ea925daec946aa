#!/usr/bin/env python3
"""An outside peer of the server protocol, written from the packet tables alone.

Header (27 bytes, little-endian, packed): u16 packet id, u8 checksum, u32 destination word,
u32 destination address, u32 source word, u32 source address, u32 request slot, u32 payload
length. Address words: connection id in bits 0-15, TCP port in bits 16-31. Addresses are the
four bytes of the IPv4 address in network order.

Checksum: c = 1; for every header byte but byte 2: rotate c right by one bit (8 bits), then
c = (c + byte) mod 256.

Usage:
  ipc_peer.py local <socket path>        CONNECTPIPE, GETSTATE, GETINFO, GETSERVERS, resync
  ipc_peer.py tcp <port>                 GETINFO over TCP, resync, port command -> NO_DST
  ipc_peer.py limit <socket path>        200 clients accepted, the 201st refused
  ipc_peer.py bydest <socket path> <address> <port>
                                         GETINFO addressed to the server at address:port by
                                         destination, answered by that server through this one
Prints OK and exits 0 when every check held; otherwise prints what failed and exits 1.
"""
import os
import socket
import struct
import sys

HEADER = struct.Struct('<HBIIIIII')
assert HEADER.size == 27

GETSTATE, GETINFO, INFO, GETSERVERS = 0xA010, 0xA00A, 0xA00B, 0xA00C
CONNECTPIPE, ISCONNECTED, NO_DST = 0xA002, 0xB001, 0xC001
SERVER_ITSELF, SERVER_BY_ADDRESS = 0xFFFE, 0xFFFF
THIS_PC = 0xFFFFFFFF


def checksum(data, skip=2):
    c = 1
    for i, b in enumerate(data):
        if i == skip:
            continue
        c = ((c >> 1) | ((c << 7) & 0xFF)) & 0xFF
        c = (c + b) & 0xFF
    return c


def packet(pid, dst_word, dst_addr, slot, payload=b'', src_word=0, src_addr=0):
    head = bytearray(HEADER.pack(pid, 0, dst_word, dst_addr, src_word, src_addr, slot, len(payload)))
    head[2] = checksum(head)
    return bytes(head) + payload


def fail(msg):
    print('FAIL:', msg)
    sys.exit(1)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b''

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError('connection closed')
            self.buf += chunk

    def read(self):
        """Next packet, skipping keep-alives: (fields, payload)."""
        while True:
            self._fill(27)
            while checksum(self.buf[:27]) != self.buf[2]:
                self.buf = self.buf[1:]
                self._fill(27)
            f = HEADER.unpack(self.buf[:27])
            self._fill(27 + f[7])
            payload = self.buf[27:27 + f[7]]
            self.buf = self.buf[27 + f[7]:]
            if f[0] != ISCONNECTED:
                return f, payload


def with_garbage(pkt):
    """Three stray bytes before a packet, chosen so that no window but the packet's own header
    checks (a stray byte run can pass the 8-bit checksum by chance)."""
    for a in range(1, 256):
        g = bytes([a, 0xA0, 0x77])
        d = g + pkt
        if [i for i in range(4) if checksum(d[i:i + 27]) == d[i + 2]] == [3]:
            return d
    fail('no garbage prefix found')


def ip_word(text):
    return struct.unpack('<I', socket.inet_aton(text))[0]


def connect_pipe(path, slot=1):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    s.sendall(packet(CONNECTPIPE, SERVER_ITSELF, 0, slot, struct.pack('<III', os.getpid(), 0, 0)))
    r = Reader(s)
    f, p = r.read()
    if f[0] != CONNECTPIPE or f[6] != slot or len(p) != 12:
        fail('CONNECTPIPE answer %r %r' % (f, p))
    first, second, granted = struct.unpack('<III', p)
    return s, r, f, granted


def check_server_info(p, expect_port=None):
    version = p[0:8].split(b'\0')[0]
    name = p[8:136].split(b'\0')[0]
    if not version or not name:
        fail('empty version or computer name: %r' % p[:136])
    if expect_port is not None:
        addr, port = struct.unpack('<IH', p[268:274])
        if port != expect_port:
            fail('port %d, expected %d' % (port, expect_port))
    return name


def run_local(path):
    s, r, f, granted = connect_pipe(path)
    if granted != 1:
        fail('not granted')
    client_id = f[2] & 0xFFFF
    if not 1 <= client_id <= 65519 or (f[4] & 0xFFFF) != SERVER_ITSELF:
        fail('client id %d, source id %x' % (client_id, f[4] & 0xFFFF))

    s.sendall(packet(GETSTATE, SERVER_ITSELF, THIS_PC, 2, b'\0' * 5))
    f, p = r.read()
    if f[0] != GETSTATE or f[6] != 2 or len(p) != 5:
        fail('GETSTATE answer %r %r' % (f, p))
    # The answer's addresses are the request's exchanged: it is addressed to this process.
    if (f[2] & 0xFFFF) != client_id or (f[4] & 0xFFFF) != SERVER_ITSELF:
        fail('GETSTATE addresses %r' % (f,))

    s.sendall(packet(GETINFO, SERVER_ITSELF, THIS_PC, 3))
    f, p = r.read()
    if f[0] != GETINFO or f[6] != 3 or len(p) != 274:
        fail('GETINFO answer %r len %d' % (f, len(p)))
    check_server_info(p)

    s.sendall(packet(GETSERVERS, SERVER_ITSELF, THIS_PC, 4, b'\0' * 54802))
    f, p = r.read()
    if f[0] != GETSERVERS or f[6] != 4 or len(p) != 54802:
        fail('GETSERVERS answer %r len %d' % (f, len(p)))
    count = struct.unpack('<H', p[:2])[0]
    if not 1 <= count <= 200:
        fail('server count %d' % count)
    first = p[2:2 + 274]
    check_server_info(first)
    if struct.unpack('<I', first[268:272])[0] != THIS_PC:
        fail('entry 0 is not this server')

    # Garbage before a good request: the server slides over it byte by byte.
    s.sendall(with_garbage(packet(GETSTATE, SERVER_ITSELF, THIS_PC, 5, b'\0' * 5)))
    f, p = r.read()
    if f[0] != GETSTATE or f[6] != 5:
        fail('no answer after garbage: %r' % (f,))
    print('OK')


def run_tcp(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    r = Reader(s)
    s.sendall(packet(GETINFO, SERVER_BY_ADDRESS | (port << 16), ip_word('127.0.0.1'), 7,
                     b'\0' * 268, src_word=0x0009))
    f, p = r.read()
    if f[0] != GETINFO or f[6] != 7 or len(p) < 268:
        fail('GETINFO over TCP %r len %d' % (f, len(p)))
    check_server_info(p)
    if (f[2] & 0xFFFF) != 9:
        fail('answer not addressed back to the asker: %r' % (f,))

    s.sendall(with_garbage(packet(GETINFO, SERVER_BY_ADDRESS | (port << 16), ip_word('127.0.0.1'), 8,
                                  b'\0' * 268, src_word=0x0009)))
    f, p = r.read()
    if f[0] != GETINFO or f[6] != 8:
        fail('no GETINFO answer after garbage: %r' % (f,))

    # A port command for a server without ports comes back as "no route".
    cmd = struct.pack('<IIIIII', 0x1001, 5, 0, 0, 2, 0)
    s.sendall(packet(0x0205, SERVER_BY_ADDRESS | (port << 16), ip_word('127.0.0.1'), 9, cmd, src_word=0x0009))
    f, p = r.read()
    if f[0] != NO_DST or f[6] != 9 or p:
        fail('port command answer %r %r' % (f, p))
    print('OK')


def run_limit(path):
    held = []
    for i in range(200):
        s, r, f, granted = connect_pipe(path, slot=100 + i)
        if granted != 1:
            fail('client %d refused' % (i + 1))
        held.append(s)
    s, r, f, granted = connect_pipe(path, slot=999)
    if granted != 0:
        fail('201st client granted')
    try:
        extra = s.recv(1)
    except (ConnectionResetError, socket.timeout):
        extra = b''
    if extra:
        fail('refused connection stays open')
    # One leaves; the next one is taken again.
    held.pop().close()
    for attempt in range(50):
        s, r, f, granted = connect_pipe(path, slot=1000 + attempt)
        if granted == 1:
            break
    else:
        fail('no client accepted after one left')
    print('OK')


def run_bydest(path, address, port):
    s, r, f, granted = connect_pipe(path)
    if granted != 1:
        fail('not granted')
    # Destination: the other server itself (id 0xFFFF, its port, its address); the payload is
    # a zeroed ServerInfo, as a client sends when it asks a holding server for its holder.
    s.sendall(packet(GETINFO, SERVER_BY_ADDRESS | (port << 16), ip_word(address), 21, b'\0' * 274))
    f, p = r.read()
    if f[0] != GETINFO or f[6] != 21 or len(p) != 274:
        fail('GETINFO by destination answered %r len %d' % (f, len(p)))
    check_server_info(p, expect_port=port)
    if p[268:272] != socket.inet_aton(address):
        fail('answer names address %s, expected %s' % (socket.inet_ntoa(p[268:272]), address))
    # The answer comes from the other server: source word and address are its own.
    if (f[4] & 0xFFFF) != SERVER_BY_ADDRESS or f[5] != ip_word(address):
        fail('answer source %x at %s' % (f[4], socket.inet_ntoa(struct.pack('<I', f[5]))))
    print('OK')


def main():
    mode = sys.argv[1]
    if mode == 'local':
        run_local(sys.argv[2])
    elif mode == 'tcp':
        run_tcp(int(sys.argv[2]))
    elif mode == 'limit':
        run_limit(sys.argv[2])
    elif mode == 'bydest':
        run_bydest(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        fail('unknown mode ' + mode)


if __name__ == '__main__':
    main()

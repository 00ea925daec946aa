#!/usr/bin/env python3
"""A hostile member of the server's group, and the honest process it tries to lock out.

Started as root. The attacker is a child process that drops to <attacker> (a member that
may open the socket); the victim is the parent, which stays root (or drops to <victim> where
given) once the attacker reports that it holds what it could take.

Usage:
  attack_peer.py getservers <socket> <attacker> <n>
      the attacker sends n GETSERVERS (each with the full 54,802-byte list as its payload),
      then a GETSTATE, and waits for the GETSTATE answer (so every GETSERVERS has been read);
      the victim's GETSERVERS must then be answered
  attack_peer.py places <socket> <attacker>
      the attacker opens 200 local connections and then 64 sockets that never send
      CONNECTPIPE; the victim must still be granted a connection; prints how many the
      attacker was granted as "granted <n>"
  attack_peer.py tcpplaces <port> <attacker address> <victim address>
      (no accounts) 200 TCP connections from the attacker's address; a connection from the
      victim's address must still be answered
  attack_peer.py logons <socket> <attacker>
      the attacker sends 20 logons with a wrong password and waits until it sees "busy"
      answers; the victim's logon must not be answered "busy"
  attack_peer.py connect <socket> <attacker> <listen address>
      the attacker, without "Connect to/Disconnect from Server", addresses GETINFO, FILE and
      COM packets directly to a host and port the victim listens on: each is refused, and the
      server never connects there
  attack_peer.py logswitch <socket> <attacker>
      the attacker holds "Change log settings" only: it takes the log-configuration lock and
      sends LOGCFGLOG_ON (0xA019), LOGCFGLOG_OFF (0xA01A) and JOBINCLUDE (0xA02E); each is
      refused
Prints OK and exits 0 when every check held; otherwise prints what failed and exits 1.
"""
import os
import select
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_peer import (CONNECTPIPE, GETINFO, GETSERVERS, GETSTATE, NO_DST, SERVER_BY_ADDRESS,  # noqa: E402
                      SERVER_ITSELF, THIS_PC, Reader, fail, ip_word, packet)
from rights_peer import LOGCFG, LOGON, Conn, become, logon_payload  # noqa: E402

LOGCFGLOG_ON, LOGCFGLOG_OFF, JOBINCLUDE = 0xA019, 0xA01A, 0xA02E


def attacker(user, body):
    """Runs body(report) as `user` in a child; report() tells the parent it is in place.
    Returns (pid, read end of the report pipe, write end the child waits on)."""
    ready_r, ready_w = os.pipe()
    hold_r, hold_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        os.close(hold_w)
        try:
            become(user)

            def report(text='ready'):
                os.write(ready_w, (text + '\n').encode())

            body(report)
            os.read(hold_r, 1)  # holds what it took until the victim is done
            os._exit(0)
        except SystemExit as e:
            os._exit(e.code if isinstance(e.code, int) else 1)
        except BaseException as e:  # noqa: BLE001
            os.write(ready_w, ('error %r\n' % (e,)).encode())
            os._exit(1)
    os.close(ready_w)
    os.close(hold_r)
    return pid, os.fdopen(ready_r), hold_w


def wait_ready(pid, ready):
    line = ready.readline().strip()
    if not line or line.startswith('error'):
        os.waitpid(pid, 0)
        fail('attacker: ' + (line or 'ended early'))
    return line


def finish(pid, hold_w):
    os.close(hold_w)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        fail('attacker ended with status %d' % status)


def pipe_connect(path, timeout=20):
    """CONNECTPIPE; returns (socket, reader, granted) or raises EOFError when closed."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    s.sendall(packet(CONNECTPIPE, SERVER_ITSELF, 0, 1, struct.pack('<III', os.getpid(), 0, 0)))
    r = Reader(s)
    f, p = r.read()
    if f[0] != CONNECTPIPE or len(p) != 12:
        fail('CONNECTPIPE answer %r' % (f,))
    return s, r, struct.unpack('<III', p)[2]


def run_getservers(path, user, n):
    def body(report):
        c = Conn(path)
        payload = b'\0' * 54802
        for i in range(n):
            c.s.sendall(packet(GETSERVERS, SERVER_ITSELF, THIS_PC, 1000 + i, payload))
        c.ask(GETSTATE, b'\0' * 5)
        report()
    pid, ready, hold = attacker(user, body)
    wait_ready(pid, ready)
    victim = Conn(path)
    victim.s.settimeout(20)
    try:
        p = victim.ask(GETSERVERS, b'\0' * 54802)
    except socket.timeout:
        fail('the victim\'s GETSERVERS waited behind the attacker\'s')
    if len(p) != 54802:
        fail('GETSERVERS answer of %d bytes' % len(p))
    finish(pid, hold)


def run_places(path, user):
    def body(report):
        held, granted = [], 0
        for _ in range(200):
            try:
                s, r, g = pipe_connect(path)
            except (EOFError, OSError):
                continue
            held.append(s)
            granted += g
        for _ in range(64):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
            except OSError:
                continue
            held.append(s)
        report('granted %d' % granted)
        body.held = held
    pid, ready, hold = attacker(user, body)
    line = wait_ready(pid, ready)
    try:
        s, r, granted = pipe_connect(path)
    except (EOFError, OSError) as e:
        fail('the victim\'s connection was closed (%r); attacker %s' % (e, line))
    if granted != 1:
        fail('the victim was refused a connection; attacker %s' % line)
    print(line)
    finish(pid, hold)


def run_tcpplaces(port, attacker_address, victim_address):
    held = []
    for _ in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((attacker_address, 0))
        s.settimeout(10)
        s.connect(('127.0.0.1', port))
        held.append(s)
    v = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v.bind((victim_address, 0))
    v.settimeout(20)
    v.connect(('127.0.0.1', port))
    v.sendall(packet(GETINFO, SERVER_BY_ADDRESS | (port << 16), ip_word('127.0.0.1'), 7, b'\0' * 268,
                     src_word=9))
    try:
        f, p = Reader(v).read()
    except (EOFError, OSError) as e:
        fail('the victim\'s TCP connection was closed: %r' % (e,))
    if f[0] != GETINFO or f[6] != 7:
        fail('GETINFO answer %r' % (f,))


def run_logons(path, user):
    def body(report):
        c = Conn(path)
        for i in range(20):
            c.s.sendall(packet(LOGON, SERVER_ITSELF, THIS_PC, 100 + i, logon_payload(user, 'wrong')))
        busy = 0
        while busy < 4:
            f, p = c.r.read()
            if f[0] == LOGON and struct.unpack('<I', p[:4])[0] == 5:
                busy += 1
        report()
        body.c = c
    pid, ready, hold = attacker(user, body)
    wait_ready(pid, ready)
    victim = Conn(path)
    victim.s.settimeout(60)
    result = struct.unpack('<III', victim.ask(LOGON, logon_payload(user, 'also wrong')))[0]
    if result == 5:
        fail('the victim\'s logon was answered "busy"')
    finish(pid, hold)


def run_connect(path, user, listen_address):
    far = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    far.bind((listen_address, 0))
    far.listen(8)
    far_port = far.getsockname()[1]
    far_word = ip_word(listen_address)

    def body(report):
        c = Conn(path)
        c.s.settimeout(20)
        dst = SERVER_BY_ADDRESS | (far_port << 16)
        for pid_, payload, want in ((GETINFO, b'\0' * 268, GETINFO),
                                    (0x0100, struct.pack('<I', 0x2023) + b'\0' * 96, NO_DST),
                                    (0x0205, struct.pack('<IIIIII', 0x1001, 5, 0, 0, 2, 0), NO_DST)):
            c.slot += 1
            c.s.sendall(packet(pid_, dst, far_word, c.slot, payload))
            f, p = c.r.read()
            if f[0] != want or f[6] != c.slot:
                fail('packet %x for another PC: answer %r' % (pid_, (f, p[:16])))
            if want == GETINFO and p.strip(b'\0'):
                fail('GETINFO of another PC answered without the right')
        report()
    pid, ready, hold = attacker(user, body)
    wait_ready(pid, ready)
    if select.select([far], [], [], 0)[0]:
        fail('the server connected to the address the attacker named')
    finish(pid, hold)


def run_logswitch(path, user):
    def body(report):
        c = Conn(path)
        key = c.ask(LOGCFG)
        if len(key) != 8:
            fail('LOGCFG gave no key to a holder of "Change log settings"')
        for pid_ in (LOGCFGLOG_ON, LOGCFGLOG_OFF):
            got = c.ask(pid_)
            if got != b'\0':
                fail('request %x answered %r without "Turn logging on/off"' % (pid_, got))
        got = c.ask(JOBINCLUDE, struct.pack('<IB', 1, 1))
        if len(got) != 5 or got[4] != 0:
            fail('JOBINCLUDE answered %r without "Turn logging on/off"' % (got,))
        state = c.ask(GETSTATE, b'\0' * 5)
        if state[0] != 0:
            fail('logging was switched on')
        report()
    pid, ready, hold = attacker(user, body)
    wait_ready(pid, ready)
    finish(pid, hold)


def main(argv):
    cmd = argv[1]
    if cmd == 'getservers':
        run_getservers(argv[2], argv[3], int(argv[4]))
    elif cmd == 'places':
        run_places(argv[2], argv[3])
    elif cmd == 'tcpplaces':
        run_tcpplaces(int(argv[2]), argv[3], argv[4])
    elif cmd == 'logons':
        run_logons(argv[2], argv[3])
    elif cmd == 'connect':
        run_connect(argv[2], argv[3], argv[4])
    elif cmd == 'logswitch':
        run_logswitch(argv[2], argv[3])
    else:
        fail('unknown command ' + cmd)
    print('OK')


if __name__ == '__main__':
    main(sys.argv)

#!/usr/bin/env python3
"""A local process that sends the server's guarded requests as a given account.

Started as root; it drops to the account (its groups too) before it connects, so the server
sees that account's uid through SO_PEERCRED.

Usage:
  rights_peer.py check <socket> <user> <expected rights mask> <tcp port>
      sends each guarded request and checks that the server grants exactly the expected ones:
      0x10 PRO2LOGONOFF, TOGGLELOGJOB, ALLLOGJOBSONOFF (answer 1 granted, 0 refused)
      0x08 LOGCFG (an 8-byte key when granted, an empty answer when refused)
      0x04 GETINFO naming another PC (127.0.0.2; a server block when granted, zeros when refused)
  rights_peer.py upd <socket> <user>
      sends SECURITY_UPD and waits for the server's announcement to come back (the reload is done)
  rights_peer.py set <socket> <user> <expect 0|1> <hex of an Access.BIN image>
  rights_peer.py logon <socket> <user> <account> <password> <wrong password> <tcp port>
      a wrong password is refused; the right one, sent next, is held back and then granted;
      this connection then has the account's logging right, another connection of <user> not
  rights_peer.py logonas <socket> <user> <account> <password> <expected result>
      one logon attempt; the answer's result must be the expected one (0 granted, 1 refused,
      2 not possible for this server)
  rights_peer.py updrefused <socket> <user>
      sends SECURITY_UPD, then GETSTATE: the state's answer must come with no announcement
      before it (the server handles one connection's packets in order)
  rights_peer.py rename <socket> <user>
      tries to rename the server's socket away, as a process that wants to answer in its
      place would; OK when that is refused
Prints OK and exits 0 when every check held; otherwise prints what failed and exits 1.
"""
import os
import pwd
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_peer import CONNECTPIPE, GETINFO, GETSTATE, SERVER_ITSELF, THIS_PC, Reader, packet, fail, ip_word  # noqa: E402

SECURITY_UPD, PRO2LOGONOFF, TOGGLELOGJOB, ALLLOGJOBSONOFF = 0xA004, 0xA00F, 0xA013, 0xA014
LOGCFG, LOGCFGDONE, LOGON, SECURITY_SET = 0xA015, 0xA016, 0xA050, 0xA051


def become(user):
    if user == 'root':
        return
    pw = pwd.getpwnam(user)
    os.initgroups(user, pw.pw_gid)
    os.setgid(pw.pw_gid)
    os.setuid(pw.pw_uid)
    if os.getuid() != pw.pw_uid:
        fail('could not become %s' % user)


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(60)
        self.s.connect(path)
        self.r = Reader(self.s)
        self.slot = 1
        self.s.sendall(packet(CONNECTPIPE, SERVER_ITSELF, 0, 1, struct.pack('<III', os.getpid(), 0, 0)))
        f, p = self.r.read()
        if f[0] != CONNECTPIPE or struct.unpack('<III', p)[2] != 1:
            fail('CONNECTPIPE refused')

    def send(self, pid, payload=b''):
        self.slot += 1
        self.s.sendall(packet(pid, SERVER_ITSELF, THIS_PC, self.slot, payload))
        return self.slot

    def wait(self, pid, slot=None):
        """The next packet with that id (and slot); announcements in between are passed over."""
        while True:
            f, p = self.r.read()
            if f[0] == pid and (slot is None or f[6] == slot):
                return p

    def ask(self, pid, payload=b''):
        return self.wait(pid, self.send(pid, payload))


def u32(p):
    if len(p) != 4:
        fail('answer of %d bytes, expected 4' % len(p))
    return struct.unpack('<I', p)[0]


def check_rights(c, mask, tcp_port, who):
    want_log = 1 if mask & 0x10 else 0
    for name, pid, arg in (('PRO2LOGONOFF', PRO2LOGONOFF, 1), ('TOGGLELOGJOB', TOGGLELOGJOB, 0),
                           ('ALLLOGJOBSONOFF', ALLLOGJOBSONOFF, 1)):
        got = u32(c.ask(pid, struct.pack('<I', arg)))
        if got != want_log:
            fail('%s: %s answered %d, expected %d' % (who, name, got, want_log))

    key = c.ask(LOGCFG)
    if mask & 0x08:
        if len(key) != 8:
            fail('%s: LOGCFG gave no key (%d bytes)' % (who, len(key)))
        c.send(LOGCFGDONE)
    elif key:
        fail('%s: LOGCFG granted a key without the right' % who)

    info = bytearray(274)
    info[8:8 + 9] = b'127.0.0.2'
    struct.pack_into('<H', info, 272, tcp_port)
    p = c.ask(GETINFO, bytes(info))
    if len(p) != 274:
        fail('%s: GETINFO answer of %d bytes' % (who, len(p)))
    answered = p[0:8].strip(b'\0') != b''
    if answered != bool(mask & 0x04):
        fail('%s: GETINFO of another PC %s' % (who, 'answered' if answered else 'refused'))


def logon_payload(user, password):
    u, pw = user.encode(), password.encode()
    return struct.pack('<H', len(u)) + u + struct.pack('<H', len(pw)) + pw


def main(argv):
    cmd, path, user = argv[1], argv[2], argv[3]
    become(user)
    if cmd == 'rename':
        try:
            os.rename(path, path + '.away')
        except PermissionError:
            print('OK')
            return
        fail('%s could rename the server\'s socket' % user)
    c = Conn(path)
    if cmd == 'check':
        check_rights(c, int(argv[4], 0), int(argv[5]), user)
    elif cmd == 'upd':
        c.send(SECURITY_UPD)
        c.wait(SECURITY_UPD)
    elif cmd == 'set':
        got = u32(c.ask(SECURITY_SET, bytes.fromhex(argv[5])))
        if got != int(argv[4]):
            fail('%s: SECURITY_SET answered %d' % (user, got))
    elif cmd == 'logon':
        account, password, wrong, tcp_port = argv[4], argv[5], argv[6], int(argv[7])
        check_rights(c, 0, tcp_port, user + ' before the logon')
        result, uid, held = struct.unpack('<III', c.ask(LOGON, logon_payload(account, wrong)))
        if result != 1 or uid != 0xFFFFFFFF:
            fail('wrong password: result %d uid %x' % (result, uid))
        result, uid, held = struct.unpack('<III', c.ask(LOGON, logon_payload(account, password)))
        if result != 0 or uid != pwd.getpwnam(account).pw_uid:
            fail('right password: result %d uid %d' % (result, uid))
        if held == 0:
            fail('the attempt after a failure was not held back')
        check_rights(c, 0x1C, tcp_port, user + ' logged on as ' + account)
        other = Conn(path)
        check_rights(other, 0, tcp_port, user + ' on another connection')
    elif cmd == 'updrefused':
        c.send(SECURITY_UPD)
        slot = c.send(GETSTATE, b'\0' * 5)
        while True:
            f, p = c.r.read()
            if f[0] == SECURITY_UPD:
                fail('%s: SECURITY_UPD was announced' % user)
            if f[0] == GETSTATE and f[6] == slot:
                break
    elif cmd == 'logonas':
        result, uid, held = struct.unpack('<III', c.ask(LOGON, logon_payload(argv[4], argv[5])))
        if result != int(argv[6]):
            fail('logon as %s: result %d, expected %s' % (argv[4], result, argv[6]))
    else:
        fail('unknown command ' + cmd)
    print('OK')


if __name__ == '__main__':
    main(sys.argv)

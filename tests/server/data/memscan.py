#!/usr/bin/env python3
"""Counts where a byte string occurs in the writable memory of a process (run as root).

Usage: memscan.py <pid> <text>
Prints the number of places ("0" when the text is nowhere in the process's data).
"""
import re
import sys


def main(pid, needle):
    count = 0
    with open('/proc/%d/maps' % pid) as maps, open('/proc/%d/mem' % pid, 'rb', 0) as mem:
        for line in maps:
            m = re.match(r'([0-9a-f]+)-([0-9a-f]+) (\S+)', line)
            start, end, perms = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
            if 'r' not in perms or 'w' not in perms:
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue
            count += data.count(needle)
    print(count)


if __name__ == '__main__':
    main(int(sys.argv[1]), sys.argv[2].encode())

#!/usr/bin/env python3
"""Checks that framed text exports of the part table are well-formed, reading them from the
frame rules alone (not from the program's code).

A table of R grid rows is 2R+1 lines, each starting with the prefix and ending with CR LF:
border lines and text lines alternate, starting and ending with a border line.
- Border line: per column a corner character, then the column's width plus one filled with
  hyphens (a horizontal line) or blanks. Corner: "+" where a horizontal line meets a vertical
  one or continues through, "|" where only a vertical line passes, else a blank.
- Text line: per cell a bar where a vertical line passes at its left (else a blank), then the
  text padded with blanks to the room of its columns; a final bar or blank closes the line.
All lines of one table have the same width. Vertical lines are continuous: a bar in a text line
stands on a corner ("+" or "|") of the border lines above and below it.

Usage: check_text_frames.py <prefix> <file>...   prints OK, or what is wrong, and exits 1.
"""
import sys


def check(path, prefix):
    errors = []
    data = open(path, 'rb').read()
    if not data.endswith(b'\r\n'):
        return ['does not end with CR LF']
    raw = data[:-2].split(b'\r\n')
    if any(b'\r' in l or b'\n' in l for l in raw):
        errors.append('a line break other than CR LF')
    lines = [l.decode('utf-8') for l in raw]
    if len(lines) < 3 or len(lines) % 2 == 0:
        return errors + ['%d lines: not border/text/.../border' % len(lines)]
    for i, l in enumerate(lines):
        if not l.startswith(prefix):
            errors.append('line %d lacks the prefix' % (i + 1))
    body = [l[len(prefix):] for l in lines]
    width = len(body[0])
    for i, l in enumerate(body):
        if len(l) != width:
            errors.append('line %d is %d wide, the table %d' % (i + 1, len(l), width))
    if errors:
        return errors
    borders, texts = body[0::2], body[1::2]

    # Column boundaries: every place where some border line has a corner character.
    bounds = sorted({p for b in borders for p, ch in enumerate(b) if ch in '+|'})
    if not bounds or bounds[0] != 0:
        errors.append('the table has no left edge at its first character')
    for n, b in enumerate(borders):
        ln = 2 * n + 1
        if set(b) - set('+|- '):
            errors.append('line %d: border with other characters %r' % (ln, sorted(set(b) - set('+|- '))))
            continue
        for p, ch in enumerate(b):
            if ch in '+|' and p not in bounds:
                errors.append('line %d: corner off the column grid at %d' % (ln, p))
            left = b[p - 1] if p > 0 else ' '
            right = b[p + 1] if p + 1 < len(b) else ' '
            above = texts[n - 1][p] if n > 0 else ' '
            below = texts[n][p] if n < len(texts) else ' '
            vertical = '|' in (above, below)
            if ch == '-':
                # A horizontal line runs from corner to corner: its ends lie on the grid.
                if left != '-' and p - 1 not in bounds:
                    errors.append('line %d: line starts off the grid at %d' % (ln, p))
                if right != '-' and p + 1 not in bounds and p + 1 != len(b):
                    errors.append('line %d: line ends off the grid at %d' % (ln, p))
            elif ch == '+':
                if '-' not in (left, right):
                    errors.append('line %d: "+" at %d without a horizontal line' % (ln, p))
                elif not vertical and not (left == '-' and right == '-'):
                    errors.append('line %d: "+" at %d ends a line that meets no vertical one' % (ln, p))
            elif ch == '|':
                if '-' in (left, right) and p in bounds:
                    if left == '-' or right == '-':
                        errors.append('line %d: "|" at %d where a horizontal line meets it' % (ln, p))
            elif ch == ' ' and p in bounds and (left == '-' and right == '-'):
                errors.append('line %d: horizontal line broken at %d' % (ln, p))
    for n, t in enumerate(texts):
        ln = 2 * n + 2
        for p, ch in enumerate(t):
            if ch != '|':
                continue
            if p not in bounds:
                errors.append('line %d: bar off the column grid at %d' % (ln, p))
            for m in (n, n + 1):
                if borders[m][p] not in '+|':
                    errors.append('line %d: bar at %d does not meet the border line %d' % (ln, p, 2 * m + 1))
        if t[0] not in '| ' or t[-1] not in '| ':
            errors.append('line %d: a cell edge is neither a bar nor a blank' % ln)
    return errors


def main():
    prefix = sys.argv[1]
    bad = False
    for path in sys.argv[2:]:
        errors = check(path, prefix)
        for e in errors[:20]:
            print('%s: %s' % (path, e))
        bad = bad or bool(errors)
    if bad:
        sys.exit(1)
    print('OK')


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Reads a report file as an outside reader would and prints what it found as JSON.

html: {"tags": [start tags in order], "texts": [text runs], "title": ..., "imgs": [src values]}
csv:  {"rows": [[fields], ...]}
text: {"lines": [...]}
Report files are UTF-16 with a byte-order mark; a file without one is an error.
"""
import csv
import html.parser
import io
import json
import sys


def load(path):
    raw = open(path, 'rb').read()
    if not raw.startswith(b'\xff\xfe'):
        sys.exit('no UTF-16LE byte-order mark')
    return raw[2:].decode('utf-16-le')


class Collect(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.texts, self.imgs, self.title, self._in_title = [], [], [], '', False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == 'img':
            self.imgs.append(dict(attrs).get('src', ''))
        self._in_title = tag == 'title'

    def handle_endtag(self, tag):
        self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        if data.strip():
            self.texts.append(data.strip())


def main():
    kind, path = sys.argv[1], sys.argv[2]
    text = load(path)
    if kind == 'html':
        p = Collect()
        p.feed(text)
        p.close()
        out = {'tags': p.tags, 'texts': p.texts, 'imgs': p.imgs, 'title': p.title}
    elif kind == 'csv':
        out = {'rows': [r for r in csv.reader(io.StringIO(text, newline=''))]}
    else:
        out = {'lines': text.split('\r\n')}
    json.dump(out, sys.stdout)


main()

#!/usr/bin/env python3
"""Every text a user reads comes from the string table.

Runs scripts/screenshots.sh with the pseudo language (every table text between U+27E6 and
U+27E7) and the text dump of each shot, then lists every shown text that carries no mark.
A text without letters (numbers, times, sizes) is fine; a text that is data (read from the
simulated controller, a sample file or the system) is fine when ALLOWED below names it with
its reason. Exit status 1 lists the unmarked texts per shot.

    check_pseudo_texts.py <source root> <build dir>
"""
import os
import re
import subprocess
import sys
import tempfile

OPEN, CLOSE = '\u27e6', '\u27e7'

# (regular expression matched against "<class> <object name>", why its texts are not from the
# table): widgets whose every text is data or Qt's own.
ALLOWED_WIDGETS = [
    (r'QComboBox combo1702', 'the accounts and groups of this computer in the rights editor'),
    (r'\S+ (lookInLabel|fileNameLabel|fileTypeLabel|qt_\w+)', "Qt's own file dialog, in the language by Qt's translation"),
    (r'QHeaderView (-|qt_\w+)?', "the file dialog's columns (Qt's own)"),
    (r'QAction (cmd_330\d\d|lang_\d+)', 'the language menus: each language names itself (its module, English built in)'),
]

# (regular expression matched against the whole text, why it is not from the table)
ALLOWED = [
    (r'K7Tool', 'the product name'),
    (r'(K7|K7x|K7p|D7ar|FERLO|Ferlo|Pro2|SIMATIC)', 'product and interface names'),
    (r'(COM\d+|localhost|[\w.-]+:\d+)', 'port and host names of the test set-up'),
    (r'(/|~/)\S*', 'a path of the test set-up'),
    (r'[\w.-]+\.(K7B|K7x|k7p|bin|ini|INI|txt|log|lng|png|PDF|pdf|csv|htm|html)', 'a file name of the test set-up'),
    (r'(MIG/MAG|TIG|MMA|CO2|Ar|He)([ /+\w%.-]*)', 'welding processes and gases as the controller names them'),
]

LETTER = re.compile(r'[^\W\d_]', re.UNICODE)


def unmarked(cls, obj, text):
    if OPEN in text or CLOSE in text:
        return False
    if any(re.fullmatch(rx, f'{cls} {obj}') for rx, _ in ALLOWED_WIDGETS):
        return False
    if not LETTER.search(text):
        return False
    return not any(re.fullmatch(rx, text.strip()) for rx, _ in ALLOWED)


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix='k7pseudo.') as tmp:
        texts = os.path.join(tmp, 'texts')
        env = dict(os.environ, K7_BUILD_DIR=build, K7_SHOT_PSEUDO='1', K7_SHOT_TEXTS=texts)
        run = subprocess.run(['bash', os.path.join(source, 'scripts/screenshots.sh'), os.path.join(tmp, 'png')],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout)
            print('screenshots.sh failed')
            return 1
        found = 0
        for name in sorted(os.listdir(texts)):
            with open(os.path.join(texts, name), encoding='utf-8') as f:
                lines = [l.split('\t', 2) for l in f.read().split('\n') if l]
            bad = [l for l in lines if len(l) == 3 and unmarked(*l)]
            for cls, obj, text in bad:
                print(f'{name[:-4]}: {cls} {obj or "-"}: {text}')
            found += len(bad)
        shots = len(os.listdir(texts))
        print(f'{found} unmarked texts in {shots} shots')
        return 1 if found or shots == 0 else 0


if __name__ == '__main__':
    sys.exit(main())

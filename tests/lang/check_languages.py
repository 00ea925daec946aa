#!/usr/bin/env python3
"""The nine language modules as built: their exports (nm -D), GETTOPICID and GETLANGNAMES
called through ctypes, and their text tables against the English table of resources/strings.

    check_languages.py <source dir> <folder of the built K7_*.lng>
"""
import ctypes
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE, MODULES = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

# library -> language name, help name, manual file, language code in the URLs
LIBRARIES = {
    'K7_IT': ('Italiano', 'Aiuto italiano', 'K7_IT.PDF', 'it'),
    'K7_TR': ('Türkçe', 'Türk yardımı', 'K7_TR.PDF', 'tr'),
    'K7_CZ': ('Cesky', 'Česká pomoc', 'K7_CZ.PDF', 'cz'),
    'K7_SE': ('Svenska', 'Svenskt bistånd', 'K7_SE.PDF', 'se'),
    'K7_PT': ('Português', 'Ajuda portuguesa', 'K7_PT.PDF', 'pt'),
    'K7_Pol': ('Polski', 'Polski pomoc', 'K7_POL.PDF', 'pl'),
    'K7_Ger': ('Deutsch', 'Deutsche Hilfe', 'K7_GER.PDF', 'de'),
    'K7_ES': ('Español', 'Ayuda española', 'K7_ES.PDF', 'es'),
    'K7_FR': ('Français', 'Aide française', 'K7_FR.PDF', 'fr'),
}
EXPORTS = {'GETLANGNAMES', 'GETHOMEPAGE', 'GETFEEDURL', 'SETLOCALE', 'GETTOPICID', 'Entry',
           'K7LNGVERSION', 'K7LNGSTRINGS'}

# Menus whose items carry accelerators: (where, ids of the items of one menu level).
MENUS = [
    ('tray menu', [64410, 64411, 64412, 64415, 64416, 64419, 64420, 64421, 64422, 64423, 64424,
                   64425, 64426]),
    ('log browser menu bar', [64918, 64919, 64920]),
    ('identical-name buttons', [64980, 64981, 64982]),
    ('port surveillance menu', [64100, 64101]),
    ('log options buttons', [64303, 64304, 64305, 64306]),
    ('log job options buttons', [64319, 64320, 64321, 64324]),
    ('measurement window menu bar', [64200, 64207, 64212]),
    ('measurement window file menu', [64201, 64202, 64206]),
    ('measurement window print menu', [64203, 64204, 64205]),
    ('measurement window view menu', [64208, 64209, 64210, 64211]),
    ('main menu bar', [65000, 65002, 65003, 65007, 65008]),
    ('file menu', [65010, 65011, 65012, 65013, 65014, 65015, 65016, 65017, 65018, 65001, 65024,
                   65025, 65026]),
    ('new menu', [65019, 65020, 65021, 65022, 65023]),
    ('edit menu', [65027, 65028, 65029, 65030, 65031, 65032, 65033, 65034]),
    ('configuration menu', [65004, 65005, 65006, 65040, 65041, 65042, 65043, 65044]),
    ('view menu', [65045, 65046, 65047, 65048]),
    ('help menu', [65049, 65050, 65051, 64600, 65052]),
    ('host context menu', [65067, 65068, 65010, 65011]),
    ('port context menu', [65071, 65012, 65013, 65066, 65067, 65033, 65030, 65016, 65060, 65061,
                           65063, 65064, 65062, 65069, 65070, 64100, 64101, 64102, 64103, 64104]),
    ('port kind menu', [65072, 65073, 65074, 65075, 65076, 65077]),
    ('controller and part context menu', [65033, 65032, 65034, 65030, 65016, 65018, 65065]),
    ('folder context menu', [65019, 65034, 65030, 65016, 65065]),
    ('list context menu', [65030, 65032, 65033, 65081]),
]

# Words that stay as they are in every language: product and maker names, processes, units,
# file types and abbreviations.
KEEP = set('''K7 K7Tool K7p K7x K7g D7ar Ferlo FERLO RoraZaze Zodudaz softWELD ZephyrArc Torvane
News Pro2 SIMATIC S5 S7 ZID CV STD SCD MIG MAG MAGm CO2 I-Puls U-Puls KF-Puls RPV-Z TIG-DC TIG-AC
TIG-Puls P2 P3 P4 P5 P6 P7 htm bmp BIN K7B cfh m min V ms A s mm Hz J l A/V V/100A !res!
*COM-RECORD COM UDP IP MAC LCD U0 res AC DC OK PLC'''.split())
# Words that are the same in the language itself (checked one by one, not a blanket pass).
SAME = {
    'Ger': 'Alarm Block Browser Extern Gas Info Master Motor Name Port Power Server Slave Standard Start Status Version normal',
    'FR': 'Options Angle Balance Configuration Correction Date Expert Info Message Mode Port Ports STOP Standard Version normal standard',
    'IT': 'File Test Browser Gas Info Master No OFF ON Password STOP Server Slave Standard standard',
    'ES': 'Balance Gas Info Material Motor No kBytes manual normal',
    'PT': 'Info Material Motor kBytes manual normal',
    'Pol': 'Alarm Info Port Program STOP Standard Start Test',
    'CZ': 'Alarm Balance Distributor Expert Info Motor Port Program STOP Server Standard Start Test',
    'SE': 'Block Diagram Diameter Expert Extern Gas Info Master Material Motor Port Process Program Server Standard Start Status Timer Version normal standard',
    'TR': 'Alarm Motor Port Prog Program normal',
}


def parse_table(text):
    table = {}
    for line in text.split('\n'):
        m = re.match(r'^(\d+)\t(.*)$', line)
        if not m:
            continue
        out, i, s = [], 0, m.group(2)
        while i < len(s):
            if s[i] == '\\' and i + 1 < len(s) and s[i + 1] in 'nt\\':
                out.append({'n': '\n', 't': '\t', '\\': '\\'}[s[i + 1]])
                i += 2
            else:
                out.append(s[i])
                i += 1
        table[int(m.group(1))] = ''.join(out)
    return table


CONVERSION = re.compile(r"%(?:%|(?:\d+\$)?[-+ #0']*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|L|q|j|z|t|I64|I32|I)?[a-zA-Z])")


def conversions(text):
    """The printf conversions in order, widths and flags dropped, '%%' left out."""
    return [re.sub(r'^%.*?([a-zA-Z])$', r'\1', c) for c in CONVERSION.findall(text) if c != '%%']


def accelerator(text):
    m = re.search(r'&([^&])', text.replace('&&', ''))
    return m.group(1).lower() if m else None


def english():
    table = {}
    for f in sorted(glob.glob(os.path.join(SOURCE, 'resources/strings/*.txt'))):
        with open(f, encoding='utf-8') as fh:
            table.update(parse_table(fh.read()))
    return table


def words(text):
    """The words of a text with its conversions, numbers and punctuation left out."""
    tokens = re.split(r'[\s,;:()<>\[\]"|?!]+', CONVERSION.sub(' ', text).replace('&', ''))
    # Single letters are symbols (G1P02, I, U), not words.
    return [t.rstrip('.') for t in tokens if len(re.findall('[A-Za-z]', t)) > 1]


def kept(word, same):
    return word in same or all(p in same or not re.search('[A-Za-z]', p) for p in re.split('[-/]', word))


def module_path(lib):
    return os.path.join(MODULES, lib + '.lng')


class Exports(unittest.TestCase):
    def test_nm_lists_the_exports_of_each_module(self):
        nm = shutil.which('nm')
        if not nm:
            self.skipTest('nm is not installed')
        for lib in LIBRARIES:
            out = subprocess.run([nm, '-D', '--defined-only', module_path(lib)], check=True,
                                 capture_output=True, text=True).stdout
            names = {line.split()[-1] for line in out.splitlines() if line.split()[-2:-1] == ['T']}
            self.assertEqual(names, EXPORTS, lib)

    def test_ctypes_calls(self):
        for lib, (name, help_name, manual, code) in LIBRARIES.items():
            dll = ctypes.CDLL(module_path(lib))
            dll.GETTOPICID.argtypes = [ctypes.c_char_p]
            dll.GETTOPICID.restype = ctypes.c_int
            if lib == 'K7_Ger':
                self.assertEqual(dll.GETTOPICID(b'3.2'), 26)
                self.assertEqual(dll.GETTOPICID(b'3.2 '), 0)
                rows = {'1': 5, '2': 8, '2.4.0.11': 12, '2.13.4': 22, '3': 25, '3.2.1.10.3': 28,
                        '4': 49, '5': 53, '5.8': 57, '6': 58, '7': 77, '8': 104}
            elif lib == 'K7_IT':
                rows = {'1': 5, '1.4': 6, '2': 7, '3': 9, '3.3.4.2': 17, '4': 20, '5': 24,
                        '5.1.1.8.4': 27, '6': 36, '7': 50, '8': 77}
            else:
                rows = {'1': 5, '3.1.1': None, '5.1.1.8.4': None}
            for section, page in rows.items():
                got = dll.GETTOPICID(section.encode())
                if page is None:
                    self.assertGreater(got, 0, (lib, section))
                else:
                    self.assertEqual(got, page, (lib, section))
            self.assertEqual(dll.GETTOPICID(b''), 0, lib)
            self.assertEqual(dll.GETTOPICID(b'9.9'), 0, lib)

            wide = ctypes.POINTER(ctypes.c_uint16)
            dll.GETLANGNAMES.argtypes = [ctypes.POINTER(wide)] * 3
            dll.GETLANGNAMES.restype = ctypes.c_int
            self.assertEqual(dll.GETLANGNAMES(None, None, None), 1, lib)

            def text(p):
                units = []
                while p[len(units)]:
                    units.append(p[len(units)])
                return bytes(b for u in units for b in u.to_bytes(2, 'little')).decode('utf-16-le')

            a, b, c = wide(), wide(), wide()
            self.assertEqual(dll.GETLANGNAMES(ctypes.byref(a), ctypes.byref(b), ctypes.byref(c)), 1)
            self.assertEqual((text(a), text(b), text(c)), (name, help_name, manual), lib)
            only = wide()
            self.assertEqual(dll.GETLANGNAMES(None, ctypes.byref(only), None), 1)
            self.assertEqual(text(only), help_name)

            for export, tail in (('GETHOMEPAGE', '/k7tool/index.html'), ('GETFEEDURL', '/k7tool/feed')):
                f = getattr(dll, export)
                f.restype = wide
                self.assertTrue(text(f()).endswith('/' + code + tail), (lib, text(f())))
            dll.Entry.argtypes = [ctypes.c_int] * 4
            self.assertNotEqual(dll.Entry(1, -1, 1, 0), -1, lib)
            self.assertEqual(dll.Entry(2, -1, 1, 0), -1, lib)
            self.assertEqual(dll.Entry(-1, 0, 0, 0), -1, lib)


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.english = english()
        cls.tables = {}
        for lib in LIBRARIES:
            dll = ctypes.CDLL(module_path(lib))
            dll.K7LNGSTRINGS.restype = ctypes.c_char_p
            cls.tables[lib] = parse_table(dll.K7LNGSTRINGS().decode('utf-8'))

    def test_every_text_is_there_with_the_conversions_of_the_english(self):
        for lib, table in self.tables.items():
            missing = sorted(i for i in self.english if not table.get(i, '').strip())
            self.assertEqual(missing, [], f'{lib}: texts missing or empty')
            extra = sorted(set(table) - set(self.english))
            self.assertEqual(extra, [], f'{lib}: ids the program does not have')
            wrong = [(i, self.english[i], table[i]) for i in sorted(self.english)
                     if conversions(self.english[i]) != conversions(table[i])]
            self.assertEqual(wrong, [], f'{lib}: conversions differ')
            lines = [(i, self.english[i].count('\n'), table[i].count('\n')) for i in (62020,)
                     if self.english[i].count('\n') != table[i].count('\n')]
            self.assertEqual(lines, [], f'{lib}: the result texts are one per line')

    def test_accelerators_are_unique_within_each_menu(self):
        for lib, table in self.tables.items():
            for where, ids in MENUS:
                ids = [i for i in ids if i in self.english]
                keys = [accelerator(table.get(i, "")) for i in ids]
                want = [accelerator(self.english[i]) is not None for i in ids]
                self.assertEqual([k is not None for k in keys], want, f'{lib} {where}: accelerators')
                used = [k for k in keys if k]
                self.assertEqual(len(used), len(set(used)), f'{lib} {where}: {keys}')

    def test_nothing_is_left_in_english(self):
        for lib, table in self.tables.items():
            same = KEEP | set(SAME[lib.replace('K7_', '')].split())
            left = []
            for i, en in self.english.items():
                if table.get(i) != en:
                    continue
                if any(not kept(w, same) for w in words(en)):
                    left.append((i, en))
            self.assertEqual(left, [], f'{lib}: still English')


if __name__ == '__main__':
    unittest.main(verbosity=2)

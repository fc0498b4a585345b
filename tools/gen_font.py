#!/usr/bin/env python3
"""Emit a C++ glyph table of 256 code-page-437 glyphs from console fonts.

usage: gen_font.py OUT.cpp SYMBOL HEIGHT SOURCE [SOURCE ...]

Each SOURCE is a gzip-compressed PSF (version 1 or 2) console font, 8 pixels
wide and HEIGHT rows high, given as PATH or PATH:CODEPAGE:
  - a font with a Unicode table is searched by character;
  - PATH:CODEPAGE names the code page of a font without one (e.g. cp865).
The lower half (0x00-0x7f) is the same in every DOS code page and is taken by
position from the first source (checked against its Unicode table if it has
one). Each upper-half character comes from the first source that has it, so a
font of a neighbouring code page can be completed from another font of the
same design. Any character that no source has is an error.
"""
import gzip
import struct
import sys

PSF1_MAGIC = b'\x36\x04'
PSF1_MODE512 = 0x01
PSF1_MODEHASTAB = 0x02
PSF1_MODESEQ = 0x04
PSF2_MAGIC = 0x864ab572
PSF2_HAS_UNICODE_TABLE = 0x01

# The graphic characters that code page 437 shows for bytes 0x00-0x1f and 0x7f.
CP437_LOW = [
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
    0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
]


def cp437_char(i):
    if i < 0x20:
        return CP437_LOW[i]
    if i == 0x7f:
        return 0x2302
    return ord(bytes([i]).decode('cp437'))


class Font:
    def __init__(self, path, codepage, height):
        self.path = path
        self.codepage = codepage
        data = gzip.open(path).read()
        if data[:2] == PSF1_MAGIC:
            mode, charsize = data[2], data[3]
            count = 512 if mode & PSF1_MODE512 else 256
            width, self.height = 8, charsize
            off = 4
            self.glyphs = [data[off + i * charsize:off + (i + 1) * charsize] for i in range(count)]
            off += count * charsize
            self.table = self._psf1_table(data, off, count) if mode & (PSF1_MODEHASTAB | PSF1_MODESEQ) else None
        else:
            if len(data) < 32:
                sys.exit(f'{path}: not a PSF font')
            magic, _version, hdrsize, flags, count, charsize, h, width = struct.unpack_from('<8I', data)
            if magic != PSF2_MAGIC:
                sys.exit(f'{path}: not a PSF font')
            self.height = h
            self.glyphs = [data[hdrsize + i * charsize:hdrsize + (i + 1) * charsize] for i in range(count)]
            off = hdrsize + count * charsize
            self.table = self._psf2_table(data, off, count) if flags & PSF2_HAS_UNICODE_TABLE else None
        if width != 8 or self.height != height or len(self.glyphs) < 256:
            sys.exit(f'{path}: {width}x{self.height} with {len(self.glyphs)} glyphs, want 8x{height} with 256')
        if any(len(g) != height for g in self.glyphs):
            sys.exit(f'{path}: truncated glyph data')
        if self.table is None and not codepage:
            sys.exit(f'{path}: no Unicode table: name its code page as PATH:CODEPAGE')

    @staticmethod
    def _psf1_table(data, off, count):
        table = []
        for _ in range(count):
            chars = set()
            seq = False
            while True:
                (u,) = struct.unpack_from('<H', data, off)
                off += 2
                if u == 0xffff:
                    break
                if u == 0xfffe:
                    seq = True      # what follows are combining sequences
                elif not seq:
                    chars.add(u)
            table.append(chars)
        return table

    @staticmethod
    def _psf2_table(data, off, count):
        table = []
        for _ in range(count):
            end = data.index(b'\xff', off)
            single = data[off:end].split(b'\xfe')[0]
            table.append({ord(c) for c in single.decode('utf-8')})
            off = end + 1
        return table

    def find(self, ch):
        """Index of the glyph that shows character ch, or None."""
        if self.table is not None:
            for i, chars in enumerate(self.table):
                if ch in chars:
                    return i
            return None
        for i in range(0x80, 0x100):
            if ord(bytes([i]).decode(self.codepage)) == ch:
                return i
        return None


def build(sources, height):
    first = sources[0]
    glyphs = []
    for i in range(0x80):
        if first.table is not None and i != 0 and cp437_char(i) not in first.table[i]:
            sys.exit(f'{first.path}: glyph {i:#04x} is not code page 437')
        glyphs.append((first.glyphs[i], first, i))
    for i in range(0x80, 0x100):
        ch = cp437_char(i)
        for f in sources:
            j = f.find(ch)
            if j is not None:
                glyphs.append((f.glyphs[j], f, j))
                break
        else:
            sys.exit(f'no source has U+{ch:04X} (code page 437 {i:#04x})')
    return glyphs


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    out, symbol, height = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sources = []
    for arg in sys.argv[4:]:
        path, _, codepage = arg.partition(':')
        sources.append(Font(path, codepage, height))
    glyphs = build(sources, height)
    lines = [
        f'// Generated by tools/gen_font.py from {", ".join(a.split("/")[-1] for a in sys.argv[4:])}.',
        '// Do not edit: 256 code-page-437 glyphs, one byte per row, bit 7 leftmost.',
        '#include <tovra/font.h>',
        '',
        f'extern "C" const unsigned char {symbol}[256 * {height}] = {{',
    ]
    for i, (g, f, j) in enumerate(glyphs):
        src = '' if f is sources[0] and i == j else f'  (from {f.path.split("/")[-1]} {j:#04x})'
        lines.append(f'    // {i:#04x}{src}')
        lines.append('    ' + ', '.join(f'0x{b:02x}' for b in g) + ',')
    lines.append('};')
    with open(out, 'w') as fh:
        fh.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Builds the kernel's symbol table from the linker's output.

Reads `nm -n` text of a linked image, keeps the text symbols of the core and
start-up text and writes an assembly source with the compressed table. The
image is linked again with it; the table's size depends only on the names, so
a second round with the new addresses lays out the same image.

    kallsyms.py [--nm NM] IMAGE OUT.S      table of IMAGE
    kallsyms.py --empty OUT.S              a table without symbols (first link)
    kallsyms.py --settle PREV.S IMAGE OUT.S  fails unless OUT.S is as large as PREV.S,
                                           the table IMAGE was linked with
"""
import argparse
import collections
import hashlib
import json
import subprocess
import sys

NAME_MAX = 127          # characters kept of a name (the lookup buffer holds 128)
TOKEN_MAX_LEN = 8       # longest piece of text a token may stand for
MARKER_STEP = 256
TEXT_TYPES = set("tTwW")


class Symbol:
    __slots__ = ("address", "type", "name")

    def __init__(self, address, type_, name):
        self.address = address
        self.type = type_
        self.name = name

    def text(self):
        return self.type + self.name[:NAME_MAX]


def parse_nm(lines):
    """Symbols of `nm` lines ("ADDRESS TYPE NAME"); undefined ones are dropped."""
    out = []
    for line in lines:
        parts = line.split()
        if len(parts) != 3:
            continue
        try:
            address = int(parts[0], 16)
        except ValueError:
            continue
        out.append(Symbol(address, parts[1], parts[2]))
    return out


def select_symbols(symbols):
    """Text symbols inside [_stext, _etext] or [_sinittext, _einittext],
    ordered by address; symbols of one address keep the linker's order."""
    bounds = {s.name: s.address for s in symbols}
    for needed in ("_stext", "_etext", "_sinittext", "_einittext"):
        if needed not in bounds:
            raise ValueError("image has no %s" % needed)
    ranges = ((bounds["_stext"], bounds["_etext"]), (bounds["_sinittext"], bounds["_einittext"]))
    kept = [s for s in symbols
            if s.type in TEXT_TYPES and any(lo <= s.address <= hi for lo, hi in ranges)]
    return sorted(kept, key=lambda s: s.address)   # stable


def choose_tokens(texts):
    """256 token strings: every character in use, then the pieces of text
    that save the most bytes, most valuable first."""
    chars = sorted({c for t in texts for c in t})
    if len(chars) > 256:
        raise ValueError("more than 256 distinct characters in names")
    counts = collections.Counter(
        t[i:j] for t in texts for i in range(len(t))
        for j in range(i + 2, min(len(t), i + TOKEN_MAX_LEN) + 1))
    scored = sorted(((len(p) - 1) * c, p) for p, c in counts.items() if c > 1)
    scored.sort(key=lambda sp: (-sp[0], sp[1]))
    tokens = list(chars)
    for _, piece in scored:
        if len(tokens) == 256:
            break
        tokens.append(piece)
    while len(tokens) < 256:
        tokens.append("")           # unused slots
    return tokens


def encode(text, token_of):
    """Greedy longest match of `text` against the tokens."""
    out = []
    i = 0
    while i < len(text):
        for j in range(min(len(text), i + TOKEN_MAX_LEN), i, -1):
            tok = token_of.get(text[i:j])
            if tok is not None:
                out.append(tok)
                i = j
                break
        else:
            raise ValueError("no token for %r" % text[i])
    return out


def expand(names, offset, tokens):
    """The text of the entry at `offset` and the next entry's offset (the
    kernel's expansion, for the tests)."""
    length = names[offset]
    text = "".join(tokens[b] for b in names[offset + 1:offset + 1 + length])
    return text, offset + 1 + length


def build_table(symbols, tokens=None):
    texts = [s.text() for s in symbols]
    if tokens is None:
        tokens = choose_tokens(texts)
    token_of = {t: i for i, t in enumerate(tokens) if t}
    names = bytearray()
    markers = []
    for i, t in enumerate(texts):
        if i % MARKER_STEP == 0:
            markers.append(len(names))
        enc = encode(t, token_of)
        assert len(enc) <= 255
        names.append(len(enc))
        names.extend(enc)
    token_table = bytearray()
    token_index = []
    for t in tokens:
        token_index.append(len(token_table))
        token_table.extend(t.encode("latin-1") + b"\0")
    return {
        "addresses": [s.address for s in symbols],
        "names": bytes(names),
        "markers": markers,
        "token_table": bytes(token_table),
        "token_index": token_index,
        "tokens": tokens,
    }


def _rows(directive, values, per_line, fmt):
    out = []
    for i in range(0, len(values), per_line):
        out.append("\t%s %s\n" % (directive, ",".join(fmt % v for v in values[i:i + per_line])))
    return "".join(out)


def emit_assembly(table):
    def label(name, align):
        return "\t.balign %d\n\t.globl %s\n\t.type %s, @object\n%s:\n" % (align, name, name, name)

    size = (4 + 4 * len(table["addresses"]) + 4 * len(table["markers"]) + 2 * 256
            + len(table["names"]) + len(table["token_table"]))
    parts = ["# Generated by tools/kallsyms.py: the kernel's symbol table.\n",
             "# size %d\n" % size,
             "\t.section .rodata.kallsyms,\"a\"\n"]
    parts.append(label("kallsyms_num_syms", 4))
    parts.append("\t.long %d\n" % len(table["addresses"]))
    parts.append(label("kallsyms_addresses", 4))
    parts.append(_rows(".long", table["addresses"], 8, "0x%08x"))
    parts.append(label("kallsyms_markers", 4))
    parts.append(_rows(".long", table["markers"], 8, "%d"))
    parts.append(label("kallsyms_token_index", 2))
    parts.append(_rows(".short", table["token_index"], 16, "%d"))
    parts.append(label("kallsyms_names", 1))
    parts.append(_rows(".byte", list(table["names"]), 32, "%d"))
    parts.append(label("kallsyms_token_table", 1))
    parts.append(_rows(".byte", list(table["token_table"]), 32, "%d"))
    return "".join(parts)


def table_size_line(source):
    return source.split("\n")[1]


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--empty", action="store_true")
    ap.add_argument("--settle", metavar="PREV.S", help="the table IMAGE was linked with")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args(argv)
    if args.empty:
        symbols = []
        out = args.paths[0]
    else:
        image, out = args.paths
        text = subprocess.run([args.nm, "-n", image], check=True, capture_output=True,
                              text=True).stdout
        symbols = select_symbols(parse_nm(text.splitlines()))
    # The settling round has the previous round's names: its tokens are the
    # same, and choosing them is most of the work.
    names_key = hashlib.sha256("\n".join(s.text() for s in symbols).encode()).hexdigest()
    tokens = None
    if args.settle:
        try:
            with open(args.settle + ".tokens") as f:
                saved = json.load(f)
            if saved.get("names") == names_key:
                tokens = saved["tokens"]
        except (OSError, ValueError, KeyError):
            pass
    table = build_table(symbols, tokens)
    source = emit_assembly(table)
    with open(out + ".tokens", "w") as f:
        json.dump({"names": names_key, "tokens": table["tokens"]}, f)
    if args.settle:
        # IMAGE was linked with the table of PREV. Same sizes: linking this
        # table lays out the same image, so its addresses are final.
        with open(args.settle) as f:
            if table_size_line(f.read()) != table_size_line(source):
                print("kallsyms: the table of %s changed size; link once more" % image,
                      file=sys.stderr)
                return 1
    with open(out, "w") as f:
        f.write(source)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Builds Marvessa policy blobs, with their matching automata, from a short
text description. Written from the blob and table formats alone.

Description (one item a line, '#' starts a comment):
    version N                  header version of the next profile (default 5)
    namespace NAME             namespace named in the next profile's header
    profile NAME [hat] [mode=enforce|complain|kill|unconfined] [audit]
            [attach=TEXT] [path_flags=N]
      path PATTERN OWNER [OTHER] [x=N] [ox=N]
      link PATTERN TARGET PERMS        pair rule: 'k' in PERMS asks for the subset test
      change PATTERN                   profiles that change_profile may move to
      onexec PATTERN                   the same for the next exec; after an exec
                                       rule's name and '\\0', the onexec targets
                                       that exec may take
      xtable ENTRY                     transition target (":ns:profile" for another namespace)
      rlimit RES VALUE
      caps N                           low word of the allowed capabilities
      capquiet N                       low word of those denied without a record
    end
PATTERN: literal bytes, '*' (anything but '/'), '**' (anything), '\\0' a NUL.
Permission letters: x w r a l k m (exec write read append link lock mmap).
x=N / ox=N: the 14-bit exec transition field for the owner / other set.

Run: marvessa_blob.py DESCRIPTION OUTPUT, or --selftest-dir DIR to write the
blobs the host tests read.
"""
import struct
import sys

MZ_U8, MZ_U16, MZ_U32, MZ_U64, MZ_NAME, MZ_STRING, MZ_BLOB, MZ_STRUCT, \
    MZ_STRUCTEND, MZ_LIST, MZ_LISTEND, MZ_ARRAY, MZ_ARRAYEND = range(13)

MAGIC = 0x1B5E783D
PERM_BITS = {'x': 0x1, 'w': 0x2, 'r': 0x4, 'a': 0x8, 'l': 0x10, 'k': 0x20, 'm': 0x40}
MODES = {'enforce': 0, 'complain': 1, 'kill': 2, 'unconfined': 3}


def perms(text):
    v = 0
    for c in text:
        if c == '-':
            continue
        v |= PERM_BITS[c]
    return v


# ---- automata -------------------------------------------------------------

def parse_pattern(pat):
    """A list of items: ('lit', byte), ('star',), ('dstar',)."""
    items = []
    i = 0
    b = pat.encode() if isinstance(pat, str) else pat
    while i < len(b):
        c = b[i]
        if b[i:i + 2] == b'\\0':
            items.append(('lit', 0))
            i += 2
        elif b[i:i + 2] == b'**':
            items.append(('dstar',))
            i += 2
        elif c == ord('*'):
            items.append(('star',))
            i += 1
        else:
            items.append(('lit', c))
            i += 1
    return items


def pattern_step(items, pos, c):
    """Positions reachable after byte c from position pos (closure applied)."""
    out = set()
    if pos >= len(items):
        return out
    it = items[pos]
    if it[0] == 'lit':
        if it[1] == c:
            out.add(pos + 1)
    elif it[0] == 'star':
        if c != ord('/') and c != 0:
            out.add(pos)
    else:
        if c != 0:
            out.add(pos)
    return out


def closure(items, positions):
    res = set(positions)
    stack = list(positions)
    while stack:
        p = stack.pop()
        if p < len(items) and items[p][0] in ('star', 'dstar') and p + 1 not in res:
            res.add(p + 1)
            stack.append(p + 1)
    return frozenset(res)


def build_dfa(rules):
    """rules: list of (pattern, accept, accept2). Returns (accept[], accept2[],
    transitions[state][byte]) with state 0 dead and 1 the start."""
    parsed = [parse_pattern(p) for p, _, _ in rules]
    start = tuple(closure(items, {0}) for items in parsed)
    states = {None: 0, start: 1}
    order = [None, start]
    trans = [[0] * 256, None]
    acc = [0, 0]
    acc2 = [0, 0]
    i = 1
    while i < len(order):
        st = order[i]
        a = a2 = 0
        for r, (items, pos) in enumerate(zip(parsed, st)):
            if len(items) in pos:
                a |= rules[r][1]
                a2 |= rules[r][2]
        acc[i] = a
        acc2[i] = a2
        row = [0] * 256
        for c in range(256):
            nxt = []
            any_live = False
            for items, pos in zip(parsed, st):
                s = set()
                for p in pos:
                    s |= pattern_step(items, p, c)
                cl = closure(items, s)
                if cl:
                    any_live = True
                nxt.append(cl)
            if not any_live:
                continue
            key = tuple(nxt)
            if key not in states:
                states[key] = len(order)
                order.append(key)
                trans.append(None)
                acc.append(0)
                acc2.append(0)
            row[c] = states[key]
        trans[i] = row
        i += 1
    return acc, acc2, trans


def table(tid, esize, values):
    fmt = {1: 'B', 2: 'H', 4: 'I'}[esize]
    body = struct.pack('>HHII', tid, esize, 0, len(values))
    body += struct.pack('>%d%s' % (len(values), fmt), *values)
    body += b'\0' * ((-len(body)) % 8)
    return body


def pack_dfa(acc, acc2, trans, total=None, extra_tables=b''):
    """The big-endian table set. Rows are laid out whole (one slot per
    equivalence class), which the bounds check of 255 past a base needs."""
    # Equivalence classes: bytes with identical columns share one.
    cols = {}
    ec = []
    for c in range(256):
        col = tuple(row[c] for row in trans)
        if col not in cols:
            cols[col] = len(cols)
        ec.append(cols[col])
    ncls = len(cols)
    nstates = len(trans)
    base, nxt, chk = [], [], []
    for s, row in enumerate(trans):
        base.append(s * ncls)
        slots = [0] * ncls
        for c in range(256):
            slots[ec[c]] = row[c]
        nxt.extend(slots)
        chk.extend([s] * ncls)
    nxt.extend([0] * 256)
    chk.extend([0] * 256)
    tables = table(1, 4, acc) + table(2, 4, base) + table(3, 2, chk) + \
        table(4, 2, [0] * nstates) + table(5, 1, ec) + table(7, 4, acc2) + \
        table(8, 2, nxt) + extra_tables
    hsize = 16 + 8
    header = struct.pack('>III', MAGIC, hsize, 0) + struct.pack('>H', 0) + b'tovra\0\0\0\0\0'
    blob = header[:hsize] + tables
    size = len(blob) if total is None else total
    return blob[:8] + struct.pack('>I', size) + blob[12:]


def file_accept(owner, other, oxi=0, xxi=0, onexec=False, change=False):
    a = (owner & 0x7f) | (oxi & 0x3f80) | ((other & 0x7f) << 14) | ((xxi & 0x3f80) << 14)
    if onexec:
        a |= 1 << 30
    if change:
        a |= 1 << 31
    return a


# ---- element stream -------------------------------------------------------

class Stream:
    def __init__(self):
        self.b = bytearray()

    def name(self, n):
        if n is not None:
            raw = n.encode() + b'\0'
            self.b += struct.pack('<BH', MZ_NAME, len(raw)) + raw

    def u32(self, v, n=None):
        self.name(n)
        self.b += struct.pack('<BI', MZ_U32, v & 0xffffffff)

    def u64(self, v, n=None):
        self.name(n)
        self.b += struct.pack('<BQ', MZ_U64, v)

    def string(self, s, n=None):
        self.name(n)
        raw = (s.encode() if isinstance(s, str) else s) + b'\0'
        self.b += struct.pack('<BH', MZ_STRING, len(raw)) + raw

    def blob(self, data, n=None):
        self.name(n)
        self.b += struct.pack('<BI', MZ_BLOB, len(data)) + data

    def struct_(self, n=None):
        self.name(n)
        self.b.append(MZ_STRUCT)

    def end(self):
        self.b.append(MZ_STRUCTEND)

    def array(self, count, n=None):
        self.name(n)
        self.b += struct.pack('<BH', MZ_ARRAY, count)

    def array_end(self):
        self.b.append(MZ_ARRAYEND)


class Profile:
    def __init__(self, name):
        self.name = name
        self.hat = False
        self.mode = 0
        self.audit = 0
        self.attach = None
        self.rename = None
        self.path_flags = None
        self.rules = []     # (pattern, accept, accept2)
        self.xtable = []
        self.rlimits = {}
        self.caps = 0
        self.capquiet = 0
        self.version = 5
        self.namespace = None
        self.dfa_override = None
        self.xmatch = None
        self.xmatch_dfa = None


def emit(profiles):
    s = Stream()
    for p in profiles:
        if p.version is not None:
            s.u32(p.version, 'version')
        if p.namespace:
            s.string(p.namespace, 'namespace')
        s.struct_('profile')
        s.string(p.name)
        if p.rename:
            s.string(p.rename, 'rename')
        if p.attach:
            s.string(p.attach, 'attach')
        if p.xmatch_dfa is not None:
            s.blob(p.xmatch_dfa, 'aadfa')
            s.u32(1)
        elif p.xmatch:
            acc, acc2, tr = build_dfa([(p.xmatch, file_accept(1, 0), 0)])
            s.blob(b'\0' * 0 + pack_dfa(acc, acc2, tr), 'aadfa')
            s.u32(len(p.xmatch.split('*')[0]))
        s.struct_('flags')
        s.u32(1 if p.hat else 0)
        s.u32(p.mode)
        s.u32(p.audit)
        s.end()
        if p.path_flags is not None:
            s.u32(p.path_flags, 'path_flags')
        for w in (p.caps, 0, p.capquiet, 0):
            s.u32(w)
        if p.rlimits:
            s.struct_('rlimits')
            mask = 0
            for r in p.rlimits:
                mask |= 1 << r
            s.u32(mask)
            n = max(p.rlimits) + 1
            s.array(n)
            for i in range(n):
                s.u64(p.rlimits.get(i, 0))
            s.array_end()
            s.end()
        if p.dfa_override is not None:
            s.blob(p.dfa_override, 'aadfa')
        elif p.rules:
            acc, acc2, tr = build_dfa(p.rules)
            # A blob's automaton starts at its length mod 8: pad in front.
            s.blob(b'\0' * 3 + pack_dfa(acc, acc2, tr), 'aadfa')
        if p.xtable:
            s.struct_('xtable')
            s.array(len(p.xtable))
            for e in p.xtable:
                s.string(e)
            s.array_end()
            s.end()
        s.end()
    return bytes(s.b)


def parse(text):
    profiles = []
    cur = None
    version = 5
    namespace = None
    for line in text.splitlines():
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        w = line.split()
        if w[0] == 'version':
            version = int(w[1], 0)
        elif w[0] == 'namespace':
            namespace = w[1]
        elif w[0] == 'profile':
            cur = Profile(w[1])
            cur.version = version
            cur.namespace = namespace
            namespace = None
            for opt in w[2:]:
                if opt == 'hat':
                    cur.hat = True
                elif opt == 'audit':
                    cur.audit = 1
                elif opt.startswith('mode='):
                    cur.mode = MODES[opt[5:]]
                elif opt.startswith('attach='):
                    cur.attach = opt[7:]
                elif opt.startswith('xmatch='):
                    cur.xmatch = opt[7:]
                elif opt.startswith('rename='):
                    cur.rename = opt[7:]
                elif opt.startswith('path_flags='):
                    cur.path_flags = int(opt[11:], 0)
                else:
                    raise SystemExit('unknown profile option ' + opt)
            profiles.append(cur)
        elif w[0] == 'path':
            owner = perms(w[2])
            other = perms(w[3]) if len(w) > 3 and '=' not in w[3] else 0
            oxi = xxi = 0
            for opt in w[3:]:
                if opt.startswith('x='):
                    oxi = int(opt[2:], 0)
                elif opt.startswith('ox='):
                    xxi = int(opt[3:], 0)
            cur.rules.append((w[1], file_accept(owner, other, oxi, xxi), 0))
        elif w[0] == 'link':
            p = perms(w[3])
            cur.rules.append((w[1] + '\\0' + w[2], file_accept(p, p), 0))
        elif w[0] == 'change':
            cur.rules.append((w[1], file_accept(0, 0, change=True), 0))
        elif w[0] == 'onexec':
            cur.rules.append((w[1], file_accept(0, 0, onexec=True), 0))
        elif w[0] == 'xtable':
            cur.xtable.append(line.split(None, 1)[1])
        elif w[0] == 'rlimit':
            cur.rlimits[int(w[1])] = int(w[2], 0)
        elif w[0] == 'caps':
            cur.caps = int(w[1], 0)
        elif w[0] == 'capquiet':
            cur.capquiet = int(w[1], 0)
        elif w[0] == 'end':
            cur = None
        else:
            raise SystemExit('unknown line: ' + line)
    return profiles


def build(text):
    return emit(parse(text))


# ---- the host tests' blobs -------------------------------------------------

SELFTEST = {
    'basic': """
profile /bin/a mode=enforce
  path /etc/passwd r
  path /tmp/* rw r
  path /tmp/**/deep rwl
  path /usr/bin/* rx x=0x100
end
""",
    'two_ns': """
namespace ns1
profile one
  path /a r
end
profile two
  path /b w
end
""",
    'hat': """
profile p
  path /x r
end
profile p//h hat mode=complain
  path /y w
end
""",
    'xtable4': """
profile px
  path /bin/t x x=0x1c00
  xtable t0
  xtable t1
  xtable t2
  xtable t3
end
""",
    'rlim16': """
profile r
  rlimit 15 100
end
""",
    # Every kind of copied string: rename, attach and transition targets.
    'renamed': """
profile /bin/new rename=/bin/old attach=/bin/new*
  path /bin/t x x=0x1c00
  xtable t0
  xtable t1
  xtable :ns\0t2
  xtable t3
end
""",
}


def selftest_dir(out):
    import os
    os.makedirs(out, exist_ok=True)
    for name, text in SELFTEST.items():
        with open(os.path.join(out, name + '.bin'), 'wb') as f:
            f.write(build(text))
    # Faulty blobs the text cannot describe.
    bad = {}
    p = parse(SELFTEST['xtable4'])
    p[0].rules = [('/bin/t', file_accept(1, 0, 0x2000), 0)]   # index 4 of 4
    bad['xtable_index4'] = emit(p)
    p[0].rules = [('/bin/t', file_accept(1, 0, 0x1c00), 0)]   # index 3 of 4
    bad['xtable_index3'] = emit(p)
    p = parse(SELFTEST['xtable4'])
    p[0].xtable.append('t4' + '\0' * 0)
    p[0].xtable += ['t%d' % i for i in range(5, 13)]           # 13 entries
    bad['xtable13'] = emit(p)
    p = parse(SELFTEST['xtable4'])
    p[0].xtable[0] = ':ns\0a\0b'
    bad['xtable_two_nuls'] = emit(p)
    p[0].xtable[0] = ':ns\0a\0'                               # a second NUL before the end
    bad['xtable_nul_before_end'] = emit(p)
    p[0].xtable[0] = ' t0'
    bad['xtable_blank'] = emit(p)
    p[0].xtable[0] = ':ns\0prof'
    bad['xtable_ns_ok'] = emit(p)
    p = parse(SELFTEST['rlim16'])
    p[0].rlimits[16] = 1
    bad['rlim17'] = emit(p)
    p = parse(SELFTEST['two_ns'])
    p[0].version = None
    bad['no_version'] = emit(p)
    p = parse(SELFTEST['two_ns'])
    p[1].version = None
    bad['second_no_version'] = emit(p)
    p = parse(SELFTEST['two_ns'])
    p[0].version = 4
    p[1].version = None
    bad['second_no_version_v4'] = emit(p)
    p = parse(SELFTEST['two_ns'])
    p[1].rules = []
    p[1].dfa_override = b'\0' * 3 + b'garbage!'
    bad['second_malformed'] = emit(p)
    p = parse(SELFTEST['basic'])
    p[0].xmatch = '/bin/a*'
    bad['xmatch'] = emit(p)
    # An attachment automaton of the dead state alone: matching starts at 1.
    p[0].xmatch_dfa = pack_dfa([0], [0], [[0] * 256])
    bad['xmatch_one_state'] = emit(p)
    # Automata with faults of their own.
    acc, acc2, tr = build_dfa([('/a', file_accept(4, 4), 0)])
    good = pack_dfa(acc, acc2, tr)
    dfas = {
        'dfa_good': good,
        'dfa_total_short': pack_dfa(acc, acc2, tr, total=len(good) - 8),
        'dfa_total_long': pack_dfa(acc, acc2, tr, total=len(good) + 8),
        'dfa_trailing4': good[:8] + struct.pack('>I', len(good) + 4) + good[12:] + b'\0' * 4,
        'dfa_meta': pack_dfa(acc, acc2, tr, total=None, extra_tables=table(6, 1, [0])),
        'dfa_two_base': pack_dfa(acc, acc2, tr, extra_tables=table(2, 4, [0] * len(tr))),
        # 12 + N x 4 wraps to 12 + 0 in 32 bits.
        'dfa_count_wrap': pack_dfa(acc, acc2, tr, extra_tables=struct.pack('>HHII', 6, 4, 0, 0x40000000)),
    }
    # Equivalence table of 255 entries, a default past the states, a next
    # entry past the states.
    def mutate_table(blob, tid, fn):
        pos = struct.unpack('>I', blob[4:8])[0]
        out = bytearray(blob[:pos])
        while pos < len(blob):
            t, es, hi, n = struct.unpack('>HHII', blob[pos:pos + 12])
            fmt = {1: 'B', 2: 'H', 4: 'I'}[es]
            vals = list(struct.unpack('>%d%s' % (n, fmt), blob[pos + 12:pos + 12 + n * es]))
            span = (12 + n * es + 7) & ~7
            if t == tid:
                vals = fn(vals)
            out += table(t, es, vals)
            pos += span
        return bytes(out[:8] + struct.pack('>I', len(out)) + out[12:])
    dfas['dfa_ec255'] = mutate_table(good, 5, lambda v: v[:255])
    dfas['dfa_def_oob'] = mutate_table(good, 4, lambda v: [len(v)] + v[1:])
    dfas['dfa_next_oob'] = mutate_table(good, 8, lambda v: [len(tr)] + v[1:])
    dfas['dfa_base_oob'] = mutate_table(good, 2, lambda v: v[:-1] + [len(tr) * 100])
    for name, data in list(bad.items()) + list(dfas.items()):
        with open(os.path.join(out, name + '.bin'), 'wb') as f:
            f.write(data)
    with open(os.path.join(out, 'stamp'), 'w') as f:
        f.write('ok\n')


KTEST = {
    'enforce': """
profile kt_enf
  path /mzkt_ro r
  path /mzkt_rw rw
  path /mzkt_ln l
  link /mzkt_ln /mzkt_rw l
  path /mzkt_sub rwl
  link /mzkt_sub /mzkt_ro lk
  change kt_cmp
end
""",
    'enforce_v2': """
profile kt_enf
  path /mzkt_ro rw
  path /mzkt_rw rw
end
""",
    'internal': """
profile kt_int
  path /mzkt_internal r
end
profile kt_chroot path_flags=0x18
  path /mzkt_chr r
end
""",
    'rename_src': """
profile kt_rsrc
end
profile kt_rsrc//h hat
end
""",
    'rename_new': """
profile kt_rnew rename=kt_rsrc
end
""",
    # One profile named twice in one load, then taken both by name and by
    # a rename, then renamed onto itself.
    'dup_one': """
profile kt_dup
end
""",
    'dup_twice': """
profile kt_dup
end
profile kt_dup
end
""",
    'dup_by_rename': """
profile kt_dup
end
profile kt_dup2 rename=kt_dup
end
""",
    'dup_self_rename': """
profile kt_dup rename=kt_dup
end
""",
    # A hat before its parent in one load.
    'child_first': """
profile kt_cf//h hat
end
profile kt_cf
end
""",
    # A profile and its hat, then a child of a learned (null) profile,
    # which has no directory to hold the child's: the load fails late.
    'dir_leak': """
profile kt_lk
end
profile kt_lk//c hat
end
profile kt_np//null-ffff//x
end
""",
    'np': """
profile kt_np
end
""",
    'complain': """
profile kt_cmp mode=complain
  path /mzkt_ro r
end
""",
    'ns': """
namespace ktns
profile kt_in_ns
  path /mzkt_rw r
end
""",
    'orphan': """
profile kt_orphan//h hat
end
""",
    'family': """
profile kt_fam
end
profile kt_fam//h hat
end
""",
    # The family's new version: another hat, none named h.
    'family_v2': """
profile kt_fam
end
profile kt_fam//h2 hat
end
""",
    # Exec transitions: x=0x200 inherits, 0x1000 + 0x400 * i is table
    # entry i, 0x800 the best attachment by name; 0x100 leaves the
    # environment alone, 0x80 falls back to unconfined.
    'exec': """
profile kt_exec
  path /mzkt_ix x x=0x200
  path /mzkt_px x x=0x1000
  path /mzkt_pxu x x=0x1100
  path /mzkt_pmiss x x=0x1400
  path /mzkt_pix x x=0x1600
  path /mzkt_pux x x=0x1480
  path /mzkt_byname x x=0x800
  path /mzkt_noexec r
  path /mzkt_onx x x=0x200
  path /bin/tessik x x=0x1000
  onexec /mzkt_onx
  onexec /mzkt_onx\\0kt_target
  onexec kt_target
  onexec /mzkt_byname
  xtable kt_target
  xtable kt_missing
end
profile kt_target
  path /mzkt_ro r
  path /bin/tessik rm
  path /dev/** rw
end
profile /mzkt_byname
  path /mzkt_ro r
end
""",
    # Capabilities chown (0) and sys_ptrace (19); kill (5) denied quietly;
    # at most 64 open files.
    'task': """
profile kt_task
  path /mzkt_ro r
  path /mzkt_rw rw
  caps 0x80001
  capquiet 0x20
  rlimit 7 64
end
profile kt_bare
  path /mzkt_ro r
end
""",
    # The benchmark's profile: its second rule matches the benchmark's file.
    'bench': """
profile kt_bench
  path /tmp/** r
  path /marvessa-* r
end
""",
}


def ktest_header(out):
    lines = ['// Generated by tools/marvessa_blob.py: the in-kernel suite\'s blobs.', '#pragma once']
    for name, text in KTEST.items():
        data = build(text)
        lines.append('static const unsigned char mz_kt_%s[] = {' % name)
        for i in range(0, len(data), 16):
            lines.append('    ' + ', '.join('0x%02x' % b for b in data[i:i + 16]) + ',')
        lines.append('};')
    with open(out, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main(argv):
    if len(argv) == 3 and argv[1] == '--selftest-dir':
        selftest_dir(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == '--ktest-header':
        ktest_header(argv[2])
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        data = build(f.read())
    with open(argv[2], 'wb') as f:
        f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

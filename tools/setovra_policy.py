#!/usr/bin/env python3
"""Builds binary policies for the type-enforcement module from a short text.

One statement a line; '#' starts a comment. Statements (names are words,
lists are comma-separated without spaces):

  version N                 image version, 15..29 (default 29)
  mls                       multi-level security on
  unknown allow|deny|reject handling of classes and permissions the policy lacks
  policycap NAME            network_peer_controls, open_perms, brenic1, always_check_network
  common NAME PERMS
  class NAME [inherits COMMON] [PERMS]
  defaults CLASS U R T RANGE   the class's default user, role, type and range numbers
  sensitivity NAME [alias ALIAS]   in dominance order, lowest first
  category NAME [alias ALIAS]
  level SENS [CATS]         categories allowed with a sensitivity (c0.c5 spans)
  attribute NAME
  type NAME [alias ALIASES] [attrs ATTRS]
  typebounds PARENT CHILD
  permissive TYPE
  role NAME types TYPES     (attributes expand to their types)
  roleattr ROLE dominates ROLES
  rolebounds PARENT CHILD
  user NAME roles ROLES [level LEVEL range RANGE]
  userbounds PARENT CHILD
  bool NAME true|false
  allow|auditallow|dontaudit SRC TGT CLASS PERMS
  type_transition|type_member|type_change SRC TGT CLASS NEW ["NAME"]  (the name may hold blanks)
  role_transition ROLE TYPE CLASS NEWROLE
  role_allow ROLE NEWROLE
  range_transition SRC TGT CLASS RANGE
  if EXPR... / else / end   postfix over booleans: not or and xor eq neq
  constrain CLASS PERMS EXPR...      postfix: not and or,
  validatetrans CLASS EXPR...        attr:OP:WHAT (WHAT user role type l1l2 l1h2
                                     h1l2 h1h2 l1h1 l2h2; OP eq neq dom domby incomp),
                                     names:OP:s|t|x:user|role|type:NAMES,
                                     raw:TYPE:ATTR:OP
  sid NAME CONTEXT
  fs_use BEHAVIOUR FSTYPE CONTEXT    behaviour number 1..7
  genfscon FSTYPE PATH CONTEXT [CLASS]
  portcon PROTO PORT|LOW-HIGH CONTEXT  (tcp 6, udp 17, or a number)
  netifcon NAME CONTEXT CONTEXT
  nodecon ADDR MASK CONTEXT      IPv4 dotted or IPv6
  fscon NAME CONTEXT CONTEXT

  corrupt TAG VALUE          the field TAG (see Policy.f) is written as VALUE,
                             for the loader's tests of malformed images

A context is user:role:type, with MLS followed by :range. The image
layout is this tree's policy format; nothing else is read or written.
"""
import ipaddress
import struct
import sys

INITIAL_SIDS = ["null", "kernel", "security", "unlabeled", "fs", "file", "file_labels", "init",
                "any_socket", "port", "netif", "netmsg", "node", "igmp_packet", "icmp_socket",
                "tcp_socket", "sysctl_modprobe", "sysctl", "sysctl_fs", "sysctl_kernel", "sysctl_net",
                "sysctl_net_unix", "sysctl_vm", "sysctl_dev", "kmod", "policy", "scmp_packet", "devnull"]
POLICYCAPS = ["network_peer_controls", "open_perms", "brenic1", "always_check_network"]
COMPAT = {15: (5, 6), 16: (6, 6)}
for _v in range(17, 19):
    COMPAT[_v] = (6, 7)
for _v in range(19, 30):
    COMPAT[_v] = (8, 7)
COND_OPS = {"not": 2, "or": 3, "and": 4, "xor": 5, "eq": 6, "neq": 7}
CEXPR_OPS = {"eq": 1, "neq": 2, "dom": 3, "domby": 4, "incomp": 5}
CEXPR_ATTRS = {"user": 1, "role": 2, "type": 4, "l1l2": 32, "l1h2": 64, "h1l2": 128,
               "h1h2": 256, "l1h1": 512, "l2h2": 1024}
KINDS = {"allow": 1, "auditallow": 2, "dontaudit": 4,
         "type_transition": 0x10, "type_member": 0x20, "type_change": 0x40}


class PolicyError(Exception):
    pass


def u32(*v):
    return struct.pack("<%dI" % len(v), *[x & 0xffffffff for x in v])


def ebitmap(bits):
    bits = sorted(set(bits))
    if not bits:
        return u32(64, 0, 0)
    windows = {}
    for b in bits:
        windows[b - b % 64] = windows.get(b - b % 64, 0) | (1 << (b % 64))
    high = bits[-1] + 1
    high = (high + 63) // 64 * 64
    out = u32(64, high, len(windows))
    for start in sorted(windows):
        out += u32(start) + struct.pack("<Q", windows[start])
    return out


def name_bytes(s):
    return s.encode()


class Policy:
    def __init__(self):
        self.version = 29
        self.mls = False
        self.unknown = "deny"
        self.caps = set()
        self.commons = {}          # name -> [perms]
        self.classes = {}          # name -> dict
        self.sens = []             # [name]
        self.sens_alias = {}       # alias -> name
        self.level_cats = {}       # sens -> set(cat values)
        self.cats = []
        self.cat_alias = {}
        self.types = []            # [name] (attributes too), value = index + 1
        self.is_attr = set()
        self.type_alias = {}       # alias -> name
        self.type_attrs = {}       # type -> [attrs]
        self.type_bounds = {}
        self.permissive = set()
        self.roles = ["object_r"]
        self.role_types = {"object_r": set()}
        self.role_dom = {"object_r": set()}
        self.role_bounds = {}
        self.users = []
        self.user_roles = {}
        self.user_mls = {}
        self.user_bounds = {}
        self.bools = []
        self.bool_state = {}
        self.rules = {}            # (s, t, c, kind) -> datum, unconditional
        self.conds = []            # [expr, true rules, false rules]
        self.filename_trans = []
        self.role_trans = []
        self.role_allow = []
        self.range_trans = []
        self.isids = []
        self.fs = []
        self.fsuse = []
        self.genfs = []
        self.ports = []
        self.netifs = []
        self.nodes = []
        self.nodes6 = []
        self.corrupt = {}          # tag -> value written at its first field

    def f(self, tag, value):
        """A u32 field; a pending corruption of its tag replaces it once."""
        return u32(self.corrupt.pop(tag, value))

    # -- lookups
    def tval(self, name):
        name = self.type_alias.get(name, name)
        if name not in self.types:
            raise PolicyError("unknown type " + name)
        return self.types.index(name) + 1

    def cval(self, name):
        names = list(self.classes)
        if name not in names:
            raise PolicyError("unknown class " + name)
        return names.index(name) + 1

    def rval(self, name):
        if name not in self.roles:
            raise PolicyError("unknown role " + name)
        return self.roles.index(name) + 1

    def uval(self, name):
        if name not in self.users:
            raise PolicyError("unknown user " + name)
        return self.users.index(name) + 1

    def class_perms(self, cname):
        c = self.classes[cname]
        return (self.commons[c["common"]] if c["common"] else []) + c["perms"]

    def perm_bits(self, cname, perms):
        allp = self.class_perms(cname)
        bits = 0
        for p in perms.split(","):
            if p == "*":
                bits |= (1 << len(allp)) - 1
                continue
            if p not in allp:
                raise PolicyError("unknown permission %s in %s" % (p, cname))
            bits |= 1 << allp.index(p)
        return bits

    def members(self, name):
        """Types named by a type or attribute."""
        name = self.type_alias.get(name, name)
        if name in self.is_attr:
            return [t for t in self.types if name in self.type_attrs.get(t, [])]
        self.tval(name)
        return [name]

    def cat_value(self, name):
        name = self.cat_alias.get(name, name)
        if name not in self.cats:
            raise PolicyError("unknown category " + name)
        return self.cats.index(name) + 1

    def sens_value(self, name):
        name = self.sens_alias.get(name, name)
        if name not in self.sens:
            raise PolicyError("unknown sensitivity " + name)
        return self.sens.index(name) + 1

    def cat_set(self, text):
        out = set()
        for item in text.split(","):
            if "." in item:
                a, b = item.split(".")
                for v in range(self.cat_value(a), self.cat_value(b) + 1):
                    out.add(v)
            elif item:
                out.add(self.cat_value(item))
        return out

    def level(self, text):
        parts = text.split(":", 1)
        return (self.sens_value(parts[0]), self.cat_set(parts[1]) if len(parts) > 1 else set())

    def range(self, text):
        if "-" in text:
            lo, hi = text.split("-", 1)
            return (self.level(lo), self.level(hi))
        lv = self.level(text)
        return (lv, lv)

    def context(self, text):
        parts = text.split(":", 3)
        if len(parts) < 3:
            raise PolicyError("bad context " + text)
        rng = ((0, set()), (0, set()))
        if self.mls:
            rng = self.range(parts[3]) if len(parts) > 3 else ((1, set()), (1, set()))
        return (self.uval(parts[0]), self.rval(parts[1]), self.tval(parts[2]), rng)

    # -- parsing
    def parse(self, text):
        cond = None
        for lineno, raw in enumerate(text.splitlines(), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            w = line.split()
            # A quoted last word may hold blanks (an object name).
            if line.endswith('"') and line.count('"') == 2:
                head, quoted = line[:-1].split('"')
                w = head.split() + ['"' + quoted + '"']
            try:
                cond = self.statement(w, cond)
            except (PolicyError, IndexError, ValueError) as e:
                raise PolicyError("line %d: %s: %s" % (lineno, raw.strip(), e))
        if cond is not None:
            raise PolicyError("if without end")

    def add_rule(self, table, kind, s, t, c, datum):
        key = (s, t, c, kind)
        if kind == 4:
            table[key] = table.get(key, 0xffffffff) & datum
        elif kind & 7:
            table[key] = table.get(key, 0) | datum
        else:
            table[key] = datum

    def statement(self, w, cond):
        k = w[0]
        if k == "version":
            self.version = int(w[1])
        elif k == "corrupt":
            self.corrupt[w[1]] = int(w[2], 0)
        elif k == "mls":
            self.mls = True
        elif k == "unknown":
            self.unknown = w[1]
        elif k == "policycap":
            self.caps.add(POLICYCAPS.index(w[1]))
        elif k == "common":
            self.commons[w[1]] = w[2].split(",")
        elif k == "class":
            com = None
            rest = w[2:]
            if rest and rest[0] == "inherits":
                com = rest[1]
                if com not in self.commons:
                    raise PolicyError("unknown common " + com)
                rest = rest[2:]
            self.classes[w[1]] = {"common": com, "perms": rest[0].split(",") if rest else [],
                                  "cons": [], "vtrans": [], "defaults": (0, 0, 0, 0)}
        elif k == "defaults":
            self.classes[w[1]]["defaults"] = tuple(int(x) for x in w[2:6])
        elif k == "sensitivity":
            self.sens.append(w[1])
            if len(w) > 3:
                self.sens_alias[w[3]] = w[1]
        elif k == "category":
            self.cats.append(w[1])
            if len(w) > 3:
                self.cat_alias[w[3]] = w[1]
        elif k == "level":
            self.level_cats[self.sens_value(w[1])] = self.cat_set(w[2]) if len(w) > 2 else set()
        elif k == "attribute":
            self.types.append(w[1])
            self.is_attr.add(w[1])
        elif k == "type":
            self.types.append(w[1])
            i = 2
            while i < len(w):
                if w[i] == "alias":
                    for a in w[i + 1].split(","):
                        self.type_alias[a] = w[1]
                elif w[i] == "attrs":
                    for a in w[i + 1].split(","):
                        if a not in self.is_attr:
                            raise PolicyError("unknown attribute " + a)
                    self.type_attrs[w[1]] = w[i + 1].split(",")
                i += 2
        elif k == "typebounds":
            self.type_bounds[w[2]] = w[1]
        elif k == "permissive":
            self.permissive.add(w[1])
        elif k == "role":
            if w[1] not in self.roles:
                self.roles.append(w[1])
                self.role_types[w[1]] = set()
                self.role_dom[w[1]] = {w[1]}
            if len(w) > 3:
                for t in w[3].split(","):
                    self.role_types[w[1]].update(self.members(t))
        elif k == "roleattr":
            self.role_dom[w[1]].update(w[3].split(","))
        elif k == "rolebounds":
            self.role_bounds[w[2]] = w[1]
        elif k == "user":
            self.users.append(w[1])
            self.user_roles[w[1]] = w[3].split(",")
            if len(w) > 4:
                self.user_mls[w[1]] = (w[5], w[7])
        elif k == "userbounds":
            self.user_bounds[w[2]] = w[1]
        elif k == "bool":
            self.bools.append(w[1])
            self.bool_state[w[1]] = 1 if w[2] == "true" else 0
        elif k in KINDS:
            kind = KINDS[k]
            table = self.rules if cond is None else cond[2 if cond[3] else 1]
            c = self.cval(w[3])
            if kind & 7:
                datum = self.perm_bits(w[3], w[4])
                if kind == 4:
                    datum = ~datum & 0xffffffff
                self.add_rule(table, kind, self.tval(w[1]), self.tval(w[2]), c, datum)
            elif len(w) > 5:
                self.filename_trans.append((w[5].strip('"'), self.tval(w[1]), self.tval(w[2]), c, self.tval(w[4])))
            else:
                self.add_rule(table, kind, self.tval(w[1]), self.tval(w[2]), c, self.tval(w[4]))
        elif k == "role_transition":
            self.role_trans.append((self.rval(w[1]), self.tval(w[2]), self.cval(w[3]), self.rval(w[4])))
        elif k == "role_allow":
            self.role_allow.append((self.rval(w[1]), self.rval(w[2])))
        elif k == "range_transition":
            self.range_trans.append((self.tval(w[1]), self.tval(w[2]), self.cval(w[3]), self.range(w[4])))
        elif k == "if":
            if cond is not None:
                raise PolicyError("nested if")
            expr = []
            for tok in w[1:]:
                if tok in COND_OPS:
                    expr.append((COND_OPS[tok], 0))
                elif tok.startswith("raw:"):
                    a, b = tok[4:].split(":")
                    expr.append((int(a, 0), int(b, 0)))
                else:
                    expr.append((1, self.bools.index(tok) + 1))
            return [expr, {}, {}, False]
        elif k == "else":
            cond[3] = True
            return cond
        elif k == "end":
            self.conds.append(cond[:3])
            return None
        elif k in ("constrain", "validatetrans"):
            if k == "constrain":
                self.classes[w[1]]["cons"].append((self.perm_bits(w[1], w[2]), self.cexpr(w[3:])))
            else:
                self.classes[w[1]]["vtrans"].append((0, self.cexpr(w[2:])))
        elif k == "sid":
            self.isids.append((INITIAL_SIDS.index(w[1]) if w[1] in INITIAL_SIDS else int(w[1]), self.context(w[2])))
        elif k == "fs_use":
            self.fsuse.append((int(w[1]), w[2], self.context(w[3])))
        elif k == "fscon":
            self.fs.append((w[1], self.context(w[2]), self.context(w[3])))
        elif k == "genfscon":
            self.genfs.append((w[1], w[2], self.context(w[3]), self.cval(w[4]) if len(w) > 4 else 0))
        elif k == "portcon":
            proto = {"tcp": 6, "udp": 17}.get(w[1]) or int(w[1])
            lo, _, hi = w[2].partition("-")
            self.ports.append((proto, int(lo), int(hi or lo), self.context(w[3])))
        elif k == "netifcon":
            self.netifs.append((w[1], self.context(w[2]), self.context(w[3])))
        elif k == "nodecon":
            addr = ipaddress.ip_address(w[1])
            mask = ipaddress.ip_address(w[2])
            if addr.version == 4:
                self.nodes.append((addr.packed, mask.packed, self.context(w[3])))
            else:
                self.nodes6.append((addr.packed, mask.packed, self.context(w[3])))
        else:
            raise PolicyError("unknown statement")
        return cond

    def cexpr(self, toks):
        out = []
        for tok in toks:
            if tok in ("not", "and", "or"):
                out.append(({"not": 1, "and": 2, "or": 3}[tok], 0, 0, None))
            elif tok.startswith("attr:"):
                _, op, what = tok.split(":")
                out.append((4, CEXPR_ATTRS[what], CEXPR_OPS[op], None))
            elif tok.startswith("names:"):
                _, op, which, kind, names = tok.split(":")
                attr = {"user": 1, "role": 2, "type": 4}[kind] | {"s": 0, "t": 8, "x": 16}[which]
                look = {"user": self.uval, "role": self.rval, "type": self.tval}[kind]
                out.append((5, attr, CEXPR_OPS[op], [look(n) - 1 for n in names.split(",")]))
            elif tok.startswith("raw:"):
                a, b, c = (int(x, 0) for x in tok[4:].split(":"))
                out.append((a, b, c, [] if a == 5 else None))
            else:
                raise PolicyError("bad constraint token " + tok)
        return out

    # -- writing
    def build(self):
        v = self.version
        if v not in COMPAT:
            raise PolicyError("version %d" % v)
        nsym, nocon = COMPAT[v]
        config = (1 if self.mls else 0) | {"deny": 0, "reject": 2, "allow": 4}[self.unknown]
        out = self.f("magic", 0xf97cff8c) + u32(8) + b"SE Tovra" + self.f("version", v) + u32(config)
        out += self.f("sym_num", nsym) + u32(nocon)
        if v >= 22:
            out += ebitmap(self.caps)
        if v >= 23:
            out += ebitmap(self.tval(t) for t in self.permissive)
        out += self.symtabs(nsym)
        out += self.avtab(self.rules)
        if v >= 16:
            out += u32(len(self.conds))
            for expr, tl, fl in self.conds:
                state = self.eval_cond(expr)
                out += u32(state, len(expr))
                for op, b in expr:
                    out += self.f("cond_op", op) + self.f("cond_bool", b) if op == 1 else u32(op, b)
                for lst, on in ((tl, state == 1), (fl, state == 0)):
                    out += u32(len(lst))
                    for key in sorted(lst):
                        out += self.rule(key, lst[key], 0x8000 if on else 0)
        out += u32(len(self.role_trans))
        for r, t, c, nr in self.role_trans:
            out += self.f("roletr_role", r) + self.f("roletr_type", t) + self.f("roletr_new", nr)
            out += self.f("roletr_class", c) if v >= 26 else b""
        out += u32(len(self.role_allow))
        for r, nr in self.role_allow:
            out += u32(r, nr)
        if v >= 25:
            out += u32(len(self.filename_trans))
            for name, s, t, c, o in self.filename_trans:
                out += u32(len(name)) + name_bytes(name) + self.f("ftrans_stype", s) + self.f("ftrans_ttype", t)
                out += self.f("ftrans_class", c) + self.f("ftrans_otype", o)
        out += self.ocontexts(nocon)
        fstypes = []
        for fs, _, _, _ in self.genfs:
            if fs not in fstypes:
                fstypes.append(fs)
        out += u32(len(fstypes))
        for fs in fstypes:
            ents = [g for g in self.genfs if g[0] == fs]
            out += u32(len(fs)) + name_bytes(fs) + u32(len(ents))
            for _, path, ctx, c in ents:
                out += u32(len(path)) + name_bytes(path) + u32(c) + self.ctx(ctx)
        if v >= 19:
            out += u32(len(self.range_trans))
            for s, t, c, rng in self.range_trans:
                out += u32(s, t) + (u32(c) if v >= 21 else b"") + self.mls_range(rng)
        if v >= 20:
            for t in self.types:
                bits = [self.tval(a) - 1 for a in self.type_attrs.get(t, [])] + [self.tval(t) - 1]
                if "attrmap_bit" in self.corrupt:
                    bits.append(self.corrupt.pop("attrmap_bit"))
                out += ebitmap(bits)
        return out

    def eval_cond(self, expr):
        st = []
        for op, b in expr:
            if op == 1:
                if len(st) == 10:
                    return 0xffffffff
                st.append(self.bool_state[self.bools[b - 1]])
            elif op == 2:
                if not st:
                    return 0xffffffff
                st[-1] = 1 - st[-1]
            elif op in (3, 4, 5, 6, 7):
                if len(st) < 2:
                    return 0xffffffff
                y, x = st.pop(), st.pop()
                st.append({3: x | y, 4: x & y, 5: x ^ y, 6: int(x == y), 7: int(x != y)}[op])
            else:
                return 0xffffffff
        return st[0] if len(st) == 1 else 0xffffffff

    def rule(self, key, datum, enabled=0):
        s, t, c, kind = key
        g = lambda tag, v: self.corrupt.pop(tag, v)
        s, t, c = g("avtab_stype", s), g("avtab_ttype", t), g("avtab_class", c)
        if kind & 0x70:
            datum = g("avtab_typedatum", datum)
        if self.version >= 20:
            return struct.pack("<4H", s & 0xffff, t & 0xffff, c & 0xffff, g("avtab_specified", kind | enabled) & 0xffff) + u32(datum)
        return u32(g("avtab_items", 5), s, t, c, g("avtab_specified", kind | (0x80000000 if enabled else 0)), datum)

    def avtab(self, rules):
        out = u32(len(rules))
        for key in sorted(rules):
            out += self.rule(key, rules[key])
        return out

    def mls_level(self, lv):
        return u32(lv[0]) + ebitmap(c - 1 for c in lv[1])

    def mls_range(self, rng):
        lo, hi = rng
        if lo == hi:
            return u32(1, lo[0]) + ebitmap(c - 1 for c in lo[1])
        return u32(2, lo[0], hi[0]) + ebitmap(c - 1 for c in lo[1]) + ebitmap(c - 1 for c in hi[1])

    def ctx(self, c):
        u, r, t, rng = c
        out = self.f("ctx_user", u) + self.f("ctx_role", r) + self.f("ctx_type", t)
        if self.version >= 19:
            out += self.mls_range(rng)
        return out

    def constraints(self, lst):
        out = b""
        for perms, expr in lst:
            out += u32(perms, len(expr))
            for etype, attr, op, names in expr:
                out += u32(etype, attr, op)
                if etype == 5:
                    out += ebitmap(names or [])
                    if self.version >= 29:
                        out += ebitmap([]) + ebitmap([]) + u32(0)
        return out

    def symtabs(self, nsym):
        v = self.version
        tabs = []
        # commons
        ents = b""
        for i, (name, perms) in enumerate(self.commons.items()):
            ents += u32(len(name), i + 1, len(perms), len(perms)) + name_bytes(name)
            for j, p in enumerate(perms):
                ents += u32(len(p), j + 1) + name_bytes(p)
        tabs.append((len(self.commons), len(self.commons), ents))
        # classes
        ents = b""
        for i, (name, c) in enumerate(self.classes.items()):
            base = len(self.commons[c["common"]]) if c["common"] else 0
            com = c["common"] or ""
            ents += u32(len(name), len(com), i + 1) + self.f("class_nprim", base + len(c["perms"]))
            ents += u32(len(c["perms"]), len(c["cons"]))
            ents += name_bytes(name) + name_bytes(com)
            for j, p in enumerate(c["perms"]):
                ents += u32(len(p)) + self.f("perm_value", base + j + 1) + name_bytes(p)
            ents += self.constraints(c["cons"])
            if v >= 19:
                ents += u32(len(c["vtrans"])) + self.constraints(c["vtrans"])
            du, dr, dt, drange = c["defaults"]
            if v >= 27:
                ents += u32(du, dr, drange)
            if v >= 28:
                ents += u32(dt)
        tabs.append((len(self.classes), len(self.classes), ents))
        # roles
        ents = b""
        for i, name in enumerate(self.roles):
            hdr = [len(name), i + 1]
            if v >= 24:
                hdr.append(self.rval(self.role_bounds[name]) if name in self.role_bounds else 0)
            ents += u32(*hdr) + name_bytes(name)
            ents += ebitmap(self.rval(r) - 1 for r in self.role_dom[name])
            ents += ebitmap(self.tval(t) - 1 for t in self.role_types[name])
        tabs.append((len(self.roles), len(self.roles), ents))
        # types
        ents = b""
        count = 0
        for i, name in enumerate(self.types):
            syms = [(name, 1)] + [(a, 0) for a, p in self.type_alias.items() if p == name]
            for sym, primary in syms:
                count += 1
                if v >= 24:
                    props = primary | (2 if name in self.is_attr else 0)
                    bound = self.tval(self.type_bounds[name]) if name in self.type_bounds and primary else 0
                    ents += self.f("type_name_len", len(sym)) + u32(i + 1, props, bound)
                else:
                    ents += self.f("type_name_len", len(sym)) + u32(i + 1, primary)
                ents += name_bytes(sym)
        tabs.append((len(self.types), count, ents))
        # users
        ents = b""
        for i, name in enumerate(self.users):
            hdr = [len(name), i + 1]
            if v >= 24:
                hdr.append(self.uval(self.user_bounds[name]) if name in self.user_bounds else 0)
            ents += u32(*hdr) + name_bytes(name)
            ents += ebitmap(self.rval(r) - 1 for r in self.user_roles[name])
            if v >= 19:
                if self.mls:
                    lv, rng = self.user_mls.get(name, (self.sens[0], self.sens[0]))
                    lo, hi = self.range(rng)
                    hi = (self.corrupt.pop("user_range_high", hi[0]), hi[1])
                    ents += self.mls_range((lo, hi)) + self.mls_level(self.level(lv))
                else:
                    ents += self.mls_range(((0, set()), (0, set()))) + self.mls_level((0, set()))
        tabs.append((len(self.users), len(self.users), ents))
        # booleans
        ents = b""
        for i, name in enumerate(self.bools):
            ents += u32(i + 1) + self.f("bool_state", self.bool_state[name]) + u32(len(name)) + name_bytes(name)
        tabs.append((len(self.bools), len(self.bools), ents))
        # sensitivities and categories
        ents = b""
        count = 0
        for i, name in enumerate(self.sens):
            lvl = self.mls_level((i + 1, self.level_cats.get(i + 1, set())))
            for sym, alias in [(name, 0)] + [(a, 1) for a, p in self.sens_alias.items() if p == name]:
                count += 1
                ents += u32(len(sym), alias) + name_bytes(sym) + lvl
        tabs.append((len(self.sens), count, ents))
        ents = b""
        count = 0
        for i, name in enumerate(self.cats):
            for sym, alias in [(name, 0)] + [(a, 1) for a, p in self.cat_alias.items() if p == name]:
                count += 1
                value = self.f("cat_alias_value", i + 1) if alias else u32(i + 1)
                ents += u32(len(sym)) + value + u32(alias) + name_bytes(sym)
        tabs.append((len(self.cats), count, ents))
        out = b""
        for k, (nprim, nel, ents) in enumerate(tabs[:nsym]):
            out += self.f("nprim%d" % k, nprim) + self.f("nel%d" % k, nel) + ents
        return out

    def ocontexts(self, nocon):
        kinds = []
        kinds.append([self.f("isid", sid) + self.ctx(c) for sid, c in self.isids])
        kinds.append([u32(len(n)) + name_bytes(n) + self.ctx(a) + self.ctx(b) for n, a, b in self.fs])
        kinds.append([u32(p, lo, hi) + self.ctx(c) for p, lo, hi, c in self.ports])
        kinds.append([u32(len(n)) + name_bytes(n) + self.ctx(a) + self.ctx(b) for n, a, b in self.netifs])
        kinds.append([a + m + self.ctx(c) for a, m, c in self.nodes])
        kinds.append([u32(b, len(n)) + name_bytes(n) + self.ctx(c) for b, n, c in self.fsuse])
        kinds.append([a + m + self.ctx(c) for a, m, c in self.nodes6])
        out = b""
        for k in kinds[:nocon]:
            out += u32(len(k)) + b"".join(k)
        return out


def build_text(text):
    p = Policy()
    p.parse(text)
    data = p.build()
    if p.corrupt:
        raise PolicyError("no field for corruption " + ", ".join(p.corrupt))
    return data


def variant_text(texts, line):
    """A line NAME BASE STATEMENTS of a .variants file: its name and text."""
    line = line.split("#", 1)[0].split()
    if not line:
        return None, None
    return line[0], texts[line[1]] + "\n" + " ".join(line[2:]).replace(" ; ", "\n") + "\n"


def ktest_header(out, sources):
    """The in-kernel suite's policies as arrays: setovra_kt_NAME[]. A source
    FILE.variants:VARIANT is that line of the file, on a policy named before."""
    lines = ["// Generated by tools/setovra_policy.py: the in-kernel suite's policies.", "#pragma once"]
    texts = {}
    for name, src in sources:
        path, _, which = src.rpartition(":")
        if path.endswith(".variants"):
            with open(path) as f:
                text = next(variant_text(texts, l)[1] for l in f.read().splitlines()
                            if l.split("#", 1)[0].split()[:1] == [which])
        else:
            with open(src) as f:
                text = f.read()
        texts[name] = text
        data = build_text(text)
        lines.append("static const unsigned char setovra_kt_%s[] = {" % name)
        for i in range(0, len(data), 16):
            lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
        lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    if len(argv) >= 3 and argv[1] == "--ktest-header":
        # --ktest-header OUT NAME=FILE...
        ktest_header(argv[2], [a.split("=", 1) for a in argv[3:]])
        return 0
    if len(argv) >= 3 and argv[1] == "--out-dir":
        import os
        os.makedirs(argv[2], exist_ok=True)
        texts = {}
        for src in argv[3:]:
            with open(src) as f:
                text = f.read()
            name = os.path.splitext(os.path.basename(src))[0]
            if src.endswith(".variants"):
                # NAME BASE STATEMENTS: BASE with more statements, split by " ; "
                for line in text.splitlines():
                    vname, vtext = variant_text(texts, line)
                    if vname:
                        with open(os.path.join(argv[2], vname + ".bin"), "wb") as f:
                            f.write(build_text(vtext))
                continue
            texts[name] = text
            with open(os.path.join(argv[2], name + ".bin"), "wb") as f:
                f.write(build_text(text))
        open(os.path.join(argv[2], "stamp"), "w").close()
        return 0
    if len(argv) != 3:
        sys.stderr.write("usage: setovra_policy.py IN.pol OUT.bin | --out-dir DIR IN.pol...\n")
        return 2
    with open(argv[1]) as f:
        data = build_text(f.read())
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except PolicyError as e:
        sys.stderr.write("setovra_policy: %s\n" % e)
        sys.exit(1)

// The '%p' extensions of the formatter: each turns the object a pointer
// designates into text in a small on-stack buffer, then prints it with the
// conversion's width and precision. Nothing allocates; every context is fine.
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/preempt.h>
#include <tovra/export.h>
#include <tovra/kallsyms.h>
#include <tovra/ioport.h>
#ifndef TOVRA_HOST
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/fs.h>
#include <tovra/rcupdate.h>
#endif
#include "vsprintf_internal.h"

extern "C" {
// Prints what a %p conversion designates. pointer() is entered from format_from with fmt just
// after the 'p'; the first letter picks a helper, the helper reads further letters itself, and the
// caller skips them afterwards. Address, UUID, symbol and resource helpers build a local string
// and leave padding and truncation to string(), while hex dumps, dentry names and nested formats
// write to the output directly. Letters without a helper end in number(), which prints the pointer
// value itself, and so does 'K' after consulting kptr_restrict.
int kptr_restrict;
}

using namespace vsprintf_detail;

namespace {

constexpr int default_ptr_width(const struct printf_spec &spec)
{
    return 2 * (int)sizeof(void *) + ((spec.flags & SPECIAL) ? 2 : 0);
}

inline char *pack_byte(char *p, u8 b)
{
    *p++ = hex_asc_hi(b);
    *p++ = hex_asc_lo(b);
    return p;
}

// Digits written by number() into a local buffer: clipped to the buffer,
// and the returned position never runs past its last byte.
char *number_into(char *p, char *pend, unsigned long long n, const struct printf_spec &spec)
{
    char *q = number(p, pend - 1, n, spec);
    return q < pend - 1 ? q : pend - 1;
}

inline char *put_bounded(char *p, char *pend, char c)
{
    if (p < pend - 1)
        *p++ = c;
    return p;
}

// 'S'/'F': name+offset/size; 's'/'f': the name; 'B': a return address.
char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
    char sym[KSYM_SYMBOL_LEN];
    unsigned long value = (unsigned long)ptr;

    if (*fmt == 'B')
        sprint_backtrace(sym, value);
    else if (*fmt == 's' || *fmt == 'f')
        sprint_symbol_no_offset(sym, value);
    else
        sprint_symbol(sym, value);
    return string(buf, end, sym, spec);
}

// The field width is the number of bytes to dump, not padding: absent means 1, 0 prints nothing
// and 64 is the limit. "%3phC" on the bytes 1, 2, 3 gives "01:02:03".
char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
    if (spec.field_width == 0)
        return buf;
    if (ZERO_OR_NULL_PTR(addr))
        return string(buf, end, "(null)", spec);

    char sep;
    // fmt[0] is a letter here, so fmt[1] can be read; if it is the terminating NUL or another
    // letter, the default applies. Other helpers count on the same.
    switch (fmt[1]) {
    case 'C': sep = ':'; break;
    case 'D': sep = '-'; break;
    case 'N': sep = 0; break;
    default: sep = ' '; break;
    }
    int len = spec.field_width > 0 ? spec.field_width : 1;
    if (len > 64)
        len = 64;

    // Unlike the other emitters this one stops at the end: a byte needs room
    // for both digits, and only what was stored (a last separator included)
    // counts in the result.
    for (int i = 0; i < len && buf < end && end - buf >= 2; i++) {
        *buf++ = hex_asc_hi(addr[i]);
        *buf++ = hex_asc_lo(addr[i]);
        if (sep && buf < end && i != len - 1)
            *buf++ = sep;
    }
    return buf;
}

// 'M' separates the bytes and 'm' runs them together; a following 'R' reads them from last to
// first and 'F' puts dashes for colons. The longest form fills mac exactly, with 17 characters and
// the NUL.
char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                         const char *fmt)
{
    char mac[sizeof("xx:xx:xx:xx:xx:xx")];
    char *p = mac;
    char sep = fmt[1] == 'F' ? '-' : ':';
    bool reversed = fmt[1] == 'R';

    for (int i = 0; i < 6; i++) {
        p = pack_byte(p, addr[reversed ? 5 - i : i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = sep;
    }
    *p = '\0';
    return string(buf, end, mac, spec);
}

enum class byte_order : u8 { network, host };

// Needs 16 bytes.
char *ip4_string(char *p, const u8 *addr, bool leading_zeros, byte_order order)
{
    int index = order == byte_order::host ? 3 : 0;
    int step = order == byte_order::host ? -1 : 1;

    for (int i = 0; i < 4; i++) {
        char tmp[4];
        // put_dec_trunc8 stores the lowest digit first, so the zeros go out before the digits are
        // copied backwards: 10 is held as "01" and becomes "010" when leading zeros are wanted.
        int digits = (int)(put_dec_trunc8(tmp, addr[index]) - tmp);
        if (leading_zeros) {
            for (int z = digits; z < 3; z++)
                *p++ = '0';
        }
        while (digits--)
            *p++ = tmp[digits];
        if (i < 3)
            *p++ = '.';
        index += step;
    }
    *p = '\0';
    return p;
}

byte_order ip4_order(char c)
{
    return (c == 'h' || c == 'l') ? byte_order::host : byte_order::network;
}

inline u16 ip6_word(const u8 *addr, int i)
{
    return (u16)((addr[2 * i] << 8) | addr[2 * i + 1]);
}

// Eight groups of four digits; with colons for 'I', without for 'i'.
char *ip6_string(char *p, const u8 *addr, char kind)
{
    for (int i = 0; i < 8; i++) {
        p = pack_byte(p, addr[2 * i]);
        p = pack_byte(p, addr[2 * i + 1]);
        if (kind == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
    bool mapped = true;
    for (int i = 0; i < 10; i++)
        mapped = mapped && addr[i] == 0;
    mapped = mapped && addr[10] == 0xff && addr[11] == 0xff;
    bool isatap = (addr[8] == 0 || addr[8] == 2) && addr[9] == 0 &&
                  addr[10] == 0x5e && addr[11] == 0xfe;
    bool use_ipv4 = mapped || isatap;
    int range = use_ipv4 ? 6 : 8;

    // The longest run of zero groups, the first on ties; a lone zero stays.
    int longest = 1, colonpos = -1;
    for (int i = 0; i < range; i++) {
        int run = 0;
        while (i + run < range && ip6_word(addr, i + run) == 0)
            run++;
        if (run > longest) {
            longest = run;
            colonpos = i;
        }
    }

    bool needcolon = false;
    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            // After a printed group the first colon is the pending separator; at the very start
            // there is none pending, but "::" still needs both.
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon)
            *p++ = ':';
        u8 hi = addr[2 * i], lo = addr[2 * i + 1];
        // Once the high byte has printed, the low byte needs both of its digits: 0x0db8 gives
        // "db8" and 0x0a01 gives "a01".
        if (hi) {
            if (hi > 0x0f)
                p = pack_byte(p, hi);
            else
                *p++ = hex_asc_lo(hi);
            p = pack_byte(p, lo);
        } else if (lo > 0x0f) {
            p = pack_byte(p, lo);
        } else {
            *p++ = hex_asc_lo(lo);
        }
        needcolon = true;
    }

    if (use_ipv4) {
        if (needcolon)
            *p++ = ':';
        p = ip4_string(p, addr + 12, false, byte_order::network);
    }
    *p = '\0';
    return p;
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                      const char *fmt)
{
    char ip4[sizeof("255.255.255.255")];
    ip4_string(ip4, addr, fmt[0] == 'i', ip4_order(fmt[2]));
    return string(buf, end, ip4, spec);
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                      const char *fmt)
{
    char ip6[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    // 'c' counts only after 'I'; "%pi6c" prints the plain 32 digits. The buffer is sized for the
    // longest result, six full groups followed by a dotted IPv4 part.
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6, addr);
    else
        ip6_string(ip6, addr, fmt[0]);
    return string(buf, end, ip6, spec);
}

// Socket-address layouts as user space passes them.
constexpr int AF_INET_FAMILY = 2;
constexpr int AF_INET6_FAMILY = 10;
// Keeps 28 bits, at most 268435455, so the value stays within the nine digits reserved for it in
// ip6_sa_string.
constexpr u32 FLOWINFO_MASK = 0x0fffffff;

// These helpers read single bytes or use memcpy, so the address needs no alignment. The first two
// read big-endian values; u32_at keeps the machine's own byte order.
inline u16 be16_at(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
inline u32 be32_at(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }
inline u32 u32_at(const u8 *p) { u32 v; __builtin_memcpy(&v, p, 4); return v; }

char *ip4_sa_string(char *buf, char *end, const u8 *sa, struct printf_spec spec, const char *fmt)
{
    char text[sizeof("255.255.255.255") + sizeof(":12345")];
    char *pend = text + sizeof(text);
    bool have_p = false;
    byte_order order = byte_order::network;

    // fmt + 2 skips the 'I' and the 'S'. The option letters may come in any order, and the last
    // byte-order letter wins.
    for (const char *f = fmt + 2; isalpha(*f); f++) {
        switch (*f) {
        case 'p': have_p = true; break;
        case 'h': case 'l': case 'n': case 'b': order = ip4_order(*f); break;
        default: break;
        }
    }
    char *p = ip4_string(text, sa + 4, fmt[0] == 'i', order);
    if (have_p) {
        p = put_bounded(p, pend, ':');
        p = number_into(p, pend, be16_at(sa + 2), spec);
    }
    *p = '\0';
    return string(buf, end, text, spec);
}

// Address, port, flow information and scope come out in this fixed order, whatever the order of
// the letters. Brackets set the colons of the address apart from the one before the port: ::1 with
// the port bytes 00 50 and "%pISpc" gives "[::1]:80".
char *ip6_sa_string(char *buf, char *end, const u8 *sa, struct printf_spec spec, const char *fmt)
{
    char text[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
              sizeof("/123456789") + sizeof("%1234567890")];
    char *pend = text + sizeof(text);
    bool have_p = false, have_f = false, have_s = false, have_c = false;

    for (const char *f = fmt + 2; isalpha(*f); f++) {
        switch (*f) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': have_c = true; break;
        default: break;
        }
    }
    bool bracket = have_p || have_f || have_s;
    char *p = text;
    if (bracket)
        *p++ = '[';
    const u8 *addr = sa + 8;
    if (fmt[0] == 'I' && have_c)
        p = ip6_compressed_string(p, addr);
    else
        p = ip6_string(p, addr, fmt[0]);
    if (bracket)
        *p++ = ']';
    if (have_p) {
        p = put_bounded(p, pend, ':');
        p = number_into(p, pend, be16_at(sa + 2), spec);
    }
    if (have_f) {
        p = put_bounded(p, pend, '/');
        p = number_into(p, pend, be32_at(sa + 4) & FLOWINFO_MASK, spec);
    }
    if (have_s) {
        p = put_bounded(p, pend, '%');
        p = number_into(p, pend, u32_at(sa + 24), spec);
    }
    *p = '\0';
    return string(buf, end, text, spec);
}

// The family in the first two bytes decides how the rest of sa is laid out, so for an unknown one
// a fixed text is printed and nothing further is read.
char *ip_sa_string(char *buf, char *end, const u8 *sa, struct printf_spec spec, const char *fmt)
{
    u16 family;
    __builtin_memcpy(&family, sa, sizeof(family));
    switch (family) {
    case AF_INET_FAMILY:
        return ip4_sa_string(buf, end, sa, spec, fmt);
    case AF_INET6_FAMILY:
        return ip6_sa_string(buf, end, sa, spec, fmt);
    default:
        return string(buf, end, "(invalid address)", spec);
    }
}

char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
    static constexpr u8 be[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
    static constexpr u8 le[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
    char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
    // index maps an output position to its source byte, so both byte orders share one loop; with
    // le the first pair printed is addr[3]. An upper-case option letter also selects upper-case
    // digits.
    const u8 *index = be;
    bool upper = false;

    switch (fmt[1]) {
    case 'L': upper = true; index = le; break;
    case 'l': index = le; break;
    case 'B': upper = true; break;
    default: break;
    }
    char *p = uuid;
    for (int i = 0; i < 16; i++) {
        u8 b = addr[index[i]];
        *p++ = upper ? hex_asc_upper[b >> 4] : hex_asc_hi(b);
        *p++ = upper ? hex_asc_upper[b & 0xf] : hex_asc_lo(b);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return string(buf, end, uuid, spec);
}

#ifndef TOVRA_HOST
// The last 1 to 4 components of a dentry's path, outermost first; reaching
// the root after a component prints a leading '/'. The chain is read under
// RCU: names may change meanwhile but stay NUL-terminated.
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec,
                  const char *fmt)
{
    const char *array[4];
    int depth;
    switch (fmt[1]) {
    case '2':
    case '3':
    case '4':
        depth = fmt[1] - '0';
        break;
    default:
        depth = 1;
    }

    char *start = buf;
    rcu_read_lock();
    int i;
    for (i = 0; i < depth; i++) {
        const struct dentry *p = READ_ONCE(d->d_parent);
        array[i] = (const char *)READ_ONCE(d->d_name.name);
        // A dentry that is its own parent is the root. Reached at once, its own name is printed;
        // reached later, it becomes an empty component, so that the join below puts a '/' in
        // front: "bin", "usr" and "" give "/usr/bin".
        if (p == d) {
            if (i)
                array[i] = "";
            // Counts the root entry, so that the --i below lands on the last one stored, as it
            // does after a full loop.
            i++;
            break;
        }
        d = p;
    }
    const char *s = array[--i];
    int n;
    // n counts characters even beyond end. An absent precision is -1, which n never equals, so
    // then the end of the names stops the loop.
    for (n = 0; n != spec.precision; n++, buf++) {
        char c = *s++;
        if (!c) {
            if (!i)
                break;
            c = '/';
            s = array[--i];
        }
        if (buf < end)
            *buf = c;
    }
    rcu_read_unlock();

    // The length is known only after the names have been copied, so padding comes last and works
    // on the copy alone, outside the RCU section. The shift runs from the back because source and
    // target can overlap.
    if (n < spec.field_width) {
        int spaces = spec.field_width - n;
        if (!(spec.flags & LEFT)) {
            // Shift what was written right, within the buffer.
            for (int k = n - 1; k >= 0; k--)
                if (start + k + spaces < end && start + k < end)
                    start[k + spaces] = start[k];
            for (int k = 0; k < spaces; k++)
                if (start + k < end)
                    start[k] = ' ';
        } else {
            for (int k = 0; k < spaces; k++)
                if (buf + k < end)
                    buf[k] = ' ';
        }
        buf += spaces;
    }
    return buf;
}
#endif

char *hex64_string(char *buf, char *end, u64 num, struct printf_spec spec, bool keep_width)
{
    spec.flags |= SPECIAL | SMALL;
    spec.base = 16;
    // The width of 18 covers "0x" and 16 digits: 0x1234 gives "0x0000000000001234". With
    // keep_width an explicit width stands and zero padding is not forced.
    if (!keep_width || spec.field_width == -1) {
        spec.field_width = 2 + 16;
        spec.flags |= ZEROPAD;
    }
    return number(buf, end, num, spec);
}

// 'R': decoded resource; 'r': raw, with the flag word.
char *resource_string(char *buf, char *end, const struct resource *res,
                      struct printf_spec spec, const char *fmt)
{
    // "[mem " + two 64-bit numbers, '-', the longest suffixes and ']'.
    char sym[75];
    char *p = sym, *pend = sym + sizeof(sym);
    // The hex widths include the "0x" where SPECIAL adds it: 6 leaves four digits for ports, 10
    // leaves eight for memory, and larger values simply take more. Ports 0x60 to 0x64 print as
    // "[io  0x0060-0x0064]".
    constexpr struct printf_spec io_spec = { FORMAT_TYPE_NONE, SPECIAL | SMALL | ZEROPAD, 16, 0, 6, -1 };
    constexpr struct printf_spec mem_spec = { FORMAT_TYPE_NONE, SPECIAL | SMALL | ZEROPAD, 16, 0, 10, -1 };
    constexpr struct printf_spec bus_spec = { FORMAT_TYPE_NONE, SMALL | ZEROPAD, 16, 0, 2, -1 };
    constexpr struct printf_spec dec_spec = { FORMAT_TYPE_NONE, 0, 10, 0, -1, -1 };
    constexpr struct printf_spec flag_spec = { FORMAT_TYPE_NONE, SPECIAL | SMALL, 16, 0, -1, -1 };
    bool decode = fmt[0] == 'R';
    const struct printf_spec *num_spec;
    const char *type;

    switch (res->flags & IORESOURCE_TYPE_BITS) {
    case IORESOURCE_IO:  type = "io  "; num_spec = &io_spec; break;
    case IORESOURCE_MEM: type = "mem "; num_spec = &mem_spec; break;
    case IORESOURCE_IRQ: type = "irq "; num_spec = &dec_spec; break;
    case IORESOURCE_DMA: type = "dma "; num_spec = &dec_spec; break;
    case IORESOURCE_BUS: type = "bus "; num_spec = &bus_spec; break;
    default:             type = "??? "; num_spec = &mem_spec; decode = false; break;
    }
    p = put_bounded(p, pend, '[');
    for (const char *t = type; *t; t++)
        p = put_bounded(p, pend, *t);
    p = number_into(p, pend, res->start, *num_spec);
    // A range of one value is printed once, as in "[irq 14]".
    if (res->start != res->end) {
        p = put_bounded(p, pend, '-');
        p = number_into(p, pend, res->end, *num_spec);
    }
    if (decode) {
        static const struct { unsigned long bit; const char *text; } words[] = {
            { IORESOURCE_MEM_64, " 64bit" }, { IORESOURCE_PREFETCH, " pref" },
            { IORESOURCE_WINDOW, " window" }, { IORESOURCE_DISABLED, " disabled" },
        };
        for (const auto &w : words)
            if (res->flags & w.bit)
                for (const char *t = w.text; *t; t++)
                    p = put_bounded(p, pend, *t);
    } else {
        for (const char *t = " flags "; *t; t++)
            p = put_bounded(p, pend, *t);
        p = number_into(p, pend, res->flags, flag_spec);
    }
    p = put_bounded(p, pend, ']');
    *p = 0;
    return string(buf, end, sym, spec);
}

// The middle setting: a task holding CAP_SYSLOG that has not changed
// identity since (a set-ID program must not read them for its caller).
// The host build has no tasks, so it sees none.
bool may_see_kernel_pointers()
{
#ifdef TOVRA_HOST
    return false;
#else
    const struct cred *cred = current_cred();
    // Real and effective ids differ while a set-ID program runs with its owner's identity, which
    // is what the comparisons detect.
    return has_capability_noaudit(current, CAP_SYSLOG) && uid_eq(cred->euid, cred->uid) &&
           gid_eq(cred->egid, cred->gid);
#endif
}

} // namespace

extern "C" char *pointer(const char *fmt, char *buf, char *end, void *ptr,
                         struct printf_spec spec)
{
    // Null is dealt with before the switch because the helpers read through ptr. 'K' is left out:
    // it prints the value without reading through it, and a null then looks the same as a hidden
    // pointer. The default width lines "(null)" up with real pointers in a column.
    if (!ptr && *fmt != 'K') {
        if (spec.field_width == -1)
            spec.field_width = (s16)default_ptr_width(spec);
        return string(buf, end, "(null)", spec);
    }

    const u8 *bytes = (const u8 *)ptr;
    switch (*fmt) {
    case 'F':
    case 'f':
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, end, ptr, spec, fmt);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, bytes, spec, fmt);
    case 'I':
    case 'i':
        switch (fmt[1]) {
        case '4': return ip4_addr_string(buf, end, bytes, spec, fmt);
        case '6': return ip6_addr_string(buf, end, bytes, spec, fmt);
        case 'S': return ip_sa_string(buf, end, bytes, spec, fmt);
        default: break;
        }
        break;
    case 'U':
        return uuid_string(buf, end, bytes, spec, fmt);
    case 'V': {
        const struct va_format *vaf = (const struct va_format *)ptr;
        va_list va;
        // The nested format works on a copy, so the caller's list can be read again. Once buf has
        // reached end the size is 0: nothing is stored, but the length still counts. The NUL that
        // the inner call stores is overwritten by text that follows.
        va_copy(va, *vaf->va);
        buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, vaf->fmt, va);
        va_end(va);
        return buf;
    }
    case 'K': {
        // Read once, so that the tests below see the same setting even if it changes meanwhile.
        int level = READ_ONCE(kptr_restrict);
        // In interrupt context current is whichever task was interrupted, so its privileges say
        // nothing about the code that is printing.
        if (level && (in_irq() || in_serving_softirq() || in_nmi())) {
            if (spec.field_width == -1)
                spec.field_width = (s16)default_ptr_width(spec);
            return string(buf, end, "pK-error", spec);
        }
        // 0 shows the value, 1 shows it to privileged tasks, and 2 or more hides it from everyone.
        // A hidden pointer becomes null and is printed as a number, not as "(null)".
        if (level == 1 ? !may_see_kernel_pointers() : level >= 2)
            ptr = nullptr;
        break;
    }
    case 'N':
        if (fmt[1] == 'F')
            return hex64_string(buf, end, *(const u64 *)ptr, spec, true);
        break;
    case 'a':
        return hex64_string(buf, end, *(const u64 *)ptr, spec, false);
    case 'h':
        return hex_string(buf, end, bytes, spec, fmt);
    case 'R':
    case 'r':
        return resource_string(buf, end, (const struct resource *)ptr, spec, fmt);
#ifndef TOVRA_HOST
    // Host tests have no dentries: there these print the plain pointer.
    case 'd':
        return dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
    case 'D':
        return dentry_name(buf, end, ((const struct file *)ptr)->f_path.dentry, spec, fmt);
#endif
    default:
        break;
    }

    spec.flags |= SMALL;
    // Without a width the value fills the whole pointer size with zeros, 8 digits for a 32-bit
    // pointer, unless '-' cancels the zero padding in number(). An explicit width pads with spaces
    // unless '0' was given.
    if (spec.field_width == -1) {
        spec.field_width = (s16)default_ptr_width(spec);
        spec.flags |= ZEROPAD;
    }
    spec.base = 16;
    return number(buf, end, (unsigned long)ptr, spec);
}

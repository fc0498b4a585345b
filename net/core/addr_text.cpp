// Address text of the internet protocols. Text comes from user space and
// configuration files: every read stays within srclen and the NUL.
#include <tovra/inet.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Whether the character at i ends the address.
bool ends_at(const char *src, int srclen, int i, int delim)
{
    // The length is tested first so that src[i] is not read at or past srclen. Both conditions end
    // the text whatever the delimiter is.
    if (i >= srclen || src[i] == '\0')
        return true;
    char c = src[i];
    if (delim != -1)
        return c == (char)delim;
    return !isxdigit(c) && c != ':' && c != '.';
}

int hex_value(char c)
{
    if (isdigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int stop(const char *src, int i, const char **end, int result)
{
    if (end)
        *end = src + i;
    return result;
}

} // namespace

extern "C" {

// Returns 1 for exactly four decimal fields, else 0. Either way end, if given, gets the place
// where scanning stopped; dst is written only on success.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    if (srclen < 0)
        srclen = (int)strlen(src);
    u8 dbuf[4];
    int fields = 0;             // fields completed before the current one
    unsigned int val = 0;
    bool digits = false;
    int i = 0;
    for (;; i++) {
        if (ends_at(src, srclen, i, delim) || src[i] == ':') {
            if (!digits || fields != 3)
                return stop(src, i, end, 0);
            dbuf[3] = (u8)val;
            break;
        }
        char c = src[i];
        if (isdigit(c)) {
            // val is at most 255 here, so it cannot exceed 2559 before the check; a long run of
            // digits fails early instead of overflowing.
            val = val * 10 + (unsigned int)(c - '0');
            if (val > 255)
                return stop(src, i, end, 0);
            digits = true;
        } else if (c == '.') {
            if (!digits || fields == 3)
                return stop(src, i, end, 0);
            dbuf[fields++] = (u8)val;
            val = 0;
            digits = false;
        } else {
            return stop(src, i, end, 0);
        }
    }
    memcpy(dst, dbuf, sizeof(dbuf));
    return stop(src, i, end, 1);
}
EXPORT_SYMBOL(in4_pton);

// Collects the groups in text order and only then opens the double colon, since the number of zero
// groups it stands for depends on how many follow it. A failure leaves dst untouched.
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    if (srclen < 0)
        srclen = (int)strlen(src);
    u8 groups[16];
    int ng = 0;                 // 16-bit groups parsed
    int gap = -1;               // groups before the double colon
    int i = 0;
    if (!ends_at(src, srclen, i, delim) && src[i] == ':') {
        if (ends_at(src, srclen, i + 1, delim) || src[i + 1] != ':')
            return stop(src, i + 1, end, 0);
        gap = 0;
        i += 2;
    }
    while (!ends_at(src, srclen, i, delim)) {
        // Eight groups fill the 16 bytes, so a ninth must stop before it is stored.
        if (ng == 8)
            return stop(src, i, end, 0);
        int start = i;
        unsigned int v = 0;
        int nd = 0;
        for (int h; !ends_at(src, srclen, i, delim) && (h = hex_value(src[i])) >= 0; i++) {
            if (++nd > 4)
                return stop(src, i, end, 0);
            v = v * 16 + (unsigned int)h;
        }
        if (!ends_at(src, srclen, i, delim) && src[i] == '.') {
            // A dotted quad as the last 32 bits.
            if (ng > 6)
                return stop(src, i, end, 0);
            const char *e;
            if (!in4_pton(src + start, srclen - start, groups + 2 * ng, delim, &e))
                return stop(src, (int)(e - src), end, 0);
            ng += 2;
            i = (int)(e - src);
            if (!ends_at(src, srclen, i, delim))
                return stop(src, i, end, 0);
            break;
        }
        // No digit where a group must begin, as at the third colon of ":::".
        if (nd == 0)
            return stop(src, i, end, 0);
        groups[2 * ng] = (u8)(v >> 8);
        groups[2 * ng + 1] = (u8)v;
        ng++;
        if (ends_at(src, srclen, i, delim))
            break;
        if (src[i] != ':')
            return stop(src, i, end, 0);
        i++;
        if (!ends_at(src, srclen, i, delim) && src[i] == ':') {
            if (gap >= 0)
                return stop(src, i, end, 0);
            gap = ng;
            i++;
        } else if (ends_at(src, srclen, i, delim)) {
            return stop(src, i, end, 0);        // a single trailing colon
        }
    }
    // The double colon stands for at least one zero group.
    if (gap < 0 ? ng != 8 : ng > 7)
        return stop(src, i, end, 0);
    u8 out[16] = {};
    if (gap < 0) {
        memcpy(out, groups, 16);
    } else {
        memcpy(out, groups, 2 * gap);
        // "fe80::1:2" has gap 1 and ng 3, so tail is 2: its last four bytes go to offset 12, and
        // bytes 2 to 11 stay zero.
        int tail = ng - gap;
        memcpy(out + 16 - 2 * tail, groups + 2 * gap, 2 * tail);
    }
    memcpy(dst, out, 16);
    return stop(src, i, end, 1);
}
EXPORT_SYMBOL(in6_pton);

__be32 in_aton(const char *str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        // The shift runs for missing fields too, so they become low zero bytes: "10.1" gives 0x0a,
        // 0x0a01, 0x0a0100, then 0x0a010000.
        l <<= 8;
        if (*str != '\0') {
            u32 val = 0;
            while (*str != '\0' && *str != '.' && *str != '\n') {
                val *= 10;
                val += (u32)(*str - '0');
                str++;
            }
            l |= val;
            if (*str != '\0')
                str++;
        }
    }
    // Most significant byte first in memory.
    u8 b[4] = { (u8)(l >> 24), (u8)(l >> 16), (u8)(l >> 8), (u8)l };
    __be32 addr;
    memcpy(&addr, b, 4);
    return addr;
}
EXPORT_SYMBOL(in_aton);

} // extern "C"

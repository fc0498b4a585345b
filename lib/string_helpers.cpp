// Human-readable sizes, backslash unescaping and MAC address parsing. None
// of them allocates or sleeps.
#include <tovra/string_helpers.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Indexed by enum string_size_units, as are the rows of size_units, so the entries of both must
// stay in the same order.
constexpr unsigned int size_divisor[] = { 1000, 1024 };
constexpr const char *const size_units[][9] = {
    { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" },
    { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB" },
};
static_assert(ARRAY_SIZE(size_divisor) == ARRAY_SIZE(size_units));

// The output side of string_unescape: never more than size - 1 characters,
// so that the NUL always fits.
struct unescape_out {
    char *p;
    size_t room;    // bytes left, the NUL's included

    bool full() const { return room <= 1; }
    // Does not check the room itself: the caller must have seen full() return false.
    void put(char c)
    {
        *p++ = c;
        room--;
    }
};

// Like the other unescape helpers, it is entered with src just after the backslash. A match stores
// one character and moves src past the sequence; a false return leaves both src and out as they
// were, so the next helper can try.
bool unescape_space(const char *&src, unescape_out &out)
{
    char c;
    switch (*src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    out.put(c);
    src++;
    return true;
}

bool unescape_octal(const char *&src, unescape_out &out)
{
    if (!isodigit(*src))
        return false;
    unsigned int num = *src++ - '0';
    if (isodigit(*src)) {
        // Two digits give at most 63. A third is taken only below 32, as 31 * 8 + 7 is 255: "\777"
        // becomes 63, which is '?', followed by a plain '7'.
        num = num * 8 + (*src++ - '0');
        // A third digit only while the byte cannot overflow.
        if (num < 32 && isodigit(*src))
            num = num * 8 + (*src++ - '0');
    }
    out.put((char)num);
    return true;
}

bool unescape_hex(const char *&src, unescape_out &out)
{
    if (src[0] != 'x' || !isxdigit((unsigned char)src[1]))
        return false;
    const char *p = src + 1;
    int num = hex_to_bin(*p++);
    // The second digit is optional and there is never a third: "\x4g" gives byte 4 and leaves the
    // 'g', and "\x414" gives 'A' and leaves the '4'.
    if (isxdigit((unsigned char)*p))
        num = num * 16 + hex_to_bin(*p++);
    out.put((char)num);
    src = p;
    return true;
}

bool unescape_special(const char *&src, unescape_out &out)
{
    char c;
    switch (*src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\033'; break;
    default: return false;
    }
    out.put(c);
    src++;
    return true;
}

} // namespace

extern "C" {

int string_get_size(u64 size, enum string_size_units units, char *buf, int len)
{
    const u64 divisor = size_divisor[units];
    char frac[5] = "";
    u64 remainder = 0;
    unsigned int i = 0;

    if (size >= divisor) {
        // Only the remainder of the last division is kept, so lower ones are dropped. The second
        // condition stops at the last unit name.
        while (size >= divisor && i + 1 < ARRAY_SIZE(size_units[0])) {
            remainder = size % divisor;
            size /= divisor;
            i++;
        }
        unsigned int digits = 0;
        // Chooses decimals for three significant digits: 1 gets two, 10 gets one and 117 none.
        // size is at least 1 here because of the enclosing test; a zero would never leave this
        // loop.
        for (u64 cap = size; cap * 10 < 1000; cap *= 10)
            digits++;
        if (digits) {
            // Turns the remainder into thousandths, which are then cut, not rounded. For 1234567
            // in steps of 1000 the last remainder is 234, so ".234" is cut to ".23" and the result
            // is "1.23 MB".
            remainder = remainder * 1000 / divisor;
            snprintf(frac, sizeof(frac), ".%03llu", (unsigned long long)remainder);
            frac[digits + 1] = '\0';
        }
    }
    snprintf(buf, len > 0 ? (size_t)len : 0, "%llu%s %s", (unsigned long long)size, frac,
             size_units[units][i]);
    return 0;
}
EXPORT_SYMBOL(string_get_size);

// Returns the number of characters stored, without the NUL. A size of 0 writes nothing at all, not
// even the terminator.
int string_unescape(const char *src, char *dst, size_t size, unsigned int flags)
{
    if (!size)
        return 0;
    unescape_out out = { dst, size };

    while (*src && !out.full()) {
        // A backslash that ends the string fails the second test and is copied as it is.
        if (src[0] == '\\' && src[1]) {
            src++;
            if ((flags & UNESCAPE_SPACE) && unescape_space(src, out))
                continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(src, out))
                continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(src, out))
                continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(src, out))
                continue;
            // Not taken: the backslash stays, and the character after it
            // follows if there is room for it too.
            out.put('\\');
            // Without this check the next character would take the byte kept for the NUL.
            if (out.full())
                break;
        }
        out.put(*src++);
    }
    *out.p = '\0';
    return (int)(out.p - dst);
}
EXPORT_SYMBOL(string_unescape);

} // extern "C"

// Returns 1 on success and 0 on failure, when mac is left untouched. Text after the first 17
// characters is ignored.
extern "C" int mac_pton(const char *s, u8 *mac)
{
    // Check all of it before storing anything.
    if (strnlen(s, 17) < 17)
        return 0;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit((unsigned char)s[i * 3]) || !isxdigit((unsigned char)s[i * 3 + 1]))
            return 0;
        // The sixth pair has no separator: its index would be 17, beyond the length checked above.
        if (i != 5 && s[i * 3 + 2] != ':')
            return 0;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
    return 1;
}
EXPORT_SYMBOL(mac_pton);

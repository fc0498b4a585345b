// Hex digits and hex dumps. Formatting never allocates; print_hex_dump logs
// through printk and may be called wherever printk may.
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Appends to a line, keeping one byte for the NUL; what does not fit is cut.
struct line_out {
    char *buf;
    size_t len;     // capacity, the NUL's included; at least 1
    size_t pos;

    bool room(size_t n) const { return pos + n < len; }
    void put(char c)
    {
        if (room(1))
            buf[pos++] = c;
    }
    template <typename T> void put_group(T v, bool first)
    {
        if (!first)
            put(' ');
        for (int shift = sizeof(T) * 8 - 4; shift >= 0; shift -= 4)
            put(hex_asc[(v >> shift) & 0xf]);
    }
};

// Groups are read in the machine's byte order from any alignment.
template <typename T> int dump_groups(line_out &out, const u8 *p, size_t len)
{
    size_t ngroups = len / sizeof(T);
    for (size_t j = 0; j < ngroups; j++) {
        T v;
        memcpy(&v, p + j * sizeof(T), sizeof(T));
        out.put_group(v, j == 0);
    }
    return (int)((sizeof(T) * 2 + 1) * ngroups + 2);
}

} // namespace

extern "C" {

int hex_to_bin(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    ch = _tolower(ch);
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}
EXPORT_SYMBOL(hex_to_bin);

int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -1;
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -1;
        *dst++ = (u8)((hi << 4) | lo);
    }
    return 0;
}
EXPORT_SYMBOL(hex2bin);

void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
                        char *linebuf, size_t linebuflen, bool ascii)
{
    if (!linebuflen)
        return;
    const u8 *ptr = (const u8 *)buf;
    line_out out = { linebuf, linebuflen, 0 };

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > (size_t)rowsize)
        len = rowsize;
    // A group size of 0 or one that does not divide the length dumps bytes.
    if (groupsize <= 0 || len % groupsize)
        groupsize = 1;
    if (!len)
        goto nil;

    int ascii_column;
    switch (groupsize) {
    case 8:
        ascii_column = dump_groups<u64>(out, ptr, len);
        break;
    case 4:
        ascii_column = dump_groups<u32>(out, ptr, len);
        break;
    case 2:
        ascii_column = dump_groups<u16>(out, ptr, len);
        break;
    default: {
        size_t j;
        for (j = 0; j < len && out.pos + 3 <= linebuflen; j++) {
            out.buf[out.pos++] = hex_asc_hi(ptr[j]);
            out.buf[out.pos++] = hex_asc_lo(ptr[j]);
            out.buf[out.pos++] = ' ';
        }
        if (j)
            out.pos--;
        ascii_column = 3 * rowsize + 2;
        break;
    }
    }
    if (!ascii)
        goto nil;

    while (out.room(1) && out.pos + 1 < (size_t)ascii_column)
        out.put(' ');
    for (size_t j = 0; j < len && out.room(1); j++) {
        u8 ch = ptr[j];
        out.put(isascii(ch) && isprint(ch) ? (char)ch : '.');
    }
nil:
    linebuf[out.pos] = '\0';
}
EXPORT_SYMBOL(hex_dump_to_buffer);

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
                    int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = min(len - i, (size_t)rowsize);
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
EXPORT_SYMBOL(print_hex_dump);

} // extern "C"

// Searching an uncompressed newc cpio archive in memory, for start-up code
// that needs a file (e.g. processor microcode) before any file system
// exists. Allocates nothing; every offset is checked against the archive's
// length before it is used.
#include <tovra/earlycpio.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

enum cpio_field {
    C_MAGIC, C_INO, C_MODE, C_UID, C_GID, C_NLINK, C_MTIME, C_FILESIZE,
    C_MAJ, C_MIN, C_RMAJ, C_RMIN, C_NAMESIZE, C_CHKSUM,
    C_NFIELDS
};

// The magic has 6 digits, every other field 8.
constexpr size_t cpio_header_len = 8 * C_NFIELDS - 2;
static_assert(cpio_header_len == 110);

constexpr u32 cpio_magic_newc = 0x070701;      // 070702 is newc with checksums
constexpr u32 s_ifmt = 0170000;
constexpr u32 s_ifreg = 0100000;

constexpr u64 align4(u64 v) { return (v + 3) & ~3ull; }

// Checks every field of the header at p (cpio_header_len bytes available)
// and converts those the search reads: mode, file size and name size.
bool parse_header(const char *p, u32 *fields)
{
    // The magic's 6 digits: "070701", or "070702" (with checksums). Compared
    // with immediates: the microcode loader searches before paging is on,
    // where a string constant's address is not yet valid.
    u32 head;
    __builtin_memcpy(&head, p, sizeof(head));
    if (head != ('0' | '7' << 8 | '0' << 16 | '7' << 24) || p[4] != '0' || (p[5] != '1' && p[5] != '2'))
        return false;
    fields[C_MAGIC] = cpio_magic_newc + (p[5] - '1');
    // Every digit of the 13 fields, four at a time; then the three values
    // the search reads.
    const char *f = p + 6;
    u32 good = 0x80808080u, high = 0;
    for (int i = 0; i < 2 * (C_NFIELDS - C_INO); i++) {
        u32 w;
        __builtin_memcpy(&w, f + 4 * i, sizeof(w));
        good &= cpio_hex4_digits(w) | cpio_hex4_letters(w);
        high |= w;
    }
    if (good != 0x80808080u || (high & 0x80808080u))
        return false;
    fields[C_MODE] = cpio_hex8_value(f + 8 * (C_MODE - C_INO));
    fields[C_FILESIZE] = cpio_hex8_value(f + 8 * (C_FILESIZE - C_INO));
    fields[C_NAMESIZE] = cpio_hex8_value(f + 8 * (C_NAMESIZE - C_INO));
    return true;
}

} // namespace

extern "C" struct cpio_data find_cpio_data(const char *path, void *data, size_t len,
                                           long *nextoff)
{
    struct cpio_data cd = { nullptr, 0, "" };
    const char *base = (const char *)data;
    const size_t pathlen = strlen(path);
    size_t off = 0;

    while (len - off > cpio_header_len) {
        // Entries are 4-byte aligned: padding between them is zeros.
        if (!base[off]) {
            off += 4;
            if (off >= len)
                break;
            continue;
        }

        u32 ch[C_NFIELDS];
        if (!parse_header(base + off, ch))
            break;

        // Widened: a hostile size must not wrap past the end check.
        const u64 name_off = off + cpio_header_len;
        const u64 data_off = align4(name_off + ch[C_NAMESIZE]);
        const u64 next_off = align4(data_off + ch[C_FILESIZE]);
        if (next_off > len)
            break;

        const char *name = base + name_off;
        if ((ch[C_MODE] & s_ifmt) == s_ifreg && ch[C_NAMESIZE] >= pathlen &&
            !memcmp(name, path, pathlen)) {
            // The name field need not hold a NUL: never look past it.
            size_t namelen = strnlen(name, ch[C_NAMESIZE]);
            size_t restlen = namelen - pathlen;
            *nextoff = (long)next_off;
            if (restlen >= MAX_CPIO_FILE_NAME)
                printk(KERN_WARNING "File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
                       (int)namelen, name, MAX_CPIO_FILE_NAME);
            if (restlen > MAX_CPIO_FILE_NAME - 1)
                restlen = MAX_CPIO_FILE_NAME - 1;
            memcpy(cd.name, name + pathlen, restlen);
            cd.name[restlen] = '\0';
            cd.data = (void *)(base + data_off);
            cd.size = ch[C_FILESIZE];
            return cd;
        }
        off = (size_t)next_off;
    }
    return cd;
}

#pragma once
// Swap on a RAM test disk for the memory programs: the disk's node made
// from sysfs, and the header that mkswap writes.
#include <tovra_user_pipes.h>
#include <uapi/tovra/stat.h>

static inline unsigned long sw_parse(const char *&p)
{
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (unsigned long)(*p - '0');
    return v;
}

// Makes node `path` for /sys/block/testblkN; the disk's size in pages, 0
// without the disk. Needs /sys.
static inline unsigned long sw_make_node(int n, const char *path)
{
    char file[48] = "/sys/block/testblk";
    char *e = u_put_decimal(file + 18, (unsigned long)n);
    char dev[32] = {}, size[32] = {};
    const char *leaf[2] = { "/dev", "/size" };
    char *out[2] = { dev, size };
    for (int k = 0; k < 2; k++) {
        char *at = e;
        for (const char *s = leaf[k]; *s; s++)
            *at++ = *s;
        *at = 0;
        if (p_read_text(file, out[k], 32) <= 0)
            return 0;
    }
    const char *p = dev;
    unsigned long major = sw_parse(p);
    unsigned long minor = *p == ':' ? (p++, sw_parse(p)) : 0;
    p_unlink(path);
    if (p_mknod(path, S_IFBLK | 0600,
                (unsigned)((major << 8) | (minor & 0xff) | ((minor & ~0xffUL) << 12))))
        return 0;
    p = size;
    return sw_parse(p) / 8;
}

// mkswap on `path` of `pages` pages: version 1, the last usable page, the
// signature.
static inline bool sw_make_swap(const char *path, unsigned long pages)
{
    static unsigned char header[4096];
    for (unsigned char &b : header)
        b = 0;
    unsigned int v[2] = { 1, (unsigned int)(pages - 1) };
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 4; i++)
            header[1024 + 4 * k + i] = (unsigned char)(v[k] >> (8 * i));
    const char *m = "SWAPSPACE2";
    for (int i = 0; i < 10; i++)
        header[sizeof(header) - 10 + i] = (unsigned char)m[i];
    long fd = p_open(path, P_O_RDWR);
    if (fd < 0)
        return false;
    bool ok = p_pwrite((int)fd, header, sizeof(header), 0) == (long)sizeof(header);
    p_close((int)fd);
    return ok;
}

static inline long sw_swapon(const char *path) { return u_sys(__NR_swapon, (long)path, 0); }
static inline long sw_swapoff(const char *path) { return u_sys(__NR_swapoff, (long)path); }

#pragma once
// The test disk for programs that use a block device: found in
// /proc/partitions and reached through a device node the program makes.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

// The first whole disk of /proc/partitions: its numbers and size in KiB.
static inline bool find_disk(unsigned *major, unsigned *minor, unsigned long *kib, char *name)
{
    static char buf[4096];
    long fd = p_open("/proc/partitions", O_RDONLY);
    if (fd < 0)
        return false;
    long n = p_read(fd, buf, sizeof(buf) - 1);
    p_close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    const char *p = buf;
    // Skip the heading line and the blank one.
    while (*p && *p != '\n')
        p++;
    for (; *p; p++) {
        unsigned long v[3] = { 0, 0, 0 };
        while (*p == '\n')
            p++;
        for (int i = 0; i < 3; i++) {
            while (*p == ' ')
                p++;
            while (*p >= '0' && *p <= '9')
                v[i] = v[i] * 10 + (unsigned long)(*p++ - '0');
        }
        while (*p == ' ')
            p++;
        int len = 0;
        while (p[len] && p[len] != '\n' && len < 31) {
            name[len] = p[len];
            len++;
        }
        name[len] = 0;
        p += len;
        // A whole disk: its minor is the first of its range (no digit
        // ends a disk name of the test driver).
        if (len && v[2] >= 64 && !(name[len - 1] >= '0' && name[len - 1] <= '9' &&
                                   v[1] % 16 != 0)) {
            *major = (unsigned)v[0];
            *minor = (unsigned)v[1];
            *kib = v[2];
            return true;
        }
        if (!*p)
            break;
    }
    return false;
}

// A block-device node for the first test disk at path, and its size in KiB;
// false (reported) without one.
static inline bool make_disk_node(const char *path, unsigned long *kib)
{
    unsigned major = 0, minor = 0;
    char name[32];
    bool found = find_disk(&major, &minor, kib, name);
    check("a test disk is listed in /proc/partitions", found, "none");
    if (!found)
        return false;
    p_unlink(path);
    long r = p_mknod(path, S_IFBLK | 0600, (major << 8) | (minor & 0xff) | ((minor & ~0xffu) << 12));
    check("mknod of the disk's node", r == 0, "mknod failed");
    return r == 0;
}

#pragma once
// Driving a control-group hierarchy from a test program: mounting one,
// writing and reading its control files, moving tasks.
#include <tovra_user.h>
#include <uapi/tovra/fcntl.h>

inline long cg_mount(const char *dir, const char *opts)
{
    long r = u_sys(__NR_mkdir, (long)dir, 0755);
    if (r && r != -17)
        return r;
    return u_sys(__NR_mount, (long)"cgroup", (long)dir, (long)"cgroup", 0, (long)opts);
}

inline long cg_umount(const char *dir) { return u_sys(__NR_umount2, (long)dir, 0); }

// The whole text in one write: the write's result (the length, or -errno).
inline long cg_write(const char *path, const char *text)
{
    long fd = u_sys(__NR_open, (long)path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = u_sys(__NR_write, fd, (long)text, (long)u_strlen(text));
    u_sys(__NR_close, fd);
    return r;
}

// The file's text, terminated: its length, or -errno.
inline long cg_read(const char *path, char *buf, long size)
{
    long fd = u_sys(__NR_open, (long)path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0;
    for (;;) {
        long r = u_sys(__NR_read, fd, (long)(buf + n), size - 1 - n);
        if (r < 0) {
            n = r;
            break;
        }
        if (r == 0 || n + r >= size - 1) {
            n += r;
            break;
        }
        n += r;
    }
    u_sys(__NR_close, fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

inline bool cg_same(const char *a, const char *b)
{
    size_t n = u_strlen(a);
    return n == u_strlen(b) && u_memcmp(a, b, n) == 0;
}

// Writes pid (0: the caller) into dir's "tasks".
inline long cg_move(const char *dir, long pid)
{
    char path[128], num[16], *p = path;
    for (const char *s = dir; *s;)
        *p++ = *s++;
    for (const char *s = "/tasks"; *s;)
        *p++ = *s++;
    *p = 0;
    *u_put_decimal(num, (unsigned long)(pid ? pid : u_getpid())) = 0;
    return cg_write(path, num);
}

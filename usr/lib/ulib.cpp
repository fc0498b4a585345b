// Helpers of the test programs' runtime.
#include <tovra_user.h>

extern "C" size_t u_strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

extern "C" long u_write(int fd, const void *buf, size_t n)
{
    return syscall3(__NR_write, fd, (long)buf, (long)n);
}

extern "C" void u_puts(const char *s)
{
    u_write(1, s, u_strlen(s));
}

extern "C" void u_report(const char *name, bool ok, const char *detail)
{
    u_puts(name);
    u_puts(ok ? ": PASS\n" : ": FAIL (");
    if (!ok) {
        u_puts(detail ? detail : "");
        u_puts(")\n");
    }
}

extern "C" void u_exit(int code)
{
    for (;;)
        syscall1(__NR_exit_group, code);
}

// The compiler may emit calls to these for struct copies and clears.
extern "C" void *memcpy(void *d, const void *s, size_t n)
{
    auto *dp = (char *)d;
    auto *sp = (const char *)s;
    while (n--)
        *dp++ = *sp++;
    return d;
}

extern "C" void *memset(void *d, int c, size_t n)
{
    auto *dp = (char *)d;
    while (n--)
        *dp++ = (char)c;
    return d;
}

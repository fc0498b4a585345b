// Helpers of the test programs' runtime.
#include <tovra_user.h>

extern "C" {
// Both stay zero until u_start_main has read the auxiliary vector. u_sys takes a zero u_vsyscall
// to mean that there is no vDSO entry.
unsigned long u_vsyscall, u_vdso_base;
// Tag and value pairs, 32 at most. Unused slots stay zero, and a zero tag ends the search in
// u_getauxval.
unsigned long u_auxv[64];
u_entry u_entry_mode = u_entry::int80;
}

// Called with the process's own envp, since the auxiliary vector is found by walking past its end.
// main's result becomes the exit code.
extern "C" [[noreturn]] void u_start_main(int argc, char **argv, char **envp)
{
    char **p = envp;
    while (*p)
        p++;
    // The auxiliary vector follows envp's NULL; keep what fits.
    const unsigned long *aux = (const unsigned long *)(p + 1);
    for (unsigned i = 0; i + 1 < sizeof(u_auxv) / sizeof(u_auxv[0]); i += 2) {
        u_auxv[i] = aux[i];
        u_auxv[i + 1] = aux[i + 1];
        if (aux[i] == 0)
            break;
    }
    // Must follow the copy loop, because u_getauxval searches u_auxv and not the stack. A tag the
    // kernel did not pass gives 0.
    u_vsyscall = u_getauxval(32);       // AT_SYSINFO
    u_vdso_base = u_getauxval(33);      // AT_SYSINFO_EHDR
    u_exit(main(argc, argv, envp));
}

// A result of 0 means either that the tag is absent or that its value is 0; callers cannot tell
// these apart.
extern "C" unsigned long u_getauxval(unsigned long tag)
{
    for (unsigned i = 0; i + 1 < sizeof(u_auxv) / sizeof(u_auxv[0]) && u_auxv[i]; i += 2)
        if (u_auxv[i] == tag)
            return u_auxv[i + 1];
    return 0;
}

// Asking for the vDSO entry is only a preference: without an AT_SYSINFO address the call still
// goes through int 0x80.
extern "C" long u_sys(long n, long a, long b, long c, long d, long e, long f)
{
    if (u_entry_mode == u_entry::vdso && u_vsyscall)
        return u_syscall6_vdso(n, a, b, c, d, e, f);
    return u_syscall6_int80(n, a, b, c, d, e, f);
}

extern "C" size_t u_strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

extern "C" int u_memcmp(const void *a, const void *b, size_t n)
{
    auto *x = (const unsigned char *)a;
    auto *y = (const unsigned char *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// u_memcmp stops at the first difference, so the text's NUL ends a comparison before it runs past
// the end. An empty text gives nullptr whatever the needle is.
extern "C" const char *u_strstr(const char *text, const char *needle)
{
    size_t n = u_strlen(needle);
    for (const char *p = text; *p; p++)
        if (u_memcmp(p, needle, n) == 0)
            return p;
    return nullptr;
}

extern "C" long u_write(int fd, const void *buf, size_t n)
{
    return syscall3(__NR_write, fd, (long)buf, (long)n);
}

extern "C" void u_puts(const char *s)
{
    u_write(1, s, u_strlen(s));
}

extern "C" void u_putnum(long v)
{
    char b[16];
    int i = sizeof(b);
    // Negated as unsigned, since -LONG_MIN does not fit in a long: -2147483648 becomes 2147483648.
    // Ten digits and a sign fit in b.
    unsigned long u = v < 0 ? 0 - (unsigned long)v : (unsigned long)v;
    do {
        b[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        b[--i] = '-';
    u_write(1, b + i, sizeof(b) - i);
}

extern "C" void u_puthex(unsigned long v)
{
    char b[10];
    b[0] = '0';
    b[1] = 'x';
    for (int i = 0; i < 8; i++)
        b[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    u_write(1, b, sizeof(b));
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

extern "C" bool u_expect(const char *name, long got, long want)
{
    u_puts(name);
    if (got == want) {
        u_puts(": PASS\n");
        return true;
    }
    u_puts(": FAIL (got ");
    u_putnum(got);
    u_puts(", want ");
    u_putnum(want);
    u_puts(")\n");
    return false;
}

extern "C" void u_exit(int code)
{
    for (;;)
        syscall1(__NR_exit_group, code);
}

// Returns the raw wait status, not the exit code: fn returning 3 gives 0x300. A negative result is
// an error from the fork or the wait.
extern "C" int u_fork_wait(int (*fn)(void *), void *arg)
{
    long pid = u_fork();
    if (pid < 0)
        return (int)pid;
    if (pid == 0)
        u_exit(fn(arg));
    int status = 0;
    long r = u_wait4(pid, &status, 0, nullptr);
    if (r != pid)
        return r < 0 ? (int)r : -ECHILD;
    return status;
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

extern "C" char u_task_state(long pid)
{
    char path[32] = "/proc/", digits[12];
    char *p = path + 6;
    int n = 0;
    // Digits come out lowest first and are reversed below. The test of n makes pid 0 yield one
    // digit.
    for (unsigned long v = (unsigned long)pid; v || !n; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    while (n)
        *p++ = digits[--n];
    for (const char *t = "/stat"; *t;)
        *p++ = *t++;
    *p = 0;
    long fd = u_sys(__NR_open, (long)path, 0);
    if (fd < 0)
        return 0;
    char buf[256];
    long len = u_sys(__NR_read, fd, (long)buf, sizeof(buf) - 1);
    u_sys(__NR_close, fd);
    // "pid (comm) S ...": the state follows the last ')'.
    long i = len - 1;
    // Searched from the end because the name itself may hold a ')': in "12 (a) b) S 1" only the
    // last one closes it. A failed read leaves i negative and gives 0.
    while (i > 0 && buf[i] != ')')
        i--;
    return i > 0 && i + 2 < len ? buf[i + 2] : 0;
}

// Polls about once a millisecond, so it gives up after at least 20 seconds. Only 'S' counts; a
// task that has ended is polled until the limit.
extern "C" bool u_wait_asleep(long pid)
{
    for (int i = 0; i < 20000; i++) {
        if (u_task_state(pid) == 'S')
            return true;
        struct { long sec, nsec; } ms = { 0, 1000000 };
        u_sys(__NR_nanosleep, (long)&ms, 0);
    }
    return false;
}

// Starts fn in a child that shares this address space, on a fresh 64 KiB stack. Returns its id or
// a negative error. extra adds clone flags, and ctid matters only to those flags that use it.
extern "C" long u_spawn(int (*fn)(void *), void *arg, unsigned long extra, int *ctid)
{
    const unsigned long size = 64 * 1024;
    char *stack = (char *)u_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)stack >= 0xfffff000UL)
        return (long)stack;
    // arg is pushed first so that, once fn is popped, arg lies on top of the stack, where a called
    // function expects its first argument.
    unsigned long *sp = (unsigned long *)(stack + size);
    *--sp = (unsigned long)arg;
    *--sp = (unsigned long)fn;
    // clone returns 0 in the child only; the parent sees an id or an error, both nonzero, and
    // jumps to label 1. This has to be inline: the child's new stack holds no frame to return
    // through.
    long ret;
    // The child starts on sp with fn and arg on top: it calls fn(arg) and
    // exits with its result, never returning here.
    asm volatile("int $0x80\n\t"
                 "testl %%eax, %%eax\n\t"
                 "jnz 1f\n\t"
                 "popl %%eax\n\t"
                 "call *%%eax\n\t"
                 "movl %%eax, %%ebx\n\t"
                 "movl %[nr_exit], %%eax\n\t"
                 "int $0x80\n\t"
                 "1:"
                 : "=a"(ret)
                 : "0"(__NR_clone), "b"(0x100UL /* CLONE_VM */ | 17UL /* SIGCHLD */ | extra), "c"(sp),
                   "d"(0), "S"(0), "D"(ctid), [nr_exit] "i"(__NR_exit)
                 : "memory");
    return ret;
}

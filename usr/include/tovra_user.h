#pragma once
// The runtime of our own static test programs: system calls through int 0x80
// or through the vDSO's entry (SYSENTER where the processor has it), named
// wrappers for the calls the programs test, and a few helpers. No C library:
// everything a test program uses is here or in usr/lib.
#include <stddef.h>
#include <stdint.h>
#include <uapi/tovra/unistd.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/wait.h>
#include <uapi/tovra/ldt.h>

static inline long syscall0(long n)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n) : "memory");
    return r;
}
static inline long syscall1(long n, long a)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a) : "memory");
    return r;
}
static inline long syscall2(long n, long a, long b)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b) : "memory");
    return r;
}
static inline long syscall3(long n, long a, long b, long c)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

// How the named wrappers enter the kernel.
enum class u_entry : int { int80, vdso };

extern "C" {
// All six argument registers (ebp included): int 0x80 and the vDSO entry.
long u_syscall6_int80(long n, long a, long b, long c, long d, long e, long f);
long u_syscall6_vdso(long n, long a, long b, long c, long d, long e, long f);
// The vDSO's system-call entry from the auxiliary vector (0 without one),
// and the vDSO's base.
extern unsigned long u_vsyscall, u_vdso_base;
extern unsigned long u_auxv[64];     // tag/value pairs as the program got them
extern u_entry u_entry_mode;
unsigned long u_getauxval(unsigned long tag);

// A system call through u_entry_mode.
long u_sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);

// vfork: the child shares the stack, so it may only call u_exit/_exit.
long u_vfork(void);

size_t u_strlen(const char *s);
int u_memcmp(const void *a, const void *b, size_t n);
// The first place of needle in text, or NULL.
const char *u_strstr(const char *text, const char *needle);
long u_write(int fd, const void *buf, size_t n);
// Writes a NUL-terminated text to standard output.
void u_puts(const char *s);
void u_putnum(long v);
void u_puthex(unsigned long v);
// Prints "name: PASS" or "name: FAIL (detail)" for the test harness.
void u_report(const char *name, bool ok, const char *detail);
// Reports got == want, printing both on failure; returns the verdict.
bool u_expect(const char *name, long got, long want);
[[noreturn]] void u_exit(int code);
// Forks; the child runs fn(arg) and exits with its result. The child's
// wait status, or a negative errno when the fork or the wait failed.
int u_fork_wait(int (*fn)(void *), void *arg);
int main(int argc, char **argv, char **envp);
}

static inline long u_getpid() { return u_sys(__NR_getpid); }
static inline long u_getppid() { return u_sys(__NR_getppid); }
static inline long u_gettid() { return u_sys(__NR_gettid); }
static inline long u_fork() { return u_sys(__NR_fork); }
static inline long u_clone(unsigned long flags, void *stack, int *ptid, unsigned long tls, int *ctid)
{
    return u_sys(__NR_clone, (long)flags, (long)stack, (long)ptid, (long)tls, (long)ctid);
}
static inline long u_wait4(long pid, int *status, int options, void *ru)
{
    return u_sys(__NR_wait4, pid, (long)status, options, (long)ru);
}

// A child that runs fn(arg) and exits with its result.
static inline long u_fork_child(int (*fn)(void *), void *arg)
{
    long pid = u_fork();
    if (pid == 0)
        u_exit(fn(arg));
    return pid;
}

// The child's exit code, or 100 + signal when a signal ended it; -1 when
// the wait fails.
static inline int u_reap(long pid)
{
    int st = 0;
    if (u_wait4(pid, &st, 0, nullptr) != pid)
        return -1;
    if ((st & 0x7f) != 0)
        return 100 + (st & 0x7f);
    return (st >> 8) & 0xff;
}
static inline long u_waitpid(long pid, int *status, int options)
{
    return u_sys(__NR_waitpid, pid, (long)status, options);
}
static inline long u_waitid(int which, long id, void *info, int options, void *ru)
{
    return u_sys(__NR_waitid, which, id, (long)info, options, (long)ru);
}
static inline long u_brk(unsigned long addr) { return u_sys(__NR_brk, (long)addr); }
static inline long u_mmap2(unsigned long addr, size_t len, int prot, int flags, int fd, unsigned long pgoff)
{
    return u_sys(__NR_mmap2, (long)addr, (long)len, prot, flags, fd, (long)pgoff);
}
static inline void *u_mmap(void *addr, size_t len, int prot, int flags)
{
    return (void *)u_mmap2((unsigned long)addr, len, prot, flags, -1, 0);
}
static inline long u_munmap(void *addr, size_t len) { return u_sys(__NR_munmap, (long)addr, (long)len); }
static inline long u_mprotect(void *addr, size_t len, int prot)
{
    return u_sys(__NR_mprotect, (long)addr, (long)len, prot);
}
static inline long u_mremap(void *old, size_t old_len, size_t new_len, int flags, void *new_addr)
{
    return u_sys(__NR_mremap, (long)old, (long)old_len, (long)new_len, flags, (long)new_addr);
}
static inline long u_msync(void *addr, size_t len, int flags) { return u_sys(__NR_msync, (long)addr, (long)len, flags); }
static inline long u_mlock(const void *addr, size_t len) { return u_sys(__NR_mlock, (long)addr, (long)len); }
static inline long u_munlock(const void *addr, size_t len) { return u_sys(__NR_munlock, (long)addr, (long)len); }
static inline long u_mlockall(int flags) { return u_sys(__NR_mlockall, flags); }
static inline long u_munlockall() { return u_sys(__NR_munlockall); }
static inline long u_madvise(void *addr, size_t len, int advice) { return u_sys(__NR_madvise, (long)addr, (long)len, advice); }
static inline long u_mincore(void *addr, size_t len, unsigned char *vec)
{
    return u_sys(__NR_mincore, (long)addr, (long)len, (long)vec);
}
static inline long u_process_vm_readv(long pid, const void *lvec, unsigned long liovcnt, const void *rvec,
                                      unsigned long riovcnt, unsigned long flags)
{
    return u_sys(__NR_process_vm_readv, pid, (long)lvec, (long)liovcnt, (long)rvec, (long)riovcnt, (long)flags);
}
static inline long u_process_vm_writev(long pid, const void *lvec, unsigned long liovcnt, const void *rvec,
                                       unsigned long riovcnt, unsigned long flags)
{
    return u_sys(__NR_process_vm_writev, pid, (long)lvec, (long)liovcnt, (long)rvec, (long)riovcnt, (long)flags);
}
static inline long u_set_thread_area(struct user_desc *d) { return u_sys(__NR_set_thread_area, (long)d); }
static inline long u_get_thread_area(struct user_desc *d) { return u_sys(__NR_get_thread_area, (long)d); }
static inline long u_modify_ldt(int func, void *ptr, unsigned long count)
{
    return u_sys(__NR_modify_ldt, func, (long)ptr, (long)count);
}
static inline long u_ioperm(unsigned long from, unsigned long num, int on) { return u_sys(__NR_ioperm, (long)from, (long)num, on); }
static inline long u_iopl(int level) { return u_sys(__NR_iopl, level); }
static inline long u_set_tid_address(int *tidptr) { return u_sys(__NR_set_tid_address, (long)tidptr); }
static inline long u_capget(void *header, void *data) { return u_sys(__NR_capget, (long)header, (long)data); }
static inline long u_capset(void *header, const void *data) { return u_sys(__NR_capset, (long)header, (long)data); }
static inline long u_exit_thread(int code) { return u_sys(__NR_exit, code); }

// Credentials, priority and sessions (cred).
static inline long u_getuid() { return u_sys(__NR_getuid32); }
static inline long u_getgid() { return u_sys(__NR_getgid32); }
static inline long u_setresuid(long r, long e, long s) { return u_sys(__NR_setresuid32, r, e, s); }
static inline long u_setresgid(long r, long e, long s) { return u_sys(__NR_setresgid32, r, e, s); }
static inline long u_getresuid(uint32_t *r, uint32_t *e, uint32_t *s)
{
    return u_sys(__NR_getresuid32, (long)r, (long)e, (long)s);
}
static inline long u_getresgid(uint32_t *r, uint32_t *e, uint32_t *s)
{
    return u_sys(__NR_getresgid32, (long)r, (long)e, (long)s);
}
static inline long u_setgroups(long n, const uint32_t *list) { return u_sys(__NR_setgroups32, n, (long)list); }
static inline long u_getgroups(long n, uint32_t *list) { return u_sys(__NR_getgroups32, n, (long)list); }
static inline long u_getpriority(int which, long who) { return u_sys(__NR_getpriority, which, who); }
static inline long u_setpriority(int which, long who, int nice) { return u_sys(__NR_setpriority, which, who, nice); }
static inline long u_setpgid(long pid, long pgid) { return u_sys(__NR_setpgid, pid, pgid); }
static inline long u_getpgid(long pid) { return u_sys(__NR_getpgid, pid); }
static inline long u_getpgrp() { return u_sys(__NR_getpgrp); }
static inline long u_setsid() { return u_sys(__NR_setsid); }
static inline long u_getsid(long pid) { return u_sys(__NR_getsid, pid); }
// Writes v in decimal at out, unterminated; returns the end.
static inline char *u_put_decimal(char *out, unsigned long v)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = digits[--n];
    return out;
}
// Whether process pid is inside system call nr, as its /proc syscall file
// shows (sleeping there, or preempted on the way): a signal sent now must
// interrupt that call. Tests wait for this instead of for time to pass.
static inline bool u_in_syscall(long pid, long nr)
{
    char path[40] = "/proc/", want[16];
    char *e = u_put_decimal(path + 6, (unsigned long)pid);
    for (const char *t = "/syscall"; *t; t++)
        *e++ = *t;
    *e = 0;
    char *w = u_put_decimal(want, (unsigned long)nr);
    *w++ = ' ';
    long len = w - want;
    long fd = u_sys(__NR_open, (long)path, 0, 0);
    if (fd < 0)
        return false;
    char buf[16] = {};
    long got = u_sys(__NR_read, fd, (long)buf, sizeof(buf) - 1);
    u_sys(__NR_close, fd);
    if (got < len)
        return false;
    for (long i = 0; i < len; i++)
        if (buf[i] != want[i])
            return false;
    return true;
}
// Scheduling policy, priority, affinity and nice (schedcalls).
#define U_SCHED_NORMAL   0
#define U_SCHED_FIFO     1
#define U_SCHED_RR       2
#define U_SCHED_BATCH    3
#define U_SCHED_IDLE     5
#define U_SCHED_DEADLINE 6
#define U_SCHED_RESET_ON_FORK 0x40000000
struct u_sched_param {
    int sched_priority;
};
struct u_sched_attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
};
static_assert(sizeof(struct u_sched_attr) == 48);
static_assert(__builtin_offsetof(struct u_sched_attr, sched_nice) == 16);
static_assert(__builtin_offsetof(struct u_sched_attr, sched_runtime) == 24);
static inline long u_sched_setscheduler(long pid, long policy, const void *param)
{
    return u_sys(__NR_sched_setscheduler, pid, policy, (long)param);
}
static inline long u_sched_getscheduler(long pid) { return u_sys(__NR_sched_getscheduler, pid); }
static inline long u_sched_setparam(long pid, const void *param) { return u_sys(__NR_sched_setparam, pid, (long)param); }
static inline long u_sched_getparam(long pid, void *param) { return u_sys(__NR_sched_getparam, pid, (long)param); }
static inline long u_sched_setattr(long pid, void *attr, unsigned flags)
{
    return u_sys(__NR_sched_setattr, pid, (long)attr, (long)flags);
}
static inline long u_sched_getattr(long pid, void *attr, unsigned size, unsigned flags)
{
    return u_sys(__NR_sched_getattr, pid, (long)attr, (long)size, (long)flags);
}
static inline long u_sched_setaffinity(long pid, unsigned len, const void *mask)
{
    return u_sys(__NR_sched_setaffinity, pid, (long)len, (long)mask);
}
static inline long u_sched_getaffinity(long pid, unsigned len, void *mask)
{
    return u_sys(__NR_sched_getaffinity, pid, (long)len, (long)mask);
}
static inline long u_sched_yield() { return u_sys(__NR_sched_yield); }
static inline long u_nice(long inc) { return u_sys(__NR_nice, inc); }
// Futexes: the call, and a process that shares the caller's memory.
static inline long u_futex(volatile uint32_t *uaddr, int op, uint32_t val, const void *utime = nullptr,
                           volatile uint32_t *uaddr2 = nullptr, uint32_t val3 = 0)
{
    return u_sys(__NR_futex, (long)uaddr, op, (long)val, (long)utime, (long)uaddr2, (long)val3);
}
extern "C" {
// Runs fn(arg) on a stack of its own as a new process sharing the caller's
// address space (not its thread group); it exits with fn's result and its
// parent is told with SIGCHLD. extra: more clone flags. Its ID, or a
// negative errno.
long u_spawn(int (*fn)(void *), void *arg, unsigned long extra, int *ctid);
// The state letter of /proc/PID/stat ('R', 'S', ...), 0 if unreadable.
char u_task_state(long pid);
// Waits (20 s at most, against a hang) until PID sleeps: a child that set a
// flag just before its blocking call is then inside it.
bool u_wait_asleep(long pid);
}
// Program execution (exec): the call, and the smallest static i386 program,
// built in memory: an ELF header, a text segment and a non-executable
// stack note, whose code exits with `code`. Its size (U_EXIT_ELF_SIZE).
static inline long u_execve(const char *path, const char *const *argv, const char *const *envp)
{
    return u_sys(__NR_execve, (long)path, (long)argv, (long)envp);
}
#define U_EXIT_ELF_SIZE  128
#define U_EXIT_ELF_BASE  0x08048000u
#define U_EXIT_ELF_PHDRS 52             // two program headers: load, stack
#define U_EXIT_ELF_CODE  116
static inline unsigned u_exit_elf(unsigned char *b, int code)
{
    for (unsigned i = 0; i < U_EXIT_ELF_SIZE; i++)
        b[i] = 0;
    auto w16 = [&](unsigned off, uint32_t v) { b[off] = (unsigned char)v; b[off + 1] = (unsigned char)(v >> 8); };
    auto w32 = [&](unsigned off, uint32_t v) { w16(off, v & 0xffff); w16(off + 2, v >> 16); };
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    w16(16, 2);                         // e_type: executable
    w16(18, 3);                         // e_machine: i386
    w32(20, 1);                         // e_version
    w32(24, U_EXIT_ELF_BASE + U_EXIT_ELF_CODE);
    w32(28, U_EXIT_ELF_PHDRS);          // e_phoff
    w16(40, 52);                        // e_ehsize
    w16(42, 32);                        // e_phentsize
    w16(44, 2);                         // e_phnum
    unsigned p = U_EXIT_ELF_PHDRS;      // PT_LOAD of the whole file, R+X
    w32(p + 0, 1), w32(p + 4, 0), w32(p + 8, U_EXIT_ELF_BASE), w32(p + 12, U_EXIT_ELF_BASE);
    w32(p + 16, U_EXIT_ELF_SIZE), w32(p + 20, U_EXIT_ELF_SIZE), w32(p + 24, 5), w32(p + 28, 0x1000);
    p += 32;                            // PT_GNU_STACK, R+W
    w32(p + 0, 0x6474e551), w32(p + 24, 6), w32(p + 28, 16);
    unsigned c = U_EXIT_ELF_CODE;       // mov $1, %eax; mov $code, %ebx; int $0x80
    b[c] = 0xb8, w32(c + 1, 1), b[c + 5] = 0xbb, w32(c + 6, (uint32_t)code), b[c + 10] = 0xcd, b[c + 11] = 0x80;
    return U_EXIT_ELF_SIZE;
}

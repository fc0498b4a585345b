// Secure computing from a process: strict mode (read, write, exit and
// sigreturn only; anything else kills with SIGKILL, the time-stamp counter
// faults), filter mode with every verdict (kill, trap with its SIGSYS record,
// errno, trace without a tracer and under one, allow), the order of the
// tracer's stops however it resumes from the filter's, the lowest-verdict rule of a
// chain, the call data a filter reads, inheritance by a child, across exec
// and by threads on several CPUs, the privilege rule, and refused filters.
// Every case runs in a child of its own: filters stay for life.
#include <tovra_user.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/seccomp.h>
#include <uapi/tovra/ptrace.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/sigcontext.h>

// A call through int 0x80 with all six arguments; raw_call6_ret is the
// address of the instruction after the trap, the call address a filter and
// a SIGSYS record see.
extern "C" long raw_call6(long nr, long a, long b, long c, long d, long e, long f);
extern "C" char raw_call6_ret[];
asm(".text\n.globl raw_call6\nraw_call6:\n"
    "\tpushl %ebp\n\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n"
    "\tmovl 20(%esp), %eax\n\tmovl 24(%esp), %ebx\n\tmovl 28(%esp), %ecx\n"
    "\tmovl 32(%esp), %edx\n\tmovl 36(%esp), %esi\n\tmovl 40(%esp), %edi\n"
    "\tmovl 44(%esp), %ebp\n"
    "\tint $0x80\n"
    ".globl raw_call6_ret\nraw_call6_ret:\n"
    "\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tpopl %ebp\n\tret\n");

// Handlers return through these: sigreturn for a classic frame (the only
// return strict mode allows), rt_sigreturn for an SA_SIGINFO frame.
extern "C" void sig_restorer();
extern "C" void rt_sig_restorer();
asm(".text\n.globl sig_restorer\nsig_restorer:\n\tpopl %eax\n\tmovl $119, %eax\n\tint $0x80\n"
    ".globl rt_sig_restorer\nrt_sig_restorer:\n\tmovl $173, %eax\n\tint $0x80\n");

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};

// The SIGSYS record as a program receives it.
struct k_siginfo {
    int signo, err, code;
    unsigned long call_addr;
    int syscall;
    unsigned int arch;
    int pad[26];
};
static_assert(sizeof(k_siginfo) == 128);

long install(int sig, void *handler, unsigned long flags)
{
    unsigned long restorer = (unsigned long)(flags & SA_SIGINFO ? rt_sig_restorer : sig_restorer);
    k_sigaction a = { (unsigned long)handler, flags | SA_RESTORER, restorer, { 0, 0 } };
    return u_sys(__NR_rt_sigaction, sig, (long)&a, 0, 8);
}

long set_mode(long mode, const void *arg = nullptr)
{
    return u_sys(__NR_prctl, PR_SET_SECCOMP, mode, (long)arg);
}

long set_filter(const struct sock_filter *prog, unsigned int len)
{
    struct sock_fprog f = { (unsigned short)len, (struct sock_filter *)prog };
    return set_mode(SECCOMP_MODE_FILTER, &f);
}

long get_mode()
{
    return u_sys(__NR_prctl, PR_GET_SECCOMP);
}

// nr gets verdict, every other call is allowed.
struct one_call {
    struct sock_filter insns[4];
    one_call(int nr, uint32_t verdict)
        : insns{ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                 BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 1),
                 BPF_STMT(BPF_RET | BPF_K, verdict),
                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) }
    {
    }
    long install() const { return set_filter(insns, 4); }
};

long getpgrp_call() { return u_sys(__NR_getpgrp); }

// The exit status of a child killed by sig.
constexpr int killed_by(int sig) { return sig; }

// The digit after "Seccomp:\t" in /proc/self/status, or -1.
long status_mode()
{
    char buf[2048];
    long fd = u_sys(__NR_open, (long)"/proc/self/status", 0);
    if (fd < 0)
        return fd;
    long n = u_sys(__NR_read, fd, (long)buf, sizeof(buf) - 1);
    u_sys(__NR_close, fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    static const char key[] = "\nSeccomp:\t";
    for (long i = 0; i + (long)sizeof(key) - 1 < n; i++)
        if (!u_memcmp(buf + i, key, sizeof(key) - 1))
            return buf[i + sizeof(key) - 1] - '0';
    return -1;
}

// ---- strict mode --------------------------------------------------------------

} // namespace

// The SIGSEGV handler of strict mode, with a classic frame: the return
// address, the signal number, then the saved registers, whose ip (56 bytes
// in) is the faulting rdtsc (two bytes) to step over. In assembly: stores
// past a C parameter could be dropped as dead.
extern "C" volatile int tsc_faults;
extern "C" void tsc_fault(int sig);
volatile int tsc_faults;
asm(".text\n.globl tsc_fault\ntsc_fault:\n"
    "\taddl $2, 64(%esp)\n"
    "\tincl tsc_faults\n"
    "\tret\n");

namespace {

int strict_child(void *arg)
{
    int *fds = (int *)arg;
    if (install(SIGSEGV, (void *)tsc_fault, 0) != 0)
        return 10;
    if (set_mode(SECCOMP_MODE_STRICT) != 0)
        return 11;
    // From here only read, write, exit and sigreturn.
    char c;
    syscall3(__NR_write, fds[1], (long)"ab", 2);
    if (syscall3(__NR_read, fds[0], (long)&c, 1) != 1 || c != 'a')
        syscall3(__NR_write, fds[1], (long)"R", 1);
    asm volatile("rdtsc" ::: "eax", "edx");
    syscall3(__NR_write, fds[1], tsc_faults == 1 ? (long)"T" : (long)"F", 1);
    syscall0(__NR_getpid);
    syscall3(__NR_write, fds[1], (long)"X", 1);     // never
    for (;;)
        syscall1(__NR_exit, 0);
}

int strict_exit_child(void *)
{
    if (set_mode(SECCOMP_MODE_STRICT) != 0)
        return 11;
    for (;;)
        syscall1(__NR_exit, 7);
}

int strict_exit_group_child(void *)
{
    if (set_mode(SECCOMP_MODE_STRICT) != 0)
        return 11;
    syscall1(__NR_exit_group, 7);
    return 12;
}

void strict_mode()
{
    int fds[2];
    check("strict: pipe", u_sys(__NR_pipe, (long)fds), 0);
    check("strict: getpid kills with SIGKILL", u_fork_wait(strict_child, fds), killed_by(SIGKILL));
    char buf[8] = {};
    long n = u_sys(__NR_read, fds[0], (long)buf, sizeof(buf));
    check("strict: read and write worked, rdtsc faulted, sigreturn came back", n, 2);
    check("  what the child wrote", buf[0] == 'b' && buf[1] == 'T', 1);
    u_sys(__NR_close, fds[0]);
    u_sys(__NR_close, fds[1]);
    check("strict: exit is allowed", u_fork_wait(strict_exit_child, nullptr), 7 << 8);
    check("strict: exit_group is not", u_fork_wait(strict_exit_group_child, nullptr), killed_by(SIGKILL));
}

// ---- verdicts -----------------------------------------------------------------

int errno_child(void *)
{
    bool ok = true;
    ok &= u_expect("errno: mode before", get_mode(), 0);
    ok &= u_expect("errno: status before", status_mode(), 0);
    ok &= u_expect("errno: install", one_call(__NR_getpgrp, SECCOMP_RET_ERRNO | 77).install(), 0);
    ok &= u_expect("errno: the filtered call fails", getpgrp_call(), -77);
    ok &= u_expect("errno: the filtered call with int 0x80", raw_call6(__NR_getpgrp, 0, 0, 0, 0, 0, 0), -77);
    ok &= u_expect("errno: another call runs", u_getppid() > 0, 1);
    ok &= u_expect("errno: mode", get_mode(), SECCOMP_MODE_FILTER);
    ok &= u_expect("errno: status line", status_mode(), SECCOMP_MODE_FILTER);
    ok &= u_expect("errno: strict mode now refused", set_mode(SECCOMP_MODE_STRICT), -EINVAL);
    ok &= u_expect("errno: errno 0 returns 0", one_call(__NR_getppid, SECCOMP_RET_ERRNO).install(), 0);
    ok &= u_expect("  getppid", u_getppid(), 0);
    return ok ? 0 : 1;
}

int kill_child(void *arg)
{
    if (one_call(__NR_getpgrp, (uint32_t)(unsigned long)arg).install() != 0)
        return 10;
    getpgrp_call();
    return 11;
}

int trace_child(void *)
{
    bool ok = true;
    ok &= u_expect("trace without a tracer: install", one_call(__NR_getpgrp, SECCOMP_RET_TRACE | 5).install(), 0);
    ok &= u_expect("trace without a tracer: -ENOSYS", getpgrp_call(), -ENOSYS);
    return ok ? 0 : 1;
}

// Under a tracer that asked for the filter's events: the tracer sees the
// call with the filter's data, turns the first into getppid and skips the
// second with a result of its own.
int traced_trace_child(void *)
{
    u_sys(__NR_ptrace, PTRACE_TRACEME);
    u_sys(__NR_kill, u_getpid(), SIGSTOP);
    if (one_call(__NR_getpgrp, SECCOMP_RET_TRACE | 0x123).install() != 0)
        return 10;
    long changed = getpgrp_call();
    long skipped = getpgrp_call();
    return (changed == u_getppid() ? 0 : 1) | (skipped == 777 ? 0 : 2);
}

bool trace_stop(long pid, int want_event, unsigned long *msg)
{
    int st = 0;
    if (u_wait4(pid, &st, 0, nullptr) != pid || (st & 0xff) != 0x7f || ((st >> 8) & 0xff) != SIGTRAP)
        return false;
    u_sys(__NR_ptrace, PTRACE_GETEVENTMSG, pid, 0, (long)msg);
    return (st >> 16) == want_event;
}

void trace_with_tracer()
{
    long pid = u_fork_child(traced_trace_child, nullptr);
    int st = 0;
    u_wait4(pid, &st, 0, nullptr);
    check("trace with a tracer: the tracee stops", (st & 0xffff) == ((SIGSTOP << 8) | 0x7f), 1);
    check("  options", u_sys(__NR_ptrace, PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESECCOMP), 0);
    u_sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
    unsigned long msg = 0;
    check("  event stop for the filtered call", trace_stop(pid, PTRACE_EVENT_SECCOMP, &msg), 1);
    check("  the filter's data", (long)msg, 0x123);
    u_sys(__NR_ptrace, PTRACE_POKEUSR, pid, 44, __NR_getppid);     // orig_ax
    u_sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
    check("  event stop for the second call", trace_stop(pid, PTRACE_EVENT_SECCOMP, &msg), 1);
    u_sys(__NR_ptrace, PTRACE_POKEUSR, pid, 44, -1);
    u_sys(__NR_ptrace, PTRACE_POKEUSR, pid, 24, 777);                // ax
    u_sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
    check("  the tracee saw the changed and the skipped call", u_reap(pid), 0);
}

// The tracee of the resume-order cases: its write is reported to the tracer
// (every other call is allowed), and it exits with what the write returned.
int write_traced_child(void *arg)
{
    int fd = (int)(long)arg;
    u_sys(__NR_ptrace, PTRACE_TRACEME);
    u_sys(__NR_kill, u_getpid(), SIGSTOP);
    if (one_call(__NR_write, SECCOMP_RET_TRACE | 0x77).install() != 0)
        return 100;
    return (int)u_sys(__NR_write, fd, (long)"abc", 3);
}

// One stop of the tracee as the tracer saw it.
struct seen_stop {
    int sig;            // the stop signal with the event in bits 8-15
    long orig_ax, ax;
};

// Waits for the next stop (false when the tracee ended instead).
bool next_stop(long pid, int *st, seen_stop *s)
{
    if (u_wait4(pid, st, 0, nullptr) != pid || (*st & 0xff) != 0x7f)
        return false;
    s->sig = (*st >> 8) & 0xffff;
    // The call stores the word at its data address.
    return u_sys(__NR_ptrace, PTRACE_PEEKUSR, pid, 44, (long)&s->orig_ax) == 0 &&
           u_sys(__NR_ptrace, PTRACE_PEEKUSR, pid, 24, (long)&s->ax) == 0;
}

// The tracer resumes the tracee one way (PTRACE_CONT or PTRACE_SYSCALL)
// until the filter's stop and one way from it. Whatever came before, the
// filter's stop comes first, then the entry stop exactly when the resume
// from the filter's stop asked for it, then the exit stop with the write's
// result; the write runs once and its bytes arrive.
void trace_resume_order()
{
    constexpr int SYSGOOD = SIGTRAP | 0x80;
    constexpr int SECCOMP_STOP = SIGTRAP | (PTRACE_EVENT_SECCOMP << 8);
    const struct {
        const char *what;
        long before, at;
    } cases[] = {
        { "resume order: CONT, then CONT at the filter's stop", PTRACE_CONT, PTRACE_CONT },
        { "resume order: CONT, then SYSCALL at the filter's stop", PTRACE_CONT, PTRACE_SYSCALL },
        { "resume order: SYSCALL, then CONT at the filter's stop", PTRACE_SYSCALL, PTRACE_CONT },
        { "resume order: SYSCALL, then SYSCALL at the filter's stop", PTRACE_SYSCALL, PTRACE_SYSCALL },
    };
    for (auto &c : cases) {
        int fds[2];
        if (u_sys(__NR_pipe, (long)fds) != 0) {
            check(c.what, -1, 0);
            continue;
        }
        long pid = u_fork_child(write_traced_child, (void *)(long)fds[1]);
        u_sys(__NR_close, fds[1]);
        int st = 0;
        seen_stop s = {};
        bool ok = next_stop(pid, &st, &s) && s.sig == SIGSTOP;
        ok &= u_sys(__NR_ptrace, PTRACE_SETOPTIONS, pid, 0,
                    PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD) == 0;
        // Up to the filter's stop: no stop of the write may come first.
        bool filtered = false;
        for (int i = 0; ok && i < 16 && !filtered; i++) {
            u_sys(__NR_ptrace, c.before, pid, 0, 0);
            ok = next_stop(pid, &st, &s);
            filtered = ok && s.sig == SECCOMP_STOP;
            if (ok && !filtered && s.orig_ax == __NR_write) {
                u_expect(c.what, s.sig, SECCOMP_STOP);
                ok = false;
            }
        }
        ok &= u_expect(c.what, filtered, 1);
        ok &= u_expect("  the filter's stop is at the write", ok ? s.orig_ax : -1, __NR_write);
        // After it: the entry and exit stops that were asked for, in order.
        seen_stop after[3] = {};
        int n = 0;
        u_sys(__NR_ptrace, c.at, pid, 0, 0);
        while (ok && n < 3 && next_stop(pid, &st, &after[n])) {
            u_sys(__NR_ptrace, c.at == PTRACE_SYSCALL && n == 0 ? PTRACE_SYSCALL : PTRACE_CONT,
                  pid, 0, 0);
            n++;
        }
        if (ok && c.at == PTRACE_SYSCALL) {
            ok &= u_expect("  two stops after the filter's", n, 2);
            ok &= u_expect("  then the entry stop", after[0].sig, SYSGOOD);
            ok &= u_expect("  the entry sees the write", after[0].orig_ax, __NR_write);
            ok &= u_expect("  the entry's result is not yet there", after[0].ax, -ENOSYS);
            ok &= u_expect("  then the exit stop", after[1].sig, SYSGOOD);
            ok &= u_expect("  the exit sees the write's result", after[1].ax, 3);
        } else if (ok) {
            ok &= u_expect("  no stop after the filter's", n, 0);
            if (n)
                u_expect("  the stop that came", after[0].sig, 0);
        }
        // The tracee ended (wait4 saw it) or is killed now.
        if ((st & 0xff) == 0x7f) {
            u_sys(__NR_kill, pid, SIGKILL);
            u_wait4(pid, &st, 0, nullptr);
        }
        ok &= u_expect("  the write returned 3", (st & 0x7f) == 0 ? (st >> 8) & 0xff : -1, 3);
        char got[8] = {};
        ok &= u_expect("  its bytes arrived once", u_sys(__NR_read, fds[0], (long)got, sizeof(got)), 3);
        ok &= u_expect("  the bytes", u_memcmp(got, "abc", 3), 0);
        u_sys(__NR_close, fds[0]);
        check(c.what, ok, 1);
    }
}

int allow_child(void *)
{
    const struct sock_filter allow[] = { BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) };
    long pgrp = getpgrp_call();
    bool ok = u_expect("allow: install", set_filter(allow, 1), 0);
    ok &= u_expect("allow: the call runs", getpgrp_call(), pgrp);
    return ok ? 0 : 1;
}

volatile int sigsys_count;
k_siginfo sigsys_info;
unsigned long sigsys_ax;

void sigsys_handler(int sig, k_siginfo *info, void *uc)
{
    sigsys_count = sigsys_count + 1;
    sigsys_info = *info;
    // The registers as at entry: the call number is back in eax.
    struct sigcontext *sc = (struct sigcontext *)((char *)uc + 20);
    sigsys_ax = sc->ax;
}

int trap_child(void *)
{
    bool ok = true;
    ok &= u_expect("trap: handler", install(SIGSYS, (void *)sigsys_handler, SA_SIGINFO), 0);
    ok &= u_expect("trap: install", one_call(__NR_getpgrp, SECCOMP_RET_TRAP | 0x42).install(), 0);
    long ret = raw_call6(__NR_getpgrp, 1, 2, 3, 4, 5, 6);
    ok &= u_expect("trap: one SIGSYS", sigsys_count, 1);
    ok &= u_expect("trap: the call returns its number", ret, __NR_getpgrp);
    ok &= u_expect("trap: eax in the frame", (long)sigsys_ax, __NR_getpgrp);
    ok &= u_expect("trap: si_signo", sigsys_info.signo, SIGSYS);
    ok &= u_expect("trap: si_errno is the data", sigsys_info.err, 0x42);
    ok &= u_expect("trap: si_code", sigsys_info.code, SYS_SECCOMP);
    ok &= u_expect("trap: si_call_addr", (long)sigsys_info.call_addr, (long)raw_call6_ret);
    ok &= u_expect("trap: si_syscall", sigsys_info.syscall, __NR_getpgrp);
    ok &= u_expect("trap: si_arch", (long)sigsys_info.arch, (long)AUDIT_ARCH_I386);
    return ok ? 0 : 1;
}

// Two filters: the lower verdict wins, the newer among equals.
struct chain_case {
    const char *what;
    uint32_t older, newer;
    long want;          // the call's result
    int traps;
};

int chain_child(void *arg)
{
    const chain_case *c = (const chain_case *)arg;
    if (install(SIGSYS, (void *)sigsys_handler, SA_SIGINFO) != 0)
        return 10;
    if (one_call(__NR_getpgrp, c->older).install() != 0 || one_call(__NR_getpgrp, c->newer).install() != 0)
        return 11;
    long ret = raw_call6(__NR_getpgrp, 0, 0, 0, 0, 0, 0);
    bool ok = u_expect(c->what, ret, c->want);
    ok &= u_expect("  SIGSYS count", sigsys_count, c->traps);
    return ok ? 0 : 1;
}

void verdicts()
{
    check("errno verdict", u_fork_wait(errno_child, nullptr), 0);
    check("kill verdict: SIGSYS", u_fork_wait(kill_child, (void *)(unsigned long)SECCOMP_RET_KILL), killed_by(SIGSYS));
    check("unknown verdict kills", u_fork_wait(kill_child, (void *)0x00010000UL), killed_by(SIGSYS));
    check("unknown verdict above allow's mask kills", u_fork_wait(kill_child, (void *)0x80000000UL),
          killed_by(SIGSYS));
    check("trace verdict", u_fork_wait(trace_child, nullptr), 0);
    trace_with_tracer();
    trace_resume_order();
    check("allow verdict", u_fork_wait(allow_child, nullptr), 0);
    check("trap verdict", u_fork_wait(trap_child, nullptr), 0);
    const chain_case chains[] = {
        { "errno 5, then allow: -5", SECCOMP_RET_ERRNO | 5, SECCOMP_RET_ALLOW, -5, 0 },
        { "allow, then errno 5: -5", SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | 5, -5, 0 },
        { "trap, then errno: trap", SECCOMP_RET_TRAP, SECCOMP_RET_ERRNO | 3, __NR_getpgrp, 1 },
        { "errno, then trap: trap", SECCOMP_RET_ERRNO | 3, SECCOMP_RET_TRAP, __NR_getpgrp, 1 },
        { "errno 5, then errno 6: the newer", SECCOMP_RET_ERRNO | 5, SECCOMP_RET_ERRNO | 6, -6, 0 },
        { "trace, then errno 4: errno", SECCOMP_RET_TRACE, SECCOMP_RET_ERRNO | 4, -4, 0 },
    };
    for (const chain_case &c : chains)
        check(c.what, u_fork_wait(chain_child, (void *)&c), 0);
}

// ---- the call data ------------------------------------------------------------

// Each filter answers getpgid with errno = the low 12 bits of the word at
// off; the newest filter wins, so each install shows one word.
int data_child(void *)
{
    const long args[6] = { 0x111, 0x222, 0x333, 0x444, 0x555, 0x666 };
    bool ok = true;
    for (uint32_t off = 0; off < 64; off += 4) {
        const struct sock_filter prog[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getpgid, 0, 4),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, off),
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xfff),
            BPF_STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_ERRNO),
            BPF_STMT(BPF_RET | BPF_A, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        long want;
        if (off == 0)
            want = __NR_getpgid;
        else if (off == 4)
            want = AUDIT_ARCH_I386 & 0xfff;
        else if (off == 8)
            want = (long)raw_call6_ret & 0xfff;
        else if (off >= 16 && off % 8 == 0)
            want = args[(off - 16) / 8];
        else
            want = 0;   // high words
        char name[] = "data: word at offset 00";
        name[sizeof(name) - 3] = (char)('0' + off / 10);
        name[sizeof(name) - 2] = (char)('0' + off % 10);
        ok &= u_expect(name, set_filter(prog, 7) == 0 ?
                                 raw_call6(__NR_getpgid, args[0], args[1], args[2], args[3], args[4], args[5]) :
                                 -9999,
                       -want);
    }
    // The data's length is its fixed size, into A or X.
    const struct sock_filter len_prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getpgid, 0, 5),
        BPF_STMT(BPF_LDX | BPF_W | BPF_LEN, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
        BPF_STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_ERRNO),
        BPF_STMT(BPF_RET | BPF_A, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    ok &= u_expect("data: length", set_filter(len_prog, 8), 0);
    ok &= u_expect("  seen as 64", raw_call6(__NR_getpgid, 0, 0, 0, 0, 0, 0), -128);
    return ok ? 0 : 1;
}

// ---- refused filters ----------------------------------------------------------

struct bad_case {
    const char *what;
    struct sock_filter insns[3];
    unsigned int len;
    long want;
};

constexpr uint16_t LD_W_ABS = BPF_LD | BPF_W | BPF_ABS;
constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
#define RET_ALLOW BPF_STMT(BPF_RET | BPF_K, ALLOW)

const bad_case bad_cases[] = {
    { "load at offset 64", { BPF_STMT(LD_W_ABS, 64), RET_ALLOW }, 2, -EINVAL },
    { "load at offset 2", { BPF_STMT(LD_W_ABS, 2), RET_ALLOW }, 2, -EINVAL },
    { "half-word load", { BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0), RET_ALLOW }, 2, -EINVAL },
    { "byte load", { BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), RET_ALLOW }, 2, -EINVAL },
    { "indirect load", { BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0), RET_ALLOW }, 2, -EINVAL },
    { "header-length load", { BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0), RET_ALLOW }, 2, -EINVAL },
    { "modulo", { BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, 3), RET_ALLOW }, 2, -EINVAL },
    { "ancillary load", { BPF_STMT(LD_W_ABS, (uint32_t)SKF_AD_OFF), RET_ALLOW }, 2, -EINVAL },
    { "jump out of range", { BPF_STMT(BPF_JMP | BPF_JA, 1), RET_ALLOW }, 2, -EINVAL },
    { "branch out of range", { BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), RET_ALLOW }, 2, -EINVAL },
    { "division by a constant zero", { BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), RET_ALLOW }, 2, -EINVAL },
    { "no return at the end", { RET_ALLOW, BPF_STMT(BPF_LD | BPF_IMM, 1) }, 2, -EINVAL },
    { "bad opcode", { BPF_STMT(0xff, 0), RET_ALLOW }, 2, -EINVAL },
    { "scratch word 16", { BPF_STMT(BPF_ST, 16), RET_ALLOW }, 2, -EINVAL },
    { "scratch read before a store", { BPF_STMT(BPF_LD | BPF_MEM, 3), RET_ALLOW }, 2, -EINVAL },
    { "no instructions", { RET_ALLOW }, 0, -EINVAL },
    { "valid after all that", { BPF_STMT(LD_W_ABS, 60), RET_ALLOW }, 2, 0 },
};

int bad_child(void *)
{
    bool ok = true;
    for (const bad_case &c : bad_cases) {
        if (c.want == 0)
            ok &= u_expect("refusals left no filter", get_mode(), 0);
        ok &= u_expect(c.what, set_filter(c.insns, c.len), c.want);
    }
    // Bad addresses and modes.
    ok &= u_expect("descriptor at 0", set_mode(SECCOMP_MODE_FILTER, nullptr), -EFAULT);
    ok &= u_expect("descriptor in the kernel", set_mode(SECCOMP_MODE_FILTER, (void *)0xc0000000UL), -EFAULT);
    struct sock_fprog nowhere = { 1, nullptr };
    ok &= u_expect("instructions at 0", set_mode(SECCOMP_MODE_FILTER, &nowhere), -EFAULT);
    ok &= u_expect("mode 3", set_mode(3), -EINVAL);
    ok &= u_expect("mode 0", set_mode(0), -EINVAL);
    ok &= u_expect("mode 1 after mode 2", set_mode(SECCOMP_MODE_STRICT), -EINVAL);
    ok &= u_expect("still filter mode", get_mode(), SECCOMP_MODE_FILTER);
    return ok ? 0 : 1;
}

// 4096 instructions that allow at once.
struct sock_filter big_prog[BPF_MAXINSNS + 1];

int limits_child(void *)
{
    for (struct sock_filter &f : big_prog)
        f = RET_ALLOW;
    bool ok = u_expect("4097 instructions", set_filter(big_prog, BPF_MAXINSNS + 1), -EINVAL);
    // 4096 + 7 x (4096 + 4) = 32796: the eighth is over the chain's 32768.
    for (int i = 0; i < 7; i++)
        ok &= u_expect("4096 instructions", set_filter(big_prog, BPF_MAXINSNS), 0);
    ok &= u_expect("an eighth of 4096", set_filter(big_prog, BPF_MAXINSNS), -ENOMEM);
    // 32768 - 7 x 4100 = 4068 still fits.
    ok &= u_expect("the rest of the chain's room", set_filter(big_prog, 4068), 0);
    ok &= u_expect("then nothing", set_filter(big_prog, 1), -ENOMEM);
    ok &= u_expect("calls still run", u_getppid() > 0, 1);
    return ok ? 0 : 1;
}

int privilege_child(void *)
{
    bool ok = u_expect("drop root", u_setresuid(1000, 1000, 1000), 0);
    one_call f(__NR_getpgrp, SECCOMP_RET_ERRNO | 21);
    ok &= u_expect("unprivileged without no_new_privs", f.install(), -EACCES);
    ok &= u_expect("  mode unchanged", get_mode(), 0);
    ok &= u_expect("set no_new_privs", u_sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ok &= u_expect("unprivileged with no_new_privs", f.install(), 0);
    ok &= u_expect("  filtered", getpgrp_call(), -21);
    return ok ? 0 : 1;
}

void refusals()
{
    check("bad filters", u_fork_wait(bad_child, nullptr), 0);
    check("length limits", u_fork_wait(limits_child, nullptr), 0);
    check("privilege", u_fork_wait(privilege_child, nullptr), 0);
}

// ---- inheritance --------------------------------------------------------------

int grandchild(void *)
{
    bool ok = u_expect("fork: inherited filter", getpgrp_call(), -11);
    ok &= u_expect("fork: inherited mode", get_mode(), SECCOMP_MODE_FILTER);
    ok &= u_expect("fork: the child adds its own", one_call(__NR_getppid, SECCOMP_RET_ERRNO | 12).install(), 0);
    ok &= u_expect("  which it obeys", u_getppid(), -12);
    return ok ? 0 : 1;
}

int fork_child(void *)
{
    if (one_call(__NR_getpgrp, SECCOMP_RET_ERRNO | 11).install() != 0)
        return 10;
    bool ok = u_expect("fork: grandchild", u_fork_wait(grandchild, nullptr), 0);
    ok &= u_expect("fork: the child's filter is not the parent's", u_getppid() > 0, 1);
    // Children that outlive nothing: their chains go with them.
    for (int i = 0; i < 16; i++)
        ok &= u_expect("fork: short-lived child", u_fork_wait(grandchild, nullptr), 0);
    return ok ? 0 : 1;
}

int exec_child(void *)
{
    if (one_call(__NR_getpgrp, SECCOMP_RET_ERRNO | 13).install() != 0)
        return 10;
    const char *argv[] = { "seccomp", "exec-check", nullptr };
    const char *envp[] = { nullptr };
    u_execve("/bin/seccomp", argv, envp);
    return 11;
}

// The program after exec: the filter came along.
int exec_check()
{
    bool ok = u_expect("exec: filter kept", getpgrp_call(), -13);
    ok &= u_expect("exec: mode kept", get_mode(), SECCOMP_MODE_FILTER);
    ok &= u_expect("exec: status line", status_mode(), SECCOMP_MODE_FILTER);
    return ok ? 0 : 1;
}

// Threads: the process's filter is every thread's; each thread adds one of
// its own that the others never see. On several CPUs the threads run their
// filters at once and drop their chains as they exit.
constexpr int NTHREADS = 4;
constexpr int ROUNDS = 500;
volatile uint32_t thread_go;
volatile int thread_bad[NTHREADS + 1];

int thread_fn(void *arg)
{
    int i = (int)(long)arg;
    if (one_call(__NR_getpgrp, SECCOMP_RET_ERRNO | (uint32_t)(20 + i)).install() != 0) {
        thread_bad[i] = -1;
        return 0;
    }
    while (!thread_go)
        u_futex(&thread_go, 0 /* FUTEX_WAIT */, 0);
    for (int r = 0; r < ROUNDS; r++) {
        if (getpgrp_call() != -(20 + i))
            thread_bad[i] = thread_bad[i] + 1;
        if (u_sys(__NR_getpgid, 0) != -30)
            thread_bad[i] = thread_bad[i] + 1;
    }
    return 0;
}

int threads_child(void *)
{
    bool ok = u_expect("threads: process filter", one_call(__NR_getpgrp, SECCOMP_RET_ERRNO | 10).install(), 0);
    ok &= u_expect("threads: second process filter", one_call(__NR_getpgid, SECCOMP_RET_ERRNO | 30).install(), 0);
    int ctid[NTHREADS];
    for (int i = 0; i < NTHREADS; i++) {
        ctid[i] = 1;
        long tid = u_spawn(thread_fn, (void *)(long)i,
                           0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                               0x200000 /* CLONE_CHILD_CLEARTID */,
                           &ctid[i]);
        ok &= u_expect("threads: spawn", tid > 0, 1);
    }
    thread_go = 1;
    u_futex(&thread_go, 1 /* FUTEX_WAKE */, NTHREADS);
    for (int r = 0; r < ROUNDS; r++) {
        if (getpgrp_call() != -10)
            thread_bad[NTHREADS] = thread_bad[NTHREADS] + 1;
    }
    for (int i = 0; i < NTHREADS; i++)
        while (ctid[i] != 0)
            u_futex((volatile uint32_t *)&ctid[i], 0 /* FUTEX_WAIT */, (uint32_t)ctid[i]);
    for (int i = 0; i <= NTHREADS; i++)
        ok &= u_expect("threads: every call saw its own chain", thread_bad[i], 0);
    ok &= u_expect("threads: the process filter outlives them", getpgrp_call(), -10);
    return ok ? 0 : 1;
}

void inheritance()
{
    check("inherited by a child", u_fork_wait(fork_child, nullptr), 0);
    check("kept across exec", u_fork_wait(exec_child, nullptr), 0);
    check("threads", u_fork_wait(threads_child, nullptr), 0);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (argc > 1 && !u_memcmp(argv[1], "exec-check", 11))
        return exec_check();
    strict_mode();
    verdicts();
    check("the call data", u_fork_wait(data_child, nullptr), 0);
    refusals();
    inheritance();
    return all_ok ? 0 : 1;
}

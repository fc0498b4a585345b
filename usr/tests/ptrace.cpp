// Process tracing from a process: a tracer and its tracee for every
// request: memory and user-area words, register blocks and sets, thread
// areas, stop records, blocked masks and queued signals, signal injection,
// system-call stops with changed and skipped calls, emulated calls, single
// steps, attach, seize, interrupt and listen, kill, detach, the events of
// fork, vfork, clone, exec and exit, exit reports to a tracer that is not
// the parent, and the refusals of bad input.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/ptrace.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/prctl.h>

P_DEFINE_RESTORER;

// Stops itself with SIGSTOP through int 0x80, then runs two one-byte
// instructions, a jump over two more and returns: the addresses a stepping
// tracer expects. Returns the flags word it runs with after the steps.
extern "C" unsigned long stop_then_step();
extern "C" char step_at[], step_jmp[], step_target[];
asm(".text\n.globl stop_then_step\nstop_then_step:\n"
    "\tpushl %ebx\n"
    "\tmovl $20, %eax\n\tint $0x80\n"
    "\tmovl %eax, %ebx\n\tmovl $19, %ecx\n\tmovl $37, %eax\n\tint $0x80\n"
    ".globl step_at\nstep_at:\n\tnop\n\tnop\n"
    ".globl step_jmp\nstep_jmp:\n\tjmp step_target\n\tnop\n\tnop\n"
    ".globl step_target\nstep_target:\n\tpushfl\n\tpopl %eax\n\tpopl %ebx\n\tret\n");

// A word in the program's text, which is mapped read-only.
extern "C" const uint32_t text_word;
asm(".text\n.globl text_word\n.align 4\ntext_word:\n\t.long 0x90909090\n");

namespace {

// The register block of PTRACE_GETREGS, in the order of the user area.
struct regs {
    unsigned long bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(regs) == 68);
#define UREG(name) ((unsigned long)__builtin_offsetof(regs, name))

struct k_siginfo {
    int signo, err, code;
    int pid, uid, value;
    int pad[26];
};
static_assert(sizeof(k_siginfo) == 128);

struct k_iovec {
    void *base;
    unsigned long len;
};

constexpr long NO_CHILD = 99999;
constexpr unsigned long DEBUGREG7 = 252 + 7 * 4;

long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    return u_sys(__NR_ptrace, req, pid, (long)addr, (long)data);
}

// The wait status of pid (any kind of child), or -1.
int wait_st(long pid, int options = 0)
{
    int st = 0;
    long r = u_wait4(pid, &st, options | __WALL, nullptr);
    if (r == 0)
        return 0;
    return r == pid ? st : -1;
}
bool stopped_by(int st, int sig) { return (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == sig; }
int event_of(int st) { return (int)((unsigned)st >> 16); }
bool exited_with(int st, int code) { return (st & 0x7f) == 0 && ((st >> 8) & 0xff) == code; }
bool killed_by(int st, int sig) { return (st & 0x7f) == sig; }

long peekuser(long pid, unsigned long off)
{
    unsigned long word = 0xdeadbeef;
    long r = pt(PTRACE_PEEKUSR, pid, off, (unsigned long)&word);
    return r < 0 ? r : (long)word;
}

long kill(long pid, int sig) { return u_sys(__NR_kill, pid, sig); }

// The exit code of a child running fn, or 100 + the signal that ended it.
int run(int (*fn)(void *), void *arg)
{
    return u_reap(u_fork_child(fn, arg));
}

void kill_and_reap(long pid)
{
    kill(pid, SIGKILL);
    wait_st(pid);
}

// Results a tracee leaves for its tracer.
struct shared {
    long r[8];
    int handled[64];
    volatile int go;
};
shared *sh;

// A child that asks to be traced and stops itself: the caller holds it in
// that first stop. After the tracer resumes it, it runs fn and exits with
// its result. -1 when the stop never came.
long traced_child(int (*fn)(void *), void *arg = nullptr)
{
    long pid = u_fork();
    if (pid == 0) {
        pt(PTRACE_TRACEME, 0);
        kill(u_getpid(), SIGSTOP);
        u_exit(fn(arg));
    }
    int st = wait_st(pid);
    if (!stopped_by(st, SIGSTOP)) {
        check("a traced child stops", false, "no SIGSTOP stop");
        kill_and_reap(pid);
        return -1;
    }
    return pid;
}

// Resumes pid and checks that it exits with code.
void finish(const char *name, long pid, int code)
{
    expect(name, pt(PTRACE_CONT, pid, 0, 0), 0);
    int st = wait_st(pid);
    check(name, exited_with(st, code), "exit status");
}

// ---- Memory and the user area ---------------------------------------------------

volatile uint32_t data_word = 0x11111111;

int memory_child(void *)
{
    struct user_desc d = {};
    d.entry_number = 6;
    bool tls = u_get_thread_area(&d) == 0 && d.base_addr == 0x1000 && d.limit == 0xfff;
    return (data_word == 0x22222222 ? 0 : 1) | (text_word == 0x90c3c390 ? 0 : 2) | (tls ? 0 : 4);
}

void memory_and_user_area()
{
    long pid = traced_child(memory_child);
    if (pid < 0)
        return;
    unsigned long word = 0;
    expect("peekdata", pt(PTRACE_PEEKDATA, pid, (unsigned long)&data_word, (unsigned long)&word), 0);
    expect("  the word", (long)word, 0x11111111);
    expect("pokedata", pt(PTRACE_POKEDATA, pid, (unsigned long)&data_word, 0x22222222), 0);
    expect("poketext into read-only text", pt(PTRACE_POKETEXT, pid, (unsigned long)&text_word, 0x90c3c390), 0);
    expect("  our own text is untouched", (long)text_word, (long)0x90909090);

    struct { const char *name; long req; unsigned long addr, data; long want; } bad[] = {
        { "peekdata at 0", PTRACE_PEEKDATA, 0, (unsigned long)&word, -EIO },
        { "peekdata of kernel memory", PTRACE_PEEKDATA, 0xc0000000UL, (unsigned long)&word, -EIO },
        { "pokedata at 0", PTRACE_POKEDATA, 0, 1, -EIO },
        { "peekdata into a bad buffer", PTRACE_PEEKDATA, (unsigned long)&data_word, 1, -EFAULT },
        { "peekuser into a bad buffer", PTRACE_PEEKUSR, 0, 1, -EFAULT },
        { "peekuser at 250", PTRACE_PEEKUSR, 250, (unsigned long)&word, -EIO },
        { "peekuser at 284", PTRACE_PEEKUSR, 284, (unsigned long)&word, -EIO },
        { "pokeuser cs 0", PTRACE_POKEUSR, UREG(cs), 0, -EIO },
        { "pokeuser cs kernel", PTRACE_POKEUSR, UREG(cs), 0x60, -EIO },
        { "pokeuser ss kernel", PTRACE_POKEUSR, UREG(ss), 0x68, -EIO },
        { "pokeuser ds kernel", PTRACE_POKEUSR, UREG(ds), 0x68, -EIO },
        { "pokeuser gs ring 1", PTRACE_POKEUSR, UREG(gs), 0x79, -EIO },
        { "pokeuser ds 0", PTRACE_POKEUSR, UREG(ds), 0, 0 },
        { "pokeuser ds user", PTRACE_POKEUSR, UREG(ds), 0x7b, 0 },
        { "pokeuser past the registers", PTRACE_POKEUSR, 72, 0, -EIO },
        { "pokeuser unaligned", PTRACE_POKEUSR, 2, 0, -EIO },
        { "pokeuser debug register 4", PTRACE_POKEUSR, 252 + 4 * 4, 0, -EIO },
        { "pokeuser an eight-byte breakpoint", PTRACE_POKEUSR, DEBUGREG7, 0x90001, -EINVAL },
        { "pokeuser debug control off", PTRACE_POKEUSR, DEBUGREG7, 0, 0 },
        { "an unknown request", 12345, 0, 0, -EIO },
    };
    for (auto &c : bad)
        expect(c.name, pt(c.req, pid, c.addr, c.data), c.want);
    expect("peekuser past the registers reads 0", peekuser(pid, 68), 0);
    expect("peekuser orig_ax of the stop", peekuser(pid, UREG(orig_ax)), __NR_kill);

    // I/O privilege, virtual-8086 mode and reserved bits never reach the frame.
    long flags = peekuser(pid, UREG(flags));
    expect("pokeuser flags", pt(PTRACE_POKEUSR, pid, UREG(flags), (unsigned long)flags | 0x3000 | 0x20000 | 0x8000), 0);
    long now = peekuser(pid, UREG(flags));
    expect("  no I/O privilege, no vm86, no reserved bit", now & (0x3000 | 0x20000 | 0x8000), 0);
    expect("  the rest kept", now, flags);

    regs r = {}, again = {};
    expect("getregs", pt(PTRACE_GETREGS, pid, 0, (unsigned long)&r), 0);
    expect("  ip as peekuser reads it", (long)r.ip, peekuser(pid, UREG(ip)));
    expect("  user code segment", (long)r.cs, 0x73);
    regs evil = r;
    evil.ss = 0x68;
    expect("setregs with a kernel stack segment", pt(PTRACE_SETREGS, pid, 0, (unsigned long)&evil), -EIO);
    evil = r;
    evil.cs = 0x60;
    expect("setregs with a kernel code segment", pt(PTRACE_SETREGS, pid, 0, (unsigned long)&evil), -EIO);
    r.si = 0x5a5a5a5a;
    expect("setregs", pt(PTRACE_SETREGS, pid, 0, (unsigned long)&r), 0);
    pt(PTRACE_GETREGS, pid, 0, (unsigned long)&again);
    expect("  si written", (long)again.si, 0x5a5a5a5a);
    expect("  cs kept", (long)again.cs, 0x73);
    expect("getregs into a bad buffer", pt(PTRACE_GETREGS, pid, 0, 0xc0000000UL), -EFAULT);

    // Register sets: the general one equals the block, lengths are cut or refused.
    regs viaset = {};
    k_iovec iov = { &viaset, 1000 };
    expect("getregset general", pt(PTRACE_GETREGSET, pid, 1, (unsigned long)&iov), 0);
    expect("  length cut to the set", (long)iov.len, 68);
    expect("  same as getregs", u_memcmp(&viaset, &again, sizeof(regs)), 0);
    iov = { &viaset, 6 };
    expect("getregset with a partial register", pt(PTRACE_GETREGSET, pid, 1, (unsigned long)&iov), -EINVAL);
    iov = { &viaset, 68 };
    expect("getregset of an unknown set", pt(PTRACE_GETREGSET, pid, 99, (unsigned long)&iov), -EINVAL);
    expect("getregset with a bad vector", pt(PTRACE_GETREGSET, pid, 1, 0xc0000000UL), -EFAULT);
    iov = { &viaset, 68 };
    expect("setregset of a set with no writer", pt(PTRACE_SETREGSET, pid, 0x201, (unsigned long)&iov), -EOPNOTSUPP);

    // Floating point: a changed control word is read back by both forms.
    uint32_t fp[27] = {}, fpx[128] = {};
    expect("getfpregs", pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)fp), 0);
    expect("  default control word", (long)(fp[0] & 0xffff), 0x37f);
    fp[0] = (fp[0] & ~0xffffu) | 0x27f;
    expect("setfpregs", pt(PTRACE_SETFPREGS, pid, 0, (unsigned long)fp), 0);
    expect("getfpxregs", pt(PTRACE_GETFPXREGS, pid, 0, (unsigned long)fpx), 0);
    expect("  control word set", (long)(fpx[0] & 0xffff), 0x27f);
    fpx[0] = (fpx[0] & ~0xffffu) | 0x37f;
    expect("setfpxregs", pt(PTRACE_SETFPXREGS, pid, 0, (unsigned long)fpx), 0);
    pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)fp);
    expect("  control word back", (long)(fp[0] & 0xffff), 0x37f);

    // A thread-local descriptor written by the tracer is the tracee's.
    struct user_desc d = {};
    d.entry_number = 6;
    d.base_addr = 0x1000;
    d.limit = 0xfff;
    d.seg_32bit = 1;
    d.useable = 1;
    expect("set_thread_area", pt(PTRACE_SET_THREAD_AREA, pid, 6, (unsigned long)&d), 0);
    struct user_desc back = {};
    expect("get_thread_area", pt(PTRACE_GET_THREAD_AREA, pid, 6, (unsigned long)&back), 0);
    expect("  base", (long)back.base_addr, 0x1000);
    expect("get_thread_area outside the entries", pt(PTRACE_GET_THREAD_AREA, pid, 20, (unsigned long)&back), -EINVAL);
    expect("get_thread_area with a negative index", pt(PTRACE_GET_THREAD_AREA, pid, (unsigned long)-1, (unsigned long)&back), -EIO);

    finish("memory, registers and thread area as the tracee sees them", pid, 0);
}

// ---- Stop records, masks, queued signals and injection --------------------------

void on_signal(int sig) { sh->handled[sig]++; }

int signal_child(void *)
{
    p_handle(SIGUSR1, on_signal);
    p_handle(SIGUSR2, on_signal);
    uint32_t set[2] = { (1u << (SIGUSR1 - 1)) | (1u << (SIGUSR2 - 1)), 0 };
    p_sigmask(SIG_BLOCK, set, nullptr);
    kill(u_getpid(), SIGUSR1);                                     // the group's queue
    u_sys(__NR_tgkill, u_getpid(), u_gettid(), SIGUSR2);           // the thread's
    kill(u_getpid(), SIGSTOP);
    // The tracer emptied the mask: both arrive now.
    return 0;
}

void stop_records_and_injection()
{
    long pid = u_fork();
    if (pid == 0) {
        pt(PTRACE_TRACEME, 0);
        u_exit(signal_child(nullptr));
    }
    int st = wait_st(pid);
    if (!stopped_by(st, SIGSTOP)) {
        check("signal tracee stops", false, "no stop");
        kill_and_reap(pid);
        return;
    }
    k_siginfo si = {};
    expect("getsiginfo", pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
    expect("  signal", si.signo, SIGSTOP);
    expect("  code", si.code, SI_USER);
    expect("  sender", si.pid, pid);
    si.err = 33;
    expect("setsiginfo", pt(PTRACE_SETSIGINFO, pid, 0, (unsigned long)&si), 0);
    k_siginfo back = {};
    pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&back);
    expect("  read back", back.err, 33);
    expect("getsiginfo into a bad buffer", pt(PTRACE_GETSIGINFO, pid, 0, 0xc0000000UL), -EFAULT);
    expect("setsiginfo from a bad buffer", pt(PTRACE_SETSIGINFO, pid, 0, 1), -EFAULT);

    uint32_t mask[2] = {};
    expect("getsigmask", pt(PTRACE_GETSIGMASK, pid, 8, (unsigned long)mask), 0);
    expect("  the tracee's blocked set", (long)mask[0], (1 << (SIGUSR1 - 1)) | (1 << (SIGUSR2 - 1)));
    expect("getsigmask of 4 bytes", pt(PTRACE_GETSIGMASK, pid, 4, (unsigned long)mask), -EINVAL);
    uint32_t all[2] = { ~0u, ~0u };
    expect("setsigmask of everything", pt(PTRACE_SETSIGMASK, pid, 8, (unsigned long)all), 0);
    pt(PTRACE_GETSIGMASK, pid, 8, (unsigned long)mask);
    expect("  SIGKILL and SIGSTOP stay unblocked", (long)mask[0], (long)(~0u & ~((1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)))));
    expect("setsigmask from a bad buffer", pt(PTRACE_SETSIGMASK, pid, 8, 1), -EFAULT);

    // Queued signals: the thread's queue holds SIGUSR2, the group's SIGUSR1.
    k_siginfo q[4] = {};
    struct { const char *name; uint64_t off; uint32_t flags; int32_t nr; long want; int first; } peek[] = {
        { "peeksiginfo of the thread's queue", 0, 0, 4, 1, SIGUSR2 },
        { "peeksiginfo of the group's queue", 0, PTRACE_PEEKSIGINFO_SHARED, 4, 1, SIGUSR1 },
        { "peeksiginfo of none", 0, 0, 0, 0, 0 },
        { "peeksiginfo past the queue", 5, 0, 4, 0, 0 },
        { "peeksiginfo at a negative offset", ~0ull, 0, 4, 0, 0 },
        { "peeksiginfo with an unknown flag", 0, 2, 1, -EINVAL, 0 },
        { "peeksiginfo of a negative count", 0, 0, -1, -EINVAL, 0 },
    };
    for (auto &c : peek) {
        q[0].signo = 0;
        ptrace_peeksiginfo_args a = { c.off, c.flags, c.nr };
        expect(c.name, pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)q), c.want);
        if (c.want > 0)
            expect("  the signal", q[0].signo, c.first);
        else
            expect("  nothing written", q[0].signo, 0);
    }
    ptrace_peeksiginfo_args a = { 0, 0, 1 };
    expect("peeksiginfo with bad arguments", pt(PTRACE_PEEKSIGINFO, pid, 1, (unsigned long)q), -EFAULT);
    expect("peeksiginfo into a bad buffer", pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&a, 0xc0000000UL), -EFAULT);

    // Injection: SIGUSR2 is suppressed, SIGUSR1 is replaced by SIGUSR2.
    uint32_t none[2] = {};
    pt(PTRACE_SETSIGMASK, pid, 8, (unsigned long)none);
    int stops = 0;
    expect("resume with the mask emptied", pt(PTRACE_CONT, pid, 0, 0), 0);
    for (;;) {
        st = wait_st(pid);
        if (stopped_by(st, SIGUSR2)) {
            stops++;
            pt(PTRACE_CONT, pid, 0, 0);
        } else if (stopped_by(st, SIGUSR1)) {
            stops++;
            expect("inject another signal", pt(PTRACE_CONT, pid, 0, SIGUSR2), 0);
        } else {
            break;
        }
    }
    check("signal tracee exits", exited_with(st, 0), "exit status");
    expect("each queued signal stopped it once", stops, 2);
    expect("  the suppressed signal never ran", sh->handled[SIGUSR1], 0);
    expect("  the injected one ran once", sh->handled[SIGUSR2], 1);
    sh->handled[SIGUSR1] = sh->handled[SIGUSR2] = 0;
}

// ---- System-call stops ------------------------------------------------------------

int syscall_child(void *)
{
    sh->r[0] = syscall0(__NR_getpid);
    sh->r[1] = syscall0(__NR_getpid);
    sh->r[2] = syscall0(__NR_getpid);
    sh->r[3] = u_vsyscall ? u_syscall6_vdso(__NR_getpid, 0, 0, 0, 0, 0, 0) : u_getppid();
    return 0;
}

// Runs pid to its next system-call stop and reads its registers.
bool syscall_stop(long pid, regs *r, int sig = SIGTRAP | 0x80)
{
    pt(PTRACE_SYSCALL, pid, 0, 0);
    int st = wait_st(pid);
    pt(PTRACE_GETREGS, pid, 0, (unsigned long)r);
    return stopped_by(st, sig);
}

void syscall_stops()
{
    long pid = traced_child(syscall_child);
    if (pid < 0)
        return;
    long me = u_getpid();
    regs r;
    expect("setoptions: system-call stops marked", pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
    expect("setoptions with an unknown option", pt(PTRACE_SETOPTIONS, pid, 0, 0x200), -EINVAL);
    bool entry = syscall_stop(pid, &r) && r.orig_ax == __NR_getpid && (long)r.ax == -ENOSYS;
    check("entry stop of getpid, before the call", entry, "SIGTRAP|0x80");
    if (!entry) {
        kill_and_reap(pid);
        return;
    }
    r.orig_ax = __NR_getppid;
    pt(PTRACE_SETREGS, pid, 0, (unsigned long)&r);
    check("exit stop", syscall_stop(pid, &r), "SIGTRAP|0x80");
    expect("  the changed call ran", (long)r.ax, me);

    check("entry stop of a skipped call", syscall_stop(pid, &r), "SIGTRAP|0x80");
    pt(PTRACE_POKEUSR, pid, UREG(orig_ax), (unsigned long)-1);
    check("exit stop of a skipped call", syscall_stop(pid, &r), "SIGTRAP|0x80");
    expect("  no call ran", (long)r.ax, -ENOSYS);

    expect("setoptions: unmarked stops", pt(PTRACE_SETOPTIONS, pid, 0, 0), 0);
    check("unmarked entry stop", syscall_stop(pid, &r, SIGTRAP), "SIGTRAP");
    check("unmarked exit stop", syscall_stop(pid, &r, SIGTRAP), "SIGTRAP");
    expect("  the tracer's result", pt(PTRACE_POKEUSR, pid, UREG(ax), 4242), 0);

    // The fast entry takes the same stops.
    check("entry stop of a vDSO call", syscall_stop(pid, &r, SIGTRAP), "SIGTRAP");
    r.orig_ax = __NR_getppid;
    pt(PTRACE_SETREGS, pid, 0, (unsigned long)&r);
    check("exit stop of a vDSO call", syscall_stop(pid, &r, SIGTRAP), "SIGTRAP");
    finish("system-call tracee exits", pid, 0);
    expect("the tracee got the changed call's result", sh->r[0], me);
    expect("the tracee got -ENOSYS for the skipped call", sh->r[1], -ENOSYS);
    expect("the tracee got the tracer's result", sh->r[2], 4242);
    expect("the tracee's vDSO call was changed", sh->r[3], me);
}

// The tracee closes the last write end of a pipe: when its exit stop comes,
// the file is released and the tracer reads the end of the pipe.
int close_child(void *arg)
{
    return p_close((int)(long)arg) == 0 ? 0 : 1;
}

void release_before_exit_stop()
{
    int fds[2];
    if (p_pipe2(fds, P_O_NONBLOCK) != 0) {
        check("a pipe for the close case", false, "pipe2 failed");
        return;
    }
    long pid = traced_child(close_child, (void *)(long)fds[1]);
    p_close(fds[1]);
    if (pid < 0) {
        p_close(fds[0]);
        return;
    }
    pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    regs r;
    bool entry = syscall_stop(pid, &r) && r.orig_ax == __NR_close;
    check("entry stop of close", entry, "SIGTRAP|0x80");
    bool exit = entry && syscall_stop(pid, &r) && r.orig_ax == __NR_close;
    check("exit stop of close", exit, "SIGTRAP|0x80");
    char c;
    if (exit)
        expect("  the closed write end is released at the exit stop", p_read(fds[0], &c, 1), 0);
    p_close(fds[0]);
    if (!exit) {
        kill_and_reap(pid);
        return;
    }
    finish("close tracee exits", pid, 0);
}

// ---- Emulated calls ------------------------------------------------------------

int sysemu_child(void *)
{
    // Emulated, exit does not end the program.
    sh->r[0] = syscall1(__NR_exit, 77);
    sh->r[1] = syscall0(__NR_getpid);
    return 0;
}

void emulated_calls()
{
    long pid = traced_child(sysemu_child);
    if (pid < 0)
        return;
    pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    expect("sysemu", pt(PTRACE_SYSEMU, pid, 0, 0), 0);
    int st = wait_st(pid);
    check("sysemu entry stop", stopped_by(st, SIGTRAP | 0x80), "SIGTRAP|0x80");
    expect("  the call", peekuser(pid, UREG(orig_ax)), __NR_exit);
    pt(PTRACE_POKEUSR, pid, UREG(ax), 555);
    // No exit stop: the next stop is the next call's entry.
    pt(PTRACE_SYSEMU, pid, 0, 0);
    st = wait_st(pid);
    check("sysemu: the next stop", stopped_by(st, SIGTRAP | 0x80), "SIGTRAP|0x80");
    expect("  is the next call's entry", peekuser(pid, UREG(orig_ax)), __NR_getpid);
    pt(PTRACE_POKEUSR, pid, UREG(ax), 556);
    finish("emulating tracee exits", pid, 0);
    expect("the emulated exit returned the tracer's value", sh->r[0], 555);
    expect("the emulated getpid too", sh->r[1], 556);
}

// ---- Stepping ----------------------------------------------------------------------

int step_child(void *)
{
    sh->r[0] = (long)stop_then_step();
    sh->r[1] = (long)stop_then_step();
    return 0;
}

void stepping()
{
    long pid = traced_child(step_child);
    if (pid < 0)
        return;
    pt(PTRACE_CONT, pid, 0, 0);
    int st = wait_st(pid);
    check("stepping tracee stops before the steps", stopped_by(st, SIGSTOP), "SIGSTOP");
    expect("  at the first instruction", peekuser(pid, UREG(ip)), (long)step_at);
    const unsigned long expect_ip[] = { (unsigned long)step_at + 1, (unsigned long)step_jmp,
                                        (unsigned long)step_target };
    for (unsigned long ip : expect_ip) {
        expect("singlestep", pt(PTRACE_SINGLESTEP, pid, 0, 0), 0);
        st = wait_st(pid);
        check("  stops with SIGTRAP", stopped_by(st, SIGTRAP), "SIGTRAP");
        expect("  one instruction on", peekuser(pid, UREG(ip)), (long)ip);
        expect("  the trap flag is hidden", peekuser(pid, UREG(flags)) & 0x100, 0);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    st = wait_st(pid);
    check("stopped again", stopped_by(st, SIGSTOP), "SIGSTOP");
    expect("singleblock", pt(PTRACE_SINGLEBLOCK, pid, 0, 0), 0);
    st = wait_st(pid);
    check("  stops with SIGTRAP", stopped_by(st, SIGTRAP), "SIGTRAP");
    long ip = peekuser(pid, UREG(ip));
    // Processors without branch stepping step one instruction.
    check("  at the branch target or one on", ip == (long)step_target || ip == (long)step_at + 1, "ip");
    finish("stepping tracee exits", pid, 0);
    expect("the tracee runs without the trap flag after steps", sh->r[0] & 0x100, 0);
    expect("  and after a block step", sh->r[1] & 0x100, 0);
}

// ---- Attach, seize, interrupt, listen, kill, detach ------------------------------

int pause_forever(void *)
{
    p_handle(SIGUSR1, on_signal);
    for (;;)
        u_sys(__NR_pause);
}

int try_attach(void *pid)
{
    return (int)-pt(PTRACE_ATTACH, (long)pid);
}

struct drop_and_wait {
    long uid;
    int dumpable;
};

int drop_and_pause(void *arg)
{
    auto *c = (drop_and_wait *)arg;
    u_setresuid(c->uid, c->uid, c->uid);
    u_sys(__NR_prctl, PR_SET_DUMPABLE, c->dumpable);
    sh->go = 1;
    for (;;)
        u_sys(__NR_pause);
}

int attach_as_1000(void *pid)
{
    u_setresuid(1000, 1000, 1000);
    long r = pt(PTRACE_ATTACH, (long)pid);
    return r == 0 ? 0 : (int)-r;
}

void attach_rules()
{
    expect("attach to init", pt(PTRACE_ATTACH, 1), -EPERM);
    expect("attach to oneself", pt(PTRACE_ATTACH, u_getpid()), -EPERM);
    expect("attach to nobody", pt(PTRACE_ATTACH, NO_CHILD), -ESRCH);
    expect("a request to a task not traced", peekuser(1, 0), -ESRCH);
    expect("traceme twice", run([](void *) -> int {
        long first = pt(PTRACE_TRACEME, 0);
        return first == 0 && pt(PTRACE_TRACEME, 0) == -EPERM ? 0 : 1;
    }, nullptr), 0);

    // Other users, and a same user whose program is not dumpable.
    struct { const char *name; drop_and_wait target; int want; } users[] = {
        { "attach to the same user", { 1000, 1 }, 0 },
        { "attach to another user", { 1001, 1 }, EPERM },
        { "attach to the same user, not dumpable", { 1000, 0 }, EPERM },
    };
    for (auto &c : users) {
        sh->go = 0;
        long target = u_fork_child(drop_and_pause, &c.target);
        while (!sh->go)
            u_sched_yield();
        expect(c.name, run(attach_as_1000, (void *)target), c.want);
        kill_and_reap(target);
    }

    long s = u_fork_child(pause_forever, nullptr);
    expect("attach", pt(PTRACE_ATTACH, s), 0);
    int st = wait_st(s);
    check("  stops the tracee with SIGSTOP", stopped_by(st, SIGSTOP), "SIGSTOP");
    expect("attach again", pt(PTRACE_ATTACH, s), -EPERM);
    expect("attach to a traced task from elsewhere", run(try_attach, (void *)s), EPERM);
    expect("seize of a traced task", pt(PTRACE_SEIZE, s), -EPERM);
    expect("detach with a bad signal", pt(PTRACE_DETACH, s, 0, 65), -EIO);
    expect("detach", pt(PTRACE_DETACH, s, 0, 0), 0);
    expect("  a request after it", peekuser(s, 0), -ESRCH);
    expect("  the task runs on", u_wait_asleep(s), 1);

    expect("seize with an address", pt(PTRACE_SEIZE, s, 1, 0), -EIO);
    expect("seize with an unknown option", pt(PTRACE_SEIZE, s, 0, 0x200), -EIO);
    expect("seize", pt(PTRACE_SEIZE, s, 0, 0), 0);
    expect("  does not stop the tracee", wait_st(s, WNOHANG), 0);
    expect("  a request to the running tracee", peekuser(s, 0), -ESRCH);
    expect("interrupt", pt(PTRACE_INTERRUPT, s), 0);
    st = wait_st(s);
    check("  traps with the stop event", stopped_by(st, SIGTRAP) && event_of(st) == PTRACE_EVENT_STOP, "event stop");
    expect("listen in the stop", pt(PTRACE_LISTEN, s), 0);
    expect("  the listener is not held", peekuser(s, 0), -ESRCH);
    expect("interrupt the listener", pt(PTRACE_INTERRUPT, s), 0);
    st = wait_st(s);
    check("  traps again", stopped_by(st, SIGTRAP) && event_of(st) == PTRACE_EVENT_STOP, "event stop");
    pt(PTRACE_CONT, s, 0, 0);
    kill(s, SIGUSR1);
    st = wait_st(s);
    check("seized tracee stops for a signal", stopped_by(st, SIGUSR1) && event_of(st) == 0, "SIGUSR1");
    expect("listen outside a stop event", pt(PTRACE_LISTEN, s), -EIO);
    pt(PTRACE_CONT, s, 0, 0);
    expect("kill of a running tracee", pt(PTRACE_KILL, s), 0);
    st = wait_st(s);
    check("  ends it", killed_by(st, SIGKILL), "SIGKILL");

    // Attached while stopped: the stop turns into a tracer stop at once.
    long g = u_fork();
    if (g == 0) {
        kill(u_getpid(), SIGSTOP);
        u_exit(0);
    }
    st = wait_st(g, WUNTRACED);
    check("a stopped task", stopped_by(st, SIGSTOP), "SIGSTOP");
    expect("attach to it", pt(PTRACE_ATTACH, g), 0);
    st = wait_st(g, WNOHANG);
    check("  reported stopped without running", stopped_by(st, SIGSTOP), "SIGSTOP");
    expect("  and held", peekuser(g, UREG(cs)), 0x73);
    expect("listen on a tracee not seized", pt(PTRACE_LISTEN, g), -EIO);
    expect("interrupt of a tracee not seized", pt(PTRACE_INTERRUPT, g), -EIO);
    kill_and_reap(g);

    // Kill of a tracee that already exited.
    long z = traced_child([](void *) -> int { return 3; });
    if (z > 0) {
        pt(PTRACE_CONT, z, 0, 0);
        int info[32] = {};
        expect("an exited tracee waits to be reaped", u_waitid(P_PID, z, info, WEXITED | WNOWAIT, nullptr), 0);
        expect("kill of an exited tracee", pt(PTRACE_KILL, z), 0);
        check("  exit status kept", exited_with(wait_st(z), 3), "exit 3");
    }
}

// A tracer that exits: with PTRACE_O_EXITKILL its tracee dies with it.
int seize_and_leave(void *arg)
{
    long *a = (long *)arg;
    return pt(PTRACE_SEIZE, a[0], 0, (unsigned long)a[1]) == 0 ? 0 : 1;
}

// Traces its sibling to its exit: the tracer hears of it first.
int trace_to_exit(void *pid)
{
    long p = (long)pid;
    if (pt(PTRACE_ATTACH, p))
        return 1;
    if (!stopped_by(wait_st(p), SIGSTOP))
        return 2;
    pt(PTRACE_CONT, p, 0, 0);
    sh->go = 1;
    int st = wait_st(p);
    return exited_with(st, 5) ? 0 : 3;
}

int exit_when_told(void *)
{
    while (!sh->go)
        u_sched_yield();
    return 5;
}

void tracer_exits()
{
    // The tracer kills on its way out, before its parent can reap it: a
    // SIGTERM sent afterwards finds the tracee dying of SIGKILL already.
    struct { const char *name; unsigned long options; int dies_of; } cases[] = {
        { "a tracer with exit-kill", PTRACE_O_EXITKILL, SIGKILL },
        { "a tracer without exit-kill", 0, SIGTERM },
    };
    for (auto &c : cases) {
        long b = u_fork_child(pause_forever, nullptr);
        long args[2] = { b, (long)c.options };
        expect(c.name, run(seize_and_leave, args), 0);
        kill(b, SIGTERM);
        check("  its tracee's end", killed_by(wait_st(b), c.dies_of), "signal");
    }

    long b;
    sh->go = 0;
    b = u_fork_child(exit_when_told, nullptr);
    expect("a tracer that is not the parent sees the exit", run(trace_to_exit, (void *)b), 0);
    sh->go = 1;     // a tracer that failed let it run on
    check("  then the parent does", exited_with(wait_st(b), 5), "exit 5");
}

// ---- Events ------------------------------------------------------------------------

int event_child(void *)
{
    long c = u_fork();
    if (c == 0)
        u_exit(3);
    u_wait4(c, nullptr, __WALL, nullptr);
    c = u_vfork();
    if (c == 0)
        u_exit(4);
    u_wait4(c, nullptr, __WALL, nullptr);
    c = u_clone(0, nullptr, nullptr, 0, nullptr);     // no exit signal: a clone
    if (c == 0)
        u_exit(5);
    u_wait4(c, nullptr, __WALL, nullptr);
    const char *argv[] = { "ptrace", "exec-target", nullptr };
    const char *envp[] = { nullptr };
    u_execve("/bin/ptrace", argv, envp);
    return 9;
}

void events()
{
    long pid = traced_child(event_child);
    if (pid < 0)
        return;
    unsigned long opts = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACEEXIT;
    expect("setoptions: every event", pt(PTRACE_SETOPTIONS, pid, 0, opts), 0);
    pt(PTRACE_CONT, pid, 0, 0);
    int seen[8] = {}, order = 0, new_children = 0, children_exited = 0;
    unsigned long msg[8] = {};
    int last = -1;
    bool in_order = true;
    for (int rounds = 0; rounds < 64; rounds++) {
        int st = 0;
        long who = u_wait4(-1, &st, __WALL, nullptr);
        if (who < 0)
            break;
        if (who != pid) {
            // A new child, traced from its start.
            if (stopped_by(st, SIGSTOP)) {
                new_children++;
                pt(PTRACE_CONT, who, 0, 0);
            } else if (stopped_by(st, SIGTRAP) && event_of(st) == PTRACE_EVENT_EXIT) {
                pt(PTRACE_CONT, who, 0, 0);
            } else if ((st & 0x7f) != 0x7f) {
                children_exited++;
            } else {
                pt(PTRACE_CONT, who, 0, 0);
            }
            continue;
        }
        if ((st & 0xff) != 0x7f) {
            check("the event tracee exits with the new program's code", exited_with(st, 7), "exit 7");
            break;
        }
        int ev = event_of(st);
        int sig = (st >> 8) & 0xff;
        if (ev && ev < 8) {
            in_order &= ev > last || (last == PTRACE_EVENT_VFORK_DONE && ev == PTRACE_EVENT_CLONE);
            last = ev;
            seen[ev]++;
            order++;
            pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg[ev]);
            pt(PTRACE_CONT, pid, 0, 0);
        } else {
            // The children's SIGCHLD: handed on.
            pt(PTRACE_CONT, pid, 0, (unsigned long)sig);
        }
    }
    expect("fork event", seen[PTRACE_EVENT_FORK], 1);
    expect("vfork event", seen[PTRACE_EVENT_VFORK], 1);
    expect("vfork-done event", seen[PTRACE_EVENT_VFORK_DONE], 1);
    expect("  its message is the vfork child", (long)msg[PTRACE_EVENT_VFORK_DONE], (long)msg[PTRACE_EVENT_VFORK]);
    expect("clone event", seen[PTRACE_EVENT_CLONE], 1);
    expect("exec event", seen[PTRACE_EVENT_EXEC], 1);
    expect("  its message is the old number", (long)msg[PTRACE_EVENT_EXEC], pid);
    expect("exit event", seen[PTRACE_EVENT_EXIT], 1);
    expect("  its message is the exit status", (long)msg[PTRACE_EVENT_EXIT], 7 << 8);
    check("events in program order", in_order && order == 6, "order");
    expect("each new child started traced and stopped", new_children, 3);
    expect("  and its exit was reported to the tracer", children_exited, 3);
    check("fork event names the child", msg[PTRACE_EVENT_FORK] > 0 && msg[PTRACE_EVENT_FORK] != msg[PTRACE_EVENT_VFORK], "pid");
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && !u_memcmp(argv[1], "exec-target", 12))
        return 7;
    sh = (shared *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    memory_and_user_area();
    stop_records_and_injection();
    syscall_stops();
    release_before_exit_stop();
    emulated_calls();
    stepping();
    attach_rules();
    tracer_exits();
    events();
    return all_ok ? 0 : 1;
}

// Hardware breakpoints from user space: breakpoint events of
// perf_event_open counting writes, reads and executions of the program's
// own word and function; a tracer of our own setting the debug registers
// of its tracee (a write watch, an execution breakpoint, refusals that
// leave the old settings in place).
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/perf_event.h>
#include <uapi/tovra/hw_breakpoint.h>
#include <uapi/tovra/ptrace.h>
#include <uapi/tovra/signal.h>

extern "C" int bp_function(int x);
// Written three times in the "gdb" mode, for a debugger's watchpoint.
extern "C" volatile int gdb_watched;
volatile int gdb_watched;
asm(".text\n.globl bp_function\n.align 4\nbp_function:\n"
    "\tmovl 4(%esp), %eax\n\tincl %eax\n\tret\n");

namespace {

volatile uint32_t watched_word __attribute__((aligned(4)));
// The emulator reports one data breakpoint per access: a second word.
volatile uint32_t other_word __attribute__((aligned(4)));

long perf_open(struct perf_event_attr *attr)
{
    return u_sys(__NR_perf_event_open, (long)attr, 0, -1, -1, 0);
}

long count_of(long fd)
{
    uint64_t v = ~0ull;
    if (u_sys(__NR_read, fd, (long)&v, sizeof(v)) != sizeof(v))
        return -1;
    return (long)v;
}

long breakpoint_event(uint32_t type, unsigned long addr, uint64_t len)
{
    struct perf_event_attr attr = {};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.bp_type = type;
    attr.bp_addr = addr;
    attr.bp_len = len;
    attr.exclude_kernel = 1;
    return perf_open(&attr);
}

void read_word()
{
    uint32_t v = other_word;
    asm volatile("" : : "r"(v));
}

void perf_breakpoints()
{
    long w = breakpoint_event(HW_BREAKPOINT_W, (unsigned long)&watched_word, 4);
    long rw = breakpoint_event(HW_BREAKPOINT_RW, (unsigned long)&other_word, 4);
    long x = breakpoint_event(HW_BREAKPOINT_X, (unsigned long)bp_function, sizeof(long));
    check("breakpoint events open", w >= 0 && rw >= 0 && x >= 0, "perf_event_open failed");
    for (int i = 0; i < 5; i++)
        watched_word = (uint32_t)i;
    for (int i = 0; i < 3; i++)
        read_word();
    other_word = 1;
    other_word = 2;
    int sum = 0;
    for (int i = 0; i < 4; i++)
        sum += bp_function(i);
    expect("writes counted by the write breakpoint", count_of(w), 5);
    expect("reads and writes counted by the read-write breakpoint", count_of(rw), 5);
    expect("calls counted by the execution breakpoint", count_of(x), 4);
    expect("the watched function still works", sum, 10);
    const long opened[] = { w, rw, x };
    for (long fd : opened)
        u_sys(__NR_close, fd);

    // Refusals: the processor cannot watch these.
    struct row {
        const char *name;
        uint32_t type;
        unsigned long addr;
        uint64_t len;
    };
    const struct row bad[] = {
        { "a read-only breakpoint", HW_BREAKPOINT_R, (unsigned long)&watched_word, 4 },
        { "an unaligned four-byte breakpoint", HW_BREAKPOINT_W, (unsigned long)&watched_word + 2, 4 },
        { "a three-byte breakpoint", HW_BREAKPOINT_W, (unsigned long)&watched_word, 3 },
        { "an empty type", HW_BREAKPOINT_EMPTY, (unsigned long)&watched_word, 4 },
        { "read, write and execute at once", HW_BREAKPOINT_INVALID, (unsigned long)&watched_word, 4 },
    };
    for (const struct row &r : bad)
        expect(r.name, breakpoint_event(r.type, r.addr, r.len), -EINVAL);
    // Kernel memory is not a user's to watch.
    long k = breakpoint_event(HW_BREAKPOINT_W, 0xc0100000ul, 4);
    check("a breakpoint on kernel memory excluding the kernel is refused", k == -EINVAL, "accepted");
    // Four slots: a fifth breakpoint of this task does not fit.
    long fds[5];
    for (int i = 0; i < 5; i++)
        fds[i] = breakpoint_event(HW_BREAKPOINT_W, (unsigned long)&watched_word, 4);
    check("four breakpoints fit", fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0 && fds[3] >= 0, "open");
    expect("a fifth does not", fds[4], -ENOSPC);
    for (long fd : fds)
        if (fd >= 0)
            u_sys(__NR_close, fd);
}

// ---- The tracer ----------------------------------------------------------------

constexpr unsigned long DEBUGREG(int n) { return 252 + (unsigned long)n * 4; }

long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    return u_sys(__NR_ptrace, req, pid, (long)addr, (long)data);
}

long peekuser(long pid, unsigned long off)
{
    unsigned long word = 0xdeadbeef;
    long r = pt(PTRACE_PEEKUSR, pid, off, (unsigned long)&word);
    return r < 0 ? r : (long)word;
}

int wait_st(long pid)
{
    int st = 0;
    return u_wait4(pid, &st, 0, nullptr) == pid ? st : -1;
}

bool stopped_by(int st, int sig) { return (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == sig; }

// The tracee: stops, writes the word twice, calls the function, exits.
[[noreturn]] void tracee()
{
    pt(PTRACE_TRACEME, 0);
    u_sys(__NR_kill, u_getpid(), SIGSTOP);
    watched_word = 1;
    watched_word = 2;
    int r = bp_function(41);
    u_exit(r == 42 ? 0 : 1);
}

void debug_registers()
{
    long pid = u_fork();
    if (pid == 0)
        tracee();
    if (!stopped_by(wait_st(pid), SIGSTOP)) {
        check("the tracee stops", false, "no stop");
        return;
    }
    // Slot 0 watches 4-byte writes of the word; slot 1 the function.
    expect("pokeuser DR0", pt(PTRACE_POKEUSR, pid, DEBUGREG(0), (unsigned long)&watched_word), 0);
    expect("peekuser DR0", peekuser(pid, DEBUGREG(0)), (long)&watched_word);
    expect("pokeuser DR1", pt(PTRACE_POKEUSR, pid, DEBUGREG(1), (unsigned long)bp_function), 0);
    unsigned long dr7 = 0x1 | (0xdul << 16);
    expect("pokeuser DR7 for the write watch", pt(PTRACE_POKEUSR, pid, DEBUGREG(7), dr7), 0);
    expect("peekuser DR7", peekuser(pid, DEBUGREG(7)), (long)dr7);
    expect("pokeuser DR4", pt(PTRACE_POKEUSR, pid, DEBUGREG(4), 0), -EIO);

    expect("continue", pt(PTRACE_CONT, pid), 0);
    int st = wait_st(pid);
    check("the write stops the tracee with SIGTRAP", stopped_by(st, SIGTRAP), "no SIGTRAP stop");
    expect("  DR6 names slot 0", peekuser(pid, DEBUGREG(6)) & 0xf, 1);
    long word = 0;
    pt(PTRACE_PEEKDATA, pid, (unsigned long)&watched_word, (unsigned long)&word);
    expect("  the tracee's word", word, 1);

    // An armed 4-byte watch does not move to an odd address; one armed in
    // a pass with others leaves them all as they were.
    expect("pokeuser DR0 odd while armed", pt(PTRACE_POKEUSR, pid, DEBUGREG(0), (unsigned long)&watched_word + 1), -EINVAL);
    expect("  DR0 as before", peekuser(pid, DEBUGREG(0)), (long)&watched_word);
    expect("pokeuser DR2 odd while off", pt(PTRACE_POKEUSR, pid, DEBUGREG(2), (unsigned long)&watched_word + 1), 0);
    unsigned long more = 0x4 | 0x10 | (0xdul << 24) | dr7;
    expect("pokeuser DR7 arming it", pt(PTRACE_POKEUSR, pid, DEBUGREG(7), more), -EINVAL);
    expect("  DR7 as before", peekuser(pid, DEBUGREG(7)), (long)dr7);
    // Now the execution breakpoint alone.
    expect("pokeuser DR6 clear", pt(PTRACE_POKEUSR, pid, DEBUGREG(6), 0), 0);
    expect("pokeuser DR7 for the function", pt(PTRACE_POKEUSR, pid, DEBUGREG(7), 0x4), 0);
    expect("continue past the second write", pt(PTRACE_CONT, pid), 0);
    st = wait_st(pid);
    check("the call stops the tracee with SIGTRAP", stopped_by(st, SIGTRAP), "no SIGTRAP stop");
    expect("  at the function", peekuser(pid, 12 * 4), (long)bp_function);
    expect("  DR6 names slot 1", peekuser(pid, DEBUGREG(6)) & 0xf, 2);
    expect("pokeuser DR7 off", pt(PTRACE_POKEUSR, pid, DEBUGREG(7), 0), 0);
    expect("continue to the end", pt(PTRACE_CONT, pid), 0);
    st = wait_st(pid);
    check("the tracee ends normally", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 0, "exit status");
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && !u_memcmp(argv[1], "gdb", 4)) {
        for (int i = 1; i <= 3; i++)
            gdb_watched = i * 10;
        return bp_function(-1);
    }
    perf_breakpoints();
    debug_registers();
    return all_ok ? 0 : 1;
}

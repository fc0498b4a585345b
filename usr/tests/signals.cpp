// Signals from a process: handlers and their masks, restarting a wait,
// queued records, blocked and pending signals, waiting for signals, stop
// and continue of a child as its parent's wait sees them, and bad input.
#include <tovra_user.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/time.h>

// Handlers return through these: a classic frame still holds the signal
// number above the return address, an SA_SIGINFO frame does not.
extern "C" void sig_restorer();
extern "C" void rt_sig_restorer();
asm(".text\n.globl sig_restorer\nsig_restorer:\n\tpopl %eax\n\tmovl $119, %eax\n\tint $0x80\n"
    ".globl rt_sig_restorer\nrt_sig_restorer:\n\tmovl $173, %eax\n\tint $0x80\n");

// Starts a second thread of this process on the given stack; it calls
// getpid for ever. The caller gets clone's result.
extern "C" long spin_thread(void *stack_top);
asm(".text\n.globl spin_thread\nspin_thread:\n"
    "\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n"
    "\tmovl $120, %eax\n"                  // clone
    "\tmovl $0x10900, %ebx\n"              // VM | SIGHAND | THREAD
    "\tmovl 16(%esp), %ecx\n"
    "\txorl %edx, %edx\n\txorl %esi, %esi\n\txorl %edi, %edi\n"
    "\tint $0x80\n"
    "\ttestl %eax, %eax\n\tjnz 1f\n"
    "2:\tmovl $20, %eax\n\tint $0x80\n\tjmp 2b\n"
    "1:\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tret\n");

namespace {

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};

struct k_siginfo {
    int signo, err, code;
    int pid, uid, value;
    int pad[26];
};
static_assert(sizeof(k_siginfo) == 128);

struct k_timespec {
    long sec, nsec;
};

struct k_stack {
    unsigned long sp;
    int flags;
    unsigned long size;
};

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr uint32_t bit(int sig) { return 1u << ((sig - 1) % 32); }

long sigaction_raw(int sig, const k_sigaction *act, k_sigaction *old, long size = 8)
{
    return u_sys(__NR_rt_sigaction, sig, (long)act, (long)old, size);
}

long install(int sig, void *handler, unsigned long flags, uint32_t mask0 = 0, uint32_t mask1 = 0)
{
    unsigned long restorer = (unsigned long)(flags & SA_SIGINFO ? rt_sig_restorer : sig_restorer);
    k_sigaction a = { (unsigned long)handler, flags | SA_RESTORER, restorer, { mask0, mask1 } };
    return sigaction_raw(sig, &a, nullptr);
}

long procmask(int how, const uint32_t *set, uint32_t *old, long size = 8)
{
    return u_sys(__NR_rt_sigprocmask, how, (long)set, (long)old, size);
}

uint32_t blocked_word(int w)
{
    uint32_t old[2] = {};
    procmask(SIG_BLOCK, nullptr, old);
    return old[w];
}

void set_blocked(uint32_t w0, uint32_t w1 = 0)
{
    uint32_t set[2] = { w0, w1 };
    procmask(SIG_SETMASK, set, nullptr);
}

long kill(long pid, int sig) { return u_sys(__NR_kill, pid, sig); }

long queue(long pid, int sig, int value, int code = SI_QUEUE)
{
    k_siginfo info = {};
    info.signo = sig;
    info.code = code;
    info.pid = (int)u_getpid();
    info.value = value;
    return u_sys(__NR_rt_sigqueueinfo, pid, sig, (long)&info);
}

long timedwait(const uint32_t *set, k_siginfo *info, const k_timespec *ts, long size = 8)
{
    return u_sys(__NR_rt_sigtimedwait, (long)set, (long)info, (long)ts, size);
}

void spin(long n)
{
    for (long i = 0; i < n; i++)
        u_getpid();
}

// What the handlers saw.
volatile int hits;
volatile uint32_t mask_in_handler;
volatile int last_sig, last_code, last_value, order[8], norder;

void plain_handler(int sig)
{
    hits = hits + 1;
    last_sig = sig;
    mask_in_handler = blocked_word(0);
}

void info_handler(int sig, k_siginfo *info, void *)
{
    hits = hits + 1;
    last_sig = sig;
    last_code = info->code;
    last_value = info->value;
    int n = norder;
    if (n < 8) {
        order[n] = info->value;
        norder = n + 1;
    }
}

volatile int chld_pid, chld_status;

void chld_handler(int sig, k_siginfo *info, void *)
{
    hits = hits + 1;
    last_code = info->code;
    chld_pid = info->pid;
    chld_status = info->value;      // _status shares the offset of the value
}

void reset()
{
    hits = 0;
    last_sig = 0;
    last_code = 0;
    last_value = 0;
    norder = 0;
    mask_in_handler = 0;
}

// The handler runs with the action's mask, the signal itself unless
// SA_NODEFER, and the old mask comes back after it.
void handler_masks()
{
    struct {
        const char *name;
        unsigned long flags;
        uint32_t sa_mask;
        uint32_t want;
    } cases[] = {
        { "mask: signal itself blocked", 0, 0, bit(SIGUSR1) },
        { "mask: sa_mask added", 0, bit(SIGUSR2), bit(SIGUSR1) | bit(SIGUSR2) },
        { "mask: SA_NODEFER", SA_NODEFER, bit(SIGUSR2), bit(SIGUSR2) },
        { "mask: SIGKILL never blocked", SA_NODEFER, bit(SIGKILL) | bit(SIGSTOP), 0 },
    };
    for (auto &c : cases) {
        reset();
        install(SIGUSR1, (void *)plain_handler, c.flags, c.sa_mask);
        kill(u_getpid(), SIGUSR1);
        check(c.name, mask_in_handler, c.want);
        check("mask: handler ran once", hits, 1);
        check("mask: restored after return", blocked_word(0), 0);
    }

    // SA_RESETHAND: once, then the default.
    reset();
    install(SIGUSR2, (void *)plain_handler, SA_RESETHAND);
    kill(u_getpid(), SIGUSR2);
    k_sigaction now = {};
    sigaction_raw(SIGUSR2, nullptr, &now);
    check("SA_RESETHAND ran the handler", hits, 1);
    check("SA_RESETHAND: action back to default", (long)now.handler, (long)SIG_DFL);
}

// A child signals its parent once the parent is in wait4.
int signal_parent_later(void *)
{
    static_assert(__NR_wait4 == 114);
    while (!u_in_syscall(u_getppid(), __NR_wait4))
        spin(100);
    kill(u_getppid(), SIGUSR1);
    spin(100000);
    return 7;
}

void restart_of_wait()
{
    struct {
        const char *name;
        unsigned long flags;
        bool restarted;
    } cases[] = {
        { "SA_RESTART: wait4 restarted", SA_RESTART, true },
        { "no SA_RESTART: wait4 -EINTR", 0, false },
    };
    for (auto &c : cases) {
        reset();
        install(SIGUSR1, (void *)plain_handler, c.flags);
        long pid = u_fork();
        if (pid == 0)
            u_exit(signal_parent_later(nullptr));
        int status = 0;
        // int 0x80 directly: a restart re-runs the instruction before the return address.
        long r = u_syscall6_int80(__NR_wait4, pid, (long)&status, 0, 0, 0, 0);
        check("restart: handler ran", hits, 1);
        if (c.restarted) {
            check(c.name, r, pid);
            check("restart: exit status", status, 7 << 8);
        } else {
            check(c.name, r, -EINTR);
            check("restart: child reaped after", u_wait4(pid, &status, 0, nullptr), pid);
        }
    }
}

// Records, queueing and order of real-time signals; classic ones collapse.
void queued_records()
{
    const int rt1 = SIGRTMIN + 1, rt2 = SIGRTMIN + 2;
    reset();
    install(rt1, (void *)info_handler, SA_SIGINFO);
    check("sigqueue to self", queue(u_getpid(), rt1, 1234), 0);
    check("SA_SIGINFO: signal", last_sig, rt1);
    check("SA_SIGINFO: code SI_QUEUE", last_code, SI_QUEUE);
    check("SA_SIGINFO: value", last_value, 1234);

    // Blocked, queued three times, delivered in order after a lower one
    // (each handler blocks both, so that no frame is stacked on another).
    reset();
    install(rt1, (void *)info_handler, SA_SIGINFO, 0, bit(rt1) | bit(rt2));
    install(rt2, (void *)info_handler, SA_SIGINFO, 0, bit(rt1) | bit(rt2));
    set_blocked(0, bit(rt1) | bit(rt2));
    queue(u_getpid(), rt2, 1);
    queue(u_getpid(), rt2, 2);
    queue(u_getpid(), rt2, 3);
    queue(u_getpid(), rt1, 9);
    check("blocked rt signals wait", hits, 0);
    set_blocked(0, 0);
    check("every rt instance delivered", hits, 4);
    int want[] = { 9, 1, 2, 3 };
    for (int i = 0; i < 4; i++)
        check("rt order: lower signal first, then arrival", order[i], want[i]);

    // A classic signal is pending once.
    reset();
    install(SIGUSR1, (void *)plain_handler, 0);
    set_blocked(bit(SIGUSR1));
    kill(u_getpid(), SIGUSR1);
    kill(u_getpid(), SIGUSR1);
    set_blocked(0);
    check("classic signal sent twice delivered once", hits, 1);
}

// The same record sent to this thread alone.
long queue_to_thread(int sig, int value)
{
    k_siginfo info = {};
    info.signo = sig;
    info.code = SI_QUEUE;
    info.pid = (int)u_getpid();
    info.value = value;
    return u_sys(__NR_rt_tgsigqueueinfo, u_getpid(), u_gettid(), sig, (long)&info);
}

// Blocked real-time signals of the mask's upper word stay queued, for the
// process and for the thread, while unblocked ones around them in the same
// word come and go, and a wait for other signals leaves them; unblocked,
// every instance is delivered.
void blocked_rt_signals_stay_pending()
{
    const int held[] = { SIGRTMIN + 1, SIGRTMIN + 4, 64 };
    const int free_low = SIGRTMIN + 2, free_high = SIGRTMIN + 8;
    reset();
    const int handled[] = { held[0], held[1], held[2], free_low, free_high, SIGUSR1 };
    for (int s : handled)
        install(s, (void *)info_handler, SA_SIGINFO, ~0u, ~0u);
    uint32_t held_word = bit(held[0]) | bit(held[1]) | bit(held[2]);
    set_blocked(0, held_word);
    queue(u_getpid(), held[0], 1);
    queue_to_thread(held[1], 2);
    queue(u_getpid(), held[2], 3);
    queue_to_thread(held[2], 4);
    check("blocked upper-word rt signals wait", hits, 0);

    // Unblocked signals below, between and above the held ones.
    queue(u_getpid(), SIGUSR1, 10);
    queue(u_getpid(), free_low, 11);
    queue_to_thread(free_high, 12);
    check("only the unblocked ones are delivered", hits, 3);
    int want[] = { 10, 11, 12 };
    for (int i = 0; i < 3; i++)
        check("unblocked signal delivered past the held ones", order[i], want[i]);

    uint32_t other[2] = { bit(SIGUSR2), bit(free_low) };
    k_timespec zero = { 0, 0 };
    k_siginfo info = {};
    check("a wait for other signals takes none of the held", timedwait(other, &info, &zero),
          -EAGAIN);
    uint32_t p[2] = {};
    u_sys(__NR_rt_sigpending, (long)p, 8);
    check("held signals pending, word 0", p[0], 0);
    check("held signals pending, word 1", p[1], held_word);

    set_blocked(0, 0);
    check("unblocked, every held instance is delivered", hits, 7);
    p[0] = p[1] = 0xdead;
    u_sys(__NR_rt_sigpending, (long)p, 8);
    check("nothing left pending", p[0] | p[1], 0);
}

// Pending sets and waiting for signals.
void pending_and_waits()
{
    set_blocked(bit(SIGUSR2), bit(SIGRTMIN + 3));
    kill(u_getpid(), SIGUSR2);
    queue(u_getpid(), SIGRTMIN + 3, 5);
    uint32_t p[3] = { 0, 0, 0xdead };
    check("rt_sigpending", u_sys(__NR_rt_sigpending, (long)p, 8), 0);
    check("pending word 0", p[0], bit(SIGUSR2));
    check("pending word 1", p[1], bit(SIGRTMIN + 3));
    p[1] = 0x55;
    check("rt_sigpending size 4", u_sys(__NR_rt_sigpending, (long)p, 4), 0);
    check("size 4 copies one word", p[1], 0x55);
    check("rt_sigpending size 9", u_sys(__NR_rt_sigpending, (long)p, 9), -EINVAL);

    uint32_t set[2] = { bit(SIGUSR2), bit(SIGRTMIN + 3) };
    k_timespec zero = { 0, 0 };
    k_siginfo info = {};
    check("sigtimedwait takes a pending one", timedwait(set, &info, &zero), SIGUSR2);
    check("sigtimedwait record code", info.code, SI_USER);
    check("sigtimedwait record pid", info.pid, u_getpid());
    check("sigtimedwait rt", timedwait(set, &info, &zero), SIGRTMIN + 3);
    check("sigtimedwait rt value", info.value, 5);
    check("sigtimedwait zero timeout, none", timedwait(set, &info, &zero), -EAGAIN);
    k_timespec short_wait = { 0, 20000000 };
    check("sigtimedwait expires", timedwait(set, &info, &short_wait), -EAGAIN);
    k_timespec bad = { 0, 1000000000 };
    check("sigtimedwait bad nsec", timedwait(set, &info, &bad), -EINVAL);
    check("sigtimedwait set size", timedwait(set, &info, &zero, 4), -EINVAL);

    // A signal sent while we wait wakes us. The sender waits until we sleep
    // (our state in /proc), not for a guessed while: on a slow machine a
    // guess outlasts the wait's guard.
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    long pid = u_fork();
    if (pid == 0) {
        u_wait_asleep(u_getppid());
        kill(u_getppid(), SIGUSR2);
        u_exit(0);
    }
    // Only a guard against a hang.
    k_timespec long_wait = { 300, 0 };
    check("sigtimedwait woken by a sender", timedwait(set, &info, &long_wait), SIGUSR2);
    int status;
    u_wait4(pid, &status, 0, nullptr);

    // sigsuspend: the handler runs with the temporary mask, then the old one is back.
    reset();
    install(SIGUSR1, (void *)plain_handler, 0);
    set_blocked(bit(SIGUSR1));
    pid = u_fork();
    if (pid == 0) {
        spin(50000);
        kill(u_getppid(), SIGUSR1);
        u_exit(0);
    }
    uint32_t during[2] = { bit(SIGUSR2), 0 };
    check("sigsuspend returns -EINTR", u_sys(__NR_rt_sigsuspend, (long)during, 8), -EINTR);
    check("sigsuspend: handler ran", hits, 1);
    check("sigsuspend: handler mask", mask_in_handler, bit(SIGUSR1) | bit(SIGUSR2));
    check("sigsuspend: old mask back", blocked_word(0), bit(SIGUSR1));
    u_wait4(pid, &status, 0, nullptr);
    set_blocked(0);
}

// Stop, continue and kill of a child, as wait4 reports them.
void stop_and_continue()
{
    long pid = u_fork();
    if (pid == 0) {
        for (;;)
            spin(1000);
    }
    spin(20000);
    int status = 0;
    check("SIGSTOP sent", kill(pid, SIGSTOP), 0);
    check("wait4 WUNTRACED sees the stop", u_wait4(pid, &status, WUNTRACED, nullptr), pid);
    check("stopped by SIGSTOP", status, (SIGSTOP << 8) | 0x7f);
    check("no second stop report", u_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0);

    check("SIGCONT sent", kill(pid, SIGCONT), 0);
    check("wait4 WCONTINUED sees the continue", u_wait4(pid, &status, WCONTINUED, nullptr), pid);
    check("continued status", status, 0xffff);
    check("no second continue report", u_wait4(pid, &status, WCONTINUED | WNOHANG, nullptr), 0);

    kill(pid, SIGSTOP);
    check("stopped again", u_wait4(pid, &status, WUNTRACED, nullptr), pid);
    check("SIGKILL to a stopped child", kill(pid, SIGKILL), 0);
    check("wait4 sees the kill", u_wait4(pid, &status, 0, nullptr), pid);
    check("killed by SIGKILL", status, SIGKILL);
}

// A process of two threads stops and continues as one, and a fatal
// default action kills both.
void group_of_threads()
{
    long pid = u_fork();
    if (pid == 0) {
        static char stack[4096] __attribute__((aligned(16)));
        if (spin_thread(stack + sizeof(stack)) < 0)
            u_exit(99);
        for (;;)
            spin(1000);
    }
    spin(20000);
    int status = 0;
    kill(pid, SIGSTOP);
    check("two threads: stop reported", u_wait4(pid, &status, WUNTRACED, nullptr), pid);
    check("two threads: stopped by SIGSTOP", status, (SIGSTOP << 8) | 0x7f);
    kill(pid, SIGCONT);
    check("two threads: continue reported", u_wait4(pid, &status, WCONTINUED, nullptr), pid);
    check("two threads: continued", status, 0xffff);
    spin(20000);
    kill(pid, SIGTERM);
    check("two threads: SIGTERM kills the group", u_wait4(pid, &status, 0, nullptr), pid);
    check("two threads: killed by SIGTERM", status, SIGTERM);
}

// What the parent hears of its children: the SIGCHLD record of an exit
// and of a stop, SA_NOCLDSTOP, and a child reaped at once under SIG_IGN.
void child_reports()
{
    reset();
    // SA_RESTART: the SIGCHLD may arrive between wait4's look at the
    // children and its check for signals, which without it ends the wait
    // with -EINTR (as it may).
    install(SIGCHLD, (void *)chld_handler, SA_SIGINFO | SA_RESTART);
    long pid = u_fork();
    if (pid == 0)
        u_exit(5);
    int status = 0;
    check("exited child reaped", u_wait4(pid, &status, 0, nullptr), pid);
    check("SIGCHLD on exit", hits, 1);
    check("SIGCHLD code CLD_EXITED", last_code, CLD_EXITED);
    check("SIGCHLD pid", chld_pid, pid);
    check("SIGCHLD status", chld_status, 5);

    reset();
    pid = u_fork();
    if (pid == 0) {
        for (;;)
            spin(1000);
    }
    kill(pid, SIGSTOP);
    u_wait4(pid, &status, WUNTRACED, nullptr);
    // wait4 may see the stop before the child, stopped already, has sent
    // its SIGCHLD: the signal is waited for (a minute guards a hang).
    for (int i = 0; i < 6000 && !hits; i++) {
        struct timespec ts = { 0, 10000000 };
        u_sys(__NR_nanosleep, (long)&ts, 0);
    }
    check("SIGCHLD on stop", hits, 1);
    check("SIGCHLD code CLD_STOPPED", last_code, CLD_STOPPED);
    check("SIGCHLD stop status", chld_status, SIGSTOP);
    install(SIGCHLD, (void *)chld_handler, SA_SIGINFO | SA_NOCLDSTOP | SA_RESTART);
    kill(pid, SIGCONT);
    u_wait4(pid, &status, WCONTINUED, nullptr);
    check("SA_NOCLDSTOP: no SIGCHLD on continue", hits, 1);
    kill(pid, SIGKILL);
    u_wait4(pid, &status, 0, nullptr);
    check("SIGCHLD on kill", hits, 2);
    check("SIGCHLD code CLD_KILLED", last_code, CLD_KILLED);

    k_sigaction ign = { SIG_IGN, 0, 0, {} };
    sigaction_raw(SIGCHLD, &ign, nullptr);
    pid = u_fork();
    if (pid == 0)
        u_exit(0);
    check("SIG_IGN: the child reaps itself", u_wait4(pid, &status, 0, nullptr), -ECHILD);
    k_sigaction dfl = {};
    sigaction_raw(SIGCHLD, &dfl, nullptr);
}

// Errors of every call, one table.
void bad_input()
{
    k_sigaction a = { (unsigned long)plain_handler, SA_RESTORER, (unsigned long)sig_restorer, {} };
    k_sigaction old;
    uint32_t set[2] = {};
    k_stack ss = { 0x100000, 0, MINSIGSTKSZ - 1 };
    k_stack ss_bad = { 0x100000, 5, 8192 };
    long child = u_fork();
    if (child == 0) {
        for (;;)
            spin(1000);
    }
    struct {
        const char *name;
        long got, want;
    } cases[] = {
        { "kill signal 65", kill(u_getpid(), 65), -EINVAL },
        { "kill negative signal", kill(u_getpid(), -1), -EINVAL },
        { "kill missing pid", kill(999999, SIGUSR1), -ESRCH },
        { "kill signal 0 checks only", kill(u_getpid(), 0), 0 },
        { "kill missing process group", kill(-999999, SIGUSR1), -ESRCH },
        { "kill the lowest group number", kill((long)(-2147483647 - 1), SIGUSR1), -ESRCH },
        { "sigaction 0", sigaction_raw(0, &a, nullptr), -EINVAL },
        { "sigaction 65", sigaction_raw(65, &a, nullptr), -EINVAL },
        { "sigaction SIGKILL", sigaction_raw(SIGKILL, &a, nullptr), -EINVAL },
        { "sigaction SIGSTOP", sigaction_raw(SIGSTOP, &a, nullptr), -EINVAL },
        { "sigaction read SIGKILL", sigaction_raw(SIGKILL, nullptr, &old), 0 },
        { "sigaction set size", sigaction_raw(SIGUSR1, &a, nullptr, 4), -EINVAL },
        { "sigaction bad act", sigaction_raw(SIGUSR1, (k_sigaction *)0x1000, nullptr), -EFAULT },
        { "sigaction bad old", sigaction_raw(SIGUSR1, nullptr, (k_sigaction *)0xc0000000), -EFAULT },
        { "sigprocmask how", procmask(7, set, nullptr), -EINVAL },
        { "sigprocmask size", procmask(SIG_BLOCK, set, nullptr, 4), -EINVAL },
        { "sigprocmask bad set", procmask(SIG_BLOCK, (uint32_t *)0x1000, nullptr), -EFAULT },
        { "tkill tid 0", u_sys(__NR_tkill, 0, SIGUSR1), -EINVAL },
        { "tgkill tgid -1", u_sys(__NR_tgkill, -1, u_gettid(), SIGUSR1), -EINVAL },
        { "tgkill wrong group", u_sys(__NR_tgkill, child, u_gettid(), 0), -ESRCH },
        { "sigqueue SI_USER to another", queue(child, SIGUSR1, 0, SI_USER), -EPERM },
        { "sigqueue SI_TKILL to another", queue(child, SIGUSR1, 0, SI_TKILL), -EPERM },
        { "sigqueue SI_QUEUE to another", queue(child, 0, 0, SI_QUEUE), 0 },
        { "sigqueue bad record", u_sys(__NR_rt_sigqueueinfo, child, SIGUSR1, 0x1000), -EFAULT },
        { "sigaltstack small", u_sys(__NR_sigaltstack, (long)&ss, 0), -ENOMEM },
        { "sigaltstack flags", u_sys(__NR_sigaltstack, (long)&ss_bad, 0), -EINVAL },
        { "sigaltstack bad pointer", u_sys(__NR_sigaltstack, 0x1000, 0), -EFAULT },
        { "restart_syscall with nothing to restart", u_sys(__NR_restart_syscall), -EINTR },
    };
    for (auto &c : cases)
        check(c.name, c.got, c.want);

    // SS_ONSTACK on input enables like 0; reading reports the stack.
    k_stack on = { 0x100000, SS_ONSTACK, 8192 }, got = {};
    check("sigaltstack SS_ONSTACK enables", u_sys(__NR_sigaltstack, (long)&on, (long)&got), 0);
    check("sigaltstack reads back", u_sys(__NR_sigaltstack, 0, (long)&got), 0);
    check("sigaltstack size", (long)got.size, 8192);
    check("sigaltstack flags off the stack", got.flags, 0);
    k_stack off = { 0, SS_DISABLE, 0 };
    u_sys(__NR_sigaltstack, (long)&off, 0);

    kill(child, SIGKILL);
    int status;
    u_wait4(child, &status, 0, nullptr);
}

// Setting SIGCHLD back to the default drops a pending one.
void ignoring_discards()
{
    set_blocked(bit(SIGCHLD) | bit(SIGUSR1));
    kill(u_getpid(), SIGCHLD);
    kill(u_getpid(), SIGUSR1);
    k_sigaction dfl = {};
    sigaction_raw(SIGCHLD, &dfl, nullptr);
    k_sigaction ign = { SIG_IGN, 0, 0, {} };
    sigaction_raw(SIGUSR1, &ign, nullptr);
    uint32_t p[2] = {};
    u_sys(__NR_rt_sigpending, (long)p, 8);
    check("SIG_DFL for SIGCHLD and SIG_IGN discard pending", p[0], 0);
    set_blocked(0);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    handler_masks();
    restart_of_wait();
    queued_records();
    blocked_rt_signals_stay_pending();
    pending_and_waits();
    stop_and_continue();
    group_of_threads();
    child_reports();
    bad_input();
    ignoring_discards();
    return all_ok ? 0 : 1;
}

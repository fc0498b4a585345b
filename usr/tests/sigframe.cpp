// Signal frames seen from a program: what a handler finds, what sigreturn
// takes back from a frame the handler edited, and that a frame which cannot
// be written or read kills only the process.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/sigcontext.h>

namespace {

constexpr int SIGUSR1_NR = 10;
constexpr int SIGSEGV_NR = 11;
constexpr unsigned long SA_SIGINFO_F = 0x4;
constexpr unsigned long SA_NODEFER_F = 0x40000000;
constexpr unsigned long SA_ONSTACK_F = 0x08000000;
constexpr unsigned long EFLAGS_IOPL = 0x3000;

struct u_sigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    unsigned long mask[2];
};

struct u_siginfo {
    int signo, err, code;
    int rest[29];
};
static_assert(sizeof(u_siginfo) == 128);

struct u_stack {
    void *sp;
    int flags;
    size_t size;
};

long set_handler(int sig, void (*fn)(int, u_siginfo *, ucontext *), unsigned long flags)
{
    u_sigaction act = { (void *)fn, SA_SIGINFO_F | flags, nullptr, { 0, 0 } };
    return u_sys(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}

long raise_sig(int sig)
{
    return u_sys(__NR_kill, u_getpid(), sig);
}

// What the last handler saw and what it is asked to change.
struct {
    int calls;
    int signo;
    unsigned long fpstate;
    unsigned long sp_at_signal;
    unsigned long sp;
    int ss_flags;
    enum { none, set_iopl, set_cwd, kernel_cs, kernel_ss } edit;
} seen;

void handler(int sig, u_siginfo *info, ucontext *uc)
{
    seen.calls++;
    seen.signo = sig == info->signo ? sig : -1;
    seen.fpstate = uc->uc_mcontext.fpstate;
    seen.sp_at_signal = uc->uc_mcontext.sp_at_signal;
    seen.sp = uc->uc_mcontext.sp;
    seen.ss_flags = uc->uc_stack.ss_flags;
    switch (seen.edit) {
    case seen.set_iopl:
        uc->uc_mcontext.flags |= EFLAGS_IOPL;
        break;
    case seen.set_cwd:
        if (uc->uc_mcontext.fpstate)
            ((_fpstate *)uc->uc_mcontext.fpstate)->env.cwd = 0x27f;
        break;
    case seen.kernel_cs:
        uc->uc_mcontext.cs = 0x60;
        break;
    case seen.kernel_ss:
        uc->uc_mcontext.ss = 0x68;
        break;
    default:
        break;
    }
}

unsigned long read_flags()
{
    unsigned long f;
    asm volatile("pushfl; popl %0" : "=r"(f));
    return f;
}

void recurse(int, u_siginfo *, ucontext *)
{
    raise_sig(SIGUSR1_NR);
}

// Nested signals on a small alternate stack until the next frame does not fit.
int overflow_alt_stack(void *)
{
    static unsigned char alt[8192];
    u_stack st = { alt, 0, sizeof(alt) };
    if (u_sys(__NR_sigaltstack, (long)&st, 0) < 0)
        return 2;
    asm volatile("fninit");
    set_handler(SIGUSR1_NR, recurse, SA_ONSTACK_F | SA_NODEFER_F);
    raise_sig(SIGUSR1_NR);
    return 0;
}

// A sigreturn whose frame would end above the user limit.
int sigreturn_at_limit(void *)
{
    asm volatile("movl $0xbffffff8, %%esp\n\t"
                 "movl $119, %%eax\n\t"
                 "int $0x80" ::: "memory");
    return 0;
}

int forged_selector(void *arg)
{
    seen.edit = (decltype(seen.edit))(long)arg;
    set_handler(SIGUSR1_NR, handler, 0);
    raise_sig(SIGUSR1_NR);
    return 0;   // not reached: the return to ring 0 selectors fails
}

bool killed_by(int status, int sig)
{
    return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

} // namespace

int main(int, char **, char **)
{
    long r = set_handler(SIGUSR1_NR, handler, 0);
    check("sigframe: rt_sigaction", r == 0, "rt_sigaction failed (no generic signal code?)");
    if (r != 0)
        return 1;
    unsigned long sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    r = raise_sig(SIGUSR1_NR);
    check("sigframe: handler runs once with its signal", r == 0 && seen.calls == 1 && seen.signo == SIGUSR1_NR,
          "handler not run");
    // Eager FPU switching gives every thread its state from the start: the
    // area is then always there (the kernel suite checks the lazy case).
    check("sigframe: no FP area, or a well-placed one", seen.fpstate == 0 || (seen.fpstate + 112) % 64 == 0,
          "fpstate misplaced");
    check("sigframe: sp_at_signal is sp", seen.sp_at_signal == seen.sp && seen.sp < sp && sp - seen.sp < 256,
          "sp_at_signal");
    check("sigframe: no alternate stack", seen.ss_flags == 2, "ss_flags not SS_DISABLE");

    seen.edit = seen.set_iopl;
    raise_sig(SIGUSR1_NR);
    check("sigframe: a frame cannot raise I/O privilege", (read_flags() & EFLAGS_IOPL) == 0, "IOPL set");

    asm volatile("fninit");     // the FPU in use, control word 0x37f
    seen.edit = seen.set_cwd;
    raise_sig(SIGUSR1_NR);
    unsigned short cwd = 0;
    asm volatile("fnstcw %0" : "=m"(cwd));
    check("sigframe: FP area when the FPU is used", seen.fpstate != 0 && (seen.fpstate + 112) % 64 == 0,
          "fpstate missing or misaligned");
    check("sigframe: legacy control word restored", cwd == 0x27f, "cwd not from the frame");
    seen.edit = seen.none;

    int st = u_fork_wait(overflow_alt_stack, nullptr);
    check("sigframe: alternate stack overflow kills with SIGSEGV", killed_by(st, SIGSEGV_NR), "not SIGSEGV");
    st = u_fork_wait(sigreturn_at_limit, nullptr);
    check("sigframe: sigreturn at the user limit gets SIGSEGV", killed_by(st, SIGSEGV_NR), "not SIGSEGV");
    st = u_fork_wait(forged_selector, (void *)(long)seen.kernel_cs);
    check("sigframe: kernel code selector in a frame kills the process", st >= 0 && WIFSIGNALED(st),
          "not killed");
    st = u_fork_wait(forged_selector, (void *)(long)seen.kernel_ss);
    check("sigframe: kernel stack selector in a frame kills the process", st >= 0 && WIFSIGNALED(st),
          "not killed");
    return all_ok ? 0 : 1;
}

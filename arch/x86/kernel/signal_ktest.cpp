// In-kernel tests of signal frames: placement, contents, the restart of
// interrupted calls, and what sigreturn takes back from a (forged) frame.
// The test thread borrows a fresh space with a user stack and plays the
// receiver on a frame of its own making.
#include <tovra/ktest.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <x86/fpu-internal.h>
#include <x86/segment.h>
#include <x86/processor-flags.h>
#include <x86/traps.h>
#include "../../../mm/borrowed_space_ktest.h"
#include "signal_internal.h"

namespace {

// Tests that build signal frames on a small mapped user stack, read them back with plain copies
// and, for the return path, hand them to the sigreturn code; no handler is ever entered. A
// receiver comes first in each test, since it supplies the stack and undoes what the test does to
// the current thread. The tests then make a register set and a ksignal, call one delivery step
// inside with_math, which decides whether a floating-point area is due, and compare registers,
// frame bytes and thread state. State shared between the steps lives in the current task: blocked
// mask, alternate stack, thread flags and FPU.
constexpr unsigned long STACK_BASE = 0x10000000UL;
constexpr unsigned long STACK_LEN = 0x10000UL;
constexpr unsigned long STACK_TOP = STACK_BASE + STACK_LEN;
// Nothing is mapped at the handler and restorer addresses by these tests, and nothing jumps there;
// they are only compared with r.ip and with the frame's return address.
constexpr unsigned long HANDLER = 0x08049000UL;
constexpr unsigned long RESTORER = 0x0804a000UL;
// The four bytes are equal, so an untouched area can be recognised by word, as at the bottom of
// the alternate stack, or byte by byte, as in fpstate_unused.
constexpr unsigned long FILL = 0xa5a5a5a5UL;
constexpr unsigned long EFLAGS_IOPL = 0x3000UL;    // I/O privilege
constexpr unsigned long EFLAGS_NT = 0x4000UL;      // nested task

// What the test thread is as a receiver comes back at the end: its mask,
// alternate stack, limit, gs, flags and FPU.
class receiver {
public:
    // The initialisers save the thread's values before the body changes them. space_ is declared
    // first, so the borrowed space exists before the rest and is given up only after the
    // destructor's body has run.
    receiver() : old_fs_(get_fs()), blocked_(current->blocked), sas_sp_(current->sas_ss_sp),
                 sas_size_(current->sas_ss_size)
    {
        asm volatile("movl %%gs, %0" : "=r"(gs_));
        // Under USER_DS the user copies are checked against the user address limit; the tests of
        // frames near 0xc0000000 depend on that.
        set_fs(USER_DS);
        // With a size of 0 there is no alternate stack, so a frame goes on the normal one until a
        // test sets these fields itself.
        current->sas_ss_sp = 0;
        current->sas_ss_size = 0;
        // MAP_FIXED is needed because the tests compute addresses from STACK_BASE. Failure is only
        // recorded here, so each test must check ok() before it uses the stack.
        ok_ = space_.mm && vm_mmap(nullptr, STACK_BASE, STACK_LEN, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == STACK_BASE;
        fill(STACK_BASE, STACK_LEN);
    }
    ~receiver()
    {
        struct task_struct *t = current;
        {
            // The blocked mask and the pending signals are both guarded by siglock, so they are
            // reset together under one hold of it.
            spin_guard g(&t->sighand->siglock);
            t->blocked = blocked_;
            // The fault reports sigreturn forced on this thread, queue
            // entries included.
            __flush_signals(t);
        }
        t->sas_ss_sp = sas_sp_;
        t->sas_ss_size = sas_size_;
        // A successful rt_sigreturn leaves TIF_NOTIFY_RESUME set, and a later test expects it
        // clear after a refused one. These bits belong to the thread, not to the test, so they
        // would carry over.
        clear_thread_flag(TIF_NOTIFY_RESUME);
        clear_thread_flag(TIF_FORCED_TF);
        clear_thread_flag(TIF_SINGLESTEP);
        current_thread_info()->status &= ~TS_RESTORE_SIGMASK;
        asm volatile("movl %0, %%gs" : : "r"(gs_));
        // Preemption stays off while the FPU state is dropped, so that a task switch cannot save
        // or reload it halfway. The FPU is reset here; its earlier contents are not brought back.
        preempt_disable();
        drop_init_fpu(t);
        preempt_enable();
        set_fs(old_fs_);
    }
    bool ok() const { return ok_; }

    static void fill(unsigned long addr, unsigned long len)
    {
        // Steps by 4 because unsigned long is four bytes on this 32-bit target; addr and len are
        // expected to be multiples of 4. Writing also faults the pages in.
        for (unsigned long a = addr; a < addr + len; a += 4)
            (void)put_user(FILL, user_ptr<unsigned long>(a));
    }

private:
    borrowed_space space_;
    mm_segment_t old_fs_;
    sigset_t blocked_;
    unsigned long sas_sp_;
    size_t sas_size_;
    unsigned long gs_;
    bool ok_;
};

// A thread stopped in a system call or in plain user code.
struct pt_regs user_regs(unsigned long sp = STACK_TOP - 100)
{
    struct pt_regs r = {};
    // Each general register gets its own value, so a frame that swaps two of them fails the
    // comparison.
    r.bx = 0x11;
    r.cx = 0x22;
    r.dx = 0x33;
    r.si = 0x44;
    r.di = 0x55;
    r.bp = 0x66;
    r.ax = 0x77;
    r.ds = r.es = r.ss = __USER_DS;
    r.cs = __USER_CS;
    // An orig_ax of -1 means the thread was not in a system call, so no restart logic applies
    // unless a test stores a call number here.
    r.orig_ax = (unsigned long)-1L;
    r.ip = 0x08048123UL;
    // Bit 1 of EFLAGS reads as one on x86. The sum is 0x603: direction is there to be cleared for
    // the handler, carry to be kept.
    r.flags = X86_EFLAGS_IF | 0x2 | X86_EFLAGS_DF | X86_EFLAGS_CF;
    r.sp = sp;
    return r;
}

struct ksignal make_ksig(int sig, unsigned long flags)
{
    struct ksignal k = {};
    k.sig = sig;
    k.info.si_signo = sig;
    k.ka.sa.sa_handler = user_ptr<void>(HANDLER);
    k.ka.sa.sa_flags = flags;
    // Without the flag sa_restorer stays null, and the frame has to name another return address.
    if (flags & SA_RESTORER)
        k.ka.sa.sa_restorer = user_ptr<void>(RESTORER);
    return k;
}

template <typename T> T peek(unsigned long addr)
{
    // The copy's result is dropped, so a failed read shows only as unexpected values in the
    // caller's checks.
    T v{};
    (void)copy_from_user(&v, user_ptr<const void>(addr), sizeof(v));
    return v;
}

// Runs fn with the thread's FPU use as asked: a thread that never used the
// FPU must get no FP area.
template <typename F> void with_math(bool used, F fn)
{
    struct task_struct *t = current;
    // This branch leaves the thread marked as an FPU user afterwards; the other puts the mark back
    // as it was.
    if (used) {
        if (!tsk_used_math(t))
            (void)init_fpu(t);
        fn();
        return;
    }
    unsigned int saved = t->flags & PF_USED_MATH;
    t->flags &= ~PF_USED_MATH;
    fn();
    // Only the saved bit is put back with an OR, so other task flags that fn changed are kept.
    t->flags |= saved;
}

} // namespace

KTEST(sigframe, frames_are_aligned_below_sp_with_the_fp_area_above)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    struct {
        size_t size;
        bool math;
    } cases[] = {
        { sizeof(struct sigframe), false }, { sizeof(struct sigframe), true },
        { sizeof(struct rt_sigframe), false }, { sizeof(struct rt_sigframe), true },
    };
    for (auto &c : cases) {
        // Five stack pointers, 4 bytes apart, cover each word offset within a 16-byte block, so
        // the alignment cannot come out right by luck.
        for (unsigned long sp = STACK_TOP - 64; sp > STACK_TOP - 84; sp -= 4) {
            struct pt_regs r = user_regs(sp);
            struct k_sigaction ka = make_ksig(SIGUSR1, 0).ka;
            // Starts at 1 so that the 0 expected without FPU use must have been written by
            // get_sigframe.
            unsigned long fp = 1;
            unsigned long frame = 0;
            with_math(c.math, [&] { frame = get_sigframe(&ka, &r, c.size, &fp); });
            // The i386 ABI wants the stack 16-byte aligned before a call pushes its return
            // address. The frame begins with that address, so it is frame + 4 that must be a
            // multiple of 16.
            KEXPECT_EQ((frame + 4) % 16, 0UL, "size %u sp %lx", (unsigned)c.size, sp);
            if (!c.math) {
                KEXPECT_EQ(fp, 0UL, "no FPU use, no FP area");
                // Rounding down may waste at most 15 bytes between the frame's end and the old
                // stack pointer; a larger gap means the frame was misplaced.
                KEXPECT(frame + c.size <= sp && frame + c.size + 16 > sp, "frame %lx sp %lx", frame, sp);
                continue;
            }
            KEXPECT(fp != 0, "an FP area");
            KEXPECT(frame + c.size <= fp, "frame %lx under the FP area %lx", frame, fp);
            // With FXSR a legacy header comes first and the processor's image follows it. The
            // image, not the header, needs the 64-byte alignment, which XSAVE demands.
            unsigned long image = use_fxsr() ? fp + sizeof(struct _fpstate) : fp;
            KEXPECT_EQ(image % 64, 0UL, "image %lx", image);
            // An XSAVE image is followed by a 4-byte end marker, which must also stay below the
            // old stack pointer. Aligning to 64 may waste up to 63 bytes.
            unsigned long end = image + xstate_size + (use_xsave() ? 4 : 0);
            KEXPECT(end <= sp && end + 64 > sp, "area end %lx sp %lx", end, sp);
        }
    }
}

KTEST(sigframe, classic_frame_contents_and_handler_registers)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    // The classic frame splits the mask: the first word goes to sc.oldmask and the second to
    // extramask. Different values show whether the two are mixed up.
    current->blocked.sig[0] = 0x1234;
    current->blocked.sig[1] = 0x80000001;
    const unsigned long variants[] = { 0UL, (unsigned long)SA_RESTORER };
    for (unsigned long flags : variants) {
        struct pt_regs r = user_regs();
        struct pt_regs before = r;
        struct ksignal k = make_ksig(SIGUSR2, flags);
        // Filled again for each variant, so bytes left by the previous frame cannot pass for, or
        // hide, writes by this one.
        receiver::fill(STACK_BASE, STACK_LEN);
        int ret = 0;
        with_math(false, [&] { ret = setup_rt_frame(&k, &r); });
        KASSERT(ret == 0);
        unsigned long frame = r.sp;
        KEXPECT_EQ(r.ip, HANDLER);
        KEXPECT_EQ(r.ax, (unsigned long)SIGUSR2);
        KEXPECT_EQ(r.dx, 0UL);
        KEXPECT_EQ(r.cx, 0UL);
        KEXPECT(r.cs == __USER_CS && r.ss == __USER_DS && r.ds == __USER_DS && r.es == __USER_DS);
        struct sigframe f = peek<struct sigframe>(frame);
        KEXPECT_EQ(f.sig, SIGUSR2);
        // With SA_RESTORER the handler returns to the given restorer, otherwise to the code stored
        // in the frame itself. That code is checked in both variants, so it is written even when a
        // restorer is used.
        KEXPECT_EQ(f.pretcode, flags ? RESTORER : frame + __builtin_offsetof(struct sigframe, retcode),
                   "no vDSO in this space");
        static const u8 code[8] = { 0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80 };
        KEXPECT(!memcmp(f.retcode, code, 8));
        KEXPECT_EQ(f.sc.oldmask, 0x1234UL);
        KEXPECT_EQ(f.extramask, 0x80000001UL);
        KEXPECT_EQ(f.sc.sp, before.sp);
        KEXPECT_EQ(f.sc.sp_at_signal, before.sp);
        KEXPECT_EQ(f.sc.ip, before.ip);
        KEXPECT_EQ(f.sc.flags, before.flags);
        KEXPECT(f.sc.bx == 0x11 && f.sc.cx == 0x22 && f.sc.dx == 0x33 && f.sc.si == 0x44 &&
                f.sc.di == 0x55 && f.sc.bp == 0x66 && f.sc.ax == 0x77);
        KEXPECT(f.sc.cs == __USER_CS && f.sc.ss == __USER_DS && f.sc.ds == __USER_DS);
        KEXPECT_EQ(f.sc.fpstate, 0UL);
        bool untouched = true;
        // The space stays in the struct, so its size counts when the frame is placed, but delivery
        // must leave the fill in it.
        for (u8 b : f.fpstate_unused)
            untouched &= b == 0xa5;
        KEXPECT(untouched, "the old FPU space is not written");
    }
}

KTEST(sigframe, rt_frame_contents_and_handler_registers)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    current->blocked.sig[0] = 0x4321;
    current->blocked.sig[1] = 0x2;
    struct pt_regs r = user_regs();
    struct pt_regs before = r;
    // SA_SIGINFO selects the rt frame; without it setup_rt_frame builds the classic one.
    struct ksignal k = make_ksig(SIGALRM, SA_SIGINFO);
    k.info.si_code = -6;
    // Goes through handle_signal rather than setup_rt_frame because the flag clearing and the
    // blocking of the signal, checked below, are expected of the whole delivery.
    with_math(false, [&] { handle_signal(&k, &r); });
    unsigned long frame = r.sp;
    unsigned long info = frame + __builtin_offsetof(struct rt_sigframe, info);
    unsigned long uc = frame + __builtin_offsetof(struct rt_sigframe, uc);
    // The handler's three arguments are passed both in registers (ax, dx, cx) and on the stack, so
    // both copies are compared.
    KEXPECT(r.ip == HANDLER && r.ax == (unsigned long)SIGALRM && r.dx == info && r.cx == uc);
    struct rt_sigframe f = peek<struct rt_sigframe>(frame);
    KEXPECT(f.sig == SIGALRM && f.pinfo == info && f.puc == uc);
    KEXPECT_EQ(f.pretcode, frame + __builtin_offsetof(struct rt_sigframe, retcode));
    static const u8 code[8] = { 0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00 };
    KEXPECT(!memcmp(f.retcode, code, 8));
    KEXPECT(f.info.si_signo == SIGALRM && f.info.si_code == -6);
    KEXPECT_EQ(f.uc.uc_flags, use_xsave() ? 1UL : 0UL);
    KEXPECT_EQ(f.uc.uc_link, 0UL);
    KEXPECT_EQ(f.uc.uc_stack.ss_flags, SS_DISABLE, "no alternate stack");
    // The saved mask must be the one from before delivery. SIGALRM is signal 14, bit 0x2000, which
    // 0x4321 lacks; had it been blocked before the frame was written, this word would read 0x6321
    // and sigreturn would leave it blocked.
    KEXPECT(f.uc.uc_sigmask[0] == 0x4321 && f.uc.uc_sigmask[1] == 0x2);
    KEXPECT_EQ(f.uc.uc_mcontext.sp, before.sp);
    KEXPECT_EQ(f.uc.uc_mcontext.oldmask, 0x4321UL);
    // From 0x603 the handler gets 0x203: HANDLER_CLEAR_EFLAGS takes out direction (0x400) and
    // leaves interrupt enable and carry. The frame keeps 0x603 for the return.
    KEXPECT_EQ(r.flags & HANDLER_CLEAR_EFLAGS, 0UL, "TF, DF and RF cleared for the handler");
    KEXPECT_EQ(r.flags & X86_EFLAGS_CF, X86_EFLAGS_CF, "the rest kept");
    KEXPECT_EQ(f.uc.uc_mcontext.flags, before.flags, "the frame has them all");
    KEXPECT(sigismember(&current->blocked, SIGALRM), "blocked while the handler runs");
}

// An alternate stack that is too small must give the address 0xffffffff, not a frame running below
// its base. A thread already on that stack continues from its own sp instead of starting again at
// the top, which would overwrite live data.
KTEST(sigframe, alternate_stack_switch_and_overflow)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    constexpr unsigned long ALT = STACK_BASE + 0x8000;
    struct {
        const char *name;
        unsigned long alt_size;
        // For example, ALT + 200 is inside the stack, but only 200 bytes remain below it, too few
        // for an rt frame; ALT + 1000 leaves enough.
        unsigned long sp;           // 0: the normal stack
        size_t frame;
        bool math;
        bool fits;
    } cases[] = {
        { "rt frame fits 512 bytes", 512, 0, sizeof(struct rt_sigframe), false, true },
        { "classic frame overflows 512 bytes", 512, 0, sizeof(struct sigframe), false, false },
        { "FP area overflows 512 bytes", 512, 0, sizeof(struct rt_sigframe), true, false },
        { "FP area fits 8 KiB", 8192, 0, sizeof(struct rt_sigframe), true, true },
        { "already near the bottom", 4096, ALT + 200, sizeof(struct rt_sigframe), false, false },
        { "already on it, room left", 4096, ALT + 1000, sizeof(struct rt_sigframe), false, true },
    };
    for (auto &c : cases) {
        current->sas_ss_sp = ALT;
        current->sas_ss_size = c.alt_size;
        struct pt_regs r = user_regs(c.sp ? c.sp : STACK_TOP - 100);
        struct k_sigaction ka = make_ksig(SIGUSR1, SA_ONSTACK).ka;
        unsigned long fp, frame = 0;
        with_math(c.math, [&] { frame = get_sigframe(&ka, &r, c.frame, &fp); });
        if (c.fits)
            KEXPECT(frame >= ALT && frame + c.frame <= ALT + c.alt_size, "%s: %lx", c.name, frame);
        else
            KEXPECT_EQ(frame, 0xffffffffUL, "%s", c.name);
    }
    // The normal stack when the handler does not ask for the other one.
    current->sas_ss_size = 4096;
    // The stack pointer is STACK_TOP - 100, so the frame has 412 bytes to fit in above STACK_TOP -
    // 512. The alternate stack ends at ALT + 4096, far lower, so the two cannot be confused.
    struct pt_regs r = user_regs();
    struct k_sigaction ka = make_ksig(SIGUSR1, 0).ka;
    unsigned long fp, frame = 0;
    with_math(false, [&] { frame = get_sigframe(&ka, &r, sizeof(struct rt_sigframe), &fp); });
    KEXPECT(frame > STACK_TOP - 512);

    // A frame that cannot be placed is not written: the delivery fails.
    current->sas_ss_size = 512;
    r = user_regs();
    // Without SA_SIGINFO this is the classic frame, which the table above showed not to fit in 512
    // bytes.
    struct ksignal k = make_ksig(SIGUSR1, SA_ONSTACK);
    receiver::fill(ALT, 512);
    int ret = 0;
    with_math(false, [&] { ret = setup_rt_frame(&k, &r); });
    KEXPECT_EQ(ret, -EFAULT);
    KEXPECT_EQ(r.ip, user_regs().ip, "registers untouched");
    // The lowest word of the alternate stack still holds the fill, so nothing was written there
    // before the failure was noticed.
    KEXPECT_EQ(peek<unsigned long>(ALT), FILL);

    // The context tells the handler it runs on the alternate stack.
    current->sas_ss_size = 4096;
    r = user_regs(ALT + 3000);
    // SA_ONSTACK is not given here, so SS_ONSTACK in the frame has to come from where the stack
    // pointer lies, not from the handler's flags.
    k = make_ksig(SIGUSR1, SA_SIGINFO);
    with_math(false, [&] { ret = setup_rt_frame(&k, &r); });
    KASSERT(ret == 0);
    struct rt_sigframe f = peek<struct rt_sigframe>(r.sp);
    KEXPECT_EQ(f.uc.uc_stack.ss_flags, SS_ONSTACK);
    KEXPECT(f.uc.uc_stack.ss_sp == ALT && f.uc.uc_stack.ss_size == 4096);
}

// A restart puts the call number back in ax and moves ip back by 2, the length of the int 0x80
// instruction: 0x08048123 becomes 0x08048121. Otherwise ip stays and the caller sees -EINTR.
KTEST(sigframe, interrupted_calls_restart_or_fail)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    constexpr long NR = 3;  // read
    constexpr unsigned long IP = 0x08048123UL;
    static const struct {
        long ax;
        long orig_ax;
        bool handler;
        bool sa_restart;
        // With a restart block and no handler ax becomes 0, the i386 number of restart_syscall,
        // instead of NR, because the call must resume from its saved state and not with its first
        // arguments.
        long want_ax;
        unsigned long want_ip;
    } cases[] = {
        { -ERESTARTSYS, NR, true, false, -EINTR, IP },
        { -ERESTARTSYS, NR, true, true, NR, IP - 2 },
        { -ERESTARTNOINTR, NR, true, false, NR, IP - 2 },
        { -ERESTARTNOHAND, NR, true, true, -EINTR, IP },
        { -ERESTART_RESTARTBLOCK, NR, true, true, -EINTR, IP },
        { -ERESTARTSYS, NR, false, false, NR, IP - 2 },
        { -ERESTARTNOINTR, NR, false, false, NR, IP - 2 },
        { -ERESTARTNOHAND, NR, false, false, NR, IP - 2 },
        { -ERESTART_RESTARTBLOCK, NR, false, false, 0, IP - 2 },
        { -EINTR, NR, true, true, -EINTR, IP },
        { -EINTR, NR, false, false, -EINTR, IP },
        // Not a system call (an exception frame): nothing restarts.
        { -ERESTARTSYS, -1, true, true, -ERESTARTSYS, IP },
        { -ERESTART_RESTARTBLOCK, -1, false, false, -ERESTART_RESTARTBLOCK, IP },
    };
    for (const auto &c : cases) {
        struct pt_regs r = user_regs();
        r.ax = (unsigned long)c.ax;
        r.orig_ax = (unsigned long)c.orig_ax;
        if (!c.handler) {
            // No signal is queued by the test, so do_signal finds no handler to run and settles
            // the interrupted call directly in the registers.
            do_signal(&r);
            KEXPECT_EQ((long)r.ax, c.want_ax, "no handler, ax %ld", c.ax);
            KEXPECT_EQ(r.ip, c.want_ip, "no handler, ax %ld", c.ax);
            continue;
        }
        struct ksignal k = make_ksig(SIGUSR1, c.sa_restart ? SA_RESTART : 0);
        with_math(false, [&] { handle_signal(&k, &r); });
        // The handler runs first; what it returns to is in the frame.
        struct sigframe f = peek<struct sigframe>(r.sp);
        KEXPECT_EQ(r.ip, HANDLER);
        // sc.ax and sc.ip are what sigreturn will load, so the choice between restart and -EINTR
        // must be made before the frame is written.
        KEXPECT_EQ((long)f.sc.ax, c.want_ax, "ax %ld restart %d", c.ax, c.sa_restart);
        KEXPECT_EQ(f.sc.ip, c.want_ip, "ax %ld restart %d", c.ax, c.sa_restart);
    }
    // No handler: the mask a sigsuspend-like call replaced comes back.
    struct pt_regs r = user_regs();
    current->saved_sigmask.sig[0] = 0x10;    // SIGTRAP
    current->saved_sigmask.sig[1] = 0;
    current_thread_info()->status |= TS_RESTORE_SIGMASK;
    do_signal(&r);
    KEXPECT_EQ(current->blocked.sig[0], 0x10UL);
    KEXPECT_EQ(current_thread_info()->status & TS_RESTORE_SIGMASK, 0u);
}

KTEST(sigframe, forced_trap_flag_is_not_saved)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    const bool variants[] = { false, true };
    // A trap flag the program set itself belongs in its saved flags. One marked by TIF_FORCED_TF
    // was set from outside, and saving it would make the program single-step after sigreturn.
    for (bool forced : variants) {
        struct pt_regs r = user_regs();
        r.flags |= X86_EFLAGS_TF;
        if (forced)
            set_thread_flag(TIF_FORCED_TF);
        struct ksignal k = make_ksig(SIGUSR1, 0);
        with_math(false, [&] { handle_signal(&k, &r); });
        struct sigframe f = peek<struct sigframe>(r.sp);
        KEXPECT_EQ(f.sc.flags & X86_EFLAGS_TF, forced ? 0UL : X86_EFLAGS_TF, "forced %d", forced);
        KEXPECT(!test_thread_flag(TIF_FORCED_TF));
        KEXPECT_EQ(r.flags & X86_EFLAGS_TF, 0UL, "the handler starts without it");
    }
}

// Whatever the frame holds, cs and ss must come back with privilege level 3 and the flags may
// change only within FIX_EFLAGS. Kernel cs 0x60 becomes 0x63, ss 0x68 becomes 0x6b, and a null
// selector becomes 3.
KTEST(sigframe, forged_context_never_raises_privilege)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    struct {
        const char *name;
        unsigned long flags;
        unsigned short cs, ss, ds, gs;
        unsigned long want_cs, want_ss, want_gs;
    } cases[] = {
        { "kernel selectors", 0xffffffffUL, 0x60, 0x68, 0x68, 0, 0x63, 0x6b, 0 },
        { "user selectors", 0, __USER_CS, __USER_DS, __USER_DS, __USER_DS, __USER_CS, __USER_DS, __USER_DS },
        { "null cs and ss", EFLAGS_IOPL | X86_EFLAGS_VM, 0, 0, 0, 0, 3, 3, 0 },
        // Beyond the descriptor table: gs cannot be loaded and becomes 0.
        { "unloadable gs", EFLAGS_NT | X86_EFLAGS_IF, __USER_CS, __USER_DS, __USER_DS, 0xfff3, __USER_CS, __USER_DS, 0 },
    };
    for (auto &c : cases) {
        struct sigcontext sc = {};
        sc.flags = c.flags;
        sc.cs = c.cs;
        sc.ss = c.ss;
        sc.ds = sc.es = sc.fs = c.ds;
        sc.gs = c.gs;
        sc.ax = 0xabc;
        sc.ip = 0x1000;
        sc.sp = 0x2000;
        unsigned long at = STACK_BASE + 0x100;
        KASSERT(!copy_to_user(user_ptr<void>(at), &sc, sizeof(sc)));
        struct pt_regs r = user_regs();
        r.flags = X86_EFLAGS_IF | 0x2;
        // A real call number, so that the -1 expected below must come from restore_sigcontext.
        r.orig_ax = 5;
        unsigned long ax = 0;
        KEXPECT_EQ(restore_sigcontext(&r, user_ptr<const struct sigcontext>(at), &ax), 0, "%s", c.name);
        unsigned long gs;
        // gs is read from the processor because restore_sigcontext loads it at once, while ds is
        // only stored in the register set until the return to user mode.
        asm volatile("movl %%gs, %0" : "=r"(gs));
        KEXPECT_EQ(r.cs, c.want_cs, "%s", c.name);
        KEXPECT_EQ(r.ss, c.want_ss, "%s", c.name);
        KEXPECT_EQ(gs & 0xffff, c.want_gs, "%s", c.name);
        KEXPECT_EQ(r.ds, (unsigned long)c.ds, "%s: loaded, or nulled, at the return", c.name);
        // For flags of 0xffffffff the result is 0x202 | 0x50dd5 = 0x50fd7; I/O privilege,
        // virtual-8086 mode and nested task stay off.
        KEXPECT_EQ(r.flags, (X86_EFLAGS_IF | 0x2UL) | (c.flags & FIX_EFLAGS), "%s", c.name);
        KEXPECT_EQ(r.flags & (EFLAGS_IOPL | X86_EFLAGS_VM | EFLAGS_NT), 0UL, "%s", c.name);
        KEXPECT(r.ip == 0x1000 && r.sp == 0x2000 && ax == 0xabc, "%s", c.name);
        KEXPECT_EQ((long)r.orig_ax, -1L, "%s: no restart after sigreturn", c.name);
        // The restart block is disarmed too, so a later restart_syscall cannot resume a call that
        // was interrupted before the signal.
        KEXPECT(current_thread_info()->restart_block.fn == do_no_restart_syscall);
        // Each case starts from a null gs, so a selector left by the one before cannot satisfy the
        // next check.
        asm volatile("movl %0, %%gs" : : "r"(0));
    }
}

KTEST(sigframe, sigreturn_refuses_frames_at_the_limit)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    struct {
        const char *name;
        long (*call)(struct pt_regs *);
        // At 0xc0000000 - 100 a frame starts below the limit but is longer than the room left, so
        // checking only its first address would let it through.
        unsigned long sp;
    } cases[] = {
        { "sigreturn below the limit", sigframe_detail::do_sigreturn, 0xc0000000UL - 8 },
        { "sigreturn across it", sigframe_detail::do_sigreturn, 0xc0000000UL - 100 },
        { "rt_sigreturn across it", sigframe_detail::do_rt_sigreturn, 0xc0000000UL - 100 },
        { "sigreturn in kernel space", sigframe_detail::do_sigreturn, 0xc0100000UL },
        { "sigreturn unmapped", sigframe_detail::do_sigreturn, 0x20000000UL },
        { "rt_sigreturn unmapped", sigframe_detail::do_rt_sigreturn, 0x20000000UL },
    };
    // The bad-frame line would name this thread at emergency level.
    int shown = show_unhandled_signals;
    show_unhandled_signals = 0;
    for (auto &c : cases) {
        struct pt_regs r = user_regs(c.sp);
        struct pt_regs before = r;
        // A refused frame yields 0 and leaves the register set as it was; nothing is half
        // restored.
        KEXPECT_EQ(c.call(&r), 0L, "%s", c.name);
        KEXPECT(!memcmp(&r, &before, sizeof(r)), "%s: registers untouched", c.name);
        KEXPECT(!test_thread_flag(TIF_NOTIFY_RESUME), "%s", c.name);
    }
    show_unhandled_signals = shown;
}

KTEST(sigframe, rt_round_trip_restores_registers_mask_and_fpu)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    // Without FXSR no separate image follows the legacy header, and the offsets used below would
    // not apply.
    if (!use_fxsr())
        return;
    current->blocked.sig[0] = 0x60;
    current->blocked.sig[1] = 0;
    struct pt_regs r = user_regs();
    r.orig_ax = 3;
    r.ax = 0x1234;
    struct pt_regs before = r;
    struct ksignal k = make_ksig(SIGUSR1, SA_SIGINFO);
    int ret = -1;
    with_math(true, [&] { ret = setup_rt_frame(&k, &r); });
    KASSERT(ret == 0);
    unsigned long frame = r.sp;
    struct rt_sigframe f = peek<struct rt_sigframe>(frame);
    unsigned long fp = f.uc.uc_mcontext.fpstate;
    KASSERT(fp, "an FP area");
    unsigned long image = fp + sizeof(struct _fpstate);
    // Only an XSAVE image is described; an FXSAVE one reads as such.
    struct _fpx_sw_bytes sw = peek<struct _fpx_sw_bytes>(image + 464);
    KEXPECT_EQ(sw.magic1, use_xsave() ? FP_XSTATE_MAGIC1 : 0u);
    KEXPECT_EQ(sw.extended_size, use_xsave() ? xstate_size + 4 + 112 : 0u);
    KEXPECT_EQ(peek<u16>(fp + __builtin_offsetof(struct _fpstate, magic)), 0);
    if (use_xsave()) {
        KEXPECT_EQ(peek<u32>(image + xstate_size), FP_XSTATE_MAGIC2);
        // XRSTOR loads the initial state for a component whose bit is clear and ignores its bytes,
        // so both bits must be set or a handler's edits to the x87 and SSE state would be lost.
        KEXPECT_EQ(peek<u32>(image + 512) & 3, 3u, "x87 and SSE marked present");
    }

    // The handler edits the legacy control word, the MXCSR (with reserved
    // bits) and its mask, then returns.
    (void)put_user(0x27fUL, user_ptr<unsigned long>(fp));
    (void)put_user(0xffffffffU, user_ptr<u32>(image + 24));
    (void)put_user(0x8UL, user_ptr<unsigned long>(frame + __builtin_offsetof(struct rt_sigframe, uc.uc_sigmask)));
    struct pt_regs back = r;
    // The handler's ret pops the 4-byte return address, so at the call the stack pointer is 4
    // above the frame.
    back.sp = frame + 4;
    // The return value is the saved ax, because the system call path stores it there; that is why
    // back.ax is not among the registers compared.
    KEXPECT_EQ(sigframe_detail::do_rt_sigreturn(&back), 0x1234L);
    KEXPECT(back.bx == before.bx && back.cx == before.cx && back.dx == before.dx &&
            back.si == before.si && back.di == before.di && back.bp == before.bp &&
            back.ip == before.ip && back.sp == before.sp && back.flags == before.flags);
    KEXPECT_EQ((long)back.orig_ax, -1L);
    // The mask comes from the edited frame (0x8), not from the one in force at delivery (0x60).
    KEXPECT_EQ(current->blocked.sig[0], 0x8UL);
    KEXPECT(test_thread_flag(TIF_NOTIFY_RESUME), "the return goes through IRET");
    KASSERT(tsk_used_math(current));
    // Writes any live FPU registers back to the task's memory image, which the next lines read.
    unlazy_fpu(current);
    struct i387_fxsave_struct *fx = &current->thread.fpu.state->fxsave;
    // The control word exists in both the header and the image. Only the header's copy was changed
    // to 0x27f, so finding it here shows which one is used.
    KEXPECT_EQ(fx->cwd, 0x27f, "the legacy header wins");
    // Loading an MXCSR with reserved bits set raises a general protection fault, so they must be
    // masked before the image reaches the processor.
    KEXPECT_EQ(fx->mxcsr & ~mxcsr_feature_mask, 0u, "reserved MXCSR bits dropped");
    if (use_xsave())
        KEXPECT_EQ(current->thread.fpu.state->xsave.xsave_hdr.xstate_bv & ~pcntxt_mask, 0ULL);
}

// A bad descriptor is not an error: the x87 and SSE part is still restored and the extended
// components are left out, so xstate_bv comes down to XSTATE_FPSSE.
KTEST(sigframe, malformed_xstate_descriptor_restores_fx_only)
{
    receiver rx;
    KASSERT(rx.ok(), "no user stack");
    if (!use_xsave())
        return;
    struct {
        const char *name;
        u32 size_delta;     // added to the descriptor's xstate_size
        bool break_magic2;
        u64 want_bv;        // 0: the descriptor's mask
    } cases[] = {
        { "intact", 0, false, 0 },
        { "575 bytes", 0, false, XSTATE_FPSSE },
        { "bigger than the kernel's", 64, false, XSTATE_FPSSE },
        { "magic2 missing", 0, true, XSTATE_FPSSE },
    };
    for (auto &c : cases) {
        struct pt_regs r = user_regs();
        struct ksignal k = make_ksig(SIGUSR1, SA_SIGINFO);
        int ret = -1;
        with_math(true, [&] { ret = setup_rt_frame(&k, &r); });
        KASSERT(ret == 0);
        struct rt_sigframe f = peek<struct rt_sigframe>(r.sp);
        unsigned long image = f.uc.uc_mcontext.fpstate + sizeof(struct _fpstate);
        user_ptr<u32> size(image + 464 + __builtin_offsetof(struct _fpx_sw_bytes, xstate_size));
        // The undersized case is recognised by having neither of the other changes. 575 is one
        // byte less than the smallest XSAVE image, 512 bytes of legacy area plus a 64-byte header.
        if (c.want_bv && !c.size_delta && !c.break_magic2)
            (void)put_user(575u, size);
        else if (c.size_delta)
            (void)put_user(xstate_size + c.size_delta, size);
        if (c.break_magic2)
            (void)put_user(0u, user_ptr<u32>(image + xstate_size));
        // All components claimed present in the image.
        (void)put_user(0xffffffffu, user_ptr<u32>(image + 512));
        struct pt_regs back = r;
        back.sp = r.sp + 4;
        sigframe_detail::do_rt_sigreturn(&back);
        // The image as it was taken in (and loaded, in eager mode): saving
        // it again would report what the processor thinks is in use.
        u64 bv = current->thread.fpu.state->xsave.xsave_hdr.xstate_bv;
        // The image claims all 32 low components, so the result shows the mask applied: what the
        // kernel supports for the intact descriptor, x87 and SSE for the others.
        u64 want = c.want_bv ? c.want_bv : pcntxt_mask;
        KEXPECT_EQ(bv, want, "%s", c.name);
        KEXPECT(!test_thread_flag(TIF_SIGPENDING) || !sigismember(&current->pending.signal, SIGSEGV),
                "%s: the image was accepted", c.name);
    }
}

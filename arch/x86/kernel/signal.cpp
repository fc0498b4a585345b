// Signal delivery on the user stack: the frames a handler runs on, the
// restart of interrupted system calls, and the return through sigreturn.
#include <tovra/personality.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/mm.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <uapi/tovra/unistd.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/segment.h>
#include <x86/thread_info.h>
#include <x86/process.h>
#include <x86/traps.h>
#include <x86/vdso.h>
#include <x86/extable.h>
#include <x86/fpu-internal.h>
#include "signal_internal.h"

namespace {

// popl %eax; movl $__NR_sigreturn, %eax; int $0x80
constexpr u8 sigreturn_code[8] = { 0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80 };
// movl $__NR_rt_sigreturn, %eax; int $0x80
constexpr u8 rt_sigreturn_code[8] = { 0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00 };
static_assert(__NR_sigreturn == 0x77 && __NR_rt_sigreturn == 0xad);

unsigned long live_gs(void)
{
    unsigned long gs;
    asm volatile("movl %%gs, %0" : "=r"(gs));
    return gs & 0xffff;
}

// A selector the processor refuses becomes the null selector.
void load_user_gs(unsigned long sel)
{
    asm volatile("1: movl %0, %%gs\n"
                 "2:\n"
                 ".section .fixup,\"ax\"\n"
                 "3: xorl %0, %0\n"
                 "   jmp 1b\n"
                 ".previous\n"
                 _ASM_EXTABLE(1b, 3b)
                 : "+r"(sel));
}

unsigned long vdso_base(void)
{
    struct mm_struct *mm = current->mm;
    return mm ? (unsigned long)mm->context.vdso : 0;
}

void fill_sigcontext(struct sigcontext *sc, unsigned long fpstate, const struct pt_regs *regs,
                     unsigned long mask)
{
    struct task_struct *t = current;
    *sc = {};
    sc->gs = (unsigned short)live_gs();
    sc->fs = (unsigned short)regs->fs;
    sc->es = (unsigned short)regs->es;
    sc->ds = (unsigned short)regs->ds;
    sc->di = regs->di;
    sc->si = regs->si;
    sc->bp = regs->bp;
    sc->sp = regs->sp;
    sc->bx = regs->bx;
    sc->dx = regs->dx;
    sc->cx = regs->cx;
    sc->ax = regs->ax;
    sc->trapno = t->thread.trap_nr;
    sc->err = t->thread.error_code;
    sc->ip = regs->ip;
    sc->cs = (unsigned short)regs->cs;
    sc->flags = regs->flags;
    sc->sp_at_signal = regs->sp;
    sc->ss = (unsigned short)regs->ss;
    sc->fpstate = fpstate;
    sc->oldmask = mask;
    sc->cr2 = t->thread.cr2;
}

// What the handler starts with.
void enter_handler(struct pt_regs *regs, unsigned long frame, const struct k_sigaction *ka, int sig,
                   unsigned long dx, unsigned long cx)
{
    regs->sp = frame;
    regs->ip = ka->sa.sa_handler.addr();
    regs->ax = (unsigned long)sig;
    regs->dx = dx;
    regs->cx = cx;
    regs->ds = __USER_DS;
    regs->es = __USER_DS;
    regs->ss = __USER_DS;
    regs->cs = __USER_CS;
}

// The mask sigreturn gives back: the one a sigsuspend-like call replaced.
sigset_t *sigmask_to_save(void)
{
    if (current_thread_info()->status & TS_RESTORE_SIGMASK)
        return &current->saved_sigmask;
    return &current->blocked;
}

} // namespace

extern "C" {

static int __setup_frame(int sig, struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
    unsigned long fpstate;
    unsigned long frame = get_sigframe(&ksig->ka, regs, sizeof(struct sigframe), &fpstate);
    if (!__access_ok(frame, sizeof(struct sigframe)))
        return -EFAULT;

    struct sigframe k;
    k.sig = sig;
    fill_sigcontext(&k.sc, fpstate, regs, set->sig[0]);
    k.extramask = set->sig[1];
    unsigned long vdso = vdso_base();
    if (vdso)
        k.pretcode = vdso_sym(vdso, VDSO32_sigreturn);
    else
        k.pretcode = frame + __builtin_offsetof(struct sigframe, retcode);
    if (ksig->ka.sa.sa_flags & SA_RESTORER)
        k.pretcode = ksig->ka.sa.sa_restorer.addr();
    __builtin_memcpy(k.retcode, sigreturn_code, sizeof(k.retcode));

    // The old FPU save space in the middle stays untouched.
    constexpr size_t head = __builtin_offsetof(struct sigframe, fpstate_unused);
    constexpr size_t tail = __builtin_offsetof(struct sigframe, extramask);
    if (copy_to_user(user_ptr<void>(frame), &k, head) ||
        copy_to_user(user_ptr<void>(frame + tail), (const u8 *)&k + tail, sizeof(k) - tail))
        return -EFAULT;

    enter_handler(regs, frame, &ksig->ka, sig, 0, 0);
    return 0;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int __setup_rt_frame(int sig, struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
    unsigned long fpstate;
    unsigned long frame = get_sigframe(&ksig->ka, regs, sizeof(struct rt_sigframe), &fpstate);
    if (!__access_ok(frame, sizeof(struct rt_sigframe)))
        return -EFAULT;
    unsigned long info = frame + __builtin_offsetof(struct rt_sigframe, info);
    unsigned long uc = frame + __builtin_offsetof(struct rt_sigframe, uc);

    struct rt_sigframe k = {};
    k.sig = sig;
    k.pinfo = info;
    k.puc = uc;
    k.uc.uc_flags = use_xsave() ? UC_FP_XSTATE : 0;
    k.uc.uc_link = 0;
    fill_sigcontext(&k.uc.uc_mcontext, fpstate, regs, set->sig[0]);
    k.uc.uc_sigmask[0] = set->sig[0];
    k.uc.uc_sigmask[1] = set->sig[1];
    unsigned long vdso = vdso_base();
    if (vdso)
        k.pretcode = vdso_sym(vdso, VDSO32_rt_sigreturn);
    else
        k.pretcode = frame + __builtin_offsetof(struct rt_sigframe, retcode);
    if (ksig->ka.sa.sa_flags & SA_RESTORER)
        k.pretcode = ksig->ka.sa.sa_restorer.addr();
    __builtin_memcpy(k.retcode, rt_sigreturn_code, sizeof(k.retcode));

    // The record and the alternate-stack settings are the generic code's.
    constexpr size_t head = __builtin_offsetof(struct rt_sigframe, info);
    if (copy_to_user(user_ptr<void>(frame), &k, head) ||
        copy_to_user(user_ptr<void>(uc), &k.uc, sizeof(k) - (uc - frame)) ||
        copy_siginfo_to_user(user_ptr<siginfo_t>(info), &ksig->info) ||
        __save_altstack(user_ptr<stack_t>(uc + __builtin_offsetof(struct ucontext, uc_stack)),
                        regs->sp))
        return -EFAULT;

    enter_handler(regs, frame, &ksig->ka, sig, info, uc);
    return 0;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// The area below sp: the FPU area (when the task has FPU state), then the
// frame, aligned so that the handler sees the stack as after a call. On the
// alternate stack the whole of it must fit there.
unsigned long get_sigframe(struct k_sigaction *ka, struct pt_regs *regs, size_t frame_size,
                           unsigned long *fpstate)
{
    struct task_struct *t = current;
    unsigned long sp = regs->sp;
    bool on_alt = on_sig_stack(sp);
    *fpstate = 0;

    if (!on_alt) {
        if ((ka->sa.sa_flags & SA_ONSTACK) && sas_ss_flags(sp) == 0) {
            sp = t->sas_ss_sp + t->sas_ss_size;
            // A frame switched onto the alternate stack must fit it too.
            on_alt = true;
        } else if ((regs->ss & 0xffff) != __USER_DS && !(ka->sa.sa_flags & SA_RESTORER) &&
                   ka->sa.sa_restorer) {
            // The old convention of switching stacks through sa_restorer.
            sp = ka->sa.sa_restorer.addr();
        }
    }

    unsigned long buf_fx = 0;
    unsigned long math_size = 0;
    if (tsk_used_math(t)) {
        math_size = use_xsave() ? xstate_size + FP_XSTATE_MAGIC2_SIZE : xstate_size;
        buf_fx = sp = (sp - math_size) & ~63UL;
        if (use_fxsr()) {
            sp -= sizeof(struct _fpstate);
            math_size += sizeof(struct _fpstate);
        }
        *fpstate = sp;
    }

    sp -= frame_size;
    sp = ((sp + 4) & ~15UL) - 4;

    if (on_alt && !on_sig_stack(sp))
        return 0xffffffffUL;
    if (*fpstate && save_xstate_sig(user_ptr<void>(*fpstate), user_ptr<void>(buf_fx), (int)math_size))
        return 0xffffffffUL;
    return sp;
}

int setup_sigcontext(user_ptr<struct sigcontext> sc, unsigned long fpstate, struct pt_regs *regs,
                     unsigned long mask)
{
    struct sigcontext k;
    fill_sigcontext(&k, fpstate, regs, mask);
    return copy_to_user(sc, &k, sizeof(k)) ? -EFAULT : 0;
}

// Everything comes from user memory: selectors keep user privilege, and
// only the flags a program may change are taken.
int restore_sigcontext(struct pt_regs *regs, user_ptr<const struct sigcontext> sc, unsigned long *pax)
{
    current_thread_info()->restart_block.fn = do_no_restart_syscall;

    struct sigcontext k;
    if (copy_from_user(&k, sc, sizeof(k)))
        return -EFAULT;
    load_user_gs(k.gs);
    regs->fs = k.fs;
    regs->es = k.es;
    regs->ds = k.ds;
    regs->di = k.di;
    regs->si = k.si;
    regs->bp = k.bp;
    regs->sp = k.sp;
    regs->bx = k.bx;
    regs->dx = k.dx;
    regs->cx = k.cx;
    regs->ip = k.ip;
    regs->cs = k.cs | 3;
    regs->ss = k.ss | 3;
    regs->flags = (regs->flags & ~FIX_EFLAGS) | (k.flags & FIX_EFLAGS);
    regs->orig_ax = (unsigned long)-1L;
    *pax = k.ax;

    // Only a frame with an extended image has the header: an FXSR
    // processor always writes one.
    unsigned long buf = k.fpstate;
    unsigned long buf_fx = buf;
    int size = (int)(use_xsave() ? xstate_size + FP_XSTATE_MAGIC2_SIZE : xstate_size);
    if (buf && use_fxsr()) {
        buf_fx = buf + sizeof(struct _fpstate);
        size += (int)sizeof(struct _fpstate);
    }
    return __restore_xstate_sig(user_ptr<void>(buf), user_ptr<void>(buf_fx), size) ? -EFAULT : 0;
}

int setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
    const sigset_t *set = sigmask_to_save();
    // The task's execution domain may number signals its own way.
    int sig = ksig->sig;
    const struct exec_domain *ed = current_thread_info()->exec_domain;
    if (ed && ed->signal_invmap && sig < 32)
        sig = (int)ed->signal_invmap[sig];
    if (ksig->ka.sa.sa_flags & SA_SIGINFO)
        return __setup_rt_frame(sig, ksig, set, regs);
    return __setup_frame(sig, ksig, set, regs);
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
    // An interrupted system call: restart it after the handler or fail it.
    if ((long)regs->orig_ax >= 0) {
        switch ((long)regs->ax) {
        case -ERESTART_RESTARTBLOCK:
        case -ERESTARTNOHAND:
            regs->ax = (unsigned long)-EINTR;
            break;
        case -ERESTARTSYS:
            if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
                regs->ax = (unsigned long)-EINTR;
                break;
            }
            [[fallthrough]];
        case -ERESTARTNOINTR:
            regs->ax = regs->orig_ax;
            regs->ip -= 2;
            break;
        }
    }

    // A trap flag set for stepping is not the program's: the frame gets
    // the program's own flags.
    if ((regs->flags & X86_EFLAGS_TF) && test_and_clear_ti_thread_flag(current_thread_info(), TIF_FORCED_TF))
        regs->flags &= ~X86_EFLAGS_TF;

    int stepping = test_thread_flag(TIF_SINGLESTEP);
    int failed = setup_rt_frame(ksig, regs) < 0;
    if (!failed)
        regs->flags &= ~HANDLER_CLEAR_EFLAGS;
    signal_setup_done(failed, ksig, stepping);
}

void do_signal(struct pt_regs *regs)
{
    struct ksignal ksig;
    ksig.sig = get_signal_to_deliver(&ksig.info, &ksig.ka, regs, nullptr);
    if (ksig.sig > 0) {
        handle_signal(&ksig, regs);
        return;
    }

    // No handler: the interrupted call runs again.
    if ((long)regs->orig_ax >= 0) {
        switch ((long)regs->ax) {
        case -ERESTARTNOHAND:
        case -ERESTARTSYS:
        case -ERESTARTNOINTR:
            regs->ax = regs->orig_ax;
            regs->ip -= 2;
            break;
        case -ERESTART_RESTARTBLOCK:
            regs->ax = __NR_restart_syscall;
            regs->ip -= 2;
            break;
        }
    }

    if (current_thread_info()->status & TS_RESTORE_SIGMASK) {
        current_thread_info()->status &= ~TS_RESTORE_SIGMASK;
        set_current_blocked(&current->saved_sigmask);
    }
}

void signal_fault(struct pt_regs *regs, unsigned long frame, const char *where)
{
    struct task_struct *me = current;
    if (show_unhandled_signals && printk_ratelimit()) {
        printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx",
               task_pid_nr(me) < 2 ? KERN_EMERG : KERN_INFO, me->comm, task_pid_nr(me), where,
               (void *)frame, regs->ip, regs->sp, regs->orig_ax);
        print_vma_addr(" in ", regs->ip);
        pr_cont("\n");
    }
    force_sig(SIGSEGV, me);
}

long sys_sigreturn(void)
{
    return sigframe_detail::do_sigreturn(task_pt_regs(current));
}

long sys_rt_sigreturn(void)
{
    return sigframe_detail::do_rt_sigreturn(task_pt_regs(current));
}

} // extern "C"

namespace sigframe_detail {

// The handler's return popped pretcode and the restorer popped sig.
long do_sigreturn(struct pt_regs *regs)
{
    unsigned long frame = regs->sp - 8;
    sigset_t set;
    unsigned long ax;
    if (!__access_ok(frame, sizeof(struct sigframe)) ||
        __get_user(set.sig[0], user_ptr<const unsigned long>(frame + __builtin_offsetof(struct sigframe, sc.oldmask))) ||
        __get_user(set.sig[1], user_ptr<const unsigned long>(frame + __builtin_offsetof(struct sigframe, extramask))))
        goto badframe;
    set_current_blocked(&set);
    if (restore_sigcontext(regs, user_ptr<const struct sigcontext>(frame + __builtin_offsetof(struct sigframe, sc)), &ax))
        goto badframe;
    // Every register changed: the return must not take the SYSEXIT path.
    set_thread_flag(TIF_NOTIFY_RESUME);
    return (long)ax;

badframe:
    signal_fault(regs, frame, "sigreturn");
    return 0;
}

// The handler's return popped pretcode.
long do_rt_sigreturn(struct pt_regs *regs)
{
    unsigned long frame = regs->sp - 4;
    unsigned long uc = frame + __builtin_offsetof(struct rt_sigframe, uc);
    sigset_t set;
    unsigned long ax;
    if (!__access_ok(frame, sizeof(struct rt_sigframe)) ||
        copy_from_user(&set, user_ptr<const void>(uc + __builtin_offsetof(struct ucontext, uc_sigmask)), sizeof(set)))
        goto badframe;
    set_current_blocked(&set);
    if (restore_sigcontext(regs, user_ptr<const struct sigcontext>(uc + __builtin_offsetof(struct ucontext, uc_mcontext)), &ax) ||
        restore_altstack(user_ptr<const stack_t>(uc + __builtin_offsetof(struct ucontext, uc_stack))))
        goto badframe;
    set_thread_flag(TIF_NOTIFY_RESUME);
    return (long)ax;

badframe:
    signal_fault(regs, frame, "rt_sigreturn");
    return 0;
}

} // namespace sigframe_detail

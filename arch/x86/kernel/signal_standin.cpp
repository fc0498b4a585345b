// STANDIN(15): a minimal delivery path for testing the signal core before
// the real frame code exists: one frame layout (registers and mask, no FPU
// state), handlers must give a restorer, and rt_sigreturn undoes the frame.
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <uapi/tovra/unistd.h>
#include <x86/ptrace.h>
#include <x86/process.h>
#include <x86/thread_info.h>

namespace {

struct standin_frame {
    u32 pretcode;           // the restorer; the handler returns there
    int sig;
    u32 pinfo, puc;         // arguments of an SA_SIGINFO handler
    siginfo_t info;
    struct pt_regs regs;
    sigset_t mask;          // restored by rt_sigreturn
};

// Flags user code may change.
constexpr unsigned long USER_FLAGS = 0x40dd5UL;

int setup_standin_frame(struct ksignal *ksig, const sigset_t *mask, struct pt_regs *regs)
{
    unsigned long sp = regs->sp;
    if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && sas_ss_flags(sp) == 0)
        sp = current->sas_ss_sp + current->sas_ss_size;
    sp -= sizeof(struct standin_frame);
    sp = ((sp + 4) & ~15UL) - 4;
    if (!(ksig->ka.sa.sa_flags & SA_RESTORER))
        return -EFAULT;
    struct standin_frame f = {};
    f.pretcode = (u32)ksig->ka.sa.sa_restorer.addr();
    f.sig = ksig->sig;
    f.pinfo = (u32)(sp + __builtin_offsetof(struct standin_frame, info));
    f.puc = (u32)(sp + __builtin_offsetof(struct standin_frame, regs));
    f.info = ksig->info;
    f.info.si_code = (short)f.info.si_code;
    f.regs = *regs;
    f.mask = *mask;
    if (copy_to_user(user_ptr<void>(sp), &f, sizeof(f)))
        return -EFAULT;
    regs->sp = sp;
    regs->ip = ksig->ka.sa.sa_handler.addr();
    regs->ax = (unsigned long)ksig->sig;
    regs->dx = f.pinfo;
    regs->cx = f.puc;
    regs->flags &= ~X86_EFLAGS_TF;
    return 0;
}

} // namespace

extern "C" {

__attribute__((weak)) void do_signal(struct pt_regs *regs)
{
    struct ksignal ksig;
    int signr = get_signal_to_deliver(&ksig.info, &ksig.ka, regs, nullptr);
    bool in_syscall = (long)regs->orig_ax >= 0;
    if (signr > 0) {
        if (in_syscall) {
            switch ((long)regs->ax) {
            case -ERESTART_RESTARTBLOCK:
            case -ERESTARTNOHAND:
                regs->ax = (unsigned long)-EINTR;
                break;
            case -ERESTARTSYS:
                if (!(ksig.ka.sa.sa_flags & SA_RESTART)) {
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
        ksig.sig = signr;
        struct thread_info *ti = current_thread_info();
        const sigset_t *mask = (ti->status & TS_RESTORE_SIGMASK) ? &current->saved_sigmask
                                                                : &current->blocked;
        sigset_t saved = *mask;
        int failed = setup_standin_frame(&ksig, &saved, regs);
        signal_setup_done(failed, &ksig, 0);
        return;
    }
    if (in_syscall) {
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
    struct thread_info *ti = current_thread_info();
    if (ti->status & TS_RESTORE_SIGMASK) {
        ti->status &= ~TS_RESTORE_SIGMASK;
        set_current_blocked(&current->saved_sigmask);
    }
}

__attribute__((weak)) long sys_rt_sigreturn(void)
{
    struct pt_regs *regs = task_pt_regs(current);
    // The handler's return popped the restorer's address.
    unsigned long frame = regs->sp - 4;
    struct standin_frame f;
    if (copy_from_user(&f, user_ptr<const void>(frame), sizeof(f))) {
        force_sig(SIGSEGV, current);
        return 0;
    }
    set_current_blocked(&f.mask);
    regs->bx = f.regs.bx;
    regs->cx = f.regs.cx;
    regs->dx = f.regs.dx;
    regs->si = f.regs.si;
    regs->di = f.regs.di;
    regs->bp = f.regs.bp;
    regs->ax = f.regs.ax;
    regs->ip = f.regs.ip;
    regs->sp = f.regs.sp;
    regs->flags = (regs->flags & ~USER_FLAGS) | (f.regs.flags & USER_FLAGS);
    regs->orig_ax = (unsigned long)-1;
    current_thread_info()->restart_block.fn = do_no_restart_syscall;
    return (long)regs->ax;
}

} // extern "C"

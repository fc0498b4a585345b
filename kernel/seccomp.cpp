// Secure computing: strict mode, and chains of filter programs that judge
// every system call of a thread. A filter is checked and rewritten once, at
// installation; at each call the chain runs newest first over the call's
// data, which its loads fetch from the saved registers on demand.
#include <tovra/seccomp.h>
#include <tovra/atomic.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/filter.h>
#include <tovra/kernel.h>
#include <tovra/ptrace.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/unistd.h>
#include <x86/process.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include <tovra/auditsc.h>

// One program of a chain; immutable once installed. usage counts the
// threads whose seccomp.filter points here and the newer filters whose prev
// does.
struct seccomp_filter {
    atomic_t usage;
    struct seccomp_filter *prev;
    unsigned short len;
    struct sock_filter insns[];
};

// The calls strict mode allows.
extern "C" {
extern const int mode1_syscalls[];
const int mode1_syscalls[] = { __NR_read, __NR_write, __NR_exit, __NR_sigreturn, 0 };
}

namespace {

// The instructions of a whole chain, with MAX_INSNS_PER_PATH_PENALTY more
// for every filter already installed: many tiny filters cost as much as one
// long one.
constexpr unsigned int MAX_INSNS_PER_PATH = (1u << 18) / sizeof(struct sock_filter);
constexpr unsigned int MAX_INSNS_PER_PATH_PENALTY = 4;

// Adapts a program that sk_chk_filter accepted: word loads of the call data
// at aligned offsets inside struct seccomp_data, the data's fixed length,
// arithmetic, scratch memory and jumps. Nothing else of a packet exists here.
int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
    for (unsigned int pc = 0; pc < flen; pc++) {
        struct sock_filter *ftest = &filter[pc];
        switch (ftest->code) {
        case BPF_S_LD_W_ABS:
            ftest->code = BPF_S_ANC_SECCOMP_LD_W;
            if (ftest->k >= sizeof(struct seccomp_data) || ftest->k & 3)
                return -EINVAL;
            continue;
        case BPF_S_LD_W_LEN:
            ftest->code = BPF_S_LD_IMM;
            ftest->k = sizeof(struct seccomp_data);
            continue;
        case BPF_S_LDX_W_LEN:
            ftest->code = BPF_S_LDX_IMM;
            ftest->k = sizeof(struct seccomp_data);
            continue;
        case BPF_S_RET_K:
        case BPF_S_RET_A:
        case BPF_S_ALU_ADD_K:
        case BPF_S_ALU_ADD_X:
        case BPF_S_ALU_SUB_K:
        case BPF_S_ALU_SUB_X:
        case BPF_S_ALU_MUL_K:
        case BPF_S_ALU_MUL_X:
        case BPF_S_ALU_DIV_X:
        case BPF_S_ALU_AND_K:
        case BPF_S_ALU_AND_X:
        case BPF_S_ALU_OR_K:
        case BPF_S_ALU_OR_X:
        case BPF_S_ALU_XOR_K:
        case BPF_S_ALU_XOR_X:
        case BPF_S_ALU_LSH_K:
        case BPF_S_ALU_LSH_X:
        case BPF_S_ALU_RSH_K:
        case BPF_S_ALU_RSH_X:
        case BPF_S_ALU_NEG:
        case BPF_S_LD_IMM:
        case BPF_S_LDX_IMM:
        case BPF_S_MISC_TAX:
        case BPF_S_MISC_TXA:
        case BPF_S_ALU_DIV_K:
        case BPF_S_LD_MEM:
        case BPF_S_LDX_MEM:
        case BPF_S_ST:
        case BPF_S_STX:
        case BPF_S_JMP_JA:
        case BPF_S_JMP_JEQ_K:
        case BPF_S_JMP_JEQ_X:
        case BPF_S_JMP_JGE_K:
        case BPF_S_JMP_JGE_X:
        case BPF_S_JMP_JGT_K:
        case BPF_S_JMP_JGT_X:
        case BPF_S_JMP_JSET_K:
        case BPF_S_JMP_JSET_X:
            continue;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

// Runs the whole chain, newest first, and keeps the result with the lowest
// action; among equal actions the newest filter's.
u32 seccomp_run_filters(void)
{
    struct seccomp_filter *f = READ_ONCE(current->seccomp.filter);
    // Filter mode without a filter cannot happen: kill rather than allow.
    if (WARN_ON(!f))
        return SECCOMP_RET_KILL;
    u32 ret = SECCOMP_RET_ALLOW;
    for (; f; f = f->prev) {
        u32 cur = sk_run_filter(nullptr, f->insns);
        if ((cur & SECCOMP_RET_ACTION) < (ret & SECCOMP_RET_ACTION))
            ret = cur;
    }
    return ret;
}

long seccomp_attach_filter(const struct sock_fprog *fprog)
{
    if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;

    unsigned long total_insns = fprog->len;
    for (struct seccomp_filter *f = current->seccomp.filter; f; f = f->prev)
        total_insns += f->len + MAX_INSNS_PER_PATH_PENALTY;
    if (total_insns > MAX_INSNS_PER_PATH)
        return -ENOMEM;

    // A filter can change what a privileged program it execs does: only a
    // thread that cannot gain privileges, or that holds them, may install one.
    if (!current->no_new_privs &&
        security_capable_noaudit(current_cred(), current_user_ns(), CAP_SYS_ADMIN) != 0)
        return -EACCES;

    unsigned long fp_size = fprog->len * sizeof(struct sock_filter);
    struct seccomp_filter *filter = (struct seccomp_filter *)kzalloc(
        sizeof(struct seccomp_filter) + fp_size, GFP_KERNEL | __GFP_NOWARN);
    if (!filter)
        return -ENOMEM;
    atomic_set(&filter->usage, 1);
    filter->len = fprog->len;

    long ret = -EFAULT;
    if (copy_from_user(filter->insns, fprog->filter, fp_size))
        goto fail;
    ret = sk_chk_filter(filter->insns, filter->len);
    if (ret)
        goto fail;
    ret = seccomp_check_filter(filter->insns, filter->len);
    if (ret)
        goto fail;

    // The thread's reference on its old chain moves to the new filter.
    filter->prev = current->seccomp.filter;
    current->seccomp.filter = filter;
    return 0;
fail:
    kfree(filter);
    return ret;
}

void seccomp_send_sigsys(int syscall, int reason)
{
    siginfo_t info = {};
    info.si_signo = SIGSYS;
    info.si_code = SYS_SECCOMP;
    info.si_call_addr = user_ptr<void>(task_pt_regs(current)->ip);
    info.si_errno = reason;
    info.si_arch = (unsigned int)syscall_get_arch();
    info.si_syscall = syscall;
    force_sig_info(SIGSYS, &info, current);
}

} // namespace

extern "C" {

u32 seccomp_bpf_load(int off)
{
    struct pt_regs *regs = task_pt_regs(current);
    const size_t o = (unsigned int)off;
    constexpr size_t args = offsetof(struct seccomp_data, args);
    if (o == offsetof(struct seccomp_data, nr))
        return (u32)syscall_get_nr(current, regs);
    if (o == offsetof(struct seccomp_data, arch))
        return (u32)syscall_get_arch();
    if (o == offsetof(struct seccomp_data, instruction_pointer))
        return (u32)regs->ip;
    if (o == offsetof(struct seccomp_data, instruction_pointer) + 4)
        return 0;
    if (o >= args && o < sizeof(struct seccomp_data) && o % 4 == 0) {
        if (o % 8)
            return 0;   // the high word of a 32-bit register
        unsigned long arg;
        syscall_get_arguments(current, regs, (unsigned int)((o - args) / 8), 1, &arg);
        return (u32)arg;
    }
    // The checker allows no other offset.
    BUG();
}

int __secure_computing(int this_syscall)
{
    struct pt_regs *regs = task_pt_regs(current);
    int exit_sig = 0;
    u32 ret;

    switch (current->seccomp.mode) {
    case SECCOMP_MODE_STRICT:
        for (const int *p = mode1_syscalls; *p; p++)
            if (*p == this_syscall)
                return 0;
        exit_sig = SIGKILL;
        ret = SECCOMP_RET_KILL;
        break;
    case SECCOMP_MODE_FILTER: {
        ret = seccomp_run_filters();
        int data = (int)(ret & SECCOMP_RET_DATA);
        ret &= SECCOMP_RET_ACTION;
        switch (ret) {
        case SECCOMP_RET_ERRNO:
            syscall_set_return_value(current, regs, -data, 0);
            goto skip;
        case SECCOMP_RET_TRAP:
            // A handler sees the registers as they were at entry.
            syscall_rollback(current, regs);
            seccomp_send_sigsys(this_syscall, data);
            goto skip;
        case SECCOMP_RET_TRACE:
            if (!(current->ptrace & PT_TRACE_SECCOMP)) {
                syscall_set_return_value(current, regs, -ENOSYS, 0);
                goto skip;
            }
            ptrace_event(PTRACE_EVENT_SECCOMP, (unsigned long)data);
            // The tracer may have killed the thread, or cancelled the call.
            if (fatal_signal_pending(current)) {
                exit_sig = SIGSYS;
                break;
            }
            if (syscall_get_nr(current, regs) < 0)
                goto skip;
            return 0;
        case SECCOMP_RET_ALLOW:
            return 0;
        default:
            exit_sig = SIGSYS;
            break;
        }
        break;
    }
    default:
        BUG();
    }

    audit_seccomp((unsigned long)this_syscall, exit_sig, (int)ret);
    do_exit(exit_sig);

skip:
    audit_seccomp((unsigned long)this_syscall, 0, (int)ret);
    return -1;
}

long prctl_get_seccomp(void)
{
    return current->seccomp.mode;
}

long prctl_set_seccomp(unsigned long seccomp_mode, user_ptr<char> filter)
{
    // Strict mode has no way back here; filter mode may only add filters.
    if (current->seccomp.mode && (unsigned long)current->seccomp.mode != seccomp_mode)
        return -EINVAL;

    switch (seccomp_mode) {
    case SECCOMP_MODE_STRICT:
        disable_TSC();
        break;
    case SECCOMP_MODE_FILTER:
        if (long ret = seccomp_attach_user_filter(filter); ret)
            return ret;
        break;
    default:
        return -EINVAL;
    }
    current->seccomp.mode = (int)seccomp_mode;
    set_thread_flag(TIF_SECCOMP);
    return 0;
}

long seccomp_attach_user_filter(user_ptr<char> user_filter)
{
    struct sock_fprog fprog;
    if (copy_from_user(&fprog, user_filter, sizeof(fprog)))
        return -EFAULT;
    return seccomp_attach_filter(&fprog);
}

void get_seccomp_filter(struct task_struct *tsk)
{
    struct seccomp_filter *orig = tsk->seccomp.filter;
    if (orig)
        atomic_inc(&orig->usage);
}

void put_seccomp_filter(struct task_struct *tsk)
{
    struct seccomp_filter *orig = tsk->seccomp.filter;
    // A filter freed drops its reference on the next older one.
    while (orig && atomic_dec_and_test(&orig->usage)) {
        struct seccomp_filter *freeme = orig;
        orig = orig->prev;
        kfree(freeme);
    }
}

} // extern "C"

// The x86 side of performance-event samples: the sampled instruction
// pointer and processor mode, user registers by number, and call chains
// through frame pointers in the kernel and in user space.
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <x86/ptrace.h>
#include <x86/processor-flags.h>

namespace {

struct stack_frame_user {
    unsigned long next_fp;
    unsigned long return_address;
};

} // namespace

extern "C" {

unsigned long perf_instruction_pointer(struct pt_regs *regs)
{
    // FIXME(#74): guests, and the code segment's base outside the flat segments.
    return regs ? regs->ip : 0;
}

unsigned long perf_misc_flags(struct pt_regs *regs)
{
    if (!regs)
        return PERF_RECORD_MISC_KERNEL;
    return user_mode_vm(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;
}

u64 perf_reg_value(struct pt_regs *regs, int idx)
{
    const unsigned long r[] = {
        regs->ax, regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp,
        user_mode_vm(regs) ? regs->sp : (unsigned long)&regs->sp,
        regs->ip, regs->flags, regs->cs, user_mode_vm(regs) ? regs->ss : 0,
        regs->ds, regs->es, regs->fs, regs->gs,
    };
    static_assert(sizeof(r) / sizeof(r[0]) == 16);
    if (WARN_ON_ONCE(idx < 0 || idx >= 16))
        return 0;
    return r[idx];
}

int perf_reg_validate(u64 mask)
{
    if (!mask || (mask & ~0xffffULL))
        return -EINVAL;
    return 0;
}

u64 perf_reg_abi(struct task_struct *) { return PERF_SAMPLE_REGS_ABI_32; }

// Frames of the interrupted kernel code, while they stay on its stack.
void perf_callchain_kernel(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
    perf_callchain_store(entry, regs->ip);
    unsigned long bottom = (unsigned long)current->stack;
    unsigned long top = bottom + THREAD_SIZE;
    unsigned long fp = regs->bp;
    while (entry->nr < PERF_MAX_STACK_DEPTH) {
        if (fp < bottom || fp + 2 * sizeof(long) > top || (fp & 3))
            break;
        auto *frame = (const unsigned long *)fp;
        unsigned long next = frame[0], ret = frame[1];
        if (!ret)
            break;
        perf_callchain_store(entry, ret);
        if (next <= fp)
            break;
        fp = next;
    }
}

// Frames of user code through its frame pointers; a frame that faults ends
// the chain.
void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
    perf_callchain_store(entry, regs->ip);
    if (regs->flags & X86_EFLAGS_VM)
        return;
    unsigned long fp = regs->bp;
    pagefault_disable();
    while (entry->nr < PERF_MAX_STACK_DEPTH) {
        struct stack_frame_user frame;
        if (fp < regs->sp || fp >= TASK_SIZE - sizeof(frame))
            break;
        if (__copy_from_user_inatomic(&frame, user_ptr<const void>(fp), sizeof(frame)))
            break;
        if (!frame.return_address)
            break;
        perf_callchain_store(entry, frame.return_address);
        if (frame.next_fp <= fp)
            break;
        fp = frame.next_fp;
    }
    pagefault_enable();
}

} // extern "C"

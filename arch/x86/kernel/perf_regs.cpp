// The x86 side of performance-event samples: the sampled instruction
// pointer and processor mode, user registers by number, and call chains
// through frame pointers in the kernel and in user space.
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <x86/desc.h>
#include <x86/perf_event.h>
#include <x86/ptrace.h>
#include <x86/processor-flags.h>
#include <x86/segment.h>

namespace {

struct stack_frame_user {
    unsigned long next_fp;
    unsigned long return_address;
};

} // namespace

extern "C" {

static bool in_guest()
{
    return perf_guest_cbs && perf_guest_cbs->is_in_guest();
}

// The linear base of the sampled code's segment: IP alone names no address
// in virtual-8086 mode or in a segment of a program's own.
static unsigned long code_segment_base(struct pt_regs *regs)
{
    if (regs->flags & X86_EFLAGS_VM)
        return 0x10 * regs->cs;
    if (!user_mode(regs) || regs->cs == __USER_CS)
        return 0;
    unsigned int idx = regs->cs >> 3;
    struct desc_struct desc;
    if (regs->cs & 4) {
        struct mm_struct *mm = current->mm;
        if (!mm)
            return 0;
        // Read without the table's mutex: this may be an NMI. The size is
        // published after the table, so a table of that size is there.
        int size = READ_ONCE(mm->context.size);
        struct desc_struct *ldt = READ_ONCE(mm->context.ldt);
        if (!ldt || idx > 8192 || idx >= (unsigned int)size)
            return 0;
        desc = ldt[idx];
    } else {
        if (idx >= GDT_ENTRIES)
            return 0;
        desc = this_cpu_ptr(&gdt_page)->gdt[idx];
    }
    return get_desc_base(&desc);
}

unsigned long perf_instruction_pointer(struct pt_regs *regs)
{
    if (!regs)
        return 0;
    if (in_guest())
        return perf_guest_cbs->get_guest_ip();
    return regs->ip + code_segment_base(regs);
}

unsigned long perf_misc_flags(struct pt_regs *regs)
{
    unsigned long misc;
    if (in_guest())
        return perf_guest_cbs->is_user_mode() ? PERF_RECORD_MISC_GUEST_USER
                                              : PERF_RECORD_MISC_GUEST_KERNEL;
    if (!regs)
        return PERF_RECORD_MISC_KERNEL;
    misc = user_mode_vm(regs) || (regs->flags & PERF_EFLAGS_VM) ? PERF_RECORD_MISC_USER
                                                                 : PERF_RECORD_MISC_KERNEL;
    if (regs->flags & PERF_EFLAGS_EXACT)
        misc |= PERF_RECORD_MISC_EXACT_IP;
    return misc;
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
    if (in_guest())
        return;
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
// the chain. So do a frame below the stack pointer, a zero return address
// and a frame pointer that does not climb: what follows them is not a
// chain of calls, and a loop would only repeat itself to the depth limit.
void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
    if (in_guest())
        return;
    if (regs->flags & (X86_EFLAGS_VM | PERF_EFLAGS_VM))
        return;
    perf_callchain_store(entry, regs->ip);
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

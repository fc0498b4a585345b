// Breakpoint events on the debug registers: the encodings of length and
// type, the check of requested settings, installing an event into a free
// address register of this CPU and taking it out, the debug-trap notifier
// that hands hits to the event layer, and the ptrace view of the debug
// registers made of breakpoint events.
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/rcupdate.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/uaccess.h>
#include <x86/debugreg.h>
#include <x86/kdebug.h>
#include <x86/ptrace.h>
#include <x86/processor.h>
#include <x86/user_regs.h>

namespace {

// This CPU's debug registers as the event layer installed them.
struct hbp_cpu {
    struct perf_event *bp_per_reg[HBP_NUM];     // interrupts off to change; RCU to read
    // Last address loaded for each slot. Removing an event leaves its value here, which does no
    // harm because cpu_dr7 then no longer enables that slot.
    unsigned long cpu_debugreg[HBP_NUM];
    // The value DR7 should hold. Install and uninstall edit this copy and then write it out whole,
    // so the bits of the other slots survive.
    unsigned long cpu_dr7;
};
DEFINE_PER_CPU(struct hbp_cpu, hbp_state);

// Builds one slot's share of DR7: a four-bit type and length field in the upper half and an enable
// bit in the lower. Slot 1 watching writes to four bytes has field 0xd, which gives 0xd00000 | 0x8
// = 0xd00008.
unsigned long __encode_dr7(int drnum, unsigned int len, unsigned int type)
{
    // The mask drops the marker bits 0x40 and 0x80 that the length and type codes carry, leaving
    // the length in bits 2-3 and the type in bits 0-1.
    unsigned long bp_info = (len | type) & 0xf;
    bp_info <<= (DR_CONTROL_SHIFT + drnum * DR_CONTROL_SIZE);
    bp_info |= (DR_GLOBAL_ENABLE << (drnum * DR_ENABLE_SIZE));
    return bp_info;
}

void set_dr_addr(int slot, unsigned long addr)
{
    // The debug register number is part of the machine instruction, so each slot needs its own
    // constant. A slot outside 0 to 3 writes nothing.
    switch (slot) {
    case 0: set_debugreg(addr, 0); break;
    case 1: set_debugreg(addr, 1); break;
    case 2: set_debugreg(addr, 2); break;
    case 3: set_debugreg(addr, 3); break;
    }
}

int arch_build_bp_info(struct perf_event *bp)
{
    struct arch_hw_breakpoint *info = counter_arch_bp(bp);
    info->address = (unsigned long)bp->attr.bp_addr;
    // A read-only watch ends in the default case: the hardware can stop on writes or on reads and
    // writes, but not on reads alone.
    switch (bp->attr.bp_type) {
    case HW_BREAKPOINT_W:
        info->type = X86_BREAKPOINT_WRITE;
        break;
    case HW_BREAKPOINT_W | HW_BREAKPOINT_R:
        info->type = X86_BREAKPOINT_RW;
        break;
    case HW_BREAKPOINT_X:
        info->type = X86_BREAKPOINT_EXECUTE;
        // One length for instructions: the word.
        if (bp->attr.bp_len != sizeof(long))
            return -EINVAL;
        info->len = X86_BREAKPOINT_LEN_X;
        return 0;
    default:
        return -EINVAL;
    }
    switch (bp->attr.bp_len) {
    case HW_BREAKPOINT_LEN_1: info->len = X86_BREAKPOINT_LEN_1; break;
    case HW_BREAKPOINT_LEN_2: info->len = X86_BREAKPOINT_LEN_2; break;
    case HW_BREAKPOINT_LEN_4: info->len = X86_BREAKPOINT_LEN_4; break;
    default: return -EINVAL;
    }
    return 0;
}

} // namespace

extern "C" {

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
    return __encode_dr7(drnum, len, type) | DR_GLOBAL_SLOWDOWN;
}

// Reverses __encode_dr7 for one slot and puts the marker bits back. With 0xd00008 and slot 1 the
// field is 0xd, so len is 0x4c, type is 0x81 and the result is 2. The result holds the local and
// global enable bits; nonzero means enabled.
int decode_dr7(unsigned long dr7, int bpnum, unsigned *len, unsigned *type)
{
    unsigned long bp_info = dr7 >> (DR_CONTROL_SHIFT + bpnum * DR_CONTROL_SIZE);
    *len = (unsigned)(bp_info & 0xc) | 0x40;
    *type = (unsigned)(bp_info & 0x3) | 0x80;
    return (int)((dr7 >> (bpnum * DR_ENABLE_SIZE)) & 0x3);
}

// Interrupts off, on the CPU whose registers change.
int arch_install_hw_breakpoint(struct perf_event *bp)
{
    struct arch_hw_breakpoint *info = counter_arch_bp(bp);
    struct hbp_cpu *s = this_cpu_ptr(&hbp_state);
    int i;
    for (i = 0; i < HBP_NUM; i++) {
        if (!s->bp_per_reg[i]) {
            // The slot is claimed before DR7 enables it, so a hit finds its event in
            // hw_breakpoint_exceptions_notify.
            WRITE_ONCE(s->bp_per_reg[i], bp);
            break;
        }
    }
    if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
        return -EBUSY;
    // The address goes in before DR7 turns the slot on; the other way round, the slot would
    // briefly watch whatever address was left there.
    set_dr_addr(i, info->address);
    s->cpu_debugreg[i] = info->address;
    s->cpu_dr7 |= encode_dr7(i, info->len, info->type);
    set_debugreg(s->cpu_dr7, 7);
    return 0;
}

// Needs the same CPU that installed the event, since only that CPU's slots are searched.
void arch_uninstall_hw_breakpoint(struct perf_event *bp)
{
    struct arch_hw_breakpoint *info = counter_arch_bp(bp);
    struct hbp_cpu *s = this_cpu_ptr(&hbp_state);
    int i;
    for (i = 0; i < HBP_NUM; i++) {
        if (s->bp_per_reg[i] == bp) {
            WRITE_ONCE(s->bp_per_reg[i], nullptr);
            break;
        }
    }
    if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
        return;
    // Uses the inner encoder so that DR_GLOBAL_SLOWDOWN stays set for the other slots. The length
    // and type must still be those used at install, or some of the slot's bits would remain.
    s->cpu_dr7 &= ~__encode_dr7(i, info->len, info->type);
    set_debugreg(s->cpu_dr7, 7);
}

int arch_check_bp_in_kernelspace(struct perf_event *bp)
{
    struct arch_hw_breakpoint *info = counter_arch_bp(bp);
    // Any length without a case below counts as one byte.
    unsigned long len = 1;
    switch (info->len) {
    case X86_BREAKPOINT_LEN_2: len = 2; break;
    case X86_BREAKPOINT_LEN_4: len = 4; break;
    }
    unsigned long va = info->address;
    // The last byte too: a range may not wrap from user into kernel space.
    return va >= TASK_SIZE && va + len - 1 >= TASK_SIZE && va + len - 1 >= va;
}

// The opposite direction to arch_build_bp_info, used for values a debugger wrote. On -EINVAL the
// outputs may be unset or only half set, so callers must check the result first.
int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type)
{
    switch (x86_type) {
    case X86_BREAKPOINT_EXECUTE:
        if (x86_len != X86_BREAKPOINT_LEN_X)
            return -EINVAL;
        *gen_type = HW_BREAKPOINT_X;
        *gen_len = sizeof(long);
        return 0;
    case X86_BREAKPOINT_WRITE:
        *gen_type = HW_BREAKPOINT_W;
        break;
    case X86_BREAKPOINT_RW:
        *gen_type = HW_BREAKPOINT_W | HW_BREAKPOINT_R;
        break;
    // Two type bits allow four values and only three are handled. The fourth, I/O access, is
    // refused here, which makes a ptrace write of DR7 that enables it fail.
    default:
        return -EINVAL;
    }
    switch (x86_len) {
    case X86_BREAKPOINT_LEN_1: *gen_len = HW_BREAKPOINT_LEN_1; break;
    case X86_BREAKPOINT_LEN_2: *gen_len = HW_BREAKPOINT_LEN_2; break;
    case X86_BREAKPOINT_LEN_4: *gen_len = HW_BREAKPOINT_LEN_4; break;
    default: return -EINVAL;
    }
    return 0;
}

int arch_validate_hwbkpt_settings(struct perf_event *bp)
{
    if (int ret = arch_build_bp_info(bp))
        return ret;
    struct arch_hw_breakpoint *info = counter_arch_bp(bp);
    // A mask of the address bits that must be zero. Address 0x1002 passes for two bytes (0x1002 &
    // 1 is 0) but fails for four (0x1002 & 3 is 2).
    unsigned long align;
    switch (info->len) {
    case X86_BREAKPOINT_LEN_2: align = 1; break;
    case X86_BREAKPOINT_LEN_4: align = 3; break;
    default: align = 0; break;
    }
    // The processor ignores low address bits: an unaligned range would
    // watch other bytes than asked for.
    if (info->address & align)
        return -EINVAL;
    return 0;
}

void arch_unregister_hw_breakpoint(struct perf_event *bp)
{
    (void)bp;
}

void hw_breakpoint_pmu_read(struct perf_event *bp)
{
    (void)bp;
}

void hw_breakpoint_restore(void)
{
    struct hbp_cpu *s = this_cpu_ptr(&hbp_state);
    for (int i = 0; i < HBP_NUM; i++)
        set_dr_addr(i, s->cpu_debugreg[i]);
    set_debugreg(current->thread.debugreg6, 6);
    // DR7 comes last, so no slot is live until its address is back.
    set_debugreg(s->cpu_dr7, 7);
}

int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data)
{
    (void)unused;
    if (val != DIE_DEBUG)
        return NOTIFY_DONE;
    struct die_args *args = (struct die_args *)data;
    // err carries the address of the caller's DR6 value, so bits cleared through this pointer are
    // also gone for whoever handles the trap next.
    unsigned long *dr6_p = (unsigned long *)args->err;
    unsigned long dr6 = *dr6_p;
    if ((dr6 & DR_STEP) || !(dr6 & DR_TRAP_BITS))
        return NOTIFY_DONE;
    unsigned long dr7;
    get_debugreg(dr7, 7);
    // No breakpoints while handling one.
    set_debugreg(0UL, 7);
    // Starts the task's trap bits from zero. Those set after the loop were put there by
    // ptrace_triggered during this trap, which is what the final test relies on.
    current->thread.debugreg6 &= ~DR_TRAP_BITS;
    struct hbp_cpu *s = this_cpu_ptr(&hbp_state);
    for (int i = 0; i < HBP_NUM; ++i) {
        if (!(dr6 & (DR_TRAP0 << i)))
            continue;
        // The read lock keeps the event from being freed between fetching the pointer and the last
        // use of it below.
        rcu_read_lock();
        struct perf_event *bp = rcu_dereference(s->bp_per_reg[i]);
        *dr6_p &= ~(DR_TRAP0 << i);
        // Taken out meanwhile, or not yet switched in: nobody to tell.
        if (!bp) {
            rcu_read_unlock();
            break;
        }
        perf_bp_event(bp, args->regs);
        // An instruction breakpoint stops before the instruction runs. Without the resume flag,
        // returning would hit the same breakpoint again and never get past it.
        if (bp->hw.info.type == X86_BREAKPOINT_EXECUTE)
            args->regs->flags |= X86_EFLAGS_RF_BIT;
        rcu_read_unlock();
    }
    int ret = NOTIFY_STOP;
    // A ptrace breakpoint becomes the traced task's SIGTRAP in the trap
    // handler; other status bits are its to handle too.
    if ((current->thread.debugreg6 & DR_TRAP_BITS) || (dr6 & ~DR_TRAP_BITS))
        ret = NOTIFY_DONE;
    set_debugreg(dr7, 7);
    return ret;
}

// ---- The ptrace view of the debug registers ----

void ptrace_triggered(struct perf_event *bp, struct perf_sample_data *data, struct pt_regs *regs)
{
    (void)data;
    (void)regs;
    struct thread_struct *thread = &current->thread;
    for (int i = 0; i < HBP_NUM; i++) {
        // The event's index in ptrace_bps is the register number the debugger knows, which need
        // not be the hardware slot it occupies. Index 2 sets DR_TRAP0 << 2.
        if (thread->ptrace_bps[i] == bp) {
            thread->debugreg6 |= (DR_TRAP0 << i);
            break;
        }
    }
}

struct perf_event *ptrace_register_breakpoint(struct task_struct *tsk, int len, int type,
                                              unsigned long addr, bool disabled)
{
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = addr;
    int gen_len, gen_type;
    if (int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type))
        return (struct perf_event *)ERR_PTR(err);
    attr.bp_len = (u64)gen_len;
    attr.bp_type = (u32)gen_type;
    attr.disabled = disabled;
    return register_user_hw_breakpoint(&attr, ptrace_triggered, nullptr, tsk);
}

int ptrace_modify_breakpoint(struct perf_event *bp, int len, int type, int disabled)
{
    // Starts from a copy of the present settings, so the address stays while length, type and
    // enable state change.
    struct perf_event_attr attr = bp->attr;
    int gen_len, gen_type;
    if (int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type))
        return err;
    attr.bp_len = (u64)gen_len;
    attr.bp_type = (u32)gen_type;
    attr.disabled = (u64)disabled;
    return modify_user_hw_breakpoint(bp, &attr);
}

} // extern "C"

namespace {

// The control value the ptrace events stand for now.
unsigned long ptrace_effective_dr7(struct thread_struct *thread)
{
    unsigned long dr7 = 0;
    for (int i = 0; i < HBP_NUM; i++) {
        struct perf_event *bp = thread->ptrace_bps[i];
        // A disabled event adds nothing, so a thread with no enabled event yields plain 0.
        if (bp && !bp->attr.disabled)
            dr7 |= encode_dr7(i, bp->hw.info.len, bp->hw.info.type);
    }
    return dr7;
}

// One pass over the four slots: every event made to match data.
int ptrace_write_dr7(struct task_struct *tsk, unsigned long data)
{
    struct thread_struct *thread = &tsk->thread;
    int rc = 0;
    for (int i = 0; i < HBP_NUM; i++) {
        unsigned len, type;
        int enabled = decode_dr7(data, i, &len, &type);
        struct perf_event *bp = thread->ptrace_bps[i];
        if (!bp) {
            if (!enabled)
                continue;
            // The debugger may enable a slot before giving its address. The event then starts at
            // address 0, and ptrace_set_breakpoint_addr moves it later.
            bp = ptrace_register_breakpoint(tsk, (int)len, (int)type, 0, false);
            if (IS_ERR(bp)) {
                rc = (int)PTR_ERR(bp);
                break;
            }
            thread->ptrace_bps[i] = bp;
            continue;
        }
        // Disabling keeps the event registered with its address, so enabling it again needs no new
        // registration. A failure here leaves earlier slots already changed; ptrace_set_debugreg
        // undoes that.
        rc = ptrace_modify_breakpoint(bp, (int)len, (int)type, !enabled);
        if (rc)
            break;
    }
    return rc;
}

int ptrace_set_breakpoint_addr(struct task_struct *tsk, int nr, unsigned long addr)
{
    struct thread_struct *thread = &tsk->thread;
    struct perf_event *bp = thread->ptrace_bps[nr];
    if (!bp) {
        // Disabled until slot 7 turns it on.
        bp = ptrace_register_breakpoint(tsk, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, addr,
                                        true);
        if (IS_ERR(bp))
            return (int)PTR_ERR(bp);
        thread->ptrace_bps[nr] = bp;
        return 0;
    }
    // Only the address changes; length, type and enable state come from the existing event.
    struct perf_event_attr attr = bp->attr;
    attr.bp_addr = addr;
    return modify_user_hw_breakpoint(bp, &attr);
}

} // namespace

extern "C" {

int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val)
{
    struct thread_struct *thread = &tsk->thread;
    if (n >= 0 && n < HBP_NUM)
        return ptrace_set_breakpoint_addr(tsk, n, val);
    // Changes only the thread's stored status; the hardware register is not touched here.
    if (n == 6) {
        thread->debugreg6 = val;
        return 0;
    }
    if (n == 7) {
        val &= ~(unsigned long)DR_CONTROL_RESERVED;
        // Must be read before the write, which alters the events themselves. A slot first
        // registered by a failed write has no enable bit in this value, so the rollback disables
        // it but leaves it in ptrace_bps.
        unsigned long old_dr7 = ptrace_effective_dr7(thread);
        int rc = ptrace_write_dr7(tsk, val);
        if (rc) {
            // All or nothing: the old settings come back.
            WARN_ON(ptrace_write_dr7(tsk, old_dr7));
            return rc;
        }
        thread->ptrace_dr7 = val;
        return 0;
    }
    // Registers 4 and 5 land here, as does any number outside 0 to 7.
    return -EIO;
}

void aout_dump_debugregs(struct user *dump)
{
    struct thread_struct *thread = &current->thread;
    for (int i = 0; i < HBP_NUM; i++) {
        struct perf_event *bp = thread->ptrace_bps[i];
        // A disabled breakpoint is dumped as address 0, in step with the control value below,
        // which leaves it out too.
        dump->u_debugreg[i] = bp && !bp->attr.disabled ? counter_arch_bp(bp)->address : 0;
    }
    dump->u_debugreg[4] = 0;
    dump->u_debugreg[5] = 0;
    dump->u_debugreg[6] = thread->debugreg6;
    dump->u_debugreg[7] = ptrace_effective_dr7(thread);
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
    struct thread_struct *t = &tsk->thread;
    for (int i = 0; i < HBP_NUM; i++) {
        unregister_hw_breakpoint(t->ptrace_bps[i]);
        // Forgetting the pointer makes a later debugger write register a new event instead of
        // modifying one already given up.
        t->ptrace_bps[i] = nullptr;
    }
    t->debugreg6 = 0;
    t->ptrace_dr7 = 0;
}

} // extern "C"

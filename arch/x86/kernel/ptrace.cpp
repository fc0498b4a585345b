// A thread's registers as debuggers and core dumps see them, and stepping
// one instruction or one branch at a time.
#include <tovra/hw_breakpoint.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/process.h>
#include <x86/segment.h>
#include <x86/desc.h>
#include <x86/msr.h>
#include <x86/irqflags.h>
#include <x86/traps.h>
#include <x86/thread_info.h>
#include <x86/fpu-internal.h>
#include <x86/ldt.h>
#include <uapi/tovra/sigcontext.h>
#include <uapi/tovra/ldt.h>
#include <tovra/signal.h>
#include <tovra/ptrace.h>
#include <tovra/regset.h>
#include "ptrace_internal.h"

#define REG(name) __builtin_offsetof(struct user_regs_struct, name)
static_assert(REG(bx) == PT_EBX && REG(ax) == PT_EAX && REG(ds) == PT_DS && REG(gs) == PT_GS &&
              REG(orig_ax) == PT_ORIG_EAX && REG(ip) == PT_EIP && REG(cs) == PT_CS &&
              REG(flags) == PT_EFLAGS && REG(sp) == PT_OLDESP && REG(ss) == PT_OLDSS);

namespace {

struct pt_regs_offset {
    const char *name;
    int offset;
};

} // namespace

extern "C" {
extern const struct pt_regs_offset regoffset_table[];
const struct pt_regs_offset regoffset_table[] = {
    { "bx", REG(bx) }, { "cx", REG(cx) }, { "dx", REG(dx) }, { "si", REG(si) },
    { "di", REG(di) }, { "bp", REG(bp) }, { "ax", REG(ax) }, { "ds", REG(ds) },
    { "es", REG(es) }, { "fs", REG(fs) }, { "gs", REG(gs) }, { "orig_ax", REG(orig_ax) },
    { "ip", REG(ip) }, { "cs", REG(cs) }, { "flags", REG(flags) }, { "sp", REG(sp) },
    { "ss", REG(ss) }, { nullptr, 0 },
};
} // extern "C"

namespace {

bool is_segment(unsigned long offset)
{
    switch (offset) {
    case REG(cs): case REG(ds): case REG(es): case REG(fs): case REG(gs): case REG(ss):
        return true;
    }
    return false;
}

unsigned long *frame_word(struct task_struct *task, unsigned long offset)
{
    return (unsigned long *)((u8 *)task_pt_regs(task) + offset);
}

unsigned long get_user_gs(struct task_struct *task)
{
    if (task == current) {
        unsigned long gs;
        asm volatile("movl %%gs, %0" : "=r"(gs));
        return gs;
    }
    return task->thread.gs;
}

// A null selector is fine for data segments; anything else must carry
// user privilege, so that no frame can name a kernel segment at ring 0.
bool invalid_selector(unsigned long value)
{
    return value != 0 && (value & 3) != 3;
}

int set_segment_reg(struct task_struct *task, unsigned long offset, unsigned long value)
{
    value &= 0xffff;
    if (invalid_selector(value))
        return -EIO;
    if ((offset == REG(cs) || offset == REG(ss)) && value == 0)
        return -EIO;
    if (offset == REG(gs)) {
        if (task == current)
            asm volatile("movl %0, %%gs" : : "r"(value));
        else
            task->thread.gs = value;
        return 0;
    }
    *frame_word(task, offset) = value;
    return 0;
}

unsigned long get_flags(struct task_struct *task)
{
    unsigned long flags = task_pt_regs(task)->flags;
    // The kernel's stepping flag is not shown.
    if (test_tsk_thread_flag(task, TIF_FORCED_TF))
        flags &= ~X86_EFLAGS_TF;
    return flags;
}

void set_flags(struct task_struct *task, unsigned long value)
{
    struct pt_regs *regs = task_pt_regs(task);
    if (value & X86_EFLAGS_TF)
        clear_tsk_thread_flag(task, TIF_FORCED_TF);   // now the program's
    else if (test_tsk_thread_flag(task, TIF_FORCED_TF))
        value |= X86_EFLAGS_TF;
    regs->flags = (regs->flags & ~FLAG_MASK) | (value & FLAG_MASK);
}

constexpr bool valid_regs_range(unsigned int pos, unsigned int count)
{
    return pos % 4 == 0 && count % 4 == 0 && pos <= sizeof(struct user_regs_struct) &&
           count <= sizeof(struct user_regs_struct) - pos;
}

} // namespace

extern "C" {

unsigned long getreg(struct task_struct *task, unsigned long offset)
{
    if (offset % 4 || offset >= sizeof(struct user_regs_struct))
        return 0;
    if (offset == REG(gs))
        return get_user_gs(task) & 0xffff;
    if (is_segment(offset))
        return *frame_word(task, offset) & 0xffff;
    if (offset == REG(flags))
        return get_flags(task);
    return *frame_word(task, offset);
}

int putreg(struct task_struct *child, unsigned long offset, unsigned long value)
{
    if (offset % 4 || offset >= sizeof(struct user_regs_struct))
        return -EIO;
    if (is_segment(offset))
        return set_segment_reg(child, offset, value);
    if (offset == REG(flags)) {
        set_flags(child, value);
        return 0;
    }
    *frame_word(child, offset) = value;
    return 0;
}

int genregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
    (void)regset;
    if (!valid_regs_range(pos, count))
        return -EIO;
    for (unsigned int off = pos; off < pos + count; off += 4) {
        unsigned long word = getreg(target, off);
        if (kbuf)
            ((unsigned long *)kbuf)[(off - pos) / 4] = word;
        else if (put_user(word, user_ptr_cast<unsigned long>(ubuf) + (long)((off - pos) / 4)))
            return -EFAULT;
    }
    return 0;
}

int genregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
    (void)regset;
    if (!valid_regs_range(pos, count))
        return -EIO;
    for (unsigned int off = pos; off < pos + count; off += 4) {
        unsigned long word;
        if (kbuf)
            word = ((const unsigned long *)kbuf)[(off - pos) / 4];
        else if (get_user(word, user_ptr_cast<const unsigned long>(ubuf) + (long)((off - pos) / 4)))
            return -EFAULT;
        if (int err = putreg(target, off, word); err)
            return err;
    }
    return 0;
}

int ioperm_active(struct task_struct *target, const struct user_regset *regset)
{
    (void)regset;
    return (int)(target->thread.io_bitmap_max / 4);
}

int ioperm_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
               unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
    (void)regset;
    if (!target->thread.io_bitmap_ptr)
        return -ENXIO;
    if (pos > IO_BITMAP_BYTES || count > IO_BITMAP_BYTES - pos)
        return -EIO;
    const u8 *from = (const u8 *)target->thread.io_bitmap_ptr + pos;
    if (kbuf) {
        memcpy(kbuf, from, count);
        return 0;
    }
    return copy_to_user(ubuf, from, count) ? -EFAULT : 0;
}

// Positions in the table below.
enum regset_index { REGSET_GENERAL, REGSET_FP, REGSET_XFP, REGSET_XSTATE };

// The XSAVE set's count is known only once the processor is set up.
struct user_regset x86_32_regsets[] = {
    {
        .get = genregs_get,
        .set = genregs_set,
        .active = nullptr,  // always
        .n = sizeof(struct user_regs_struct) / 4,
        .size = 4,
        .align = 4,
        .bias = 0,
        .core_note_type = 1,            // PRSTATUS
    },
    {
        .get = fpregs_get,
        .set = fpregs_set,
        .active = fpregs_active,
        .n = sizeof(struct user_i387_struct) / 4,
        .size = 4,
        .align = 4,
        .bias = 0,
        .core_note_type = 2,            // PRFPREG
    },
    {
        .get = xfpregs_get,
        .set = xfpregs_set,
        .active = xfpregs_active,
        .n = sizeof(struct i387_fxsave_struct) / 4,
        .size = 4,
        .align = 4,
        .bias = 0,
        .core_note_type = 0x46e62b7f,   // PRXFPREG
    },
    {
        .get = xstateregs_get,
        .set = xstateregs_set,
        .active = fpregs_active,
        .n = 0,
        .size = 8,
        .align = 8,
        .bias = 0,
        .core_note_type = 0x202,        // X86_XSTATE
    },
    {
        .get = regset_tls_get,
        .set = regset_tls_set,
        .active = regset_tls_active,
        .n = GDT_ENTRY_TLS_ENTRIES,
        .size = sizeof(struct user_desc),
        .align = sizeof(struct user_desc),
        .bias = GDT_ENTRY_TLS_MIN,
        .core_note_type = 0x200,        // 386_TLS
    },
    {
        .get = ioperm_get,
        .set = nullptr,
        .active = ioperm_active,
        .n = IO_BITMAP_LONGS,
        .size = 4,
        .align = 4,
        .bias = 0,
        .core_note_type = 0x201,        // 386_IOPERM
    },
};

void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
    x86_32_regsets[REGSET_XSTATE].n = size / sizeof(u64);
    xstate_fx_sw_bytes[0] = xstate_mask;
}

extern const struct user_regset_view user_x86_32_view;
const struct user_regset_view user_x86_32_view = {
    .name = "i386",
    .regsets = x86_32_regsets,
    .n = sizeof(x86_32_regsets) / sizeof(x86_32_regsets[0]),
    .e_machine = 3,
};

const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
    (void)task;
    return &user_x86_32_view;
}

int regs_query_register_offset(const char *name)
{
    for (const struct pt_regs_offset *r = regoffset_table; r->name; r++)
        if (!strcmp(r->name, name))
            return r->offset;
    return -EINVAL;
}

const char *regs_query_register_name(unsigned int offset)
{
    for (const struct pt_regs_offset *r = regoffset_table; r->name; r++)
        if ((unsigned int)r->offset == offset)
            return r->name;
    return nullptr;
}

} // extern "C"

// ---- Requests -------------------------------------------------------------------

namespace {

// The user area a debugger peeks and pokes by offset: the registers, then
// fields no request reads any more, then the eight debug registers.
constexpr unsigned long user_area_bytes = sizeof(struct user);
constexpr unsigned long user_debugreg_offset = __builtin_offsetof(struct user, u_debugreg);

unsigned long ptrace_get_debugreg(struct task_struct *tsk, unsigned int n)
{
    if (n < HBP_NUM) {
        struct perf_event *bp = tsk->thread.ptrace_bps[n];
        return bp ? (unsigned long)bp->attr.bp_addr : 0;
    }
    if (n == 6)
        return tsk->thread.debugreg6;
    if (n == 7)
        return tsk->thread.ptrace_dr7;
    return 0;
}

int ptrace_write_debugreg(struct task_struct *tsk, unsigned int n, unsigned long value)
{
    return ptrace_set_debugreg(tsk, (int)n, value);
}

int copy_regset_out(struct task_struct *child, int set, unsigned int size, unsigned long data)
{
    const struct user_regset *regset = &task_user_regset_view(child)->regsets[set];
    return copy_regset_to_user(child, regset, 0, size, user_ptr<void>(data));
}

int copy_regset_in(struct task_struct *child, int set, unsigned int size, unsigned long data)
{
    const struct user_regset *regset = &task_user_regset_view(child)->regsets[set];
    return copy_regset_from_user(child, regset, 0, size, user_ptr<const void>(data));
}

} // namespace

extern "C" {

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    switch (request) {
    case PTRACE_PEEKUSR: {
        if ((addr & 3) || addr >= user_area_bytes)
            return -EIO;
        unsigned long word = 0;
        if (addr < sizeof(struct user_regs_struct))
            word = getreg(child, addr);
        else if (addr >= user_debugreg_offset)
            word = ptrace_get_debugreg(child, (unsigned int)(addr - user_debugreg_offset) / 4);
        return put_user(word, user_ptr<unsigned long>(data));
    }
    case PTRACE_POKEUSR:
        if ((addr & 3) || addr >= user_area_bytes)
            return -EIO;
        if (addr < sizeof(struct user_regs_struct))
            return putreg(child, addr, data);
        if (addr >= user_debugreg_offset)
            return ptrace_write_debugreg(child, (unsigned int)(addr - user_debugreg_offset) / 4, data);
        return -EIO;
    case PTRACE_GETREGS:
        return copy_regset_out(child, REGSET_GENERAL, sizeof(struct user_regs_struct), data);
    case PTRACE_SETREGS:
        return copy_regset_in(child, REGSET_GENERAL, sizeof(struct user_regs_struct), data);
    case PTRACE_GETFPREGS:
        return copy_regset_out(child, REGSET_FP, sizeof(struct user_i387_struct), data);
    case PTRACE_SETFPREGS:
        return copy_regset_in(child, REGSET_FP, sizeof(struct user_i387_struct), data);
    case PTRACE_GETFPXREGS:
        return copy_regset_out(child, REGSET_XFP, sizeof(struct i387_fxsave_struct), data);
    case PTRACE_SETFPXREGS:
        return copy_regset_in(child, REGSET_XFP, sizeof(struct i387_fxsave_struct), data);
    case PTRACE_GET_THREAD_AREA:
        if ((int)addr < 0)
            return -EIO;
        return do_get_thread_area(child, (int)addr, user_ptr<struct user_desc>(data));
    case PTRACE_SET_THREAD_AREA:
        if ((int)addr < 0)
            return -EIO;
        return do_set_thread_area(child, (int)addr, user_ptr<struct user_desc>(data), 0);
    default:
        return ptrace_request(child, request, addr, data);
    }
}

} // extern "C"

extern "C" {

// ---- Stepping ----------------------------------------------------------------

unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
    unsigned long addr = regs->ip;
    unsigned long seg = regs->cs & 0xffff;
    if (regs->flags & X86_EFLAGS_VM)
        return (addr & 0xffff) + (seg << 4);
    if (!(seg & 4) || !child->mm)     // not a local-table selector
        return addr;
    mm_context_t *ctx = &child->mm->context;
    mutex_lock(&ctx->lock);
    unsigned long idx = seg >> 3;
    if (!ctx->ldt || idx >= (unsigned long)ctx->size) {
        addr = 0xffffffffUL;
    } else {
        const struct desc_struct *desc = &ctx->ldt[idx];
        // A 16-bit segment uses only the low half of ip.
        if (!(desc->b & (1u << 22)))
            addr &= 0xffff;
        addr += get_desc_base(desc);
    }
    mutex_unlock(&ctx->lock);
    return addr;
}

void set_task_blockstep(struct task_struct *task, bool on)
{
    irq_guard g;
    u64 debugctl = 0;
    // Processors without the register read as 0 and are not written.
    bool have = rdmsrl_safe(MSR_IA32_DEBUGCTLMSR, &debugctl) == 0;
    if (on) {
        debugctl |= DEBUGCTLMSR_BTF;
        set_tsk_thread_flag(task, TIF_BLOCKSTEP);
    } else {
        debugctl &= ~(u64)DEBUGCTLMSR_BTF;
        clear_tsk_thread_flag(task, TIF_BLOCKSTEP);
    }
    if (have && task == current)
        wrmsrl_safe(MSR_IA32_DEBUGCTLMSR, debugctl);
}

static void enable_step(struct task_struct *child, bool block)
{
    if (ptrace_detail::enable_single_step(child, task_pt_regs(child)) && block)
        set_task_blockstep(child, true);
    else if (test_tsk_thread_flag(child, TIF_BLOCKSTEP))
        set_task_blockstep(child, false);
}

void user_enable_single_step(struct task_struct *child)
{
    enable_step(child, false);
}

void user_enable_block_step(struct task_struct *child)
{
    enable_step(child, true);
}

void user_disable_single_step(struct task_struct *child)
{
    if (test_tsk_thread_flag(child, TIF_BLOCKSTEP))
        set_task_blockstep(child, false);
    ptrace_detail::disable_single_step(child, task_pt_regs(child));
}

void ptrace_disable(struct task_struct *child)
{
    user_disable_single_step(child);
    clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
}

void user_single_step_siginfo(struct task_struct *tsk, struct pt_regs *regs, siginfo_t *info)
{
    tsk->thread.trap_nr = X86_TRAP_DB;
    tsk->thread.error_code = 0;
    memset(info, 0, sizeof(*info));
    info->si_signo = SIGTRAP;
    info->si_code = TRAP_BRKPT;
    info->si_addr = user_ptr<void>(user_mode_vm(regs) ? regs->ip : 0);
}

void tracehook_report_syscall_exit(struct pt_regs *regs, int step)
{
    struct task_struct *me = current;
    if (step) {
        siginfo_t info;
        user_single_step_siginfo(me, regs, &info);
        force_sig_info(SIGTRAP, &info, me);
        return;
    }
    ptrace_report_syscall();
}

void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code)
{
    siginfo_t info;
    user_single_step_siginfo(tsk, regs, &info);
    tsk->thread.error_code = (unsigned long)error_code;
    info.si_code = si_code;
    force_sig_info(SIGTRAP, &info, tsk);
}

} // extern "C"

namespace ptrace_detail {

bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
    u8 opcode[15];
    unsigned long addr = convert_ip_to_linear(child, regs);
    int copied = access_process_vm(child, addr, opcode, sizeof(opcode), 0);
    for (int i = 0; i < copied; i++) {
        switch (opcode[i]) {
        case 0x9d:  // popf
        case 0xcf:  // iret
            return true;
        case 0x66: case 0x67:               // operand and address size
        case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:  // segments
        case 0xf0: case 0xf2: case 0xf3:    // lock and repeat
            continue;
        default:
            return false;
        }
    }
    return false;
}

bool enable_single_step(struct task_struct *child, struct pt_regs *regs)
{
    // Stepped into a system call, whose entry cleared the flag: set again.
    if (test_tsk_thread_flag(child, TIF_SINGLESTEP))
        regs->flags |= X86_EFLAGS_TF;
    set_tsk_thread_flag(child, TIF_SINGLESTEP);
    unsigned long oflags = regs->flags;
    regs->flags |= X86_EFLAGS_TF;

    // The instruction sets the flag itself: from then on it is the program's.
    if (is_setting_trap_flag(child, regs)) {
        clear_tsk_thread_flag(child, TIF_FORCED_TF);
        return false;
    }
    if (oflags & X86_EFLAGS_TF)
        return test_tsk_thread_flag(child, TIF_FORCED_TF);
    set_tsk_thread_flag(child, TIF_FORCED_TF);
    return true;
}

void disable_single_step(struct task_struct *child, struct pt_regs *regs)
{
    clear_tsk_thread_flag(child, TIF_SINGLESTEP);
    if (test_tsk_thread_flag(child, TIF_FORCED_TF)) {
        clear_tsk_thread_flag(child, TIF_FORCED_TF);
        regs->flags &= ~X86_EFLAGS_TF;
    }
}

} // namespace ptrace_detail

// Virtual-8086 mode: a 32-bit process runs 16-bit real-mode code. The vm86
// call keeps its state on its own kernel stack and returns to user mode on
// a 16-bit frame; the instructions that touch the interrupt flag or raise
// software interrupts fault back in and are emulated against a virtual
// interrupt flag, or the thread returns to its 32-bit caller with a reason.
#include <tovra/vm86.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <tovra/signal.h>
#include <tovra/capability.h>
#include <tovra/interrupt.h>
#include <tovra/spinlock.h>
#include <tovra/preempt.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/rwsem.h>
#include <tovra/syscalls.h>
#include <x86/processor.h>
#include <x86/process.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <x86/ioport_bitmap.h>
#include <x86/thread_info.h>
#include <x86/cpufeature.h>
#include <x86/segment.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <tovra/auditsc.h>

extern "C" {
// The return-to-user path on the frame in esp (entry_32.S).
void resume_userspace_frame(void);
}

extern "C" {

// The flags the 16-bit program owns in the real register, and those it is
// shown back.
constexpr unsigned long SAFE_MASK = 0xDD5;
constexpr unsigned long RETURN_MASK = 0xDFF;
constexpr unsigned short BIOSSEG = 0xF000;
// More prefixes than the longest instruction can hold mean garbage.
constexpr unsigned MAX_PREFIXES = 15;

static struct kernel_vm86_struct *kvm86(struct kernel_vm86_regs *regs)
{
    // Every entry from virtual-8086 mode lands on the structure's frame.
    return reinterpret_cast<struct kernel_vm86_struct *>(regs);
}

static unsigned long &veflags() { return current->thread.v86flags; }

static bool is_revectored(unsigned nr, const struct revectored_struct *bitmap)
{
    return (bitmap->__map[nr >> 5] >> (nr & 31)) & 1;
}

// Switches to frame and continues in the return-to-user path.
[[noreturn]] static void resume_on(void *frame)
{
    asm volatile("movl %0, %%esp\n\tjmp resume_userspace_frame" : : "r"(frame) : "memory");
    __builtin_unreachable();
}

[[noreturn]] static void return_to_32bit(struct kernel_vm86_regs *regs, int retval)
{
    struct pt_regs *regs32 = save_v86_state(regs);
    regs32->ax = (unsigned long)retval;
    resume_on(regs32);
}

static void set_if(struct kernel_vm86_regs *regs)
{
    veflags() |= X86_EFLAGS_VIF;
    if (veflags() & X86_EFLAGS_VIP)
        return_to_32bit(regs, VM86_STI);
}

static void clear_if() { veflags() &= ~(unsigned long)X86_EFLAGS_VIF; }

static void clear_tf(struct kernel_vm86_regs *regs)
{
    regs->pt.flags &= ~(unsigned long)X86_EFLAGS_TF;
}

static void clear_ac(struct kernel_vm86_regs *regs)
{
    regs->pt.flags &= ~(unsigned long)X86_EFLAGS_AC;
}

static void set_flags(unsigned long &x, unsigned long value, unsigned long mask)
{
    x = (x & ~mask) | (value & mask);
}

static void set_vflags_long(unsigned long flags, struct kernel_vm86_regs *regs)
{
    set_flags(veflags(), flags, current->thread.v86mask);
    set_flags(regs->pt.flags, flags, SAFE_MASK);
    if (flags & X86_EFLAGS_IF)
        set_if(regs);
    else
        clear_if();
}

static void set_vflags_short(unsigned short flags, struct kernel_vm86_regs *regs)
{
    set_flags(veflags(), flags, current->thread.v86mask & 0xffff);
    set_flags(regs->pt.flags, flags, SAFE_MASK);
    if (flags & X86_EFLAGS_IF)
        set_if(regs);
    else
        clear_if();
}

static unsigned long get_vflags(struct kernel_vm86_regs *regs)
{
    unsigned long flags = regs->pt.flags & RETURN_MASK;
    if (veflags() & X86_EFLAGS_VIF)
        flags |= X86_EFLAGS_IF;
    flags |= X86_EFLAGS_IOPL;
    return flags | (veflags() & current->thread.v86mask);
}

// 16-bit memory at segment base + offset; a failed access ends the run
// with VM86_UNKNOWN.
struct seg_cursor {
    struct kernel_vm86_regs *regs;
    unsigned long base;
    unsigned short off;

    unsigned char byte_at(unsigned short o) const
    {
        unsigned char b;
        if (get_user(b, user_ptr<const unsigned char>(base + o)))
            return_to_32bit(regs, VM86_UNKNOWN);
        return b;
    }
    unsigned char fetch() { return byte_at(off++); }
    void put_byte(unsigned short o, unsigned char b) const
    {
        if (put_user(b, user_ptr<unsigned char>(base + o)))
            return_to_32bit(regs, VM86_UNKNOWN);
    }
    // High byte first, below the stack pointer.
    void push16(unsigned short v)
    {
        put_byte(--off, (unsigned char)(v >> 8));
        put_byte(--off, (unsigned char)v);
    }
    void push32(unsigned long v)
    {
        push16((unsigned short)(v >> 16));
        push16((unsigned short)v);
    }
    unsigned short pop16()
    {
        unsigned short lo = byte_at(off++);
        return (unsigned short)(lo | (byte_at(off++) << 8));
    }
    unsigned long pop32()
    {
        unsigned long lo = pop16();
        return lo | ((unsigned long)pop16() << 16);
    }
};

static unsigned short sp16(struct kernel_vm86_regs *regs) { return (unsigned short)regs->pt.sp; }
static void set_sp16(struct kernel_vm86_regs *regs, unsigned short sp)
{
    regs->pt.sp = (regs->pt.sp & ~0xffffUL) | sp;
}
static void set_ip16(struct kernel_vm86_regs *regs, unsigned short ip)
{
    regs->pt.ip = (regs->pt.ip & ~0xffffUL) | ip;
}

// Reflects software interrupt i through the real-mode vector table, or
// hands it to the caller.
static void do_int(struct kernel_vm86_regs *regs, int i)
{
    struct kernel_vm86_struct *info = kvm86(regs);
    unsigned long segoffs;

    if ((unsigned short)regs->pt.cs == BIOSSEG)
        return_to_32bit(regs, VM86_INTx + (i << 8));
    if (is_revectored((unsigned)i, &info->int_revectored))
        return_to_32bit(regs, VM86_INTx + (i << 8));
    if (i == 0x21 && is_revectored((regs->pt.ax >> 8) & 0xff, &info->int21_revectored))
        return_to_32bit(regs, VM86_INTx + (i << 8));
    if (get_user(segoffs, user_ptr<const unsigned long>((unsigned long)i << 2)))
        return_to_32bit(regs, VM86_INTx + (i << 8));
    if ((segoffs >> 16) == BIOSSEG)
        return_to_32bit(regs, VM86_INTx + (i << 8));

    seg_cursor ss = { regs, (unsigned long)(unsigned short)regs->pt.ss << 4, sp16(regs) };
    ss.push16((unsigned short)get_vflags(regs));
    ss.push16((unsigned short)regs->pt.cs);
    ss.push16((unsigned short)regs->pt.ip);
    set_sp16(regs, ss.off);
    regs->pt.cs = segoffs >> 16;
    set_ip16(regs, (unsigned short)segoffs);
    clear_tf(regs);
    clear_if();
    clear_ac(regs);
}

// Flags popped by popf or iret; a debugger may have a trap flag pending.
static void set_popped_flags(struct kernel_vm86_regs *regs,
                             const struct vm86plus_info_struct *vmpi, unsigned long newflags,
                             bool data32)
{
    if (vmpi->vm86dbg_active && vmpi->vm86dbg_TFpendig)
        newflags |= X86_EFLAGS_TF;
    if (data32)
        set_vflags_long(newflags, regs);
    else
        set_vflags_short((unsigned short)newflags, regs);
}

// The common tail of the flag instructions: the interrupt controller's
// forced return, then a pending single step.
static void flag_insn_done(struct kernel_vm86_regs *regs, unsigned short orig_flags)
{
    if (kvm86(regs)->vm86plus.force_return_for_pic &&
        (veflags() & (X86_EFLAGS_IF | X86_EFLAGS_VIF)))
        return_to_32bit(regs, VM86_PICRETURN);
    if (orig_flags & X86_EFLAGS_TF)
        handle_vm86_trap(regs, 0, 1);
}

// The screen window 0xA0000-0xBFFFF read-only, so that writes are counted.
static void mark_screen_rdonly(struct mm_struct *mm)
{
    down_write(&mm->mmap_sem);
    pgd_t *pgd = pgd_offset(mm, 0xA0000);
    if (pgd_none_or_clear_bad(pgd))
        goto out;
    {
        pud_t *pud = pud_offset(pgd, 0xA0000);
        if (pud_none_or_clear_bad(pud))
            goto out;
        pmd_t *pmd = pmd_offset(pud, 0xA0000);
        // A huge page over the window has no page table to protect page by
        // page; taken for a bad entry it would be cleared and its page lost.
        if (pmd_large(*pmd) || pmd_none_or_clear_bad(pmd))
            goto out;
        spinlock_t *ptl;
        pte_t *pte = pte_offset_map_lock(mm, pmd, 0xA0000, &ptl);
        for (int i = 0; i < 32; i++) {
            if (pte_present(pte[i]))
                set_pte(&pte[i], pte_wrprotect(pte[i]));
        }
        pte_unmap_unlock(pte, ptl);
    }
out:
    up_write(&mm->mmap_sem);
    flush_tlb();
}

[[noreturn]] static void do_sys_vm86(struct kernel_vm86_struct *info, struct task_struct *tsk)
{
    // Null data segments; the processor loads the 16-bit ones from the
    // words above the frame.
    info->regs.pt.ds = 0;
    info->regs.pt.es = 0;
    info->regs.pt.fs = 0;
    info->regs.pt.gs = 0;

    // The program's flags are virtual; the real ones keep the caller's
    // privileged bits (IOPL, IF) and always carry VM.
    veflags() = info->regs.pt.flags;
    info->regs.pt.flags &= SAFE_MASK;
    info->regs.pt.flags |= info->regs32->flags & ~SAFE_MASK;
    info->regs.pt.flags |= X86_EFLAGS_VM;

    switch (info->cpu_type) {
    case CPU_286:
        tsk->thread.v86mask = 0;
        break;
    case CPU_386:
        tsk->thread.v86mask = X86_EFLAGS_NT | X86_EFLAGS_IOPL;
        break;
    case CPU_486:
        tsk->thread.v86mask = X86_EFLAGS_AC | X86_EFLAGS_NT | X86_EFLAGS_IOPL;
        break;
    default:
        tsk->thread.v86mask = X86_EFLAGS_ID | X86_EFLAGS_AC | X86_EFLAGS_NT | X86_EFLAGS_IOPL;
        break;
    }

    info->regs32->ax = VM86_SIGNAL;
    tsk->thread.saved_sp0 = tsk->thread.sp0;
    tsk->thread.saved_fs = (unsigned int)info->regs32->fs;
    unsigned long gs;
    asm volatile("movl %%gs, %0" : "=r"(gs));
    tsk->thread.saved_gs = (unsigned int)gs;

    preempt_disable();
    tsk->thread.sp0 = (unsigned long)&info->flags;
    // SYSENTER from 16-bit code must fault, not enter as a system call.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
        tsk->thread.sysenter_cs = 0;
    load_sp0(this_cpu_ptr(&init_tss), &tsk->thread);
    preempt_enable();

    tsk->thread.screen_bitmap = info->screen_bitmap;
    if (info->flags & VM86_SCREEN_BITMAP)
        mark_screen_rdonly(tsk->mm);

    // The call never returns through the system-call exit: end it here.
    audit_syscall_exit(0);
    resume_on(&info->regs);
}

// Interrupt lines a vm86 program may own, and the signals it may ask for.
constexpr unsigned FIRST_VM86_IRQ = 3;
constexpr unsigned LAST_VM86_IRQ = 15;
constexpr unsigned long ALLOWED_SIGS =
    1UL | (1UL << SIGUSR1) | (1UL << SIGUSR2) | (1UL << SIGURG) | (1UL << SIGIO) | (1UL << 31);

struct vm86_irq {
    struct task_struct *tsk;
    int sig;
};
struct vm86_irq vm86_irqs[16];
unsigned long irqbits;
DEFINE_SPINLOCK(irqbits_lock);

static bool invalid_vm86_irq(unsigned long irq)
{
    return irq < FIRST_VM86_IRQ || irq > LAST_VM86_IRQ;
}

static irqreturn_t irq_handler(int intno, void *dev_id)
{
    (void)dev_id;
    spin_guard g(&irqbits_lock);
    unsigned long bit = 1UL << intno;
    struct vm86_irq *v = &vm86_irqs[intno];
    if ((irqbits & bit) || !v->tsk)
        return IRQ_NONE;
    irqbits |= bit;
    if (v->sig)
        send_sig(v->sig, v->tsk, 1);
    // Off until the owner collects it.
    disable_irq_nosync((unsigned)intno);
    return IRQ_HANDLED;
}

static void free_vm86_irq(unsigned irq)
{
    free_irq(irq, nullptr);
    spin_guard g(&irqbits_lock);
    vm86_irqs[irq].tsk = nullptr;
    irqbits &= ~(1UL << irq);
}

static long get_and_reset_irq(unsigned long irq)
{
    if (invalid_vm86_irq(irq) || vm86_irqs[irq].tsk != current)
        return 0;
    spin_guard g(&irqbits_lock);
    unsigned long bit = irqbits & (1UL << irq);
    irqbits &= ~bit;
    if (!bit)
        return 0;
    enable_irq((unsigned)irq);
    return 1;
}

static long do_vm86_irq_handling(unsigned long subfunction, unsigned long arg)
{
    switch (subfunction) {
    case VM86_GET_AND_RESET_IRQ:
        return get_and_reset_irq(arg);
    case VM86_GET_IRQ_BITS: {
        spin_guard g(&irqbits_lock);
        return (long)irqbits;
    }
    case VM86_REQUEST_IRQ: {
        unsigned long sig = arg >> 8;
        unsigned long irq = arg & 0xff;
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (sig > 31 || !((1UL << sig) & ALLOWED_SIGS))
            return -EPERM;
        if (invalid_vm86_irq(irq) || vm86_irqs[irq].tsk)
            return -EPERM;
        int ret = request_irq((unsigned)irq, irq_handler, 0, "vm86irq", nullptr);
        if (ret)
            return ret;
        spin_guard g(&irqbits_lock);
        vm86_irqs[irq].sig = (int)sig;
        vm86_irqs[irq].tsk = current;
        return (long)irq;
    }
    case VM86_FREE_IRQ:
        if (invalid_vm86_irq(arg))
            return -EPERM;
        if (!vm86_irqs[arg].tsk)
            return 0;
        if (vm86_irqs[arg].tsk != current)
            return -EPERM;
        free_vm86_irq((unsigned)arg);
        return 0;
    }
    return -EINVAL;
}

} // extern "C"

extern "C" {

struct pt_regs *save_v86_state(struct kernel_vm86_regs *regs)
{
    struct task_struct *tsk = current;

    local_irq_enable();
    user_ptr<struct vm86_struct> user(reinterpret_cast<unsigned long>(tsk->thread.vm86_info));
    if (!user) {
        printk(KERN_ALERT "vm86_32: no vm86_info: BAD\n");
        do_exit(SIGSEGV);
    }
    set_flags(regs->pt.flags, veflags(), X86_EFLAGS_VIF | tsk->thread.v86mask);
    // The registers without the kernel-only words (null segments, orig_eax).
    constexpr unsigned long head = __builtin_offsetof(struct vm86_regs, __null_ds);
    constexpr unsigned long tail = __builtin_offsetof(struct vm86_regs, eip);
    constexpr unsigned long bitmap = __builtin_offsetof(struct vm86_struct, screen_bitmap);
    unsigned long err = copy_to_user(user, regs, head);
    err |= copy_to_user(user_ptr<u8>(user.addr() + tail), (const u8 *)regs + tail,
                        sizeof(struct vm86_regs) - tail);
    err |= (unsigned long)put_user(tsk->thread.screen_bitmap,
                                   user_ptr<unsigned long>(user.addr() + bitmap));
    if (err) {
        printk(KERN_ALERT "vm86_32: could not access userspace vm86_info\n");
        do_exit(SIGSEGV);
    }

    preempt_disable();
    tsk->thread.sp0 = tsk->thread.saved_sp0;
    tsk->thread.sysenter_cs = __KERNEL_CS;
    load_sp0(this_cpu_ptr(&init_tss), &tsk->thread);
    tsk->thread.saved_sp0 = 0;
    preempt_enable();

    struct pt_regs *ret = kvm86(regs)->regs32;
    ret->fs = tsk->thread.saved_fs;
    // The kernel never uses gs: the register itself is the user's.
    unsigned long gs = tsk->thread.saved_gs;
    asm volatile("1: movl %0, %%gs\n"
                 "2:\n"
                 ".section .fixup, \"ax\"\n"
                 "3: pushl $0\n\tpopl %%gs\n\tjmp 2b\n"
                 ".previous\n"
                 ".pushsection \"__ex_table\", \"a\"\n"
                 ".balign 4\n"
                 ".long 1b - .\n.long 3b - .\n"
                 ".popsection"
                 : : "r"(gs));
    return ret;
}

int handle_vm86_trap(struct kernel_vm86_regs *regs, long error_code, int trapno)
{
    if (kvm86(regs)->vm86plus.is_vm86pus) {
        if (trapno == 3 || trapno == 1) {
            kvm86(regs)->regs32->ax = VM86_TRAP + (trapno << 8);
            // The return path leaves virtual-8086 mode with that code.
            set_thread_flag(TIF_NOTIFY_RESUME);
            return 0;
        }
        do_int(regs, trapno);
        return 0;
    }
    if (trapno != 1)
        return 1;
    current->thread.trap_nr = (unsigned long)trapno;
    current->thread.error_code = (unsigned long)error_code;
    force_sig(SIGTRAP, current);
    return 0;
}

void handle_vm86_fault(struct kernel_vm86_regs *regs, long error_code)
{
    (void)error_code;
    struct vm86plus_info_struct *vmpi = &kvm86(regs)->vm86plus;
    unsigned short orig_flags = (unsigned short)regs->pt.flags;
    seg_cursor cs = { regs, (unsigned long)(unsigned short)regs->pt.cs << 4,
                      (unsigned short)regs->pt.ip };
    seg_cursor ss = { regs, (unsigned long)(unsigned short)regs->pt.ss << 4, sp16(regs) };
    bool data32 = false;
    bool pref_done = false;
    unsigned char opcode;
    unsigned prefixes = 0;

    do {
        opcode = cs.fetch();
        switch (opcode) {
        case 0x66:
            data32 = true;
            break;
        case 0x67: case 0x2e: case 0x3e: case 0x26: case 0x36:
        case 0x65: case 0x64: case 0xf2: case 0xf3:
            break;
        default:
            pref_done = true;
        }
        if (!pref_done && ++prefixes >= MAX_PREFIXES)
            return_to_32bit(regs, VM86_UNKNOWN);
    } while (!pref_done);

    switch (opcode) {
    case 0x9c:      // pushf
        if (data32)
            ss.push32(get_vflags(regs));
        else
            ss.push16((unsigned short)get_vflags(regs));
        set_sp16(regs, ss.off);
        set_ip16(regs, cs.off);
        break;

    case 0x9d: {    // popf
        unsigned long newflags = data32 ? ss.pop32() : ss.pop16();
        set_sp16(regs, ss.off);
        set_ip16(regs, cs.off);
        set_popped_flags(regs, vmpi, newflags, data32);
        break;
    }

    case 0xcd: {    // int n
        int intno = cs.fetch();
        set_ip16(regs, cs.off);
        if (vmpi->vm86dbg_active && ((vmpi->vm86dbg_intxxtab[intno >> 3] >> (intno & 7)) & 1))
            return_to_32bit(regs, VM86_INTx + (intno << 8));
        do_int(regs, intno);
        return;
    }

    case 0xcf: {    // iret
        unsigned long newip, newcs, newflags;
        if (data32) {
            newip = ss.pop32();
            newcs = ss.pop32();
            newflags = ss.pop32();
        } else {
            newip = ss.pop16();
            newcs = ss.pop16();
            newflags = ss.pop16();
        }
        set_sp16(regs, ss.off);
        regs->pt.ip = newip;
        regs->pt.cs = newcs & 0xffff;
        set_popped_flags(regs, vmpi, newflags, data32);
        break;
    }

    case 0xfa:      // cli
        set_ip16(regs, cs.off);
        clear_if();
        break;

    case 0xfb:      // sti: interrupts count as enabled at once
        set_ip16(regs, cs.off);
        set_if(regs);
        break;

    default:
        return_to_32bit(regs, VM86_UNKNOWN);
    }
    flag_insn_done(regs, orig_flags);
}

void release_vm86_irqs(struct task_struct *task)
{
    for (unsigned i = FIRST_VM86_IRQ; i <= LAST_VM86_IRQ; i++)
        if (vm86_irqs[i].tsk == task)
            free_vm86_irq(i);
}

long sys_vm86old(user_ptr<struct vm86_struct> user_vm86)
{
    struct kernel_vm86_struct info;
    struct task_struct *tsk = current;

    if (tsk->thread.saved_sp0)
        return -EPERM;
    if (copy_from_user(&info, user_vm86, sizeof(struct vm86_struct)))
        return -EFAULT;
    memset(&info.vm86plus, 0, sizeof(info.vm86plus));
    info.regs32 = task_pt_regs(tsk);
    tsk->thread.vm86_info = reinterpret_cast<void *>(user_vm86.addr());
    do_sys_vm86(&info, tsk);
}

long sys_vm86(unsigned long cmd, unsigned long arg)
{
    struct kernel_vm86_struct info;
    struct task_struct *tsk = current;

    switch (cmd) {
    case VM86_REQUEST_IRQ:
    case VM86_FREE_IRQ:
    case VM86_GET_IRQ_BITS:
    case VM86_GET_AND_RESET_IRQ:
        return do_vm86_irq_handling(cmd, arg);
    case VM86_PLUS_INSTALL_CHECK:
        return 0;
    }

    // Every other command enters virtual-8086 mode.
    if (tsk->thread.saved_sp0)
        return -EPERM;
    user_ptr<struct vm86plus_struct> user(arg);
    if (copy_from_user(&info, user, sizeof(struct vm86plus_struct)))
        return -EFAULT;
    info.regs32 = task_pt_regs(tsk);
    info.vm86plus.is_vm86pus = 1;
    tsk->thread.vm86_info = reinterpret_cast<void *>(arg);
    do_sys_vm86(&info, tsk);
}

} // extern "C"

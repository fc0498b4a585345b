// Kernel probes on x86: which addresses may be probed, the copy of the
// probed instruction in an executable slot, arming through the text
// patcher, the breakpoint and single-step traps with their fix-ups, faults
// inside probes, jump probes and the return-probe trampoline.
#include <tovra/kprobes.h>
#include <tovra/kallsyms.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/notifier.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/extable.h>
#include <x86/alternative.h>
#include <x86/extable.h>
#include <x86/kdebug.h>
#include <x86/debugreg.h>
#include <x86/msr.h>
#include <x86/paravirt_types.h>
#include <x86/processor-flags.h>
#include <x86/segment.h>
#include <x86/stacktrace.h>
#include <x86/thread_info.h>
#include <x86/traps.h>

extern "C" {
DEFINE_PER_CPU(struct kprobe *, current_kprobe);
DEFINE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);

// Bit n: 0F n may run out of line with a jump back appended.
const u32 twobyte_is_boostable[256 / 32] = {
    0x0000034c, 0x0002000f, 0x0000ffff, 0xc0f0cfff,
    0xffff0000, 0xf8ffbb3b, 0xbb2eff03, 0x772ebb26,
};
extern char jprobe_return_end[];
}

extern "C" {

// The word at the top of the stack the trapped kernel code ran on: the
// processor pushed no stack pointer for a trap without a privilege change.
static inline unsigned long *stack_top(struct pt_regs *regs)
{
    return (unsigned long *)&regs->sp;
}

// Bytes from addr to the end of the kernel stack that holds it.
static inline unsigned long stack_room(unsigned long addr)
{
    unsigned long end = (addr & ~(THREAD_SIZE - 1)) + THREAD_SIZE;
    return end - addr;
}

static void __synthesize_relative_insn(void *from, void *to, u8 op)
{
    struct __attribute__((packed)) rel {
        u8 op;
        s32 raddr;
    } *insn = (struct rel *)from;
    insn->raddr = (s32)((long)to - ((long)from + 5));
    insn->op = op;
}

// The first opcode byte of the decoded instruction at p.
static u8 first_opcode(const kprobe_opcode_t *p, u8 *modrm)
{
    struct insn insn;
    kernel_insn_init(&insn, p);
    insn_get_modrm(&insn);
    if (modrm)
        *modrm = (u8)insn.modrm.value;
    return insn.opcode.bytes[0];
}

// Whether the instruction at the probe may run out of line with a jump back.
static int __kprobes can_boost(kprobe_opcode_t *opcodes, kprobe_opcode_t *probed)
{
    // A fault there must find its fix-up at the probe address.
    if (search_exception_tables((unsigned long)probed))
        return 0;
    kprobe_opcode_t *orig = opcodes;
    for (;;) {
        if (opcodes - orig > MAX_INSN_SIZE - 1)
            return 0;
        kprobe_opcode_t opcode = *opcodes++;
        if (opcode == 0x0f)
            return (twobyte_is_boostable[*opcodes >> 5] >> (*opcodes & 31)) & 1;
        switch (opcode & 0xf0) {
        case 0x60:
            if (opcode >= 0x64 && opcode <= 0x66)
                continue;   // FS, GS, operand size
            return opcode != 0x62 && opcode != 0x67;
        case 0x70:
            return 0;       // conditional jumps
        case 0xc0:
            return (opcode >= 0xc2 && opcode <= 0xcb) || opcode == 0xcf;
        case 0xd0:
            return opcode == 0xd4 || opcode == 0xd5 || opcode == 0xd7;
        case 0xe0:
            return (opcode & 0x04) || opcode == 0xea;
        case 0xf0:
            if (opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3)
                continue;
            return opcode == 0xf5 || (opcode >= 0xf8 && opcode <= 0xfd);
        default:
            if (opcode == 0x26 || opcode == 0x36 || opcode == 0x3e)
                continue;
            return opcode != 0x2e && opcode != 0x9a;
        }
    }
}

// True when addr is an instruction boundary of its function, decoding
// from the function's start through probes already there.
static int __kprobes can_probe(unsigned long paddr)
{
    unsigned long offset = 0;
    if (!kallsyms_lookup_size_offset(paddr, nullptr, &offset))
        return 0;
    unsigned long addr = paddr - offset;
    while (addr < paddr) {
        kprobe_opcode_t buf[MAX_INSN_SIZE];
        struct insn insn;
        kernel_insn_init(&insn, (void *)recover_probed_instruction(buf, addr));
        insn_get_length(&insn);
        // Another debugger's breakpoint hides the instruction under it.
        if (insn.opcode.bytes[0] == BREAKPOINT_INSTRUCTION)
            return 0;
        if (!insn.length)
            return 0;
        addr += insn.length;
    }
    return addr == paddr;
}

// Copies the instruction at src into dest: its length, or 0.
static int __kprobes __copy_instruction(kprobe_opcode_t *dest, kprobe_opcode_t *src)
{
    kprobe_opcode_t buf[MAX_INSN_SIZE];
    struct insn insn;
    kernel_insn_init(&insn, (void *)recover_probed_instruction(buf, (unsigned long)src));
    insn_get_length(&insn);
    if (insn.opcode.bytes[0] == BREAKPOINT_INSTRUCTION || !insn.length)
        return 0;
    memcpy(dest, insn.kaddr, insn.length);
    return insn.length;
}

static bool is_IF_modifier(kprobe_opcode_t *insn)
{
    switch (first_opcode(insn, nullptr)) {
    case 0xfa: case 0xfb: case 0xcf: case 0x9d:
        return true;
    }
    return false;
}

static void save_previous_kprobe(struct kprobe_ctlblk *kcb)
{
    kcb->prev_kprobe.kp = kprobe_running();
    kcb->prev_kprobe.status = kcb->kprobe_status;
    kcb->prev_kprobe.old_flags = kcb->kprobe_old_flags;
    kcb->prev_kprobe.saved_flags = kcb->kprobe_saved_flags;
}

static void restore_previous_kprobe(struct kprobe_ctlblk *kcb)
{
    __this_cpu_write(current_kprobe, kcb->prev_kprobe.kp);
    kcb->kprobe_status = kcb->prev_kprobe.status;
    kcb->kprobe_old_flags = kcb->prev_kprobe.old_flags;
    kcb->kprobe_saved_flags = kcb->prev_kprobe.saved_flags;
}

static void set_current_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
    __this_cpu_write(current_kprobe, p);
    kcb->kprobe_saved_flags = kcb->kprobe_old_flags =
        regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_IF);
    // The step must not undo what the instruction does to IF.
    if (p->ainsn.if_modifier)
        kcb->kprobe_saved_flags &= ~X86_EFLAGS_IF;
}

static void clear_btf(void)
{
    if (test_tsk_thread_flag(current, TIF_BLOCKSTEP)) {
        u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR) & ~(u64)DEBUGCTLMSR_BTF;
        native_write_msr(MSR_IA32_DEBUGCTLMSR, (u32)debugctl, (u32)(debugctl >> 32));
    }
}

static void restore_btf(void)
{
    if (test_tsk_thread_flag(current, TIF_BLOCKSTEP)) {
        u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR) | DEBUGCTLMSR_BTF;
        native_write_msr(MSR_IA32_DEBUGCTLMSR, (u32)debugctl, (u32)(debugctl >> 32));
    }
}

static void __kprobes setup_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb,
                                int reenter)
{
    if (reenter) {
        save_previous_kprobe(kcb);
        set_current_kprobe(p, regs, kcb);
        kcb->kprobe_status = KPROBE_REENTER;
    } else {
        kcb->kprobe_status = KPROBE_HIT_SS;
    }
    clear_btf();
    regs->flags |= X86_EFLAGS_TF;
    regs->flags &= ~X86_EFLAGS_IF;
    // A breakpoint that was there first is stepped in place.
    if (p->opcode == BREAKPOINT_INSTRUCTION)
        regs->ip = (unsigned long)p->addr;
    else
        regs->ip = (unsigned long)p->ainsn.insn;
}

// A probe hit while this CPU handles another. 1 when consumed.
static int __kprobes reenter_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
    switch (kcb->kprobe_status) {
    case KPROBE_HIT_SSDONE:
    case KPROBE_HIT_ACTIVE:
        kprobes_inc_nmissed_count(p);
        setup_singlestep(p, regs, kcb, 1);
        return 1;
    case KPROBE_HIT_SS:
        // Stepping the copy hit a probe: it would recurse forever.
        printk(KERN_WARNING "Unrecoverable kprobe detected at %p.\n", p->addr);
        dump_kprobe(p);
        BUG();
    default:
        WARN_ON(1);
        return 0;
    }
}

// The breakpoint trap. Interrupts are off (interrupt gate).
static int __kprobes kprobe_handler(struct pt_regs *regs)
{
    auto *addr = (kprobe_opcode_t *)(regs->ip - sizeof(kprobe_opcode_t));
    // Preemption stays off until the single step is handled.
    preempt_disable();
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    struct kprobe *p = get_kprobe(addr);
    if (p) {
        if (kprobe_running()) {
            if (reenter_kprobe(p, regs, kcb))
                return 1;
        } else {
            set_current_kprobe(p, regs, kcb);
            kcb->kprobe_status = KPROBE_HIT_ACTIVE;
            // A non-zero result redirected execution (jprobes).
            if (!p->pre_handler || !p->pre_handler(p, regs))
                setup_singlestep(p, regs, kcb, 0);
            return 1;
        }
    } else if (*addr != BREAKPOINT_INSTRUCTION) {
        // Removed by another CPU meanwhile: run the restored instruction.
        regs->ip = (unsigned long)addr;
        preempt_enable_no_resched();
        return 1;
    } else if (kprobe_running()) {
        p = __this_cpu_read(current_kprobe);
        if (p->break_handler && p->break_handler(p, regs)) {
            setup_singlestep(p, regs, kcb, 0);
            return 1;
        }
    }
    preempt_enable_no_resched();
    return 0;
}

// The copy ran at the slot: make it look as if it ran at the probe.
static void __kprobes resume_execution(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
    unsigned long *tos = stack_top(regs);
    unsigned long copy_ip = (unsigned long)p->ainsn.insn;
    unsigned long orig_ip = (unsigned long)p->addr;
    u8 modrm = 0;
    u8 op = first_opcode(p->ainsn.insn, &modrm);

    regs->flags &= ~X86_EFLAGS_TF;
    switch (op) {
    case 0x9c:  // pushf: the flags of the context that hit the probe
        *tos &= ~(X86_EFLAGS_TF | X86_EFLAGS_IF);
        *tos |= kcb->kprobe_old_flags;
        break;
    case 0xc2: case 0xc3: case 0xca: case 0xcb: case 0xcf: case 0xea:
        // The instruction pointer is already right.
        p->ainsn.boostable = 1;
        goto no_change;
    case 0xe8:  // call relative: return after the probed call
        *tos = orig_ip + (*tos - copy_ip);
        break;
    case 0x9a:  // call far
        *tos = orig_ip + (*tos - copy_ip);
        goto no_change;
    case 0xff:
        if ((modrm & 0x30) == 0x10) {
            // An indirect call, near or far: not boostable.
            *tos = orig_ip + (*tos - copy_ip);
            goto no_change;
        } else if ((modrm & 0x31) == 0x20 || (modrm & 0x31) == 0x21) {
            // An indirect jump, near or far.
            p->ainsn.boostable = 1;
            goto no_change;
        }
        break;
    default:
        break;
    }

    if (p->ainsn.boostable == 0) {
        if (regs->ip > copy_ip && (regs->ip - copy_ip) + RELATIVEJUMP_SIZE < MAX_INSN_SIZE) {
            // The copy and a jump back fit in the slot.
            synthesize_reljump((void *)regs->ip, (void *)(orig_ip + (regs->ip - copy_ip)));
            p->ainsn.boostable = 1;
        } else {
            p->ainsn.boostable = -1;
        }
    }
    regs->ip += orig_ip - copy_ip;

no_change:
    restore_btf();
}

// The single-step trap. 1 when it was this CPU's probe step.
static int __kprobes post_kprobe_handler(struct pt_regs *regs)
{
    struct kprobe *cur = kprobe_running();
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    if (!cur)
        return 0;
    // A debug trap inside a handler (a hardware breakpoint) is not our step.
    if (kcb->kprobe_status != KPROBE_HIT_SS && kcb->kprobe_status != KPROBE_REENTER)
        return 0;

    resume_execution(cur, regs, kcb);
    regs->flags |= kcb->kprobe_saved_flags;
    if (kcb->kprobe_status != KPROBE_REENTER && cur->post_handler) {
        kcb->kprobe_status = KPROBE_HIT_SSDONE;
        cur->post_handler(cur, regs, 0);
    }
    if (kcb->kprobe_status == KPROBE_REENTER)
        restore_previous_kprobe(kcb);
    else
        reset_current_kprobe();
    preempt_enable_no_resched();
    // Someone else single-steps this code too: let the trap go on.
    if (regs->flags & X86_EFLAGS_TF)
        return 0;
    return 1;
}

} // extern "C"

extern "C" {

unsigned long __kprobes recover_probed_instruction(kprobe_opcode_t *buf, unsigned long addr)
{
    struct kprobe *kp = get_kprobe((void *)addr);
    if (!kp)
        return addr;
    memcpy(buf, (void *)addr, MAX_INSN_SIZE * sizeof(kprobe_opcode_t));
    buf[0] = kp->opcode;
    return (unsigned long)buf;
}

void __kprobes synthesize_reljump(void *from, void *to)
{
    __synthesize_relative_insn(from, to, RELATIVEJUMP_OPCODE);
}

void __kprobes synthesize_relcall(void *from, void *to)
{
    __synthesize_relative_insn(from, to, RELATIVECALL_OPCODE);
}

int __kprobes arch_prepare_kprobe(struct kprobe *p)
{
    // The range is half-open: the probed byte itself.
    if (alternatives_text_reserved(p->addr, p->addr + 1))
        return -EINVAL;
    if (!can_probe((unsigned long)p->addr))
        return -EILSEQ;
    p->ainsn.insn = __get_insn_slot(&kprobe_insn_slots);
    if (!p->ainsn.insn)
        return -ENOMEM;
    if (!__copy_instruction(p->ainsn.insn, p->addr)) {
        __free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, 0);
        p->ainsn.insn = nullptr;
        return -EINVAL;
    }
    p->ainsn.boostable = can_boost(p->ainsn.insn, p->addr) ? 0 : -1;
    p->ainsn.if_modifier = is_IF_modifier(p->ainsn.insn);
    p->opcode = *p->ainsn.insn;
    return 0;
}

// Under text_mutex. One byte changes at once, so another CPU sees either
// the instruction or the breakpoint; the breakpoint's return serialises it.
void __kprobes arch_arm_kprobe(struct kprobe *p)
{
    static const kprobe_opcode_t brkp = BREAKPOINT_INSTRUCTION;
    text_poke_sync(p->addr, &brkp, 1);
}

void __kprobes arch_disarm_kprobe(struct kprobe *p)
{
    text_poke_sync(p->addr, &p->opcode, 1);
}

void __kprobes arch_remove_kprobe(struct kprobe *p)
{
    if (!p->ainsn.insn)
        return;
    // A boosted copy may still be running on some CPU.
    __free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, p->ainsn.boostable == 1);
    p->ainsn.insn = nullptr;
}

int __kprobes arch_trampoline_kprobe(struct kprobe *p)
{
    return 0;
}

int __kprobes arch_init_kprobes(void)
{
    return 0;
}

int __kprobes kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
    struct kprobe *cur = kprobe_running();
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    if (!cur)
        return 0;
    switch (kcb->kprobe_status) {
    case KPROBE_HIT_SS:
    case KPROBE_REENTER:
        // The copy faulted: the fault happens again at the probe address,
        // as an ordinary one, with the probe state cleared.
        regs->ip = (unsigned long)cur->addr;
        regs->flags &= ~X86_EFLAGS_TF;
        regs->flags |= kcb->kprobe_old_flags;
        if (kcb->kprobe_status == KPROBE_REENTER)
            restore_previous_kprobe(kcb);
        else
            reset_current_kprobe();
        preempt_enable_no_resched();
        break;
    case KPROBE_HIT_ACTIVE:
    case KPROBE_HIT_SSDONE:
        // A handler faulted.
        kprobes_inc_nmissed_count(cur);
        if (cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
            return 1;
        if (fixup_exception(regs))
            return 1;
        break;
    default:
        break;
    }
    return 0;
}

int __kprobes kprobe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data)
{
    auto *args = (struct die_args *)data;
    if (args->regs && user_mode_vm(args->regs))
        return NOTIFY_DONE;
    int ret = NOTIFY_DONE;
    switch (val) {
    case DIE_INT3:
        if (kprobe_handler(args->regs))
            ret = NOTIFY_STOP;
        break;
    case DIE_DEBUG:
        if (post_kprobe_handler(args->regs)) {
            // The step was ours: nobody else is to see it.
            *(unsigned long *)args->err &= ~(unsigned long)DR_STEP;
            ret = NOTIFY_STOP;
        }
        break;
    case DIE_GPF:
        if (!preemptible() && kprobe_running()) {
            unsigned long status = get_kprobe_ctlblk()->kprobe_status;
            if (kprobe_fault_handler(args->regs, args->trapnr))
                ret = NOTIFY_STOP;
            // The trap handler looked for a fix-up at the slot, not at the
            // probe address the fault now stands at.
            else if ((status == KPROBE_HIT_SS || status == KPROBE_REENTER) &&
                     fixup_exception(args->regs))
                ret = NOTIFY_STOP;
        }
        break;
    default:
        break;
    }
    return ret;
}

// ---- Jump probes ----

int __kprobes setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct jprobe *jp = container_of(p, struct jprobe, kp);
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    kcb->jprobe_saved_regs = *regs;
    kcb->jprobe_saved_sp = stack_top(regs);
    unsigned long addr = (unsigned long)kcb->jprobe_saved_sp;
    memcpy(kcb->jprobes_stack, (void *)addr, min((unsigned long)MAX_STACK_SIZE, stack_room(addr)));
    regs->flags &= ~X86_EFLAGS_IF;
    regs->ip = (unsigned long)jp->entry;
    return 1;
}

void __kprobes jprobe_return(void)
{
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    asm volatile("movl %0, %%esp\n\t"
                 "int3\n\t"
                 ".globl jprobe_return_end\n"
                 "jprobe_return_end:\n\t"
                 "nop\n\t"
                 :
                 : "r"(kcb->jprobe_saved_sp)
                 : "memory");
    __builtin_unreachable();
}
EXPORT_SYMBOL_GPL(jprobe_return);

int __kprobes longjmp_break_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    auto *addr = (u8 *)(regs->ip - 1);
    unsigned long *stack_addr = kcb->jprobe_saved_sp;
    if (addr > (u8 *)jprobe_return && addr < (u8 *)jprobe_return_end) {
        if (stack_top(regs) != stack_addr) {
            struct pt_regs *saved_regs = &kcb->jprobe_saved_regs;
            printk(KERN_ERR "current sp %p does not match saved sp %p\n", stack_top(regs),
                   stack_addr);
            printk(KERN_ERR "Saved registers for jprobe %p\n", container_of(p, struct jprobe, kp));
            show_regs(saved_regs);
            printk(KERN_ERR "Current registers\n");
            show_regs(regs);
            BUG();
        }
        *regs = kcb->jprobe_saved_regs;
        memcpy(stack_addr, kcb->jprobes_stack,
               min((unsigned long)MAX_STACK_SIZE, stack_room((unsigned long)stack_addr)));
        preempt_enable_no_resched();
        return 1;
    }
    return 0;
}

// ---- Return probes ----

void __kprobes arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    unsigned long *sara = stack_top(regs);
    ri->ret_addr = (kprobe_opcode_t *)*sara;
    *sara = (unsigned long)&kretprobe_trampoline;
}

// Builds a struct pt_regs on the stack (flags first, then room for cs,
// ip, orig_ax, gs and fs), asks trampoline_handler for the real return
// address and returns there through popf and ret.
asm(".pushsection .kprobes.text, \"ax\"\n"
    ".globl kretprobe_trampoline\n"
    ".type kretprobe_trampoline, @function\n"
    "kretprobe_trampoline:\n\t"
    "pushf\n\t"
    "subl $20, %esp\n\t"
    "pushl %es\n\t"
    "pushl %ds\n\t"
    "pushl %eax\n\t"
    "pushl %ebp\n\t"
    "pushl %edi\n\t"
    "pushl %esi\n\t"
    "pushl %edx\n\t"
    "pushl %ecx\n\t"
    "pushl %ebx\n\t"
    "movl %esp, %eax\n\t"
    "pushl %eax\n\t"
    "call trampoline_handler\n\t"
    "addl $4, %esp\n\t"
    // flags into the cs slot, the return address where flags were
    "movl 56(%esp), %edx\n\t"
    "movl %edx, 52(%esp)\n\t"
    "movl %eax, 56(%esp)\n\t"
    "popl %ebx\n\t"
    "popl %ecx\n\t"
    "popl %edx\n\t"
    "popl %esi\n\t"
    "popl %edi\n\t"
    "popl %ebp\n\t"
    "popl %eax\n\t"
    "addl $24, %esp\n\t"    // ds, es, fs, gs, orig_ax, ip
    "popf\n\t"
    "ret\n\t"
    ".size kretprobe_trampoline, . - kretprobe_trampoline\n"
    ".popsection\n");

void *__kprobes trampoline_handler(struct pt_regs *regs)
{
    struct hlist_head empty_rp;
    INIT_HLIST_HEAD(&empty_rp);
    struct hlist_head *head;
    unsigned long flags;
    unsigned long orig_ret_address = 0;
    unsigned long trampoline_address = (unsigned long)&kretprobe_trampoline;

    kretprobe_hash_lock(current, &head, &flags);
    regs->cs = __KERNEL_CS | pv_info.kernel_rpl;
    regs->gs = 0;
    regs->ip = trampoline_address;
    regs->orig_ax = ~0UL;

    // Nested return probes of this task all point at the trampoline but
    // the outermost of this chain, which holds the real address.
    struct kretprobe_instance *ri, *found = nullptr;
    struct hlist_node *tmp;
    hlist_for_each_entry_safe(ri, tmp, head, hlist) {
        if (ri->task != current)
            continue;
        orig_ret_address = (unsigned long)ri->ret_addr;
        found = ri;
        if (orig_ret_address != trampoline_address)
            break;
    }
    if (!found || !orig_ret_address || orig_ret_address == trampoline_address) {
        struct kretprobe *rp = found ? found->rp : nullptr;
        printk("kretprobe BUG!: Processing kretprobe %p @ %p\n", rp,
               rp ? (void *)rp->kp.addr : nullptr);
        BUG();
    }
    kprobe_opcode_t *correct_ret_addr = found->ret_addr;

    hlist_for_each_entry_safe(ri, tmp, head, hlist) {
        if (ri->task != current)
            continue;
        unsigned long this_ret = (unsigned long)ri->ret_addr;
        if (ri->rp && ri->rp->handler) {
            __this_cpu_write(current_kprobe, &ri->rp->kp);
            get_kprobe_ctlblk()->kprobe_status = KPROBE_HIT_ACTIVE;
            ri->ret_addr = correct_ret_addr;
            ri->rp->handler(ri, regs);
            __this_cpu_write(current_kprobe, nullptr);
        }
        recycle_rp_inst(ri, &empty_rp);
        if (this_ret != trampoline_address)
            break;
    }
    kretprobe_hash_unlock(current, &flags);

    hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
        hlist_del(&ri->hlist);
        kfree(ri);
    }
    return (void *)orig_ret_address;
}

} // extern "C"

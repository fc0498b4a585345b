// User-space probes, the processor's half: which instructions may be
// probed and what must be put right after one ran out of line, the step
// itself, the no-op shortcut, the return-address swap of return probes and
// the trap notifier that hands breakpoint and step traps to the core.
#define pr_fmt(fmt) "uprobe: " fmt
#include <tovra/uprobes.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/notifier.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <x86/insn.h>
#include <x86/kdebug.h>
#include <x86/ptrace.h>
#include <x86/processor-flags.h>
#include <x86/user_regs.h>

namespace {

// Marks the thread while a step runs: any trap in between overwrites it.
constexpr unsigned long uprobe_trap_nr = ~0UL;

// Eight words per 256 opcodes, bit n of word n / 32, built from the rows
// of refused opcodes so that the table and its list cannot disagree.
template <size_t N>
constexpr u32 opcode_word(const u8 (&refused)[N], unsigned word)
{
    // Starts with every opcode allowed and clears one bit per refused one: 0xcc is 6 * 32 + 12, so
    // it clears bit 12 of word 6.
    u32 w = ~0u;
    for (u8 op : refused)
        if (op / 32 == word)
            w &= ~(1u << (op % 32));
    return w;
}

// 0x0f is refused here only as a lone byte; two-byte opcodes are looked up by their second byte in
// the next table.
constexpr u8 refused_1byte[] = {
    0x07, 0x0f, 0x17, 0x1f, 0x26, 0x2e, 0x36, 0x3e, 0x63, 0x66, 0x67, 0x6c, 0x6d, 0x6e,
    0x6f, 0xcc, 0xcd, 0xce, 0xcf, 0xd6, 0xe4, 0xe5, 0xe6, 0xe7, 0xec, 0xed, 0xee, 0xef,
    0xf0, 0xf1, 0xf4, 0xfa, 0xfb,
};
// Refusing 0x38 and 0x3a also shuts out the three-byte opcodes, since only the byte after 0x0f is
// looked up.
constexpr u8 refused_2byte[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
    0x18, 0x24, 0x25, 0x26, 0x27, 0x30, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b,
    0x3c, 0x3d, 0x3e, 0x3f, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0xa6, 0xa7, 0xae, 0xb8,
    0xd0, 0xf0, 0xff,
};

bool opcode_good(const u32 *table, u8 op)
{
    return table[op / 32] & (1u << (op % 32));
}

// Segment overrides other than FS and GS, and LOCK.
bool prefix_refused(u8 p)
{
    return p == 0x26 || p == 0x2e || p == 0x36 || p == 0x3e || p == 0xf0;
}

// Picks what arch_uprobe_post_xol must correct. The default suits plain instructions and relative
// jumps alike: both leave an ip counted from the copy's address.
u16 fixups_for(struct insn *insn)
{
    switch (insn->opcode.bytes[0]) {
    // The flags just popped are the program's own, trap flag included, so the cleanup must not
    // clear TF afterwards.
    case 0x9d:                                  // popf
        return UPROBE_FIX_IP | UPROBE_FIX_SETF;
    // These load an absolute target, so ip is right already and shifting it would break it.
    case 0xc2: case 0xc3: case 0xca: case 0xcb: // returns
    case 0xea:                                  // far jump
        return 0;
    // The target is relative and the pushed return address points behind the copy, so both need
    // the shift.
    case 0xe8:                                  // call
        return UPROBE_FIX_IP | UPROBE_FIX_CALL;
    case 0x9a:                                  // far call
        return UPROBE_FIX_CALL;
    case 0xff:
        if (insn->opcode.nbytes != 1)
            break;
        // The caller decoded only as far as the opcode. The reg field tells the group's members
        // apart: in ff d0 it is 2, an indirect call, while inc, dec and push fall through to the
        // plain ip fix.
        insn_get_modrm(insn);
        switch (X86_MODRM_REG(insn->modrm.value)) {
        case 2: case 3:                         // indirect calls
            return UPROBE_FIX_CALL;
        case 4: case 5:                         // indirect jumps
            return 0;
        }
        break;
    }
    return UPROBE_FIX_IP;
}

struct uprobe_task *this_utask()
{
    return current->utask;
}

} // namespace

extern "C" {

const u32 good_insns_32[256 / 32] = {
    opcode_word(refused_1byte, 0), opcode_word(refused_1byte, 1),
    opcode_word(refused_1byte, 2), opcode_word(refused_1byte, 3),
    opcode_word(refused_1byte, 4), opcode_word(refused_1byte, 5),
    opcode_word(refused_1byte, 6), opcode_word(refused_1byte, 7),
};
const u32 good_2byte_insns[256 / 32] = {
    opcode_word(refused_2byte, 0), opcode_word(refused_2byte, 1),
    opcode_word(refused_2byte, 2), opcode_word(refused_2byte, 3),
    opcode_word(refused_2byte, 4), opcode_word(refused_2byte, 5),
    opcode_word(refused_2byte, 6), opcode_word(refused_2byte, 7),
};
static_assert(opcode_word(refused_1byte, 0) == 0x7f7f7f7f &&
              opcode_word(refused_1byte, 3) == 0xffff0f37 &&
              opcode_word(refused_1byte, 6) == 0xffbf0fff &&
              opcode_word(refused_1byte, 7) == 0xf3ec0f0f);
static_assert(opcode_word(refused_2byte, 0) == 0xfeffc000 &&
              opcode_word(refused_2byte, 1) == 0x000eff0f &&
              opcode_word(refused_2byte, 3) == 0xc0ffffff &&
              opcode_word(refused_2byte, 5) == 0xfeffbf3f &&
              opcode_word(refused_2byte, 6) == 0xfffeffff &&
              opcode_word(refused_2byte, 7) == 0x7ffeffff);

// Returns 0 with the fixups chosen, or -ENOTSUPP with them left at zero.
int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm,
                             unsigned long addr)
{
    (void)mm;
    (void)addr;
    auprobe->fixups = 0;
    struct insn insn;
    insn_init(&insn, auprobe->insn, 0);
    insn_get_opcode(&insn);
    if (!insn.opcode.got || !insn.opcode.nbytes)
        return -ENOTSUPP;
    // The decoder keeps at most four distinct prefixes (nbytes counts
    // repeats too) and leaves a fifth as the opcode: the instruction the
    // processor would run is then unknown.
    if (inat_is_legacy_prefix(insn.attr))
        return -ENOTSUPP;
    for (u8 p : insn.prefixes.bytes)
        if (prefix_refused(p))
            return -ENOTSUPP;
    u8 op = insn.opcode.bytes[0];
    bool good = insn.opcode.nbytes == 1 ? opcode_good(good_insns_32, op)
                                        : op == 0x0f && opcode_good(good_2byte_insns,
                                                                    insn.opcode.bytes[1]);
    if (!good)
        return -ENOTSUPP;
    auprobe->fixups = fixups_for(&insn);
    return 0;
}

// Sends the thread to the copied instruction with the trap flag set, so that it traps back after
// that one instruction. Either arch_uprobe_post_xol or arch_uprobe_abort_xol must follow to undo
// this.
int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
    (void)auprobe;
    struct uprobe_task *utask = this_utask();
    utask->autask.saved_trap_nr = current->thread.trap_nr;
    current->thread.trap_nr = uprobe_trap_nr;
    regs->ip = utask->xol_vaddr;
    // Must be read before TF is set below, or every step would look as if the program had been
    // single-stepping itself.
    utask->autask.saved_tf = !!(regs->flags & X86_EFLAGS_TF);
    regs->flags |= X86_EFLAGS_TF;
    // With block stepping on, TF traps only at branches, and the thread would run on past the
    // copy.
    if (test_tsk_thread_flag(current, TIF_BLOCKSTEP))
        set_task_blockstep(current, false);
    return 0;
}

int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
    struct uprobe_task *utask = this_utask();
    WARN_ON_ONCE(current->thread.trap_nr != uprobe_trap_nr);
    current->thread.trap_nr = utask->autask.saved_trap_nr;
    // Unsigned wrap-around is fine here: with vaddr 0x8001000 and xol_vaddr 0x9000080 this is
    // 0xff000f80, and an ip of 0x9000081 becomes 0x8001001.
    unsigned long correction = utask->vaddr - utask->xol_vaddr;
    int result = 0;
    if (auprobe->fixups & UPROBE_FIX_IP)
        regs->ip += correction;
    if (auprobe->fixups & UPROBE_FIX_CALL) {
        u32 ret;
        // The call has just pushed its return address, so it lies at the top of the stack. A
        // failed access is reported, but the trap flag below is still put right.
        user_ptr<u32> at(regs->sp);
        if (copy_from_user(&ret, at, sizeof(ret)))
            result = -EFAULT;
        else {
            ret += correction;
            if (copy_to_user(at, &ret, sizeof(ret)))
                result = -EFAULT;
        }
    }
    // The program was being stepped before the probe, and this trap was used up by the probe: pass
    // one on and leave TF set.
    if (utask->autask.saved_tf)
        send_sig(SIGTRAP, current, 0);
    else if (!(auprobe->fixups & UPROBE_FIX_SETF))
        regs->flags &= ~X86_EFLAGS_TF;
    return result;
}

// Ask before the post or abort hook restores the old trap number; after that the marker is gone
// and the answer is true.
bool arch_uprobe_xol_was_trapped(struct task_struct *t)
{
    return t->thread.trap_nr != uprobe_trap_nr;
}

// Puts ip back on the probed instruction as if it had not run, so no fixups apply and no step
// signal is sent.
void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
    (void)auprobe;
    struct uprobe_task *utask = this_utask();
    current->thread.trap_nr = utask->autask.saved_trap_nr;
    regs->ip = utask->vaddr;
    if (!utask->autask.saved_tf)
        regs->flags &= ~X86_EFLAGS_TF;
}

// Steps over a nop without running a copy; ip must stand on its first byte. 66 66 90 gives i = 2
// and moves ip by 3.
bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
    unsigned i = 0;
    while (i < MAX_UINSN_BYTES && auprobe->insn[i] == 0x66)
        i++;
    if (i == MAX_UINSN_BYTES || auprobe->insn[i] != 0x90)
        return false;
    regs->ip += i + 1;
    // A real nop would have raised a step trap here, so the signal stands in for it.
    if (regs->flags & X86_EFLAGS_TF)
        send_sig(SIGTRAP, current, 0);
    return true;
}

// Returns the address that was replaced, or ~0UL if the swap failed.
unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr,
                                                struct pt_regs *regs)
{
    u32 orig;
    user_ptr<u32> at(regs->sp);
    if (copy_from_user(&orig, at, sizeof(orig)))
        return ~0UL;
    // The slot already holds the trampoline, so there is nothing to write; the caller can tell by
    // the returned value.
    if (orig == trampoline_vaddr)
        return orig;
    u32 tramp = (u32)trampoline_vaddr;
    unsigned long left = copy_to_user(at, &tramp, sizeof(tramp));
    if (!left)
        return orig;
    // copy_to_user returns the bytes not written. All 4 left means the old address is intact and
    // only the probe fails; fewer means a mixed address the thread cannot return to.
    if (left != sizeof(tramp)) {
        pr_err("return address clobbered: pid=%d, %%sp=%#lx, %%ip=%#lx\n", current->pid,
               regs->sp, regs->ip);
        force_sig(SIGSEGV, current);
    }
    return ~0UL;
}

int arch_uprobe_exception_notify(struct notifier_block *self, unsigned long val, void *data)
{
    (void)self;
    struct die_args *args = (struct die_args *)data;
    struct pt_regs *regs = args->regs;
    // Kernel-mode traps are not ours (vm86 counts as user mode).
    if (!regs || ((regs->flags & X86_EFLAGS_VM) | (regs->cs & 3)) <= 2)
        return NOTIFY_DONE;
    // A breakpoint starts a step and a debug trap ends it. Unclaimed traps go on to the next
    // notifier, so a debugger's own breakpoints still reach it.
    int claimed = 0;
    if (val == DIE_INT3)
        claimed = uprobe_pre_sstep_notifier(regs);
    else if (val == DIE_DEBUG)
        claimed = uprobe_post_sstep_notifier(regs);
    return claimed ? NOTIFY_STOP : NOTIFY_DONE;
}

} // extern "C"

#pragma once
// The processor's half of user-space probes: the copied instruction with
// its fix-ups and the per-task state of an out-of-line step.
#include <tovra/types.h>

struct mm_struct;
struct pt_regs;
struct task_struct;
struct notifier_block;

typedef u8 uprobe_opcode_t;

#define MAX_UINSN_BYTES         16
#define UPROBE_XOL_SLOT_BYTES   128
#define UPROBE_SWBP_INSN        0xcc
#define UPROBE_SWBP_INSN_SIZE   1

// Fix-ups after an out-of-line step.
#define UPROBE_FIX_IP       0x1     // move the instruction pointer back to the program
#define UPROBE_FIX_CALL     0x2     // the pushed return address too
#define UPROBE_FIX_SETF     0x4     // the instruction sets TF itself (POPF)

struct arch_uprobe {
    u16 fixups;
    union {
        u8 insn[MAX_UINSN_BYTES];
        u8 ixol[MAX_UINSN_BYTES];
    };
};

struct arch_uprobe_task {
    unsigned long saved_trap_nr;
    unsigned int saved_tf;
};

extern "C" {
extern const u32 good_insns_32[256 / 32];
extern const u32 good_2byte_insns[256 / 32];

int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm,
                             unsigned long addr);
int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
bool arch_uprobe_xol_was_trapped(struct task_struct *t);
void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs);
unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr,
                                                struct pt_regs *regs);
int arch_uprobe_exception_notify(struct notifier_block *self, unsigned long val, void *data);
}

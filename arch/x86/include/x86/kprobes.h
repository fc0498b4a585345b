#pragma once
// The processor's half of kernel probes: the copied instruction, the
// per-CPU trap state and the trap entry points.
#include <tovra/types.h>
#include <x86/ptrace.h>
#include <x86/insn.h>

struct kprobe;
struct notifier_block;

typedef u8 kprobe_opcode_t;

#define BREAKPOINT_INSTRUCTION 0xcc
#define RELATIVEJUMP_OPCODE    0xe9
#define RELATIVECALL_OPCODE    0xe8
#define RELATIVE_ADDR_SIZE     4
#define RELATIVEJUMP_SIZE      (1 + RELATIVE_ADDR_SIZE)
#define MAX_STACK_SIZE         64

struct arch_specific_insn {
    kprobe_opcode_t *insn;  // the copy, in an executable slot
    // -1 never boosted, 0 not yet known, 1 a jump back follows the copy
    // (or none is needed).
    int boostable;
    bool if_modifier;       // CLI, STI, IRET or POPF
};

struct prev_kprobe {
    struct kprobe *kp;
    unsigned long status;
    unsigned long old_flags;
    unsigned long saved_flags;
};

struct kprobe_ctlblk {
    unsigned long kprobe_status;
    unsigned long kprobe_old_flags;     // TF and IF of the context that hit the probe
    unsigned long kprobe_saved_flags;   // the same, without IF for IF-modifiers
    unsigned long *jprobe_saved_sp;
    struct pt_regs jprobe_saved_regs;
    kprobe_opcode_t jprobes_stack[MAX_STACK_SIZE];
    struct prev_kprobe prev_kprobe;
};

extern "C" {
extern const u32 twobyte_is_boostable[256 / 32];
int kprobe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data);
int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
unsigned long recover_probed_instruction(kprobe_opcode_t *buf, unsigned long addr);
void synthesize_reljump(void *from, void *to);
void synthesize_relcall(void *from, void *to);
void kretprobe_trampoline(void);
void *trampoline_handler(struct pt_regs *regs);
}


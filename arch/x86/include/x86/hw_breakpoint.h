#pragma once
// The debug-register back end of breakpoint events: the processor's
// encodings of length and type, the control-register layout, and the
// ptrace view of the debug registers.
#include <tovra/types.h>

struct perf_event;
struct perf_sample_data;
struct pt_regs;
struct task_struct;
struct notifier_block;
struct user;

#define HBP_NUM 4                       // address registers per CPU

// arch_hw_breakpoint.len
#define X86_BREAKPOINT_LEN_X    0x40
#define X86_BREAKPOINT_LEN_1    0x40
#define X86_BREAKPOINT_LEN_2    0x44
#define X86_BREAKPOINT_LEN_4    0x4c
// arch_hw_breakpoint.type
#define X86_BREAKPOINT_EXECUTE  0x80
#define X86_BREAKPOINT_WRITE    0x81
#define X86_BREAKPOINT_RW       0x83

// Control register 7.
#define DR_ENABLE_SIZE      2           // local and global enable of a slot
#define DR_GLOBAL_ENABLE    0x2
#define DR_CONTROL_SHIFT    16          // slot n's type and length at 16 + 4n
#define DR_CONTROL_SIZE     4
#define DR_GLOBAL_SLOWDOWN  0x200       // exact data breakpoints
#define DR_CONTROL_RESERVED 0xfc00u     // never taken from ptrace
#define DR_TRAP0            0x1

// Set in the frame after an execution breakpoint: the return does not hit
// it again.
#define X86_EFLAGS_RF_BIT   0x10000

extern "C" {
unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type);
int decode_dr7(unsigned long dr7, int bpnum, unsigned *len, unsigned *type);
int arch_install_hw_breakpoint(struct perf_event *bp);
void arch_uninstall_hw_breakpoint(struct perf_event *bp);
int arch_check_bp_in_kernelspace(struct perf_event *bp);
int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type);
int arch_validate_hwbkpt_settings(struct perf_event *bp);
void arch_unregister_hw_breakpoint(struct perf_event *bp);
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
void hw_breakpoint_restore(void);
void hw_breakpoint_pmu_read(struct perf_event *bp);
// The current thread's debug registers as ptrace shows them, into a
// legacy core dump.
void aout_dump_debugregs(struct user *dump);
int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data);

void ptrace_triggered(struct perf_event *bp, struct perf_sample_data *data, struct pt_regs *regs);
struct perf_event *ptrace_register_breakpoint(struct task_struct *tsk, int len, int type,
                                              unsigned long addr, bool disabled);
int ptrace_modify_breakpoint(struct perf_event *bp, int len, int type, int disabled);
int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val);
}

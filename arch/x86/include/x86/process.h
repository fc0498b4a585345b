#pragma once
// Thread set-up, the switch's helpers and the idle routines of x86.
#include <tovra/types.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/thread_info.h>
#include <tovra/smp.h>

struct task_struct;
struct mm_struct;

// A thread's user-mode frame ends 8 bytes below its stack top.
#define task_pt_regs(task) \
    ((struct pt_regs *)((unsigned long)(task)->stack + THREAD_SIZE - 8) - 1)

// Flags that send the switch to __switch_to_xtra: user-return notifier,
// TSC disabling, I/O bitmap and branch stepping on the way out; the last
// three on the way in.
#define _TIF_WORK_CTXSW_PREV 0x2410800u
#define _TIF_WORK_CTXSW_NEXT 0x2410000u
static_assert(_TIF_WORK_CTXSW_PREV == ((1u << TIF_USER_RETURN_NOTIFY) | (1u << TIF_NOTSC) |
                                       (1u << TIF_IO_BITMAP) | (1u << TIF_BLOCKSTEP)));
static_assert(_TIF_WORK_CTXSW_NEXT == ((1u << TIF_NOTSC) | (1u << TIF_IO_BITMAP) |
                                       (1u << TIF_BLOCKSTEP)));

// Values of boot_option_idle_override.
enum idle_boot_override { IDLE_NO_OVERRIDE = 0, IDLE_HALT, IDLE_NOMWAIT, IDLE_POLL };

extern "C" {
extern unsigned long boot_option_idle_override;
extern void (*x86_idle)(void);
extern bool amd_e400_c1e_detected;

int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
                struct task_struct *p);
// Registers of a freshly loaded program (exec and the test loader).
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void arch_release_task_struct(struct task_struct *tsk);
void free_thread_xstate(struct task_struct *tsk);
void arch_task_cache_init(void);
void exit_thread(void);
// Exec: the old program's breakpoints, TLS descriptors and FPU state go.
void flush_thread(void);
// Exec: the initial stack pointer and break, randomised unless turned off.
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);
// Where a sleeping task waits: the first return address of its saved frame
// chain outside the scheduler's functions; 0 for a running task or a chain
// that leaves its stack.
unsigned long get_wchan(struct task_struct *p);
// The fourth word at a switched-out task's saved stack pointer; 0 when
// that lies outside its stack.
unsigned long thread_saved_pc(struct task_struct *tsk);
void release_thread(struct task_struct *dead_task);
// Makes the time-stamp counter fault in user mode for the current thread.
void disable_TSC(void);
// The caller's time-stamp-counter mode (PR_TSC_ENABLE or PR_TSC_SIGSEGV):
// stored at adr as an int, or set; 0, -EFAULT or -EINVAL.
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);

void arch_cpu_idle_enter(void);
void arch_cpu_idle(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle_dead(void);
void default_idle(void);
void amd_e400_idle(void);
void amd_e400_remove_cpu(int cpu);
void select_idle_routine(const struct cpuinfo_x86 *c);
bool xen_set_default_idle(void);
__noreturn void stop_this_cpu(void *dummy);

// Takes the atomic-kmap entries of prev out of this CPU's slots and puts
// next's in (highmem_32.cpp). Interrupts off.
void switch_kmaps(struct task_struct *prev, struct task_struct *next);
}
// Atomic-kmap slots the running task holds on this CPU.
DECLARE_PER_CPU(int, kmap_atomic_depth);

extern "C" PV_ABI void native_load_tls(struct thread_struct *t, unsigned int cpu);

// Loads the thread's TLS descriptors into this CPU's descriptor table;
// inline while the native routine is in the slot (the switch path).
static __always_inline void load_TLS(const struct thread_struct *t)
{
    if (__builtin_expect(pv_cpu_ops.load_tls != native_load_tls, 0)) {
        pv_cpu_ops.load_tls((struct thread_struct *)t, raw_smp_processor_id());
        return;
    }
    for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
        this_cpu_write(gdt_page.gdt[GDT_ENTRY_TLS_MIN + i].a, t->tls_array[i].a);
        this_cpu_write(gdt_page.gdt[GDT_ENTRY_TLS_MIN + i].b, t->tls_array[i].b);
    }
}

#pragma once
// The bottom of every kernel stack: struct thread_info, found by rounding the
// stack pointer down to the stack size. The entry code and the context switch
// read these fields by offset, so the layout is fixed.
#include <tovra/types.h>

#define THREAD_SIZE_ORDER 1
#define THREAD_SIZE       8192
#define STACK_END_MAGIC   0x57AC6E9D

// Offsets in struct thread_info that the entry code reads.
#define TI_flags                8
#define TI_cpu                  16
#define TI_preempt_lazy_count   24

// Thread flags: bit numbers in thread_info.flags.
#define TIF_SYSCALL_TRACE       0
#define TIF_NOTIFY_RESUME       1
#define TIF_SIGPENDING          2
#define TIF_NEED_RESCHED        3
#define TIF_SINGLESTEP          4
#define TIF_SYSCALL_EMU         6
#define TIF_SYSCALL_AUDIT       7
#define TIF_SECCOMP             8
#define TIF_NEED_RESCHED_LAZY   9
#define TIF_MCE_NOTIFY          10
#define TIF_USER_RETURN_NOTIFY  11
#define TIF_UPROBE              12
#define TIF_MCE_KILL            13      // SIGBUS due from a machine check
#define TIF_NOTSC               16
#define TIF_NOHZ                19
#define TIF_OOM_VICTIM          20
#define TIF_IO_BITMAP           22
#define TIF_FORCED_TF           24
#define TIF_BLOCKSTEP           25
#define TIF_LAZY_MMU_UPDATES    27      // switched out inside a page-table batch
#define TIF_SYSCALL_TRACEPOINT  28

#define _TIF_SIGPENDING         (1u << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED       (1u << TIF_NEED_RESCHED)
#define _TIF_NEED_RESCHED_LAZY  (1u << TIF_NEED_RESCHED_LAZY)
#define _TIF_NEED_RESCHED_MASK  (_TIF_NEED_RESCHED | _TIF_NEED_RESCHED_LAZY)

// Work masks of the entry code.
#define _TIF_WORK_SYSCALL_ENTRY     0x100801d1u
#define _TIF_ALLWORK_MASK           0x1008feffu
#define _TIF_WORK_MASK              0x0000fe2eu

// Bits of thread_info.status.
#define TS_USEDFPU              0x0001
#define TS_POLLING              0x0004
#define TS_RESTORE_SIGMASK      0x0008

#ifndef __ASSEMBLER__
struct task_struct;
struct exec_domain;
struct restart_block;
// The built-in execution domain (kernel/exec_domain.cpp): the first task's.
extern "C" struct exec_domain default_exec_domain;

typedef struct {
    unsigned long seg;
} mm_segment_t;

// State for restarting an interrupted system call: each call that restarts
// keeps its own record of arguments in args.
struct restart_block {
    long (*fn)(struct restart_block *);
    unsigned long args[6];
};

struct thread_info {
    struct task_struct *task;
    struct exec_domain *exec_domain;
    u32 flags;
    u32 status;
    u32 cpu;
    int saved_preempt_count;
    int preempt_lazy_count;
    mm_segment_t addr_limit;
    struct restart_block restart_block;
    unsigned long sysenter_return;     // user address (vDSO)
    unsigned long previous_esp;
    u8 supervisor_stack[0];
    unsigned int sig_on_uaccess_error : 1;
    unsigned int uaccess_err : 1;
};

// The entry code and the switch use these offsets.
static_assert(__builtin_offsetof(struct thread_info, task) == 0);
static_assert(__builtin_offsetof(struct thread_info, flags) == TI_flags);
static_assert(__builtin_offsetof(struct thread_info, status) == 12);
static_assert(__builtin_offsetof(struct thread_info, cpu) == TI_cpu);
static_assert(__builtin_offsetof(struct thread_info, saved_preempt_count) == 20);
static_assert(__builtin_offsetof(struct thread_info, preempt_lazy_count) == TI_preempt_lazy_count);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == 28);

#define KERNEL_DS ((mm_segment_t){ 0xffffffffUL })
#define USER_DS   ((mm_segment_t){ 0xc0000000UL })

#define INIT_THREAD_INFO(tsk)                               \
    {                                                       \
        &(tsk), &default_exec_domain, 0, 0, 0, (int)0x80000001, 0, KERNEL_DS, \
        { nullptr, { 0 } }, 0, 0, {}, 0, 0                  \
    }

#ifdef TOVRA_HOST
extern "C" struct thread_info *host_current_thread_info;
static inline struct thread_info *current_thread_info(void) { return host_current_thread_info; }
#else
// The stack pointer rounded down to the stack size.
static __always_inline struct thread_info *current_thread_info(void)
{
    unsigned long sp;
    asm("movl %%esp, %0" : "=r"(sp));
    return (struct thread_info *)(sp & ~(unsigned long)(THREAD_SIZE - 1));
}
#endif

static inline bool test_ti_thread_flag(const struct thread_info *ti, int flag)
{
    return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}
static inline void set_ti_thread_flag(struct thread_info *ti, int flag)
{
    __atomic_fetch_or(&ti->flags, 1u << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_ti_thread_flag(struct thread_info *ti, int flag)
{
    __atomic_fetch_and(&ti->flags, ~(1u << flag), __ATOMIC_SEQ_CST);
}
static inline bool test_and_set_ti_thread_flag(struct thread_info *ti, int flag)
{
    return (__atomic_fetch_or(&ti->flags, 1u << flag, __ATOMIC_SEQ_CST) >> flag) & 1;
}
static inline bool test_and_clear_ti_thread_flag(struct thread_info *ti, int flag)
{
    return (__atomic_fetch_and(&ti->flags, ~(1u << flag), __ATOMIC_SEQ_CST) >> flag) & 1;
}

#define test_thread_flag(flag)  test_ti_thread_flag(current_thread_info(), flag)
#define set_thread_flag(flag)   set_ti_thread_flag(current_thread_info(), flag)
#define clear_thread_flag(flag) clear_ti_thread_flag(current_thread_info(), flag)
#define tif_need_resched()      test_thread_flag(TIF_NEED_RESCHED)
#define tif_need_resched_lazy() test_thread_flag(TIF_NEED_RESCHED_LAZY)
#endif

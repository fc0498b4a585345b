#pragma once
// Where CPU time went: per-CPU tick counts by kind, the tick's charges to
// tasks, and the precise user/system split reported to user space.
#include <tovra/types.h>
#include <tovra/percpu-defs.h>

enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

// Jiffy counts of one CPU, changed only by that CPU's tick.
struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};

// proc: this CPU's interrupt and softirq counts, for /proc/stat and
// /proc/softirqs. Changed only by their own CPU, read without locks.
#define KSTAT_NR_SOFTIRQS 10
struct kernel_stat {
    unsigned long irqs_sum;
    unsigned int softirqs[KSTAT_NR_SOFTIRQS];
};

struct task_struct;
struct task_cputime;

extern "C" {
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
DECLARE_PER_CPU(struct kernel_stat, kstat);

// The timer tick: charges the interrupted task p (user_tick: it was in user
// mode), or this CPU's idle time. Hard-interrupt context.
void account_process_tick(struct task_struct *p, int user_tick);
void account_user_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled);
void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime,
                         unsigned long cputime_scaled);
void account_steal_time(unsigned long cputime);
void account_idle_time(unsigned long cputime);
void account_steal_ticks(unsigned long ticks);
void account_idle_ticks(unsigned long ticks);

// The group's usage: its dead threads' plus every live thread's, with the
// precise runtime. Takes RCU itself.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
// The same without the runtime the scheduler has not charged yet: the start
// of the group timer, to which those charges are added when they are made.
void thread_group_cputime_charged(struct task_struct *tsk, struct task_cputime *times);
// User and system jiffies of a task or of its group, their sum scaled to the
// precise runtime; never smaller than what was reported before.
void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
// stime * rtime / total without overflow (all jiffy counts).
unsigned long scale_stime(u32 stime, u32 rtime, u32 total);
// The CPU-time timers, checked by every tick against the interrupted task.
void run_posix_cpu_timers(struct task_struct *tsk);
}

static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
    return per_cpu(kstat, cpu).softirqs[irq];
}

static inline unsigned long kstat_cpu_irqs_sum(unsigned int cpu)
{
    return per_cpu(kstat, cpu).irqs_sum;
}

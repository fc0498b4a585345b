#pragma once
// Tree RCU's entry points beyond the common interface of <tovra/rcupdate.h>:
// the tickless-idle query, forcing, counters, tunables and the hooks of an
// external torture test.
#include <tovra/types.h>

extern "C" {
// For the tickless idle code: 1 (and *delta_jiffies all ones) when any
// flavour has callbacks queued on cpu, else 0.
int rcu_needs_cpu(int cpu, unsigned long *delta_jiffies);

// Ask for a forcing pass of the flavour now.
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);

// Grace periods completed so far (the flavour's `completed`).
long rcu_batches_completed(void);
long rcu_batches_completed_preempt(void);
long rcu_batches_completed_sched(void);
long rcu_batches_completed_bh(void);

// Set once the early init calls spawned RCU's threads; before that no
// callback is invoked.
extern int rcu_scheduler_fully_active;

// Tunables ("rcutree." and "rcupdate." parameters).
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern int rcu_fanout_leaf;
extern int rcu_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;
// The stall timeout in jiffies, with the parameter cut into 3..300 seconds.
int rcu_jiffies_till_stall_check(void);

// Hooks of an external torture test.
extern unsigned long rcutorture_testseq;
extern unsigned long rcutorture_vernum;
void rcutorture_record_test_transition(void);
void rcutorture_record_progress(void);
void do_trace_rcu_torture_read(void);
}

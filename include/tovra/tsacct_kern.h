#pragma once
// Extended task accounting: the basic and extended fields of a task's
// statistics record, and the per-task memory integrals behind them.
#include <tovra/types.h>

struct taskstats;
struct task_struct;
struct user_namespace;
struct pid_namespace;

extern "C" {
// Identity, times and faults of tsk, ids as seen from user_ns and pid_ns.
void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns,
                   struct taskstats *stats, struct task_struct *tsk);
// Memory integrals, peaks and I/O counters of p.
void xacct_add_tsk(struct taskstats *stats, struct task_struct *p);
// Bring the memory integrals up to the task's CPU time: at exit and exec,
// and after every CPU-time update (acct_account_cputime).
void acct_update_integrals(struct task_struct *tsk);
void acct_account_cputime(struct task_struct *tsk);
// A new task starts with empty integrals.
void acct_clear_integrals(struct task_struct *tsk);
}

#pragma once
// Orlet, the ptrace scope: the checks that the hook layer calls before the
// active security module's own, and the scope itself.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct task_struct;
struct ctl_table;

// The values of /proc/sys/kernel/orlet/ptrace_scope.
#define ORLET_SCOPE_DISABLED    0
#define ORLET_SCOPE_RELATIONAL  1
#define ORLET_SCOPE_CAPABILITY  2
#define ORLET_SCOPE_NO_ATTACH   3

extern "C" {
extern int ptrace_scope;

void orlet_init(void);
// Process context of the tracer. 0 or -EPERM (with a rate-limited notice).
int orlet_ptrace_access_check(struct task_struct *child, unsigned int mode);
int orlet_ptrace_traceme(struct task_struct *parent);
// Drops every exception naming the task, as tracer or tracee.
void orlet_task_free(struct task_struct *task);
// -ENOSYS for an option that is neither a capability one nor the
// set-ptracer one.
int orlet_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                     unsigned long arg5);
// Writes need CAP_SYS_PTRACE; writing the table's maximum raises its minimum
// to it.
int orlet_dointvec_minmax(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos);
}

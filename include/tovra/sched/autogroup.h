#pragma once
// Autogroups: one task group per session, so that a terminal's jobs compete
// with other sessions as one unit. Effective while sched_autogroup_enabled
// is set; a switch takes effect at each task's next group move.
struct task_struct;
struct signal_struct;
struct seq_file;

extern "C" {
extern int sysctl_sched_autogroup_enabled;
// p's process starts a new session: a new autogroup for all its threads.
void sched_autogroup_create_attach(struct task_struct *p);
// Back to the default autogroup.
void sched_autogroup_detach(struct task_struct *p);
// A new process's signal record takes a reference on the current process's
// autogroup; the record's release drops it.
void sched_autogroup_fork(struct signal_struct *sig);
void sched_autogroup_exit(struct signal_struct *sig);
// A new task, under its parent's signal lock before it is linked: takes
// the group its signal record's autogroup (or its control group) names.
void sched_fork_settle_group(struct task_struct *p);
// Tests only: called by fork once the child's scheduling state is copied
// from the parent, before its signal record is.
extern void (*fork_sched_forked_hook)(struct task_struct *child);
// Tests only: called in the forking task after its first look at the
// process limit, before the child is counted for its user.
extern void (*fork_nproc_checked_hook)(struct task_struct *child);
// The per-process file "autogroup": "/autogroup-<id> nice <n>" for a
// session group, nothing for the default one; a write sets the nice level
// of the whole group (0, -EINVAL, -EPERM, -EAGAIN or the security hook's).
void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m);
int proc_sched_autogroup_set_nice(struct task_struct *p, int nice);
}

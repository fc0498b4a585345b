#pragma once
// Resource limits and usage reports for kernel callers.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/resource.h>

struct task_struct;

extern "C" {
// The ceiling of RLIMIT_NOFILE's hard limit.
extern unsigned int sysctl_nr_open;

// Reads the limit into old and/or stores new (either may be null). 0,
// -EINVAL, -EPERM or -ESRCH; the limit is unchanged on error.
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
               struct rlimit *old_rlim);
// Fills the user record for RUSAGE_SELF, _CHILDREN, _THREAD or _BOTH of
// p's group. 0 or -EFAULT.
int getrusage(struct task_struct *p, int who, user_ptr<struct rusage> ru);
void do_sys_times(struct tms *tms);
}

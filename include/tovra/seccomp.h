#pragma once
// Secure computing: the system calls a thread may make, by strict mode or by
// a chain of filter programs that it and its ancestors installed.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/seccomp.h>

struct seccomp_filter;
struct task_struct;

// Part of struct task_struct. Only the thread itself changes it (fork
// copies it); the chain it points to is immutable, so the entry path reads
// it without a lock.
struct seccomp {
    int mode;                           // SECCOMP_MODE_*; never goes down
    struct seccomp_filter *filter;      // the newest filter, or null
};

extern "C" {
// On system-call entry of a thread with TIF_SECCOMP: 0 to run the call, -1
// to skip it (its return register is set). Does not return when the thread
// is killed.
int __secure_computing(int this_syscall);
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long seccomp_mode, user_ptr<char> filter);
long seccomp_attach_user_filter(user_ptr<char> user_filter);
// Fork takes a reference on the inherited chain; releasing the task record
// drops it, freeing every filter that nobody else uses.
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);
// The word at offset off of the current call's struct seccomp_data.
u32 seccomp_bpf_load(int off);
}

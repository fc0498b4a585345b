#pragma once
// The access rule for inspecting another task (its memory, its /proc files).
// FIXME(#37): the rest of process tracing.

struct task_struct;

#define PTRACE_MODE_READ    0x01
#define PTRACE_MODE_ATTACH  0x02
#define PTRACE_MODE_NOAUDIT 0x04

// task->ptrace: the tracer wants to see the task's exit, and the calls
// that a secure-computing filter hands it.
#define PT_TRACE_EXIT       0x00000200
#define PT_TRACE_SECCOMP    0x00000400

#define PTRACE_EVENT_SECCOMP 7

extern "C" {
// The caller holds task's task lock. 0 or -EPERM (or the security module's error).
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
// Whether the caller may inspect task in mode; takes the task lock.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
}

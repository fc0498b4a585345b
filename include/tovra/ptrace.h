#pragma once
// Process tracing: the links between a tracer and its tracees, the access
// rule for inspecting another task, and the reports a tracee makes.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/ptrace.h>

struct task_struct;
struct pt_regs;
struct pid;

#define PTRACE_MODE_READ    0x01
#define PTRACE_MODE_ATTACH  0x02
#define PTRACE_MODE_NOAUDIT 0x04

// task->ptrace: traced, by a tracer that held the privilege at attach time,
// by seize; the user options shifted left by PT_OPT_FLAG_SHIFT.
#define PT_PTRACED          0x00000001
#define PT_PTRACE_CAP       0x00000004
#define PT_SEIZED           0x00010000
#define PT_OPT_FLAG_SHIFT   3
#define PT_EVENT_FLAG(event) (1u << (PT_OPT_FLAG_SHIFT + (event)))
#define PT_TRACESYSGOOD     PT_EVENT_FLAG(0)
#define PT_TRACE_FORK       PT_EVENT_FLAG(PTRACE_EVENT_FORK)
#define PT_TRACE_VFORK      PT_EVENT_FLAG(PTRACE_EVENT_VFORK)
#define PT_TRACE_CLONE      PT_EVENT_FLAG(PTRACE_EVENT_CLONE)
#define PT_TRACE_EXEC       PT_EVENT_FLAG(PTRACE_EVENT_EXEC)
#define PT_TRACE_VFORK_DONE PT_EVENT_FLAG(PTRACE_EVENT_VFORK_DONE)
#define PT_TRACE_EXIT       PT_EVENT_FLAG(PTRACE_EVENT_EXIT)
#define PT_TRACE_SECCOMP    PT_EVENT_FLAG(PTRACE_EVENT_SECCOMP)
#define PT_EXITKILL         (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)

static_assert(PT_TRACE_EXIT == 0x200 && PT_TRACE_SECCOMP == 0x400 && PT_EXITKILL == 0x800000);

extern "C" {
// The caller holds task's task lock. 0 or -EPERM (or the security module's error).
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
// Whether the caller may inspect task in mode; takes the task lock.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
// Tests only: called by the access check once it has read task's
// credentials and left RCU, before it judges in task's user namespace.
extern void (*ptrace_access_creds_read_hook)(struct task_struct *task);

// tasklist_lock held for writing.
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);
// tasklist_lock held for writing; released and taken again.
void exit_ptrace(struct task_struct *tracer);
// Tests only: called by a wait that reaped p, a tracee of its group traced
// from outside p's real parent's, between dropping tasklist_lock and
// taking it again to unlink p.
extern void (*wait_reap_traced_hook)(struct task_struct *p);

int ptrace_readdata(struct task_struct *tsk, unsigned long src, user_ptr<char> dst, int len);
int ptrace_writedata(struct task_struct *tsk, user_ptr<const char> src, unsigned long dst, int len);
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
// The architecture's requests; the rest go to ptrace_request.
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int ptrace_trapping_sleep_fn(void *flags);

// The tracee's side: an event stop when the tracer asked for event (the
// message is message), and the reports of a system call's entry.
void ptrace_event(int event, unsigned long message);
bool ptrace_event_enabled(struct task_struct *task, int event);
// The same with a child's number as the tracer sees it for its message.
void ptrace_event_pid(int event, struct pid *pid);
// Fork: links child to the caller's tracer when trace asks for it.
void ptrace_init_task(struct task_struct *child, bool ptrace);
// The stop at a traced system call's entry or exit.
void ptrace_report_syscall(void);
// True when the call must be skipped (a fatal signal came meanwhile).
bool tracehook_report_syscall_entry(struct pt_regs *regs);
}

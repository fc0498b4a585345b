#pragma once
// Core dumps: a process killed by a dumping signal stops its other threads,
// names a file (or starts a helper fed through a pipe) from the pattern
// sysctl, and its executable format writes the image through the bounded
// output primitives below.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/signal.h>

#define CORENAME_MAX_SIZE 128

struct file;
struct pt_regs;
struct task_struct;

// Each thread that stops for a dump puts its own record on the list.
struct core_thread {
    struct task_struct *task;       // cleared by the dumper to let it go
    struct core_thread *next;
};

// On the dumper's stack, published in mm_struct.core_state while the
// other threads stop.
struct core_state {
    atomic_t nr_threads;            // threads still to arrive
    struct core_thread dumper;      // list head: the dumper itself
    struct completion startup;      // the last arriving thread completes it
};

// The dump's parameters, handed to the format's writer.
struct coredump_params {
    const siginfo_t *siginfo;
    struct pt_regs *regs;
    struct file *file;
    unsigned long limit;            // bytes that may be written or skipped
    unsigned long mm_flags;         // snapshot: dumpable mode and filter
    loff_t written;
};

extern "C" {
// /proc/sys/kernel: core_pattern, core_uses_pid, core_pipe_limit.
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

// Called by the signal code for a dumping signal; the group exit follows.
void do_coredump(const siginfo_t *siginfo);

// Output steps for format writers: 1 when done, 0 when the limit, a signal
// or an error stopped the dump.
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_align(struct coredump_params *cprm, int align);
}

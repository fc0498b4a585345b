#pragma once
// Running a function on a CPU above every task of that CPU (its stopper
// thread "migration/%u" in the stop class), on several CPUs, or on the
// whole machine in lock step with interrupts off everywhere.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/percpu-defs.h>

struct cpumask;
struct cpu_stop_done;

typedef int (*cpu_stop_fn_t)(void *arg);

// A queued stop work; the caller owns it until fn has run or the work was
// dropped (done signalled).
struct cpu_stop_work {
    struct list_head list;
    cpu_stop_fn_t fn;
    void *arg;
    struct cpu_stop_done *done;     // null for stop_one_cpu_nowait
};

extern "C" {
// Each CPU's stopper thread.
DECLARE_PER_CPU(struct task_struct *, cpu_stopper_task);
// Held by every multi-CPU stop while its works are queued and run.
extern struct mutex stop_cpus_mutex;

// All of these may sleep except stop_one_cpu_nowait.
// Runs fn(arg) on cpu's stopper and waits for its result; -ENOENT when it
// did not run (the CPU is not online or its stopper is disabled).
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// Queues without waiting; never sleeps. fn must return 0.
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
                         struct cpu_stop_work *work_buf);
// Both CPUs stop together; fn runs on cpu1 with interrupts off while cpu2
// spins. -ENOENT if either CPU is not active or the stop did not run.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
// fn on every CPU of cpumask through its stopper, each on its own.
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
// -EAGAIN at once while another multi-CPU stop runs.
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);

// Every online CPU stops with interrupts off; fn(data) runs on the CPUs of
// cpus (null: the first online CPU) while the others spin. The caller of
// __stop_machine holds hotplug off; stop_machine does that itself.
int __stop_machine(int (*fn)(void *), void *data, const struct cpumask *cpus);
int stop_machine(int (*fn)(void *), void *data, const struct cpumask *cpus);
// From a CPU being brought up that is not active yet: busy-waits.
int stop_machine_from_inactive_cpu(int (*fn)(void *), void *data, const struct cpumask *cpus);
}

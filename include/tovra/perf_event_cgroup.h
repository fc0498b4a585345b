#pragma once
// Control-group performance events: the per-group state of the
// "perf_event" controller and the switch the context-switch hooks call.
#include <tovra/cgroup.h>
#include <tovra/perf_event.h>

// One group's time on one CPU: it runs only while the CPU runs a task of
// the group or of a descendant.
struct perf_cgroup_info {
    u64 time;
    u64 timestamp;
};

struct perf_cgroup {
    struct cgroup_subsys_state css;
    struct perf_cgroup_info __percpu *info;
};

// perf_cgroup_switch modes.
#define PERF_CGROUP_SWOUT 0x1
#define PERF_CGROUP_SWIN 0x2

extern "C" {
// Control-group events accounted for each CPU; the context-switch hooks
// switch groups only where there are some.
DECLARE_PER_CPU(atomic_t, perf_cgroup_events);

// On the task's CPU, the task current or about to be: the CPU contexts
// with group events leave the old group (SWOUT) and take the task's (SWIN).
void perf_cgroup_switch(struct task_struct *task, int mode);
}

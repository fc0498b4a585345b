#pragma once
// The CPU hotplug lock's state, shared with the tests that wait on it.
#include <tovra/mutex.h>

struct task_struct;

extern "C" {
// The writer waits for readers to leave, then keeps new ones out by holding
// lock for the whole operation.
struct cpu_hotplug_state {
    struct task_struct *active_writer;
    struct mutex lock;              // guards refcount
    int refcount;
};
extern struct cpu_hotplug_state cpu_hotplug;
}

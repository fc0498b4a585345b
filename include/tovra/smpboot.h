#pragma once
// Per-CPU kernel threads that follow their CPU: created before it comes
// up, parked while it is down, unparked when it returns. And the idle
// tasks of the secondary CPUs.
#include <tovra/types.h>
#include <tovra/list.h>

struct task_struct;

// A registered per-CPU thread. Every hook is optional except
// thread_should_run and thread_fn; all run in the thread, on its CPU,
// except create (called by the controller with the thread parked) and
// pre_unpark (called by the controller before it unparks the thread).
struct smp_hotplug_thread {
    struct task_struct **store;             // per-CPU slot for each CPU's task
    struct list_head list;                  // in hotplug_threads
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);        // first run
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);       // first run after a park
    void (*pre_unpark)(unsigned int cpu);
    bool selfparking;                       // parks itself; never parked by the controller
    const char *thread_comm;                // name format taking the CPU number
};

enum {
    HP_THREAD_NONE = 0,
    HP_THREAD_ACTIVE = 1,
    HP_THREAD_PARKED = 2,
};

// Each thread's argument.
struct smpboot_thread_data {
    unsigned int cpu;
    unsigned int status;                    // HP_THREAD_*
    struct smp_hotplug_thread *ht;
};

extern "C" {
// May sleep. 0 or a negative errno (no thread of ht is left on failure).
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);

// For the hotplug operations, inside cpu_hotplug_begin/done.
int smpboot_create_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);

// The CPU's idle task, re-initialised for it; ERR_PTR(-ENOMEM) if none.
struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
}

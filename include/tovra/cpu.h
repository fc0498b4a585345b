#pragma once
// CPU hotplug: bringing CPUs up and down at run time, the notifier chain
// that tells the rest of the kernel, and the reader side that holds it off.
// A callback gets the action and the CPU number as (void *)(long)cpu.
#include <tovra/notifier.h>
struct cpumask;

#define CPU_ONLINE          0x0002  // up, its per-CPU threads run
#define CPU_UP_PREPARE      0x0003  // before it starts; may refuse
#define CPU_UP_CANCELED     0x0004  // to those that got UP_PREPARE
#define CPU_DOWN_PREPARE    0x0005  // before it goes; may refuse
#define CPU_DOWN_FAILED     0x0006
#define CPU_DEAD            0x0007  // gone; called on another CPU
#define CPU_DYING           0x0008  // on the dying CPU, irqs off, machine stopped
#define CPU_POST_DEAD       0x0009  // after the hotplug lock is dropped
#define CPU_STARTING        0x000A  // on the new CPU, early, irqs off
// Added to the action while tasks are frozen for suspend or resume.
#define CPU_TASKS_FROZEN    0x0010
#define CPU_ONLINE_FROZEN       (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN   (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN  (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_DOWN_PREPARE_FROZEN (CPU_DOWN_PREPARE | CPU_TASKS_FROZEN)
#define CPU_DOWN_FAILED_FROZEN  (CPU_DOWN_FAILED | CPU_TASKS_FROZEN)
#define CPU_DEAD_FROZEN         (CPU_DEAD | CPU_TASKS_FROZEN)
#define CPU_DYING_FROZEN        (CPU_DYING | CPU_TASKS_FROZEN)
#define CPU_STARTING_FROZEN     (CPU_STARTING | CPU_TASKS_FROZEN)

// The same events under their long names.
#define CPU_EV_ONLINE       CPU_ONLINE
#define CPU_EV_UP_PREPARE   CPU_UP_PREPARE
#define CPU_EV_UP_CANCELED  CPU_UP_CANCELED
#define CPU_EV_DOWN_PREPARE CPU_DOWN_PREPARE
#define CPU_EV_DOWN_FAILED  CPU_DOWN_FAILED
#define CPU_EV_DEAD         CPU_DEAD
#define CPU_EV_DYING        CPU_DYING
#define CPU_EV_POST_DEAD    CPU_POST_DEAD
#define CPU_EV_STARTING     CPU_STARTING
#define CPU_EV_TASKS_FROZEN CPU_TASKS_FROZEN

// Notifier priorities of the system's own callbacks (higher runs first).
#define CPU_PRI_SCHED_ACTIVE    2147483647
#define CPU_PRI_CPUSET_ACTIVE   (CPU_PRI_SCHED_ACTIVE - 1)
#define CPU_PRI_PERF            20
#define CPU_PRI_MIGRATION       10
#define CPU_PRI_WORKQUEUE_UP    5
#define CPU_PRI_WORKQUEUE_DOWN  (-5)
#define CPU_PRI_SCHED_INACTIVE  (-2147483647)
#define CPU_PRI_CPUSET_INACTIVE (-2147483647 - 1)

struct mutex;
struct task_struct;

extern "C" {
// Serialises every hotplug operation and change of cpu_chain.
extern struct mutex cpu_add_remove_lock;
// While set, cpu_up and cpu_down fail with -EBUSY.
extern int cpu_hotplug_disabled;
// CPUs disable_nonboot_cpus took down.
extern struct cpumask frozen_cpus;

// May sleep. 0 or a negative errno.
int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
// The same, for a caller that already holds cpu_maps_update_begin.
int __register_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);

// May sleep. 0; -EINVAL for a CPU that is not possible, not present or
// already online (up) / not online (down); -EBUSY while hotplug is disabled
// or for the last online CPU; a callback's or the architecture's error.
int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);

// Reader side: nests, may sleep; the writer waits until no reader remains.
void get_online_cpus(void);
void put_online_cpus(void);
// Writer side, for the hotplug operations (under cpu_maps_update_begin).
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);

// Called with preemption disabled by the outermost migrate_disable and
// migrate_enable: holds the CPU's unplug off while the task is pinned.
void pin_current_cpu(void);
void unpin_current_cpu(void);

// On the new CPU, early, interrupts off.
void notify_cpu_starting(unsigned int cpu);
void clear_tasks_mm_cpumask(int cpu);

// Suspend: every CPU but the first online one down, and back.
int disable_nonboot_cpus(void);
void enable_nonboot_cpus(void);

// Calls the chain with val; *nr_calls counts the callbacks made (at most
// nr_to_call, -1 for all). 0 or the refusing callback's errno.
int __cpu_notify(unsigned long val, void *v, int nr_to_call, int *nr_calls);
// An error here stops the kernel.
void cpu_notify_nofail(unsigned long val, void *v);
}

// A callback registered at start-up from an init function.
#define cpu_notifier(fn, pri)                                                   \
    do {                                                                        \
        static struct notifier_block fn##_nb = { fn, nullptr, (pri) };         \
        register_cpu_notifier(&fn##_nb);                                        \
    } while (0)
#define hotcpu_notifier(fn, pri) cpu_notifier(fn, pri)

// The CPU number a hotplug callback receives.
static inline unsigned int hcpu_to_cpu(void *hcpu) { return (unsigned int)(unsigned long)hcpu; }

// --- CPU devices --------------------------------------------------------------
// One per CPU on the "cpu" subsystem (/sys/devices/system/cpu/cpuN),
// registered at start-up; hotpluggable decides whether the CPU offers an
// "online" control. CPU objects are static: their release does nothing.
#include <tovra/device.h>

struct cpu {
    int node_id;        // memory node: always 0 here
    int hotpluggable;
    struct device dev;
};

extern "C" {
extern struct bus_type cpu_subsys;

// May sleep. 0 or the device registration's error.
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
// The device of a possible CPU below nr_cpu_ids, else NULL.
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
// Device-model start-up (driver_init): the "cpu" and "container" subsystems.
void cpu_dev_init(void);
void container_dev_init(void);
}

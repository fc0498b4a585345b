#pragma once
// The CPU idle framework: one driver's table of idle states, one device per
// CPU with its statistics, and the governors that pick a state on each idle
// entry (drivers/cpuidle/).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kobject.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>

#define CPUIDLE_STATE_MAX     10
#define CPUIDLE_NAME_LEN      16
#define CPUIDLE_DESC_LEN      32

#define CPUIDLE_FLAG_TIME_VALID  0x01   // the state measures its own residency
#define CPUIDLE_FLAG_TIMER_STOP  0x04   // the local timer stops: use the broadcast timer
#define CPUIDLE_FLAG_TLB_FLUSHED 0x10000
#define CPUIDLE_DRIVER_FLAGS_MASK 0xFF000000

#ifndef __ASSEMBLER__
struct module;
struct cpuidle_device;
struct cpuidle_driver;

struct cpuidle_state {
    char name[CPUIDLE_NAME_LEN];
    char desc[CPUIDLE_DESC_LEN];
    unsigned int flags;
    unsigned int exit_latency;       // us
    int power_usage;                 // mW
    unsigned int target_residency;   // us
    bool disabled;                   // by the driver, for every CPU
    // Entered with interrupts off; returns the index entered or a negative errno.
    int (*enter)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
    int (*enter_dead)(struct cpuidle_device *dev, int index);
};

struct cpuidle_state_usage {
    unsigned long long disable;      // user switch from sysfs
    unsigned long long usage;
    unsigned long long time;         // us
};

struct cpuidle_state_kobj {
    struct cpuidle_state *state;
    struct cpuidle_state_usage *state_usage;
    struct completion kobj_unregister;
    struct kobject kobj;
};

struct cpuidle_device_kobj {
    struct cpuidle_device *dev;
    struct completion kobj_unregister;
    struct kobject kobj;
};

struct cpuidle_device {
    unsigned int registered : 1;
    unsigned int enabled : 1;
    unsigned int cpu;
    int last_residency;              // us; 0 when the last entry failed
    int state_count;
    struct cpuidle_state_usage states_usage[CPUIDLE_STATE_MAX];
    struct cpuidle_state_kobj *kobjs[CPUIDLE_STATE_MAX];
    struct cpuidle_driver_kobj *kobj_driver;   // unused: one driver only
    struct cpuidle_device_kobj *kobj_dev;
    struct list_head device_list;
};

struct cpuidle_driver {
    const char *name;
    struct module *owner;
    int refcnt;                      // under cpuidle_driver_lock
    unsigned int bctimer : 1;
    struct cpuidle_state states[CPUIDLE_STATE_MAX];
    int state_count;
    int safe_state_index;
    struct cpumask *cpumask;         // null: the possible CPUs
};

struct cpuidle_governor {
    char name[CPUIDLE_NAME_LEN];
    struct list_head governor_list;
    unsigned int rating;
    int (*enable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
    void (*disable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
    int (*select)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
    void (*reflect)(struct cpuidle_device *dev, int index);
    struct module *owner;
};

extern "C" {
DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);

// Driver side. All may sleep.
int cpuidle_register_driver(struct cpuidle_driver *drv);
void cpuidle_unregister_driver(struct cpuidle_driver *drv);
struct cpuidle_driver *cpuidle_get_driver(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
struct cpuidle_driver *cpuidle_driver_ref(void);
void cpuidle_driver_unref(void);
int cpuidle_register_device(struct cpuidle_device *dev);
void cpuidle_unregister_device(struct cpuidle_device *dev);
int cpuidle_enable_device(struct cpuidle_device *dev);
void cpuidle_disable_device(struct cpuidle_device *dev);
int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus);
void cpuidle_unregister(struct cpuidle_driver *drv);
void cpuidle_pause_and_lock(void);
void cpuidle_resume_and_unlock(void);
void cpuidle_pause(void);
void cpuidle_resume(void);
void cpuidle_install_idle_handler(void);
void cpuidle_uninstall_idle_handler(void);
int cpuidle_disabled(void);
void disable_cpuidle(void);

// Governor side.
int cpuidle_register_governor(struct cpuidle_governor *gov);
int cpuidle_switch_governor(struct cpuidle_governor *gov);   // cpuidle_lock held

// Idle path: interrupts off on entry, on at return.
int cpuidle_idle_call(void);
int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
int cpuidle_play_dead(void);
int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);

// The native x86 driver.
int intel_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
}

static_assert(sizeof(struct cpuidle_state) == 76);
static_assert(sizeof(struct cpuidle_state_usage) == 24);
#endif

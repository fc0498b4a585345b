#pragma once
// System sleep: the sleep states, the platform operations a firmware back
// end registers, the PM notifier events, the system-sleep lock, the test
// levels that stop a transition early, and the entry points of suspend and
// hibernation.
#include <tovra/types.h>
#include <tovra/notifier.h>
#include <tovra/mutex.h>
#include <tovra/pm.h>

struct device;

typedef int suspend_state_t;

#define PM_SUSPEND_ON       ((suspend_state_t)0)
#define PM_SUSPEND_FREEZE   ((suspend_state_t)1)
#define PM_SUSPEND_STANDBY  ((suspend_state_t)2)
#define PM_SUSPEND_MEM      ((suspend_state_t)3)
#define PM_SUSPEND_MIN      PM_SUSPEND_FREEZE
#define PM_SUSPEND_MAX      ((suspend_state_t)4)

// Events of the PM notifier chain.
#define PM_HIBERNATION_PREPARE  0x0001
#define PM_POST_HIBERNATION     0x0002
#define PM_SUSPEND_PREPARE      0x0003
#define PM_POST_SUSPEND         0x0004
#define PM_RESTORE_PREPARE      0x0005
#define PM_POST_RESTORE         0x0006

// Where a test run of a transition stops, waits and unwinds.
enum {
    TEST_NONE = 0,
    TEST_CORE = 1,
    TEST_CPUS = 2,
    TEST_PLATFORM = 3,
    TEST_DEVICES = 4,
    TEST_FREEZER = 5,
    __TEST_AFTER_LAST
};
#define TEST_FIRST TEST_NONE
#define TEST_MAX   (__TEST_AFTER_LAST - 1)

// Every member may be empty, except enter for a platform state.
struct platform_suspend_ops {
    bool (*valid)(suspend_state_t state);
    int (*begin)(suspend_state_t state);
    int (*prepare)(void);
    int (*prepare_late)(void);
    int (*enter)(suspend_state_t state);
    void (*wake)(void);
    void (*finish)(void);
    bool (*suspend_again)(void);
    void (*end)(void);
    void (*recover)(void);
};

extern "C" {
// The system-sleep lock: one transition at a time.
extern struct mutex pm_mutex;
extern int pm_test_level;
extern const char *const pm_states[PM_SUSPEND_MAX];
extern const char *const pm_tests[__TEST_AFTER_LAST];
extern const struct platform_suspend_ops *suspend_ops;
extern bool suspend_freeze_wake;
extern struct kobject *power_kobj;

// The rings of /sys/kernel/debug/suspend_stats.
void dpm_save_failed_dev(const char *name);
void dpm_save_failed_step(enum suspend_stat_step step);
void dpm_save_failed_errno(int err);

void lock_system_sleep(void);
void unlock_system_sleep(void);

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
// 0, or the error of the notifier that stopped the chain.
int pm_notifier_call_chain(unsigned long event);

// Console switching around sleep.
void pm_vt_switch_required(struct device *dev, bool required);
void pm_vt_switch_unregister(struct device *dev);
int pm_prepare_console(void);
void pm_restore_console(void);

// Suspend.
int pm_suspend(suspend_state_t state);
void suspend_set_ops(const struct platform_suspend_ops *ops);
bool suspend_valid_only_mem(suspend_state_t state);
// Whether /sys/power/state offers the state.
bool valid_state(suspend_state_t state);
void freeze_wake(void);
int suspend_devices_and_enter(suspend_state_t state);
// 1 after the 5 s wait when level is the test level in force, else 0.
int suspend_test(int level);

// Hibernation (kernel/power/hibernate.cpp).
int hibernate(void);

// Processor state across a sleep (arch/x86/power/cpu.cpp).
void save_processor_state(void);
void restore_processor_state(void);
}

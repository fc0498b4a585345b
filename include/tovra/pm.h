#pragma once
// The power-management types every device, driver, bus and class embeds or
// points to: the callback tables and each device's power record.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/completion.h>
#include <tovra/atomic.h>
#include <tovra/timer.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>

struct device;
struct wakeup_source;

typedef struct pm_message {
    int event;
} pm_message_t;

#define PM_EVENT_INVALID   (-1)
#define PM_EVENT_ON        0x0000
#define PM_EVENT_FREEZE    0x0001
#define PM_EVENT_SUSPEND   0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_QUIESCE   0x0008
#define PM_EVENT_PRETHAW   PM_EVENT_QUIESCE
#define PM_EVENT_RESUME    0x0010
#define PM_EVENT_THAW      0x0020
#define PM_EVENT_RESTORE   0x0040
#define PM_EVENT_RECOVER   0x0080

#define PMSG_INVALID   (pm_message_t{PM_EVENT_INVALID})
#define PMSG_ON        (pm_message_t{PM_EVENT_ON})
#define PMSG_FREEZE    (pm_message_t{PM_EVENT_FREEZE})
#define PMSG_SUSPEND   (pm_message_t{PM_EVENT_SUSPEND})
#define PMSG_HIBERNATE (pm_message_t{PM_EVENT_HIBERNATE})
#define PMSG_RESUME    (pm_message_t{PM_EVENT_RESUME})
#define PMSG_QUIESCE   (pm_message_t{PM_EVENT_QUIESCE})
#define PMSG_THAW      (pm_message_t{PM_EVENT_THAW})
#define PMSG_RESTORE   (pm_message_t{PM_EVENT_RESTORE})
#define PMSG_RECOVER   (pm_message_t{PM_EVENT_RECOVER})

// Every slot may be empty; all but complete return 0 or a negative errno.
struct dev_pm_ops {
    int (*prepare)(struct device *dev);
    void (*complete)(struct device *dev);
    int (*suspend)(struct device *dev);
    int (*resume)(struct device *dev);
    int (*freeze)(struct device *dev);
    int (*thaw)(struct device *dev);
    int (*poweroff)(struct device *dev);
    int (*restore)(struct device *dev);
    int (*suspend_late)(struct device *dev);
    int (*resume_early)(struct device *dev);
    int (*freeze_late)(struct device *dev);
    int (*thaw_early)(struct device *dev);
    int (*poweroff_late)(struct device *dev);
    int (*restore_early)(struct device *dev);
    int (*suspend_noirq)(struct device *dev);
    int (*resume_noirq)(struct device *dev);
    int (*freeze_noirq)(struct device *dev);
    int (*thaw_noirq)(struct device *dev);
    int (*poweroff_noirq)(struct device *dev);
    int (*restore_noirq)(struct device *dev);
    int (*runtime_suspend)(struct device *dev);
    int (*runtime_resume)(struct device *dev);
    int (*runtime_idle)(struct device *dev);
};

// A device's pm_domain overrides its type, class and bus tables.
struct dev_pm_domain {
    struct dev_pm_ops ops;
};

enum rpm_status {
    RPM_ACTIVE = 0,
    RPM_RESUMING = 1,
    RPM_SUSPENDED = 2,
    RPM_SUSPENDING = 3,
};

enum rpm_request {
    RPM_REQ_NONE = 0,
    RPM_REQ_IDLE = 1,
    RPM_REQ_SUSPEND = 2,
    RPM_REQ_AUTOSUSPEND = 3,
    RPM_REQ_RESUME = 4,
};

struct dev_pm_qos;
struct pm_subsys_data;

// A device's power record: the system-sleep half, then the runtime half.
// Everything is guarded by `lock` except the two atomic counts.
struct dev_pm_info {
    pm_message_t power_state;
    unsigned int can_wakeup : 1;
    // A whole byte: the power/async file writes it without a lock, and as a
    // bit it would write back the bits beside it, undoing their changes.
    bool async_suspend;
    bool is_prepared : 1;
    bool is_suspended : 1;
    bool ignore_children : 1;
    bool early_init : 1;
    spinlock_t lock;            // the device's power lock
    struct list_head entry;     // link in one of the phase lists
    struct completion completion;
    struct wakeup_source *wakeup;
    bool wakeup_path : 1;
    bool syscore : 1;
    bool direct_complete : 1;
    bool async_done : 1;        // this phase's callback ran (async walks)
    // The power directory's runtime and wakeup files, when its files are
    // made (at the first look into it): what the device had when added.
    bool files_runtime : 1;
    bool files_wakeup : 1;
    // Runtime half.
    struct timer_list suspend_timer;
    unsigned long timer_expires;        // 0: no timer armed
    struct work_struct work;
    wait_queue_head_t wait_queue;
    atomic_t usage_count;
    atomic_t child_count;
    // A full word: a 3-bit depth would wrap to 0 on the eighth nested disable
    // and silently enable runtime PM again.
    unsigned int disable_depth;
    bool idle_notification : 1;
    bool request_pending : 1;
    bool deferred_resume : 1;
    // A whole byte: bus code sets it without the power lock, and as a bit
    // it would write back the flags beside it that runtime PM changes under
    // that lock, losing a queued request or a transition's mark.
    bool run_wake;
    bool runtime_auto : 1;
    bool no_callbacks : 1;
    bool irq_safe : 1;
    bool use_autosuspend : 1;
    bool timer_autosuspends : 1;
    bool memalloc_noio : 1;
    enum rpm_request request;
    enum rpm_status runtime_status;
    int runtime_error;
    int autosuspend_delay;              // ms; negative forbids suspend
    unsigned long last_busy;
    unsigned long active_jiffies;
    unsigned long suspended_jiffies;
    unsigned long accounting_timestamp;
    struct dev_pm_qos *qos;             // none, live, or ERR_PTR(-ENODEV)
    struct pm_subsys_data *subsys_data; // shared by reference count; under lock
};

// Failures of system sleep, in rings of the last two.
enum suspend_stat_step {
    SUSPEND_FREEZE = 1,
    SUSPEND_PREPARE,
    SUSPEND_SUSPEND,
    SUSPEND_SUSPEND_LATE,
    SUSPEND_SUSPEND_NOIRQ,
    SUSPEND_RESUME_NOIRQ,
    SUSPEND_RESUME_EARLY,
    SUSPEND_RESUME,
};

#define REC_FAILED_NUM 2

struct suspend_stats {
    int success;
    int fail;
    int failed_freeze;
    int failed_prepare;
    int failed_suspend;
    int failed_suspend_late;
    int failed_suspend_noirq;
    int failed_resume;
    int failed_resume_early;
    int failed_resume_noirq;
    int last_failed_dev;
    char failed_devs[REC_FAILED_NUM][40];
    int last_failed_errno;
    int errno_[REC_FAILED_NUM];     // the design's `errno`
    int last_failed_step;
    enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

extern "C" {
extern struct suspend_stats suspend_stats;
extern int pm_async_enabled;
extern bool pm_print_times_enabled;
extern struct list_head dpm_list;

int dpm_suspend_start(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume_end(pm_message_t state);
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
void device_pm_sleep_init(struct device *dev);
// For devices in use before the device model is up.
void device_pm_init_early(struct device *dev);
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));
int device_pm_wait_for_dev(struct device *subordinate, struct device *dev);
void __suspend_report_result(const char *function, void *fn, int ret);

int pm_generic_prepare(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_restore(struct device *dev);
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);
void pm_generic_complete(struct device *dev);
}

#define suspend_report_result(fn, ret) __suspend_report_result(__func__, (void *)(fn), (ret))

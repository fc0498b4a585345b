#pragma once
// The power-management types every device, driver, bus and class embeds or
// points to. Only the types live here: the system-sleep and runtime engines
// are FIXME(#75), and until they exist no callback of a
// dev_pm_ops table is ever called.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/completion.h>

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

// The sleep part of a device's power record. FIXME(#75):
// the runtime part (timer, work, counts, status) joins with its engine.
struct dev_pm_info {
    pm_message_t power_state;
    unsigned int can_wakeup : 1;
    unsigned int should_wakeup : 1;  // the user's enable switch
    unsigned int async_suspend : 1;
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
};

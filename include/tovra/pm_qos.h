#pragma once
// Power-management quality of service: constraint lists that aggregate
// requests into one target value (system classes, frequency limits, and the
// per-device latency and flag constraints).
#include <tovra/types.h>
#include <tovra/kernel.h>
#include <tovra/plist.h>
#include <tovra/list.h>
#include <tovra/notifier.h>
#include <tovra/workqueue.h>

struct device;

enum {
    PM_QOS_RESERVED = 0,
    PM_QOS_CPU_DMA_LATENCY,
    PM_QOS_NETWORK_LATENCY,
    PM_QOS_NETWORK_THROUGHPUT,
    PM_QOS_NUM_CLASSES,
};

#define PM_QOS_DEFAULT_VALUE                     (-1)
#define PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE         2000000000
#define PM_QOS_NETWORK_LAT_DEFAULT_VALUE         2000000000
#define PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE  0
#define PM_QOS_DEV_LAT_DEFAULT_VALUE             0

// Device flag bits.
#define PM_QOS_FLAG_NO_POWER_OFF   (1 << 0)
#define PM_QOS_FLAG_REMOTE_WAKEUP  (1 << 1)

enum pm_qos_type {
    PM_QOS_UNITIALIZED = 0,
    PM_QOS_MAX = 1,     // aggregate = largest request
    PM_QOS_MIN = 2,     // aggregate = smallest request
};

enum pm_qos_req_action {
    PM_QOS_ADD_REQ = 0,
    PM_QOS_UPDATE_REQ = 1,
    PM_QOS_REMOVE_REQ = 2,
};

// All lists are guarded by pm_qos_lock; target_value is one aligned word
// that readers take without it.
struct pm_qos_constraints {
    struct plist_head list;
    s32 target_value;
    s32 default_value;
    enum pm_qos_type type;
    struct blocking_notifier_head *notifiers;
};

struct pm_qos_request {
    struct plist_node node;
    int pm_qos_class;           // 0: not added
    struct delayed_work work;   // drops a timed request back to the default
};

struct pm_qos_flags_request {
    struct list_head node;
    s32 flags;
};

struct pm_qos_flags {
    struct list_head list;
    s32 effective_flags;
};

enum dev_pm_qos_req_type {
    DEV_PM_QOS_LATENCY = 1,
    DEV_PM_QOS_FLAGS = 2,
};

enum pm_qos_flags_status {
    PM_QOS_FLAGS_UNDEFINED = -1,
    PM_QOS_FLAGS_NONE = 0,
    PM_QOS_FLAGS_SOME = 1,
    PM_QOS_FLAGS_ALL = 2,
};

struct dev_pm_qos_request {
    enum dev_pm_qos_req_type type;
    union {
        struct plist_node pnode;
        struct pm_qos_flags_request flr;
    } data;
    struct device *dev;         // none while not added
};

// A device's constraints, allocated on first use.
struct dev_pm_qos {
    struct pm_qos_constraints latency;
    struct pm_qos_flags flags;
    struct dev_pm_qos_request *latency_req;   // owned by the sysfs file
    struct dev_pm_qos_request *flags_req;
};

// Frequency limits of one policy: the minimum is the largest floor asked
// for, the maximum the smallest ceiling.
#define FREQ_QOS_MIN_DEFAULT_VALUE  0
#define FREQ_QOS_MAX_DEFAULT_VALUE  S32_MAX

enum freq_qos_req_type {
    FREQ_QOS_MIN = 1,
    FREQ_QOS_MAX = 2,
};

struct freq_constraints {
    struct pm_qos_constraints min_freq;
    struct blocking_notifier_head min_freq_notifiers;
    struct pm_qos_constraints max_freq;
    struct blocking_notifier_head max_freq_notifiers;
};

struct freq_qos_request {
    enum freq_qos_req_type type;
    struct plist_node pnode;
    struct freq_constraints *qos;   // none while not added
};

extern "C" {
// Class constraints.
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node,
                         enum pm_qos_req_action action, int value);
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
                         enum pm_qos_req_action action, s32 val);
s32 pm_qos_read_value(struct pm_qos_constraints *c);
int pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request *req);
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value,
                                   unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier);

// The CPU latency class, for the idle code: the limit in µs.
s32 cpu_latency_qos_limit(void);
bool cpu_latency_qos_request_active(struct pm_qos_request *req);
void cpu_latency_qos_add_request(struct pm_qos_request *req, s32 value);
void cpu_latency_qos_update_request(struct pm_qos_request *req, s32 new_value);
void cpu_latency_qos_remove_request(struct pm_qos_request *req);

// Frequency limits. Add/update/remove return 1 when the aggregate changed,
// 0 when not, or -EINVAL for bad arguments.
void freq_constraints_init(struct freq_constraints *qos);
s32 freq_qos_read_value(struct freq_constraints *qos, enum freq_qos_req_type type);
int freq_qos_add_request(struct freq_constraints *qos, struct freq_qos_request *req,
                         enum freq_qos_req_type type, s32 value);
int freq_qos_update_request(struct freq_qos_request *req, s32 new_value);
int freq_qos_remove_request(struct freq_qos_request *req);
int freq_qos_add_notifier(struct freq_constraints *qos, enum freq_qos_req_type type,
                          struct notifier_block *notifier);
int freq_qos_remove_notifier(struct freq_constraints *qos, enum freq_qos_req_type type,
                             struct notifier_block *notifier);

// Device constraints.
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask);
enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask);
s32 __dev_pm_qos_read_value(struct device *dev);
s32 dev_pm_qos_read_value(struct device *dev);
int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
                           enum dev_pm_qos_req_type type, s32 value);
int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value);
int dev_pm_qos_remove_request(struct dev_pm_qos_request *req);
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_add_global_notifier(struct notifier_block *notifier);
int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier);
void dev_pm_qos_constraints_init(struct device *dev);
void dev_pm_qos_constraints_destroy(struct device *dev);
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
                                    s32 value);
int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value);
void dev_pm_qos_hide_latency_limit(struct device *dev);
int dev_pm_qos_expose_flags(struct device *dev, s32 value);
void dev_pm_qos_hide_flags(struct device *dev);
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set);
}

static inline bool dev_pm_qos_request_active(const struct dev_pm_qos_request *req)
{
    return req->dev != nullptr;
}

static inline bool freq_qos_request_active(const struct freq_qos_request *req)
{
    return req->qos != nullptr;
}

#pragma once
// Evaluation helpers of the ACPI bus core: integers, references, status,
// capability negotiation (_OSC), device-specific methods (_DSM), ejection
// and messages tagged with a namespace path.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/device.h>
#include <tovra/list.h>
#include <tovra/mutex.h>

extern "C" {

#define ACPI_MAX_HANDLES 10
struct acpi_handle_list {
    u32 count;
    acpi_handle handles[ACPI_MAX_HANDLES];
};

struct acpi_osc_context {
    char *uuid_str;  // 36 characters
    int rev;
    struct acpi_buffer cap;  // capability words
    struct acpi_buffer ret;  // a copy of what _OSC returned; the caller frees it
};

#define OSC_QUERY_ENABLE 0x00000001
#define OSC_REQUEST_ERROR 0x00000002
#define OSC_INVALID_UUID_ERROR 0x00000004
#define OSC_INVALID_REVISION_ERROR 0x00000008
#define OSC_CAPABILITIES_MASK_ERROR 0x00000010
// The words of a capability buffer.
#define OSC_QUERY_DWORD 0
#define OSC_SUPPORT_DWORD 1
#define OSC_CONTROL_DWORD 2
// Platform-wide support bits (\_SB's _OSC).
#define OSC_SB_PAD_SUPPORT 0x01
#define OSC_SB_PPC_OST_SUPPORT 0x02
#define OSC_SB_PR3_SUPPORT 0x04
#define OSC_SB_APEI_SUPPORT 0x10

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
                                  struct acpi_object_list *arguments, unsigned long long *data);
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
                                    struct acpi_object_list *arguments, struct acpi_handle_list *list);
acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta);
acpi_status acpi_str_to_uuid(const char *str, u8 *uuid);
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
// The platform-wide _OSC acknowledged the error interfaces.
extern bool osc_sb_apei_support_acked;
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
                                     union acpi_object *argv4);
bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs);
// The decoded _PLD of handle, newly allocated (freed with ACPI_FREE):
// AE_TYPE unless it is a package whose first element is a buffer of at
// least 16 bytes.
acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld);
// Copies a package's first elements into one record as `format` says, one
// character per element ('N' an integer, 'S' a pointer to text, 'B' a
// pointer to bytes); `buffer` of length ACPI_ALLOCATE_BUFFER is allocated
// (the caller frees it), a short one gets the size needed and
// AE_BUFFER_OVERFLOW.
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
                                 struct acpi_buffer *buffer);
acpi_status acpi_evaluate_ej0(acpi_handle handle);
acpi_status acpi_evaluate_lck(acpi_handle handle, int lock);
acpi_status acpi_evaluate_hotplug_ost(acpi_handle handle, u32 source_event, u32 status_code,
                                      struct acpi_buffer *status_buf);
__attribute__((format(printf, 3, 4))) void acpi_handle_printk(const char *level, acpi_handle handle,
                                                              const char *fmt, ...);

// Drivers' ranges against the operation regions ("acpi_enforce_resources=").
struct resource;
extern int acpi_enforce_resources;
int acpi_check_resource_conflict(const struct resource *res);
int acpi_check_region(resource_size_t start, resource_size_t n, const char *name);
bool acpi_resources_are_enforced(void);

// Device objects of the namespace on the bus "acpi".
#define ACPI_ID_LEN 9
struct acpi_device_id {
    u8 id[ACPI_ID_LEN];
    unsigned long driver_data;
};

enum acpi_bus_device_type {
    ACPI_BUS_TYPE_DEVICE = 0,
    ACPI_BUS_TYPE_POWER,
    ACPI_BUS_TYPE_PROCESSOR,
    ACPI_BUS_TYPE_THERMAL,
    ACPI_BUS_TYPE_POWER_BUTTON,
    ACPI_BUS_TYPE_SLEEP_BUTTON,
};

struct acpi_device_status {
    union {
        u32 value;  // the _STA value
        struct {
            u32 present : 1;
            u32 enabled : 1;
            u32 show_in_ui : 1;
            u32 functional : 1;
            u32 battery_present : 1;
            u32 reserved : 27;
        };
    };
};

struct acpi_device_flags {
    u32 dynamic_status : 1;
    u32 removable : 1;
    u32 ejectable : 1;
    u32 power_manageable : 1;
    u32 match_driver : 1;
    u32 initialized : 1;
    u32 visited : 1;
    u32 no_hotplug : 1;
    u32 reserved : 24;
};

struct acpi_hardware_id {
    struct list_head list;
    char *id;
};

struct acpi_pnp_type {
    u32 hardware_id : 1;
    u32 bus_address : 1;
    u32 reserved : 30;
};

struct acpi_device_pnp {
    char bus_id[8];
    struct acpi_pnp_type type;
    unsigned long long bus_address;
    char *unique_id;
    struct list_head ids;
    char device_name[40];
    char device_class[20];
    union acpi_object *str_obj;
    unsigned long sun;
};

// Device power states; the names are acpi_power_state_string's.
#define ACPI_STATE_D0 0
#define ACPI_STATE_D1 1
#define ACPI_STATE_D2 2
#define ACPI_STATE_D3_HOT 3
#define ACPI_STATE_D3_COLD 4
#define ACPI_D_STATES_MAX ACPI_STATE_D3_COLD
#define ACPI_D_STATE_COUNT 5
#define ACPI_STATE_UNKNOWN 0xFF

struct acpi_device_power_flags {
    u32 explicit_get : 1;     // has _PSC
    u32 power_resources : 1;  // some _PRx list was valid
    u32 inrush_current : 1;   // has _IRC
    u32 power_removed : 1;
    u32 ignore_parent : 1;    // the parent's state does not bound this one
    u32 reserved : 27;
};

struct acpi_device_power_state {
    struct {
        u8 valid : 1;
        u8 os_accessible : 1;
        u8 explicit_set : 1;  // has _PSx
        u8 reserved : 5;
    } flags;
    int power;    // milliwatts or -1
    int latency;  // or -1
    struct list_head resources;  // power-resource entries, by resource order
};

struct acpi_device_power {
    int state;
    struct acpi_device_power_flags flags;
    struct acpi_device_power_state states[ACPI_D_STATE_COUNT];
};

struct acpi_device_wakeup_flags {
    u8 valid : 1;             // _PRW was usable
    u8 run_wake : 1;          // the GPE can wake the device at run time
    u8 notifier_present : 1;  // a wake notify handler is installed
    u8 reserved : 5;
};

struct acpi_device_wakeup {
    acpi_handle gpe_device;  // NULL for the FADT's blocks
    u64 gpe_number;
    u64 sleep_state;            // deepest system state the device wakes from
    struct list_head resources;  // power resources needed for waking
    struct acpi_device_wakeup_flags flags;
    int prepare_count;           // outstanding arm requests
};
struct acpi_device_perf {
    int state;
};

struct acpi_device;
struct acpi_hotplug_profile {
    struct kobject kobj;
    int (*scan_dependent)(struct acpi_device *adev);
    bool enabled;
    bool demand_offline;
};

struct acpi_scan_handler {
    const struct acpi_device_id *ids;
    struct list_head list_node;
    int (*attach)(struct acpi_device *dev, const struct acpi_device_id *id);
    void (*detach)(struct acpi_device *dev);
    struct acpi_hotplug_profile hotplug;
};

struct acpi_device_ops {
    int (*add)(struct acpi_device *device);
    int (*remove)(struct acpi_device *device);
    void (*notify)(struct acpi_device *device, u32 event);
};

#define ACPI_DRIVER_ALL_NOTIFY_EVENTS 0x1
// The event a fixed button's driver is notified of.
#define ACPI_FIXED_HARDWARE_EVENT 0x100

struct acpi_driver {
    char name[80];
    char class_name[80];
    const struct acpi_device_id *ids;
    unsigned int flags;
    struct acpi_device_ops ops;
    struct device_driver drv;
    struct module *owner;
};

struct acpi_device {
    int device_type;
    acpi_handle handle;
    struct acpi_device *parent;
    struct list_head children;
    struct list_head node;
    struct list_head wakeup_list;
    struct list_head del_list;
    struct acpi_device_status status;
    struct acpi_device_flags flags;
    struct acpi_device_pnp pnp;
    struct acpi_device_power power;
    struct acpi_device_wakeup wakeup;
    struct acpi_device_perf performance;
    struct proc_dir_entry *dir;
    struct acpi_scan_handler *handler;
    struct acpi_driver *driver;
    void *driver_data;
    struct device dev;
    unsigned int physical_node_count;
    struct list_head physical_node_list;
    struct mutex physical_node_lock;
    void (*remove)(struct acpi_device *);
};

static inline struct acpi_device *to_acpi_device(struct device *d)
{
    return container_of(d, struct acpi_device, dev);
}

static inline struct acpi_driver *to_acpi_driver(struct device_driver *d)
{
    return container_of(d, struct acpi_driver, drv);
}

extern struct bus_type acpi_bus_type;
extern struct acpi_device *acpi_root;
// /proc/acpi.
extern struct proc_dir_entry *acpi_root_dir;
int acpi_bus_scan(acpi_handle handle);
void acpi_bus_trim(struct acpi_device *adev);
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device);
// The tag under which private data is attached to namespace objects
// (acpi_attach_data).
void acpi_bus_private_data_handler(acpi_handle handle, void *context);
// The data attached under that tag: -EINVAL for no `data`, -ENODEV when
// there is none.
int acpi_bus_get_private_data(acpi_handle handle, void **data);
// Hot-plug notifications of the handle's device are no longer acted on.
void acpi_bus_no_hotplug(acpi_handle handle);
int acpi_bus_get_status(struct acpi_device *device);
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids);
const char *acpi_device_hid(struct acpi_device *device);
int acpi_scan_add_handler(struct acpi_scan_handler *handler);
// Also makes the handler's profile directory under
// /sys/firmware/acpi/hotplug.
int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name);
void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val);
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
// Hot removal need not wait for the devices to be offline ("force_remove").
extern bool acpi_force_hot_remove;
// The hot-plug work of a notification (bus check, device check, eject
// request) or of an eject the system asked for: takes over a reference on
// the object.
#define ACPI_OST_EC_OSPM_EJECT 0x103
// _OST status codes of a notification's handling.
#define ACPI_OST_SC_SUCCESS 0x0
#define ACPI_OST_SC_NON_SPECIFIC_FAILURE 0x1
#define ACPI_OST_SC_UNRECOGNIZED_NOTIFY 0x2
#define ACPI_OST_SC_EJECT_IN_PROGRESS 0x84
void acpi_device_hotplug(void *data, u32 src);
// Whether every physical device bound to adev that can go offline is
// offline; with uevent, the first online one gets a "change" uevent.
bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent);
bool acpi_bay_match(acpi_handle handle);
const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev);
// The modalias of dev's ACPI companion ("acpi:ID:..."), as text with a line
// end or as "MODALIAS="; -ENODEV without a companion or IDs.
int acpi_device_modalias(struct device *dev, char *buf, int size);
struct kobj_uevent_env;
int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env);
static inline bool acpi_driver_match_device(struct device *dev, const struct device_driver *drv)
{
    return acpi_match_device(drv->acpi_match_table, dev) != nullptr;
}
void acpi_scan_lock_acquire(void);
bool acpi_scan_lock_tryacquire(void);
void acpi_scan_lock_release(void);
int acpi_scan_init(void);
// The small scan handlers, registered by acpi_scan_init in this order.
void acpi_platform_init(void);
// The low-power subsystem devices: their scan handler and LTR files.
void acpi_lpss_init(void);
void acpi_cmos_rtc_init(void);
void acpi_container_init(void);
int acpi_create_platform_device(struct acpi_device *adev, const struct acpi_device_id *id);
acpi_status acpi_cmos_rtc_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                        u64 *value64, void *handler_context, void *region_context);

// ACPI events for other kernel code: a blocking chain called with event
// value 0 and a struct acpi_bus_event. May sleep.
struct notifier_block;
struct acpi_bus_event {
    struct list_head node;
    char device_class[20];
    char bus_id[8];
    u32 type;
    u32 data;
};
int register_acpi_notifier(struct notifier_block *nb);
int unregister_acpi_notifier(struct notifier_block *nb);
// -EINVAL when a callback answered NOTIFY_BAD.
int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data);
// Multicasts an event to "acpi_mc_group" of family "acpi_event"; callable
// from any context. -ENOMEM, -EINVAL (no room for the event), or -ENODEV
// when the family is not registered.
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data);

// Device power states, power resources and wake-up.
struct acpi_power_resource {
    struct acpi_device device;
    struct list_head list_node;  // in the list of all, under power_resource_list_lock
    char *name;                  // the bus identity
    u32 system_level;            // deepest system state in which it may stay on
    u32 order;
    unsigned int ref_count;      // users that need it on
    bool wakeup_enabled;         // one reference is held for wake-up
    struct mutex resource_lock;  // guards ref_count, wakeup_enabled, _ON and _OFF
};

struct acpi_power_resource_entry {
    struct list_head node;
    struct acpi_power_resource *resource;
};

extern struct list_head acpi_wakeup_device_list;
// Guards the parent/child lists, the wake-up list and wake-up arming.
extern struct mutex acpi_device_lock;

int acpi_device_get_power(struct acpi_device *device, int *state);
int acpi_device_set_power(struct acpi_device *device, int state);
int acpi_bus_set_power(acpi_handle handle, int state);
int acpi_bus_init_power(struct acpi_device *device);
int acpi_device_update_power(struct acpi_device *device, int *state_p);
int acpi_bus_update_power(acpi_handle handle, int *state_p);
int acpi_device_fix_up_power(struct acpi_device *device);
bool acpi_bus_power_manageable(acpi_handle handle);
bool acpi_bus_can_wakeup(acpi_handle handle);
const char *acpi_power_state_string(int state);
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in);
int acpi_pm_device_sleep_wake(struct device *dev, bool enable);
int acpi_pm_device_run_wake(struct device *phys_dev, bool enable);
int acpi_dev_pm_attach(struct device *dev, bool power_on);
void acpi_dev_pm_detach(struct device *dev, bool power_off);
int acpi_dev_runtime_suspend(struct device *dev);
int acpi_dev_runtime_resume(struct device *dev);
int acpi_dev_suspend_late(struct device *dev);
int acpi_dev_resume_early(struct device *dev);
acpi_status acpi_add_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler, void *context);
acpi_status acpi_remove_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler);

int acpi_add_power_resource(acpi_handle handle);
int acpi_extract_power_resources(union acpi_object *package, unsigned int start, struct list_head *list);
void acpi_power_resources_list_free(struct list_head *list);
void acpi_power_add_remove_device(struct acpi_device *adev, bool add);
int acpi_power_on_resources(struct acpi_device *device, int state);
int acpi_power_transition(struct acpi_device *device, int state);
int acpi_power_get_inferred_state(struct acpi_device *device, int *state);
int acpi_power_wakeup_list_init(struct list_head *list, int *system_level);
int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state);
int acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state);
int acpi_disable_wakeup_device_power(struct acpi_device *dev);
void acpi_resume_power_resources(void);
void acpi_enable_wakeup_devices(u8 sleep_state);
void acpi_disable_wakeup_devices(u8 sleep_state);
int acpi_wakeup_device_init(void);
int acpi_sleep_proc_init(void);

// Companions of physical devices: one entry of an object's
// physical_node_list, under its physical_node_lock.
struct acpi_device_physical_node {
    unsigned int node_id;
    struct list_head node;
    struct device *dev;
    bool put_online;
};
// A per-bus finder of companions.
struct acpi_bus_type {
    struct list_head list;
    const char *name;
    bool (*match)(struct device *dev);
    struct acpi_device *(*find_companion)(struct device *dev);
    void (*setup)(struct device *dev);
    void (*cleanup)(struct device *dev);
};
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
int acpi_bind_one(struct device *dev, struct acpi_device *acpi_dev);
int acpi_unbind_one(struct device *dev);
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children);
int init_acpi_device_notify(void);
#define ACPI_COMPANION(dev) ((dev)->acpi_node.companion)
#define ACPI_HANDLE(dev) (ACPI_COMPANION(dev) ? ACPI_COMPANION(dev)->handle : nullptr)

}  // extern "C"

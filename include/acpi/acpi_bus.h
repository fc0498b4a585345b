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

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
                                  struct acpi_object_list *arguments, unsigned long long *data);
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
                                    struct acpi_object_list *arguments, struct acpi_handle_list *list);
acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta);
acpi_status acpi_str_to_uuid(const char *str, u8 *uuid);
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
                                     union acpi_object *argv4);
bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs);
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

// FIXME(#40): device power states, power resources and wake-up.
struct acpi_device_power {
    int state;
};
struct acpi_device_wakeup {
    struct {
        u8 valid : 1;
    } flags;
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
int acpi_bus_get_status(struct acpi_device *device);
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids);
const char *acpi_device_hid(struct acpi_device *device);
int acpi_scan_add_handler(struct acpi_scan_handler *handler);
void acpi_scan_lock_acquire(void);
void acpi_scan_lock_release(void);
int acpi_scan_init(void);

// Companions of physical devices.
struct acpi_bus_type;
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
int acpi_bind_one(struct device *dev, struct acpi_device *acpi_dev);
int acpi_unbind_one(struct device *dev);
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children);
// The firmware object of the host bridge of PCI domain 0, bus 0, or NULL.
struct acpi_device *acpi_pci_root_companion(void);
int init_acpi_device_notify(void);
int acpi_glue_init(void);
#define ACPI_COMPANION(dev) ((dev)->acpi_node.companion)

}  // extern "C"

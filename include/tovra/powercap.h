#pragma once
// The power-capping class (/sys/class/powercap): control types, trees of
// power zones under them, and each zone's constraints (a power limit over
// a time window). Every value comes from the driver's operations.
#include <tovra/types.h>
#include <tovra/device.h>
#include <tovra/idr.h>
#include <tovra/mutex.h>
#include <tovra/list.h>

#define POWERCAP_CONSTRAINTS_MAX 10
// A constraint's name as read, newline included.
#define POWERCAP_CONSTRAINT_NAME_LEN 30

struct powercap_control_type;
struct powercap_zone;

struct powercap_control_type_ops {
    int (*set_enable)(struct powercap_control_type *control_type, bool mode);
    int (*get_enable)(struct powercap_control_type *control_type, bool *mode);
    int (*release)(struct powercap_control_type *control_type);
};

struct powercap_control_type {
    struct device dev;
    struct idr idr;                 // ids of the top-level zones, under lock
    int nr_zones;                   // under lock
    const struct powercap_control_type_ops *ops;
    struct mutex lock;
    bool allocated;
    struct list_head node;          // under the class's list mutex
};

struct powercap_zone_ops {
    int (*get_max_energy_range_uj)(struct powercap_zone *zone, u64 *val);
    int (*get_energy_uj)(struct powercap_zone *zone, u64 *val);
    int (*reset_energy_uj)(struct powercap_zone *zone);
    int (*get_max_power_range_uw)(struct powercap_zone *zone, u64 *val);
    int (*get_power_uw)(struct powercap_zone *zone, u64 *val);
    int (*set_enable)(struct powercap_zone *zone, bool mode);
    int (*get_enable)(struct powercap_zone *zone, bool *mode);
    int (*release)(struct powercap_zone *zone);
};

struct powercap_zone_constraint_ops {
    int (*set_power_limit_uw)(struct powercap_zone *zone, int id, u64 power_uw);
    int (*get_power_limit_uw)(struct powercap_zone *zone, int id, u64 *power_uw);
    int (*set_time_window_us)(struct powercap_zone *zone, int id, u64 window_us);
    int (*get_time_window_us)(struct powercap_zone *zone, int id, u64 *window_us);
    int (*get_max_power_uw)(struct powercap_zone *zone, int id, u64 *power_uw);
    int (*get_min_power_uw)(struct powercap_zone *zone, int id, u64 *power_uw);
    int (*get_max_time_window_us)(struct powercap_zone *zone, int id, u64 *window_us);
    int (*get_min_time_window_us)(struct powercap_zone *zone, int id, u64 *window_us);
    const char *(*get_name)(struct powercap_zone *zone, int id);
};

struct powercap_zone_constraint {
    int id;
    struct powercap_zone *power_zone;
    const struct powercap_zone_constraint_ops *ops;
};

struct powercap_zone {
    int id;
    char *name;                     // owned copy
    void *control_type_inst;        // the zone's control type
    const struct powercap_zone_ops *ops;
    struct device dev;
    int const_id_cnt;
    struct idr idr;                 // ids of child zones, under the control type's lock
    struct idr *parent_idr;
    void *private_data;
    struct attribute **zone_dev_attrs;  // null-ended, owned
    int zone_attr_count;
    struct attribute_group dev_zone_attr_group;
    const struct attribute_group *dev_attr_groups[2];
    bool allocated;
    struct powercap_zone_constraint *constraints;   // const_id_cnt entries, owned
};

struct powercap_constraint_attr {
    struct device_attribute power_limit_attr;
    struct device_attribute time_window_attr;
    struct device_attribute max_power_attr;
    struct device_attribute min_power_attr;
    struct device_attribute max_time_window_attr;
    struct device_attribute min_time_window_attr;
    struct device_attribute name_attr;
};

extern "C" {
// May sleep. The object, or an ERR_PTR.
struct powercap_control_type *powercap_register_control_type(
    struct powercap_control_type *control_type, const char *name,
    const struct powercap_control_type_ops *ops);
int powercap_unregister_control_type(struct powercap_control_type *instance);
struct powercap_zone *powercap_register_zone(
    struct powercap_zone *power_zone, struct powercap_control_type *control_type,
    const char *name, struct powercap_zone *parent, const struct powercap_zone_ops *ops,
    int nr_constraints, const struct powercap_zone_constraint_ops *const_ops);
int powercap_unregister_zone(struct powercap_control_type *control_type,
                             struct powercap_zone *power_zone);
}

static inline void powercap_set_zone_data(struct powercap_zone *zone, void *pdata)
{
    if (zone)
        zone->private_data = pdata;
}
static inline void *powercap_get_zone_data(struct powercap_zone *zone)
{
    return zone ? zone->private_data : nullptr;
}

#pragma once
// Power supplies (batteries, mains, USB chargers, UPS): the class
// "power_supply", its property files and uevents, supplier relations and
// the LED triggers named after each supply.
#include <tovra/notifier.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

struct device;
struct device_node;
struct led_trigger;

enum power_supply_type {
    POWER_SUPPLY_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_TYPE_BATTERY,
    POWER_SUPPLY_TYPE_UPS,
    POWER_SUPPLY_TYPE_MAINS,
    POWER_SUPPLY_TYPE_USB,
    POWER_SUPPLY_TYPE_USB_DCP,
    POWER_SUPPLY_TYPE_USB_CDP,
    POWER_SUPPLY_TYPE_USB_ACA,
};

// The properties in index order: enumerator suffix and file name.
#define POWER_SUPPLY_PROPS(X)                                                        \
    X(STATUS, status) X(CHARGE_TYPE, charge_type) X(HEALTH, health)                 \
    X(PRESENT, present) X(ONLINE, online) X(AUTHENTIC, authentic)                   \
    X(TECHNOLOGY, technology) X(CYCLE_COUNT, cycle_count)                           \
    X(VOLTAGE_MAX, voltage_max) X(VOLTAGE_MIN, voltage_min)                         \
    X(VOLTAGE_MAX_DESIGN, voltage_max_design) X(VOLTAGE_MIN_DESIGN, voltage_min_design) \
    X(VOLTAGE_NOW, voltage_now) X(VOLTAGE_AVG, voltage_avg) X(VOLTAGE_OCV, voltage_ocv) \
    X(CURRENT_MAX, current_max) X(CURRENT_NOW, current_now) X(CURRENT_AVG, current_avg) \
    X(POWER_NOW, power_now) X(POWER_AVG, power_avg)                                 \
    X(CHARGE_FULL_DESIGN, charge_full_design) X(CHARGE_EMPTY_DESIGN, charge_empty_design) \
    X(CHARGE_FULL, charge_full) X(CHARGE_EMPTY, charge_empty) X(CHARGE_NOW, charge_now) \
    X(CHARGE_AVG, charge_avg) X(CHARGE_COUNTER, charge_counter)                     \
    X(CONSTANT_CHARGE_CURRENT, constant_charge_current)                             \
    X(CONSTANT_CHARGE_CURRENT_MAX, constant_charge_current_max)                     \
    X(CONSTANT_CHARGE_VOLTAGE, constant_charge_voltage)                             \
    X(CONSTANT_CHARGE_VOLTAGE_MAX, constant_charge_voltage_max)                     \
    X(CHARGE_CONTROL_LIMIT, charge_control_limit)                                   \
    X(CHARGE_CONTROL_LIMIT_MAX, charge_control_limit_max)                           \
    X(ENERGY_FULL_DESIGN, energy_full_design) X(ENERGY_EMPTY_DESIGN, energy_empty_design) \
    X(ENERGY_FULL, energy_full) X(ENERGY_EMPTY, energy_empty) X(ENERGY_NOW, energy_now) \
    X(ENERGY_AVG, energy_avg) X(CAPACITY, capacity)                                 \
    X(CAPACITY_ALERT_MIN, capacity_alert_min) X(CAPACITY_ALERT_MAX, capacity_alert_max) \
    X(CAPACITY_LEVEL, capacity_level) X(TEMP, temp) X(TEMP_ALERT_MIN, temp_alert_min) \
    X(TEMP_ALERT_MAX, temp_alert_max) X(TEMP_AMBIENT, temp_ambient)                 \
    X(TEMP_AMBIENT_ALERT_MIN, temp_ambient_alert_min)                               \
    X(TEMP_AMBIENT_ALERT_MAX, temp_ambient_alert_max)                               \
    X(TIME_TO_EMPTY_NOW, time_to_empty_now) X(TIME_TO_EMPTY_AVG, time_to_empty_avg) \
    X(TIME_TO_FULL_NOW, time_to_full_now) X(TIME_TO_FULL_AVG, time_to_full_avg)     \
    X(TYPE, type) X(SCOPE, scope) X(MODEL_NAME, model_name)                         \
    X(MANUFACTURER, manufacturer) X(SERIAL_NUMBER, serial_number)

#define POWER_SUPPLY_PROP_ENUM(up, low) POWER_SUPPLY_PROP_##up,
enum power_supply_property { POWER_SUPPLY_PROPS(POWER_SUPPLY_PROP_ENUM) POWER_SUPPLY_PROP_COUNT };
#undef POWER_SUPPLY_PROP_ENUM
static_assert(POWER_SUPPLY_PROP_CAPACITY == 39 && POWER_SUPPLY_PROP_SERIAL_NUMBER == 57);

enum {
    POWER_SUPPLY_STATUS_UNKNOWN = 0,
    POWER_SUPPLY_STATUS_CHARGING,
    POWER_SUPPLY_STATUS_DISCHARGING,
    POWER_SUPPLY_STATUS_NOT_CHARGING,
    POWER_SUPPLY_STATUS_FULL,
};

union power_supply_propval {
    int intval;
    const char *strval;
};

struct power_supply {
    const char *name;
    enum power_supply_type type;
    const enum power_supply_property *properties;
    size_t num_properties;

    char **supplied_to;                 // names of the supplies this one feeds
    size_t num_supplicants;
    char **supplied_from;               // names of its suppliers
    size_t num_supplies;
    struct device_node *of_node;

    int (*get_property)(struct power_supply *psy, enum power_supply_property psp,
                        union power_supply_propval *val);
    int (*set_property)(struct power_supply *psy, enum power_supply_property psp,
                        const union power_supply_propval *val);
    int (*property_is_writeable)(struct power_supply *psy, enum power_supply_property psp);
    void (*external_power_changed)(struct power_supply *psy);
    void (*set_charged)(struct power_supply *psy);
    int use_for_apm;

    // Made by the class.
    struct device *dev;
    struct work_struct changed_work;
    spinlock_t changed_lock;            // guards changed
    bool changed;

    struct led_trigger *charging_full_trig;
    char *charging_full_trig_name;
    struct led_trigger *charging_trig;
    char *charging_trig_name;
    struct led_trigger *full_trig;
    char *full_trig_name;
    struct led_trigger *online_trig;
    char *online_trig_name;
    struct led_trigger *charging_blink_full_solid_trig;
    char *charging_blink_full_solid_trig_name;
};

extern "C" {
extern struct class_ *power_supply_class;
extern struct atomic_notifier_head power_supply_notifier;

[[nodiscard]] int power_supply_register(struct device *parent, struct power_supply *psy);
void power_supply_unregister(struct power_supply *psy);
void power_supply_changed(struct power_supply *psy);
int power_supply_am_i_supplied(struct power_supply *psy);
int power_supply_is_system_supplied(void);
int power_supply_set_battery_charged(struct power_supply *psy);
struct power_supply *power_supply_get_by_name(const char *name);
int power_supply_powers(struct power_supply *psy, struct device *dev);
int power_supply_reg_notifier(struct notifier_block *nb);
void power_supply_unreg_notifier(struct notifier_block *nb);
}

#pragma once
// Pin control: controllers with numbered pins and named groups, the
// mapping table of devices' named states, per-device handles and states,
// and GPIO ranges that tie GPIO numbers to pins. Mux and config settings
// are recorded and validated; no controller operation applies them.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/mutex.h>
#include <tovra/radix-tree.h>

struct device;
struct module;
struct seq_file;
struct dentry;
struct gpio_chip;
struct device_node;

extern "C" {

struct pinctrl_dev;
struct pinctrl_map;

struct pinctrl_pin_desc {
    unsigned number;
    const char *name;
    void *drv_data;
};

#define PINCTRL_PIN(a, b) { .number = (a), .name = (b), .drv_data = nullptr }

struct pinctrl_ops {
    int (*get_groups_count)(struct pinctrl_dev *pctldev);
    const char *(*get_group_name)(struct pinctrl_dev *pctldev, unsigned selector);
    int (*get_group_pins)(struct pinctrl_dev *pctldev, unsigned selector, const unsigned **pins,
                          unsigned *num_pins);
    void (*pin_dbg_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned offset);
    int (*dt_node_to_map)(struct pinctrl_dev *pctldev, struct device_node *np,
                          struct pinctrl_map **map, unsigned *num_maps);
    void (*dt_free_map)(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned num_maps);
};

struct pinmux_ops;
struct pinconf_ops;

struct pinctrl_desc {
    const char *name;
    const struct pinctrl_pin_desc *pins;
    unsigned int npins;
    const struct pinctrl_ops *pctlops;
    const struct pinmux_ops *pmxops;
    const struct pinconf_ops *confops;
    struct module *owner;
};

struct pinctrl_gpio_range {
    struct list_head node;
    const char *name;
    unsigned int id;
    unsigned int base;
    unsigned int pin_base;
    const unsigned *pins;
    unsigned int npins;
    struct gpio_chip *gc;
};

struct pinctrl;
struct pinctrl_state;

struct pinctrl_dev {
    struct list_head node;
    struct pinctrl_desc *desc;
    struct radix_tree_root pin_desc_tree;
    struct list_head gpio_ranges;
    struct device *dev;
    struct module *owner;
    void *driver_data;
    struct pinctrl *p;
    struct pinctrl_state *hog_default;
    struct pinctrl_state *hog_sleep;
    struct mutex mutex;
    struct dentry *device_root;
};

struct pin_desc {
    struct pinctrl_dev *pctldev;
    const char *name;
    bool dynamic_name;
};

enum pinctrl_map_type {
    PIN_MAP_TYPE_INVALID = 0,
    PIN_MAP_TYPE_DUMMY_STATE = 1,
    PIN_MAP_TYPE_MUX_GROUP = 2,
    PIN_MAP_TYPE_CONFIGS_PIN = 3,
    PIN_MAP_TYPE_CONFIGS_GROUP = 4,
};

struct pinctrl_map_mux {
    const char *group;
    const char *function;
};

struct pinctrl_map_configs {
    const char *group_or_pin;
    unsigned long *configs;
    unsigned num_configs;
};

struct pinctrl_map {
    const char *dev_name;
    const char *name;
    enum pinctrl_map_type type;
    const char *ctrl_dev_name;
    union {
        struct pinctrl_map_mux mux;
        struct pinctrl_map_configs configs;
    } data;
};

struct pinctrl_maps {
    struct list_head node;
    struct pinctrl_map const *maps;
    unsigned num_maps;
};

struct pinctrl {
    struct list_head node;
    struct device *dev;
    struct list_head states;
    struct pinctrl_state *state;
    struct list_head dt_maps;
    struct kref users;
};

struct pinctrl_state {
    struct list_head node;
    const char *name;
    struct list_head settings;
};

struct pinctrl_setting_mux {
    const char *group;
    const char *func;
};

struct pinctrl_setting_configs {
    const char *group_or_pin;
    unsigned long *configs;
    unsigned num_configs;
};

struct pinctrl_setting {
    struct list_head node;
    enum pinctrl_map_type type;
    struct pinctrl_dev *pctldev;
    const char *dev_name;
    union {
        struct pinctrl_setting_mux mux;
        struct pinctrl_setting_configs configs;
    } data;
};

#define PINCTRL_STATE_DEFAULT "default"
#define PINCTRL_STATE_IDLE "idle"
#define PINCTRL_STATE_SLEEP "sleep"

// Controllers.
struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev,
                                     void *driver_data);
void pinctrl_unregister(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev);
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev);
int pinctrl_force_default(struct pinctrl_dev *pctldev);
int pinctrl_force_sleep(struct pinctrl_dev *pctldev);

// Maps.
int pinctrl_register_mappings(struct pinctrl_map const *maps, unsigned num_maps);
int pinctrl_register_map(struct pinctrl_map const *maps, unsigned num_maps, bool dup, bool locked);
void pinctrl_unregister_map(struct pinctrl_map const *map);
void pinctrl_provide_dummies(void);

// Handles.
struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *state_name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);
int pinctrl_pm_select_default_state(struct device *dev);
int pinctrl_pm_select_sleep_state(struct device *dev);
int pinctrl_pm_select_idle_state(struct device *dev);

// Pins and groups.
bool pin_is_valid(struct pinctrl_dev *pctldev, int pin);
int pin_get_from_name(struct pinctrl_dev *pctldev, const char *name);
const char *pin_get_name(struct pinctrl_dev *pctldev, const unsigned pin);
int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group);
int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group,
                           const unsigned **pins, unsigned *num_pins);
struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *devname);
struct pinctrl_dev *get_pinctrl_dev_from_of_node(struct device_node *np);

// GPIO ranges.
void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges,
                             unsigned nranges);
struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname,
                                                    struct pinctrl_gpio_range *range);
void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev,
                                                            unsigned int pin);
int pinctrl_request_gpio(unsigned gpio);
void pinctrl_free_gpio(unsigned gpio);
int pinctrl_gpio_direction_input(unsigned gpio);
int pinctrl_gpio_direction_output(unsigned gpio);

// Map-building helpers.
int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
                              unsigned *reserved_maps, unsigned *num_maps, unsigned reserve);
int pinctrl_utils_add_map_mux(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
                              unsigned *reserved_maps, unsigned *num_maps, const char *group,
                              const char *function);
int pinctrl_utils_add_map_configs(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
                                  unsigned *reserved_maps, unsigned *num_maps, const char *group,
                                  unsigned long *configs, unsigned num_configs,
                                  enum pinctrl_map_type type);
int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs,
                             unsigned *num_configs, unsigned long config);
void pinctrl_utils_dt_free_map(struct pinctrl_dev *pctldev, struct pinctrl_map *map,
                               unsigned num_maps);

} // extern "C"

#pragma once
// The generic PHY framework: PHY objects of class "phy" made by provider
// drivers, found by consumers by device name and port, with counted
// initialisation and power that hold a runtime reference while working.
#include <tovra/types.h>
#include <tovra/device.h>
#include <tovra/mutex.h>
#include <tovra/list.h>

struct module;
struct of_phandle_args;

extern "C" {

struct phy;

struct phy_ops {
    int (*init)(struct phy *phy);
    int (*exit)(struct phy *phy);
    int (*power_on)(struct phy *phy);
    int (*power_off)(struct phy *phy);
    struct module *owner;
};

struct phy_consumer {
    const char *dev_name;
    const char *port;
};

struct phy_init_data {
    unsigned int num_consumers;
    struct phy_consumer *consumers;
};

struct phy_attrs {
    u32 bus_width;
};

struct phy {
    struct device dev;
    int id;
    const struct phy_ops *ops;
    struct phy_init_data *init_data;
    struct mutex mutex;
    int init_count;
    int power_count;
    struct phy_attrs attrs;
    // Runtime references the power-ons hold: runtime power management may
    // be turned on or off between a power-on and its power-off.
    int power_rpm_refs;
};

struct phy_provider {
    struct device *dev;
    struct module *owner;
    struct list_head list;
    struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args);
};

#define to_phy(d) container_of((d), struct phy, dev)

struct phy *phy_create(struct device *dev, const struct phy_ops *ops,
                       struct phy_init_data *init_data);
struct phy *devm_phy_create(struct device *dev, const struct phy_ops *ops,
                            struct phy_init_data *init_data);
void phy_destroy(struct phy *phy);
void devm_phy_destroy(struct device *dev, struct phy *phy);
struct phy_provider *__of_phy_provider_register(struct device *dev, struct module *owner,
    struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args));
struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct module *owner,
    struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args));
void of_phy_provider_unregister(struct phy_provider *phy_provider);
void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider);
struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *args);

struct phy *phy_get(struct device *dev, const char *string);
struct phy *phy_optional_get(struct device *dev, const char *string);
void phy_put(struct phy *phy);
struct phy *devm_phy_get(struct device *dev, const char *string);
struct phy *devm_phy_optional_get(struct device *dev, const char *string);
void devm_phy_put(struct device *dev, struct phy *phy);

int phy_init(struct phy *phy);
int phy_exit(struct phy *phy);
int phy_power_on(struct phy *phy);
int phy_power_off(struct phy *phy);
int phy_pm_runtime_get(struct phy *phy);
int phy_pm_runtime_get_sync(struct phy *phy);
int phy_pm_runtime_put(struct phy *phy);
int phy_pm_runtime_put_sync(struct phy *phy);
void phy_pm_runtime_allow(struct phy *phy);
void phy_pm_runtime_forbid(struct phy *phy);

} // extern "C"

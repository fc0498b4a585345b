#pragma once
// The component framework: a master device binds only once every hardware
// block it needs has registered as a component, and binds them in one pass.
#include <tovra/types.h>

struct device;
struct master;

extern "C" {

struct component_ops {
    int (*bind)(struct device *dev, struct device *master_dev, void *data);
    void (*unbind)(struct device *dev, struct device *master_dev, void *data);
};

struct component_master_ops {
    // 0 when every needed component could be attached.
    int (*add_components)(struct device *dev, struct master *master);
    int (*bind)(struct device *dev);
    void (*unbind)(struct device *dev);
};

// May sleep. Callbacks run with the framework's mutex held and must not
// add or remove components or masters.
int component_add(struct device *dev, const struct component_ops *ops);
void component_del(struct device *dev, const struct component_ops *ops);
int component_master_add(struct device *dev, const struct component_master_ops *ops);
void component_master_del(struct device *dev, const struct component_master_ops *ops);
// Inside add_components only.
int component_master_add_child(struct master *master,
                               int (*compare)(struct device *dev, void *data), void *compare_data);
// Inside the master's bind and unbind only.
int component_bind_all(struct device *master_dev, void *data);
void component_unbind_all(struct device *master_dev, void *data);

} // extern "C"

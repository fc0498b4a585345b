#pragma once
// Device-number maps: which object serves a device number. Owners register
// ranges with a probe; a lookup prefers the narrowest range that covers the
// number. The character-device layer and the block layer keep one each.
#include <tovra/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

// Returns the object serving dev (a reference for the caller) or NULL;
// *index is dev less the first number of the range.
typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

extern "C" {
// NULL when out of memory. lock guards every chain; the caller owns it.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
// May sleep. 0 or -ENOMEM. A negative result of lock skips the range.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
             kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
// May sleep (the probe may load a module).
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
}

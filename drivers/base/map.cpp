// Device-number maps: per-major chains of ranges sorted by size, so that a
// lookup meets the narrowest covering range first.
#include <tovra/kobj_map.h>
#include <tovra/export.h>
#include <tovra/kdev_t.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>

namespace {

constexpr unsigned int KOBJ_MAP_CHAINS = 255;

} // namespace

extern "C" {

struct probe {
    struct probe *next;
    dev_t dev;
    unsigned long range;
    struct module *owner;
    kobj_probe_t *get;
    int (*lock)(dev_t, void *);
    void *data;
};

// Chains indexed by major % 255; every chain ends in the shared base entry.
struct kobj_map {
    struct probe *probes[KOBJ_MAP_CHAINS];
    struct mutex *lock;         // the owner's; guards every chain
};

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
             kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data)
{
    if (range == 0)
        return -EINVAL;
    unsigned int n = MAJOR((dev_t)(dev + range - 1)) - MAJOR(dev) + 1;
    // A range that wraps past the last number covers every chain.
    if ((u64)dev + range - 1 > 0xffffffffULL || n > KOBJ_MAP_CHAINS)
        n = KOBJ_MAP_CHAINS;
    unsigned int index = MAJOR(dev);

    auto *p = (struct probe *)kmalloc_array(n, sizeof(struct probe), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++) {
        p[i].owner = module;
        p[i].get = probe;
        p[i].lock = lock;
        p[i].dev = dev;
        p[i].range = range;
        p[i].data = data;
    }
    mutex_guard g(domain->lock);
    for (unsigned int i = 0; i < n; i++, p++, index++) {
        struct probe **s = &domain->probes[index % KOBJ_MAP_CHAINS];
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p->next = *s;
        *s = p;
    }
    return 0;
}
EXPORT_SYMBOL(kobj_map);

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    if (range == 0)
        return;
    unsigned int n = MAJOR((dev_t)(dev + range - 1)) - MAJOR(dev) + 1;
    if ((u64)dev + range - 1 > 0xffffffffULL || n > KOBJ_MAP_CHAINS)
        n = KOBJ_MAP_CHAINS;
    unsigned int index = MAJOR(dev);
    struct probe *found = nullptr;

    {
        mutex_guard g(domain->lock);
        for (unsigned int i = 0; i < n; i++, index++) {
            for (struct probe **s = &domain->probes[index % KOBJ_MAP_CHAINS]; *s;
                 s = &(*s)->next) {
                struct probe *p = *s;
                if (p->dev == dev && p->range == range) {
                    *s = p->next;
                    // One allocation holds the entries of one kobj_map call,
                    // in chain order: the lowest address is its start.
                    if (!found || p < found)
                        found = p;
                    break;
                }
            }
        }
    }
    kfree(found);
}
EXPORT_SYMBOL(kobj_unmap);

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    unsigned long best = ~0UL;

retry:
    mutex_lock(domain->lock);
    for (struct probe *p = domain->probes[MAJOR(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
        if (p->dev > dev || (u64)p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        struct module *owner = p->owner;
        kobj_probe_t *probe = p->get;
        void *data = p->data;
        // A range whose lock fails leaves the bound alone, so that the
        // next wider covering range is still tried.
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        best = p->range - 1;
        *index = (int)(dev - p->dev);
        mutex_unlock(domain->lock);
        struct kobject *kobj = probe(dev, index, data);
        // The object holds its own reference on the owner now.
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}
EXPORT_SYMBOL(kobj_lookup);

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    auto *p = (struct kobj_map *)kmalloc(sizeof(struct kobj_map), GFP_KERNEL);
    auto *base = (struct probe *)kzalloc(sizeof(struct probe), GFP_KERNEL);

    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (unsigned int i = 0; i < KOBJ_MAP_CHAINS; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}
EXPORT_SYMBOL(kobj_map_init);

} // extern "C"

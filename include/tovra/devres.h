#pragma once
// Managed device resources: acquisitions recorded on a device and released
// newest first when its driver unbinds, its probe fails or it is released.
// Included at the end of device.h; the list and its lock live in the device.
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/compiler.h>

struct device;

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

extern "C" {
// Records: allocate unattached (zeroed), then devres_add. May sleep if gfp
// allows. NULL when out of memory.
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
// Only for a record not on a device (NULL accepted); an attached one is a bug.
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
// Newest record with this release for which match (if any) is non-zero.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match,
                  void *match_data);
// The existing equal record (new_res freed) or new_res, now attached.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
// Unlinked without release; its data or NULL.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match,
                    void *match_data);
// 0 or -ENOENT. destroy frees without release; release calls it first.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match,
                   void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match,
                   void *match_data);
// Newest first, under the device's devres lock: fn must not sleep or add records.
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
                         void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data);

// Groups: id NULL means the group itself (open) / the newest open group.
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
// Number of resources released; 0 (with a warning) when not found.
int devres_release_group(struct device *dev, void *id);
// Number released, or -ENODEV for a device whose list was never set up.
// Release callbacks run without the lock and may sleep.
int devres_release_all(struct device *dev);

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
// 0 or -ENOMEM. remove forgets the record without running it.
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);

// Managed mappings of device memory (uncached) and port ranges; NULL on
// failure. The unmap calls warn when dev holds no such mapping.
struct resource;
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size);
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
// Claims and maps a memory resource: the address or ERR_PTR(-EINVAL,
// -EBUSY, -ENOMEM); the second form gives NULL instead of the error.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res);
void __iomem *devm_request_and_ioremap(struct device *dev, struct resource *res);
void devm_ioremap_release(struct device *dev, void *res);
int devm_ioremap_match(struct device *dev, void *res, void *match_data);
void devm_ioport_map_release(struct device *dev, void *res);
int devm_ioport_map_match(struct device *dev, void *res, void *match_data);
}

static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
    return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
static inline void *devm_kcalloc(struct device *dev, size_t n, size_t size, gfp_t gfp)
{
    if (size != 0 && n > (size_t)-1 / size)
        return nullptr;
    return devm_kmalloc(dev, n * size, gfp | __GFP_ZERO);
}

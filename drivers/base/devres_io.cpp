// Managed mappings of device memory and ports: undone by the device's
// resource list when its driver detaches, or explicitly.
#include <x86/io.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/ioport.h>


namespace {
// One pointer-sized record holding what map returned.
template <typename Map>
void __iomem *devm_map(struct device *dev, dr_release_t release, Map map)
{
    // The record is allocated before mapping, so once map succeeds no later step can fail and
    // leave a mapping without an owner.
    auto **ptr = (void __iomem **)devres_alloc(release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;
    void __iomem *addr = map();
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else {
        // The record was not added yet, so it can be freed directly; release is not called for a
        // mapping that does not exist.
        devres_free(ptr);
    }
    return addr;
}

} // namespace

extern "C" {

// The record's data is one pointer, the mapped address, so res is read as a pointer to it.
void devm_ioremap_release(struct device *dev, void *res)
{
    iounmap(*(void __iomem **)res);
}

int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

// Shares its release function with the nocache variant, so devm_iounmap finds either kind.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size)
{
    return devm_map(dev, devm_ioremap_release, [&] { return ioremap(offset, size); });
}
EXPORT_SYMBOL(devm_ioremap);

void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size)
{
    return devm_map(dev, devm_ioremap_release, [&] { return ioremap_nocache(offset, size); });
}
EXPORT_SYMBOL(devm_ioremap_nocache);

void devm_iounmap(struct device *dev, void __iomem *addr)
{
    // devres_destroy drops the record without calling devm_ioremap_release, so the unmapping is
    // left to the next line and is not repeated at detach. An address with no record warns but is
    // still unmapped.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void __force *)addr));
    iounmap(addr);
}
EXPORT_SYMBOL(devm_iounmap);

// Claims the region, then maps it. Failure comes back as an ERR_PTR and not as null, so callers
// must test with IS_ERR: -EINVAL for a missing or non-memory resource, -EBUSY when the region is
// taken, -ENOMEM when mapping fails.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res)
{
    BUG_ON(!dev);
    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return (void __iomem *)ERR_PTR(-EINVAL);
    }
    resource_size_t size = resource_size(res);
    // The name the region is claimed under falls back to the device's own.
    const char *name = res->name ? res->name : dev_name(dev);
    if (!devm_request_mem_region(dev, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return (void __iomem *)ERR_PTR(-EBUSY);
    }
    void __iomem *dest_ptr = (res->flags & IORESOURCE_CACHEABLE)
                                 ? devm_ioremap(dev, res->start, (unsigned long)size)
                                 : devm_ioremap_nocache(dev, res->start, (unsigned long)size);
    if (!dest_ptr) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // Gives the claim back at once; otherwise the region would stay busy until the driver
        // detaches, although the caller was told of a failure.
        devm_release_mem_region(dev, res->start, size);
        return (void __iomem *)ERR_PTR(-ENOMEM);
    }
    return dest_ptr;
}
EXPORT_SYMBOL(devm_ioremap_resource);

// For callers that test for null: the three error codes collapse into nullptr, so the reason is
// left only in the log.
void __iomem *devm_request_and_ioremap(struct device *dev, struct resource *res)
{
    void __iomem *dest_ptr = devm_ioremap_resource(dev, res);
    return IS_ERR(dest_ptr) ? nullptr : dest_ptr;
}
EXPORT_SYMBOL(devm_request_and_ioremap);

void devm_ioport_map_release(struct device *dev, void *res)
{
    ioport_unmap(*(void __iomem **)res);
}

int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

// Port mappings carry their own release function, so devm_iounmap does not find them and
// devm_ioport_unmap must be used.
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
    return devm_map(dev, devm_ioport_map_release, [&] { return ioport_map(port, nr); });
}
EXPORT_SYMBOL(devm_ioport_map);

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
    ioport_unmap(addr);
    // Removes the record without its release being called, so detaching does not unmap the address
    // a second time.
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match,
                           (void __force *)addr));
}
EXPORT_SYMBOL(devm_ioport_unmap);

} // extern "C"

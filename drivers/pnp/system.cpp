// The "system" driver: reserves the I/O and memory ranges of motherboard
// devices so that no other driver takes them, leaving them claimable inside.
#include "base.h"
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

static void reserve_range(struct pnp_dev *dev, struct resource *r, int port)
{
    char *regionid = (char *)kmalloc(16, GFP_KERNEL);
    if (!regionid)
        return;
    snprintf(regionid, 16, "pnp %s", dev_name(&dev->dev));
    resource_size_t start = r->start, end = r->end;
    struct resource *res = port ? request_region(start, end - start + 1, regionid)
                                : request_mem_region(start, end - start + 1, regionid);
    if (res)
        res->flags &= ~IORESOURCE_BUSY;
    else
        kfree(regionid);
    dev_info(&dev->dev, "%pR %s reserved\n", r, res ? "has been" : "could not be");
}

static void reserve_resources_of_dev(struct pnp_dev *dev)
{
    struct resource *res;
    for (unsigned int i = 0; (res = pnp_get_resource(dev, IORESOURCE_IO, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        // Below 0x100 is the standard PC hardware the kernel claims itself.
        if (res->start < 0x100 || res->end < res->start)
            continue;
        reserve_range(dev, res, 1);
    }
    for (unsigned int i = 0; (res = pnp_get_resource(dev, IORESOURCE_MEM, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        reserve_range(dev, res, 0);
    }
}

static int system_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
    reserve_resources_of_dev(dev);
    return 0;
}

static const struct pnp_device_id pnp_dev_table[] = {
    { "PNP0c02", 0 },   // motherboard resources
    { "PNP0c01", 0 },   // system board
    { "", 0 },
};

static struct pnp_driver system_pnp_driver = {
    .name = "system",
    .id_table = pnp_dev_table,
    .flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
    .probe = system_pnp_probe,
};

static int __init pnp_system_init(void)
{
    return pnp_register_driver(&system_pnp_driver);
}
fs_initcall(pnp_system_init);

} // extern "C"

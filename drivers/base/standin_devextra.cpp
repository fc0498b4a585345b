// STANDIN(17): weak stand-ins for devextra's device-model pieces until they
// land; every real definition replaces its stand-in at link time.
#include "base.h"
#include <tovra/device.h>
#include <tovra/devtmpfs.h>
#include <tovra/platform_device.h>
#include <tovra/cpu.h>
#include <tovra/slab.h>

extern "C" {
__weak int devres_release_all(struct device *dev) { return 0; }                 // STANDIN(17)
__weak void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)          // STANDIN(17)
{
    return kmalloc(size, gfp);
}
__weak void devm_kfree(struct device *dev, void *p) { kfree(p); }              // STANDIN(17)
__weak int devtmpfs_init(void) { return 0; }                                   // STANDIN(17)
__weak int devtmpfs_create_node(struct device *dev) { return 0; }              // STANDIN(17)
__weak int devtmpfs_delete_node(struct device *dev) { return 0; }              // STANDIN(17)
__weak int platform_bus_init(void) { return 0; }                               // STANDIN(17)
__weak void cpu_dev_init(void) {}                                              // STANDIN(17)
__weak void container_dev_init(void) {}                                        // STANDIN(17)
}

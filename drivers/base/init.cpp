// The device model's start-up, and the top-level "firmware" and
// "hypervisor" directories of /sys.
#include "base.h"
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/init.h>
#include <tovra/devtmpfs.h>
#include <tovra/platform_device.h>
#include <tovra/cpu.h>          // cpu_dev_init, container_dev_init

extern "C" {
struct kobject *firmware_kobj;
struct kobject *hypervisor_kobj;

int __init firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

int __init hypervisor_init(void)
{
    hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
    return hypervisor_kobj ? 0 : -ENOMEM;
}

// Once, from the start-up sequence before the init calls. The steps'
// results are not acted on: a missing directory only leaves its part of
// /sys empty.
void __init driver_init(void)
{
    (void)devtmpfs_init();
    (void)devices_init();
    (void)buses_init();
    (void)classes_init();
    (void)firmware_init();
    (void)hypervisor_init();
    (void)platform_bus_init();
    cpu_dev_init();
    container_dev_init();
}
}

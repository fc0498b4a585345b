// The ACPI processor aggregator of the initial domain: the firmware's
// requests to idle cores are carried out by the hypervisor's core parking.
#include "xen-acpi-pad_internal.h"
#include "xen-acpi-pad_pur.h"
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>

namespace {

#define ACPI_PROCESSOR_AGGREGATOR_CLASS "acpi_pad"
#define ACPI_PROCESSOR_AGGREGATOR_DEVICE_NAME "Processor Aggregator"
#define ACPI_PROCESSOR_AGGREGATOR_NOTIFY 0x80

} // namespace

extern "C" {

// Serialises the core-parking requests of the notify and remove paths.
DEFINE_MUTEX(xen_cpu_lock);

} // extern "C"

namespace {

int xen_acpi_pad_idle_cpus(u32 *num_cpus)
{
    struct xen_platform_op op = {};
    op.cmd = XENPF_core_parking;
    op.u.core_parking.type = XEN_CORE_PARKING_SET;
    op.u.core_parking.idle_nums = *num_cpus;
    if (int ret = HYPERVISOR_dom0_op(&op); ret)
        return ret;
    // What the hypervisor actually idles.
    op = {};
    op.cmd = XENPF_core_parking;
    op.u.core_parking.type = XEN_CORE_PARKING_GET;
    if (int ret = HYPERVISOR_dom0_op(&op); ret)
        return ret;
    *num_cpus = op.u.core_parking.idle_nums;
    return 0;
}

long acpi_pad_pur(acpi_handle handle)
{
    struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, nullptr };
    if (ACPI_FAILURE(acpi_evaluate_object(handle, "_PUR", nullptr, &buffer)))
        return -1;
    long n = xen_acpi_pad::pur_idle_count((const union acpi_object *)buffer.pointer);
    ACPI_FREE(buffer.pointer);
    return n;
}

void acpi_pad_ost(acpi_handle handle, int stat, u32 idle_nums)
{
    u8 count[4];
    memcpy(count, &idle_nums, sizeof(count));
    union acpi_object params[3] = {};
    params[0].integer.type = ACPI_TYPE_INTEGER;
    params[0].integer.value = ACPI_PROCESSOR_AGGREGATOR_NOTIFY;
    params[1].integer.type = ACPI_TYPE_INTEGER;
    params[1].integer.value = (u64)stat;
    params[2].buffer.type = ACPI_TYPE_BUFFER;
    params[2].buffer.length = 4;
    params[2].buffer.pointer = count;
    struct acpi_object_list arg_list = { 3, params };
    acpi_evaluate_object(handle, "_OST", &arg_list, nullptr);
}

void acpi_pad_handle_notify(acpi_handle handle)
{
    mutex_guard g(&xen_cpu_lock);
    long n = acpi_pad_pur(handle);
    if (n < 0)
        return;
    u32 idle = (u32)n;
    if (xen_acpi_pad_idle_cpus(&idle) < 0)
        return;
    acpi_pad_ost(handle, 0, idle);
}

void acpi_pad_notify(acpi_handle handle, u32 event, void *)
{
    switch (event) {
    case ACPI_PROCESSOR_AGGREGATOR_NOTIFY:
        acpi_pad_handle_notify(handle);
        break;
    default:
        pr_warn("xen_acpi_pad: Unsupported event [0x%x]\n", event);
        break;
    }
}

} // namespace

namespace xen_acpi_pad {

int acpi_pad_add(struct acpi_device *device)
{
    strcpy(device->pnp.device_name, ACPI_PROCESSOR_AGGREGATOR_DEVICE_NAME);
    strcpy(device->pnp.device_class, ACPI_PROCESSOR_AGGREGATOR_CLASS);
    if (ACPI_FAILURE(acpi_install_notify_handler(device->handle, ACPI_DEVICE_NOTIFY,
                                                 acpi_pad_notify, device)))
        return -ENODEV;
    return 0;
}

// The handler goes first, and one that already runs is waited for: an
// event after the cores are unparked would otherwise park them again with
// no driver left to undo it.
int acpi_pad_remove(struct acpi_device *device)
{
    acpi_remove_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_pad_notify);
    acpi_os_wait_events_complete();
    mutex_guard g(&xen_cpu_lock);
    u32 idle = 0;
    (void)xen_acpi_pad_idle_cpus(&idle);
    return 0;
}

} // namespace xen_acpi_pad

namespace {

const struct acpi_device_id pad_device_ids[] = {
    { "ACPI000C", 0 },
    { "", 0 },
};

struct acpi_driver acpi_pad_driver = {
    .name = "processor_aggregator",
    .class_name = ACPI_PROCESSOR_AGGREGATOR_CLASS,
    .ids = pad_device_ids,
    .flags = 0,
    .ops = {
        .add = xen_acpi_pad::acpi_pad_add,
        .remove = xen_acpi_pad::acpi_pad_remove,
        .notify = nullptr,
    },
    .drv = {},
    .owner = nullptr,
};

int xen_acpi_pad_init()
{
    // Core parking came with the hypervisor's version 4.2.
    if (!xen_initial_domain())
        return -ENODEV;
    int version = HYPERVISOR_xen_version(XENVER_version, nullptr);
    if (version < ((4 << 16) | 2))
        return -ENODEV;
    return acpi_bus_register_driver(&acpi_pad_driver);
}

} // namespace

subsys_initcall(xen_acpi_pad_init);

// The operating-system services the interpreter reaches the machine
// through besides the register accessors of osl_iomem.cpp: PCI
// configuration space, deferred calls on the ACPI work queues, delays and
// the clock.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <acpi/acpixf.h>
#include "osl_internal.h"
#include <tovra/bug.h>
#include <tovra/delay.h>
#include <tovra/ioport.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/watchdog.h>
#include <tovra/workqueue.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <x86/pci_x86.h>

extern "C" {

struct workqueue_struct *kacpid_wq;
struct workqueue_struct *kacpi_notify_wq;
struct workqueue_struct *kacpi_hotplug_wq;

static int acpi_pci_len(u32 width)
{
    return width == 8 ? 1 : width == 16 ? 2 : width == 32 ? 4 : 0;
}

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width)
{
    if (!value)
        return AE_BAD_PARAMETER;
    int len = acpi_pci_len(width);
    if (!len)
        return AE_ERROR;
    u32 v = 0;
    unsigned int devfn = ((pci_id->device << 3) & 0xFF) | (pci_id->function & 7);
    if (raw_pci_read(pci_id->segment, pci_id->bus, devfn, (int)reg, len, &v))
        return AE_ERROR;
    *value = v;
    return AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width)
{
    int len = acpi_pci_len(width);
    if (!len)
        return AE_ERROR;
    unsigned int devfn = ((pci_id->device << 3) & 0xFF) | (pci_id->function & 7);
    if (raw_pci_write(pci_id->segment, pci_id->bus, devfn, (int)reg, len, (u32)value))
        return AE_ERROR;
    return AE_OK;
}

struct acpi_os_dpc {
    acpi_osd_exec_callback function;
    void *context;
    struct work_struct work;
};

static void acpi_os_execute_deferred(struct work_struct *work)
{
    struct acpi_os_dpc *dpc = container_of(work, struct acpi_os_dpc, work);
    dpc->function(dpc->context);
    kfree(dpc);
}

// The queues exist from bus initialisation on; work deferred before then
// waits on the system queue.
acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
    auto *dpc = (struct acpi_os_dpc *)kzalloc(sizeof(struct acpi_os_dpc), GFP_ATOMIC);
    if (!dpc)
        return AE_NO_MEMORY;
    dpc->function = function;
    dpc->context = context;
    INIT_WORK(&dpc->work, acpi_os_execute_deferred);
    struct workqueue_struct *wq = type == OSL_NOTIFY_HANDLER ? kacpi_notify_wq : kacpid_wq;
    if (!wq)
        wq = system_wq;
    if (!queue_work_on(0, wq, &dpc->work)) {
        pr_err("ACPI: Call to queue_work() failed.\n");
        kfree(dpc);
        return AE_ERROR;
    }
    return AE_OK;
}

void acpi_os_wait_events_complete(void)
{
    if (kacpid_wq)
        flush_workqueue(kacpid_wq);
    if (kacpi_notify_wq)
        flush_workqueue(kacpi_notify_wq);
}

struct acpi_hp_work {
    struct work_struct work;
    acpi_hp_callback func;
    void *data;
    u32 src;
};

static void acpi_hotplug_work_fn(struct work_struct *work)
{
    struct acpi_hp_work *hpw = container_of(work, struct acpi_hp_work, work);
    // What the firmware queued before the event has run when it is handled.
    acpi_os_wait_events_complete();
    hpw->func(hpw->data, hpw->src);
    kfree(hpw);
}

acpi_status acpi_hotplug_execute(acpi_hp_callback func, void *data, u32 src)
{
    auto *hpw = (struct acpi_hp_work *)kmalloc(sizeof(struct acpi_hp_work), GFP_KERNEL);
    if (!hpw)
        return AE_NO_MEMORY;
    INIT_WORK(&hpw->work, acpi_hotplug_work_fn);
    hpw->func = func;
    hpw->data = data;
    hpw->src = src;
    if (!acpi_queue_hotplug_work(&hpw->work)) {
        kfree(hpw);
        return AE_ERROR;
    }
    return AE_OK;
}

// Nothing is queued before bus initialisation created the queue.
bool acpi_queue_hotplug_work(struct work_struct *work)
{
    return kacpi_hotplug_wq && queue_work(kacpi_hotplug_wq, work);
}

acpi_status __init acpi_os_initialize1(void)
{
    // General and notify work one item at a time per CPU; hot-plug work one
    // at a time in all.
    kacpid_wq = alloc_workqueue("kacpid", 0, 1);
    kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
    kacpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
    BUG_ON(!kacpid_wq);
    BUG_ON(!kacpi_notify_wq);
    BUG_ON(!kacpi_hotplug_wq);
    acpi_install_interface_handler(acpi_osi_handler);
    acpi_osi_setup_late();
    return AE_OK;
}

void acpi_os_sleep(u64 ms)
{
    msleep((unsigned int)ms);
}

void acpi_os_stall(u32 us)
{
    while (us) {
        u32 slice = us > 1000 ? 1000 : us;
        udelay(slice);
        touch_nmi_watchdog();
        us -= slice;
    }
}

u64 acpi_os_get_timer(void)
{
    return (u64)ktime_to_ns(ktime_get()) / 100;
}

// A fixed-hardware register block of the FADT, claimed so that no driver
// takes it; a block in another space, or one already claimed, is left.
static void __init acpi_request_region(const struct acpi_generic_address *gas, unsigned int length,
                                       const char *desc)
{
    u64 addr;
    memcpy(&addr, &gas->address, sizeof(addr));
    if (!addr || !length)
        return;
    if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
        request_region((resource_size_t)addr, length, desc);
    else if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
        request_mem_region((resource_size_t)addr, length, desc);
}

static int __init acpi_reserve_resources(void)
{
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    acpi_request_region(&f.xpm1a_event_block, f.pm1_event_length, "ACPI PM1a_EVT_BLK");
    acpi_request_region(&f.xpm1b_event_block, f.pm1_event_length, "ACPI PM1b_EVT_BLK");
    acpi_request_region(&f.xpm1a_control_block, f.pm1_control_length, "ACPI PM1a_CNT_BLK");
    acpi_request_region(&f.xpm1b_control_block, f.pm1_control_length, "ACPI PM1b_CNT_BLK");
    if (f.pm_timer_length == 4)
        acpi_request_region(&f.xpm_timer_block, 4, "ACPI PM_TMR");
    acpi_request_region(&f.xpm2_control_block, f.pm2_control_length, "ACPI PM2_CNT_BLK");
    // A GPE block holds status and enable halves of equal length.
    if (!(f.gpe0_block_length & 1))
        acpi_request_region(&f.xgpe0_block, f.gpe0_block_length, "ACPI GPE0_BLK");
    if (!(f.gpe1_block_length & 1))
        acpi_request_region(&f.xgpe1_block, f.gpe1_block_length, "ACPI GPE1_BLK");
    return 0;
}
device_initcall(acpi_reserve_resources);

}  // extern "C"

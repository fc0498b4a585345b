// The operating-system services the interpreter reaches the machine
// through besides the register accessors of osl_iomem.cpp: PCI
// configuration space, deferred calls on the ACPI work queues, delays and
// the clock.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/delay.h>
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

}  // extern "C"

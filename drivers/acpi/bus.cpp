// ACPI start-up: the early step from start_kernel and the subsystem
// init call.
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/processor.h>
#include <acpi/acpi_system.h>
#include <acpi/apei.h>
#include <tovra/acpi_ec.h>
#include <tovra/slab.h>
#include <x86/pci_x86.h>
#include <tovra/device.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <x86/acpi.h>

#define ACPI_CA_VERSION 0x20131218

extern "C" {

struct kobject *acpi_kobj;
struct proc_dir_entry *acpi_root_dir;

// The system notifications of every object (the namespace root's handler,
// run from the notify queue): a driver that asked for all of them gets them.
static void acpi_bus_notify(acpi_handle handle, u32 type, void *data)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device))
        return;
    struct acpi_driver *driver = device->driver;
    if (driver && (driver->flags & ACPI_DRIVER_ALL_NOTIFY_EVENTS) && driver->ops.notify)
        driver->ops.notify(device, type);
}

void acpi_bus_private_data_handler(acpi_handle handle, void *context) {}
EXPORT_SYMBOL(acpi_bus_private_data_handler);

// Only the pointer is checked on entry: what it points at is an output.
int acpi_bus_get_private_data(acpi_handle handle, void **data)
{
    if (!data)
        return -EINVAL;
    if (ACPI_FAILURE(acpi_get_data(handle, acpi_bus_private_data_handler, data)) || !*data)
        return -ENODEV;
    return 0;
}
EXPORT_SYMBOL(acpi_bus_get_private_data);

void acpi_bus_no_hotplug(acpi_handle handle)
{
    struct acpi_device *adev = nullptr;
    acpi_bus_get_device(handle, &adev);
    if (adev)
        adev->flags.no_hotplug = true;
}
EXPORT_SYMBOL_GPL(acpi_bus_no_hotplug);

static int set_copy_dsdt(const struct dmi_system_id *id)
{
    pr_notice("%s detected - force copy of DSDT to local memory\n", id->ident);
    acpi_gbl_copy_dsdt_locally = 1;
    return 0;
}

// Machines whose DSDT must be copied before the interpreter uses it.
extern const struct dmi_system_id dsdt_dmi_table[] = {
    { set_copy_dsdt, "TOSHIBA Satellite",
      { DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "Satellite") } },
    {},
};

bool osc_sb_apei_support_acked;

// Tells the platform what the system supports; the firmware's answer says
// whether it leaves the error interfaces to the system.
static void acpi_bus_osc_support(void)
{
    static char sb_uuid_str[] = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48";
    u32 capbuf[2];
    capbuf[OSC_QUERY_DWORD] = OSC_QUERY_ENABLE;
    capbuf[OSC_SUPPORT_DWORD] = OSC_SB_PAD_SUPPORT | OSC_SB_PPC_OST_SUPPORT | OSC_SB_PR3_SUPPORT;
    if (!ghes_disable)
        capbuf[OSC_SUPPORT_DWORD] |= OSC_SB_APEI_SUPPORT;
    struct acpi_osc_context context = {};
    context.uuid_str = sb_uuid_str;
    context.rev = 1;
    context.cap.length = sizeof(capbuf);
    context.cap.pointer = capbuf;
    acpi_handle handle;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)))
        return;
    if (ACPI_SUCCESS(acpi_run_osc(handle, &context))) {
        const u32 *ret = (const u32 *)context.ret.pointer;
        if (context.ret.length > OSC_SUPPORT_DWORD * sizeof(u32))
            osc_sb_apei_support_acked = ret[OSC_SUPPORT_DWORD] & OSC_SB_APEI_SUPPORT;
        kfree(context.ret.pointer);
    }
}

void __init acpi_early_init(void)
{
    if (acpi_disabled)
        return;
    pr_info("ACPI: Core revision %08x\n", ACPI_CA_VERSION);
    if (!acpi_strict)
        acpi_gbl_enable_interpreter_slack = 1;
    acpi_gbl_permanent_mmap = 1;
    dmi_check_system(dsdt_dmi_table);
    if (ACPI_FAILURE(acpi_reallocate_root_table())) {
        pr_err("ACPI: Unable to reallocate ACPI tables\n");
        goto error;
    }
    if (ACPI_FAILURE(acpi_initialize_subsystem())) {
        pr_err("ACPI: Unable to initialize the ACPI Interpreter\n");
        goto error;
    }
    if (ACPI_FAILURE(acpi_tb_parse_fadt()) || ACPI_FAILURE(acpi_os_initialize()) ||
        ACPI_FAILURE(acpi_load_tables())) {
        pr_err("ACPI: Unable to load the System Description Tables\n");
        goto error;
    }
    if (!acpi_ioapic) {
        // A conforming SCI on the 8259 is level-triggered.
        if (!(acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)) {
            acpi_sci_flags &= ~ACPI_MADT_TRIGGER_MASK;
            acpi_sci_flags |= 3 << 2;
        }
        acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt,
                                 (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2));
    } else {
        acpi_gbl_FADT.sci_interrupt = (u16)acpi_sci_override_gsi;
    }
    if (ACPI_FAILURE(acpi_enable_subsystem((u32)~ACPI_NO_ACPI_ENABLE))) {
        pr_err("ACPI: Unable to enable ACPI\n");
        goto error;
    }
    return;
error:
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
}

// A failure once the bus's start-up began: the interpreter shut down, ACPI
// off for the rest of the boot.
static int __init acpi_bus_init_failed(void)
{
    acpi_terminate();
    acpi_disabled = acpi_pci_disabled = acpi_noirq = 1;
    return -ENODEV;
}

static int __init acpi_init(void)
{
    if (acpi_disabled) {
        pr_info("ACPI: Interpreter disabled.\n");
        return -ENODEV;
    }
    acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
    if (!acpi_kobj)
        pr_warn("%s: kset create error\n", __func__);
    init_acpi_device_notify();
    acpi_os_initialize1();
    if (ACPI_FAILURE(acpi_enable_subsystem(ACPI_NO_ACPI_ENABLE))) {
        pr_err("ACPI: Unable to start the ACPI Interpreter\n");
        return acpi_bus_init_failed();
    }
    // Without an EC the probe finds nothing, which is no failure.
    acpi_ec_ecdt_probe();
    if (ACPI_FAILURE(acpi_initialize_objects(ACPI_FULL_INITIALIZATION))) {
        pr_err("ACPI: Unable to initialize ACPI objects\n");
        return acpi_bus_init_failed();
    }
    acpi_bus_osc_support();
    acpi_sysfs_init();
    acpi_early_processor_set_pdc();
    acpi_boot_ec_enable();
    pr_info("ACPI: Interpreter enabled\n");
    acpi_sleep_init();
    static const char *const models[] = { "PIC", "IOAPIC", "IOSAPIC", "platform specific model" };
    if ((unsigned)acpi_irq_model >= ACPI_IRQ_MODEL_COUNT) {
        pr_warn("ACPI: Unknown interrupt routing model\n");
        return acpi_bus_init_failed();
    }
    pr_info("ACPI: Using %s for interrupt routing\n", models[acpi_irq_model]);
    // The firmware's _PRT depends on the model it is told.
    acpi_status status = acpi_execute_simple_method(nullptr, "\\_PIC", acpi_irq_model);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        pr_err("ACPI Exception: %s, Evaluating _PIC\n", acpi_format_exception(status));
        return acpi_bus_init_failed();
    }
    if (ACPI_FAILURE(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY,
                                                 acpi_bus_notify, nullptr))) {
        pr_err("ACPI: Unable to register for device notifications\n");
        return acpi_bus_init_failed();
    }
    acpi_root_dir = proc_mkdir("acpi", nullptr);
    acpi_sleep_proc_init();
    // The host bridges' windows and configuration space: the firmware's
    // table is read again now that the namespace can vouch for it.
    pci_mmcfg_late_init();
    if (!acpi_scan_init())
        acpi_wakeup_device_init();
    acpi_ec_init();
    acpi_button_init();
    return 0;
}
subsys_initcall(acpi_init);

}  // extern "C"

// The scan handler of processor objects: each becomes the ACPI companion
// of its kernel CPU's device (where the processor driver attaches), and a
// present processor without a CPU is hot-added.
#include <acpi/achware.h>
#include <acpi/processor.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/cpu.h>

extern "C" {

DEFINE_PER_CPU(struct acpi_processor *, processors);
DEFINE_PER_CPU(struct acpi_device *, processor_device_array);
// The throttling ports each CPU's object holds, to give back when the
// object goes: never those of an object that was declined, nor of another
// owner that had them first.
static DEFINE_PER_CPU(struct resource *, pblk_region);
struct acpi_processor_errata errata;

static void acpi_processor_errata_piix4(struct pci_dev *dev)
{
    // Revisions 0 and 1 cannot throttle on their own; up to revision 3
    // bus-master IDE and type-F DMA must be watched before C3.
    if (dev->revision > 3)
        return;
    if (dev->revision <= 1)
        errata.piix4.throttle = 1;
    struct pci_dev *ide = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7111, nullptr);
    if (ide) {
        errata.piix4.bmisx = (u32)pci_resource_start(ide, 4);
        pci_dev_put(ide);
    }
    struct pci_dev *isa = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7110, nullptr);
    if (isa) {
        u8 value1 = 0, value2 = 0;
        pci_read_config_byte(isa, 0x76, &value1);
        pci_read_config_byte(isa, 0x77, &value2);
        if ((value1 & 0x80) || (value2 & 0x80))
            errata.piix4.fdma = 1;
        pci_dev_put(isa);
    }
}

static void acpi_processor_errata(void)
{
    struct pci_dev *dev = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7113, nullptr);
    if (!dev)
        return;
    acpi_processor_errata_piix4(dev);
    pci_dev_put(dev);
}

// Under the CPU-map and hotplug locks, as the CPU's bring-up expects.
static int acpi_processor_hotadd_init(struct acpi_processor *pr)
{
    if ((int)pr->apic_id == -1)
        return -ENODEV;
    unsigned long long sta;
    if (ACPI_FAILURE(acpi_evaluate_integer(pr->handle, "_STA", nullptr, &sta)) ||
        !(sta & ACPI_STA_DEVICE_PRESENT))
        return -ENODEV;
    cpu_maps_update_begin();
    cpu_hotplug_begin();
    int cpu;
    int ret = acpi_map_lsapic(pr->handle, (int)pr->apic_id, &cpu);
    if (!ret) {
        pr->id = (u32)cpu;
        ret = arch_register_cpu(cpu);
        if (ret) {
            acpi_unmap_lsapic(cpu);
        } else {
            pr_info("CPU%d has been hot-added\n", cpu);
            pr->flags.need_hotplug_init = 1;
        }
    }
    cpu_hotplug_done();
    cpu_maps_update_done();
    return ret;
}

// pr's CPU leaves the machine: its device and its APIC mapping go.
static void acpi_processor_unmap_cpu(struct acpi_processor *pr)
{
    cpu_maps_update_begin();
    cpu_hotplug_begin();
    arch_unregister_cpu((int)pr->id);
    acpi_unmap_lsapic((int)pr->id);
    cpu_hotplug_done();
    cpu_maps_update_done();
}

static void acpi_processor_release_pblk(struct acpi_processor *pr)
{
    if (per_cpu(pblk_region, pr->id)) {
        release_region(pr->pblk, 6);
        per_cpu(pblk_region, pr->id) = nullptr;
    }
}

// Whether a processor was examined since boot: the first may stand for
// the boot CPU when the tables do not say which it is.
static bool cpu0_initialized;

static int acpi_processor_get_info(struct acpi_device *device)
{
    auto *pr = (struct acpi_processor *)device->driver_data;
    int device_declaration = 0;
    acpi_processor_errata();
    if (acpi_gbl_FADT.pm2_control_block && acpi_gbl_FADT.pm2_control_length)
        pr->flags.bm_control = 1;

    union acpi_object object;
    memset(&object, 0, sizeof(object));
    if (!strcmp(acpi_device_hid(device), ACPI_PROCESSOR_OBJECT_HID)) {
        struct acpi_buffer buffer = {sizeof(object), &object};
        acpi_status status = acpi_evaluate_object(pr->handle, nullptr, nullptr, &buffer);
        if (ACPI_FAILURE(status) || object.type != ACPI_TYPE_PROCESSOR) {
            dev_err(&device->dev, "Failed to evaluate processor object (0x%x)\n", status);
            return -ENODEV;
        }
        pr->acpi_id = object.processor.proc_id;
    } else {
        unsigned long long value;
        acpi_status status = acpi_evaluate_integer(pr->handle, "_UID", nullptr, &value);
        if (ACPI_FAILURE(status)) {
            dev_err(&device->dev, "Failed to evaluate processor _UID (0x%x)\n", status);
            return -ENODEV;
        }
        device_declaration = 1;
        pr->acpi_id = (u32)value;
    }

    pr->apic_id = (u32)acpi_get_apicid(pr->handle, device_declaration, pr->acpi_id);
    if ((int)pr->apic_id == -1)
        acpi_handle_printk(KERN_DEBUG, pr->handle, "failed to get CPU APIC ID.\n");
    int cpu_index = acpi_map_cpuid((int)pr->apic_id, pr->acpi_id);
    if (!cpu0_initialized && cpu_index == -1 && num_online_cpus() == 1)
        cpu_index = 0;
    cpu0_initialized = true;
    pr->id = (u32)cpu_index;

    if (cpu_index == -1) {
        int ret = acpi_processor_hotadd_init(pr);
        if (ret)
            return ret;
    }

    sprintf(device->pnp.bus_id, "CPU%X", pr->id);

    if (object.processor.pblk_address) {
        if (object.processor.pblk_length == 6) {
            pr->throttling.address = object.processor.pblk_address;
            pr->throttling.duty_offset = acpi_gbl_FADT.duty_offset;
            pr->throttling.duty_width = acpi_gbl_FADT.duty_width;
            pr->pblk = object.processor.pblk_address;
        } else {
            pr_err("Invalid PBLK length [%d]\n", (int)object.processor.pblk_length);
        }
    }
    return 0;
}

static int acpi_processor_add(struct acpi_device *device, const struct acpi_device_id *id)
{
    auto *pr = (struct acpi_processor *)kzalloc(sizeof(struct acpi_processor), GFP_KERNEL);
    if (!pr)
        return -ENOMEM;
    pr->handle = device->handle;
    strcpy(device->pnp.device_name, ACPI_PROCESSOR_DEVICE_NAME);
    strcpy(device->pnp.device_class, ACPI_PROCESSOR_CLASS);
    device->driver_data = pr;

    int result = acpi_processor_get_info(device);
    // An object that names no usable CPU is declined; the scan goes on.
    if (result || (pr->id >= setup_max_cpus && pr->id > 0)) {
        result = 0;
        goto err_free_pr;
    }
    if (per_cpu(processor_device_array, pr->id) &&
        per_cpu(processor_device_array, pr->id) != device) {
        dev_warn(&device->dev, "BIOS reported wrong ACPI id %d for the processor\n", pr->id);
        // The CPU keeps the object that claimed it first.
        result = 0;
        goto err_free_pr;
    }
    per_cpu(processor_device_array, pr->id) = device;
    per_cpu(processors, pr->id) = pr;
    // Another owner of the ports leaves them to it; throttling still works.
    if (pr->pblk && !per_cpu(pblk_region, pr->id))
        per_cpu(pblk_region, pr->id) = request_region(pr->pblk, 6, "ACPI CPU throttle");

    {
        struct device *dev = get_cpu_device(pr->id);
        if (!dev) {
            result = -ENODEV;
            goto err;
        }
        result = acpi_bind_one(dev, device);
        if (result)
            goto err;
        pr->dev = dev;
        result = device_attach(dev);
        if (result >= 0)
            return 1;
        dev_err(dev, "Processor driver could not be attached\n");
        acpi_unbind_one(dev);
    }
err:
    acpi_processor_release_pblk(pr);
    per_cpu(processors, pr->id) = nullptr;
    per_cpu(processor_device_array, pr->id) = nullptr;
err_free_pr:
    // A CPU hot-added for an object that is declined would stay present
    // and registered with nothing to remove it.
    if (pr->flags.need_hotplug_init)
        acpi_processor_unmap_cpu(pr);
    device->driver_data = nullptr;
    kfree(pr);
    return result;
}

static void acpi_processor_remove(struct acpi_device *device)
{
    if (!device || !device->driver_data)
        return;
    auto *pr = (struct acpi_processor *)device->driver_data;
    if (pr->id < (u32)nr_cpu_ids) {
        device_release_driver(pr->dev);
        acpi_unbind_one(pr->dev);
        acpi_processor_release_pblk(pr);
        per_cpu(processors, pr->id) = nullptr;
        per_cpu(processor_device_array, pr->id) = nullptr;
        acpi_processor_unmap_cpu(pr);
    }
    device->driver_data = nullptr;
    kfree(pr);
}

static const struct acpi_device_id processor_device_ids[] = {
    {ACPI_PROCESSOR_OBJECT_HID, 0},
    {ACPI_PROCESSOR_DEVICE_HID, 0},
    {"", 0},
};

struct acpi_scan_handler processor_handler = {
    .ids = processor_device_ids,
    .attach = acpi_processor_add,
    .detach = acpi_processor_remove,
    .hotplug = {.enabled = true},
};

void __init acpi_processor_init(void)
{
    acpi_scan_add_handler_with_hotplug(&processor_handler, "processor");
}

}  // extern "C"

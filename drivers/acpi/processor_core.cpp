// Which kernel CPU a processor object of the namespace describes (through
// its _MAT or the MADT), and the processor power-management features the
// kernel tells the firmware through _PDC.
#include <acpi/processor.h>
#include <tovra/cpumask.h>
#include <tovra/dmi.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/process.h>
#include <x86/processor.h>
#include <x86/setup_percpu.h>
#include <x86/smp.h>

namespace acpi_processor_core {

// The firmware's tables may be broken: an entry is read only when its own
// length covers the fields read and the buffer covers its length, and a
// zero length ends the walk instead of looping on the same entry.
int apic_id_from_subtables(const u8 *p, u32 len, bool device, u32 acpi_id, bool first_only)
{
    u32 off = 0;
    while (len - off >= sizeof(struct acpi_subtable_header)) {
        auto *h = (const struct acpi_subtable_header *)(p + off);
        if (h->length < sizeof(*h) || h->length > len - off)
            return -1;
        switch (h->type) {
        case ACPI_MADT_TYPE_LOCAL_APIC: {
            auto *e = (const struct acpi_madt_local_apic *)h;
            if (h->length >= sizeof(*e) && (e->lapic_flags & ACPI_MADT_ENABLED) &&
                e->processor_id == acpi_id)
                return e->id;
            break;
        }
        case ACPI_MADT_TYPE_LOCAL_SAPIC: {
            auto *e = (const struct acpi_madt_local_sapic *)h;
            if (h->length < offsetof(struct acpi_madt_local_sapic, uid) ||
                !(e->lapic_flags & ACPI_MADT_ENABLED))
                break;
            if (device ? h->length >= offsetof(struct acpi_madt_local_sapic, uid_string) &&
                             e->uid == acpi_id
                       : e->processor_id == acpi_id)
                return (e->id << 8) | e->eid;
            break;
        }
        case ACPI_MADT_TYPE_LOCAL_X2APIC: {
            // Only the MADT's walk: a _MAT's first entry is a local APIC or SAPIC.
            auto *e = (const struct acpi_madt_local_x2apic *)h;
            if (!first_only && device && h->length >= sizeof(*e) &&
                (e->lapic_flags & ACPI_MADT_ENABLED) && e->uid == acpi_id)
                return (int)e->local_apic_id;
            break;
        }
        default:
            break;
        }
        if (first_only)
            return -1;
        off += h->length;
    }
    return -1;
}

u32 pdc_capabilities(bool est, bool acpi_tm, bool mwait, unsigned long idle_override)
{
    u32 caps = ACPI_PDC_C_CAPABILITY_SMP | ACPI_PDC_SMP_T_SWCOORD | ACPI_PDC_C_C1_FFH |
               ACPI_PDC_C_C2C3_FFH;
    if (est)
        caps |= ACPI_PDC_EST_CAPABILITY_SWSMP | ACPI_PDC_SMP_P_SWCOORD | ACPI_PDC_SMP_P_HWCOORD;
    if (acpi_tm)
        caps |= ACPI_PDC_T_FFH;
    if (!mwait)
        caps &= ~ACPI_PDC_C_C2C3_FFH;
    if (idle_override == IDLE_NOMWAIT)
        caps &= ~(ACPI_PDC_C_C1_FFH | ACPI_PDC_C_C2C3_FFH);
    return caps;
}

}  // namespace acpi_processor_core

using namespace acpi_processor_core;

extern "C" {

static int map_mat_entry(acpi_handle handle, int device_declaration, u32 acpi_id)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    int apic_id = -1;
    if (ACPI_FAILURE(acpi_evaluate_object(handle, "_MAT", nullptr, &buffer)))
        return -1;
    auto *obj = (union acpi_object *)buffer.pointer;
    if (obj && obj->type == ACPI_TYPE_BUFFER && obj->buffer.length >= sizeof(struct acpi_subtable_header))
        apic_id = apic_id_from_subtables(obj->buffer.pointer, obj->buffer.length,
                                         device_declaration, acpi_id, true);
    ACPI_FREE(buffer.pointer);
    return apic_id;
}

// Fetched once and kept: the table manager maps it for good.
static struct acpi_table_header *madt;
static bool madt_read;

static int map_madt_entry(int device_declaration, u32 acpi_id)
{
    if (!madt_read) {
        if (ACPI_FAILURE(acpi_get_table(ACPI_SIG_MADT, 0, &madt)))
            madt = nullptr;
        madt_read = true;
    }
    if (!madt || madt->length < sizeof(struct acpi_table_madt))
        return -1;
    return apic_id_from_subtables((const u8 *)madt + sizeof(struct acpi_table_madt),
                                  madt->length - sizeof(struct acpi_table_madt),
                                  device_declaration, acpi_id, false);
}

int acpi_get_apicid(acpi_handle handle, int device_declaration, u32 acpi_id)
{
    int apic_id = map_mat_entry(handle, device_declaration, acpi_id);
    if (apic_id == -1)
        apic_id = map_madt_entry(device_declaration, acpi_id);
    return apic_id;
}
EXPORT_SYMBOL_GPL(acpi_get_apicid);

int acpi_map_cpuid(int apic_id, u32 acpi_id)
{
    if (apic_id == -1) {
        // A uniprocessor machine that lists several processor objects:
        // the first one is the boot CPU.
        if (num_possible_cpus() <= 1 && acpi_id == 0)
            return 0;
        return -1;
    }
    unsigned int i;
    for_each_possible_cpu(i)
        if (per_cpu(x86_cpu_to_apicid, i) == apic_id)
            return (int)i;
    return -1;
}
EXPORT_SYMBOL_GPL(acpi_map_cpuid);

int acpi_get_cpuid(acpi_handle handle, int device_declaration, u32 acpi_id)
{
    return acpi_map_cpuid(acpi_get_apicid(handle, device_declaration, acpi_id), acpi_id);
}
EXPORT_SYMBOL_GPL(acpi_get_cpuid);

void acpi_processor_set_pdc(acpi_handle handle)
{
    struct cpuinfo_x86 *c = &cpu_data(0);
    if (c->x86_vendor != X86_VENDOR_INTEL && c->x86_vendor != X86_VENDOR_CENTAUR)
        return;
    auto *list = (struct acpi_object_list *)kmalloc(sizeof(struct acpi_object_list), GFP_KERNEL);
    auto *obj = (union acpi_object *)kmalloc(sizeof(union acpi_object), GFP_KERNEL);
    auto *buf = (u32 *)kmalloc(3 * sizeof(u32), GFP_KERNEL);
    if (!list || !obj || !buf) {
        pr_err("Memory allocation error\n");
    } else {
        buf[0] = ACPI_PDC_REVISION_ID;
        buf[1] = 1;
        buf[2] = pdc_capabilities(cpu_has(c, X86_FEATURE_EST), cpu_has(c, X86_FEATURE_ACPI),
                                  cpu_has(c, X86_FEATURE_MWAIT), boot_option_idle_override);
        obj->type = ACPI_TYPE_BUFFER;
        obj->buffer.length = 3 * sizeof(u32);
        obj->buffer.pointer = (u8 *)buf;
        list->count = 1;
        list->pointer = obj;
        // Firmware without _PDC, or one that refuses it, keeps its defaults.
        acpi_evaluate_object(handle, "_PDC", list, nullptr);
    }
    kfree(buf);
    kfree(obj);
    kfree(list);
}

static int set_no_mwait(const struct dmi_system_id *id)
{
    pr_notice("ACPI: %s detected - disabling mwait for CPU C-states\n", id->ident);
    boot_option_idle_override = IDLE_NOMWAIT;
    return 0;
}

extern const struct dmi_system_id processor_idle_dmi_table[] = {
    {set_no_mwait, "Extensa 5220",
     {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"), DMI_MATCH(DMI_SYS_VENDOR, "Acer"),
      DMI_MATCH(DMI_PRODUCT_VERSION, "0100"), DMI_MATCH(DMI_BOARD_NAME, "Columbia")}},
    {},
};

static acpi_status early_init_pdc(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    acpi_object_type type;
    if (ACPI_FAILURE(acpi_get_type(handle, &type)))
        return AE_OK;
    u32 acpi_id;
    if (type == ACPI_TYPE_PROCESSOR) {
        union acpi_object object;
        struct acpi_buffer buffer = {sizeof(object), &object};
        if (ACPI_FAILURE(acpi_evaluate_object(handle, nullptr, nullptr, &buffer)))
            return AE_OK;
        acpi_id = object.processor.proc_id;
    } else if (type == ACPI_TYPE_DEVICE) {
        struct acpi_device_info *info;
        if (ACPI_FAILURE(acpi_get_object_info(handle, &info)))
            return AE_OK;
        bool processor = (info->valid & ACPI_VALID_HID) &&
                         !strcmp(info->hardware_id.string, ACPI_PROCESSOR_DEVICE_HID);
        ACPI_FREE(info);
        unsigned long long uid;
        if (!processor || ACPI_FAILURE(acpi_evaluate_integer(handle, "_UID", nullptr, &uid)))
            return AE_OK;
        acpi_id = (u32)uid;
    } else {
        return AE_OK;
    }
    if (acpi_get_cpuid(handle, type == ACPI_TYPE_DEVICE, acpi_id) >= 0)
        acpi_processor_set_pdc(handle);
    return AE_OK;
}

void __init acpi_early_processor_set_pdc(void)
{
    dmi_check_system(processor_idle_dmi_table);
    acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, early_init_pdc, nullptr,
                        nullptr, nullptr);
}

}  // extern "C"

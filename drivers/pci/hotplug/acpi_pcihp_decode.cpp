// The firmware's hot-plug settings as _HPX and _HPP packages hand them
// over: every count and type is checked before an element is read.
#include <acpi/acpixf.h>
#include <tovra/errno.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/string.h>

namespace {

// Element i of a record: present and an integer.
bool int_at(const union acpi_object *record, u32 i)
{
    return i < record->package.count && record->package.elements[i].type == ACPI_TYPE_INTEGER;
}

u64 value_at(const union acpi_object *record, u32 i)
{
    return record->package.elements[i].integer.value;
}

// A record of `count` elements, all integers.
bool all_ints(const union acpi_object *record, u32 count)
{
    if (record->package.count != count)
        return false;
    for (u32 i = 2; i < count; i++)
        if (!int_at(record, i))
            return false;
    return true;
}

// Only revision 1 of each record type is understood.
bool revision_one(const union acpi_object *record, int type, const char *decoder)
{
    u64 revision = value_at(record, 1);
    if (revision == 1)
        return true;
    printk(KERN_WARNING "%s: Type %d Revision %d record not supported\n", decoder, type, (int)revision);
    return false;
}

}  // namespace

extern "C" {

static int decode_type0_hpx_record(const union acpi_object *record, struct hotplug_params *hpx)
{
    if (!revision_one(record, 0, __func__) || !all_ints(record, 6))
        return -EINVAL;
    struct hpp_type0 *t0 = &hpx->type0_data;
    t0->revision = 1;
    t0->cache_line_size = (u8)value_at(record, 2);
    t0->latency_timer = (u8)value_at(record, 3);
    t0->enable_serr = (u8)value_at(record, 4);
    t0->enable_perr = (u8)value_at(record, 5);
    hpx->t0 = t0;
    return 0;
}

static int decode_type1_hpx_record(const union acpi_object *record, struct hotplug_params *hpx)
{
    if (!revision_one(record, 1, __func__) || !all_ints(record, 5))
        return -EINVAL;
    struct hpp_type1 *t1 = &hpx->type1_data;
    t1->revision = 1;
    t1->max_mem_read = (u8)value_at(record, 2);
    t1->avg_max_split = (u8)value_at(record, 3);
    t1->tot_max_split = (u16)value_at(record, 4);
    hpx->t1 = t1;
    return 0;
}

static int decode_type2_hpx_record(const union acpi_object *record, struct hotplug_params *hpx)
{
    if (!revision_one(record, 2, __func__) || !all_ints(record, 18))
        return -EINVAL;
    struct hpp_type2 *t2 = &hpx->type2_data;
    u32 i = 2;
    auto next = [&] { return value_at(record, i++); };
    t2->revision = 1;
    t2->unc_err_mask_and = (u32)next();
    t2->unc_err_mask_or = (u32)next();
    t2->unc_err_sever_and = (u32)next();
    t2->unc_err_sever_or = (u32)next();
    t2->cor_err_mask_and = (u32)next();
    t2->cor_err_mask_or = (u32)next();
    t2->adv_err_cap_and = (u32)next();
    t2->adv_err_cap_or = (u32)next();
    t2->pci_exp_devctl_and = (u16)next();
    t2->pci_exp_devctl_or = (u16)next();
    t2->pci_exp_lnkctl_and = (u16)next();
    t2->pci_exp_lnkctl_or = (u16)next();
    t2->sec_unc_err_sever_and = (u32)next();
    t2->sec_unc_err_sever_or = (u32)next();
    t2->sec_unc_err_mask_and = (u32)next();
    t2->sec_unc_err_mask_or = (u32)next();
    hpx->t2 = t2;
    return 0;
}

int acpi_decode_hpx(const union acpi_object *package, struct hotplug_params *hpx)
{
    memset(hpx, 0, sizeof(*hpx));
    if (!package || package->type != ACPI_TYPE_PACKAGE)
        return -EINVAL;
    for (u32 i = 0; i < package->package.count; i++) {
        const union acpi_object *record = &package->package.elements[i];
        if (record->type != ACPI_TYPE_PACKAGE || !int_at(record, 0) || !int_at(record, 1))
            return -EINVAL;
        u64 type = value_at(record, 0);
        int err;
        switch (type) {
        case 0:
            err = decode_type0_hpx_record(record, hpx);
            break;
        case 1:
            err = decode_type1_hpx_record(record, hpx);
            break;
        case 2:
            err = decode_type2_hpx_record(record, hpx);
            break;
        default:
            printk(KERN_ERR "%s: Type %d record not supported\n", "acpi_run_hpx", (int)type);
            err = -EINVAL;
        }
        if (err)
            return err;
    }
    return 0;
}

int acpi_decode_hpp(const union acpi_object *package, struct hotplug_params *hpp)
{
    memset(hpp, 0, sizeof(*hpp));
    if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count != 4)
        return -EINVAL;
    for (u32 i = 0; i < 4; i++)
        if (!int_at(package, i))
            return -EINVAL;
    struct hpp_type0 *t0 = &hpp->type0_data;
    t0->revision = 1;
    t0->cache_line_size = (u8)value_at(package, 0);
    t0->latency_timer = (u8)value_at(package, 1);
    t0->enable_serr = (u8)value_at(package, 2);
    t0->enable_perr = (u8)value_at(package, 3);
    hpp->t0 = t0;
    return 0;
}

}  // extern "C"

// /sys/firmware/efi: the system table's addresses as the firmware gave
// them, the run-time map, and the registration of the variable back end
// over the run-time services.
#include <tovra/device.h>
#include <tovra/efi.h>
#include <tovra/efivars.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/sysfs.h>

extern "C" {
struct kobject *efi_kobj;
struct kobject *efivars_kobj;
}

extern "C" {

struct efivars generic_efivars;

struct efivar_operations generic_ops;

} // extern "C"

namespace {

ssize_t systab_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    static const struct {
        const char *name;
        const unsigned long *addr;
    } tables[] = {
        { "MPS", &efi.mps },         { "ACPI20", &efi.acpi20 }, { "ACPI", &efi.acpi },
        { "SMBIOS", &efi.smbios },   { "HCDP", &efi.hcdp },     { "BOOTINFO", &efi.boot_info },
        { "UGA", &efi.uga },
    };
    int n = 0;
    for (const auto &t : tables)
        if (*t.addr != EFI_INVALID_TABLE_ADDR)
            n += scnprintf(buf + n, PAGE_SIZE - n, "%s=0x%lx\n", t.name, *t.addr);
    return n;
}

ssize_t fw_vendor_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "0x%lx\n", efi.fw_vendor);
}

ssize_t runtime_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "0x%lx\n", efi.runtime);
}

ssize_t config_table_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "0x%lx\n", efi.config_table);
}

struct kobj_attribute efi_attr_systab = __ATTR(systab, 0400, systab_show, nullptr);
struct kobj_attribute efi_attr_fw_vendor = __ATTR_RO(fw_vendor);
struct kobj_attribute efi_attr_runtime = __ATTR_RO(runtime);
struct kobj_attribute efi_attr_config_table = __ATTR_RO(config_table);

struct attribute *efi_subsys_attrs[] = {
    &efi_attr_systab.attr,
    &efi_attr_fw_vendor.attr,
    &efi_attr_runtime.attr,
    &efi_attr_config_table.attr,
    nullptr,
};

umode_t efi_attr_is_visible(struct kobject *, struct attribute *attr, int)
{
    if ((attr == &efi_attr_fw_vendor.attr && efi.fw_vendor == EFI_INVALID_TABLE_ADDR) ||
        (attr == &efi_attr_runtime.attr && efi.runtime == EFI_INVALID_TABLE_ADDR) ||
        (attr == &efi_attr_config_table.attr && efi.config_table == EFI_INVALID_TABLE_ADDR))
        return 0;
    return attr->mode;
}

const struct attribute_group efi_subsys_attr_group = {
    .name = nullptr,
    .is_visible = efi_attr_is_visible,
    .attrs = efi_subsys_attrs,
};

void generic_ops_register()
{
    generic_ops.get_variable = efi.get_variable;
    generic_ops.get_next_variable = efi.get_next_variable;
    generic_ops.set_variable = efi.set_variable;
    generic_ops.query_variable_store = efi_query_variable_store;
    efivars_register(&generic_efivars, &generic_ops, efi_kobj);
}

} // namespace

extern "C" int efi_runtime_map_init(struct kobject *efi_kobj);

extern "C" int efisubsys_init(void)
{
    if (!efi_enabled(EFI_BOOT))
        return 0;
    efi_kobj = kobject_create_and_add("efi", firmware_kobj);
    if (!efi_kobj) {
        pr_err("efi: efi: Firmware registration failed.\n");
        return -ENOMEM;
    }
    generic_ops_register();
    int error = sysfs_create_group(efi_kobj, &efi_subsys_attr_group);
    if (error) {
        pr_err("efi: efi: Sysfs attribute export failed with error %d.\n", error);
        goto err_unregister;
    }
    error = efi_runtime_map_init(efi_kobj);
    if (error)
        goto err_remove_group;
    efivars_kobj = kobject_create_and_add("efivars", efi_kobj);
    if (!efivars_kobj) {
        pr_err("efi: efivars: Subsystem registration failed.\n");
        error = -ENOMEM;
        goto err_remove_group;
    }
    return 0;

err_remove_group:
    sysfs_remove_group(efi_kobj, &efi_subsys_attr_group);
err_unregister:
    efivars_unregister(&generic_efivars);
    kobject_put(efi_kobj);
    efi_kobj = nullptr;
    return error;
}
subsys_initcall(efisubsys_init);

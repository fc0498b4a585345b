// A function's label from the firmware: "label" and "acpi_index" from the
// ACPI device-label _DSM when the companion has one, else "label" and
// "index" from the SMBIOS on-board device record of its bus and devfn.
#include <acpi/acpi_bus.h>
#include <tovra/device.h>
#include <tovra/dmi.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include "dsm_label.h"
#include "pci.h"

extern "C" {

// ---- SMBIOS ----

enum smbios_attr_enum {
    // Prints nothing: this value just asks whether a matching record exists, so the buffer may be
    // null with it.
    SMBIOS_ATTR_NONE = 0,
    SMBIOS_ATTR_LABEL_SHOW,
    SMBIOS_ATTR_INSTANCE_SHOW,
};

// The length printed, or 0 without a record (the visibility test asks
// with SMBIOS_ATTR_NONE and gets the name's length).
static size_t find_smbios_instance_string(struct pci_dev *pdev, char *buf,
                                          enum smbios_attr_enum attribute)
{
    // A null cursor starts the search at the first on-board record, and passing the previous hit
    // back continues after it. The first record that matches ends the search.
    const struct dmi_device *dmi = nullptr;
    while ((dmi = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, nullptr, dmi))) {
        auto *donboard = (const struct dmi_dev_onboard *)dmi->device_data;
        // Records without data are skipped before their bus and devfn are read.
        if (!donboard || donboard->bus != pdev->bus->number || donboard->devfn != (int)pdev->devfn)
            continue;
        int len;
        if (attribute == SMBIOS_ATTR_INSTANCE_SHOW)
            len = snprintf(buf, PAGE_SIZE, "%d\n", donboard->instance);
        else if (attribute == SMBIOS_ATTR_LABEL_SHOW)
            len = snprintf(buf, PAGE_SIZE, "%s\n", dmi->name);
        else
            return strlen(dmi->name);
        // snprintf returns the length the text would have needed, not what it stored. With
        // 4096-byte pages, a 5000-character name returns 5001 but leaves 4095 characters and the
        // terminator, so 4095 is reported.
        return min((size_t)len, (size_t)PAGE_SIZE - 1);
    }
    return 0;
}

// Decides for both files at once, since the answer does not depend on attr. A mode of 0 keeps
// sysfs from creating the file, and a record with an empty name counts as no record here.
static umode_t smbios_instance_string_exist(struct kobject *kobj, struct attribute *attr, int n)
{
    struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
    return find_smbios_instance_string(pdev, nullptr, SMBIOS_ATTR_NONE) ? 0444 : 0;
}

static ssize_t smbioslabel_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return (ssize_t)find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_LABEL_SHOW);
}

static ssize_t smbiosinstance_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return (ssize_t)find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_INSTANCE_SHOW);
}

// The ACPI group has a file called "label" too, so a function can carry just one of the two groups
// at a time.
static struct device_attribute smbios_attr_label = __ATTR(label, 0444, smbioslabel_show, nullptr);
static struct device_attribute smbios_attr_instance =
    __ATTR(index, 0444, smbiosinstance_show, nullptr);

static struct attribute *smbios_attributes[] = {
    &smbios_attr_label.attr,
    &smbios_attr_instance.attr,
    nullptr,
};

// Without a group name the files appear directly in the device's own directory, not in a
// subdirectory.
static const struct attribute_group smbios_attr_group = {
    .name = nullptr,
    .is_visible = smbios_instance_string_exist,
    .attrs = smbios_attributes,
    .bin_attrs = nullptr,
};

// ---- ACPI ----

// E5C937D0-3553-4D7A-9117-EA4D19C3434D, in the byte order of ACPI.
static const u8 device_label_dsm_uuid[16] = {0xd0, 0x37, 0xc9, 0xe5, 0x53, 0x35, 0x7a, 0x4d,
                                             0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d};
// The _DSM function index, used both as the function to evaluate and as the bit to test for
// support.
#define DEVICE_LABEL_DSM 0x07

static acpi_handle pci_label_handle(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    return adev ? adev->handle : nullptr;
}

// Asks whether revision 2 of the _DSM offers the label function: the mask is 1 << 7, or 0x80. No
// companion means no handle and so false. The UUID and revision must match those dsm_get_label
// evaluates with, or the files could appear for a method that cannot answer.
static bool device_has_dsm(struct device *dev)
{
    acpi_handle handle = pci_label_handle(dev);
    return handle && acpi_check_dsm(handle, device_label_dsm_uuid, 0x2, 1ULL << DEVICE_LABEL_DSM);
}

// Gives the formatted length, or -1 when the companion is gone or the evaluation yields no object.
static ssize_t dsm_get_label(struct device *dev, char *buf, enum acpi_attr_enum attr)
{
    acpi_handle handle = pci_label_handle(dev);
    if (!handle)
        return -1;
    union acpi_object *obj =
        acpi_evaluate_dsm(handle, device_label_dsm_uuid, 0x2, DEVICE_LABEL_DSM, nullptr);
    if (!obj)
        return -1;
    // The evaluated object belongs to this function, so it is formatted into buf first and freed
    // afterwards.
    ssize_t len = dsm_label_format(obj, buf, attr);
    kfree(obj);
    return len;
}

static umode_t acpi_index_string_exist(struct kobject *kobj, struct attribute *attr, int n)
{
    return device_has_dsm(kobj_to_dev(kobj)) ? 0444 : 0;
}

static ssize_t acpilabel_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return dsm_get_label(dev, buf, ACPI_ATTR_LABEL_SHOW);
}

static ssize_t acpiindex_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return dsm_get_label(dev, buf, ACPI_ATTR_INDEX_SHOW);
}

static struct device_attribute acpi_attr_label = __ATTR(label, 0444, acpilabel_show, nullptr);
// Named apart from the SMBIOS "index", so user space can tell which firmware source a number came
// from.
static struct device_attribute acpi_attr_index = __ATTR(acpi_index, 0444, acpiindex_show, nullptr);

static struct attribute *acpi_attributes[] = {
    &acpi_attr_label.attr,
    &acpi_attr_index.attr,
    nullptr,
};

static const struct attribute_group acpi_attr_group = {
    .name = nullptr,
    .is_visible = acpi_index_string_exist,
    .attrs = acpi_attributes,
    .bin_attrs = nullptr,
};

// ---- the files ----

int pci_create_firmware_label_files(struct pci_dev *pdev)
{
    // The source is chosen once, here; the show methods do not switch to the other one later.
    const struct attribute_group *group =
        device_has_dsm(&pdev->dev) ? &acpi_attr_group : &smbios_attr_group;
    return sysfs_create_group(&pdev->dev.kobj, group);
}

// Both groups go: the _DSM may answer otherwise now than when the files
// were made (a function being removed), and absent files are skipped.
int pci_remove_firmware_label_files(struct pci_dev *pdev)
{
    sysfs_remove_group(&pdev->dev.kobj, &acpi_attr_group);
    sysfs_remove_group(&pdev->dev.kobj, &smbios_attr_group);
    return 0;
}

}  // extern "C"

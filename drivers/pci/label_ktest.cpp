// The firmware's labels of PCI functions under /sys/bus/pci/devices: the
// boots place functions with an acpi-index, with SMBIOS on-board device
// records (good ones and damaged ones) and with neither, and the table
// below says what each must show.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pci.h>
#include <tovra/string.h>
#include "pci.h"

namespace {

constexpr const char *MNT = "/ktlabelsys";

// The text of a function's file, or the negative errno of the read.
ssize_t read_dev(struct pci_dev *dev, const char *file, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/%s", MNT, pci_name(dev), file);
    return ktest_fs::read_text(path, buf, len);
}

struct want_labels {
    unsigned int bus, devfn;
    const char *label, *index, *acpi_index;     // nullptr: no such file
};

// cmake/tests.cmake, ktest-pci-label-pc: QEMU's own type-41 records and
// acpi-index properties.
const want_labels pc_labels[] = {
    {0, PCI_DEVFN(5, 0), "ktest-lan0\n", "3\n", nullptr},       // SMBIOS only
    {0, PCI_DEVFN(6, 0), "\n", nullptr, "17\n"},                // acpi-index only
    {0, PCI_DEVFN(7, 0), "\n", nullptr, "9\n"},                 // both: ACPI wins
    {0, PCI_DEVFN(9, 0), nullptr, nullptr, nullptr},            // neither
};

// ktest-pci-label-q35: type-41 records given as raw structures.
const want_labels q35_labels[] = {
    {0, PCI_DEVFN(5, 0), "ktest blob \xc3\xa9\n", "200\n", nullptr},  // well-formed
    {0, PCI_DEVFN(6, 0), nullptr, nullptr, nullptr},    // string number past the set
    {0, PCI_DEVFN(7, 0), nullptr, nullptr, nullptr},    // string number 0
    {0, PCI_DEVFN(8, 0), nullptr, nullptr, nullptr},    // shorter than the fields
    {0, PCI_DEVFN(9, 0), nullptr, nullptr, nullptr},    // not enabled
};

void expect_file(struct ktest *__kt, struct pci_dev *dev, const char *file, const char *want)
{
    char buf[128];
    ssize_t n = read_dev(dev, file, buf, sizeof(buf));
    if (!want) {
        KEXPECT_EQ(n, (ssize_t)-ENOENT, "%s %s: %s", pci_name(dev), file, n > 0 ? buf : "");
        return;
    }
    KEXPECT(n >= 0 && !strcmp(buf, want), "%s %s: %ld '%s' want '%s'", pci_name(dev), file, (long)n,
            n >= 0 ? buf : "", want);
}

KTEST(pci_label, functions_show_what_the_firmware_says)
{
    const want_labels *want = nullptr;
    size_t n = 0;
    if (ktest_booted_with("pci_label_ktest_pc")) {
        want = pc_labels;
        n = ARRAY_SIZE(pc_labels);
    } else if (ktest_booted_with("pci_label_ktest_q35")) {
        want = q35_labels;
        n = ARRAY_SIZE(q35_labels);
    }
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok());
    for (size_t i = 0; i < n; i++) {
        struct pci_dev *dev = pci_get_domain_bus_and_slot(0, want[i].bus, want[i].devfn);
        KEXPECT(dev, "%02x:%02x", want[i].bus, want[i].devfn);
        if (!dev)
            continue;
        expect_file(__kt, dev, "label", want[i].label);
        expect_file(__kt, dev, "index", want[i].index);
        expect_file(__kt, dev, "acpi_index", want[i].acpi_index);
        pci_dev_put(dev);
    }
    // Any function: one source or none, and "label" goes with it.
    struct pci_dev *dev = nullptr;
    char buf[128];
    for_each_pci_dev(dev) {
        const bool label = read_dev(dev, "label", buf, sizeof(buf)) >= 0;
        const bool index = read_dev(dev, "index", buf, sizeof(buf)) >= 0;
        const bool acpi_index = read_dev(dev, "acpi_index", buf, sizeof(buf)) >= 0;
        KEXPECT(!(index && acpi_index), "%s", pci_name(dev));
        KEXPECT_EQ(label, index || acpi_index, "%s", pci_name(dev));
    }
}

// The files leave with the function's other sysfs files and come back with
// them.
KTEST(pci_label, files_leave_and_return_with_the_function_files)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok());
    struct pci_dev *dev = nullptr, *found = nullptr;
    char before[128], buf[128];
    for_each_pci_dev(dev)
        if (read_dev(dev, "label", before, sizeof(before)) >= 0) {
            found = pci_dev_get(dev);
            pci_dev_put(dev);
            break;
        }
    if (!found)
        return;
    const char *index = read_dev(found, "index", buf, sizeof(buf)) >= 0 ? "index" : "acpi_index";
    pci_remove_sysfs_dev_files(found);
    KEXPECT_EQ(read_dev(found, "label", buf, sizeof(buf)), (ssize_t)-ENOENT);
    KEXPECT_EQ(read_dev(found, index, buf, sizeof(buf)), (ssize_t)-ENOENT);
    KEXPECT_EQ(pci_create_sysfs_dev_files(found), 0);
    KEXPECT(read_dev(found, "label", buf, sizeof(buf)) >= 0 && !strcmp(buf, before), "%s", buf);
    KEXPECT(read_dev(found, index, buf, sizeof(buf)) > 0);
    pci_dev_put(found);
}

}  // namespace

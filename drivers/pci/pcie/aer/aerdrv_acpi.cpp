// Whether firmware owns AER, per function and globally, from the AER
// sources of the hardware error-source table. Portable: host-tested over
// crafted tables.
#include <acpi/apei.h>
#include <tovra/pci.h>
#include "aerdrv.h"

extern "C" {

static bool hest_match_pci(const struct acpi_hest_aer_common *p, const struct pci_dev *pci)
{
    return ACPI_HEST_SEGMENT(p->bus) == (u32)pci_domain_nr(pci->bus) &&
           ACPI_HEST_BUS(p->bus) == pci->bus->number && p->device == PCI_SLOT(pci->devfn) &&
           p->function == PCI_FUNC(pci->devfn);
}

static bool hest_match_type(const struct acpi_hest_header *hest_hdr, const struct pci_dev *dev)
{
    const int pcie_type = pci_pcie_type(dev);
    return (hest_hdr->type == ACPI_HEST_TYPE_AER_ROOT_PORT &&
            pcie_type == PCI_EXP_TYPE_ROOT_PORT) ||
           (hest_hdr->type == ACPI_HEST_TYPE_AER_ENDPOINT && pcie_type == PCI_EXP_TYPE_ENDPOINT) ||
           (hest_hdr->type == ACPI_HEST_TYPE_AER_BRIDGE &&
            (dev->class_ >> 16) == PCI_BASE_CLASS_BRIDGE);
}

struct aer_hest_parse_info {
    struct pci_dev *pci_dev;    // null: any firmware-first AER source
    int firmware_first;
};

// The walker has checked that the whole source lies inside the table.
static int aer_hest_parse(struct acpi_hest_header *hest_hdr, void *data)
{
    if (hest_hdr->type != ACPI_HEST_TYPE_AER_ROOT_PORT &&
        hest_hdr->type != ACPI_HEST_TYPE_AER_ENDPOINT &&
        hest_hdr->type != ACPI_HEST_TYPE_AER_BRIDGE)
        return 0;
    auto *info = (struct aer_hest_parse_info *)data;
    auto *p = (const struct acpi_hest_aer_common *)(hest_hdr + 1);
    const int ff = !!(p->flags & ACPI_HEST_FIRMWARE_FIRST);
    if (!info->pci_dev) {
        info->firmware_first |= ff;
        return 0;
    }
    // The last record that applies decides.
    if (p->flags & ACPI_HEST_GLOBAL) {
        if (hest_match_type(hest_hdr, info->pci_dev))
            info->firmware_first = ff;
    } else if (hest_match_pci(p, info->pci_dev)) {
        info->firmware_first = ff;
    }
    return 0;
}

// Written without a lock: concurrent first uses compute the same answer.
static void aer_set_firmware_first(struct pci_dev *pci_dev)
{
    struct aer_hest_parse_info info = {pci_dev, 0};
    const int rc = apei_hest_parse(aer_hest_parse, &info);
    pci_dev->__aer_firmware_first = rc ? 0 : info.firmware_first;
    pci_dev->__aer_firmware_first_valid = 1;
}

int pcie_aer_get_firmware_first(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return 0;
    if (!dev->__aer_firmware_first_valid)
        aer_set_firmware_first(dev);
    return dev->__aer_firmware_first;
}

bool aer_firmware_first;
static bool aer_firmware_first_parsed;

bool aer_acpi_firmware_first(void)
{
    if (!aer_firmware_first_parsed) {
        struct aer_hest_parse_info info = {nullptr, 0};
        aer_firmware_first = !apei_hest_parse(aer_hest_parse, &info) && info.firmware_first;
        aer_firmware_first_parsed = true;
    }
    return aer_firmware_first;
}

}  // extern "C"

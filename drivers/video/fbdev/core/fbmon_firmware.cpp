// The EDID block the boot loader passed for the boot display.
#include <tovra/fb.h>
#include <tovra/export.h>
#include <tovra/pci.h>
#include <x86/bootparam.h>

const unsigned char *fb_firmware_edid(struct device *device)
{
    if (!device || !dev_is_pci(device))
        return nullptr;
    struct pci_dev *dev = to_pci_dev(device);
    if (!(dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW))
        return nullptr;
    return boot_params.edid_info.dummy;
}
EXPORT_SYMBOL(fb_firmware_edid);

// Which PCI functions are the misc and link devices of a northbridge.
#include <x86/amd_nb.h>
#include <tovra/export.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>

extern "C" {

const struct pci_device_id amd_nb_misc_ids[] = {
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_K8_NB_MISC) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_10H_NB_MISC) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_15H_NB_F3) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_15H_M10H_F3) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_15H_M30H_NB_F3) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_16H_NB_F3) },
    {}
};
EXPORT_SYMBOL(amd_nb_misc_ids);

const struct pci_device_id amd_nb_link_ids[] = {
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_15H_NB_F4) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_15H_M30H_NB_F4) },
    { PCI_DEVICE(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_16H_NB_F4) },
    {}
};

// `device` is the vendor/device dword of configuration offset 0.
bool early_is_amd_nb(u32 device)
{
    u32 vendor = device & 0xffff;
    device >>= 16;
    for (const struct pci_device_id *id = amd_nb_misc_ids; id->vendor; id++)
        if (vendor == id->vendor && device == id->device)
            return true;
    return false;
}

} // extern "C"

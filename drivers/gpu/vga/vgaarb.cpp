// The default VGA device, which the platform's fix-ups choose at boot.
#include <tovra/vgaarb.h>
#include <tovra/pci.h>
#include <tovra/export.h>

namespace {
// Written at start-up and on hot-plug, both serialised by the PCI scan.
struct pci_dev *vga_default;
} // namespace

extern "C" {

struct pci_dev *vga_default_device(void)
{
    return vga_default;
}
EXPORT_SYMBOL_GPL(vga_default_device);

void vga_set_default_device(struct pci_dev *pdev)
{
    if (vga_default == pdev)
        return;
    pci_dev_put(vga_default);
    vga_default = pci_dev_get(pdev);
}
EXPORT_SYMBOL_GPL(vga_set_default_device);

} // extern "C"

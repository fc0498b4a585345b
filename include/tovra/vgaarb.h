#pragma once
// The system's default VGA device: the display the firmware booted on.
struct pci_dev;

extern "C" {
// The device, or none; no reference is taken for the caller.
struct pci_dev *vga_default_device(void);
// Holds a reference to pdev (none for a null pdev) and drops the old one.
void vga_set_default_device(struct pci_dev *pdev);
}

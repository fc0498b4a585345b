// PCI interrupts routed by the firmware's tables and interrupt links instead
// of the "$PIR" table or the MP table.
#include <tovra/acpi_pci_irq.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <x86/acpi.h>
#include <x86/pci_x86.h>
#include <x86/x86_init.h>

extern "C" {

int __init pci_acpi_init(void)
{
    if (acpi_noirq)
        return -ENODEV;
    printk(KERN_INFO "PCI: Using ACPI for IRQ routing\n");
    acpi_irq_penalty_init();
    pcibios_enable_irq = acpi_pci_irq_enable;
    pcibios_disable_irq = acpi_pci_irq_disable;
    x86_init.pci.init_irq = x86_init_noop;
    if (pci_routeirq) {
        printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" "
                         "specified\n");
        struct pci_dev *dev = nullptr;
        for_each_pci_dev(dev)
            acpi_pci_irq_enable(dev);
    }
    return 0;
}

}  // extern "C"

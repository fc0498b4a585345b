#pragma once
// Resource sizing and assignment: what the setup files share with the
// platform and with the tests of crafted buses.
#include <tovra/pci.h>
#include <x86/pci_x86.h>

#define DEFAULT_CARDBUS_IO_SIZE     256
#define DEFAULT_CARDBUS_MEM_SIZE    (64 * 1024 * 1024)
#define DEFAULT_HOTPLUG_IO_SIZE     256
#define DEFAULT_HOTPLUG_MEM_SIZE    (2 * 1024 * 1024)
#define PCI_P2P_MEM_GRANULARITY     (1024 * 1024)

// The low flag bits of a resource that a BAR register carries.
#define PCI_REGION_FLAG_MASK        0x0fU

// pci_realloc_enable: whether failed assignments are retried with bridge
// windows released and re-sized.
enum pci_realloc_mode : int {
    PCI_REALLOC_UNDEFINED = -1,
    PCI_REALLOC_USER_DISABLED = 0,
    PCI_REALLOC_AUTO_DISABLED = 1,
    PCI_REALLOC_USER_ENABLED = 2,
    PCI_REALLOC_AUTO_ENABLED = 3,
};

// Which bridges give up their windows before a retry.
enum release_type {
    leaf_only,
    whole_subtree,
};

extern "C" {

extern unsigned long pci_cardbus_io_size;
extern unsigned long pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size;
extern unsigned long pci_hotplug_mem_size;
extern int pci_realloc_enable;
void pci_realloc_get_opt(char *str);

unsigned long pci_cardbus_resource_alignment(struct resource *res);
void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head);
void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
                                struct list_head *fail_head);
void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type,
                                      enum release_type rel_type);
int pci_bus_get_depth(struct pci_bus *bus);
}

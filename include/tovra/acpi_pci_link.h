#pragma once
// PCI interrupt links ("PNP0C0F"): programmable routers whose IRQ is chosen
// from their _PRS list, with a penalty table that spreads PCI interrupts
// over the legacy IRQs.
#include <acpi/acrestyp.h>
#include <tovra/list.h>

#define ACPI_MAX_IRQS 256
#define ACPI_MAX_ISA_IRQ 16
#define ACPI_PCI_LINK_MAX_POSSIBLE 16

// Penalty units: the lower an IRQ's sum, the sooner a link gets it.
#define PIRQ_PENALTY_PCI_AVAILABLE 0
#define PIRQ_PENALTY_PCI_POSSIBLE 0x100
#define PIRQ_PENALTY_PCI_USING 0x1000
#define PIRQ_PENALTY_ISA_TYPICAL 0x10000
#define PIRQ_PENALTY_ISA_USED 0x100000
#define PIRQ_PENALTY_ISA_ALWAYS 0x1000000

extern "C" {

struct acpi_device;

struct acpi_pci_link_irq {
    u8 active;          // current IRQ, 0 = none
    u8 triggering;      // ACPI_LEVEL_SENSITIVE or ACPI_EDGE_SENSITIVE
    u8 polarity;        // ACPI_ACTIVE_HIGH or ACPI_ACTIVE_LOW
    u8 resource_type;   // the descriptor kind _PRS used: IRQ or extended IRQ
    u8 possible_count;
    u8 possible[ACPI_PCI_LINK_MAX_POSSIBLE];
    u8 initialized : 1; // an IRQ has been chosen and set
    u8 reserved : 7;
};

struct acpi_pci_link {
    struct list_head list;  // in acpi_link_list, under acpi_link_lock
    struct acpi_device *device;
    struct acpi_pci_link_irq irq;
    int refcnt;             // allocations made
};

extern struct list_head acpi_link_list;
extern int acpi_irq_penalty[ACPI_MAX_IRQS];
extern int acpi_irq_balance;

void acpi_irq_penalty_init(void);
void acpi_penalize_isa_irq(int irq, int active);

// Walk callbacks over _PRS (context: the link's irq record) and _CRS
// (context: an int receiving the first interrupt).
acpi_status acpi_pci_link_check_possible(struct acpi_resource *resource, void *context);
acpi_status acpi_pci_link_check_current(struct acpi_resource *resource, void *context);

// Link devices (kernel only). acpi_pci_link_allocate_irq returns the IRQ set
// on the link of `handle` (with its trigger, polarity and bus name) or -1;
// acpi_pci_link_free_irq returns its IRQ or -1. Both may sleep.
struct acpi_device_id;
void acpi_pci_link_init(void);
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity,
                               char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
int acpi_pci_link_get_current(struct acpi_pci_link *link);
int acpi_pci_link_set(struct acpi_pci_link *link, int irq);
int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *id);
void acpi_pci_link_remove(struct acpi_device *device);
void irqrouter_resume(void);

// Boot options "acpi_irq_isa=" and "acpi_irq_pci=": lists of IRQs that ISA
// uses or that PCI may have.
int acpi_irq_isa(char *str);
int acpi_irq_pci(char *str);

}  // extern "C"

// The kit's failure report for a link's method.
void acpi_pci_link_exception(acpi_status status, const char *what);

// Runs the link's _SRS for `irq` in the descriptor kind its _PRS used.
// -EINVAL for IRQ 0 or an unknown kind, -ENOMEM, -ENODEV when _SRS fails.
// May sleep unless interrupts are off (resume).
int acpi_pci_link_set_irq(acpi_handle handle, const struct acpi_pci_link_irq *link_irq, int irq);

// The IRQ a link should be set to: its active one unless balancing or none,
// else the possible IRQ of lowest penalty nearest the end of the list.
// Called with acpi_link_lock held.
int acpi_pci_link_pick_irq(struct acpi_pci_link_irq *irq);

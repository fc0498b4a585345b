// How native hot-plug learns which ports have slots: every hot-plug
// capable port, only ports with an ejectable ACPI slot below them, or,
// decided at start-up, the latter when the ports' physical slot numbers
// repeat and the firmware describes ejectable slots.
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/list.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/pcieport_if.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pciehp."

#define PCIEHP_DETECT_PCIE 0
#define PCIEHP_DETECT_ACPI 1
#define PCIEHP_DETECT_AUTO 2
#define PCIEHP_DETECT_DEFAULT PCIEHP_DETECT_AUTO

// Slot Capabilities: the physical slot number.
#define SLTCAP_PSN 0xfff80000u

extern "C" {

int slot_detection_mode;
char *pciehp_detect_mode;
module_param(pciehp_detect_mode, charp, 0444);
MODULE_PARM_DESC(pciehp_detect_mode, "Slot detection mode: pcie, acpi, auto");

int pciehp_acpi_slot_detection_check(struct pci_dev *dev)
{
    if (slot_detection_mode != PCIEHP_DETECT_ACPI)
        return 0;
    if (acpi_pci_detect_ejectable(ACPI_HANDLE(&dev->dev)))
        return 0;
    return -ENODEV;
}

static int parse_detect_mode(void)
{
    if (!pciehp_detect_mode)
        return PCIEHP_DETECT_DEFAULT;
    if (!strcmp(pciehp_detect_mode, "pcie"))
        return PCIEHP_DETECT_PCIE;
    if (!strcmp(pciehp_detect_mode, "acpi"))
        return PCIEHP_DETECT_ACPI;
    if (!strcmp(pciehp_detect_mode, "auto"))
        return PCIEHP_DETECT_AUTO;
    printk(KERN_WARNING "%s: bad specifier '%s' for pciehp_detect_mode. Use default\n", "pciehp",
           pciehp_detect_mode);
    return PCIEHP_DETECT_DEFAULT;
}

// What the survey of the ports found; only while it runs.
static int dup_slot_id;
static int acpi_slot_detected;
static LIST_HEAD(dummy_slots);

struct dummy_slot {
    u32 number;
    struct list_head list;
};

// Records the port and refuses it, so that nothing stays bound.
static int dummy_probe(struct pcie_device *dev)
{
    struct pci_dev *pdev = dev->port;
    u32 slot_cap = 0;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
    auto *slot = (struct dummy_slot *)kzalloc(sizeof(struct dummy_slot), GFP_KERNEL);
    if (!slot)
        return -ENOMEM;
    slot->number = (slot_cap & SLTCAP_PSN) >> 19;
    struct dummy_slot *tmp;
    list_for_each_entry(tmp, &dummy_slots, list)
        if (tmp->number == slot->number)
            dup_slot_id++;
    list_add_tail(&slot->list, &dummy_slots);
    if (!acpi_slot_detected && acpi_pci_detect_ejectable(ACPI_HANDLE(&pdev->dev)))
        acpi_slot_detected = 1;
    return -ENODEV;
}

static struct pcie_port_service_driver dummy_driver = {
    .name = "pciehp_dummy",
    .probe = dummy_probe,
    .port_type = PCIE_ANY_PORT,
    .service = PCIE_PORT_SERVICE_HP,
};

static int select_detection_mode(void)
{
    dup_slot_id = 0;
    acpi_slot_detected = 0;
    if (pcie_port_service_register(&dummy_driver))
        return PCIEHP_DETECT_ACPI;
    pcie_port_service_unregister(&dummy_driver);
    struct dummy_slot *slot, *tmp;
    list_for_each_entry_safe(slot, tmp, &dummy_slots, list) {
        list_del(&slot->list);
        kfree(slot);
    }
    if (acpi_slot_detected && dup_slot_id)
        return PCIEHP_DETECT_ACPI;
    return PCIEHP_DETECT_PCIE;
}

// Called by native hot-plug's start-up before it registers; may sleep.
int pciehp_acpi_slot_detection_init(void)
{
    slot_detection_mode = parse_detect_mode();
    if (slot_detection_mode == PCIEHP_DETECT_AUTO)
        slot_detection_mode = select_detection_mode();
    if (slot_detection_mode == PCIEHP_DETECT_ACPI)
        printk(KERN_INFO "%s: Using ACPI for slot detection.\n", "pciehp");
    return 0;
}

}  // extern "C"

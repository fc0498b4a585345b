#pragma once
// The SD host PCI driver's records and the O2Micro controllers' set-up
// sequences over PCI configuration space, which that driver calls at probe,
// at slot probe and at resume.
#include <tovra/types.h>
#include <tovra/mmc/sdhci.h>

struct pci_dev;

extern "C" {

// The O2Micro controllers the sequences know (vendor PCI_VENDOR_ID_O2).
#define PCI_DEVICE_ID_O2_8220 0x8220
#define PCI_DEVICE_ID_O2_8221 0x8221
#define PCI_DEVICE_ID_O2_8320 0x8320
#define PCI_DEVICE_ID_O2_8321 0x8321
#define PCI_DEVICE_ID_O2_8420 0x8420
#define PCI_DEVICE_ID_O2_8421 0x8421
#define PCI_DEVICE_ID_O2_FUJIN2 0x8520
#define PCI_DEVICE_ID_O2_8620 0x8620
#define PCI_DEVICE_ID_O2_8621 0x8621

#define MAX_SLOTS 8

struct sdhci_pci_chip;
struct sdhci_pci_data;
struct sdhci_pci_fixes;

struct sdhci_pci_slot {
    struct sdhci_pci_chip *chip;
    struct sdhci_host *host;
    struct sdhci_pci_data *data;
    int pci_bar;
    int rst_n_gpio;
    int cd_gpio;
    int cd_irq;
    void (*hw_reset)(struct sdhci_host *host);
};

struct sdhci_pci_chip {
    struct pci_dev *pdev;
    unsigned int quirks;
    unsigned int quirks2;
    bool allow_runtime_pm;
    const struct sdhci_pci_fixes *fixes;
    int num_slots;
    struct sdhci_pci_slot *slots[MAX_SLOTS];
};

// 0 or the error of a failing configuration read; process context.
int sdhci_pci_o2_probe(struct sdhci_pci_chip *chip);
int sdhci_pci_o2_probe_slot(struct sdhci_pci_slot *slot);
void sdhci_pci_o2_fujin2_pci_init(struct sdhci_pci_chip *chip);
int sdhci_pci_o2_resume(struct sdhci_pci_chip *chip);

}  // extern "C"

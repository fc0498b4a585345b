#pragma once
// Active-state power management of PCI Express links: the hooks the PCI
// core calls as functions come, go and change power state, the driver
// requests that forbid link states, and the platform's refusal.
#include <tovra/pci.h>

// States a driver may forbid (pci_disable_link_state).
#define PCIE_LINK_STATE_L0S   1
#define PCIE_LINK_STATE_L1    2
#define PCIE_LINK_STATE_CLKPM 4

extern "C" {

// The PCI core's hooks; pdev is the port above the link unless noted.
void pcie_aspm_init_link_state(struct pci_dev *pdev);
// pdev: a function that has left the link's bus.
void pcie_aspm_exit_link_state(struct pci_dev *pdev);
void pcie_aspm_pm_state_change(struct pci_dev *pdev);
void pcie_aspm_powersave_config_link(struct pci_dev *pdev);

// May sleep. The _locked form is for callers that hold pci_bus_sem.
void pci_disable_link_state(struct pci_dev *pdev, int state);
void pci_disable_link_state_locked(struct pci_dev *pdev, int state);

// The platform keeps ASPM: what firmware set stays, nobody may change it.
void pcie_no_aspm(void);
// Switches off every state firmware enabled on the links below bus's ports.
void pcie_clear_aspm(struct pci_bus *bus);
bool pcie_aspm_support_enabled(void);

}  // extern "C"

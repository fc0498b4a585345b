#pragma once
// PCI Express Advanced Error Reporting: switching a function's error
// reporting, whether firmware owns its errors, and the recovery of errors
// firmware reports.
#include <tovra/types.h>

// AER severities; firmware's recoverable and fatal share the first two.
#define AER_NONFATAL     0
#define AER_FATAL        1
#define AER_CORRECTABLE  2

struct pci_dev;

struct aer_header_log_regs {
    unsigned int dw0;
    unsigned int dw1;
    unsigned int dw2;
    unsigned int dw3;
};

// A snapshot of a function's AER capability, as firmware records deliver it.
struct aer_capability_regs {
    u32 header;
    u32 uncor_status;
    u32 uncor_mask;
    u32 uncor_severity;
    u32 cor_status;
    u32 cor_mask;
    u32 cap_control;
    struct aer_header_log_regs header_log;
    u32 root_command;
    u32 root_status;
    u16 cor_err_source;
    u16 uncor_err_source;
};
static_assert(sizeof(struct aer_capability_regs) == 56);
static_assert(__builtin_offsetof(struct aer_capability_regs, header_log) == 28);
static_assert(__builtin_offsetof(struct aer_capability_regs, cor_err_source) == 52);

extern "C" {

// "pci=noaer".
extern int pcie_aer_disable;
void pci_no_aer(void);
bool pci_aer_available(void);

// -EIO when firmware owns the function's errors or it has no AER
// capability; may sleep.
int pci_enable_pcie_error_reporting(struct pci_dev *dev);
int pci_disable_pcie_error_reporting(struct pci_dev *dev);
int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev);

// Firmware-first handling, from the hardware error-source table.
int pcie_aer_get_firmware_first(struct pci_dev *dev);
bool aer_acpi_firmware_first(void);

int cper_severity_to_aer(int cper_severity);
void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer);
// Any context that may take a sleeping spinlock (the platform's error
// handlers run in threads). The registers are copied.
void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
                       struct aer_capability_regs *aer_regs);

}  // extern "C"

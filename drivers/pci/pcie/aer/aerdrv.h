#pragma once
// The AER service's inner interface: the root port's error-source ring,
// the per-message error information, recovery and printing.
#include <tovra/aer.h>
#include <tovra/interrupt.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/pcieport_if.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>

#define AER_MAX_MULTI_ERR_DEVICES 5     // devices handled per root message
#define AER_ERROR_SOURCES_MAX     100   // ring slots; one stays empty

#define AER_ERR_STATUS_MASK \
    (PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_MULTI_UNCOR_RCV | \
     PCI_ERR_ROOT_MULTI_COR_RCV)
#define ROOT_PORT_INTR_ON_MESG_MASK \
    (PCI_ERR_ROOT_CMD_COR_EN | PCI_ERR_ROOT_CMD_NONFATAL_EN | PCI_ERR_ROOT_CMD_FATAL_EN)
#define SYSTEM_ERROR_INTR_ON_MESG_MASK \
    (PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE)

// Uncorrectable errors whose status implies a logged TLP header.
#define AER_LOG_TLP_MASKS \
    (PCI_ERR_UNC_POISON_TLP | PCI_ERR_UNC_ECRC | PCI_ERR_UNC_UNSUP | PCI_ERR_UNC_COMP_ABORT | \
     PCI_ERR_UNC_UNX_COMP | PCI_ERR_UNC_MALF_TLP)

#define ERR_COR_ID(d)   ((d) & 0xffff)
#define ERR_UNCOR_ID(d) ((d) >> 16)

struct aer_err_info {
    struct pci_dev *dev[AER_MAX_MULTI_ERR_DEVICES];
    int error_dev_num;
    unsigned int id : 16;
    unsigned int severity : 2;
    unsigned int __pad1 : 5;
    unsigned int multi_error_valid : 1;
    unsigned int first_error : 5;
    unsigned int __pad2 : 2;
    unsigned int tlp_header_valid : 1;
    unsigned int status;            // of the severity's class
    unsigned int mask;
    struct aer_header_log_regs tlp;
};

struct aer_err_source {
    unsigned int status;            // root error status
    unsigned int id;                // error source identification
};

struct aer_rpc {
    struct pcie_device *rpd;
    struct work_struct dpc_handler; // runs aer_isr
    struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX];
    unsigned short prod_idx;
    unsigned short cons_idx;
    int isr;                        // the interrupt is registered
    spinlock_t e_lock;              // guards the ring and the root status registers
    struct mutex rpc_mutex;         // one message of this port processed at a time
    wait_queue_head_t wait_release; // woken when the work item drained the ring
};

struct aer_broadcast_data {
    enum pci_channel_state state;
    enum pci_ers_result result;
};

extern "C" {

extern struct pcie_port_service_driver aerdriver;
extern const struct pci_error_handlers aer_error_handlers;
// Names by severity, layer, agent and status bit (null: no name).
extern const char *const aer_error_severity_string[3];
extern const char *const aer_error_layer[3];
extern const char *const aer_agent_string[4];
extern const char *const aer_correctable_error_string[14];
extern const char *const aer_uncorrectable_error_string[21];
extern bool nosourceid;

irqreturn_t aer_irq(int irq, void *context);
void aer_isr(struct work_struct *work);
int aer_init(struct pcie_device *dev);
void aer_enable_rootport(struct aer_rpc *rpc);
void aer_disable_rootport(struct aer_rpc *rpc);
bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info);
int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info);
void do_recovery(struct pci_dev *dev, int severity);
pci_ers_result_t aer_root_reset(struct pci_dev *dev);
void aer_isr_one_error(struct pcie_device *p_device, struct aer_err_source *e_src);

void aer_print_error(struct pci_dev *dev, struct aer_err_info *info);
void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info);

int aer_get_layer_error(int severity, unsigned int status);
int aer_get_agent_error(int severity, unsigned int status);
// The name of a status bit of a severity's class, or null for none.
const char *aer_error_bit_name(int severity, int bit);
// The four header dwords, each from its most significant byte down, as
// "%02x%02x%02x%02x %02x..." (36 bytes with the terminating zero).
void aer_format_tlp_header(const struct aer_header_log_regs *t, char *buf, size_t size);

}  // extern "C"

#pragma once
// Native hot-plug of PCI Express ports: the controller of a port's slot
// (its registers, commands and events) and the slot's state machine.
#include <tovra/device.h>
#include <tovra/interrupt.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/pcieport_if.h>
#include <tovra/timer.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>

// Every file of the driver registers and logs as the one driver.
#undef KBUILD_MODNAME
#define KBUILD_MODNAME "pciehp"
#define PCIEHP_NAME "pciehp"

extern "C" {

extern bool pciehp_debug;
extern bool pciehp_poll_mode;
extern int pciehp_poll_time;
extern bool pciehp_force;

struct slot;

struct controller {
    struct mutex ctrl_lock;         // serialises Slot Control commands
    struct pcie_device *pcie;
    struct slot *slot;
    wait_queue_head_t queue;        // command completion
    u32 slot_cap;
    struct timer_list poll_timer;
    // A word of its own: the interrupt handler clears it while commands
    // change the flags beside it.
    unsigned int cmd_busy;
    unsigned int no_cmd_complete : 1;
    unsigned int link_active_reporting : 1;
    unsigned int notification_enabled : 1;
    unsigned int power_fault_detected;
    // The mode notification started in; the parameter may change later.
    bool poll_mode;
};

// Slot states.
#define STATIC_STATE        0
#define BLINKINGON_STATE    1
#define BLINKINGOFF_STATE   2
#define POWERON_STATE       3
#define POWEROFF_STATE      4

struct slot {
    u8 state;                       // guarded by `lock`
    struct controller *ctrl;
    struct hotplug_slot *hotplug_slot;
    struct delayed_work work;       // ends the button's grace period
    struct mutex lock;
    struct workqueue_struct *wq;
};

struct event_info {
    u32 event_type;
    struct slot *p_slot;
    struct work_struct work;
};

// Event types.
#define INT_PRESENCE_ON     1
#define INT_PRESENCE_OFF    2
#define INT_SWITCH_CLOSE    3
#define INT_SWITCH_OPEN     4
#define INT_POWER_FAULT     5
#define INT_BUTTON_PRESS    7

// Slot Capabilities.
#define ATTN_BUTTN(c)   ((c)->slot_cap & PCI_EXP_SLTCAP_ABP)
#define POWER_CTRL(c)   ((c)->slot_cap & PCI_EXP_SLTCAP_PCP)
#define MRL_SENS(c)     ((c)->slot_cap & PCI_EXP_SLTCAP_MRLSP)
#define ATTN_LED(c)     ((c)->slot_cap & PCI_EXP_SLTCAP_AIP)
#define PWR_LED(c)      ((c)->slot_cap & PCI_EXP_SLTCAP_PIP)
#define HP_SUPR_RM(c)   ((c)->slot_cap & PCI_EXP_SLTCAP_HPS)
#define EMI(c)          ((c)->slot_cap & PCI_EXP_SLTCAP_EIP)
#define NO_CMD_CMPL(c)  ((c)->slot_cap & PCI_EXP_SLTCAP_NCCS)
#define PSN(c)          ((c)->slot_cap >> 19)

static inline struct pci_dev *ctrl_dev(struct controller *ctrl) { return ctrl->pcie->port; }

static inline const char *slot_name(struct slot *slot)
{
    return hotplug_slot_name(slot->hotplug_slot);
}

// Controller (pciehp_hpc.cpp).
struct controller *pcie_init(struct pcie_device *dev);
int pcie_init_notification(struct controller *ctrl);
void pcie_enable_notification(struct controller *ctrl);
// Stops the events and the grace period and lets queued work finish.
void pciehp_quiesce(struct controller *ctrl);
void pciehp_release_ctrl(struct controller *ctrl);
void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask);
irqreturn_t pcie_isr(int irq, void *dev_id);
void pciehp_get_power_status(struct slot *slot, u8 *status);
void pciehp_get_attention_status(struct slot *slot, u8 *status);
void pciehp_get_latch_status(struct slot *slot, u8 *status);
void pciehp_get_adapter_status(struct slot *slot, u8 *status);
int pciehp_query_power_fault(struct slot *slot);
void pciehp_set_attention_status(struct slot *slot, u8 value);
void pciehp_green_led_on(struct slot *slot);
void pciehp_green_led_off(struct slot *slot);
void pciehp_green_led_blink(struct slot *slot);
int pciehp_power_on_slot(struct slot *slot);
void pciehp_power_off_slot(struct slot *slot);
int pciehp_reset_slot(struct slot *slot, int probe);
int pciehp_check_link_status(struct controller *ctrl);
// The poll interval in jiffies; 0 in the parameter becomes 2 here.
unsigned long pciehp_poll_interval(void);
// Tests only: called by pciehp_poll_interval once it has read the
// parameter, before it uses what it read.
extern void (*pciehp_poll_time_read_hook)(void);
// Tests only: a slot reset that found the polling on, before it restarts
// it.
extern pause_point_of<struct controller *> pciehp_reset_restart_pause;

// Events and the state machine (pciehp_ctrl.cpp).
void pciehp_handle_attention_button(struct slot *slot);
void pciehp_handle_switch_change(struct slot *slot);
void pciehp_handle_presence_change(struct slot *slot);
void pciehp_handle_power_fault(struct slot *slot);
void pciehp_queue_pushbutton_work(struct work_struct *work);
int pciehp_enable_slot(struct slot *slot);
int pciehp_disable_slot(struct slot *slot);
int pciehp_sysfs_enable_slot(struct slot *slot);
int pciehp_sysfs_disable_slot(struct slot *slot);

// Devices behind the port (pciehp_pci.cpp).
int pciehp_configure_device(struct slot *slot);
int pciehp_unconfigure_device(struct slot *slot);

// The driver (pciehp_core.cpp).
extern struct pcie_port_service_driver hpdriver_portdrv;
int pciehp_probe(struct pcie_device *dev);
void pciehp_remove(struct pcie_device *dev);

}  // extern "C"

#define ctrl_printk(level, ctrl, fmt, ...) \
    dev_printk(level, &(ctrl)->pcie->device, fmt, ##__VA_ARGS__)
#define ctrl_info(ctrl, fmt, ...) ctrl_printk(KERN_INFO, ctrl, fmt, ##__VA_ARGS__)
#define ctrl_warn(ctrl, fmt, ...) ctrl_printk(KERN_WARNING, ctrl, fmt, ##__VA_ARGS__)
#define ctrl_err(ctrl, fmt, ...) ctrl_printk(KERN_ERR, ctrl, fmt, ##__VA_ARGS__)
#define ctrl_dbg(ctrl, fmt, ...)                                \
    do {                                                        \
        if (pciehp_debug)                                       \
            ctrl_printk(KERN_DEBUG, ctrl, fmt, ##__VA_ARGS__);  \
    } while (0)
#define dbg(fmt, ...)                                           \
    do {                                                        \
        if (pciehp_debug)                                       \
            printk(KERN_DEBUG fmt, ##__VA_ARGS__);              \
    } while (0)

#pragma once
// CompactPCI hot-swap: a board-specific controller driver registers its
// ENUM# interrupt (or polling) and the bus ranges of its slots; the core
// publishes the slots through the hot-plug core and configures inserted
// boards and marks those whose extraction was asked for.
#include <tovra/list.h>
#include <tovra/pci.h>
#include <tovra/types.h>

extern "C" {

struct hotplug_slot;

// One CompactPCI slot.
struct slot {
    u8 number;                          // device number
    unsigned int devfn;                 // function 0 of it
    struct pci_bus *bus;
    struct pci_dev *dev;                // function 0 while configured (a reference)
    unsigned int extracting;
    struct hotplug_slot *hotplug_slot;
    struct list_head slot_list;
};

// Empty operations are allowed, except as cpci_hp_register_controller says.
struct cpci_hp_controller_ops {
    int (*query_enum)(void);            // non-zero while ENUM# is asserted (polling)
    int (*enable_irq)(void);
    int (*disable_irq)(void);
    int (*check_irq)(void *dev_id);     // non-zero if a shared interrupt is ours
    int (*hardware_test)(struct slot *slot, u32 value);
    u8 (*get_power)(struct slot *slot);
    int (*set_power)(struct slot *slot, int value);
};

struct cpci_hp_controller {
    unsigned int irq;                   // 0: polling
    unsigned long irq_flags;
    char *devname;
    void *dev_id;
    char *name;
    struct cpci_hp_controller_ops *ops;
};

// All may sleep.
int cpci_hp_register_controller(struct cpci_hp_controller *controller);
int cpci_hp_unregister_controller(struct cpci_hp_controller *controller);
int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last);
int cpci_hp_unregister_bus(struct pci_bus *bus);
int cpci_hp_start(void);
int cpci_hp_stop(void);
int cpci_hotplug_init(int debug);
void cpci_hotplug_exit(void);

// The board's Hot Swap register through its capability (cpci_hotplug_pci.cpp).
u8 cpci_get_attention_status(struct slot *slot);
int cpci_set_attention_status(struct slot *slot, int status);
u16 cpci_get_hs_csr(struct slot *slot);
int cpci_check_and_clear_ins(struct slot *slot);
int cpci_check_ext(struct slot *slot);
int cpci_clear_ext(struct slot *slot);
int cpci_led_on(struct slot *slot);
int cpci_led_off(struct slot *slot);
int cpci_configure_slot(struct slot *slot);
int cpci_unconfigure_slot(struct slot *slot);

}  // extern "C"

// Hot Swap control and status register bits.
#define HS_CSR_INS 0x0080
#define HS_CSR_EXT 0x0040
#define HS_CSR_LOO 0x0008

// Messages carry the core's name first; debug ones only with the flag.
#define CPCI_MY_NAME "cpci_hotplug"
extern bool cpci_debug;

#include <tovra/pause_point.h>
// Tests only: reached by a power-off once the board is unconfigured, with
// the slot list held.
extern pause_point_of<struct slot *> cpci_unconfigured_pause;
// Tests only: reached by the event thread before it enables ENUM# again.
extern pause_point_of<> cpci_irq_on_pause;
#define cpci_dbg(fmt, ...)                                                            \
    do {                                                                              \
        if (cpci_debug)                                                               \
            printk(KERN_DEBUG "%s: " fmt, CPCI_MY_NAME, ##__VA_ARGS__);               \
    } while (0)
#define cpci_err(fmt, ...) printk(KERN_ERR "%s: " fmt, CPCI_MY_NAME, ##__VA_ARGS__)
#define cpci_warn(fmt, ...) printk(KERN_WARNING "%s: " fmt, CPCI_MY_NAME, ##__VA_ARGS__)

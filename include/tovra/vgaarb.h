#pragma once
// The VGA arbiter: every VGA-class PCI device answers to the same legacy
// ports and memory when enabled; the arbiter routes them to one device at a
// time (command bits, bridges' VGA forwarding) and lets drivers and user
// programs (/dev/vga_arbiter) lock them. Also the system's default VGA
// device: the display the firmware booted on.
#include <tovra/list.h>
#include <tovra/types.h>

struct pci_dev;

#define VGA_RSRC_NONE        0x00
#define VGA_RSRC_LEGACY_IO   0x01
#define VGA_RSRC_LEGACY_MEM  0x02
#define VGA_RSRC_LEGACY_MASK (VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM)
#define VGA_RSRC_NORMAL_IO   0x04
#define VGA_RSRC_NORMAL_MEM  0x08

// The locks a user file holds, per device.
#define MAX_USER_CARDS 16

struct vga_device {
    struct list_head list;              // in vga_list
    struct pci_dev *pdev;
    unsigned int decodes;
    unsigned int owns;
    unsigned int locks;                 // legacy kinds only
    unsigned int io_lock_cnt;
    unsigned int mem_lock_cnt;
    unsigned int io_norm_cnt;
    unsigned int mem_norm_cnt;
    bool bridge_has_one_vga;            // its bridge's VGA bit alone routes to it
    void *cookie;
    void (*irq_set_state)(void *cookie, bool enable);
    unsigned int (*set_vga_decode)(void *cookie, bool decode);
};

extern "C" {
// The device, or none; no reference is taken for the caller.
struct pci_dev *vga_default_device(void);
// Holds a reference to pdev (none for a null pdev) and drops the old one.
void vga_set_default_device(struct pci_dev *pdev);

// Takes the resources for pdev (none: the default device), waiting while
// another device holds a conflicting lock: 0, -ENODEV, or -EINTR when
// interruptible and a signal came. May sleep.
int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible);
// The same without waiting: -EBUSY on a conflict.
int vga_tryget(struct pci_dev *pdev, unsigned int rsrc);
void vga_put(struct pci_dev *pdev, unsigned int rsrc);
// The legacy kinds (of VGA_RSRC_LEGACY_MASK) the device still decodes.
void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes);
// 0, or -ENODEV for a device the arbiter does not list.
int vga_client_register(struct pci_dev *pdev, void *cookie,
                        void (*irq_set_state)(void *cookie, bool enable),
                        unsigned int (*set_vga_decode)(void *cookie, bool decode));
}

static inline int vga_get_interruptible(struct pci_dev *pdev, unsigned int rsrc)
{
    return vga_get(pdev, rsrc, 1);
}

static inline int vga_get_uninterruptible(struct pci_dev *pdev, unsigned int rsrc)
{
    return vga_get(pdev, rsrc, 0);
}

// For tests: a copy of the arbiter's record of pdev (false when not
// listed), and how many devices it lists and how many decode legacy
// resources.
bool vga_arb_device_state(struct pci_dev *pdev, struct vga_device *out);
void vga_arb_counts(unsigned int *listed, unsigned int *decoding);

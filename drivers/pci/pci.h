#pragma once
// What the files of the PCI core share and nobody else sees.
#include <tovra/pci.h>
#include <tovra/pause_point.h>
#include <tovra/sched.h>

namespace pci_detail {
// Tests only: reached at each slot a function joining its bus looks at.
extern pause_point_of<struct pci_slot *> slot_walk_pause;
}

extern "C" {

void pci_release_dev(struct device *dev);
struct pci_bus *pci_alloc_bus(void);
void pci_stop_bus_device(struct pci_dev *dev);
void pci_remove_bus_device(struct pci_dev *dev);
void pci_bus_match_flags(void);
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev);
struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from);
struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr);
// pci_find_bus for a caller holding pci_bus_sem.
struct pci_bus *pci_find_bus_locked(int domain, int busnr);

} // extern "C"

// For a writer of a file whose remover may hold a lock while it waits for
// the file's writers to leave: a writer that waited for the lock would wait
// forever, so it polls and gives up (false, without the lock) once gone()
// says the remover has begun.
template <typename Gone>
bool poll_lock_unless(bool (*trylock)(void), void (*unlock)(void), Gone gone)
{
    while (!trylock()) {
        if (gone())
            return false;
        schedule_timeout_uninterruptible(1);
    }
    if (gone()) {
        unlock();
        return false;
    }
    return true;
}

// Wait for pending transactions (reporting ones that stay), then a
// function-level reset through the Express capability, whatever it claims.
void pcie_do_flr(struct pci_dev *dev);

extern "C" {

// The PME poll list, for tests: is the poll queued, is dev on the list?
bool pci_pme_poll_pending(void);
bool pci_pme_polled(struct pci_dev *dev);

// With probe: 0 when the slot's hot-plug controller (or the bus's bridge)
// can reset it, else -ENOTTY; without: that reset, every function below
// saved and disabled before and restored after. May sleep.
int pci_slot_reset(struct pci_slot *slot, int probe);
int pci_bus_reset(struct pci_bus *bus, int probe);

// sysfs and /proc entries of a function.
int pci_create_sysfs_dev_files(struct pci_dev *pdev);
// The platform's own files of a function, made after its "rom"; 0 or an
// error that undoes the function's files.
int pcibios_add_platform_entries(struct pci_dev *pdev);
void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
// "label" with "acpi_index" or "index", as the firmware names the function.
int pci_create_firmware_label_files(struct pci_dev *pdev);
int pci_remove_firmware_label_files(struct pci_dev *pdev);
int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
int pci_proc_detach_bus(struct pci_bus *bus);
// Tests only: runs in a /proc mapping between the test of the mapping
// state and the mapping.
extern void (*proc_bus_pci_mmap_checked_hook)(struct file *file);
// The rescan lock for a writer of dev's files (dev may be none): false,
// without the lock, once dev is being removed.
bool pci_lock_rescan_remove_unless_stopped(struct pci_dev *dev);
bool pci_trylock_rescan_remove(void);

// User access to configuration space: the readable size for a caller with
// or without the administrator's right, and a transfer clipped to limit,
// done a byte, a word, dwords, a word and a byte as alignment allows.
unsigned int pci_user_cfg_limit(struct pci_dev *dev, bool privileged);
ssize_t pci_user_cfg_xfer(struct pci_dev *dev, u8 *buf, unsigned int pos, size_t count,
                          unsigned int limit, bool write);

// Does a user mapping fit inside a BAR? The page offset counts from the
// BAR (sysfs) or is the bus address (/proc).
enum pci_mmap_api {
    PCI_MMAP_SYSFS = 0,
    PCI_MMAP_PROCFS = 1,
};
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma,
                  enum pci_mmap_api api);

// The words of "pci=" that the core owns beyond window sizing.
bool pci_setup_core_word(char *str);
void pci_reassigndev_resource_alignment(struct pci_dev *dev);

extern const struct attribute_group *pci_dev_groups[];
extern const struct attribute_group *pci_bus_groups[];
extern const struct attribute_group *pcibus_groups[];
extern const struct attribute_group *pci_dev_attr_groups[];

} // extern "C"

// Does one ID match the function? Vendor, device and subsystem IDs match
// when equal or PCI_ANY_ID; the class compares under the mask.
static inline const struct pci_device_id *pci_match_one_device(const struct pci_device_id *id,
                                                               const struct pci_dev *dev)
{
    if ((id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
        (id->device == PCI_ANY_ID || id->device == dev->device) &&
        (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
        (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
        !((id->class_ ^ dev->class_) & id->class_mask))
        return id;
    return nullptr;
}

// The end of a static ID table.
static inline bool pci_id_table_end(const struct pci_device_id *id)
{
    return !id->vendor && !id->subvendor && !id->class_mask;
}

// Helpers and state of the fix-ups (quirks.cpp), for the suites that drive
// them on crafted functions.
extern "C" {
int msi_ht_cap_enabled(struct pci_dev *dev);
int ht_check_msi_mapping(struct pci_dev *dev);
void ht_enable_msi_mapping(struct pci_dev *dev);
void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name);
void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable);
void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable);
void ich6_lpc_acpi_gpio(struct pci_dev *dev);
void ich6_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name, int dynsize);
void ich7_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name);
extern int via_vlink_dev_lo, via_vlink_dev_hi;
extern int asus_hides_smbus;
extern void __iomem *asus_rcba_base;
}

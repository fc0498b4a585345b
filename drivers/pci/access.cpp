// The one road to configuration space: bus-level accessors under pci_lock,
// the user-space accessors that wait while a device is blocked, the PCI
// Express capability accessors and the VPD protocol.
//
// pci_config_lock (the mechanisms' own) nests inside pci_lock. User accessors
// sleep while a function is blocked by pci_cfg_access_lock (a reset in
// progress); kernel accessors never wait. A misaligned kernel access returns
// 0x87 and leaves the caller's value alone.
#include <tovra/pci.h>
#include <tovra/delay.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/wait.h>
#include "pci.h"

extern "C" {

// Spins even under the real-time model: configuration cycles are short and
// happen from any context. The platform's own lock nests inside.
DEFINE_RAW_SPINLOCK(pci_lock);

} // extern "C"

namespace {

// Works because size is 1, 2 or 4, so size - 1 masks the low bits that must be clear. Offset 6
// with size 4 gives 6 & 3 = 2 and is refused; with size 2 it gives 0 and passes.
constexpr bool misaligned(int where, int size)
{
    return where & (size - 1);
}

// The access width comes from the pointer type the caller passes. The result of the bus's read
// operation is handed back untranslated, so a failure may be a positive PCIBIOS code.
template <typename T>
int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
    constexpr int size = (int)sizeof(T);
    if (misaligned(pos, size))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    // Starts at 0 so that an operation which fails without storing anything still yields a defined
    // value; the copy to the caller is made whatever the result.
    u32 data = 0;
    // Held until the return with the interrupt state saved, so callers may already have interrupts
    // off. bus->ops is loaded under it, which lets pci_bus_set_ops swap the table.
    raw_spin_guard_irqsave g(&pci_lock);
    int res = bus->ops->read(bus, devfn, pos, size, &data);
    *value = (T)data;
    return res;
}

// The block flag is not looked at here: the write goes out even between pci_cfg_access_lock and
// unlock, so the holder of the block can still reach the function.
template <typename T>
int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
    constexpr int size = (int)sizeof(T);
    if (misaligned(pos, size))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    raw_spin_guard_irqsave g(&pci_lock);
    return bus->ops->write(bus, devfn, pos, size, value);
}

} // namespace

extern "C" {

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
    return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_byte);

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
    return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_word);

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
    return bus_read(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_dword);

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
    return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_byte);

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
    return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_word);

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
    return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_write_config_dword);

// When this returns, no accessor in this file is still inside the old operations for this bus,
// because each one loads and calls bus->ops under pci_lock. The old table is returned so that the
// caller can put it back.
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
    raw_spin_guard_irqsave g(&pci_lock);
    struct pci_ops *old = bus->ops;
    bus->ops = ops;
    return old;
}
EXPORT_SYMBOL(pci_bus_set_ops);

// ---- user access ----

// Waiters are added and woken only with pci_lock held.
DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

// Called with pci_lock held and interrupts off; returns the same way.
static void pci_wait_cfg(struct pci_dev *dev)
{
    // The entry lives on this stack, so it must leave the queue before the function returns.
    DECLARE_WAITQUEUE(wait, current);
    __add_wait_queue(&pci_cfg_wait, &wait);
    // The test comes last because callers have already seen the block under this lock. It is
    // repeated after each wake-up, since another waiter may have taken the block first.
    do {
        // Set before the lock is dropped. The waker needs pci_lock, so a wake-up arriving between
        // the unlock and schedule() makes the task runnable again instead of being lost.
        __set_current_state(TASK_UNINTERRUPTIBLE);
        // This also enables interrupts for the sleep, so callers must have had them enabled before
        // they took pci_lock.
        raw_spin_unlock_irq(&pci_lock);
        schedule();
        raw_spin_lock_irq(&pci_lock);
    } while (dev->block_cfg_access);
    __remove_wait_queue(&pci_cfg_wait, &wait);
}

} // extern "C"

namespace {

// Returns 0 or a negative errno, unlike bus_read, and may sleep. A misaligned offset leaves *val
// untouched; a failed operation still stores to it.
template <typename T>
int user_read(struct pci_dev *dev, int pos, T *val)
{
    constexpr int size = (int)sizeof(T);
    if (misaligned(pos, size))
        return -EINVAL;
    // All ones is what a read from an absent PCI device gives, so an operation that fails without
    // storing data looks the same.
    u32 data = ~0u;
    int ret;
    raw_spin_lock_irq(&pci_lock);
    // pci_wait_cfg returns with pci_lock held again, so no new block can slip in between this test
    // and the access.
    if (unlikely(dev->block_cfg_access))
        pci_wait_cfg(dev);
    ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, size, &data);
    raw_spin_unlock_irq(&pci_lock);
    *val = (T)data;
    // Positive PCIBIOS codes become -EINVAL; 0 and negative errors pass through.
    return ret > 0 ? -EINVAL : ret;
}

template <typename T>
int user_write(struct pci_dev *dev, int pos, T val)
{
    constexpr int size = (int)sizeof(T);
    if (misaligned(pos, size))
        return -EINVAL;
    int ret;
    raw_spin_lock_irq(&pci_lock);
    if (unlikely(dev->block_cfg_access))
        pci_wait_cfg(dev);
    ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, size, val);
    raw_spin_unlock_irq(&pci_lock);
    return ret > 0 ? -EINVAL : ret;
}

} // namespace

extern "C" {

int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val)
{
    return user_read(dev, pos, val);
}
EXPORT_SYMBOL_GPL(pci_user_read_config_byte);

int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val)
{
    return user_read(dev, pos, val);
}
EXPORT_SYMBOL_GPL(pci_user_read_config_word);

int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val)
{
    return user_read(dev, pos, val);
}
EXPORT_SYMBOL_GPL(pci_user_read_config_dword);

int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val)
{
    return user_write(dev, pos, val);
}
EXPORT_SYMBOL_GPL(pci_user_write_config_byte);

int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val)
{
    return user_write(dev, pos, val);
}
EXPORT_SYMBOL_GPL(pci_user_write_config_word);

int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val)
{
    return user_write(dev, pos, val);
}
EXPORT_SYMBOL_GPL(pci_user_write_config_dword);

// Once this returns, no user access is in flight and new ones wait. The block is a flag and not a
// count, so a holder that calls again waits for its own unlock.
void pci_cfg_access_lock(struct pci_dev *dev)
{
    raw_spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    dev->block_cfg_access = 1;
    raw_spin_unlock_irq(&pci_lock);
}
EXPORT_SYMBOL_GPL(pci_cfg_access_lock);

// Does not sleep and keeps the caller's interrupt state. False means the block was already held
// and nothing changed; only a true result is to be paired with pci_cfg_access_unlock.
bool pci_cfg_access_trylock(struct pci_dev *dev)
{
    raw_spin_guard_irqsave g(&pci_lock);
    if (dev->block_cfg_access)
        return false;
    dev->block_cfg_access = 1;
    return true;
}
EXPORT_SYMBOL_GPL(pci_cfg_access_trylock);

void pci_cfg_access_unlock(struct pci_dev *dev)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_lock, flags);
    // Warn, but let the waiters go in any case.
    WARN_ON(!dev->block_cfg_access);
    dev->block_cfg_access = 0;
    // The count of 0 wakes all waiters. They recheck the flag one by one under pci_lock: if a
    // pci_cfg_access_lock caller gets there first, it sets the flag and those after it sleep
    // again.
    __wake_up_locked(&pci_cfg_wait, TASK_NORMAL, 0);
    raw_spin_unlock_irqrestore(&pci_lock, flags);
}
EXPORT_SYMBOL_GPL(pci_cfg_access_unlock);

// ---- PCI Express capability ----

static inline int pcie_cap_version(const struct pci_dev *dev)
{
    return pcie_caps_reg(dev) & PCI_EXP_FLAGS_VERS;
}

// Types not listed, such as endpoints integrated in the root complex, have no link and so no link
// registers.
static bool pcie_cap_has_lnkctl(const struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END ||
           type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
           type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
           type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

static bool pcie_downstream_port(const struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

static bool pcie_cap_has_sltctl(const struct pci_dev *dev)
{
    return pcie_downstream_port(dev) && (pcie_caps_reg(dev) & PCI_EXP_FLAGS_SLOT);
}

static bool pcie_cap_has_rtctl(const struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// Decides from the port type, slot flag and capability version whether a register exists. pos is
// relative to the capability and must be the exact start of a listed register; anything else
// counts as absent.
static bool pcie_capability_reg_implemented(struct pci_dev *dev, int pos)
{
    if (!pci_is_pcie(dev))
        return false;
    switch (pos) {
    case PCI_EXP_FLAGS:
    case PCI_EXP_DEVCAP:
    case PCI_EXP_DEVCTL:
    case PCI_EXP_DEVSTA:
        return true;
    case PCI_EXP_LNKCAP:
    case PCI_EXP_LNKCTL:
    case PCI_EXP_LNKSTA:
        return pcie_cap_has_lnkctl(dev);
    case PCI_EXP_SLTCAP:
    case PCI_EXP_SLTCTL:
    case PCI_EXP_SLTSTA:
        return pcie_cap_has_sltctl(dev);
    case PCI_EXP_RTCTL:
    case PCI_EXP_RTCAP:
    case PCI_EXP_RTSTA:
        return pcie_cap_has_rtctl(dev);
    // A version 1 capability may end before these offsets, and what lies there could belong to
    // another structure.
    case PCI_EXP_DEVCAP2:
    case PCI_EXP_DEVCTL2:
    case PCI_EXP_LNKCAP2:
    case PCI_EXP_LNKCTL2:
    case PCI_EXP_LNKSTA2:
        return pcie_cap_version(dev) > 1;
    default:
        return false;
    }
}

// An absent register is no error: it reads as 0 with result 0, so callers need not know the port
// type. *val is also 0 after a misaligned offset or a failed read.
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
    *val = 0;
    if (pos & 1)
        return -EINVAL;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_word(dev, pci_pcie_cap(dev) + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    // A downstream port without a slot reports the presence of the
    // device that is wired to it.
    if (pci_is_pcie(dev) && pos == PCI_EXP_SLTSTA && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM)
        *val = PCI_EXP_SLTSTA_PDS;
    return 0;
}
EXPORT_SYMBOL(pcie_capability_read_word);

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val)
{
    *val = 0;
    // Registers in the upper half of a dword cannot be named here: PCI_EXP_DEVSTA is at offset 10,
    // and 10 & 3 = 2 gives -EINVAL.
    if (pos & 3)
        return -EINVAL;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_dword(dev, pci_pcie_cap(dev) + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    if (pci_is_pcie(dev) && pos == PCI_EXP_SLTCTL && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM)
        *val = PCI_EXP_SLTSTA_PDS;
    return 0;
}
EXPORT_SYMBOL(pcie_capability_read_dword);

// A write to an absent register is dropped and reported as success, so 0 does not prove that
// anything reached the device.
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val)
{
    if (pos & 1)
        return -EINVAL;
    if (!pcie_capability_reg_implemented(dev, pos))
        return 0;
    return pci_write_config_word(dev, pci_pcie_cap(dev) + pos, val);
}
EXPORT_SYMBOL(pcie_capability_write_word);

int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val)
{
    if (pos & 3)
        return -EINVAL;
    if (!pcie_capability_reg_implemented(dev, pos))
        return 0;
    return pci_write_config_dword(dev, pci_pcie_cap(dev) + pos, val);
}
EXPORT_SYMBOL(pcie_capability_write_dword);

// Clearing comes before setting, so a bit in both masks ends up set: 5 with clear 4 and set 2
// becomes 3. A failed read stops it before any write.
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
    u16 val;
    int ret = pcie_capability_read_word(dev, pos, &val);
    if (ret)
        return ret;
    return pcie_capability_write_word(dev, pos, (u16)((val & ~clear) | set));
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_word);

int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
    u32 val;
    int ret = pcie_capability_read_dword(dev, pos, &val);
    if (ret)
        return ret;
    return pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_dword);

// ---- vital product data ----

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
    // VPD access is optional per device. Bounds and locking are left to the operation, whose
    // result is passed on.
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->read(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_read_vpd);

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->write(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_write_vpd);

// dev->vpd points at the embedded base, from which to_vpd22 gets back to this record. The lock
// covers flag and busy as well as the registers.
struct pci_vpd_pci22 {
    struct pci_vpd base;
    struct mutex lock;      // one transfer at a time
    u16 flag;               // the F bit value that ends the current transfer
    // Set once an address write has started a transfer and cleared when the F bit confirms its
    // end. A timeout or signal leaves it set, so the next call waits for the old transfer first.
    bool busy;
    u8 cap;
};

static struct pci_vpd_pci22 *to_vpd22(struct pci_dev *dev)
{
    return container_of(dev->vpd, struct pci_vpd_pci22, base);
}

// Waits for the F bit to reach the value of the transfer in flight.
static int pci_vpd_pci22_wait(struct pci_dev *dev)
{
    struct pci_vpd_pci22 *vpd = to_vpd22(dev);
    // A twentieth of a second plus two ticks: 52 jiffies with HZ at 1000, 7 with HZ at 100.
    unsigned long timeout = jiffies + HZ / 20 + 2;
    if (!vpd->busy)
        return 0;
    for (;;) {
        u16 status;
        int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
        if (ret < 0)
            return ret;
        if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
            vpd->busy = false;
            return 0;
        }
        // Tested after the status read, so a transfer that finished while this task was off the
        // CPU still counts as done.
        if (time_after(jiffies, timeout)) {
            dev_dbg(&dev->dev, "vpd r/w failed.  This is likely a firmware bug on this device.  "
                               "Contact the card vendor for a firmware update.");
            return -ETIMEDOUT;
        }
        if (fatal_signal_pending(current))
            return -EINTR;
        if (!cond_resched())
            udelay(10);
    }
}

// Reads whole dwords and drops the bytes outside the range. For pos 5 and count 6, the dword at 4
// gives bytes 5 to 7 and the dword at 8 gives bytes 8 to 10, where pos reaches end at 11.
static ssize_t pci_vpd_pci22_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
    struct pci_vpd_pci22 *vpd = to_vpd22(dev);
    auto *buf = (u8 *)arg;
    if (pos < 0 || pos > vpd->base.len || (loff_t)count > vpd->base.len - pos)
        return -EINVAL;
    loff_t end = pos + (loff_t)count;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    // Finishes a transfer that an earlier, interrupted call left running; a new address would
    // disturb it.
    int ret = pci_vpd_pci22_wait(dev);
    while (ret >= 0 && pos < end) {
        unsigned int skip = (unsigned int)(pos & 3);
        // Writing the address with F clear starts a read, and the device sets F when the data is
        // ready. pos is below 0x8000 here, so bit 15, the F bit, is clear.
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = PCI_VPD_ADDR_F;
        ret = pci_vpd_pci22_wait(dev);
        if (ret < 0)
            break;
        u32 val;
        ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
        if (ret < 0)
            break;
        // The lowest address is in the low byte, so each round shifts the next byte down,
        // including those skipped.
        for (unsigned int i = 0; i < sizeof(u32); i++) {
            if (i >= skip) {
                *buf++ = (u8)val;
                if (++pos == end)
                    break;
            }
            val >>= 8;
        }
    }
    mutex_unlock(&vpd->lock);
    // The result is the full count or an error; after an error part of buf may already be filled.
    return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t pci_vpd_pci22_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
    struct pci_vpd_pci22 *vpd = to_vpd22(dev);
    auto *buf = (const u8 *)arg;
    // Bounded before the sum, which a far position would overflow.
    if (pos < 0 || pos > vpd->base.len || (loff_t)count > vpd->base.len - pos || (pos & 3) ||
        (count & 3))
        return -EINVAL;
    loff_t end = pos + (loff_t)count;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = pci_vpd_pci22_wait(dev);
    while (ret >= 0 && pos < end) {
        // Built with shifts, so the CPU's byte order does not matter: 11 22 33 44 in hex becomes
        // 0x44332211.
        u32 val = (u32)buf[0] | ((u32)buf[1] << 8) | ((u32)buf[2] << 16) | ((u32)buf[3] << 24);
        buf += 4;
        // The data must be in place first, because the address write with F set starts the store.
        // The device clears F when done, hence the flag of 0.
        ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
        if (ret < 0)
            break;
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = 0;
        ret = pci_vpd_pci22_wait(dev);
        if (ret < 0)
            break;
        pos += 4;
    }
    mutex_unlock(&vpd->lock);
    return ret < 0 ? ret : (ssize_t)count;
}

static void pci_vpd_pci22_release(struct pci_dev *dev)
{
    kfree(to_vpd22(dev));
}

static const struct pci_vpd_ops pci_vpd_pci22_ops = {
    .read = pci_vpd_pci22_read,
    .write = pci_vpd_pci22_write,
    .release = pci_vpd_pci22_release,
};

int pci_vpd_pci22_init(struct pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
    if (!cap)
        return -ENODEV;
    auto *vpd = (struct pci_vpd_pci22 *)kzalloc(sizeof(struct pci_vpd_pci22), GFP_KERNEL);
    if (!vpd)
        return -ENOMEM;
    // 0x7fff + 1 = 32768 bytes, the reach of the address field and not the size of the data a
    // device really holds.
    vpd->base.len = PCI_VPD_ADDR_MASK + 1;
    vpd->base.ops = &pci_vpd_pci22_ops;
    mutex_init(&vpd->lock);
    vpd->cap = (u8)cap;
    vpd->busy = false;
    // Attached last, when the length, operations and lock are ready for use.
    dev->vpd = &vpd->base;
    return 0;
}

} // extern "C"

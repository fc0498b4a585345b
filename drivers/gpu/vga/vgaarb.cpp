// The VGA arbiter: all VGA-class PCI devices share the legacy ports
// 0x3b0-0x3df and memory 0xa0000-0xbffff, so only one may decode them at a
// time. The arbiter lists the devices with what each decodes, owns and has
// locked, moves the legacy resources between them (command bits, bridges'
// VGA forwarding), and offers locks to drivers and, through /dev/vga_arbiter,
// to user programs. Also the system's default VGA device.
#include <tovra/ctype.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/hexdump.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/miscdevice.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vgaarb.h>
#include <tovra/wait.h>

namespace {

// Holds a reference; changed under vga_lock, where a reader that keeps it
// takes its own (vga_default_get).
struct pci_dev *vga_default;

} // namespace

extern "C" {

// New devices go to the front. The list, the counts and the entries' fields change under vga_lock,
// and an entry is freed after being unlinked under it, so a vga_device pointer must not be
// followed once the lock is dropped.
LIST_HEAD(vga_list);

unsigned int vga_count, vga_decode_count;

// Set on the first vga_get() or vga_tryget(). Until then vga_arbiter_notify_clients() returns at
// once, so drivers are not asked to change their decoding while nobody has tried to take a lock.
bool vga_arbiter_used;

} // extern "C"

namespace {
// Taken with interrupts disabled and held across the drivers' irq_set_state and set_vga_decode
// callbacks; these must therefore not sleep or call back into functions here that take it.
DEFINE_SPINLOCK(vga_lock);
} // namespace

extern "C" {

// Woken when a device's set of locks changes or a device leaves the list. vga_get() sleeps on it,
// and poll on the user device registers there.
DECLARE_WAIT_QUEUE_HEAD(vga_wait_queue);

} // extern "C"

namespace {

const char *vga_iostate_to_str(unsigned int iostate)
{
    switch (iostate & VGA_RSRC_LEGACY_MASK) {
    case VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM:
        return "io+mem";
    case VGA_RSRC_LEGACY_IO:
        return "io";
    case VGA_RSRC_LEGACY_MEM:
        return "mem";
    }
    return "none";
}

// The user protocol's state words: every word but "none" means both kinds.
bool vga_str_to_iostate(const char *buf, size_t len, unsigned int *io_state)
{
    auto starts = [&](const char *w) {
        size_t n = strlen(w);
        return len >= n && !strncmp(buf, w, n);
    };
    if (starts("none")) {
        *io_state = VGA_RSRC_NONE;
        return true;
    }
    if (starts("io+mem") || starts("io") || starts("mem")) {
        *io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
        return true;
    }
    return false;
}

// Under vga_lock.
struct vga_device *vgadev_find(struct pci_dev *pdev)
{
    struct vga_device *vgadev;
    list_for_each_entry(vgadev, &vga_list, list)
        if (vgadev->pdev == pdev)
            return vgadev;
    return nullptr;
}

void vga_irq_set_state(struct vga_device *vgadev, bool state)
{
    if (vgadev->irq_set_state)
        vgadev->irq_set_state(vgadev->cookie, state);
}

// The PCI command register has one bit for I/O and one for memory, shared by legacy and normal
// ranges. Legacy plus normal memory gives just PCI_COMMAND_MEMORY, and turning legacy memory off
// this way takes the device's normal memory with it.
unsigned int pci_bits_of(unsigned int rsrc)
{
    unsigned int bits = 0;
    if (rsrc & (VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_MEM))
        bits |= PCI_COMMAND_MEMORY;
    if (rsrc & (VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_IO))
        bits |= PCI_COMMAND_IO;
    return bits;
}

} // namespace

extern "C" {

// Under vga_lock: none when the resources are now the device's (and
// counted as locked), else the device whose lock is in the way.
static struct vga_device *__vga_tryget(struct vga_device *vgadev, unsigned int rsrc)
{
    // Enabling the command bit for a normal range also makes a device that decodes the legacy
    // range answer there, so the request grows to cover it. Normal I/O on a device decoding both
    // kinds becomes normal plus legacy I/O and counts in both io_norm_cnt and io_lock_cnt;
    // __vga_put() widens a release to match.
    if ((rsrc & VGA_RSRC_NORMAL_IO) && (vgadev->decodes & VGA_RSRC_LEGACY_IO))
        rsrc |= VGA_RSRC_LEGACY_IO;
    if ((rsrc & VGA_RSRC_NORMAL_MEM) && (vgadev->decodes & VGA_RSRC_LEGACY_MEM))
        rsrc |= VGA_RSRC_LEGACY_MEM;
    unsigned int wants = rsrc & ~vgadev->owns;
    unsigned int legacy_wants = wants & VGA_RSRC_LEGACY_MASK;
    if (!wants)
        goto lock_them;
    if (legacy_wants) {
        struct vga_device *conflict;
        list_for_each_entry(conflict, &vga_list, list) {
            if (conflict == vgadev)
                continue;
            // One bridge bit forwards both kinds.
            bool change_bridge = conflict->pdev->bus != vgadev->pdev->bus;
            // Devices on one bus compete just for the kinds asked for. Across buses both kinds
            // count: a request for legacy I/O is also stopped by the other device's lock on legacy
            // memory, and otherwise takes that memory away too.
            unsigned int match = change_bridge ? VGA_RSRC_LEGACY_MASK : legacy_wants;
            if (conflict->locks & match)
                return conflict;
            if (!(conflict->owns & match))
                continue;
            u32 flags = 0;
            unsigned int bits = 0;
            // With a bridge of its own, closing the bridge cuts the legacy accesses off, so the
            // command bits and the driver's interrupts stay as they are. Otherwise the command
            // bits must be cleared, and interrupts go off first, since the clearing may take the
            // device's own ranges with it.
            if (!conflict->bridge_has_one_vga) {
                vga_irq_set_state(conflict, false);
                flags |= PCI_VGA_STATE_CHANGE_DECODES;
                bits = pci_bits_of(match);
            }
            if (change_bridge)
                flags |= PCI_VGA_STATE_CHANGE_BRIDGE;
            pci_set_vga_state(conflict->pdev, false, bits, flags);
            conflict->owns &= ~match;
            // Where the command bit was cleared, the normal range of that kind went too. owns must
            // drop it, or that device's next normal request would find nothing wanted and skip the
            // enabling.
            if (match & VGA_RSRC_LEGACY_MEM)
                conflict->owns &= ~VGA_RSRC_NORMAL_MEM;
            if (match & VGA_RSRC_LEGACY_IO)
                conflict->owns &= ~VGA_RSRC_NORMAL_IO;
        }
    }
    {
        u32 flags = 0;
        unsigned int bits = 0;
        // Comes after the loop, so the others have let go of the range before this device starts
        // to answer there. Interrupts come back last, once its ranges respond.
        if (!vgadev->bridge_has_one_vga) {
            flags |= PCI_VGA_STATE_CHANGE_DECODES;
            bits = pci_bits_of(wants);
        }
        if (legacy_wants)
            flags |= PCI_VGA_STATE_CHANGE_BRIDGE;
        pci_set_vga_state(vgadev->pdev, true, bits, flags);
        if (!vgadev->bridge_has_one_vga)
            vga_irq_set_state(vgadev, true);
        // A legacy kind it does not decode is never taken from it later:
        // it does not answer there whatever its command bits.
        vgadev->owns |= wants & vgadev->decodes;
    }
lock_them:
    // locks sums up the legacy counts: a bit is set while its count is above zero. The normal
    // kinds have counters but get no bit of their own in it.
    vgadev->locks |= rsrc & VGA_RSRC_LEGACY_MASK;
    if (rsrc & VGA_RSRC_LEGACY_IO)
        vgadev->io_lock_cnt++;
    if (rsrc & VGA_RSRC_LEGACY_MEM)
        vgadev->mem_lock_cnt++;
    if (rsrc & VGA_RSRC_NORMAL_IO)
        vgadev->io_norm_cnt++;
    if (rsrc & VGA_RSRC_NORMAL_MEM)
        vgadev->mem_norm_cnt++;
    return nullptr;
}

// Under vga_lock.
static void __vga_put(struct vga_device *vgadev, unsigned int rsrc)
{
    unsigned int old_locks = vgadev->locks;
    // The normal counter also decides the widening: releasing a normal kind that is not held must
    // not take away a legacy lock that another user holds.
    if ((rsrc & VGA_RSRC_NORMAL_IO) && vgadev->io_norm_cnt > 0) {
        vgadev->io_norm_cnt--;
        if (vgadev->decodes & VGA_RSRC_LEGACY_IO)
            rsrc |= VGA_RSRC_LEGACY_IO;
    }
    if ((rsrc & VGA_RSRC_NORMAL_MEM) && vgadev->mem_norm_cnt > 0) {
        vgadev->mem_norm_cnt--;
        if (vgadev->decodes & VGA_RSRC_LEGACY_MEM)
            rsrc |= VGA_RSRC_LEGACY_MEM;
    }
    // Releasing more than was taken stops at zero. With two locks on legacy I/O the first release
    // leaves io_lock_cnt at 1 and the bit set; the second clears it.
    if ((rsrc & VGA_RSRC_LEGACY_IO) && vgadev->io_lock_cnt > 0)
        vgadev->io_lock_cnt--;
    if ((rsrc & VGA_RSRC_LEGACY_MEM) && vgadev->mem_lock_cnt > 0)
        vgadev->mem_lock_cnt--;
    if (!vgadev->io_lock_cnt)
        vgadev->locks &= ~VGA_RSRC_LEGACY_IO;
    if (!vgadev->mem_lock_cnt)
        vgadev->locks &= ~VGA_RSRC_LEGACY_MEM;
    // Waiters gain nothing from a count that merely fell, so they are woken just when a lock bit
    // went. owns is left alone: the resources move when another device asks for them.
    if (old_locks != vgadev->locks)
        wake_up_all(&vga_wait_queue);
}

} // extern "C"

namespace {

// Under vga_lock.
void vga_update_device_decodes(struct vga_device *vgadev, unsigned int new_decodes)
{
    unsigned int old_decodes = vgadev->decodes;
    unsigned int removed = old_decodes & ~new_decodes;
    vgadev->decodes = new_decodes;
    vgadev->owns &= ~removed;
    pr_info("vgaarb: device changed decodes: PCI:%s,olddecodes=%s,decodes=%s:owns=%s\n",
            pci_name(vgadev->pdev), vga_iostate_to_str(old_decodes),
            vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns));
    unsigned int dropped = removed & vgadev->locks & VGA_RSRC_LEGACY_MASK;
    // Locks on a kind no longer decoded are dropped whatever their count. The count is zeroed
    // first so that __vga_put() clears the bit and wakes the waiters; from a count of 3 it would
    // merely go to 2 and leave the bit set.
    if (dropped & VGA_RSRC_LEGACY_IO)
        vgadev->io_lock_cnt = 0;
    if (dropped & VGA_RSRC_LEGACY_MEM)
        vgadev->mem_lock_cnt = 0;
    if (dropped)
        __vga_put(vgadev, dropped);
    // The count moves only when the device crosses between some and no legacy decoding: from
    // io+mem to io it stays, from io to none it falls by one.
    bool old_legacy = old_decodes & VGA_RSRC_LEGACY_MASK;
    bool new_legacy = new_decodes & VGA_RSRC_LEGACY_MASK;
    if (old_legacy && !new_legacy)
        vga_decode_count--;
    if (!old_legacy && new_legacy)
        vga_decode_count++;
    pr_debug("vgaarb: decoding count now is: %d\n", vga_decode_count);
}

void vga_arbiter_notify_clients(void)
{
    if (!vga_arbiter_used)
        return;
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct vga_device *vgadev;
    list_for_each_entry(vgadev, &vga_list, list) {
        if (!vgadev->set_vga_decode)
            continue;
        unsigned int legacy = vgadev->set_vga_decode(vgadev->cookie, vga_count == 1);
        unsigned int decodes = (vgadev->decodes & ~VGA_RSRC_LEGACY_MASK) |
                               (legacy & VGA_RSRC_LEGACY_MASK);
        if (decodes != vgadev->decodes)
            vga_update_device_decodes(vgadev, decodes);
    }
    spin_unlock_irqrestore(&vga_lock, flags);
}

void vga_mark_used(void)
{
    if (READ_ONCE(vga_arbiter_used))
        return;
    // Set before the notification, which would otherwise return at once. Callers must not hold
    // vga_lock, as the notification takes it.
    WRITE_ONCE(vga_arbiter_used, true);
    vga_arbiter_notify_clients();
}

// Whether every bridge above the device forwards VGA.
bool bridges_forward_vga(struct pci_dev *pdev)
{
    // A root bus has no bridge in self, so it is passed over, and a device directly on it gets
    // true. One bridge on the way up without the VGA bit is enough for false.
    for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (!bridge)
            continue;
        u16 ctl;
        pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
        if (!(ctl & PCI_BRIDGE_CTL_VGA))
            return false;
    }
    return true;
}

bool is_above(struct pci_dev *bridge, struct pci_dev *pdev)
{
    for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent)
        if (bus->self == bridge)
            return true;
    return false;
}

// Under vga_lock. A device shares its bridge when another VGA device sits
// on the same bus or below that bridge; a device on a root bus has no
// bridge whose bit could route to it alone.
void vga_arbiter_check_bridge_sharing(struct vga_device *vgadev)
{
    struct pci_dev *new_bridge = vgadev->pdev->bus->self;
    // Starts as true for a device behind a bridge and is lowered by what the walk finds. The
    // device itself must not be listed yet, or it would be found below its own bridge and lose the
    // mark.
    vgadev->bridge_has_one_vga = new_bridge != nullptr;
    struct vga_device *other;
    list_for_each_entry(other, &vga_list, list) {
        struct pci_dev *other_bridge = other->pdev->bus->self;
        if (!other_bridge)
            continue;
        // The other device's own bridge is above the new one: it now leads
        // to two VGA devices.
        if (is_above(other_bridge, vgadev->pdev))
            other->bridge_has_one_vga = false;
        if (new_bridge && is_above(new_bridge, other->pdev))
            vgadev->bridge_has_one_vga = false;
    }
}

bool vga_arbiter_add_pci_device(struct pci_dev *pdev)
{
    if ((pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
        return false;
    struct vga_device *vgadev = (struct vga_device *)kzalloc(sizeof(struct vga_device), GFP_KERNEL);
    if (!vgadev) {
        pr_err("vgaarb: failed to allocate pci device\n");
        return false;
    }
    u16 cmd;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    bool forwards = bridges_forward_vga(pdev);
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    if (vgadev_find(pdev)) {
        spin_unlock_irqrestore(&vga_lock, flags);
        kfree(vgadev);
        BUG();
    }
    vgadev->pdev = pdev;
    vgadev->decodes = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_IO |
                      VGA_RSRC_NORMAL_MEM;
    vga_decode_count++;
    // Ownership starts from the command register as found: 0x3 gives I/O and memory, 0x2 memory
    // alone. Behind a bridge that does not forward VGA, legacy accesses do not reach the device,
    // so ownership is cleared again below.
    if (cmd & PCI_COMMAND_IO)
        vgadev->owns |= VGA_RSRC_LEGACY_IO;
    if (cmd & PCI_COMMAND_MEMORY)
        vgadev->owns |= VGA_RSRC_LEGACY_MEM;
    if (!forwards)
        vgadev->owns = 0;
    vga_arbiter_check_bridge_sharing(vgadev);
    list_add(&vgadev->list, &vga_list);
    vga_count++;
    pr_info("vgaarb: device added: PCI:%s,decodes=%s,owns=%s,locks=%s\n", pci_name(pdev),
            vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns),
            vga_iostate_to_str(vgadev->locks));
    spin_unlock_irqrestore(&vga_lock, flags);
    return true;
}

// The default device with a reference for the caller, or none.
struct pci_dev *vga_default_get()
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    // The reference is taken while the lock still keeps vga_set_default_device() from replacing
    // the device and dropping its reference; after the unlock the device could already be gone.
    struct pci_dev *pdev = pci_dev_get(vga_default);
    spin_unlock_irqrestore(&vga_lock, flags);
    return pdev;
}

bool vga_arbiter_del_pci_device(struct pci_dev *pdev)
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct vga_device *vgadev = vgadev_find(pdev);
    if (vgadev) {
        list_del(&vgadev->list);
        if (vgadev->decodes & VGA_RSRC_LEGACY_MASK)
            vga_decode_count--;
        vga_count--;
    }
    spin_unlock_irqrestore(&vga_lock, flags);
    if (!vgadev)
        return false;
    // The waiters look their device up again: those that wanted this one get -ENODEV, and those it
    // was blocking can go on. The entry can be freed after the unlock because vgadev_find() no
    // longer finds it and its users keep no pointer beyond the lock.
    wake_up_all(&vga_wait_queue);
    kfree(vgadev);
    return true;
}

} // namespace

extern "C" {

struct pci_dev *vga_default_device(void)
{
    return READ_ONCE(vga_default);
}
EXPORT_SYMBOL_GPL(vga_default_device);

void vga_set_default_device(struct pci_dev *pdev)
{
    // The new reference comes before the old one is dropped, so setting the present default again
    // does not let its count reach zero. The put waits until the lock is released.
    pci_dev_get(pdev);
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct pci_dev *old = vga_default;
    WRITE_ONCE(vga_default, pdev);
    spin_unlock_irqrestore(&vga_lock, flags);
    pci_dev_put(old);
}
EXPORT_SYMBOL_GPL(vga_set_default_device);

int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible)
{
    vga_mark_used();
    if (!pdev)
        pdev = vga_default_device();
    // With no device named and no default there is nothing to arbitrate: success is reported and
    // no lock is counted.
    if (!pdev)
        return 0;
    for (;;) {
        // Queued before trying, so that a release in between is not missed.
        DEFINE_WAIT(wait);
        prepare_to_wait(&vga_wait_queue, &wait,
                        interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        unsigned long flags;
        spin_lock_irqsave(&vga_lock, flags);
        // Looked up anew on each round, because the device may have left the list during the
        // sleep. conflict is tested for null but not followed after the unlock.
        struct vga_device *vgadev = vgadev_find(pdev);
        struct vga_device *conflict = vgadev ? __vga_tryget(vgadev, rsrc) : nullptr;
        spin_unlock_irqrestore(&vga_lock, flags);
        if (!vgadev || !conflict) {
            finish_wait(&vga_wait_queue, &wait);
            return vgadev ? 0 : -ENODEV;
        }
        if (interruptible && signal_pending_flag(current)) {
            finish_wait(&vga_wait_queue, &wait);
            return -EINTR;
        }
        schedule();
        finish_wait(&vga_wait_queue, &wait);
    }
}
EXPORT_SYMBOL(vga_get);

int vga_tryget(struct pci_dev *pdev, unsigned int rsrc)
{
    vga_mark_used();
    if (!pdev)
        pdev = vga_default_device();
    if (!pdev)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct vga_device *vgadev = vgadev_find(pdev);
    int rc = !vgadev ? -ENODEV : __vga_tryget(vgadev, rsrc) ? -EBUSY : 0;
    spin_unlock_irqrestore(&vga_lock, flags);
    return rc;
}
EXPORT_SYMBOL(vga_tryget);

void vga_put(struct pci_dev *pdev, unsigned int rsrc)
{
    if (!pdev)
        pdev = vga_default_device();
    if (!pdev)
        return;
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    if (struct vga_device *vgadev = vgadev_find(pdev))
        __vga_put(vgadev, rsrc);
    spin_unlock_irqrestore(&vga_lock, flags);
}
EXPORT_SYMBOL(vga_put);

void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes)
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    if (struct vga_device *vgadev = vgadev_find(pdev))
        vga_update_device_decodes(vgadev, (vgadev->decodes & ~VGA_RSRC_LEGACY_MASK) |
                                              (decodes & VGA_RSRC_LEGACY_MASK));
    spin_unlock_irqrestore(&vga_lock, flags);
}
EXPORT_SYMBOL(vga_set_legacy_decoding);

int vga_client_register(struct pci_dev *pdev, void *cookie,
                        void (*irq_set_state)(void *cookie, bool enable),
                        unsigned int (*set_vga_decode)(void *cookie, bool decode))
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct vga_device *vgadev = vgadev_find(pdev);
    if (vgadev) {
        // The callbacks and their cookie change together under the lock that their callers hold,
        // so a callback is not run with another registration's cookie. The decode callback is not
        // called here; its first turn comes with the next effective vga_arbiter_notify_clients().
        vgadev->irq_set_state = irq_set_state;
        vgadev->set_vga_decode = set_vga_decode;
        vgadev->cookie = cookie;
    }
    spin_unlock_irqrestore(&vga_lock, flags);
    return vgadev ? 0 : -ENODEV;
}
EXPORT_SYMBOL(vga_client_register);

} // extern "C"

bool vga_arb_device_state(struct pci_dev *pdev, struct vga_device *out)
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct vga_device *vgadev = vgadev_find(pdev);
    if (vgadev)
        *out = *vgadev;
    spin_unlock_irqrestore(&vga_lock, flags);
    return vgadev;
}

void vga_arb_counts(unsigned int *listed, unsigned int *decoding)
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    *listed = vga_count;
    *decoding = vga_decode_count;
    spin_unlock_irqrestore(&vga_lock, flags);
}

// ---- /dev/vga_arbiter ------------------------------------------------------

namespace {

// The target and every card entry hold a reference to their device: one
// removed meanwhile is no longer listed, and its address cannot come back
// as another device's while the file names it.
struct vga_arb_user_card {
    struct pci_dev *pdev;
    // Locks taken through this file on this card, kept apart from the arbiter's totals so that
    // "unlock" can refuse what the file does not hold and closing can give back what it still
    // does.
    unsigned int mem_cnt;
    unsigned int io_cnt;
};

struct vga_arb_private {
    struct list_head list;
    struct pci_dev *target;
    struct vga_arb_user_card cards[MAX_USER_CARDS];
    struct mutex lock;          // one command of this file at a time
};

// Under the file's lock; takes over the caller's reference to pdev.
void set_target(struct vga_arb_private *priv, struct pci_dev *pdev)
{
    pci_dev_put(priv->target);
    priv->target = pdev;
}

LIST_HEAD(vga_user_list);
DEFINE_SPINLOCK(vga_user_lock);

// A command's longest form is the target's address; longer text is cut.
constexpr size_t CMD_MAX = 64;

bool target_listed(struct pci_dev *pdev)
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    bool listed = pdev && vgadev_find(pdev);
    spin_unlock_irqrestore(&vga_lock, flags);
    return listed;
}

ssize_t vga_arb_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    auto *priv = (struct vga_arb_private *)file->private_data;
    char line[128];
    int len;
    {
        // The file's mutex is the outer lock and the spinlock the inner one. Copying to the user
        // may fault and sleep, so it waits until both are released.
        mutex_guard g(&priv->lock);
        unsigned long flags;
        spin_lock_irqsave(&vga_lock, flags);
        struct vga_device *vgadev = priv->target ? vgadev_find(priv->target) : nullptr;
        if (!vgadev)
            len = snprintf(line, sizeof(line), "invalid");
        else
            len = snprintf(line, sizeof(line),
                           "count:%d,PCI:%s,decodes=%s,owns=%s,locks=%s(%d:%d)\n",
                           vga_decode_count, pci_name(vgadev->pdev),
                           vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns),
                           vga_iostate_to_str(vgadev->locks), vgadev->io_lock_cnt,
                           vgadev->mem_lock_cnt);
        spin_unlock_irqrestore(&vga_lock, flags);
    }
    size_t n = min((size_t)len, count);
    if (copy_to_user(buf, line, n))
        return -EFAULT;
    return n;
}

// Called with null it finds a free entry, since unused entries have a null pdev.
struct vga_arb_user_card *card_of(struct vga_arb_private *priv, struct pci_dev *pdev)
{
    for (auto &uc : priv->cards)
        if (uc.pdev == pdev)
            return &uc;
    return nullptr;
}

bool word_is(const char *&p, const char *word)
{
    size_t n = strlen(word);
    if (strncmp(p, word, n))
        return false;
    p += n;
    return true;
}

// "PCI:domain:bus:slot.function", in hexadecimal.
bool parse_pci_address(const char *p, unsigned int v[4])
{
    const char seps[] = { ':', ':', '.', 0 };
    for (int i = 0; i < 4; i++) {
        if (!isxdigit(*p))
            return false;
        // Each field needs at least one digit and stays within 0xffff. "0000:01:1f.7" gives 0, 1,
        // 0x1f and 7; text after the function number, such as a newline, is ignored.
        unsigned long n = 0;
        for (; isxdigit(*p); p++) {
            n = n * 16 + hex_to_bin(*p);
            if (n > 0xffff)
                return false;
        }
        v[i] = n;
        if (i < 3 && *p++ != seps[i])
            return false;
    }
    return true;
}

int vga_arb_target(struct vga_arb_private *priv, const char *p)
{
    struct pci_dev *pdev;
    if (word_is(p, "default")) {
        pdev = vga_default_get();
        if (!target_listed(pdev)) {
            pci_dev_put(pdev);
            pr_err("vgaarb: this pci device is not a vga device\n");
            return -ENODEV;
        }
        set_target(priv, pdev);
        return 0;
    }
    unsigned int v[4];
    if (!word_is(p, "PCI:") || !parse_pci_address(p, v))
        return -EPROTO;
    unsigned int devfn = PCI_DEVFN(v[2], v[3]);
    // The ranges are checked before the lookup because PCI_DEVFN masks its arguments: slot 0x20
    // would otherwise name slot 0. The largest devfn is 0x1f * 8 + 7 = 0xff.
    pdev = v[1] <= 0xff && v[2] <= 0x1f && v[3] <= 7
               ? pci_get_domain_bus_and_slot(v[0], v[1], devfn) : nullptr;
    if (!pdev) {
        pr_err("vgaarb: invalid PCI address %x:%x:%x\n", v[0], v[1], devfn);
        return -ENODEV;
    }
    if (!target_listed(pdev)) {
        pci_dev_put(pdev);
        pr_err("vgaarb: this pci device is not a vga device\n");
        return -ENODEV;
    }
    // set_target() takes over the lookup's reference, so a new card entry needs one of its own.
    // The target has changed even when the table is full and -ENOMEM is returned; a lock on it
    // then fails with -EINVAL for want of an entry.
    set_target(priv, pdev);
    if (card_of(priv, pdev))
        return 0;
    if (struct vga_arb_user_card *uc = card_of(priv, nullptr)) {
        *uc = { pci_dev_get(pdev), 0, 0 };
        return 0;
    }
    pr_err("vgaarb: maximum user cards (%d) number reached!\n", MAX_USER_CARDS);
    return -ENOMEM;
}

// Under the file's lock, which "lock" drops while it waits.
int vga_arb_command(struct vga_arb_private *priv, const char *p)
{
    unsigned int state;
    if (word_is(p, "lock ")) {
        if (!vga_str_to_iostate(p, strlen(p), &state) || state == VGA_RSRC_NONE)
            return -EPROTO;
        if (!priv->target)
            return -ENODEV;
        // A lock no card counts could never be released by closing.
        struct vga_arb_user_card *uc = card_of(priv, priv->target);
        if (!uc)
            return -EINVAL;
        // The wait may last until another command of this file releases
        // what it waits for: it runs without the file's lock. A card entry
        // and its reference stay until the file closes, which this write
        // delays.
        mutex_unlock(&priv->lock);
        // uc->pdev is used rather than priv->target, as another command may set a new target
        // during the wait. The counts are raised with the mutex held again, and only on success.
        int rc = vga_get_uninterruptible(uc->pdev, state);
        mutex_lock(&priv->lock);
        if (rc)
            return rc;
        uc->io_cnt += !!(state & VGA_RSRC_LEGACY_IO);
        uc->mem_cnt += !!(state & VGA_RSRC_LEGACY_MEM);
        return 0;
    }
    if (word_is(p, "unlock ")) {
        if (word_is(p, "all"))
            state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
        else if (!vga_str_to_iostate(p, strlen(p), &state))
            return -EPROTO;
        if (!priv->target)
            return -ENODEV;
        struct vga_arb_user_card *uc = card_of(priv, priv->target);
        if (!uc)
            return -EINVAL;
        // Both checks come before the put, so a refused command changes nothing. "all" stands for
        // one lock of each kind: after two "lock" commands it must be written twice.
        if ((state & VGA_RSRC_LEGACY_IO) && !uc->io_cnt)
            return -EINVAL;
        if ((state & VGA_RSRC_LEGACY_MEM) && !uc->mem_cnt)
            return -EINVAL;
        vga_put(priv->target, state);
        uc->io_cnt -= !!(state & VGA_RSRC_LEGACY_IO);
        uc->mem_cnt -= !!(state & VGA_RSRC_LEGACY_MEM);
        return 0;
    }
    if (word_is(p, "trylock ")) {
        if (!vga_str_to_iostate(p, strlen(p), &state))
            return -EPROTO;
        if (!priv->target)
            return -ENODEV;
        struct vga_arb_user_card *uc = card_of(priv, priv->target);
        if (!uc)
            return -EINVAL;
        if (vga_tryget(priv->target, state))
            return -EBUSY;
        uc->io_cnt += !!(state & VGA_RSRC_LEGACY_IO);
        uc->mem_cnt += !!(state & VGA_RSRC_LEGACY_MEM);
        return 0;
    }
    if (word_is(p, "target "))
        return vga_arb_target(priv, p);
    if (word_is(p, "decodes ")) {
        if (!vga_str_to_iostate(p, strlen(p), &state))
            return -EPROTO;
        if (!priv->target)
            return -ENODEV;
        unsigned long flags;
        spin_lock_irqsave(&vga_lock, flags);
        struct vga_device *vgadev = vgadev_find(priv->target);
        // A kernel driver that states its decodes has the last word.
        if (vgadev && !vgadev->set_vga_decode)
            vga_update_device_decodes(vgadev, (vgadev->decodes & ~VGA_RSRC_LEGACY_MASK) | state);
        spin_unlock_irqrestore(&vga_lock, flags);
        return vgadev ? 0 : -ENODEV;
    }
    return -EPROTO;
}

ssize_t vga_arb_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    auto *priv = (struct vga_arb_private *)file->private_data;
    char cmd[CMD_MAX + 1];
    size_t n = min(count, CMD_MAX);
    if (copy_from_user(cmd, buf, n))
        return -EFAULT;
    cmd[n] = 0;
    mutex_guard g(&priv->lock);
    int rc = vga_arb_command(priv, cmd);
    // Text beyond 64 bytes is not looked at, yet the full count is returned so that the writer
    // does not send the rest as another command.
    return rc ? rc : (ssize_t)count;
}

unsigned int vga_arb_fpoll(struct file *file, struct poll_table_struct *wait)
{
    poll_wait(file, &vga_wait_queue, wait);
    return POLLIN;
}

int vga_arb_open(struct inode *inode, struct file *file)
{
    auto *priv = (struct vga_arb_private *)kzalloc(sizeof(struct vga_arb_private), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    mutex_init(&priv->lock);
    file->private_data = priv;
    // Two references, one for the target and one for the first card entry, so a later change of
    // target leaves the entry's alone. Without a default both stay null, and the file's lock
    // commands fail with -ENODEV until a target is set.
    priv->target = vga_default_get();
    priv->cards[0].pdev = pci_dev_get(priv->target);
    unsigned long flags;
    spin_lock_irqsave(&vga_user_lock, flags);
    list_add(&priv->list, &vga_user_list);
    spin_unlock_irqrestore(&vga_user_lock, flags);
    return 0;
}

int vga_arb_release(struct inode *inode, struct file *file)
{
    auto *priv = (struct vga_arb_private *)file->private_data;
    unsigned long flags;
    spin_lock_irqsave(&vga_user_lock, flags);
    list_del(&priv->list);
    for (auto &uc : priv->cards) {
        if (!uc.pdev)
            continue;
        pr_debug("uc->io_cnt == %d, uc->mem_cnt == %d\n", uc.io_cnt, uc.mem_cnt);
        // Gives back what the file still holds, one count at a time. vga_put() takes vga_lock
        // inside vga_user_lock, so code taking both must keep that order.
        for (; uc.io_cnt; uc.io_cnt--)
            vga_put(uc.pdev, VGA_RSRC_LEGACY_IO);
        for (; uc.mem_cnt; uc.mem_cnt--)
            vga_put(uc.pdev, VGA_RSRC_LEGACY_MEM);
    }
    spin_unlock_irqrestore(&vga_user_lock, flags);
    for (auto &uc : priv->cards)
        pci_dev_put(uc.pdev);
    pci_dev_put(priv->target);
    kfree(priv);
    return 0;
}

const struct file_operations vga_arb_device_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = vga_arb_read,
    .write = vga_arb_write,
    .poll = vga_arb_fpoll,
    .open = vga_arb_open,
    .release = vga_arb_release,
};

struct miscdevice vga_arb_device = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "vga_arbiter",
    .fops = &vga_arb_device_fops,
};

int pci_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    struct pci_dev *pdev = to_pci_dev((struct device *)data);
    bool changed = false;
    if (action == BUS_NOTIFY_ADD_DEVICE)
        changed = vga_arbiter_add_pci_device(pdev);
    else if (action == BUS_NOTIFY_DEL_DEVICE)
        changed = vga_arbiter_del_pci_device(pdev);
    // The number of devices has changed, and with it perhaps whether a driver's device is alone,
    // so the drivers are asked again.
    if (changed)
        vga_arbiter_notify_clients();
    return 0;
}

struct notifier_block pci_notifier = {
    .notifier_call = pci_notify,
};

int __init vga_arb_device_init(void)
{
    int rc = misc_register(&vga_arb_device);
    // A failure costs the user interface alone; arbitration inside the kernel goes on.
    if (rc < 0)
        pr_err("vgaarb: error %d registering device\n", rc);
    bus_register_notifier(&pci_bus_type, &pci_notifier);
    struct pci_dev *pdev = nullptr;
    // pci_get_class() drops the reference to the device passed in and returns the next one with
    // its own, so the loop ends with none held.
    while ((pdev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, pdev)))
        vga_arbiter_add_pci_device(pdev);
    pr_info("vgaarb: loaded\n");
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    struct vga_device *vgadev;
    list_for_each_entry(vgadev, &vga_list, list) {
        // Printed after the whole scan, as a device found later can still take the mark from an
        // earlier one.
        if (vgadev->bridge_has_one_vga)
            pr_info("vgaarb: bridge control possible %s\n", pci_name(vgadev->pdev));
        else
            pr_info("vgaarb: no bridge control possible %s\n", pci_name(vgadev->pdev));
    }
    spin_unlock_irqrestore(&vga_lock, flags);
    return 0;
}
subsys_initcall(vga_arb_device_init);

} // namespace

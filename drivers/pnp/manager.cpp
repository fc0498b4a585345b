// Plug-and-play resource assignment: conflict checks against the machine
// and the other PnP devices, the choice of resources from a device's
// options, and starting and stopping devices through their protocol.
#include "base.h"
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/bitops.h>

namespace pnp_detail {
// Reached in pnp_check_range once for every other device walked, before that device's ranges are
// compared.
pause_point_of<struct pnp_dev *> conflict_walk_pause;
}

extern "C" {

// Held while resources are picked, cleared or searched by pnp_range_reserved. It is not recursive,
// so that function must not be called with it held.
DEFINE_MUTEX(pnp_res_mutex);

// -1 marks an unused slot, because 0 is a real IRQ and DMA number. The port and memory tables hold
// eight pairs of start and length instead of single numbers.
int pnp_reserve_irq[16] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
int pnp_reserve_dma[8] = { -1, -1, -1, -1, -1, -1, -1, -1 };
int pnp_reserve_io[16] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
int pnp_reserve_mem[16] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };

// Integers up to the first element that no comma follows.
static void pnp_setup_list(char *str, int *table, int n)
{
    // get_option returns 2 only when a comma follows the number. For "5,7" the first call stores 5
    // and goes on, the second stores 7 and ends the loop, and the other slots keep -1. The bound n
    // drops surplus numbers.
    for (int i = 0; i < n; i++) {
        if (get_option(&str, &table[i]) != 2)
            break;
    }
}

static int __init pnp_setup_reserve_irq(char *str)
{
    // The count must match the size of the table, here and in the three handlers below. Returning
    // 1 marks the boot option as consumed.
    pnp_setup_list(str, pnp_reserve_irq, 16);
    return 1;
}
__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);

static int __init pnp_setup_reserve_dma(char *str)
{
    pnp_setup_list(str, pnp_reserve_dma, 8);
    return 1;
}
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);

static int __init pnp_setup_reserve_io(char *str)
{
    pnp_setup_list(str, pnp_reserve_io, 16);
    return 1;
}
__setup("pnp_reserve_io=", pnp_setup_reserve_io);

static int __init pnp_setup_reserve_mem(char *str)
{
    pnp_setup_list(str, pnp_reserve_mem, 16);
    return 1;
}
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

static bool ranges_conflict(resource_size_t s1, resource_size_t e1, resource_size_t s2,
                            resource_size_t e2)
{
    // Both ends are inclusive, so sharing one address is a conflict: 0x3f0-0x3f8 collides with
    // 0x3f8-0x3ff, but 0x3f0-0x3f7 does not.
    return s1 <= e2 && e1 >= s2;
}

// Ports and memory: the device's own table, the reserved pairs and every
// other device's ranges of the same type.
static int pnp_check_range(struct pnp_dev *dev, struct resource *res, unsigned long type,
                           struct resource *tree, const int *reserved)
{
    // A disabled resource occupies nothing, so it passes without a look at its addresses. In all
    // the pnp_check functions 1 means usable and 0 means taken.
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    resource_size_t start = res->start, end = res->end;
    // An active device may have its own range claimed in the tree and would then conflict with
    // itself, so the tree is consulted only for inactive devices.
    if (!dev->active && __check_region(tree, start, end - start + 1))
        return 0;
    for (int i = 0; i < 8; i++) {
        // The boot option stores addresses from 2 GiB up as negative ints:
        // read as 32-bit unsigned, so that they are not sign-extended
        // past every real range. -1 marks a free pair.
        if (reserved[i * 2] == -1 || reserved[i * 2 + 1] == -1)
            continue;
        resource_size_t rstart = (u32)reserved[i * 2], rlen = (u32)reserved[i * 2 + 1];
        if (!rlen)
            continue;
        // The pair 0x300,0x20 covers 0x300-0x31f. A zero length was skipped above because the
        // subtraction would otherwise make the end lie before the start.
        if (ranges_conflict(start, end, rstart, rstart + rlen - 1))
            return 0;
    }
    struct resource *tres;
    for (unsigned int i = 0; (tres = pnp_get_resource(dev, type, i)); i++) {
        // The resource under test may itself be an entry of this table, so it is told apart by its
        // pointer.
        if (tres != res && ranges_conflict(start, end, tres->start, tres->end))
            return 0;
    }
    struct pnp_dev *tdev;
    list_for_each_entry(tdev, &pnp_global, global_list) {
        if (tdev == dev)
            continue;
        pnp_detail::conflict_walk_pause.reached(tdev);
        for (unsigned int i = 0; (tres = pnp_get_resource(tdev, type, i)); i++) {
            // A window is a range that a bridge passes on to devices behind it. Counting it as
            // used would refuse those devices their own addresses.
            if (tres->flags & (IORESOURCE_DISABLED | IORESOURCE_WINDOW))
                continue;
            if (ranges_conflict(start, end, tres->start, tres->end))
                return 0;
        }
    }
    return 1;
}

int pnp_check_port(struct pnp_dev *dev, struct resource *res)
{
    return pnp_check_range(dev, res, IORESOURCE_IO, &ioport_resource, pnp_reserve_io);
}

int pnp_check_mem(struct pnp_dev *dev, struct resource *res)
{
    return pnp_check_range(dev, res, IORESOURCE_MEM, &iomem_resource, pnp_reserve_mem);
}

// Exists only so that pnp_check_irq has something to register; it may run if the line fires during
// the probe.
static irqreturn_t pnp_test_handler(int irq, void *dev_id)
{
    return IRQ_HANDLED;
}

// A PCI device holds the IRQ, or an IDE controller in legacy mode holds 14
// and 15.
static bool pci_dev_uses_irq(struct pnp_dev *pnp, unsigned int irq)
{
    // The iterator holds a reference on the current device and drops it when it moves on. A return
    // from inside the loop must therefore drop it by hand, while running to the end leaves none.
    struct pci_dev *pci = nullptr;
    for_each_pci_dev(pci) {
        if (pci->irq == irq) {
            pci_dev_put(pci);
            return true;
        }
        // The shift removes the programming interface byte, and the mask then tests that byte.
        // With 0x8a, & 0x05 gives 0 and the controller counts as holding both lines; with 0x8f it
        // gives 5 and it does not.
        if ((pci->class_ >> 8) == PCI_CLASS_STORAGE_IDE && (irq == 14 || irq == 15) &&
            (pci->class_ & 0x05) != 0x05) {
            pci_dev_put(pci);
            return true;
        }
    }
    return false;
}

int pnp_check_irq(struct pnp_dev *dev, struct resource *res)
{
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    resource_size_t irq = res->start;
    if (irq > 15)
        return 0;
    for (int i = 0; i < 16; i++) {
        if (pnp_reserve_irq[i] == (int)irq)
            return 0;
    }
    struct resource *tres;
    for (unsigned int i = 0; (tres = pnp_get_resource(dev, IORESOURCE_IRQ, i)); i++) {
        if (tres != res && tres->start == irq)
            return 0;
    }
    if (pci_dev_uses_irq(dev, (unsigned int)irq))
        return 0;
    if (!dev->active) {
        // Requesting the line and releasing it at once shows whether the interrupt core would
        // grant it. The release is needed so that the probe does not keep the line from the
        // device's driver. An active device may already hold the line, so it is not probed.
        if (request_irq((unsigned int)irq, pnp_test_handler, IRQ_REQ_PROBE_SHARED, "pnp",
                        nullptr))
            return 0;
        free_irq((unsigned int)irq, nullptr);
    }
    struct pnp_dev *tdev;
    list_for_each_entry(tdev, &pnp_global, global_list) {
        if (tdev == dev)
            continue;
        for (unsigned int i = 0; (tres = pnp_get_resource(tdev, IORESOURCE_IRQ, i)); i++) {
            if (!(tres->flags & IORESOURCE_DISABLED) && tres->start == irq)
                return 0;
        }
    }
    return 1;
}

int pnp_check_dma(struct pnp_dev *dev, struct resource *res)
{
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    resource_size_t dma = res->start;
    // Channel 4 links the two ISA DMA controllers and cannot serve a device.
    if (dma == 4 || dma > 7)
        return 0;
    for (int i = 0; i < 8; i++) {
        if (pnp_reserve_dma[i] == (int)dma)
            return 0;
    }
    struct resource *tres;
    for (unsigned int i = 0; (tres = pnp_get_resource(dev, IORESOURCE_DMA, i)); i++) {
        if (tres != res && tres->start == dma)
            return 0;
    }
    if (!dev->active) {
        // As with IRQs, the channel is claimed for a moment to see whether it is free, then given
        // back.
        if (request_dma((unsigned int)dma, "pnp"))
            return 0;
        free_dma((unsigned int)dma);
    }
    struct pnp_dev *tdev;
    list_for_each_entry(tdev, &pnp_global, global_list) {
        if (tdev == dev)
            continue;
        for (unsigned int i = 0; (tres = pnp_get_resource(tdev, IORESOURCE_DMA, i)); i++) {
            if (!(tres->flags & IORESOURCE_DISABLED) && tres->start == dma)
                return 0;
        }
    }
    return 1;
}

// Tells whether the inclusive range touches a resource of any PnP device, stopping at the first
// overlap.
int pnp_range_reserved(resource_size_t start, resource_size_t end)
{
    mutex_guard g(&pnp_res_mutex);
    struct pnp_dev *dev;
    struct pnp_resource *pnp_res;
    list_for_each_entry(dev, &pnp_global, global_list) {
        list_for_each_entry(pnp_res, &dev->resources, list) {
            if (ranges_conflict(start, end, pnp_res->res.start, pnp_res->res.end))
                return 1;
        }
    }
    return 0;
}

static int pnp_assign_range(struct pnp_dev *dev, struct pnp_port *rule, unsigned long type,
                            unsigned long extra, int idx)
{
    // The table already has an entry at this position, so its addresses are kept and only the flag
    // bits are refreshed from the rule.
    struct resource *res = pnp_get_resource(dev, type, idx);
    if (res) {
        res->flags = (res->flags & ~IORESOURCE_BITS) | rule->flags;
        return 0;
    }
    struct resource local = {};
    local.flags = rule->flags | IORESOURCE_AUTO | extra | type;
    // A rule without a size still adds a disabled entry. This keeps positions in step: the third
    // port option stays the third port resource, which the idx lookup above relies on.
    if (!rule->size) {
        local.flags |= IORESOURCE_DISABLED;
        local.start = local.end = 0;
        pnp_add_resource(dev, &local);
        return 0;
    }
    local.start = rule->min;
    local.end = local.start + rule->size - 1;
    int (*check)(struct pnp_dev *, struct resource *) =
        type == IORESOURCE_IO ? pnp_check_port : pnp_check_mem;
    // Steps through the candidates until one is free. With minimum 0x2f8, maximum 0x3f8, step
    // 0x100 and size 8 it tries 0x2f8-0x2ff, then 0x3f8-0x3ff, and gives up at 0x4f8.
    while (!check(dev, &local)) {
        // An alignment of zero gives the first candidate only.
        if (!rule->align)
            return -EBUSY;
        local.start += rule->align;
        local.end = local.start + rule->size - 1;
        // The maximum limits the start of the range, not its end. The second test catches a start
        // that wrapped past the top of the address type.
        if (local.start > rule->max || local.start < rule->min)
            return -EBUSY;
    }
    pnp_add_resource(dev, &local);
    return 0;
}

static unsigned long pnp_mem_extra_flags(const struct pnp_mem *rule)
{
    unsigned long f = 0;
    // The sense is inverted here: read-only is set when the rule lacks the writeable bit, while
    // the other flags are carried over directly.
    if (!(rule->flags & IORESOURCE_MEM_WRITEABLE))
        f |= IORESOURCE_READONLY;
    if (rule->flags & IORESOURCE_MEM_CACHEABLE)
        f |= IORESOURCE_CACHEABLE;
    if (rule->flags & IORESOURCE_MEM_RANGELENGTH)
        f |= IORESOURCE_RANGELENGTH;
    if (rule->flags & IORESOURCE_MEM_SHADOWABLE)
        f |= IORESOURCE_SHADOWABLE;
    return f;
}

static int pnp_assign_irq(struct pnp_dev *dev, struct pnp_irq *rule, int idx)
{
    // Lines in order of preference, not by number: a map with 3, 5 and 11 is tried as 5, 11, 3.
    static const unsigned char xtab[16] = { 5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2 };
    struct resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, idx);
    if (res) {
        res->flags = (res->flags & ~IORESOURCE_BITS) | rule->flags;
        return 0;
    }
    struct resource local = {};
    local.flags = rule->flags | IORESOURCE_AUTO | IORESOURCE_IRQ;
    int first = find_first_bit(rule->map.bits, PNP_IRQ_NR);
    // An empty map yields a disabled placeholder with line -1, so that later IRQ options keep
    // their positions.
    if (first >= PNP_IRQ_NR) {
        local.flags |= IORESOURCE_DISABLED;
        pnp_add_irq_resource(dev, -1, (int)(local.flags & ~IORESOURCE_IRQ));
        return 0;
    }
    // A line from 16 up wins over all lower ones, and the lowest such line is taken unchecked: a
    // map with 5, 20 and 22 gives 20.
    int high = find_next_bit(rule->map.bits, PNP_IRQ_NR, 16);
    if (high < PNP_IRQ_NR) {
        local.start = local.end = high;
        pnp_add_resource(dev, &local);
        return 0;
    }
    for (unsigned char irq : xtab) {
        if (!test_bit(irq, rule->map.bits))
            continue;
        local.start = local.end = irq;
        if (pnp_check_irq(dev, &local)) {
            pnp_add_resource(dev, &local);
            return 0;
        }
    }
    // An optional IRQ does not make the whole set fail; the device gets a disabled entry instead.
    if (rule->flags & IORESOURCE_IRQ_OPTIONAL) {
        pnp_add_irq_resource(dev, -1, (int)((local.flags | IORESOURCE_DISABLED) &
                                             ~IORESOURCE_IRQ));
        return 0;
    }
    return -EBUSY;
}

static int pnp_assign_dma(struct pnp_dev *dev, struct pnp_dma *rule, int idx)
{
    // The order of preference again: a map of 0x0b offers channels 0, 1 and 3 and is tried as 1,
    // 3, 0.
    static const unsigned char xtab[8] = { 1, 3, 5, 6, 7, 0, 2, 4 };
    struct resource *res = pnp_get_resource(dev, IORESOURCE_DMA, idx);
    if (res) {
        res->flags = (res->flags & ~IORESOURCE_BITS) | rule->flags;
        return 0;
    }
    struct resource local = {};
    local.flags = rule->flags | IORESOURCE_AUTO | IORESOURCE_DMA;
    if (!rule->map) {
        pnp_add_dma_resource(dev, -1, (int)((local.flags | IORESOURCE_DISABLED) &
                                             ~IORESOURCE_DMA));
        return 0;
    }
    for (unsigned char dma : xtab) {
        if (!(rule->map & (1 << dma)))
            continue;
        local.start = local.end = dma;
        if (pnp_check_dma(dev, &local)) {
            pnp_add_resource(dev, &local);
            return 0;
        }
    }
    return -EBUSY;
}

// Fills the device's table from its independent options plus those of one dependent set. The first
// option that cannot be met ends the attempt, and the table is cleaned so that the next set does
// not start from partial picks.
int pnp_assign_resources(struct pnp_dev *dev, int set)
{
    int nport = 0, nmem = 0, nirq = 0, ndma = 0;
    int ret = 0;
    // Held from the cleaning to the last pick, so that a range found free is entered before
    // another assignment can check it.
    mutex_lock(&pnp_res_mutex);
    pnp_clean_resource_table(dev);
    struct pnp_option *option;
    list_for_each_entry(option, &dev->options, list) {
        if (pnp_option_is_dependent(option) && pnp_option_set(option) != (unsigned int)set)
            continue;
        switch (option->type) {
        case IORESOURCE_IO:
            ret = pnp_assign_range(dev, &option->u.port, IORESOURCE_IO, 0, nport++);
            break;
        case IORESOURCE_MEM:
            // The cast works only while struct pnp_mem keeps its minimum, maximum, alignment, size
            // and flags at the same offsets as struct pnp_port.
            ret = pnp_assign_range(dev, (struct pnp_port *)&option->u.mem, IORESOURCE_MEM,
                                   pnp_mem_extra_flags(&option->u.mem), nmem++);
            break;
        case IORESOURCE_IRQ:
            ret = pnp_assign_irq(dev, &option->u.irq, nirq++);
            break;
        case IORESOURCE_DMA:
            ret = pnp_assign_dma(dev, &option->u.dma, ndma++);
            break;
        default:
            ret = -EINVAL;
            break;
        }
        if (ret < 0)
            break;
    }
    mutex_unlock(&pnp_res_mutex);
    if (ret < 0) {
        mutex_lock(&pnp_res_mutex);
        pnp_clean_resource_table(dev);
        mutex_unlock(&pnp_res_mutex);
        return ret;
    }
    return 0;
}

// Set 0 is tried first even if the device has no dependent options, since it also covers the
// independent ones. With three sets the order is 0, 1, 2, and the error returned is that of the
// last attempt.
int pnp_auto_config_dev(struct pnp_dev *dev)
{
    if (!pnp_can_configure(dev))
        return -ENODEV;
    int ret = pnp_assign_resources(dev, 0);
    if (ret == 0)
        return 0;
    for (unsigned int i = 1; i < dev->num_dependent_sets; i++) {
        ret = pnp_assign_resources(dev, (int)i);
        if (ret == 0)
            return 0;
    }
    dev_err(&dev->dev, "unable to assign resources\n");
    return ret;
}

int pnp_start_dev(struct pnp_dev *dev)
{
    if (!pnp_can_write(dev))
        return -EINVAL;
    // Any negative result of the protocol becomes -EIO. This function does not touch dev->active;
    // pnp_activate_dev sets it.
    if (dev->protocol->set(dev) < 0) {
        dev_err(&dev->dev, "activation failed\n");
        return -EIO;
    }
    dev_info(&dev->dev, "activated\n");
    return 0;
}

int pnp_stop_dev(struct pnp_dev *dev)
{
    if (!pnp_can_disable(dev))
        return -EINVAL;
    if (dev->protocol->disable(dev) < 0) {
        dev_err(&dev->dev, "disable failed\n");
        return -EIO;
    }
    dev_info(&dev->dev, "disabled\n");
    return 0;
}

int pnp_activate_dev(struct pnp_dev *dev)
{
    // An active device keeps the resources it has. For others dev->active stays 0 throughout the
    // assignment, which is what makes the pnp_check functions probe the machine.
    if (dev->active)
        return 0;
    if (pnp_auto_config_dev(dev))
        return -EBUSY;
    int error = pnp_start_dev(dev);
    if (error)
        return error;
    dev->active = 1;
    return 0;
}

int pnp_disable_dev(struct pnp_dev *dev)
{
    if (!dev->active)
        return 0;
    // The device is stopped before its table is cleaned, because its ranges must count as used for
    // as long as it decodes them. If stopping fails, it stays active with its resources.
    int error = pnp_stop_dev(dev);
    if (error)
        return error;
    dev->active = 0;
    mutex_lock(&pnp_res_mutex);
    pnp_clean_resource_table(dev);
    mutex_unlock(&pnp_res_mutex);
    return 0;
}

} // extern "C"

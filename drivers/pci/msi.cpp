// Message-signalled interrupts of PCI functions: the per-device records of
// the vectors, the hardware order of enabling, masking and turning off
// both forms, the messages, restore after reset, and the "msi_irqs"
// directory. Interrupt numbers and messages come from the architecture.
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>
#include <x86/io.h>
#include <x86/x86_init.h>

extern "C" {

int pci_msi_enable = 1;

// ---- Defaults the architecture's table points back to ----

// The vectors an entry holds: what was used, else what it was granted.
static unsigned int msi_entry_nvec(const struct msi_desc *entry)
{
    return entry->nvec_used ? entry->nvec_used : 1u << entry->msi_attrib.multiple;
}

void default_teardown_msi_irqs(struct pci_dev *dev)
{
    struct msi_desc *entry;
    list_for_each_entry(entry, &dev->msi_list, list) {
        if (!entry->irq)
            continue;
        unsigned int nvec = msi_entry_nvec(entry);
        for (unsigned int i = 0; i < nvec; i++)
            arch_teardown_msi_irq(entry->irq + i);
    }
}

static void default_restore_msi_irq(struct pci_dev *dev, unsigned int irq)
{
    struct msi_desc *entry = nullptr;
    if (dev->msix_enabled) {
        struct msi_desc *e;
        list_for_each_entry(e, &dev->msi_list, list) {
            if (irq == e->irq) {
                entry = e;
                break;
            }
        }
    } else if (dev->msi_enabled) {
        entry = irq_get_msi_desc(irq);
    }
    if (entry)
        __write_msi_msg(entry, &entry->msg);
}

void default_restore_msi_irqs(struct pci_dev *dev)
{
    struct msi_desc *entry;
    list_for_each_entry(entry, &dev->msi_list, list)
        default_restore_msi_irq(dev, entry->irq);
}

static u32 msi_mask(unsigned int x)
{
    // Above 32 vectors the shift would overflow.
    if (x >= 5)
        return 0xffffffffu;
    return (1u << (1u << x)) - 1;
}

static u32 msi_capable_mask(u16 control)
{
    return msi_mask((control >> 1) & 7);
}

u32 default_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
    if (!desc->msi_attrib.maskbit)
        return 0;
    u32 mask_bits = desc->masked;
    mask_bits &= ~mask;
    mask_bits |= flag;
    pci_write_config_dword(desc->dev, desc->mask_pos, mask_bits);
    return mask_bits;
}

static void msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
    desc->masked = arch_msi_mask_irq(desc, mask, flag);
}

static void __iomem *msix_entry_addr(struct msi_desc *desc)
{
    return (u8 __iomem *)desc->mask_base + desc->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE;
}

u32 default_msix_mask_irq(struct msi_desc *desc, u32 flag)
{
    u32 mask_bits = desc->masked & ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
    if (flag)
        mask_bits |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
    writel(mask_bits, (u8 __iomem *)msix_entry_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL);
    return mask_bits;
}

static void msix_mask_irq(struct msi_desc *desc, u32 flag)
{
    desc->masked = arch_msix_mask_irq(desc, flag);
}

static void msi_set_mask_bit(struct irq_data *data, u32 flag)
{
    struct msi_desc *desc = irq_data_get_msi(data);
    if (desc->msi_attrib.is_msix) {
        msix_mask_irq(desc, flag);
        // The posted write must reach the table before the caller goes on.
        readl(desc->mask_base);
    } else {
        unsigned int offset = data->irq - desc->dev->irq;
        msi_mask_irq(desc, 1u << (offset % 32), flag << (offset % 32));
    }
}

void mask_msi_irq(struct irq_data *data)
{
    msi_set_mask_bit(data, 1);
}

void unmask_msi_irq(struct irq_data *data)
{
    msi_set_mask_bit(data, 0);
}

// ---- Messages ----

void __read_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
    BUG_ON(entry->dev->current_state != PCI_D0);
    if (entry->msi_attrib.is_msix) {
        u8 __iomem *base = (u8 __iomem *)msix_entry_addr(entry);
        msg->address_lo = readl(base + PCI_MSIX_ENTRY_LOWER_ADDR);
        msg->address_hi = readl(base + PCI_MSIX_ENTRY_UPPER_ADDR);
        msg->data = readl(base + PCI_MSIX_ENTRY_DATA);
        return;
    }
    struct pci_dev *dev = entry->dev;
    int pos = dev->msi_cap;
    u16 data;
    pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
    if (entry->msi_attrib.is_64) {
        pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
        pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
    } else {
        msg->address_hi = 0;
        pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
    }
    msg->data = data;
}

void read_msi_msg(unsigned int irq, struct msi_msg *msg)
{
    __read_msi_msg(irq_get_msi_desc(irq), msg);
}

void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
    BUG_ON(!(entry->msg.address_hi | entry->msg.address_lo | entry->msg.data));
    *msg = entry->msg;
}

void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg)
{
    __get_cached_msi_msg(irq_get_msi_desc(irq), msg);
}

void __write_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
    // A function that sleeps gets the message when it is restored.
    if (entry->dev->current_state != PCI_D0) {
        entry->msg = *msg;
        return;
    }
    if (entry->msi_attrib.is_msix) {
        u8 __iomem *base = (u8 __iomem *)msix_entry_addr(entry);
        writel(msg->address_lo, base + PCI_MSIX_ENTRY_LOWER_ADDR);
        writel(msg->address_hi, base + PCI_MSIX_ENTRY_UPPER_ADDR);
        writel(msg->data, base + PCI_MSIX_ENTRY_DATA);
    } else {
        struct pci_dev *dev = entry->dev;
        int pos = dev->msi_cap;
        u16 control;
        pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
        control &= ~PCI_MSI_FLAGS_QSIZE;
        control |= (u16)(entry->msi_attrib.multiple << 4);
        pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
        pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
        if (entry->msi_attrib.is_64) {
            pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
            pci_write_config_word(dev, pos + PCI_MSI_DATA_64, (u16)msg->data);
        } else {
            pci_write_config_word(dev, pos + PCI_MSI_DATA_32, (u16)msg->data);
        }
    }
    entry->msg = *msg;
}

void write_msi_msg(unsigned int irq, struct msi_msg *msg)
{
    __write_msi_msg(irq_get_msi_desc(irq), msg);
}

// ---- Bus controllers ----

int arch_msi_check_device(struct pci_dev *dev, int nvec, int type)
{
    struct msi_controller *chip = dev->bus->msi;
    if (!chip || !chip->check_device)
        return 0;
    return chip->check_device(chip, dev, nvec, type);
}

int arch_setup_msi_irq(struct pci_dev *dev, struct msi_desc *desc)
{
    struct msi_controller *chip = dev->bus->msi;
    if (!chip || !chip->setup_irq)
        return -EINVAL;
    int err = chip->setup_irq(chip, dev, desc);
    if (err < 0)
        return err;
    irq_set_chip_data(desc->irq, chip);
    return 0;
}

// ---- Freeing ----

// The "msi_irqs" files go first: a reader inside one walks the list of
// descriptors, and removing the files waits for it to leave.
static void remove_msi_sysfs(struct pci_dev *dev)
{
    if (!dev->msi_irq_groups)
        return;
    sysfs_remove_groups(&dev->dev.kobj, dev->msi_irq_groups);
    struct attribute **attrs = dev->msi_irq_groups[0]->attrs;
    for (int i = 0; attrs[i]; i++) {
        struct device_attribute *dev_attr = container_of(attrs[i], struct device_attribute, attr);
        kfree(dev_attr->attr.name);
        kfree(dev_attr);
    }
    kfree(attrs);
    kfree(dev->msi_irq_groups[0]);
    kfree(dev->msi_irq_groups);
    dev->msi_irq_groups = nullptr;
}

static void free_msi_irqs(struct pci_dev *dev)
{
    struct msi_desc *entry;
    list_for_each_entry(entry, &dev->msi_list, list) {
        if (!entry->irq)
            continue;
        unsigned int nvec = msi_entry_nvec(entry);
        // Drivers free their handlers before they turn the vectors off.
        for (unsigned int i = 0; i < nvec; i++)
            BUG_ON(irq_has_action(entry->irq + i));
    }

    remove_msi_sysfs(dev);
    arch_teardown_msi_irqs(dev);

    struct msi_desc *tmp;
    list_for_each_entry_safe(entry, tmp, &dev->msi_list, list) {
        if (entry->msi_attrib.is_msix && list_is_last(&entry->list, &dev->msi_list))
            iounmap(entry->mask_base);
        if (entry->kobj.state_in_sysfs) {
            kobject_del(&entry->kobj);
            kobject_put(&entry->kobj);
        }
        list_del(&entry->list);
        kfree(entry);
    }
}

static struct msi_desc *alloc_msi_entry(struct pci_dev *dev)
{
    auto *desc = static_cast<struct msi_desc *>(kzalloc(sizeof(struct msi_desc), GFP_KERNEL));
    if (!desc)
        return nullptr;
    INIT_LIST_HEAD(&desc->list);
    desc->dev = dev;
    return desc;
}

// INTx off while messages are used, unless the function cannot take it.
static void pci_intx_for_msi(struct pci_dev *dev, int enable)
{
    if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
        pci_intx(dev, enable);
}

static void msi_set_enable(struct pci_dev *dev, int enable)
{
    u16 control;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
    control &= ~PCI_MSI_FLAGS_ENABLE;
    if (enable)
        control |= PCI_MSI_FLAGS_ENABLE;
    pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

static void msix_clear_and_set_ctrl(struct pci_dev *dev, u16 clear, u16 set)
{
    u16 ctrl;
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
    ctrl &= ~clear;
    ctrl |= set;
    pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl);
}

// ---- Restore ----

static void __pci_restore_msi_state(struct pci_dev *dev)
{
    if (!dev->msi_enabled)
        return;
    struct msi_desc *entry = irq_get_msi_desc(dev->irq);
    pci_intx_for_msi(dev, 0);
    msi_set_enable(dev, 0);
    arch_restore_msi_irqs(dev);

    u16 control;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
    msi_mask_irq(entry, msi_capable_mask(control), entry->masked);
    control &= ~PCI_MSI_FLAGS_QSIZE;
    control |= (u16)(entry->msi_attrib.multiple << 4) | PCI_MSI_FLAGS_ENABLE;
    pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

static void __pci_restore_msix_state(struct pci_dev *dev)
{
    if (!dev->msix_enabled)
        return;
    BUG_ON(list_empty(&dev->msi_list));

    pci_intx_for_msi(dev, 0);
    msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    arch_restore_msi_irqs(dev);
    struct msi_desc *entry;
    list_for_each_entry(entry, &dev->msi_list, list)
        msix_mask_irq(entry, entry->masked);
    msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
}

void pci_restore_msi_state(struct pci_dev *dev)
{
    __pci_restore_msi_state(dev);
    __pci_restore_msix_state(dev);
}
EXPORT_SYMBOL_GPL(pci_restore_msi_state);

// ---- The "msi_irqs" directory ----

static ssize_t msi_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    unsigned int irq;
    if (int ret = kstrtouint(attr->attr.name, 10, &irq); ret)
        return ret;
    struct msi_desc *entry;
    list_for_each_entry(entry, &pdev->msi_list, list) {
        if (entry->irq == irq)
            return sprintf(buf, "%s\n", entry->msi_attrib.is_msix ? "msix" : "msi");
    }
    return -ENODEV;
}

static int populate_msi_sysfs(struct pci_dev *pdev)
{
    int num_msi = 0;
    struct msi_desc *entry;
    list_for_each_entry(entry, &pdev->msi_list, list)
        num_msi++;
    if (!num_msi)
        return 0;

    auto **msi_attrs = static_cast<struct attribute **>(
        kzalloc(sizeof(struct attribute *) * (size_t)(num_msi + 1), GFP_KERNEL));
    if (!msi_attrs)
        return -ENOMEM;
    struct attribute_group *msi_irq_group = nullptr;
    const struct attribute_group **msi_irq_groups = nullptr;
    int ret = -ENOMEM;
    int count = 0;
    list_for_each_entry(entry, &pdev->msi_list, list) {
        auto *msi_dev_attr = static_cast<struct device_attribute *>(
            kzalloc(sizeof(struct device_attribute), GFP_KERNEL));
        if (!msi_dev_attr)
            goto error_attrs;
        msi_attrs[count] = &msi_dev_attr->attr;
        msi_dev_attr->attr.name = kasprintf(GFP_KERNEL, "%d", entry->irq);
        if (!msi_dev_attr->attr.name)
            goto error_attrs;
        msi_dev_attr->attr.mode = 0444;
        msi_dev_attr->show = msi_mode_show;
        count++;
    }

    msi_irq_group = static_cast<struct attribute_group *>(
        kzalloc(sizeof(struct attribute_group), GFP_KERNEL));
    if (!msi_irq_group)
        goto error_attrs;
    msi_irq_group->name = "msi_irqs";
    msi_irq_group->attrs = msi_attrs;

    msi_irq_groups = static_cast<const struct attribute_group **>(
        kzalloc(sizeof(void *) * 2, GFP_KERNEL));
    if (!msi_irq_groups)
        goto error_irq_group;
    msi_irq_groups[0] = msi_irq_group;

    ret = sysfs_create_groups(&pdev->dev.kobj, msi_irq_groups);
    if (ret)
        goto error_irq_groups;
    pdev->msi_irq_groups = msi_irq_groups;
    return 0;

error_irq_groups:
    kfree(msi_irq_groups);
error_irq_group:
    kfree(msi_irq_group);
error_attrs:
    for (int i = 0; msi_attrs[i]; i++) {
        struct device_attribute *a = container_of(msi_attrs[i], struct device_attribute, attr);
        kfree(a->attr.name);
        kfree(a);
    }
    kfree(msi_attrs);
    return ret;
}

// ---- Enabling ----

static int msi_capability_init(struct pci_dev *dev, int nvec)
{
    msi_set_enable(dev, 0);
    u16 control;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);

    struct msi_desc *entry = alloc_msi_entry(dev);
    if (!entry)
        return -ENOMEM;
    entry->msi_attrib.is_msix = 0;
    entry->msi_attrib.is_64 = !!(control & PCI_MSI_FLAGS_64BIT);
    entry->msi_attrib.entry_nr = 0;
    entry->msi_attrib.maskbit = !!(control & PCI_MSI_FLAGS_MASKBIT);
    entry->msi_attrib.default_irq = dev->irq;
    entry->msi_attrib.pos = dev->msi_cap;
    entry->mask_pos = dev->msi_cap + (entry->msi_attrib.is_64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32);
    if (entry->msi_attrib.maskbit)
        pci_read_config_dword(dev, entry->mask_pos, &entry->masked);
    u32 mask = msi_capable_mask(control);
    msi_mask_irq(entry, mask, mask);

    list_add_tail(&entry->list, &dev->msi_list);

    int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
    if (!ret)
        ret = populate_msi_sysfs(dev);
    if (ret) {
        msi_mask_irq(entry, mask, ~mask);
        free_msi_irqs(dev);
        return ret;
    }

    pci_intx_for_msi(dev, 0);
    msi_set_enable(dev, 1);
    dev->msi_enabled = 1;
    dev->irq = entry->irq;
    return 0;
}

// Common checks: -EINVAL or -ERANGE when the function may not use
// messages, else the bus controller's answer.
static int pci_msi_check_device(struct pci_dev *dev, int nvec, int type)
{
    if (!dev || !pci_msi_enable || dev->no_msi)
        return -EINVAL;
    if (nvec < 1)
        return -ERANGE;
    // A bridge on the way up that cannot forward messages stops them all.
    for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
        if (bus->bus_flags & PCI_BUS_FLAGS_NO_MSI)
            return -EINVAL;
    }
    return arch_msi_check_device(dev, nvec, type);
}

int pci_msi_vec_count(struct pci_dev *dev)
{
    if (!dev->msi_cap)
        return -EINVAL;
    u16 msgctl;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &msgctl);
    return 1 << ((msgctl & PCI_MSI_FLAGS_QMASK) >> 1);
}
EXPORT_SYMBOL(pci_msi_vec_count);

int pci_enable_msi_block(struct pci_dev *dev, int nvec)
{
    if (dev->current_state != PCI_D0)
        return -EINVAL;
    int maxvec = pci_msi_vec_count(dev);
    if (maxvec < 0)
        return maxvec;
    if (nvec > maxvec)
        return maxvec;

    int status = pci_msi_check_device(dev, nvec, PCI_CAP_ID_MSI);
    if (status)
        return status;
    WARN_ON(!!dev->msi_enabled);
    if (dev->msix_enabled) {
        dev_info(&dev->dev, "can't enable MSI (MSI-X already enabled)\n");
        return -EINVAL;
    }
    return msi_capability_init(dev, nvec);
}
EXPORT_SYMBOL(pci_enable_msi_block);

} // extern "C"

// From maxvec down: each positive answer is the count to ask for next.
template <class Enable>
static int enable_range(int minvec, int maxvec, Enable enable)
{
    if (maxvec < minvec)
        return -ERANGE;
    int nvec = maxvec;
    do {
        int rc = enable(nvec);
        if (rc < 0)
            return rc;
        if (rc == 0)
            return nvec;
        nvec = rc;
    } while (nvec >= minvec);
    return -ENOSPC;
}

extern "C" {

int pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec)
{
    return enable_range(minvec, maxvec, [dev](int nvec) { return pci_enable_msi_block(dev, nvec); });
}
EXPORT_SYMBOL(pci_enable_msi_range);

int pci_msix_vec_count(struct pci_dev *dev)
{
    if (!dev->msix_cap)
        return -EINVAL;
    u16 control;
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
    return (control & PCI_MSIX_FLAGS_QSIZE) + 1;
}
EXPORT_SYMBOL(pci_msix_vec_count);

static void __iomem *msix_map_region(struct pci_dev *dev, unsigned int nr_entries)
{
    u32 table_offset;
    pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
    u8 bir = (u8)(table_offset & PCI_MSIX_TABLE_BIR);
    if (bir >= PCI_ROM_RESOURCE)
        return nullptr;
    resource_size_t flags = dev->resource[bir].flags;
    // Only a placed memory BAR holds a table: an I/O BAR's port numbers
    // would be mapped as whatever memory has those addresses.
    if (!(flags & IORESOURCE_MEM) || (flags & IORESOURCE_UNSET))
        return nullptr;
    table_offset &= PCI_MSIX_TABLE_OFFSET;
    // A table said to lie past its BAR is not mapped.
    if ((resource_size_t)table_offset + (resource_size_t)nr_entries * PCI_MSIX_ENTRY_SIZE >
        pci_resource_len(dev, bir))
        return nullptr;
    phys_addr_t phys_addr = pci_resource_start(dev, bir) + table_offset;
    return ioremap_nocache(phys_addr, nr_entries * PCI_MSIX_ENTRY_SIZE);
}

static int msix_setup_entries(struct pci_dev *dev, void __iomem *base,
                              struct msix_entry *entries, int nvec)
{
    for (int i = 0; i < nvec; i++) {
        struct msi_desc *entry = alloc_msi_entry(dev);
        if (!entry) {
            if (list_empty(&dev->msi_list))
                iounmap(base);
            else
                free_msi_irqs(dev);
            return -ENOMEM;
        }
        entry->msi_attrib.is_msix = 1;
        entry->msi_attrib.is_64 = 1;
        entry->msi_attrib.entry_nr = entries[i].entry;
        entry->msi_attrib.default_irq = dev->irq;
        entry->msi_attrib.pos = dev->msix_cap;
        entry->mask_base = base;
        list_add_tail(&entry->list, &dev->msi_list);
    }
    return 0;
}

static void msix_program_entries(struct pci_dev *dev, struct msix_entry *entries)
{
    int i = 0;
    struct msi_desc *entry;
    list_for_each_entry(entry, &dev->msi_list, list) {
        entries[i].vector = entry->irq;
        irq_set_msi_desc(entry->irq, entry);
        entry->masked = readl((u8 __iomem *)msix_entry_addr(entry) + PCI_MSIX_ENTRY_VECTOR_CTRL);
        msix_mask_irq(entry, 1);
        i++;
    }
}

// The table is mapped for the size the entries were checked against: a
// second read of the size may answer less.
static int msix_capability_init(struct pci_dev *dev, struct msix_entry *entries, int nvec,
                                int nr_entries)
{
    u16 control;
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
    control &= ~PCI_MSIX_FLAGS_ENABLE;
    pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, control);

    void __iomem *base = msix_map_region(dev, (unsigned int)nr_entries);
    if (!base)
        return -ENOMEM;
    int ret = msix_setup_entries(dev, base, entries, nvec);
    if (ret)
        return ret;

    ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
    if (ret)
        goto out_avail;

    // Every vector stays masked while the table is written.
    msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
    msix_program_entries(dev, entries);

    ret = populate_msi_sysfs(dev);
    if (ret) {
        // No vector may stay enabled once its records are gone.
        msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
        goto out_free;
    }

    pci_intx_for_msi(dev, 0);
    dev->msix_enabled = 1;
    msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
    return 0;

out_avail:
    if (ret < 0) {
        // Some vectors were had: the caller may ask for that many.
        int avail = 0;
        struct msi_desc *entry;
        list_for_each_entry(entry, &dev->msi_list, list) {
            if (entry->irq)
                avail++;
        }
        if (avail)
            ret = avail;
    }
out_free:
    free_msi_irqs(dev);
    return ret;
}

int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
    if (!entries || !dev->msix_cap || dev->current_state != PCI_D0)
        return -EINVAL;
    int status = pci_msi_check_device(dev, nvec, PCI_CAP_ID_MSIX);
    if (status)
        return status;
    int nr_entries = pci_msix_vec_count(dev);
    if (nr_entries < 0)
        return nr_entries;
    if (nvec > nr_entries)
        return nr_entries;

    for (int i = 0; i < nvec; i++) {
        if (entries[i].entry >= nr_entries)
            return -EINVAL;
        for (int j = i + 1; j < nvec; j++) {
            if (entries[i].entry == entries[j].entry)
                return -EINVAL;
        }
    }
    WARN_ON(!!dev->msix_enabled);
    if (dev->msi_enabled) {
        dev_info(&dev->dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
        return -EINVAL;
    }
    return msix_capability_init(dev, entries, nvec, nr_entries);
}
EXPORT_SYMBOL(pci_enable_msix);

int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec,
                          int maxvec)
{
    return enable_range(minvec, maxvec,
                        [=](int nvec) { return pci_enable_msix(dev, entries, nvec); });
}
EXPORT_SYMBOL(pci_enable_msix_range);

// ---- Turning off ----

void pci_msi_shutdown(struct pci_dev *dev)
{
    if (!pci_msi_enable || !dev || !dev->msi_enabled)
        return;
    BUG_ON(list_empty(&dev->msi_list));
    struct msi_desc *desc = list_first_entry(&dev->msi_list, struct msi_desc, list);

    msi_set_enable(dev, 0);
    pci_intx_for_msi(dev, 1);
    dev->msi_enabled = 0;

    u16 ctrl;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
    u32 mask = msi_capable_mask(ctrl);
    // The shadow stays as it was, for a later enable's first write.
    arch_msi_mask_irq(desc, mask, ~mask);
    dev->irq = desc->msi_attrib.default_irq;
}

// Turns one kind of message off and frees its vectors, when it is on.
static void pci_disable_msi_kind(struct pci_dev *dev, bool msix)
{
    if (!pci_msi_enable || !dev || !(msix ? dev->msix_enabled : dev->msi_enabled))
        return;
    if (msix)
        pci_msix_shutdown(dev);
    else
        pci_msi_shutdown(dev);
    free_msi_irqs(dev);
}

void pci_disable_msi(struct pci_dev *dev)
{
    pci_disable_msi_kind(dev, false);
}
EXPORT_SYMBOL(pci_disable_msi);

void pci_msix_shutdown(struct pci_dev *dev)
{
    if (!pci_msi_enable || !dev || !dev->msix_enabled)
        return;
    struct msi_desc *entry;
    list_for_each_entry(entry, &dev->msi_list, list)
        arch_msix_mask_irq(entry, 1);
    msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
    pci_intx_for_msi(dev, 1);
    dev->msix_enabled = 0;
}

void pci_disable_msix(struct pci_dev *dev)
{
    pci_disable_msi_kind(dev, true);
}
EXPORT_SYMBOL(pci_disable_msix);

void msi_remove_pci_irq_vectors(struct pci_dev *dev)
{
    if (!pci_msi_enable || !dev)
        return;
    if (dev->msi_enabled || dev->msix_enabled)
        free_msi_irqs(dev);
}

void pci_no_msi(void)
{
    pci_msi_enable = 0;
}

int pci_msi_enabled(void)
{
    return pci_msi_enable;
}
EXPORT_SYMBOL(pci_msi_enabled);

void pci_msi_off(struct pci_dev *dev)
{
    u16 control;
    int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
    if (pos) {
        pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
        control &= ~PCI_MSI_FLAGS_ENABLE;
        pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
    }
    pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (pos) {
        pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
        control &= ~PCI_MSIX_FLAGS_ENABLE;
        pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
    }
}
EXPORT_SYMBOL_GPL(pci_msi_off);

void pci_msi_init_pci_dev(struct pci_dev *dev)
{
    INIT_LIST_HEAD(&dev->msi_list);
    // A function the firmware left sending messages would raise vectors
    // nobody owns.
    dev->msi_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSI);
    if (dev->msi_cap)
        msi_set_enable(dev, 0);
    dev->msix_cap = (u8)pci_find_capability(dev, PCI_CAP_ID_MSIX);
    if (dev->msix_cap)
        msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
}

} // extern "C"

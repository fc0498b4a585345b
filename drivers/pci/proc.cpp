// /proc/bus/pci: the table of all functions in "devices" and one file per
// function that reads and writes its configuration space and maps its BARs.
#include <tovra/pci.h>
#include <tovra/capability.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/pci.h>
#include "pci.h"

extern "C" {

struct proc_dir_entry *proc_bus_pci_dir;
int proc_initialized;

struct pci_filp_private {
    enum pci_mmap_state mmap_state;
    int write_combine;
};

static struct pci_dev *file_pci(struct file *file)
{
    return (struct pci_dev *)PDE_DATA(file_inode(file));
}

static loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
    return fixed_size_llseek(file, off, whence, file_pci(file)->cfg_size);
}

} // extern "C"

// Moves [pos, pos + count) through a small bounce buffer; the chunks end on
// 64-byte boundaries so that each access has the width a single transfer
// would give it.
template <typename Step>
static ssize_t proc_bus_pci_chunks(unsigned int pos, size_t count, Step step)
{
    u8 kbuf[64];
    size_t done = 0;
    while (done < count) {
        unsigned int at = pos + (unsigned int)done;
        size_t n = min(count - done, (size_t)(sizeof(kbuf) - (at & (sizeof(kbuf) - 1))));
        int err = step(kbuf, at, done, n);
        // What moved before a fault counts: those registers were accessed.
        if (err)
            return done ? (ssize_t)done : err;
        done += n;
    }
    return (ssize_t)done;
}

extern "C" {

static ssize_t proc_bus_pci_read(struct file *file, user_ptr<char> buf, size_t nbytes,
                                 loff_t *ppos)
{
    struct pci_dev *dev = file_pci(file);
    unsigned int limit = pci_user_cfg_limit(dev, capable(CAP_SYS_ADMIN));
    loff_t pos = *ppos;
    if (pos < 0 || pos >= limit)
        return 0;
    if (nbytes > limit - pos)
        nbytes = limit - (size_t)pos;
    if (!access_ok(VERIFY_WRITE, buf, nbytes))
        return -EINVAL;
    ssize_t ret = proc_bus_pci_chunks((unsigned int)pos, nbytes,
                                      [&](u8 *kbuf, unsigned int at, size_t done, size_t n) {
        pci_user_cfg_xfer(dev, kbuf, at, n, limit, false);
        return copy_to_user(buf + (long)done, kbuf, n) ? -EFAULT : 0;
    });
    if (ret > 0)
        *ppos = pos + ret;
    return ret;
}

static ssize_t proc_bus_pci_write(struct file *file, user_ptr<const char> buf, size_t nbytes,
                                  loff_t *ppos)
{
    struct inode *ino = file_inode(file);
    struct pci_dev *dev = file_pci(file);
    unsigned int limit = (unsigned int)dev->cfg_size;
    loff_t pos = *ppos;
    if (pos < 0 || pos >= limit)
        return 0;
    if (nbytes > limit - pos)
        nbytes = limit - (size_t)pos;
    if (!access_ok(VERIFY_READ, buf, nbytes))
        return -EINVAL;
    ssize_t ret = proc_bus_pci_chunks((unsigned int)pos, nbytes,
                                      [&](u8 *kbuf, unsigned int at, size_t done, size_t n) {
        if (copy_from_user(kbuf, buf + (long)done, n))
            return -EFAULT;
        pci_user_cfg_xfer(dev, kbuf, at, n, limit, true);
        return 0;
    });
    if (ret > 0)
        *ppos = pos + ret;
    i_size_write(ino, dev->cfg_size);
    return ret;
}

static long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pci_dev *dev = file_pci(file);
    auto *fpriv = (struct pci_filp_private *)file->private_data;
    switch (cmd) {
    case PCIIOC_CONTROLLER:
        return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_IO:
        WRITE_ONCE(fpriv->mmap_state, pci_mmap_io);
        return 0;
    case PCIIOC_MMAP_IS_MEM:
        WRITE_ONCE(fpriv->mmap_state, pci_mmap_mem);
        return 0;
    case PCIIOC_WRITE_COMBINE:
        WRITE_ONCE(fpriv->write_combine, arg != 0);
        return 0;
    }
    return -EINVAL;
}

void (*proc_bus_pci_mmap_checked_hook)(struct file *file);

static int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct pci_dev *dev = file_pci(file);
    auto *fpriv = (struct pci_filp_private *)file->private_data;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int i;
    for (i = 0; i < PCI_ROM_RESOURCE; i++)
        if (pci_mmap_fits(dev, i, vma, PCI_MMAP_PROCFS))
            break;
    if (i >= PCI_ROM_RESOURCE)
        return -ENODEV;
    // Read once: another thread's ioctl on the same file may change the
    // state, and the state tested must be the one the mapping uses.
    enum pci_mmap_state state = READ_ONCE(fpriv->mmap_state);
    int write_combine = READ_ONCE(fpriv->write_combine);
    // Memory mappings only of memory BARs: an I/O BAR's numbers would name RAM.
    if (state == pci_mmap_mem && !(pci_resource_flags(dev, i) & IORESOURCE_MEM))
        return -EINVAL;
    if (auto hook = READ_ONCE(proc_bus_pci_mmap_checked_hook))
        hook(file);
    int ret = pci_mmap_page_range(dev, vma, state, write_combine);
    return ret < 0 ? ret : 0;
}

static int proc_bus_pci_open(struct inode *, struct file *file)
{
    auto *fpriv = (struct pci_filp_private *)kmalloc(sizeof(struct pci_filp_private),
                                                     GFP_KERNEL);
    if (!fpriv)
        return -ENOMEM;
    fpriv->mmap_state = pci_mmap_io;
    fpriv->write_combine = 0;
    file->private_data = fpriv;
    return 0;
}

static int proc_bus_pci_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
    return 0;
}

extern const struct file_operations proc_bus_pci_operations = {
    .owner = nullptr,
    .llseek = proc_bus_pci_lseek,
    .read = proc_bus_pci_read,
    .write = proc_bus_pci_write,
    .unlocked_ioctl = proc_bus_pci_ioctl,
    .compat_ioctl = proc_bus_pci_ioctl,
    .mmap = proc_bus_pci_mmap,
    .open = proc_bus_pci_open,
    .release = proc_bus_pci_release,
};

// ---- "devices" ----

static void *pci_seq_start(struct seq_file *, loff_t *pos)
{
    struct pci_dev *dev = nullptr;
    loff_t n = *pos;
    for_each_pci_dev(dev) {
        if (!n--)
            break;
    }
    return dev;
}

static void *pci_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    (*pos)++;
    return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (struct pci_dev *)v);
}

static void pci_seq_stop(struct seq_file *, void *v)
{
    pci_dev_put((struct pci_dev *)v);
}

// The BAR type bits that a bus address carries in its low nibble.
constexpr unsigned long PCI_REGION_FLAG_MASK = 0x0f;

static int show_device(struct seq_file *m, void *v)
{
    const struct pci_dev *dev = (const struct pci_dev *)v;
    seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor,
               dev->device, dev->irq);
    for (int i = 0; i < 7; i++) {
        const struct resource *r = &dev->resource[i];
        seq_printf(m, "\t%16llx", (unsigned long long)(r->start |
                                                         (r->flags & PCI_REGION_FLAG_MASK)));
    }
    for (int i = 0; i < 7; i++) {
        const struct resource *r = &dev->resource[i];
        seq_printf(m, "\t%16llx",
                   (unsigned long long)(r->start < r->end ? r->end - r->start + 1 : 0));
    }
    seq_putc(m, '\t');
    if (dev->driver)
        seq_printf(m, "%s", dev->driver->name);
    seq_putc(m, '\n');
    return 0;
}

extern const struct seq_operations proc_bus_pci_devices_op = {
    .start = pci_seq_start,
    .stop = pci_seq_stop,
    .next = pci_seq_next,
    .show = show_device,
};

static int proc_bus_pci_dev_open(struct inode *, struct file *file)
{
    return seq_open(file, &proc_bus_pci_devices_op);
}

extern const struct file_operations proc_bus_pci_dev_operations = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_bus_pci_dev_open,
    .release = seq_release,
};

// ---- entries of functions and buses ----

int pci_proc_attach_device(struct pci_dev *dev)
{
    struct pci_bus *bus = dev->bus;
    char name[16];
    if (!proc_initialized)
        return -EACCES;
    if (!bus->procdir) {
        int domain = pci_domain_nr(bus);
        if (domain)
            snprintf(name, sizeof(name), "%04x:%02x", domain, bus->number);
        else
            snprintf(name, sizeof(name), "%02x", bus->number);
        bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }
    snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    struct proc_dir_entry *e = proc_create_data(name, S_IFREG | 0644, bus->procdir,
                                                &proc_bus_pci_operations, dev);
    if (!e)
        return -ENOMEM;
    proc_set_size(e, dev->cfg_size);
    dev->procent = e;
    return 0;
}

int pci_proc_detach_device(struct pci_dev *dev)
{
    if (dev->procent) {
        proc_remove(dev->procent);
        dev->procent = nullptr;
    }
    return 0;
}

int pci_proc_detach_bus(struct pci_bus *bus)
{
    if (bus->procdir) {
        proc_remove(bus->procdir);
        bus->procdir = nullptr;
    }
    return 0;
}

static int __init pci_proc_init(void)
{
    proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
    if (!proc_bus_pci_dir)
        return -ENOMEM;
    proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
    proc_initialized = 1;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev)
        pci_proc_attach_device(dev);
    return 0;
}
device_initcall(pci_proc_init);

} // extern "C"

// What user space sees of a PCI function under /sys/bus/pci/devices: its
// identification, resources and configuration space, BAR and ROM files,
// and the files that enable, remove and rescan functions and buses.
#include <tovra/pci.h>
#include <tovra/capability.h>
#include <tovra/cpumask.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/mm.h>
#include <tovra/pm_runtime.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/user_namespace.h>
#include <tovra/vgaarb.h>
#include <x86/io.h>
#include "pci.h"

extern "C" {

// Stays 0 until pci_sysfs_init runs. Before that pci_create_sysfs_dev_files refuses with -EACCES
// and pci_remove_sysfs_dev_files does nothing. Functions found early get their files from the walk
// in pci_sysfs_init, and later ones get them as soon as the create call is made for them.
int sysfs_initialized;

// ---- configuration space, shared with /proc/bus/pci ----

unsigned int pci_user_cfg_limit(struct pci_dev *dev, bool privileged)
{
    // The result is an exclusive end offset, so a privileged caller with a cfg_size of 256 may
    // touch bytes 0 to 255, while others stop at 64, or at 128 for a CardBus bridge, whose header
    // is longer.
    if (privileged)
        return (unsigned int)dev->cfg_size;
    // Without privilege only the header: registers past it may have side effects.
    return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

// Moves count bytes between buf and configuration space as naturally aligned accesses: a byte and
// a word to reach a dword boundary, then dwords, then a word and a byte for the tail. With pos 1
// and count 7 that is a byte at 1, a word at 2 and a dword at 4. The caller picks the limit, and
// the return value is the count after clipping.
ssize_t pci_user_cfg_xfer(struct pci_dev *dev, u8 *buf, unsigned int pos, size_t count,
                          unsigned int limit, bool write)
{
    if (pos >= limit)
        return 0;
    // Comparing with limit - pos rather than adding pos and count avoids overflow; the test above
    // guarantees that the subtraction does not go below zero. With limit 64, pos 60 and count 16,
    // four bytes are moved.
    if (count > limit - pos)
        count = limit - pos;
    // size is used up by the steps below, while count keeps the clipped length for the return
    // value.
    size_t size = count;
    // Does one access of 1, 2 or 4 bytes and advances buf, pos and size together. The steps below
    // rely on this, since each tests the pos and size the one before it left.
    auto one = [&](int width) {
        if (width == 1) {
            u8 v = buf[0];
            if (write)
                pci_user_write_config_byte(dev, (int)pos, v);
            else
                pci_user_read_config_byte(dev, (int)pos, &buf[0]);
        } else if (width == 2) {
            u16 v = (u16)(buf[0] | buf[1] << 8);
            if (write) {
                pci_user_write_config_word(dev, (int)pos, v);
            } else {
                pci_user_read_config_word(dev, (int)pos, &v);
                buf[0] = (u8)v;
                buf[1] = (u8)(v >> 8);
            }
        } else {
            // buf holds configuration space in little-endian order whatever its alignment, so
            // values are put together and taken apart byte by byte. The bytes 78 56 34 12 in hex
            // become the dword 0x12345678.
            u32 v = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
            if (write) {
                pci_user_write_config_dword(dev, (int)pos, v);
            } else {
                pci_user_read_config_dword(dev, (int)pos, &v);
                for (int i = 0; i < 4; i++)
                    buf[i] = (u8)(v >> (8 * i));
            }
        }
        buf += width;
        pos += (unsigned int)width;
        size -= (size_t)width;
    };
    // The function may be runtime suspended, so it is held awake across the whole transfer; the
    // put below must be reached on every path after this point.
    pci_config_pm_runtime_get(dev);
    if ((pos & 1) && size)
        one(1);
    // An odd pos has been made even by now. The word is taken only when more than two bytes
    // remain: with exactly two left no dword can follow, and the tail step below moves them as an
    // aligned word.
    if ((pos & 3) && size > 2)
        one(2);
    // Whenever more than three bytes remain here, pos is a multiple of 4, so each dword access is
    // aligned.
    while (size > 3)
        one(4);
    if (size >= 2)
        one(2);
    if (size)
        one(1);
    pci_config_pm_runtime_put(dev);
    return (ssize_t)count;
}

static struct pci_dev *kobj_pci(struct kobject *kobj)
{
    return to_pci_dev(kobj_to_dev(kobj));
}

// Unlike a write, a read is cut to what pci_user_cfg_limit grants, so an unprivileged reader of a
// 256-byte space sees end of file after the header instead of an error.
static ssize_t pci_read_config(struct file *file, struct kobject *kobj, struct bin_attribute *,
                               char *buf, loff_t off, size_t count)
{
    struct pci_dev *dev = kobj_pci(kobj);
    // The opener's rights count, not the reader's: a passed descriptor gains nothing.
    unsigned int limit = pci_user_cfg_limit(dev, file_ns_capable(file, &init_user_ns,
                                                                 CAP_SYS_ADMIN));
    // The range is tested on the 64-bit offset before the cast below; cut to 32 bits first, an
    // offset of 0x100000000 would turn into register 0.
    if (off < 0 || off >= limit)
        return 0;
    return pci_user_cfg_xfer(dev, (u8 *)buf, (unsigned int)off, count, limit, false);
}

// The limit is the function's real cfg_size, not the size of the attribute, and a write starting
// at or past it returns 0.
static ssize_t pci_write_config(struct file *, struct kobject *kobj, struct bin_attribute *,
                                char *buf, loff_t off, size_t count)
{
    struct pci_dev *dev = kobj_pci(kobj);
    unsigned int limit = (unsigned int)dev->cfg_size;
    if (off < 0 || off >= limit)
        return 0;
    return pci_user_cfg_xfer(dev, (u8 *)buf, (unsigned int)off, count, limit, true);
}

struct bin_attribute pci_config_attr = {
    .attr = { .name = "config", .mode = 0644 },
    .size = PCI_CFG_SPACE_SIZE,
    .private_ = nullptr,
    .read = pci_read_config,
    .write = pci_write_config,
    .mmap = nullptr,
};

// Differs from pci_config_attr only in its size. Both are shared by all functions and hold no
// per-device state; the handlers find the device through the kobject.
struct bin_attribute pcie_config_attr = {
    .attr = { .name = "config", .mode = 0644 },
    .size = PCI_CFG_SPACE_EXP_SIZE,
    .private_ = nullptr,
    .read = pci_read_config,
    .write = pci_write_config,
    .mmap = nullptr,
};

// Creation and removal both come here to pick the attribute, so cfg_size must not change between
// the two, or removal would be handed the other one.
static struct bin_attribute *pci_config_file(struct pci_dev *dev)
{
    return dev->cfg_size > PCI_CFG_SPACE_SIZE ? &pcie_config_attr : &pci_config_attr;
}

// ---- BAR files ----

int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma,
                  enum pci_mmap_api api)
{
    // An unset BAR's numbers say nothing of where the function decodes:
    // they would name RAM or the system's own ports.
    if (pci_resource_len(pdev, resno) == 0 ||
        (pci_resource_flags(pdev, resno) & IORESOURCE_UNSET))
        return 0;
    // A page offset is an unsigned long: a BAR whose pages lie beyond what
    // it can name would have its start cut to a page of other memory, RAM
    // included.
    if ((pci_resource_end(pdev, resno) >> PAGE_SHIFT) > ULONG_MAX)
        return 0;
    // nr and size count pages, and a BAR shorter than a page still counts as one. With 4 KiB pages
    // a 0x2000-byte BAR has size 2: at page offset 1 a one-page mapping fits, and a two-page one
    // fails because 2 is greater than 2 - 1.
    unsigned long nr = vma_pages(vma);
    unsigned long start = vma->vm_pgoff;
    unsigned long size = (unsigned long)(((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1);
    // A procfs mapping gives the BAR's own page address as its offset, while a sysfs mapping
    // counts from the start of the BAR's file, hence 0.
    unsigned long pci_start = api == PCI_MMAP_PROCFS
                                  ? (unsigned long)(pci_resource_start(pdev, resno) >> PAGE_SHIFT)
                                  : 0;
    // Each sum is checked on its own so that a huge offset cannot wrap into range.
    return start >= pci_start && start - pci_start < size && nr <= size - (start - pci_start);
}

// Finds the BAR number by comparing attribute pointers, for the plain and the write-combining file
// alike. It works only while the attribute is in its slot, which is why pci_create_attr fills the
// slot before it makes the file.
static int pci_res_index(struct pci_dev *pdev, struct bin_attribute *attr)
{
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
        if (pdev->res_attr[i] == attr || pdev->res_attr_wc[i] == attr)
            return i;
    return -1;
}

// Shared by both kinds of BAR file. It checks the request against the BAR, turns the file offset
// into a physical page and leaves the mapping itself to pci_mmap_page_range.
static int pci_mmap_resource(struct kobject *kobj, struct bin_attribute *attr,
                             struct vm_area_struct *vma, int write_combine)
{
    struct pci_dev *pdev = kobj_pci(kobj);
    int i = pci_res_index(pdev, attr);
    if (i < 0)
        return -ENODEV;
    struct resource *res = &pdev->resource[i];
    if (!pci_mmap_fits(pdev, i, vma, PCI_MMAP_SYSFS)) {
        pr_warn("process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d "
                "(start 0x%16llx, size 0x%16llx)\n",
                current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), i,
                (unsigned long long)res->start,
                (unsigned long long)pci_resource_len(pdev, i));
        return -EINVAL;
    }
    // From here vm_pgoff is an absolute page number. This must come after pci_mmap_fits, which in
    // sysfs mode expects an offset relative to the BAR.
    vma->vm_pgoff += (unsigned long)(res->start >> PAGE_SHIFT);
    enum pci_mmap_state state = (res->flags & IORESOURCE_MEM) ? pci_mmap_mem : pci_mmap_io;
    // Memory marked exclusive in the resource tree is refused, so that user space does not map
    // registers under the holder of that claim.
    if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive(res->start))
        return -EINVAL;
    return pci_mmap_page_range(pdev, vma, state, write_combine);
}

static int pci_mmap_resource_uc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
                                struct vm_area_struct *vma)
{
    return pci_mmap_resource(kobj, attr, vma, 0);
}

static int pci_mmap_resource_wc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
                                struct vm_area_struct *vma)
{
    return pci_mmap_resource(kobj, attr, vma, 1);
}

// Turns one read or write of the file into a single port access of the same width. The count has
// to be 1, 2 or 4, and anything else gives -EINVAL, because splitting or merging accesses could
// change what the device does.
static ssize_t pci_resource_io(struct kobject *kobj, struct bin_attribute *attr, char *buf,
                               loff_t off, size_t count, bool write)
{
    struct pci_dev *pdev = kobj_pci(kobj);
    int i = pci_res_index(pdev, attr);
    if (i < 0)
        return -ENODEV;
    struct resource *res = &pdev->resource[i];
    // The read and write handlers are set for I/O BARs when the file is made; the flags are looked
    // at again here because the resource can change afterwards.
    if (!(res->flags & IORESOURCE_IO) || (res->flags & IORESOURCE_UNSET))
        return -EINVAL;
    // A 32-bit I/O BAR may sit above the ports there are: cut to a port
    // number it would name another device's registers.
    if (res->end > ioport_resource.end)
        return -EINVAL;
    u64 last = res->end;
    // res->end is the last valid port, not one past it. For ports 0xc000 to 0xc01f the offset 0x1f
    // is still valid and 0x20 reads as end of file.
    if (off < 0 || (u64)off > last - res->start)
        return 0;
    unsigned long port = (unsigned long)(res->start + (u64)off);
    // The whole access must lie inside the BAR. With ports up to 0xc01f, two bytes at offset 0x1e
    // end at 0xc01f and pass, while four bytes would end at 0xc021 and are refused rather than
    // shortened.
    if (count == 0 || port + count - 1 > last)
        return -EINVAL;
    switch (count) {
    case 1:
        if (write)
            outb((u8)buf[0], port);
        else
            buf[0] = (char)inb(port);
        return 1;
    case 2: {
        u16 v;
        if (write) {
            // The value is in the CPU's byte order. memcpy is used because buf is a plain char
            // buffer, which a u16 pointer may not alias and which need not be aligned for one.
            memcpy(&v, buf, 2);
            outw(v, port);
        } else {
            v = inw(port);
            memcpy(buf, &v, 2);
        }
        return 2;
    }
    case 4: {
        u32 v;
        if (write) {
            memcpy(&v, buf, 4);
            outl(v, port);
        } else {
            v = inl(port);
            memcpy(buf, &v, 4);
        }
        return 4;
    }
    }
    return -EINVAL;
}

static ssize_t pci_read_resource_io(struct file *, struct kobject *kobj,
                                    struct bin_attribute *attr, char *buf, loff_t off,
                                    size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, false);
}

static ssize_t pci_write_resource_io(struct file *, struct kobject *kobj,
                                     struct bin_attribute *attr, char *buf, loff_t off,
                                     size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, true);
}

// Safe to call on a partly built set, as pci_create_resource_files does when it fails: empty slots
// are skipped. The file is removed before its attribute is freed, since sysfs uses the attribute
// while the file exists.
static void pci_remove_resource_files(struct pci_dev *pdev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        struct bin_attribute **slots[] = { &pdev->res_attr[i], &pdev->res_attr_wc[i] };
        for (struct bin_attribute **slot : slots) {
            if (*slot) {
                sysfs_remove_bin_file(&pdev->dev.kobj, *slot);
                kfree(*slot);
                *slot = nullptr;
            }
        }
    }
}

// Makes one BAR file and records its attribute in res_attr or res_attr_wc, from where
// pci_remove_resource_files later frees it. On failure the slot is empty again and nothing is left
// allocated.
static int pci_create_attr(struct pci_dev *pdev, int num, bool write_combine)
{
    // The name lives right after the attribute.
    constexpr size_t name_room = 16;
    // One allocation holds both parts, so a single kfree releases the name too. The longest name
    // for a one-digit BAR, such as resource5_wc, takes 13 bytes with its terminator and fits in
    // the 16. Zeroing leaves read and write null for memory BARs.
    auto *attr = (struct bin_attribute *)kzalloc(sizeof(struct bin_attribute) + name_room,
                                                 GFP_ATOMIC);
    if (!attr)
        return -ENOMEM;
    char *name = (char *)(attr + 1);
    snprintf(name, name_room, write_combine ? "resource%d_wc" : "resource%d", num);
    attr->attr.name = name;
    attr->attr.mode = 0600;
    attr->size = (size_t)pci_resource_len(pdev, num);
    attr->private_ = &pdev->resource[num];
    attr->mmap = write_combine ? pci_mmap_resource_wc : pci_mmap_resource_uc;
    if (pci_resource_flags(pdev, num) & IORESOURCE_IO) {
        attr->read = pci_read_resource_io;
        attr->write = pci_write_resource_io;
    }
    (write_combine ? pdev->res_attr_wc : pdev->res_attr)[num] = attr;
    // The slot is already filled here because the file can be opened as soon as it exists, and its
    // handlers look the attribute up in the slots. On failure the slot has to be cleared before
    // the kfree, or the removal code would free the attribute a second time.
    int ret = sysfs_create_bin_file(&pdev->dev.kobj, attr);
    if (ret) {
        (write_combine ? pdev->res_attr_wc : pdev->res_attr)[num] = nullptr;
        kfree(attr);
    }
    return ret;
}

// BARs of length zero get no file. A prefetchable BAR gets a second, write-combining file beside
// the plain one. A failure at any BAR takes back the files of the earlier ones, so the caller sees
// all or nothing.
static int pci_create_resource_files(struct pci_dev *pdev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        if (!pci_resource_len(pdev, i))
            continue;
        int ret = pci_create_attr(pdev, i, false);
        if (!ret && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH))
            ret = pci_create_attr(pdev, i, true);
        if (ret) {
            pci_remove_resource_files(pdev);
            return ret;
        }
    }
    return 0;
}

// ---- the expansion ROM ----

static ssize_t pci_write_rom(struct file *, struct kobject *kobj, struct bin_attribute *,
                             char *buf, loff_t off, size_t count)
{
    struct pci_dev *pdev = kobj_pci(kobj);
    // The ROM contents are not touched by a write; it only switches reading on or off. A two-byte
    // write at offset 0 that begins with '0', such as a zero and a newline, switches it off, and
    // other writes switch it on.
    pdev->rom_attr_enabled = !(off == 0 && count == 2 && buf[0] == '0');
    return (ssize_t)count;
}

// Maps the ROM for the length of one read and unmaps it again, on the failure paths as well. Until
// a write to the same file has switched reading on, the result is -EINVAL.
static ssize_t pci_read_rom(struct file *, struct kobject *kobj, struct bin_attribute *,
                            char *buf, loff_t off, size_t count)
{
    struct pci_dev *pdev = kobj_pci(kobj);
    if (!pdev->rom_attr_enabled)
        return -EINVAL;
    size_t size;
    // The size set here is the one the copy must respect; it can differ from the file size, which
    // comes from the resource length.
    void __iomem *rom = pci_map_rom(pdev, &size);
    if (!rom || !size) {
        if (rom)
            pci_unmap_rom(pdev, rom);
        return -EIO;
    }
    if (off < 0 || (u64)off >= size) {
        count = 0;
    } else {
        // For a size of 0xa000, an offset of 0x9f00 and a count of 0x1000, the read is cut to the
        // remaining 0x100 bytes.
        if ((u64)off + count > size)
            count = size - (size_t)off;
        memcpy_fromio(buf, (const u8 __iomem *)rom + off, count);
    }
    pci_unmap_rom(pdev, rom);
    return (ssize_t)count;
}

// A zero result means the function gets no "rom" file. A shadowed ROM may have no BAR length of
// its own, and its file is then given 0x20000 bytes, which is 128 KiB.
static size_t pci_rom_file_size(struct pci_dev *pdev)
{
    size_t size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
    if (!size && (pci_resource_flags(pdev, PCI_ROM_RESOURCE) & IORESOURCE_ROM_SHADOW))
        size = 0x20000;
    return size;
}

// ---- VPD ----

static size_t pci_vpd_clip(struct bin_attribute *attr, loff_t off, size_t count)
{
    if (off < 0 || (u64)off >= attr->size)
        return 0;
    // With 256 bytes of VPD, an offset of 250 and a count of 16, six bytes remain. The test above
    // keeps the subtraction from wrapping.
    return min(count, attr->size - (size_t)off);
}

static ssize_t read_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *attr,
                             char *buf, loff_t off, size_t count)
{
    count = pci_vpd_clip(attr, off, count);
    // A request that starts outside the VPD ends here with 0, and the device is not accessed for
    // it.
    return count ? pci_read_vpd(kobj_pci(kobj), off, count, buf) : 0;
}

static ssize_t write_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *attr,
                              char *buf, loff_t off, size_t count)
{
    count = pci_vpd_clip(attr, off, count);
    return count ? pci_write_vpd(kobj_pci(kobj), off, count, buf) : 0;
}

// Having no VPD counts as success. The attribute is stored in dev->vpd only once the file exists,
// so pci_remove_vpd_file can take a set pointer as proof that there is a file to remove.
static int pci_create_vpd_file(struct pci_dev *dev)
{
    if (!dev->vpd)
        return 0;
    auto *attr = (struct bin_attribute *)kzalloc(sizeof(struct bin_attribute), GFP_ATOMIC);
    if (!attr)
        return -ENOMEM;
    attr->attr.name = "vpd";
    attr->attr.mode = 0600;
    attr->size = dev->vpd->len;
    attr->read = read_vpd_attr;
    attr->write = write_vpd_attr;
    if (int ret = sysfs_create_bin_file(&dev->dev.kobj, attr)) {
        kfree(attr);
        return ret;
    }
    dev->vpd->attr = attr;
    return 0;
}

static void pci_remove_vpd_file(struct pci_dev *dev)
{
    if (dev->vpd && dev->vpd->attr) {
        sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->attr);
        kfree(dev->vpd->attr);
        dev->vpd->attr = nullptr;
    }
}

// ---- reset ----

static ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf,
                           size_t count)
{
    unsigned long val;
    if (int err = kstrtoul(buf, 0, &val); err < 0)
        return err;
    // The base of 0 given to kstrtoul accepts decimal, octal and hexadecimal, so "1" and "0x1"
    // both reset the function; other numbers are refused.
    if (val != 1)
        return -EINVAL;
    if (int err = pci_reset_function(to_pci_dev(dev)); err < 0)
        return err;
    return (ssize_t)count;
}
static DEVICE_ATTR_WO(reset);

// Only functions that some method can reset get the file.
static int pci_create_reset_file(struct pci_dev *dev)
{
    if (pci_probe_reset_function(dev))
        return 0;
    if (int ret = device_create_file(&dev->dev, &dev_attr_reset))
        return ret;
    // Remembers that the file was made, so that pci_remove_reset_file does nothing for a function
    // that never got one and can be called twice.
    dev->reset_fn = 1;
    return 0;
}

static void pci_remove_reset_file(struct pci_dev *dev)
{
    if (dev->reset_fn) {
        device_remove_file(&dev->dev, &dev_attr_reset);
        dev->reset_fn = 0;
    }
}

// ---- creating and removing a function's files ----

// This platform adds no files of its own.
int pcibios_add_platform_entries(struct pci_dev *)
{
    return 0;
}

// Builds the files in a fixed order. On failure the labels at the end undo the finished steps in
// reverse, each falling through to the next, so a new step needs its undo at the matching place
// there. The reset file needs no label because it is the last step that can fail.
int pci_create_sysfs_dev_files(struct pci_dev *pdev)
{
    if (!sysfs_initialized)
        return -EACCES;
    int ret = sysfs_create_bin_file(&pdev->dev.kobj, pci_config_file(pdev));
    if (ret)
        return ret;
    ret = pci_create_resource_files(pdev);
    if (ret)
        goto err_config;
    // The size and the attribute live inside this block on purpose: C++ does not let a goto jump
    // forward over an initialised variable that is still in scope at the label.
    if (size_t rom_size = pci_rom_file_size(pdev)) {
        auto *attr = (struct bin_attribute *)kzalloc(sizeof(struct bin_attribute), GFP_KERNEL);
        if (!attr) {
            ret = -ENOMEM;
            goto err_resources;
        }
        attr->attr.name = "rom";
        attr->attr.mode = 0600;
        attr->size = rom_size;
        attr->read = pci_read_rom;
        attr->write = pci_write_rom;
        ret = sysfs_create_bin_file(&pdev->dev.kobj, attr);
        if (ret) {
            kfree(attr);
            goto err_resources;
        }
        // Set only after the file exists, so a non-null rom_attr means there is a file to remove
        // and memory to free, both on the error path and at removal.
        pdev->rom_attr = attr;
    }
    ret = pcibios_add_platform_entries(pdev);
    if (ret)
        goto err_rom;
    ret = pci_create_vpd_file(pdev);
    if (ret)
        goto err_rom;
    ret = pci_create_reset_file(pdev);
    if (ret)
        goto err_vpd;
    // A function without its label files still works.
    pci_create_firmware_label_files(pdev);
    return 0;

err_vpd:
    pci_remove_vpd_file(pdev);
err_rom:
    // A failure after the ROM step comes through here whether or not the function has a ROM, hence
    // the test.
    if (pdev->rom_attr) {
        sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
        kfree(pdev->rom_attr);
        pdev->rom_attr = nullptr;
    }
err_resources:
    pci_remove_resource_files(pdev);
err_config:
    sysfs_remove_bin_file(&pdev->dev.kobj, pci_config_file(pdev));
    return ret;
}

// Each helper checks for itself whether its file exists, so functions without VPD, reset or ROM
// need no special care here. Pointers are cleared as they are freed, which keeps a later call from
// freeing them again.
void pci_remove_sysfs_dev_files(struct pci_dev *pdev)
{
    if (!sysfs_initialized)
        return;
    pci_remove_vpd_file(pdev);
    pci_remove_reset_file(pdev);
    sysfs_remove_bin_file(&pdev->dev.kobj, pci_config_file(pdev));
    pci_remove_resource_files(pdev);
    if (pdev->rom_attr) {
        sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
        kfree(pdev->rom_attr);
        pdev->rom_attr = nullptr;
    }
    pci_remove_firmware_label_files(pdev);
}

static int __init pci_sysfs_init(void)
{
    // This must come before the walk, or each create call below would fail with -EACCES.
    sysfs_initialized = 1;
    struct pci_dev *pdev = nullptr;
    for_each_pci_dev(pdev) {
        int ret = pci_create_sysfs_dev_files(pdev);
        if (ret) {
            // The iterator holds a reference on the current function and drops it when it moves
            // on. Leaving the loop early skips that step, so the reference is dropped by hand.
            // Files made for earlier functions stay.
            pci_dev_put(pdev);
            return ret;
        }
    }
    return 0;
}
late_initcall(pci_sysfs_init);

// ---- text files of every function ----

#define pci_config_attr_show(field, fmt)                                                     \
    static ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf)   \
    {                                                                                        \
        return sprintf(buf, fmt, to_pci_dev(dev)->field);                                    \
    }                                                                                        \
    static DEVICE_ATTR_RO(field)

// The macro's first argument is both the pci_dev field and the stem of the handler and attribute
// names, so it has to match the field exactly. A vendor of 0x1234 reads as "0x1234" and a newline.
pci_config_attr_show(vendor, "0x%04x\n");
pci_config_attr_show(device, "0x%04x\n");
pci_config_attr_show(subsystem_vendor, "0x%04x\n");
pci_config_attr_show(subsystem_device, "0x%04x\n");
pci_config_attr_show(irq, "%u\n");

static ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
    // The 24 bits hold base class, subclass and programming interface, one byte each; a VGA
    // controller reads as 0x030000.
    return sprintf(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
// Written out by hand because class is a C++ keyword: the variable and the field carry an
// underscore, while the file itself is named class.
static struct device_attribute dev_attr_class_ = __DEVICE_ATTR_INIT(class, 0444, class_show,
                                                                      nullptr);

static ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

static ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *,
                                          const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Any non-zero number is stored as 1, so the file reads back as 0 or 1.
    to_pci_dev(dev)->broken_parity_status = !!val;
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(broken_parity_status);

// Every CPU is on the one node this platform has.
static ssize_t pci_cpumask_show(char *buf, bool list)
{
    // Two bytes of the page are held back for the newline and the terminator added below. The
    // returned length counts the newline but not the terminator.
    int len = list ? cpulist_scnprintf(buf, PAGE_SIZE - 2, cpu_all_mask)
                   : cpumask_scnprintf(buf, PAGE_SIZE - 2, cpu_all_mask);
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

static ssize_t local_cpus_show(struct device *, struct device_attribute *, char *buf)
{
    return pci_cpumask_show(buf, false);
}
static DEVICE_ATTR_RO(local_cpus);

static ssize_t local_cpulist_show(struct device *, struct device_attribute *, char *buf)
{
    return pci_cpumask_show(buf, true);
}
static DEVICE_ATTR_RO(local_cpulist);

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    // The string is matched against driver aliases, so field order, widths and letter case are
    // fixed. For a class of 0x030000 the end reads bc03sc00i00.
    return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x\n", pdev->vendor,
                   pdev->device, pdev->subsystem_vendor, pdev->subsystem_device,
                   (u8)(pdev->class_ >> 16), (u8)(pdev->class_ >> 8), (u8)pdev->class_);
}
static DEVICE_ATTR_RO(modalias);

static int mask_bits(u64 mask)
{
    // Gives the position of the highest set bit, counted from 1: 0xffffffff yields 64 - 32 = 32,
    // and a mask of all ones yields 64. Zero is handled apart because __builtin_clzll is undefined
    // for it.
    return mask ? 64 - __builtin_clzll(mask) : 0;
}

static ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
    // dma_mask is a pointer and may be null; such a device shows 0 bits.
    return sprintf(buf, "%d\n", mask_bits(dev->dma_mask ? *dev->dma_mask : 0));
}
static DEVICE_ATTR_RO(dma_mask_bits);

static ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *,
                                             char *buf)
{
    return sprintf(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}
static DEVICE_ATTR_RO(consistent_dma_mask_bits);

static ssize_t enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
    // Shows the enable count rather than a yes or no, so a function enabled twice reads as 2.
    return sprintf(buf, "%u\n", (unsigned int)atomic_read(&to_pci_dev(dev)->enable_cnt));
}

// Writing a non-zero number enables the function, and writing 0 disables it. Enables are counted,
// so two of them need two disables, and a disable with nothing enabled gives -EIO. The capability
// is asked for on top of the file's mode.
static ssize_t enabled_store(struct device *dev, struct device_attribute *, const char *buf,
                             size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    unsigned long val;
    int err = kstrtoul(buf, 0, &val);
    if (err < 0)
        return err;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Under the lock a driver's probe and remove hold: a second writer or
    // the driver cannot disable between the test and the disable.
    device_lock(dev);
    if (val) {
        err = pci_enable_device(pdev);
    } else if (pci_is_enabled(pdev)) {
        // err is still 0 from the parse on this path, so a disable reports success.
        pci_disable_device(pdev);
    } else {
        err = -EIO;
    }
    device_unlock(dev);
    return err < 0 ? err : (ssize_t)count;
}
static DEVICE_ATTR_RW(enabled);

static ssize_t msi_bus_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    // A function with no bus behind it has no such setting: the file reads as empty, and
    // msi_bus_store accepts a write without doing anything.
    if (!pdev->subordinate)
        return 0;
    return sprintf(buf, "%u\n", !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI));
}

// Serialises the "msi_bus" writers.
static DEFINE_MUTEX(msi_bus_lock);

static ssize_t msi_bus_store(struct device *dev, struct device_attribute *, const char *buf,
                             size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct pci_bus *sub = pdev->subordinate;
    if (!sub)
        return (ssize_t)count;
    // Writers of the same state that both saw the other one would each
    // toggle the flag, and undo each other: the test and the change are
    // made under one lock, and the flag is set to the state asked for.
    mutex_guard g(&msi_bus_lock);
    // The flag is kept in the negative, so a clear NO_MSI bit means allowed. Writing 1 while it is
    // clear changes nothing and logs nothing; the warning appears only on a real change.
    bool allowed = !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI);
    if (allowed != !!val) {
        if (val)
            sub->bus_flags &= ~PCI_BUS_FLAGS_NO_MSI;
        else
            sub->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
        dev_warn(&sub->dev, "forced subordinate bus to%s support MSI, bad things could happen\n",
                 val ? "" : " not");
    }
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(msi_bus);

static ssize_t d3cold_allowed_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", to_pci_dev(dev)->d3cold_allowed);
}

static ssize_t d3cold_allowed_store(struct device *dev, struct device_attribute *,
                                    const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    to_pci_dev(dev)->d3cold_allowed = !!val;
    // A function suspended under the old setting picks up the new one.
    pm_runtime_resume(dev);
    return (ssize_t)count;
}
static DEVICE_ATTR_RW(d3cold_allowed);

// Prints start, end and flags, one line for each resource. Empty ones are printed too, because a
// line's position is the resource's number. A function with a bus behind it also lists its bridge
// windows; others stop before them. Each line takes 57 bytes, which keeps the table well within a
// page.
static ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    int max = pdev->subordinate ? DEVICE_COUNT_RESOURCE : PCI_BRIDGE_RESOURCES;
    char *p = buf;
    for (int i = 0; i < max; i++) {
        struct resource *res = &pdev->resource[i];
        p += sprintf(p, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)res->start,
                     (unsigned long long)res->end, (unsigned long long)res->flags);
    }
    return p - buf;
}
static DEVICE_ATTR_RO(resource);

// The null at the end marks the end of the list, so new entries go before it.
static struct attribute *pci_dev_attrs[] = {
    &dev_attr_resource.attr,
    &dev_attr_vendor.attr,
    &dev_attr_device.attr,
    &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr,
    &dev_attr_class_.attr,
    &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr,
    &dev_attr_local_cpulist.attr,
    &dev_attr_modalias.attr,
    &dev_attr_dma_mask_bits.attr,
    &dev_attr_consistent_dma_mask_bits.attr,
    &dev_attr_enabled.attr,
    &dev_attr_broken_parity_status.attr,
    &dev_attr_msi_bus.attr,
    &dev_attr_d3cold_allowed.attr,
    nullptr,
};

// A const object at this level is private to its file in C++ unless declared extern; without the
// keyword the name could not be linked from elsewhere.
extern const struct attribute_group pci_dev_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = pci_dev_attrs,
};

const struct attribute_group *pci_dev_groups[] = { &pci_dev_group, nullptr };

// ---- remove and rescan ----

// The function may be gone by the time this runs: its bridge's "remove"
// or a hot-plug removal can come first, and removing it twice would unlink
// it and drop the bus's reference twice.
static void remove_callback(struct device *dev)
{
    pci_lock_rescan_remove();
    if (device_is_registered(dev))
        pci_stop_and_remove_bus_device(to_pci_dev(dev));
    pci_unlock_rescan_remove();
}

static ssize_t remove_store(struct device *dev, struct device_attribute *, const char *buf,
                            size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // The directory cannot go away from inside its own write.
    if (val) {
        // The removal is only queued here. A successful write means it was scheduled, not that the
        // function is already gone, and a failure to schedule is returned to the writer. Writing 0
        // is accepted and does nothing.
        int ret = device_schedule_callback(dev, remove_callback);
        if (ret)
            return ret;
    }
    return (ssize_t)count;
}
static DEVICE_ATTR_WO(remove);

// Rescans the whole bus the function sits on, not just the function itself.
static ssize_t dev_rescan_store(struct device *dev, struct device_attribute *, const char *buf,
                                size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        struct pci_dev *pdev = to_pci_dev(dev);
        // When this returns false the lock is not held, so the early return must not unlock.
        if (!pci_lock_rescan_remove_unless_stopped(pdev))
            return -ENODEV;
        pci_rescan_bus(pdev->bus);
        pci_unlock_rescan_remove();
    }
    return (ssize_t)count;
}
// Functions, buses and the bus type each have a file called rescan, so the attribute variables and
// handlers need names of their own.
static struct device_attribute dev_rescan_attr = __DEVICE_ATTR_INIT(rescan, 0220, nullptr,
                                                                      dev_rescan_store);

static ssize_t boot_vga_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    // When a default VGA device is known it alone reads 1. Without one, the answer falls back to
    // whether the function's ROM is marked as shadowed.
    if (struct pci_dev *vga = vga_default_device())
        return sprintf(buf, "%u\n", pdev == vga);
    return sprintf(buf, "%u\n", !!(pdev->resource[PCI_ROM_RESOURCE].flags &
                                   IORESOURCE_ROM_SHADOW));
}
static DEVICE_ATTR_RO(boot_vga);

static struct attribute *pci_dev_hp_attrs[] = {
    &dev_attr_remove.attr,
    &dev_rescan_attr.attr,
    nullptr,
};

static umode_t pci_dev_hp_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
    // A mode of 0 hides the file. Virtual functions come and go through sriov_numvfs on their
    // physical function, so they get neither remove nor rescan.
    return kobj_pci(kobj)->is_virtfn ? 0 : a->mode;
}

static const struct attribute_group pci_dev_hp_attr_group = {
    .name = nullptr,
    .is_visible = pci_dev_hp_attrs_are_visible,
    .attrs = pci_dev_hp_attrs,
};

static struct attribute *pci_dev_vga_attrs[] = {
    &dev_attr_boot_vga.attr,
    nullptr,
};

static umode_t pci_dev_vga_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
    // The shift drops the programming interface byte: 0x030000 becomes 0x0300 and matches, while
    // another display class such as 0x038000 becomes 0x0380 and gets no boot_vga file.
    return (kobj_pci(kobj)->class_ >> 8) == PCI_CLASS_DISPLAY_VGA ? a->mode : 0;
}

static const struct attribute_group pci_dev_vga_attr_group = {
    .name = nullptr,
    .is_visible = pci_dev_vga_attrs_are_visible,
    .attrs = pci_dev_vga_attrs,
};

static ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", (unsigned int)pci_sriov_get_totalvfs(to_pci_dev(dev)));
}
static DEVICE_ATTR_RO(sriov_totalvfs);

static ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", (unsigned int)pci_num_vf(to_pci_dev(dev)));
}

// VFs join and leave the physical function's bus: a bus change like a
// rescan or a hot-plug check, so it runs under the same lock as those.
static ssize_t sriov_numvfs_configure(struct pci_dev *pdev, u16 num_vfs, size_t count)
{
    int num_vfs_now = pci_num_vf(pdev);
    if (num_vfs == num_vfs_now)
        return (ssize_t)count;
    // Both pointers are tested because the function may have no driver bound, or one without
    // SR-IOV support; the device lock keeps the answer true for the calls below.
    if (!pdev->driver || !pdev->driver->sriov_configure) {
        dev_info(&pdev->dev, "Driver doesn't support SRIOV configuration via sysfs\n");
        return -ENOSYS;
    }
    if (!num_vfs) {
        int ret = pdev->driver->sriov_configure(pdev, 0);
        return ret < 0 ? ret : (ssize_t)count;
    }
    if (num_vfs_now) {
        dev_warn(&pdev->dev, "%d VFs already enabled. Disable before enabling %d VFs\n",
                 num_vfs_now, num_vfs);
        return -EBUSY;
    }
    int ret = pdev->driver->sriov_configure(pdev, num_vfs);
    if (ret < 0)
        return ret;
    // The driver returns how many VFs it enabled. Fewer than asked for is logged but still counts
    // as a successful write, so user space has to read the file back to learn the real number.
    if (ret != num_vfs)
        dev_warn(&pdev->dev, "%d VFs requested; only %d enabled\n", num_vfs, ret);
    return (ssize_t)count;
}

// Takes the rescan lock first and the device lock second, and releases them in reverse. Code that
// needs both must keep this order to avoid a deadlock. Both the limit check and the change happen
// under the two locks, so the total cannot change in between.
static ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute *, const char *buf,
                                  size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    u16 num_vfs;
    if (int ret = kstrtou16(buf, 0, &num_vfs); ret < 0)
        return ret;
    if (!pci_lock_rescan_remove_unless_stopped(pdev))
        return -ENODEV;
    // The driver and its sriov_configure stay bound while they are used;
    // the limit a binding driver sets is read under the same lock.
    device_lock(dev);
    ssize_t ret = num_vfs > pci_sriov_get_totalvfs(pdev)
                      ? -ERANGE
                      : sriov_numvfs_configure(pdev, num_vfs, count);
    device_unlock(dev);
    pci_unlock_rescan_remove();
    return ret;
}
// Spelled out with its mode because 0664 lets the file's group write as well as its owner.
static DEVICE_ATTR(sriov_numvfs, 0664, sriov_numvfs_show, sriov_numvfs_store);

static struct attribute *sriov_dev_attrs[] = {
    &dev_attr_sriov_totalvfs.attr,
    &dev_attr_sriov_numvfs.attr,
    nullptr,
};

static umode_t sriov_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
    // The SR-IOV files appear only on physical functions, the ones that can have VFs.
    return kobj_pci(kobj)->is_physfn ? a->mode : 0;
}

static const struct attribute_group sriov_dev_attr_group = {
    .name = nullptr,
    .is_visible = sriov_attrs_are_visible,
    .attrs = sriov_dev_attrs,
};

const struct attribute_group *pci_dev_attr_groups[] = {
    &pci_dev_vga_attr_group,
    &pci_dev_hp_attr_group,
    &sriov_dev_attr_group,
    nullptr,
};

// ---- bus files ----

static ssize_t bus_rescan_store(struct bus_type *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_lock_rescan_remove();
        struct pci_bus *b = nullptr;
        // Each bus found is passed back in to get the next one, starting from null. The lock is
        // held over the whole walk, so no bus found by it can be removed before the next step uses
        // it.
        while ((b = pci_find_next_bus(b)) != nullptr)
            pci_rescan_bus(b);
        pci_unlock_rescan_remove();
    }
    return (ssize_t)count;
}
static BUS_ATTR(rescan, 0220, nullptr, bus_rescan_store);

static struct attribute *pci_bus_attrs[] = {
    &bus_attr_rescan.attr,
    nullptr,
};

static const struct attribute_group pci_bus_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = pci_bus_attrs,
};

const struct attribute_group *pci_bus_groups[] = { &pci_bus_group, nullptr };

// Rescans a single bus. As with the other rescan files, a zero is accepted and ignored, and text
// that is not a number gives -EINVAL.
static ssize_t pcibus_rescan_store(struct device *dev, struct device_attribute *,
                                   const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        struct pci_bus *bus = to_pci_bus(dev);
        // A bus goes with its bridge.
        if (!pci_lock_rescan_remove_unless_stopped(bus->self))
            return -ENODEV;
        // An empty bus behind a bridge may have windows too small for a device that has just
        // appeared, so the bridge is rescanned with its windows resized. With devices present the
        // windows are in use, and a root bus has no bridge to resize, so both take the plain
        // rescan.
        if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
            pci_rescan_bus_bridge_resize(bus->self);
        else
            pci_rescan_bus(bus);
        pci_unlock_rescan_remove();
    }
    return (ssize_t)count;
}
static struct device_attribute dev_attr_bus_rescan = __DEVICE_ATTR_INIT(rescan, 0220, nullptr,
                                                                          pcibus_rescan_store);

// Ignores which bus is asked about and gives the same mask as local_cpus on a function;
// cpulistaffinity is the same set written as ranges.
static ssize_t cpuaffinity_show(struct device *, struct device_attribute *, char *buf)
{
    return pci_cpumask_show(buf, false);
}
static DEVICE_ATTR_RO(cpuaffinity);

static ssize_t cpulistaffinity_show(struct device *, struct device_attribute *, char *buf)
{
    return pci_cpumask_show(buf, true);
}
static DEVICE_ATTR_RO(cpulistaffinity);

static struct attribute *pcibus_attrs[] = {
    &dev_attr_bus_rescan.attr,
    &dev_attr_cpuaffinity.attr,
    &dev_attr_cpulistaffinity.attr,
    nullptr,
};

// Needs extern for the same reason as pci_dev_group: const alone would keep the name inside this
// file.
extern const struct attribute_group pcibus_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = pcibus_attrs,
};

const struct attribute_group *pcibus_groups[] = { &pcibus_group, nullptr };

} // extern "C"

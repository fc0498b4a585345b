// Character major 1: physical memory, I/O ports, null, zero and full, and
// the opens of the random devices and the kernel log. One open for the
// whole major installs the operations of the minor's row.
#include <tovra/splice.h>
#include <tovra/fs.h>
#include <tovra/backing-dev.h>
#include <tovra/capability.h>
#include <tovra/cdev.h>
#include <tovra/device.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/random.h>
#include <tovra/sched.h>
#include <tovra/syslog.h>
#include <tovra/uaccess.h>
#include <tovra/uio.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/pat.h>
#include <tovra/shmem_fs.h>
#include <tovra/tty.h>

namespace {

constexpr unsigned int MEM_MAJOR = 1;
constexpr u64 MEM_SEEK_MAX = 0xFFFFF000ULL;
// x86 has 65536 I/O ports, 0 to 0xffff, so positions below this limit fit the u16 port argument.
constexpr unsigned long PORT_END = 0x10000;

// End of the directly mapped memory, as a physical address.
u64 direct_map_end()
{
    return (u64)__pa(high_memory);
}

// Every frame from pfn's page over size bytes may be reached; logs the
// refused range once.
bool range_is_allowed(unsigned long pfn, u64 size)
{
    // The range starts at the beginning of the frame, so size counts from there and not from a
    // byte inside the page. Frame 0x100 with size 0x1800 checks frames 0x100 and 0x101. A size of
    // 0 checks nothing and is allowed.
    u64 from = (u64)pfn << PAGE_SHIFT;
    u64 to = from + size;
    for (u64 cursor = from; cursor < to; cursor += PAGE_SIZE, pfn++) {
        if (!devmem_is_allowed(pfn)) {
            printk(KERN_INFO "Program %s tried to access /dev/mem between %Lx->%Lx.\n",
                   current->comm, (unsigned long long)from, (unsigned long long)to);
            return false;
        }
    }
    return true;
}

// Limits a copy to the page p lies in, since permission and translation are handled page by page.
// At p = 0x1ff0 with 0x100 bytes left it gives 0x10, then at 0x2000 the remaining 0xf0.
size_t chunk_in_page(u64 p, size_t count)
{
    size_t sz = PAGE_SIZE - (size_t)(p & (PAGE_SIZE - 1));
    return sz < count ? sz : count;
}

} // namespace

extern "C" {

static ssize_t read_mem(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t read = 0;

    // The second test catches a sum that wraps past 64 bits, which would otherwise look like a
    // small, valid end address.
    if (p + count > direct_map_end() || p + count < p)
        return -EFAULT;
    if (!count)
        return 0;

    while (count > 0) {
        size_t sz = chunk_in_page(p, count);
        // Tests all that is left, so a refused page is usually met before its neighbours are
        // copied. Because the range counts from the page start, 0x20 bytes at offset 0xff0 test
        // just the first page here; the second is tested when its own chunk comes up.
        if (!range_is_allowed((unsigned long)(p >> PAGE_SHIFT), count))
            return -EPERM;
        void *ptr = xlate_dev_mem_ptr((phys_addr_t)p);
        if (!ptr)
            return -EFAULT;
        unsigned long remaining = copy_to_user(buf, ptr, sz);
        unxlate_dev_mem_ptr((phys_addr_t)p, ptr);
        if (remaining)
            return -EFAULT;
        buf = buf + sz;
        p += sz;
        count -= sz;
        read += (ssize_t)sz;
    }
    *ppos += read;
    return read;
}

static ssize_t write_mem(struct file *file, user_ptr<const char> buf, size_t count,
                         loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t written = 0;

    if (p + count > direct_map_end() || p + count < p)
        return -EFAULT;

    // The position moves only after the loop, by the bytes that reached memory. A count of 0 skips
    // the loop and returns 0.
    while (count > 0) {
        size_t sz = chunk_in_page(p, count);
        // Only this chunk: the pages before a refused one are written.
        if (!range_is_allowed((unsigned long)(p >> PAGE_SHIFT), sz))
            return -EPERM;
        void *ptr = xlate_dev_mem_ptr((phys_addr_t)p);
        if (!ptr) {
            if (written)
                break;
            return -EFAULT;
        }
        unsigned long copied = copy_from_user(ptr, buf, sz);
        unxlate_dev_mem_ptr((phys_addr_t)p, ptr);
        if (copied) {
            // Bytes copied before the fault are already in memory, so they are reported as a short
            // write. The error is returned only if nothing was written at all.
            written += (ssize_t)(sz - copied);
            if (written)
                break;
            return -EFAULT;
        }
        buf = buf + sz;
        p += sz;
        count -= sz;
        written += (ssize_t)sz;
    }
    *ppos += written;
    return written;
}

extern const struct vm_operations_struct mmap_mem_ops = {
    .access = generic_access_phys,
};

// Checks every frame first, then settles the cache mode, and maps last, so a refused request
// leaves no page table entries.
static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
    unsigned long size = vma->vm_end - vma->vm_start;
    // The frames must not wrap past the last page-frame number.
    if ((u64)vma->vm_pgoff + (size >> PAGE_SHIFT) > (u64)ULONG_MAX + 1)
        return -EINVAL;
    if (!range_is_allowed(vma->vm_pgoff, size))
        return -EPERM;
    // May change the protection through the pointer, so it has to run before the final protection
    // is derived from that value.
    if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
        return -EINVAL;
    vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
    vma->vm_ops = &mmap_mem_ops;
    if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

static ssize_t read_port(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    // Compared as 64 bits: a position of 4 GiB or more names no port.
    u64 i = (u64)*ppos;
    user_ptr<char> tmp = buf;

    // The whole buffer is checked once here, because __put_user does no range check of its own.
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    if (i >= PORT_END || !count)
        return 0;
    // Reads one byte from each port in turn and stops after port 0xffff: starting at 0xfffe with a
    // count of 10 returns 2. A start beyond the last port returns 0, the end of the file.
    while (count-- > 0 && i < PORT_END) {
        if (__put_user((char)inb((u16)i), tmp) < 0)
            return -EFAULT;
        i++;
        tmp = tmp + 1;
    }
    *ppos = (loff_t)i;
    return tmp.addr() - buf.addr();
}

static ssize_t write_port(struct file *file, user_ptr<const char> buf, size_t count,
                          loff_t *ppos)
{
    u64 i = (u64)*ppos;
    user_ptr<const char> tmp = buf;

    if (!access_ok(VERIFY_READ, buf, count))
        return -EFAULT;
    if (i >= PORT_END || !count)
        return 0;
    while (count-- > 0 && i < PORT_END) {
        char c;
        if (__get_user(c, tmp)) {
            // Bytes already sent to ports cannot be taken back, so a later fault ends in a short
            // count, and *ppos then points at the first port not written.
            if (tmp.addr() > buf.addr())
                break;
            return -EFAULT;
        }
        outb((u8)c, (u16)i);
        i++;
        tmp = tmp + 1;
    }
    *ppos = (loff_t)i;
    return tmp.addr() - buf.addr();
}

static ssize_t read_null(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return 0;
}

static ssize_t write_null(struct file *file, user_ptr<const char> buf, size_t count,
                          loff_t *ppos)
{
    return (ssize_t)count;
}

static ssize_t aio_read_null(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                             loff_t pos)
{
    return 0;
}

// Reports every segment as written in full; the buffers are not touched.
static ssize_t aio_write_null(struct kiocb *iocb, const struct iovec *iov,
                              unsigned long nr_segs, loff_t pos)
{
    size_t total = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        total += iov[i].iov_len;
    return (ssize_t)total;
}

// Clears the buffer at most a page at a time, so that a huge read can be interrupted and lets
// other tasks run. Also serves the full device. Progress made before a fault or signal is returned
// as a short count.
static ssize_t read_zero(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    size_t written = 0;

    if (!count)
        return 0;
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    while (count) {
        size_t chunk = count > PAGE_SIZE ? PAGE_SIZE : count;
        unsigned long unwritten = __clear_user(buf, chunk);
        // __clear_user returns the bytes it could not clear, so this adds just those that were.
        written += chunk - unwritten;
        if (unwritten)
            break;
        if (signal_pending_flag(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
        buf = buf + chunk;
        count -= chunk;
        cond_resched();
    }
    return written ? (ssize_t)written : -EFAULT;
}

// Feeds each segment to read_zero. The position is passed just to fill the parameter, as read_zero
// does not use it.
static ssize_t aio_read_zero(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                             loff_t pos)
{
    size_t written = 0;
    for (unsigned long i = 0; i < nr_segs; i++) {
        ssize_t ret = read_zero(iocb->ki_filp, user_ptr<char>(iov[i].iov_base.addr()),
                                iov[i].iov_len, &pos);
        if (ret < 0)
            break;
        written += (size_t)ret;
    }
    return written ? (ssize_t)written : -EFAULT;
}

static int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
    // A shared mapping is shared anonymous memory.
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_setup(vma);
    return 0;
}

// Fails whatever the count, so programs can test how they handle a full disk.
static ssize_t write_full(struct file *file, user_ptr<const char> buf, size_t count,
                          loff_t *ppos)
{
    return -ENOSPC;
}

// Null, zero and full keep no position.
static loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
    return file->f_pos = 0;
}

// Serves both memory and ports. Neither has an end to seek from, so SEEK_END falls into the
// default case. The inode's mutex keeps two relative seeks from losing one another's step.
static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
    struct inode *inode = file_inode(file);
    mutex_guard g(&inode->i_mutex);
    u64 pos;
    switch (orig) {
    case SEEK_CUR:
        // Unsigned addition handles negative offsets by wrapping: 0x1000 with an offset of -0x800
        // gives 0x800. A result below zero becomes a huge number and is refused by the limit
        // below.
        pos = (u64)file->f_pos + (u64)offset;
        break;
    case SEEK_SET:
        pos = (u64)offset;
        break;
    default:
        return -EINVAL;
    }
    if (pos > MEM_SEEK_MAX)
        return -EOVERFLOW;
    file->f_pos = (loff_t)pos;
    return file->f_pos;
}

// Also the open of the memory device through the open_mem alias, so both need CAP_SYS_RAWIO
// whatever the node's file mode says.
static int open_port(struct inode *inode, struct file *filp)
{
    return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

#define zero_lseek null_lseek
#define full_lseek null_lseek
#define write_zero write_null
#define aio_write_zero aio_write_null
#define open_mem open_port

extern const struct file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_mem,
};

extern const struct file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};

// Claims the whole piece as consumed without looking at the data, so splice_from_pipe goes on
// emptying the pipe.
static int pipe_to_null(struct pipe_inode_info *info, struct pipe_buffer *buf,
                        struct splice_desc *sd)
{
    return (int)sd->len;
}

static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                 size_t len, unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

extern const struct file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .aio_read = aio_read_null,
    .aio_write = aio_write_null,
    .splice_write = splice_write_null,
};

extern const struct file_operations zero_fops = {
    .llseek = zero_lseek,
    .read = read_zero,
    .write = write_zero,
    .aio_read = aio_read_zero,
    .aio_write = aio_write_zero,
    .mmap = mmap_zero,
};

extern const struct file_operations full_fops = {
    .llseek = full_lseek,
    .read = read_zero,
    .write = write_full,
};

// /dev/zero's mappings are copies: no writeback, nothing dirty to count.
struct backing_dev_info zero_bdi = {
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = (char *)"char/mem",
};

// One minor. A null fops marks an unused number, a mode of 0 leaves the node's default
// permissions, and a null dev_info leaves the mapping's backing device alone.
struct memdev {
    const char *name;
    umode_t mode;
    const struct file_operations *fops;
    struct backing_dev_info *dev_info;
};

// Indexed by minor; 0, 2, 6 and 10 are empty.
extern const struct memdev devlist[] = {
    [0] = {},
    [1] = { "mem", 0, &mem_fops, &directly_mappable_cdev_bdi },
    [2] = {},
    [3] = { "null", 0666, &null_fops, nullptr },
    [4] = { "port", 0, &port_fops, nullptr },
    [5] = { "zero", 0666, &zero_fops, &zero_bdi },
    [6] = {},
    [7] = { "full", 0666, &full_fops, nullptr },
    [8] = { "random", 0666, &random_fops, nullptr },
    [9] = { "urandom", 0666, &urandom_fops, nullptr },
    [10] = {},
    [11] = { "kmsg", 0644, &kmsg_fops, nullptr },
};
// The index is the minor number, so a new last row means changing this count as well.
static_assert(ARRAY_SIZE(devlist) == 12);

// Swaps the file's operations for those of its minor, so later calls go straight to the device.
// The row's own open has to be called by hand, because the open in progress came in through
// memory_fops.
static int memory_open(struct inode *inode, struct file *filp)
{
    unsigned int minor = MINOR(inode->i_rdev);
    if (minor >= ARRAY_SIZE(devlist))
        return -ENXIO;
    const struct memdev *dev = &devlist[minor];
    if (!dev->fops)
        return -ENXIO;

    filp->f_op = dev->fops;
    if (dev->dev_info)
        filp->f_mapping->backing_dev_info = dev->dev_info;
    // Physical addresses of 2^63 and up are positions like any other.
    if (dev->dev_info == &directly_mappable_cdev_bdi)
        filp->f_mode |= FMODE_UNSIGNED_OFFSET;
    if (dev->fops->open)
        return dev->fops->open(inode, filp);
    return 0;
}

extern const struct file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

static char *mem_devnode(struct device *dev, umode_t *mode)
{
    // mode may be null when the caller wants just a name. The null return value keeps the device's
    // own name for the node.
    unsigned int minor = MINOR(dev->devt);
    if (mode && minor < ARRAY_SIZE(devlist) && devlist[minor].mode)
        *mode = devlist[minor].mode;
    return nullptr;
}

struct class_ *mem_class;

static int __init chr_dev_init(void)
{
    // Comes before the major is registered, because an open of the zero device hands out zero_bdi.
    int err = bdi_init(&zero_bdi);
    if (err)
        return err;

    if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);

    mem_class = class_create(THIS_MODULE, "mem");
    if (IS_ERR(mem_class))
        return (int)PTR_ERR(mem_class);
    // Set before the devices are created, so that their nodes get the modes from the table.
    mem_class->devnode = mem_devnode;

    for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
        if (!devlist[minor].name)
            continue;
        device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s",
                      devlist[minor].name);
    }
    // Runs last, and its result becomes the result of this initcall.
    return tty_init();
}
fs_initcall(chr_dev_init);

} // extern "C"

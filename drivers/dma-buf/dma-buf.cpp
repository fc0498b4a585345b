// dma-buf: the broker between a buffer's exporter and its importers and
// user space. It checks calls, keeps attachments and the kernel mapping
// count, ties the buffer to its anonymous file and lists all buffers in
// debugfs; the exporter does every real operation.
#include <tovra/dma-buf.h>
#include <tovra/anon_inodes.h>
#include <tovra/debugfs.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

// Each exported buffer is on this list from the end of dma_buf_export_named until its release. The
// debugfs listing takes this lock first and a buffer's own lock inside it, so code holding a
// buffer's lock, the exporter's attach, detach, vmap and vunmap hooks included, must not export a
// buffer or run a final release, as both take this lock.
struct dma_buf_list db_list = {
    .head = LIST_HEAD_INIT(db_list.head),
    .lock = __MUTEX_INITIALIZER(db_list.lock),
};

} // extern "C"

namespace {

struct dentry *dma_buf_debugfs_dir;

// The address of dma_buf_fops is what marks a file as a dma-buf. Callers check it before they cast
// private_data, which in a foreign file points to something else.
bool is_dma_buf_file(struct file *file)
{
    return file->f_op == &dma_buf_fops;
}

// Pages from pgoff for pages pages must end inside the buffer; the sum
// must not wrap first.
int check_range(struct dma_buf *dmabuf, unsigned long pgoff, unsigned long pages)
{
    unsigned long end;
    // For a buffer of three pages, offset 1 with two pages ends at 3 and fits, while offset 2 ends
    // at 4 and gets -EINVAL. Offset ~0ul with two pages would wrap to 1 and pass the size test,
    // hence the overflow check first.
    if (__builtin_add_overflow(pgoff, pages, &end))
        return -EOVERFLOW;
    if (end > PAGE_ALIGN(dmabuf->size) >> PAGE_SHIFT)
        return -EINVAL;
    return 0;
}

} // namespace

extern "C" {

// Runs when the last reference to the file goes, whether it was held by a descriptor, a mapping or
// a kernel user.
static int dma_buf_release(struct inode *inode, struct file *file)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    struct dma_buf *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    // A kernel mapping outliving the last reference is the caller's fault.
    WARN_ON(dmabuf->vmapping_counter);
    // The exporter frees its own storage here but must leave dmabuf itself alone: it is still
    // unlinked and freed below.
    dmabuf->ops->release(dmabuf);
    mutex_lock(&db_list.lock);
    // The buffer has to leave the list before it is freed, because the debugfs listing walks the
    // list and reads each entry.
    list_del(&dmabuf->list_node);
    mutex_unlock(&db_list.lock);
    kfree(dmabuf);
    return 0;
}

} // extern "C"

namespace {

// The path for mmap on the descriptor. vm_pgoff counts pages from the start of the buffer, and the
// range is checked before the exporter sees the request. Unlike dma_buf_mmap, no file references
// change hands.
int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    struct dma_buf *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    int ret = check_range(dmabuf, vma->vm_pgoff, vma_pages(vma));
    if (ret)
        return ret;
    return dmabuf->ops->mmap(dmabuf, vma);
}

// Serves to tell user space the size: SEEK_END with offset 0 returns it and SEEK_SET with offset 0
// returns 0. Other requests are refused, and the file position is never moved.
loff_t dma_buf_llseek(struct file *file, loff_t offset, int whence)
{
    if (!is_dma_buf_file(file))
        return -EBADF;
    struct dma_buf *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    if (offset != 0)
        return -EINVAL;
    if (whence == SEEK_END)
        return (loff_t)dmabuf->size;
    if (whence == SEEK_SET)
        return 0;
    return -EINVAL;
}

} // namespace

extern "C" {

// Holds the list lock for the whole walk so that no buffer can be unlinked and freed under it. The
// wait is interruptible, so a signal can end a blocked read with an error.
static int dma_buf_describe(struct seq_file *s, void *)
{
    int ret = mutex_lock_interruptible(&db_list.lock);
    if (ret)
        return ret;
    seq_printf(s, "\nDma-buf Objects:\n");
    seq_printf(s, "size\tflags\tmode\tcount\texp_name\n");
    int count = 0;
    size_t size = 0;
    struct dma_buf *buf;
    list_for_each_entry(buf, &db_list.head, list_node) {
        // The buffer's lock keeps its attachment list still. If the wait is interrupted the buffer
        // is skipped without an unlock and is left out of the totals at the end.
        if (mutex_lock_interruptible(&buf->lock)) {
            seq_printf(s, "\tERROR locking buffer object: skipping\n");
            continue;
        }
        seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\n", buf->size, buf->file->f_flags,
                   buf->file->f_mode, (long)file_count(buf->file), buf->exp_name);
        seq_printf(s, "\tAttached Devices:\n");
        int attached = 0;
        struct dma_buf_attachment *a;
        list_for_each_entry(a, &buf->attachments, node) {
            seq_printf(s, "\t%s\n", dev_name(a->dev));
            attached++;
        }
        seq_printf(s, "Total %d devices attached\n\n", attached);
        count++;
        size += buf->size;
        mutex_unlock(&buf->lock);
    }
    seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
    mutex_unlock(&db_list.lock);
    return 0;
}

} // extern "C"

namespace {

int dma_buf_show(struct seq_file *s, void *unused)
{
    // The function to run travels as a plain pointer: dma_buf_init gives it to debugfs as file
    // data, the open handler takes it from i_private to single_open, and it arrives here as the
    // sequence file's private pointer. It must have exactly this signature.
    auto show = reinterpret_cast<int (*)(struct seq_file *, void *)>(s->private_);
    return show(s, unused);
}

int dma_buf_debug_open(struct inode *inode, struct file *file)
{
    return single_open(file, dma_buf_show, inode->i_private);
}

// single_release is the required partner of single_open, which allocates state for each open.
const struct file_operations dma_buf_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dma_buf_debug_open,
    .release = single_release,
};

} // namespace

extern "C" {

const struct file_operations dma_buf_fops = {
    .llseek = dma_buf_llseek,
    .mmap = dma_buf_mmap_internal,
    .release = dma_buf_release,
};

// Returns an error pointer on failure, never null. Success gives the caller the file's one
// reference, to be dropped with dma_buf_put or passed on through dma_buf_fd. ops and exp_name are
// stored as pointers, so both must outlive the buffer.
struct dma_buf *dma_buf_export_named(void *priv, const struct dma_buf_ops *ops, size_t size,
                                     int flags, const char *exp_name)
{
    // These hooks are checked once here and called without a test afterwards. The others, such as
    // attach, vmap or kunmap, are optional and tested where they are used.
    if (WARN_ON(!priv || !ops || !ops->map_dma_buf || !ops->unmap_dma_buf || !ops->release ||
                !ops->kmap_atomic || !ops->kmap || !ops->mmap))
        return err_ptr<struct dma_buf>(-EINVAL);
    struct dma_buf *dmabuf = static_cast<struct dma_buf *>(kzalloc(sizeof(*dmabuf), GFP_KERNEL));
    if (!dmabuf)
        return err_ptr<struct dma_buf>(-ENOMEM);
    dmabuf->priv = priv;
    dmabuf->ops = ops;
    dmabuf->size = size;
    dmabuf->exp_name = exp_name;
    struct file *file = anon_inode_getfile("dmabuf", &dma_buf_fops, dmabuf, flags);
    if (IS_ERR(file)) {
        // No file exists yet, so the structure is freed directly. The exporter's release hook
        // isn't called on a failed export, and priv stays the caller's to clean up.
        kfree(dmabuf);
        return err_ptr<struct dma_buf>(PTR_ERR(file));
    }
    // Without this mode bit the VFS would refuse lseek before it reached dma_buf_llseek.
    file->f_mode |= FMODE_LSEEK;
    dmabuf->file = file;
    mutex_init(&dmabuf->lock);
    INIT_LIST_HEAD(&dmabuf->attachments);
    // Listing comes last: once on the list the buffer can be seen through debugfs, which uses its
    // file, lock and attachment list.
    mutex_lock(&db_list.lock);
    list_add(&dmabuf->list_node, &db_list.head);
    mutex_unlock(&db_list.lock);
    return dmabuf;
}
EXPORT_SYMBOL_GPL(dma_buf_export_named);

// On success the descriptor takes over the caller's reference, as no extra one is taken; closing
// it may then release the buffer. On failure the caller still holds its reference.
int dma_buf_fd(struct dma_buf *dmabuf, int flags)
{
    if (!dmabuf || !dmabuf->file)
        return -EINVAL;
    int fd = get_unused_fd_flags((unsigned int)flags);
    if (fd < 0)
        return fd;
    fd_install((unsigned int)fd, dmabuf->file);
    return fd;
}
EXPORT_SYMBOL_GPL(dma_buf_fd);

// The reference taken by fget is kept on success and belongs to the caller, who returns it with
// dma_buf_put.
struct dma_buf *dma_buf_get(int fd)
{
    struct file *file = fget((unsigned int)fd);
    if (!file)
        return err_ptr<struct dma_buf>(-EBADF);
    if (!is_dma_buf_file(file)) {
        // A foreign file's reference has to go back before the error is returned, or that file
        // would never be freed.
        fput(file);
        return err_ptr<struct dma_buf>(-EINVAL);
    }
    return static_cast<struct dma_buf *>(file->private_data);
}
EXPORT_SYMBOL_GPL(dma_buf_get);

// This may drop the last reference, so the caller must not touch the buffer afterwards.
void dma_buf_put(struct dma_buf *dmabuf)
{
    if (WARN_ON(!dmabuf || !dmabuf->file))
        return;
    fput(dmabuf->file);
}
EXPORT_SYMBOL_GPL(dma_buf_put);

// Takes no reference on the buffer, so the caller must hold its own for as long as the attachment
// exists.
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev)
{
    if (WARN_ON(!dmabuf || !dev))
        return err_ptr<struct dma_buf_attachment>(-EINVAL);
    struct dma_buf_attachment *attach =
        static_cast<struct dma_buf_attachment *>(kzalloc(sizeof(*attach), GFP_KERNEL));
    if (!attach)
        return err_ptr<struct dma_buf_attachment>(-ENOMEM);
    attach->dev = dev;
    attach->dmabuf = dmabuf;
    mutex_guard g(&dmabuf->lock);
    if (dmabuf->ops->attach) {
        // Called with the buffer's lock held, so the hook must not call back into attach, detach,
        // vmap or vunmap for the same buffer. A refusal frees the attachment before it was ever
        // listed.
        int ret = dmabuf->ops->attach(dmabuf, dev, attach);
        if (ret) {
            kfree(attach);
            return err_ptr<struct dma_buf_attachment>(ret);
        }
    }
    list_add(&attach->node, &dmabuf->attachments);
    return attach;
}
EXPORT_SYMBOL_GPL(dma_buf_attach);

// Ends the attachment's life: it is unlinked, shown to the exporter's hook while still valid, and
// freed after the lock is dropped. Mappings made through it must be undone first, since unmapping
// reads the attachment.
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach)
{
    if (WARN_ON(!dmabuf || !attach))
        return;
    {
        mutex_guard g(&dmabuf->lock);
        list_del(&attach->node);
        if (dmabuf->ops->detach)
            dmabuf->ops->detach(dmabuf, attach);
    }
    kfree(attach);
}
EXPORT_SYMBOL_GPL(dma_buf_detach);

struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach,
                                        enum dma_data_direction direction)
{
    if (WARN_ON(!attach || !attach->dmabuf))
        return err_ptr<struct sg_table>(-EINVAL);
    // No lock is held here, and the exporter's result goes back unchanged, so serialisation and
    // the form of any error are up to the exporter.
    return attach->dmabuf->ops->map_dma_buf(attach, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_map_attachment);

void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
                              enum dma_data_direction direction)
{
    if (WARN_ON(!attach || !attach->dmabuf || !sg_table))
        return;
    attach->dmabuf->ops->unmap_dma_buf(attach, sg_table, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_unmap_attachment);

int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len,
                             enum dma_data_direction direction)
{
    if (WARN_ON(!dmabuf))
        return -EINVAL;
    // An exporter without this hook needs no preparation, and the call succeeds with 0. The range
    // is handed on as given.
    if (dmabuf->ops->begin_cpu_access)
        return dmabuf->ops->begin_cpu_access(dmabuf, start, len, direction);
    return 0;
}
EXPORT_SYMBOL_GPL(dma_buf_begin_cpu_access);

void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len,
                            enum dma_data_direction direction)
{
    if (WARN_ON(!dmabuf))
        return;
    if (dmabuf->ops->end_cpu_access)
        dmabuf->ops->end_cpu_access(dmabuf, start, len, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_end_cpu_access);

// A null buffer gives none after the warning.
void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap_atomic(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap_atomic);

void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    // Optional, unlike the mapping hook, for exporters that have nothing to undo.
    if (dmabuf->ops->kunmap_atomic)
        dmabuf->ops->kunmap_atomic(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap_atomic);

void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap);

void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    if (dmabuf->ops->kunmap)
        dmabuf->ops->kunmap(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap);

// Lets a driver turn a mapping of its own file into one of the buffer. The mapping then refers to
// the buffer's file and pgoff counts from the buffer's start.
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff)
{
    if (WARN_ON(!dmabuf || !vma))
        return -EINVAL;
    int ret = check_range(dmabuf, pgoff, vma_pages(vma));
    if (ret)
        return ret;
    // The mapping needs a reference of its own to the new file. The old file's reference is kept
    // until the exporter agrees, so that the old file can be put back on failure; just one of the
    // two is dropped in the end.
    get_file(dmabuf->file);
    struct file *oldfile = vma->vm_file;
    vma->vm_file = dmabuf->file;
    vma->vm_pgoff = pgoff;
    ret = dmabuf->ops->mmap(dmabuf, vma);
    if (ret) {
        vma->vm_file = oldfile;
        fput(dmabuf->file);
    } else if (oldfile) {
        fput(oldfile);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(dma_buf_mmap);

// Users share one kernel mapping. The first call asks the exporter and sets the count to 1, the
// second just raises it to 2 and returns the same address, and each needs its own dma_buf_vunmap.
void *dma_buf_vmap(struct dma_buf *dmabuf)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    if (!dmabuf->ops->vmap)
        return nullptr;
    mutex_guard g(&dmabuf->lock);
    if (dmabuf->vmapping_counter) {
        dmabuf->vmapping_counter++;
        return dmabuf->vmap_ptr;
    }
    void *ptr = dmabuf->ops->vmap(dmabuf);
    // A failed mapping isn't counted, so the next call asks the exporter again. Callers must check
    // for both null and an error pointer, as the exporter's result is returned either way.
    if (!IS_ERR_OR_NULL(ptr)) {
        dmabuf->vmap_ptr = ptr;
        dmabuf->vmapping_counter = 1;
    }
    return ptr;
}
EXPORT_SYMBOL_GPL(dma_buf_vmap);

// An unbalanced or mismatched call warns and changes nothing.
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    mutex_guard g(&dmabuf->lock);
    if (WARN_ON(!dmabuf->vmapping_counter || dmabuf->vmap_ptr != vaddr))
        return;
    // The lock is held through the teardown, so a concurrent dma_buf_vmap can't pick up an address
    // that is about to go.
    if (--dmabuf->vmapping_counter == 0) {
        if (dmabuf->ops->vunmap)
            dmabuf->ops->vunmap(dmabuf, vaddr);
        dmabuf->vmap_ptr = nullptr;
    }
}
EXPORT_SYMBOL_GPL(dma_buf_vunmap);

} // extern "C"

extern "C" {
static int __init dma_buf_init(void)
{
    dma_buf_debugfs_dir = debugfs_create_dir("dma_buf", nullptr);
    // Debugfs is for inspection only, so failing to create the directory or the file doesn't fail
    // the initcall.
    if (!dma_buf_debugfs_dir)
        return 0;
    if (!debugfs_create_file("bufinfo", 0444, dma_buf_debugfs_dir,
                             reinterpret_cast<void *>(dma_buf_describe), &dma_buf_debug_fops))
        pr_debug("dma_buf: debugfs: failed to create node bufinfo\n");
    return 0;
}
}
// Runs ahead of ordinary device initcalls. Exporting doesn't depend on it, because the list and
// its lock are initialised statically.
subsys_initcall(dma_buf_init);

// kernfs open files: every call into the owner runs inside an active
// section of the node and under the open file's mutex, so node removal can
// wait for callers to leave. Text files read through seq_file; others read
// and write in chunks of at most a page.
#include "kernfs-internal.h"
#include <tovra/kernel.h>
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/poll.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// Guards every node's attr.open and each open node's refcnt.
DEFINE_SPINLOCK(kernfs_open_node_lock);


// Guards the files lists of the open nodes.
DEFINE_MUTEX(kernfs_open_file_mutex);

} // extern "C"

namespace {

// Works for files without seq_show too, because kernfs_fop_open calls seq_open for them as well,
// so private_data is a seq_file whose private_ holds the open file.
struct kernfs_open_file *kernfs_of(struct file *file)
{
    return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_;
}

// Holds an active reference on of->kn for as long as it lives.
class active_ref {
public:
    // Removal can refuse the reference, which leaves kn_ null. Callers must test the object before
    // they touch the node's ops.
    explicit active_ref(struct kernfs_node *kn) : kn_(kernfs_get_active(kn)) {}
    ~active_ref() { kernfs_put_active(kn_); }
    // A copy would drop the same reference a second time in its destructor.
    active_ref(const active_ref &) = delete;
    active_ref &operator=(const active_ref &) = delete;
    explicit operator bool() const { return kn_ != nullptr; }
private:
    struct kernfs_node *kn_;
};

// ---- Sequential reads -------------------------------------------------------------

void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
    // Shared by kernfs_seq_stop and the -ENODEV paths of start and next. The owner's seq_stop must
    // run before the put, since its code may go away once the active reference is dropped.
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
    const struct kernfs_ops *ops = of->kn->attr.ops;
    if (ops->seq_stop)
        ops->seq_stop(sf, v);
    kernfs_put_active(of->kn);
}

} // namespace

extern "C" {

// Takes the mutex and the active reference and returns with both held, so they cover the show and
// next calls that follow. kernfs_seq_stop gives them back.
static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
    // Released by kernfs_seq_stop, which seq_read always calls.
    mutex_lock(&of->mutex);
    // The mutex stays locked on this path. kernfs_seq_stop sees the -ENODEV pointer, skips the put
    // for a reference that was not obtained, and unlocks.
    if (!kernfs_get_active(of->kn))
        return ERR_PTR(-ENODEV);
    const struct kernfs_ops *ops = of->kn->attr.ops;
    if (ops->seq_start) {
        void *next = ops->seq_start(sf, ppos);
        // The owner may return -ENODEV itself, and kernfs_seq_stop cannot tell that from a refused
        // reference. Finishing the owner's sequence and dropping the reference here keeps the
        // count balanced, because stop will skip both.
        if (next == ERR_PTR(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    // A single record at position 0.
    return *ppos ? nullptr : (void *)1;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
    const struct kernfs_ops *ops = of->kn->attr.ops;
    if (ops->seq_next) {
        void *next = ops->seq_next(sf, v, ppos);
        // As in kernfs_seq_start, an owner's -ENODEV is settled here because kernfs_seq_stop takes
        // that pointer to mean the reference is already gone.
        if (next == ERR_PTR(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    // Ends the single-record sequence: start at position 0 yields the record, this moves the
    // position to 1, and a later start at 1 returns null, which reads as end of file.
    ++*ppos;
    return nullptr;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void kernfs_seq_stop(struct seq_file *sf, void *v)
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
    // The -ENODEV pointer means that no active reference is held any more, either because it was
    // refused or because start or next dropped it. Null and other errors still need the put.
    if (v != ERR_PTR(-ENODEV))
        kernfs_seq_stop_active(sf, v);
    mutex_unlock(&of->mutex);
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int kernfs_seq_show(struct seq_file *sf, void *v)
{
    struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
    // The count is saved before the content is produced. A kernfs_notify that arrives while
    // seq_show runs then leaves the saved value behind, and the next poll reports the change
    // instead of losing it.
    of->event = atomic_read(&of->kn->attr.open->event);
    return of->kn->attr.ops->seq_show(sf, v);
}


extern const struct seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

} // extern "C"

namespace {

// ---- Direct reads and writes ------------------------------------------------------

ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, user_ptr<char> user_buf,
                                size_t count, loff_t *ppos)
{
    // A larger request gets a short read. With 4096-byte pages, a read of 10000 bytes asks the
    // owner for 4096, and the caller continues from the advanced position.
    size_t len = min(count, (size_t)PAGE_SIZE);
    char *buf = (char *)kmalloc(len, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ssize_t ret;
    {
        mutex_guard g(&of->mutex);
        // Declared after the mutex guard, so it is destroyed first: the reference is dropped while
        // the mutex is still held.
        active_ref active(of->kn);
        if (!active)
            ret = -ENODEV;
        else if (of->kn->attr.ops->read)
            ret = of->kn->attr.ops->read(of, buf, len, *ppos);
        else
            ret = -EINVAL;
    }
    if (ret > 0) {
        // The copy can fault and sleep, so it runs after the mutex and the active reference are
        // released and does not hold up node removal. On a fault the position stays put, although
        // the owner has already done its read.
        if (copy_to_user(user_buf, buf, (unsigned long)ret))
            ret = -EFAULT;
        else
            *ppos += ret;
    }
    kfree(buf);
    return ret;
}

} // namespace

extern "C" {

static ssize_t kernfs_fop_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    struct kernfs_open_file *of = kernfs_of(file);
    // This flag has to agree with ops->seq_show, since kernfs_fop_open gives seq_open a null table
    // when that method is missing.
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read(file, user_buf, count, ppos);
    return kernfs_file_direct_read(of, user_buf, count, ppos);
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static ssize_t kernfs_fop_write(struct file *file, user_ptr<const char> user_buf, size_t count,
                         loff_t *ppos)
{
    struct kernfs_open_file *of = kernfs_of(file);
    size_t len = min(count, (size_t)PAGE_SIZE);
    // One extra byte holds the terminator, so owners can parse the data as a string. A 3-byte
    // write allocates 4 bytes and still passes a length of 3.
    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    // User data is fetched before the mutex and the active reference are taken, so a slow page
    // fault here does not delay removal.
    if (copy_from_user(buf, user_buf, len)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[len] = '\0';
    ssize_t ret;
    {
        mutex_guard g(&of->mutex);
        active_ref active(of->kn);
        if (!active)
            ret = -ENODEV;
        else if (of->kn->attr.ops->write)
            ret = of->kn->attr.ops->write(of, buf, len, *ppos);
        else
            ret = -EINVAL;
    }
    // The position advances by what the owner accepted, which may be less than len. Errors leave
    // it alone.
    if (ret > 0)
        *ppos += ret;
    kfree(buf);
    return ret;
}

} // extern "C"

namespace {

// ---- Mappings ---------------------------------------------------------------------

struct kernfs_open_file *vma_of(struct vm_area_struct *vma)
{
    return kernfs_of(vma->vm_file);
}

void kernfs_vma_open(struct vm_area_struct *vma)
{
    struct kernfs_open_file *of = vma_of(vma);
    // vm_ops is null when the owner's mmap installed no operations, yet the mapping still carries
    // the wrappers. Each wrapper therefore checks it first.
    if (!of->vm_ops)
        return;
    active_ref active(of->kn);
    if (active && of->vm_ops->open)
        of->vm_ops->open(vma);
}

int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    // Faults are forwarded under an active reference. Once the node refuses references, an access
    // to an unmapped page ends in SIGBUS instead of reaching the owner.
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return VM_FAULT_SIGBUS;
    active_ref active(of->kn);
    if (!active || !of->vm_ops->fault)
        return VM_FAULT_SIGBUS;
    return of->vm_ops->fault(vma, vmf);
}

int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return VM_FAULT_SIGBUS;
    active_ref active(of->kn);
    if (!active)
        return VM_FAULT_SIGBUS;
    if (of->vm_ops->page_mkwrite)
        return of->vm_ops->page_mkwrite(vma, vmf);
    // The owner has no hook for the first write to a page, so the file times are updated here and
    // the write is allowed by returning 0.
    file_update_time(vma->vm_file);
    return 0;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
                      int write)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return -EINVAL;
    active_ref active(of->kn);
    if (!active || !of->vm_ops->access)
        return -EINVAL;
    return of->vm_ops->access(vma, addr, buf, len, write);
}

} // namespace

extern "C" {

extern const struct vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};


// Lets the owner set up the mapping, then saves its vm_ops in the open file and puts kernfs_vm_ops
// in their place, so later faults pass through the active reference check.
static int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct kernfs_open_file *of = kernfs_of(file);
    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;

    mutex_guard g(&of->mutex);
    active_ref active(of->kn);
    if (!active)
        return -ENODEV;
    if (int rc = of->kn->attr.ops->mmap(of, vma); rc)
        return rc;
    // The owner handed the mapping to another file: nothing to wrap.
    if (vma->vm_file != file)
        return 0;
    // An open file has a single vm_ops slot for all its mappings. A second mapping with different
    // operations would redirect the faults of the first.
    if (of->mmapped && of->vm_ops != vma->vm_ops)
        return -EINVAL;
    // A close cannot be wrapped: it would run after the node is gone.
    if (vma->vm_ops && vma->vm_ops->close)
        return -EINVAL;
    of->vm_ops = vma->vm_ops;
    of->mmapped = true;
    vma->vm_ops = &kernfs_vm_ops;
    return 0;
}

} // extern "C"

namespace {

// ---- Open nodes ---------------------------------------------------------------------

int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on, *fresh = nullptr;
    for (;;) {
        {
            mutex_guard m(&kernfs_open_file_mutex);
            spin_guard s(&kernfs_open_node_lock);
            // The node is looked up again after the allocation, because another open may have
            // installed one meanwhile. If so, that one is used and fresh is freed below.
            if (!kn->attr.open && fresh) {
                kn->attr.open = fresh;
                fresh = nullptr;
            }
            on = kn->attr.open;
            if (on) {
                atomic_inc(&on->refcnt);
                list_add_tail(&of->list, &on->files);
            }
        }
        if (on) {
            kfree(fresh);
            return 0;
        }
        // GFP_KERNEL may sleep, so the allocation happens with both locks released and the loop
        // then retries.
        fresh = (struct kernfs_open_node *)kmalloc(sizeof(*fresh), GFP_KERNEL);
        if (!fresh)
            return -ENOMEM;
        // The count starts at 0 because the next pass adds this opener's reference, giving 1.
        atomic_set(&fresh->refcnt, 0);
        // Starts at 1 while a zeroed open file has event 0, so a poll before the first seq_show
        // reports a change.
        atomic_set(&fresh->event, 1);
        init_waitqueue_head(&fresh->poll);
        INIT_LIST_HEAD(&fresh->files);
    }
}

} // namespace

extern "C" {

// of is NULL for a temporary reference (unmapping).
static void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    // Can be read without the lock: the caller still owns a reference, so attr.open cannot be
    // cleared yet.
    struct kernfs_open_node *on = kn->attr.open;
    struct kernfs_open_node *dead = nullptr;
    {
        mutex_guard m(&kernfs_open_file_mutex);
        spin_guard s(&kernfs_open_node_lock);
        if (of)
            list_del(&of->list);
        // The pointer is cleared under the same spinlock as the final decrement, so another opener
        // cannot pick up an open node whose count reached zero. With two opens the first close
        // leaves 1 and the node stays; the second frees it.
        if (atomic_dec_and_test(&on->refcnt)) {
            kn->attr.open = nullptr;
            dead = on;
        }
    }
    kfree(dead);
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
    auto *kn = (struct kernfs_node *)file->f_path.dentry->d_fsdata;
    // Held just for the duration of open. Later calls take their own reference, so a file kept
    // open does not block removal.
    active_ref active(kn);
    if (!active)
        return -ENODEV;

    const struct kernfs_ops *ops = kn->attr.ops;
    // A mappable file counts as both readable and writable, even if the owner has no read or write
    // method.
    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;
    // The mode bits are checked against the whole node, not the caller. A file with mode 0444
    // refuses a writing open even for a user who bypasses permission checks.
    if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
        return -EACCES;
    if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
        return -EACCES;

    // Zeroed memory matters: event 0, mmapped false and vm_ops null are the starting state the
    // poll and mapping code rely on.
    auto *of = (struct kernfs_open_file *)kzalloc(sizeof(struct kernfs_open_file), GFP_KERNEL);
    if (!of)
        return -ENOMEM;
    mutex_init(&of->mutex);
    of->kn = kn;
    of->file = file;

    // Called with a null table for direct files as well, so that kernfs_of finds its seq_file in
    // every case.
    int error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (error) {
        kfree(of);
        return error;
    }
    ((struct seq_file *)file->private_data)->private_ = of;
    // seq_open took positional writes away; attribute writes use them.
    if (file->f_mode & FMODE_WRITE)
        file->f_mode |= FMODE_PWRITE;

    // Comes last, since from here on kernfs_unmap_bin_file can find of through the list and it
    // must be fully set up.
    error = kernfs_get_open_node(kn, of);
    if (error) {
        seq_release(inode, file);
        kfree(of);
        return error;
    }
    return 0;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
    auto *kn = (struct kernfs_node *)filp->f_path.dentry->d_fsdata;
    // Fetched before seq_release, which frees the seq_file that leads to it. No active reference
    // is taken, so closing also works after the node is removed.
    struct kernfs_open_file *of = kernfs_of(filp);
    // Takes of off the files list before it is freed, so a concurrent unmapping walk cannot meet a
    // stale entry.
    kernfs_put_open_node(kn, of);
    seq_release(inode, filp);
    kfree(of);
    return 0;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static unsigned int kernfs_fop_poll(struct file *filp, poll_table *wait)
{
    struct kernfs_open_file *of = kernfs_of(filp);
    auto *kn = (struct kernfs_node *)filp->f_path.dentry->d_fsdata;
    // Stays valid without a lock because this open file holds a reference on the open node until
    // release.
    struct kernfs_open_node *on = kn->attr.open;
    {
        active_ref active(kn);
        if (!active)
            return DEFAULT_POLLMASK | POLLERR | POLLPRI;
        poll_wait(filp, &on->poll, wait);
    }
    // seq_show saved the count it saw, so a difference means kernfs_notify ran since. For example,
    // a saved 1 against a current 2 reports POLLERR and POLLPRI until the file is shown again.
    if (of->event != atomic_read(&on->event))
        return DEFAULT_POLLMASK | POLLERR | POLLPRI;
    return DEFAULT_POLLMASK;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Tears down the user mappings of the node's open files. The next access faults again and goes
// through kernfs_vma_fault, which checks the active reference.
void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
    if (!(kn->flags & KERNFS_HAS_MMAP))
        return;
    struct kernfs_open_node *on;
    {
        // The files list needs a mutex, which cannot be taken under a spinlock. A temporary
        // reference keeps the open node alive between the two locks, even if the last file closes
        // meanwhile.
        spin_guard s(&kernfs_open_node_lock);
        on = kn->attr.open;
        if (on)
            atomic_inc(&on->refcnt);
    }
    if (!on)
        return;
    {
        mutex_guard m(&kernfs_open_file_mutex);
        struct kernfs_open_file *of;
        list_for_each_entry(of, &on->files, list) {
            struct inode *inode = file_inode(of->file);
            // A length of 0 means up to the end of the file, and the final 1 includes private
            // copied pages.
            unmap_mapping_range(inode->i_mapping, 0, 0, 1);
        }
    }
    kernfs_put_open_node(kn, nullptr);
}

void kernfs_notify(struct kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    // Holding the lock keeps the open node from being freed during the wake-up.
    spin_guard s(&kernfs_open_node_lock);
    // With no open node there is nobody to wake, and nothing needs recording since a later open
    // starts out with a pending event.
    if (struct kernfs_open_node *on = kn->attr.open) {
        // Raised before the wake-up, so a woken poller that compares counts sees the new value.
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
    }
}
EXPORT_SYMBOL_GPL(kernfs_notify);

const struct file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

} // extern "C"

// Open-file objects: construction, the system-wide count and limit, and
// the reference drop whose last step releases the file.
//
// Files are freed after an RCU grace period so that descriptor lookups take
// no lock. The last fput of a user task releases the file as task work on
// its way back to user space, never under the caller's locks; interrupt
// context, kernel threads and tasks past their last task work go through a
// lock-free list that a delayed work item drains a tick later.
#include <tovra/sysctl.h>
#include <tovra/fsnotify.h>
#include <tovra/fs.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/percpu_counter.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/task_work.h>
#include <tovra/workqueue.h>
#include <tovra/eventpoll.h>
#include "file_internal.h"

extern "C" {

struct files_stat_struct files_stat = {
    .nr_files = 0,
    .nr_free_files = 0,
    .max_files = NR_FILE,
};

static struct kmem_cache *filp_cachep;
struct percpu_counter nr_files;
// Approximate count at the last "file-max limit" report.
static long old_max;

static long get_nr_files(void)
{
    return (long)percpu_counter_read_positive(&nr_files);
}

unsigned long get_max_files(void)
{
    return files_stat.max_files;
}
EXPORT_SYMBOL_GPL(get_max_files);

// /proc/sys/fs/file-nr: the three figures with the count refreshed.
int proc_nr_files(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                  loff_t *ppos)
{
    files_stat.nr_files = (unsigned long)get_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// RCU callback: the object may still be seen by a lock-free descriptor
// lookup until here, which refuses it for its zero count.
static void file_free_rcu(struct callback_head *head)
{
    struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
    percpu_counter_dec(&nr_files);
    call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

struct file *get_empty_filp(void)
{
    const struct cred *cred = current_cred();

    // Privileged callers are never refused for the limit.
    if ((unsigned long)get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        // The approximate count may be off by the batch on every CPU.
        if ((unsigned long)percpu_counter_sum_positive(&nr_files) >= files_stat.max_files) {
            long nr = get_nr_files();
            if (nr > old_max) {
                pr_info("VFS: file-max limit %lu reached\n", get_max_files());
                old_max = nr;
            }
            return (struct file *)ERR_PTR(-ENFILE);
        }
    }

    struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
    if (!f)
        return (struct file *)ERR_PTR(-ENOMEM);

    percpu_counter_inc(&nr_files);
    f->f_cred = get_cred(cred);
    if (int error = security_file_alloc(f); error) {
        file_free(f);
        return (struct file *)ERR_PTR(error);
    }

    atomic_long_set(&f->f_count, 1);
    rwlock_init(&f->f_owner.lock);
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    INIT_LIST_HEAD(&f->f_ep_links);
    INIT_LIST_HEAD(&f->f_tfile_llink);
    return f;
}

struct file *alloc_file(struct path *path, fmode_t mode, const struct file_operations *fop)
{
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;

    file->f_path = *path;
    file->f_inode = path->dentry->d_inode;
    file->f_mapping = path->dentry->d_inode->i_mapping;
    file->f_mode = mode;
    file->f_op = fop;
    if ((mode & FMODE_WRITE) && !special_file(path->dentry->d_inode->i_mode)) {
        file_take_write(file);
        WARN_ON(mnt_clone_write(path->mnt));
    }
    return file;
}
EXPORT_SYMBOL(alloc_file);

// The release sequence; process context, no locks of the caller held.
static void __fput(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct vfsmount *mnt = file->f_path.mnt;
    struct inode *inode = file->f_inode;

    fsnotify_close(file);
    eventpoll_release(file);
    locks_remove_flock(file);
    if (unlikely(file->f_flags & FASYNC)) {
        if (file->f_op->fasync)
            file->f_op->fasync(-1, file, 0);
    }
    if (file->f_op->release)
        file->f_op->release(inode, file);
    security_file_free(file);
    if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev != nullptr &&
                 !(file->f_mode & FMODE_PATH)))
        cdev_put(inode->i_cdev);
    module_put(file->f_op->owner);
    put_pid(file->f_owner.pid);
    if (file->f_mode & FMODE_READCOUNT)
        atomic_dec(&inode->i_readcount);
    if ((file->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
        drop_write_count(inode);
        __mnt_drop_write(mnt);
    }
    file->f_path.dentry = nullptr;
    file->f_path.mnt = nullptr;
    file->f_inode = nullptr;
    file_free(file);
    // Files made by the kernel for itself may have no name.
    if (dentry)
        dput(dentry);
    if (mnt)
        mntput(mnt);
}

static void ____fput(struct callback_head *work)
{
    __fput(container_of(work, struct file, f_u.fu_rcuhead));
}

struct llist_head delayed_fput_list;

static void delayed_fput(struct work_struct *unused)
{
    struct llist_node *node = llist_del_all(&delayed_fput_list);
    struct llist_node *next;

    for (; node; node = next) {
        next = llist_next(node);
        __fput(llist_entry(node, struct file, f_u.fu_llist));
    }
}

DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

void flush_delayed_fput(void)
{
    delayed_fput(nullptr);
    // A work item that took the list before us may still be releasing:
    // the caller counts on every file put so far being gone.
    flush_delayed_work(&delayed_fput_work);
}

void fput(struct file *file)
{
    if (!atomic_dec_and_test(&file->f_count))
        return;

    // A user task releases on its way back to user space, holding no
    // lock of its caller's; past its last task work (late in exit) it
    // falls back to the list like interrupts and kernel threads.
    if (!in_interrupt() && !(current->flags & PF_KTHREAD)) {
        init_task_work(&file->f_u.fu_rcuhead, ____fput);
        if (!task_work_add(current, &file->f_u.fu_rcuhead, true))
            return;
    }
    if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
        schedule_delayed_work(&delayed_fput_work, 1);
}
EXPORT_SYMBOL(fput);

void __fput_sync(struct file *file)
{
    if (atomic_dec_and_test(&file->f_count)) {
        BUG_ON(!(current->flags & PF_KTHREAD));
        __fput(file);
    }
}
EXPORT_SYMBOL(__fput_sync);

void put_filp(struct file *file)
{
    if (atomic_dec_and_test(&file->f_count)) {
        security_file_free(file);
        file_free(file);
    }
}

void __init files_init(unsigned long mempages)
{
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    // One file per 10 KiB of memory, at least NR_FILE.
    unsigned long n = (unsigned long)((u64)mempages * (PAGE_SIZE / 1024) / 10);
    files_stat.max_files = max(n, (unsigned long)NR_FILE);
    files_defer_init();
    if (percpu_counter_init(&nr_files, 0))
        panic("VFS: cannot count files");
}

} // extern "C"

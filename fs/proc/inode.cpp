// Inodes of registered entries and the file operations that guard every
// regular entry: a call enters only while the entry is live, and removal
// waits for the calls inside and runs each open file's release once.
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/pid.h>
#include <tovra/poll.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/sched.h>
#include <tovra/pagemap.h>
#include <tovra/namei.h>
#include <tovra/rcupdate.h>
#include <tovra/sysctl.h>
#include <tovra/timekeeping.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include "internal.h"

extern "C" {
struct kmem_cache *proc_inode_cachep;
}

namespace {

// A caller enters only while no removal has started.
bool use_pde(struct proc_dir_entry *pde)
{
    int v = atomic_read(&pde->in_use);
    while (v >= 0) {
        int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

void unuse_pde(struct proc_dir_entry *pde)
{
    if ((unsigned int)atomic_dec_return(&pde->in_use) == PDE_IN_USE_BIAS)
        complete(pde->pde_unload_completion);
}

} // namespace

extern "C" {

// Called and returns with pde_unload_lock held; drops it meanwhile.
// Exactly one caller runs release for an opener; any other waits for it.
static void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
    if (pdeo->closing) {
        DECLARE_COMPLETION_ONSTACK(c);
        pdeo->c = &c;
        spin_unlock(&pde->pde_unload_lock);
        wait_for_completion(&c);
        spin_lock(&pde->pde_unload_lock);
        return;
    }
    pdeo->closing = 1;
    spin_unlock(&pde->pde_unload_lock);
    struct file *file = pdeo->file;
    pde->proc_fops->release(file_inode(file), file);
    spin_lock(&pde->pde_unload_lock);
    list_del(&pdeo->lh);
    if (pdeo->c)
        complete(pdeo->c);
    kfree(pdeo);
}

} // extern "C"

namespace {

// Runs op on the live entry of file, or gives dead when it is being removed.
template <typename R, typename Op>
R with_pde(struct file *file, R dead, Op op)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    if (!use_pde(pde))
        return dead;
    R rv = op(pde->proc_fops);
    unuse_pde(pde);
    return rv;
}

} // namespace

// The slab constructor, file-local.
extern "C" {
static void init_once(void *foo)
{
    auto *ei = (struct proc_inode *)foo;
    inode_init_once(&ei->vfs_inode);
}
} // extern "C"

namespace {

void proc_i_callback(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

} // namespace

extern "C" {

void proc_entry_rundown(struct proc_dir_entry *de)
{
    DECLARE_COMPLETION_ONSTACK(c);
    de->pde_unload_completion = &c;
    if ((unsigned int)atomic_add_return((int)PDE_IN_USE_BIAS, &de->in_use) != PDE_IN_USE_BIAS)
        wait_for_completion(&c);

    spin_lock(&de->pde_unload_lock);
    while (!list_empty(&de->pde_openers)) {
        auto *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
        close_pdeo(de, pdeo);
    }
    spin_unlock(&de->pde_unload_lock);
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
    return with_pde(file, (loff_t)-EINVAL, [&](const struct file_operations *fops) {
        auto llseek = fops->llseek ? fops->llseek : default_llseek;
        return llseek(file, offset, whence);
    });
}

static ssize_t proc_reg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return with_pde(file, (ssize_t)-EIO, [&](const struct file_operations *fops) {
        return fops->read ? fops->read(file, buf, count, ppos) : (ssize_t)-EIO;
    });
}

static ssize_t proc_reg_write(struct file *file, user_ptr<const char> buf, size_t count,
                              loff_t *ppos)
{
    return with_pde(file, (ssize_t)-EIO, [&](const struct file_operations *fops) {
        return fops->write ? fops->write(file, buf, count, ppos) : (ssize_t)-EIO;
    });
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
    return with_pde(file, (unsigned int)DEFAULT_POLLMASK, [&](const struct file_operations *fops) {
        return fops->poll ? fops->poll(file, pts) : (unsigned int)DEFAULT_POLLMASK;
    });
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return with_pde(file, (long)-ENOTTY, [&](const struct file_operations *fops) {
        return fops->unlocked_ioctl ? fops->unlocked_ioctl(file, cmd, arg) : (long)-ENOTTY;
    });
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
    return with_pde(file, -EIO, [&](const struct file_operations *fops) {
        return fops->mmap ? fops->mmap(file, vma) : -EIO;
    });
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr,
                                                unsigned long len, unsigned long pgoff,
                                                unsigned long flags)
{
    return with_pde(file, (unsigned long)-EIO, [&](const struct file_operations *fops) {
        if (fops->get_unmapped_area)
            return fops->get_unmapped_area(file, orig_addr, len, pgoff, flags);
        struct mm_struct *mm = current->mm;
        if (mm && mm->get_unmapped_area)
            return mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
        return orig_addr;
    });
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    auto *pdeo = (struct pde_opener *)kzalloc(sizeof(struct pde_opener), GFP_KERNEL);
    if (!pdeo)
        return -ENOMEM;
    if (!use_pde(pde)) {
        kfree(pdeo);
        return -ENOENT;
    }
    int rv = 0;
    if (pde->proc_fops->open)
        rv = pde->proc_fops->open(inode, file);
    if (rv == 0 && pde->proc_fops->release) {
        pdeo->file = file;
        spin_lock(&pde->pde_unload_lock);
        list_add(&pdeo->lh, &pde->pde_openers);
        spin_unlock(&pde->pde_unload_lock);
    } else {
        kfree(pdeo);
    }
    unuse_pde(pde);
    return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    spin_lock(&pde->pde_unload_lock);
    struct pde_opener *pdeo;
    list_for_each_entry(pdeo, &pde->pde_openers, lh) {
        if (pdeo->file == file) {
            close_pdeo(pde, pdeo);
            break;
        }
    }
    spin_unlock(&pde->pde_unload_lock);
    return 0;
}

const struct file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

struct inode *proc_alloc_inode(struct super_block *sb)
{
    (void)sb;
    auto *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns.ns = nullptr;
    ei->ns.ns_ops = nullptr;
    struct inode *inode = &ei->vfs_inode;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    return inode;
}

void proc_destroy_inode(struct inode *inode)
{
    call_rcu(&inode->i_rcu, proc_i_callback);
}

void proc_evict_inode(struct inode *inode)
{
    truncate_inode_pages(&inode->i_data, 0);
    clear_inode(inode);

    struct proc_inode *ei = PROC_I(inode);
    put_pid(ei->pid);
    ei->pid = nullptr;
    if (ei->pde) {
        pde_put(ei->pde);
        ei->pde = nullptr;
    }
    struct ctl_table_header *head = ei->sysctl;
    if (head) {
        ei->sysctl = nullptr;
        sysctl_head_put(head);
    }
    if (ei->ns.ns && ei->ns.ns_ops) {
        ei->ns.ns_ops->put(ei->ns.ns);
        ei->ns.ns = nullptr;
    }
}

const struct super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

void __init proc_init_inodecache(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
                                          init_once);
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (!inode) {
        pde_put(de);
        return nullptr;
    }
    inode->i_ino = de->low_ino;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    PROC_I(inode)->pde = de;
    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    if (de->size)
        inode->i_size = de->size;
    if (de->nlink)
        set_nlink(inode, de->nlink);
    WARN_ON(!de->proc_iops);
    inode->i_op = de->proc_iops;
    if (de->proc_fops) {
        if (S_ISREG(inode->i_mode))
            inode->i_fop = &proc_reg_file_ops;
        else
            inode->i_fop = de->proc_fops;
    }
    return inode;
}

int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);
    int error = inode_change_ok(inode, iattr);
    if (error)
        return error;
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    // Later inodes of the entry show the change.
    de->uid = inode->i_uid;
    de->gid = inode->i_gid;
    de->mode = inode->i_mode;
    return 0;
}

int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    (void)mnt;
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);
    if (de && de->nlink)
        set_nlink(inode, de->nlink);
    generic_fillattr(inode, stat);
    return 0;
}

static void *proc_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct proc_dir_entry *pde = PDE(dentry->d_inode);
    nd_set_link(nd, (char *)pde->data);
    return nullptr;
}

const struct inode_operations proc_link_inode_operations = {
    .follow_link = proc_follow_link,
    .readlink = generic_readlink,
};

const struct inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

const struct file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_readdir,
};

const struct inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

} // extern "C"

// Directory notification (fcntl F_NOTIFY): one shared group with at most
// one mark per directory, which carries a chain of registrations; an event
// sends each matching registration's owner its file's signal. Nothing is
// queued.
#include <tovra/fsnotify.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <uapi/tovra/fcntl.h>

struct dnotify_struct {
    struct dnotify_struct *dn_next;
    __u32 dn_mask;
    int dn_fd;
    struct file *dn_filp;
    fl_owner_t dn_owner;
};

struct dnotify_mark {
    struct fsnotify_mark fsn_mark;
    struct dnotify_struct *dn;      // under fsn_mark.lock
};

extern "C" {

static struct kmem_cache *dnotify_struct_cache;
static struct kmem_cache *dnotify_mark_cache;
struct fsnotify_group *dnotify_group;

// Mark lock held: the mark wants what its registrations want.
static void dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
    auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
    u32 new_mask = 0;
    for (struct dnotify_struct *dn = dn_mark->dn; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
    if (fsn_mark->mask == new_mask)
        return;
    fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
    fsnotify_recalc_inode_mask(fsn_mark->i.inode);
}

static int dnotify_handle_event(struct fsnotify_group *, struct inode *inode,
                                struct fsnotify_mark *inode_mark, struct fsnotify_mark *, u32 mask,
                                void *, int, const unsigned char *, u32)
{
    if (!S_ISDIR(inode->i_mode))
        return 0;
    auto *dn_mark = container_of(inode_mark, struct dnotify_mark, fsn_mark);
    u32 test_mask = mask & ~FSN_ON_CHILD;
    spin_guard g(&inode_mark->lock);
    struct dnotify_struct **prev = &dn_mark->dn;
    struct dnotify_struct *dn;
    while ((dn = *prev) != nullptr) {
        if (!(dn->dn_mask & test_mask)) {
            prev = &dn->dn_next;
            continue;
        }
        send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        if (dn->dn_mask & FSN_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(inode_mark);
        }
    }
    return 0;
}

static void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
    BUG_ON(dn_mark->dn);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

extern const struct fsnotify_ops dnotify_fsnotify_ops;
const struct fsnotify_ops dnotify_fsnotify_ops = {
    .handle_event = dnotify_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
};

void dnotify_flush(struct file *filp, fl_owner_t id)
{
    struct inode *inode = file_inode(filp);
    // Every close comes here: most directories carry no mark at all.
    if (!S_ISDIR(inode->i_mode) || hlist_empty(&inode->i_fsnotify_marks))
        return;
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
    if (!fsn_mark)
        return;
    auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
    mutex_lock(&dnotify_group->mark_mutex);
    spin_lock(&fsn_mark->lock);
    struct dnotify_struct **prev = &dn_mark->dn;
    struct dnotify_struct *dn;
    while ((dn = *prev) != nullptr) {
        if (dn->dn_owner == id && dn->dn_filp == filp) {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(fsn_mark);
            break;
        }
        prev = &dn->dn_next;
    }
    bool empty = !dn_mark->dn;
    spin_unlock(&fsn_mark->lock);
    if (empty)
        fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
    mutex_unlock(&dnotify_group->mark_mutex);
    fsnotify_put_mark(fsn_mark);
}

static u32 convert_arg(unsigned long arg)
{
    u32 new_mask = FSN_ON_CHILD;
    if (arg & DN_MULTISHOT)
        new_mask |= FSN_DN_MULTISHOT;
    if (arg & DN_DELETE)
        new_mask |= FSN_DELETE | FSN_MOVED_FROM;
    if (arg & DN_MODIFY)
        new_mask |= FSN_MODIFY;
    if (arg & DN_ACCESS)
        new_mask |= FSN_ACCESS;
    if (arg & DN_ATTRIB)
        new_mask |= FSN_ATTRIB;
    if (arg & DN_RENAME)
        new_mask |= FSN_DN_RENAME;
    if (arg & DN_CREATE)
        new_mask |= FSN_CREATE | FSN_MOVED_TO;
    return new_mask;
}

// Mark lock held. -EEXIST when the owner's registration for filp took the
// bits instead of dn.
static int attach_dn(struct dnotify_struct *dn, struct dnotify_mark *dn_mark, fl_owner_t id,
                     int fd, struct file *filp, u32 mask)
{
    for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
        if (odn->dn_owner == id && odn->dn_filp == filp) {
            odn->dn_fd = fd;
            odn->dn_mask |= mask;
            return -EEXIST;
        }
    }
    dn->dn_mask = mask;
    dn->dn_fd = fd;
    dn->dn_filp = filp;
    dn->dn_owner = id;
    dn->dn_next = dn_mark->dn;
    dn_mark->dn = dn;
    return 0;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
    if (!dir_notify_enable)
        return -EINVAL;
    fl_owner_t id = current->files;
    if (!(arg & ~(unsigned long)DN_MULTISHOT)) {
        dnotify_flush(filp, id);
        return 0;
    }
    struct inode *inode = file_inode(filp);
    if (!S_ISDIR(inode->i_mode))
        return -ENOTDIR;
    auto *dn = (struct dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
    if (!dn)
        return -ENOMEM;
    auto *new_dn_mark = (struct dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
    if (!new_dn_mark) {
        kmem_cache_free(dnotify_struct_cache, dn);
        return -ENOMEM;
    }
    u32 mask = convert_arg(arg);
    struct fsnotify_mark *new_fsn_mark = &new_dn_mark->fsn_mark;
    fsnotify_init_mark(new_fsn_mark, dnotify_free_mark);
    new_fsn_mark->mask = mask;
    new_dn_mark->dn = nullptr;

    int error = 0;
    bool destroy = false;
    mutex_lock(&dnotify_group->mark_mutex);
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
    struct dnotify_mark *dn_mark;
    if (fsn_mark) {
        dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
    } else {
        error = fsnotify_add_mark_locked(new_fsn_mark, dnotify_group, inode, nullptr, 0);
        if (error) {
            mutex_unlock(&dnotify_group->mark_mutex);
            goto out_err;
        }
        fsn_mark = new_fsn_mark;
        dn_mark = new_dn_mark;
        new_fsn_mark = nullptr;     // our reference is fsn_mark's now
    }
    spin_lock(&fsn_mark->lock);
    {
        // A close in between has already cleaned up: register nothing.
        rcu_read_lock();
        struct file *f = fcheck_files(current->files, (unsigned int)fd);
        rcu_read_unlock();
        if (f != filp) {
            destroy = dn_mark == new_dn_mark && !dn_mark->dn;
            goto out;
        }
    }
    error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
    if (error) {
        destroy = dn_mark == new_dn_mark && !dn_mark->dn;
        goto out;
    }
    if (!attach_dn(dn, dn_mark, id, fd, filp, mask))
        dn = nullptr;
    dnotify_recalc_inode_mask(fsn_mark);
out:
    spin_unlock(&fsn_mark->lock);
    if (destroy)
        fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
    mutex_unlock(&dnotify_group->mark_mutex);
    fsnotify_put_mark(fsn_mark);
out_err:
    if (new_fsn_mark)
        fsnotify_put_mark(new_fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return error;
}

static int __init dnotify_init(void)
{
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0,
                                             SLAB_PANIC, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0,
                                           SLAB_PANIC, nullptr);
    dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
    if (IS_ERR(dnotify_group))
        panic("unable to allocate fsnotify group for dnotify\n");
    return 0;
}
fs_initcall(dnotify_init);

} // extern "C"

// securityfs: one shared in-memory tree that security modules fill with
// their control and status files; an internal mount holds it while any
// entry exists, and user space mounts the same super block anywhere.
#include <tovra/security.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/libfs.h>
#include <tovra/mount.h>
#include <tovra/mutex.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include "securityfs_internal.h"

extern "C" {

// Both guarded by the simple file-system helpers' pin lock.
struct vfsmount *mount;
// Each entry holds one pin from its creation until securityfs_remove. The first pin makes the
// internal mount and the last release drops it.
int mount_count;

struct kobject *security_kobj;

} // extern "C"

namespace {

// An inode and what its data needs when the inode goes.
struct securityfs_inode {
    // Embedded, so that SECURITYFS_I can step from the inode back to its container. That holds
    // only for inodes from securityfs_alloc_inode; on another file system's inode it would read
    // foreign memory.
    struct inode vfs_inode;
    void (*evict)(void *data);  // set before the inode is visible
};

struct kmem_cache *inode_cachep;

struct securityfs_inode *SECURITYFS_I(struct inode *inode)
{
    return container_of(inode, struct securityfs_inode, vfs_inode);
}

} // namespace

extern "C" {

// Runs when the cache sets up an object, not on each allocation, so whatever must be fresh for
// every inode is set in securityfs_alloc_inode.
static void securityfs_init_once(void *p)
{
    inode_init_once(&static_cast<struct securityfs_inode *>(p)->vfs_inode);
}

static struct inode *securityfs_alloc_inode(struct super_block *sb)
{
    auto *si = static_cast<struct securityfs_inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    if (!si)
        return nullptr;
    // A reused object still carries its old pointer. Inodes that never get an evict function, such
    // as the root, rely on this null.
    si->evict = nullptr;
    return &si->vfs_inode;
}

static void securityfs_i_callback(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(inode_cachep, SECURITYFS_I(inode));
}

static void securityfs_destroy_inode(struct inode *inode)
{
    // Path lookups under RCU may still be reading the inode, so its memory is freed only after a
    // grace period.
    call_rcu(&inode->i_rcu, securityfs_i_callback);
}

// No open or lookup is left: the data's reference can go.
static void securityfs_evict_inode(struct inode *inode)
{
    // The pages go first, because clear_inode expects an empty mapping.
    truncate_inode_pages(&inode->i_data, 0);
    clear_inode(inode);
    struct securityfs_inode *si = SECURITYFS_I(inode);
    if (si->evict) {
        si->evict(inode->i_private);
        si->evict = nullptr;
    }
}

static const struct super_operations securityfs_super_operations = {
    .alloc_inode = securityfs_alloc_inode,
    .destroy_inode = securityfs_destroy_inode,
    .evict_inode = securityfs_evict_inode,
    .statfs = simple_statfs,
};

// The simple helper's root, but every inode (the root's too) from the
// operations above.
static int fill_super(struct super_block *sb, void *data, int silent)
{
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = SECURITYFS_MAGIC;
    sb->s_op = &securityfs_super_operations;
    sb->s_time_gran = 1;
    struct inode *inode = new_inode(sb);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    // d_make_root drops the inode itself when it fails, so no iput is needed here.
    sb->s_root = d_make_root(inode);
    return sb->s_root ? 0 : -ENOMEM;
}

static struct dentry *get_sb(struct file_system_type *fs_type, int flags, const char *dev_name,
                             void *data)
{
    // Every mount gets the same super block and fill_super runs only when there is none yet, which
    // is why entries made through the internal mount show up in user space's mounts.
    return mount_single(fs_type, flags, data, fill_super);
}

} // extern "C"

namespace {

struct file_system_type fs_type = {
    .name = "securityfs",
    .mount = get_sb,
    .kill_sb = kill_litter_super,
};

struct dentry *err_dentry(int err)
{
    return static_cast<struct dentry *>(ERR_PTR(err));
}

} // namespace

int securityfs_pin_count(void)
{
    // A snapshot taken without the pin lock; it may be out of date as soon as it is returned.
    return READ_ONCE(mount_count);
}

extern "C" {

// Returns the new entry or an error pointer, never null. All failures come before evict is
// attached, so after an error data still belongs to the caller; after success evict gets it when
// the inode goes. A null parent means the root.
struct dentry *securityfs_create_file_evict(const char *name, umode_t mode, struct dentry *parent,
                                            void *data, const struct file_operations *fops,
                                            void (*evict)(void *data))
{
    pr_debug("securityfs: creating file '%s'\n", name);
    bool dir = S_ISDIR(mode);
    if (!dir) {
        // Forces a regular file whatever type the caller passed and keeps the permission bits:
        // 0444 becomes S_IFREG | 0444.
        mode = S_IFREG | (mode & 07777);
        if (!fops)
            return err_dentry(-EINVAL);
    }
    // Pinned before the root is used, since without a pin there may be no mount to take it from.
    if (int error = simple_pin_fs(&fs_type, &mount, &mount_count))
        return err_dentry(error);
    if (!parent)
        parent = mount->mnt_root;
    struct inode *dir_inode = parent->d_inode;
    struct dentry *dentry;
    {
        // Held from the lookup to d_instantiate, so two callers cannot both find the name free and
        // create it.
        mutex_guard g(&dir_inode->i_mutex);
        dentry = lookup_one_len(name, parent, (int)strlen(name));
        if (IS_ERR(dentry))
            goto out;
        if (dentry->d_inode) {
            dput(dentry);
            dentry = err_dentry(-EEXIST);
            goto out;
        }
        struct inode *inode = new_inode(dir_inode->i_sb);
        if (!inode) {
            dput(dentry);
            dentry = err_dentry(-ENOMEM);
            goto out;
        }
        inode->i_ino = get_next_ino();
        inode->i_mode = mode;
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
        inode->i_private = data;
        SECURITYFS_I(inode)->evict = evict;
        if (dir) {
            inode->i_op = &simple_dir_inode_operations;
            inode->i_fop = &simple_dir_operations;
            // A directory also counts its own "." entry, and its ".." counts as a link to the
            // parent, hence the two increments.
            inc_nlink(inode);
            inc_nlink(dir_inode);
        } else {
            inode->i_fop = fops;
        }
        // From here on lookups can find the inode, so mode, data, evict and operations are all set
        // before.
        d_instantiate(dentry, inode);
        // The lookup's reference keeps the entry; this one is the caller's.
        dget(dentry);
        return dentry;
    }
out:
    // Reached only on failure, after the mutex is released: dropping the last pin may tear down
    // the tree that holds the mutex.
    simple_release_fs(&mount, &mount_count);
    return dentry;
}
EXPORT_SYMBOL_GPL(securityfs_create_file_evict);

struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                      void *data, const struct file_operations *fops)
{
    // With no evict function, data must outlive the inode, which an open file can keep alive after
    // securityfs_remove.
    return securityfs_create_file_evict(name, mode, parent, data, fops, nullptr);
}
EXPORT_SYMBOL_GPL(securityfs_create_file);

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
    return securityfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(securityfs_create_dir);

void securityfs_remove(struct dentry *dentry)
{
    // Accepts what a failed create returned, so callers can clean up without checking each entry.
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;
    {
        mutex_guard g(&parent->d_inode->i_mutex);
        // An entry that is already gone gave up its pin then; returning here keeps the count from
        // dropping twice.
        if (!dentry->d_inode || d_unhashed(dentry))
            return;
        // A directory that still has entries stays, with its pin.
        int err = S_ISDIR(dentry->d_inode->i_mode) ? simple_rmdir(parent->d_inode, dentry)
                                                   : simple_unlink(parent->d_inode, dentry);
        if (err) {
            pr_warn("securityfs: '%pd' not removed (%d)\n", dentry, err);
            return;
        }
        d_delete(dentry);
        // The simple helper dropped the reference that kept the entry; this drops the creator's,
        // so the caller must not use dentry afterwards.
        dput(dentry);
    }
    simple_release_fs(&mount, &mount_count);
}
EXPORT_SYMBOL_GPL(securityfs_remove);

// After /sys/kernel exists (kernel/ksysfs.cpp links before this file).
static int __init securityfs_init(void)
{
    inode_cachep = kmem_cache_create("securityfs_inode_cache", sizeof(struct securityfs_inode), 0,
                                     SLAB_RECLAIM_ACCOUNT, securityfs_init_once);
    if (!inode_cachep)
        return -ENOMEM;
    security_kobj = kobject_create_and_add("security", kernel_kobj);
    if (!security_kobj) {
        kmem_cache_destroy(inode_cachep);
        return -EINVAL;
    }
    // Comes last, because a mount can follow at once and needs the inode cache. On failure the
    // earlier steps are undone in reverse order.
    int retval = register_filesystem(&fs_type);
    if (retval) {
        kobject_put(security_kobj);
        kmem_cache_destroy(inode_cachep);
    }
    return retval;
}
core_initcall(securityfs_init);

} // extern "C"

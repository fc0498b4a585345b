// Mounting a kernfs hierarchy: one super block per (root, namespace tag).
#include "kernfs-internal.h"
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/libfs.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/export.h>

namespace {

int kernfs_fill_super(struct super_block *sb)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = SYSFS_MAGIC;
    sb->s_op = &kernfs_sops;
    sb->s_time_gran = 1;

    struct inode *inode;
    {
        mutex_guard g(&kernfs_mutex);
        inode = kernfs_get_inode(sb, info->root->kn);
    }
    if (!inode) {
        pr_debug("kernfs: could not get root inode\n");
        return -ENOMEM;
    }
    struct dentry *root = d_make_root(inode);
    if (!root) {
        pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
        return -ENOMEM;
    }
    kernfs_get(info->root->kn);
    root->d_fsdata = info->root->kn;
    sb->s_root = root;
    sb->s_d_op = &kernfs_dops;
    return 0;
}

int kernfs_test_super(struct super_block *sb, void *data)
{
    struct kernfs_super_info *sb_info = kernfs_info(sb);
    auto *info = (struct kernfs_super_info *)data;
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, void *data)
{
    int error = set_anon_super(sb, data);
    if (!error)
        sb->s_fs_info = data;
    return error;
}

} // namespace

extern "C" {

struct kmem_cache *kernfs_node_cache;

const struct super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
};

const void *kernfs_super_ns(struct super_block *sb)
{
    return kernfs_info(sb)->ns;
}

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags,
                               struct kernfs_root *root, bool *new_sb_created,
                               const void *ns)
{
    auto *info = (struct kernfs_super_info *)kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL);
    if (!info)
        return (struct dentry *)ERR_PTR(-ENOMEM);
    info->root = root;
    info->ns = ns;

    struct super_block *sb = sget(fs_type, kernfs_test_super, kernfs_set_super, flags, info);
    if (IS_ERR(sb) || sb->s_fs_info != info)
        kfree(info);
    if (IS_ERR(sb))
        return (struct dentry *)sb;
    if (new_sb_created)
        *new_sb_created = !sb->s_root;

    if (!sb->s_root) {
        if (int error = kernfs_fill_super(sb); error) {
            deactivate_locked_super(sb);
            return (struct dentry *)ERR_PTR(error);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

void kernfs_kill_sb(struct super_block *sb)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    // The root dentry has no dentry operations: its node reference, taken
    // when the super block was filled, is dropped here.
    struct kernfs_node *root_kn = sb->s_root ? (struct kernfs_node *)sb->s_root->d_fsdata
                                             : nullptr;
    kill_anon_super(sb);
    kfree(info);
    kernfs_put(root_kn);
}

void __init kernfs_init(void)
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
                                          SLAB_PANIC, nullptr);
    kernfs_inode_init();
}

} // extern "C"

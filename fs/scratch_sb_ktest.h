#pragma once
// A super block of the dcache and inode tests' own: no file-system type, no
// mount, only what the caches use. Operations are the test's; counters
// record what the caches called.
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/rwsem.h>
#include <tovra/rcupdate.h>
#include <tovra/pagemap.h>

namespace scratch_ktest {

struct counters {
    atomic_t evicted;       // evict_inode calls
    atomic_t released;      // d_release calls
    atomic_t pruned;        // d_prune calls
    atomic_t dirtied;       // dirty_inode calls
};
inline counters calls;

inline struct dentry *dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    d_add(dentry, nullptr);
    return nullptr;
}

inline void *fake_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    return nullptr;
}

inline const struct inode_operations dir_iops = { .lookup = dir_lookup };
inline const struct inode_operations autodir_iops = {};
inline const struct inode_operations symlink_iops = { .follow_link = fake_follow_link };

inline void scratch_evict_inode(struct inode *inode)
{
    atomic_inc(&calls.evicted);
    truncate_inode_pages(&inode->i_data, 0);
    clear_inode(inode);
}

inline void scratch_dirty_inode(struct inode *inode, int flags)
{
    atomic_inc(&calls.dirtied);
}

inline const struct super_operations scratch_sops = {
    .dirty_inode = scratch_dirty_inode,
    .evict_inode = scratch_evict_inode,
};

inline void count_release(struct dentry *dentry)
{
    atomic_inc(&calls.released);
}

inline void count_prune(struct dentry *dentry)
{
    atomic_inc(&calls.pruned);
}

inline const struct dentry_operations counting_dops = {
    .d_release = count_release,
    .d_prune = count_prune,
};

inline struct file_system_type scratch_type = { .name = "scratch" };

inline void reset_calls()
{
    atomic_set(&calls.evicted, 0);
    atomic_set(&calls.released, 0);
    atomic_set(&calls.pruned, 0);
    atomic_set(&calls.dirtied, 0);
}

inline struct super_block *new_sb(const struct dentry_operations *dops = &counting_dops)
{
    auto *sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
    if (!sb)
        return nullptr;
    INIT_LIST_HEAD(&sb->s_inodes);
    INIT_HLIST_BL_HEAD(&sb->s_anon);
    if (list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru)) {
        list_lru_destroy(&sb->s_dentry_lru);
        kfree(sb);
        return nullptr;
    }
    init_rwsem(&sb->s_umount);
    mutex_init(&sb->s_vfs_rename_mutex);
    sb->s_op = &scratch_sops;
    sb->s_d_op = dops;
    sb->s_flags = MS_ACTIVE;
    sb->s_type = &scratch_type;
    strcpy(sb->s_id, "scratch");
    sb->s_time_gran = 1;
    sb->s_blocksize_bits = 12;
    sb->s_blocksize = 4096;
    reset_calls();
    return sb;
}

inline struct inode *new_test_inode(struct super_block *sb, umode_t mode,
                                    const struct inode_operations *iops = nullptr)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    if (iops)
        inode->i_op = iops;
    else if (S_ISDIR(mode))
        inode->i_op = &dir_iops;
    return inode;
}

inline struct dentry *new_root(struct super_block *sb)
{
    struct dentry *root = d_make_root(new_test_inode(sb, S_IFDIR | 0755));
    sb->s_root = root;
    return root;
}

// A hashed child of parent with a new inode of the given mode (0: negative),
// holding one reference for the caller.
inline struct dentry *add_child(struct dentry *parent, const char *name, umode_t mode,
                                const struct inode_operations *iops = nullptr)
{
    struct dentry *d = d_alloc_name(parent, name);
    if (!d)
        return nullptr;
    d_add(d, mode ? new_test_inode(parent->d_sb, mode, iops) : nullptr);
    return d;
}

// What unmount does to the caches; every dentry must be unused by then.
inline void kill_sb(struct super_block *sb)
{
    down_write(&sb->s_umount);
    if (sb->s_root)
        shrink_dcache_for_umount(sb);
    sb->s_flags &= ~MS_ACTIVE;
    evict_inodes(sb);
    up_write(&sb->s_umount);
    // Freed objects point at nothing of the super block, but let their
    // grace periods pass before the next case counts them.
    rcu_barrier();
    list_lru_destroy(&sb->s_dentry_lru);
    list_lru_destroy(&sb->s_inode_lru);
    kfree(sb);
}

inline struct qstr qstr_of(const char *name)
{
    struct qstr q;
    q.name = (const unsigned char *)name;
    q.len = strlen(name);
    q.hash = full_name_hash(q.name, q.len);
    return q;
}

} // namespace scratch_ktest

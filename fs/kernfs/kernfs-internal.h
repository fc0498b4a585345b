#pragma once
// Shared between the kernfs files: tree, inodes, open files, symlinks, mount.
#include <tovra/kernfs.h>
#include <tovra/kernel.h>
#include <tovra/fs.h>
#include <tovra/fs_attr.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/xattr.h>

// A node's persistent attributes: survive its inodes.
struct kernfs_iattrs {
    struct iattr ia_iattr;      // mode, uid, gid and the three times are used
    void *ia_secdata;
    u32 ia_secdata_len;
    struct simple_xattrs xattrs;     // "trusted." attributes
};

// One per node while at least one file is open on it.
struct kernfs_open_node {
    atomic_t refcnt;            // guarded by kernfs_open_node_lock
    atomic_t event;             // 1 when made, raised by kernfs_notify
    wait_queue_head_t poll;
    struct list_head files;     // kernfs_open_file.list; kernfs_open_file_mutex
};

// The private data of a mounted instance.
struct kernfs_super_info {
    struct kernfs_root *root;
    const void *ns;             // this mount's namespace tag
};

// Nodes unlinked in one add/remove section, released after the mutex.
struct kernfs_addrm_cxt {
    struct kernfs_node *removed;
};

#define KN_DEACTIVATED_BIAS INT_MIN

extern "C" {
extern struct mutex kernfs_mutex;
extern struct kmem_cache *kernfs_node_cache;

extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_file_fops;
extern const struct inode_operations kernfs_iops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct super_operations kernfs_sops;

// dir.cpp
unsigned int kernfs_name_hash(const char *name, const void *ns);

// The name hash's last step: the tag mixed in, the result kept to 31 bits
// and out of the positions 0 and 1 ("." and "..") and INT_MAX (end of
// directory).
static inline unsigned int kernfs_hash_finish(u32 h, const void *ns)
{
    h ^= (u32)(((u32)(unsigned long)ns * 0x9e370001u) >> 1);
    h &= 0x7fffffffu;
    if (h < 2)
        h += 2;
    if (h >= 0x7fffffffu)
        h = 0x7ffffffeu;
    return h;
}
// A node under parent (referenced), still marked removed; NULL on failure.
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
                                    unsigned flags);
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name,
                                   const void *ns);
void kernfs_addrm_start(struct kernfs_addrm_cxt *acxt);
int kernfs_add_one(struct kernfs_addrm_cxt *acxt, struct kernfs_node *kn);
void kernfs_addrm_finish(struct kernfs_addrm_cxt *acxt);
int kernfs_fop_readdir(struct file *file, struct dir_context *ctx);

// inode.cpp
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value,
                        size_t size, int flags);
ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
int kernfs_iop_removexattr(struct dentry *dentry, const char *name);
void kernfs_inode_init(void);
// Frees the security context, the extended attributes and the record.
void kernfs_free_iattrs(struct kernfs_iattrs *attrs);

// file.cpp
void kernfs_unmap_bin_file(struct kernfs_node *kn);
}

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
    return (struct kernfs_super_info *)sb->s_fs_info;
}

static inline struct kernfs_node *rb_to_kn(struct rb_node *rb)
{
    return rb ? container_of(rb, struct kernfs_node, rb) : nullptr;
}

static inline struct kernfs_root *kernfs_root(struct kernfs_node *kn)
{
    // Every directory knows its root; a node that failed to be added may
    // hang below a file, so look for the nearest directory.
    while (kernfs_type(kn) != KERNFS_DIR)
        kn = kn->parent;
    return kn->dir.root;
}

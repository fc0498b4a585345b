#pragma once
// Extended attributes: the checked VFS entry points, the dispatch of names
// to a super block's handlers by prefix, and the in-memory attribute list
// of file systems without backing store.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/gfp.h>
#include <uapi/tovra/xattr.h>

struct dentry;
struct inode;

// One entry of a super block's NULL-terminated s_xattr table. name is the
// part after prefix; flags comes back to the operations unchanged.
struct xattr_handler {
    const char *prefix;
    int flags;
    size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name,
                   size_t name_len, int handler_flags);
    int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size,
               int handler_flags);
    int (*set)(struct dentry *dentry, const char *name, const void *value, size_t size,
               int flags, int handler_flags);
};

// The attributes of one inode, kept in memory.
struct simple_xattrs {
    struct list_head head;      // of simple_xattr.list; guarded by lock
    spinlock_t lock;
};

// One attribute, its value in the same allocation.
struct simple_xattr {
    struct list_head list;
    char *name;                 // full name, allocated
    size_t size;
    char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
    INIT_LIST_HEAD(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}

extern "C" {
// The rules of each name space: 0, -EPERM or -ENODATA, or inode_permission's.
int xattr_permission(struct inode *inode, const char *name, int mask);
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
                          size_t size, int flags);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                 int flags);
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int vfs_removexattr(struct dentry *dentry, const char *name);
// Reads the value into *buffer, grown (to length + 1, zeroed) when missing
// or shorter than size; the length or an error.
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **buffer, size_t size,
                           gfp_t gfp);
// 0 when the attribute holds exactly these size bytes, else -EINVAL.
int vfs_xattr_cmp(struct dentry *dentry, const char *name, const char *value, size_t size,
                  gfp_t gfp);
// The security module's value of "security." + name.
ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);

const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers,
                                               const char **name);
ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                     int flags);
int generic_removexattr(struct dentry *dentry, const char *name);

// NULL for a size of 0 or on failure; name is left to the caller.
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
                     size_t size, int flags);
int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name);
ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
// Frees every record; the owner is going away.
void simple_xattrs_free(struct simple_xattrs *xattrs);
}

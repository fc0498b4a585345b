#pragma once
// kernfs: a tree of directories, attribute files and links owned by its
// users (sysfs), served as a mountable file system. The tree is the truth;
// dentries and inodes are made on demand and refer back to the nodes.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/rbtree.h>
#include <tovra/idr.h>
#include <tovra/mutex.h>
#include <tovra/errno.h>

struct file;
struct dentry;
struct iattr;
struct seq_file;
struct vm_area_struct;
struct vm_operations_struct;
struct super_block;
struct file_system_type;
struct lock_class_key;
struct completion;
struct kernfs_root;
struct kernfs_open_node;
struct kernfs_iattrs;

// Type bits (low nibble of `flags`) and flags of a node.
#define KERNFS_TYPE_MASK 0x000f
#define KERNFS_DIR 0x0001
#define KERNFS_FILE 0x0002
#define KERNFS_LINK 0x0004
#define KERNFS_REMOVED 0x0010       // not in the tree: before the add and from removal on
#define KERNFS_NS 0x0020            // directory whose children carry namespace tags
#define KERNFS_HAS_SEQ_SHOW 0x0040  // cached facts about ops, readable without an active ref
#define KERNFS_HAS_MMAP 0x0080
#define KERNFS_STATIC_NAME 0x0200   // `name` is the caller's constant string

// Magic of a mounted kernfs hierarchy (sysfs).
#define SYSFS_MAGIC 0x62656572

struct kernfs_elem_dir {
    unsigned long subdirs;      // number of child directories
    struct rb_root children;    // ordered by (hash, ns, name)
    struct kernfs_root *root;
    // Makes the directory's files at the first look into it (kernfs_set_fill).
    void (*fill)(struct kernfs_node *kn);
};

struct kernfs_elem_symlink {
    struct kernfs_node *target_kn;  // referenced by the link
};

struct kernfs_elem_attr {
    const struct kernfs_ops *ops;
    struct kernfs_open_node *open;  // while a file is open; guarded by kernfs_open_node_lock
    loff_t size;
};

// One node. Tree fields (parent, name, hash, ns, rb, dir.children,
// dir.subdirs, KERNFS_REMOVED) change only under kernfs_mutex.
struct kernfs_node {
    atomic_t count;             // keeps the memory; 1 at creation
    atomic_t active;            // users inside owner callbacks; INT_MIN-biased once deactivated
    struct kernfs_node *parent; // referenced; NULL for a root
    const char *name;
    struct rb_node rb;          // link in parent->dir.children
    union {
        struct completion *completion;      // the remover waits on it
        struct kernfs_node *removed_list;   // next node of a removal batch
    } u;
    const void *ns;             // namespace tag; NULL unless the parent is KERNFS_NS
    unsigned int hash;          // in [2, 0x7ffffffe]
    union {
        struct kernfs_elem_dir dir;
        struct kernfs_elem_symlink symlink;
        struct kernfs_elem_attr attr;
    };
    void *priv;                 // the owner's: sysfs keeps the kobject or the attribute
    unsigned short flags;
    umode_t mode;
    unsigned int ino;           // unique within the root
    struct kernfs_iattrs *iattr;
};

// Callbacks for mkdir, rmdir and rename from user space; each 0 or -errno.
struct kernfs_dir_ops {
    int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(struct kernfs_node *kn);
    int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
};

struct kernfs_root {
    struct kernfs_node *kn;
    struct ida ino_ida;         // inode numbers from 1 upward
    struct kernfs_dir_ops *dir_ops;
};

// One open file description of an attribute file; the seq_file's private_.
struct kernfs_open_file {
    struct kernfs_node *kn;
    struct file *file;
    struct mutex mutex;         // serialises the owner's callbacks of this open file
    int event;                  // the node's event count at the last sequential read
    struct list_head list;      // in the open node's files; kernfs_open_file_mutex
    bool mmapped;
    const struct vm_operations_struct *vm_ops;  // the owner's, wrapped
};

// The owner's callbacks of one file. Readable with seq_show, read or mmap;
// writable with write or mmap.
struct kernfs_ops {
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    // buf is a NUL-terminated kernel copy of at most 4096 bytes.
    ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

extern "C" {
// Tree construction; each returns a node or an ERR_PTR.
struct kernfs_root *kernfs_create_root(struct kernfs_dir_ops *kdops, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name,
                                         umode_t mode, void *priv, const void *ns);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
                                       struct kernfs_node *target);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name,
                                         umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv,
                                         const void *ns, bool name_is_static,
                                         struct lock_class_key *key);
// Call before the directory has children.
void kernfs_enable_ns(struct kernfs_node *kn);

// Removal waits for active users of the removed files; may sleep. Never
// call it on the node whose callback is running.
void kernfs_remove(struct kernfs_node *kn);
// The files of directory kn are made by fill(kn) when something first looks
// into kn (a lookup, a listing, a search, an addition or a removal by name),
// not now. fill makes files only, in kn; a removal of kn before that drops
// it. Nothing can tell the files from files made now but their inode
// numbers.
void kernfs_set_fill(struct kernfs_node *kn, void (*fill)(struct kernfs_node *kn));
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent,
                     const char *new_name, const void *new_ns);

// Returns the child with a reference taken, or NULL.
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
                                           const void *ns);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
// The node's path from its root ("" for a root, else "/a/b"), cut to
// buflen - 1 bytes; returns buf.
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);

// Raises the file's event count and wakes its pollers. May sleep.
void kernfs_notify(struct kernfs_node *kn);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags,
                               struct kernfs_root *root, bool *new_sb_created,
                               const void *ns);
void kernfs_kill_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);

void kernfs_init(void);
}

static inline unsigned int kernfs_type(const struct kernfs_node *kn)
{
    return kn->flags & KERNFS_TYPE_MASK;
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
    return kn->flags & KERNFS_NS;
}

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent,
                                                    const char *name, umode_t mode,
                                                    void *priv)
{
    return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}

static inline struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent,
                                                        const char *name, umode_t mode,
                                                        loff_t size,
                                                        const struct kernfs_ops *ops,
                                                        void *priv, const void *ns)
{
    return __kernfs_create_file(parent, name, mode, size, ops, priv, ns, false, nullptr);
}

static inline struct kernfs_node *kernfs_create_file(struct kernfs_node *parent,
                                                     const char *name, umode_t mode,
                                                     loff_t size,
                                                     const struct kernfs_ops *ops, void *priv)
{
    return kernfs_create_file_ns(parent, name, mode, size, ops, priv, nullptr);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline struct dentry *kernfs_mount(struct file_system_type *fs_type, int flags,
                                          struct kernfs_root *root, bool *new_sb_created)
{
    return kernfs_mount_ns(fs_type, flags, root, new_sb_created, nullptr);
}

#pragma once
// Private to fs/proc: the registered entries, the proc inode and the
// operations every part of /proc shares. Each area of /proc adds its own
// block below.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/completion.h>
#include <tovra/uidgid.h>
#include <tovra/fs.h>
#include <tovra/readdir.h>
#include <tovra/proc_fs.h>
#include <tovra/proc_ns.h>
#include <x86/pgtable_types.h>

struct ctl_table_header;
struct ctl_table;
struct pid;
struct pid_namespace;
struct task_struct;
struct seq_file;
struct dir_context;

// --- proc: the entry tree, inodes and the mount --------------------------------

// One registered entry; allocated zeroed with its name behind it.
struct proc_dir_entry {
    unsigned int low_ino;                       // 1 for the root, else dynamic
    umode_t mode;
    unsigned int nlink;                         // given to inodes; 0 leaves theirs
    kuid_t uid;
    kgid_t gid;
    loff_t size;                                // given to inodes when non-zero
    const struct inode_operations *proc_iops;   // chosen at registration by type
    const struct file_operations *proc_fops;    // the creator's
    // next, parent and subdir are guarded by proc_subdir_lock.
    struct proc_dir_entry *next;
    struct proc_dir_entry *parent;              // the root is its own parent
    struct proc_dir_entry *subdir;              // newest child first
    void *data;                                 // a link's target: owned here
    atomic_t count;                             // freed at 0; the tree holds one
    // Callers inside the operations, plus the bias once removal began.
    atomic_t in_use;
    struct completion *pde_unload_completion;
    struct list_head pde_openers;               // open files with a release
    spinlock_t pde_unload_lock;                 // guards pde_openers, closing, c
    u8 namelen;
    char name[];
};

// in_use's bias: no new caller enters an entry being removed.
#define PDE_IN_USE_BIAS 0x80000000U

// One open file of a regular entry whose operations have release.
struct pde_opener {
    struct file *file;
    struct list_head lh;        // in pde_openers
    int closing;                // somebody runs release for it
    struct completion *c;       // a second closer waits here
};

// The producers of per-process entries.
union proc_op {
    int (*proc_get_link)(struct dentry *dentry, struct path *path);
    int (*proc_read)(struct task_struct *task, char *page);
    int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                     struct task_struct *task);
};

struct proc_inode {
    struct pid *pid;                    // per-process inodes: one reference
    int fd;                             // fd and fdinfo entries
    union proc_op op;
    struct proc_dir_entry *pde;         // one reference, or NULL
    struct ctl_table_header *sysctl;    // one reference, or NULL
    struct ctl_table *sysctl_entry;
    struct proc_ns ns;
    struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
    return PROC_I(inode)->pde;
}

static inline struct pid *proc_pid(const struct inode *inode)
{
    return PROC_I(inode)->pid;
}

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *de)
{
    atomic_inc(&de->count);
    return de;
}

extern "C" {
extern struct proc_dir_entry proc_root;
// Guards every next, subdir and parent link of the tree; never held across
// anything that sleeps.
extern spinlock_t proc_subdir_lock;
// Inode number of every super block's self link.
extern unsigned int self_inum;

extern const struct file_operations proc_dir_operations;
extern const struct inode_operations proc_dir_inode_operations;
extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_file_inode_operations;
extern const struct file_operations proc_reg_file_ops;
extern const struct super_operations proc_sops;
extern const struct file_operations proc_root_operations;
extern const struct inode_operations proc_root_inode_operations;
extern const struct inode_operations proc_self_inode_operations;
extern struct file_system_type proc_fs_type;

// Drops a reference; the last one frees the entry and its inode number.
void pde_put(struct proc_dir_entry *de);
// One entry of clear_refs' soft-dirty clear (page-table lock held): a
// present entry is write-protected, and a dirty bit another CPU sets in
// it meanwhile stays.
void clear_soft_dirty(struct vm_area_struct *vma, unsigned long addr, pte_t *pte);
// May sleep: waits until no caller is inside de's operations and every open
// file's release has run; afterwards they fail as removed.
void proc_entry_rundown(struct proc_dir_entry *de);

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
// A decimal name without a leading zero; ~0U for anything else.
unsigned int name_to_int(const struct qstr *qstr);
int proc_readdir(struct file *file, struct dir_context *ctx);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir,
                              struct dentry *dentry);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
// The caller passes in a reference on de, which the inode keeps; dropped
// on failure (NULL).
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);

void proc_init_inodecache(void);
struct inode *proc_alloc_inode(struct super_block *sb);
void proc_evict_inode(struct inode *inode);
void proc_destroy_inode(struct inode *inode);

int proc_notify_change(struct dentry *dentry, struct iattr *iattr);
int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);

struct dentry *proc_mount(struct file_system_type *fs_type, int flags,
                          const char *dev_name, void *data);
void proc_kill_sb(struct super_block *sb);
bool proc_parse_options(char *options, struct pid_namespace *ns);
int proc_remount(struct super_block *sb, int *flags, char *data);
int proc_show_options(struct seq_file *seq, struct dentry *root);
int proc_fill_super(struct super_block *sb);
int proc_setup_self(struct super_block *sb);
struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_root_readdir(struct file *file, struct dir_context *ctx);
int proc_root_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
}

// --- procpid: the per-process directories and their files ----------------------
struct pid_namespace;
struct task_struct;
struct seq_file;
struct dir_context;
struct mm_struct;
struct pid;

// One row of a static per-process directory table.
struct pid_entry {
    const char *name;
    int len;
    umode_t mode;
    const struct inode_operations *iop;
    const struct file_operations *fop;
    union proc_op op;
};

typedef int instantiate_t(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                          const void *ptr);

extern "C" {
extern const struct inode_operations proc_def_inode_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct inode_operations proc_tgid_base_inode_operations;
extern const struct file_operations proc_tgid_base_operations;
extern const struct inode_operations proc_tid_base_inode_operations;
extern const struct file_operations proc_tid_base_operations;
extern const struct inode_operations proc_task_inode_operations;
extern const struct file_operations proc_task_operations;
extern const struct inode_operations proc_attr_dir_inode_operations;
extern const struct file_operations proc_attr_dir_operations;
extern const struct file_operations proc_info_file_operations;
extern const struct file_operations proc_single_file_operations;
extern const struct dentry_operations pid_dentry_operations;

extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct inode_operations proc_map_files_inode_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_ns_link_inode_operations;
extern const struct file_operations ns_file_operations;
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;

extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_pagemap_operations;
// For tests: what smaps counts as Rss and Swap for vma, in bytes, and the
// pagemap entry (new format) for the page-table entry pte at addr of vma.
// The caller holds the mapping's mmap_sem.
void smaps_rss_and_swap(struct vm_area_struct *vma, unsigned long *rss, unsigned long *swap);
u64 pagemap_entry_of_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
// For tests: the n pagemap entries of a read from the page at addr, as the
// read walks them (within one 2 MiB chunk); how many, or an error.
int pagemap_entries_for_test(struct mm_struct *mm, unsigned long addr, u64 *out, int n);
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// The "net" link of the root and the per-network-namespace trees.
int proc_net_init(void);

// The /proc root's process part.
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr);
struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
                                  const struct pid_entry *ents, unsigned int nents);
int proc_pident_readdir(struct file *file, struct dir_context *ctx,
                        const struct pid_entry *ents, unsigned int nents);
int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                            const void *ptr);
// The task behind a per-process inode with a reference, or NULL once gone.
struct task_struct *get_proc_task(struct inode *inode);

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                   struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                  struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                    struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                   struct task_struct *task);
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
                         unsigned long *data, unsigned long *resident);

int proc_fd_permission(struct inode *inode, int mask);
// Positions of mem and pagemap: any value, set or relative.
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
bool proc_fd_access_allowed(struct inode *inode);
}

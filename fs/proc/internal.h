#pragma once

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

extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// The /proc root's process part.
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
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
bool proc_fd_access_allowed(struct inode *inode);
}

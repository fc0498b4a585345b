#pragma once
// A task's root directory, working directory and file-creation mask,
// shared by the threads created with CLONE_FS.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/seqlock.h>
#include <tovra/path.h>

struct task_struct;
struct kmem_cache;

struct fs_struct {
    int users;                  // tasks sharing the record, under lock
    spinlock_t lock;            // writers, and readers that take references
    seqcount_t seq;             // bumped around every change of root or pwd
    int umask;
    int in_exec;                // a sharer is executing a new program
    struct path root;           // referenced
    struct path pwd;            // referenced
};

extern "C" {
extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;

struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
int unshare_fs_struct(void);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
int current_umask(void);
// Referenced copies, taken under the record's lock.
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
}

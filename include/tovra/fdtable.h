#pragma once
// Descriptor tables: struct files_struct with its growable struct fdtable.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/bitops.h>
#include <tovra/fs_file.h>
#include <tovra/file.h>

struct kmem_cache;
struct task_struct;

// Descriptors held by the embedded table: one bitmap word.
#define NR_OPEN_DEFAULT BITS_PER_LONG
#define INR_OPEN_CUR    1024    // RLIMIT_NOFILE soft default
#define INR_OPEN_MAX    4096    // RLIMIT_NOFILE hard default

struct fdtable {
    unsigned int max_fds;
    struct file **fd;               // slots, published for lock-free readers
    unsigned long *close_on_exec;
    unsigned long *open_fds;
    struct callback_head rcu;
};

struct files_struct {
    atomic_t count;                 // tasks and temporary users sharing it
    struct fdtable *fdt;            // published for lock-free readers
    struct fdtable fdtab;
    // Guards fdt replacement, both bitmaps, slot stores and next_fd.
    spinlock_t file_lock __aligned(64);
    int next_fd;                    // no descriptor below this is free
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

extern "C" {
extern struct files_struct init_files;
// "files_cache", created with the process caches.
extern struct kmem_cache *files_cachep;

int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end,
               unsigned int flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
int expand_files(struct files_struct *files, int nr);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned int n,
               int (*f)(const void *, struct file *, unsigned int), const void *p);

// Whole tables: fork copies, exec unshares, exit drops.
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
// Fork: share (CLONE_FILES) or copy the parent's table into tsk.
int copy_files(unsigned long clone_flags, struct task_struct *tsk);
} // extern "C"

// Lock-free readers: under rcu_read_lock.
static inline struct fdtable *files_fdtable(struct files_struct *files)
{
    return __atomic_load_n(&files->fdt, __ATOMIC_CONSUME);
}
static inline struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = files_fdtable(files);
    if (fd < fdt->max_fds)
        return __atomic_load_n(&fdt->fd[fd], __ATOMIC_CONSUME);
    return nullptr;
}

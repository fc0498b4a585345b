#pragma once
// The registered entries of /proc: subsystems publish files, directories and
// links here at run time and remove them again; removal waits until no
// caller is inside the entry's operations. The layout of an entry is private
// to fs/proc: callers hold it only by pointer.
#include <tovra/types.h>
#include <tovra/uidgid.h>

// Inode number of the /proc root.
#define PROC_ROOT_INO       1
// Dynamic inode numbers: PROC_DYNAMIC_FIRST plus an id of at most 0x0FFFFFFF.
#define PROC_DYNAMIC_FIRST  0xF0000000U
#define PROC_SUPER_MAGIC    0x9fa0

struct proc_dir_entry;
struct file_operations;
struct inode;
struct pid_namespace;
struct seq_file;
struct sigset;
struct task_struct;
struct tty_driver;

extern "C" {
// May sleep. Creates the static root's file-system type, the "mounts" link
// and the fixed directories; called once from start_kernel.
void proc_root_init(void);
// Terminals: /proc/tty and the per-driver files under /proc/tty/driver.
void proc_tty_init(void);
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

// May sleep. name may hold '/': its leading components name directories
// below parent (the root for NULL). A mode without a type is a regular file,
// without permission bits 0444. NULL on a bad name or no memory.
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
                                        struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops,
                                        void *data);
// Mode 0 means 0555.
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
                                       struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
                                       struct proc_dir_entry *parent, void *data);
// A link of mode 0777 to a private copy of dest.
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
                                    const char *dest);

// The values inodes made later take.
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);

// The creator's data of the inode's entry, and of its parent entry.
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

// May sleep, and waits for every caller inside the entry's operations and
// runs the release of every open file: never call it holding a lock those
// operations take. A missing entry only warns.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
// The entry and everything below it, children first. 0 or -ENOENT.
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
// remove_proc_subtree of de itself; nothing for NULL.
void proc_remove(struct proc_dir_entry *de);

// Inode numbers for name-space objects. 0, -ENOMEM or -ENOSPC.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

// The internal mount of a PID namespace's proc, made when its process 1 is
// allocated (0 or the mount's error) and dropped when the namespace dies.
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);

// The scheduler's text (kernel/sched/debug.cpp): /proc/<pid>/sched of p,
// a write to it (changes nothing), and /proc/sched_debug into the log.
void proc_sched_show_task(struct task_struct *p, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
void sysrq_sched_debug_show(void);
// A signal set as the status files show it: header, 16 hex digits (the
// highest signals first), newline.
void render_sigset_t(struct seq_file *m, const char *header, const struct sigset *set);
}

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode,
                                                 struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

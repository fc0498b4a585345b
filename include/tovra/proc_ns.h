#pragma once
// The kinds of namespace a task can be inspected and joined by: each kind
// is reached through a link under /proc/<pid>/ns, and following the link
// gives a file that stands for one namespace and keeps it alive.
#include <tovra/types.h>

struct task_struct;
struct nsproxy;
struct inode;
struct file;

struct proc_ns_operations {
    const char *name;
    int type;                                       // the CLONE_NEW* flag
    void *(*get)(struct task_struct *task);         // referenced, or NULL
    void (*put)(void *ns);
    int (*install)(struct nsproxy *nsproxy, void *ns);
    unsigned int (*inum)(void *ns);
};

// One namespace and its kind, as held by a /proc inode.
struct proc_ns {
    void *ns;
    const struct proc_ns_operations *ns_ops;
};

extern "C" {
// Each kind's table lives with the namespace it serves.
extern const struct proc_ns_operations netns_operations;
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations ipcns_operations;
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations mntns_operations;

// The open file of fd with a reference when it is a namespace file;
// ERR_PTR(-EBADF) or ERR_PTR(-EINVAL) otherwise.
struct file *proc_ns_fget(int fd);
struct proc_ns *get_proc_ns(struct inode *inode);
bool proc_ns_inode(struct inode *inode);
}

#pragma once
// The bundle of namespaces a task sees, shared by reference: mount, UTS,
// IPC, children's PID and network namespaces. The user namespace hangs off
// the credentials. Only the task changes its own pointer; others read it
// under RCU.
#include <tovra/types.h>
#include <tovra/atomic.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cred;
struct fs_struct;

struct nsproxy {
    atomic_t count;
    struct uts_namespace *uts_ns;
    struct ipc_namespace *ipc_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
    struct net *net_ns;
};

extern "C" {
extern struct nsproxy init_nsproxy;

// Shares the creator's bundle, or builds one with the new namespaces the
// flags ask for. 0 or a negative errno.
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
// May sleep: frees the old bundle after a grace period.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
// unshare: with a namespace flag a new bundle for the caller in *new_nsp,
// checked against new_cred's namespace when there is one.
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
                               struct cred *new_cred, struct fs_struct *new_fs);
void free_nsproxy(struct nsproxy *ns);
void nsproxy_cache_init(void);
}

static inline void get_nsproxy(struct nsproxy *ns)
{
    atomic_inc(&ns->count);
}
static inline void put_nsproxy(struct nsproxy *ns)
{
    if (atomic_dec_and_test(&ns->count))
        free_nsproxy(ns);
}

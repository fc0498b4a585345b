#pragma once
// The bundle of namespaces a task sees, shared by reference. The mount,
// network, IPC and children's PID namespaces are kept so far.
// FIXME(#42): the UTS namespace, unshare and setns.
#include <tovra/types.h>
#include <tovra/atomic.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;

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
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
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

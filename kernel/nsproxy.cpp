// The namespace bundle of a task: shared at fork, or rebuilt with new
// namespaces when the clone flags ask for them.
#include <tovra/nsproxy.h>
#include <tovra/pid_namespace.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/utsname.h>
#include <tovra/fs.h>
#include <tovra/net_namespace.h>
#include <tovra/ipc_namespace.h>

extern "C" {

struct nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
};

static struct kmem_cache *nsproxy_cachep;

} // extern "C"

#define CLONE_NEW_ANY (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET)

extern "C" {

static struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
                                      struct user_namespace *user_ns, struct fs_struct *new_fs)
{
    // FIXME(#42): new UTS namespaces.
    if (flags & CLONE_NEWUTS)
        return (struct nsproxy *)ERR_PTR(-EINVAL);
    auto *new_nsp = (struct nsproxy *)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL);
    if (!new_nsp)
        return (struct nsproxy *)ERR_PTR(-ENOMEM);
    atomic_set(&new_nsp->count, 1);
    // The file-system context moves its root and working directory into a
    // new mount namespace.
    struct mnt_namespace *mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
    if (IS_ERR(mnt_ns)) {
        kmem_cache_free(nsproxy_cachep, new_nsp);
        return (struct nsproxy *)mnt_ns;
    }
    new_nsp->mnt_ns = mnt_ns;
    struct pid_namespace *pid_ns =
        copy_pid_ns(flags, user_ns, tsk->nsproxy->pid_ns_for_children);
    if (IS_ERR(pid_ns)) {
        put_mnt_ns(mnt_ns);
        kmem_cache_free(nsproxy_cachep, new_nsp);
        return (struct nsproxy *)pid_ns;
    }
    new_nsp->pid_ns_for_children = pid_ns;
    struct net *net_ns = copy_net_ns(flags, user_ns, tsk->nsproxy->net_ns);
    if (IS_ERR(net_ns)) {
        put_pid_ns(pid_ns);
        put_mnt_ns(mnt_ns);
        kmem_cache_free(nsproxy_cachep, new_nsp);
        return (struct nsproxy *)net_ns;
    }
    new_nsp->net_ns = net_ns;
    struct ipc_namespace *ipc_ns = copy_ipcs(flags, user_ns, tsk->nsproxy->ipc_ns);
    if (IS_ERR(ipc_ns)) {
        put_net(net_ns);
        put_pid_ns(pid_ns);
        put_mnt_ns(mnt_ns);
        kmem_cache_free(nsproxy_cachep, new_nsp);
        return (struct nsproxy *)ipc_ns;
    }
    new_nsp->ipc_ns = ipc_ns;
    new_nsp->uts_ns = tsk->nsproxy->uts_ns;     // one UTS namespace so far: shared
    return new_nsp;
}

} // extern "C"

extern "C" {

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (!(flags & CLONE_NEW_ANY)) {
        get_nsproxy(old_ns);
        return 0;
    }
    struct user_namespace *user_ns = tsk->real_cred->user_ns;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM))
        return -EINVAL;
    struct nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
    if (IS_ERR(new_ns))
        return (int)PTR_ERR(new_ns);
    tsk->nsproxy = new_ns;
    return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
    if (ns->net_ns)
        put_net(ns->net_ns);
    if (ns->ipc_ns)
        put_ipc_ns(ns->ipc_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

// May sleep: readers of another task's bundle hold only RCU.
void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
    struct nsproxy *ns;
    task_lock(p);
    ns = p->nsproxy;
    rcu_assign_pointer(p->nsproxy, new_ns);
    task_unlock(p);
    if (ns && atomic_dec_and_test(&ns->count)) {
        synchronize_rcu();
        free_nsproxy(ns);
    }
}

void exit_task_namespaces(struct task_struct *p)
{
    switch_task_namespaces(p, nullptr);
}

void __init nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC,
                                       nullptr);
}

} // extern "C"

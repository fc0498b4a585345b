// The namespace bundle of a task: shared at fork, or rebuilt with new
// namespaces when the clone flags ask for them; unshare and setns.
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
#include <tovra/fs_struct.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/mm_types.h>
#include <tovra/mount.h>
#include <tovra/proc_ns.h>
#include <tovra/proc_fs.h>
#include <tovra/sem.h>
#include <tovra/user_namespace.h>
#include <tovra/syscalls.h>
#include <tovra/string.h>
#include <tovra/net_namespace.h>
#include <tovra/ipc_namespace.h>
#include "sysctl_internal.h"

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
static_assert(CLONE_NEW_ANY == 0x6C020000);

extern "C" {

// Each member shared from tsk's bundle or made anew per flags, owned by
// user_ns; on failure the earlier members are released in reverse order.
static struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
                                             struct user_namespace *user_ns,
                                             struct fs_struct *new_fs)
{
    struct nsproxy *old = tsk->nsproxy;
    auto *new_nsp = (struct nsproxy *)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL);
    if (!new_nsp)
        return (struct nsproxy *)ERR_PTR(-ENOMEM);
    atomic_set(&new_nsp->count, 1);
    void *err;
    // The file-system context moves its root and working directory into a
    // new mount namespace.
    new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
    if (IS_ERR(new_nsp->mnt_ns)) {
        err = new_nsp->mnt_ns;
        goto out_ns;
    }
    new_nsp->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
    if (IS_ERR(new_nsp->uts_ns)) {
        err = new_nsp->uts_ns;
        goto out_uts;
    }
    new_nsp->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
    if (IS_ERR(new_nsp->ipc_ns)) {
        err = new_nsp->ipc_ns;
        goto out_ipc;
    }
    new_nsp->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
    if (IS_ERR(new_nsp->pid_ns_for_children)) {
        err = new_nsp->pid_ns_for_children;
        goto out_pid;
    }
    new_nsp->net_ns = copy_net_ns(flags, user_ns, old->net_ns);
    if (IS_ERR(new_nsp->net_ns)) {
        err = new_nsp->net_ns;
        goto out_net;
    }
    return new_nsp;

out_net:
    put_pid_ns(new_nsp->pid_ns_for_children);
out_pid:
    put_ipc_ns(new_nsp->ipc_ns);
out_ipc:
    put_uts_ns(new_nsp->uts_ns);
out_uts:
    if (new_nsp->mnt_ns)
        put_mnt_ns(new_nsp->mnt_ns);
out_ns:
    kmem_cache_free(nsproxy_cachep, new_nsp);
    return (struct nsproxy *)err;
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (!(flags & CLONE_NEW_ANY)) {
        get_nsproxy(old_ns);
        return 0;
    }
    // A namespace created by the same clone holds every capability.
    struct user_namespace *user_ns = tsk->real_cred->user_ns;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A new IPC namespace cannot share semaphore undo lists.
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
    if (ns->uts_ns)
        put_uts_ns(ns->uts_ns);
    if (ns->ipc_ns)
        put_ipc_ns(ns->ipc_ns);
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
    put_net(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
                               struct cred *new_cred, struct fs_struct *new_fs)
{
    if (!(unshare_flags & CLONE_NEW_ANY))
        return 0;
    struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    struct nsproxy *nsp = create_new_namespaces(unshare_flags, current, user_ns,
                                                new_fs ? new_fs : current->fs);
    if (IS_ERR(nsp))
        return (int)PTR_ERR(nsp);
    *new_nsp = nsp;
    return 0;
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

// A private file-system context when CLONE_FS asks for one and the
// caller's is shared: 0 with *new_fsp set, or untouched.
static int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp)
{
    struct fs_struct *fs = current->fs;
    if (!(unshare_flags & CLONE_FS) || !fs)
        return 0;
    if (fs->users == 1)
        return 0;
    *new_fsp = copy_fs_struct(fs);
    return *new_fsp ? 0 : -ENOMEM;
}

long sys_unshare(unsigned long unshare_flags)
{
    if (unshare_flags & CLONE_NEWUSER)
        unshare_flags |= CLONE_THREAD | CLONE_FS;
    if (unshare_flags & CLONE_THREAD)
        unshare_flags |= CLONE_VM;
    if (unshare_flags & CLONE_VM)
        unshare_flags |= CLONE_SIGHAND;
    if (unshare_flags & CLONE_NEWNS)
        unshare_flags |= CLONE_FS;
    if ((unshare_flags & CLONE_NEWUSER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (unshare_flags & ~(unsigned long)(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND |
                                         CLONE_VM | CLONE_FILES | CLONE_SYSVSEM | CLONE_NEW_ANY |
                                         CLONE_NEWUSER))
        return -EINVAL;
    // The caller is alone in its address space already, or cannot become so.
    // Counted by the tasks that share it: a reader of /proc/PID holds a
    // passing reference that must not make the call fail.
    if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && current->mm &&
        !current_is_single_threaded())
        return -EINVAL;
    bool do_sysvsem = unshare_flags & (CLONE_NEWIPC | CLONE_SYSVSEM);

    struct fs_struct *new_fs = nullptr;
    struct files_struct *new_fd = nullptr;
    struct cred *new_cred = nullptr;
    struct nsproxy *new_nsproxy = nullptr;
    int err = unshare_fs(unshare_flags, &new_fs);
    if (err)
        return err;
    err = unshare_fd(unshare_flags, &new_fd);
    if (err)
        goto out_fs;
    err = unshare_userns(unshare_flags, &new_cred);
    if (err)
        goto out_fd;
    err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
    if (err)
        goto out_cred;

    if (new_fs || new_fd || do_sysvsem || new_cred || new_nsproxy) {
        if (do_sysvsem)
            exit_sem(current);
        if (new_nsproxy)
            switch_task_namespaces(current, new_nsproxy);
        task_lock(current);
        if (new_fs) {
            struct fs_struct *fs = current->fs;
            spin_lock(&fs->lock);
            current->fs = new_fs;
            new_fs = --fs->users ? nullptr : fs;    // the old one, when now unused
            spin_unlock(&fs->lock);
        }
        if (new_fd) {
            struct files_struct *fd = current->files;
            current->files = new_fd;
            new_fd = fd;
        }
        task_unlock(current);
        if (new_cred) {
            commit_creds(new_cred);
            new_cred = nullptr;
        }
    }

out_cred:
    if (new_cred)
        put_cred(new_cred);
out_fd:
    if (new_fd)
        put_files_struct(new_fd);
out_fs:
    if (new_fs)
        free_fs_struct(new_fs);
    return err;
}

long sys_setns(int fd, int nstype)
{
    struct file *file = proc_ns_fget(fd);
    if (IS_ERR(file))
        return PTR_ERR(file);
    struct proc_ns *ei = get_proc_ns(file_inode(file));
    const struct proc_ns_operations *ops = ei->ns_ops;
    long err = -EINVAL;
    if (nstype && ops->type != nstype)
        goto out;
    {
        struct nsproxy *new_nsproxy =
            create_new_namespaces(0, current, current_user_ns(), current->fs);
        if (IS_ERR(new_nsproxy)) {
            err = PTR_ERR(new_nsproxy);
            goto out;
        }
        err = ops->install(new_nsproxy, ei->ns);
        if (err) {
            free_nsproxy(new_nsproxy);
            goto out;
        }
        switch_task_namespaces(current, new_nsproxy);
    }
out:
    fput(file);
    return err;
}

void __init nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC,
                                       nullptr);
}

} // extern "C"

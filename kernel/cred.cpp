// Credentials records: the initial record, copying at fork, preparing and
// installing a changed copy, and freeing after the last reference. Only a
// task replaces its own credentials; others read them under RCU.
#include <tovra/cn_proc.h>
#include <uapi/tovra/cn_proc.h>
#include <tovra/cred.h>
#include <tovra/key.h>
#include <tovra/fs.h>
#include <tovra/binfmts.h>
#include <tovra/security.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/string.h>

extern "C" {

struct kmem_cache *cred_jar;     // the credentials records

// The start-up task's, inherited by every kernel thread: every capability.
struct cred init_cred = {
    .usage = { 4 },
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
};

void __init cred_init(void)
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
                                 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

// A grace period after the last reference: no reader can still see it.
static void put_cred_rcu(struct callback_head *rcu)
{
    struct cred *cred = container_of(rcu, struct cred, rcu);
    if (atomic_read(&cred->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));
    security_cred_free(cred);
    key_put(cred->session_keyring);
    key_put(cred->process_keyring);
    key_put(cred->thread_keyring);
    key_put(cred->request_key_auth);
    if (cred->group_info)
        put_group_info(cred->group_info);
    free_uid(cred->user);
    put_user_ns(cred->user_ns);
    kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred)
{
    BUG_ON(atomic_read(&cred->usage) != 0);
    BUG_ON(cred == current->cred);
    BUG_ON(cred == current->real_cred);
    call_rcu(&cred->rcu, put_cred_rcu);
}
EXPORT_SYMBOL(__put_cred);

// The task record is being freed: its credentials go with it.
void exit_creds(struct task_struct *tsk)
{
    const struct cred *cred = tsk->real_cred;
    tsk->real_cred = nullptr;
    put_cred(cred);
    cred = tsk->cred;
    tsk->cred = nullptr;
    put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
    const struct cred *cred;
    rcu_read_lock();
    do {
        cred = __task_cred(task);
        BUG_ON(!cred);
    } while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
    rcu_read_unlock();
    return cred;
}
EXPORT_SYMBOL(get_task_cred);

struct cred *prepare_creds(void)
{
    struct cred *new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
    if (!new_cred)
        return nullptr;
    const struct cred *old = current->cred;
    *new_cred = *old;
    atomic_set(&new_cred->usage, 1);
    get_group_info(new_cred->group_info);
    get_uid(new_cred->user);
    get_user_ns(new_cred->user_ns);
    key_get(new_cred->session_keyring);
    key_get(new_cred->process_keyring);
    key_get(new_cred->thread_keyring);
    key_get(new_cred->request_key_auth);
    new_cred->security = nullptr;
    if (security_prepare_creds(new_cred, old, GFP_KERNEL) < 0) {
        abort_creds(new_cred);
        return nullptr;
    }
    return new_cred;
}
EXPORT_SYMBOL(prepare_creds);

void abort_creds(struct cred *new_cred)
{
    BUG_ON(atomic_read(&new_cred->usage) < 1);
    put_cred(new_cred);
}
EXPORT_SYMBOL(abort_creds);

// The new permitted set is no more than the old one: within one namespace
// bit by bit; across namespaces only for the owner of a child namespace.
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
    if (set->user_ns == subset->user_ns)
        return cap_issubset(subset->cap_permitted, set->cap_permitted);
    for (struct user_namespace *ns = subset->user_ns; ns != &init_user_ns; ns = ns->parent) {
        if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
            return true;
    }
    return false;
}

int commit_creds(struct cred *new_cred)
{
    struct task_struct *task = current;
    const struct cred *old = task->real_cred;

    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&new_cred->usage) < 1);
    get_cred(new_cred);     // one reference for each of the two pointers

    if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
        !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
        !cred_cap_issubset(old, new_cred)) {
        if (task->mm)
            set_dumpable(task->mm, suid_dumpable);
        task->pdeath_signal = 0;
        smp_wmb();
    }
    if (!uid_eq(new_cred->fsuid, old->fsuid))
        key_fsuid_changed(task);
    if (!gid_eq(new_cred->fsgid, old->fsgid))
        key_fsgid_changed(task);

    if (new_cred->user != old->user)
        atomic_inc(&new_cred->user->processes);
    rcu_assign_pointer(task->real_cred, new_cred);
    rcu_assign_pointer(task->cred, new_cred);
    if (new_cred->user != old->user)
        atomic_dec(&old->user->processes);
    if (!uid_eq(new_cred->uid, old->uid) || !uid_eq(new_cred->euid, old->euid) ||
        !uid_eq(new_cred->suid, old->suid) || !uid_eq(new_cred->fsuid, old->fsuid))
        proc_id_connector(task, PROC_EVENT_UID);
    if (!gid_eq(new_cred->gid, old->gid) || !gid_eq(new_cred->egid, old->egid) ||
        !gid_eq(new_cred->sgid, old->sgid) || !gid_eq(new_cred->fsgid, old->fsgid))
        proc_id_connector(task, PROC_EVENT_GID);

    put_cred(old);
    put_cred(old);
    return 0;
}
EXPORT_SYMBOL(commit_creds);

// The thread and process keyrings stay with the old image.
struct cred *prepare_exec_creds(void)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return nullptr;
    key_put(new_cred->thread_keyring);
    new_cred->thread_keyring = nullptr;
    key_put(new_cred->process_keyring);
    new_cred->process_keyring = nullptr;
    return new_cred;
}

struct cred *cred_alloc_blank(void)
{
    struct cred *new_cred = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
    if (!new_cred)
        return nullptr;
    atomic_set(&new_cred->usage, 1);
    if (security_cred_alloc_blank(new_cred, GFP_KERNEL) < 0) {
        abort_creds(new_cred);
        return nullptr;
    }
    return new_cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
    struct cred *new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
    if (!new_cred)
        return nullptr;
    const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    *new_cred = *old;
    atomic_set(&new_cred->usage, 1);
    get_uid(new_cred->user);
    get_user_ns(new_cred->user_ns);
    get_group_info(new_cred->group_info);
    new_cred->session_keyring = nullptr;
    new_cred->process_keyring = nullptr;
    new_cred->thread_keyring = nullptr;
    new_cred->request_key_auth = nullptr;
    new_cred->jit_keyring = 1;      // implicit key requests go to the thread key ring
    new_cred->security = nullptr;
    int err = security_prepare_creds(new_cred, old, GFP_KERNEL);
    put_cred(old);
    if (err < 0) {
        abort_creds(new_cred);
        return nullptr;
    }
    return new_cred;
}
EXPORT_SYMBOL(prepare_kernel_cred);

int set_security_override(struct cred *new_cred, u32 secid)
{
    return security_kernel_act_as(new_cred, secid);
}
EXPORT_SYMBOL(set_security_override);

int set_security_override_from_ctx(struct cred *new_cred, const char *secctx)
{
    u32 secid;
    int ret = security_secctx_to_secid(secctx, (u32)strlen(secctx), &secid);
    if (ret < 0)
        return ret;
    return set_security_override(new_cred, secid);
}
EXPORT_SYMBOL(set_security_override_from_ctx);

// Files the task creates get the inode's owner and group.
int set_create_files_as(struct cred *new_cred, struct inode *inode)
{
    new_cred->fsuid = inode->i_uid;
    new_cred->fsgid = inode->i_gid;
    return security_kernel_create_files_as(new_cred, inode);
}
EXPORT_SYMBOL(set_create_files_as);

// Only the subjective side changes; the caller gets the old record's
// reference and hands it back to revert_creds.
const struct cred *override_creds(const struct cred *new_cred)
{
    const struct cred *old = current->cred;
    rcu_assign_pointer(current->cred, get_cred(new_cred));
    return old;
}
EXPORT_SYMBOL(override_creds);

void revert_creds(const struct cred *old)
{
    const struct cred *override = current->cred;
    rcu_assign_pointer(current->cred, old);
    put_cred(override);
}
EXPORT_SYMBOL(revert_creds);

} // extern "C"

namespace {

// Counts a new task for its user. Fork's first look at the process limit
// is made before this count: two forks at the limit both pass it, so the
// caller's limit is held here again by the count the raise itself returns.
int raise_process_count(struct user_struct *user)
{
    if ((unsigned long)atomic_inc_return(&user->processes) > rlimit(RLIMIT_NPROC) &&
        user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
        atomic_dec(&user->processes);
        return -EAGAIN;
    }
    return 0;
}

} // namespace

extern "C" {

// The new task still holds its creator's pointers, copied with the record
// and not yet counted.
int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
    // A thread shares the record while there is no thread keyring to
    // give it its own of.
    if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
        if (int ret = raise_process_count(p->cred->user); ret < 0)
            return ret;
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        return 0;
    }
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER) {
        int ret = create_user_ns(new_cred);
        if (ret < 0) {
            put_cred(new_cred);
            return ret;
        }
    }
    if (new_cred->thread_keyring) {
        key_put(new_cred->thread_keyring);
        new_cred->thread_keyring = nullptr;
        if (clone_flags & CLONE_THREAD) {
            if (int ret = install_thread_keyring_to_cred(new_cred); ret < 0) {
                put_cred(new_cred);
                return ret;
            }
        }
    }
    // The process keyring stays within the threads of one process.
    if (!(clone_flags & CLONE_THREAD)) {
        key_put(new_cred->process_keyring);
        new_cred->process_keyring = nullptr;
    }
    if (int ret = raise_process_count(new_cred->user); ret < 0) {
        put_cred(new_cred);
        return ret;
    }
    p->cred = p->real_cred = get_cred(new_cred);
    return 0;
}

} // extern "C"

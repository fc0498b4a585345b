// IPC namespaces: creation with CLONE_NEWIPC, teardown with every object in
// it, the /proc/<pid>/ns/ipc operations, and the automatic sizing of msgmni
// from low memory and the number of namespaces.
#include <tovra/ipc_namespace.h>
#include <tovra/msg.h>
#include <tovra/sem.h>
#include <tovra/shm.h>
#include <tovra/mqueue.h>
#include <tovra/proc_ns.h>
#include <tovra/proc_fs.h>
#include <tovra/nsproxy.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

extern "C" {

// Counts the IPC namespaces and keeps the msgmni of each in proportion to low memory and to that
// count. create_ipc_ns and free_ipc_ns change nr_ipc_ns and then call ipcns_notify, which has
// ipcns_callback recompute the limit of the namespaces registered on ipcns_chain. copy_ipcs either
// shares a namespace by taking a reference or creates a new one, and put_ipc_ns tears one down
// with its last reference. The operations table lets proc code get, put, install and number a
// namespace through untyped pointers.
static int ipcns_callback(struct notifier_block *self, unsigned long action, void *);

// Built statically with one reference and a fixed inode number, where create_ipc_ns sets the count
// and allocates the number at run time.
struct ipc_namespace init_ipc_ns = {
    .count = ATOMIC_INIT(1),
    .ipcns_nb = { .notifier_call = ipcns_callback, .next = nullptr, .priority = IPCNS_CALLBACK_PRI },
    .user_ns = &init_user_ns,
    .proc_inum = 0xEFFFFFFFU,
};

// Starts at 1 to count init_ipc_ns. recompute_msgmni divides by it, so it must not reach zero.
atomic_t nr_ipc_ns = ATOMIC_INIT(1);

BLOCKING_NOTIFIER_HEAD(ipcns_chain);

void recompute_msgmni(struct ipc_namespace *ns)
{
    // Dividing by 32 first drops the remainder: 1000 low pages count as 31 times PAGE_SIZE bytes.
    // The result is how many queues of MSGMNB bytes fit in that share, split evenly among the
    // namespaces.
    unsigned long allowed = (totalram_pages - totalhigh_pages) / 32 * PAGE_SIZE / MSGMNB /
                            (unsigned long)atomic_read(&nr_ipc_ns);
    // A share of 5 is raised to 16; a share of 16 or more is capped at this namespace's part of
    // IPCMNI.
    if (allowed < 16)
        ns->msg_ctlmni = 16;
    else
        ns->msg_ctlmni = (unsigned)min(allowed, (unsigned long)IPCMNI / (unsigned long)atomic_read(&nr_ipc_ns));
}

static int ipcns_callback(struct notifier_block *self, unsigned long action, void *)
{
    // The chain passes just the embedded notifier block, from which the namespace around it is
    // recovered.
    struct ipc_namespace *ns = container_of(self, struct ipc_namespace, ipcns_nb);
    switch (action) {
    case IPCNS_MEMCHANGED:
    case IPCNS_CREATED:
    case IPCNS_REMOVED:
        recompute_msgmni(ns);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

// The entry is set up once, with its namespace: the conditional form is
// called for a namespace already on the chain, whose entry the chain may be
// walking at that moment.
static int ipcns_register(struct ipc_namespace *ns,
                          int (*reg)(struct blocking_notifier_head *, struct notifier_block *))
{
    int rc = reg(&ipcns_chain, &ns->ipcns_nb);
    if (!rc)
        ns->auto_msgmni = 1;
    return rc;
}

int register_ipcns_notifier(struct ipc_namespace *ns)
{
    return ipcns_register(ns, blocking_notifier_chain_register);
}

int cond_register_ipcns_notifier(struct ipc_namespace *ns)
{
    return ipcns_register(ns, blocking_notifier_chain_cond_register);
}

void unregister_ipcns_notifier(struct ipc_namespace *ns)
{
    blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb);
    ns->auto_msgmni = 0;
}

int ipcns_notify(unsigned long event)
{
    return blocking_notifier_call_chain(&ipcns_chain, event, nullptr);
}

static struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns)
{
    auto *ns = (struct ipc_namespace *)kzalloc(sizeof(struct ipc_namespace), GFP_KERNEL);
    if (!ns)
        return (struct ipc_namespace *)ERR_PTR(-ENOMEM);
    if (int err = proc_alloc_inum(&ns->proc_inum); err) {
        kfree(ns);
        return (struct ipc_namespace *)ERR_PTR(err);
    }
    atomic_set(&ns->count, 1);
    // Each failure releases what has been set up so far, newest first; nr_ipc_ns is not yet raised
    // at this point.
    if (int err = mq_init_ns(ns); err) {
        proc_free_inum(ns->proc_inum);
        kfree(ns);
        return (struct ipc_namespace *)ERR_PTR(err);
    }
    ns->ipcns_nb.notifier_call = ipcns_callback;
    ns->ipcns_nb.priority = IPCNS_CALLBACK_PRI;
    // Raised before the notification, so the callbacks divide by the new number. The new namespace
    // joins the chain afterwards and isn't called for its own creation.
    atomic_inc(&nr_ipc_ns);
    sem_init_ns(ns);
    msg_init_ns(ns);
    shm_init_ns(ns);
    ipcns_notify(IPCNS_CREATED);
    register_ipcns_notifier(ns);
    ns->user_ns = get_user_ns(user_ns);
    return ns;
}

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
                                struct ipc_namespace *ns)
{
    if (!(flags & CLONE_NEWIPC))
        return get_ipc_ns(ns);
    return create_ipc_ns(user_ns);
}

static void free_ipc_ns(struct ipc_namespace *ns)
{
    // Taken off the chain first, so that no callback works on a namespace whose objects are being
    // torn down.
    unregister_ipcns_notifier(ns);
    sem_exit_ns(ns);
    msg_exit_ns(ns);
    shm_exit_ns(ns);
    // Lowered before the notification, so the namespaces that remain share the room: with three
    // left they divide by 3, not 4.
    atomic_dec(&nr_ipc_ns);
    ipcns_notify(IPCNS_REMOVED);
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->proc_inum);
    kfree(ns);
}

void put_ipc_ns(struct ipc_namespace *ns)
{
    if (ipc_ns_put_last(ns))
        free_ipc_ns(ns);
}

// The reference is taken inside the RCU section, while the nsproxy can't be freed. A task without
// an nsproxy gives null.
static void *ipcns_get(struct task_struct *task)
{
    struct ipc_namespace *ns = nullptr;
    rcu_read_lock();
    struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
    if (nsproxy)
        ns = get_ipc_ns(nsproxy->ipc_ns);
    rcu_read_unlock();
    return ns;
}

static void ipcns_put(void *ns)
{
    put_ipc_ns((struct ipc_namespace *)ns);
}

static int ipcns_install(struct nsproxy *nsproxy, void *new_ns)
{
    auto *ns = (struct ipc_namespace *)new_ns;
    // The caller needs the capability twice: in the user namespace that owns the target and in its
    // own.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // The undo records name sets of the namespace being left.
    exit_sem(current);
    put_ipc_ns(nsproxy->ipc_ns);
    nsproxy->ipc_ns = get_ipc_ns(ns);
    return 0;
}

static unsigned int ipcns_inum(void *ns)
{
    return ((struct ipc_namespace *)ns)->proc_inum;
}

const struct proc_ns_operations ipcns_operations = {
    .name = "ipc",
    .type = CLONE_NEWIPC,
    .get = ipcns_get,
    .put = ipcns_put,
    .install = ipcns_install,
    .inum = ipcns_inum,
};

// Before anything can create a segment.
static int __init ipc_ns_init(void)
{
    shm_init_ns(&init_ipc_ns);
    return 0;
}
pure_initcall(ipc_ns_init);

static int __init ipc_init(void)
{
    sem_init();
    msg_init();
    shm_init();
    // The static namespace doesn't pass through create_ipc_ns, so it joins the chain here.
    register_ipcns_notifier(&init_ipc_ns);
    return ipc_sysctl_init();
}
device_initcall(ipc_init);

} // extern "C"

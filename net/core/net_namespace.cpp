// Network namespaces: creation on clone, registration of per-namespace
// operations, the generic per-namespace blocks, batched destruction in a
// work queue, and the namespace file through which a task names or joins
// one.
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/nsproxy.h>
#include <tovra/proc_ns.h>
#include <tovra/proc_fs.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/idr.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/panic.h>
#include <tovra/errno.h>

extern "C" {

struct net init_net = {
    .passive = ATOMIC_INIT(1),
    .count = ATOMIC_INIT(1),    // never dropped: init_net is never freed
};
EXPORT_SYMBOL(init_net);

LIST_HEAD(net_namespace_list);
EXPORT_SYMBOL_GPL(net_namespace_list);

// Registered operations in run order; subsystems before first_device,
// devices from it on. Both under net_mutex.
LIST_HEAD(pernet_list);
struct list_head *first_device = &pernet_list;
// Serialises registration, creation and cleanup, so inits and exits run one
// at a time and generic arrays are replaced only here.
DEFINE_MUTEX(net_mutex);

DEFINE_IDA(net_generic_ids);
// Slots of newly allocated generic arrays: at least the largest id.
unsigned int max_gen_ptrs = 13;

struct kmem_cache *net_cachep;
// Single-threaded: cleanup batches never overlap.
struct workqueue_struct *netns_wq;

// Namespaces whose count reached 0, waiting for net_cleanup_work.
LIST_HEAD(cleanup_list);
DEFINE_SPINLOCK(cleanup_list_lock);

} // extern "C"

extern "C" {

static struct net_generic *net_alloc_generic(void)
{
    // Read once: a namespace is allocated outside net_mutex, and a
    // registration may raise the bound during the allocation; the array
    // must not claim more slots than it was given.
    unsigned int len = READ_ONCE(max_gen_ptrs);
    size_t size = sizeof(struct net_generic) + len * sizeof(void *);
    auto *ng = (struct net_generic *)kzalloc(size, GFP_KERNEL);
    if (ng)
        ng->len = len;
    return ng;
}

static struct net_generic *gen_locked(struct net *net)
{
    return rcu_dereference_protected(net->gen, mutex_is_locked(&net_mutex));
}

// net_mutex held. Grows the namespace's array when it is shorter than id,
// copying the old slots; readers keep the old array until a grace period.
static int net_assign_generic(struct net *net, int id, void *data)
{
    BUG_ON(!mutex_is_locked(&net_mutex));
    BUG_ON(id <= 0);
    struct net_generic *ng = gen_locked(net);
    if (ng->len < (unsigned int)id) {
        struct net_generic *old = ng;
        ng = net_alloc_generic();
        if (!ng)
            return -ENOMEM;
        BUG_ON(ng->len < (unsigned int)id);
        memcpy(ng->ptr, old->ptr, old->len * sizeof(void *));
        rcu_assign_pointer(net->gen, ng);
        kfree_rcu(old, rcu);
    }
    ng->ptr[id - 1] = data;
    return 0;
}

// Allocates the operations' block if they have one, then runs their init.
static int ops_init(const struct pernet_operations *ops, struct net *net)
{
    void *data = nullptr;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        if (int err = net_assign_generic(net, *ops->id, data); err) {
            kfree(data);
            return err;
        }
    }
    int err = ops->init ? ops->init(net) : 0;
    if (!err)
        return 0;
    if (data) {
        // No slot keeps pointing at the freed block.
        gen_locked(net)->ptr[*ops->id - 1] = nullptr;
        kfree(data);
    }
    return err;
}

static void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    struct net *net;
    if (ops->exit) {
        list_for_each_entry(net, net_exit_list, exit_list)
            ops->exit(net);
    }
    if (ops->exit_batch)
        ops->exit_batch(net_exit_list);
}

static void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    if (!ops->id || !ops->size)
        return;
    struct net *net;
    list_for_each_entry(net, net_exit_list, exit_list) {
        struct net_generic *ng = gen_locked(net);
        if ((unsigned int)*ops->id <= ng->len) {
            kfree(ng->ptr[*ops->id - 1]);
            ng->ptr[*ops->id - 1] = nullptr;
        }
    }
}

// net_mutex held. Runs every registered init for net; on a failure undoes,
// backwards, what ran before it.
static int setup_net(struct net *net, struct user_namespace *user_ns)
{
    net->dev_base_seq = 1;
    net->user_ns = user_ns;
    spin_lock_init(&net->rules_mod_lock);
    INIT_LIST_HEAD(&net->dev_base_head);
    INIT_LIST_HEAD(&net->rules_ops);
    INIT_LIST_HEAD(&net->cleanup_list);
    INIT_LIST_HEAD(&net->exit_list);

    const struct pernet_operations *ops;
    int error = 0;
    list_for_each_entry(ops, &pernet_list, list) {
        error = ops_init(ops, net);
        if (error < 0)
            goto out_undo;
    }
    return 0;

out_undo: {
    LIST_HEAD(net_exit_list);
    list_add(&net->exit_list, &net_exit_list);
    const struct pernet_operations *failed = ops;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_exit_list(ops, &net_exit_list);
    ops = failed;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_free_list(ops, &net_exit_list);
    list_del_init(&net->exit_list);
    rcu_barrier();
    return error;
}
}

static struct net *net_alloc(void)
{
    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        return nullptr;
    auto *net = (struct net *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
    if (!net) {
        kfree(ng);
        return nullptr;
    }
    rcu_assign_pointer(net->gen, ng);
    atomic_set(&net->count, 1);
    atomic_set(&net->passive, 1);
    return net;
}

static void net_free(struct net *net)
{
    kfree(rcu_access_pointer(net->gen));
    kmem_cache_free(net_cachep, net);
}

static void cleanup_net(struct work_struct *work)
{
    (void)work;
    LIST_HEAD(net_kill_list);
    LIST_HEAD(net_exit_list);
    {
        spin_guard g(&cleanup_list_lock);
        list_replace_init(&cleanup_list, &net_kill_list);
    }

    mutex_lock(&net_mutex);
    struct net *net;
    rtnl_lock();
    list_for_each_entry(net, &net_kill_list, cleanup_list) {
        list_del_rcu(&net->list);
        list_add_tail(&net->exit_list, &net_exit_list);
    }
    rtnl_unlock();
    // No walker of the namespace list still reaches them.
    synchronize_rcu();

    const struct pernet_operations *ops;
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_exit_list(ops, &net_exit_list);
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_free_list(ops, &net_exit_list);
    mutex_unlock(&net_mutex);

    // Callbacks queued by the exits may still look at the namespaces.
    rcu_barrier();

    struct net *tmp;
    list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
        list_del_init(&net->exit_list);
        put_user_ns(net->user_ns);
        net_drop_ns(net);
    }
}

DECLARE_WORK(net_cleanup_work, cleanup_net);

// net_mutex held.
static int __register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    list_add_tail(&ops->list, list);
    if (ops->init || (ops->id && ops->size)) {
        struct net *net;
        for_each_net(net) {
            if (int error = ops_init(ops, net); error) {
                list_del(&ops->list);
                ops_exit_list(ops, &net_exit_list);
                ops_free_list(ops, &net_exit_list);
                return error;
            }
            list_add_tail(&net->exit_list, &net_exit_list);
        }
    }
    return 0;
}

// net_mutex held.
static void __unregister_pernet_operations(struct pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    list_del(&ops->list);
    struct net *net;
    for_each_net(net)
        list_add_tail(&net->exit_list, &net_exit_list);
    ops_exit_list(ops, &net_exit_list);
    ops_free_list(ops, &net_exit_list);
}

// net_mutex held.
static int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
    if (ops->id) {
        for (;;) {
            int error = ida_get_new_above(&net_generic_ids, 1, ops->id);
            if (!error)
                break;
            if (error != -EAGAIN)
                return error;
            if (!ida_pre_get(&net_generic_ids, GFP_KERNEL))
                return -ENOMEM;
        }
        if ((unsigned int)*ops->id > max_gen_ptrs)
            max_gen_ptrs = (unsigned int)*ops->id;
    }
    int error = __register_pernet_operations(list, ops);
    if (error) {
        rcu_barrier();
        if (ops->id)
            ida_remove(&net_generic_ids, *ops->id);
    }
    return error;
}

// net_mutex held.
static void unregister_pernet_operations(struct pernet_operations *ops)
{
    __unregister_pernet_operations(ops);
    rcu_barrier();
    if (ops->id)
        ida_remove(&net_generic_ids, *ops->id);
}

} // extern "C"

extern "C" {

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old_net);
    struct net *net = net_alloc();
    if (!net)
        return (struct net *)ERR_PTR(-ENOMEM);
    get_user_ns(user_ns);
    int rv;
    {
        mutex_guard g(&net_mutex);
        rv = setup_net(net, user_ns);
        if (rv == 0) {
            rtnl_lock();
            list_add_tail_rcu(&net->list, &net_namespace_list);
            rtnl_unlock();
        }
    }
    if (rv < 0) {
        put_user_ns(user_ns);
        net_drop_ns(net);
        return (struct net *)ERR_PTR(rv);
    }
    return net;
}

void __put_net(struct net *net)
{
    {
        spin_guard g(&cleanup_list_lock);
        list_add(&net->cleanup_list, &cleanup_list);
    }
    queue_work(netns_wq, &net_cleanup_work);
}
EXPORT_SYMBOL_GPL(__put_net);

void net_drop_ns(void *p)
{
    auto *net = (struct net *)p;
    if (net && atomic_dec_and_test(&net->passive))
        net_free(net);
}

struct net *get_net_ns_by_pid(pid_t pid)
{
    struct net *net = (struct net *)ERR_PTR(-ESRCH);
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid(pid);
    if (tsk) {
        // A bundle stays readable for a grace period after it is replaced.
        struct nsproxy *nsproxy = rcu_dereference(tsk->nsproxy);
        if (nsproxy)
            net = get_net(nsproxy->net_ns);
    }
    rcu_read_unlock();
    return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_pid);

struct net *get_net_ns_by_fd(int fd)
{
    struct file *file = proc_ns_fget(fd);
    if (IS_ERR(file))
        return (struct net *)file;
    struct proc_ns *ei = get_proc_ns(file_inode(file));
    struct net *net;
    if (ei->ns_ops == &netns_operations)
        net = get_net((struct net *)ei->ns);
    else
        net = (struct net *)ERR_PTR(-EINVAL);
    fput(file);
    return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_fd);

int register_pernet_subsys(struct pernet_operations *ops)
{
    mutex_guard g(&net_mutex);
    return register_pernet_operations(first_device, ops);
}
EXPORT_SYMBOL_GPL(register_pernet_subsys);

void unregister_pernet_subsys(struct pernet_operations *ops)
{
    mutex_guard g(&net_mutex);
    unregister_pernet_operations(ops);
}
EXPORT_SYMBOL_GPL(unregister_pernet_subsys);

int register_pernet_device(struct pernet_operations *ops)
{
    mutex_guard g(&net_mutex);
    int error = register_pernet_operations(&pernet_list, ops);
    if (!error && first_device == &pernet_list)
        first_device = &ops->list;
    return error;
}
EXPORT_SYMBOL_GPL(register_pernet_device);

void unregister_pernet_device(struct pernet_operations *ops)
{
    mutex_guard g(&net_mutex);
    if (&ops->list == first_device)
        first_device = first_device->next;
    unregister_pernet_operations(ops);
}
EXPORT_SYMBOL_GPL(unregister_pernet_device);

static int net_ns_net_init(struct net *net)
{
    return proc_alloc_inum(&net->proc_inum);
}

static void net_ns_net_exit(struct net *net)
{
    proc_free_inum(net->proc_inum);
}

struct pernet_operations net_ns_ops = {
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
};

static int __init net_ns_init(void)
{
    // Never merged with a cache of the same size: its object count is the
    // namespaces' own.
    net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 0,
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NOLEAKTRACE, nullptr);
    netns_wq = create_singlethread_workqueue("netns");
    if (!netns_wq)
        panic("Could not create netns workq");
    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        panic("Could not allocate generic netns");
    rcu_assign_pointer(init_net.gen, ng);

    {
        mutex_guard g(&net_mutex);
        if (setup_net(&init_net, &init_user_ns))
            panic("Could not setup the initial network namespace");
        rtnl_lock();
        list_add_tail_rcu(&init_net.list, &net_namespace_list);
        rtnl_unlock();
    }
    register_pernet_subsys(&net_ns_ops);
    return 0;
}
pure_initcall(net_ns_init);

// ---- The namespace file: /proc/PID/ns/net and setns ----

static void *netns_get(struct task_struct *task)
{
    struct net *net = nullptr;
    rcu_read_lock();
    struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
    if (nsproxy)
        net = get_net(nsproxy->net_ns);
    rcu_read_unlock();
    return net;
}

static void netns_put(void *ns)
{
    put_net((struct net *)ns);
}

static int netns_install(struct nsproxy *nsproxy, void *ns)
{
    auto *net = (struct net *)ns;
    if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    put_net(nsproxy->net_ns);
    nsproxy->net_ns = get_net(net);
    return 0;
}

static unsigned int netns_inum(void *ns)
{
    return ((struct net *)ns)->proc_inum;
}

const struct proc_ns_operations netns_operations = {
    .name = "net",
    .type = CLONE_NEWNET,
    .get = netns_get,
    .put = netns_put,
    .install = netns_install,
    .inum = netns_inum,
};

} // extern "C"

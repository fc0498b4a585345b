// PID namespaces: creation below the caller's namespace, release, and the
// end of a namespace when its init dies.
#include <tovra/acct.h>
#include <tovra/sysctl.h>
#include <tovra/capability.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/pid.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include <tovra/mutex.h>
#include <tovra/user_namespace.h>
#include <tovra/signal.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/wait.h>
#include <tovra/proc_ns.h>
#include <tovra/nsproxy.h>
#include <tovra/cred.h>
#include <uapi/tovra/reboot.h>

// One cache per number of IDs: struct pid objects of namespaces at one depth.
struct pid_cache {
    int nr_ids;
    char name[16];
    struct kmem_cache *cachep;
    struct list_head list;
};

extern "C" {

LIST_HEAD(pid_caches_lh);
// Guards pid_caches_lh.
DEFINE_MUTEX(pid_caches_mutex);
struct kmem_cache *pid_ns_cachep;

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);

} // extern "C"

extern "C" {

// The cache for struct pid with nr_ids numbers; created once and kept.
static struct kmem_cache *create_pid_cachep(int nr_ids)
{
    mutex_guard g(&pid_caches_mutex);
    struct pid_cache *pcache;
    list_for_each_entry(pcache, &pid_caches_lh, list) {
        if (pcache->nr_ids == nr_ids)
            return pcache->cachep;
    }
    pcache = (struct pid_cache *)kmalloc(sizeof(*pcache), GFP_KERNEL);
    if (!pcache)
        return nullptr;
    snprintf(pcache->name, sizeof(pcache->name), "pid_%d", nr_ids);
    struct kmem_cache *cachep =
        kmem_cache_create(pcache->name, sizeof(struct pid) + (nr_ids - 1) * sizeof(struct upid),
                          0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cachep) {
        kfree(pcache);
        return nullptr;
    }
    pcache->nr_ids = nr_ids;
    pcache->cachep = cachep;
    list_add(&pcache->list, &pid_caches_lh);
    return cachep;
}

// The last number is gone: the namespace's internal proc mount goes too.
static void proc_cleanup_work(struct work_struct *work)
{
    struct pid_namespace *ns = container_of(work, struct pid_namespace, proc_work);
    pid_ns_release_proc(ns);
}

static struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns,
                                           struct pid_namespace *parent_pid_ns)
{
    unsigned int level = parent_pid_ns->level + 1;
    if (level > MAX_PID_NS_LEVEL)
        return (struct pid_namespace *)ERR_PTR(-EINVAL);

    int err = -ENOMEM;
    auto *ns = (struct pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL);
    if (!ns)
        return (struct pid_namespace *)ERR_PTR(-ENOMEM);
    ns->pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!ns->pidmap[0].page)
        goto out_free;
    ns->pid_cachep = create_pid_cachep((int)level + 1);
    if (!ns->pid_cachep)
        goto out_free_map;
    // Out of inode numbers is -ENOSPC, not a shortage of memory.
    err = proc_alloc_inum(&ns->proc_inum);
    if (err)
        goto out_free_map;

    kref_init(&ns->kref);
    ns->level = level;
    ns->parent = get_pid_ns(parent_pid_ns);
    ns->user_ns = get_user_ns(user_ns);
    ns->nr_hashed = PIDNS_HASH_ADDING;
    INIT_WORK(&ns->proc_work, proc_cleanup_work);

    // Number 0 is never handed out.
    set_bit(0, (unsigned long *)ns->pidmap[0].page);
    atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
    for (int i = 1; i < PIDMAP_ENTRIES; i++)
        atomic_set(&ns->pidmap[i].nr_free, BITS_PER_PAGE);
    return ns;

out_free_map:
    kfree(ns->pidmap[0].page);
out_free:
    kmem_cache_free(pid_ns_cachep, ns);
    return (struct pid_namespace *)ERR_PTR(err);
}

static void delayed_free_pidns(struct callback_head *p)
{
    kmem_cache_free(pid_ns_cachep, container_of(p, struct pid_namespace, rcu));
}

static void free_pid_ns(struct kref *kref)
{
    struct pid_namespace *ns = container_of(kref, struct pid_namespace, kref);
    for (int i = 0; i < PIDMAP_ENTRIES; i++)
        kfree(ns->pidmap[i].page);
    proc_free_inum(ns->proc_inum);
    put_user_ns(ns->user_ns);
    call_rcu(&ns->rcu, delayed_free_pidns);
}

} // extern "C"

extern "C" {

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
                                  struct pid_namespace *old_ns)
{
    if (!(flags & CLONE_NEWPID))
        return get_pid_ns(old_ns);
    if (task_active_pid_ns(current) != old_ns)
        return (struct pid_namespace *)ERR_PTR(-EINVAL);
    return create_pid_namespace(user_ns, old_ns);
}

void put_pid_ns(struct pid_namespace *ns)
{
    while (ns != &init_pid_ns) {
        struct pid_namespace *parent = ns->parent;
        if (!kref_put(&ns->kref, free_pid_ns))
            break;
        ns = parent;
    }
}

void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
    struct task_struct *me = current;
    // A leader that is not the last thread stays hashed as a zombie.
    unsigned int init_pids = thread_group_leader(me) ? 1 : 2;

    disable_pid_allocation(pid_ns);
    // Dying children are reaped without a wait.
    {
        spin_guard g(&me->sighand->siglock);
        me->sighand->action[SIGCHLD - 1].sa.sa_handler = user_ptr<void>(SIG_IGN);
    }

    read_lock(&tasklist_lock);
    for (int nr = next_pidmap(pid_ns, 1); nr > 0; nr = next_pidmap(pid_ns, (unsigned int)nr)) {
        rcu_read_lock();
        struct task_struct *task = pid_task(find_vpid(nr), PIDTYPE_PID);
        if (task && !__fatal_signal_pending(task))
            send_sig_info(SIGKILL, SEND_SIG_FORCED, task);
        rcu_read_unlock();
    }
    read_unlock(&tasklist_lock);

    long rc;
    do {
        clear_thread_flag(TIF_SIGPENDING);
        rc = sys_wait4(-1, user_ptr<int>(), __WALL, user_ptr<struct rusage>());
    } while (rc != -ECHILD);

    // free_pid wakes the init when the last other number is gone.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(pid_ns->nr_hashed) == init_pids)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);

    if (pid_ns->reboot)
        current->signal->group_exit_code = pid_ns->reboot;
    acct_exit_ns(pid_ns);
}

int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
    if (pid_ns == &init_pid_ns)
        return 0;
    switch ((unsigned int)cmd) {
    case TOVRA_REBOOT_CMD_RESTART2:
    case TOVRA_REBOOT_CMD_RESTART:
        pid_ns->reboot = SIGHUP;
        break;
    case TOVRA_REBOOT_CMD_POWER_OFF:
    case TOVRA_REBOOT_CMD_HALT:
        pid_ns->reboot = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    read_lock(&tasklist_lock);
    send_sig_info(SIGKILL, SEND_SIG_FORCED, pid_ns->child_reaper);
    read_unlock(&tasklist_lock);
    do_exit(0);
}

} // extern "C"

extern "C" {
// The caller's namespace's cursor, 0..pid_max; only its owner's
// administrator may move it. Written without further synchronisation.
static int pid_ns_ctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(current);
    if (write && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    int tmp = READ_ONCE(pid_ns->last_pid);
    struct ctl_table t = *table;
    t.data = &tmp;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!ret && write)
        WRITE_ONCE(pid_ns->last_pid, tmp);
    return ret;
}

static int zero;

static struct ctl_table pid_ns_ctl_table[] = {
    { .procname = "ns_last_pid", .maxlen = sizeof(int), .mode = 0666,
      .proc_handler = pid_ns_ctl_handler, .extra1 = &zero, .extra2 = &pid_max },
    {},
};

static int __init pid_namespaces_init(void)
{
    pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 0,
                                      SLAB_PANIC, nullptr);
    register_sysctl("kernel", pid_ns_ctl_table);
    return 0;
}
}
device_initcall(pid_namespaces_init);

// The namespace file of /proc/<pid>/ns/pid: the task's active namespace.
extern "C" {
static void *pidns_get(struct task_struct *task)
{
    struct pid_namespace *ns = nullptr;
    rcu_read_lock();
    if (pid_alive(task))
        ns = get_pid_ns(task_active_pid_ns(task));
    rcu_read_unlock();
    return ns;
}

static void pidns_put(void *ns)
{
    put_pid_ns((struct pid_namespace *)ns);
}

// Only children made afterwards enter ns; the caller keeps its own PID.
static int pidns_install(struct nsproxy *nsproxy, void *ns)
{
    auto *new_ns = (struct pid_namespace *)ns;
    struct pid_namespace *active = task_active_pid_ns(current);
    if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) ||
        !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // A task may move its children only further down, never up or aside.
    if (new_ns->level < active->level)
        return -EINVAL;
    struct pid_namespace *ancestor = new_ns;
    while (ancestor->level > active->level)
        ancestor = ancestor->parent;
    if (ancestor != active)
        return -EINVAL;
    put_pid_ns(nsproxy->pid_ns_for_children);
    nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
    return 0;
}

static unsigned int pidns_inum(void *ns)
{
    return ((struct pid_namespace *)ns)->proc_inum;
}

const struct proc_ns_operations pidns_operations = {
    .name = "pid",
    .type = CLONE_NEWPID,
    .get = pidns_get,
    .put = pidns_put,
    .install = pidns_install,
    .inum = pidns_inum,
};
}

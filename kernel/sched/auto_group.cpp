// Autogroups: a task group per session. The default autogroup stands for
// the root group, which is not itself an autogroup.
#include "sched.h"
#include <tovra/sched/autogroup.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/kref.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/seq_file.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>

struct autogroup {
    struct kref kref;
    struct task_group *tg;
    struct rw_semaphore lock;      // guards nice
    unsigned long id;
    int nice;
};

extern "C" {

struct autogroup autogroup_default;
atomic_t autogroup_seq_nr;

void __init autogroup_init(struct task_struct *init_task)
{
    autogroup_default.tg = &root_task_group;
    kref_init(&autogroup_default.kref);
    init_rwsem(&autogroup_default.lock);
    init_task->signal->autogroup = &autogroup_default;
}

void autogroup_free(struct task_group *tg)
{
    kfree(tg->autogroup);
}

static void autogroup_destroy(struct kref *kref)
{
    struct autogroup *ag = container_of(kref, struct autogroup, kref);
    sched_offline_group(ag->tg);
    sched_destroy_group(ag->tg);
}

static void autogroup_kref_put(struct autogroup *ag)
{
    kref_put(&ag->kref, autogroup_destroy);
}

static struct autogroup *autogroup_kref_get(struct autogroup *ag)
{
    kref_get(&ag->kref);
    return ag;
}

static inline bool task_group_is_autogroup(struct task_group *tg)
{
    return tg->autogroup != nullptr;
}

// The signal handlers' lock pins p's autogroup pointer while a reference
// is taken.
static struct autogroup *autogroup_task_get(struct task_struct *p)
{
    unsigned long flags;
    if (!lock_task_sighand(p, &flags))
        return autogroup_kref_get(&autogroup_default);
    struct autogroup *ag = autogroup_kref_get(p->signal->autogroup);
    unlock_task_sighand(p, &flags);
    return ag;
}

static struct autogroup *autogroup_create(void)
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    const char *what = "kmalloc()";
    auto *ag = (struct autogroup *)kzalloc(sizeof(struct autogroup), GFP_KERNEL);
    if (ag) {
        struct task_group *tg = sched_create_group(&root_task_group);
        if (!IS_ERR(tg)) {
            kref_init(&ag->kref);
            init_rwsem(&ag->lock);
            ag->id = (unsigned long)atomic_inc_return(&autogroup_seq_nr);
            ag->tg = tg;
            tg->autogroup = ag;
            sched_online_group(tg, &root_task_group);
            return ag;
        }
        what = "sched_create_group()";
        kfree(ag);
    }
    if (___ratelimit(&rs, "autogroup_create"))
        printk(KERN_WARNING "autogroup_create: %s failure.\n", what);
    return autogroup_kref_get(&autogroup_default);
}

bool task_wants_autogroup(struct task_struct *p, struct task_group *tg)
{
    if (tg != &root_task_group)
        return false;
    if (p->sched_class != &fair_sched_class)
        return false;
    // An exiting task leaves its autogroup for the root group: the group
    // may go away before the task is reaped.
    if (p->flags & PF_EXITING)
        return false;
    return true;
}

struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg)
{
    if (READ_ONCE(sysctl_sched_autogroup_enabled) && task_wants_autogroup(p, tg))
        return p->signal->autogroup->tg;
    return tg;
}

static void autogroup_move_group(struct task_struct *p, struct autogroup *ag)
{
    unsigned long flags;
    BUG_ON(!lock_task_sighand(p, &flags));
    struct autogroup *prev = p->signal->autogroup;
    if (prev == ag) {
        unlock_task_sighand(p, &flags);
        return;
    }
    p->signal->autogroup = autogroup_kref_get(ag);
    // Every thread moves, autogroups on or off: a thread put into the old
    // autogroup while they were on would otherwise stay in its group after
    // the reference below freed it. With autogroups off the move leads to
    // the thread's control group.
    struct task_struct *t = p;
    do {
        sched_move_task(t);
    } while_each_thread(p, t);
    unlock_task_sighand(p, &flags);
    autogroup_kref_put(prev);
}

void sched_autogroup_create_attach(struct task_struct *p)
{
    struct autogroup *ag = autogroup_create();
    autogroup_move_group(p, ag);
    autogroup_kref_put(ag);
}
EXPORT_SYMBOL(sched_autogroup_create_attach);

void sched_autogroup_detach(struct task_struct *p)
{
    autogroup_move_group(p, &autogroup_default);
}
EXPORT_SYMBOL(sched_autogroup_detach);

void sched_autogroup_fork(struct signal_struct *sig)
{
    sig->autogroup = autogroup_task_get(current);
}

void sched_autogroup_exit(struct signal_struct *sig)
{
    // A record whose fork failed before it took one has none.
    if (sig->autogroup)
        autogroup_kref_put(sig->autogroup);
}

static int __init setup_autogroup(char *)
{
    sysctl_sched_autogroup_enabled = 0;
    return 1;
}
__setup("noautogroup", setup_autogroup);

int proc_sched_autogroup_set_nice(struct task_struct *p, int nice)
{
    // Jiffies start just below the wrap: the first call is always allowed.
    static unsigned long next = INITIAL_JIFFIES;
    if (nice < -20 || nice > 19)
        return -EINVAL;
    int err = security_task_setnice(current, nice);
    if (err)
        return err;
    if (nice < 0 && !can_nice(current, nice))
        return -EPERM;
    // Unprivileged callers: one change per 100 ms system-wide, so that
    // nobody floods every CPU with reweighting. The test and the new stamp
    // are one step: of two callers racing, only one passes.
    bool admin = capable(CAP_SYS_ADMIN);
    unsigned long n = READ_ONCE(next);
    for (;;) {
        unsigned long now = jiffies;
        if (time_before(now, n) && !admin)
            return -EAGAIN;
        unsigned long seen = cmpxchg(&next, n, now + HZ / 10);
        if (seen == n)
            break;
        n = seen;
    }
    struct autogroup *ag = autogroup_task_get(p);
    down_write(&ag->lock);
    err = sched_group_set_shares(ag->tg, load_weights::of_nice[nice + 20]);
    if (!err)
        ag->nice = nice;
    up_write(&ag->lock);
    autogroup_kref_put(ag);
    return err;
}

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m)
{
    struct autogroup *ag = autogroup_task_get(p);
    if (task_group_is_autogroup(ag->tg)) {
        down_read(&ag->lock);
        seq_printf(m, "/autogroup-%ld nice %d\n", (long)ag->id, ag->nice);
        up_read(&ag->lock);
    }
    autogroup_kref_put(ag);
}

int autogroup_path(struct task_group *tg, char *buf, int buflen)
{
    if (!task_group_is_autogroup(tg))
        return 0;
    return snprintf(buf, (size_t)buflen, "%s-%ld", "/autogroup", (long)tg->autogroup->id);
}

} // extern "C"

// The core's own control files of every cgroup: the task files with the
// lists behind their reads and the moves behind their writes, the flags,
// the release agent's path, and the release agent's start.
//
// The task lists are kept per cgroup, file type and reader's PID namespace
// and freed a second after their last reader, so a reader paging through a
// large list sees one snapshot. A pid above what pid_t holds is -ESRCH, never
// a truncated pid. The agent's program is started with cgroup_mutex dropped.
#include <tovra/cgroup.h>
#include <tovra/cgroup_fs.h>
#include "cgroup_internal.h"
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/kthread.h>
#include <tovra/namei.h>
#include <tovra/pid_namespace.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/sort.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

// ---- Moving tasks by writing their ids --------------------------------------

extern "C" {

// pid 0 means the writer. An id the writer's pid namespace does not hold
// (one past what pid_t holds included) is -ESRCH.
static int attach_task_by_pid(struct cgroup *cgrp, u64 pid, bool threadgroup)
{
    if (pid > (u64)INT_MAX)
        return -ESRCH;
    if (!cgroup_lock_live_group(cgrp))
        return -ENODEV;
    struct task_struct *tsk;
    int ret;
retry:
    rcu_read_lock();
    if (pid) {
        tsk = find_task_by_vpid((pid_t)pid);
        if (!tsk) {
            rcu_read_unlock();
            ret = -ESRCH;
            goto out_unlock_cgroup;
        }
        // Root, or the task's own user (by its real or saved id).
        const struct cred *cred = current_cred();
        const struct cred *tcred = __task_cred(tsk);
        if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
            !uid_eq(cred->euid, tcred->suid)) {
            rcu_read_unlock();
            ret = -EACCES;
            goto out_unlock_cgroup;
        }
    } else {
        tsk = current;
    }
    if (threadgroup)
        tsk = tsk->group_leader;
    // kthreadd hands its group to every kernel thread it starts; threads
    // bound to CPUs must stay where their creator put them.
    if (tsk == kthreadd_task || (tsk->flags & PF_NO_SETAFFINITY)) {
        rcu_read_unlock();
        ret = -EINVAL;
        goto out_unlock_cgroup;
    }
    get_task_struct(tsk);
    rcu_read_unlock();

    threadgroup_lock(tsk);
    if (threadgroup && !thread_group_leader(tsk)) {
        // An exec made another thread the leader meanwhile.
        threadgroup_unlock(tsk);
        put_task_struct(tsk);
        goto retry;
    }
    ret = cgroup_attach_task(cgrp, tsk, threadgroup);
    threadgroup_unlock(tsk);
    put_task_struct(tsk);
out_unlock_cgroup:
    mutex_unlock(&cgroup_mutex);
    return ret;
}

} // extern "C"

namespace {

int cgroup_tasks_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 pid)
{
    return attach_task_by_pid(css->cgroup, pid, false);
}

int cgroup_procs_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 tgid)
{
    return attach_task_by_pid(css->cgroup, tgid, true);
}

// ---- Task-id lists ----------------------------------------------------------

enum cgroup_filetype {
    CGROUP_FILE_PROCS,
    CGROUP_FILE_TASKS,
};

// Lists above this size come from vmalloc.
constexpr size_t PIDLIST_TOO_LARGE = 8192;
// A list stays this long after its last reader stopped.
constexpr unsigned long CGROUP_PIDLIST_DESTROY_DELAY = HZ;

pid_t *pidlist_allocate(int count)
{
    size_t size = (size_t)count * sizeof(pid_t);
    if (size > PIDLIST_TOO_LARGE)
        return static_cast<pid_t *>(vmalloc(size));
    return static_cast<pid_t *>(kmalloc(size, GFP_KERNEL));
}

void pidlist_free(void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

// Sorted input; the length without repeats.
int pidlist_uniq(pid_t *list, int length)
{
    if (length == 0 || length == 1)
        return length;
    int dest = 1;
    for (int src = 1; src < length; src++) {
        if (list[src] == list[src - 1])
            continue;
        list[dest++] = list[src];
    }
    return dest;
}

// Positions in a sane-behavior hierarchy's lists: each pair of bits
// swapped, so that readers cannot rely on the order of ids.
pid_t pid_fry(pid_t pid)
{
    unsigned int p = (unsigned int)pid;
    return (pid_t)(((p & 0x55555555u) << 1) | ((p >> 1) & 0x55555555u));
}

pid_t cgroup_pid_fry(struct cgroup *cgrp, pid_t pid)
{
    return cgroup_sane_behavior(cgrp) ? pid_fry(pid) : pid;
}

int cmppid(const void *a, const void *b)
{
    return *(const pid_t *)a - *(const pid_t *)b;
}

int fried_cmppid(const void *a, const void *b)
{
    return pid_fry(*(const pid_t *)a) - pid_fry(*(const pid_t *)b);
}

} // namespace

// One cgroup's list of one file type as one pid namespace sees it.
struct cgroup_pidlist {
    struct {
        enum cgroup_filetype type;
        struct pid_namespace *ns;       // referenced
    } key;
    pid_t *list;
    int length;
    struct list_head links;             // in owner->pidlists, under owner->pidlist_mutex
    struct cgroup *owner;
    struct delayed_work destroy_dwork;
};

namespace {

void cgroup_pidlist_destroy_work_fn(struct work_struct *work)
{
    struct delayed_work *dwork = to_delayed_work(work);
    auto *l = container_of(dwork, struct cgroup_pidlist, destroy_dwork);
    struct cgroup_pidlist *tofree = nullptr;
    {
        mutex_guard g(&l->owner->pidlist_mutex);
        // Queued again only under the mutex: a pending item is a reader's
        // new lease.
        if (!delayed_work_pending(dwork)) {
            list_del(&l->links);
            pidlist_free(l->list);
            put_pid_ns(l->key.ns);
            tofree = l;
        }
    }
    kfree(tofree);
}

// Under pidlist_mutex.
struct cgroup_pidlist *cgroup_pidlist_find(struct cgroup *cgrp, enum cgroup_filetype type)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    struct cgroup_pidlist *l;
    list_for_each_entry(l, &cgrp->pidlists, links) {
        if (l->key.type == type && l->key.ns == ns)
            return l;
    }
    return nullptr;
}

struct cgroup_pidlist *cgroup_pidlist_find_create(struct cgroup *cgrp, enum cgroup_filetype type)
{
    struct cgroup_pidlist *l = cgroup_pidlist_find(cgrp, type);
    if (l)
        return l;
    l = static_cast<struct cgroup_pidlist *>(kzalloc(sizeof(struct cgroup_pidlist), GFP_KERNEL));
    if (!l)
        return nullptr;
    INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
    l->key.type = type;
    l->key.ns = get_pid_ns(task_active_pid_ns(current));
    l->owner = cgrp;
    list_add(&l->links, &cgrp->pidlists);
    return l;
}

// Under pidlist_mutex: a fresh list of the cgroup's ids.
int pidlist_array_load(struct cgroup *cgrp, enum cgroup_filetype type,
                       struct cgroup_pidlist **lp)
{
    // An upper bound; tasks that come meanwhile are left out.
    int length = cgroup_task_count(cgrp);
    pid_t *array = pidlist_allocate(length);
    if (!array)
        return -ENOMEM;
    int n = 0;
    struct css_task_iter it;
    struct task_struct *tsk;
    css_task_iter_start(&cgrp->dummy_css, &it);
    while ((tsk = css_task_iter_next(&it))) {
        if (unlikely(n == length))
            break;
        pid_t pid = type == CGROUP_FILE_PROCS ? task_tgid_vnr(tsk) : task_pid_vnr(tsk);
        if (pid > 0)
            array[n++] = pid;
    }
    css_task_iter_end(&it);
    length = n;
    sort(array, (size_t)length, sizeof(pid_t),
         cgroup_sane_behavior(cgrp) ? fried_cmppid : cmppid, nullptr);
    if (type == CGROUP_FILE_PROCS)
        length = pidlist_uniq(array, length);

    struct cgroup_pidlist *l = cgroup_pidlist_find_create(cgrp, type);
    if (!l) {
        pidlist_free(array);
        return -ENOMEM;
    }
    pidlist_free(l->list);
    l->list = array;
    l->length = length;
    *lp = l;
    return 0;
}

} // namespace

extern "C" {

// The position is a (fried) id: the first entry at or after it.
static void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos)
{
    auto *of = static_cast<struct cgroup_open_file *>(s->private_);
    struct cgroup *cgrp = seq_css(s)->cgroup;
    auto type = (enum cgroup_filetype)seq_cft(s)->private_;
    mutex_lock(&cgrp->pidlist_mutex);
    // The list this file used may be gone since its last read.
    if (of->priv)
        of->priv = cgroup_pidlist_find(cgrp, type);
    if (!of->priv) {
        struct cgroup_pidlist *l;
        int ret = pidlist_array_load(cgrp, type, &l);
        if (ret)
            return ERR_PTR(ret);
        of->priv = l;
    }
    auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
    int index = 0;
    if (*pos) {
        pid_t pid = (pid_t)*pos;
        int end = l->length;
        while (index < end) {
            int mid = (index + end) / 2;
            pid_t v = cgroup_pid_fry(cgrp, l->list[mid]);
            if (v == pid) {
                index = mid;
                break;
            }
            if (v < pid)
                index = mid + 1;
            else
                end = mid;
        }
    }
    if (index >= l->length)
        return nullptr;
    pid_t *iter = l->list + index;
    *pos = cgroup_pid_fry(cgrp, *iter);
    return iter;
}

static void cgroup_pidlist_stop(struct seq_file *s, void *v)
{
    auto *of = static_cast<struct cgroup_open_file *>(s->private_);
    auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
    if (l)
        mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork,
                         CGROUP_PIDLIST_DESTROY_DELAY);
    mutex_unlock(&seq_css(s)->cgroup->pidlist_mutex);
}

static void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos)
{
    auto *of = static_cast<struct cgroup_open_file *>(s->private_);
    auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
    pid_t *p = static_cast<pid_t *>(v);
    pid_t *end = l->list + l->length;
    p++;
    if (p >= end)
        return nullptr;
    *pos = cgroup_pid_fry(seq_css(s)->cgroup, *p);
    return p;
}

static int cgroup_pidlist_show(struct seq_file *s, void *v)
{
    return seq_printf(s, "%d\n", *static_cast<pid_t *>(v));
}

} // extern "C"

namespace {

// ---- The other base files ---------------------------------------------------

u64 cgroup_read_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft)
{
    return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
}

int cgroup_write_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    clear_bit(CGRP_RELEASABLE, &css->cgroup->flags);
    if (val)
        set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    else
        clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    return 0;
}

u64 cgroup_clone_children_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
    return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    if (val)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    else
        clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    return 0;
}

int cgroup_sane_behavior_show(struct seq_file *seq, void *v)
{
    seq_printf(seq, "%d\n", cgroup_sane_behavior(seq_css(seq)->cgroup));
    return 0;
}

int cgroup_release_agent_show(struct seq_file *seq, void *v)
{
    struct cgroup *cgrp = seq_css(seq)->cgroup;
    if (!cgroup_lock_live_group(cgrp))
        return -ENODEV;
    seq_puts(seq, cgrp->root->release_agent_path);
    seq_putc(seq, '\n');
    mutex_unlock(&cgroup_mutex);
    return 0;
}

int cgroup_release_agent_write(struct cgroup_subsys_state *css, struct cftype *cft,
                               const char *buffer)
{
    if (strlen(buffer) >= PATH_MAX)
        return -EINVAL;
    if (!cgroup_lock_live_group(css->cgroup))
        return -ENODEV;
    {
        mutex_guard g(&cgroup_root_mutex);
        strlcpy(css->cgroup->root->release_agent_path, buffer,
                sizeof(css->cgroup->root->release_agent_path));
    }
    mutex_unlock(&cgroup_mutex);
    return 0;
}

} // namespace

extern "C" {

struct cftype cgroup_base_files[] = {
    {
        .name = "cgroup.procs",
        .private_ = CGROUP_FILE_PROCS,
        .mode = S_IRUGO | S_IWUSR,
        .seq_show = cgroup_pidlist_show,
        .seq_start = cgroup_pidlist_start,
        .seq_next = cgroup_pidlist_next,
        .seq_stop = cgroup_pidlist_stop,
        .write_u64 = cgroup_procs_write,
    },
    {
        .name = "cgroup.clone_children",
        .flags = CFTYPE_INSANE,
        .read_u64 = cgroup_clone_children_read,
        .write_u64 = cgroup_clone_children_write,
    },
    {
        .name = "cgroup.sane_behavior",
        .flags = CFTYPE_ONLY_ON_ROOT,
        .seq_show = cgroup_sane_behavior_show,
    },
    {
        .name = "tasks",
        .private_ = CGROUP_FILE_TASKS,
        .mode = S_IRUGO | S_IWUSR,
        .flags = CFTYPE_INSANE,
        .seq_show = cgroup_pidlist_show,
        .seq_start = cgroup_pidlist_start,
        .seq_next = cgroup_pidlist_next,
        .seq_stop = cgroup_pidlist_stop,
        .write_u64 = cgroup_tasks_write,
    },
    {
        .name = "notify_on_release",
        .flags = CFTYPE_INSANE,
        .read_u64 = cgroup_read_notify_on_release,
        .write_u64 = cgroup_write_notify_on_release,
    },
    {
        .name = "release_agent",
        // A path of PATH_MAX - 1 bytes, as a mount option may give.
        .max_write_len = PATH_MAX,
        .flags = CFTYPE_INSANE | CFTYPE_ONLY_ON_ROOT,
        .seq_show = cgroup_release_agent_show,
        .write_string = cgroup_release_agent_write,
    },
    {}, // end
};

// A cgroup being freed: its lists go now, and nobody reads them again.
void cgroup_pidlist_destroy_all(struct cgroup *cgrp)
{
    {
        mutex_guard g(&cgrp->pidlist_mutex);
        struct cgroup_pidlist *l, *tmp;
        list_for_each_entry_safe(l, tmp, &cgrp->pidlists, links)
            mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
    }
    flush_workqueue(cgroup_pidlist_destroy_wq);
    BUG_ON(!list_empty(&cgrp->pidlists));
}

// ---- The release agent ------------------------------------------------------

// System work queue. Starts the hierarchy's agent for every cgroup queued
// by check_for_release, with cgroup_mutex dropped around each start.
void cgroup_release_agent(struct work_struct *work)
{
    mutex_lock(&cgroup_mutex);
    raw_spin_lock(&release_list_lock);
    while (!list_empty(&release_list)) {
        struct cgroup *cgrp = list_first_entry(&release_list, struct cgroup, release_list);
        list_del_init(&cgrp->release_list);
        raw_spin_unlock(&release_list_lock);
        char *pathbuf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
        char *agentbuf = nullptr;
        if (pathbuf && cgroup_path(cgrp, pathbuf, PAGE_SIZE) >= 0)
            agentbuf = kstrdup(cgrp->root->release_agent_path, GFP_KERNEL);
        if (agentbuf) {
            char *argv[] = { agentbuf, pathbuf, nullptr };
            static char home[] = "HOME=/";
            static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
            char *envp[] = { home, path, nullptr };
            // The program's start may read a disk: not under the mutex.
            mutex_unlock(&cgroup_mutex);
            (void)call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
            mutex_lock(&cgroup_mutex);
        }
        kfree(pathbuf);
        kfree(agentbuf);
        raw_spin_lock(&release_list_lock);
    }
    raw_spin_unlock(&release_list_lock);
    mutex_unlock(&cgroup_mutex);
}

} // extern "C"

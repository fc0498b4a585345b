// Control groups: the controller registry and its start-up, the dummy
// hierarchy, css sets and their hash, moving tasks between cgroups, the
// fork and exit hooks, task iteration, paths, the boot options and the
// /proc files.
#include <tovra/cgroup.h>
#include <uapi/tovra/cgroupstats.h>
#include <tovra/dcache.h>
#include <tovra/delayacct.h>
#include <tovra/backing-dev.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/flex_array.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/prio_heap.h>
#include <tovra/proc_fs.h>
#include <tovra/sched/signal.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include "cgroup_internal.h"

extern "C" {

// Held across task moves and controller set-up. Taken before cgroup_root_mutex, threadgroup_lock
// and css_set_lock wherever they nest.
DEFINE_MUTEX(cgroup_mutex);
EXPORT_SYMBOL_GPL(cgroup_mutex);
DEFINE_MUTEX(cgroup_root_mutex);
// Guards the css set hash, the links between sets and cgroups, and the task lists of the sets. A
// set's last reference is also dropped under it for writing, so a reader that finds a set in the
// hash can still take a reference.
DEFINE_RWLOCK(css_set_lock);
// Cgroups waiting for the release agent; innermost lock.
DEFINE_RAW_SPINLOCK(release_list_lock);
// Queue of cgroups for the release agent, linked through cgroup.release_list. An empty
// release_list in the cgroup means it is not queued.
LIST_HEAD(release_list);

// A controller that is not in the build is a null slot (weak reference).
struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
    &cpuset_subsys, &cpu_cgroup_subsys, &cpuacct_subsys, &mem_cgroup_subsys,
    &devices_subsys, &freezer_subsys, &net_cls_subsys, &blkio_subsys, &perf_subsys,
    nullptr,
};
EXPORT_SYMBOL_GPL(cgroup_subsys);

// Home of controllers that are not bound to another hierarchy. It holds hierarchy id 0, and css
// sets are linked to its top cgroup like to that of any other root.
struct cgroupfs_root cgroup_dummy_root;
LIST_HEAD(cgroup_roots);
// Counts the dummy hierarchy too, hence 1 from early start-up. find_css_set allocates this number
// of links for a new set.
int cgroup_root_count;
DEFINE_IDR(cgroup_hierarchy_idr);
u64 cgroup_serial_nr_next = 1;

struct hlist_head css_set_table[1 << CSS_SET_HASH_BITS];
int css_set_count;
// The set that tasks start from and that exiting tasks are parked on. cgroup_exit points tasks
// here without taking a reference.
struct css_set init_css_set;
// Static because it is needed at early start-up. __put_css_set therefore has to leave it out when
// it frees links.
struct cgrp_cset_link init_cgrp_cset_link;

// Raised by the first task iteration. Until then tasks are not on their set's list, which spares
// fork the locking in cgroup_post_fork.
int use_task_css_set_links;
// Nonzero once a controller with a fork or exit hook has been initialised. It lets fork and exit
// skip the walk over the controllers.
int need_forkexit_callback;

struct backing_dev_info cgroup_backing_dev_info;
struct workqueue_struct *cgroup_destroy_wq;
struct workqueue_struct *cgroup_pidlist_destroy_wq;

} // extern "C"


namespace {

struct kobject *cgroup_kobj;

// Runs the release agent for the cgroups on release_list.
DECLARE_WORK(release_agent_work, cgroup_release_agent);

// The static "/" of every top cgroup.
struct {
    struct callback_head head;
    char name[2];
} root_name_store = { {}, "/" };

} // namespace

// The cast relies on root_name_store having the layout of struct cgroup_name: the RCU head first,
// then the characters.
struct cgroup_name *const root_cgroup_name = (struct cgroup_name *)&root_name_store;

// True while any task holds the mutex, not just the caller.
bool cgroup_mutex_held(void)
{
    return mutex_is_locked(&cgroup_mutex);
}

// ---- Css sets ----

static unsigned long css_set_hash(struct cgroup_subsys_state *css[])
{
    u32 key = 0;

    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (cgroup_subsys[i])
            key += (u32)(unsigned long)css[i];
    // Folds the high half into the low one, then takes the top bits of a product modulo 2^32. Low
    // halves 0x10000 and 0x20000 add up to 0x30000, fold to 0x30003 and multiply to 0xdaa80003;
    // the top CSS_SET_HASH_BITS bits of that are the bucket.
    key = key ^ (key >> 16);
    return (u32)(key * 0x9e370001U) >> (32 - CSS_SET_HASH_BITS);
}

// The caller holds css_set_lock for writing and has filled in cset->subsys. The bucket depends on
// those pointers, so they may not change while the set is hashed.
static void hash_css_set_locked(struct css_set *cset)
{
    hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
}

// Runs after a grace period, because an RCU reader may still hold the pointer it loaded from
// task->cgroups.
static void free_css_set_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct css_set, callback_head));
}

// Drops a reference, without the lock as long as others remain: a count of 3 becomes 2 at once,
// while a count of 1 takes the slow path. taskexit tells whether the caller is an exiting task,
// which marks emptied cgroups as releasable.
extern "C" void __put_css_set(struct css_set *cset, int taskexit)
{
    // Above 1 nobody can drop the last reference under us without the lock.
    if (atomic_add_unless(&cset->refcount, -1, 1))
        return;
    write_lock(&css_set_lock);
    // find_css_set may have taken a new reference between the failed fast path and the lock. The
    // count is then still above zero and the set stays.
    if (!atomic_dec_and_test(&cset->refcount)) {
        write_unlock(&css_set_lock);
        return;
    }
    hlist_del(&cset->hlist);
    css_set_count--;

    struct cgrp_cset_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
        struct cgroup *cgrp = link->cgrp;

        // Unlinked before the emptiness test below, or the cgroup would still see this set.
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        // The last set leaving a cgroup may make it releasable.
        if (list_empty(&cgrp->cset_links) && test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags)) {
            // A migration does not need this: cgroup_task_migrate sets the bit on the old cgroup
            // before its put.
            if (taskexit)
                set_bit(CGRP_RELEASABLE, &cgrp->flags);
            check_for_release(cgrp);
        }
        if (link != &init_cgrp_cset_link)
            kfree(link);
    }
    write_unlock(&css_set_lock);
    call_rcu(&cset->callback_head, free_css_set_rcu);
}

static inline void get_css_set(struct css_set *cset)
{
    atomic_inc(&cset->refcount);
}

static inline void put_css_set(struct css_set *cset)
{
    __put_css_set(cset, 0);
}

static inline void put_css_set_taskexit(struct css_set *cset)
{
    __put_css_set(cset, 1);
}

// Whether cset's cgroups equal old_cset's with new_cgrp in its hierarchy.
static bool compare_css_sets(struct css_set *cset, struct css_set *old_cset,
                             struct cgroup *new_cgrp, struct cgroup_subsys_state *tmpl[])
{
    // The states cover hierarchies that have controllers. One without controllers has no state to
    // compare, so the walk below also compares the cgroups themselves.
    if (memcmp(tmpl, cset->subsys, sizeof(cset->subsys)))
        return false;

    // Both lists have one link per hierarchy in the same order, so they can be walked in step. A
    // different length or a root mismatch means that order was broken, hence the BUG_ONs.
    struct list_head *l1 = &cset->cgrp_links, *l2 = &old_cset->cgrp_links;
    for (;;) {
        l1 = l1->next;
        l2 = l2->next;
        if (l1 == &cset->cgrp_links) {
            BUG_ON(l2 != &old_cset->cgrp_links);
            break;
        }
        BUG_ON(l2 == &old_cset->cgrp_links);
        struct cgroup *c1 = list_entry(l1, struct cgrp_cset_link, cgrp_link)->cgrp;
        struct cgroup *c2 = list_entry(l2, struct cgrp_cset_link, cgrp_link)->cgrp;
        BUG_ON(c1->root != c2->root);
        // In the target hierarchy the candidate must hold new_cgrp; elsewhere it must hold the
        // same cgroup as the old set.
        if (c1->root == new_cgrp->root) {
            if (c1 != new_cgrp)
                return false;
        } else if (c1 != c2) {
            return false;
        }
    }
    return true;
}

// Fills tmpl with the states the wanted set must have, then searches the bucket they hash to. tmpl
// stays filled on a miss, and find_css_set builds the new set from it. The caller holds
// css_set_lock.
static struct css_set *find_existing_css_set(struct css_set *old_cset, struct cgroup *cgrp,
                                             struct cgroup_subsys_state *tmpl[])
{
    struct cgroupfs_root *root = cgrp->root;

    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!cgroup_subsys[i])
            continue;
        // Controllers bound to the target hierarchy take their state from cgrp; the others keep
        // what the old set has.
        if (root->subsys_mask & (1UL << i))
            tmpl[i] = cgroup_css(cgrp, cgroup_subsys[i]);
        else
            tmpl[i] = old_cset->subsys[i];
    }

    struct css_set *cset;
    hlist_for_each_entry(cset, &css_set_table[css_set_hash(tmpl)], hlist) {
        if (compare_css_sets(cset, old_cset, cgrp, tmpl))
            return cset;
    }
    return nullptr;
}

void free_cgrp_cset_links(struct list_head *links_to_free)
{
    struct cgrp_cset_link *link, *tmp;

    list_for_each_entry_safe(link, tmp, links_to_free, cset_link) {
        list_del(&link->cset_link);
        kfree(link);
    }
}

// count links on tmp_links (through cset_link); 0 or -ENOMEM.
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
    INIT_LIST_HEAD(tmp_links);
    for (int i = 0; i < count; i++) {
        auto *link = (struct cgrp_cset_link *)kzalloc(sizeof(struct cgrp_cset_link), GFP_KERNEL);
        if (!link) {
            // All or nothing: the links made so far are freed, and the caller has nothing to clean
            // up.
            free_cgrp_cset_links(tmp_links);
            return -ENOMEM;
        }
        list_add(&link->cset_link, tmp_links);
    }
    return 0;
}

// Under css_set_lock for writing.
extern "C" void link_css_set(struct list_head *tmp_links, struct css_set *cset,
                             struct cgroup *cgrp)
{
    // Links are allocated beforehand, since a GFP_KERNEL allocation may sleep and css_set_lock is
    // a spinning lock. Running out here means the count was wrong.
    BUG_ON(list_empty(tmp_links));
    struct cgrp_cset_link *link =
        list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);
    link->cset = cset;
    link->cgrp = cgrp;
    list_move(&link->cset_link, &cgrp->cset_links);
    // Creation order of hierarchies is kept in the set's list.
    list_add_tail(&link->cgrp_link, &cset->cgrp_links);
}

// Returns the set that equals old_cset except for cgrp in its own hierarchy, sharing an existing
// one if possible. The caller gets a reference to it, or null when memory runs out.
extern "C" struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
    // Zeroed so that slots without a controller stay null. compare_css_sets compares the whole
    // array with memcmp, and leftover stack contents would defeat the match.
    struct cgroup_subsys_state *tmpl[CGROUP_SUBSYS_COUNT] = {};

    BUG_ON(!cgroup_mutex_held());

    read_lock(&css_set_lock);
    struct css_set *cset = find_existing_css_set(old_cset, cgrp, tmpl);
    // The reference must be taken before the read lock goes: the last put needs the write lock, so
    // the count cannot reach zero here.
    if (cset)
        get_css_set(cset);
    read_unlock(&css_set_lock);
    if (cset)
        return cset;

    // The locks for the sets are released during these allocations. cgroup_mutex, still held,
    // keeps a second caller from building the same set meanwhile.
    cset = (struct css_set *)kzalloc(sizeof(*cset), GFP_KERNEL);
    if (!cset)
        return nullptr;
    struct list_head tmp_links;
    if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
        kfree(cset);
        return nullptr;
    }

    atomic_set(&cset->refcount, 1);
    INIT_LIST_HEAD(&cset->cgrp_links);
    INIT_LIST_HEAD(&cset->tasks);
    INIT_HLIST_NODE(&cset->hlist);
    memcpy(cset->subsys, tmpl, sizeof(cset->subsys));

    write_lock(&css_set_lock);
    struct cgrp_cset_link *link;
    // Walking the old links in order and adding each at the tail gives the new set the same
    // hierarchy order, which compare_css_sets depends on.
    list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
        struct cgroup *c = link->cgrp;
        if (c->root == cgrp->root)
            c = cgrp;
        link_css_set(&tmp_links, cset, c);
    }
    // A link left over would mean that old_cset was not linked into all hierarchies.
    BUG_ON(!list_empty(&tmp_links));
    css_set_count++;
    // Hashed last, still under the write lock, so lookups find only a fully linked set.
    hash_css_set_locked(cset);
    write_unlock(&css_set_lock);
    return cset;
}

// ---- Release ----

extern "C" void check_for_release(struct cgroup *cgrp)
{
    if (!test_bit(CGRP_RELEASABLE, &cgrp->flags) ||
        !test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags))
        return;
    if (cgroup_has_tasks(cgrp) || !list_empty(&cgrp->children))
        return;

    bool need_schedule_work = false;
    raw_spin_lock(&release_list_lock);
    // The list test keeps a cgroup from being queued twice, and a dead one is not queued at all.
    if (!cgroup_is_dead(cgrp) && list_empty(&cgrp->release_list)) {
        list_add_tail(&cgrp->release_list, &release_list);
        need_schedule_work = true;
    }
    raw_spin_unlock(&release_list_lock);
    if (need_schedule_work)
        schedule_work(&release_agent_work);
}

// ---- Locking a live cgroup ----

extern "C" bool cgroup_lock_live_group(struct cgroup *cgrp)
{
    mutex_lock(&cgroup_mutex);
    if (cgroup_is_dead(cgrp)) {
        mutex_unlock(&cgroup_mutex);
        return false;
    }
    return true;
}

// Finds the task's cgroup in one hierarchy through the links of its css set. The caller holds
// cgroup_mutex, and the result takes no reference.
extern "C" struct cgroup *task_cgroup_from_root(struct task_struct *task,
                                                struct cgroupfs_root *root)
{
    struct cgroup *res = nullptr;

    BUG_ON(!cgroup_mutex_held());
    read_lock(&css_set_lock);
    // Never gone while cgroup_mutex is held: it only changes under it.
    struct css_set *cset = task_css_set(task);
    // Tasks on the initial set are in the top cgroup of whichever hierarchy is asked for, so no
    // walk is needed.
    if (cset == &init_css_set) {
        res = &root->top_cgroup;
    } else {
        struct cgrp_cset_link *link;
        list_for_each_entry(link, &cset->cgrp_links, cgrp_link) {
            if (link->cgrp->root == root) {
                res = link->cgrp;
                break;
            }
        }
    }
    read_unlock(&css_set_lock);
    // A set has a link for each hierarchy, so a miss means corrupt links.
    BUG_ON(!res);
    return res;
}

// ---- Migration ----

extern "C" struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset)
{
    if (tset->tc_array) {
        tset->idx = 0;
        return cgroup_taskset_next(tset);
    }
    tset->cur_cgrp = tset->single.cgrp;
    return tset->single.task;
}
EXPORT_SYMBOL_GPL(cgroup_taskset_first);

extern "C" struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset)
{
    // A set without an array has one task, already handed out by cgroup_taskset_first.
    if (!tset->tc_array || tset->idx >= tset->tc_array_len)
        return nullptr;
    auto *tc = (struct task_and_cgroup *)flex_array_get(tset->tc_array, tset->idx++);
    // Remembers the cgroup the task comes from, for cgroup_taskset_cur_css. That function
    // therefore gives the state being left, not the destination's.
    tset->cur_cgrp = tc->cgrp;
    return tc->task;
}
EXPORT_SYMBOL_GPL(cgroup_taskset_next);

extern "C" struct cgroup_subsys_state *cgroup_taskset_cur_css(struct cgroup_taskset *tset,
                                                              int subsys_id)
{
    return cgroup_css(tset->cur_cgrp, cgroup_subsys[subsys_id]);
}
EXPORT_SYMBOL_GPL(cgroup_taskset_cur_css);

extern "C" int cgroup_taskset_size(struct cgroup_taskset *tset)
{
    return tset->tc_array ? tset->tc_array_len : 1;
}
EXPORT_SYMBOL_GPL(cgroup_taskset_size);

// Switches one task to new_cset and takes over the caller's reference to it. The reference the
// task held on the old set is dropped at the end. This step cannot fail, so cgroup_attach_task
// does the fallible work first.
static void cgroup_task_migrate(struct cgroup *old_cgrp, struct task_struct *tsk,
                                struct css_set *new_cset)
{
    WARN_ON_ONCE(tsk->flags & PF_EXITING);
    struct css_set *old_cset = task_css_set(tsk);

    // Pairs with task_lock in cgroup_fork, which reads the pointer and takes its reference as one
    // step.
    task_lock(tsk);
    rcu_assign_pointer(tsk->cgroups, new_cset);
    task_unlock(tsk);

    write_lock(&css_set_lock);
    // An empty cg_list means the task was not linked, either because no iteration has run yet or
    // because its fork has not finished.
    if (!list_empty(&tsk->cg_list))
        list_move(&tsk->cg_list, &new_cset->tasks);
    write_unlock(&css_set_lock);

    // The old cgroup may now be empty: the release check sees this.
    set_bit(CGRP_RELEASABLE, &old_cgrp->flags);
    put_css_set(old_cset);
}

// Moves one task, or with threadgroup its whole group, into cgrp; either all listed tasks move or
// none. It lists the tasks, asks the controllers, gets the new sets, and only then switches.
// Callers hold cgroup_mutex and, as the callers here do, threadgroup_lock.
extern "C" int cgroup_attach_task(struct cgroup *cgrp, struct task_struct *leader,
                                  bool threadgroup)
{
    struct cgroupfs_root *root = cgrp->root;
    struct cgroup_subsys_state *failed_css = nullptr;
    struct cgroup_taskset tset = {};
    struct task_struct *tsk = leader;
    int retval = 0, i = 0;

    BUG_ON(!cgroup_mutex_held());

    int group_size = threadgroup ? leader->signal->nr_threads : 1;
    struct flex_array *group =
        flex_array_alloc(sizeof(struct task_and_cgroup), group_size, GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    // Reserves the memory now, because the puts below run inside an RCU read section where
    // sleeping is not allowed. That is also why a failing put is treated as a bug.
    retval = flex_array_prealloc(group, 0, group_size, GFP_KERNEL);
    if (retval)
        goto out_free_group_list;

    rcu_read_lock();
    do {
        struct task_and_cgroup ent;

        // Threads that count to exit are left alone.
        if (tsk->flags & PF_EXITING)
            goto next;
        // A thread created after the size was read is counted there too.
        if (i >= group_size)
            break;
        ent.task = tsk;
        ent.cgrp = task_cgroup_from_root(tsk, root);
        // Already in place: such tasks are not shown to the controllers.
        if (ent.cgrp == cgrp)
            goto next;
        // Null marks the sets not yet looked up; the unwinding stops at the first one.
        ent.cset = nullptr;
        retval = flex_array_put(group, i, &ent, GFP_ATOMIC);
        BUG_ON(retval != 0);
        i++;
    next:
        if (!threadgroup)
            break;
    } while_each_thread(leader, tsk);
    rcu_read_unlock();
    // From here on the count of tasks that really move, which may be below the thread count.
    group_size = i;
    tset.tc_array = group;
    tset.tc_array_len = group_size;

    retval = 0;
    // With nothing to move the call succeeds without asking any controller.
    if (!group_size)
        goto out_free_group_list;

    {
        struct cgroup_subsys_state *css;
        for (int s = 0; s < CGROUP_SUBSYS_COUNT; s++) {
            if (!(css = cgroup_online_css(cgrp, s)))
                continue;
            if (css->ss->can_attach) {
                retval = css->ss->can_attach(css, &tset);
                if (retval) {
                    // Remembered so that the unwinding knows where to stop: the refusing
                    // controller itself is not cancelled.
                    failed_css = css;
                    goto out_cancel_attach;
                }
            }
        }
    }

    // All sets are obtained before the first task is switched, so running out of memory here
    // leaves each task where it was.
    for (i = 0; i < group_size; i++) {
        auto *tc = (struct task_and_cgroup *)flex_array_get(group, i);
        struct css_set *old_cset = task_css_set(tc->task);
        tc->cset = find_css_set(old_cset, cgrp);
        if (!tc->cset) {
            retval = -ENOMEM;
            goto out_put_css_set_refs;
        }
    }

    for (i = 0; i < group_size; i++) {
        auto *tc = (struct task_and_cgroup *)flex_array_get(group, i);
        cgroup_task_migrate(tc->cgrp, tc->task, tc->cset);
    }

    // The tasks have moved by now, so attach has no way to refuse. Objections belong in
    // can_attach.
    for (int s = 0; s < CGROUP_SUBSYS_COUNT; s++) {
        struct cgroup_subsys_state *css = cgroup_online_css(cgrp, s);
        if (css && css->ss->attach)
            css->ss->attach(css, &tset);
    }
    retval = 0;
    goto out_free_group_list;

out_put_css_set_refs:
    for (i = 0; i < group_size; i++) {
        auto *tc = (struct task_and_cgroup *)flex_array_get(group, i);
        if (!tc->cset)
            break;
        put_css_set(tc->cset);
    }
out_cancel_attach:
    // If the third online controller refused, the first two are cancelled and the loop stops at
    // the third. If a set lookup failed, failed_css is null and all online ones are cancelled,
    // since all had agreed.
    for (int s = 0; s < CGROUP_SUBSYS_COUNT; s++) {
        struct cgroup_subsys_state *css = cgroup_online_css(cgrp, s);
        if (!css)
            continue;
        if (css == failed_css)
            break;
        if (css->ss->cancel_attach)
            css->ss->cancel_attach(css, &tset);
    }
out_free_group_list:
    flex_array_free(group);
    return retval;
}

// Puts tsk into the cgroups of from, one active hierarchy after another. An error ends the loop,
// and moves already made in earlier hierarchies stay.
extern "C" int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
    struct cgroupfs_root *root;
    int retval = 0;

    mutex_lock(&cgroup_mutex);
    // Without the lock the task could start exiting, and give up its set,
    // between the test for that and the switch of its set.
    threadgroup_lock(tsk);
    for_each_active_root(root) {
        struct cgroup *from_cgrp = task_cgroup_from_root(from, root);
        retval = cgroup_attach_task(from_cgrp, tsk, false);
        if (retval)
            break;
    }
    threadgroup_unlock(tsk);
    mutex_unlock(&cgroup_mutex);
    return retval;
}
EXPORT_SYMBOL_GPL(cgroup_attach_task_all);

namespace {

void cgroup_transfer_one_task(struct task_struct *task, void *data)
{
    auto *new_cgroup = (struct cgroup *)data;

    // The scan runs unlocked: the target may have been removed since the
    // caller chose it, and a task moved into a dead cgroup would keep it
    // linked past its free.
    if (!cgroup_lock_live_group(new_cgroup))
        return;
    // As for every migration: an exit cannot begin while the task moves.
    threadgroup_lock(task);
    (void)cgroup_attach_task(new_cgroup, task, false);
    threadgroup_unlock(task);
    mutex_unlock(&cgroup_mutex);
}

} // namespace

// Uses dummy_css because the scan is over all tasks of the cgroup, whatever controllers it has.
// The return value covers only the setting up of the scan; the result of a single move is not
// reported.
extern "C" int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from)
{
    return css_scan_tasks(&from->dummy_css, nullptr, cgroup_transfer_one_task, to, nullptr);
}

// ---- Fork and exit ----

extern "C" void cgroup_fork(struct task_struct *child)
{
    // A migration changes the pointer under this lock. Without it the reference could be taken on
    // one set and the child pointed at another.
    task_lock(current);
    get_css_set(task_css_set(current));
    child->cgroups = current->cgroups;
    task_unlock(current);
    INIT_LIST_HEAD(&child->cg_list);
}

extern "C" void cgroup_post_fork(struct task_struct *child)
{
    // The flag is read after the child is in the task list: either the
    // first iteration's walk sees the child, or we see the flag.
    if (READ_ONCE(use_task_css_set_links)) {
        write_lock(&css_set_lock);
        task_lock(child);
        // The first iteration's walk may have linked the child already; adding it twice would
        // corrupt the list.
        if (list_empty(&child->cg_list))
            list_add(&child->cg_list, &task_css_set(child)->tasks);
        task_unlock(child);
        write_unlock(&css_set_lock);
    }

    if (need_forkexit_callback) {
        struct cgroup_subsys *ss;
        int i;
        for_each_builtin_subsys(ss, i)
            if (ss->fork)
                ss->fork(child);
    }
}

// Takes the task off its set's list, parks it on the initial set, tells the controllers and drops
// the old reference.
extern "C" void cgroup_exit(struct task_struct *tsk, int run_callbacks)
{
    if (!list_empty(&tsk->cg_list)) {
        write_lock(&css_set_lock);
        // Tested again because the first test ran without the lock.
        if (!list_empty(&tsk->cg_list))
            list_del_init(&tsk->cg_list);
        write_unlock(&css_set_lock);
    }

    task_lock(tsk);
    struct css_set *cset = task_css_set(tsk);
    // The task's reference passes to the local cset, which keeps the old states valid for the
    // hooks below.
    RCU_INIT_POINTER(tsk->cgroups, &init_css_set);

    if (run_callbacks && need_forkexit_callback) {
        struct cgroup_subsys *ss;
        int i;
        for_each_builtin_subsys(ss, i) {
            if (ss->exit) {
                struct cgroup_subsys_state *old_css = cset->subsys[i];
                // task_css now reads the initial set, so hooks get the root state as the new one
                // and the state being left as the old one.
                struct cgroup_subsys_state *css = task_css(tsk, i);
                ss->exit(css, old_css, tsk);
            }
        }
    }
    task_unlock(tsk);

    // After task_unlock on purpose: the put may take css_set_lock, which cgroup_post_fork takes
    // before task_lock.
    put_css_set_taskexit(cset);
}

// ---- Task iteration ----

static void cgroup_enable_task_cg_lists(void)
{
    struct task_struct *p, *g;

    write_lock(&css_set_lock);
    WRITE_ONCE(use_task_css_set_links, 1);
    read_lock(&tasklist_lock);
    do_each_thread(g, p) {
        task_lock(p);
        spin_lock_irq(&p->sighand->siglock);
        // An exiting task may already be past the unlinking in cgroup_exit, and linking it now
        // would leave it on the list for good.
        if (!(p->flags & PF_EXITING) && list_empty(&p->cg_list))
            list_add(&p->cg_list, &task_css_set(p)->tasks);
        spin_unlock_irq(&p->sighand->siglock);
        task_unlock(p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    write_unlock(&css_set_lock);
}

// Moves to the next set of the cgroup that has tasks. The start position is the list head itself,
// so the first call examines the first set. A null cset_link marks the end, and it->task has a
// meaning only while that is not null.
static void css_advance_task_iter(struct css_task_iter *it)
{
    struct list_head *l = it->cset_link;
    struct cgroup *cgrp = it->origin_css->cgroup;

    do {
        l = l->next;
        if (l == &cgrp->cset_links) {
            it->cset_link = nullptr;
            return;
        }
        struct cgrp_cset_link *link = list_entry(l, struct cgrp_cset_link, cset_link);
        struct css_set *cset = link->cset;
        if (!list_empty(&cset->tasks)) {
            it->cset_link = l;
            it->task = cset->tasks.next;
            return;
        }
    } while (true);
}

// Returns with css_set_lock held for reading until css_task_iter_end. The loop body must not sleep
// or do anything that takes that lock for writing, such as moving a task.
extern "C" void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it)
{
    // Done before the read lock, as the walk takes css_set_lock for writing.
    if (!READ_ONCE(use_task_css_set_links))
        cgroup_enable_task_cg_lists();

    read_lock(&css_set_lock);
    it->origin_css = css;
    it->cset_link = &css->cgroup->cset_links;
    css_advance_task_iter(it);
}

// Steps past the task before returning it. No reference is taken, so a caller that wants the task
// after css_task_iter_end needs get_task_struct first.
extern "C" struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
    struct list_head *l = it->task;

    if (!it->cset_link)
        return nullptr;
    struct task_struct *res = list_entry(l, struct task_struct, cg_list);
    l = l->next;
    struct cgrp_cset_link *link = list_entry(it->cset_link, struct cgrp_cset_link, cset_link);
    if (l == &link->cset->tasks)
        css_advance_task_iter(it);
    else
        it->task = l;
    return res;
}

extern "C" void css_task_iter_end(struct css_task_iter *)
{
    read_unlock(&css_set_lock);
}

// The time is passed apart from t2 so that css_scan_tasks can compare with a task it no longer has
// a reference to. A task never counts as started after itself.
static inline bool started_after_time(const struct task_struct *t1,
                                      const struct timespec *time, const struct task_struct *t2)
{
    if (t1->start_time.tv_sec != time->tv_sec)
        return t1->start_time.tv_sec > time->tv_sec;
    if (t1->start_time.tv_nsec != time->tv_nsec)
        return t1->start_time.tv_nsec > time->tv_nsec;
    // Same start: the higher address is later, so that the order is total.
    return t1 > t2;
}

extern "C" {

static int started_after(void *p1, void *p2)
{
    auto *t1 = (struct task_struct *)p1;
    auto *t2 = (struct task_struct *)p2;
    return started_after_time(t1, &t2->start_time, t2);
}

} // extern "C"

// Calls process on the matching tasks with no iteration lock held, so process may sleep and take
// locks. Each round keeps the oldest tasks that fit in the heap and handles them; the next takes
// only later ones. With room for two and tasks started at 1, 2 and 3, the first round handles 1
// and 2, the second 3, and the third finds none and ends.
extern "C" int css_scan_tasks(struct cgroup_subsys_state *css,
                              bool (*test)(struct task_struct *, void *),
                              void (*process)(struct task_struct *, void *),
                              void *data, struct ptr_heap *heap)
{
    struct ptr_heap tmp_heap;
    struct task_struct *latest_task = nullptr;
    struct timespec latest_time = {};

    // A caller's heap is reused, so no allocation is needed and the call cannot fail; its size and
    // order are reset here.
    if (heap) {
        heap->size = 0;
        heap->gt = started_after;
    } else {
        heap = &tmp_heap;
        if (int ret = heap_init(heap, PAGE_SIZE, GFP_KERNEL, started_after); ret)
            return ret;
    }

    for (;;) {
        struct css_task_iter it;
        struct task_struct *p;

        heap->size = 0;
        css_task_iter_start(css, &it);
        while ((p = css_task_iter_next(&it))) {
            if (test && !test(p, data))
                continue;
            // Skips what earlier rounds handled, including tasks process left in the cgroup.
            // Without this a task that failed to move would be tried forever.
            if (latest_task && !started_after_time(p, &latest_time, latest_task))
                continue;
            struct task_struct *dropped = (struct task_struct *)heap_insert(heap, p);
            // Three results: null means p went into free room, another task means p displaced a
            // later one, and p itself means it was too late for a full heap. Only tasks in the
            // heap hold a reference.
            if (dropped == nullptr) {
                get_task_struct(p);
            } else if (dropped != p) {
                get_task_struct(p);
                put_task_struct(dropped);
            }
        }
        css_task_iter_end(&it);

        if (!heap->size)
            break;
        // The latest of this round bounds the next round from below.
        latest_task = nullptr;
        for (int i = 0; i < heap->size; i++) {
            auto *q = (struct task_struct *)heap->ptrs[i];
            if (!latest_task || started_after(q, latest_task)) {
                latest_task = q;
                latest_time = q->start_time;
            }
        }
        for (int i = 0; i < heap->size; i++) {
            auto *q = (struct task_struct *)heap->ptrs[i];
            process(q, data);
            put_task_struct(q);
        }
        // latest_task's reference is gone: only its address is compared.
    }

    if (heap == &tmp_heap)
        heap_free(&tmp_heap);
    return 0;
}

// Adds up the references of the linked sets, of which each task holds one. Other holders count as
// well, such as a move between find_css_set and the switch, so the result is an estimate.
extern "C" int cgroup_task_count(const struct cgroup *cgrp)
{
    struct cgrp_cset_link *link;
    int count = 0;

    read_lock(&css_set_lock);
    list_for_each_entry(link, &cgrp->cset_links, cset_link)
        count += atomic_read(&link->cset->refcount);
    read_unlock(&css_set_lock);
    return count;
}

// ---- Paths ----

extern "C" int cgroup_path(const struct cgroup *cgrp, char *buf, int buflen)
{
    if (!cgrp->parent) {
        if (buflen < 2)
            return -ENAMETOOLONG;
        strcpy(buf, "/");
        return 0;
    }

    // Not even the terminator fits: nothing may be written.
    if (buflen < 1)
        return -ENAMETOOLONG;
    char *start = buf + buflen - 1;
    *start = '\0';
    int ret = 0;
    // Keeps the names readable during the walk, since they are RCU pointers.
    rcu_read_lock();
    do {
        const char *name = cgroup_name(cgrp);
        int len = (int)strlen(name);
        if ((start -= len) < buf) {
            ret = -ENAMETOOLONG;
            break;
        }
        memcpy(start, name, len);
        if (--start < buf) {
            ret = -ENAMETOOLONG;
            break;
        }
        *start = '/';
        cgrp = cgrp->parent;
    } while (cgrp->parent);
    rcu_read_unlock();
    // On an error the buffer has a partial tail at best, so callers must not print it.
    if (!ret)
        memmove(buf, start, buf + buflen - start);
    return ret;
}
EXPORT_SYMBOL_GPL(cgroup_path);

// Path of the task in the hierarchy with the lowest id from 1 up. Id 0 is the dummy one and is
// passed over; with no other hierarchy the answer is "/".
extern "C" int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen)
{
    struct cgroupfs_root *root;
    int hierarchy_id = 1, ret = 0;

    if (buflen < 2)
        return -ENAMETOOLONG;

    mutex_lock(&cgroup_mutex);
    root = (struct cgroupfs_root *)idr_get_next(&cgroup_hierarchy_idr, &hierarchy_id);
    if (root) {
        struct cgroup *cgrp = task_cgroup_from_root(task, root);
        ret = cgroup_path(cgrp, buf, (int)buflen);
    } else {
        strlcpy(buf, "/", buflen);
    }
    mutex_unlock(&cgroup_mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(task_cgroup_path);

// A cgroup counts as its own descendant. The walk ends past the top cgroup, whose parent is null.
extern "C" bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
    while (cgrp) {
        if (cgrp == ancestor)
            return true;
        cgrp = cgrp->parent;
    }
    return false;
}
EXPORT_SYMBOL_GPL(cgroup_is_descendant);

// The id is looked up in the hierarchy ss is bound to now, so the same number may mean another
// cgroup after a rebind.
extern "C" struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
    auto *cgrp = (struct cgroup *)idr_find(&ss->root->cgroup_idr, id);
    if (!cgrp)
        return nullptr;
    return cgroup_css(cgrp, ss);
}

extern "C" struct cgroup_subsys_state *css_from_dir(struct dentry *dentry,
                                                    struct cgroup_subsys *ss)
{
    // The inode operations prove that this is a cgroup directory; only then is d_fsdata a cgroup.
    if (!dentry->d_inode || dentry->d_inode->i_op != &cgroup_dir_inode_operations)
        return (struct cgroup_subsys_state *)ERR_PTR(-EBADF);
    auto *cgrp = (struct cgroup *)dentry->d_fsdata;
    struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
    return css ? css : (struct cgroup_subsys_state *)ERR_PTR(-ENOENT);
}

// Counts the cgroup's tasks by state. The counters are added to, not reset, so the caller passes
// them in zeroed.
extern "C" int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
    struct css_task_iter it;
    struct task_struct *tsk;

    if (dentry->d_sb->s_op != &cgroup_ops || !dentry->d_inode ||
        !S_ISDIR(dentry->d_inode->i_mode))
        return -EINVAL;
    auto *cgrp = (struct cgroup *)dentry->d_fsdata;

    css_task_iter_start(&cgrp->dummy_css, &it);
    while ((tsk = css_task_iter_next(&it))) {
        switch (tsk->state) {
        case TASK_RUNNING:
            stats->nr_running++;
            break;
        case TASK_INTERRUPTIBLE:
            stats->nr_sleeping++;
            break;
        case TASK_UNINTERRUPTIBLE:
            stats->nr_uninterruptible++;
            break;
        case TASK_STOPPED:
            stats->nr_stopped++;
            break;
        default:
            // Delay accounting's view: inside an I/O wait.
            if (tsk->delays && tsk->in_iowait)
                stats->nr_io_wait++;
            break;
        }
    }
    css_task_iter_end(&it);
    return 0;
}

// ---- Start-up ----

void init_cgroup_housekeeping(struct cgroup *cgrp)
{
    INIT_LIST_HEAD(&cgrp->sibling);
    INIT_LIST_HEAD(&cgrp->children);
    INIT_LIST_HEAD(&cgrp->files);
    INIT_LIST_HEAD(&cgrp->cset_links);
    INIT_LIST_HEAD(&cgrp->release_list);
    INIT_LIST_HEAD(&cgrp->pidlists);
    mutex_init(&cgrp->pidlist_mutex);
    // The way back that lets the css iterators run on a cgroup without a controller state.
    cgrp->dummy_css.cgroup = cgrp;
    simple_xattrs_init(&cgrp->xattrs);
}

void init_cgroup_root(struct cgroupfs_root *root)
{
    struct cgroup *cgrp = &root->top_cgroup;

    INIT_LIST_HEAD(&root->root_list);
    // The top cgroup is embedded in the root and counted from the start.
    root->number_of_cgroups = 1;
    cgrp->root = root;
    RCU_INIT_POINTER(cgrp->name, root_cgroup_name);
    init_cgroup_housekeeping(cgrp);
    idr_init(&root->cgroup_idr);
}

static void cgroup_init_cftsets(struct cgroup_subsys *ss)
{
    INIT_LIST_HEAD(&ss->cftsets);
    // The base array is registered once, with its controller filled in.
    if (ss->base_cftypes) {
        for (struct cftype *cft = ss->base_cftypes; cft->name[0] != '\0'; cft++)
            cft->ss = ss;
        ss->base_cftset.cfts = ss->base_cftypes;
        list_add_tail(&ss->base_cftset.node, &ss->cftsets);
    }
}

extern "C" {

// Sets up a built-in controller on the dummy hierarchy: allocates its root state, stores it in the
// initial set and brings it online. It runs from cgroup_init_early or cgroup_init, depending on
// early_init.
static void cgroup_init_subsys(struct cgroup_subsys *ss)
{
    printk(KERN_INFO "Initializing cgroup subsys %s\n", ss->name);

    mutex_lock(&cgroup_mutex);
    cgroup_init_cftsets(ss);
    ss->root = &cgroup_dummy_root;
    struct cgroup_subsys_state *css = ss->css_alloc(cgroup_css(cgroup_dummy_top, ss));
    // Nothing runs without its controllers: no recovery at boot.
    BUG_ON(IS_ERR_OR_NULL(css));
    init_css(css, ss, cgroup_dummy_top);
    // No rehash is needed: the initial set enters the hash only in cgroup_init, after the built-in
    // controllers are done.
    init_css_set.subsys[ss->subsys_id] = css;
    need_forkexit_callback |= ss->fork || ss->exit;
    BUG_ON(online_css(css));
    mutex_unlock(&cgroup_mutex);
}

} // extern "C"

// Wires the first set, the dummy hierarchy and the link between them from static storage, so that
// the first task has a set to pass on at fork. Controllers that ask for early_init follow, as
// their set-up needs that structure.
extern "C" int __init cgroup_init_early(void)
{
    struct cgroup_subsys *ss;
    int i;

    atomic_set(&init_css_set.refcount, 1);
    INIT_LIST_HEAD(&init_css_set.cgrp_links);
    INIT_LIST_HEAD(&init_css_set.tasks);
    INIT_HLIST_NODE(&init_css_set.hlist);
    css_set_count = 1;
    init_cgroup_root(&cgroup_dummy_root);
    cgroup_root_count = 1;
    RCU_INIT_POINTER(init_task.cgroups, &init_css_set);

    init_cgrp_cset_link.cset = &init_css_set;
    init_cgrp_cset_link.cgrp = cgroup_dummy_top;
    list_add(&init_cgrp_cset_link.cset_link, &cgroup_dummy_top->cset_links);
    list_add(&init_cgrp_cset_link.cgrp_link, &init_css_set.cgrp_links);

    for_each_builtin_subsys(ss, i) {
        // A built-in controller must sit in the slot its subsys_id names, because the state arrays
        // are indexed by that id.
        if (!ss->name || strlen(ss->name) > MAX_CGROUP_TYPE_NAMELEN || !ss->css_alloc ||
            !ss->css_free || ss->subsys_id != i) {
            printk(KERN_ERR "cgroup: Subsys %s id == %d\n", ss->name ? ss->name : "", ss->subsys_id);
            BUG();
        }
        if (ss->early_init)
            cgroup_init_subsys(ss);
    }
    return 0;
}

extern "C" {

static int proc_cgroupstats_show(struct seq_file *m, void *)
{
    struct cgroup_subsys *ss;
    int i;

    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    mutex_lock(&cgroup_mutex);
    for_each_subsys(ss, i)
        seq_printf(m, "%s\t%d\t%d\t%d\n", ss->name, ss->root->hierarchy_id,
                   ss->root->number_of_cgroups, !ss->disabled);
    mutex_unlock(&cgroup_mutex);
    return 0;
}

} // extern "C"

static int cgroupstats_open(struct inode *, struct file *file)
{
    return single_open(file, proc_cgroupstats_show, nullptr);
}

static const struct file_operations proc_cgroupstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cgroupstats_open,
    .release = single_release,
};

extern "C" int __init cgroup_init(void)
{
    struct cgroup_subsys *ss;
    int i;

    cgroup_backing_dev_info.name = (char *)"cgroup";
    cgroup_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
    if (int err = bdi_init(&cgroup_backing_dev_info); err)
        return err;

    for_each_builtin_subsys(ss, i) {
        if (!ss->early_init)
            cgroup_init_subsys(ss);
    }

    mutex_lock(&cgroup_mutex);
    write_lock(&css_set_lock);
    // Only now are the root states of the built-in controllers in place, and the hash is made from
    // their addresses.
    hash_css_set_locked(&init_css_set);
    write_unlock(&css_set_lock);
    // The range from 0 up to but not including 1 allows just id 0. Other hierarchies thus begin at
    // 1, where task_cgroup_path starts looking.
    BUG_ON(idr_alloc(&cgroup_hierarchy_idr, &cgroup_dummy_root, 0, 1, GFP_KERNEL) != 0);
    BUG_ON(idr_alloc(&cgroup_dummy_root.cgroup_idr, cgroup_dummy_top, 0, 1, GFP_KERNEL) != 0);
    mutex_unlock(&cgroup_mutex);

    cgroup_kobj = kobject_create_and_add("cgroup", fs_kobj);
    if (!cgroup_kobj)
        return -ENOMEM;
    if (int err = register_filesystem(&cgroup_fs_type); err < 0) {
        kobject_put(cgroup_kobj);
        return err;
    }
    proc_create("cgroups", 0, nullptr, &proc_cgroupstats_operations);
    return 0;
}

extern "C" {

static int __init cgroup_wq_init(void)
{
    // The limit of 1 lets only one item of the queue run at a time on a CPU.
    cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
    BUG_ON(!cgroup_destroy_wq);
    cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
    BUG_ON(!cgroup_pidlist_destroy_wq);
    return 0;
}
core_initcall(cgroup_wq_init);

} // extern "C"

// ---- /proc/<pid>/cgroup ----

extern "C" int proc_cgroup_show(struct seq_file *m, void *)
{
    struct pid *pid = (struct pid *)m->private_;
    struct cgroupfs_root *root;
    int retval = 0;

    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;

    // Takes a reference so the task struct outlives the printing; null means the task is gone.
    struct task_struct *tsk = get_pid_task(pid, PIDTYPE_PID);
    if (!tsk) {
        kfree(buf);
        return -ESRCH;
    }

    mutex_lock(&cgroup_mutex);
    for_each_active_root(root) {
        struct cgroup_subsys *ss;
        int i, count = 0;

        seq_printf(m, "%d:", root->hierarchy_id);
        for_each_subsys(ss, i)
            if (root->subsys_mask & (1UL << i))
                seq_printf(m, "%s%s", count++ ? "," : "", ss->name);
        if (root->name[0])
            seq_printf(m, "%sname=%s", count ? "," : "", root->name);
        seq_putc(m, ':');
        struct cgroup *cgrp = task_cgroup_from_root(tsk, root);
        retval = cgroup_path(cgrp, buf, PAGE_SIZE);
        if (retval < 0)
            break;
        seq_puts(m, buf);
        seq_putc(m, '\n');
    }
    mutex_unlock(&cgroup_mutex);
    put_task_struct(tsk);
    kfree(buf);
    return retval;
}

// ---- Loadable controllers ----

// Every set is linked to the dummy top cgroup, so its links reach them all.
void cgroup_set_slot_css(int id, struct cgroup_subsys_state *css)
{
    BUG_ON(!cgroup_mutex_held());
    write_lock(&css_set_lock);
    struct cgrp_cset_link *link;
    list_for_each_entry(link, &cgroup_dummy_top->cset_links, cset_link) {
        struct css_set *cset = link->cset;
        // Unhashed before the pointer changes and hashed again after, or later lookups would
        // search the wrong bucket.
        hlist_del(&cset->hlist);
        cset->subsys[id] = css;
        hash_css_set_locked(cset);
    }
    write_unlock(&css_set_lock);
}

// Registers a controller from a module in a free slot and attaches its root state to the sets that
// exist already. For a built-in one it just confirms the slot, since cgroup_init has done the
// work.
extern "C" int cgroup_load_subsys(struct cgroup_subsys *ss)
{
    struct cgroup_subsys_state *css;
    int ret;

    if (!ss->name || strlen(ss->name) > MAX_CGROUP_TYPE_NAMELEN || !ss->css_alloc ||
        !ss->css_free)
        return -EINVAL;
    // Fork and exit hooks are only ever taken from the built-in slots.
    if (ss->fork || ss->exit)
        return -EINVAL;
    if (!ss->module) {
        BUG_ON(cgroup_subsys[ss->subsys_id] != ss);
        return 0;
    }
    if (ss->subsys_id < 0 || ss->subsys_id >= CGROUP_SUBSYS_COUNT)
        return -EINVAL;

    cgroup_init_cftsets(ss);

    mutex_lock(&cgroup_mutex);
    mutex_lock(&cgroup_root_mutex);
    if (cgroup_subsys[ss->subsys_id]) {
        ret = -EBUSY;
        goto out_unlock;
    }
    cgroup_subsys[ss->subsys_id] = ss;

    css = ss->css_alloc(cgroup_css(cgroup_dummy_top, ss));
    if (IS_ERR_OR_NULL(css)) {
        cgroup_subsys[ss->subsys_id] = nullptr;
        // css_alloc may fail with null or with an error pointer; null is reported as -ENOMEM.
        ret = css ? (int)PTR_ERR(css) : -ENOMEM;
        goto out_unlock;
    }
    ss->root = &cgroup_dummy_root;
    init_css(css, ss, cgroup_dummy_top);

    // Every existing set gains the root state in the new slot.
    cgroup_set_slot_css(ss->subsys_id, css);

    ret = online_css(css);
    mutex_unlock(&cgroup_root_mutex);
    mutex_unlock(&cgroup_mutex);
    // Called after both mutexes are released, because the unload takes them itself.
    if (ret)
        cgroup_unload_subsys(ss);
    return ret;

out_unlock:
    mutex_unlock(&cgroup_root_mutex);
    mutex_unlock(&cgroup_mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(cgroup_load_subsys);

// Undoes cgroup_load_subsys. The controller must be a module and back on the dummy hierarchy, so
// no other hierarchy may still use it.
extern "C" void cgroup_unload_subsys(struct cgroup_subsys *ss)
{
    BUG_ON(!ss->module);
    BUG_ON(ss->root != &cgroup_dummy_root);

    mutex_lock(&cgroup_mutex);
    mutex_lock(&cgroup_root_mutex);
    // The first set always holds the root state, online or not: a failed
    // load comes here with nothing in the dummy top cgroup's slot.
    struct cgroup_subsys_state *css = init_css_set.subsys[ss->subsys_id];
    offline_css(css);
    cgroup_subsys[ss->subsys_id] = nullptr;

    // Takes the state out of the sets before it is freed, so that no set is left pointing at it.
    cgroup_set_slot_css(ss->subsys_id, nullptr);

    ss->css_free(css);
    // Cleared after css_free, so a callback that looks the state up through the dummy top cgroup
    // still finds it.
    RCU_INIT_POINTER(cgroup_dummy_top->subsys[ss->subsys_id], nullptr);
    mutex_unlock(&cgroup_root_mutex);
    mutex_unlock(&cgroup_mutex);
}
EXPORT_SYMBOL_GPL(cgroup_unload_subsys);

// ---- Boot options ----

// Not __init: the suite runs it after start-up.
int cgroup_set_disabled(char *str, int disabled)
{
    char *token;

    while ((token = strsep(&str, ",")) != nullptr) {
        if (!*token)
            continue;
        // Covers the built-in slots only, where a controller left out of the build is null.
        for (int i = 0; i < CGROUP_BUILTIN_SUBSYS_COUNT; i++) {
            struct cgroup_subsys *ss = cgroup_subsys[i];
            if (ss && !strcmp(token, ss->name)) {
                ss->disabled = disabled;
                printk(KERN_INFO "%sabling %s control group subsystem\n",
                       disabled ? "Dis" : "En", ss->name);
                break;
            }
        }
    }
    return 1;
}

static int __init cgroup_disable(char *str)
{
    return cgroup_set_disabled(str, 1);
}
__setup("cgroup_disable=", cgroup_disable);

static int __init cgroup_enable(char *str)
{
    return cgroup_set_disabled(str, 0);
}
__setup("cgroup_enable=", cgroup_enable);

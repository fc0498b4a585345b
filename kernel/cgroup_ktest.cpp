// Control groups with two test controllers loaded into free slots, which
// record their callbacks, on a hierarchy mounted at /ktcg: the order of the
// callbacks in migrations and their undoing, css sets shared and freed,
// the fork and exit hooks, task iteration and scans, the walks, paths,
// removal, binding, and forks racing migrations.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_cgroup.h>
#include <tovra/cgroup.h>
#include <tovra/kthread.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/perf_event_cgroup.h>
#include <tovra/prio_heap.h>
#include <tovra/rcupdate.h>
#include <tovra/sched/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/workqueue.h>
#include "cgroup_internal.h"

namespace {

// ---- The recording controllers ----

struct test_css {
    struct cgroup_subsys_state css;
};

struct event {
    char op;                    // 'A'lloc, 'O'nline, o'F'fline, 'X' free, 'C'an, 'c'ancel, 'T' attach
    int ctl;                    // 0 or 1
    struct cgroup *cgrp;        // the css's cgroup (at alloc: the parent's)
    struct task_struct *first;  // the migration's first task
    struct cgroup *src;         // its source cgroup
};

constexpr int MAX_EVENTS = 256;
DEFINE_RAW_SPINLOCK(log_lock);
struct event events[MAX_EVENTS];
int nr_events;
int veto[2];                    // can_attach's result per controller
// Run inside a controller's callbacks, under cgroup_mutex, when set.
void (*offline_hook)(int ctl, struct cgroup_subsys_state *css);
void (*can_attach_hook)(int ctl, struct cgroup_taskset *tset);

void record(char op, int ctl, struct cgroup *cgrp, struct cgroup_taskset *tset = nullptr)
{
    struct event e = { op, ctl, cgrp, nullptr, nullptr };
    if (tset) {
        e.first = cgroup_taskset_first(tset);
        e.src = tset->cur_cgrp;
    }
    raw_spin_lock(&log_lock);
    if (nr_events < MAX_EVENTS)
        events[nr_events++] = e;
    raw_spin_unlock(&log_lock);
}

void clear_log()
{
    raw_spin_lock(&log_lock);
    nr_events = 0;
    raw_spin_unlock(&log_lock);
}

// The logged operations as text, e.g. "C0C1T0T1".
const char *ops(char *buf, int len)
{
    int n = 0;
    raw_spin_lock(&log_lock);
    for (int i = 0; i < nr_events && n + 2 < len; i++) {
        buf[n++] = events[i].op;
        buf[n++] = (char)('0' + events[i].ctl);
    }
    raw_spin_unlock(&log_lock);
    buf[n] = '\0';
    return buf;
}

template <int N>
struct ctl_ops {
    static struct cgroup_subsys_state *alloc(struct cgroup_subsys_state *parent)
    {
        auto *t = (struct test_css *)kzalloc(sizeof(struct test_css), GFP_KERNEL);
        if (!t)
            return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
        record('A', N, parent ? parent->cgroup : nullptr);
        return &t->css;
    }
    static int online(struct cgroup_subsys_state *css)
    {
        record('O', N, css->cgroup);
        return 0;
    }
    static void offline(struct cgroup_subsys_state *css)
    {
        record('F', N, css->cgroup);
        if (offline_hook)
            offline_hook(N, css);
    }
    static void free(struct cgroup_subsys_state *css)
    {
        record('X', N, css->cgroup);
        kfree(container_of(css, struct test_css, css));
    }
    static int can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
    {
        record('C', N, css->cgroup, tset);
        if (can_attach_hook)
            can_attach_hook(N, tset);
        return veto[N];
    }
    static void cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
    {
        record('c', N, css->cgroup, tset);
    }
    static void attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
    {
        record('T', N, css->cgroup, tset);
    }
};

template <int N>
constexpr struct cgroup_subsys make_ctl(const char *name)
{
    return {
        .css_alloc = ctl_ops<N>::alloc,
        .css_online = ctl_ops<N>::online,
        .css_offline = ctl_ops<N>::offline,
        .css_free = ctl_ops<N>::free,
        .can_attach = ctl_ops<N>::can_attach,
        .cancel_attach = ctl_ops<N>::cancel_attach,
        .attach = ctl_ops<N>::attach,
        .name = name,
    };
}

constinit struct cgroup_subsys ctl[2] = { make_ctl<0>("ktcg_a"), make_ctl<1>("ktcg_b") };
// Loaded controllers come from a module; this one never goes away.
struct module fake_module;

// ---- The fixture ----

using namespace ktest_cgroup;

// Only one slot is free beside the built-in controllers, so the other test
// controller borrows perf_event's slot. That is safe only while perf_event is
// bound to no hierarchy and has no group events: then nothing of it looks at
// its state (and no group event can be opened without a directory).
bool perf_slot_lendable()
{
    if (!&perf_subsys || cgroup_subsys[perf_subsys_id] != &perf_subsys ||
        perf_subsys.root != &cgroup_dummy_root)
        return false;
    int cpu;
    for_each_possible_cpu(cpu)
        if (atomic_read(&per_cpu(perf_cgroup_events, cpu)))
            return false;
    return true;
}

// A built-in controller's slot emptied for a test controller: its root state
// out of every css set until it is given back.
struct slot_loan {
    int slot = -1;
    struct cgroup_subsys *lender = nullptr;
    struct cgroup_subsys_state *root_css = nullptr;

    int borrow(int id)
    {
        int err = 0;
        mutex_lock(&cgroup_mutex);
        mutex_lock(&cgroup_root_mutex);
        if (id != perf_subsys_id || !perf_slot_lendable()) {
            err = -EBUSY;
        } else {
            slot = id;
            lender = cgroup_subsys[id];
            root_css = init_css_set.subsys[id];
            cgroup_subsys[id] = nullptr;
            cgroup_set_slot_css(id, nullptr);
            RCU_INIT_POINTER(cgroup_dummy_top->subsys[id], nullptr);
        }
        mutex_unlock(&cgroup_root_mutex);
        mutex_unlock(&cgroup_mutex);
        return err;
    }

    // Once the test controller is unloaded from the slot.
    void give_back()
    {
        if (!lender)
            return;
        mutex_lock(&cgroup_mutex);
        mutex_lock(&cgroup_root_mutex);
        // A test controller still in the slot (its hierarchy stuck) keeps it.
        if (!WARN_ON(cgroup_subsys[slot])) {
            cgroup_subsys[slot] = lender;
            cgroup_set_slot_css(slot, root_css);
            rcu_assign_pointer(cgroup_dummy_top->subsys[slot], root_css);
            lender = nullptr;
        }
        mutex_unlock(&cgroup_root_mutex);
        mutex_unlock(&cgroup_mutex);
    }
};

// The two controllers loaded into free (or borrowed) slots in slot order and
// bound to a hierarchy at /ktcg; everything undone at the end.
struct fixture {
    int err = 0;
    bool mounted = false;
    struct cgroup *top = nullptr;
    struct slot_loan loan[2];

    fixture()
    {
        if (!fake_module.refptr)
            fake_module.refptr = alloc_percpu(struct module_ref);
        for (auto &ss : ctl)
            ss.subsys_id = CGROUP_SUBSYS_COUNT;
        int slots[2], n = 0;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT && n < 2; i++)
            if (!cgroup_subsys[i])
                slots[n++] = i;
        if (n == 1 && perf_slot_lendable()) {
            slots[n++] = perf_subsys_id;
            if (slots[1] < slots[0])
                swap(slots[0], slots[1]);
        }
        if (n < 2) {
            err = -ENOSPC;
            return;
        }
        for (int i = 0; i < 2; i++) {
            struct cgroup_subsys &ss = ctl[i];
            if (cgroup_subsys[slots[i]] && (err = loan[i].borrow(slots[i])))
                return;
            ss.subsys_id = slots[i];
            ss.module = &fake_module;
            ss.warned_broken_hierarchy = false;
            if ((err = cgroup_load_subsys(&ss)))
                return;
        }
        clear_log();
        veto[0] = veto[1] = 0;
        if ((err = mount_cg("/ktcg", "ktcg_a,ktcg_b,name=ktcg")))
            return;
        mounted = true;
        top = &ctl[0].root->top_cgroup;
    }

    ~fixture()
    {
        if (mounted) {
            unmount("/ktcg");
            // The hierarchy ends with its last cgroup's free.
            for (int i = 0; i < 20 && ctl[0].root != &cgroup_dummy_root; i++)
                drain_destruction();
        }
        for (auto &ss : ctl)
            if (ss.subsys_id < CGROUP_SUBSYS_COUNT && cgroup_subsys[ss.subsys_id] == &ss &&
                ss.root == &cgroup_dummy_root)
                cgroup_unload_subsys(&ss);
        for (auto &l : loan)
            l.give_back();
    }

    static struct cgroup_subsys_state *css(struct cgroup *cgrp, int n)
    {
        return cgroup_css(cgrp, &ctl[n]);
    }
};

// A file's text, NUL-terminated: its length or a negative errno.
ssize_t read_file(const char *path, char *buf, size_t len)
{
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, len - 1);
    buf[r > 0 && (size_t)r < len ? r : 0] = '\0';
    return r;
}

int idle_thread(void *)
{
    return kthread_wait_for_stop();
}

struct task_struct *start_idle(const char *name)
{
    return kthread_run(idle_thread, nullptr, "%s", name);
}

} // namespace

KTEST(cgroup, loading_gives_every_css_set_the_root_state_and_unloading_takes_it_back)
{
    int baseline_sets = css_set_count;
    struct cgroup_subsys *slots[CGROUP_SUBSYS_COUNT];
    struct cgroup_subsys_state *roots[CGROUP_SUBSYS_COUNT];
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        slots[i] = cgroup_subsys[i];
        roots[i] = init_css_set.subsys[i];
    }
    {
        fixture f;
        KASSERT(f.err == 0, "err=%d", f.err);
        int id = ctl[1].subsys_id;
        struct cgroup_subsys_state *root_css = init_css_set.subsys[id];
        KASSERT(root_css);
        KEXPECT(root_css->flags & CSS_ROOT);
        KEXPECT_EQ(task_css(current, id), root_css);
        // Bound to the mounted hierarchy: the same state in its top cgroup.
        KEXPECT_EQ(fixture::css(f.top, 1), root_css);
        KEXPECT_EQ(root_css->cgroup, f.top);

        // A slot taken, and controllers the core cannot use.
        struct cgroup_subsys bad = make_ctl<0>("ktcg_bad");
        bad.module = &fake_module;
        bad.subsys_id = id;
        KEXPECT_EQ(cgroup_load_subsys(&bad), -EBUSY);
        struct cgroup_subsys no_free = bad, with_fork = bad, long_name = bad;
        no_free.css_free = nullptr;
        with_fork.fork = [](struct task_struct *) {};
        long_name.name = "a_controller_name_longer_than_32_";
        struct cgroup_subsys *malformed[] = { &no_free, &with_fork, &long_name };
        for (auto *ss : malformed)
            KEXPECT_EQ(cgroup_load_subsys(ss), -EINVAL, "%s", ss->name);
    }
    // Free slots empty again, a borrowed one its lender's.
    for (auto &ss : ctl) {
        int id = ss.subsys_id;
        KEXPECT(cgroup_subsys[id] == slots[id], "slot %d", id);
        KEXPECT(init_css_set.subsys[id] == roots[id], "slot %d", id);
        KEXPECT(rcu_access_pointer(cgroup_dummy_top->subsys[id]) == roots[id], "slot %d", id);
    }
    KEXPECT_EQ(css_set_count, baseline_sets);
    // Whichever fixture came first, perf_event has its slot again.
    if (&perf_subsys) {
        KEXPECT(cgroup_subsys[perf_subsys_id] == &perf_subsys);
        KEXPECT(init_css_set.subsys[perf_subsys_id]);
    }

    // Every set is back in the bucket of its states: a task that leaves its
    // set and comes back finds that set again rather than a copy.
    KASSERT(mount_cg("/ktcg3", "none,name=ktcg3") == 0);
    KASSERT(ktest_fs::make_dir("/ktcg3/a") == 0);
    struct cgroup *a = cgroup_at("/ktcg3/a");
    struct task_struct *t = start_idle("cg-rehash");
    KASSERT(a && !IS_ERR(t));
    struct css_set *set = task_css_set(t);
    int sets = css_set_count;
    KEXPECT_EQ(move(a, t), 0);
    KEXPECT_EQ(move(&a->root->top_cgroup, t), 0);
    KEXPECT_EQ(task_css_set(t), set);
    KEXPECT_EQ(css_set_count, sets);
    kthread_stop(t);
    KEXPECT_EQ(remove_dir("/ktcg3/a"), 0);
    unmount("/ktcg3");
}

KTEST(cgroup, mkdir_brings_states_online_in_slot_order_and_rmdir_takes_them_down)
{
    char buf[64];
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);

    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a");
    KASSERT(a);
    KEXPECT(!strcmp(ops(buf, sizeof(buf)), "A0O0A1O1"), "%s", buf);
    KEXPECT_EQ(events[0].cgrp, f.top);      // allocated with the parent's state
    KEXPECT_EQ(fixture::css(a, 0)->parent, fixture::css(f.top, 0));
    KEXPECT_EQ(a->nr_css, 2);
    KEXPECT(a->id > 0);

    KASSERT(ktest_fs::make_dir("/ktcg/a/b") == 0);
    struct task_struct *t = start_idle("cg-rmdir");
    KASSERT(!IS_ERR(t));
    KASSERT(move(a, t) == 0);
    // Busy with a task, and with a live child.
    KEXPECT_EQ(remove_dir("/ktcg/a"), -EBUSY);
    KASSERT(move(f.top, t) == 0);
    KEXPECT_EQ(remove_dir("/ktcg/a"), -EBUSY);

    clear_log();
    KEXPECT_EQ(remove_dir("/ktcg/a/b"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
    // Dead at once; offline, unlinked and freed only later.
    KEXPECT(cgroup_is_dead(a));
    drain_destruction();
    ops(buf, sizeof(buf));
    KEXPECT(strchr(buf, 'F') && strchr(buf, 'X'), "%s", buf);
    int offlines = 0, frees = 0;
    for (int i = 0; i < nr_events; i++) {
        offlines += events[i].op == 'F';
        frees += events[i].op == 'X';
    }
    KEXPECT_EQ(offlines, 4);
    KEXPECT_EQ(frees, 4);
    KEXPECT(list_empty(&f.top->children));
    kthread_stop(t);
}

KTEST(cgroup, attach_asks_every_controller_then_moves_and_a_veto_is_cancelled)
{
    char buf[64];
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/c") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a"), *c = cgroup_at("/ktcg/c");
    struct task_struct *t = start_idle("cg-attach");
    KASSERT(!IS_ERR(t));

    clear_log();
    KEXPECT_EQ(move(a, t), 0);
    KEXPECT(!strcmp(ops(buf, sizeof(buf)), "C0C1T0T1"), "%s", buf);
    KEXPECT_EQ(events[0].first, t);
    KEXPECT_EQ(events[0].src, f.top);
    KEXPECT_EQ(events[2].cgrp, a);
    KEXPECT_EQ(task_css(t, ctl[0].subsys_id), fixture::css(a, 0));
    KEXPECT_EQ(task_css(t, ctl[1].subsys_id), fixture::css(a, 1));

    // Already there: nothing is asked.
    clear_log();
    KEXPECT_EQ(move(a, t), 0);
    KEXPECT_EQ(nr_events, 0);

    // The second controller vetoes: the first one's preparation is undone
    // and the task stays.
    clear_log();
    veto[1] = -EACCES;
    KEXPECT_EQ(move(c, t), -EACCES);
    KEXPECT(!strcmp(ops(buf, sizeof(buf)), "C0C1c0"), "%s", buf);
    KEXPECT_EQ(events[2].src, a);
    KEXPECT_EQ(task_css(t, ctl[0].subsys_id), fixture::css(a, 0));
    // The first vetoes: nobody is cancelled.
    clear_log();
    veto[1] = 0;
    veto[0] = -EPERM;
    KEXPECT_EQ(move(c, t), -EPERM);
    KEXPECT(!strcmp(ops(buf, sizeof(buf)), "C0"), "%s", buf);
    veto[0] = 0;

    KEXPECT_EQ(move(f.top, t), 0);
    kthread_stop(t);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/c"), 0);
}

KTEST(cgroup, equal_memberships_share_one_css_set_which_goes_with_its_last_task)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/c") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a"), *c = cgroup_at("/ktcg/c");
    struct task_struct *t1 = start_idle("cg-share1"), *t2 = start_idle("cg-share2");
    KASSERT(!IS_ERR(t1) && !IS_ERR(t2));
    int baseline = css_set_count;

    // Two routes to the same place.
    KASSERT(move(a, t1) == 0);
    KASSERT(move(c, t2) == 0);
    KEXPECT_EQ(css_set_count, baseline + 2);
    KASSERT(move(a, t2) == 0);
    KEXPECT_EQ(task_css_set(t1), task_css_set(t2));
    KEXPECT_EQ(atomic_read(&task_css_set(t1)->refcount), 2);
    // c's set went with its only task.
    KEXPECT_EQ(css_set_count, baseline + 1);
    KEXPECT(!cgroup_has_tasks(c));
    KEXPECT_EQ(cgroup_task_count(a), 2);

    KASSERT(move(f.top, t1) == 0 && move(f.top, t2) == 0);
    KEXPECT_EQ(css_set_count, baseline);
    KEXPECT(!cgroup_has_tasks(a));
    kthread_stop(t1);
    kthread_stop(t2);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/c"), 0);
}

namespace {

struct fork_case {
    struct cgroup *target;
    struct completion moved, child_checked, child_go, reaped;
    struct css_set *child_set;
    int set_refs_with_child;
    pid_t child;
};

int forked_child(void *arg)
{
    auto *fc = (struct fork_case *)arg;
    fc->child_set = task_css_set(current);
    complete(&fc->child_checked);
    wait_for_completion(&fc->child_go);
    return 0;
}

int forking_parent(void *arg)
{
    auto *fc = (struct fork_case *)arg;
    wait_for_completion(&fc->moved);
    fc->child = kernel_thread(forked_child, fc, SIGCHLD);
    if (fc->child > 0) {
        wait_for_completion(&fc->child_checked);
        fc->set_refs_with_child = atomic_read(&task_css_set(current)->refcount);
        complete(&fc->child_go);
        sys_wait4(fc->child, user_ptr<int>(), 0, user_ptr<struct rusage>());
    }
    complete(&fc->reaped);
    return kthread_wait_for_stop();
}

} // namespace

KTEST(cgroup, a_child_starts_in_its_parents_css_set_and_leaves_it_at_exit)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a");

    struct fork_case fc = {};
    init_completion(&fc.moved);
    init_completion(&fc.child_checked);
    init_completion(&fc.child_go);
    init_completion(&fc.reaped);
    struct task_struct *p = kthread_run(forking_parent, &fc, "cg-forker");
    KASSERT(!IS_ERR(p));
    KASSERT(move(a, p) == 0);
    struct css_set *set = task_css_set(p);
    complete(&fc.moved);
    wait_for_completion(&fc.reaped);
    KEXPECT(fc.child > 0);
    KEXPECT_EQ(fc.child_set, set);
    KEXPECT_EQ(fc.set_refs_with_child, 2);
    // Reaped: the child's reference went at its exit.
    KEXPECT_EQ(atomic_read(&set->refcount), 1);

    KASSERT(move(f.top, p) == 0);
    kthread_stop(p);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
}

namespace {

struct scan_log {
    struct task_struct *seen[8];
    int n;
};

void note_task(struct task_struct *t, void *data)
{
    auto *s = (struct scan_log *)data;
    if (s->n < 8)
        s->seen[s->n++] = t;
}

} // namespace

KTEST(cgroup, iteration_lists_the_members_and_scans_take_the_earliest_started_first)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/c") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a"), *c = cgroup_at("/ktcg/c");
    struct task_struct *t[3];
    for (int i = 0; i < 3; i++) {
        t[i] = start_idle("cg-scan");
        KASSERT(!IS_ERR(t[i]));
    }
    // Moved in the reverse of their start order.
    for (int i = 2; i >= 0; i--)
        KASSERT(move(a, t[i]) == 0);

    struct css_task_iter it;
    struct task_struct *p;
    int found = 0, others = 0;
    css_task_iter_start(fixture::css(a, 0), &it);
    while ((p = css_task_iter_next(&it)))
        (p == t[0] || p == t[1] || p == t[2]) ? found++ : others++;
    css_task_iter_end(&it);
    KEXPECT_EQ(found, 3);
    KEXPECT_EQ(others, 0);

    // A heap of two makes the scan take two rounds.
    struct ptr_heap heap;
    KASSERT(heap_init(&heap, 2 * sizeof(void *), GFP_KERNEL, nullptr) == 0);
    struct scan_log log = {};
    KEXPECT_EQ(css_scan_tasks(fixture::css(a, 1), nullptr, note_task, &log, &heap), 0);
    heap_free(&heap);
    // Each round takes the earliest-started that are left: the two first
    // (in the heap's order), then the last one.
    KEXPECT_EQ(log.n, 3);
    KEXPECT((log.seen[0] == t[0] && log.seen[1] == t[1]) ||
            (log.seen[0] == t[1] && log.seen[1] == t[0]));
    KEXPECT_EQ(log.seen[2], t[2]);

    // A target removed since it was chosen (its memory kept by a reference)
    // takes nobody: the members stay where they are.
    KASSERT(ktest_fs::make_dir("/ktcg/d") == 0);
    struct cgroup *d = cgroup_at("/ktcg/d");
    KASSERT(d);
    struct cgroup_subsys_state *d_css = fixture::css(d, 0);
    css_get(d_css);
    KEXPECT_EQ(remove_dir("/ktcg/d"), 0);
    drain_destruction();
    KEXPECT_EQ(cgroup_transfer_tasks(d, a), 0);
    KEXPECT(!cgroup_has_tasks(d));
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(task_css(t[i], ctl[0].subsys_id), fixture::css(a, 0), "task %d", i);

    // Transfer moves every member.
    KEXPECT_EQ(cgroup_transfer_tasks(c, a), 0);
    KEXPECT(!cgroup_has_tasks(a));
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(task_css(t[i], ctl[0].subsys_id), fixture::css(c, 0));
        KASSERT(move(f.top, t[i]) == 0);
        kthread_stop(t[i]);
    }
    css_put(d_css);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/c"), 0);
}

namespace {

// A thread that exits on its own once told to.
struct leaver {
    struct task_struct *task;
    int go;
} lv;

int leaving_thread(void *)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(lv.go))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// Between the migration's look at the thread and its switch of sets: the
// thread starts to exit, and gets as far as the mover lets it.
void exit_during_attach(int n, struct cgroup_taskset *)
{
    if (n != 0 || READ_ONCE(lv.go))
        return;
    struct task_struct *t = lv.task;
    WRITE_ONCE(lv.go, 1);
    wake_up_process(t);
    // Either its exit is through with control groups, or it waits for the
    // thread-group lock before it may begin; the bound only guards a hang.
    for (int i = 0; i < 10 * HZ; i++) {
        if (rcu_access_pointer(t->cgroups) == &init_css_set ||
            rt_mutex_has_waiters(&t->signal->group_rwsem.lock))
            break;
        schedule_timeout_uninterruptible(1);
    }
}

} // namespace

// Moving every task out of a cgroup (as a cpuset left without CPUs does)
// while one of them exits: the thread either moves before its exit or not
// at all, and no css set loses or keeps a reference it should not.
KTEST(cgroup, a_transfer_racing_an_exit_moves_the_thread_whole_or_not_at_all)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/c") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a"), *c = cgroup_at("/ktcg/c");
    lv = {};
    lv.task = kthread_run(leaving_thread, nullptr, "cg-leaver");
    KASSERT(!IS_ERR(lv.task));
    get_task_struct(lv.task);
    KASSERT(move(a, lv.task) == 0);
    int init_refs = atomic_read(&init_css_set.refcount);

    can_attach_hook = exit_during_attach;
    KEXPECT_EQ(cgroup_transfer_tasks(c, a), 0);
    can_attach_hook = nullptr;
    KEXPECT(READ_ONCE(lv.go));
    // Gone for good: its set dropped at exit, and nothing left behind.
    for (int i = 0; i < 10 * HZ && !READ_ONCE(lv.task->exit_state); i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(READ_ONCE(lv.task->exit_state));
    KEXPECT_EQ(rcu_access_pointer(lv.task->cgroups), &init_css_set);
    put_task_struct(lv.task);
    KEXPECT_EQ(atomic_read(&init_css_set.refcount), init_refs);
    KEXPECT(!cgroup_has_tasks(a));
    KEXPECT(!cgroup_has_tasks(c));
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/c"), 0);
}

KTEST(cgroup, walks_visit_in_pre_and_post_order_and_step_over_a_removed_cgroup)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    static const char *const dirs[] = { "/ktcg/a", "/ktcg/a/b", "/ktcg/c", "/ktcg/d", "/ktcg/e",
                                        "/ktcg/f" };
    struct cgroup *g[6];
    for (int i = 0; i < 6; i++) {
        KASSERT(ktest_fs::make_dir(dirs[i]) == 0);
        g[i] = cgroup_at(dirs[i]);
    }
    struct cgroup_subsys_state *root = fixture::css(f.top, 0), *pos;
    struct cgroup *pre[] = { f.top, g[0], g[1], g[2], g[3], g[4], g[5] };
    struct cgroup *post[] = { g[1], g[0], g[2], g[3], g[4], g[5], f.top };
    int i = 0;
    rcu_read_lock();
    css_for_each_descendant_pre(pos, root) {
        KEXPECT(i < 7 && pos->cgroup == pre[i], "pre %d", i);
        KEXPECT_EQ(pos->ss, &ctl[0]);
        i++;
    }
    KEXPECT_EQ(i, 7);
    i = 0;
    css_for_each_descendant_post(pos, root) {
        KEXPECT(i < 7 && pos->cgroup == post[i], "post %d", i);
        i++;
    }
    KEXPECT_EQ(i, 7);
    KEXPECT_EQ(css_rightmost_descendant(root)->cgroup, g[5]);
    // The dummy css walks the same tree.
    i = 0;
    css_for_each_descendant_pre(pos, &f.top->dummy_css)
        KEXPECT(i < 7 && pos->cgroup == pre[i++]);
    KEXPECT_EQ(i, 7);
    rcu_read_unlock();

    // Standing on d while d and then its next sibling e are removed (both
    // kept in memory): d's own link still leads to e, the walk goes on to f.
    struct cgroup_subsys_state *d = fixture::css(g[3], 0), *e = fixture::css(g[4], 0);
    css_get(d);
    css_get(e);
    KEXPECT_EQ(remove_dir("/ktcg/d"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/e"), 0);
    drain_destruction();
    rcu_read_lock();
    KEXPECT_EQ(css_next_child(d, root), fixture::css(g[5], 0));
    rcu_read_unlock();
    css_put(e);
    css_put(d);

    KEXPECT(cgroup_is_descendant(g[1], f.top));
    KEXPECT(cgroup_is_descendant(g[1], g[1]));
    KEXPECT(!cgroup_is_descendant(g[0], g[1]));
    static const char *const left[] = { "/ktcg/a/b", "/ktcg/a", "/ktcg/c", "/ktcg/f" };
    for (const char *dir : left)
        KEXPECT_EQ(remove_dir(dir), 0, "%s", dir);
}

namespace {

// What a walk over the other controller's children of the top cgroup saw
// from inside the offline callback of a cgroup's second state.
struct offline_walk {
    struct cgroup *dying;
    bool walked;
    bool other_published;       // the first state still in its slot
    struct cgroup *seen[8];
    int n;
} owalk;

void walk_from_offline(int n, struct cgroup_subsys_state *css)
{
    if (css->cgroup != owalk.dying || owalk.walked)
        return;
    struct cgroup_subsys *other = &ctl[1 - n];
    rcu_read_lock();
    struct cgroup_subsys_state *o = cgroup_css(owalk.dying, other);
    // The first of the two callbacks: the other state is still online.
    if (o && (o->flags & CSS_ONLINE)) {
        rcu_read_unlock();
        return;
    }
    owalk.walked = true;
    owalk.other_published = o;
    struct cgroup_subsys_state *pos;
    css_for_each_child(pos, cgroup_css(&owalk.dying->root->top_cgroup, other))
        if (owalk.n < 8)
            owalk.seen[owalk.n++] = pos->cgroup;
    rcu_read_unlock();
}

} // namespace

// A cgroup being removed stays among its siblings until its last state is
// offline; a walk of a controller whose state there is already offline, or
// already released, goes on to the siblings created after it.
KTEST(cgroup, a_walk_goes_past_a_cgroup_whose_states_go_offline_one_by_one)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    static const bool holds[] = { true, false };
    for (bool hold : holds) {
        KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/b") == 0 &&
                ktest_fs::make_dir("/ktcg/c") == 0);
        struct cgroup *a = cgroup_at("/ktcg/a"), *b = cgroup_at("/ktcg/b"),
                      *c = cgroup_at("/ktcg/c");
        KASSERT(a && b && c);
        // Held, the offline state stays in its slot; else it is released
        // before the second state's kill runs.
        struct cgroup_subsys_state *held[2] = { fixture::css(b, 0), fixture::css(b, 1) };
        if (hold)
            for (auto *h : held)
                css_get(h);
        owalk = {};
        owalk.dying = b;
        offline_hook = walk_from_offline;
        KEXPECT_EQ(remove_dir("/ktcg/b"), 0);
        drain_destruction();
        offline_hook = nullptr;
        KEXPECT(owalk.walked, "hold %d", hold);
        if (hold) {
            KEXPECT(owalk.other_published);
            KEXPECT(owalk.n == 3 && owalk.seen[0] == a && owalk.seen[1] == b &&
                        owalk.seen[2] == c, "hold: %d seen", owalk.n);
        } else {
            // Released or not: a, then c; b only while still published.
            KEXPECT(owalk.n >= 2 && owalk.seen[0] == a && owalk.seen[owalk.n - 1] == c,
                    "%d seen", owalk.n);
        }
        if (hold)
            for (auto *h : held)
                css_put(h);
        KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
        KEXPECT_EQ(remove_dir("/ktcg/c"), 0);
        drain_destruction();
    }
}

KTEST(cgroup, paths_fit_or_are_refused_and_a_second_binding_is_busy)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/a/bb") == 0);
    struct cgroup *bb = cgroup_at("/ktcg/a/bb");
    char buf[16];

    static const struct { int len; int ret; const char *text; } cases[] = {
        { 16, 0, "/a/bb" }, { 6, 0, "/a/bb" }, { 5, -ENAMETOOLONG, nullptr },
        { 1, -ENAMETOOLONG, nullptr },
    };
    for (const auto &c : cases) {
        memset(buf, 'x', sizeof(buf));
        KEXPECT_EQ(cgroup_path(bb, buf, c.len), c.ret, "len %d", c.len);
        if (c.text)
            KEXPECT(!strcmp(buf, c.text), "len %d: %s", c.len, buf);
    }
    KEXPECT_EQ(cgroup_path(f.top, buf, 2), 0);
    KEXPECT(!strcmp(buf, "/"));
    KEXPECT_EQ(cgroup_path(f.top, buf, 1), -ENAMETOOLONG);
    // No room at all: not a byte written, not even before the buffer.
    memset(buf, 'x', sizeof(buf));
    KEXPECT_EQ(cgroup_path(bb, buf + 1, 0), -ENAMETOOLONG);
    KEXPECT_EQ(buf[0], 'x');

    // The agent's path takes as much as a mount option gives it.
    char *agent = (char *)kmalloc(PATH_MAX + 1, GFP_KERNEL);
    KASSERT(agent);
    memset(agent, 'p', PATH_MAX);
    agent[0] = '/';
    agent[PATH_MAX - 1] = '\0';
    KEXPECT_EQ(ktest_fs::path_io("/ktcg/release_agent", O_WRONLY, agent, PATH_MAX - 1),
               PATH_MAX - 1);
    KEXPECT_EQ(strlen(f.top->root->release_agent_path), (size_t)PATH_MAX - 1);
    agent[PATH_MAX - 1] = 'p';
    agent[PATH_MAX] = '\0';
    KEXPECT_EQ(ktest_fs::path_io("/ktcg/release_agent", O_WRONLY, agent, PATH_MAX), -E2BIG);
    kfree(agent);
    KEXPECT_EQ(ktest_fs::write_text("/ktcg/release_agent", "\n"), 1);
    KEXPECT_EQ(f.top->root->release_agent_path[0], '\0');

    struct task_struct *t = start_idle("cg-path");
    KASSERT(!IS_ERR(t));
    KASSERT(move(bb, t) == 0);
    char tbuf[64];
    KEXPECT_EQ(task_cgroup_path(t, tbuf, 1), -ENAMETOOLONG);
    KEXPECT_EQ(task_cgroup_path(t, tbuf, sizeof(tbuf)), 0);
    KEXPECT(!strcmp(tbuf, "/a/bb"), "%s", tbuf);

    // A controller bound here cannot be bound to another hierarchy.
    struct cgroupfs_root *root = ctl[0].root;
    KEXPECT_EQ(mount_cg("/ktcg2", "ktcg_a,name=ktcg2"), -EBUSY);
    KEXPECT_EQ(ctl[0].root, root);

    KASSERT(move(f.top, t) == 0);
    kthread_stop(t);
    KEXPECT_EQ(remove_dir("/ktcg/a/bb"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
}

namespace {

// Forkers fork and reap children in a loop while the case moves them
// between two cgroups.
struct race {
    atomic_t stop;
    atomic_t forks;
};

int short_child(void *)
{
    return 0;
}

int forker(void *arg)
{
    auto *r = (struct race *)arg;
    while (!atomic_read(&r->stop)) {
        pid_t pid = kernel_thread(short_child, nullptr, SIGCHLD);
        if (pid > 0) {
            sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>());
            atomic_inc(&r->forks);
        }
    }
    return kthread_wait_for_stop();
}

} // namespace

KTEST(cgroup, forks_racing_migrations_leave_no_css_set_behind)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0 && ktest_fs::make_dir("/ktcg/c") == 0);
    struct cgroup *a = cgroup_at("/ktcg/a"), *c = cgroup_at("/ktcg/c");
    int baseline = css_set_count;

    constexpr int N = 3;
    struct race r = {};
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        t[i] = kthread_run(forker, &r, "cg-forker%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    int moves = 0;
    for (int round = 0; round < 300; round++) {
        for (int i = 0; i < N; i++) {
            KEXPECT_EQ(move((round + i) & 1 ? a : c, t[i]), 0);
            moves++;
        }
        // Some forks between the rounds, whatever the machine's speed.
        int target = atomic_read(&r.forks) + 1;
        for (int k = 0; k < 10000 && atomic_read(&r.forks) < target; k++)
            yield();
    }
    atomic_set(&r.stop, 1);
    for (int i = 0; i < N; i++) {
        KEXPECT_EQ(move(f.top, t[i]), 0);
        kthread_stop(t[i]);
    }
    KEXPECT(atomic_read(&r.forks) >= 300, "moves %d, forks %d", moves, atomic_read(&r.forks));
    KEXPECT_EQ(css_set_count, baseline);
    KEXPECT(!cgroup_has_tasks(a));
    KEXPECT(!cgroup_has_tasks(c));
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
    KEXPECT_EQ(remove_dir("/ktcg/c"), 0);
}

KTEST(cgroup, boot_options_switch_named_built_in_controllers)
{
    struct cgroup_subsys *ss = nullptr;
    for (int i = 0; i < CGROUP_BUILTIN_SUBSYS_COUNT && !ss; i++)
        ss = cgroup_subsys[i];
    if (!ss)
        return;     // nothing built in to switch
    int saved = ss->disabled;
    char list[64];

    // Empty items and unknown names are passed over.
    snprintf(list, sizeof(list), ",nosuch,,%s,", ss->name);
    cgroup_set_disabled(list, 1);
    KEXPECT_EQ(ss->disabled, 1);
    snprintf(list, sizeof(list), "%s", ss->name);
    cgroup_set_disabled(list, 0);
    KEXPECT_EQ(ss->disabled, 0);
    // A prefix of the name is not the name.
    snprintf(list, sizeof(list), "%.2s", ss->name);
    cgroup_set_disabled(list, 1);
    KEXPECT_EQ(ss->disabled, 0);
    ss->disabled = saved;
}

KTEST(cgroup, proc_files_show_the_controllers_and_a_tasks_memberships)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    ktest_fs::mounted_fs proc("/ktest_cg_proc", "proc");
    KASSERT(proc.ok(), "err=%d", proc.err);
    KASSERT(ktest_fs::make_dir("/ktcg/a") == 0);
    struct task_struct *t = start_idle("cg-proc");
    KASSERT(!IS_ERR(t));
    KASSERT(move(cgroup_at("/ktcg/a"), t) == 0);
    int id = ctl[0].root->hierarchy_id;
    KEXPECT(id >= 2, "id=%d", id);

    char path[64], want[96];
    static char text[1024];             // off the stack
    snprintf(path, sizeof(path), "/ktest_cg_proc/%d/cgroup", t->pid);
    KASSERT(read_file(path, text, sizeof(text)) > 0);
    snprintf(want, sizeof(want), "%d:ktcg_a,ktcg_b,name=ktcg:/a\n", id);
    KEXPECT(strstr(text, want), "%s", text);

    KASSERT(read_file("/ktest_cg_proc/cgroups", text, sizeof(text)) > 0);
    KEXPECT(!strncmp(text, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n", 43), "%s", text);
    for (auto &ss : ctl) {
        snprintf(want, sizeof(want), "\n%s\t%d\t2\t1\n", ss.name, id);
        KEXPECT(strstr(text, want), "%s", text);
    }

    KASSERT(move(f.top, t) == 0);
    kthread_stop(t);
    KEXPECT_EQ(remove_dir("/ktcg/a"), 0);
}

KTEST(cgroup, a_controller_with_partial_nesting_warns_once_two_levels_down)
{
    fixture f;
    KASSERT(f.err == 0, "err=%d", f.err);
    ctl[1].broken_hierarchy = true;
    char text[512];
    int once = 0, mentions = 0;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(ktest_fs::make_dir("/ktcg/a"), 0);
        KEXPECT(!cap.contains("ktcg_b"));       // a child of the top: no warning
        KEXPECT_EQ(ktest_fs::make_dir("/ktcg/a/b"), 0);
        KEXPECT_EQ(ktest_fs::make_dir("/ktcg/a/c"), 0);
        strlcpy(text, cap.finish(), sizeof(text));
    }
    ctl[1].broken_hierarchy = false;
    const char *want = "created nested cgroup for controller \"ktcg_b\" which has incomplete "
                       "hierarchy support. Nested cgroups may change behavior in the future.";
    for (const char *p = text; (p = strstr(p, want)); p++)
        once++;
    for (const char *p = text; (p = strstr(p, "nested cgroup")); p++)
        mentions++;
    KEXPECT_EQ(once, 1, "%s", text);
    KEXPECT_EQ(mentions, 1, "%s", text);
    KEXPECT(ctl[1].warned_broken_hierarchy);
    static const char *const dirs[] = { "/ktcg/a/b", "/ktcg/a/c", "/ktcg/a" };
    for (const char *dir : dirs)
        KEXPECT_EQ(remove_dir(dir), 0, "%s", dir);
}

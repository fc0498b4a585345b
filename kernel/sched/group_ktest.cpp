// Task groups under real threads: CPU time divided first between groups by
// their shares, then inside each group; tasks moved between groups with
// their queues kept consistent; the shares' bounds; the tree walk; the
// threads of a process following its autogroup.
#include "sched.h"
#include "sched_ktest.h"
#include <tovra/ktest_threads.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/jiffies.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/sched/autogroup.h>
#include <tovra/signal.h>
#include <tovra/syscalls.h>

namespace {

using sched_ktest::spinner;
using sched_ktest::spin_fn;
using sched_ktest::test_group;

struct task_struct *start_spinner(spinner *s, const char *name, const sched_ktest::on_one_cpu &one,
                                  struct task_group *tg)
{
    s->stop = 0;
    s->task = kthread_create(spin_fn, s, "%s", name);
    if (IS_ERR(s->task))
        return s->task;
    one.pin(s->task);
    // Off its queue: a new thread may not have left the CPU yet.
    locking_ktest::wait_until_asleep(s->task);
    if (tg)
        sched_move_task_to(s->task, tg);
    return s->task;
}

void end_spinner(spinner *s)
{
    sched_move_task_to(s->task, &root_task_group);
    s->stop = 1;
    kthread_stop(s->task);
}

} // namespace

KTEST(sched_group, shares_divide_the_cpu_between_groups_then_within_them)
{
    sched_ktest::on_one_cpu one;
    test_group a, b;
    KASSERT(a.ok() && b.ok());
    KEXPECT_EQ(sched_group_set_shares(b.get(), 256), 0);
    // One task in a group of 1024, two in a group of 256: 8 : 1 : 1.
    static spinner s[3];
    struct task_group *groups[3] = { a.get(), b.get(), b.get() };
    for (int i = 0; i < 3; i++)
        KASSERT(!IS_ERR(start_spinner(&s[i], "grp_hog", one, groups[i])));
    for (spinner &sp : s)
        wake_up_process(sp.task);
    schedule_timeout_uninterruptible(HZ / 4);
    u64 start[3], ran[3];
    for (int i = 0; i < 3; i++)
        start[i] = task_sched_runtime(s[i].task);
    // 3 s: about 750 ticks to divide the CPU by.
    schedule_timeout_uninterruptible(HZ * 3);
    for (int i = 0; i < 3; i++)
        ran[i] = task_sched_runtime(s[i].task) - start[i];
    KEXPECT(s[0].task->se.parent == a.get()->se[one.cpu()] &&
            s[1].task->se.cfs_rq == b.get()->cfs_rq[one.cpu()]);
    for (spinner &sp : s)
        end_spinner(&sp);

    // Within 5 % under instruction counting ("sched_group_exact"); in real time a host stall
    // is charged to the task it hit, so the bounds are wide, yet far from
    // an equal split per group (1 : 1) or per task (1 : 2).
    u64 pct = ktest_booted_with("sched_group_exact") ? 5 : 40;
    u64 a_ran = ran[0], b_ran = ran[1] + ran[2];
    KASSERT(b_ran > 0);
    KEXPECT(a_ran * 100 <= b_ran * 4 * (100 + pct) && a_ran * 100 >= b_ran * 4 * (100 - pct),
            "group of 1024 ran %llu ns, group of 256 %llu ns", (unsigned long long)a_ran,
            (unsigned long long)b_ran);
    u64 lo = ran[1] < ran[2] ? ran[1] : ran[2], hi = ran[1] + ran[2] - lo;
    KEXPECT(hi * 100 <= lo * (100 + 2 * pct), "the group's two tasks ran %llu and %llu ns",
            (unsigned long long)ran[1], (unsigned long long)ran[2]);
}

KTEST(sched_group, shares_are_bounded_and_the_root_has_none)
{
    test_group g;
    KASSERT(g.ok());
    KEXPECT_EQ(g.get()->shares, 1024ul);
    static const struct {
        unsigned long write, stored;
    } cases[] = {
        { 1, 2 }, { 0, 2 }, { 2, 2 }, { 100, 100 }, { 262144, 262144 }, { 1000000, 262144 },
        { ~0ul, 262144 },
    };
    for (const auto &c : cases) {
        KEXPECT_EQ(sched_group_set_shares(g.get(), c.write), 0);
        KEXPECT_EQ(g.get()->shares, c.stored, "shares %lu", c.write);
    }
    KEXPECT_EQ(sched_group_set_shares(&root_task_group, 2048), -EINVAL);
    KEXPECT_EQ(root_task_group.shares, 1024ul);
}

// The root group's sums are those of the CPUs' own queues, as for any
// group: the queue load each CPU published and the usage of the busy CPU
// running the case. With the other CPUs parked and interrupts off here,
// nothing publishes between the two readings.
KTEST(sched_group, the_root_group_sums_its_queues)
{
    KEXPECT(spin_until([] { return atomic_read(&root_task_group.runnable_avg) > 0; }, 60),
            "no CPU's usage reached the root group");
    long load = 0, group_load;
    int usage = 0, group_usage;
    {
        ktest_other_cpus_parked parked;
        unsigned long flags;
        local_irq_save(flags);
        int i;
        for_each_possible_cpu(i) {
            load += (long)cpu_rq(i)->cfs.tg_load_contrib;
            usage += (int)cpu_rq(i)->cfs.tg_runnable_contrib;
        }
        group_load = atomic_long_read(&root_task_group.load_avg);
        group_usage = atomic_read(&root_task_group.runnable_avg);
        local_irq_restore(flags);
    }
    KEXPECT(load > 0, "this CPU's queue published no load");
    KEXPECT_EQ(group_load, load);
    KEXPECT_EQ(group_usage, usage);
}

KTEST(sched_group, moving_tasks_keeps_the_queues_consistent)
{
    sched_ktest::on_one_cpu one;
    int cpu = one.cpu();
    struct rq *rq = cpu_rq(cpu);
    test_group outer, g(outer.get());
    KASSERT(outer.ok() && g.ok());
    struct sched_entity *gse = g.get()->se[cpu], *ose = outer.get()->se[cpu];
    KEXPECT(gse->parent == ose && ose->parent == nullptr && gse->cfs_rq == ose->my_q);

    // A sleeping thread keeps its place relative to the queues' minima,
    // even one charged no time yet (a clock that stood still while it ran,
    // as a clamped clock on a loaded host leaves one): it is no forked
    // child whose place is relative already.
    static spinner s;
    KASSERT(!IS_ERR(start_spinner(&s, "grp_move", one, nullptr)));
    struct sched_entity *se = &s.task->se;
    int at = (int)task_cpu(s.task);
    s64 before, after;
    {
        raw_spin_guard_irqsave l(&cpu_rq(at)->lock);
        before = (s64)(se->vruntime - se->cfs_rq->min_vruntime);
        se->sum_exec_runtime = 0;
        // Minima ten seconds apart: a place carried over unconverted shows.
        struct cfs_rq *to = g.get()->cfs_rq[at];
        to->min_vruntime = se->cfs_rq->min_vruntime + 10ull * NSEC_PER_SEC;
        to->min_vruntime_copy = to->min_vruntime;
    }
    sched_move_task_to(s.task, g.get());
    {
        raw_spin_guard_irqsave l(&cpu_rq(at)->lock);
        after = (s64)(se->vruntime - se->cfs_rq->min_vruntime);
        KEXPECT(se->cfs_rq == g.get()->cfs_rq[at] && se->parent == g.get()->se[at]);
    }
    KEXPECT(after - before < (s64)NSEC_PER_SEC && before - after < (s64)NSEC_PER_SEC,
            "%lld ns from the minimum before the move, %lld after", (long long)before,
            (long long)after);
    KEXPECT(!gse->on_rq && !ose->on_rq);
    wake_up_process(s.task);
    KEXPECT(sched_ktest::wait_for([&] { return READ_ONCE(s.cpu) == cpu; }));
    {
        raw_spin_guard_irqsave l(&rq->lock);
        KEXPECT(gse->on_rq && ose->on_rq);
        KEXPECT_EQ(g.get()->cfs_rq[cpu]->h_nr_running, 1u);
        KEXPECT_EQ(outer.get()->cfs_rq[cpu]->h_nr_running, 1u);
    }

    // Queued (it waits while this thread runs here): back to the outer
    // group; the inner one empties and its entity leaves.
    sched_move_task_to(s.task, outer.get());
    {
        raw_spin_guard_irqsave l(&rq->lock);
        KEXPECT(!gse->on_rq && ose->on_rq);
        KEXPECT_EQ(g.get()->cfs_rq[cpu]->nr_running, 0u);
        KEXPECT_EQ(g.get()->cfs_rq[cpu]->load.weight, 0u);
        KEXPECT_EQ(outer.get()->cfs_rq[cpu]->h_nr_running, 1u);
        KEXPECT(se->cfs_rq == outer.get()->cfs_rq[cpu] && se->parent == ose);
    }
    unsigned long switches = s.task->nvcsw + s.task->nivcsw;
    KEXPECT(sched_ktest::wait_for([&] { return s.task->nvcsw + s.task->nivcsw != switches; }));

    // Asleep: moved while blocked, it wakes in the root group.
    s.stop = 1;
    locking_ktest::wait_until_asleep(s.task);
    sched_move_task_to(s.task, &root_task_group);
    {
        raw_spin_guard_irqsave l(&rq->lock);
        KEXPECT(!ose->on_rq);
        KEXPECT_EQ(outer.get()->cfs_rq[cpu]->load.weight, 0u);
        KEXPECT(se->cfs_rq == &rq->cfs && se->parent == nullptr);
    }
    kthread_stop(s.task);
}

// A new session or the default autogroup takes every thread of the process
// along, with autogroups on or off: none may stay in the group of an
// autogroup the process gave up, which that last reference frees.
KTEST(sched_group, autogroup_moves_take_the_threads_along)
{
    sched_ktest::on_one_cpu one;
    static spinner s;
    KASSERT(!IS_ERR(start_spinner(&s, "grp_auto", one, nullptr)));
    struct task_struct *p = s.task;
    int saved = sysctl_sched_autogroup_enabled;
    static const struct {
        bool on_first, on_then, detach;
    } cases[] = {
        { true, true, false }, { true, false, false }, { true, false, true },
        { true, true, true },  { false, true, false }, { false, false, true },
    };
    for (const auto &c : cases) {
        WRITE_ONCE(sysctl_sched_autogroup_enabled, c.on_first);
        sched_autogroup_create_attach(p);
        struct task_group *first = task_group(p);
        KEXPECT(first == (c.on_first ? autogroup_task_group(p, &root_task_group) : &root_task_group),
                "on %d: not in its session's group", c.on_first);
        WRITE_ONCE(sysctl_sched_autogroup_enabled, c.on_then);
        if (c.detach)
            sched_autogroup_detach(p);
        else
            sched_autogroup_create_attach(p);
        // Root when off or detached, else the new session's group.
        struct task_group *want = autogroup_task_group(p, &root_task_group);
        KEXPECT(task_group(p) == want && (c.on_first ? want != first : true),
                "on %d then %d, %s: in %p, not %p", c.on_first, c.on_then,
                c.detach ? "detached" : "new session", (void *)task_group(p), (void *)want);
        WRITE_ONCE(sysctl_sched_autogroup_enabled, 0);
        sched_autogroup_detach(p);
        sched_move_task_to(p, &root_task_group);
    }
    WRITE_ONCE(sysctl_sched_autogroup_enabled, saved);
    s.stop = 1;
    kthread_stop(p);
}

namespace {

struct fork_session {
    struct task_struct *forker;
    bool moved;
    struct task_group *child_group, *child_wants;
};
fork_session *fork_session_state;

// Another thread's new session, as it lands between the child's copy of
// the parent's group and its reference on the parent's autogroup.
void new_session_during_fork(struct task_struct *)
{
    fork_session *st = fork_session_state;
    if (!st || current != st->forker || st->moved)
        return;
    st->moved = true;
    sched_autogroup_create_attach(current);
}

int report_group(void *arg)
{
    auto *st = static_cast<fork_session *>(arg);
    st->child_group = task_group(current);
    st->child_wants = autogroup_task_group(current, &root_task_group);
    return 0;
}

} // namespace

// A child forked while its parent changes session belongs to the group of
// the autogroup it holds, not to the one the parent gave up.
KTEST(sched_group, fork_beside_a_new_session_takes_the_group_it_holds)
{
    int saved = sysctl_sched_autogroup_enabled;
    WRITE_ONCE(sysctl_sched_autogroup_enabled, 1);
    sched_autogroup_detach(current);
    static fork_session st;
    st = {};
    st.forker = current;
    fork_session_state = &st;
    WRITE_ONCE(fork_sched_forked_hook, new_session_during_fork);
    pid_t pid = kernel_thread(report_group, &st, SIGCHLD);
    WRITE_ONCE(fork_sched_forked_hook, nullptr);
    fork_session_state = nullptr;
    KASSERT(pid > 0, "fork: %d", pid);
    KEXPECT_EQ(sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), (long)pid);
    KEXPECT(st.moved);
    KEXPECT(st.child_wants != &root_task_group, "the child holds no session's autogroup");
    KEXPECT(st.child_group == st.child_wants, "the child runs in %p, its autogroup's group is %p",
            (void *)st.child_group, (void *)st.child_wants);
    sched_autogroup_detach(current);
    WRITE_ONCE(sysctl_sched_autogroup_enabled, saved);
}

namespace {

struct walk_log {
    struct task_group *stop_at;
    char text[64];
    struct task_group *names[4];
};

char name_of(walk_log *log, struct task_group *tg)
{
    for (int i = 0; i < 4; i++)
        if (log->names[i] == tg)
            return (char)('a' + i);
    return '?';
}

int walk_down(struct task_group *tg, void *data)
{
    auto *log = static_cast<walk_log *>(data);
    size_t n = strlen(log->text);
    log->text[n] = name_of(log, tg);
    log->text[n + 1] = 0;
    return tg == log->stop_at ? 7 : 0;
}

int walk_up(struct task_group *tg, void *data)
{
    auto *log = static_cast<walk_log *>(data);
    size_t n = strlen(log->text);
    log->text[n] = (char)(name_of(log, tg) - 'a' + 'A');
    log->text[n + 1] = 0;
    return 0;
}

} // namespace

KTEST(sched_group, the_walk_is_depth_first_and_stops_at_a_result)
{
    // a with children b then c (the newest child is listed first), c with d.
    test_group a;
    KASSERT(a.ok());
    test_group b(a.get()), c(a.get());
    KASSERT(b.ok() && c.ok());
    test_group d(c.get());
    KASSERT(d.ok());
    static walk_log log;
    log = { nullptr, "", { a.get(), b.get(), c.get(), d.get() } };
    rcu_read_lock();
    int ret = walk_tg_tree_from(a.get(), walk_down, walk_up, &log);
    rcu_read_unlock();
    KEXPECT_EQ(ret, 0);
    KEXPECT(!strcmp(log.text, "acdDCbBA"), "walked %s", log.text);

    log = { c.get(), "", { a.get(), b.get(), c.get(), d.get() } };
    rcu_read_lock();
    ret = walk_tg_tree_from(a.get(), walk_down, walk_up, &log);
    rcu_read_unlock();
    KEXPECT_EQ(ret, 7);
    KEXPECT(!strcmp(log.text, "ac"), "walked %s", log.text);

    // A subtree alone, and the do-nothing visitor.
    log = { nullptr, "", { a.get(), b.get(), c.get(), d.get() } };
    rcu_read_lock();
    walk_tg_tree_from(c.get(), walk_down, walk_up, &log);
    KEXPECT_EQ(walk_tg_tree_from(a.get(), tg_nop, tg_nop, nullptr), 0);
    rcu_read_unlock();
    KEXPECT(!strcmp(log.text, "cdDC"), "walked %s", log.text);
}

// The out-of-memory killer's scoring and choice on made-up processes: only
// the fields the killer reads are filled in, so nothing else ever sees them.
#include <tovra/ktest.h>
#include <tovra/oom.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mm_counters.h>
#include <tovra/slab.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/notifier.h>
#include <tovra/string.h>
#include <tovra/ptrace.h>
#include <tovra/signal.h>
#include <tovra/gfp.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include "oom_kill_internal.h"

namespace {

// A process (or a thread of one) as the killer sees it.
struct fake_task {
    struct task_struct *task = nullptr;
    struct thread_info *ti = nullptr;
    struct mm_struct *mm = nullptr;
    struct signal_struct *sig = nullptr;
    bool ok = false;

    // A process of its own with `pages` resident anonymous pages.
    fake_task(pid_t pid, long pages, short adj, const struct cred *cred)
    {
        if (!alloc())
            return;
        mm = (struct mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);
        sig = (struct signal_struct *)kzalloc(sizeof(*sig), GFP_KERNEL);
        if (!mm || !sig)
            return;
        task->pid = task->tgid = pid;
        task->exit_signal = SIGCHLD;
        task->group_leader = task;
        task->mm = mm;
        task->signal = sig;
        task->real_cred = task->cred = cred;
        sig->oom_score_adj = adj;
        atomic_long_set(&mm->rss_stat.count[MM_ANONPAGES], pages);
        ok = true;
    }

    // Another thread of leader's process, sharing its memory.
    fake_task(fake_task &leader, pid_t pid)
    {
        if (!alloc() || !leader.ok)
            return;
        struct task_struct *l = leader.task;
        task->pid = pid;
        task->tgid = l->tgid;
        task->exit_signal = -1;
        task->group_leader = l;
        task->mm = l->mm;
        task->signal = l->signal;
        task->real_cred = task->cred = l->real_cred;
        list_add_tail(&task->thread_group, &l->thread_group);
        ok = true;
    }

    bool alloc()
    {
        task = (struct task_struct *)kzalloc(sizeof(*task), GFP_KERNEL);
        ti = (struct thread_info *)kzalloc(sizeof(*ti), GFP_KERNEL);
        if (!task || !ti)
            return false;
        task->stack = ti;
        ti->task = task;
        atomic_set(&task->usage, 1);
        INIT_LIST_HEAD(&task->thread_group);
        INIT_LIST_HEAD(&task->children);
        INIT_LIST_HEAD(&task->sibling);
        spin_lock_init(&task->alloc_lock);
        strlcpy(task->comm, "oom_fixture", sizeof(task->comm));
        return true;
    }

    ~fake_task()
    {
        if (task)
            list_del(&task->thread_group);
        kfree(sig);
        kfree(mm);
        kfree(ti);
        kfree(task);
    }
    fake_task(const fake_task &) = delete;
    fake_task &operator=(const fake_task &) = delete;
};

// A copy of the caller's credentials without CAP_SYS_ADMIN.
struct plain_cred {
    struct cred *cred = prepare_creds();
    plain_cred()
    {
        if (cred)
            cap_lower(cred->cap_effective, CAP_SYS_ADMIN);
    }
    ~plain_cred()
    {
        if (cred)
            abort_creds(cred);
    }
};

constexpr unsigned long MILLION = 1000000;

} // namespace

// The score: resident pages, page tables and swap entries, a discount for
// administrators, and the adjustment in thousandths of all memory.
KTEST(oom_kill, badness_scores)
{
    plain_cred plain;
    KASSERT(plain.cred);
    struct case_t {
        const char *what;
        long anon, file, swap, ptes;
        short adj;
        bool admin;
        unsigned long totalpages, want;
    } cases[] = {
        { "small task at the top adjustment", 10, 0, 0, 0, 1000, false, MILLION, 1000010 },
        { "large task at -500", 400000, 100000, 90000, 10000, -500, false, MILLION, 100000 },
        { "tiny task with a negative adjustment scores 1", 5, 0, 0, 0, -100, false, MILLION, 1 },
        { "-1000 is never eligible", 500000, 0, 0, 0, -1000, false, MILLION, 0 },
        { "administrators get 3 percent off", 1000, 0, 0, 0, 0, true, MILLION, 970 },
        { "the same task without the capability", 1000, 0, 0, 0, 0, false, MILLION, 1000 },
        { "negative counters count as 0", -50, 30, -7, -2, 0, false, MILLION, 30 },
        { "the adjustment scales with thousandths of memory", 100, 0, 0, 0, 10, false, 65536, 750 },
    };
    pid_t pid = 100;
    for (auto &c : cases) {
        fake_task t(pid++, c.anon, c.adj, c.admin ? current_cred() : plain.cred);
        KASSERT(t.ok);
        atomic_long_set(&t.mm->rss_stat.count[MM_FILEPAGES], c.file);
        atomic_long_set(&t.mm->rss_stat.count[MM_SWAPENTS], c.swap);
        atomic_long_set(&t.mm->nr_ptes, c.ptes);
        KEXPECT_EQ(oom_badness(t.task, nullptr, c.totalpages), c.want, "%s", c.what);
    }
}

// Tasks the killer never touches score 0 whatever their size; a process
// whose leader gave up its memory is scored through a thread that has some.
KTEST(oom_kill, badness_of_unkillable_and_threads)
{
    plain_cred plain;
    KASSERT(plain.cred);
    fake_task init(1, 5000, 0, plain.cred);
    fake_task kthread(200, 5000, 0, plain.cred);
    fake_task leader(300, 700, 0, plain.cred);
    fake_task thread(leader, 301);
    KASSERT(init.ok && kthread.ok && leader.ok && thread.ok);
    kthread.task->flags |= PF_KTHREAD;
    KEXPECT_EQ(oom_badness(init.task, nullptr, MILLION), 0ul);
    KEXPECT_EQ(oom_badness(kthread.task, nullptr, MILLION), 0ul);
    KEXPECT_EQ(oom_badness(leader.task, nullptr, MILLION), 700ul);
    // The leader has exited its memory; the thread still holds it.
    leader.task->mm = nullptr;
    KEXPECT(find_lock_task_mm(leader.task) == thread.task);
    task_unlock(thread.task);
    KEXPECT_EQ(oom_badness(leader.task, nullptr, MILLION), 700ul);
    thread.task->mm = nullptr;
    KEXPECT(find_lock_task_mm(leader.task) == nullptr);
    KEXPECT_EQ(oom_badness(leader.task, nullptr, MILLION), 0ul);
}

// The verdict of the scan for one thread, in the order of its tests.
KTEST(oom_kill, scan_verdicts)
{
    plain_cred plain;
    KASSERT(plain.cred);
    enum setup { PLAIN, ZOMBIE, KTHREAD, VICTIM, NO_MM, ORIGIN, EXITING, EXITING_TRACED,
                 VICTIM_WITHOUT_MM, ORIGIN_EXITING };
    struct case_t {
        const char *what;
        setup how;
        bool force;
        enum oom_scan_t want;
    } cases[] = {
        { "an ordinary task is scored", PLAIN, false, OOM_SCAN_OK },
        { "a zombie is skipped", ZOMBIE, false, OOM_SCAN_CONTINUE },
        { "a kernel thread is skipped", KTHREAD, false, OOM_SCAN_CONTINUE },
        { "a pending victim stops the scan", VICTIM, false, OOM_SCAN_ABORT },
        { "a forced run scores past a pending victim", VICTIM, true, OOM_SCAN_OK },
        { "a victim stops the scan even without memory", VICTIM_WITHOUT_MM, false,
          OOM_SCAN_ABORT },
        { "a task without memory is skipped", NO_MM, false, OOM_SCAN_CONTINUE },
        { "the origin of the shortage is chosen outright", ORIGIN, false, OOM_SCAN_SELECT },
        { "the origin wins over its own exit", ORIGIN_EXITING, false, OOM_SCAN_SELECT },
        { "an exiting task makes the scan wait", EXITING, false, OOM_SCAN_ABORT },
        { "a forced run scores an exiting task", EXITING, true, OOM_SCAN_OK },
        { "a tracer holding the exit lets the scan go on", EXITING_TRACED, false, OOM_SCAN_OK },
    };
    pid_t pid = 400;
    for (auto &c : cases) {
        fake_task t(pid++, 100, 0, plain.cred);
        KASSERT(t.ok);
        struct task_struct *p = t.task;
        switch (c.how) {
        case PLAIN: break;
        case ZOMBIE: p->exit_state = EXIT_ZOMBIE; break;
        case KTHREAD: p->flags |= PF_KTHREAD; break;
        case VICTIM: set_tsk_thread_flag(p, TIF_OOM_VICTIM); break;
        case VICTIM_WITHOUT_MM:
            set_tsk_thread_flag(p, TIF_OOM_VICTIM);
            p->mm = nullptr;
            break;
        case NO_MM: p->mm = nullptr; break;
        case ORIGIN: t.sig->oom_flags |= OOM_FLAG_ORIGIN; break;
        case ORIGIN_EXITING:
            t.sig->oom_flags |= OOM_FLAG_ORIGIN;
            p->flags |= PF_EXITING;
            break;
        case EXITING: p->flags |= PF_EXITING; break;
        case EXITING_TRACED:
            p->flags |= PF_EXITING;
            p->ptrace = PT_TRACE_EXIT;
            break;
        }
        KEXPECT_EQ(oom_scan_process_thread(p, MILLION, nullptr, c.force), c.want, "%s", c.what);
    }
}

// The choice over a run of threads: the highest score wins, ties go to a
// thread-group leader already chosen, the origin mark beats any score and a
// pending victim ends the scan.
KTEST(oom_kill, choice_over_a_scan)
{
    plain_cred plain;
    KASSERT(plain.cred);
    fake_task small(500, 100, 0, plain.cred);
    fake_task big(501, 5000, 0, plain.cred);
    fake_task adjusted(502, 100, 1000, plain.cred);
    fake_task exempt(503, 90000, -1000, plain.cred);
    fake_task equal(504, 5000, 0, plain.cred);
    fake_task equal_thread(equal, 505);
    fake_task origin(506, 1, -999, plain.cred);
    fake_task victim(507, 1, 0, plain.cred);
    KASSERT(small.ok && big.ok && adjusted.ok && exempt.ok && equal.ok && equal_thread.ok &&
            origin.ok && victim.ok);
    origin.sig->oom_flags |= OOM_FLAG_ORIGIN;
    set_tsk_thread_flag(victim.task, TIF_OOM_VICTIM);

    struct case_t {
        const char *what;
        struct task_struct *order[4];
        bool force;
        bool finished;
        struct task_struct *want;
    } cases[] = {
        { "the largest of plain tasks", { small.task, big.task, small.task }, false, true,
          big.task },
        { "the adjustment outweighs size", { big.task, adjusted.task, small.task }, false, true,
          adjusted.task },
        { "-1000 is never chosen", { exempt.task, small.task }, false, true, small.task },
        { "nobody eligible", { exempt.task }, false, true, nullptr },
        { "a leader keeps a tie", { big.task, equal.task }, false, true, big.task },
        { "a later thread replaces a non-leader", { equal_thread.task, big.task }, false, true,
          big.task },
        { "the origin beats any score", { adjusted.task, origin.task, big.task }, false, true,
          origin.task },
        { "a pending victim ends the scan", { big.task, victim.task, adjusted.task }, false,
          false, nullptr },
        { "a forced scan goes past it", { big.task, victim.task, adjusted.task }, true, true,
          adjusted.task },
    };
    for (auto &c : cases) {
        oom_detail::choice ch = { nullptr, 0 };
        bool finished = true;
        for (struct task_struct *t : c.order) {
            if (!t)
                break;
            if (!oom_detail::consider(&ch, t, MILLION, c.force)) {
                finished = false;
                break;
            }
        }
        KEXPECT_EQ(finished, c.finished, "%s", c.what);
        if (finished)
            KEXPECT(ch.chosen == c.want, "%s: chose pid %d", c.what,
                    ch.chosen ? ch.chosen->pid : 0);
    }
}

// One run per zonelist: the second claim fails until the first is released,
// and only the zones the request may use are marked.
KTEST(oom_kill, zonelist_claims)
{
    struct zonelist *zl = node_zonelist(0, GFP_KERNEL);
    KEXPECT_EQ(try_set_zonelist_oom(zl, GFP_KERNEL), 1);
    KEXPECT_EQ(try_set_zonelist_oom(zl, GFP_KERNEL), 0);
    KEXPECT_EQ(try_set_zonelist_oom(node_zonelist(0, GFP_HIGHUSER), GFP_HIGHUSER), 0,
               "a wider request overlaps the marked zones");
    struct zone *zone;
    for_each_populated_zone(zone)
        KEXPECT_EQ(zone_is_oom_locked(zone), zone_idx(zone) <= gfp_zone(GFP_KERNEL), "zone %s",
                   zone->name);
    clear_zonelist_oom(zl, GFP_KERNEL);
    for_each_populated_zone(zone)
        KEXPECT(!zone_is_oom_locked(zone), "zone %s", zone->name);
    KEXPECT_EQ(try_set_zonelist_oom(zl, GFP_KERNEL), 1);
    clear_zonelist_oom(zl, GFP_KERNEL);
}

namespace {
unsigned long oom_notified;
int give_back(struct notifier_block *nb, unsigned long val, void *data)
{
    (void)nb;
    (void)val;
    oom_notified++;
    *(unsigned long *)data += 3;
    return NOTIFY_OK;
}
} // namespace

// A callback that gives memory back ends the run before any scan; a task on
// its way out gets the reserves instead of a victim. Either fault would
// reach the scan, which finds no user process here and panics.
KTEST(oom_kill, run_ends_before_the_scan)
{
    struct zonelist *zl = node_zonelist(0, GFP_KERNEL);
    struct notifier_block nb = { .notifier_call = give_back, .next = nullptr, .priority = 0 };
    KASSERT(register_oom_notifier(&nb) == 0);
    oom_notified = 0;
    out_of_memory(zl, GFP_KERNEL, 0, nullptr, false);
    KEXPECT_EQ(oom_notified, 1ul);
    KEXPECT_EQ(unregister_oom_notifier(&nb), 0);

    KEXPECT(!test_thread_flag(TIF_OOM_VICTIM));
    current->flags |= PF_EXITING;
    out_of_memory(zl, GFP_KERNEL, 0, nullptr, false);
    current->flags &= ~PF_EXITING;
    KEXPECT(test_thread_flag(TIF_OOM_VICTIM));
    clear_thread_flag(TIF_OOM_VICTIM);
}

namespace {
constexpr int GIVEN_BACK = 64;
struct giver {
    struct page *pages[GIVEN_BACK];
    atomic_t started;   // counted before each page goes back
};
int give_pages_back(void *data)
{
    auto *g = (giver *)data;
    for (struct page *pg : g->pages) {
        atomic_inc(&g->started);
        __free_page(pg);
    }
    return wait_for_stop();
}
} // namespace

// Nobody here may be killed, yet a task that took pages is about to give
// them back: it runs only once the request waits (it is a normal thread on
// this CPU, the case FIFO). A request that may wait tries again, as the
// allocator does, instead of ending the machine; before, the first run
// panicked at once.
KTEST(oom_kill, no_victim_waits_for_memory_given_back)
{
    auto *g = (giver *)kzalloc(sizeof(giver), GFP_KERNEL);
    KASSERT(g);
    int got = 0;
    for (; got < GIVEN_BACK; got++) {
        if (!(g->pages[got] = alloc_page(GFP_KERNEL)))
            break;
    }
    KEXPECT_EQ(got, GIVEN_BACK);
    struct task_struct *t = (struct task_struct *)ERR_PTR(-ENOMEM);
    if (got == GIVEN_BACK && locking_ktest::make_fifo(current, 10) == 0)
        t = ktest_kthread_run_here(give_pages_back, g, "oom_giver");
    if (IS_ERR(t)) {
        for (int i = 0; i < got; i++)
            __free_page(g->pages[i]);
    } else {
        KEXPECT_EQ(atomic_read(&g->started), 0, "the giver ran before the request");
        struct zonelist *zl = node_zonelist(0, GFP_KERNEL);
        int tries = 0;
        // Each try leaves a page the giver has yet to free.
        while (atomic_read(&g->started) < GIVEN_BACK) {
            out_of_memory(zl, GFP_KERNEL, 0, nullptr, false);
            tries++;
        }
        KEXPECT(tries >= 1);
    }
    struct sched_param normal = { 0 };
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    if (!IS_ERR(t))
        kthread_stop(t);
    kfree(g);
}

// Kernel threads through their owners' verbs: create, bind, park (also
// after a thread parked itself), unpark, stop, and the worker.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/rcupdate.h>

namespace {

struct loop_state {
    struct completion started;  // completed at every lap
    int laps;                   // read by the test while the thread runs
    int cpu;
    int result;
};

// Runs until stopped, parking when asked; counts its laps.
int looper(void *arg)
{
    auto *ls = (struct loop_state *)arg;
    ls->cpu = (int)smp_processor_id();
    while (!kthread_should_stop()) {
        if (kthread_should_park())
            kthread_parkme();
        WRITE_ONCE(ls->laps, ls->laps + 1);
        complete(&ls->started);
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop() && !kthread_should_park())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return ls->result;
}

int returns_at_once(void *arg)
{
    return *(int *)arg;
}

} // namespace

KTEST(kthread, create_names_the_thread_and_leaves_it_asleep)
{
    struct loop_state ls = {};
    init_completion(&ls.started);
    const struct { const char *fmt; int n; const char *want; } names[] = {
        { "kt-%d", 7, "kt-7" },
        { "a-name-that-is-%d-long", 27, "a-name-that-is-" },   // cut to 15
    };
    for (const auto &nm : names) {
        struct task_struct *k = kthread_create(looper, &ls, nm.fmt, nm.n);
        KASSERT(!IS_ERR(k));
        KEXPECT(!strcmp(k->comm, nm.want), "comm=%s want=%s", k->comm, nm.want);
        KEXPECT_EQ(k->state, TASK_UNINTERRUPTIBLE);
        KEXPECT(k->flags & PF_KTHREAD);
        KEXPECT_EQ(k->real_parent, kthreadd_task);
        KEXPECT_EQ(k->policy, SCHED_NORMAL);
        KEXPECT_EQ(k->static_prio, DEFAULT_PRIO);
        KEXPECT(cpumask_equal(&k->cpus_allowed, cpu_all_mask));
        KEXPECT(!completion_done(&ls.started), "the function ran before the wake-up");
        KEXPECT_EQ(kthread_stop(k), -EINTR);
    }
    KEXPECT(!completion_done(&ls.started));
}

KTEST(kthread, stop_returns_the_functions_result)
{
    struct loop_state ls = {};
    init_completion(&ls.started);
    ls.result = 42;
    struct task_struct *k = kthread_run(looper, &ls, "looper");
    KASSERT(!IS_ERR(k));
    wait_for_completion(&ls.started);
    KEXPECT_EQ(kthread_stop(k), 42);
}

KTEST(kthread, stop_of_an_exited_thread_returns_its_exit_code)
{
    int value = 7;
    struct task_struct *k = kthread_create(returns_at_once, &value, "short");
    KASSERT(!IS_ERR(k));
    get_task_struct(k);
    // Above this thread, on this CPU: it runs to its end as soon as it is
    // woken.
    kthread_bind(k, raw_smp_processor_id());
    locking_ktest::make_fifo(k, MAX_RT_PRIO - 1 - 20);
    wake_up_process(k);
    KEXPECT_EQ(k->state, TASK_DEAD);
    KEXPECT(!k->vfork_done, "the exit path did not consume vfork_done");
    KEXPECT_EQ(kthread_stop(k), 7);
    KEXPECT_EQ(kthread_park(k), -ENOSYS);
    put_task_struct(k);
}

KTEST(kthread, bind_keeps_the_thread_on_its_cpu)
{
    struct loop_state ls = {};
    init_completion(&ls.started);
    ls.cpu = -1;
    struct task_struct *k = kthread_create(looper, &ls, "bound/%d", 0);
    KASSERT(!IS_ERR(k));
    kthread_bind(k, 0);
    KEXPECT(cpumask_equal(&k->cpus_allowed, cpumask_of(0)));
    KEXPECT_EQ(k->nr_cpus_allowed, 1);
    KEXPECT(k->flags & PF_NO_SETAFFINITY);
    wake_up_process(k);
    wait_for_completion(&ls.started);
    KEXPECT_EQ(ls.cpu, 0);
    KEXPECT_EQ(kthread_stop(k), 0);
}

KTEST(kthread, park_unpark_and_stop_while_parked)
{
    struct loop_state ls = {};
    init_completion(&ls.started);
    ls.result = 5;
    struct task_struct *k = kthread_run(looper, &ls, "parker");
    KASSERT(!IS_ERR(k));
    wait_for_completion(&ls.started);

    // Park returns once the thread has said so, on its way to sleep: the
    // state is set by then, the sleep follows.
    KEXPECT_EQ(kthread_park(k), 0);
    KEXPECT_EQ(k->state, TASK_PARKED);
    unsigned long switches = wait_task_inactive(k, TASK_PARKED);
    KEXPECT(switches, "asleep parked");
    int laps = READ_ONCE(ls.laps);
    // Neither a wake-up nor a second park moves a parked thread: a thread
    // woken would have slept again since.
    KEXPECT(!wake_up_process(k), "a plain wake-up woke a parked thread");
    KEXPECT_EQ(kthread_park(k), 0);
    KEXPECT_EQ(k->state, TASK_PARKED);
    KEXPECT_EQ(wait_task_inactive(k, TASK_PARKED), switches, "it slept on");
    KEXPECT_EQ(READ_ONCE(ls.laps), laps);

    // Back to work for a lap, then parked again at the next request.
    reinit_completion(&ls.started);
    kthread_unpark(k);
    wait_for_completion(&ls.started);
    KEXPECT_EQ(kthread_park(k), 0);
    KEXPECT_EQ(k->state, TASK_PARKED);
    KEXPECT(wait_task_inactive(k, TASK_PARKED) != 0);
    KEXPECT(READ_ONCE(ls.laps) > laps, "laps=%d before=%d", READ_ONCE(ls.laps), laps);

    // Not a kthread: the running test thread.
    KEXPECT_EQ(kthread_park(current), -ENOSYS);
    KEXPECT_EQ(kthread_stop(k), 5);
}

namespace {

// Parks itself once, then, unparked, waits for a request from another
// thread and holds off parking until the test lets it.
struct self_parker {
    atomic_t unparked;
    atomic_t saw_request;
    struct completion let_park;
};

int parks_itself_then_waits(void *arg)
{
    auto *sp = (struct self_parker *)arg;
    if (kthread_park(current))
        return -1;
    kthread_parkme();
    atomic_set(&sp->unparked, 1);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_park() || kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    if (kthread_should_park()) {
        atomic_set(&sp->saw_request, 1);
        wait_for_completion(&sp->let_park);
        kthread_parkme();
    }
    return wait_for_stop();
}

struct park_asker {
    struct task_struct *target;
    int ret;
    atomic_t done;
};

int asks_to_park(void *arg)
{
    auto *pa = (struct park_asker *)arg;
    pa->ret = kthread_park(pa->target);
    atomic_set(&pa->done, 1);
    return 0;
}

} // namespace

// A thread that parked itself had nobody waiting for its "parked" signal:
// a later park from another thread must still wait until it parks again.
KTEST(kthread, park_after_a_self_park_waits_for_the_thread)
{
    static struct self_parker sp;
    atomic_set(&sp.unparked, 0);
    atomic_set(&sp.saw_request, 0);
    init_completion(&sp.let_park);
    struct task_struct *t = kthread_create(parks_itself_then_waits, &sp, "selfparker");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wake_up_process(t);
    while (!wait_task_inactive(t, TASK_PARKED))
        yield();
    kthread_unpark(t);
    // Out of its own park first: a request before that would find it still
    // in there and be answered by that park, rightly.
    while (!atomic_read(&sp.unparked))
        yield();

    static struct park_asker pa;
    pa.target = t;
    pa.ret = 1;
    atomic_set(&pa.done, 0);
    struct task_struct *h = kthread_create(asks_to_park, &pa, "parkasker");
    KASSERT(!IS_ERR(h));
    get_task_struct(h);
    wake_up_process(h);
    // The thread holds off parking: the asker is done only if it did not
    // wait, asleep otherwise.
    while (!atomic_read(&pa.done) &&
           !(atomic_read(&sp.saw_request) && wait_task_inactive(h, TASK_UNINTERRUPTIBLE)))
        yield();
    KEXPECT(!atomic_read(&pa.done), "park returned before the thread parked");
    complete(&sp.let_park);
    while (!atomic_read(&pa.done))
        yield();
    KEXPECT_EQ(pa.ret, 0);
    KEXPECT_EQ(t->state, TASK_PARKED);
    KEXPECT_EQ(kthread_stop(t), 0);
    put_task_struct(t);
    kthread_stop(h);
    put_task_struct(h);
}

KTEST(kthread, per_cpu_thread_starts_parked_and_is_bound_at_unpark)
{
    struct loop_state ls = {};
    init_completion(&ls.started);
    ls.result = 3;
    struct task_struct *k = kthread_create_on_cpu(looper, &ls, 0, "percpu/%u");
    KASSERT(!IS_ERR(k));
    KEXPECT(!strcmp(k->comm, "percpu/0"), "comm=%s", k->comm);
    KEXPECT_EQ(k->state, TASK_PARKED);
    KEXPECT(!completion_done(&ls.started), "a lap before the unpark");
    KEXPECT(!(k->flags & PF_NO_SETAFFINITY), "bound before the unpark");

    kthread_unpark(k);
    wait_for_completion(&ls.started);
    KEXPECT(cpumask_equal(&k->cpus_allowed, cpumask_of(0)));
    KEXPECT(k->flags & PF_NO_SETAFFINITY);
    KEXPECT_EQ(ls.cpu, 0);
    KEXPECT_EQ(kthread_stop(k), 3);
}

// A new thread announces itself, and a parking one its park, with a
// completion and then sleeps. Preempted in between by the owner it woke,
// it would still be queued when the owner binds or unparks it, which waits
// until it is off its CPU: a sleep of a tick, seen as the owner's
// voluntary switch.
KTEST(kthread, owner_does_not_sleep_binding_or_unparking_a_thread_that_just_announced_itself)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct loop_state ls = {};
        init_completion(&ls.started);
        struct task_struct *k = kthread_create(looper, &ls, "bindme/%u", cpu);
        KASSERT(!IS_ERR(k));
        unsigned long before = current->nvcsw;
        kthread_bind(k, cpu);
        KEXPECT_EQ(current->nvcsw, before, "bind of a new thread slept (CPU %u)", cpu);
        KEXPECT_EQ(kthread_stop(k), -EINTR);

        ls.result = 9;
        k = kthread_create_on_cpu(looper, &ls, cpu, "unparkme/%u");
        KASSERT(!IS_ERR(k));
        before = current->nvcsw;
        kthread_unpark(k);
        KEXPECT_EQ(current->nvcsw, before, "unpark after the creation slept (CPU %u)", cpu);
        wait_for_completion(&ls.started);
        KEXPECT_EQ(kthread_park(k), 0);
        before = current->nvcsw;
        kthread_unpark(k);
        KEXPECT_EQ(current->nvcsw, before, "unpark after a park slept (CPU %u)", cpu);
        KEXPECT_EQ(kthread_stop(k), 9);
    }
}

// A CPU that is online but not active: a start-up whose vCPU stopped between
// the two bits, or a refused down before it is marked active again. The
// unpark's wake-up must keep the thread on its CPU, not widen its mask.
KTEST(kthread, per_cpu_thread_unparked_while_its_cpu_is_not_active)
{
    if (num_online_cpus() < 2)
        return;
    struct cpumask saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    const unsigned int self = raw_smp_processor_id();
    // The test stays off the CPU it takes out of the active mask.
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(self)) == 0);
    const unsigned int cpu = cpumask_any_but(cpu_online_mask, self);
    struct loop_state ls = {};
    init_completion(&ls.started);
    ls.cpu = -1;
    struct task_struct *k = kthread_create_on_cpu(looper, &ls, cpu, "inactive/%u");
    KASSERT(!IS_ERR(k));

    set_cpu_active(cpu, false);
    kthread_unpark(k);
    wait_for_completion(&ls.started);
    set_cpu_active(cpu, true);

    KEXPECT_EQ(READ_ONCE(ls.cpu), (int)cpu);
    KEXPECT(cpumask_equal(&k->cpus_allowed, cpumask_of(cpu)), "allowed %u from %u",
            cpumask_weight(&k->cpus_allowed), cpumask_first(&k->cpus_allowed));
    kthread_stop(k);
    set_cpus_allowed_ptr(current, &saved);
}

namespace {

// Wakes the kthread whose data is `data` again and again, the way a stray
// wake-up (a stale lock hand-off, a waker holding an old pointer) would,
// until the test says stop.
struct stray_waker {
    void *data;
    bool stop;
    struct completion stopped;
};

int wake_strays(void *arg)
{
    auto *w = (struct stray_waker *)arg;
    struct task_struct *victim = nullptr;
    while (!READ_ONCE(w->stop)) {
        if (!victim) {
            struct task_struct *p;
            rcu_read_lock();
            for_each_process(p) {
                if ((p->flags & PF_KTHREAD) && probe_kthread_data(p) == w->data) {
                    get_task_struct(p);
                    victim = p;
                    break;
                }
            }
            rcu_read_unlock();
        } else {
            wake_up_process(victim);
        }
        cpu_relax();
    }
    if (victim)
        put_task_struct(victim);
    complete(&w->stopped);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Stray wake-ups from the thread's first instruction on, from another CPU:
// the function must not run before the unpark, and then only on its CPU.
KTEST(kthread, per_cpu_thread_ignores_stray_wake_ups_until_unparked)
{
    // The waker needs a CPU of its own.
    if (num_online_cpus() < 2)
        return;
    const int self = (int)raw_smp_processor_id();
    for (int round = 0; round < 40; round++) {
        unsigned int cpu = cpumask_first(cpu_online_mask);
        for (int i = round % (int)num_online_cpus(); i > 0; i--)
            cpu = cpumask_next((int)cpu, cpu_online_mask);
        unsigned int waker_cpu = cpumask_any_but(cpu_online_mask, self);
        struct loop_state ls = {};
        init_completion(&ls.started);
        ls.cpu = -1;
        struct stray_waker w;
        w.data = &ls;
        w.stop = false;
        init_completion(&w.stopped);
        struct task_struct *waker = kthread_create(wake_strays, &w, "stray-waker");
        KASSERT(!IS_ERR(waker));
        kthread_bind(waker, waker_cpu);
        wake_up_process(waker);

        struct task_struct *k = kthread_create_on_cpu(looper, &ls, cpu, "stray/%u");
        KASSERT(!IS_ERR(k));
        WRITE_ONCE(w.stop, true);
        wait_for_completion(&w.stopped);
        kthread_stop(waker);

        KEXPECT_EQ(k->state, TASK_PARKED, "round %d", round);
        KEXPECT(!completion_done(&ls.started), "round %d: ran on CPU %d before the unpark",
                round, READ_ONCE(ls.cpu));
        kthread_unpark(k);
        wait_for_completion(&ls.started);
        KEXPECT_EQ(READ_ONCE(ls.cpu), (int)cpu, "round %d", round);
        KEXPECT(cpumask_equal(&k->cpus_allowed, cpumask_of(cpu)), "round %d", round);
        // Parked and unparked again: back on its CPU for the next lap.
        KEXPECT_EQ(kthread_park(k), 0);
        int laps = READ_ONCE(ls.laps);
        reinit_completion(&ls.started);
        kthread_unpark(k);
        wait_for_completion(&ls.started);
        KEXPECT(READ_ONCE(ls.laps) > laps, "round %d", round);
        KEXPECT(cpumask_equal(&k->cpus_allowed, cpumask_of(cpu)), "round %d", round);
        KEXPECT_EQ(k->nr_cpus_allowed, 1, "round %d", round);
        kthread_stop(k);
    }
}

namespace {

struct work_item {
    struct kthread_work work;
    int *log;
    int *nlog;
    int id;
};

void log_work(struct kthread_work *work)
{
    auto *w = container_of(work, struct work_item, work);
    w->log[(*w->nlog)++] = w->id;
}

} // namespace

KTEST(kthread, worker_runs_queued_work_in_order)
{
    struct kthread_worker worker;
    init_kthread_worker(&worker);
    int log[8], nlog = 0;
    struct work_item items[3];
    for (int i = 0; i < 3; i++) {
        init_kthread_work(&items[i].work, log_work);
        items[i].log = log;
        items[i].nlog = &nlog;
        items[i].id = i;
    }
    // Never queued: nothing to wait for.
    flush_kthread_work(&items[0].work);

    // Queued before the worker's thread exists: it finds them at start.
    KEXPECT(queue_kthread_work(&worker, &items[0].work));
    KEXPECT(!queue_kthread_work(&worker, &items[0].work), "queued twice");
    struct task_struct *k = kthread_run(kthread_worker_fn, &worker, "worker");
    KASSERT(!IS_ERR(k));
    KEXPECT(queue_kthread_work(&worker, &items[1].work));
    KEXPECT(queue_kthread_work(&worker, &items[2].work));
    flush_kthread_work(&items[1].work);
    KEXPECT(nlog >= 2, "nlog=%d", nlog);
    flush_kthread_worker(&worker);
    KEXPECT_EQ(nlog, 3);
    for (int i = 0; i < nlog; i++)
        KEXPECT_EQ(log[i], i);
    KEXPECT_EQ(worker.task, k);
    KEXPECT_EQ(items[2].work.worker, &worker);

    // Requeued after it ran.
    KEXPECT(queue_kthread_work(&worker, &items[0].work));
    flush_kthread_work(&items[0].work);
    KEXPECT_EQ(nlog, 4);
    KEXPECT_EQ(log[3], 0);

    KEXPECT_EQ(kthread_stop(k), 0);
    KEXPECT(!worker.task);
}

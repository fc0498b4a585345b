// The scheduler while a CPU goes down and comes back: its tasks move on,
// bound ones with a widened affinity, its run queue leaves the root domain
// and rejoins it. The cases need four CPUs (--smp 4).
#include "sched.h"
#include "classes.h"
#include "sched_ktest.h"
#include <tovra/ktest_threads.h>
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>

namespace {

using locking_ktest::make_fifo;
using sched_ktest::wait_for;
using sched_ktest::spinner;
using sched_ktest::spin_fn;
using sched_ktest::recorder;
using sched_ktest::record_fn;

constexpr unsigned int VICTIM = 3;

bool four_cpus(void)
{
    if (num_online_cpus() >= 4)
        return true;
    printk(KERN_INFO "sched_hotplug: %u CPUs online, the case needs 4\n", num_online_cpus());
    return false;
}

struct task_struct *start(int (*fn)(void *), void *arg, const struct cpumask *mask, int prio,
                          const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return nullptr;
    get_task_struct(t);
    if (prio < MAX_RT_PRIO)
        make_fifo(t, prio);
    set_cpus_allowed_ptr(t, mask);
    wake_up_process(t);
    return t;
}

void finish(struct task_struct *t, volatile int *stop)
{
    if (!t)
        return;
    if (stop)
        *stop = 1;
    struct sched_param sp = {};
    sched_setscheduler_nocheck(t, SCHED_NORMAL, &sp);
    kthread_stop(t);
    put_task_struct(t);
}

// The run queue of cpu as the real-time and deadline classes see it.
bool rq_in_root_domain(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    raw_spin_guard_irqsave g(&rq->lock);
    return rq->online && cpumask_test_cpu(cpu, &rq->rd->online) &&
           rq->rd->cpupri.cpu_to_pri[cpu] != CPUPRI_INVALID;
}

} // namespace

KTEST(sched_hotplug, dying_cpu_hands_its_tasks_on)
{
    if (!four_cpus())
        return;
    static spinner loose, bound;
    static recorder sleeper;
    loose = {};
    bound = {};
    sleeper = {};
    atomic_set(&sleeper.wakes, 0);
    // A task that may run anywhere but runs on the victim, one bound to it,
    // and a real-time task asleep there, bound to it too.
    loose.task = start(spin_fn, &loose, cpumask_of(VICTIM), MAX_RT_PRIO, "hp_loose");
    bound.task = start(spin_fn, &bound, cpumask_of(VICTIM), MAX_RT_PRIO, "hp_bound");
    sleeper.task = start(record_fn, &sleeper, cpumask_of(VICTIM), 60, "hp_sleeper");
    KASSERT(loose.task && bound.task && sleeper.task);
    KASSERT(wait_for([] { return loose.cpu == (int)VICTIM && bound.cpu == (int)VICTIM &&
                                 atomic_read(&sleeper.wakes) == 1; }));
    locking_ktest::wait_until_asleep(sleeper.task);
    KEXPECT_EQ(set_cpus_allowed_ptr(loose.task, cpu_possible_mask), 0);

    KASSERT(cpu_down(VICTIM) == 0);
    KEXPECT(!rq_in_root_domain(VICTIM));
    KEXPECT_EQ(cpu_rq(VICTIM)->nr_running, 0u);
    KEXPECT_NE(task_cpu(loose.task), VICTIM);
    KEXPECT_NE(task_cpu(bound.task), VICTIM);
    KEXPECT(wait_for([] { return loose.cpu != (int)VICTIM && bound.cpu != (int)VICTIM; }),
            "loose on %d, bound on %d", loose.cpu, bound.cpu);
    // The bound task got the CPUs that are left.
    KEXPECT(cpumask_equal(&bound.task->cpus_allowed, cpu_active_mask));
    // The sleeper's CPU is gone: its wake-up finds another one.
    wake_up_process(sleeper.task);
    KEXPECT(wait_for([] { return atomic_read(&sleeper.wakes) == 2; }));
    KEXPECT_NE(sleeper.cpu, (int)VICTIM);
    // Nothing runs on an offline CPU.
    KEXPECT_EQ(set_cpus_allowed_ptr(loose.task, cpumask_of(VICTIM)), -EINVAL);

    KASSERT(cpu_up(VICTIM) == 0);
    KEXPECT(cpu_active(VICTIM));
    KEXPECT(rq_in_root_domain(VICTIM));
    // Usable again at once.
    KEXPECT_EQ(set_cpus_allowed_ptr(loose.task, cpumask_of(VICTIM)), 0);
    KEXPECT(wait_for([] { return loose.cpu == (int)VICTIM; }), "loose on %d", loose.cpu);

    finish(sleeper.task, nullptr);
    finish(bound.task, &bound.stop);
    finish(loose.task, &loose.stop);
}

// A push asked of a CPU whose stopper then parks is never run, so its mark
// stays set (here set as such a request leaves it): the CPU that comes back
// can be asked for pushes again.
KTEST(sched_hotplug, a_push_lost_with_the_cpu_does_not_outlive_it)
{
    if (!four_cpus())
        return;
    struct rq *rq = cpu_rq(VICTIM);
    {
        raw_spin_guard_irqsave g(&rq->lock);
        rq->active_balance = 1;
        rq->push_cpu = (int)raw_smp_processor_id();
    }
    KASSERT(cpu_down(VICTIM) == 0);
    KASSERT(cpu_up(VICTIM) == 0);
    KEXPECT_EQ(READ_ONCE(rq->active_balance), 0);
}

namespace {

atomic_t dl_thread_started;

int sleep_until_stopped(void *)
{
    atomic_set(&dl_thread_started, 1);
    return wait_for_stop();
}

} // namespace

// A deadline task admitted before its root domain was rebuilt (a CPU went
// down and up) ends afterwards: the new domain never counted its bandwidth,
// and taking it away must leave the total at 0, not wrapped to a total that
// refuses every later removal of a CPU.
KTEST(sched_hotplug, a_deadline_task_ending_after_a_rebuild_leaves_removal_possible)
{
    if (!four_cpus())
        return;
    struct task_struct *t = kthread_create(sleep_until_stopped, nullptr, "dl-rebuild");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    struct sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 1000000;
    attr.sched_deadline = attr.sched_period = 100000000;
    KASSERT(sched_setattr(t, &attr) == 0);
    atomic_set(&dl_thread_started, 0);
    wake_up_process(t);
    // Running before the rebuild: a thread stopped before its first run
    // gives -EINTR, and a loaded host may not have run it yet.
    KASSERT(sleep_until([] { return atomic_read(&dl_thread_started) != 0; }, 60));
    KASSERT(cpu_down(VICTIM) == 0);
    KASSERT(cpu_up(VICTIM) == 0);
    KEXPECT_EQ(kthread_stop(t), 0);
    // The bandwidth leaves at the dead task's last switch, before the
    // scheduler drops its reference.
    KEXPECT(sleep_until([&] { return atomic_read(&t->usage) == 1; }, 60));
    put_task_struct(t);
    KEXPECT(dl_bw_of(0)->total_bw < (1ULL << 40), "total %llu", dl_bw_of(0)->total_bw);
    KEXPECT_EQ(cpu_down(VICTIM), 0);
    KEXPECT_EQ(cpu_up(VICTIM), 0);
}

KTEST(sched_hotplug, repeated_cycles_keep_the_tasks_running)
{
    if (!four_cpus())
        return;
    // Spinners everywhere while the victim goes and comes back: each keeps
    // running and none is lost on the dead CPU.
    static spinner s[6];
    for (auto &x : s) {
        x = {};
        x.task = start(spin_fn, &x, cpu_possible_mask, MAX_RT_PRIO, "hp_cycle");
        KASSERT(x.task);
    }
    for (int round = 0; round < 10; round++) {
        KASSERT(cpu_down(VICTIM) == 0, "round %d", round);
        for (auto &x : s)
            KEXPECT_NE(task_cpu(x.task), VICTIM, "round %d", round);
        KASSERT(cpu_up(VICTIM) == 0, "round %d", round);
    }
    for (auto &x : s) {
        x.cpu = -1;
        KEXPECT(wait_for([&] { return x.cpu >= 0; }), "a spinner stopped running");
    }
    for (auto &x : s)
        finish(x.task, &x.stop);
}

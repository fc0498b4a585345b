// Stopper threads and stop-machine: a stop work runs on its CPU above
// everything else there; stop_machine holds every other CPU with
// interrupts off while the function runs on the CPUs asked; two-CPU stops
// hold the second CPU; multi-CPU stops exclude each other.
#include "cpu_ktest.h"
#include <tovra/stop_machine.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/string.h>

using namespace cpu_ktest;

namespace {

struct held_probe {
    spinners *spin;
    atomic_t ran[NR_CPUS];
    atomic_t irqs_on;               // fn found interrupts enabled
    atomic_t moved;                 // a held CPU's thread or tick advanced meanwhile
};

// Busy-waits long enough for a CPU that is not held to advance its spinner
// several times and to take timer interrupts, then checks that none did.
void check_held_cpus(held_probe *p)
{
    int self = smp_processor_id();
    int before[NR_CPUS];
    unsigned int ticks[NR_CPUS];
    int cpu;
    for_each_online_cpu(cpu) {
        before[cpu] = atomic_read(&p->spin->count[cpu]);
        ticks[cpu] = timer_irqs(cpu);
    }
    mdelay(30);
    for_each_online_cpu(cpu) {
        if (atomic_read(&p->spin->count[cpu]) != before[cpu])
            atomic_inc(&p->moved);
        if (cpu != self && timer_irqs(cpu) != ticks[cpu])
            atomic_inc(&p->moved);
    }
}

int held_fn(void *arg)
{
    auto *p = (held_probe *)arg;
    atomic_inc(&p->ran[smp_processor_id()]);
    if (!irqs_disabled())
        atomic_inc(&p->irqs_on);
    check_held_cpus(p);
    return 0;
}

} // namespace

KTEST(stop_machine, runs_fn_on_the_cpus_asked_with_every_other_cpu_held)
{
    static spinners spin;
    KASSERT(start_spinners(&spin, cpu_online_mask));
    int last = (int)cpumask_last(cpu_online_mask);
    struct cpumask only_last, all;
    cpumask_clear(&only_last);
    cpumask_set_cpu(last, &only_last);
    cpumask_copy(&all, cpu_online_mask);
    struct {
        const char *name;
        const struct cpumask *cpus;     // argument
        const struct cpumask *want;     // CPUs that run fn
    } cases[] = {
        { "null", nullptr, cpumask_of(cpumask_first(cpu_online_mask)) },
        { "last", &only_last, &only_last },
        { "all", &all, &all },
    };
    for (auto &c : cases) {
        static held_probe p;
        p = {};
        p.spin = &spin;
        KEXPECT_EQ(stop_machine(held_fn, &p, c.cpus), 0, "%s", c.name);
        int cpu;
        for_each_possible_cpu(cpu)
            KEXPECT_EQ(atomic_read(&p.ran[cpu]), cpumask_test_cpu(cpu, c.want) ? 1 : 0, "%s cpu=%d",
                       c.name, cpu);
        KEXPECT_EQ(atomic_read(&p.irqs_on), 0, "%s", c.name);
        KEXPECT_EQ(atomic_read(&p.moved), 0, "%s", c.name);
    }
    // The spinners run again afterwards.
    int cpu;
    for_each_online_cpu(cpu) {
        int v = atomic_read(&spin.count[cpu]);
        KEXPECT(wait_for([&] { return atomic_read(&spin.count[cpu]) != v; }), "cpu %d", cpu);
    }
    stop_spinners(&spin);
}

namespace {

struct on_cpu_probe {
    int cpu;
    bool is_stopper;
    bool preempt_off;
    int order[4];
    atomic_t n;
};

int where_am_i(void *arg)
{
    auto *p = (on_cpu_probe *)arg;
    p->cpu = smp_processor_id();
    p->is_stopper = current == per_cpu(cpu_stopper_task, p->cpu) && current->sched_class &&
                    !strncmp(current->comm, "migration/", 10);
    p->preempt_off = preempt_count() != 0;
    return 40 + p->cpu;
}

} // namespace

// stop_one_cpu runs fn in the target's stopper with preemption off and
// hands its result back; a CPU that is not online, or no CPU at all, gets
// -ENOENT and nothing runs.
KTEST(stop_machine, stop_one_cpu_runs_in_that_cpus_stopper)
{
    int cpu;
    for_each_online_cpu(cpu) {
        on_cpu_probe p = {};
        p.cpu = -1;
        KEXPECT_EQ(stop_one_cpu(cpu, where_am_i, &p), 40 + cpu, "cpu %d", cpu);
        KEXPECT_EQ(p.cpu, cpu);
        KEXPECT(p.is_stopper, "cpu %d", cpu);
        KEXPECT(p.preempt_off, "cpu %d", cpu);
    }
    const int refused[] = { offline_possible_cpu(), nr_cpu_ids, NR_CPUS + 3 };
    for (int c : refused) {
        if (c < 0)
            continue;
        on_cpu_probe p = {};
        p.cpu = -1;
        KEXPECT_EQ(stop_one_cpu((unsigned int)c, where_am_i, &p), -ENOENT, "cpu %d", c);
        KEXPECT_EQ(p.cpu, -1, "cpu %d", c);
    }
}

namespace {

struct seq_arg {
    on_cpu_probe *p;
    int id;
};

int note_seq(void *arg)
{
    auto *a = (seq_arg *)arg;
    a->p->order[atomic_inc_return(&a->p->n) - 1] = a->id;
    return 0;
}

} // namespace

// Works queued without waiting run one after another in queueing order.
KTEST(stop_machine, nowait_works_run_in_queueing_order)
{
    int target = (int)cpumask_last(cpu_online_mask);
    static on_cpu_probe p;
    p = {};
    static struct cpu_stop_work works[4];
    static seq_arg args[4];
    preempt_disable();
    for (int i = 0; i < 4; i++) {
        args[i] = { &p, i };
        stop_one_cpu_nowait((unsigned int)target, note_seq, &args[i], &works[i]);
    }
    preempt_enable();
    KASSERT(wait_for([&] { return atomic_read(&p.n) == 4; }));
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(p.order[i], i, "position %d", i);
}

namespace {

struct two_probe {
    spinners *spin;
    int ran_on;
    atomic_t runs;
    int cpu2;
    bool irqs_off;
    bool cpu2_held;
};

int two_fn(void *arg)
{
    auto *p = (two_probe *)arg;
    p->ran_on = smp_processor_id();
    atomic_inc(&p->runs);
    p->irqs_off = irqs_disabled();
    int before = atomic_read(&p->spin->count[p->cpu2]);
    unsigned int ticks = timer_irqs(p->cpu2);
    mdelay(30);
    p->cpu2_held = atomic_read(&p->spin->count[p->cpu2]) == before && timer_irqs(p->cpu2) == ticks;
    return 7;
}

} // namespace

KTEST(stop_machine, stop_two_cpus_runs_on_the_first_and_holds_the_second)
{
    if (!cpus_online(3, "stop_machine"))
        return;
    static spinners spin;
    KASSERT(start_spinners(&spin, cpu_online_mask));
    // Both orders: the queueing CPU is always the lower one.
    const unsigned int pairs[][2] = { { 1, 2 }, { 2, 1 } };
    for (auto &pr : pairs) {
        static two_probe p;
        p = {};
        p.spin = &spin;
        p.cpu2 = (int)pr[1];
        p.ran_on = -1;
        KEXPECT_EQ(stop_two_cpus(pr[0], pr[1], two_fn, &p), 7, "%u,%u", pr[0], pr[1]);
        KEXPECT_EQ(p.ran_on, (int)pr[0]);
        KEXPECT_EQ(atomic_read(&p.runs), 1);
        KEXPECT(p.irqs_off, "%u,%u", pr[0], pr[1]);
        KEXPECT(p.cpu2_held, "%u,%u", pr[0], pr[1]);
    }
    stop_spinners(&spin);

    // A CPU that is not active refuses.
    static two_probe p;
    p = {};
    const unsigned int bad[] = { (unsigned int)nr_cpu_ids, NR_CPUS + 1 };
    for (unsigned int b : bad)
        KEXPECT_EQ(stop_two_cpus(0, b, two_fn, &p), -ENOENT, "cpu %u", b);
    KEXPECT_EQ(atomic_read(&p.runs), 0);
}

namespace {

struct gate {
    volatile bool entered;
    volatile bool release;
};

int wait_at_gate(void *arg)
{
    auto *g = (gate *)arg;
    g->entered = true;
    while (!g->release)
        cpu_relax();
    return 0;
}

struct stop_cpus_call {
    gate *g;
    struct cpumask mask;
    int ret;
    atomic_t done;
};

int call_stop_cpus(void *arg)
{
    auto *c = (stop_cpus_call *)arg;
    c->ret = stop_cpus(&c->mask, wait_at_gate, c->g);
    atomic_inc(&c->done);
    return wait_for_stop();
}

int nothing(void *arg)
{
    return 0;
}

} // namespace

// One multi-CPU stop at a time: try_stop_cpus refuses while another runs,
// and succeeds once it is over.
KTEST(stop_machine, try_stop_cpus_refuses_while_another_stop_runs)
{
    if (!cpus_online(2, "stop_machine"))
        return;
    pinned_here here(0);
    static gate g;
    g = {};
    static stop_cpus_call c;
    c = {};
    c.g = &g;
    int last = (int)cpumask_last(cpu_online_mask);
    cpumask_clear(&c.mask);
    cpumask_set_cpu(last, &c.mask);
    struct task_struct *t = kthread_create(call_stop_cpus, &c, "stopcpus");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, 0);
    get_task_struct(t);
    wake_up_process(t);
    KASSERT(wait_for([&] { return g.entered; }));
    KEXPECT_EQ(try_stop_cpus(cpumask_of(0), nothing, nullptr), -EAGAIN);
    g.release = true;
    KEXPECT(wait_for([&] { return atomic_read(&c.done) == 1; }));
    KEXPECT_EQ(c.ret, 0);
    KEXPECT_EQ(try_stop_cpus(cpumask_of(0), nothing, nullptr), 0);
    kthread_stop(t);
    put_task_struct(t);
}

namespace {

volatile int mend_queued;

// Waits until the mending work is queued behind it: a stopper that found
// its list empty here would sleep with the count leaked.
int leak_preempt_count(void *arg)
{
    preempt_disable();
    for (int i = 0; i < 100000000 && !mend_queued; i++)
        cpu_relax();
    return 0;
}

int mend_preempt_count(void *arg)
{
    preempt_enable_no_resched();
    return 0;
}

} // namespace

// A stop function that leaves preemption disabled is reported once; the
// stopper goes on with the next work.
KTEST(stop_machine, leaked_preempt_count_is_reported)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    int cpu = (int)cpumask_last(cpu_online_mask);
    static struct cpu_stop_work leak, mend;
    mend_queued = 0;
    preempt_disable();
    stop_one_cpu_nowait(cpu, leak_preempt_count, nullptr, &leak);
    stop_one_cpu_nowait(cpu, mend_preempt_count, nullptr, &mend);
    mend_queued = 1;
    preempt_enable();
    on_cpu_probe p = {};
    KEXPECT_EQ(stop_one_cpu(cpu, where_am_i, &p), 40 + cpu);
}

namespace {

struct stopping_loop {
    int rounds;
    atomic_t stops;
    atomic_t done;
};

int stop_machine_over_and_over(void *arg)
{
    auto *s = (stopping_loop *)arg;
    for (int i = 0; i < s->rounds; i++) {
        (void)stop_machine(nothing, nullptr, nullptr);
        atomic_inc(&s->stops);
    }
    atomic_set(&s->done, 1);
    return 0;
}

} // namespace

// A case that parks the other CPUs while another CPU keeps starting stop
// machines: a stop begun while the parking runs would wait for ever for
// the stoppers of CPUs already parked, and its stopper on the parking CPU
// preempts the parking, so both would hang. Each waits for the other.
KTEST(stop_machine, parking_the_other_cpus_and_a_stop_machine_exclude_each_other)
{
    if (!cpus_online(2, "stop_machine"))
        return;
    pinned_here here(0);
    static stopping_loop s;
    s.rounds = 300;
    atomic_set(&s.stops, 0);
    atomic_set(&s.done, 0);
    struct task_struct *t = kthread_create(stop_machine_over_and_over, &s, "stopper_loop");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpumask_last(cpu_online_mask));
    get_task_struct(t);
    wake_up_process(t);
    // Each parking starts as the next stop does.
    int parks = 0;
    while (!atomic_read(&s.done)) {
        int seen = atomic_read(&s.stops);
        {
            ktest_other_cpus_parked park;
            parks++;
        }
        while (atomic_read(&s.stops) == seen && !atomic_read(&s.done))
            cpu_relax();
    }
    KEXPECT_EQ(atomic_read(&s.stops), s.rounds);
    KEXPECT(parks > 0);
    kthread_stop(t);
    put_task_struct(t);
}

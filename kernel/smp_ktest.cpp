// Cross-CPU function calls: every form reaches exactly the CPUs it was
// asked for, with interrupts off, queued calls run in queueing order, and
// many calls in flight from every CPU at once all arrive. Cases that need
// other CPUs check what one CPU can show and say so.
#include "cpu_ktest.h"
#include <tovra/cpu.h>
#include <tovra/errno.h>

using namespace cpu_ktest;

namespace {

struct hits {
    atomic_t count[NR_CPUS];
    atomic_t irqs_on;               // calls that found interrupts enabled
};

void record(void *info)
{
    auto *h = (hits *)info;
    atomic_inc(&h->count[smp_processor_id()]);
    if (!irqs_disabled())
        atomic_inc(&h->irqs_on);
}

// The condition sees the call's argument; the mask it tests is here.
const struct cpumask *cond_mask;

bool in_mask(int cpu, void *info)
{
    return cpumask_test_cpu(cpu, cond_mask);
}

enum class call_kind : u8 { single, any, many, each_mask, each_cond, each, all_others };
const char *const kind_names[] = { "single", "any", "many", "each_mask", "each_cond", "each",
                                   "all_others" };

// Calls through `kind` with mask (single: its first CPU) and fills `want`
// with the CPUs that should have run the function. Returns the call's result.
int call_and_expect(call_kind kind, const struct cpumask *mask, hits *h, struct cpumask *want)
{
    int self = smp_processor_id();
    struct cpumask online;
    cpumask_and(&online, mask, cpu_online_mask);
    cpumask_clear(want);
    int ret = 0;
    switch (kind) {
    case call_kind::single: {
        int cpu = (int)cpumask_first(mask);
        ret = smp_call_function_single(cpu, record, h, 1);
        if (cpu < nr_cpu_ids && cpu_online(cpu))
            cpumask_set_cpu(cpu, want);
        break;
    }
    case call_kind::any:
        ret = smp_call_function_any(mask, record, h, 1);
        if (cpumask_test_cpu(self, mask))
            cpumask_set_cpu(self, want);
        else if (!cpumask_empty(&online))
            cpumask_set_cpu(cpumask_first(&online), want);
        break;
    case call_kind::many:
        preempt_disable();
        smp_call_function_many(mask, record, h, true);
        preempt_enable();
        cpumask_copy(want, &online);
        cpumask_clear_cpu(self, want);
        break;
    case call_kind::each_mask:
        on_each_cpu_mask(mask, record, h, true);
        cpumask_copy(want, &online);
        break;
    case call_kind::each_cond:
        cond_mask = mask;
        on_each_cpu_cond(in_mask, record, h, true, GFP_KERNEL);
        cpumask_copy(want, &online);
        break;
    case call_kind::each:
        ret = on_each_cpu(record, h, 1);
        cpumask_copy(want, cpu_online_mask);
        break;
    case call_kind::all_others:
        ret = smp_call_function(record, h, 1);
        cpumask_copy(want, cpu_online_mask);
        cpumask_clear_cpu(self, want);
        break;
    }
    return ret;
}

} // namespace

// Every form against a set of target masks, from CPU 0: itself, one other
// CPU, two others, all, an offline CPU (CPU 3 taken down when four run), a
// CPU number beyond the possible ones, and nothing.
KTEST(smp_call, each_form_reaches_exactly_the_cpus_asked)
{
    pinned_here here(0);
    bool took_down = false;
    if (num_online_cpus() >= 4) {
        KASSERT(cpu_down(3) == 0);
        took_down = true;
    }
    int offline = offline_possible_cpu();

    struct cpumask masks[8];
    const char *mask_names[8];
    int n = 0;
    auto add = [&](const char *name, int a, int b) {
        cpumask_clear(&masks[n]);
        if (a >= 0)
            cpumask_set_cpu(a, &masks[n]);
        if (b >= 0)
            cpumask_set_cpu(b, &masks[n]);
        mask_names[n++] = name;
    };
    add("self", 0, -1);
    add("self+1", 0, 1);
    add("1+2", 1, 2);
    add("offline", offline, -1);
    add("offline+self", offline, 0);
    add("none", -1, -1);
    cpumask_copy(&masks[n], cpu_online_mask);
    mask_names[n++] = "online";

    for (int k = 0; k <= (int)call_kind::all_others; k++) {
        for (int m = 0; m < n; m++) {
            // One-CPU forms need a CPU in the mask.
            if ((call_kind)k == call_kind::single && cpumask_empty(&masks[m]))
                continue;
            static hits h;
            h = {};
            struct cpumask want;
            int ret = call_and_expect((call_kind)k, &masks[m], &h, &want);
            bool none_online = !cpumask_intersects(&masks[m], cpu_online_mask);
            int want_ret = ((call_kind)k == call_kind::single || (call_kind)k == call_kind::any) &&
                                   none_online
                               ? -ENXIO
                               : 0;
            KEXPECT_EQ(ret, want_ret, "%s mask=%s", kind_names[k], mask_names[m]);
            for (int cpu = 0; cpu < NR_CPUS; cpu++)
                KEXPECT_EQ(atomic_read(&h.count[cpu]), cpumask_test_cpu(cpu, &want) ? 1 : 0,
                           "%s mask=%s cpu=%d", kind_names[k], mask_names[m], cpu);
            KEXPECT_EQ(atomic_read(&h.irqs_on), 0, "%s mask=%s", kind_names[k], mask_names[m]);
        }
    }

    // A CPU number past every possible one is refused, not followed.
    static hits h;
    h = {};
    KEXPECT_EQ(smp_call_function_single(nr_cpu_ids, record, &h, 1), -ENXIO);
    KEXPECT_EQ(smp_call_function_single(NR_CPUS + 5, record, &h, 1), -ENXIO);

    if (took_down)
        KEXPECT_EQ(cpu_up(3), 0);
}

namespace {

struct order_probe {
    volatile bool release;
    volatile bool holding;
    int seen[4];
    atomic_t next;
};

// Holds the target in its call interrupt until released, so that later
// calls pile up in its queue.
void hold_target(void *info)
{
    auto *p = (order_probe *)info;
    p->holding = true;
    while (!p->release)
        cpu_relax();
}

struct order_call {
    order_probe *probe;
    int id;
};

void note_order(void *info)
{
    auto *c = (order_call *)info;
    c->probe->seen[atomic_inc_return(&c->probe->next) - 1] = c->id;
}

} // namespace

KTEST(smp_call, queued_calls_run_in_queueing_order)
{
    if (!cpus_online(2, "smp_call"))
        return;
    pinned_here here(0);
    static order_probe p;
    p = {};
    static struct call_single_data hold = {}, calls[3] = {};
    static order_call args[3];
    hold.func = hold_target;
    hold.info = &p;
    __smp_call_function_single(1, &hold, 0);
    // Spin: CPU 1 may be the one that advances jiffies, and it stays in
    // its interrupt until released.
    KASSERT(spin_until([&] { return p.holding; }, 10));
    // All three wait in CPU 1's queue and are taken in one go.
    for (int i = 0; i < 3; i++) {
        args[i] = { &p, i };
        calls[i].func = note_order;
        calls[i].info = &args[i];
        __smp_call_function_single(1, &calls[i], 0);
    }
    p.release = true;
    KASSERT(wait_for([&] { return atomic_read(&p.next) == 3; }));
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(p.seen[i], i, "position %d", i);
    // The records are free again once run.
    for (int i = 0; i < 3; i++)
        KEXPECT(wait_for([&] { return !(READ_ONCE(calls[i].flags) & CSD_FLAG_LOCK); }), "%d", i);
}

namespace {

struct storm {
    hits h;
    atomic_t done;
    int rounds;
};

int storm_thread(void *arg)
{
    auto *s = (storm *)arg;
    for (int i = 0; i < s->rounds; i++) {
        // Without waiting: the records are reused at once and must not be
        // overwritten before their call ran.
        if (i & 1) {
            preempt_disable();
            smp_call_function_many(cpu_online_mask, record, &s->h, false);
            preempt_enable();
        } else {
            on_each_cpu(record, &s->h, 1);
        }
    }
    atomic_inc(&s->done);
    return wait_for_stop();
}

} // namespace

// Every CPU calls every other CPU at once, waiting and not waiting: no call
// is lost or run twice, and no CPU deadlocks waiting for another.
KTEST(smp_call, calls_from_every_cpu_at_once_all_arrive)
{
    static storm s;
    s = {};
    s.rounds = 400;
    struct task_struct *t[NR_CPUS] = {};
    int cpu, n = 0;
    for_each_online_cpu(cpu) {
        t[cpu] = kthread_create(storm_thread, &s, "storm%d", cpu);
        KASSERT(!IS_ERR(t[cpu]));
        kthread_bind(t[cpu], cpu);
        get_task_struct(t[cpu]);
        wake_up_process(t[cpu]);
        n++;
    }
    // Slow where the host gives the CPUs fewer threads than there are
    // CPUs: allow a minute before calling it a deadlock.
    bool all_done = false;
    for (int i = 0; i < 6 && !all_done; i++)
        all_done = wait_for([&] { return atomic_read(&s.done) == n; });
    KEXPECT(all_done, "%d of %d callers finished", atomic_read(&s.done), n);
    // Non-waiting calls still in flight finish shortly.
    int waited = s.rounds / 2, nowait = s.rounds / 2;
    int want_each = n * waited + (n - 1) * nowait;
    for_each_online_cpu(cpu)
        KEXPECT(wait_for([&] { return atomic_read(&s.h.count[cpu]) == want_each; }),
                "cpu %d ran %d of %d", cpu, atomic_read(&s.h.count[cpu]), want_each);
    KEXPECT_EQ(atomic_read(&s.h.irqs_on), 0);
    for_each_online_cpu(cpu) {
        kthread_stop(t[cpu]);
        put_task_struct(t[cpu]);
    }
}

// A non-waiting single call uses one record per sending CPU: back-to-back
// calls wait for the record, and each of them runs once.
KTEST(smp_call, back_to_back_calls_without_waiting_all_run)
{
    if (!cpus_online(2, "smp_call"))
        return;
    pinned_here here(0);
    static hits h;
    h = {};
    for (int i = 0; i < 2000; i++)
        KASSERT(smp_call_function_single(1, record, &h, 0) == 0);
    KEXPECT(wait_for([&] { return atomic_read(&h.count[1]) == 2000; }), "ran %d",
            atomic_read(&h.count[1]));
    KEXPECT_EQ(atomic_read(&h.count[0]), 0);
}

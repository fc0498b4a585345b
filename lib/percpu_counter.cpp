// Per-CPU counters. A CPU changes only its own delta, with preemption off;
// folds from other paths (sum, set, hot-unplug) take the counter's raw lock
// with interrupts off, and the local fold takes it too, so that the total and
// the deltas always add up to the true value under the lock.
#include <tovra/percpu_counter.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>

extern "C" {
int percpu_counter_batch __read_mostly = 32;
EXPORT_SYMBOL(percpu_counter_batch);

// Every initialised counter, for folding the deltas of a CPU that went away.
LIST_HEAD(percpu_counters);
DEFINE_SPINLOCK(percpu_counters_lock);    // guards percpu_counters
}

extern "C" int __percpu_counter_init(struct percpu_counter *fbc, s64 amount,
                                     struct lock_class_key *key)
{
    (void)key;
    raw_spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = alloc_percpu(s32);
    if (!fbc->counters)
        return -ENOMEM;

    spin_guard g(&percpu_counters_lock);
    list_add(&fbc->list, &percpu_counters);
    return 0;
}
EXPORT_SYMBOL(__percpu_counter_init);

extern "C" void percpu_counter_destroy(struct percpu_counter *fbc)
{
    if (!fbc->counters)
        return;
    {
        spin_guard g(&percpu_counters_lock);
        list_del(&fbc->list);
    }
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}
EXPORT_SYMBOL(percpu_counter_destroy);

extern "C" void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
    raw_spin_guard_irqsave g(&fbc->lock);
    int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
}
EXPORT_SYMBOL(percpu_counter_set);

extern "C" void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
    preempt_disable();
    s32 delta = __this_cpu_read(*fbc->counters);
    // The common case in 32 bits: an amount of one word whose sum with the
    // delta stays inside the batch.
    s32 small;
    if (likely((s32)amount == amount) && likely(!__builtin_add_overflow(delta, (s32)amount, &small)) &&
        likely(small < batch && small > -batch)) {
        this_cpu_add(*fbc->counters, (s32)amount);
        preempt_enable();
        return;
    }
    s64 count = delta + amount;
    if (count >= batch || count <= -batch) {
        raw_spin_guard_irqsave g(&fbc->lock);
        fbc->count += count;
        // Take off only what was folded: an interrupt on this CPU may have
        // added to the delta since it was read.
        __this_cpu_sub(*fbc->counters, (s32)(count - amount));
    } else {
        this_cpu_add(*fbc->counters, (s32)amount);
    }
    preempt_enable();
}
EXPORT_SYMBOL(__percpu_counter_add);

extern "C" s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
    raw_spin_guard_irqsave g(&fbc->lock);
    s64 ret = fbc->count;
    int cpu;
    for_each_online_cpu(cpu)
        ret += *per_cpu_ptr(fbc->counters, cpu);
    return ret;
}
EXPORT_SYMBOL(__percpu_counter_sum);

extern "C" int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
    s64 count = percpu_counter_read(fbc);
    // Each online CPU may hold up to a batch that the total does not show.
    s64 slack = (s64)percpu_counter_batch * num_online_cpus();

    if (count - rhs > slack)
        return 1;
    if (rhs - count > slack)
        return -1;
    count = percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}
EXPORT_SYMBOL(percpu_counter_compare);

static void compute_batch_size(void)
{
    int nr = num_online_cpus();
    percpu_counter_batch = max(32, nr * 2);
}

extern "C" int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action,
                                              void *hcpu)
{
    (void)nb;
    compute_batch_size();
    if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
        return NOTIFY_OK;

    unsigned int cpu = (unsigned long)hcpu;
    spin_guard g(&percpu_counters_lock);
    struct list_head *pos;
    list_for_each(pos, &percpu_counters) {
        auto *fbc = container_of(pos, struct percpu_counter, list);
        raw_spin_guard_irqsave lg(&fbc->lock);
        s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
        fbc->count += *pcount;
        *pcount = 0;
    }
    return NOTIFY_OK;
}

static struct notifier_block percpu_counter_nb = {
    .notifier_call = percpu_counter_hotcpu_callback,
    .next = nullptr,
    .priority = 0,
};

static int __init percpu_counter_startup(void)
{
    compute_batch_size();
    return register_cpu_notifier(&percpu_counter_nb);
}
module_init(percpu_counter_startup);

// Per-CPU counters with several possible CPUs (the test image marks them
// possible; only the boot CPU runs): each CPU's delta lives in its own unit
// and every path that folds deltas sees the right ones.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/percpu_counter.h>

// Marks a CPU online for the length of a check, as if it had started.
class online_for_test {
public:
    explicit online_for_test(unsigned int cpu) : cpu_(cpu) { set_cpu_online(cpu_, true); }
    ~online_for_test()
    {
        set_cpu_online(cpu_, false);
        set_cpu_active(cpu_, false);
    }
    online_for_test(const online_for_test &) = delete;
    online_for_test &operator=(const online_for_test &) = delete;
private:
    unsigned int cpu_;
};

KTEST(percpu_counter, folds_see_each_cpus_own_delta)
{
    KASSERT(num_possible_cpus() >= 3, "needs 3 possible CPUs (possible_cpus=), has %u",
            num_possible_cpus());
    // The case marks offline CPUs online by hand; with other CPUs running it
    // would fake CPUs that exist (the hotplug suite covers real ones).
    if (num_online_cpus() > 1) {
        printk(KERN_INFO "percpu_counter: %u CPUs online, the case needs 1\n", num_online_cpus());
        return;
    }
    struct percpu_counter c;
    KASSERT(percpu_counter_init(&c, 100) == 0);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        KEXPECT_EQ(*per_cpu_ptr(c.counters, cpu), 0, "fresh delta of cpu %u", cpu);

    // Deltas of CPUs 1 and 2 as they would leave them; CPU 0 adds below the
    // batch, so its delta stays local.
    *per_cpu_ptr(c.counters, 1) = 5;
    *per_cpu_ptr(c.counters, 2) = 7;
    percpu_counter_add(&c, 3);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 0), 3);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 1), 5, "cpu 0's add reached cpu 1");
    KEXPECT_EQ(c.count, 100);

    // The exact sum adds the deltas of the online CPUs; an offline CPU's
    // delta is folded into the count when it dies.
    KEXPECT_EQ(percpu_counter_sum(&c), 103);
    {
        online_for_test on(1);
        KEXPECT_EQ(percpu_counter_sum(&c), 108);
    }
    percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, (void *)2ul);
    KEXPECT_EQ(c.count, 107);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 2), 0);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 1), 5, "only the dead CPU's delta folds");
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 0), 3);

    // A fold on CPU 0 takes only CPU 0's delta.
    percpu_counter_add(&c, percpu_counter_batch);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 0), 0);
    KEXPECT_EQ(c.count, 110 + percpu_counter_batch);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, 1), 5);

    // Setting clears every possible CPU's delta, online or not.
    percpu_counter_set(&c, 42);
    for_each_possible_cpu(cpu)
        KEXPECT_EQ(*per_cpu_ptr(c.counters, cpu), 0, "cpu %u after set", cpu);
    {
        online_for_test on(1);
        KEXPECT_EQ(percpu_counter_sum(&c), 42);
    }
    percpu_counter_destroy(&c);
}

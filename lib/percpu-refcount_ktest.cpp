// Per-CPU references through the per-CPU segment: counting on this CPU
// while live, the fold at kill across every possible CPU's counter,
// release exactly once at the last put.
#include <tovra/ktest.h>
#include <tovra/percpu-refcount.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/rcupdate.h>

namespace {

int released;
int confirmed;
int count_at_confirm;

bool release_preemptible;

void ref_release(struct percpu_ref *ref)
{
    released++;
    release_preemptible = preemptible();
}

void ref_confirm(struct percpu_ref *ref)
{
    confirmed++;
    count_at_confirm = atomic_read(&ref->count);
}

} // namespace

KTEST(percpu_ref, kill_folds_every_cpus_count_and_last_put_releases)
{
    struct percpu_ref ref;
    released = confirmed = 0;
    KASSERT(percpu_ref_init(&ref, ref_release) == 0);

    for (int i = 0; i < 5; i++)
        percpu_ref_get(&ref);
    percpu_ref_put(&ref);
    // Gets and puts that other CPUs made: 3 gets each, and on the first of
    // them also 5 puts of gets made elsewhere, which leaves its counter
    // below zero for the sum to absorb.
    unsigned int cpu;
    int others = 0;
    bool first = true;
    for_each_possible_cpu(cpu) {
        if (cpu == (unsigned)smp_processor_id())
            continue;
        int n = first ? 3 - 5 : 3;
        *per_cpu_ptr(ref.pcpu_count, cpu) += n;
        others += n;
        first = false;
    }
    KEXPECT_EQ(atomic_read(&ref.count), (int)(1 + PCPU_COUNT_BIAS));

    percpu_ref_kill_and_confirm(&ref, ref_confirm);
    // The fold runs once a grace period has passed.
    rcu_barrier_sched();
    KEXPECT_EQ(confirmed, 1);
    // The initial reference plus every outstanding get, before the initial
    // one is dropped.
    KEXPECT_EQ(count_at_confirm, 1 + 4 + others);
    KEXPECT_EQ(atomic_read(&ref.count), 4 + others);

    // Dead: counting on the atomic count.
    percpu_ref_get(&ref);
    KEXPECT_EQ(atomic_read(&ref.count), 5 + others);
    for (int i = 0; i < 5 + others; i++) {
        KEXPECT_EQ(released, 0, "put %d", i);
        percpu_ref_put(&ref);
    }
    KEXPECT_EQ(released, 1);
    KEXPECT_EQ(atomic_read(&ref.count), 0);
}

// Release functions queue work and take sleeping locks: the last put runs
// them preemptible when its caller is, whether that put is a task's or the
// fold's drop of the initial reference in the callback thread.
KTEST(percpu_ref, release_runs_preemptible)
{
    struct percpu_ref ref;
    released = 0;
    release_preemptible = false;
    KASSERT(percpu_ref_init(&ref, ref_release) == 0);
    percpu_ref_get(&ref);
    percpu_ref_kill(&ref);
    rcu_barrier_sched();
    KEXPECT_EQ(released, 0);
    KASSERT(preemptible());
    percpu_ref_put(&ref);
    KEXPECT_EQ(released, 1);
    KEXPECT(release_preemptible, "a task's last put");

    released = 0;
    release_preemptible = false;
    KASSERT(percpu_ref_init(&ref, ref_release) == 0);
    percpu_ref_kill(&ref);
    rcu_barrier_sched();
    KEXPECT_EQ(released, 1);
    KEXPECT(release_preemptible, "the fold's drop of the initial reference");
}

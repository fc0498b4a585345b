// Per-CPU rw-semaphores.
#include <tovra/kernel.h>
#include <tovra/percpu-rwsem.h>
#include <tovra/percpu.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/errno.h>

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *brw, const char *name, void *key)
{
    brw->fast_read_ctr = alloc_percpu(unsigned int);
    if (unlikely(!brw->fast_read_ctr))
        return -ENOMEM;
    init_rwsem(&brw->rw_sem);
    atomic_set(&brw->write_ctr, 0);
    atomic_set(&brw->slow_read_ctr, 0);
    init_waitqueue_head(&brw->write_waitq);
    return 0;
}
EXPORT_SYMBOL(__percpu_init_rwsem);

void percpu_free_rwsem(struct percpu_rw_semaphore *brw)
{
    free_percpu(brw->fast_read_ctr);
    brw->fast_read_ctr = nullptr;
}
EXPORT_SYMBOL(percpu_free_rwsem);

// Counts on this CPU unless a writer is around. With preemption disabled, a
// writer's grace period waits for this section to end.
static bool update_fast_ctr(struct percpu_rw_semaphore *brw, unsigned int val)
{
    bool success = false;
    preempt_disable();
    if (likely(!atomic_read(&brw->write_ctr))) {
        *this_cpu_ptr(brw->fast_read_ctr) += val;
        success = true;
    }
    preempt_enable();
    return success;
}

void percpu_down_read(struct percpu_rw_semaphore *brw)
{
    if (likely(update_fast_ctr(brw, +1)))
        return;
    down_read(&brw->rw_sem);
    atomic_inc(&brw->slow_read_ctr);
    up_read(&brw->rw_sem);
}
EXPORT_SYMBOL(percpu_down_read);

void percpu_up_read(struct percpu_rw_semaphore *brw)
{
    if (likely(update_fast_ctr(brw, (unsigned int)-1)))
        return;
    // A spurious wake-up of the writer is harmless.
    if (atomic_dec_and_test(&brw->slow_read_ctr))
        wake_up_all(&brw->write_waitq);
}
EXPORT_SYMBOL(percpu_up_read);

// Sums and clears the per-CPU counts (each may be negative on its own).
static int clear_fast_ctr(struct percpu_rw_semaphore *brw)
{
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        sum += *per_cpu_ptr(brw->fast_read_ctr, cpu);
        *per_cpu_ptr(brw->fast_read_ctr, cpu) = 0;
    }
    return (int)sum;
}

void percpu_down_write(struct percpu_rw_semaphore *brw)
{
    atomic_inc(&brw->write_ctr);
    // After this no reader can still be inside update_fast_ctr having seen
    // write_ctr 0, and every fast-path change is visible.
    synchronize_sched_expedited();
    down_write(&brw->rw_sem);
    atomic_add(clear_fast_ctr(brw), &brw->slow_read_ctr);
    wait_event(brw->write_waitq, !atomic_read(&brw->slow_read_ctr));
}
EXPORT_SYMBOL(percpu_down_write);

void percpu_up_write(struct percpu_rw_semaphore *brw)
{
    up_write(&brw->rw_sem);
    // Readers that see write_ctr fall to 0 also see what the writer did.
    synchronize_sched_expedited();
    atomic_dec(&brw->write_ctr);
}
EXPORT_SYMBOL(percpu_up_write);
}

// Local/global locks on per-CPU sleeping locks.
#include <tovra/lglock.h>
#include <tovra/cpumask.h>
#include <tovra/export.h>

extern "C" {

// A local section takes one CPU's lock, so sections on different CPUs do not contend. A global
// section takes the lock of every possible CPU and so shuts out all local ones. lg_lock_init must
// run before either.
void lg_lock_init(struct lglock *lg, const char *name)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rt_mutex *lock = per_cpu_ptr(lg->lock, cpu);
        rt_mutex_init(lock);
        lock->save_state = 1;
    }
}
EXPORT_SYMBOL(lg_lock_init);

void lg_local_lock(struct lglock *lg)
{
    // Comes before this_cpu_ptr: after a move to another CPU, lg_local_unlock would pick a
    // different lock.
    migrate_disable();
    __rt_spin_lock(this_cpu_ptr(lg->lock));
}
EXPORT_SYMBOL(lg_local_lock);

void lg_local_unlock(struct lglock *lg)
{
    __rt_spin_unlock(this_cpu_ptr(lg->lock));
    migrate_enable();
}
EXPORT_SYMBOL(lg_local_unlock);

void lg_local_lock_cpu(struct lglock *lg, int cpu)
{
    __rt_spin_lock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_local_lock_cpu);

void lg_local_unlock_cpu(struct lglock *lg, int cpu)
{
    __rt_spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_local_unlock_cpu);

void lg_global_lock(struct lglock *lg)
{
    int cpu;
    // The same order in each caller keeps two global lockers from deadlocking on each other.
    for_each_possible_cpu(cpu)
        __rt_spin_lock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_global_lock);

void lg_global_unlock(struct lglock *lg)
{
    int cpu;
    for_each_possible_cpu(cpu)
        __rt_spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_global_unlock);

void lg_global_trylock_relax(struct lglock *lg)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rt_mutex *lock = per_cpu_ptr(lg->lock, cpu);
        // Polls without queueing as a waiter, so the holder gets no priority boost; locks already
        // taken stay held.
        while (!__rt_spin_trylock(lock))
            cpu_relax();
    }
}
EXPORT_SYMBOL(lg_global_trylock_relax);
}

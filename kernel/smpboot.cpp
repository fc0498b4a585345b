// Per-CPU threads that follow their CPU through hotplug, and the idle
// tasks of the secondary CPUs.
#include <tovra/smpboot.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

// ---- Idle tasks ---------------------------------------------------------------------

// Each CPU's idle task; forked once at start-up and reused at every cpu_up.
DEFINE_PER_CPU(struct task_struct *, idle_threads);

// An empty slot comes back as ERR_PTR(-ENOMEM), so callers test with IS_ERR, not for null. A
// filled slot goes through init_idle on every call, because the same task serves again after its
// CPU has been down.
struct task_struct *idle_thread_get(unsigned int cpu)
{
    struct task_struct *tsk = per_cpu(idle_threads, cpu);
    if (!tsk)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    init_idle(tsk, (int)cpu);
    return tsk;
}

void __init idle_thread_set_boot_cpu(void)
{
    per_cpu(idle_threads, smp_processor_id()) = current;
}

// A filled slot is left alone. If the fork fails, the slot stays null and start-up goes on; the
// failure surfaces later, when idle_thread_get finds nothing for that CPU.
static inline void idle_init(unsigned int cpu)
{
    if (per_cpu(idle_threads, cpu))
        return;
    struct task_struct *tsk = fork_idle((int)cpu);
    if (IS_ERR(tsk))
        printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", cpu);
    else
        per_cpu(idle_threads, cpu) = tsk;
}

void __init idle_threads_init(void)
{
    unsigned int boot_cpu = (unsigned int)smp_processor_id();
    unsigned int cpu;
    // Walks possible rather than online CPUs, so that one brought up later already has its task.
    for_each_possible_cpu(cpu) {
        if (cpu != boot_cpu)
            idle_init(cpu);
    }
}

// ---- Per-CPU hotplug threads ----------------------------------------------------------

// Registered descriptors, newest first; changed and walked under
// smpboot_threads_lock.
LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

// The thread function of every registered per-CPU thread.
static int smpboot_thread_fn(void *data)
{
    auto *td = (struct smpboot_thread_data *)data;
    struct smp_hotplug_thread *ht = td->ht;

    for (;;) {
        // The state is set before the conditions are tested. A wake-up that arrives after a test
        // but before schedule() makes the task runnable again, so it is not slept through.
        set_current_state(TASK_INTERRUPTIBLE);
        preempt_disable();
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->cleanup)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            // The thread owns td once it has been created and frees it on its way out; the creator
            // frees it only when creation fails.
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            // Only an ACTIVE thread becomes PARKED. One parked before its first setup stays NONE
            // and still gets setup, not unpark, on its first real pass. Without a park hook the
            // status stays ACTIVE, and the unpark hook is not called on return either.
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != (unsigned int)smp_processor_id());
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            // Starts over after the park, so a stop request is seen before anything else runs.
            continue;
        }

        if (unlikely(td->cpu != (unsigned int)smp_processor_id())) {
            // Rare enough to be worth every detail before the stop.
            pr_emerg("smpboot: %s/%d of CPU %u runs on CPU %d (status %d, allowed %u from %u, "
                     "migrate_disable %#x, state %ld)\n",
                     current->comm, current->pid, td->cpu, smp_processor_id(), (int)td->status,
                     cpumask_weight(tsk_cpus_allowed(current)),
                     cpumask_first(&current->cpus_allowed), (unsigned)current->migrate_disable,
                     (long)current->state);
            BUG();
        }

        // Runs what is due once after a start or a park: NONE calls setup, PARKED calls unpark,
        // and both end ACTIVE. ACTIVE has no case and goes straight on to the work test.
        switch (td->status) {
        case HP_THREAD_NONE:
            preempt_enable();
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            preempt_disable();
            break;
        case HP_THREAD_PARKED:
            preempt_enable();
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            preempt_disable();
            break;
        }

        if (!ht->thread_should_run(td->cpu)) {
            preempt_enable();
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            // One call per pass, so stop and park requests are noticed between calls;
            // thread_should_run is asked again for whatever remains.
            ht->thread_fn(td->cpu);
        }
    }
}

// Does nothing for a CPU whose slot is filled, such as one returning with the parked thread it
// kept; the create hook is not called again then.
static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
    if (tsk)
        return 0;

    auto *td = (struct smpboot_thread_data *)kzalloc(sizeof(struct smpboot_thread_data), GFP_KERNEL);
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;

    tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return (int)PTR_ERR(tsk);
    }
    // The store's own reference keeps the task struct valid even after the thread exits, until
    // smpboot_destroy_threads drops it.
    get_task_struct(tsk);
    *per_cpu_ptr(ht->store, cpu) = tsk;
    if (ht->create) {
        // The hook expects the thread asleep in its parked state.
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

// Stops at the first failure and returns its error. Threads already created stay in their slots,
// so a repeated call passes over them.
int smpboot_create_threads(unsigned int cpu)
{
    struct smp_hotplug_thread *cur;
    int ret = 0;
    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry(cur, &hotplug_threads, list) {
        ret = __smpboot_create_thread(cur, cpu);
        if (ret)
            break;
    }
    mutex_unlock(&smpboot_threads_lock);
    return ret;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
    if (ht->pre_unpark)
        ht->pre_unpark(cpu);
    kthread_unpark(tsk);
}

void smpboot_unpark_threads(unsigned int cpu)
{
    struct smp_hotplug_thread *cur;
    mutex_lock(&smpboot_threads_lock);
    list_for_each_entry(cur, &hotplug_threads, list)
        smpboot_unpark_thread(cur, cpu);
    mutex_unlock(&smpboot_threads_lock);
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
    if (tsk && !ht->selfparking)
        kthread_park(tsk);
}

void smpboot_park_threads(unsigned int cpu)
{
    struct smp_hotplug_thread *cur;
    mutex_lock(&smpboot_threads_lock);
    // Parks in the reverse of the unpark order. With A, B and C registered in turn the list reads
    // C, B, A: unparking goes C, B, A and parking A, B, C.
    list_for_each_entry_reverse(cur, &hotplug_threads, list)
        smpboot_park_thread(cur, cpu);
    mutex_unlock(&smpboot_threads_lock);
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
    unsigned int cpu;
    // Every possible CPU: an offline CPU keeps its parked thread.
    for_each_possible_cpu(cpu) {
        struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
        if (tsk) {
            // kthread_stop waits for the thread to exit and still uses the task struct, so the
            // reference is dropped only afterwards.
            kthread_stop(tsk);
            put_task_struct(tsk);
            *per_cpu_ptr(ht->store, cpu) = nullptr;
        }
    }
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    unsigned int cpu;
    int ret = 0;
    // Holds the set of online CPUs still for the whole registration. It is taken before the mutex,
    // as in unregistering; keep that order, since the hotplug side takes the mutex too.
    get_online_cpus();
    mutex_lock(&smpboot_threads_lock);
    for_each_online_cpu(cpu) {
        ret = __smpboot_create_thread(plug_thread, cpu);
        if (ret) {
            // Undoes the CPUs already served: if the third CPU fails, the threads of the first two
            // are stopped. The descriptor is not on the list yet, so nothing needs unlinking.
            smpboot_destroy_threads(plug_thread);
            goto out;
        }
        smpboot_unpark_thread(plug_thread, cpu);
    }
    // Listed only once every online CPU has its thread; from here on smpboot_create_threads covers
    // CPUs that come up later.
    list_add(&plug_thread->list, &hotplug_threads);
out:
    mutex_unlock(&smpboot_threads_lock);
    put_online_cpus();
    return ret;
}
EXPORT_SYMBOL_GPL(smpboot_register_percpu_thread);

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    get_online_cpus();
    mutex_lock(&smpboot_threads_lock);
    // Unlinking and destroying happen under one hold of the mutex, so no walk of the list meets a
    // descriptor whose threads are gone.
    list_del(&plug_thread->list);
    smpboot_destroy_threads(plug_thread);
    mutex_unlock(&smpboot_threads_lock);
    put_online_cpus();
}
EXPORT_SYMBOL_GPL(smpboot_unregister_percpu_thread);

} // extern "C"

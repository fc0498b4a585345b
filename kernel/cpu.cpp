// CPU hotplug: the notifier chain, the hotplug lock with its readers, the
// up and down operations, the per-CPU pins that migrate-disabled sections
// hold, and suspend's removal of the secondary CPUs.
//
// A refusal sends the cancel event to the callbacks before the refuser. A
// running task's CPU cannot go down, so a migrate-disabled section's pin is
// counted only when __schedule switches the task out inside it, or at once
// while an unplug is under way; the unplug waits through "sync_unplug/%u"
// for the pins present at DOWN_PREPARE.
#include <tovra/cpu.h>
#include <tovra/suspend.h>
#include <tovra/smp.h>
#include <tovra/smpboot.h>
#include <tovra/stop_machine.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/mutex.h>
#include <tovra/completion.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <x86/smp.h>
#include <tovra/mm.h>
#include <tovra/rculist.h>
#include <x86/mmu_context.h>
#include "cpu_internal.h"

extern "C" {

DEFINE_MUTEX(cpu_add_remove_lock);
int cpu_hotplug_disabled;
struct cpumask frozen_cpus;
// Walked and changed under cpu_add_remove_lock (or by the hotplug writer,
// which holds it).
RAW_NOTIFIER_HEAD(cpu_chain);

struct cpu_hotplug_state cpu_hotplug = { nullptr, __MUTEX_INITIALIZER(cpu_hotplug.lock), 0 };

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void get_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    mutex_lock(&cpu_hotplug.lock);
    cpu_hotplug.refcount++;
    mutex_unlock(&cpu_hotplug.lock);
}
EXPORT_SYMBOL_GPL(get_online_cpus);

void put_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    mutex_lock(&cpu_hotplug.lock);
    if (WARN_ON(!cpu_hotplug.refcount))
        cpu_hotplug.refcount++;     // keep the books balanced
    if (!--cpu_hotplug.refcount && unlikely(cpu_hotplug.active_writer))
        wake_up_process(cpu_hotplug.active_writer);
    mutex_unlock(&cpu_hotplug.lock);
}
EXPORT_SYMBOL_GPL(put_online_cpus);

// Returns with cpu_hotplug.lock held and no reader left.
void cpu_hotplug_begin(void)
{
    cpu_hotplug.active_writer = current;
    for (;;) {
        mutex_lock(&cpu_hotplug.lock);
        if (likely(!cpu_hotplug.refcount))
            break;
        __set_current_state(TASK_UNINTERRUPTIBLE);
        mutex_unlock(&cpu_hotplug.lock);
        schedule();
    }
}

void cpu_hotplug_done(void)
{
    cpu_hotplug.active_writer = nullptr;
    mutex_unlock(&cpu_hotplug.lock);
}

void cpu_hotplug_disable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 1;
    cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 0;
    cpu_maps_update_done();
}

// ---- The notifier chain -------------------------------------------------------------

int register_cpu_notifier(struct notifier_block *nb)
{
    cpu_maps_update_begin();
    int ret = raw_notifier_chain_register(&cpu_chain, nb);
    cpu_maps_update_done();
    return ret;
}
EXPORT_SYMBOL(register_cpu_notifier);

int __register_cpu_notifier(struct notifier_block *nb)
{
    return raw_notifier_chain_register(&cpu_chain, nb);
}

void unregister_cpu_notifier(struct notifier_block *nb)
{
    cpu_maps_update_begin();
    raw_notifier_chain_unregister(&cpu_chain, nb);
    cpu_maps_update_done();
}
EXPORT_SYMBOL(unregister_cpu_notifier);

void __unregister_cpu_notifier(struct notifier_block *nb)
{
    raw_notifier_chain_unregister(&cpu_chain, nb);
}

int __cpu_notify(unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
    int ret = __raw_notifier_call_chain(&cpu_chain, val, v, nr_to_call, nr_calls);
    return notifier_to_errno(ret);
}

static int cpu_notify(unsigned long val, void *v)
{
    return __cpu_notify(val, v, -1, nullptr);
}

void cpu_notify_nofail(unsigned long val, void *v)
{
    BUG_ON(cpu_notify(val, v));
}

void notify_cpu_starting(unsigned int cpu)
{
    unsigned long val = CPU_STARTING;
    if (cpumask_test_cpu((int)cpu, &frozen_cpus))
        val = CPU_STARTING_FROZEN;
    cpu_notify(val, (void *)(long)cpu);
}

// ---- Pins of migrate-disabled sections --------------------------------------------------

// Per-CPU pin state. refcount and unplug change only on their CPU with
// preemption off; the synchronisation thread, bound there, reads them.
struct hotplug_pcp {
    struct cpu_pin *pin;            // the CPU's unplug thread and pin count
    struct task_struct *sync_tsk;
    int grab_lock;                  // new pinners block on lock
    struct completion synced;
    struct completion unplug_wait;
    spinlock_t lock;                // held by the unplugger while grab_lock is set
    int mutex_init;
};
DEFINE_PER_CPU(struct hotplug_pcp, hotplug_pcp);
// unplug and refcount live apart, where the inline migrate-disable bracket
// and __schedule's lazy pin see them.
DEFINE_PER_CPU(struct cpu_pin, cpu_pin);
EXPORT_PER_CPU_SYMBOL(cpu_pin);

// The pin lock is taken without the migrate-disable bracket: a pinner is on
// its way into that bracket already.
static inline void hotplug_lock(struct hotplug_pcp *hp) { __rt_spin_lock(&hp->lock.lock); }
static inline void hotplug_unlock(struct hotplug_pcp *hp) { __rt_spin_unlock(&hp->lock.lock); }

void pin_current_cpu(void)
{
    bool force = false;
    for (;;) {
        struct hotplug_pcp *hp = this_cpu_ptr(&hotplug_pcp);
        struct cpu_pin *pin = this_cpu_ptr(&cpu_pin);
        if (!pin->unplug || pin->refcount || force || preempt_count() > 1 ||
            pin->unplug == current) {
            pin->refcount++;
            return;
        }
        if (hp->grab_lock) {
            // The CPU goes down now; wait until it is gone, then try where
            // the scheduler moved us.
            preempt_enable();
            hotplug_lock(hp);
            hotplug_unlock(hp);
        } else {
            preempt_enable();
            if (!migrate_me()) {
                preempt_disable();
                if (!__this_cpu_read(hotplug_pcp.grab_lock))
                    force = true;
                continue;
            }
        }
        preempt_disable();
    }
}

void unpin_current_cpu(void)
{
    struct cpu_pin *pin = this_cpu_ptr(&cpu_pin);
    WARN_ON(pin->refcount <= 0);
    if (!--pin->refcount && pin->unplug && pin->unplug != current)
        wake_up_process(pin->unplug);
}

static void wait_for_pinned_cpus(struct hotplug_pcp *hp)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    while (hp->pin->refcount) {
        schedule_preempt_disabled();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
}

static int sync_unplug_thread(void *data)
{
    auto *hp = (struct hotplug_pcp *)data;

    wait_for_completion(&hp->unplug_wait);
    preempt_disable();
    hp->pin->unplug = current;
    wait_for_pinned_cpus(hp);
    // From here on only pinners that are already inside a section (nested)
    // or forced come in; new ones move away or wait for the lock.
    preempt_enable();
    complete(&hp->synced);

    set_current_state(TASK_UNINTERRUPTIBLE);
    while (!hp->grab_lock) {
        if (kthread_should_stop())
            break;
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    set_current_state(TASK_RUNNING);

    smp_mb();
    if (!kthread_should_stop()) {
        preempt_disable();
        wait_for_pinned_cpus(hp);
        preempt_enable();
        complete(&hp->synced);
    }

    set_current_state(TASK_UNINTERRUPTIBLE);
    while (!kthread_should_stop()) {
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    set_current_state(TASK_RUNNING);

    // Leave the dying CPU so that the stopper does not find us there.
    current->flags &= ~PF_NO_SETAFFINITY;
    do_set_cpus_allowed(current, cpu_present_mask);
    migrate_me();
    return 0;
}

static void __cpu_unplug_sync(struct hotplug_pcp *hp)
{
    wake_up_process(hp->sync_tsk);
    wait_for_completion(&hp->synced);
}

static void __cpu_unplug_wait(unsigned int cpu)
{
    struct hotplug_pcp *hp = &per_cpu(hotplug_pcp, cpu);
    complete(&hp->unplug_wait);
    wait_for_completion(&hp->synced);
}

static int cpu_unplug_begin(unsigned int cpu)
{
    struct hotplug_pcp *hp = &per_cpu(hotplug_pcp, cpu);
    hp->pin = &per_cpu(cpu_pin, cpu);

    if (!hp->mutex_init) {
        spin_lock_init(&hp->lock);
        hp->mutex_init = 1;
    }
    tell_sched_cpu_down_begin((int)cpu);
    init_completion(&hp->synced);
    init_completion(&hp->unplug_wait);

    hp->sync_tsk = kthread_create(sync_unplug_thread, hp, "sync_unplug/%d", cpu);
    if (IS_ERR(hp->sync_tsk)) {
        int err = (int)PTR_ERR(hp->sync_tsk);
        hp->sync_tsk = nullptr;
        return err;
    }
    kthread_bind(hp->sync_tsk, cpu);
    // Waits for the pinned sections that started before DOWN_PREPARE.
    wake_up_process(hp->sync_tsk);
    return 0;
}

static void cpu_unplug_sync(unsigned int cpu)
{
    struct hotplug_pcp *hp = &per_cpu(hotplug_pcp, cpu);
    init_completion(&hp->synced);
    // The completion must be re-armed before grab_lock becomes visible.
    hotplug_lock(hp);
    hp->grab_lock = 1;
    if (hp->sync_tsk) {
        __cpu_unplug_sync(hp);
        kthread_stop(hp->sync_tsk);
        hp->sync_tsk = nullptr;
    }
}

static void cpu_unplug_done(unsigned int cpu)
{
    struct hotplug_pcp *hp = &per_cpu(hotplug_pcp, cpu);
    if (hp->sync_tsk) {
        // A refused unplug never let the thread past unplug_wait, where a
        // stop request alone cannot reach it.
        complete(&hp->unplug_wait);
        kthread_stop(hp->sync_tsk);
        hp->sync_tsk = nullptr;
    }
    // Only now: the thread may have set it on its way out.
    per_cpu(cpu_pin, cpu).unplug = nullptr;
    smp_mb();
    if (hp->grab_lock) {
        hotplug_unlock(hp);
        hp->grab_lock = 0;
    }
    tell_sched_cpu_down_done((int)cpu);
}

// ---- Taking a CPU down ----------------------------------------------------------------

struct take_cpu_down_param {
    unsigned long mod;
    void *hcpu;
};

// On the dying CPU with interrupts off, every other CPU held.
static int take_cpu_down(void *_param)
{
    auto *param = (struct take_cpu_down_param *)_param;
    int err = __cpu_disable();
    if (err < 0)
        return err;
    cpu_notify(CPU_DYING | param->mod, param->hcpu);
    // The stopper parks once this work returns.
    kthread_park(current);
    return 0;
}

static void check_for_tasks(int cpu)
{
    struct task_struct *p;
    write_lock(&tasklist_lock);
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (task_cpu(p) != (unsigned int)cpu || p->state != TASK_RUNNING ||
            !(p->utime || p->stime))
            continue;
        printk(KERN_WARNING "Task %s (pid = %d) is on cpu %d (state = %ld, flags = %x)\n",
               p->comm, p->pid, cpu, p->state, p->flags);
    }
    write_unlock(&tasklist_lock);
}

// Under cpu_add_remove_lock.
static int _cpu_down(unsigned int cpu, int tasks_frozen)
{
    int err, nr_calls = 0;
    void *hcpu = (void *)(long)cpu;
    unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
    struct take_cpu_down_param tcd_param = { mod, hcpu };
    struct cpumask cpumask, cpumask_org;

    if (num_online_cpus() == 1)
        return -EBUSY;
    if (cpu >= (unsigned int)nr_cpu_ids || !cpu_online(cpu))
        return -EINVAL;

    // Leave the CPU we take down.
    cpumask_copy(&cpumask_org, tsk_cpus_allowed(current));
    cpumask_andnot(&cpumask, cpu_online_mask, cpumask_of(cpu));
    set_cpus_allowed_ptr(current, &cpumask);
    migrate_disable();
    unsigned int mycpu = (unsigned int)smp_processor_id();
    migrate_enable();
    if (mycpu == cpu) {
        printk(KERN_ERR "Yuck! Still on unplug CPU\n!");
        err = -EBUSY;
        goto restore_cpus;
    }

    cpu_hotplug_begin();
    err = cpu_unplug_begin(cpu);
    if (err) {
        printk("cpu_unplug_begin(%d) failed\n", cpu);
        tell_sched_cpu_down_done((int)cpu);
        goto out_cancel;
    }

    err = __cpu_notify(CPU_DOWN_PREPARE | mod, hcpu, -1, &nr_calls);
    if (err) {
        nr_calls--;
        __cpu_notify(CPU_DOWN_FAILED | mod, hcpu, nr_calls, nullptr);
        printk("%s: attempt to take down CPU %u failed\n", __func__, cpu);
        goto out_release;
    }

    // Every user of the active mask now sees the CPU inactive.
    synchronize_sched();
    synchronize_rcu();

    __cpu_unplug_wait(cpu);
    smpboot_park_threads(cpu);

    // Pinned sections that began before the notifiers ran have ended.
    cpu_unplug_sync(cpu);

    err = __stop_machine(take_cpu_down, &tcd_param, cpumask_of(cpu));
    if (err) {
        smpboot_unpark_threads(cpu);
        cpu_notify_nofail(CPU_DOWN_FAILED | mod, hcpu);
        goto out_release;
    }
    BUG_ON(cpu_online(cpu));

    // The CPU ends in its idle task, which plays dead.
    while (!idle_cpu((int)cpu))
        cpu_relax();

    __cpu_die(cpu);
    cpu_notify_nofail(CPU_DEAD | mod, hcpu);
    check_for_tasks((int)cpu);

out_release:
    cpu_unplug_done(cpu);
out_cancel:
    cpu_hotplug_done();
    if (!err)
        cpu_notify_nofail(CPU_POST_DEAD | mod, hcpu);
restore_cpus:
    set_cpus_allowed_ptr(current, &cpumask_org);
    return err;
}

int cpu_down(unsigned int cpu)
{
    int err;
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_down(cpu, 0);
    cpu_maps_update_done();
    return err;
}
EXPORT_SYMBOL(cpu_down);

// ---- Bringing a CPU up ------------------------------------------------------------------

// Under cpu_add_remove_lock.
static int _cpu_up(unsigned int cpu, int tasks_frozen)
{
    int ret, nr_calls = 0;
    void *hcpu = (void *)(long)cpu;
    unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
    struct task_struct *idle;

    cpu_hotplug_begin();

    if (cpu_online(cpu) || !cpu_present(cpu)) {
        ret = -EINVAL;
        goto out;
    }

    idle = idle_thread_get(cpu);
    if (IS_ERR(idle)) {
        ret = (int)PTR_ERR(idle);
        goto out;
    }

    ret = smpboot_create_threads(cpu);
    if (ret)
        goto out;

    ret = __cpu_notify(CPU_UP_PREPARE | mod, hcpu, -1, &nr_calls);
    if (ret) {
        nr_calls--;
        printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", __func__, cpu);
        goto out_notify;
    }

    ret = __cpu_up(cpu, idle);
    if (ret != 0)
        goto out_notify;
    BUG_ON(!cpu_online(cpu));

    smpboot_unpark_threads(cpu);
    cpu_notify(CPU_ONLINE | mod, hcpu);

out_notify:
    if (ret != 0)
        __cpu_notify(CPU_UP_CANCELED | mod, hcpu, nr_calls, nullptr);
out:
    cpu_hotplug_done();
    return ret;
}

int cpu_up(unsigned int cpu)
{
    int err;
    if (cpu >= (unsigned int)nr_cpu_ids || !cpu_possible(cpu)) {
        printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n",
               cpu);
        return -EINVAL;
    }
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_up(cpu, 0);
    cpu_maps_update_done();
    return err;
}
EXPORT_SYMBOL_GPL(cpu_up);

// ---- Suspend ----------------------------------------------------------------------------

int disable_nonboot_cpus(void)
{
    int cpu, error = 0;
    cpu_maps_update_begin();
    int first_cpu = (int)cpumask_first(cpu_online_mask);
    cpumask_clear(&frozen_cpus);

    printk("Disabling non-boot CPUs ...\n");
    for_each_online_cpu(cpu) {
        if (cpu == first_cpu)
            continue;
        error = _cpu_down((unsigned int)cpu, 1);
        if (!error) {
            cpumask_set_cpu((unsigned int)cpu, &frozen_cpus);
        } else {
            printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
            break;
        }
    }

    if (!error) {
        BUG_ON(num_online_cpus() > 1);
        // No CPU comes or goes until enable_nonboot_cpus.
        cpu_hotplug_disabled = 1;
    } else {
        printk(KERN_ERR "Non-boot CPUs are not disabled\n");
    }
    cpu_maps_update_done();
    return error;
}

void enable_nonboot_cpus(void)
{
    int cpu, error;
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 0;
    if (cpumask_empty(&frozen_cpus))
        goto out;

    printk(KERN_INFO "Enabling non-boot CPUs ...\n");
    arch_enable_nonboot_cpus_begin();
    for_each_cpu(cpu, &frozen_cpus) {
        error = _cpu_up((unsigned int)cpu, 1);
        if (!error) {
            printk(KERN_INFO "CPU%d is up\n", cpu);
            continue;
        }
        printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
    }
    arch_enable_nonboot_cpus_end();
    cpumask_clear(&frozen_cpus);
out:
    cpu_maps_update_done();
}

// No CPU comes or goes by request while the system sleeps.
static int cpu_hotplug_pm_callback(struct notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case PM_SUSPEND_PREPARE:
    case PM_HIBERNATION_PREPARE:
        cpu_hotplug_disable();
        break;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
        cpu_hotplug_enable();
        break;
    default:
        return NOTIFY_DONE;
    }
    return NOTIFY_OK;
}

static struct notifier_block cpu_hotplug_pm_nb = {
    .notifier_call = cpu_hotplug_pm_callback,
    .next = nullptr,
    .priority = 0,
};

static int __init cpu_hotplug_pm_sync_init(void)
{
    register_pm_notifier(&cpu_hotplug_pm_nb);
    return 0;
}
core_initcall(cpu_hotplug_pm_sync_init);

// ---- Address-space masks ----------------------------------------------------------------

void clear_tasks_mm_cpumask(int cpu)
{
    WARN_ON(cpu_online(cpu));
    // The dead CPU's TLB is gone: no flush need reach it any more.
    // One thread of each process that still has the space stands for
    // all; its task lock keeps the space from going meanwhile.
    rcu_read_lock();
    struct task_struct *p;
    list_for_each_entry_rcu(p, &init_task.tasks, tasks) {
        struct task_struct *t = p;
        do {
            task_lock(t);
            if (t->mm) {
                cpumask_clear_cpu(cpu, mm_cpumask(t->mm));
                task_unlock(t);
                break;
            }
            task_unlock(t);
            t = list_entry_rcu(t->thread_group.next, struct task_struct, thread_group);
        } while (t != p);
    }
    rcu_read_unlock();
}

} // extern "C"

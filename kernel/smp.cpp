// Cross-CPU function calls through per-CPU lock-free queues and the
// call-function IPIs, and the start-up bring-up of the secondary CPUs.
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/smpboot.h>
#include <tovra/sched.h>
#include <tovra/percpu.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <x86/smp.h>
#include <x86/irqflags.h>

extern "C" {

// ---- Boot options -----------------------------------------------------------------------

unsigned int setup_max_cpus = NR_CPUS;

static int __init nosmp(char *str)
{
    setup_max_cpus = 0;
    arch_disable_smp_support();
    return 0;
}
early_param("nosmp", nosmp);

// A count in a boot option: a number that does not parse or fit in an int
// is malformed (the caller's -EINVAL has it reported), never wrapped.
static int __init cpu_count_option(const char *str, int *n)
{
    if (!str || kstrtoint(str, 0, n))
        return -EINVAL;
    return 0;
}

// A negative count means "no limit" rather than wrapping.
static int __init maxcpus(char *str)
{
    int n;
    if (cpu_count_option(str, &n))
        return -EINVAL;
    setup_max_cpus = n < 0 ? NR_CPUS : (unsigned int)n;
    if (setup_max_cpus == 0)
        arch_disable_smp_support();
    return 0;
}
early_param("maxcpus", maxcpus);

// Counts that make no sense here (none, or above the machine) change nothing.
static int __init nrcpus(char *str)
{
    int nr;
    if (cpu_count_option(str, &nr))
        return -EINVAL;
    if (nr > 0 && nr < nr_cpu_ids)
        nr_cpu_ids = nr;
    return 0;
}
early_param("nr_cpus", nrcpus);

// ---- Call records ---------------------------------------------------------------------

struct call_function_data {
    struct call_single_data *csd;   // per-CPU: one record per target
    cpumask_var_t cpumask;          // targets of the current call
};

DEFINE_PER_CPU_SHARED_ALIGNED(struct call_function_data, cfd_data);
DEFINE_PER_CPU_SHARED_ALIGNED(struct llist_head, call_single_queue);
// The record of a non-waiting single call.
DEFINE_PER_CPU_SHARED_ALIGNED(struct call_single_data, csd_data);

static void flush_smp_call_function_queue(bool warn_cpu_offline);

static __always_inline void csd_lock_wait(struct call_single_data *csd)
{
    while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
        cpu_relax();
}

static int hotplug_cfd(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = hcpu_to_cpu(hcpu);
    struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        cpumask_clear(cfd->cpumask);
        if (!cfd->csd) {
            cfd->csd = alloc_percpu(struct call_single_data);
            if (!cfd->csd)
                return notifier_from_errno(-ENOMEM);
        }
        break;
    case CPU_DYING:
    case CPU_DYING_FROZEN:
        // On the dying CPU, already offline, with interrupts off.
        flush_smp_call_function_queue(false);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        // A call the CPU sent without waiting is its target's until the
        // target unlocked the record, whatever became of the sender. The
        // targets ran their queues before the stop that took the CPU down
        // let them go, so this does not spin in practice; the free does
        // not rest on that.
        if (cfd->csd) {
            int i;
            for_each_possible_cpu(i)
                csd_lock_wait(per_cpu_ptr(cfd->csd, i));
        }
        [[fallthrough]];
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
        free_percpu(cfd->csd);
        cfd->csd = nullptr;
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block hotplug_cfd_notifier = { hotplug_cfd, nullptr, 0 };

void __init call_function_init(void)
{
    void *cpu = (void *)(long)smp_processor_id();
    int i;
    for_each_possible_cpu(i)
        init_llist_head(&per_cpu(call_single_queue, i));
    hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE, cpu);
    register_cpu_notifier(&hotplug_cfd_notifier);
}

static __always_inline void csd_lock(struct call_single_data *csd)
{
    csd_lock_wait(csd);
    csd->flags |= CSD_FLAG_LOCK;
    // The record is ours before func and info are written.
    smp_mb();
}

static __always_inline void csd_unlock(struct call_single_data *csd)
{
    WARN_ON((csd->flags & CSD_FLAG_WAIT) && !(csd->flags & CSD_FLAG_LOCK));
    // func and info are read before the sender may reuse the record.
    smp_mb();
    __atomic_and_fetch(&csd->flags, (u16)~CSD_FLAG_LOCK, __ATOMIC_RELEASE);
}

// Queues a locked record on cpu and waits for it if asked. Preemption off.
static void generic_exec_single(int cpu, struct call_single_data *csd, int wait)
{
    if (wait)
        csd->flags |= CSD_FLAG_WAIT;
    // A non-empty queue has its IPI on the way already.
    if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
        arch_send_call_function_single_ipi(cpu);
    if (wait)
        csd_lock_wait(csd);
}

// Runs this CPU's queued calls, interrupts off. A call may be queued while
// the CPU is online and its interrupt come only once the CPU is dying: the
// dying step runs it, and the interrupt then finds nothing. A call found on
// an offline CPU after that was queued for a CPU already gone.
static void flush_smp_call_function_queue(bool warn_cpu_offline)
{
    struct llist_head *head = this_cpu_ptr(&call_single_queue);
    struct llist_node *entry = llist_del_all(head);
    if (unlikely(warn_cpu_offline && entry && !cpu_online(smp_processor_id()))) {
        static bool warned;
        if (!warned) {
            warned = true;
            WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
            struct call_single_data *csd;
            llist_for_each_entry(csd, entry, llist)
                pr_warn("IPI callback %pS sent to offline CPU\n", csd->func);
        }
    }
    entry = llist_reverse_order(entry);
    struct call_single_data *csd, *next;
    llist_for_each_entry_safe(csd, next, entry, llist) {
        csd->func(csd->info);
        csd_unlock(csd);
    }
}

void generic_smp_call_function_single_interrupt(void)
{
    flush_smp_call_function_queue(true);
}

// A call with interrupts off could deadlock against a CPU that waits for
// this one with its interrupts off.
static inline void warn_irqs_disabled(int this_cpu)
{
    WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    struct call_single_data d = {};
    int err = 0;
    int this_cpu = get_cpu();

    warn_irqs_disabled(this_cpu);

    if (cpu == this_cpu) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    } else if ((unsigned int)cpu < (unsigned int)nr_cpu_ids && cpu_online(cpu)) {
        struct call_single_data *csd = wait ? &d : this_cpu_ptr(&csd_data);
        csd_lock(csd);
        csd->func = func;
        csd->info = info;
        generic_exec_single(cpu, csd, wait);
    } else {
        err = -ENXIO;
    }

    put_cpu();
    return err;
}
EXPORT_SYMBOL(smp_call_function_single);

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
    int cpu = get_cpu();
    if (!cpumask_test_cpu(cpu, mask)) {
        cpu = (int)cpumask_first_and(mask, cpu_online_mask);
        if (cpu >= nr_cpu_ids) {
            put_cpu();
            return -ENXIO;
        }
    }
    int ret = smp_call_function_single(cpu, func, info, wait);
    put_cpu();
    return ret;
}
EXPORT_SYMBOL_GPL(smp_call_function_any);

void __smp_call_function_single(int cpu, struct call_single_data *csd, int wait)
{
    int this_cpu = get_cpu();
    if (wait)
        warn_irqs_disabled(this_cpu);
    if (cpu == this_cpu) {
        unsigned long flags;
        local_irq_save(flags);
        csd->func(csd->info);
        local_irq_restore(flags);
    } else {
        csd_lock(csd);
        generic_exec_single(cpu, csd, wait);
    }
    put_cpu();
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
                            bool wait)
{
    int cpu, next_cpu, this_cpu = smp_processor_id();

    WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress &&
                 !early_boot_irqs_disabled);

    cpu = (int)cpumask_first_and(mask, cpu_online_mask);
    if (cpu == this_cpu)
        cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    if (cpu >= nr_cpu_ids)
        return;

    next_cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    if (next_cpu == this_cpu)
        next_cpu = cpumask_next_and(next_cpu, mask, cpu_online_mask);
    if (next_cpu >= nr_cpu_ids) {
        smp_call_function_single(cpu, func, info, wait);
        return;
    }

    struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
    cpumask_and(cfd->cpumask, mask, cpu_online_mask);
    cpumask_clear_cpu(this_cpu, cfd->cpumask);
    // The mask may have changed under us.
    if (unlikely(!cpumask_weight(cfd->cpumask)))
        return;

    for_each_cpu(cpu, cfd->cpumask) {
        struct call_single_data *csd = per_cpu_ptr(cfd->csd, cpu);
        csd_lock(csd);
        csd->func = func;
        csd->info = info;
        llist_add(&csd->llist, &per_cpu(call_single_queue, cpu));
    }

    arch_send_call_function_ipi_mask(cfd->cpumask);

    if (wait) {
        for_each_cpu(cpu, cfd->cpumask)
            csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
    }
}
EXPORT_SYMBOL(smp_call_function_many);

int smp_call_function(smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    smp_call_function_many(cpu_online_mask, func, info, wait);
    preempt_enable();
    return 0;
}
EXPORT_SYMBOL(smp_call_function);

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    unsigned long flags;
    preempt_disable();
    smp_call_function(func, info, wait);
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    preempt_enable();
    return 0;
}
EXPORT_SYMBOL(on_each_cpu);

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    int cpu = get_cpu();
    smp_call_function_many(mask, func, info, wait);
    if (cpumask_test_cpu(cpu, mask)) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    }
    put_cpu();
}
EXPORT_SYMBOL(on_each_cpu_mask);

void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags)
{
    struct cpumask cpus;
    int cpu;
    cpumask_clear(&cpus);
    preempt_disable();
    for_each_online_cpu(cpu) {
        if (cond_func(cpu, info))
            cpumask_set_cpu((unsigned int)cpu, &cpus);
    }
    on_each_cpu_mask(&cpus, func, info, wait);
    preempt_enable();
}
EXPORT_SYMBOL(on_each_cpu_cond);

static void do_nothing(void *unused)
{
}

void kick_all_cpus_sync(void)
{
    // Whatever this CPU wrote before is visible to the other CPUs' next
    // instructions once they took the interrupt.
    smp_mb();
    smp_call_function(do_nothing, nullptr, 1);
}
EXPORT_SYMBOL_GPL(kick_all_cpus_sync);

// ---- Start-up ---------------------------------------------------------------------------

void __init smp_init(void)
{
    unsigned int cpu;

    call_function_init();
    idle_threads_init();

    for_each_present_cpu(cpu) {
        if (num_online_cpus() >= setup_max_cpus)
            break;
        if (!cpu_online(cpu))
            cpu_up(cpu);
    }

    smp_announce();
    smp_cpus_done(setup_max_cpus);
}

} // extern "C"

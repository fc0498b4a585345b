// Per-CPU stopper threads "migration/%u" in the stop class, which run
// queued stop works one after another with preemption off; and the
// lock-step stop of several or all CPUs on top of them.
#include <tovra/stop_machine.h>
#include <tovra/smpboot.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/lglock.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/kallsyms.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <x86/irqflags.h>

extern "C" {

// Shared by the works of one request; lives on the waiter's stack.
struct cpu_stop_done {
    atomic_t nr_todo;               // works not yet finished
    bool executed;                  // at least one ran
    int ret;                        // last non-zero result
    struct task_struct *waiter;     // cleared after the wake-up
};

// One per CPU. While enabled is false, cpu_stop_queue_work refuses new works instead of leaving
// them on a list nobody serves.
struct cpu_stopper {
    raw_spinlock_t lock;            // guards enabled and works
    bool enabled;                   // works are accepted
    struct list_head works;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_PER_CPU(struct task_struct *, cpu_stopper_task);
// Set at the end of cpu_stop_init; until then __stop_machine calls fn directly instead of queueing
// works.
bool stop_machine_initialized;

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
    memset(done, 0, sizeof(*done));
    atomic_set(&done->nr_todo, (int)nr_todo);
    done->waiter = current;
}

// Accounts for one work, run or refused. A null done means nobody waits, as with
// stop_one_cpu_nowait, so there is nothing to record.
static void cpu_stop_signal_done(struct cpu_stop_done *done, bool executed)
{
    if (!done)
        return;
    if (executed)
        done->executed = true;
    if (atomic_dec_and_test(&done->nr_todo)) {
        // Read before the wake-up, as the waiter field doubles as the sign that this function has
        // finished with the record.
        struct task_struct *waiter = done->waiter;
        wake_up_process(waiter);
        // The record may go once the waiter sees this.
        __atomic_store_n(&done->waiter, nullptr, __ATOMIC_RELEASE);
    }
}

// The last worker still writes the record after its count reached 0.
static void wait_for_stop_done_release(struct cpu_stop_done *done)
{
    while (__atomic_load_n(&done->waiter, __ATOMIC_ACQUIRE))
        cpu_relax();
}

static void wait_for_stop_done(struct cpu_stop_done *done)
{
    // The state is set before the count is tested. A wake-up that lands between the test and
    // schedule() then makes the task runnable again instead of being lost.
    set_current_state(TASK_UNINTERRUPTIBLE);
    while (atomic_read(&done->nr_todo)) {
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    wait_for_stop_done_release(done);
}

// Never sleeps; any context.
static void cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    // Read without the lock, but used only if the stopper turns out to be enabled.
    struct task_struct *p = per_cpu(cpu_stopper_task, cpu);
    unsigned long flags;

    raw_spin_lock_irqsave(&stopper->lock, flags);
    if (stopper->enabled) {
        list_add_tail(&work->list, &stopper->works);
        wake_up_process(p);
    } else {
        // A refused work still counts as finished, otherwise the waiter would sleep forever. With
        // executed left false, stop_one_cpu turns this into -ENOENT.
        cpu_stop_signal_done(work->done, false);
    }
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
}

// Sleeps until fn has run on cpu, so it needs a context that may schedule. Both the work and its
// record are on this stack, and stay valid because the function returns only after the stopper has
// let go of them.
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work = { {}, fn, arg, &done };

    if (cpu >= (unsigned int)nr_cpu_ids)
        return -ENOENT;
    cpu_stop_init_done(&done, 1);
    cpu_stop_queue_work(cpu, &work);
    wait_for_stop_done(&done);
    return done.executed ? done.ret : -ENOENT;
}

// The caller owns work_buf and must keep it intact until the stopper has taken it off the list.
// Reusing it while queued would overwrite a live list node. A refusal by a disabled stopper is not
// reported, since there is no done record.
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
                         struct cpu_stop_work *work_buf)
{
    *work_buf = (struct cpu_stop_work){ {}, fn, arg, nullptr };
    cpu_stop_queue_work(cpu, work_buf);
}

// ---- Lock-step stops -------------------------------------------------------------------

enum multi_stop_state {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

// Shared by all CPUs of one lock-step stop. num_threads must equal the number of CPUs that really
// enter multi_cpu_stop: with one too few arriving, thread_ack never reaches 0 and the rest spin
// for good.
struct multi_stop_data {
    int (*fn)(void *);
    void *data;
    unsigned int num_threads;       // CPUs taking part
    const struct cpumask *active_cpus;  // run fn; null: the first online CPU
    enum multi_stop_state state;
    atomic_t thread_ack;            // CPUs yet to acknowledge state
};

// One multi-CPU stop at a time; its works land on every stopper before any
// other multi-CPU or two-CPU queueing (stop_cpus_lock).
DEFINE_MUTEX(stop_cpus_mutex);
DEFINE_LGLOCK(stop_cpus_lock);
DEFINE_PER_CPU(struct cpu_stop_work, stop_cpus_work);

static void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
    // The count is reloaded before the state is published. In the other order a CPU could see the
    // new state and decrement the old count, and its acknowledgement would be lost.
    atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
    smp_wmb();
    __atomic_store_n(&msdata->state, newstate, __ATOMIC_RELEASE);
}

// The last CPU to acknowledge moves everybody to the next state.
static void ack_state(struct multi_stop_data *msdata)
{
    if (atomic_dec_and_test(&msdata->thread_ack))
        set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

// Runs on every participating CPU at once. Each spins until the shared state changes, does that
// state's step and acknowledges it, so no CPU enters a state before all have finished the previous
// one. Hence fn starts only when interrupts are off on all of them, and they come back only after
// every fn has returned.
static int multi_cpu_stop(void *data)
{
    auto *msdata = (struct multi_stop_data *)data;
    enum multi_stop_state curstate = MULTI_STOP_NONE;
    int cpu = smp_processor_id(), err = 0;
    unsigned long flags;
    bool is_active;

    // The caller may have interrupts off already (an inactive CPU).
    local_save_flags(flags);

    // With no mask given, exactly one participant runs fn; the others just hold their CPUs with
    // interrupts off.
    if (!msdata->active_cpus)
        is_active = cpu == (int)cpumask_first(cpu_online_mask);
    else
        is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

    do {
        cpu_relax();
        enum multi_stop_state state = __atomic_load_n(&msdata->state, __ATOMIC_ACQUIRE);
        if (state != curstate) {
            curstate = state;
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            case MULTI_STOP_RUN:
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            case MULTI_STOP_NONE:
            case MULTI_STOP_PREPARE:
            case MULTI_STOP_EXIT:
                break;
            }
            // With two CPUs, thread_ack starts at 2 in PREPARE; the first acknowledgement leaves
            // 1, the second 0, which publishes DISABLE_IRQ with the count back at 2. After EXIT
            // the last CPU stores a value past the enum, which nobody acts on because every CPU
            // has by then seen EXIT and leaves the loop.
            ack_state(msdata);
        }
    } while (curstate != MULTI_STOP_EXIT);

    local_irq_restore(flags);
    return err;
}

static void queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
                                 struct cpu_stop_done *done, bool inactive)
{
    unsigned int cpu;
    for_each_cpu(cpu, cpumask) {
        // These per-CPU works are reused by every request, so the caller must hold stop_cpus_mutex
        // from here until all of them have finished.
        struct cpu_stop_work *work = &per_cpu(stop_cpus_work, cpu);
        work->fn = fn;
        work->arg = arg;
        work->done = done;
    }
    // The global part orders this queueing against every two-CPU one.
    if (!inactive)
        lg_global_lock(&stop_cpus_lock);
    else
        lg_global_trylock_relax(&stop_cpus_lock);
    // All works go in under the lock. If two requests could interleave, CPU 0 might start the
    // first and CPU 1 the second, each spinning for a partner that never comes.
    for_each_cpu(cpu, cpumask)
        cpu_stop_queue_work(cpu, &per_cpu(stop_cpus_work, cpu));
    lg_global_unlock(&stop_cpus_lock);
}

static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(cpumask));
    queue_stop_cpus_work(cpumask, fn, arg, &done, false);
    wait_for_stop_done(&done);
    // CPUs whose stopper refused the work are passed over silently if at least one other ran it;
    // -ENOENT means that none did.
    return done.executed ? done.ret : -ENOENT;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    mutex_lock(&stop_cpus_mutex);
    int ret = __stop_cpus(cpumask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

// Gives up with -EAGAIN only when another multi-CPU stop holds the mutex. Once it has the mutex it
// sleeps for completion just as stop_cpus does.
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    if (!mutex_trylock(&stop_cpus_mutex))
        return -EAGAIN;
    int ret = __stop_cpus(cpumask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

struct irq_cpu_stop_queue_work_info {
    int cpu1;
    int cpu2;
    struct cpu_stop_work *work1;
    struct cpu_stop_work *work2;
};

// On the lower-numbered CPU, so that every two-CPU stop is queued from one
// place in one order.
static void irq_cpu_stop_queue_work(void *arg)
{
    auto *info = (struct irq_cpu_stop_queue_work_info *)arg;
    // Stops of CPUs (1, 3) and (3, 1) are both queued from CPU 1, one handler after the other, so
    // both stoppers see them in the same order and cannot wait for each other crosswise.
    cpu_stop_queue_work((unsigned int)info->cpu1, info->work1);
    cpu_stop_queue_work((unsigned int)info->cpu2, info->work2);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work1, work2;
    struct irq_cpu_stop_queue_work_info call_args;
    struct multi_stop_data msdata;

    preempt_disable();
    // Two CPUs take part but only cpu1 is in the mask, so fn runs there while cpu2 spins with
    // interrupts off.
    msdata = (struct multi_stop_data){ fn, arg, 2, cpumask_of(cpu1), MULTI_STOP_NONE, {} };
    work1 = work2 = (struct cpu_stop_work){ {}, multi_cpu_stop, &msdata, &done };
    call_args = (struct irq_cpu_stop_queue_work_info){ (int)cpu1, (int)cpu2, &work1, &work2 };

    cpu_stop_init_done(&done, 2);
    // Must come before queueing. NONE equals the state each CPU starts from, so a stopper arriving
    // under NONE would acknowledge nothing.
    set_state(&msdata, MULTI_STOP_PREPARE);

    if (cpu1 >= (unsigned int)nr_cpu_ids || cpu2 >= (unsigned int)nr_cpu_ids ||
        !cpu_active(cpu1) || !cpu_active(cpu2)) {
        preempt_enable();
        return -ENOENT;
    }

    // The local side keeps out a multi-CPU queueing, which takes the global side, so the two works
    // go in without one of its works between them.
    lg_local_lock(&stop_cpus_lock);
    // A cross-CPU call waits with interrupts on: preemption only is off.
    smp_call_function_single((int)(cpu1 < cpu2 ? cpu1 : cpu2), irq_cpu_stop_queue_work, &call_args, 1);
    lg_local_unlock(&stop_cpus_lock);
    preempt_enable();

    // Waits only after preemption is back on, because this may schedule. The works, msdata and
    // done are all on this stack until then.
    wait_for_stop_done(&done);
    return done.executed ? done.ret : -ENOENT;
}

// The caller must keep the set of online CPUs fixed, as stop_machine does: num_threads is counted
// here, while the works are queued later from cpu_online_mask.
int __stop_machine(int (*fn)(void *), void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = { fn, data, num_online_cpus(), cpus, MULTI_STOP_NONE, {} };

    if (!stop_machine_initialized) {
        // Before the stoppers exist only this CPU runs.
        unsigned long flags;
        WARN_ON_ONCE(msdata.num_threads != 1);
        // Matches what fn sees in the lock-step path, where it also runs with interrupts off.
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }

    set_state(&msdata, MULTI_STOP_PREPARE);
    return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(int (*fn)(void *), void *data, const struct cpumask *cpus)
{
    get_online_cpus();
    int ret = __stop_machine(fn, data, cpus);
    put_online_cpus();
    return ret;
}
EXPORT_SYMBOL_GPL(stop_machine);

// For a CPU that is not active and so cannot rely on its own stopper. It queues works to the
// active CPUs and takes part itself by calling multi_cpu_stop directly, spinning wherever the
// other paths would sleep.
int stop_machine_from_inactive_cpu(int (*fn)(void *), void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = { fn, data, 0, cpus, MULTI_STOP_NONE, {} };
    struct cpu_stop_done done;

    BUG_ON(cpu_active(raw_smp_processor_id()));
    // With 3 active CPUs, 4 threads go through the states, but done counts only the 3 queued
    // works, as this CPU has none.
    msdata.num_threads = num_active_cpus() + 1;

    // No sleeping on an inactive CPU.
    while (!mutex_trylock(&stop_cpus_mutex))
        cpu_relax();

    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_init_done(&done, num_active_cpus());
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done, true);
    int ret = multi_cpu_stop(&msdata);

    // Polled rather than handed to wait_for_stop_done, which would call schedule().
    while (atomic_read(&done.nr_todo))
        cpu_relax();
    // The record is on this stack: the last stopper is done with it only
    // once it has cleared the waiter.
    wait_for_stop_done_release(&done);

    mutex_unlock(&stop_cpus_mutex);
    // This CPU's own non-zero result wins over one from the stoppers.
    return ret ?: done.ret;
}

// ---- The stopper threads ---------------------------------------------------------------

static int cpu_stop_should_run(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&stopper->lock, flags);
    // Tested under the lock, as works may be added from other CPUs at the same time.
    int run = !list_empty(&stopper->works);
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    return run;
}

static noinline void report_leaked_preempt_count(cpu_stop_fn_t fn, void *arg)
{
    char namebuf[KSYM_NAME_LEN];
    const char *name = kallsyms_lookup((unsigned long)fn, nullptr, nullptr, nullptr, namebuf);
    WARN_ONCE(1, "cpu_stop: %s(%p) leaked preempt count\n", name, arg);
}

static void cpu_stopper_thread(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

    for (;;) {
        struct cpu_stop_work *work = nullptr;
        raw_spin_lock_irq(&stopper->lock);
        if (!list_empty(&stopper->works)) {
            work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
            // Unlinked before it runs, so the buffer is off the list by the time its owner can
            // reuse it.
            list_del_init(&work->list);
        }
        raw_spin_unlock_irq(&stopper->lock);
        if (!work)
            return;

        // Copied out because the work is not touched once fn starts; fn may therefore queue the
        // same buffer again.
        struct cpu_stop_done *done = work->done;
        cpu_stop_fn_t fn = work->fn;
        void *arg = work->arg;

        // Wait for a multi-CPU queueing in progress to finish.
        lg_global_lock(&stop_cpus_lock);
        // The lock guards nothing here; passing through it is the wait.
        lg_global_unlock(&stop_cpus_lock);

        preempt_disable();
        int ret = fn(arg);
        if (ret && done)
            done->ret = ret;
        preempt_enable();
        // The count should be back at 0. If fn disables preemption once too often it goes 1, 2 and
        // then 1 after preempt_enable, which is reported but not corrected.
        if (unlikely(preempt_count()))
            report_leaked_preempt_count(fn, arg);

        unsigned long flags;
        // The waiter may be spinning between the count reaching 0 and its pointer being cleared,
        // so no interrupt is let in to stretch that gap.
        local_irq_save(flags);
        cpu_stop_signal_done(done, true);
        local_irq_restore(flags);
    }
}

static void cpu_stop_create(unsigned int cpu)
{
    // Relies on cpu_stopper_task already holding this CPU's thread, which is stored through the
    // .store pointer of cpu_stop_threads.
    sched_set_stop_task((int)cpu, per_cpu(cpu_stopper_task, cpu));
}

// Finishes pending works as not executed and then refuses new ones, all under one lock hold, so
// that none can slip in between and be stranded.
static void cpu_stop_park(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    struct cpu_stop_work *work, *tmp;
    unsigned long flags;

    raw_spin_lock_irqsave(&stopper->lock, flags);
    list_for_each_entry_safe(work, tmp, &stopper->works, list) {
        // Unlinked before signalling, since the waiter may then return and take the work on its
        // stack with it. The _safe loop has already fetched the next entry.
        list_del_init(&work->list);
        cpu_stop_signal_done(work->done, false);
    }
    stopper->enabled = false;
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
}

static void cpu_stop_unpark(unsigned int cpu)
{
    struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
    // The _irq variants turn interrupts on at unlock whatever they were before, so this must be
    // called with them enabled.
    raw_spin_lock_irq(&stopper->lock);
    stopper->enabled = true;
    raw_spin_unlock_irq(&stopper->lock);
}

// The stopper accepts works from setup or pre_unpark until park; both starting hooks share one
// function, as setting enabled twice does no harm.
struct smp_hotplug_thread cpu_stop_threads = {
    .store              = &cpu_stopper_task,
    .list               = {},
    .thread_should_run  = cpu_stop_should_run,
    .thread_fn          = cpu_stopper_thread,
    .create             = cpu_stop_create,
    .setup              = cpu_stop_unpark,
    .cleanup            = nullptr,
    .park               = cpu_stop_park,
    .unpark             = nullptr,
    .pre_unpark         = cpu_stop_unpark,
    .selfparking        = true,
    .thread_comm        = "migration/%u",
};

static int __init cpu_stop_init(void)
{
    unsigned int cpu;
    // Every possible CPU's lock and list must be ready before registration, because the thread
    // hooks use them.
    for_each_possible_cpu(cpu) {
        struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
        raw_spin_lock_init(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
    }
    lg_lock_init(&stop_cpus_lock, "stop_cpus_lock");
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    // Last, so that __stop_machine does not queue works before the threads are registered.
    stop_machine_initialized = true;
    return 0;
}
early_initcall(cpu_stop_init);

} // extern "C"

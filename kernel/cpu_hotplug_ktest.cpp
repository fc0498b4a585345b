// CPU hotplug: refused requests, the notifier events in order and on the
// right CPUs, callbacks that refuse, pinned sections (asleep, switched out
// or running) holding an unplug off, repeated offline/online cycles under
// load with nothing lost, the suspend-time removal of the secondary CPUs,
// per-CPU threads that follow their CPU, and the log's time stamps and the
// clock of a CPU that comes back after a long time down. Cases that need a CPU to take
// down use CPU 3 of the --smp 4 runs.
#include "cpu_ktest.h"
#include <tovra/irq_work.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpu.h>
#include <tovra/smpboot.h>
#include <tovra/stop_machine.h>
#include <tovra/percpu_counter.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/vmstat.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include <tovra/hrtimer.h>
#include <tovra/delay.h>
#include <tovra/sched_clock.h>
#include <tovra/timekeeping.h>
#include <tovra/string.h>
#include "printk/internal.h"
#include "sched/clock.h"

using namespace cpu_ktest;

KTEST(cpu_hotplug, bad_requests_are_refused)
{
    int offline = offline_possible_cpu();
    // With one CPU online every down is refused as the last one first.
    const int bad_down = num_online_cpus() == 1 ? -EBUSY : -EINVAL;
    struct {
        const char *what;
        int (*op)(unsigned int);
        unsigned int cpu;
        int want;
    } cases[] = {
        { "up online", cpu_up, 0, -EINVAL },
        { "up beyond possible", cpu_up, (unsigned int)nr_cpu_ids, -EINVAL },
        { "up far beyond", cpu_up, 4096, -EINVAL },
        { "down beyond possible", cpu_down, (unsigned int)nr_cpu_ids, bad_down },
        { "down far beyond", cpu_down, 100000, bad_down },
    };
    for (auto &c : cases)
        KEXPECT_EQ(c.op(c.cpu), c.want, "%s (cpu %u)", c.what, c.cpu);
    if (offline >= 0) {
        // Possible but never present: nothing to start.
        KEXPECT_EQ(cpu_down((unsigned int)offline), num_online_cpus() == 1 ? -EBUSY : -EINVAL);
        if (!cpu_present(offline))
            KEXPECT_EQ(cpu_up((unsigned int)offline), -EINVAL);
    }

    // The last online CPU stays, whichever it is.
    if (num_online_cpus() == 1) {
        KEXPECT_EQ(cpu_down(0), -EBUSY);
    } else {
        // The highest online CPU, so the case holds with any number of CPUs.
        unsigned int last = 0;
        for (unsigned int cpu = 1; cpu < (unsigned int)nr_cpu_ids; cpu++)
            if (cpu_online(cpu))
                last = cpu;
        KEXPECT_EQ(cpu_down(last), 0);
        KEXPECT_EQ(cpu_down(last), num_online_cpus() == 1 ? -EBUSY : -EINVAL, "already down");
        KEXPECT_EQ(cpu_up(last), 0);
    }
    KEXPECT(cpu_online(0));

    // While hotplug is disabled nothing moves.
    cpu_hotplug_disable();
    KEXPECT_EQ(cpu_up(0), -EBUSY);
    KEXPECT_EQ(cpu_down(num_online_cpus() > 1 ? 1 : 0), -EBUSY);
    cpu_hotplug_enable();
}

namespace {

constexpr int MAX_EVENTS = 32;

struct event_log {
    unsigned long action[MAX_EVENTS];
    int on_cpu[MAX_EVENTS];
    bool irqs_off[MAX_EVENTS];
    atomic_t n;
    unsigned long refuse;          // this action gets NOTIFY_BAD
};

event_log high_log, low_log;

void log_event(event_log *log, unsigned long action)
{
    int i = atomic_inc_return(&log->n) - 1;
    if (i < MAX_EVENTS) {
        log->action[i] = action;
        log->on_cpu[i] = raw_smp_processor_id();
        log->irqs_off[i] = irqs_disabled();
    }
}

int high_cb(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    if (hcpu_to_cpu(hcpu) != 3)
        return NOTIFY_OK;
    log_event(&high_log, action);
    return NOTIFY_OK;
}

int low_cb(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    if (hcpu_to_cpu(hcpu) != 3)
        return NOTIFY_OK;
    log_event(&low_log, action);
    return action == low_log.refuse ? NOTIFY_BAD : NOTIFY_OK;
}

struct notifier_block high_nb = { high_cb, nullptr, 100 };
struct notifier_block low_nb = { low_cb, nullptr, -100 };

void clear_logs(unsigned long refuse)
{
    high_log = {};
    low_log = {};
    low_log.refuse = refuse;
}

} // namespace

// A down and an up of CPU 3: every event once, in order; DYING and
// STARTING on CPU 3 itself with interrupts off, the others elsewhere.
KTEST(cpu_hotplug, events_arrive_in_order_on_the_right_cpus)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    KASSERT(register_cpu_notifier(&high_nb) == 0);
    clear_logs(0);
    KEXPECT_EQ(cpu_down(3), 0);
    KEXPECT_EQ(cpu_up(3), 0);
    unregister_cpu_notifier(&high_nb);

    struct {
        unsigned long action;
        bool on_cpu3;
    } want[] = {
        { CPU_DOWN_PREPARE, false }, { CPU_DYING, true }, { CPU_DEAD, false },
        { CPU_POST_DEAD, false },    { CPU_UP_PREPARE, false }, { CPU_STARTING, true },
        { CPU_ONLINE, false },
    };
    KEXPECT_EQ(atomic_read(&high_log.n), (int)ARRAY_SIZE(want));
    for (unsigned int i = 0; i < ARRAY_SIZE(want) && i < (unsigned int)atomic_read(&high_log.n); i++) {
        KEXPECT_EQ(high_log.action[i], want[i].action, "event %u", i);
        KEXPECT_EQ(high_log.on_cpu[i] == 3, want[i].on_cpu3, "event %u on cpu %d", i,
                   high_log.on_cpu[i]);
        if (want[i].on_cpu3)
            KEXPECT(high_log.irqs_off[i], "event %u", i);
    }
    KEXPECT(cpu_online(3) && cpu_active(3));
}

// A callback that refuses stops the operation: callbacks after it never see
// the event, those before it get the cancel event, and the CPU stays where
// it was.
KTEST(cpu_hotplug, a_refusing_callback_cancels_the_operation)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    KASSERT(register_cpu_notifier(&high_nb) == 0);
    KASSERT(register_cpu_notifier(&low_nb) == 0);
    // Down refused at DOWN_PREPARE.
    clear_logs(CPU_DOWN_PREPARE);
    KEXPECT_EQ(cpu_down(3), -EPERM);
    KEXPECT(cpu_online(3) && cpu_active(3));
    KEXPECT_EQ(atomic_read(&high_log.n), 2);
    KEXPECT_EQ(high_log.action[0], (unsigned long)CPU_DOWN_PREPARE);
    KEXPECT_EQ(high_log.action[1], (unsigned long)CPU_DOWN_FAILED);
    KEXPECT_EQ(atomic_read(&low_log.n), 1, "the refusing one gets no cancel");

    // Up refused at UP_PREPARE.
    clear_logs(0);
    KASSERT(cpu_down(3) == 0);
    clear_logs(CPU_UP_PREPARE);
    KEXPECT_EQ(cpu_up(3), -EPERM);
    KEXPECT(!cpu_online(3));
    KEXPECT_EQ(atomic_read(&high_log.n), 2);
    KEXPECT_EQ(high_log.action[0], (unsigned long)CPU_UP_PREPARE);
    KEXPECT_EQ(high_log.action[1], (unsigned long)CPU_UP_CANCELED);
    KEXPECT_EQ(atomic_read(&low_log.n), 1);

    unregister_cpu_notifier(&low_nb);
    unregister_cpu_notifier(&high_nb);
    KEXPECT_EQ(cpu_up(3), 0);
    KEXPECT(cpu_online(3));
}

namespace {

enum class hold : u8 { sleeps, yields, spins };

struct pin_probe {
    spinlock_t lock;
    hold how;
    volatile bool locked;
    volatile bool release;
    volatile int cpu_after;
    atomic_t down_done;
    int down_ret;
};

// Holds a sleeping spinlock on CPU 3 (a migrate-disabled section) until
// released: asleep in it, switched out by cond_resched, or running all
// along. Then it reports where it runs once the section is over.
int hold_lock_on_cpu3(void *arg)
{
    auto *p = (pin_probe *)arg;
    spin_lock(&p->lock);
    p->locked = true;
    while (!READ_ONCE(p->release)) {
        switch (p->how) {
        case hold::sleeps:
            msleep(1);
            break;
        case hold::yields:
            cond_resched();
            break;
        case hold::spins:
            cpu_relax();
            break;
        }
    }
    spin_unlock(&p->lock);
    while (!kthread_should_stop()) {
        p->cpu_after = smp_processor_id();
        msleep(1);
    }
    return 0;
}

int take_cpu3_down(void *arg)
{
    auto *p = (pin_probe *)arg;
    p->down_ret = cpu_down(3);
    atomic_inc(&p->down_done);
    return wait_for_stop();
}

} // namespace

// A task holding a sleeping spinlock on CPU 3 keeps running there until it
// leaves the section, whether it sleeps, is switched out or never leaves
// the CPU inside it: the unplug waits for it, and it moves once it is out.
KTEST(cpu_hotplug, a_pinned_section_holds_the_unplug_off)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    const struct {
        hold how;
        const char *what;
    } cases[] = {
        { hold::sleeps, "asleep in the section" },
        { hold::yields, "switched out in the section" },
        { hold::spins, "running in the section" },
    };
    for (const auto &c : cases) {
        static pin_probe p;
        p = {};
        p.how = c.how;
        p.cpu_after = -1;
        spin_lock_init(&p.lock);
        struct task_struct *holder = kthread_create(hold_lock_on_cpu3, &p, "pinned3");
        KASSERT(!IS_ERR(holder), "%s", c.what);
        kthread_bind(holder, 3);
        get_task_struct(holder);
        wake_up_process(holder);
        KASSERT(wait_for([&] { return p.locked; }), "%s", c.what);

        struct task_struct *downer = kthread_run(take_cpu3_down, &p, "down3");
        KASSERT(!IS_ERR(downer), "%s", c.what);
        get_task_struct(downer);

        msleep(200);
        KEXPECT_EQ(atomic_read(&p.down_done), 0, "the unplug passed a section %s", c.what);
        KEXPECT_EQ(task_cpu(holder), 3u, "%s", c.what);
        p.release = true;
        KEXPECT(wait_for([&] { return atomic_read(&p.down_done) == 1; }), "%s", c.what);
        KEXPECT_EQ(p.down_ret, 0, "%s", c.what);
        KEXPECT(!cpu_online(3), "%s", c.what);
        // Out of its section the holder runs elsewhere.
        KEXPECT(wait_for([&] { return p.cpu_after >= 0 && p.cpu_after != 3; }), "%s: on %d",
                c.what, p.cpu_after);
        kthread_stop(holder);
        kthread_stop(downer);
        put_task_struct(holder);
        put_task_struct(downer);
        KEXPECT_EQ(cpu_up(3), 0, "%s", c.what);
    }
}

namespace {

struct load {
    volatile bool stop;
    struct mutex mtx;
    spinlock_t lock;
    struct percpu_counter counter;
    long under_lock;               // changed only under lock
    long under_mtx;                // changed only under mtx
    atomic_t ops;
    atomic_t net;                  // what both counters must read
    volatile bool pause;
    atomic_t paused;
};

int load_thread(void *arg)
{
    auto *l = (load *)arg;
    while (!l->stop) {
        if (l->pause) {
            atomic_inc(&l->paused);
            while (l->pause && !l->stop)
                msleep(1);
            atomic_dec(&l->paused);
            continue;
        }
        unsigned int seed = (unsigned int)atomic_read(&l->ops);
        unsigned int order = seed & 1;
        void *obj = kmalloc(64 + (seed & 511), GFP_KERNEL);
        struct page *pg = alloc_pages(GFP_KERNEL, order);
        // Read, pause, write: a section that is not exclusive loses updates.
        spin_lock(&l->lock);
        long v = l->under_lock;
        cpu_relax();
        l->under_lock = v + (seed & 2 ? 1 : -1);
        spin_unlock(&l->lock);
        mutex_lock(&l->mtx);
        v = l->under_mtx;
        cpu_relax();
        l->under_mtx = v + (seed & 2 ? 1 : -1);
        mutex_unlock(&l->mtx);
        atomic_add(seed & 2 ? 1 : -1, &l->net);
        percpu_counter_add(&l->counter, 1);
        percpu_counter_add(&l->counter, -1);
        if (pg)
            __free_pages(pg, order);
        kfree(obj);
        atomic_inc(&l->ops);
        cond_resched();
    }
    return wait_for_stop();
}

// Pages free, held by slab caches (which keep and release pages as they
// like) or by thread stacks, with every online CPU's counter deltas: what
// memory use leaves constant once the users are quiet, however many
// threads come and go. Cached per-CPU pages are drained first and freed
// tasks are given back.
struct census {
    long free, slab, stacks, threads;
    long pages() const { return free + slab + stacks * (long)(THREAD_SIZE / PAGE_SIZE); }
};

long zone_item_sum(enum zone_stat_item item)
{
    long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        sum += atomic_long_read(&zone->vm_stat[item]);
        int cpu;
        for_each_online_cpu(cpu)
            sum += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
    }
    return sum;
}

census take_census(void)
{
    rcu_barrier();
    drain_all_pages();
    census c;
    c.free = zone_item_sum(NR_FREE_PAGES);
    c.slab = zone_item_sum(NR_SLAB_RECLAIMABLE) + zone_item_sum(NR_SLAB_UNRECLAIMABLE);
    c.stacks = zone_item_sum(NR_KERNEL_STACK);
    c.threads = nr_threads;
    return c;
}

} // namespace

// CPU 3 goes down and up many times while threads on every CPU allocate
// and free memory and take sleeping locks: afterwards the free-page total
// and the per-CPU counter are what they were, and every thread still runs.
KTEST(cpu_hotplug, offline_online_cycles_under_load_lose_nothing)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    static load l;
    l = {};
    mutex_init(&l.mtx);
    spin_lock_init(&l.lock);
    KASSERT(percpu_counter_init(&l.counter, 1000) == 0);

    l.pause = true;
    struct task_struct *t[2 * NR_CPUS] = {};
    int cpu, n = 0;
    for_each_online_cpu(cpu) {
        for (int k = 0; k < 2; k++) {
            // One thread bound to its CPU, one free to move.
            struct task_struct *task = kthread_create(load_thread, &l, "load%d.%d", cpu, k);
            KASSERT(!IS_ERR(task));
            if (k == 0)
                kthread_bind(task, cpu);
            get_task_struct(task);
            wake_up_process(task);
            t[n++] = task;
        }
    }
    KASSERT(wait_for([&] { return atomic_read(&l.paused) == n; }));
    // Both counts are taken with CPU 3 down: an online CPU holds pages of
    // its own.
    KASSERT(cpu_down(3) == 0);
    census before = take_census();
    l.pause = false;

    const int cycles = 20;
    for (int i = 0; i < cycles; i++) {
        int ops = atomic_read(&l.ops);
        KASSERT(cpu_up(3) == 0, "cycle %d", i);
        KEXPECT(wait_for([&] { return atomic_read(&l.ops) > ops + 10; }), "cycle %d", i);
        KASSERT(cpu_down(3) == 0, "cycle %d", i);
        KEXPECT(!cpu_online(3));
    }

    // CPU 3's share must have come back. Worker pools start and retire
    // threads meanwhile: their stacks are counted, so the totals match
    // exactly.
    l.pause = true;
    KEXPECT(wait_for([&] { return atomic_read(&l.paused) == n; }));
    census after = take_census();
    KEXPECT_EQ(before.pages(), after.pages(),
               "over %d cycles: free %+ld slab %+ld stacks %+ld (threads %+ld)", cycles,
               after.free - before.free, after.slab - before.slab, after.stacks - before.stacks,
               after.threads - before.threads);
    l.stop = true;
    for (int i = 0; i < n; i++) {
        kthread_stop(t[i]);
        put_task_struct(t[i]);
    }
    KEXPECT_EQ(l.under_lock, (long)atomic_read(&l.net));
    KEXPECT_EQ(l.under_mtx, (long)atomic_read(&l.net));
    KEXPECT_EQ(percpu_counter_sum(&l.counter), 1000LL);
    percpu_counter_destroy(&l.counter);

    KEXPECT_EQ(cpu_up(3), 0);
}

namespace {

struct leftovers {
    struct percpu_counter *counter;
    bool done;
};

// Leaves pages in CPU 3's page lists and a delta in its counter slot.
int leave_state_on_cpu3(void *arg)
{
    auto *l = (leftovers *)arg;
    struct page *pages[16];
    for (auto &pg : pages)
        pg = alloc_page(GFP_KERNEL);
    for (auto &pg : pages)
        if (pg)
            __free_page(pg);
    percpu_counter_add(l->counter, 5);
    count_vm_event(PGFREE);
    l->done = true;
    return wait_for_stop();
}

} // namespace

// A dead CPU's cached pages, statistics deltas and counter slots go back to
// the shared totals at once, not when it returns.
KTEST(cpu_hotplug, a_dead_cpus_per_cpu_state_is_folded_back)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    static struct percpu_counter counter;
    KASSERT(percpu_counter_init(&counter, 100) == 0);
    static leftovers l;
    l = { &counter, false };
    struct task_struct *t = kthread_create(leave_state_on_cpu3, &l, "leave3");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, 3);
    get_task_struct(t);
    wake_up_process(t);
    KASSERT(wait_for([&] { return l.done; }));
    kthread_stop(t);
    put_task_struct(t);

    int cached = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        cached += per_cpu_ptr(zone->pageset, 3)->pcp.count;
    KASSERT(cached > 0, "the fixture left no pages on CPU 3");

    KASSERT(cpu_down(3) == 0);
    KEXPECT_EQ(percpu_counter_sum(&counter), 105LL);
    for_each_populated_zone(zone) {
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, 3);
        KEXPECT_EQ(p->pcp.count, 0, "zone %s", zone->name);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            KEXPECT_EQ((int)p->vm_stat_diff[i], 0, "zone %s item %d", zone->name, i);
    }
    KEXPECT_EQ(per_cpu(vm_event_states, 3).event[PGFREE], 0UL);
    KEXPECT_EQ(cpu_up(3), 0);
    percpu_counter_destroy(&counter);
}

// Suspend's removal of the secondary CPUs: only the first CPU stays, no CPU
// comes up meanwhile, and exactly those CPUs come back.
KTEST(cpu_hotplug, nonboot_cpus_go_and_come_back)
{
    if (!cpus_online(2, "cpu_hotplug"))
        return;
    struct cpumask before;
    cpumask_copy(&before, cpu_online_mask);
    KASSERT(disable_nonboot_cpus() == 0);
    KEXPECT_EQ(num_online_cpus(), 1u);
    KEXPECT(cpu_online(0));
    KEXPECT_EQ(cpu_up(1), -EBUSY);
    enable_nonboot_cpus();
    KEXPECT(cpumask_equal(cpu_online_mask, &before), "online %lx, before %lx",
            cpumask_bits(cpu_online_mask)[0], cpumask_bits(&before)[0]);
    KEXPECT(cpumask_equal(cpu_active_mask, &before));
    KEXPECT(cpumask_empty(&frozen_cpus));
}

namespace {

enum hook { H_CREATE, H_SETUP, H_RUN, H_PARK, H_UNPARK, H_PRE_UNPARK, H_CLEANUP, NR_HOOKS };
const char *const hook_names[] = { "create", "setup", "run", "park", "unpark", "pre_unpark",
                                   "cleanup" };

struct hook_log {
    atomic_t calls[NR_CPUS][NR_HOOKS];
    atomic_t wrong_cpu;             // a hook that runs in the thread ran elsewhere
    atomic_t want_run[NR_CPUS];
};

hook_log hl;
DEFINE_PER_CPU(struct task_struct *, test_hp_thread);
DEFINE_PER_CPU(struct task_struct *, test_selfpark_thread);

void note(unsigned int cpu, hook h, bool in_thread)
{
    atomic_inc(&hl.calls[cpu][h]);
    if (in_thread && (unsigned int)raw_smp_processor_id() != cpu)
        atomic_inc(&hl.wrong_cpu);
}

int hp_should_run(unsigned int cpu) { return atomic_read(&hl.want_run[cpu]) > 0; }
void hp_fn(unsigned int cpu)
{
    atomic_dec(&hl.want_run[cpu]);
    note(cpu, H_RUN, true);
}
void hp_create(unsigned int cpu) { note(cpu, H_CREATE, false); }
void hp_setup(unsigned int cpu) { note(cpu, H_SETUP, true); }
void hp_cleanup(unsigned int cpu, bool online) { note(cpu, H_CLEANUP, false); }
void hp_park(unsigned int cpu) { note(cpu, H_PARK, true); }
void hp_unpark(unsigned int cpu) { note(cpu, H_UNPARK, true); }
void hp_pre_unpark(unsigned int cpu) { note(cpu, H_PRE_UNPARK, false); }
int never_run(unsigned int cpu) { return 0; }
void nothing_fn(unsigned int cpu) {}

struct smp_hotplug_thread test_hp = {
    .store = &test_hp_thread,
    .list = {},
    .thread_should_run = hp_should_run,
    .thread_fn = hp_fn,
    .create = hp_create,
    .setup = hp_setup,
    .cleanup = hp_cleanup,
    .park = hp_park,
    .unpark = hp_unpark,
    .pre_unpark = hp_pre_unpark,
    .selfparking = false,
    .thread_comm = "hptest/%u",
};

// Parks itself; the controller must leave it alone.
struct smp_hotplug_thread test_selfpark = {
    .store = &test_selfpark_thread,
    .list = {},
    .thread_should_run = never_run,
    .thread_fn = nothing_fn,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = true,
    .thread_comm = "hpself/%u",
};

} // namespace

// A registered per-CPU thread starts on every online CPU, runs its hooks on
// its CPU, is parked when its CPU goes and unparked (unpark hook first) when
// it returns, and is cleaned up on unregistering.
KTEST(cpu_hotplug, per_cpu_threads_follow_their_cpu)
{
    hl = {};
    KASSERT(smpboot_register_percpu_thread(&test_hp) == 0);
    KASSERT(smpboot_register_percpu_thread(&test_selfpark) == 0);
    int cpu;
    for_each_online_cpu(cpu) {
        atomic_inc(&hl.want_run[cpu]);
        wake_up_process(per_cpu(test_hp_thread, cpu));
        KEXPECT(wait_for([&] { return atomic_read(&hl.calls[cpu][H_RUN]) == 1; }), "cpu %d", cpu);
        KEXPECT_EQ(atomic_read(&hl.calls[cpu][H_CREATE]), 1, "cpu %d", cpu);
        KEXPECT_EQ(atomic_read(&hl.calls[cpu][H_SETUP]), 1, "cpu %d", cpu);
        KEXPECT_EQ(atomic_read(&hl.calls[cpu][H_PRE_UNPARK]), 1, "cpu %d", cpu);
        // Woken at its start, it may not have reached its wait yet.
        KEXPECT(wait_for([&] {
            return READ_ONCE(per_cpu(test_selfpark_thread, cpu)->state) == (long)TASK_INTERRUPTIBLE;
        }), "cpu %d: the self-parking thread never waits", cpu);
    }
    for_each_possible_cpu(cpu) {
        if (!cpu_online(cpu))
            KEXPECT(!per_cpu(test_hp_thread, cpu), "offline cpu %d got a thread", cpu);
    }

    if (num_online_cpus() >= 4) {
        struct task_struct *self3 = per_cpu(test_selfpark_thread, 3);
        KASSERT(cpu_down(3) == 0);
        KEXPECT_EQ(atomic_read(&hl.calls[3][H_PARK]), 1);
        KEXPECT_EQ(per_cpu(test_hp_thread, 3)->state, (long)TASK_PARKED);
        // Nobody parked the self-parking thread: it still sleeps in its loop.
        KEXPECT_EQ(self3->state, (long)TASK_INTERRUPTIBLE);
        KASSERT(cpu_up(3) == 0);
        atomic_inc(&hl.want_run[3]);
        wake_up_process(per_cpu(test_hp_thread, 3));
        KEXPECT(wait_for([&] { return atomic_read(&hl.calls[3][H_RUN]) == 2; }));
        KEXPECT_EQ(atomic_read(&hl.calls[3][H_PRE_UNPARK]), 2);
        KEXPECT_EQ(atomic_read(&hl.calls[3][H_UNPARK]), 1);
        KEXPECT_EQ(atomic_read(&hl.calls[3][H_SETUP]), 1, "setup only once");
        KEXPECT_EQ(atomic_read(&hl.calls[3][H_CREATE]), 1, "the thread was kept");
    }

    smpboot_unregister_percpu_thread(&test_selfpark);
    smpboot_unregister_percpu_thread(&test_hp);
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(atomic_read(&hl.calls[cpu][H_CLEANUP]), 1, "cpu %d", cpu);
        KEXPECT(!per_cpu(test_hp_thread, cpu), "cpu %d", cpu);
    }
    KEXPECT_EQ(atomic_read(&hl.wrong_cpu), 0);
    (void)hook_names;
}

namespace {

struct hrtimer_probe {
    struct hrtimer timer;
    volatile int fired;
};

enum hrtimer_restart hrtimer_probe_fired(struct hrtimer *t)
{
    container_of(t, struct hrtimer_probe, timer)->fired = 1;
    return HRTIMER_NORESTART;
}

void start_hrtimer_probe_here(void *arg)
{
    auto *p = static_cast<struct hrtimer_probe *>(arg);
    hrtimer_start(&p->timer, ns_to_ktime(10 * NSEC_PER_MSEC), HRTIMER_MODE_REL_PINNED);
}

void mend_hrtimer_hang_here(void *)
{
    this_cpu_ptr(&hrtimer_bases)->hang_detected = 0;
    hrtimer_peek_ahead_timers();
}

} // namespace

// A CPU that went down while its timer interrupt was giving the system air
// (a hang: it programs one late event and lets nothing else reprogram)
// comes back with a clean slate and runs its high-resolution timers.
KTEST(cpu_hotplug, a_cpu_that_went_down_in_a_timer_hang_runs_its_timers_again)
{
    int cpu = (int)cpumask_last(cpu_online_mask);
    if (cpu < 1)
        return;
    KASSERT(cpu_down(cpu) == 0);
    per_cpu(hrtimer_bases, cpu).hang_detected = 1;
    KASSERT(cpu_up(cpu) == 0);
    // Not hang_detected itself: on a loaded host the CPU may meet a real
    // hang at once, and its next interrupt clears that.
    // Its switch to high resolution comes with its first timer softirq.
    for (int i = 0; i < 10000 && !READ_ONCE(per_cpu(hrtimer_bases, cpu).hres_active); i++)
        mdelay(1);
    static struct hrtimer_probe probe;
    probe.fired = 0;
    hrtimer_init(&probe.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    probe.timer.function = hrtimer_probe_fired;
    probe.timer.irqsafe = 1;
    KASSERT(smp_call_function_single(cpu, start_hrtimer_probe_here, &probe, 1) == 0);
    // 10 ms away; the bound only guards against a timer that never runs.
    for (int i = 0; i < 5000 && !probe.fired; i++)
        mdelay(1);
    KEXPECT(probe.fired, "cpu %d ran no timer", cpu);
    if (!probe.fired)
        smp_call_function_single(cpu, mend_hrtimer_hang_here, nullptr, 1);
    hrtimer_cancel(&probe.timer);
}

extern "C" struct notifier_block hrtimers_nb;

// A timer last armed on a CPU keeps that CPU's base as its lock while the
// CPU is down: a canceller may hold that lock (here: this thread) while the
// CPU is prepared to come back, and keeps it.
KTEST(cpu_hotplug, a_timer_base_lock_held_while_its_cpu_is_prepared_stays_held)
{
    int cpu = (int)cpumask_last(cpu_online_mask);
    if (cpu < 1)
        return;
    KASSERT(cpu_down(cpu) == 0);
    struct hrtimer_cpu_base *base = &per_cpu(hrtimer_bases, cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&base->lock, flags);
    hrtimers_nb.notifier_call(&hrtimers_nb, CPU_UP_PREPARE, (void *)(long)cpu);
    bool held = raw_spin_is_locked(&base->lock);
    // Set up again under us: take the fresh lock word, so that the unlock
    // leaves both it and this thread's preemption count as they were.
    if (!held)
        arch_spin_lock(&base->lock.raw_lock);
    raw_spin_unlock_irqrestore(&base->lock, flags);
    KEXPECT(held, "the lock of cpu %d was set up again under its holder", cpu);
    KASSERT(cpu_up(cpu) == 0);
}

namespace {

// The log's position now.
struct log_mark {
    u64 seq;
    u32 idx;
};

log_mark log_now()
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    return { log_next_seq, log_next_idx };
}

// The records from m on: how many, the largest step back in their time
// stamps (0 when none went back) and whether one begins with text.
struct log_window {
    unsigned records;
    bool lost;           // the ring dropped part of the window
    u64 worst_back;
    char worst_text[48]; // the record that went back the most
    bool has_text;
};

log_window scan_log(log_mark m, const char *text)
{
    log_window w = {};
    size_t tlen = strlen(text);
    raw_spin_guard_irqsave g(&logbuf_lock);
    if (m.seq < log_first_seq) {
        w.lost = true;
        return w;
    }
    u64 prev = 0;
    for (u64 seq = m.seq; seq < log_next_seq; seq++) {
        const struct printk_log *msg = log_from_idx(m.idx);
        m.idx = log_next(m.idx);
        w.records++;
        if (msg->text_len >= tlen && !memcmp(log_text(msg), text, tlen))
            w.has_text = true;
        if (prev && (s64)(prev - msg->ts_nsec) > (s64)w.worst_back) {
            w.worst_back = prev - msg->ts_nsec;
            size_t n = min(sizeof(w.worst_text) - 1, (size_t)msg->text_len);
            memcpy(w.worst_text, log_text(msg), n);
            w.worst_text[n] = 0;
        }
        if ((s64)(msg->ts_nsec - prev) > 0)
            prev = msg->ts_nsec;
    }
    return w;
}

void read_local_clock(void *arg)
{
    *(u64 *)arg = local_clock();
}

} // namespace

// A CPU that was down for many ticks stamps its first lines (the ones it
// prints while it starts) after the lines before them, and its clock is
// not behind the time it was started at. Several CPUs, several cycles, each
// down for 100 ms of the global clock. Without a stable counter each CPU's
// clock follows the global one within a tick (the drift of the raw counter
// over a tick): lines of two CPUs may differ by that much, far less than a
// rest of 25 ticks.
KTEST(cpu_hotplug, a_cpu_back_from_a_long_rest_keeps_the_log_in_time_order)
{
    if (!cpus_online(2, "cpu_hotplug"))
        return;
    unsigned int last = min(num_online_cpus() - 1, 3u);
    for (int cycle = 0; cycle < 2; cycle++) {
        for (unsigned int cpu = 1; cpu <= last; cpu++) {
            KASSERT(cpu_down(cpu) == 0, "cpu %u cycle %d", cpu, cycle);
            u64 down_at = (u64)ktime_get().tv64;
            while ((u64)ktime_get().tv64 - down_at < 100 * NSEC_PER_MSEC)
                msleep(10);
            log_mark m = log_now();
            u64 up_from = local_clock();
            KASSERT(cpu_up(cpu) == 0, "cpu %u cycle %d", cpu, cycle);
            u64 its_clock = 0;
            KEXPECT_EQ(smp_call_function_single((int)cpu, read_local_clock, &its_clock, 1), 0);
            KEXPECT((s64)(its_clock - up_from) >= 0,
                    "cpu %u cycle %d: its clock %llu ns is %lld ns before its start", cpu, cycle,
                    its_clock, (long long)(up_from - its_clock));
            log_window w = scan_log(m, "Initializing CPU#");
            KEXPECT(!w.lost, "cpu %u cycle %d: the ring dropped the window", cpu, cycle);
            KEXPECT(w.has_text, "cpu %u cycle %d: no start-up line among %u records", cpu, cycle,
                    w.records);
            KEXPECT(w.worst_back < SCHED_CLOCK_TICK_NSEC,
                    "cpu %u cycle %d: \"%s\" is stamped %llu ns before the line above it", cpu,
                    cycle, w.worst_text, w.worst_back);
        }
    }
}

namespace {

// Work queued on CPU 3 after its dying step, where its own lists never run
// again: it must run elsewhere, and before the CPU comes back.
struct stray_work {
    struct irq_work work;
    atomic_t ran;
    int ran_on;
} stray;

void stray_fn(struct irq_work *w)
{
    stray.ran_on = raw_smp_processor_id();
    atomic_set(&stray.ran, 1);
}

int stray_cb(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    if (hcpu_to_cpu(hcpu) == 3 && action == CPU_DYING)
        irq_work_queue(&stray.work);
    return NOTIFY_OK;
}

// After the interrupt work's own dying step, which runs the CPU's list.
struct notifier_block stray_nb = { stray_cb, nullptr, -100 };

} // namespace

KTEST(cpu_hotplug, work_queued_on_a_dying_cpu_runs_elsewhere)
{
    if (!cpus_online(4, "cpu_hotplug"))
        return;
    init_irq_work(&stray.work, stray_fn);
    atomic_set(&stray.ran, 0);
    KASSERT(register_cpu_notifier(&stray_nb) == 0);
    KEXPECT_EQ(cpu_down(3), 0);
    unregister_cpu_notifier(&stray_nb);
    bool ran = yield_until([] { return atomic_read(&stray.ran) != 0; }, 30);
    KEXPECT(ran, "the work stayed on the dead CPU");
    if (ran)
        KEXPECT(stray.ran_on != 3, "ran on %d", stray.ran_on);
    KEXPECT_EQ(cpu_up(3), 0);
    irq_work_sync(&stray.work);
}

// Event contexts and their scheduling on a counting unit with two counters
// (a test PMU): multiplexing by rotation, pinned groups that do not fit,
// flexible groups after a failing one, and task events that follow a
// thread across CPUs while other CPUs read them and the descriptor goes.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/perf_event.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <x86/ptrace.h>

namespace {

constexpr int NR_COUNTERS = 2;

// Per CPU: counters in use and every add ever made (progress of rotation).
DEFINE_PER_CPU(int, counters_used);
atomic_t adds;

int tpmu_event_init(struct perf_event *event);

int tpmu_add(struct perf_event *event, int flags)
{
    int *used = this_cpu_ptr(&counters_used);
    if (*used >= NR_COUNTERS)
        return -EAGAIN;
    (*used)++;
    atomic_inc(&adds);
    event->hw.state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
    return 0;
}

void tpmu_del(struct perf_event *event, int) { (*this_cpu_ptr(&counters_used))--; }
void tpmu_start(struct perf_event *event, int) { event->hw.state = 0; }
void tpmu_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void tpmu_read(struct perf_event *) {}

struct pmu test_pmu = {
    .task_ctx_nr = perf_hw_context,
    .event_init = tpmu_event_init,
    .add = tpmu_add,
    .del = tpmu_del,
    .start = tpmu_start,
    .stop = tpmu_stop,
    .read = tpmu_read,
};

int tpmu_event_init(struct perf_event *event)
{
    return event->attr.type == (u32)test_pmu.type ? 0 : -ENOENT;
}

// Registers the PMU for one case; interval_ms is its rotation period.
struct registered_pmu {
    bool ok;
    explicit registered_pmu(int interval_ms)
    {
        test_pmu.hrtimer_interval_ms = interval_ms;
        ok = perf_pmu_register(&test_pmu, "ktest_counters", -1) == 0;
    }
    ~registered_pmu()
    {
        if (ok)
            perf_pmu_unregister(&test_pmu);
    }
};

struct perf_event_attr counter_attr(bool pinned)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = (u32)test_pmu.type;
    a.size = sizeof(a);
    a.pinned = pinned;
    return a;
}

struct perf_event *cpu_counter(struct perf_event_attr a)
{
    return perf_event_create_kernel_counter(&a, raw_smp_processor_id(), nullptr, nullptr, nullptr);
}

void release_all(struct perf_event **ev, int n)
{
    for (int i = 0; i < n; i++) {
        if (ev[i] && !IS_ERR(ev[i]))
            perf_event_release_kernel(ev[i]);
    }
}

} // namespace

// Three groups, two counters: rotation gives each of them time on the
// counters, and none runs all the time it is enabled.
KTEST(perf_core, flexible_groups_rotate)
{
    registered_pmu reg(4);
    KASSERT(reg.ok);
    struct perf_event *ev[3] = {};
    for (auto &e : ev) {
        e = cpu_counter(counter_attr(false));
        KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    }
    int start = atomic_read(&adds);
    // Each rotation adds at least one group that was off.
    KEXPECT(sleep_until([&] { return atomic_read(&adds) - start >= 12; }, 60), "no rotation");
    for (auto *e : ev) {
        u64 enabled = 0, running = 0;
        perf_event_read_value(e, &enabled, &running);
        KEXPECT(running > 0, "a group never went on");
        KEXPECT(enabled > running, "enabled %llu running %llu", enabled, running);
    }
    release_all(ev, 3);
    KEXPECT_EQ(this_cpu_read(counters_used), 0);
}

// A pinned group that does not fit goes to ERROR and stays there until it
// is enabled again with room for it.
KTEST(perf_core, pinned_group_that_does_not_fit)
{
    registered_pmu reg(10000);
    KASSERT(reg.ok);
    struct perf_event *ev[3] = {};
    for (auto &e : ev) {
        e = cpu_counter(counter_attr(true));
        KASSERT(!IS_ERR(e));
    }
    KEXPECT_EQ(ev[0]->state, PERF_EVENT_STATE_ACTIVE);
    KEXPECT_EQ(ev[1]->state, PERF_EVENT_STATE_ACTIVE);
    KEXPECT_EQ(ev[2]->state, PERF_EVENT_STATE_ERROR);
    perf_event_release_kernel(ev[0]);
    ev[0] = nullptr;
    perf_event_enable(ev[2]);
    KEXPECT_EQ(ev[2]->state, PERF_EVENT_STATE_ACTIVE);
    release_all(ev, 3);
    KEXPECT_EQ(this_cpu_read(counters_used), 0);
}

// After a flexible group that failed to go on, only groups of software
// events are tried.
KTEST(perf_core, flexible_group_after_a_failing_one)
{
    registered_pmu reg(10000);
    KASSERT(reg.ok);
    struct perf_event *ev[3] = {};
    ev[0] = cpu_counter(counter_attr(false));
    ev[1] = cpu_counter(counter_attr(false));
    KASSERT(!IS_ERR(ev[0]) && !IS_ERR(ev[1]));
    ev[2] = cpu_counter(counter_attr(false));       // no counter left
    KASSERT(!IS_ERR(ev[2]));
    struct perf_event_attr sw;
    memset(&sw, 0, sizeof(sw));
    sw.type = PERF_TYPE_SOFTWARE;
    sw.size = sizeof(sw);
    sw.config = PERF_COUNT_SW_CPU_CLOCK;
    struct perf_event *clock = cpu_counter(sw);
    KASSERT(!IS_ERR(clock));
    KEXPECT_EQ(ev[2]->state, PERF_EVENT_STATE_INACTIVE);
    KEXPECT_EQ(clock->state, PERF_EVENT_STATE_ACTIVE, "software group not tried");
    // A disabled event gives its counter back; enabling it again finds none.
    perf_event_disable(ev[0]);
    KEXPECT_EQ(ev[0]->state, PERF_EVENT_STATE_OFF);
    KEXPECT_EQ(this_cpu_read(counters_used), 1);
    perf_event_enable(ev[0]);
    KEXPECT_EQ(ev[0]->state, PERF_EVENT_STATE_ACTIVE);
    perf_event_release_kernel(clock);
    release_all(ev, 3);
}

// An event on an offline or impossible CPU is refused.
KTEST(perf_core, cpu_events_need_an_online_cpu)
{
    struct perf_event_attr sw;
    memset(&sw, 0, sizeof(sw));
    sw.type = PERF_TYPE_SOFTWARE;
    sw.size = sizeof(sw);
    sw.config = PERF_COUNT_SW_CPU_CLOCK;
    struct { int cpu; long err; } cases[] = {
        { ktest_offline_cpu(), -ENODEV },
        { nr_cpu_ids, -EINVAL },
        { -1, -EINVAL },
    };
    for (auto &c : cases) {
        if (c.cpu < 0 && c.err == -ENODEV)
            continue;
        struct perf_event *e = perf_event_create_kernel_counter(&sw, c.cpu, nullptr, nullptr, nullptr);
        KEXPECT_EQ(IS_ERR(e) ? PTR_ERR(e) : 0, c.err, "cpu %d", c.cpu);
        if (!IS_ERR(e))
            perf_event_release_kernel(e);
    }
}

namespace {

constexpr int HOPS = 64, PER_HOP = 100;

struct hopper {
    atomic_t progress;
    atomic_t done;
};

// Reports emulation faults while moving over every online CPU.
int hop_and_count(void *arg)
{
    auto *h = (struct hopper *)arg;
    int cpu = -1;
    for (int i = 0; i < HOPS; i++) {
        cpu = cpumask_next(cpu, cpu_online_mask);
        if (cpu >= nr_cpu_ids)
            cpu = cpumask_first(cpu_online_mask);
        set_cpus_allowed_ptr(current, cpumask_of(cpu));
        for (int j = 0; j < PER_HOP; j++) {
            struct pt_regs regs;
            perf_fetch_caller_regs(&regs, (unsigned long)__builtin_return_address(0));
            perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, 1, &regs, 0);
            if (j % 10 == 0)
                cond_resched();
        }
        atomic_inc(&h->progress);
    }
    atomic_set(&h->done, 1);
    return wait_for_stop();
}

} // namespace

// A task's event follows it over every CPU, keeps every count while other
// CPUs read it, and ends cleanly when released under a running thread.
KTEST(perf_core, task_event_follows_its_thread)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_SW_EMULATION_FAULTS;
    a.disabled = 1;
    for (int round = 0; round < 2; round++) {
        hopper h = {};
        struct task_struct *t = kthread_create(hop_and_count, &h, "perf_hop");
        KASSERT(!IS_ERR(t));
        get_task_struct(t);
        struct perf_event *e = perf_event_create_kernel_counter(&a, -1, t, nullptr, nullptr);
        KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
        struct perf_event *migrations = nullptr;
        struct perf_event_attr m = a;
        m.config = PERF_COUNT_SW_CPU_MIGRATIONS;
        migrations = perf_event_create_kernel_counter(&m, -1, t, nullptr, nullptr);
        KASSERT(!IS_ERR(migrations));
        perf_event_enable(e);
        perf_event_enable(migrations);
        wake_up_process(t);
        ktest_stall_guard guard(&h.progress);
        u64 last = 0;
        bool monotonic = true;
        while (!atomic_read(&h.done) && !guard.stuck()) {
            u64 en = 0, run = 0;
            u64 v = perf_event_read_value(e, &en, &run);
            monotonic &= v >= last;
            last = v;
            // The second round lets the descriptor go while the thread runs.
            if (round == 1 && atomic_read(&h.progress) > HOPS / 2) {
                perf_event_release_kernel(e);
                e = nullptr;
                break;
            }
            cond_resched();
        }
        KEXPECT(monotonic, "count went back");
        while (!atomic_read(&h.done) && !guard.stuck())
            msleep(1);
        KEXPECT(atomic_read(&h.done), "thread stuck");
        if (e) {
            u64 en = 0, run = 0;
            KEXPECT_EQ(perf_event_read_value(e, &en, &run), HOPS * PER_HOP);
            KEXPECT(run > 0 && en >= run);
            perf_event_release_kernel(e);
        }
        if (num_online_cpus() > 1) {
            u64 en = 0, run = 0;
            KEXPECT(perf_event_read_value(migrations, &en, &run) >= (u64)(HOPS / 2), "migrations");
        }
        perf_event_release_kernel(migrations);
        kthread_stop(t);
        put_task_struct(t);
    }
}

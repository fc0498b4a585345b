// Event contexts and their scheduling on a counting unit with two counters
// (a test PMU): multiplexing by rotation and writes of its interval (which
// leave the CPU's timer queue in order, and agree when two CPUs write at
// once), pinned groups that do not fit,
// flexible groups after a failing one, and task events that follow a
// thread across CPUs while other CPUs read them and the descriptor goes;
// the period of sampling software events.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/fs_file.h>
#include <tovra/perf_event.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/completion.h>
#include <tovra/syscalls.h>
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/mm.h>
#include <tovra/cred.h>
#include <uapi/tovra/fcntl.h>
#include <x86/ptrace.h>
#include "internal.h"

namespace {

constexpr int NR_COUNTERS = 2;

// Per CPU: counters in use and every add ever made (progress of rotation).
DEFINE_PER_CPU(int, counters_used);
atomic_t adds;
// Adds and deletes of the inherited copies of one watched event.
struct perf_event *watched;
atomic_t copy_moves;

int tpmu_event_init(struct perf_event *event);

int tpmu_add(struct perf_event *event, int flags)
{
    int *used = this_cpu_ptr(&counters_used);
    if (*used >= NR_COUNTERS)
        return -EAGAIN;
    (*used)++;
    atomic_inc(&adds);
    if (event->parent && event->parent == READ_ONCE(watched))
        atomic_inc(&copy_moves);
    event->hw.state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
    return 0;
}

void tpmu_del(struct perf_event *event, int)
{
    (*this_cpu_ptr(&counters_used))--;
    if (event->parent && event->parent == READ_ONCE(watched))
        atomic_inc(&copy_moves);
}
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

struct perf_event_attr dummy_attr()
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_SW_DUMMY;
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

namespace {
int behind_ran;
enum hrtimer_restart note_behind(struct hrtimer *)
{
    WRITE_ONCE(behind_ran, 1);
    return HRTIMER_NORESTART;
}
} // namespace

// A new rotation interval written while this CPU's rotation timer is due
// but not yet served (interrupts off) leaves the CPU's timer queue in
// order: a timer due just after the rotation still runs once interrupts
// are on, and is not held behind a rotation moved an hour on.
KTEST(perf_core, mux_interval_write_leaves_due_timers_in_order)
{
    registered_pmu reg(4);
    KASSERT(reg.ok);
    struct perf_cpu_context *cpuctx = this_cpu_ptr(test_pmu.pmu_cpu_context);
    struct hrtimer behind;
    hrtimer_init(&behind, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
    behind.function = note_behind;
    behind.irqsafe = 1;
    WRITE_ONCE(behind_ran, 0);
    local_irq_disable();
    ktime_t due = ktime_add_ns(ktime_get(), 100 * NSEC_PER_USEC);
    ktime_t after = ktime_add_ns(due, 1000);
    hrtimer_start(&cpuctx->hrtimer, due, HRTIMER_MODE_ABS_PINNED);
    hrtimer_start(&behind, after, HRTIMER_MODE_ABS_PINNED);
    while (ktime_get().tv64 <= after.tv64)
        cpu_relax();
    perf_pmu_set_mux_interval(&test_pmu, 3600 * MSEC_PER_SEC);
    local_irq_enable();
    KEXPECT(spin_until([] { return READ_ONCE(behind_ran) != 0; }, 5),
            "the timer due after the rotation never ran");
    hrtimer_cancel(&behind);
    hrtimer_cancel(&cpuctx->hrtimer);
}

namespace {
constexpr int MUX_ROUNDS = 6000;
atomic_t mux_round, mux_written;
atomic64_t mux_start;                   // when both writers of a round begin

void wait_for_mux_start()
{
    s64 start = atomic64_read(&mux_start);
    while (ktime_get().tv64 < start)
        cpu_relax();
}

// The second writer: one interval a round, each round's its own.
int write_mux_intervals(void *)
{
    for (int r = 1; r <= MUX_ROUNDS; r++) {
        if (!spin_until([r] { return atomic_read(&mux_round) >= r; }, 60))
            break;
        wait_for_mux_start();
        perf_pmu_set_mux_interval(&test_pmu, 1001 + 2 * r);
        atomic_set(&mux_written, r);
    }
    return kthread_wait_for_stop();
}
} // namespace

// Two writers of the rotation interval at once, on two CPUs: whichever
// wins, every CPU rotates at the interval the PMU shows (a later write of
// that value changes nothing).
KTEST(perf_core, racing_mux_interval_writes_agree)
{
    if (num_online_cpus() < 2)
        return;
    registered_pmu reg(4);
    KASSERT(reg.ok);
    atomic_set(&mux_round, 0);
    atomic_set(&mux_written, 0);
    struct task_struct *t = kthread_create(write_mux_intervals, nullptr, "ktest_mux");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, cpumask_last(cpu_online_mask));
    wake_up_process(t);
    int split = 0, done = 0;
    for (int r = 1; r <= MUX_ROUNDS; r++) {
        atomic64_set(&mux_start, ktime_get().tv64 + 2 * NSEC_PER_USEC);
        atomic_set(&mux_round, r);
        wait_for_mux_start();
        perf_pmu_set_mux_interval(&test_pmu, 1000 + 2 * r);
        if (!spin_until([r] { return atomic_read(&mux_written) >= r; }, 60))
            break;
        done = r;
        const s64 want = (s64)NSEC_PER_MSEC * READ_ONCE(test_pmu.hrtimer_interval_ms);
        int cpu;
        for_each_possible_cpu(cpu) {
            if (per_cpu_ptr(test_pmu.pmu_cpu_context, cpu)->hrtimer_interval.tv64 != want) {
                split++;
                break;
            }
        }
    }
    kthread_stop(t);
    KEXPECT_EQ(done, MUX_ROUNDS, "the second writer stopped");
    KEXPECT_EQ(split, 0, "rounds of %d whose CPUs disagree with the PMU's interval", done);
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

// A PMU's CPU context moved to another CPU: a branch-stack event's count
// of its CPU goes along, so that the new CPU's switches flush the branches
// it records and its freeing leaves both CPUs' counts as they were.
KTEST(perf_core, a_migrated_branch_stack_event_takes_its_cpu_count)
{
    if (num_online_cpus() < 2)
        return;
    registered_pmu pmu(4);
    KASSERT(pmu.ok);
    int src = cpumask_first(cpu_online_mask), dst = src, cpu;
    for_each_online_cpu(cpu)
        dst = cpu;
    atomic_t *at_src = &per_cpu(perf::perf_branch_stack_events, src);
    atomic_t *at_dst = &per_cpu(perf::perf_branch_stack_events, dst);
    int s0 = atomic_read(at_src), d0 = atomic_read(at_dst);
    struct perf_event_attr a = counter_attr(false);
    a.sample_period = 1000;
    a.sample_type = PERF_SAMPLE_BRANCH_STACK;
    a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY;
    struct perf_event *e = perf_event_create_kernel_counter(&a, src, nullptr, nullptr, nullptr);
    KASSERT(!IS_ERR(e), "%ld", PTR_ERR(e));
    KEXPECT_EQ(atomic_read(at_src), s0 + 1);
    perf_pmu_migrate_context(&test_pmu, src, dst);
    KEXPECT_EQ(e->cpu, dst);
    KEXPECT_EQ(atomic_read(at_src), s0, "the old CPU's count");
    KEXPECT_EQ(atomic_read(at_dst), d0 + 1, "the new CPU's count");
    perf_event_release_kernel(e);
    KEXPECT_EQ(atomic_read(at_src), s0);
    KEXPECT_EQ(atomic_read(at_dst), d0);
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
    // Its event's running time must grow: a short run may otherwise fall
    // inside a stand of the clock.
    hold_cpu_until_clock_moves();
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

namespace {

constexpr int ROUNDS = 40;
// Far more than the second child runs in all its turns.
constexpr u64 HEAD_START_NS = 50 * NSEC_PER_MSEC;

enum class hold : u8 { none, pinned, installed };

// A parent with an inherited event and its two forked children taking turns
// on one CPU.
struct turns {
    bool stat;
    hold how;
    int cpu;
    struct perf_event *switches;        // every switch on cpu
    struct completion ready, go[2];
    bool abort;                         // a child could not be made
    // What the child that gave its turn away saw just before.
    bool armed;
    u64 switches_before, moves_before;
    struct perf_event_context *ctx_before;
    // Of the switches from one child to the other with nobody between.
    atomic_t clean, moved, traded;
    atomic_t wrong_count, time_back, time_mixed;
    u64 first_wrong[2];
    u64 first_running;                  // of the first child, at its last turn
    // The parent's findings.
    long err;
    u64 total;
};

struct turn_child {
    struct turns *t;
    int me;
};

struct perf_event *own_copy()
{
    struct perf_event_context *ctx = current->perf_event_ctxp[perf_hw_context];
    struct perf_event *e;
    list_for_each_entry(e, &ctx->event_list, event_entry)
        if (e->parent == watched)
            return e;
    return nullptr;
}

// The count and running time of the running task's own copy, as its user
// page would show them. Interrupts off: a switch (a stop-machine thread)
// between the clock and the stamps would mix times of before and after it.
u64 copy_now(u64 *running)
{
    irq_guard g;
    struct perf_event *e = own_copy();
    u64 now, enabled;
    perf::calc_timer_values(e, &now, &enabled, running);
    return perf::event_count(e);
}

u64 switches_now(struct turns *t)
{
    u64 enabled = 0, running = 0;
    return perf_event_read_value(t->switches, &enabled, &running);
}

int take_turns(void *arg)
{
    auto *c = (struct turn_child *)arg;
    struct turns *t = c->t;
    const u64 unit = c->me ? 1000 : 1;
    set_cpus_allowed_ptr(current, cpumask_of(t->cpu));
    locking_ktest::make_fifo(current, 0);
    complete(&t->ready);
    wait_for_completion(&t->go[c->me]);
    if (t->abort)
        return 0;
    u64 mine = 0, last_running = 0, running = 0;
    // The first child runs ahead, so the two contexts' times differ.
    for (long i = 0; !c->me && running < HEAD_START_NS && i < 100000000; i++)
        copy_now(&running);
    for (int r = 0; r < ROUNDS; r++) {
        // One switch since the other child gave its turn: nobody between.
        if (t->armed) {
            t->armed = false;
            if (switches_now(t) - t->switches_before == 1) {
                atomic_inc(&t->clean);
                if ((u64)atomic_read(&copy_moves) != t->moves_before)
                    atomic_inc(&t->moved);
                if (current->perf_event_ctxp[perf_hw_context] == t->ctx_before)
                    atomic_inc(&t->traded);
            }
        }
        u64 got = copy_now(&running);
        if (got != mine && atomic_inc_return(&t->wrong_count) == 1) {
            t->first_wrong[0] = got;
            t->first_wrong[1] = mine;
        }
        if (running < last_running)
            atomic_inc(&t->time_back);
        // Not the other task's time, nor the sum of both.
        if (c->me ? running >= t->first_running : running < HEAD_START_NS)
            atomic_inc(&t->time_mixed);
        if (!c->me)
            t->first_running = running;
        last_running = running;
        atomic64_add((s64)unit, &own_copy()->count);
        mine += unit;
        t->ctx_before = current->perf_event_ctxp[perf_hw_context];
        t->moves_before = (u64)atomic_read(&copy_moves);
        t->switches_before = switches_now(t);
        t->armed = true;
        complete(&t->go[!c->me]);
        wait_for_completion(&t->go[c->me]);
    }
    // The other child's last turn ends with this one's exit.
    t->armed = false;
    complete(&t->go[!c->me]);
    if (t->how == hold::pinned && !c->me) {
        struct perf_event_context *ctx = current->perf_event_ctxp[perf_hw_context];
        unsigned long flags;
        raw_spin_lock_irqsave(&ctx->lock, flags);
        ctx->pin_count--;
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
    }
    return 0;
}

long wait_child(pid_t pid)
{
    return sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>());
}

// A process of its own, so that its task context goes with it and none is
// left on the case's thread for a PMU that goes away.
int parent_of_two(void *arg)
{
    auto *t = (struct turns *)arg;
    struct perf_event_attr a = counter_attr(false);
    a.inherit = 1;
    a.inherit_stat = t->stat;
    struct perf_event *parent = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
    if (IS_ERR(parent)) {
        t->err = PTR_ERR(parent);
        return 0;
    }
    WRITE_ONCE(watched, parent);
    struct turn_child child[2] = { { t, 0 }, { t, 1 } };
    pid_t pid[2];
    for (int i = 0; i < 2; i++) {
        pid[i] = kernel_thread(take_turns, &child[i], SIGCHLD);
        if (pid[i] > 0)
            wait_for_completion(&t->ready);
    }
    struct task_struct *first = pid[0] > 0 ? find_get_task_by_vpid(pid[0]) : nullptr;
    if (!first || pid[1] <= 0) {
        t->err = -ECHILD;
        t->abort = true;
        complete(&t->go[0]);
        complete(&t->go[1]);
        for (int i = 0; i < 2; i++)
            if (pid[i] > 0)
                wait_child(pid[i]);
        if (first)
            put_task_struct(first);
        WRITE_ONCE(watched, nullptr);
        perf_event_release_kernel(parent);
        return 0;
    }
    struct perf_event *own = nullptr;
    if (t->how == hold::pinned) {
        struct perf_event_context *ctx = first->perf_event_ctxp[perf_hw_context];
        unsigned long flags;
        raw_spin_lock_irqsave(&ctx->lock, flags);
        ctx->pin_count++;
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
    } else if (t->how == hold::installed) {
        struct perf_event_attr plain = counter_attr(false);
        own = perf_event_create_kernel_counter(&plain, -1, first, nullptr, nullptr);
        if (IS_ERR(own))
            t->err = PTR_ERR(own);
    }
    complete(&t->go[0]);
    for (int i = 0; i < 2; i++)
        if (wait_child(pid[i]) != pid[i])
            t->err = -ECHILD;
    put_task_struct(first);
    u64 enabled = 0, running = 0;
    t->total = perf_event_read_value(parent, &enabled, &running);
    WRITE_ONCE(watched, nullptr);
    if (!IS_ERR_OR_NULL(own))
        perf_event_release_kernel(own);
    perf_event_release_kernel(parent);
    return 0;
}

} // namespace

// Two children of one parent that switch to each other trade their contexts
// without touching the counters; with inherit_stat the counts and times go
// with the tasks. A pinned context, or one that an install made different,
// is scheduled out and in as usual. At exit every count reaches the parent.
KTEST(perf_core, copies_of_a_context_trade_places_at_a_switch)
{
    registered_pmu reg(10000);
    KASSERT(reg.ok);
    const struct {
        const char *name;
        bool stat;
        hold how;
        bool trade;
    } cases[] = {
        { "copies", false, hold::none, true },
        { "copies with inherit_stat", true, hold::none, true },
        { "one pinned", true, hold::pinned, false },
        { "one with its own event", false, hold::installed, false },
    };
    const int cpu = cpumask_last(cpu_online_mask);
    struct perf_event_attr sw;
    memset(&sw, 0, sizeof(sw));
    sw.type = PERF_TYPE_SOFTWARE;
    sw.size = sizeof(sw);
    sw.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
    for (auto &k : cases) {
        struct turns t = {};
        t.stat = k.stat;
        t.how = k.how;
        t.cpu = cpu;
        t.switches = perf_event_create_kernel_counter(&sw, cpu, nullptr, nullptr, nullptr);
        KASSERT(!IS_ERR(t.switches));
        init_completion(&t.ready);
        init_completion(&t.go[0]);
        init_completion(&t.go[1]);
        pid_t pid = kernel_thread(parent_of_two, &t, SIGCHLD);
        KASSERT(pid > 0, "%s: fork %d", k.name, pid);
        KEXPECT_EQ(wait_child(pid), (long)pid, "%s", k.name);
        perf_event_release_kernel(t.switches);
        KEXPECT_EQ(t.err, 0L, "%s", k.name);
        int clean = atomic_read(&t.clean);
        KEXPECT(clean >= ROUNDS, "%s: %d switches without a stranger", k.name, clean);
        if (k.trade) {
            KEXPECT_EQ(atomic_read(&t.moved), 0, "%s: counters reprogrammed", k.name);
            KEXPECT_EQ(atomic_read(&t.traded), clean, "%s", k.name);
        } else {
            KEXPECT_EQ(atomic_read(&t.moved), clean, "%s: not scheduled out and in", k.name);
            KEXPECT_EQ(atomic_read(&t.traded), 0, "%s", k.name);
        }
        if (k.stat || !k.trade) {
            KEXPECT_EQ(atomic_read(&t.wrong_count), 0, "%s: a count left its task: %llu for %llu",
                       k.name, t.first_wrong[0], t.first_wrong[1]);
            KEXPECT_EQ(atomic_read(&t.time_back), 0, "%s: a task's time went back", k.name);
            KEXPECT_EQ(atomic_read(&t.time_mixed), 0, "%s: a task has the other's time", k.name);
        }
        KEXPECT_EQ(t.total, (u64)ROUNDS * 1001, "%s", k.name);
        KEXPECT_EQ(per_cpu(counters_used, cpu), 0, "%s", k.name);
    }
}

// The case's own thread keeps the task context its event was made in after
// the event and its PMU are gone; switching with it, and a PMU registered
// again in the memory of the old one's contexts, harm nothing.
KTEST(perf_core, task_context_outlives_its_pmu)
{
    for (int round = 0; round < 3; round++) {
        registered_pmu reg(10000);
        KASSERT(reg.ok);
        struct perf_event_attr a = counter_attr(false);
        struct perf_event *e = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
        KASSERT(!IS_ERR(e), "round %d: err %ld", round, PTR_ERR(e));
        msleep(2);
        u64 enabled = 0, running = 0;
        perf_event_read_value(e, &enabled, &running);
        KEXPECT(running > 0, "round %d: the event never ran with its task", round);
        perf_event_release_kernel(e);
        // Switches while the emptied context still names the PMU.
        msleep(2);
    }
    msleep(10);
    registered_pmu reg(10000);
    KASSERT(reg.ok);
    struct perf_event *e = cpu_counter(counter_attr(false));
    KASSERT(!IS_ERR(e));
    KEXPECT_EQ(e->state, PERF_EVENT_STATE_ACTIVE);
    // Ticks walk this CPU's list of contexts.
    msleep(10);
    perf_event_release_kernel(e);
}

namespace {

// A PMU whose first event_init holds the PMU list's readers open, so that
// its unregistration stops in the grace period after unlinking it.
struct dying_pmu_case {
    struct completion entered;
    struct completion gate;
    atomic_t late_inits;
    bool unregistering;
    atomic_t done;
};
dying_pmu_case *dying;

int dpmu_event_init(struct perf_event *event);

struct pmu dying_pmu = {
    .task_ctx_nr = perf_invalid_context,
    .event_init = dpmu_event_init,
    .add = tpmu_add,
    .del = tpmu_del,
    .start = tpmu_start,
    .stop = tpmu_stop,
    .read = tpmu_read,
};

int dpmu_event_init(struct perf_event *event)
{
    if (event->attr.type != (u32)dying_pmu.type)
        return -ENOENT;
    if (READ_ONCE(dying->unregistering)) {
        atomic_inc(&dying->late_inits);
        return -EBUSY;
    }
    complete(&dying->entered);
    wait_for_completion_timeout(&dying->gate, 60 * HZ);
    return -EINVAL;
}

int dying_first_event(void *arg)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = (u32)(unsigned long)arg;
    a.size = sizeof(a);
    struct perf_event *e = perf_event_create_kernel_counter(&a, raw_smp_processor_id(), nullptr,
                                                            nullptr, nullptr);
    if (!IS_ERR(e))
        perf_event_release_kernel(e);
    atomic_inc(&dying->done);
    return wait_for_stop();
}

int dying_unregister(void *)
{
    perf_pmu_unregister(&dying_pmu);
    atomic_inc(&dying->done);
    return wait_for_stop();
}

bool dying_pmu_listed()
{
    mutex_guard g(&perf::pmus_lock);
    struct pmu *p;
    list_for_each_entry(p, &perf::pmus, entry) {
        if (p == &dying_pmu)
            return true;
    }
    return false;
}

} // namespace

// Once a PMU's unregistration has begun, no event finds it by its type,
// even while the grace periods before its contexts go are still running.
KTEST(perf_core, unregistering_pmu_is_not_found_by_type)
{
    dying_pmu_case c = {};
    init_completion(&c.entered);
    init_completion(&c.gate);
    dying = &c;
    KASSERT(perf_pmu_register(&dying_pmu, "ktest_dying", -1) == 0);
    const int type = dying_pmu.type;
    struct task_struct *first = kthread_run(dying_first_event, (void *)(unsigned long)type,
                                            "perf_dying1");
    KASSERT(!IS_ERR(first));
    get_task_struct(first);
    KEXPECT(wait_for_completion_timeout(&c.entered, 60 * HZ), "first event_init never ran");
    WRITE_ONCE(c.unregistering, true);
    struct task_struct *unreg = kthread_run(dying_unregister, nullptr, "perf_dying2");
    if (IS_ERR(unreg)) {
        complete(&c.gate);
        kthread_stop(first);
        put_task_struct(first);
        KASSERT(false, "no thread");
    }
    get_task_struct(unreg);
    KEXPECT(sleep_until([] { return !dying_pmu_listed(); }, 60), "the PMU stays listed");

    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = (u32)type;
    a.size = sizeof(a);
    struct perf_event *e = perf_event_create_kernel_counter(&a, raw_smp_processor_id(), nullptr,
                                                            nullptr, nullptr);
    KEXPECT(IS_ERR(e) && PTR_ERR(e) == -ENOENT, "lookup by type gave %ld",
            IS_ERR(e) ? PTR_ERR(e) : 0L);
    if (!IS_ERR(e))
        perf_event_release_kernel(e);
    KEXPECT_EQ(atomic_read(&c.late_inits), 0, "an event was offered to the going PMU");

    complete(&c.gate);
    KEXPECT(sleep_until([&] { return atomic_read(&c.done) == 2; }, 60), "unregistration hangs");
    kthread_stop(first);
    kthread_stop(unreg);
    put_task_struct(first);
    put_task_struct(unreg);
    dying = nullptr;
}

namespace {

struct spin_on {
    atomic_t done;
};

// Keeps its CPU out of idle, so that its tick walks the CPU's contexts.
int spin_a_while(void *arg)
{
    auto *s = (struct spin_on *)arg;
    u64 end = local_clock() + 20 * NSEC_PER_MSEC;
    while (local_clock() < end)
        cpu_relax();
    atomic_set(&s->done, 1);
    return wait_for_stop();
}

} // namespace

// A CPU event's context joins its CPU's tick list; the PMU goes before an
// idle CPU had a tick to drop the emptied context, and a PMU registered
// after it finds the list whole.
KTEST(perf_core, cpu_contexts_leave_the_tick_lists_with_their_pmu)
{
    const int cpu = cpumask_last(cpu_online_mask);
    struct perf_event_attr a = counter_attr(false);
    for (int round = 0; round < 4; round++) {
        registered_pmu reg(10000);
        KASSERT(reg.ok);
        a.type = (u32)test_pmu.type;
        struct perf_event *e = perf_event_create_kernel_counter(&a, cpu, nullptr, nullptr, nullptr);
        KASSERT(!IS_ERR(e), "round %d", round);
        perf_event_release_kernel(e);
        if (round < 3)
            continue;
        // The last round's PMU stays while its CPU ticks.
        spin_on s = {};
        struct task_struct *t = kthread_create(spin_a_while, &s, "perf_tick");
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned int)cpu);
        get_task_struct(t);
        struct perf_event *again = perf_event_create_kernel_counter(&a, cpu, nullptr, nullptr, nullptr);
        KASSERT(!IS_ERR(again));
        wake_up_process(t);
        KEXPECT(sleep_until([&] { return atomic_read(&s.done) != 0; }, 60), "cpu %d stuck", cpu);
        perf_event_release_kernel(again);
        kthread_stop(t);
        put_task_struct(t);
    }
}

namespace {

struct sample_log {
    int overflows;
    u64 period;
};

void log_sample(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *)
{
    auto *log = (sample_log *)event->overflow_handler_context;
    log->overflows++;
    log->period = data->period;
}

} // namespace

// A sampling software event overflows on exactly every sample_period-th
// occurrence, whether they come one by one or several in one report; one
// that samples the period overflows on every report instead.
KTEST(perf_core, software_event_overflows_on_the_period)
{
    struct {
        u64 period;
        bool sample_period;     // PERF_SAMPLE_PERIOD
        u64 nr[5];              // occurrences per report, 0 ends
        int overflows[5];       // after each report
        u64 last_period;        // the period of the last sample
    } rows[] = {
        { 5, false, { 4, 1, 4, 1 }, { 0, 1, 1, 2 }, 5 },
        { 5, false, { 11, 3, 1 }, { 2, 2, 3 }, 5 },
        { 3, false, { 1, 1, 1, 1, 1 }, { 0, 0, 1, 1, 1 }, 3 },
        { 1, false, { 1, 1, 3 }, { 1, 2, 5 }, 1 },
        { 5, true, { 3, 1 }, { 1, 2 }, 1 },
    };
    for (auto &r : rows) {
        struct perf_event_attr a;
        memset(&a, 0, sizeof(a));
        a.type = PERF_TYPE_SOFTWARE;
        a.size = sizeof(a);
        a.config = PERF_COUNT_SW_EMULATION_FAULTS;
        a.sample_period = r.period;
        a.sample_type = PERF_SAMPLE_IP | (r.sample_period ? PERF_SAMPLE_PERIOD : 0);
        sample_log log = {};
        // Bound to this thread: nothing else's reports reach it.
        struct perf_event *e = perf_event_create_kernel_counter(&a, -1, current, log_sample, &log);
        KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
        u64 total = 0;
        for (int i = 0; i < 5 && r.nr[i]; i++) {
            struct pt_regs regs;
            perf_fetch_caller_regs(&regs, (unsigned long)__builtin_return_address(0));
            perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, r.nr[i], &regs, 0);
            total += r.nr[i];
            KEXPECT_EQ(log.overflows, r.overflows[i], "period %llu: %llu occurrences",
                       (unsigned long long)r.period, (unsigned long long)total);
        }
        KEXPECT_EQ(log.period, r.last_period, "period %llu", (unsigned long long)r.period);
        u64 enabled, running;
        KEXPECT_EQ(perf_event_read_value(e, &enabled, &running), total);
        perf_event_release_kernel(e);
    }
}

// A clock event restarted with a few nanoseconds of its period left (it was
// switched out just before its timer fired) samples on: the start finds
// that expiry already passed, which left the timer stopped for good.
KTEST(perf_core, clock_restarted_with_its_period_all_but_gone_samples_on)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_SW_CPU_CLOCK;
    a.sample_period = 200 * NSEC_PER_USEC;
    sample_log log = {};
    struct perf_event *e = perf_event_create_kernel_counter(&a, -1, current, log_sample, &log);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    for (int round = 0; round < 3; round++) {
        {
            raw_spin_guard_irqsave g(&e->ctx->lock);
            KEXPECT_EQ(e->state, PERF_EVENT_STATE_ACTIVE);
            e->pmu->stop(e, PERF_EF_UPDATE);
            atomic64_set(&e->hw.period_left, 1 + round);
            e->pmu->start(e, PERF_EF_RELOAD);
            // Interrupts are off: queued, not yet fired.
            KEXPECT(hrtimer_active(&e->hw.hrtimer), "round %d: the clock's timer is stopped", round);
        }
        // A guard against a hang only: samples come every 200 us of this
        // thread's running.
        const int want = READ_ONCE(log.overflows) + 2;
        const u64 start = sched_clock();
        while (READ_ONCE(log.overflows) < want && sched_clock() - start < 10ULL * NSEC_PER_SEC)
            cpu_relax();
        KEXPECT(READ_ONCE(log.overflows) >= want, "round %d: the clock stopped sampling", round);
    }
    perf_event_release_kernel(e);
}

// The sample-rate limiter: one sample as long as a host's stall of the
// vCPU leaves the rate alone, a handler too slow every time lowers it.
KTEST(perf_core, one_stalled_sample_keeps_the_rate)
{
    int saved = sysctl_perf_event_sample_rate;
    perf_sample_rate_set(100000);           // 2.5 us allowed a sample
    constexpr u64 ALLOWED = 2500;
    auto settle = [] {
        // The running length decays to nothing (an NMI's own report only
        // adds its short sample).
        irq_guard g;
        for (int i = 0; i < 3000; i++)
            perf_sample_event_took(0);
    };
    settle();
    {
        irq_guard g;
        perf_sample_event_took(30 * NSEC_PER_MSEC);
    }
    KEXPECT_EQ(sysctl_perf_event_sample_rate, 100000);
    int samples = 0;
    {
        irq_guard g;
        while (sysctl_perf_event_sample_rate == 100000 && samples < 1000) {
            perf_sample_event_took(3 * ALLOWED);
            samples++;
        }
    }
    KEXPECT_EQ(sysctl_perf_event_sample_rate, 50000, "after %d slow samples", samples);
    settle();
    perf_sample_rate_set(saved);
}

// A rate at the int's top still bounds the samples per tick: rounding it
// up must not wrap negative, which turned the throttle off.
KTEST(perf_core, the_highest_sample_rate_keeps_a_tick_bound)
{
    int saved = sysctl_perf_event_sample_rate;
    perf_sample_rate_set(INT_MAX);
    int per_tick = perf::max_samples_per_tick;
    perf_sample_rate_set(saved);
    KEXPECT_EQ(per_tick, (int)(((s64)INT_MAX + HZ - 1) / HZ));
}

namespace {

// Two closers of two mappings of one ring, on two CPUs, each closing its
// mapping when the round starts.
struct closers {
    struct vm_area_struct vma[2];
    atomic_t round;     // the round the closers are to run
    atomic_t ready;     // closers waiting for this round's start
    atomic_t go;
    atomic_t done;
};

struct closer {
    struct closers *c;
    int me;
};

int close_mapping(void *arg)
{
    auto *self = (struct closer *)arg;
    struct closers *c = self->c;
    for (int round = 1;; round++) {
        while (atomic_read(&c->round) < round && !kthread_should_stop())
            yield();
        if (kthread_should_stop())
            return 0;
        atomic_inc(&c->ready);
        while (atomic_read(&c->go) < round)
            cpu_relax();
        c->vma[self->me].vm_ops->close(&c->vma[self->me]);
        atomic_inc(&c->done);
    }
}

} // namespace

// Two mappings of one ring closed at the same time, one through each of two
// events that share it (set-output): the ring is taken down once, so the
// user's locked pages come back exactly.
KTEST(perf_core, two_mappings_of_a_ring_closed_at_once)
{
    if (num_online_cpus() < 2)
        return;
    struct perf_event_attr a = dummy_attr();
    const int cpu = (int)cpumask_first(cpu_online_mask);
    struct perf_event *e[2] = {};
    struct file *f[2] = {};
    for (int i = 0; i < 2; i++) {
        e[i] = perf_event_create_kernel_counter(&a, cpu, nullptr, nullptr, nullptr);
        if (IS_ERR(e[i]))
            break;
        f[i] = anon_inode_getfile("[perf_event]", &perf::perf_fops, e[i], O_RDWR);
        if (IS_ERR(f[i])) {
            perf_event_release_kernel(e[i]);
            f[i] = nullptr;
            break;
        }
    }
    auto *mm = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
    auto *c = (struct closers *)kzalloc(sizeof(struct closers), GFP_KERNEL);
    struct task_struct *t[2] = {};
    struct closer self[2] = { { c, 0 }, { c, 1 } };
    int cpus[2] = { cpu, (int)cpumask_last(cpu_online_mask) };
    for (int i = 0; i < 2 && f[1] && mm && c; i++) {
        t[i] = kthread_create(close_mapping, &self[i], "ktest_unmap/%d", i);
        if (IS_ERR(t[i])) {
            t[i] = nullptr;
            break;
        }
        get_task_struct(t[i]);
        kthread_bind(t[i], (unsigned)cpus[i]);
        wake_up_process(t[i]);
    }
    struct user_struct *user = current_user();
    const long before = atomic_long_read(&user->locked_vm);
    int round = 0, bad = 0;
    while (t[0] && t[1] && round < 1000 && !bad) {
        round++;
        for (int i = 0; i < 2 && !bad; i++) {
            struct vm_area_struct *v = &c->vma[i];
            memset(v, 0, sizeof(*v));
            v->vm_start = 0x40000000;
            v->vm_end = v->vm_start + 2 * PAGE_SIZE;
            v->vm_flags = VM_SHARED | VM_READ | VM_MAYREAD;
            v->vm_file = f[i];
            v->vm_mm = mm;
            // The second event writes into the first one's ring and maps it.
            if ((i && perf_event_set_output(e[1], e[0])) || perf::perf_fops.mmap(f[i], v))
                bad = -1;
        }
        if (bad)
            break;
        atomic_set(&c->ready, 0);
        atomic_set(&c->done, 0);
        atomic_set(&c->round, round);
        while (atomic_read(&c->ready) < 2)
            yield();
        atomic_set(&c->go, round);
        while (atomic_read(&c->done) < 2)
            yield();
        if (atomic_long_read(&user->locked_vm) != before)
            bad = round;
    }
    for (auto *task : t) {
        if (task) {
            kthread_stop(task);
            put_task_struct(task);
        }
    }
    KEXPECT(t[0] && t[1] && mm && c, "events, threads or memory");
    KEXPECT_EQ(bad, 0, "round %d: the user's locked pages %ld for %ld", bad,
               atomic_long_read(&user->locked_vm), before);
    for (int i = 0; i < 2; i++) {
        if (f[i]) {
            KEXPECT(!READ_ONCE(e[i]->rb), "event %d keeps a ring", i);
            fput(f[i]);
        }
    }
    kfree(c);
    kfree(mm);
}

namespace {

struct {
    int cpu;
    long leader_fd, moved_fd;
} group_move;

long open_cpu_event(struct perf_event_attr *a, int cpu, long group_fd)
{
    ktest_fs::kernel_ds ds;
    return sys_perf_event_open(as_user_ptr(a), -1, cpu, (int)group_fd, 0);
}

struct perf_event *fd_event(long fd)
{
    struct fd f = fdget((unsigned)fd);
    struct perf_event *event = f.file ? (struct perf_event *)f.file->private_data : nullptr;
    fdput(f);
    return event;
}

// A hardware event joins the software group, which moves into its context.
void move_the_group(struct perf_event *)
{
    struct perf_event_attr a = counter_attr(false);
    group_move.moved_fd = open_cpu_event(&a, group_move.cpu, group_move.leader_fd);
}

} // namespace

// A software event joins a software group while another open moves the
// group into a hardware context: it is refused, not left behind in the
// software context as a member of a group that went.
KTEST(perf_core, an_event_joining_a_group_that_moves_meanwhile)
{
    registered_pmu pmu(4);
    KASSERT(pmu.ok);
    struct perf_event_attr sw = dummy_attr();
    group_move.cpu = (int)cpumask_first(cpu_online_mask);
    group_move.leader_fd = open_cpu_event(&sw, group_move.cpu, -1);
    group_move.moved_fd = -1;
    KASSERT(group_move.leader_fd >= 0);
    WRITE_ONCE(perf::open_group_pause.fn, move_the_group);
    WRITE_ONCE(perf::open_group_pause.task, current);
    long joined = open_cpu_event(&sw, group_move.cpu, group_move.leader_fd);
    bool paused = !READ_ONCE(perf::open_group_pause.task);
    WRITE_ONCE(perf::open_group_pause.task, nullptr);

    struct perf_event *leader = fd_event(group_move.leader_fd);
    KEXPECT(paused, "the open never reached the pause");
    KEXPECT(group_move.moved_fd >= 0, "the hardware event: %ld", group_move.moved_fd);
    KEXPECT(leader && leader->ctx->pmu == &test_pmu, "the group did not move");
    KEXPECT_EQ(joined, (long)-EINVAL);
    if (joined >= 0) {
        struct perf_event *e = fd_event(joined);
        KEXPECT(e && leader && e->ctx == leader->ctx, "a member outside its group's context");
        sys_close((unsigned)joined);
    }
    if (group_move.moved_fd >= 0)
        sys_close((unsigned)group_move.moved_fd);
    sys_close((unsigned)group_move.leader_fd);
    flush_delayed_fput();
}

namespace {

// An event of these attributes mapped through a descriptor: the user page
// and data_pages, read-only (the ring overwrites).
struct mapped_event {
    struct perf_event *event = nullptr;
    struct file *file = nullptr;
    struct vm_area_struct vma;
    int err = 0;

    mapped_event(struct perf_event_attr a, struct mm_struct *mm, int data_pages)
    {
        memset(&vma, 0, sizeof(vma));
        event = perf_event_create_kernel_counter(&a, (int)cpumask_first(cpu_online_mask), nullptr,
                                                 nullptr, nullptr);
        if (IS_ERR(event)) {
            err = (int)PTR_ERR(event);
            event = nullptr;
            return;
        }
        file = anon_inode_getfile("[perf_event]", &perf::perf_fops, event, O_RDWR);
        if (IS_ERR(file)) {
            err = (int)PTR_ERR(file);
            file = nullptr;
            perf_event_release_kernel(event);
            event = nullptr;
            return;
        }
        vma.vm_start = 0x40000000;
        vma.vm_end = vma.vm_start + (unsigned long)(1 + data_pages) * PAGE_SIZE;
        vma.vm_flags = VM_SHARED | VM_READ | VM_MAYREAD;
        vma.vm_file = file;
        vma.vm_mm = mm;
        err = perf::perf_fops.mmap(file, &vma);
        if (err)
            vma.vm_ops = nullptr;
    }
    ~mapped_event()
    {
        if (vma.vm_ops)
            vma.vm_ops->close(&vma);
        if (file)
            fput(file);
    }
};

} // namespace

// Wake-up thresholds from user space past 2^31 are large, not negative: a
// watermark is capped at the ring's size like any other too large one, a
// count of records takes that many records.
KTEST(perf_core, wakeup_thresholds_past_2g_stay_large)
{
    auto *mm = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
    KASSERT(mm);
    struct perf_event_attr a = dummy_attr();
    a.watermark = 1;
    const u32 marks[] = { 0x80000000u, 0xffffffffu, 3 * PAGE_SIZE, 100 };
    const long capped[] = { 2 * PAGE_SIZE, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 100 };
    for (unsigned i = 0; i < ARRAY_SIZE(marks); i++) {
        a.wakeup_watermark = marks[i];
        mapped_event m(a, mm, 2);
        KEXPECT_EQ(m.err, 0, "watermark %#x", marks[i]);
        if (!m.err)
            KEXPECT_EQ(m.event->rb->watermark, capped[i], "watermark %#x", marks[i]);
    }

    // Two records each: a wake-up after every record, after the second, or none.
    a = dummy_attr();
    a.sample_period = 1;
    const u32 counts[] = { 1, 2, 0x80000000u, 0xffffffffu };
    const long wakeups[] = { 2, 1, 0, 0 };
    for (unsigned i = 0; i < ARRAY_SIZE(counts); i++) {
        a.wakeup_events = counts[i];
        mapped_event m(a, mm, 1);
        KEXPECT_EQ(m.err, 0, "wakeup_events %#x", counts[i]);
        if (m.err)
            continue;
        for (int r = 0; r < 2; r++) {
            struct perf_sample_data data;
            perf_sample_data_init(&data, 0, 0);
            data.type = 0;
            struct perf_event_header header = { PERF_RECORD_SAMPLE, 0, 8 };
            struct perf_output_handle handle;
            KEXPECT_EQ(perf_output_begin(&handle, m.event, header.size), 0);
            perf_output_sample(&handle, &header, &data, m.event);
            perf_output_end(&handle);
        }
        KEXPECT_EQ(atomic_long_read(&m.event->rb->wakeup), wakeups[i], "wakeup_events %#x",
                   counts[i]);
    }
    flush_delayed_fput();
    kfree(mm);
}

// A user stack dump ends at the top of the user address space in whole
// u64s, whatever the stack pointer: the sample keeps a size in 8-byte
// units and the records after it stay aligned.
KTEST(perf_core, user_stack_dump_near_the_top_stays_in_u64s)
{
    struct perf_event_attr a = dummy_attr();
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
    a.sample_regs_user = 1;
    a.sample_stack_user = 64;
    struct perf_event *e = perf_event_create_kernel_counter(
        &a, (int)cpumask_first(cpu_online_mask), nullptr, nullptr, nullptr);
    KASSERT(!IS_ERR(e));
    const struct {
        unsigned long below_top;
        u64 dump;
    } cases[] = { { 13, 8 }, { 5, 0 }, { 64, 64 }, { 100, 64 }, { 71, 64 } };
    for (const auto &c : cases) {
        struct pt_regs regs;
        memset(&regs, 0, sizeof(regs));
        regs.cs = __USER_CS;
        regs.sp = TASK_SIZE - c.below_top;
        struct perf_sample_data data;
        perf_sample_data_init(&data, 0, 0);
        struct perf_event_header header;
        perf_prepare_sample(&header, &data, e, &regs);
        KEXPECT_EQ(data.stack_user_size, c.dump, "sp %lu below the top", c.below_top);
        KEXPECT_EQ(header.size % 8, 0, "sample size %u, sp %lu below the top", header.size,
                   c.below_top);
    }
    perf_event_release_kernel(e);
}

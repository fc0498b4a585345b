// In-kernel suites of the frequency core, its files, the frequency tables
// and the governors, over the test driver (cpufreq_testdrv_ktest.cpp).
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpu.h>
#include <tovra/cpufreq.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "cpufreq_testdrv_ktest.h"
#include "cpufreq_governor.h"
#include <tovra/rtmutex.h>
#include <tovra/workqueue.h>

using namespace cpufreq_testdrv;
using ktest_fs::mounted_fs;

namespace {

constexpr const char *kSys = "/ktest_cpufreq_sys";

ssize_t wr(int cpu, const char *file, const char *text);

// sysfs mounted for the case, the test driver registered with cfg. A CPU
// remembers its governor across its policy's removal: each case starts
// from the default one.
struct fixture {
    mounted_fs sys{ kSys, "sysfs" };
    int reg;
    explicit fixture(const config &cfg = config()) : reg(testdrv_register(cfg))
    {
        unsigned int cpu;
        if (reg == 0)
            for_each_online_cpu(cpu)
                (void)wr((int)cpu, "scaling_governor", "ondemand");
    }
    ~fixture()
    {
        if (reg == 0)
            testdrv_unregister();
    }
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;
};

// Path of a policy file of cpu (through the link on a CPU that does not
// manage its policy), or of a global file with cpu < 0.
const char *path(int cpu, const char *file, char *buf = nullptr)
{
    static char shared[160];
    char *p = buf ? buf : shared;
    if (cpu < 0)
        snprintf(p, 160, "%s/devices/system/cpu/cpufreq/%s", kSys, file);
    else
        snprintf(p, 160, "%s/devices/system/cpu/cpu%d/cpufreq/%s", kSys, cpu, file);
    return p;
}

ssize_t rd(int cpu, const char *file, char *out, size_t len)
{
    return ktest_fs::read_text(path(cpu, file), out, len);
}

ssize_t wr(int cpu, const char *file, const char *text)
{
    return ktest_fs::write_text(path(cpu, file), text);
}

unsigned int rd_u(int cpu, const char *file)
{
    char b[32] = "";
    if (rd(cpu, file, b, sizeof(b)) <= 0)
        return ~0u;
    unsigned int v = ~0u;
    return sscanf(b, "%u", &v) == 1 ? v : ~0u;
}

unsigned int last_online_cpu()
{
    unsigned int cpu, last = 0;
    for_each_online_cpu(cpu)
        last = cpu;
    return last;
}

struct spinner {
    atomic_t spins;
};

int busy_fn(void *arg)
{
    auto *s = (spinner *)arg;
    while (!kthread_should_stop()) {
        atomic_inc(&s->spins);
        cpu_relax();
    }
    return 0;
}

// Wakes its CPU every two milliseconds so that the deferrable sampling of
// an otherwise idle CPU runs, and loads it hardly at all.
int ticker_fn(void *arg)
{
    auto *s = (spinner *)arg;
    while (!kthread_should_stop()) {
        atomic_inc(&s->spins);
        msleep(2);
    }
    return 0;
}

struct task_struct *start_on(int (*fn)(void *), spinner *s, unsigned int cpu, const char *name)
{
    atomic_set(&s->spins, 0);
    struct task_struct *t = kthread_create(fn, s, "%s/%u", name, cpu);
    if (IS_ERR(t))
        return nullptr;
    kthread_bind(t, cpu);
    wake_up_process(t);
    return t;
}

} // namespace

KTEST(cpufreq, driver_registration_rules)
{
    mounted_fs sys(kSys, "sysfs");
    // A complete driver, from which the broken ones below are made.
    KASSERT(testdrv_register(config()) == 0);
    struct cpufreq_driver good = *testdrv_driver();
    struct cpufreq_driver other = good;
    KEXPECT_EQ(cpufreq_register_driver(&other), -EEXIST);
    KEXPECT_EQ(cpufreq_unregister_driver(&other), -EINVAL);
    KEXPECT(cpufreq_get_current_driver() && !strcmp(cpufreq_get_current_driver(), "cpufreq-test"));
    testdrv_unregister();
    KEXPECT(cpufreq_get_current_driver() == nullptr);
    KEXPECT(cpufreq_cpu_get(0) == nullptr);

    struct {
        const char *what;
        void (*breakit)(struct cpufreq_driver *);
    } cases[] = {
        { "no verify", [](struct cpufreq_driver *d) { d->verify = nullptr; } },
        { "no init", [](struct cpufreq_driver *d) { d->init = nullptr; } },
        { "no target", [](struct cpufreq_driver *d) { d->target_index = nullptr; } },
    };
    for (auto &c : cases) {
        struct cpufreq_driver d = good;
        c.breakit(&d);
        KEXPECT_EQ(cpufreq_register_driver(&d), -EINVAL, "%s", c.what);
        KEXPECT(cpufreq_get_current_driver() == nullptr, "%s", c.what);
    }

    // A table without a valid entry gives no CPU a policy.
    config bad;
    bad.all_invalid = true;
    KEXPECT_EQ(testdrv_register(bad), -ENODEV);
    KEXPECT(cpufreq_get_current_driver() == nullptr);
    char b[16];
    KEXPECT_EQ(rd(0, "cpuinfo_max_freq", b, sizeof(b)), -ENOENT);
}

KTEST(cpufreq, sysfs_files_and_limits)
{
    fixture f;
    KASSERT(f.sys.ok() && f.reg == 0, "mount %d register %d", f.sys.err, f.reg);
    char b[256];
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct {
            const char *file, *want;
        } reads[] = {
            { "cpuinfo_min_freq", "200000\n" },
            { "cpuinfo_max_freq", "1000000\n" },
            { "cpuinfo_transition_latency", "100000\n" },
            { "scaling_min_freq", "200000\n" },
            { "scaling_max_freq", "1000000\n" },
            { "scaling_driver", "cpufreq-test\n" },
            { "scaling_governor", "ondemand\n" },
            { "scaling_setspeed", "<unsupported>\n" },
            { "scaling_available_frequencies", "200000 400000 600000 800000 1000000 \n" },
            { "scaling_boost_frequencies", "1200000 \n" },
            { "bios_limit", nullptr },  // only for drivers that have it
        };
        for (auto &r : reads) {
            ssize_t n = rd((int)cpu, r.file, b, sizeof(b));
            if (!r.want) {
                KEXPECT_EQ(n, -ENOENT, "cpu%u %s", cpu, r.file);
                continue;
            }
            KEXPECT(n > 0 && !strcmp(b, r.want), "cpu%u %s: %zd '%s'", cpu, r.file, n,
                    n > 0 ? b : "");
        }
        char want[8];
        snprintf(want, sizeof(want), "%u\n", cpu);
        KEXPECT(rd((int)cpu, "affected_cpus", b, sizeof(b)) > 0 && !strcmp(b, want), "'%s'", b);
        KEXPECT(rd((int)cpu, "scaling_available_governors", b, sizeof(b)) > 0 &&
                strstr(b, "ondemand ") && strstr(b, "performance "), "'%s'", b);
    }

    // Bad writes: the error, and nothing changed.
    KASSERT(wr(0, "scaling_max_freq", "600000") > 0);
    KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 600000u);
    const struct {
        const char *file, *text;
        ssize_t err;
    } bad[] = {
        { "scaling_min_freq", "800000", -EINVAL },     // above the maximum
        { "scaling_min_freq", "abc", -EINVAL },
        { "scaling_max_freq", "\n", -EINVAL },
        { "scaling_governor", "nosuchgovernor", -EINVAL },
        { "scaling_governor", " ", -EINVAL },
        { "scaling_setspeed", "400000", -EINVAL },     // ondemand takes no speed
        { "cpuinfo_max_freq", "1", -EACCES },
    };
    for (auto &c : bad) {
        KEXPECT_EQ(wr(0, c.file, c.text), c.err, "%s '%s'", c.file, c.text);
        KEXPECT_EQ(rd_u(0, "scaling_min_freq"), 200000u, "after %s '%s'", c.file, c.text);
        KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 600000u, "after %s '%s'", c.file, c.text);
        KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "ondemand\n"), "'%s'", b);
    }
    KEXPECT_EQ(rd(-1, "boost", b, sizeof(b)), -ENOENT);

    // The performance governor runs at the maximum and follows it.
    KEXPECT(wr(0, "scaling_governor", "PERFORMANCE") > 0);
    KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "performance\n"), "'%s'", b);
    KEXPECT_EQ(rd_u(0, "scaling_cur_freq"), 600000u);
    KEXPECT_EQ(testdrv_hw_freq(0), 600000u);
    KEXPECT(wr(0, "scaling_max_freq", "1000000") > 0);
    KEXPECT_EQ(rd_u(0, "scaling_cur_freq"), 1000000u);
    KEXPECT_EQ(rd_u(0, "cpuinfo_cur_freq"), 1000000u);
    KEXPECT_EQ(cpufreq_quick_get(0), 1000000u);
    KEXPECT_EQ(cpufreq_quick_get_max(0), 1000000u);
    // A limit between table entries still leaves one entry in range.
    KEXPECT(wr(0, "scaling_max_freq", "500000") > 0);
    KEXPECT_EQ(rd_u(0, "scaling_cur_freq"), 400000u);
    KEXPECT(wr(0, "scaling_min_freq", "300000") > 0);
    KEXPECT_EQ(rd_u(0, "scaling_min_freq"), 300000u);
    KEXPECT_EQ(rd_u(0, "scaling_cur_freq"), 400000u);

    // /proc/cpuinfo's "cpu MHz" is the policy's frequency.
    mounted_fs proc("/ktest_cpufreq_proc", "proc");
    KASSERT(proc.ok());
    static char info[4096];
    KASSERT(ktest_fs::read_text("/ktest_cpufreq_proc/cpuinfo", info, sizeof(info)) > 0);
    KEXPECT(strstr(info, "cpu MHz\t\t: 400.000\n"), "%.200s", info);
}

KTEST(cpufreq, targets_relations_and_failed_transition)
{
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    KASSERT(wr(0, "scaling_governor", "performance") > 0);
    struct cpufreq_policy *policy = cpufreq_cpu_get(0);
    KASSERT(policy);
    KEXPECT_EQ(policy->cur, kMax);

    const struct {
        unsigned int target, relation, want;
    } cases[] = {
        { 450000, CPUFREQ_RELATION_L, 600000 },
        { 450000, CPUFREQ_RELATION_H, 400000 },
        { 2000000, CPUFREQ_RELATION_L, kMax },  // above every entry: the highest
        { 100000, CPUFREQ_RELATION_H, kMin },   // clamped to the minimum first
        { 800000, CPUFREQ_RELATION_H, 800000 },
        { 1100000, CPUFREQ_RELATION_H, kMax },  // the boost entry does not count
    };
    for (auto &c : cases) {
        KEXPECT_EQ(cpufreq_driver_target(policy, c.target, c.relation), 0, "%u/%u", c.target,
                   c.relation);
        KEXPECT_EQ(policy->cur, c.want, "%u/%u", c.target, c.relation);
        KEXPECT_EQ(testdrv_hw_freq(0), c.want, "%u/%u", c.target, c.relation);
    }

    // A target equal to the current frequency after clamping: no call.
    int calls = testdrv_calls();
    KEXPECT_EQ(cpufreq_driver_target(policy, 5000000, CPUFREQ_RELATION_L), 0);
    KEXPECT_EQ(testdrv_calls(), calls);

    // A failed change is reported and undone: listeners end at the old one.
    {
        recorder rec;
        testdrv_fail_next(1);
        KEXPECT_EQ(cpufreq_driver_target(policy, 400000, CPUFREQ_RELATION_L), -EIO);
        KEXPECT_EQ(policy->cur, kMax);
        unsigned int n = cpumask_weight(policy->cpus);
        KASSERT(rec.count() == (int)(4 * n), "%d notices", rec.count());
        const struct {
            unsigned long event;
            unsigned int old, new_;
        } want[] = {
            { CPUFREQ_PRECHANGE, kMax, 400000 },
            { CPUFREQ_POSTCHANGE, kMax, 400000 },
            { CPUFREQ_PRECHANGE, 400000, kMax },
            { CPUFREQ_POSTCHANGE, 400000, kMax },
        };
        for (int i = 0; i < 4; i++) {
            record r = rec.at(i);
            KEXPECT(r.event == want[i].event && r.old == want[i].old && r.new_ == want[i].new_,
                    "notice %d: %lu %u->%u", i, r.event, r.old, r.new_);
        }
    }
    cpufreq_cpu_put(policy);
}

KTEST(cpufreq, ondemand_follows_load)
{
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    unsigned int victim = last_online_cpu();
    KASSERT(wr(-1, "ondemand/sampling_rate", "1") > 0);
    unsigned int rate = rd_u(-1, "ondemand/sampling_rate");
    KEXPECT_EQ(rate, rd_u(-1, "ondemand/sampling_rate_min"));

    // From the lowest frequency (start-up may have left the CPU busy).
    KASSERT(wr((int)victim, "scaling_max_freq", "200000") > 0);
    KEXPECT_EQ(testdrv_hw_freq(victim), kMin);
    recorder rec;
    spinner s;
    struct task_struct *busy = start_on(busy_fn, &s, victim, "cpufreq-busy");
    KASSERT(busy);
    KASSERT(wr((int)victim, "scaling_max_freq", "1000000") > 0);
    int up = -1;
    sleep_until([&] { return (up = rec.find_post(victim, 0, [](unsigned int f) { return f == kMax; })) >= 0; }, 60, 5);
    kthread_stop(busy);
    KASSERT(up >= 0, "no rise to the maximum on cpu%u (%d notices)", victim, rec.count());
    KEXPECT_EQ(testdrv_hw_freq(victim), kMax);

    struct task_struct *ticker = start_on(ticker_fn, &s, victim, "cpufreq-tick");
    KASSERT(ticker);
    int down = -1;
    sleep_until([&] { return (down = rec.find_post(victim, up + 1, [](unsigned int f) { return f < kMax; })) >= 0; }, 60, 5);
    kthread_stop(ticker);
    KEXPECT(down > up, "no fall from the maximum on cpu%u (%d notices)", victim, rec.count());
}

KTEST(cpufreq, ondemand_tunables)
{
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    unsigned int min_rate = rd_u(-1, "ondemand/sampling_rate_min");
    KEXPECT(min_rate >= 10000 && min_rate != ~0u, "%u", min_rate);
    const struct {
        const char *file, *text;
        ssize_t result;         // 0: the count
        unsigned int after;     // ~0u: sampling_rate_min
    } cases[] = {
        { "up_threshold", "10", -EINVAL, 95 },
        { "up_threshold", "101", -EINVAL, 95 },
        { "up_threshold", "11", 0, 11 },
        { "up_threshold", "x", -EINVAL, 11 },
        { "sampling_down_factor", "0", -EINVAL, 1 },
        { "sampling_down_factor", "100001", -EINVAL, 1 },
        { "sampling_down_factor", "100000", 0, 100000 },
        { "sampling_rate", "1", 0, ~0u },
        { "ignore_nice_load", "7", 0, 1 },
        { "powersave_bias", "5000", 0, 1000 },
        { "powersave_bias", "0", 0, 0 },
        { "io_is_busy", "9", 0, 1 },
        { "sampling_rate_min", "1", -EACCES, ~0u },
    };
    for (auto &c : cases) {
        char file[40];
        snprintf(file, sizeof(file), "ondemand/%s", c.file);
        ssize_t r = wr(-1, file, c.text);
        KEXPECT_EQ(r, (c.result ? c.result : (ssize_t)strlen(c.text)), "%s '%s'", c.file, c.text);
        KEXPECT_EQ(rd_u(-1, file), (c.after == ~0u ? min_rate : c.after), "%s '%s'", c.file,
                   c.text);
    }
}

// The sampling period is sampling_rate times the down factor, both
// written by user space: a product past 32 bits is the longest period, not
// what is left of it (42950 us x 100000 would be 33 ms).
KTEST(cpufreq, sampling_period_of_large_tunables)
{
    const struct {
        unsigned int rate, mult;
        unsigned int at_least_us;   // the period is no shorter
        bool exact;                 // ... and no longer
    } cases[] = {
        { 20000, 1, 20000, true },
        { 20000, 3, 60000, true },
        { 42950, 100000, 4294000000u, false },
        { 100000, 100000, 4294000000u, false },
        { 4294967295u, 2, 4294000000u, false },
    };
    for (auto &c : cases) {
        unsigned int t = sampling_ticks(c.rate, c.mult);
        unsigned long want = usecs_to_jiffies(c.at_least_us);
        KEXPECT(c.exact ? t == want : t >= want, "%u x %u: %u ticks, want %lu", c.rate, c.mult,
                t, want);
        unsigned int d = delay_for_sampling_rate(c.rate, c.mult);
        KEXPECT(d >= 1 && d <= t, "%u x %u: delay %u of %u ticks", c.rate, c.mult, d, t);
    }
}

namespace {

// Switches a policy away from "ondemand" while a bias change holds it.
struct gov_switcher {
    unsigned int cpu, on;
    ssize_t ret;
    atomic_t done;
    int done_in_window;     // the switch went through inside the window
    struct task_struct *t;
};
gov_switcher gsw;

int switch_away_for_bias(void *)
{
    gsw.ret = wr((int)gsw.cpu, "scaling_governor", "performance");
    atomic_set(&gsw.done, 1);
    return locking_ktest::wait_for_stop();
}

void switch_away_in_window(struct cpufreq_policy *policy)
{
    gsw.cpu = policy->cpu;
    struct task_struct *t = kthread_create(switch_away_for_bias, nullptr, "kt-govsw");
    if (IS_ERR(t))
        return;
    kthread_bind(t, gsw.on);
    gsw.t = t;
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &dbs_detail::instances_mutex.lock,
                                                  &gsw.done);
    gsw.done_in_window = atomic_read(&gsw.done);
}

unsigned int keep_freq(struct cpufreq_policy *, unsigned int freq, unsigned int)
{
    return freq;
}

} // namespace

// A platform's bias is applied to every policy running "ondemand" while a
// user switches one of them to "performance": the switch takes the
// policy's tunables away only once the bias is written.
KTEST(cpufreq, bias_change_meets_a_governor_switch)
{
    if (num_online_cpus() < 2)
        return;
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    gsw.on = last_online_cpu();
    gsw.ret = 0;
    gsw.done_in_window = -1;
    gsw.t = nullptr;
    atomic_set(&gsw.done, 0);
    dbs_detail::bias_apply_pause.fn = switch_away_in_window;
    WRITE_ONCE(dbs_detail::bias_apply_pause.task, current);
    od_register_powersave_bias_handler(keep_freq, 7);
    WRITE_ONCE(dbs_detail::bias_apply_pause.task, nullptr);
    od_unregister_powersave_bias_handler();
    KASSERT(gsw.t, "the bias change found no policy running ondemand");
    KEXPECT_EQ(gsw.done_in_window, 0, "the switch did not wait for the bias change");
    KEXPECT(yield_until(&gsw.done, 1), "the switch never ended");
    KEXPECT_EQ(gsw.ret, (ssize_t)strlen("performance"));
    kthread_stop(gsw.t);
    KEXPECT_EQ(rd_u(-1, "ondemand/powersave_bias"), 0u);
    KEXPECT(wr((int)gsw.cpu, "scaling_governor", "ondemand") > 0);
}

namespace {

struct rate_writer {
    ssize_t ret;
    atomic_t done;
};

int write_rate(void *arg)
{
    auto *w = static_cast<rate_writer *>(arg);
    w->ret = wr(-1, "ondemand/sampling_rate", "20000");
    atomic_set(&w->done, 1);
    return locking_ktest::wait_for_stop();
}

struct mutex_holder {
    struct mutex *m;
    atomic_t held, release, done;
};

int hold_mutex(void *arg)
{
    auto *h = static_cast<mutex_holder *>(arg);
    mutex_lock(h->m);
    atomic_set(&h->held, 1);
    while (!atomic_read(&h->release))
        msleep(1);
    mutex_unlock(h->m);
    atomic_set(&h->done, 1);
    return locking_ktest::wait_for_stop();
}

struct task_struct *fifo_on(int (*fn)(void *), void *arg, unsigned int cpu, int prio,
                            const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return t;
    kthread_bind(t, cpu);
    locking_ktest::make_fifo(t, prio);
    return t;
}

// The task holding m waits for lock.
bool owner_waits_on(struct mutex *m, struct mutex *lock)
{
    struct task_struct *o = rt_mutex_owner(&m->lock);
    if (!o)
        return false;
    struct rt_mutex_waiter *w = READ_ONCE(o->pi_blocked_on);
    return rt_mutex_real_waiter(w) && READ_ONCE(w->lock) == &lock->lock;
}

bool asleep_off_locks(struct task_struct *t)
{
    return READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_rq) &&
           !rt_mutex_real_waiter(READ_ONCE(t->pi_blocked_on));
}

} // namespace

// The tunables are shared by the CPUs' policies. A rate change waits for a
// CPU's sampling work with that CPU's timer mutex down; the CPU's policy
// changes governor meanwhile. Here: the sampling work of CPU 1 runs while
// it is also queued far ahead; the writer (its timer mutex taken first)
// cancels and waits for it; another thread takes the timer mutex while the
// writer waits, and holds it until CPU 1's policy runs "performance". The
// writer then finds the governor stopped there and goes on.
KTEST(cpufreq, rate_change_meets_a_governor_stopped_meanwhile)
{
    if (num_online_cpus() < 4)
        return;
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    constexpr unsigned int q = 1;
    struct cpufreq_policy *pol = cpufreq_cpu_get(q);
    KASSERT(pol);
    struct dbs_data *dd = policy_dbs_data(pol);
    KASSERT(dd && pol->cpu == q);
    struct cpu_dbs_common_info *cd = dd->cdata->get_cpu_cdbs((int)q);
    cpufreq_cpu_put(pol);
    // Every CPU's sample far ahead, so that none runs by itself meanwhile.
    KASSERT(wr(-1, "ondemand/sampling_rate", "100000000") > 0);
    const unsigned long far = 100 * HZ;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        mod_delayed_work_on((int)cpu, system_wq, &dd->cdata->get_cpu_cdbs((int)cpu)->work, far);

    // CPU 1's sample starts and waits for its timer mutex, held here; it
    // is queued again far ahead meanwhile.
    mutex_lock(&cd->timer_mutex);
    mod_delayed_work_on((int)q, system_wq, &cd->work, 0);
    bool ok = spin_until([&] { return rt_mutex_has_waiters(&cd->timer_mutex.lock); }, 30);
    mod_delayed_work_on((int)q, system_wq, &cd->work, far);

    static rate_writer w;
    w.ret = 0;
    atomic_set(&w.done, 0);
    // Kernel priorities, lower is higher: the writer above the sample's
    // worker, the holder (10) above the writer.
    struct task_struct *a = fifo_on(write_rate, &w, 2, 20, "kt-rate");
    KASSERT(!IS_ERR(a));
    wake_up_process(a);
    locking_ktest::wait_until_blocked_on_or_done(a, &cd->timer_mutex.lock, &w.done);
    KEXPECT_EQ(atomic_read(&w.done), 0, "the writer did not wait for CPU 1's timer mutex");
    // The writer, first in line, takes it and lets the sample have it; the
    // sample then waits for the queueing lock held here.
    mutex_lock(&cpufreq_governor_lock);
    mutex_unlock(&cd->timer_mutex);
    ok = ok && spin_until([&] {
        // The writer's cancel took the sample's timer away.
        return owner_waits_on(&cd->timer_mutex, &cpufreq_governor_lock) &&
               !timer_pending(&cd->work.timer) && asleep_off_locks(a);
    }, 30);
    KEXPECT(ok, "the writer never waited for the sample");

    static mutex_holder h;
    h.m = &cd->timer_mutex;
    atomic_set(&h.held, 0);
    atomic_set(&h.release, 0);
    atomic_set(&h.done, 0);
    struct task_struct *c = fifo_on(hold_mutex, &h, 3, 10, "kt-hold");
    KASSERT(!IS_ERR(c));
    wake_up_process(c);
    locking_ktest::wait_until_blocked_on_or_done(c, &cd->timer_mutex.lock, &h.held);
    mutex_unlock(&cpufreq_governor_lock);
    // The sample ends, the holder has the mutex, the writer waits for it.
    KEXPECT(yield_until(&h.held, 1));
    locking_ktest::wait_until_blocked_on_or_done(a, &cd->timer_mutex.lock, &w.done);
    KEXPECT_EQ(atomic_read(&w.done), 0);
    KEXPECT(wr((int)q, "scaling_governor", "performance") > 0);
    KEXPECT(cd->cur_policy == nullptr);
    atomic_set(&h.release, 1);
    KEXPECT(yield_until(&w.done, 1), "the writer never ended");
    KEXPECT_EQ(w.ret, (ssize_t)strlen("20000"));
    KEXPECT(yield_until(&h.done, 1));
    kthread_stop(c);
    kthread_stop(a);
    KEXPECT(wr((int)q, "scaling_governor", "ondemand") > 0);
}

namespace {

// A CPU's policy stops and starts ondemand again while a rate change holds
// the CPU's timer mutex; the start's limits wait for it.
struct restarter {
    unsigned int cpu;
    ssize_t away, back;
    int still_held;     // the rate change's mutex, with the restart past it or waiting
    atomic_t done, switched;
    struct task_struct *t;
};
restarter rst;
struct common_dbs_data *od_cdata;

struct cpu_dbs_common_info *per_cpu_cdbs(unsigned int cpu)
{
    return od_cdata->get_cpu_cdbs((int)cpu);
}

int restart_ondemand(void *)
{
    rst.away = wr((int)rst.cpu, "scaling_governor", "performance");
    rst.back = wr((int)rst.cpu, "scaling_governor", "ondemand");
    atomic_set(&rst.switched, 1);
    return locking_ktest::wait_for_stop();
}

void restart_in_window(unsigned int cpu)
{
    rst.cpu = cpu;
    struct task_struct *t = kthread_create(restart_ondemand, nullptr, "kt-restart");
    if (IS_ERR(t))
        return;
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &per_cpu_cdbs(cpu)->timer_mutex.lock,
                                                  &rst.switched);
    rst.still_held = mutex_is_locked(&per_cpu_cdbs(cpu)->timer_mutex) &&
                     !atomic_read(&rst.switched);
    rst.t = t;
}

int write_far_rate(void *)
{
    (void)wr(-1, "ondemand/sampling_rate", "200000000");
    atomic_set(&rst.done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(cpufreq, governor_restart_under_a_rate_change)
{
    if (num_online_cpus() < 2)
        return;
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    struct cpufreq_policy *pol = cpufreq_cpu_get(0);
    KASSERT(pol);
    od_cdata = policy_dbs_data(pol) ? policy_dbs_data(pol)->cdata : nullptr;
    cpufreq_cpu_put(pol);
    KASSERT(od_cdata);
    // No sample runs by itself meanwhile: it would wait for the held mutex.
    KASSERT(wr(-1, "ondemand/sampling_rate", "100000000") > 0);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        mod_delayed_work_on((int)cpu, system_wq, &per_cpu_cdbs(cpu)->work, 100 * HZ);
    rst.still_held = -1;
    rst.away = rst.back = 0;
    rst.t = nullptr;
    atomic_set(&rst.done, 0);
    atomic_set(&rst.switched, 0);
    struct task_struct *t = kthread_create(write_far_rate, nullptr, "kt-farrate");
    KASSERT(!IS_ERR(t));
    dbs_detail::rate_locked_pause.fn = restart_in_window;
    WRITE_ONCE(dbs_detail::rate_locked_pause.task, t);
    wake_up_process(t);
    KEXPECT(yield_until(&rst.done, 1), "the rate change never ended");
    WRITE_ONCE(dbs_detail::rate_locked_pause.task, nullptr);
    kthread_stop(t);
    KASSERT(rst.t, "the rate change held no CPU's timer mutex");
    KEXPECT(yield_until(&rst.switched, 1), "the restart never ended");
    kthread_stop(rst.t);
    KEXPECT_EQ(rst.away, (ssize_t)strlen("performance"));
    KEXPECT_EQ(rst.back, (ssize_t)strlen("ondemand"));
    KEXPECT_EQ(rst.still_held, 1, "starting ondemand again on cpu%u went past the held timer mutex",
               rst.cpu);
    KEXPECT_EQ(rd_u(-1, "ondemand/sampling_rate"), 200000000u);
}

KTEST(cpufreq, slow_hardware_falls_back_to_performance)
{
    config cfg;
    cfg.latency_ns = 50 * 1000 * 1000;
    fixture f(cfg);
    KASSERT(f.reg == 0, "%d", f.reg);
    char b[32];
    KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "performance\n"), "'%s'", b);
    KEXPECT_EQ(rd_u(0, "scaling_cur_freq"), kMax);
    // ondemand cannot be chosen again by hand either.
    KEXPECT(wr(0, "scaling_governor", "ondemand") > 0);
    KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "performance\n"), "'%s'", b);
}

KTEST(cpufreq, boost_switch)
{
    config cfg;
    cfg.boost = true;
    fixture f(cfg);
    KASSERT(f.reg == 0, "%d", f.reg);
    KEXPECT_EQ(rd_u(-1, "boost"), 0u);
    KEXPECT_EQ(rd_u(0, "cpuinfo_max_freq"), kMax);
    const char *const bads[] = { "2", "-1", "on", "\n" };
    for (const char *bad : bads) {
        KEXPECT_EQ(wr(-1, "boost", bad), -EINVAL, "'%s'", bad);
        KEXPECT_EQ(rd_u(-1, "boost"), 0u, "'%s'", bad);
        KEXPECT_EQ(rd_u(0, "cpuinfo_max_freq"), kMax, "'%s'", bad);
    }
    KEXPECT_EQ(wr(-1, "boost", "1"), 1);
    KEXPECT_EQ(rd_u(-1, "boost"), 1u);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(rd_u((int)cpu, "cpuinfo_max_freq"), kBoost, "cpu%u", cpu);
        KEXPECT_EQ(rd_u((int)cpu, "scaling_max_freq"), kBoost, "cpu%u", cpu);
    }
    KEXPECT_EQ(wr(-1, "boost", "0"), 1);
    KEXPECT_EQ(rd_u(0, "cpuinfo_max_freq"), kMax);
    testdrv_unregister();
    f.reg = -1;
    char b[8];
    KEXPECT_EQ(rd(-1, "boost", b, sizeof(b)), -ENOENT);
}

KTEST(cpufreq, shared_policy_links_and_hotplug)
{
    config cfg;
    cfg.shared = true;
    fixture f(cfg);
    KASSERT(f.reg == 0, "%d", f.reg);
    char want[64] = "", b[128], link[160];
    unsigned int cpu;
    int n = 0;
    for_each_online_cpu(cpu)
        n += snprintf(want + n, sizeof(want) - n, n ? " %u" : "%u", cpu);
    strlcat(want, "\n", sizeof(want));
    for_each_online_cpu(cpu) {
        KEXPECT(rd((int)cpu, "affected_cpus", b, sizeof(b)) > 0 && !strcmp(b, want), "cpu%u '%s'",
                cpu, b);
        // Only the managing CPU has the directory; the others a link.
        char target[128];
        snprintf(link, sizeof(link), "%s/devices/system/cpu/cpu%u/cpufreq", kSys, cpu);
        long r;
        {
            ktest_fs::kernel_ds ds;
            r = sys_readlink(as_user_ptr((const char *)link), as_user_ptr(target),
                             sizeof(target) - 1);
        }
        KEXPECT_EQ(r < 0, cpu == 0, "cpu%u readlink %ld", cpu, r);
    }

    // One target: a notice pair for each CPU of the policy.
    {
        recorder rec;
        struct cpufreq_policy *policy = cpufreq_cpu_get(0);
        KASSERT(policy);
        KASSERT(wr(0, "scaling_governor", "performance") > 0);
        int before = rec.count();
        KEXPECT_EQ(cpufreq_driver_target(policy, 400000, CPUFREQ_RELATION_L), 0);
        KEXPECT_EQ(rec.count() - before, 2 * (int)num_online_cpus());
        for_each_online_cpu(cpu)
            KEXPECT(rec.find_post(cpu, before, [](unsigned int f) { return f == 400000; }) >= 0,
                    "cpu%u", cpu);
        cpufreq_cpu_put(policy);
    }

    if (num_online_cpus() < 2)
        return;
    unsigned int victim = last_online_cpu();
    char want_down[64] = "";
    n = 0;
    for_each_online_cpu(cpu)
        if (cpu != victim)
            n += snprintf(want_down + n, sizeof(want_down) - n, n ? " %u" : "%u", cpu);
    strlcat(want_down, "\n", sizeof(want_down));
    KASSERT(cpu_down(victim) == 0);
    KEXPECT(rd(0, "affected_cpus", b, sizeof(b)) > 0 && !strcmp(b, want_down), "'%s'", b);
    KEXPECT(rd(0, "related_cpus", b, sizeof(b)) > 0, "'%s'", b);
    char victim_s[8];
    snprintf(victim_s, sizeof(victim_s), " %u", victim);
    KEXPECT(strstr(b, victim_s), "related '%s'", b);
    KEXPECT_EQ(rd((int)victim, "affected_cpus", b, sizeof(b)), -ENOENT);
    KEXPECT(cpu_up(victim) == 0);
    KEXPECT(rd((int)victim, "affected_cpus", b, sizeof(b)) > 0 && !strcmp(b, want), "'%s'", b);
    KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "performance\n"), "'%s'", b);
}

KTEST(cpufreq, freq_qos_narrows_the_limits)
{
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    KASSERT(wr(0, "scaling_governor", "performance") > 0);
    struct cpufreq_policy *policy = cpufreq_cpu_get(0);
    KASSERT(policy);
    struct freq_qos_request max_req = {}, min_req = {};
    KEXPECT(freq_qos_add_request(&policy->constraints, &max_req, FREQ_QOS_MAX, 600000) >= 0);
    flush_work(&policy->update);
    KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 600000u);
    KEXPECT_EQ(testdrv_hw_freq(0), 600000u);
    // The user cannot widen it, and gets back what was asked once it goes.
    KEXPECT(wr(0, "scaling_max_freq", "900000") > 0);
    KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 600000u);
    KEXPECT(freq_qos_add_request(&policy->constraints, &min_req, FREQ_QOS_MIN, 400000) >= 0);
    flush_work(&policy->update);
    KEXPECT_EQ(rd_u(0, "scaling_min_freq"), 400000u);
    // A floor above the ceiling meets it.
    KEXPECT(freq_qos_update_request(&min_req, 800000) >= 0);
    flush_work(&policy->update);
    KEXPECT_EQ(rd_u(0, "scaling_min_freq"), 600000u);
    KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 600000u);
    KEXPECT(freq_qos_remove_request(&min_req) >= 0);
    KEXPECT(freq_qos_remove_request(&max_req) >= 0);
    flush_work(&policy->update);
    KEXPECT_EQ(rd_u(0, "scaling_min_freq"), kMin);
    KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 900000u);
    KEXPECT_EQ(testdrv_hw_freq(0), 800000u);    // the highest entry below 900000
    cpufreq_cpu_put(policy);
}

// Suspend takes the secondary CPUs down and back "frozen": a CPU's policy
// is kept across it, and still follows frequency QoS afterwards.
KTEST(cpufreq, policy_kept_across_suspend_follows_qos)
{
    if (num_online_cpus() < 2)
        return;
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    unsigned int q = last_online_cpu();
    KASSERT(wr((int)q, "scaling_governor", "performance") > 0);
    struct cpufreq_policy *before = cpufreq_cpu_get(q);
    KASSERT(before);
    cpufreq_cpu_put(before);
    KASSERT(disable_nonboot_cpus() == 0);
    enable_nonboot_cpus();
    struct cpufreq_policy *policy = cpufreq_cpu_get(q);
    KASSERT(policy, "no policy on cpu%u after the cycle", q);
    KEXPECT(policy == before, "the policy was not kept");
    KEXPECT_EQ(rd_u((int)q, "scaling_max_freq"), kMax);
    struct freq_qos_request max_req = {};
    KEXPECT(freq_qos_add_request(&policy->constraints, &max_req, FREQ_QOS_MAX, 600000) >= 0);
    flush_work(&policy->update);
    KEXPECT_EQ(rd_u((int)q, "scaling_max_freq"), 600000u);
    KEXPECT_EQ(testdrv_hw_freq(q), 600000u);
    KEXPECT(freq_qos_remove_request(&max_req) >= 0);
    flush_work(&policy->update);
    KEXPECT_EQ(rd_u((int)q, "scaling_max_freq"), kMax);
    cpufreq_cpu_put(policy);
}

// A policy parked at suspend is brought back once. Here the CPU's policy
// of a first driver goes with the driver after a suspend; the next driver
// gives the CPU none, and the next suspend must not bring the old one back.
KTEST(cpufreq, suspend_brings_back_only_a_parked_policy)
{
    if (num_online_cpus() < 2)
        return;
    unsigned int q = last_online_cpu();
    {
        fixture f;
        KASSERT(f.reg == 0, "%d", f.reg);
        KASSERT(disable_nonboot_cpus() == 0);
        enable_nonboot_cpus();
        struct cpufreq_policy *p = cpufreq_cpu_get(q);
        KASSERT(p, "no policy on cpu%u after the cycle", q);
        cpufreq_cpu_put(p);
    }
    config cfg;
    cfg.refuse_cpu = (int)q;
    fixture f(cfg);
    KASSERT(f.reg == 0, "%d", f.reg);
    struct cpufreq_policy *p = cpufreq_cpu_get(q);
    KEXPECT(!p);
    if (p)
        cpufreq_cpu_put(p);
    KASSERT(disable_nonboot_cpus() == 0);
    enable_nonboot_cpus();
    p = cpufreq_cpu_get(q);
    KEXPECT(!p, "cpu%u has a policy after the second cycle", q);
    if (p)
        cpufreq_cpu_put(p);
    p = cpufreq_cpu_get(0);
    KEXPECT(p);
    if (p)
        cpufreq_cpu_put(p);
}

namespace {

int read_cur(void *)
{
    char b[32];
    return (int)rd(0, "scaling_cur_freq", b, sizeof(b));
}

int unregister_fn(void *done)
{
    testdrv_unregister();
    atomic_set((atomic_t *)done, 1);
    return 0;
}

} // namespace

KTEST(cpufreq, policy_users_and_driver_removal)
{
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    struct cpufreq_policy *policy = cpufreq_cpu_get(0);
    KASSERT(policy);
    // Users do not keep each other out.
    struct ktest_thread_end end;
    KASSERT(ktest_run_in_thread(read_cur, nullptr, "cpufreq-reader", &end) == 0);
    KEXPECT(end.returned && end.ret > 0, "%d", end.ret);

    // Removal waits for the last user.
    atomic_t done = ATOMIC_INIT(0);
    struct task_struct *t = kthread_create(unregister_fn, &done, "cpufreq-unreg");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wake_up_process(t);
    wait_until_asleep(t);
    KEXPECT(!atomic_read(&done), "the driver went while its policy was in use");
    KEXPECT(cpufreq_get_current_driver() != nullptr);
    cpufreq_cpu_put(policy);
    KEXPECT(sleep_until([&] { return atomic_read(&done) == 1; }, 60));
    put_task_struct(t);
    f.reg = -1;
    KEXPECT(cpufreq_get_current_driver() == nullptr);
    KEXPECT(cpufreq_cpu_get(0) == nullptr);
}

namespace {

// On the removal of a policy, whether cpufreq_cpu_get still handed it out.
struct removal_watch {
    struct notifier_block nb;
    unsigned int cpu;
    atomic_t removals, handed_out;
};

int removal_watch_fn(struct notifier_block *nb, unsigned long event, void *data)
{
    auto *w = container_of(nb, removal_watch, nb);
    auto *policy = (struct cpufreq_policy *)data;
    if (event != CPUFREQ_REMOVE_POLICY || policy->cpu != w->cpu)
        return NOTIFY_OK;
    atomic_inc(&w->removals);
    if (struct cpufreq_policy *p = cpufreq_cpu_get(w->cpu)) {
        atomic_inc(&w->handed_out);
        cpufreq_cpu_put(p);
    }
    return NOTIFY_OK;
}

} // namespace

// The last CPU of a policy going down: from the moment its directory and
// memory are being given up, lookups of that CPU find no policy (a reader
// of /proc/cpuinfo may look a CPU up just as it goes).
KTEST(cpufreq, a_policy_being_removed_is_not_handed_out)
{
    if (num_online_cpus() < 2)
        return;
    fixture f;
    KASSERT(f.reg == 0, "%d", f.reg);
    removal_watch w = {};
    w.nb.notifier_call = removal_watch_fn;
    w.cpu = last_online_cpu();
    KASSERT(cpufreq_register_notifier(&w.nb, CPUFREQ_POLICY_NOTIFIER) == 0);
    KASSERT(cpu_down(w.cpu) == 0);
    KEXPECT(cpu_up(w.cpu) == 0);
    cpufreq_unregister_notifier(&w.nb, CPUFREQ_POLICY_NOTIFIER);
    KEXPECT_EQ(atomic_read(&w.removals), 1);
    KEXPECT_EQ(atomic_read(&w.handed_out), 0);
    struct cpufreq_policy *back = cpufreq_cpu_get(w.cpu);
    KEXPECT(back, "cpu%u has a policy again", w.cpu);
    if (back)
        cpufreq_cpu_put(back);
}

KTEST(cpufreq, unlisted_initial_frequency_moves_up)
{
    recorder rec;
    config cfg;
    cfg.initial = 300000;
    cfg.initial_check = true;
    fixture f(cfg);
    KASSERT(f.reg == 0, "%d", f.reg);
    // The first change of every CPU: from the unlisted clock to the next
    // listed frequency above it.
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        int i = rec.find_post(cpu, 0, [](unsigned int) { return true; });
        KASSERT(i >= 0, "cpu%u: no change (%d notices)", cpu, rec.count());
        record r = rec.at(i);
        KEXPECT(r.old == 300000 && r.new_ == 400000, "cpu%u: %u -> %u", cpu, r.old, r.new_);
    }
}

namespace {

// A governor whose first exit waits until the case lets it go: the switch
// away from it holds in the window where the policy's lock is let go.
struct held_exit {
    atomic_t exits;
    atomic_t inits;
    struct completion release;
} held;

int held_governor(struct cpufreq_policy *, unsigned int event)
{
    if (event == CPUFREQ_GOV_POLICY_INIT)
        atomic_inc(&held.inits);
    if (event == CPUFREQ_GOV_POLICY_EXIT && atomic_inc_return(&held.exits) == 1)
        wait_for_completion(&held.release);
    return 0;
}

struct cpufreq_governor held_gov = {
    .name = "ktest_held",
    .initialized = 0,
    .governor = held_governor,
    .show_setspeed = nullptr,
    .store_setspeed = nullptr,
    .max_transition_latency = 0,
    .governor_list = LIST_HEAD_INIT(held_gov.governor_list),
    .owner = nullptr,
};

int switch_to_performance(void *done)
{
    ssize_t r = wr(0, "scaling_governor", "performance");
    atomic_set((atomic_t *)done, r > 0 ? 1 : -1);
    return 0;
}

} // namespace

KTEST(cpufreq, policy_changes_wait_out_a_governor_switch)
{
    atomic_set(&held.exits, 0);
    atomic_set(&held.inits, 0);
    init_completion(&held.release);
    KASSERT(cpufreq_register_governor(&held_gov) == 0);
    {
        fixture f;
        KASSERT(f.reg == 0, "%d", f.reg);
        KASSERT(wr(0, "scaling_governor", "ktest_held") > 0);
        atomic_t done = ATOMIC_INIT(0);
        struct task_struct *t = kthread_create(switch_to_performance, &done, "cpufreq-switch");
        KASSERT(!IS_ERR(t));
        wake_up_process(t);
        KASSERT(sleep_until([] { return atomic_read(&held.exits) == 1; }, 60));
        // Every change while the switch is away from the lock is refused:
        // none of them may run the held governor's exit a second time.
        const struct { const char *file, *text; } changes[] = {
            { "scaling_governor", "ondemand" },
            { "scaling_governor", "performance" },
            { "scaling_max_freq", "600000" },
        };
        for (const auto &c : changes)
            KEXPECT_EQ(wr(0, c.file, c.text), (ssize_t)-EBUSY, "%s %s", c.file, c.text);
        // A limit another subsystem sets meanwhile is refused too, but not lost.
        struct cpufreq_policy *policy = cpufreq_cpu_get(0);
        KASSERT(policy);
        struct freq_qos_request max_req = {};
        KEXPECT(freq_qos_add_request(&policy->constraints, &max_req, FREQ_QOS_MAX, 800000) >= 0);
        flush_work(&policy->update);
        KEXPECT_EQ(atomic_read(&held.exits), 1);
        complete(&held.release);
        KEXPECT(sleep_until([&] { return atomic_read(&done) != 0; }, 60));
        KEXPECT_EQ(atomic_read(&done), 1);
        flush_work(&policy->update);
        char b[32] = "";
        KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "performance\n"), "'%s'",
                b);
        KEXPECT_EQ(rd_u(0, "scaling_max_freq"), 800000u);
        KEXPECT_EQ(rd_u(0, "scaling_cur_freq"), 800000u);
        KEXPECT(freq_qos_remove_request(&max_req) >= 0);
        flush_work(&policy->update);
        cpufreq_cpu_put(policy);
        // Once over, changes go through again.
        KEXPECT(wr(0, "scaling_max_freq", "600000") > 0);
        KEXPECT_EQ(atomic_read(&held.exits), 1);
        KEXPECT_EQ(atomic_read(&held.inits), 1);
        KEXPECT_EQ(held_gov.initialized, 0);
    }
    cpufreq_unregister_governor(&held_gov);
}

namespace {

int idle_governor(struct cpufreq_policy *, unsigned int) { return 0; }

// A name as long as the registry keeps (15 characters and the NUL).
struct cpufreq_governor long_name_gov = {
    .name = "ktest_gov_15chr",
    .initialized = 0,
    .governor = idle_governor,
    .show_setspeed = nullptr,
    .store_setspeed = nullptr,
    .max_transition_latency = 0,
    .governor_list = LIST_HEAD_INIT(long_name_gov.governor_list),
    .owner = nullptr,
};

} // namespace

// Readers split the governor list at blanks and the names at the newline:
// a name of the longest length keeps both.
KTEST(cpufreq, longest_governor_name_is_shown_whole)
{
    static_assert(sizeof("ktest_gov_15chr") == CPUFREQ_NAME_LEN);
    KASSERT(cpufreq_register_governor(&long_name_gov) == 0);
    {
        fixture f;
        KASSERT(f.reg == 0, "%d", f.reg);
        char b[256] = "";
        KEXPECT(rd(0, "scaling_available_governors", b, sizeof(b)) > 0 &&
                    strstr(b, "ktest_gov_15chr ") && strstr(b, "ondemand ") &&
                    b[strlen(b) - 1] == '\n',
                "'%s'", b);
        KASSERT(wr(0, "scaling_governor", "ktest_gov_15chr") > 0);
        KEXPECT(rd(0, "scaling_governor", b, sizeof(b)) > 0 && !strcmp(b, "ktest_gov_15chr\n"),
                "'%s'", b);
        KASSERT(wr(0, "scaling_governor", "ondemand") > 0);
    }
    cpufreq_unregister_governor(&long_name_gov);
}

namespace {

// A governor whose first limits call after arming waits until the case lets
// it go, and which counts the tear-down calls arriving meanwhile.
struct held_limits {
    atomic_t armed;
    atomic_t held;
    atomic_t torn_while_held;
    struct completion release;
} hl;

int held_limits_governor(struct cpufreq_policy *, unsigned int event)
{
    if (event == CPUFREQ_GOV_LIMITS && atomic_xchg(&hl.armed, 0)) {
        atomic_set(&hl.held, 1);
        wait_for_completion(&hl.release);
        atomic_set(&hl.held, 0);
    } else if ((event == CPUFREQ_GOV_STOP || event == CPUFREQ_GOV_POLICY_EXIT) &&
               atomic_read(&hl.held)) {
        atomic_inc(&hl.torn_while_held);
    }
    return 0;
}

struct cpufreq_governor held_limits_gov = {
    .name = "ktest_limits",
    .initialized = 0,
    .governor = held_limits_governor,
    .show_setspeed = nullptr,
    .store_setspeed = nullptr,
    .max_transition_latency = 0,
    .governor_list = LIST_HEAD_INIT(held_limits_gov.governor_list),
    .owner = nullptr,
};

int write_boost(void *result)
{
    atomic_set((atomic_t *)result, (int)wr(-1, "boost", "1"));
    return 0;
}

int unregister_driver(void *done)
{
    testdrv_unregister();
    atomic_set((atomic_t *)done, 1);
    return 0;
}

} // namespace

// A boost change walks every policy; the driver's removal frees them. The
// removal waits until the change is over: no policy is torn down under it.
KTEST(cpufreq, driver_removal_waits_out_a_boost_change)
{
    atomic_set(&hl.armed, 0);
    atomic_set(&hl.held, 0);
    atomic_set(&hl.torn_while_held, 0);
    init_completion(&hl.release);
    KASSERT(cpufreq_register_governor(&held_limits_gov) == 0);
    {
        config cfg;
        cfg.boost = true;
        fixture f(cfg);
        KASSERT(f.reg == 0, "%d", f.reg);
        unsigned int cpu;
        for_each_online_cpu(cpu)
            KASSERT(wr((int)cpu, "scaling_governor", "ktest_limits") > 0, "cpu%u", cpu);

        atomic_set(&hl.armed, 1);
        atomic_t written = ATOMIC_INIT(0), removed = ATOMIC_INIT(0);
        struct task_struct *w = kthread_run(write_boost, &written, "cpufreq-boost");
        KASSERT(!IS_ERR(w));
        KASSERT(sleep_until([] { return atomic_read(&hl.held) == 1; }, 60));
        struct task_struct *u = kthread_run(unregister_driver, &removed, "cpufreq-unreg");
        KASSERT(!IS_ERR(u));
        f.reg = -1;
        // Either the removal has begun taking the boost file away (and
        // waits for the change), or it went on to the policies.
        char b[8];
        KEXPECT(sleep_until([&] {
            return atomic_read(&hl.torn_while_held) > 0 || rd(-1, "boost", b, sizeof(b)) < 0;
        }, 60));
        KEXPECT_EQ(atomic_read(&hl.torn_while_held), 0);
        complete(&hl.release);
        KEXPECT(sleep_until([&] { return atomic_read(&removed) && atomic_read(&written); }, 60));
        KEXPECT_EQ(atomic_read(&written), 1);
    }
    cpufreq_unregister_governor(&held_limits_gov);
}

namespace {

// A driver boost switch whose first call after arming waits until the case
// lets it go, then fails.
struct failing_boost {
    atomic_t armed;
    atomic_t held;
    atomic_t calls;
    struct completion release;
} fb;

int failing_set_boost(int)
{
    atomic_inc(&fb.calls);
    if (!atomic_xchg(&fb.armed, 0))
        return 0;
    atomic_set(&fb.held, 1);
    wait_for_completion(&fb.release);
    atomic_set(&fb.held, 0);
    return -EIO;
}

struct boost_write {
    atomic_t result;
    atomic_t done;
};

int write_boost_on(void *arg)
{
    auto *w = (boost_write *)arg;
    atomic_set(&w->result, (int)wr(-1, "boost", "1"));
    atomic_set(&w->done, 1);
    return 0;
}

} // namespace

// A write that finds the switch mid-change by another, which then fails,
// must not report success for a state that is given back.
KTEST(cpufreq, boost_writes_meet_a_failing_change_one_at_a_time)
{
    atomic_set(&fb.armed, 1);
    atomic_set(&fb.held, 0);
    atomic_set(&fb.calls, 0);
    init_completion(&fb.release);
    config cfg;
    cfg.boost = true;
    fixture f(cfg);
    KASSERT(f.reg == 0, "%d", f.reg);
    struct cpufreq_driver *drv = testdrv_driver();
    int (*saved)(int) = drv->set_boost;
    drv->set_boost = failing_set_boost;

    boost_write first = {}, second = {};
    KASSERT(!IS_ERR(kthread_run(write_boost_on, &first, "cpufreq-boost1")));
    KASSERT(sleep_until([] { return atomic_read(&fb.held) == 1; }, 60));
    struct task_struct *t = kthread_create(write_boost_on, &second, "cpufreq-boost2");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wake_up_process(t);
    // The second write has either answered already or waits for the first.
    KEXPECT(sleep_until([&] {
        return atomic_read(&second.done) ||
               (READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(t->on_rq));
    }, 60));
    complete(&fb.release);
    KEXPECT(sleep_until([&] { return atomic_read(&first.done) && atomic_read(&second.done); }, 60));
    put_task_struct(t);
    KEXPECT_EQ(atomic_read(&first.result), -EINVAL);
    KEXPECT_EQ(atomic_read(&second.result), 1);
    KEXPECT_EQ(atomic_read(&fb.calls), 2);
    KEXPECT_EQ(rd_u(-1, "boost"), 1u);

    drv->set_boost = saved;
    KEXPECT_EQ(wr(-1, "boost", "0"), 1);
    KEXPECT_EQ(rd_u(0, "cpuinfo_max_freq"), kMax);
}

namespace {

struct cpufreq_governor same_name_gov = {
    .name = "KTEST_GOV_15CHR",
    .initialized = 7,
    .governor = idle_governor,
    .show_setspeed = nullptr,
    .store_setspeed = nullptr,
    .max_transition_latency = 0,
    .governor_list = LIST_HEAD_INIT(same_name_gov.governor_list),
    .owner = nullptr,
};

} // namespace

// A refused registration leaves the governor in use, and the one refused,
// as they were.
KTEST(cpufreq, refused_governor_registration_changes_nothing)
{
    KASSERT(cpufreq_register_governor(&long_name_gov) == 0);
    {
        fixture f;
        KASSERT(f.reg == 0, "%d", f.reg);
        KASSERT(wr(0, "scaling_governor", "ktest_gov_15chr") > 0);
        KEXPECT_EQ(long_name_gov.initialized, 1);
        const struct {
            struct cpufreq_governor *gov;
            int err;
        } again[] = {
            { &long_name_gov, -EBUSY },     // the same one
            { &same_name_gov, -EBUSY },     // its name in other case
            { nullptr, -EINVAL },
        };
        for (const auto &a : again) {
            KEXPECT_EQ(cpufreq_register_governor(a.gov), a.err, "%s", a.gov ? a.gov->name : "-");
            KEXPECT_EQ(long_name_gov.initialized, 1, "%s", a.gov ? a.gov->name : "-");
        }
        KEXPECT_EQ(same_name_gov.initialized, 7);
        KASSERT(wr(0, "scaling_governor", "ondemand") > 0);
        KEXPECT_EQ(long_name_gov.initialized, 0);
    }
    cpufreq_unregister_governor(&long_name_gov);
}

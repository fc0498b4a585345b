// The CPU idle framework with the test idle driver on every online CPU:
// statistics, the sysfs view, latency requests, governor switching, the
// broadcast timer for the timer-stopping state, parking offlined CPUs, the
// idle entry's odd paths through a test governor, and the two governors'
// decisions on recorded inputs.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpu.h>
#include <tovra/cpuidle.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/pm_qos.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include "cpuidle_internal.h"
#include "cpuidle_testdrv.h"
#include "governors/governors.h"

using namespace cpuidle_test;

namespace {

constexpr const char *SYS = "/ktci_sys";
constexpr const char *DEV = "/ktci_dev";

struct test_driver {
    struct cpuidle_driver drv;
    struct cpumask mask;
};
test_driver the_driver;

// The test driver registered on every online CPU for the object's life.
class registered_driver {
public:
    explicit registered_driver(bool with_fail = false)
    {
        fill_driver(&the_driver.drv, &the_driver.mask, with_fail);
        err = cpuidle_register(&the_driver.drv, nullptr);
    }
    ~registered_driver()
    {
        if (!err)
            cpuidle_unregister(&the_driver.drv);
    }
    registered_driver(const registered_driver &) = delete;
    registered_driver &operator=(const registered_driver &) = delete;
    int err;
};

unsigned long long usage(int cpu, int state)
{
    struct cpuidle_device *dev = READ_ONCE(per_cpu(cpuidle_devices, cpu));
    return dev ? READ_ONCE(dev->states_usage[state].usage) : 0;
}

// One thread per online CPU that sleeps a millisecond at a time: each
// wake-up ends that CPU's idle entry, whatever state it chose.
class wakers {
public:
    wakers()
    {
        int cpu;
        for_each_online_cpu(cpu) {
            atomic_set(&rounds_[cpu], 0);
            t_[cpu] = kthread_create(loop, &rounds_[cpu], "ktci_wake/%d", cpu);
            if (!IS_ERR(t_[cpu])) {
                kthread_bind(t_[cpu], (unsigned int)cpu);
                wake_up_process(t_[cpu]);
            }
        }
    }
    ~wakers()
    {
        int cpu;
        for_each_online_cpu(cpu) {
            if (!IS_ERR_OR_NULL(t_[cpu]))
                kthread_stop(t_[cpu]);
        }
    }
    bool ok() const
    {
        int cpu;
        for_each_online_cpu(cpu) {
            if (IS_ERR_OR_NULL(t_[cpu]))
                return false;
        }
        return true;
    }
    wakers(const wakers &) = delete;
    wakers &operator=(const wakers &) = delete;

private:
    static int loop(void *arg)
    {
        while (!kthread_should_stop()) {
            msleep(1);
            atomic_inc((atomic_t *)arg);
        }
        return 0;
    }
    struct task_struct *t_[NR_CPUS] = {};
    atomic_t rounds_[NR_CPUS];
};

// Entries of every state (-1) or of one.
unsigned long long entries(int cpu, int state)
{
    if (state >= 0)
        return usage(cpu, state);
    unsigned long long n = 0;
    for (int i = 0; i < CPUIDLE_STATE_MAX; i++)
        n += usage(cpu, i);
    return n;
}

void snapshot(int state, unsigned long long *out)
{
    int cpu;
    for_each_possible_cpu(cpu)
        out[cpu] = entries(cpu, state);
}

// Waits until every online CPU made n more entries (of any state) than in
// a snapshot taken now.
bool each_cpu_enters(unsigned long long n)
{
    static unsigned long long base[NR_CPUS];
    snapshot(-1, base);
    return sleep_until([&] {
        int cpu;
        for_each_online_cpu(cpu) {
            if (entries(cpu, -1) < base[cpu] + n)
                return false;
        }
        return true;
    }, 120);
}

ssize_t read_sys(const char *rel, char *buf, size_t len)
{
    char path[128];
    snprintf(path, sizeof(path), "%s%s", SYS, rel);
    return ktest_fs::read_text(path, buf, len);
}

ssize_t write_sys(const char *rel, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s%s", SYS, rel);
    return ktest_fs::write_text(path, text);
}

unsigned long long base_a[NR_CPUS], base_b[NR_CPUS], base_c[NR_CPUS], frozen[NR_CPUS];

} // namespace

KTEST(cpuidle, registration_errors_and_the_polling_state)
{
    // The unregistration of a referenced driver and one unref too many.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    KEXPECT_EQ(cpuidle_register_driver(nullptr), -EINVAL);
    fill_driver(&the_driver.drv, &the_driver.mask, false);
    the_driver.drv.state_count = 0;
    KEXPECT_EQ(cpuidle_register_driver(&the_driver.drv), -EINVAL);
    the_driver.drv.state_count = CPUIDLE_STATE_MAX + 1;
    KEXPECT_EQ(cpuidle_register_driver(&the_driver.drv), -EINVAL);
    KEXPECT(!cpuidle_get_driver());

    {
        registered_driver reg;
        KASSERT(reg.err == 0, "%d", reg.err);
        struct cpuidle_driver *drv = &the_driver.drv;
        KEXPECT(cpuidle_get_driver() == drv);
        KEXPECT_EQ(drv->bctimer, 1u);
        struct cpuidle_state *poll = &drv->states[0];
        KEXPECT(!strcmp(poll->name, "POLL") && !strcmp(poll->desc, "CPUIDLE CORE POLL IDLE"));
        KEXPECT(poll->enter == poll_idle);
        KEXPECT_EQ(poll->power_usage, -1);
        KEXPECT_EQ(poll->exit_latency + poll->target_residency + poll->flags, 0u);

        static struct cpuidle_driver second;
        static struct cpumask second_mask;
        fill_driver(&second, &second_mask, false);
        KEXPECT_EQ(cpuidle_register_driver(&second), -EBUSY);

        // A referenced driver stays.
        KEXPECT(cpuidle_driver_ref() == drv);
        cpuidle_unregister_driver(drv);
        KEXPECT(cpuidle_get_driver() == drv);
        cpuidle_driver_unref();
        cpuidle_driver_unref();
        KEXPECT_EQ(drv->refcnt, 0);

        struct cpuidle_device *dev = per_cpu(cpuidle_devices, 0);
        KASSERT(dev);
        KEXPECT_EQ(cpuidle_register_device(dev), -EBUSY);
    }
    KEXPECT(!cpuidle_get_driver());

    static struct cpuidle_governor no_select = { .name = "ktci_nosel" };
    static struct cpuidle_governor upper = { .name = "MENU", .select = menu_select };
    KEXPECT_EQ(cpuidle_register_governor(nullptr), -EINVAL);
    KEXPECT_EQ(cpuidle_register_governor(&no_select), -EINVAL);
    KEXPECT_EQ(cpuidle_register_governor(&upper), -EEXIST);
}

KTEST(cpuidle, state_usage_and_sysfs_on_every_cpu)
{
    ktest_fs::mounted_fs sys(SYS, "sysfs");
    KASSERT(sys.ok(), "%d", sys.err);
    char buf[64];
    KEXPECT_EQ(read_sys("/devices/system/cpu/cpuidle/current_driver", buf, sizeof(buf)), 5);
    KEXPECT(!strcmp(buf, "none\n"), "%s", buf);

    wakers w;
    KASSERT(w.ok());
    {
        registered_driver reg;
        KASSERT(reg.err == 0, "%d", reg.err);
        KEXPECT(read_sys("/devices/system/cpu/cpuidle/current_driver", buf, sizeof(buf)) > 0 &&
                !strcmp(buf, "ktest_idle\n"), "%s", buf);

        // The files of state 0 (the polling state) and state 2, as text.
        static const struct {
            const char *file, *text;
        } files[] = {
            { "/devices/system/cpu/cpu0/cpuidle/state0/name", "POLL\n" },
            { "/devices/system/cpu/cpu0/cpuidle/state0/desc", "CPUIDLE CORE POLL IDLE\n" },
            { "/devices/system/cpu/cpu0/cpuidle/state0/power", "4294967295\n" },
            { "/devices/system/cpu/cpu0/cpuidle/state0/latency", "0\n" },
            { "/devices/system/cpu/cpu0/cpuidle/state2/name", "STOP\n" },
            { "/devices/system/cpu/cpu0/cpuidle/state2/latency", "20\n" },
            { "/devices/system/cpu/cpu0/cpuidle/state2/disable", "0\n" },
        };
        for (const auto &f : files) {
            ssize_t n = read_sys(f.file, buf, sizeof(buf));
            KEXPECT(n > 0 && !strcmp(buf, f.text), "%s: %zd '%s'", f.file, n, n > 0 ? buf : "");
        }
        KEXPECT_EQ(read_sys("/devices/system/cpu/cpu0/cpuidle/state3/name", buf, sizeof(buf)),
                   -ENOENT);

        // Every CPU enters real states when idle; usage and time agree
        // between the record and its file.
        snapshot(HALT, base_a);
        snapshot(STOP, base_b);
        KEXPECT(sleep_until([&] {
            int cpu;
            for_each_online_cpu(cpu) {
                if (usage(cpu, HALT) + usage(cpu, STOP) < base_a[cpu] + base_b[cpu] + 20)
                    return false;
            }
            return true;
        }, 120));
        int cpu;
        for_each_online_cpu(cpu) {
            struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);
            KEXPECT(dev->states_usage[HALT].time + dev->states_usage[STOP].time > 0, "cpu %d", cpu);
        }

        // The disable switch: parsed in any base, any non-zero value is 1,
        // garbage changes nothing.
        static const struct {
            const char *text;
            ssize_t ret;
            const char *after;
        } writes[] = {
            { "7", 1, "1\n" }, { "0x0", 3, "0\n" }, { "junk", -EINVAL, "0\n" },
            { "-1", -EINVAL, "0\n" }, { "0x10", 4, "1\n" },
        };
        for (const auto &wr : writes) {
            KEXPECT_EQ(write_sys("/devices/system/cpu/cpu0/cpuidle/state1/disable", wr.text),
                       wr.ret, "%s", wr.text);
            KEXPECT(read_sys("/devices/system/cpu/cpu0/cpuidle/state1/disable", buf, sizeof(buf)) > 0 &&
                    !strcmp(buf, wr.after), "after %s: %s", wr.text, buf);
        }

        // The timer-stopping state switched off on every CPU: once a CPU
        // went round twice more (once may be an entry begun before), it
        // never enters it again.
        for_each_online_cpu(cpu) {
            char path[80];
            snprintf(path, sizeof(path), "/devices/system/cpu/cpu%d/cpuidle/state1/disable", cpu);
            KEXPECT_EQ(write_sys(path, "0"), 1);
            snprintf(path, sizeof(path), "/devices/system/cpu/cpu%d/cpuidle/state2/disable", cpu);
            KEXPECT_EQ(write_sys(path, "1"), 1);
        }
        KEXPECT(each_cpu_enters(2));
        snapshot(STOP, frozen);
        KEXPECT(each_cpu_enters(20));
        for_each_online_cpu(cpu)
            KEXPECT_EQ(usage(cpu, STOP), frozen[cpu], "cpu %d", cpu);
    }
    KEXPECT_EQ(read_sys("/devices/system/cpu/cpu0/cpuidle/state0/name", buf, sizeof(buf)),
               -ENOENT);
    KEXPECT(!per_cpu(cpuidle_devices, 0));
}

// /dev/cpu_dma_latency held open with 0: every CPU polls until it closes.
KTEST(cpuidle, latency_request_pins_cpus_to_polling)
{
    ktest_fs::mounted_fs dev(DEV, "devtmpfs");
    KASSERT(dev.ok(), "%d", dev.err);
    wakers w;
    KASSERT(w.ok());
    registered_driver reg;
    KASSERT(reg.err == 0, "%d", reg.err);

    char path[64];
    snprintf(path, sizeof(path), "%s/cpu_dma_latency", DEV);
    struct file *f = filp_open(path, O_RDWR, 0);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    s32 zero = 0;
    loff_t pos = 0;
    ssize_t n;
    {
        ktest_fs::kernel_ds ds;
        n = vfs_write(f, as_user_ptr((const char *)&zero), sizeof(zero), &pos);
    }
    KEXPECT_EQ(n, (ssize_t)sizeof(zero));
    KEXPECT_EQ(cpu_latency_qos_limit(), 0);

    // An entry that began before the request may still end; after two
    // more nothing but polling follows.
    KEXPECT(each_cpu_enters(2));
    snapshot(HALT, base_b);
    snapshot(STOP, base_c);
    snapshot(POLL, base_a);
    KEXPECT(each_cpu_enters(20));
    int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(usage(cpu, HALT), base_b[cpu], "cpu %d", cpu);
        KEXPECT_EQ(usage(cpu, STOP), base_c[cpu], "cpu %d", cpu);
        KEXPECT(usage(cpu, POLL) >= base_a[cpu] + 20, "cpu %d", cpu);
    }

    filp_close(f, nullptr);
    flush_delayed_fput();
    KEXPECT(cpu_latency_qos_limit() > 0);
    snapshot(HALT, base_b);
    snapshot(STOP, base_c);
    KEXPECT(sleep_until([&] {
        int c;
        for_each_online_cpu(c) {
            if (usage(c, HALT) + usage(c, STOP) < base_b[c] + base_c[c] + 5)
                return false;
        }
        return true;
    }, 120));
}

// With "cpuidle_sysfs_switch" the governor changes through current_governor;
// without it the read-only file alone shows it.
KTEST(cpuidle, governor_switch_through_sysfs)
{
    ktest_fs::mounted_fs sys(SYS, "sysfs");
    KASSERT(sys.ok(), "%d", sys.err);
    char buf[128];
    const char *cur = "/devices/system/cpu/cpuidle/current_governor";
    if (!ktest_booted_with("cpuidle_sysfs_switch")) {
        KEXPECT(read_sys("/devices/system/cpu/cpuidle/current_governor_ro", buf, sizeof(buf)) > 0 &&
                !strcmp(buf, "menu\n"), "%s", buf);
        KEXPECT_EQ(read_sys(cur, buf, sizeof(buf)), -ENOENT);
        KEXPECT_EQ(read_sys("/devices/system/cpu/cpuidle/available_governors", buf, sizeof(buf)),
                   -ENOENT);
        return;
    }
    KEXPECT_EQ(read_sys("/devices/system/cpu/cpuidle/current_governor_ro", buf, sizeof(buf)),
               -ENOENT);
    KEXPECT(read_sys("/devices/system/cpu/cpuidle/available_governors", buf, sizeof(buf)) > 0 &&
            strstr(buf, "ladder ") && strstr(buf, "menu "), "%s", buf);

    wakers w;
    KASSERT(w.ok());
    registered_driver reg;
    KASSERT(reg.err == 0, "%d", reg.err);

    static const struct {
        const char *text;
        ssize_t ret;
        const char *now;
    } writes[] = {
        { "ladder\n", 7, "ladder\n" },
        { "nosuch\n", -EINVAL, "ladder\n" },
        { "Menu", -EINVAL, "ladder\n" },                // names compare exactly here
        { "menumenumenumenu", -EINVAL, "ladder\n" },    // 16 bytes
        { "menu", 4, "menu\n" },
        { "ladder", 6, "ladder\n" },
    };
    for (const auto &wr : writes) {
        KEXPECT_EQ(write_sys(cur, wr.text), wr.ret, "%s", wr.text);
        KEXPECT(read_sys(cur, buf, sizeof(buf)) > 0 && !strcmp(buf, wr.now), "after %s: %s",
                wr.text, buf);
    }
    KEXPECT(cpuidle_curr_governor && !strcmp(cpuidle_curr_governor->name, "ladder"));

    // The ladder drives every CPU's idle entries in turn.
    snapshot(HALT, base_a);
    snapshot(STOP, base_b);
    KEXPECT(sleep_until([&] {
        int cpu;
        for_each_online_cpu(cpu) {
            if (usage(cpu, HALT) + usage(cpu, STOP) < base_a[cpu] + base_b[cpu] + 20)
                return false;
        }
        return true;
    }, 120));
    KEXPECT_EQ(write_sys(cur, "menu\n"), 5);
    KEXPECT(cpuidle_curr_governor && !strcmp(cpuidle_curr_governor->name, "menu"));
}

// Registration switches the broadcast on for the driver's CPUs; in the
// timer-stopping state the local timer is off and the broadcast ends the
// halt, so the per-CPU sleepers keep waking.
KTEST(cpuidle, broadcast_timer_ends_the_timer_stopping_state)
{
    // A local timer that keeps running in deep idle (a processor with the
    // always-running timer) needs no broadcast: nothing to test then.
    struct clock_event_device *evt = tick_get_device(0)->evtdev;
    if (!evt || !(evt->features & CLOCK_EVT_FEAT_C3STOP))
        return;
    KASSERT(tick_get_broadcast_device()->evtdev, "no broadcast device");

    wakers w;
    KASSERT(w.ok());
    {
        registered_driver reg;
        KASSERT(reg.err == 0, "%d", reg.err);
        int cpu;
        for_each_online_cpu(cpu) {
            KEXPECT(cpumask_test_cpu(cpu, tick_get_broadcast_mask()), "cpu %d", cpu);
            per_cpu(cpuidle_devices, cpu)->states_usage[HALT].disable = 1;
        }
        unsigned long long stops[NR_CPUS], outside[NR_CPUS];
        for_each_online_cpu(cpu) {
            stops[cpu] = (unsigned long long)atomic_read(&counts[cpu].stops);
            outside[cpu] = (unsigned long long)atomic_read(&counts[cpu].stops_outside_broadcast);
        }
        KEXPECT(sleep_until([&] {
            int c;
            for_each_online_cpu(c) {
                if ((unsigned long long)atomic_read(&counts[c].stops) < stops[c] + 20)
                    return false;
            }
            return true;
        }, 120));
        // Every entry of the state had the timer handed over.
        for_each_online_cpu(cpu) {
            unsigned long long o =
                (unsigned long long)atomic_read(&counts[cpu].stops_outside_broadcast) - outside[cpu];
            KEXPECT_EQ(o, 0ULL, "cpu %d", cpu);
        }
    }
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT(!cpumask_test_cpu(cpu, tick_get_broadcast_mask()), "cpu %d", cpu);
}

// An offlined CPU parks in the deepest state that can park it.
KTEST(cpuidle, offlined_cpu_parks_in_the_deepest_state)
{
    if (num_online_cpus() < 2)
        return;
    registered_driver reg;
    KASSERT(reg.err == 0, "%d", reg.err);
    unsigned int victim = cpumask_last(cpu_online_mask);
    int before = atomic_read(&counts[victim].parked);
    KASSERT(cpu_down(victim) == 0);
    KEXPECT(spin_until([&] { return atomic_read(&counts[victim].parked) == before + 1; }, 60));
    KEXPECT_EQ(cpu_up(victim), 0);
    unsigned long long h = usage((int)victim, HALT), s = usage((int)victim, STOP);
    wakers w;
    KEXPECT(sleep_until([&] { return usage((int)victim, HALT) + usage((int)victim, STOP) > h + s; },
                        120));
}

namespace {

// A governor whose choices the case scripts for one CPU; it records what
// the framework reflects back.
struct scripted {
    int cpu;
    atomic_t calls;
    int action[4];               // the index to return, or -1: reschedule first
    int reflected[4];
    int residency[4];
    bool irqs_on[4];
    unsigned long long usage_fail;
    atomic_t done;
} script;

int scripted_select(struct cpuidle_driver *, struct cpuidle_device *dev)
{
    if ((int)dev->cpu != script.cpu || atomic_read(&script.done))
        return HALT;
    int i = atomic_read(&script.calls);
    if (i >= 4)
        return HALT;
    if (script.action[i] < 0) {
        set_tsk_need_resched(current);
        return HALT;
    }
    return script.action[i];
}

void scripted_reflect(struct cpuidle_device *dev, int index)
{
    if ((int)dev->cpu != script.cpu || atomic_read(&script.done))
        return;
    int i = atomic_read(&script.calls);
    if (i >= 4)
        return;
    // A wake-up between selection and entry skips the entry, as it should;
    // the failing state then gets its turn again.
    if (script.action[i] == FAIL && index == FAIL &&
        dev->states_usage[FAIL].usage == script.usage_fail)
        return;
    script.reflected[i] = index;
    script.residency[i] = dev->last_residency;
    script.irqs_on[i] = !irqs_disabled();
    if (atomic_inc_return(&script.calls) == 4)
        atomic_set(&script.done, 1);
}

struct cpuidle_governor scripted_gov = {
    .name = "ktci_script",
    .governor_list = {},
    .rating = 0,
    .enable = nullptr,
    .disable = nullptr,
    .select = scripted_select,
    .reflect = scripted_reflect,
    .owner = nullptr,
};

} // namespace

// A reschedule found after selection skips the entry; a failing entry
// leaves the statistics alone; both still reflect, with interrupts off.
KTEST(cpuidle, skipped_and_failed_entries)
{
    static bool registered_once;
    if (!registered_once) {
        KASSERT(cpuidle_register_governor(&scripted_gov) == 0);
        registered_once = true;
    }
    KEXPECT(cpuidle_curr_governor != &scripted_gov, "the lowest rating took over");

    registered_driver reg(true);
    KASSERT(reg.err == 0, "%d", reg.err);
    int cpu = (int)cpumask_last(cpu_online_mask);
    struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);
    memset(&script, 0, sizeof(script));
    script.cpu = cpu;
    const int actions[4] = { -1, FAIL, HALT, FAIL };
    memcpy(script.action, actions, sizeof(actions));
    unsigned long long fail_usage = dev->states_usage[FAIL].usage;
    unsigned long long fail_time = dev->states_usage[FAIL].time;
    script.usage_fail = fail_usage;
    unsigned long long halts = dev->states_usage[HALT].usage;

    struct cpuidle_governor *old;
    {
        mutex_guard g(&cpuidle_lock);
        old = cpuidle_curr_governor;
        KASSERT(cpuidle_switch_governor(&scripted_gov) == 0);
    }
    wakers w;
    KEXPECT(sleep_until([] { return atomic_read(&script.done) != 0; }, 120));
    {
        mutex_guard g(&cpuidle_lock);
        KEXPECT_EQ(cpuidle_switch_governor(old), 0);
    }
    KEXPECT_EQ(script.reflected[0], HALT);
    KEXPECT_EQ(script.residency[0], 0);
    KEXPECT_EQ(script.reflected[1], -EIO);
    KEXPECT_EQ(script.residency[1], 0);
    KEXPECT_EQ(script.reflected[2], HALT);
    KEXPECT_EQ(script.reflected[3], -EIO);
    // With interrupts off: a governor switch's kick waits for the reflection.
    for (int i = 0; i < 4; i++)
        KEXPECT(!script.irqs_on[i], "reflection %d with interrupts on", i);
    KEXPECT_EQ(dev->states_usage[FAIL].usage, fail_usage);
    KEXPECT_EQ(dev->states_usage[FAIL].time, fail_time);
    KEXPECT(dev->states_usage[HALT].usage > halts);
}

// ---- The governors' decisions on recorded inputs ---------------------------------------------

namespace {

// A table like a native driver's: polling, then four states.
struct gov_fixture {
    struct cpuidle_driver drv;
    struct cpuidle_device dev;
    void reset()
    {
        memset(&drv, 0, sizeof(drv));
        memset(&dev, 0, sizeof(dev));
        static const struct {
            unsigned int latency, residency, flags;
        } st[] = { { 0, 0, 0 }, { 2, 2, CPUIDLE_FLAG_TIME_VALID },
                   { 10, 20, CPUIDLE_FLAG_TIME_VALID }, { 80, 211, CPUIDLE_FLAG_TIME_VALID },
                   { 104, 345, CPUIDLE_FLAG_TIME_VALID } };
        for (int i = 0; i < 5; i++) {
            drv.states[i].exit_latency = st[i].latency;
            drv.states[i].target_residency = st[i].residency;
            drv.states[i].flags = st[i].flags;
        }
        drv.state_count = 5;
        dev.state_count = 5;
    }
};

gov_fixture gf;
struct menu_device md;
struct ladder_device ld;

} // namespace

KTEST(cpuidle, menu_predictions_from_recorded_intervals)
{
    using cpuidle_gov::menu_choose;
    gf.reset();
    static const struct {
        const char *what;
        unsigned int intervals[INTERVALS];
        unsigned int expected_us;
        u32 latency;
        unsigned long iowait, load;
        unsigned int predicted;
        int state;
    } cases[] = {
        // Eight equal periods shorter than the timer: that period exactly.
        { "steady 50", { 50, 50, 50, 50, 50, 50, 50, 50 }, 5000, 2000000000, 0, 0, 50, 2 },
        { "steady 300", { 300, 300, 300, 300, 300, 300, 300, 300 }, 5000, 2000000000, 0, 0, 300, 3 },
        // A timer sooner than the pattern wins.
        { "timer first", { 300, 300, 300, 300, 300, 300, 300, 300 }, 100, 2000000000, 0, 0, 100, 2 },
        // Two outliers dropped, six close ones remain.
        { "outliers", { 100, 100, 100, 100, 100, 100, 9000, 20000 }, 50000, 2000000000, 0, 0, 100, 2 },
        // Scattered periods give no pattern: the timer alone.
        { "scattered", { 10, 5000, 30, 20000, 1, 700, 90000, 3 }, 4000, 2000000000, 0, 0, 4000, 4 },
        // The latency bound caps the depth.
        { "latency cap", { 0, 0, 0, 0, 0, 0, 0, 0 }, 4000, 50, 0, 0, 4000, 2 },
        { "latency 0", { 0, 0, 0, 0, 0, 0, 0, 0 }, 4000, 0, 0, 0, 0, 0 },
        // I/O waiters make exit latency costly: 10 each.
        { "iowait", { 0, 0, 0, 0, 0, 0, 0, 0 }, 400, 2000000000, 1, 0, 400, 2 },
        // Load 1.0: multiplier 1 + 2 * 10 = 21.
        { "load", { 0, 0, 0, 0, 0, 0, 0, 0 }, 400, 2000000000, 0, 2048, 400, 2 },
        // A very short wait keeps polling.
        { "tiny", { 0, 0, 0, 0, 0, 0, 0, 0 }, 1, 2000000000, 0, 0, 1, 0 },
        // Periods 2^31 -+ 1518500250: their squares sum past 2^64, to a small
        // figure if it wrapped. Not steady; the four short ones left are.
        { "squares past 2^64",
          { 628983398, 3665983898u, 628983398, 3665983898u, 628983398, 3665983898u, 628983398,
            3665983898u },
          UINT_MAX, 2000000000, 0, 0, 628983398, 4 },
    };
    for (const auto &c : cases) {
        memset(&md, 0, sizeof(md));
        memcpy(md.intervals, c.intervals, sizeof(md.intervals));
        bool flat = true;
        for (unsigned int v : c.intervals)
            flat = flat && v == 0;
        // All-zero rows stand for "no pattern": scattered enough to be ignored.
        if (flat) {
            static const unsigned int none[INTERVALS] = { 1, 90000, 7, 40000, 3, 70000, 11, 20000 };
            memcpy(md.intervals, none, sizeof(md.intervals));
        }
        struct cpuidle_gov_input in = { c.latency, c.expected_us, c.iowait, c.load };
        int got = menu_choose(&md, &gf.drv, &gf.dev, in);
        KEXPECT_EQ(got, c.state, "%s", c.what);
        if (c.latency)
            KEXPECT_EQ(md.predicted_us, c.predicted, "%s", c.what);
    }

    // Disabled states are passed over; all of them disabled leaves polling.
    memset(&md, 0, sizeof(md));
    static const unsigned int scattered[INTERVALS] = { 1, 90000, 7, 40000, 3, 70000, 11, 20000 };
    memcpy(md.intervals, scattered, sizeof(md.intervals));
    for (int i = 1; i < 5; i++)
        gf.dev.states_usage[i].disable = 1;
    struct cpuidle_gov_input in = { 2000000000, 5000, 0, 0 };
    KEXPECT_EQ(menu_choose(&md, &gf.drv, &gf.dev, in), 0);
    gf.dev.states_usage[4].disable = 0;
    KEXPECT_EQ(menu_choose(&md, &gf.drv, &gf.dev, in), 4);
    for (int i = 1; i < 5; i++)
        gf.dev.states_usage[i].disable = 0;

    // An exit latency of 2^30 us with load 0.2 (multiplier 5) costs more than
    // the 2 * 10^9 us predicted: the state before it is taken.
    memset(&md, 0, sizeof(md));
    memcpy(md.intervals, scattered, sizeof(md.intervals));
    gf.drv.states[4].exit_latency = 1u << 30;
    in = { 2000000000, 2000000000, 0, 410 };
    KEXPECT_EQ(menu_choose(&md, &gf.drv, &gf.dev, in), 3);
    gf.reset();
}

KTEST(cpuidle, menu_learns_from_each_period)
{
    using namespace cpuidle_gov;
    gf.reset();
    static const struct {
        const char *what;
        unsigned int expected, exit_us;
        int residency;
        bool time_valid;
        unsigned int factor, stored;
    } cases[] = {
        // 8192 - 1024 + 1024 * 980 / 1000.
        { "measured", 1000, 20, 1000, true, 8171, 1000 },
        { "long period", 100000, 20, 60000, true, 8192, 60000 },
        { "no expectation", 0, 0, 300, true, 8192, 300 },
        // No measurement of its own: the whole expectation was slept.
        { "not time valid", 1000, 0, 5, false, 8192, 1000 },
    };
    for (const auto &c : cases) {
        memset(&md, 0, sizeof(md));
        md.bucket = 3;
        md.correction_factor[3] = 8192;
        md.expected_us = c.expected;
        md.exit_us = c.exit_us;
        md.last_state_idx = 1;
        md.interval_ptr = 7;
        unsigned int saved = gf.drv.states[1].flags;
        gf.drv.states[1].flags = c.time_valid ? CPUIDLE_FLAG_TIME_VALID : 0;
        gf.dev.last_residency = c.residency;
        menu_update(&md, &gf.drv, &gf.dev);
        gf.drv.states[1].flags = saved;
        KEXPECT_EQ(md.correction_factor[3], c.factor, "%s", c.what);
        KEXPECT_EQ(md.intervals[7], c.stored, "%s", c.what);
        KEXPECT_EQ(md.interval_ptr, 0, "%s", c.what);
    }
}

KTEST(cpuidle, ladder_climbs_and_descends)
{
    using namespace cpuidle_gov;
    gf.reset();
    ladder_init(&ld, &gf.drv);
    KEXPECT_EQ(ld.last_state_idx, 1);
    KEXPECT_EQ(ladder_choose(&ld, &gf.drv, &gf.dev, 0), 0);
    ladder_init(&ld, &gf.drv);

    // Four long periods promote one step; one short one demotes.
    static const struct {
        int residency;
        u32 latency;
        int expect;
    } steps[] = {
        { 1000, 2000000000, 1 }, { 1000, 2000000000, 1 }, { 1000, 2000000000, 1 },
        { 1000, 2000000000, 2 }, { 1000, 2000000000, 2 }, { 1000, 2000000000, 2 },
        { 1000, 2000000000, 2 }, { 1000, 2000000000, 3 },
        // Woken before the exit latency passed: counts as long.
        { 50, 2000000000, 3 },
        // Exactly at the threshold: stays; below it: down one.
        { 160, 2000000000, 3 }, { 100, 2000000000, 2 },
        // A tighter bound falls to the deepest state within it.
        { 1000, 5, 1 },
    };
    int i = 0;
    for (const auto &s : steps) {
        gf.dev.last_residency = s.residency;
        int got = ladder_choose(&ld, &gf.drv, &gf.dev, s.latency);
        KEXPECT_EQ(got, s.expect, "step %d", i);
        i++;
    }
    // With every driver state disabled it stays at the first.
    for (int k = 1; k < 5; k++)
        gf.dev.states_usage[k].disable = 1;
    ladder_init(&ld, &gf.drv);
    for (int k = 0; k < 8; k++) {
        gf.dev.last_residency = 100000;
        KEXPECT_EQ(ladder_choose(&ld, &gf.drv, &gf.dev, 2000000000), 1);
    }
    for (int k = 1; k < 5; k++)
        gf.dev.states_usage[k].disable = 0;
}

namespace {

struct unregisterer {
    struct cpuidle_device *dev;
    atomic_t started;
};

int unregister_fn(void *arg)
{
    auto *u = (unregisterer *)arg;
    atomic_inc(&u->started);
    cpuidle_unregister_device(u->dev);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Two unregistrations of one device, both past the registered test while
// the framework's lock is held elsewhere: the second finds the device gone
// and leaves the lists and counts as the first left them.
KTEST(cpuidle, one_device_unregistered_twice_at_once)
{
    registered_driver reg;
    KASSERT(reg.err == 0, "%d", reg.err);
    const int cpu = (int)cpumask_first(cpu_online_mask);
    unregisterer u = { per_cpu(cpuidle_devices, cpu), ATOMIC_INIT(0) };
    KASSERT(u.dev && u.dev->registered);
    struct task_struct *t[2];
    mutex_lock(&cpuidle_lock);
    for (auto &task : t) {
        task = kthread_run(unregister_fn, &u, "ktci_unreg");
        KASSERT(!IS_ERR(task));
    }
    // Both wait for the lock (a hang guard, not a timing).
    const bool waiting = sleep_until([&] {
        return atomic_read(&u.started) == 2 && READ_ONCE(t[0]->state) == TASK_UNINTERRUPTIBLE &&
               READ_ONCE(t[1]->state) == TASK_UNINTERRUPTIBLE;
    }, 60);
    mutex_unlock(&cpuidle_lock);
    for (auto *task : t)
        kthread_stop(task);
    KEXPECT(waiting);
    KEXPECT(!u.dev->registered);
    KEXPECT(!per_cpu(cpuidle_devices, cpu));
    int listed = 0, online = 0, c;
    struct cpuidle_device *d;
    {
        mutex_guard g(&cpuidle_lock);
        list_for_each_entry(d, &cpuidle_detected_devices, device_list)
            listed++;
    }
    for_each_online_cpu(c)
        online++;
    KEXPECT_EQ(listed, online - 1);
}

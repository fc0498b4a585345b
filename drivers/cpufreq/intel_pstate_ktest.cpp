// In-kernel suite of the native P-state driver: plain QEMU makes it refuse,
// and a simulated family-6 processor behind its CPUID/MSR seam (test image
// only) lets its sampling, limits and files run for real.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/cpu.h>
#include <tovra/cpufreq.h>
#include <tovra/cpumask.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "intel_pstate.h"
#include <trace/events/kmem.h>
#include <trace/events/power.h>

using ktest_fs::mounted_fs;

namespace {

constexpr const char *kSys = "/ktest_pstate_sys";
constexpr int kMinRatio = 16, kMaxRatio = 34, kTurboRatio = 38;
constexpr u64 kMperfStep = 1000000;     // per read: 3906 once shifted

// The simulated processor: a Sandy Bridge model with APERF/MPERF whose
// counters advance on every read, APERF by the CPU's busy share.
struct sim_cpu {
    u64 aperf, mperf;
    u64 perf_ctl;               // last value written
    atomic_t perf_ctl_writes;
};
sim_cpu sims[NR_CPUS];
int sim_busy_pct;               // for every CPU
bool sim_turbo_off;             // the firmware's turbo switch
int sim_no_ratios_cpu = -1;     // a CPU whose firmware reports no ratios

void sim_cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
    *a = *b = *c = *d = 0;
    switch (leaf) {
    case 0:
        *a = 0xd;
        *b = 0x756e6547;        // "Genu"
        *d = 0x49656e69;        // "ineI"
        *c = 0x6c65746e;        // "ntel"
        break;
    case 1:
        *a = 0x206a7;           // family 6, model 0x2a
        break;
    case 6:
        *c = 1;                 // APERF/MPERF
        break;
    default:
        break;
    }
}

int sim_read(u32 msr, u64 *val)
{
    sim_cpu &s = sims[raw_smp_processor_id()];
    switch (msr) {
    case 0xe7:
        s.mperf += kMperfStep;
        *val = s.mperf;
        return 0;
    case 0xe8:
        s.aperf += kMperfStep * (u64)READ_ONCE(sim_busy_pct) / 100 + 1;
        *val = s.aperf;
        return 0;
    case 0xce:
        *val = (int)raw_smp_processor_id() == READ_ONCE(sim_no_ratios_cpu)
                   ? 0
                   : ((u64)kMinRatio << 40) | ((u64)kMaxRatio << 8);
        return 0;
    case 0x1ad:
        *val = kTurboRatio;
        return 0;
    case 0x1a0:
        *val = READ_ONCE(sim_turbo_off) ? (u64)1 << 38 : 0;
        return 0;
    default:
        return -EIO;
    }
}

int sim_write(u32 msr, u64 val)
{
    if (msr != 0x199)
        return -EIO;
    sim_cpu &s = sims[raw_smp_processor_id()];
    WRITE_ONCE(s.perf_ctl, val);
    atomic_inc(&s.perf_ctl_writes);
    return 0;
}

const struct intel_pstate_hw sim_hw = {
    .cpuid = sim_cpuid,
    .read_msr = sim_read,
    .write_msr = sim_write,
};

int written_pstate(unsigned int cpu)
{
    return (int)((READ_ONCE(sims[cpu].perf_ctl) >> 8) & 0xff);
}

const char *sys_path(const char *rel)
{
    static char p[160];
    snprintf(p, sizeof(p), "%s/devices/system/cpu/%s", kSys, rel);
    return p;
}

// The simulated processor behind the seam and the driver started on it;
// the driver stopped and the real seam back at the end.
struct simulated {
    mounted_fs sys{ kSys, "sysfs" };
    const struct intel_pstate_hw *saved = intel_pstate_hw;
    int init;
    explicit simulated(int busy, bool turbo_off = false)
    {
        memset(sims, 0, sizeof(sims));
        sim_busy_pct = busy;
        sim_turbo_off = turbo_off;
        intel_pstate_hw = &sim_hw;
        init = intel_pstate_init();
        // A CPU remembers the governor name of an earlier target driver,
        // which may pick the performance policy: start from powersave.
        unsigned int cpu;
        if (init == 0)
            for_each_online_cpu(cpu) {
                char rel[48];
                snprintf(rel, sizeof(rel), "cpu%u/cpufreq/scaling_governor", cpu);
                (void)ktest_fs::write_text(sys_path(rel), "powersave");
            }
    }
    ~simulated()
    {
        intel_pstate_exit();
        intel_pstate_hw = saved;
        sim_no_ratios_cpu = -1;
    }
    simulated(const simulated &) = delete;
    simulated &operator=(const simulated &) = delete;
};


bool reads(const char *rel, const char *want)
{
    char b[96];
    ssize_t n = ktest_fs::read_text(sys_path(rel), b, sizeof(b));
    if (n < 0 || strcmp(b, want)) {
        printk(KERN_INFO "%s: %zd '%s', wanted '%s'\n", rel, n, n >= 0 ? b : "", want);
        return false;
    }
    return true;
}

ssize_t wr(const char *rel, const char *text)
{
    return ktest_fs::write_text(sys_path(rel), text);
}

// Until CPU 0's P-state, as last written, satisfies pred. The case's own
// polling wakes CPU 0, so its deferrable sampling timer keeps running.
template <typename P> bool wait_pstate(P pred)
{
    return sleep_until([&] { return pred(written_pstate(0)); }, 60, 2);
}

} // namespace

KTEST(intel_pstate, refuses_plain_qemu)
{
    mounted_fs sys(kSys, "sysfs");
    KASSERT(sys.ok());
    KEXPECT_EQ(intel_pstate_init(), -ENODEV);
    KEXPECT(cpufreq_get_current_driver() == nullptr);
    char b[8];
    KEXPECT_EQ(ktest_fs::read_text(sys_path("intel_pstate/max_perf_pct"), b, sizeof(b)), -ENOENT);
}

KTEST(intel_pstate, samples_steer_the_pstate)
{
    simulated sim(100);
    KASSERT(sim.init == 0, "%d", sim.init);
    KASSERT(sim.sys.ok());
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        char rel[64];
        snprintf(rel, sizeof(rel), "cpu%u/cpufreq/scaling_driver", cpu);
        KEXPECT(reads(rel, "intel_pstate\n"), "cpu%u", cpu);
        snprintf(rel, sizeof(rel), "cpu%u/cpufreq/cpuinfo_max_freq", cpu);
        KEXPECT(reads(rel, "3800000\n"), "cpu%u", cpu);
        snprintf(rel, sizeof(rel), "cpu%u/cpufreq/cpuinfo_min_freq", cpu);
        KEXPECT(reads(rel, "1600000\n"), "cpu%u", cpu);
        KEXPECT(atomic_read(&sims[cpu].perf_ctl_writes) >= 1, "cpu%u started at its minimum", cpu);
    }
    KEXPECT(reads("cpu0/cpufreq/scaling_governor", "powersave\n"));
    KEXPECT(reads("cpu0/cpufreq/scaling_available_governors", "performance powersave\n"));
    KEXPECT(reads("cpu0/cpufreq/cpuinfo_transition_latency", "4294967295\n"));

    // Busy: up from the minimum; idle: back down to it.
    KEXPECT(wait_pstate([](int p) { return p >= kMaxRatio; }), "P-state %d", written_pstate(0));
    KEXPECT(cpufreq_quick_get(0) > 1600000, "%u kHz", cpufreq_quick_get(0));
    WRITE_ONCE(sim_busy_pct, 0);
    KEXPECT(wait_pstate([](int p) { return p == kMinRatio; }), "P-state %d", written_pstate(0));

    // A policy maximum of half limits the P-state whatever the file says.
    WRITE_ONCE(sim_busy_pct, 100);
    KEXPECT_EQ(wr("intel_pstate/max_perf_pct", "150"), 3);
    KEXPECT(reads("intel_pstate/max_perf_pct", "100\n"));
    KEXPECT(wr("cpu0/cpufreq/scaling_max_freq", "1900000") > 0);
    KEXPECT(reads("intel_pstate/max_perf_pct", "50\n"));
    KEXPECT(wr("intel_pstate/max_perf_pct", "100") > 0);
    KEXPECT(reads("intel_pstate/max_perf_pct", "50\n"));
    KEXPECT(wait_pstate([](int p) { return p == kTurboRatio / 2; }), "P-state %d",
            written_pstate(0));
    // Bad input to the files: the error, nothing changed.
    const struct {
        const char *file, *text;
    } bad[] = {
        { "intel_pstate/min_perf_pct", "abc" },
        { "intel_pstate/max_perf_pct", "\n" },
        { "intel_pstate/no_turbo", "x" },
        { "cpu0/cpufreq/scaling_governor", "ondemand" },
        { "cpu0/cpufreq/scaling_governor", "userspace" },
    };
    for (auto &c : bad) {
        KEXPECT_EQ(wr(c.file, c.text), -EINVAL, "%s '%s'", c.file, c.text);
        KEXPECT(reads("intel_pstate/min_perf_pct", "42\n"), "%s", c.file);  // the policy minimum
        KEXPECT(reads("intel_pstate/max_perf_pct", "50\n"), "%s", c.file);
        KEXPECT(reads("intel_pstate/no_turbo", "0\n"), "%s", c.file);
        KEXPECT(reads("cpu0/cpufreq/scaling_governor", "powersave\n"), "%s", c.file);
    }

    // Turbo off by hand: the disengage bit goes with each P-state written.
    KEXPECT(wr("intel_pstate/no_turbo", "7") > 0);
    KEXPECT(reads("intel_pstate/no_turbo", "1\n"));
    KEXPECT(wr("cpu0/cpufreq/scaling_max_freq", "3800000") > 0);
    KEXPECT(wait_pstate([](int) { return READ_ONCE(sims[0].perf_ctl) & ((u64)1 << 32); }));
    KEXPECT(written_pstate(0) <= kMaxRatio, "P-state %d past the non-turbo top",
            written_pstate(0));

    // The performance policy pins both limits at the top.
    KEXPECT(wr("cpu0/cpufreq/scaling_governor", "Performance") > 0);
    KEXPECT(reads("cpu0/cpufreq/scaling_governor", "performance\n"));
    KEXPECT(reads("intel_pstate/min_perf_pct", "100\n"));
    KEXPECT(reads("intel_pstate/max_perf_pct", "100\n"));
    KEXPECT(reads("intel_pstate/no_turbo", "0\n"));
}

KTEST(intel_pstate, firmware_turbo_switch_wins)
{
    simulated sim(0, true);
    KASSERT(sim.init == 0, "%d", sim.init);
    KEXPECT(reads("intel_pstate/no_turbo", "1\n"));
    KEXPECT_EQ(wr("intel_pstate/no_turbo", "0"), 1);
    KEXPECT(reads("intel_pstate/no_turbo", "1\n"));
    // Firmware's switch, not ours: the disengage bit stays clear.
    u64 ctl = READ_ONCE(sims[0].perf_ctl);
    KEXPECT((ctl & ((u64)1 << 32)) == 0, "%#llx", ctl);
}

namespace {

// Writes the file's top limit while a policy change has worked out its own.
struct limit_writer {
    atomic_t done;
    ssize_t ret;
    int done_in_window;
    struct task_struct *t;
};
limit_writer lw;

int write_file_limit(void *)
{
    lw.ret = wr("intel_pstate/max_perf_pct", "30");
    atomic_set(&lw.done, 1);
    return locking_ktest::wait_for_stop();
}

void file_limit_in_window()
{
    struct task_struct *t = locking_ktest::run_on_another_cpu(write_file_limit, nullptr, "kt-pstlim");
    if (IS_ERR(t))
        return;
    lw.t = t;
    locking_ktest::wait_until_blocked_or_done(t, &lw.done);
    lw.done_in_window = atomic_read(&lw.done);
}

} // namespace

// A policy maximum of half and a file limit of 30 % written at once: the
// lower one holds, whichever writer ends last.
KTEST(intel_pstate, file_and_policy_limits_written_at_once)
{
    if (num_online_cpus() < 2)
        return;
    simulated sim(0);
    KASSERT(sim.init == 0, "%d", sim.init);
    KEXPECT(wr("cpu0/cpufreq/scaling_max_freq", "3800000") > 0);
    KEXPECT(wr("intel_pstate/max_perf_pct", "100") > 0);
    KEXPECT(reads("intel_pstate/max_perf_pct", "100\n"));
    atomic_set(&lw.done, 0);
    lw.ret = 0;
    lw.done_in_window = -1;
    lw.t = nullptr;
    {
        pause_point_arm arm(intel_pstate_max_limit_pause, file_limit_in_window, current);
        KEXPECT(wr("cpu0/cpufreq/scaling_max_freq", "1900000") > 0);
        KEXPECT(arm.reached());
    }
    KASSERT(lw.t);
    KEXPECT_EQ(lw.done_in_window, 0, "the file write did not wait for the policy's");
    KEXPECT(yield_until(&lw.done, 1), "the file write never ended");
    KEXPECT_EQ(lw.ret, (ssize_t)2);
    kthread_stop(lw.t);
    KEXPECT(reads("intel_pstate/max_perf_pct", "30\n"));
    KEXPECT(wr("intel_pstate/max_perf_pct", "100") > 0);
    KEXPECT(reads("intel_pstate/max_perf_pct", "50\n"));
    KEXPECT(wr("cpu0/cpufreq/scaling_max_freq", "3800000") > 0);
    KEXPECT(reads("intel_pstate/max_perf_pct", "100\n"));
}

// The start-up check reads the starting CPU's ratios; a CPU whose firmware
// reports none is left without the driver, and the others keep it.
KTEST(intel_pstate, cpu_without_ratios_is_refused)
{
    if (num_online_cpus() < 2)
        return; // the several-CPU boot runs it
    struct cpumask saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(0)) == 0);
    unsigned int bad = cpumask_last(cpu_online_mask);
    sim_no_ratios_cpu = (int)bad;
    {
        simulated sim(100);
        set_cpus_allowed_ptr(current, &saved);
        KASSERT(sim.init == 0, "%d", sim.init);
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            char rel[64], b[32];
            snprintf(rel, sizeof(rel), "cpu%u/cpufreq/scaling_driver", cpu);
            ssize_t n = ktest_fs::read_text(sys_path(rel), b, sizeof(b));
            if (cpu == bad)
                KEXPECT(n < 0, "cpu%u has the driver: %zd", cpu, n);
            else
                KEXPECT(n > 0 && !strcmp(b, "intel_pstate\n"), "cpu%u: %zd", cpu, n);
        }
        KEXPECT_EQ(cpufreq_quick_get(bad), 0u);
        KEXPECT(wait_pstate([](int p) { return p >= kMaxRatio; }), "P-state %d", written_pstate(0));
    }
    set_cpus_allowed_ptr(current, &saved);
}

KTEST(intel_pstate, pid_parameters_in_debugfs)
{
    simulated sim(100);
    KASSERT(sim.init == 0, "%d", sim.init);
    mounted_fs dbg("/ktest_pstate_dbg", "debugfs");
    KASSERT(dbg.ok());
    char b[32];
    const struct {
        const char *file, *want;
    } files[] = {
        { "sample_rate_ms", "10\n" }, { "d_gain_pct", "0\n" }, { "i_gain_pct", "0\n" },
        { "deadband", "0\n" },        { "setpoint", "97\n" },  { "p_gain_pct", "20\n" },
    };
    for (auto &f : files) {
        char p[80];
        snprintf(p, sizeof(p), "/ktest_pstate_dbg/pstate_snb/%s", f.file);
        KEXPECT(ktest_fs::read_text(p, b, sizeof(b)) > 0 && !strcmp(b, f.want), "%s '%s'", f.file,
                b);
    }
    // A write resets every CPU's controller with the new value: a deadband
    // wider than any error holds the P-state from then on.
    KEXPECT(ktest_fs::write_text("/ktest_pstate_dbg/pstate_snb/deadband", "300") > 0);
    int p0 = written_pstate(0);
    int writes = atomic_read(&sims[0].perf_ctl_writes);
    msleep(100);
    KEXPECT_EQ(atomic_read(&sims[0].perf_ctl_writes), writes, "P-state %d -> %d", p0,
               written_pstate(0));
}

namespace {

// A frequency reader held between taking a CPU's record and reading it
// while that CPU goes down. The down's last stage starts it before the
// frequency core's exit runs (a notifier of higher priority) and lets it go
// once every exit of that stage ran (one of the lowest).
struct held_reader {
    unsigned int victim;
    struct task_struct *task;
    const void *record;
    struct completion go, holding;
    atomic_t held, released, freed_while_held;
    bool started, timed_out;
};
held_reader hr;

void hold_record(unsigned int cpu, const void *record)
{
    if (cpu != hr.victim || current != hr.task || hr.record)
        return;
    WRITE_ONCE(hr.record, record);
    atomic_set(&hr.held, 1);
    complete(&hr.holding);
    hr.timed_out = !spin_until([] { return atomic_read(&hr.released) != 0; }, 60);
    atomic_set(&hr.held, 0);
}

void watch_kfree(void *, unsigned long, const void *ptr)
{
    if (ptr && ptr == READ_ONCE(hr.record) && atomic_read(&hr.held))
        atomic_set(&hr.freed_while_held, 1);
}

int read_victim(void *)
{
    wait_for_completion(&hr.go);
    (void)cpufreq_quick_get(hr.victim);
    return wait_for_stop();
}

int victim_post_dead(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    if (hcpu_to_cpu(hcpu) != hr.victim || (action & ~CPU_TASKS_FROZEN) != CPU_POST_DEAD)
        return NOTIFY_OK;
    if (nb->priority > 0) {
        complete(&hr.go);
        hr.started = wait_for_completion_timeout(&hr.holding, 60 * HZ) != 0;
    } else {
        atomic_set(&hr.released, 1);
    }
    return NOTIFY_OK;
}

struct notifier_block before_exit_nb = { victim_post_dead, nullptr, 1 };
struct notifier_block after_exit_nb = { victim_post_dead, nullptr, INT_MIN };

} // namespace

// A CPU going down frees its record while a query of its frequency (as any
// reader of /proc/cpuinfo makes) has taken it: the record lives until the
// reader is done with it.
KTEST(intel_pstate, a_record_outlives_a_reader_while_its_cpu_goes_down)
{
    if (num_online_cpus() < 2)
        return; // the several-CPU boot runs it
    simulated sim(100);
    KASSERT(sim.init == 0, "%d", sim.init);
    hr = {};
    hr.victim = cpumask_last(cpu_online_mask);
    init_completion(&hr.go);
    init_completion(&hr.holding);
    KASSERT(cpufreq_quick_get(hr.victim) != 0, "cpu%u has no record", hr.victim);
    KASSERT(register_trace_kfree(watch_kfree, nullptr) == 0);
    hr.task = ktest_kthread_run_here(read_victim, nullptr, "ktpstate-reader");
    KASSERT(!IS_ERR(hr.task));
    WRITE_ONCE(intel_pstate_record_taken_hook, hold_record);
    KASSERT(register_cpu_notifier(&before_exit_nb) == 0);
    KASSERT(register_cpu_notifier(&after_exit_nb) == 0);
    int down = cpu_down(hr.victim);
    unregister_cpu_notifier(&after_exit_nb);
    unregister_cpu_notifier(&before_exit_nb);
    // A down that failed never started the reader.
    complete(&hr.go);
    atomic_set(&hr.released, 1);
    kthread_stop(hr.task);
    WRITE_ONCE(intel_pstate_record_taken_hook, nullptr);
    unregister_trace_kfree(watch_kfree, nullptr);
    synchronize_sched();
    KEXPECT_EQ(down, 0);
    KEXPECT(hr.started && hr.record, "the reader never took the record");
    KEXPECT(!hr.timed_out);
    KEXPECT(!atomic_read(&hr.freed_while_held), "the record was freed while a reader held it");
    KEXPECT_EQ(cpufreq_quick_get(hr.victim), 0u);
    if (down == 0)
        KEXPECT_EQ(cpu_up(hr.victim), 0);
}

namespace {

// What the P-state driver's tracepoints passed, per CPU.
struct seen_pstate {
    int samples;
    u32 core_busy, state, freq;
    u64 mperf, aperf;
    int changes;
    unsigned int freq_state;    // the last cpu_frequency state
    unsigned int top_state;     // the highest one
};
seen_pstate seen[NR_CPUS];

void on_sample(void *, u32 core_busy, u32 scaled_busy, u32 state, u64 mperf, u64 aperf, u32 freq)
{
    (void)scaled_busy;
    seen_pstate &s = seen[raw_smp_processor_id()];
    s.core_busy = core_busy;
    s.state = state;
    s.mperf = mperf;
    s.aperf = aperf;
    s.freq = freq;
    WRITE_ONCE(s.samples, s.samples + 1);
}

void on_frequency(void *, unsigned int state, unsigned int cpu_id)
{
    if (cpu_id >= NR_CPUS)
        return;
    seen[cpu_id].freq_state = state;
    if (state > seen[cpu_id].top_state)
        seen[cpu_id].top_state = state;
    WRITE_ONCE(seen[cpu_id].changes, seen[cpu_id].changes + 1);
}

} // namespace

// The sampling timer's tracepoints on a busy simulated processor: each
// sample with the counters' steps and the P-state it left, and each change
// as a frequency of P-state times 100000 for the CPU that made it. The
// fields are checked against what the driver wrote to the simulated MSRs:
// where the P-state ends up depends on the host's pace (a vCPU held off
// for a few sampling periods reads as idle time and steps it down).
KTEST(intel_pstate, samples_and_changes_reach_their_tracepoints)
{
    memset(seen, 0, sizeof(seen));
    KASSERT(register_trace_pstate_sample(on_sample, nullptr) == 0);
    KASSERT(register_trace_cpu_frequency(on_frequency, nullptr) == 0);
    {
        simulated sim(100);
        KASSERT(sim.init == 0, "%d", sim.init);
        KEXPECT(wait_pstate([](int p) { return p >= kMaxRatio; }), "P-state %d", written_pstate(0));
    }
    unregister_trace_cpu_frequency(on_frequency, nullptr);
    unregister_trace_pstate_sample(on_sample, nullptr);
    synchronize_sched();
    // The driver is stopped: what each CPU was last told is its P-state.
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const seen_pstate &c = seen[cpu];
        int p = written_pstate(cpu);
        KEXPECT_EQ(c.changes, atomic_read(&sims[cpu].perf_ctl_writes), "cpu%u", cpu);
        KEXPECT_EQ(c.freq_state, (unsigned int)p * 100000, "cpu%u", cpu);
        if (c.samples)
            KEXPECT_EQ(c.state, (u32)p, "cpu%u", cpu);
    }
    const seen_pstate &s = seen[0];
    KASSERT(s.samples > 0 && s.changes > 0, "%d samples %d changes", s.samples, s.changes);
    // The rise the wait saw went through the tracepoint first.
    KEXPECT(s.top_state / 100000 >= (unsigned int)kMaxRatio, "%u", s.top_state);
    // Fully busy: APERF ran with MPERF, one read of each per sample.
    KEXPECT(s.core_busy >= 99 && s.core_busy <= 101, "%u", s.core_busy);
    KEXPECT(s.mperf >= kMperfStep >> 8 && s.mperf <= (kMperfStep >> 8) + 1, "%llu",
            (unsigned long long)s.mperf);
    KEXPECT(s.aperf >= s.mperf - 1 && s.aperf <= s.mperf + 1, "%llu", (unsigned long long)s.aperf);
    // kHz: the busy share of the highest non-turbo P-state.
    KEXPECT_EQ(s.freq / (kMaxRatio * 1000), s.core_busy, "%u kHz", s.freq);
}

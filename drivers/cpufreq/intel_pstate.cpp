// "intel_pstate": a setpolicy frequency driver that samples APERF/MPERF on
// each CPU from a deferrable timer and steers the P-state with a PID
// controller, within limits from the policy and its own sysfs files.
#include <tovra/cpufreq.h>
#include <tovra/cpu.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/ktime.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/errno.h>
#include <tovra/debugfs.h>
#include <tovra/fs.h>
#include <tovra/libfs.h>
#include <tovra/mutex.h>
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <acpi/achware.h>
#include <x86/processor.h>
#include <x86/msr.h>
#include "intel_pstate.h"
#include <trace/events/power.h>

// Steers each CPU's P-state by how busy its counters show it to be. intel_pstate_init checks the
// processor and firmware, copies the model's functions and PID gains, allocates the record array
// and registers the driver; policy init then builds a CPU's record and starts its timer. A tick
// samples the counters, scales the result, runs the PID, sets a P-state clamped to the shared
// limits and arms the timer again. Policies and sysfs writes change those limits under
// limits_lock. Records are published and freed through RCU, and a record's timer is stopped before
// the record goes.
#define MSR_IA32_MPERF          0xe7
#define MSR_IA32_APERF          0xe8
#define MSR_IA32_PERF_CTL       0x199
#define MSR_PLATFORM_INFO       0xce
#define MSR_NHM_TURBO_RATIO_LIMIT 0x1ad
#define MISC_ENABLE_TURBO_DISABLE_BIT 38
#define BYT_RATIOS              0x66a
#define BYT_VIDS                0x66b
#define BYT_TURBO_RATIOS        0x66c
#define BYT_TURBO_VIDS          0x66d

struct sample {
    // Fixed-point percentage, as intel_pstate_core_busy returns it.
    s32 core_pct_busy;
    // This and mperf hold the advance since the previous sample, shifted right by FRAC_BITS, not
    // raw counter values.
    u64 aperf;
    u64 mperf;
    // In kHz, the value the frequency query returns.
    int freq;
    ktime_t time;
};

// Ratios in steps of 100 MHz: 30 stands for 3000000 kHz. min and max bound the range without
// turbo, and current is the last value requested.
struct pstate_data {
    int current_pstate;
    int min_pstate;
    int max_pstate;
    int turbo_pstate;
};

// min, max and ratio are fixed-point so that steps between P-states keep their fractions; turbo is
// a plain integer that goes into the register as it is.
struct vid_data {
    int min;
    int max;
    int turbo;
    s32 ratio;
};

struct cpudata {
    int cpu;
    char name[64];
    struct timer_list timer;
    struct pstate_data pstate;
    struct vid_data vid;
    struct _pid pid;
    ktime_t last_sample_time;
    // The shifted counter values at the last sample, from which the next one takes its
    // differences.
    u64 prev_aperf;
    u64 prev_mperf;
    struct sample sample;
    struct callback_head rcu;   // freed after the readers that took it
};

// The model-specific operations, copied from the matching defaults at start-up. get_vid may be
// null for models that need no voltage value.
struct pstate_funcs {
    int (*get_max)(void);
    int (*get_min)(void);
    int (*get_turbo)(void);
    void (*set)(struct cpudata *cpu, int pstate);
    void (*get_vid)(struct cpudata *cpu);
};

struct cpu_defaults {
    struct pstate_adjust_policy pid_policy;
    struct pstate_funcs funcs;
};

// The _pct fields are whole percentages for users, and max_perf and min_perf the same limits as
// fixed-point fractions for the clamp. max_policy_pct and max_sysfs_pct keep the two requested
// ceilings apart, so that lifting one brings the other back into force.
struct perf_limits {
    int no_turbo;
    int turbo_disabled;
    int max_perf_pct;
    int min_perf_pct;
    s32 max_perf;
    s32 min_perf;
    int max_policy_pct;
    int max_sysfs_pct;
};

namespace {

void native_hw_cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
    *a = leaf;
    *c = 0;
    // EAX and ECX are inputs as well as outputs, so the leaf and subleaf 0 have to be in place
    // before the call.
    native_cpuid(a, b, c, d);
}

int native_hw_rdmsrl(u32 msr, u64 *val)
{
    // The _safe form reports a register the CPU lacks as an error instead of faulting.
    return rdmsrl_safe(msr, val) ? -EIO : 0;
}

int native_hw_wrmsrl(u32 msr, u64 val)
{
    return wrmsrl_safe(msr, val) ? -EIO : 0;
}

const struct intel_pstate_hw native_hw = {
    .cpuid = native_hw_cpuid,
    .read_msr = native_hw_rdmsrl,
    .write_msr = native_hw_wrmsrl,
};

// A failed read reads as 0: every value the driver takes from one is
// checked (ratios non-zero, counters advancing).
u64 rd(u32 msr)
{
    u64 v = 0;
    if (intel_pstate_hw->read_msr(msr, &v))
        return 0;
    return v;
}

// A CPU's record is read without a lock (the frequency query, the PID
// parameter files) while the CPU may be going down: readers take it under
// rcu_read_lock, and its exit frees it after a grace period.
struct cpudata *__rcu *all_cpu_data;
bool no_load;

} // namespace

extern "C" {

struct pstate_adjust_policy pid_params;
struct pstate_funcs pstate_funcs;

struct perf_limits limits = {
    .no_turbo = 0,
    .turbo_disabled = 0,
    .max_perf_pct = 100,
    .min_perf_pct = 0,
    .max_perf = int_tofp(1),
    .min_perf = 0,
    .max_policy_pct = 100,
    .max_sysfs_pct = 100,
};

} // extern "C"

pause_point_of<> intel_pstate_max_limit_pause;

namespace {

// The files and every CPU's policy write the limits; each derived value is
// worked out from the others under this lock, or one writer's stale view
// would undo another's limit. The sampling timers read single words.
DEFINE_MUTEX(limits_lock);

// ---- model functions ----

int core_get_min_pstate()
{
    // The ratio is the byte at bits 40 to 47; a value of 8 there means 800000 kHz.
    return (int)((rd(MSR_PLATFORM_INFO) >> 40) & 0xff);
}

int core_get_max_pstate()
{
    return (int)((rd(MSR_PLATFORM_INFO) >> 8) & 0xff);
}

int core_get_turbo_pstate()
{
    int nont = core_get_max_pstate();
    int ret = (int)(rd(MSR_NHM_TURBO_RATIO_LIMIT) & 0xff);
    // Turbo is never reported below the non-turbo maximum. If the turbo register reads as 0, the
    // result is the plain maximum, which policy init then takes as having no turbo.
    return ret < nont ? nont : ret;
}

void core_set_pstate(struct cpudata *, int pstate)
{
    u64 val = (u64)pstate << 8;
    // Bit 32 goes along when the user turned turbo off, but not when firmware already did, since
    // no_turbo is then forced to 1 without a request.
    if (limits.no_turbo && !limits.turbo_disabled)
        val |= (u64)1 << 32;
    (void)intel_pstate_hw->write_msr(MSR_IA32_PERF_CTL, val);
}

int byt_get_min_pstate()
{
    return (int)((rd(BYT_RATIOS) >> 8) & 0x7f);
}

int byt_get_max_pstate()
{
    return (int)((rd(BYT_RATIOS) >> 16) & 0x7f);
}

int byt_get_turbo_pstate()
{
    return (int)(rd(BYT_TURBO_RATIOS) & 0x7f);
}

void byt_get_vid(struct cpudata *cpudata)
{
    u64 value = rd(BYT_VIDS);
    cpudata->vid.min = int_tofp((value >> 8) & 0x7f);
    cpudata->vid.max = int_tofp((value >> 16) & 0x7f);
    // Needs min_pstate and max_pstate filled in already. With a single P-state there are no steps,
    // and a ratio of 0 avoids dividing by zero.
    int steps = cpudata->pstate.max_pstate - cpudata->pstate.min_pstate;
    cpudata->vid.ratio = steps > 0 ? div_fp(cpudata->vid.max - cpudata->vid.min, int_tofp(steps)) : 0;
    cpudata->vid.turbo = (int)(rd(BYT_TURBO_VIDS) & 0x7f);
}

void byt_set_pstate(struct cpudata *cpudata, int pstate)
{
    u64 val = (u64)pstate << 8;
    if (limits.no_turbo && !limits.turbo_disabled)
        val |= (u64)1 << 32;
    // Turbo P-states lie outside the line drawn from minimum to maximum, so they use their own
    // voltage value.
    if (pstate > cpudata->pstate.max_pstate) {
        val |= (u64)cpudata->vid.turbo;
    } else {
        // Interpolates the voltage value. With P-states 4 to 20 and values 40 to 72 the ratio is
        // 2, so P-state 12 gets 40 + 8 * 2 = 56 and the register value 0xc38.
        s32 vid_fp = cpudata->vid.min + mul_fp(int_tofp(pstate - cpudata->pstate.min_pstate),
                                               cpudata->vid.ratio);
        // Rounding in the ratio must not push the value past either end.
        vid_fp = clamp(vid_fp, cpudata->vid.min, cpudata->vid.max);
        val |= (u64)fp_toint(vid_fp);
    }
    (void)intel_pstate_hw->write_msr(MSR_IA32_PERF_CTL, val);
}

const struct cpu_defaults core_params = {
    .pid_policy = { .sample_rate_ms = 10, .deadband = 0, .setpoint = 97, .p_gain_pct = 20,
                    .d_gain_pct = 0, .i_gain_pct = 0 },
    .funcs = { .get_max = core_get_max_pstate, .get_min = core_get_min_pstate,
               .get_turbo = core_get_turbo_pstate, .set = core_set_pstate, .get_vid = nullptr },
};

const struct cpu_defaults byt_params = {
    .pid_policy = { .sample_rate_ms = 10, .deadband = 0, .setpoint = 97, .p_gain_pct = 14,
                    .d_gain_pct = 0, .i_gain_pct = 4 },
    .funcs = { .get_max = byt_get_max_pstate, .get_min = byt_get_min_pstate,
               .get_turbo = byt_get_turbo_pstate, .set = byt_set_pstate, .get_vid = byt_get_vid },
};

// Models that are not listed are refused by match_cpu, so serving another one takes an entry here
// with parameters that suit it.
constexpr struct {
    u8 model;
    const struct cpu_defaults *params;
} models[] = {
    { 0x2a, &core_params }, { 0x2d, &core_params }, { 0x37, &byt_params },
    { 0x3a, &core_params }, { 0x3c, &core_params }, { 0x3e, &core_params },
    { 0x3f, &core_params }, { 0x45, &core_params }, { 0x46, &core_params },
};

// The model's parameters if this CPU is one the driver serves (vendor
// Intel, family 6, a listed model, APERF/MPERF present), read through the
// seam on the calling CPU.
const struct cpu_defaults *match_cpu()
{
    u32 a, b, c, d;
    intel_pstate_hw->cpuid(0, &a, &b, &c, &d);
    // "GenuineIntel" in EBX, EDX, ECX.
    if (b != 0x756e6547 || d != 0x49656e69 || c != 0x6c65746e || a < 6)
        return nullptr;
    intel_pstate_hw->cpuid(1, &a, &b, &c, &d);
    unsigned int family = (a >> 8) & 0xf;
    unsigned int model = (a >> 4) & 0xf;
    if (family == 0xf)
        family += (a >> 20) & 0xff;
    // The extended model bits form the upper digit: signature 0x306a9 gives family 6 and model 0xa
    // + 0x30 = 0x3a, which selects core_params.
    if (family >= 6)
        model += ((a >> 16) & 0xf) << 4;
    if (family != 6)
        return nullptr;
    intel_pstate_hw->cpuid(6, &a, &b, &c, &d);
    if (!(c & 1))
        return nullptr;
    for (auto &m : models)
        if (m.model == model)
            return m.params;
    return nullptr;
}

// ---- P-states ----

// limits_lock held: the top limit from the policy's and the file's.
void update_max_perf()
{
    int pct = min(limits.max_policy_pct, limits.max_sysfs_pct);
    // Marks the window the lock has to cover. Suppose a policy worked out 60 here and the file
    // then stored a ceiling of 50: without the lock the policy would go on to store 60 over it.
    intel_pstate_max_limit_pause.reached();
    limits.max_perf_pct = pct;
    limits.max_perf = div_fp(int_tofp(pct), int_tofp(100));
}

void intel_pstate_get_min_max(struct cpudata *cpu, int *min, int *max)
{
    // Percentages are taken of the turbo ratio, or of the non-turbo maximum while turbo is off. A
    // 50% ceiling with turbo 36 and maximum 30 gives P-state 18, or 15 without turbo.
    int max_perf = cpu->pstate.turbo_pstate;
    if (limits.no_turbo)
        max_perf = cpu->pstate.max_pstate;
    // Cut down to a whole P-state, then held within the hardware's range, so a ceiling of 0% still
    // leaves the minimum P-state.
    int max_perf_adj = fp_toint(mul_fp(int_tofp(max_perf), limits.max_perf));
    *max = clamp(max_perf_adj, cpu->pstate.min_pstate, cpu->pstate.turbo_pstate);
    int min_perf = fp_toint(mul_fp(int_tofp(max_perf), limits.min_perf));
    *min = clamp(min_perf, cpu->pstate.min_pstate, max_perf);
}

} // namespace

extern "C" {

// The single path to the hardware for P-state changes: callers may pass a value out of range,
// which is clamped here to the limits of the moment. A new limit therefore takes effect when a
// later tick calls this.
static void intel_pstate_set_pstate(struct cpudata *cpu, int pstate)
{
    int max_perf, min_perf;
    intel_pstate_get_min_max(cpu, &min_perf, &max_perf);
    pstate = clamp(pstate, min_perf, max_perf);
    // Skips the trace and the register write when nothing changes, which relies on current_pstate
    // matching the last request.
    if (pstate == cpu->pstate.current_pstate)
        return;
    trace_cpu_frequency((unsigned int)pstate * 100000, cpu->cpu);
    cpu->pstate.current_pstate = pstate;
    pstate_funcs.set(cpu, pstate);
}

} // extern "C"

namespace {

void intel_pstate_get_cpu_pstates(struct cpudata *cpu)
{
    // The ratios come first: get_vid divides by their distance, and the set at the end clamps
    // against them.
    cpu->pstate.min_pstate = pstate_funcs.get_min();
    cpu->pstate.max_pstate = pstate_funcs.get_max();
    cpu->pstate.turbo_pstate = pstate_funcs.get_turbo();
    if (pstate_funcs.get_vid)
        pstate_funcs.get_vid(cpu);
    // Forced, so that the first set always reaches the hardware.
    cpu->pstate.current_pstate = 0;
    intel_pstate_set_pstate(cpu, cpu->pstate.min_pstate);
}

// One sample from the counters; false when MPERF did not advance (no
// time to judge by).
bool intel_pstate_sample(struct cpudata *cpu)
{
    // Shifted before subtracting; the previous values are stored in the same form, so the
    // differences agree.
    u64 aperf = rd(MSR_IA32_APERF) >> FRAC_BITS;
    u64 mperf = rd(MSR_IA32_MPERF) >> FRAC_BITS;
    cpu->last_sample_time = cpu->sample.time;
    cpu->sample.time = ktime_get();
    u64 da = aperf - cpu->prev_aperf, dm = mperf - cpu->prev_mperf;
    // Stored even if the sample is rejected below, so that the next one covers a fresh interval.
    cpu->prev_aperf = aperf;
    cpu->prev_mperf = mperf;
    s32 core_pct = intel_pstate_core_busy(da, dm);
    // The earlier busy figure and frequency stay in the record, so a query keeps returning the
    // last good value.
    if (core_pct < 0)
        return false;
    cpu->sample.aperf = da;
    cpu->sample.mperf = dm;
    // The factor 1000 turns ratio times percent into kHz: a maximum of 30 at 50 percent gives 30 *
    // 1000 * 50 = 1500000.
    cpu->sample.freq = fp_toint(mul_fp(int_tofp(cpu->pstate.max_pstate * 1000), core_pct));
    cpu->sample.core_pct_busy = core_pct;
    return true;
}

void intel_pstate_set_sample_time(struct cpudata *cpu)
{
    unsigned long delay = msecs_to_jiffies((unsigned int)pid_params.sample_rate_ms);
    // Pinned because the handler reads the counters of the CPU it runs on; on another CPU the
    // record would be fed foreign values. The rate is read at each arming, so a changed
    // sample_rate_ms applies from the next tick.
    mod_timer_pinned(&cpu->timer, jiffies + delay);
}

} // namespace

extern "C" {

static void intel_pstate_timer_func(unsigned long data)
{
    auto *cpu = (struct cpudata *)data;
    if (intel_pstate_sample(cpu)) {
        // Scales for the P-state the CPU ran at and for the real time since the last sample, as a
        // deferrable timer can fire long after its period on an idle CPU.
        s32 busy = intel_pstate_scaled_busy(
            cpu->sample.core_pct_busy, cpu->pstate.max_pstate, cpu->pstate.current_pstate,
            ktime_us_delta(cpu->sample.time, cpu->last_sample_time),
            (s64)pid_params.sample_rate_ms * USEC_PER_MSEC);
        int ctl = pid_calc(&cpu->pid, busy);
        int steps = ctl < 0 ? -ctl : ctl;
        // A negative result asks for more speed: -3 at P-state 20 requests 23, and +3 requests 17.
        // The setter clamps either one.
        if (ctl < 0)
            intel_pstate_set_pstate(cpu, cpu->pstate.current_pstate + steps);
        else
            intel_pstate_set_pstate(cpu, cpu->pstate.current_pstate - steps);
        trace_pstate_sample((u32)fp_toint(cpu->sample.core_pct_busy), (u32)fp_toint(busy),
                            (u32)cpu->pstate.current_pstate, cpu->sample.mperf,
                            cpu->sample.aperf, (u32)cpu->sample.freq);
    }
    // Armed even after a rejected sample, or the CPU would never be sampled again.
    intel_pstate_set_sample_time(cpu);
}

} // extern "C"

namespace {

// On the CPU itself (an IPI, interrupts off): its ratios, its first
// P-state and its first sample come from its own MSRs.
void read_cpu_on(void *arg)
{
    auto *cpu = (struct cpudata *)arg;
    intel_pstate_get_cpu_pstates(cpu);
    intel_pstate_sample(cpu);
}

// Builds, checks and publishes a CPU's record, then starts its timer. On failure nothing is left
// behind and the array slot stays null.
int intel_pstate_init_cpu(unsigned int cpunum)
{
    auto *cpu = (struct cpudata *)kzalloc(sizeof(struct cpudata), GFP_KERNEL);
    if (!cpu)
        return -ENOMEM;
    cpu->cpu = (int)cpunum;
    strlcpy(cpu->name, "Intel 2nd generation core", sizeof(cpu->name));
    // Done before the timer exists, so the first tick finds its gains and setpoint ready.
    intel_pstate_pid_reset(&cpu->pid, &pid_params);
    // Start-up checked the boot CPU's ratios only; another CPU's firmware
    // may report none, and a P-state of 0 would divide the busy scaling.
    if (smp_call_function_single((int)cpunum, read_cpu_on, cpu, 1) ||
        cpu->pstate.min_pstate <= 0 || cpu->pstate.max_pstate <= 0 ||
        cpu->pstate.turbo_pstate <= 0) {
        // The record was not yet published and the cross-call has finished, so no one else can
        // hold it and a plain free will do.
        kfree(cpu);
        return -ENODEV;
    }
    setup_deferrable_timer(&cpu->timer, intel_pstate_timer_func, (unsigned long)cpu);
    cpu->timer.expires = jiffies + HZ / 100;
    // Published after the record is filled in and before the timer starts, so a reader that sees
    // the pointer also sees its contents.
    rcu_assign_pointer(all_cpu_data[cpunum], cpu);
    // Queued on the CPU the record belongs to, where the handler then keeps re-arming it.
    add_timer_on(&cpu->timer, (int)cpunum);
    pr_info("Intel pstate controlling: cpu %d\n", cpunum);
    return 0;
}

// ---- the driver ----

// A CPU's record, or null; the caller holds rcu_read_lock.
struct cpudata *cpu_record(unsigned int cpu_num)
{
    // The array and the record are both fetched through RCU, as driver exit can free the array
    // while a query runs.
    struct cpudata *__rcu *data = rcu_dereference(all_cpu_data);
    if (!data || cpu_num >= (unsigned int)nr_cpu_ids)
        return nullptr;
    struct cpudata *cpu = rcu_dereference(data[cpu_num]);
    // The hook pointer is read once, so the value tested is the value called even if it is cleared
    // meanwhile.
    if (cpu)
        if (auto hook = READ_ONCE(intel_pstate_record_taken_hook))
            hook(cpu_num, cpu);
    return cpu;
}

// Clears the array and frees it once no reader can hold it; its records
// are gone already.
void free_cpu_array()
{
    struct cpudata *__rcu *data = all_cpu_data;
    // Cleared before the wait: readers that come later find null, and synchronize_rcu waits for
    // those that already have the array.
    RCU_INIT_POINTER(all_cpu_data, nullptr);
    synchronize_rcu();
    kfree(data);
}

} // namespace

extern "C" {

static unsigned int intel_pstate_get(unsigned int cpu_num)
{
    rcu_read_lock();
    struct cpudata *cpu = cpu_record(cpu_num);
    // The frequency is copied out inside the read section, because the record may be freed as soon
    // as it ends. A CPU without a record reads as 0.
    unsigned int freq = cpu ? (unsigned int)READ_ONCE(cpu->sample.freq) : 0;
    rcu_read_unlock();
    return freq;
}

static int intel_pstate_set_policy(struct cpufreq_policy *policy)
{
    // Guards the divisions by max_freq below.
    if (!policy->cpuinfo.max_freq)
        return -ENODEV;
    mutex_guard g(&limits_lock);
    // Performance raises both limits to full and lets turbo run again unless firmware has it
    // disabled.
    if (policy->policy == CPUFREQ_POLICY_PERFORMANCE) {
        limits.min_perf_pct = 100;
        limits.min_perf = int_tofp(1);
        limits.max_perf_pct = 100;
        limits.max_perf = int_tofp(1);
        limits.no_turbo = limits.turbo_disabled;
        return 0;
    }
    // Widened to 64 bits so the product cannot overflow: a minimum of 800000 kHz out of 3200000
    // gives 25%, stored next as the fraction 0.25.
    limits.min_perf_pct = clamp_t(int, (int)((u64)policy->min * 100 / policy->cpuinfo.max_freq),
                                  0, 100);
    limits.min_perf = div_fp(int_tofp(limits.min_perf_pct), int_tofp(100));
    // Kept apart from the file's ceiling; update_max_perf then applies the lower of the two.
    limits.max_policy_pct = clamp_t(int, (int)((u64)policy->max * 100 / policy->cpuinfo.max_freq),
                                    0, 100);
    update_max_perf();
    return 0;
}

static int intel_pstate_verify_policy(struct cpufreq_policy *policy)
{
    cpufreq_verify_within_cpu_limits(policy);
    // The driver picks frequencies itself, so it accepts just these two policies and no other
    // value.
    if (policy->policy != CPUFREQ_POLICY_POWERSAVE && policy->policy != CPUFREQ_POLICY_PERFORMANCE)
        return -EINVAL;
    return 0;
}

static int intel_pstate_cpu_exit(struct cpufreq_policy *policy)
{
    int cpu_num = (int)policy->cpu;
    struct cpudata *cpu = all_cpu_data[cpu_num];
    if (!cpu)
        return 0;
    // Comes first, since the handler uses the record through a bare pointer without RCU. The _sync
    // form also waits for a running handler and copes with its re-arming.
    del_timer_sync(&cpu->timer);
    RCU_INIT_POINTER(all_cpu_data[cpu_num], nullptr);
    // Queries that fetched the pointer before it was cleared may still be reading, so the memory
    // is released after a grace period.
    kfree_rcu(cpu, rcu);
    return 0;
}

static int intel_pstate_cpu_init(struct cpufreq_policy *policy)
{
    if (!match_cpu())
        return -ENODEV;
    // The one step with something to undo, and it cleans up after itself; nothing after it can
    // fail.
    int rc = intel_pstate_init_cpu(policy->cpu);
    if (rc)
        return rc;
    struct cpudata *cpu = all_cpu_data[policy->cpu];
    // Firmware sets the turbo switch alike on every CPU.
    u64 misc = rd(MSR_IA32_MISC_ENABLE);
    mutex_guard g(&limits_lock);
    // Equal ratios mean there is no turbo range to use, so that case counts as disabled just like
    // the firmware's switch.
    if ((misc & ((u64)1 << MISC_ENABLE_TURBO_DISABLE_BIT)) ||
        cpu->pstate.max_pstate == cpu->pstate.turbo_pstate) {
        limits.turbo_disabled = 1;
        limits.no_turbo = 1;
    }
    // The starting policy follows the limits already in force. With the defaults of 0% and 100% it
    // is powersave.
    if (limits.min_perf_pct == 100 && limits.max_perf_pct == 100)
        policy->policy = CPUFREQ_POLICY_PERFORMANCE;
    else
        policy->policy = CPUFREQ_POLICY_POWERSAVE;
    // Ratios become kHz: a minimum of 8 gives 800000. The top is the turbo ratio, which is also
    // the base for the percentages in intel_pstate_set_policy.
    policy->min = policy->cpuinfo.min_freq = (unsigned int)cpu->pstate.min_pstate * 100000;
    policy->max = policy->cpuinfo.max_freq = (unsigned int)cpu->pstate.turbo_pstate * 100000;
    policy->cpuinfo.transition_latency = CPUFREQ_ETERNAL;
    // Each CPU has its own timer and record, so a policy covers a single CPU.
    cpumask_copy(policy->cpus, cpumask_of(policy->cpu));
    return 0;
}

} // extern "C"

namespace {

// Gives setpolicy and no target function: the core passes down limits and a policy, and the timer
// chooses the P-states.
struct cpufreq_driver intel_pstate_driver = {
    .name = "intel_pstate",
    .flags = CPUFREQ_CONST_LOOPS,
    .init = intel_pstate_cpu_init,
    .verify = intel_pstate_verify_policy,
    .setpolicy = intel_pstate_set_policy,
    .target = nullptr,
    .target_index = nullptr,
    .get = intel_pstate_get,
    .bios_limit = nullptr,
    .exit = intel_pstate_cpu_exit,
    .suspend = nullptr,
    .resume = nullptr,
    .attr = nullptr,
    .boost_supported = false,
    .boost_enabled = false,
    .set_boost = nullptr,
};

// ---- sysfs ----

ssize_t show_max_perf_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", limits.max_perf_pct);
}

ssize_t show_min_perf_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", limits.min_perf_pct);
}

ssize_t show_no_turbo(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", limits.no_turbo);
}

ssize_t store_no_turbo(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    unsigned int input;
    if (sscanf(buf, "%u", &input) != 1)
        return -EINVAL;
    mutex_guard g(&limits_lock);
    // Anything above 1 counts as on: writing 5 stores 1.
    limits.no_turbo = clamp_t(int, (int)input, 0, 1);
    if (limits.turbo_disabled) {
        pr_warn("Turbo disabled by BIOS or unavailable on processor\n");
        // Turbo that firmware disabled cannot be switched on from here. The write still returns
        // success, but the file goes on showing 1.
        limits.no_turbo = limits.turbo_disabled;
    }
    return (ssize_t)count;
}

ssize_t store_max_perf_pct(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    unsigned int input;
    if (sscanf(buf, "%u", &input) != 1)
        return -EINVAL;
    mutex_guard g(&limits_lock);
    // Stores the file's own ceiling, so the value read back may be lower: writing 80 while the
    // policy allows 60 leaves 60 in force.
    limits.max_sysfs_pct = clamp_t(int, (int)input, 0, 100);
    update_max_perf();
    return (ssize_t)count;
}

ssize_t store_min_perf_pct(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    unsigned int input;
    if (sscanf(buf, "%u", &input) != 1)
        return -EINVAL;
    mutex_guard g(&limits_lock);
    // The floor has no separate policy and file values as the ceiling has, so the last writer
    // wins, be it this file or a policy change.
    limits.min_perf_pct = clamp_t(int, (int)input, 0, 100);
    limits.min_perf = div_fp(int_tofp(limits.min_perf_pct), int_tofp(100));
    return (ssize_t)count;
}

} // namespace

extern "C" {
struct kobj_attribute no_turbo = __ATTR(no_turbo, 0644, show_no_turbo, store_no_turbo);
struct kobj_attribute max_perf_pct = __ATTR(max_perf_pct, 0644, show_max_perf_pct,
                                            store_max_perf_pct);
struct kobj_attribute min_perf_pct = __ATTR(min_perf_pct, 0644, show_min_perf_pct,
                                            store_min_perf_pct);
}

namespace {

struct attribute *intel_pstate_attributes[] = {
    &no_turbo.attr,
    &max_perf_pct.attr,
    &min_perf_pct.attr,
    nullptr,
};

const struct attribute_group intel_pstate_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = intel_pstate_attributes,
    .bin_attrs = nullptr,
};

// Null while the directory does not exist, which tells intel_pstate_exit that there is nothing to
// remove.
struct kobject *intel_pstate_kobject;

void intel_pstate_sysfs_expose_params()
{
    intel_pstate_kobject = kobject_create_and_add("intel_pstate", &cpu_subsys.dev_root->kobj);
    if (!intel_pstate_kobject) {
        // Not fatal: the driver goes on without its files.
        pr_err("intel_pstate: cannot create its sysfs directory\n");
        return;
    }
    if (sysfs_create_group(intel_pstate_kobject, &intel_pstate_attr_group)) {
        pr_err("intel_pstate: cannot create its sysfs files\n");
        // Drops the directory again, and the cleared pointer keeps exit from dropping it twice.
        kobject_put(intel_pstate_kobject);
        intel_pstate_kobject = nullptr;
    }
}

// ---- debugfs: the PID parameters ----

int pid_param_set(void *data, u64 val)
{
    *(u32 *)data = (u32)val;
    unsigned int cpu;
    rcu_read_lock();
    // The new value is already in pid_params, so the reset hands it to each online CPU's
    // controller. The read lock keeps a record alive if its CPU goes down meanwhile.
    for_each_online_cpu(cpu)
        if (struct cpudata *c = cpu_record(cpu))
            intel_pstate_pid_reset(&c->pid, &pid_params);
    rcu_read_unlock();
    return 0;
}

int pid_param_get(void *data, u64 *val)
{
    *val = *(u32 *)data;
    return 0;
}

int fops_pid_param_open(struct inode *inode, struct file *file)
{
    return simple_attr_open(inode, file, pid_param_get, pid_param_set, "%llu\n");
}

const struct file_operations fops_pid_param = {
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fops_pid_param_open,
    .release = simple_attr_release,
};

struct dentry *debugfs_parent;

void intel_pstate_debug_expose_params()
{
    // May live on the stack: the files keep the value pointers, which lead into the static
    // pid_params, and not the array.
    const struct {
        const char *name;
        int *value;
    } files[] = {
        { "sample_rate_ms", &pid_params.sample_rate_ms },
        { "d_gain_pct", &pid_params.d_gain_pct },
        { "i_gain_pct", &pid_params.i_gain_pct },
        { "deadband", &pid_params.deadband },
        { "setpoint", &pid_params.setpoint },
        { "p_gain_pct", &pid_params.p_gain_pct },
    };
    debugfs_parent = debugfs_create_dir("pstate_snb", nullptr);
    if (!debugfs_parent)
        return;
    for (auto &f : files)
        debugfs_create_file(f.name, 0660, debugfs_parent, f.value, &fops_pid_param);
}

// ---- the firmware check ----

acpi_status has_pss_cb(acpi_handle handle, u32, void *context, void **)
{
    // Asks the ACPI code to allocate the result, which then has to be freed here on success.
    struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, nullptr };
    acpi_status status = acpi_evaluate_object(handle, "_PSS", nullptr, &buffer);
    if (ACPI_SUCCESS(status)) {
        auto *pss = (union acpi_object *)buffer.pointer;
        if (pss && pss->type == ACPI_TYPE_PACKAGE)
            *(bool *)context = true;
        ACPI_FREE(buffer.pointer);
    }
    // Returned for a processor without _PSS too, so the walk goes on to the others.
    return AE_OK;
}

// Platforms whose firmware manages power itself unless it describes
// P-states to the system.
bool intel_pstate_platform_pwr_mgmt_exists()
{
    if (acpi_disabled)
        return false;
    const struct acpi_table_header *hdr = &acpi_gbl_FADT.header;
    // Compared by width, because these table fields are padded to a fixed size and need not end in
    // a null byte.
    if (strncmp(hdr->oem_id, "HP    ", ACPI_OEM_ID_SIZE) ||
        strncmp(hdr->oem_table_id, "ProLiant", ACPI_OEM_TABLE_ID_SIZE))
        return false;
    bool has_pss = false;
    acpi_walk_namespace(ACPI_TYPE_PROCESSOR, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, has_pss_cb, nullptr,
                        &has_pss, nullptr);
    // One processor with a _PSS package is enough to let the driver load.
    return !has_pss;
}

void copy_params(const struct cpu_defaults *policy)
{
    // Has to run before intel_pstate_msrs_not_valid, which already calls through pstate_funcs.
    pid_params = policy->pid_policy;
    pstate_funcs = policy->funcs;
}

// The counters advance and the ratios are there: the MSRs are real.
bool intel_pstate_msrs_not_valid()
{
    u64 aperf = rd(MSR_IA32_APERF), mperf = rd(MSR_IA32_MPERF);
    if (!pstate_funcs.get_max() || !pstate_funcs.get_min() || !pstate_funcs.get_turbo())
        return true;
    // Read again after the ratio reads, which give the counters time to move. A register that
    // cannot be read gives 0 both times and so counts as not advancing.
    u64 aperf2 = rd(MSR_IA32_APERF), mperf2 = rd(MSR_IA32_MPERF);
    return aperf == aperf2 || mperf == mperf2;
}

int __init intel_pstate_setup(char *str)
{
    if (!str)
        return -EINVAL;
    // Other values are accepted and ignored. Early parameters are parsed before the initcalls run,
    // so no_load is settled when intel_pstate_init looks at it.
    if (!strcmp(str, "disable"))
        no_load = true;
    return 0;
}
early_param("intel_pstate", intel_pstate_setup);

} // namespace

extern "C" {

const struct intel_pstate_hw *intel_pstate_hw = &native_hw;
void (*intel_pstate_record_taken_hook)(unsigned int cpu, const void *record);

// Everything that can turn the driver away without cleanup comes before the allocation. The calls
// keep a strict order: match, copy the parameters, then test the registers through them.
int intel_pstate_init(void)
{
    if (no_load)
        return -ENODEV;
    const struct cpu_defaults *params = match_cpu();
    if (!params)
        return -ENODEV;
    if (intel_pstate_platform_pwr_mgmt_exists())
        return -ENODEV;
    copy_params(params);
    if (intel_pstate_msrs_not_valid())
        return -ENODEV;

    pr_info("Intel P-state driver initializing.\n");
    // Zeroed, so each slot starts as null, meaning no record. It has to exist before registration,
    // because policy init stores records in it.
    all_cpu_data = (struct cpudata *__rcu *)kzalloc(sizeof(void *) * (size_t)num_possible_cpus(),
                                                    GFP_KERNEL);
    if (!all_cpu_data)
        return -ENOMEM;
    int rc = cpufreq_register_driver(&intel_pstate_driver);
    if (rc) {
        // Holds the set of online CPUs still while leftover records are taken down in the same
        // order as in intel_pstate_cpu_exit: timer, pointer, memory.
        get_online_cpus();
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            if (struct cpudata *c = all_cpu_data[cpu]) {
                del_timer_sync(&c->timer);
                RCU_INIT_POINTER(all_cpu_data[cpu], nullptr);
                kfree_rcu(c, rcu);
            }
        }
        put_online_cpus();
        free_cpu_array();
        // The core's own error code is replaced, so callers see -ENODEV whatever the cause.
        return -ENODEV;
    }
    intel_pstate_debug_expose_params();
    intel_pstate_sysfs_expose_params();
    return 0;
}

void intel_pstate_exit(void)
{
    // Null means the driver is not running, so calling this without a successful init, or twice,
    // does nothing.
    if (!all_cpu_data)
        return;
    // The files go before the driver, since a write to a PID file walks the records that
    // unregistering removes.
    debugfs_remove_recursive(debugfs_parent);
    debugfs_parent = nullptr;
    if (intel_pstate_kobject) {
        sysfs_remove_group(intel_pstate_kobject, &intel_pstate_attr_group);
        kobject_put(intel_pstate_kobject);
        intel_pstate_kobject = nullptr;
    }
    (void)cpufreq_unregister_driver(&intel_pstate_driver);
    // Follows unregistering, as the policies' exits still index the array.
    free_cpu_array();
    // Back to the start values in field order, so that a later init does not inherit old limits or
    // a turbo_disabled of 1.
    limits = { 0, 0, 100, 0, int_tofp(1), 0, 100, 100 };
}

} // extern "C"

static int __init intel_pstate_start(void)
{
    return intel_pstate_init();
}
device_initcall(intel_pstate_start);

// The CPU frequency core: the one driver, a policy per group of CPUs that
// share a clock, governor events, frequency targets, the transition and
// policy notifier chains and the CPU hotplug side.
#define pr_fmt(fmt) "cpufreq: " fmt
#include <tovra/cpufreq.h>
#include <tovra/cpu.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/kernel_stat.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/syscore_ops.h>
#include <tovra/tick.h>
#include <tovra/timekeeping.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/wait.h>
#include <tovra/atomic.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include "cpufreq_internal.h"
#include <trace/events/power.h>

extern "C" {
// Connects one registered driver to the policies that steer groups of CPUs. Registering a driver
// makes __cpufreq_add_dev run for the CPUs, which joins an existing policy or builds one, and
// hotplug events later take CPUs out and bring them back. Limits flow from the user's request
// through frequency QoS, the driver's verify and the policy notifiers in cpufreq_set_policy, and
// then to the driver or to a governor event. Governors ask for frequencies through
// __cpufreq_driver_target, which brackets the change with transition notifications. A policy's
// fields are covered by its rwsem, the lookup pointers by cpufreq_driver_lock, and the driver's
// presence by a reader gate.
struct cpufreq_driver *cpufreq_driver;
LIST_HEAD(cpufreq_policy_list);
// Covers the check and change of governor_enabled in __cpufreq_governor; it is not held while the
// governor's own callback runs.
DEFINE_MUTEX(cpufreq_governor_lock);
struct srcu_notifier_head cpufreq_transition_notifier_list;
BLOCKING_NOTIFIER_HEAD(cpufreq_policy_notifier_list);
}

// Guards cpufreq_driver, the per-CPU policy pointers and the policy list.
DEFINE_RWLOCK(cpufreq_driver_lock);
DEFINE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data);
// Holds a policy between a CPU's removal at suspend and its return; take_kept_policy empties it.
DEFINE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data_fallback);
DEFINE_PER_CPU(char[CPUFREQ_NAME_LEN], cpufreq_cpu_governor);

namespace {

// Set by disable_cpufreq and not cleared again here. The entry points that test it then refuse or
// do nothing.
bool off;
bool init_cpufreq_transition_notifier_list_called;

// cpufreq_rwsem: every policy user holds it for reading, driver removal for
// writing. Readers only ever try, so it must not fail because another
// reader holds it; the sleeping rwsem admits one reader at a time, hence a
// gate of our own: a reader count and a writer mark.
struct {
    // Users currently inside, including a tryread that is about to back out.
    atomic_t readers;
    // While true, new readers are turned away.
    bool writer;
    wait_queue_head_t wq;
} gate = { ATOMIC_INIT(0), false, __WAIT_QUEUE_HEAD_INITIALIZER(gate.wq) };

// The lock covers the reading of the pointer and no reference is taken, so the caller needs
// another reason for the policy to stay alive, such as running in the path that adds or removes
// CPUs.
struct cpufreq_policy *policy_of(unsigned int cpu)
{
    read_lock(&cpufreq_driver_lock);
    struct cpufreq_policy *p = per_cpu(cpufreq_cpu_data, cpu);
    read_unlock(&cpufreq_driver_lock);
    return p;
}

// Tells drivers that are given a frequency, and so need a governor, from those that set a policy
// on their own. A driver must be registered, since the pointer is followed unchecked.
bool has_target()
{
    return cpufreq_driver->target_index || cpufreq_driver->target;
}

} // namespace

// Counts itself first and looks for a writer second, while the writer sets its mark first and
// reads the count second. With the barrier on both sides at least one sees the other, so a reader
// cannot slip in behind a writer that saw a count of 0.
bool cpufreq_rwsem_tryread()
{
    atomic_inc(&gate.readers);
    smp_mb();
    if (READ_ONCE(gate.writer)) {
        // The writer may have seen this short-lived count and gone to sleep on it, so backing out
        // must wake it just as a normal release does.
        if (atomic_dec_and_test(&gate.readers))
            wake_up_all(&gate.wq);
        return false;
    }
    return true;
}

void cpufreq_rwsem_upread()
{
    if (atomic_dec_and_test(&gate.readers) && READ_ONCE(gate.writer))
        wake_up_all(&gate.wq);
}

// Turns away new readers and sleeps until the present ones have left. A task that still holds a
// policy from cpufreq_cpu_get would wait for itself here.
static void cpufreq_rwsem_write()
{
    WRITE_ONCE(gate.writer, true);
    smp_mb();
    wait_event(gate.wq, atomic_read(&gate.readers) == 0);
}

static void cpufreq_rwsem_upwrite()
{
    WRITE_ONCE(gate.writer, false);
}

extern "C" {

void disable_cpufreq(void)
{
    off = true;
}

bool cpufreq_disabled(void)
{
    return off;
}

bool have_governor_per_policy(void)
{
    return cpufreq_driver && (cpufreq_driver->flags & CPUFREQ_HAVE_GOVERNOR_PER_POLICY);
}

// With one governor instance per policy, its tunables belong in the policy's directory; otherwise
// they go in the global one.
struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy)
{
    return have_governor_per_policy() ? &policy->kobj : cpufreq_global_kobject;
}

// Without the tickless accounting: wall time less the CPU's busy times.
static u64 get_cpu_idle_time_jiffy(unsigned int cpu, u64 *wall)
{
    static_assert(USEC_PER_SEC % HZ == 0);
    // Turns ticks into microseconds; the assertion above makes the factor exact. With HZ at 250 a
    // tick is 4000 us, so 1000 ticks with 300 busy give 4000000 us of wall time and 2800000 us
    // idle.
    u64 cur_wall_time = get_jiffies_64() * (USEC_PER_SEC / HZ);
    const u64 *cs = per_cpu(kernel_cpustat, cpu).cpustat;
    // I/O wait is left out of the sum, so this fallback counts it as idle whatever the caller's
    // io_busy says.
    u64 busy = cs[CPUTIME_USER] + cs[CPUTIME_SYSTEM] + cs[CPUTIME_IRQ] + cs[CPUTIME_SOFTIRQ] +
               cs[CPUTIME_STEAL] + cs[CPUTIME_NICE];
    u64 busy_us = busy * (USEC_PER_SEC / HZ);
    // The busy times and the tick count are not read at one instant, so the difference is held at
    // 0 rather than allowed to wrap.
    u64 idle = cur_wall_time > busy_us ? cur_wall_time - busy_us : 0;
    if (wall)
        *wall = cur_wall_time;
    return idle;
}

u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy)
{
    // The wall time is stored by whichever call comes last: this one if I/O wait counts as busy,
    // else the iowait call below, so it matches the last figure read. A result of all ones means
    // this accounting is not available, and the tick-based figure is used instead.
    u64 idle_time = get_cpu_idle_time_us((int)cpu, io_busy ? wall : nullptr);
    if (idle_time == (u64)-1ULL)
        return get_cpu_idle_time_jiffy(cpu, wall);
    if (!io_busy)
        idle_time += get_cpu_iowait_time_us((int)cpu, wall);
    return idle_time;
}

// On success the caller holds two things, a reference on the policy's kobject and a place in the
// reader gate, and cpufreq_cpu_put gives both back. While they are held the policy stays and the
// driver cannot finish unregistering. The result is null for a CPU out of range, a driver on its
// way out, or a CPU without a policy.
struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu)
{
    if (off || cpu >= (unsigned int)nr_cpu_ids)
        return nullptr;
    if (!cpufreq_rwsem_tryread())
        return nullptr;
    struct cpufreq_policy *policy = nullptr;
    read_lock(&cpufreq_driver_lock);
    if (cpufreq_driver) {
        policy = per_cpu(cpufreq_cpu_data, cpu);
        if (policy)
            kobject_get(&policy->kobj);
    }
    read_unlock(&cpufreq_driver_lock);
    // Nothing is handed out, so the gate must be left here; the caller has no policy to put.
    if (!policy)
        cpufreq_rwsem_upread();
    return policy;
}

void cpufreq_cpu_put(struct cpufreq_policy *policy)
{
    if (off)
        return;
    kobject_put(&policy->kobj);
    cpufreq_rwsem_upread();
}

int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu)
{
    if (!policy)
        return -EINVAL;
    struct cpufreq_policy *cpu_policy = cpufreq_cpu_get(cpu);
    if (!cpu_policy)
        return -EINVAL;
    // A snapshot for reading values. The lock, list links, work item and kobject inside the copy
    // are mere bytes and must not be used as such.
    memcpy(policy, cpu_policy, sizeof(*policy));
    cpufreq_cpu_put(cpu_policy);
    return 0;
}

// Interrupts enabled; may sleep in the chain's callbacks.
static void __cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
                                        unsigned int state)
{
    if (off)
        return;
    freqs->flags = cpufreq_driver->flags;
    switch (state) {
    case CPUFREQ_PRECHANGE:
        // If the caller's old frequency disagrees with what the core last recorded, the recorded
        // one wins, so that listeners see an unbroken chain of changes. Drivers with
        // CPUFREQ_CONST_LOOPS are exempt, and so is a policy whose frequency is not known yet (0).
        if (!(cpufreq_driver->flags & CPUFREQ_CONST_LOOPS) && freqs->cpu == policy->cpu &&
            policy->cur && policy->cur != freqs->old) {
            pr_debug("Warning: CPU frequency is %u, cpufreq assumed %u kHz\n", freqs->old,
                     policy->cur);
            freqs->old = policy->cur;
        }
        srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_PRECHANGE, freqs);
        break;
    case CPUFREQ_POSTCHANGE:
        trace_cpu_frequency(freqs->new_, freqs->cpu);
        srcu_notifier_call_chain(&cpufreq_transition_notifier_list, CPUFREQ_POSTCHANGE, freqs);
        // Recorded once per group, on the turn of the CPU that owns the policy, and after the
        // chain has run. Callbacks for that CPU therefore still find the old value in policy->cur.
        if (freqs->cpu == policy->cpu)
            policy->cur = freqs->new_;
        break;
    }
}

// Listeners get one call for each CPU in policy->cpus, with freqs->cpu rewritten each time, so the
// field holds the last CPU when this returns.
void cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
                               unsigned int state)
{
    unsigned int cpu;
    for_each_cpu(cpu, policy->cpus) {
        freqs->cpu = cpu;
        __cpufreq_notify_transition(policy, freqs, state);
    }
}

void cpufreq_notify_post_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
                                    int transition_failed)
{
    cpufreq_notify_transition(policy, freqs, CPUFREQ_POSTCHANGE);
    if (!transition_failed)
        return;
    // The listeners have already been told of the new frequency, so a failure is reported as a
    // change back. If 800000 to 1600000 fails, they see that change completed and then a full
    // 1600000 to 800000, which also puts policy->cur back at 800000.
    swap(freqs->old, freqs->new_);
    cpufreq_notify_transition(policy, freqs, CPUFREQ_PRECHANGE);
    cpufreq_notify_transition(policy, freqs, CPUFREQ_POSTCHANGE);
}

} // extern "C"

static int cpufreq_switch_governor(struct cpufreq_policy *policy, struct cpufreq_governor *gov);

extern "C" {

// Reports a change that already happened behind the core's back as if it were a normal transition,
// so that listeners and policy->cur catch up with the hardware.
static void cpufreq_out_of_sync(unsigned int cpu, unsigned int old_freq, unsigned int new_freq)
{
    pr_debug("Warning: CPU frequency out of sync: cpufreq and timing core thinks of %u, is %u kHz.\n",
             old_freq, new_freq);
    struct cpufreq_policy *policy = policy_of(cpu);
    if (!policy)
        return;
    struct cpufreq_freqs freqs = {};
    freqs.old = old_freq;
    freqs.new_ = new_freq;
    cpufreq_notify_transition(policy, &freqs, CPUFREQ_PRECHANGE);
    cpufreq_notify_transition(policy, &freqs, CPUFREQ_POSTCHANGE);
}

unsigned int cpufreq_quick_get(unsigned int cpu)
{
    // For a setpolicy driver the core makes no frequency changes that would keep policy->cur up to
    // date, so the driver is asked directly.
    if (cpufreq_driver && cpufreq_driver->setpolicy && cpufreq_driver->get)
        return cpufreq_driver->get(cpu);
    struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
    unsigned int ret = 0;
    if (policy) {
        ret = policy->cur;
        cpufreq_cpu_put(policy);
    }
    return ret;
}

unsigned int cpufreq_quick_get_max(unsigned int cpu)
{
    struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
    unsigned int ret = 0;
    if (policy) {
        ret = policy->max;
        cpufreq_cpu_put(policy);
    }
    return ret;
}

// The caller must keep the policy in place; cpufreq_get does so with a reference and the policy's
// rwsem held for reading. Returns 0 if there is no policy or the driver cannot read the frequency.
unsigned int __cpufreq_get(unsigned int cpu)
{
    struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);
    if (!policy || !cpufreq_driver->get)
        return 0;
    unsigned int ret_freq = cpufreq_driver->get(cpu);
    if (ret_freq && policy->cur && !(cpufreq_driver->flags & CPUFREQ_CONST_LOOPS) &&
        ret_freq != policy->cur) {
        cpufreq_out_of_sync(cpu, policy->cur, ret_freq);
        // Left to the work item because cpufreq_update_policy takes policy->rwsem for writing, and
        // cpufreq_get holds it for reading at this point.
        schedule_work(&policy->update);
    }
    return ret_freq;
}

unsigned int cpufreq_get(unsigned int cpu)
{
    struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
    if (!policy)
        return 0;
    down_read(&policy->rwsem);
    unsigned int ret = __cpufreq_get(cpu);
    up_read(&policy->rwsem);
    cpufreq_cpu_put(policy);
    return ret;
}

// Expects the caller to hold policy->rwsem; cpufreq_driver_target is the variant that takes it.
// The request is first forced into the policy's limits, so with limits of 800000 to 1600000 a
// target of 2000000 becomes 1600000 and one of 500000 becomes 800000.
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
                            unsigned int relation)
{
    if (off)
        return -ENODEV;
    if (target_freq > policy->max)
        target_freq = policy->max;
    if (target_freq < policy->min)
        target_freq = policy->min;
    // Nothing to do, so neither the driver nor the listeners hear of it. A caller who wants to
    // leave an unlisted frequency must therefore ask for a different number.
    if (target_freq == policy->cur)
        return 0;

    if (cpufreq_driver->target)
        return cpufreq_driver->target(policy, target_freq, relation);
    if (!cpufreq_driver->target_index)
        return -EINVAL;

    struct cpufreq_frequency_table *freq_table = cpufreq_frequency_get_table(policy->cpu);
    if (!freq_table) {
        pr_err("%s: Unable to find freq_table\n", __func__);
        return -EINVAL;
    }
    unsigned int index;
    int retval = cpufreq_frequency_table_target(policy, freq_table, target_freq, relation, &index);
    if (retval) {
        pr_err("%s: Unable to find matching freq\n", __func__);
        return retval;
    }
    // The table may round the target to the present frequency. At 1600000 a request for 1500000
    // that resolves to the 1600000 entry ends here without notifications.
    if (freq_table[index].frequency == policy->cur)
        return 0;

    // A driver with CPUFREQ_ASYNC_NOTIFICATION finishes the change later and reports it itself;
    // notifying here as well would announce it twice.
    bool notify = !(cpufreq_driver->flags & CPUFREQ_ASYNC_NOTIFICATION);
    struct cpufreq_freqs freqs = {};
    if (notify) {
        freqs.old = policy->cur;
        freqs.new_ = freq_table[index].frequency;
        cpufreq_notify_transition(policy, &freqs, CPUFREQ_PRECHANGE);
    }
    retval = cpufreq_driver->target_index(policy, index);
    if (retval)
        pr_err("%s: Failed to change cpu frequency: %d\n", __func__, retval);
    // A nonzero result makes this undo the announcement made before the driver was called.
    if (notify)
        cpufreq_notify_post_transition(policy, &freqs, retval);
    return retval;
}

int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
                          unsigned int relation)
{
    down_write(&policy->rwsem);
    int ret = __cpufreq_driver_target(policy, target_freq, relation);
    up_write(&policy->rwsem);
    return ret;
}

// Hands one event to the policy's governor and keeps the bookkeeping around it. The expected order
// is POLICY_INIT, START, any number of LIMITS, STOP and POLICY_EXIT. A policy without a governor
// gives -EINVAL.
int __cpufreq_governor(struct cpufreq_policy *policy, unsigned int event)
{
    if (off || !policy->governor)
        return -EINVAL;
    // A governor whose max_transition_latency is 0 accepts any hardware. Otherwise, hardware that
    // switches too slowly for it gets the performance governor instead, and the event goes on to
    // that one.
    if (policy->governor->max_transition_latency &&
        policy->cpuinfo.transition_latency > policy->governor->max_transition_latency) {
        pr_warn("%s governor failed, too long transition latency of HW, fallback to %s governor\n",
                policy->governor->name, cpufreq_gov_performance.name);
        policy->governor = &cpufreq_gov_performance;
    }
    // The module reference taken for POLICY_INIT lasts as long as the policy uses the governor. It
    // is dropped below when that event fails or when POLICY_EXIT succeeds.
    if (event == CPUFREQ_GOV_POLICY_INIT && !try_module_get(policy->governor->owner))
        return -EINVAL;

    {
        mutex_guard g(&cpufreq_governor_lock);
        // START on a running governor, and LIMITS or STOP on one that is not running, get -EBUSY
        // without reaching the governor.
        if ((policy->governor_enabled && event == CPUFREQ_GOV_START) ||
            (!policy->governor_enabled &&
             (event == CPUFREQ_GOV_LIMITS || event == CPUFREQ_GOV_STOP))) {
            if (event == CPUFREQ_GOV_POLICY_INIT)
                module_put(policy->governor->owner);
            return -EBUSY;
        }
        // Changed before the governor is called, so that of two concurrent STOPs the second is
        // refused. If the call fails, the flag is put back below.
        if (event == CPUFREQ_GOV_STOP)
            policy->governor_enabled = false;
        else if (event == CPUFREQ_GOV_START)
            policy->governor_enabled = true;
    }

    int ret = policy->governor->governor(policy, event);
    if (!ret) {
        // Counts the policies that have this governor set up.
        if (event == CPUFREQ_GOV_POLICY_INIT)
            policy->governor->initialized++;
        else if (event == CPUFREQ_GOV_POLICY_EXIT)
            policy->governor->initialized--;
    } else {
        mutex_guard g(&cpufreq_governor_lock);
        if (event == CPUFREQ_GOV_STOP)
            policy->governor_enabled = true;
        else if (event == CPUFREQ_GOV_START)
            policy->governor_enabled = false;
    }
    if ((event == CPUFREQ_GOV_POLICY_INIT && ret) || (event == CPUFREQ_GOV_POLICY_EXIT && !ret))
        module_put(policy->governor->owner);
    return ret;
}

int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_policy *new_policy)
{
    // A switch in its unlocked window would otherwise be run twice over
    // the same governor: a second exit frees its data under the first.
    if (policy->governor_switching)
        return -EBUSY;
    memcpy(&new_policy->cpuinfo, &policy->cpuinfo, sizeof(policy->cpuinfo));
    // A range that does not overlap the current one is refused. With 800000 to 1600000 in force, a
    // request for 2000000 to 2400000 gives -EINVAL.
    if (new_policy->min > policy->max || new_policy->max < policy->min)
        return -EINVAL;
    // Frequency QoS narrows what was asked for; it never widens it.
    unsigned int qos_min = (unsigned int)freq_qos_read_value(&policy->constraints, FREQ_QOS_MIN);
    unsigned int qos_max = (unsigned int)freq_qos_read_value(&policy->constraints, FREQ_QOS_MAX);
    // With QoS limits of 1000000 to 2000000, a request for 800000 to 3000000 becomes 1000000 to
    // 2000000. If the QoS minimum is above the requested maximum, the maximum wins: a request for
    // 800000 to 1200000 under a minimum of 1500000 ends as 1200000 to 1200000.
    if (new_policy->min < qos_min)
        new_policy->min = qos_min;
    if (new_policy->max > qos_max)
        new_policy->max = qos_max;
    if (new_policy->min > new_policy->max)
        new_policy->min = new_policy->max;
    int ret = cpufreq_driver->verify(new_policy);
    if (ret)
        return ret;

    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_ADJUST, new_policy);
    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_INCOMPATIBLE, new_policy);
    // Callbacks may have changed the limits in new_policy, so the driver checks them again before
    // anybody is told that they are final.
    ret = cpufreq_driver->verify(new_policy);
    if (ret)
        return ret;
    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_NOTIFY, new_policy);

    // Stored before any governor event, because the governor's targets are clamped to the limits
    // in policy. user_policy stays as it was, so the user's request is not lost when it was
    // narrowed.
    policy->min = new_policy->min;
    policy->max = new_policy->max;

    if (cpufreq_driver->setpolicy) {
        policy->policy = new_policy->policy;
        return cpufreq_driver->setpolicy(new_policy);
    }
    // The same governor keeps running and merely has to move into the new limits.
    if (new_policy->governor == policy->governor)
        return __cpufreq_governor(policy, CPUFREQ_GOV_LIMITS);

    // cpufreq_switch_governor lets go of the rwsem for a while. This mark is what makes another
    // caller who gets in then back off with -EBUSY.
    policy->governor_switching = true;
    ret = cpufreq_switch_governor(policy, new_policy->governor);
    policy->governor_switching = false;
    // An update refused meanwhile (limits of other subsystems) comes now.
    if (policy->update_refused) {
        policy->update_refused = false;
        schedule_work(&policy->update);
    }
    return ret;
}

} // extern "C"

// The governor change of cpufreq_set_policy, policy->rwsem held for writing
// (let go around each exit so that a governor can remove its own files).
static int cpufreq_switch_governor(struct cpufreq_policy *policy, struct cpufreq_governor *gov)
{
    struct cpufreq_governor *old_gov = policy->governor;
    if (old_gov) {
        // STOP runs with the lock held and POLICY_EXIT without it. No new governor is installed
        // until the old one has gone through both.
        __cpufreq_governor(policy, CPUFREQ_GOV_STOP);
        up_write(&policy->rwsem);
        __cpufreq_governor(policy, CPUFREQ_GOV_POLICY_EXIT);
        down_write(&policy->rwsem);
    }
    policy->governor = gov;
    if (!__cpufreq_governor(policy, CPUFREQ_GOV_POLICY_INIT)) {
        // Once the new governor has started, the result is that of applying the limits, and a
        // failure there does not bring the old governor back.
        if (!__cpufreq_governor(policy, CPUFREQ_GOV_START))
            return __cpufreq_governor(policy, CPUFREQ_GOV_LIMITS);
        // The new governor was set up but did not start, so its setup is undone before the old one
        // returns.
        up_write(&policy->rwsem);
        __cpufreq_governor(policy, CPUFREQ_GOV_POLICY_EXIT);
        down_write(&policy->rwsem);
    }
    // Falls back to the previous governor with a full init and start. If even its init fails, the
    // policy is left with none, and later governor events give -EINVAL.
    policy->governor = old_gov;
    if (old_gov) {
        if (!__cpufreq_governor(policy, CPUFREQ_GOV_POLICY_INIT))
            (void)__cpufreq_governor(policy, CPUFREQ_GOV_START);
        else
            policy->governor = nullptr;
    }
    // Reported even when the old governor is running again, since the requested one is not.
    return -EINVAL;
}

extern "C" {

// Applies the user's stored request afresh. This is how limits come back after a narrower QoS
// limit or notifier has gone, and how a change of those reaches the hardware.
int cpufreq_update_policy(unsigned int cpu)
{
    struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
    if (!policy)
        return -ENODEV;
    int ret;
    {
        down_write(&policy->rwsem);
        struct cpufreq_policy *new_policy =
            (struct cpufreq_policy *)kmalloc(sizeof(*new_policy), GFP_KERNEL);
        if (!new_policy) {
            ret = -ENOMEM;
        } else {
            // Starts from the live policy so that everything not set by the user carries over, and
            // then replaces the four fields that are.
            memcpy(new_policy, policy, sizeof(*policy));
            new_policy->min = policy->user_policy.min;
            new_policy->max = policy->user_policy.max;
            new_policy->policy = policy->user_policy.policy;
            new_policy->governor = policy->user_policy.governor;
            // Brings policy->cur in line with the hardware before limits are applied. An unknown
            // value is simply filled in, a differing one is announced to listeners, and a reading
            // of 0 does not replace a known frequency.
            if (cpufreq_driver->get && !cpufreq_driver->setpolicy) {
                unsigned int hw = cpufreq_driver->get(cpu);
                if (!policy->cur) {
                    pr_debug("Driver did not initialize current freq\n");
                    policy->cur = hw;
                } else if (hw && policy->cur != hw) {
                    cpufreq_out_of_sync(cpu, policy->cur, hw);
                }
            }
            ret = cpufreq_set_policy(policy, new_policy);
            // A governor event can return -EBUSY too, so the switching mark is checked as well.
            // cpufreq_set_policy looks at update_refused after its switch and schedules this
            // update again.
            if (ret == -EBUSY && policy->governor_switching)
                policy->update_refused = true;
            kfree(new_policy);
        }
        up_write(&policy->rwsem);
    }
    cpufreq_cpu_put(policy);
    return ret;
}

static void handle_update(struct work_struct *work)
{
    // The work item lives inside the policy, so it has to be cancelled before the policy is freed.
    // The update looks the policy up again by CPU and does nothing if it is gone.
    struct cpufreq_policy *policy = container_of(work, struct cpufreq_policy, update);
    (void)cpufreq_update_policy(policy->cpu);
}

} // extern "C"

// ---- adding and removing CPUs ------------------------------------------------

static int cpufreq_add_policy_cpu(struct cpufreq_policy *policy, unsigned int cpu,
                                  struct device *dev)
{
    int ret = 0;
    if (has_target()) {
        // The governor is stopped while the CPU mask grows and started again below, so it begins
        // anew with the added CPU included.
        ret = __cpufreq_governor(policy, CPUFREQ_GOV_STOP);
        if (ret) {
            pr_err("%s: Failed to stop governor\n", __func__);
            return ret;
        }
    }
    down_write(&policy->rwsem);
    write_lock(&cpufreq_driver_lock);
    cpumask_set_cpu(cpu, policy->cpus);
    per_cpu(cpufreq_cpu_data, cpu) = policy;
    write_unlock(&cpufreq_driver_lock);
    up_write(&policy->rwsem);

    if (has_target()) {
        ret = __cpufreq_governor(policy, CPUFREQ_GOV_START);
        if (!ret)
            ret = __cpufreq_governor(policy, CPUFREQ_GOV_LIMITS);
        if (ret) {
            pr_err("%s: Failed to start governor\n", __func__);
            return ret;
        }
    }
    // The directory itself belongs to policy->cpu; other CPUs of the group reach it through a link
    // of the same name.
    return sysfs_create_link(&dev->kobj, &policy->kobj, "cpufreq");
}

static int cpufreq_notifier_min(struct notifier_block *nb, unsigned long, void *)
{
    // Just queues the update, since applying a policy takes its rwsem and may sleep.
    schedule_work(&container_of(nb, struct cpufreq_policy, nb_min)->update);
    return NOTIFY_OK;
}

static int cpufreq_notifier_max(struct notifier_block *nb, unsigned long, void *)
{
    schedule_work(&container_of(nb, struct cpufreq_policy, nb_max)->update);
    return NOTIFY_OK;
}

// A change of the policy's frequency QoS limits re-applies the policy.
static void cpufreq_qos_follow(struct cpufreq_policy *policy)
{
    (void)freq_qos_add_notifier(&policy->constraints, FREQ_QOS_MIN, &policy->nb_min);
    (void)freq_qos_add_notifier(&policy->constraints, FREQ_QOS_MAX, &policy->nb_max);
}

// Removing a notifier that is gone already is harmless.
static void cpufreq_qos_unfollow(struct cpufreq_policy *policy)
{
    (void)freq_qos_remove_notifier(&policy->constraints, FREQ_QOS_MAX, &policy->nb_max);
    (void)freq_qos_remove_notifier(&policy->constraints, FREQ_QOS_MIN, &policy->nb_min);
}

static struct cpufreq_policy *cpufreq_policy_alloc()
{
    auto *policy = (struct cpufreq_policy *)kzalloc(sizeof(struct cpufreq_policy), GFP_KERNEL);
    if (!policy)
        return nullptr;
    INIT_LIST_HEAD(&policy->policy_list);
    init_rwsem(&policy->rwsem);
    init_completion(&policy->kobj_unregister);
    INIT_WORK(&policy->update, handle_update);
    freq_constraints_init(&policy->constraints);
    policy->nb_min.notifier_call = cpufreq_notifier_min;
    policy->nb_max.notifier_call = cpufreq_notifier_max;
    // Comes last because a QoS change may queue the update work from here on, so the work item and
    // the callbacks must already be set.
    cpufreq_qos_follow(policy);
    return policy;
}

// A freed policy's update work must not be pending or running.
static void cpufreq_policy_free(struct cpufreq_policy *policy)
{
    // The notifiers go before the work is cancelled; in the other order a QoS change in between
    // could queue it again on memory about to be freed.
    cpufreq_qos_unfollow(policy);
    cancel_work_sync(&policy->update);
    kfree(policy);
}

static void cpufreq_policy_put_kobj(struct cpufreq_policy *policy)
{
    // Listeners hear of the removal while the policy is still whole.
    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_REMOVE_POLICY, policy);
    down_read(&policy->rwsem);
    struct kobject *kobj = &policy->kobj;
    struct completion *cmp = &policy->kobj_unregister;
    up_read(&policy->rwsem);
    kobject_put(kobj);
    // The directory's last reference may be an open file's: wait for it,
    // since the policy is freed next.
    wait_for_completion(cmp);
}

extern "C" {

static void cpufreq_init_policy(struct cpufreq_policy *policy)
{
    struct cpufreq_policy new_policy;
    // Copied before the governor is cleared below, so new_policy still names the governor to
    // install. The caller holds policy->rwsem for writing.
    memcpy(&new_policy, policy, sizeof(*policy));
    if (cpufreq_driver->setpolicy)
        (void)cpufreq_parse_governor(policy->governor->name, &new_policy.policy, nullptr);
    // A fresh start sequence: the governor is installed as new.
    policy->governor = nullptr;
    int ret = cpufreq_set_policy(policy, &new_policy);
    if (ret) {
        pr_debug("setting policy failed\n");
        if (cpufreq_driver->exit)
            cpufreq_driver->exit(policy);
    }
}

} // extern "C"

// The policy parked for a CPU at suspend, taken once: a pointer left
// behind would outlive the policy, and a later suspend bring it back.
static struct cpufreq_policy *take_kept_policy(unsigned int cpu)
{
    write_lock(&cpufreq_driver_lock);
    struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data_fallback, cpu);
    per_cpu(cpufreq_cpu_data_fallback, cpu) = nullptr;
    write_unlock(&cpufreq_driver_lock);
    return policy;
}

// Gives a CPU a policy: by joining the group it belongs to, by taking back the policy parked at
// suspend (frozen), or by building a new one. An offline CPU, or one that has a policy already, is
// left alone with 0.
static int __cpufreq_add_dev(struct device *dev, bool frozen)
{
    unsigned int cpu = dev->id;
    if (!cpu_online(cpu))
        return 0;
    if (policy_of(cpu)) {
        // Going down failed: the policy parked for it never left.
        if (frozen)
            (void)take_kept_policy(cpu);
        return 0;
    }
    // Keeps the driver from being unregistered during the setup. If that is already under way,
    // there is nothing to set up and the CPU is skipped.
    if (!cpufreq_rwsem_tryread())
        return 0;
    struct cpufreq_policy *kept = frozen ? take_kept_policy(cpu) : nullptr;

    // A CPU of an existing group joins its policy.
    struct cpufreq_policy *tmp, *join = nullptr;
    read_lock(&cpufreq_driver_lock);
    list_for_each_entry(tmp, &cpufreq_policy_list, policy_list) {
        // related_cpus also covers members that are offline, so a CPU coming back finds its group
        // although it was cleared from policy->cpus.
        if (cpumask_test_cpu(cpu, tmp->related_cpus)) {
            join = tmp;
            break;
        }
    }
    read_unlock(&cpufreq_driver_lock);
    if (join) {
        int ret = cpufreq_add_policy_cpu(join, cpu, dev);
        cpufreq_rwsem_upread();
        return ret;
    }

    bool recovered = false;
    struct cpufreq_policy *policy = kept;
    if (policy) {
        recovered = true;
        // The policy may have been parked while another CPU owned it. The frequency table and the
        // listeners keep track of the owner, so both are told of the new one.
        if (policy->cpu != cpu) {
            policy->last_cpu = policy->cpu;
            policy->cpu = cpu;
            cpufreq_frequency_table_update_policy_cpu(policy);
            blocking_notifier_call_chain(&cpufreq_policy_notifier_list,
                                         CPUFREQ_UPDATE_POLICY_CPU, policy);
        }
    }
    if (!policy) {
        policy = cpufreq_policy_alloc();
        if (!policy) {
            cpufreq_rwsem_upread();
            return -ENOMEM;
        }
    }
    policy->cpu = cpu;
    // The default; a governor remembered for this CPU replaces it further down.
    policy->governor = &cpufreq_gov_ondemand;
    cpumask_copy(policy->cpus, cpumask_of(cpu));

    // The driver may widen policy->cpus to all the CPUs that share the clock, as
    // cpufreq_generic_init does.
    int ret = cpufreq_driver->init(policy);
    if (ret) {
        pr_debug("initialization failed\n");
        goto err_set_policy_cpu;
    }
    // The full group is kept in related_cpus first, and then policy->cpus is cut to the CPUs
    // online. For a group of 0 to 3 with CPU 3 offline, that leaves 0 to 3 and 0 to 2.
    cpumask_or(policy->related_cpus, policy->related_cpus, policy->cpus);
    cpumask_and(policy->cpus, policy->cpus, cpu_online_mask);
    // A recovered policy keeps the limits the user had set before suspend instead of the driver's
    // defaults.
    if (!recovered) {
        policy->user_policy.min = policy->min;
        policy->user_policy.max = policy->max;
    }

    // Held until the governor is installed. The pointers set next let others find the policy, and
    // those who take its rwsem wait here until it is complete.
    down_write(&policy->rwsem);
    {
        unsigned int j;
        write_lock(&cpufreq_driver_lock);
        for_each_cpu(j, policy->cpus)
            per_cpu(cpufreq_cpu_data, j) = policy;
        write_unlock(&cpufreq_driver_lock);
    }

    if (cpufreq_driver->get && has_target()) {
        policy->cur = cpufreq_driver->get(policy->cpu);
        if (!policy->cur) {
            pr_err("%s: ->get() failed\n", __func__);
            goto err_get_freq;
        }
    }

    if ((cpufreq_driver->flags & CPUFREQ_NEED_INITIAL_FREQ_CHECK) && has_target()) {
        if (cpufreq_frequency_table_get_index(policy, policy->cur) == -EINVAL) {
            pr_warn("%s: CPU%d: Running at unlisted freq: %u KHz\n", __func__, policy->cpu,
                    policy->cur);
            // One below the current value, because asking for exactly policy->cur would return at
            // once without a change. CPUFREQ_RELATION_L picks the lowest entry at or above the
            // target, so from an unlisted 1000000 with 800000 and 1200000 in the table, 999999
            // leads to 1200000.
            ret = __cpufreq_driver_target(policy, policy->cur - 1, CPUFREQ_RELATION_L);
            // A CPU whose clock cannot be brought onto a listed frequency is
            // not put under frequency control.
            if (ret || cpufreq_frequency_table_get_index(policy, policy->cur) < 0) {
                pr_err("%s: CPU%d: cannot leave unlisted freq %u KHz\n", __func__, policy->cpu,
                       policy->cur);
                ret = ret ? ret : -EINVAL;
                goto err_get_freq;
            }
            pr_warn("%s: CPU%d: Unlisted initial frequency changed to: %u KHz\n", __func__,
                    policy->cpu, policy->cur);
        }
    }

    blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_START, policy);

    if (struct cpufreq_governor *gov = cpufreq_remembered_governor(cpu)) {
        policy->governor = gov;
        pr_debug("Restoring governor %s for cpu %d\n", gov->name, cpu);
    }

    // A recovered policy still has its sysfs directory, since the removal at suspend does not
    // release the kobject.
    if (!recovered) {
        ret = cpufreq_add_dev_interface(policy, dev);
        if (ret)
            goto err_out_unregister;
        blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_CREATE_POLICY, policy);
    }

    write_lock(&cpufreq_driver_lock);
    list_add(&policy->policy_list, &cpufreq_policy_list);
    write_unlock(&cpufreq_driver_lock);
    // Following stopped when the CPU was removed, so the notifiers are added again.
    if (recovered)
        cpufreq_qos_follow(policy);

    cpufreq_init_policy(policy);
    if (!recovered) {
        // Read back after the policy was applied, so that later updates ask for the governor that
        // was really installed.
        policy->user_policy.policy = policy->policy;
        policy->user_policy.governor = policy->governor;
    }
    up_write(&policy->rwsem);

    kobject_uevent(&policy->kobj, KOBJ_ADD);
    cpufreq_rwsem_upread();
    pr_debug("initialization complete\n");
    return 0;

err_out_unregister:
// Undoes the setup in reverse. The lookup pointers are cleared while the rwsem is still held, and
// the driver's exit follows once it is released.
err_get_freq:
    {
        unsigned int j;
        write_lock(&cpufreq_driver_lock);
        for_each_cpu(j, policy->cpus)
            per_cpu(cpufreq_cpu_data, j) = nullptr;
        write_unlock(&cpufreq_driver_lock);
    }
    up_write(&policy->rwsem);
    if (cpufreq_driver->exit)
        cpufreq_driver->exit(policy);
err_set_policy_cpu:
    cpufreq_frequency_table_put_attr(cpu);
    // A recovered policy still has a registered directory, whose last reference must be gone
    // before the memory is freed.
    if (recovered)
        cpufreq_policy_put_kobj(policy);
    cpufreq_policy_free(policy);
    cpufreq_rwsem_upread();
    return ret;
}

extern "C" {

static int cpufreq_add_dev(struct device *dev, struct subsys_interface *)
{
    return __cpufreq_add_dev(dev, false);
}

} // extern "C"

// First half of taking a CPU away, run while it is still online: stops the governor and, if the
// CPU owns the policy, hands ownership to another member. The lookup pointer stays, because
// __cpufreq_remove_dev_finish finds the policy through it.
static int __cpufreq_remove_dev_prepare(struct device *dev, bool frozen)
{
    unsigned int cpu = dev->id;
    struct cpufreq_policy *policy;
    write_lock(&cpufreq_driver_lock);
    policy = per_cpu(cpufreq_cpu_data, cpu);
    // Parked for the CPU's return at resume, when __cpufreq_add_dev collects it.
    if (frozen && policy)
        per_cpu(cpufreq_cpu_data_fallback, cpu) = policy;
    write_unlock(&cpufreq_driver_lock);
    if (!policy) {
        pr_debug("%s: No cpu_data found\n", __func__);
        return -EINVAL;
    }

    if (has_target()) {
        int ret = __cpufreq_governor(policy, CPUFREQ_GOV_STOP);
        if (ret) {
            pr_err("%s: Failed to stop governor\n", __func__);
            return ret;
        }
        // Stored by name for this CPU, so that __cpufreq_add_dev can restore the choice when it
        // comes back.
        cpufreq_remember_governor(cpu, policy->governor->name);
    }

    down_read(&policy->rwsem);
    // The departing CPU is still counted, so 1 means that it is the last.
    unsigned int cpus = cpumask_weight(policy->cpus);
    up_read(&policy->rwsem);

    if (cpu != policy->cpu) {
        sysfs_remove_link(&dev->kobj, "cpufreq");
    } else if (cpus > 1) {
        // If CPU 0 leaves a group of 0 to 3 and CPU 1 is picked, CPU 1's link goes first because
        // the directory moving in has the same name. Afterwards policy->cpu is 1 and last_cpu is
        // 0.
        unsigned int new_cpu = (unsigned int)cpumask_any_but(policy->cpus, cpu);
        struct device *cpu_dev = get_cpu_device(new_cpu);
        sysfs_remove_link(&cpu_dev->kobj, "cpufreq");
        int ret = kobject_move(&policy->kobj, &cpu_dev->kobj);
        if (ret) {
            pr_err("%s: Failed to move kobj: %d", __func__, ret);
            down_write(&policy->rwsem);
            cpumask_set_cpu(cpu, policy->cpus);
            up_write(&policy->rwsem);
            (void)sysfs_create_link(&cpu_dev->kobj, &policy->kobj, "cpufreq");
            return ret;
        }
        down_write(&policy->rwsem);
        policy->last_cpu = policy->cpu;
        policy->cpu = new_cpu;
        up_write(&policy->rwsem);
        cpufreq_frequency_table_update_policy_cpu(policy);
        blocking_notifier_call_chain(&cpufreq_policy_notifier_list, CPUFREQ_UPDATE_POLICY_CPU,
                                     policy);
        if (!frozen)
            pr_debug("%s: policy Kobject moved to cpu: %d from: %d\n", __func__, new_cpu, cpu);
    }
    return 0;
}

// Second half, for hotplug run after the CPU is dead. The last CPU of a group takes the policy
// down with it; otherwise the governor stopped in the first half starts again for those that
// remain.
static int __cpufreq_remove_dev_finish(struct device *dev, bool frozen)
{
    unsigned int cpu = dev->id;
    struct cpufreq_policy *policy = policy_of(cpu);
    if (!policy) {
        pr_debug("%s: No cpu_data found\n", __func__);
        return -EINVAL;
    }

    down_write(&policy->rwsem);
    unsigned int cpus = cpumask_weight(policy->cpus);
    // For the last CPU the bit stays set, so the mask of a policy being torn down or parked is not
    // empty.
    if (cpus > 1)
        cpumask_clear_cpu(cpu, policy->cpus);
    up_write(&policy->rwsem);

    if (cpus == 1) {
        // No QoS re-evaluation may run on a policy that goes (one kept
        // across suspend follows QoS again once it is back).
        cpufreq_qos_unfollow(policy);
        cancel_work_sync(&policy->update);
        if (has_target()) {
            int ret = __cpufreq_governor(policy, CPUFREQ_GOV_POLICY_EXIT);
            if (ret) {
                pr_err("%s: Failed to exit governor\n", __func__);
                return ret;
            }
        }
        // No new user may take the policy once its last reference is being
        // waited for: cpufreq_cpu_get would hand out a kobject about to be
        // released, and the pointer outlived the policy's memory.
        write_lock(&cpufreq_driver_lock);
        per_cpu(cpufreq_cpu_data, cpu) = nullptr;
        write_unlock(&cpufreq_driver_lock);
        if (!frozen)
            cpufreq_policy_put_kobj(policy);
        // Called for a parked policy as well, since the driver's init runs again when the CPU
        // returns.
        if (cpufreq_driver->exit)
            cpufreq_driver->exit(policy);
        cpufreq_frequency_table_put_attr(cpu);
        write_lock(&cpufreq_driver_lock);
        list_del(&policy->policy_list);
        write_unlock(&cpufreq_driver_lock);
        // At suspend the structure and its directory survive, reached through the pointer parked
        // in the first half.
        if (!frozen)
            cpufreq_policy_free(policy);
    } else if (has_target()) {
        int ret = __cpufreq_governor(policy, CPUFREQ_GOV_START);
        if (!ret)
            ret = __cpufreq_governor(policy, CPUFREQ_GOV_LIMITS);
        if (ret) {
            pr_err("%s: Failed to start governor\n", __func__);
            return ret;
        }
    }
    write_lock(&cpufreq_driver_lock);
    // Needed when the group lives on; for a last CPU the pointer is already null.
    per_cpu(cpufreq_cpu_data, cpu) = nullptr;
    write_unlock(&cpufreq_driver_lock);
    return 0;
}

static int cpufreq_remove_dev(struct device *dev, struct subsys_interface *)
{
    unsigned int cpu = dev->id;
    if (!cpu_online(cpu))
        return 0;
    // Runs both halves back to back, as no CPU is really going down here. Offline CPUs were taken
    // out by the hotplug callback.
    int ret = __cpufreq_remove_dev_prepare(dev, false);
    if (!ret)
        ret = __cpufreq_remove_dev_finish(dev, false);
    return ret;
}

static struct subsys_interface cpufreq_interface = {
    .name = "cpufreq",
    .subsys = &cpu_subsys,
    .node = LIST_HEAD_INIT(cpufreq_interface.node),
    .add_dev = cpufreq_add_dev,
    .remove_dev = cpufreq_remove_dev,
};

static int cpufreq_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = hcpu_to_cpu(hcpu);
    bool frozen = action & CPU_TASKS_FROZEN;
    struct device *dev = get_cpu_device(cpu);
    if (!dev)
        return NOTIFY_OK;
    // The frozen flag is masked off so that suspend and ordinary hotplug share the cases; it still
    // reaches the handlers as an argument.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        __cpufreq_add_dev(dev, frozen);
        (void)cpufreq_update_policy(cpu);
        break;
    case CPU_DOWN_PREPARE:
        __cpufreq_remove_dev_prepare(dev, frozen);
        break;
    case CPU_POST_DEAD:
        __cpufreq_remove_dev_finish(dev, frozen);
        break;
    case CPU_DOWN_FAILED:
        __cpufreq_add_dev(dev, frozen);
        break;
    default:
        break;
    }
    // Failures in the handlers are not passed on, so this callback does not veto a CPU going up or
    // down.
    return NOTIFY_OK;
}

static struct notifier_block cpufreq_cpu_notifier = {
    .notifier_call = cpufreq_cpu_callback,
    .next = nullptr,
    .priority = 0,
};

extern "C" {

const char *cpufreq_get_current_driver(void)
{
    return cpufreq_driver ? cpufreq_driver->name : nullptr;
}

int cpufreq_register_driver(struct cpufreq_driver *driver_data)
{
    if (off)
        return -ENODEV;
    if (!driver_data || !driver_data->verify || !driver_data->init ||
        !(driver_data->setpolicy || driver_data->target_index || driver_data->target))
        return -EINVAL;
    // A setpolicy driver chooses frequencies by itself, so the core must not take a differing
    // reading for a lost transition; the flag switches those checks off.
    if (driver_data->setpolicy)
        driver_data->flags |= CPUFREQ_CONST_LOOPS;

    write_lock(&cpufreq_driver_lock);
    if (cpufreq_driver) {
        write_unlock(&cpufreq_driver_lock);
        return -EEXIST;
    }
    // Published before the interface is registered, because the add_dev calls that follow use it.
    // A second driver gets -EEXIST until the first is unregistered.
    cpufreq_driver = driver_data;
    write_unlock(&cpufreq_driver_lock);

    int ret;
    if (cpufreq_boost_supported() && !cpufreq_driver->set_boost)
        cpufreq_driver->set_boost = cpufreq_boost_set_sw;

    ret = subsys_interface_register(&cpufreq_interface);
    if (ret)
        goto err_null_driver;

    if (!(cpufreq_driver->flags & CPUFREQ_STICKY)) {
        // Without CPUFREQ_STICKY, a driver for which not one CPU got a policy is taken out again
        // with -ENODEV.
        bool any = false;
        unsigned int i;
        for_each_possible_cpu(i) {
            if (policy_of(i)) {
                any = true;
                break;
            }
        }
        if (!any) {
            pr_debug("no CPU initialized for driver %s\n", driver_data->name);
            ret = -ENODEV;
            goto err_if_unreg;
        }
    }
    // A boost change walks the policies without the driver lock: the file
    // comes only once they are all set up, and goes before any of them.
    if (cpufreq_boost_supported()) {
        ret = cpufreq_sysfs_create_boost();
        if (ret) {
            pr_err("%s: cannot register global BOOST sysfs file\n", __func__);
            goto err_if_unreg;
        }
    }
    register_cpu_notifier(&cpufreq_cpu_notifier);
    pr_debug("driver %s up and running\n", driver_data->name);
    return 0;

err_if_unreg:
    subsys_interface_unregister(&cpufreq_interface);
err_null_driver:
    write_lock(&cpufreq_driver_lock);
    cpufreq_driver = nullptr;
    write_unlock(&cpufreq_driver_lock);
    return ret;
}

int cpufreq_unregister_driver(struct cpufreq_driver *driver)
{
    if (!cpufreq_driver || driver != cpufreq_driver)
        return -EINVAL;
    // Waits out a boost change in flight before the policies go.
    if (cpufreq_boost_supported())
        cpufreq_sysfs_remove_boost();
    // Removes the policies while cpufreq_driver is still set, since their teardown calls the
    // driver's exit.
    subsys_interface_unregister(&cpufreq_interface);
    unregister_cpu_notifier(&cpufreq_cpu_notifier);

    // Waits until users who got a policy earlier have put it, so that nobody is inside the driver
    // when the pointer is cleared.
    cpufreq_rwsem_write();
    write_lock(&cpufreq_driver_lock);
    cpufreq_driver = nullptr;
    write_unlock(&cpufreq_driver_lock);
    cpufreq_rwsem_upwrite();
    return 0;
}

int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list)
{
    if (off)
        return -EINVAL;
    // The transition chain is set up by an initcall, unlike the statically initialised policy
    // chain, so registering too early would use an unprepared list head.
    WARN_ON(!init_cpufreq_transition_notifier_list_called);
    switch (list) {
    case CPUFREQ_TRANSITION_NOTIFIER:
        return srcu_notifier_chain_register(&cpufreq_transition_notifier_list, nb);
    case CPUFREQ_POLICY_NOTIFIER:
        return blocking_notifier_chain_register(&cpufreq_policy_notifier_list, nb);
    default:
        return -EINVAL;
    }
}

int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list)
{
    if (off)
        return -EINVAL;
    switch (list) {
    case CPUFREQ_TRANSITION_NOTIFIER:
        return srcu_notifier_chain_unregister(&cpufreq_transition_notifier_list, nb);
    case CPUFREQ_POLICY_NOTIFIER:
        return blocking_notifier_chain_unregister(&cpufreq_policy_notifier_list, nb);
    default:
        return -EINVAL;
    }
}

// For drivers whose CPUs all share one clock: the mask takes every possible CPU, and
// __cpufreq_add_dev cuts it to those online.
int cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
                         unsigned int transition_latency)
{
    int ret = cpufreq_table_validate_and_show(policy, table);
    if (ret) {
        pr_err("%s: invalid frequency table: %d\n", __func__, ret);
        return ret;
    }
    policy->cpuinfo.transition_latency = transition_latency;
    cpumask_copy(policy->cpus, cpu_possible_mask);
    return 0;
}

// There is no clock framework: no policy carries a clock to read.
unsigned int cpufreq_generic_get(unsigned int cpu)
{
    // The range is checked before the number is used to index per-CPU data.
    struct cpufreq_policy *policy = cpu < (unsigned int)nr_cpu_ids ? policy_of(cpu) : nullptr;
    if (!policy)
        pr_err("%s: No %s associated to cpu: %d\n", __func__, "policy", cpu);
    else
        pr_err("%s: No %s associated to cpu: %d\n", __func__, "clk", cpu);
    return 0;
}

} // extern "C"

// ---- system suspend and resume ----------------------------------------------

static int cpufreq_bp_suspend(void)
{
    int cpu = smp_processor_id();
    pr_debug("suspending cpu %u\n", cpu);
    // Read without the lock: syscore callbacks run on the last CPU up with interrupts off.
    struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);
    if (!policy || !cpufreq_driver || !cpufreq_driver->suspend)
        return 0;
    int ret = cpufreq_driver->suspend(policy);
    if (ret)
        pr_err("suspend failed in ->suspend step on CPU %u\n", policy->cpu);
    return ret;
}

static void cpufreq_bp_resume(void)
{
    int cpu = smp_processor_id();
    pr_debug("resuming cpu %u\n", cpu);
    struct cpufreq_policy *policy = per_cpu(cpufreq_cpu_data, cpu);
    if (!policy || !cpufreq_driver)
        return;
    // A driver without a resume hook goes straight to the update, while a hook that fails skips
    // it.
    if (cpufreq_driver->resume && cpufreq_driver->resume(policy)) {
        pr_err("resume failed in ->resume step on CPU %u\n", policy->cpu);
        return;
    }
    // Deferred because applying the policy may sleep, which is not allowed at this stage of
    // resume.
    schedule_work(&policy->update);
}

static struct syscore_ops cpufreq_syscore_ops = {};

// Runs at the earliest initcall level, so that later initcalls can register transition notifiers.
static int __init init_cpufreq_transition_notifier_list(void)
{
    srcu_init_notifier_head(&cpufreq_transition_notifier_list);
    init_cpufreq_transition_notifier_list_called = true;
    return 0;
}
pure_initcall(init_cpufreq_transition_notifier_list);

static int __init cpufreq_core_init(void)
{
    // disable_cpufreq has to come before this to keep the global directory and the suspend hooks
    // from being set up.
    if (off)
        return -ENODEV;
    int ret = cpufreq_global_kobject_init();
    if (ret)
        return ret;
    cpufreq_syscore_ops.suspend = cpufreq_bp_suspend;
    cpufreq_syscore_ops.resume = cpufreq_bp_resume;
    register_syscore_ops(&cpufreq_syscore_ops);
    return 0;
}
core_initcall(cpufreq_core_init);

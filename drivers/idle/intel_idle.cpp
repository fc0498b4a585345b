// The native idle driver: MONITOR/MWAIT idle states from built-in tables
// per processor model, registered with the CPU idle framework.
#include "intel_idle.h"
#include <tovra/clockchips.h>
#include <tovra/cpu.h>
#include <tovra/cpuidle.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/moduleparam.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/process.h>
#include <x86/processor.h>
#include <x86/tlbflush.h>
#include <x86/tsc.h>

#define MSR_NHM_SNB_PKG_CST_CFG_CTL 0xe2
#define MSR_IA32_POWER_CTL          0x1fc
#define CPUID_MWAIT_LEAF            5
#define CPUID5_ECX_EXTENSIONS_SUPPORTED 0x1
#define CPUID5_ECX_INTERRUPT_BREAK      0x2
#define NHM_C1_AUTO_DEMOTE  (1UL << 26)
#define NHM_C3_AUTO_DEMOTE  (1UL << 25)
#define ATM_LNC_C6_AUTO_DEMOTE (1UL << 25)
#define LAPIC_TIMER_ALWAYS_RELIABLE 0xFFFFFFFFu

constexpr unsigned int MWAIT2flg(unsigned int hint) { return (hint & 0xff) << 24; }
constexpr unsigned int flg2MWAIT(unsigned int flags) { return (flags >> 24) & 0xff; }
constexpr unsigned int mwait_hint_cstate(unsigned int hint) { return ((hint >> 4) & 0xf) + 1; }

struct idle_cpu {
    const struct cpuidle_state *state_table;   // ended by an entry without enter
    unsigned long auto_demotion_disable_flags;
    bool disable_promotion_to_c1e;
};

extern "C" {

int max_cstate = CPUIDLE_STATE_MAX - 1;
module_param(max_cstate, int, 0444);

unsigned int lapic_timer_reliable_states = 1u << 1;   // C1 only
unsigned int mwait_substates;
static const struct idle_cpu *icpu;
const struct cpuidle_state *cpuidle_state_table;
struct cpuidle_device *intel_idle_cpuidle_devices;

static struct cpuidle_driver intel_idle_driver = {
    .name = "intel_idle",
    .owner = nullptr,
    .refcnt = 0,
    .bctimer = 0,
    .states = {},
    .state_count = 0,
    .safe_state_index = 0,
    .cpumask = nullptr,
};

} // extern "C"

namespace {

constexpr unsigned int T = CPUIDLE_FLAG_TLB_FLUSHED;

constexpr struct cpuidle_state st(const char *name, unsigned int hint,
                                  unsigned int latency, unsigned int residency,
                                  unsigned int extra)
{
    struct cpuidle_state s{};
    for (int i = 0; i < CPUIDLE_NAME_LEN - 1 && name[i]; i++)
        s.name[i] = name[i];
    const char hex[] = "0123456789abcdef";
    const char desc[] = "MWAIT 0x";
    for (int i = 0; i < 8; i++)
        s.desc[i] = desc[i];
    s.desc[8] = hex[(hint >> 4) & 0xf];
    s.desc[9] = hex[hint & 0xf];
    s.flags = MWAIT2flg(hint) | CPUIDLE_FLAG_TIME_VALID | extra;
    s.exit_latency = latency;
    s.power_usage = 0;
    s.target_residency = residency;
    s.enter = intel_idle;
    return s;
}

const struct cpuidle_state nehalem_cstates[] = {
    st("C1-NHM", 0x00, 3, 6, 0),
    st("C1E-NHM", 0x01, 10, 20, 0),
    st("C3-NHM", 0x10, 20, 80, T),
    st("C6-NHM", 0x20, 200, 800, T),
    {},
};
const struct cpuidle_state atom_cstates[] = {
    st("C1E-ATM", 0x00, 10, 20, 0),
    st("C2-ATM", 0x10, 20, 80, 0),
    st("C4-ATM", 0x30, 100, 400, T),
    st("C6-ATM", 0x52, 140, 560, T),
    {},
};
const struct cpuidle_state snb_cstates[] = {
    st("C1-SNB", 0x00, 2, 2, 0),
    st("C1E-SNB", 0x01, 10, 20, 0),
    st("C3-SNB", 0x10, 80, 211, T),
    st("C6-SNB", 0x20, 104, 345, T),
    st("C7-SNB", 0x30, 109, 345, T),
    {},
};
const struct cpuidle_state ivb_cstates[] = {
    st("C1-IVB", 0x00, 1, 1, 0),
    st("C1E-IVB", 0x01, 10, 20, 0),
    st("C3-IVB", 0x10, 59, 156, T),
    st("C6-IVB", 0x20, 80, 300, T),
    st("C7-IVB", 0x30, 87, 300, T),
    {},
};
const struct cpuidle_state hsw_cstates[] = {
    st("C1-HSW", 0x00, 2, 2, 0),
    st("C1E-HSW", 0x01, 10, 20, 0),
    st("C3-HSW", 0x10, 33, 100, T),
    st("C6-HSW", 0x20, 133, 400, T),
    st("C7s-HSW", 0x32, 166, 500, T),
    st("C8-HSW", 0x40, 300, 900, T),
    st("C9-HSW", 0x50, 600, 1800, T),
    st("C10-HSW", 0x60, 2600, 7700, T),
    {},
};
const struct cpuidle_state avn_cstates[] = {
    st("C1-AVN", 0x00, 2, 2, 0),
    st("C6-AVN", 0x51, 15, 45, T),
    {},
};

const struct idle_cpu idle_cpu_nehalem = { nehalem_cstates, NHM_C1_AUTO_DEMOTE | NHM_C3_AUTO_DEMOTE,
                                           true };
const struct idle_cpu idle_cpu_atom = { atom_cstates, 0, false };
const struct idle_cpu idle_cpu_lincroft = { atom_cstates, ATM_LNC_C6_AUTO_DEMOTE, false };
const struct idle_cpu idle_cpu_snb = { snb_cstates, 0, true };
const struct idle_cpu idle_cpu_ivb = { ivb_cstates, 0, true };
const struct idle_cpu idle_cpu_hsw = { hsw_cstates, 0, true };
const struct idle_cpu idle_cpu_avn = { avn_cstates, 0, true };

struct model_entry {
    u8 model;
    const struct idle_cpu *cpu;
};

constexpr struct model_entry intel_idle_ids[] = {
    { 0x1a, &idle_cpu_nehalem }, { 0x1e, &idle_cpu_nehalem }, { 0x1f, &idle_cpu_nehalem },
    { 0x25, &idle_cpu_nehalem }, { 0x2c, &idle_cpu_nehalem }, { 0x2e, &idle_cpu_nehalem },
    { 0x2f, &idle_cpu_nehalem }, { 0x1c, &idle_cpu_atom },    { 0x26, &idle_cpu_lincroft },
    { 0x2a, &idle_cpu_snb },     { 0x2d, &idle_cpu_snb },     { 0x3a, &idle_cpu_ivb },
    { 0x3e, &idle_cpu_ivb },     { 0x3c, &idle_cpu_hsw },     { 0x3f, &idle_cpu_hsw },
    { 0x45, &idle_cpu_hsw },     { 0x46, &idle_cpu_hsw },     { 0x4d, &idle_cpu_avn },
};

const struct cpuinfo_x86 *native_boot_cpu(void)
{
    return &boot_cpu_data;
}

void native_cpuid_leaf(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    *eax = leaf;
    *ecx = 0;
    native_cpuid(eax, ebx, ecx, edx);
}

u64 native_rdmsr(u32 msr)
{
    return native_read_msr(msr);
}

void native_wrmsr(u32 msr, u64 val)
{
    wrmsrl(msr, val);
}

void native_monitor(const void *addr)
{
    asm volatile("monitor" : : "a"(addr), "c"(0), "d"(0));
}

void native_mwait(u32 eax, u32 ecx)
{
    asm volatile("mwait" : : "a"(eax), "c"(ecx));
}

const struct intel_idle_hw native_hw = {
    .boot_cpu = native_boot_cpu,
    .cpuid = native_cpuid_leaf,
    .read_msr = native_rdmsr,
    .write_msr = native_wrmsr,
    .monitor = native_monitor,
    .mwait = native_mwait,
    .mark_tsc_unstable = mark_tsc_unstable,
};

const struct idle_cpu *match_cpu(const struct cpuinfo_x86 *c)
{
    if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 != 6 || !cpu_has(c, X86_FEATURE_MWAIT))
        return nullptr;
    for (const auto &id : intel_idle_ids) {
        if (id.model == c->x86_model)
            return id.cpu;
    }
    return nullptr;
}

} // namespace

// A waker that sees the polling mark writes the flag word instead of
// sending an interrupt: the monitor catches that write.
void mwait_on_thread_flags(u32 eax, u32 ecx)
{
    const struct intel_idle_hw *hw = intel_idle_hw;
    current_set_polling();
    smp_mb();
    if (!need_resched()) {
        void *flags = &current_thread_info()->flags;
        if (cpu_has(hw->boot_cpu(), X86_FEATURE_CLFLUSH_MONITOR)) {
            mb();
            asm volatile("clflush (%0)" : : "r"(flags) : "memory");
            mb();
        }
        hw->monitor(flags);
        if (!need_resched())
            hw->mwait(eax, ecx);
    }
    current_clr_polling();
    smp_mb();
    if (need_resched())
        set_preempt_need_resched();
}

pause_point_of<int> intel_idle_online_pause;

extern "C" {

const struct intel_idle_hw *intel_idle_hw = &native_hw;

// Interrupts off; MWAIT with ECX bit 0 wakes on an interrupt even so.
int intel_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
    struct cpuidle_state *state = &drv->states[index];
    unsigned int eax = flg2MWAIT(state->flags);
    unsigned int cstate = mwait_hint_cstate(eax);
    int cpu = smp_processor_id();

    if (state->flags & CPUIDLE_FLAG_TLB_FLUSHED)
        leave_mm(cpu);
    bool broadcast = !(lapic_timer_reliable_states & (1u << cstate));
    if (broadcast)
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);

    mwait_on_thread_flags(eax, 1);

    if (broadcast)
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
    return index;
}

static void __setup_broadcast_timer(void *arg)
{
    unsigned long reason = arg ? CLOCK_EVT_NOTIFY_BROADCAST_ON : CLOCK_EVT_NOTIFY_BROADCAST_OFF;
    int cpu = smp_processor_id();
    clockevents_notify(reason, &cpu);
}

static void auto_demotion_disable(void *)
{
    u64 v = intel_idle_hw->read_msr(MSR_NHM_SNB_PKG_CST_CFG_CTL);
    v &= ~(u64)icpu->auto_demotion_disable_flags;
    intel_idle_hw->write_msr(MSR_NHM_SNB_PKG_CST_CFG_CTL, v);
}

static void c1e_promotion_disable(void *)
{
    u64 v = intel_idle_hw->read_msr(MSR_IA32_POWER_CTL);
    v &= ~(u64)0x2;
    intel_idle_hw->write_msr(MSR_IA32_POWER_CTL, v);
}

void intel_idle_cpuidle_devices_uninit(void)
{
    if (!intel_idle_cpuidle_devices)
        return;
    // A CPU gone offline keeps its device registered: it is freed below too.
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        cpuidle_unregister_device(per_cpu_ptr(intel_idle_cpuidle_devices, cpu));
    free_percpu(intel_idle_cpuidle_devices);
    intel_idle_cpuidle_devices = nullptr;
}

int intel_idle_cpu_init(int cpu)
{
    struct cpuidle_device *dev = per_cpu_ptr(intel_idle_cpuidle_devices, cpu);
    dev->cpu = (unsigned int)cpu;
    if (cpuidle_register_device(dev)) {
        pr_debug("intel_idle: cpuidle_register_device %d failed!\n", cpu);
        intel_idle_cpuidle_devices_uninit();
        return -EIO;
    }
    if (icpu->auto_demotion_disable_flags)
        smp_call_function_single(cpu, auto_demotion_disable, nullptr, 1);
    if (icpu->disable_promotion_to_c1e)
        smp_call_function_single(cpu, c1e_promotion_disable, nullptr, 1);
    return 0;
}

static int cpu_hotplug_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        if (lapic_timer_reliable_states != LAPIC_TIMER_ALWAYS_RELIABLE)
            smp_call_function_single(cpu, __setup_broadcast_timer, (void *)1, 1);
        // A CPU that was offline at start-up gets its device now.
        if (intel_idle_cpuidle_devices) {
            intel_idle_online_pause.reached(cpu);
            if (!per_cpu_ptr(intel_idle_cpuidle_devices, cpu)->registered)
                intel_idle_cpu_init(cpu);
        }
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block cpu_hotplug_notifier = {
    .notifier_call = cpu_hotplug_notify,
};

static int intel_idle_probe(void)
{
    const struct intel_idle_hw *hw = intel_idle_hw;
    const struct cpuinfo_x86 *c = hw->boot_cpu();
    icpu = match_cpu(c);
    if (!icpu) {
        if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6)
            pr_debug("intel_idle: does not run on family %d model %d\n", c->x86, c->x86_model);
        return -ENODEV;
    }
    if (c->cpuid_level < CPUID_MWAIT_LEAF)
        return -ENODEV;
    u32 eax, ebx, ecx;
    hw->cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &mwait_substates);
    if (!(ecx & CPUID5_ECX_EXTENSIONS_SUPPORTED) || !(ecx & CPUID5_ECX_INTERRUPT_BREAK) ||
        !mwait_substates)
        return -ENODEV;
    pr_debug("intel_idle: MWAIT substates: 0x%x\n", mwait_substates);

    cpuidle_state_table = icpu->state_table;
    if (cpu_has(c, X86_FEATURE_ARAT))
        lapic_timer_reliable_states = LAPIC_TIMER_ALWAYS_RELIABLE;
    else
        on_each_cpu(__setup_broadcast_timer, (void *)1, 1);
    pr_debug("intel_idle: v0.4 model 0x%X\n", c->x86_model);
    pr_debug("intel_idle: lapic_timer_reliable_states 0x%x\n", lapic_timer_reliable_states);
    return 0;
}

static void intel_idle_cpuidle_driver_init(void)
{
    struct cpuidle_driver *drv = &intel_idle_driver;
    const struct cpuinfo_x86 *c = intel_idle_hw->boot_cpu();
    drv->state_count = 1;
    for (int cstate = 0; cstate < CPUIDLE_STATE_MAX; cstate++) {
        const struct cpuidle_state *entry = &cpuidle_state_table[cstate];
        if (!entry->enter)
            break;
        if (cstate + 1 > max_cstate) {
            pr_info("intel_idle: max_cstate %d reached\n", max_cstate);
            break;
        }
        // Slot 0 is the polling state.
        if (drv->state_count == CPUIDLE_STATE_MAX)
            break;
        unsigned int hint = flg2MWAIT(entry->flags);
        unsigned int mwait_cstate = mwait_hint_cstate(hint);
        unsigned int num_substates = (mwait_substates >> (4 * mwait_cstate)) & 0xf;
        if ((hint & 0xf) + 1 > num_substates)
            continue;
        if (mwait_cstate > 2 && !cpu_has(c, X86_FEATURE_NONSTOP_TSC))
            intel_idle_hw->mark_tsc_unstable("TSC halts in idle states deeper than C2");
        drv->states[drv->state_count++] = *entry;
    }
    if (icpu->auto_demotion_disable_flags)
        on_each_cpu(auto_demotion_disable, nullptr, 1);
    if (icpu->disable_promotion_to_c1e)
        on_each_cpu(c1e_promotion_disable, nullptr, 1);
}

int intel_idle_init(void)
{
    if (boot_option_idle_override != IDLE_NO_OVERRIDE)
        return -ENODEV;
    if (max_cstate == 0) {
        pr_debug("intel_idle: disabled\n");
        return -EPERM;
    }
    // A second start-up (after intel_idle_exit) begins from the defaults.
    lapic_timer_reliable_states = 1u << 1;
    if (int ret = intel_idle_probe(); ret)
        return ret;
    intel_idle_cpuidle_driver_init();
    int ret = cpuidle_register_driver(&intel_idle_driver);
    if (ret) {
        struct cpuidle_driver *drv = cpuidle_get_driver();
        pr_debug("intel_idle: intel_idle yielding to %s", drv ? drv->name : "none");
        goto out_broadcast;
    }
    intel_idle_cpuidle_devices = alloc_percpu(struct cpuidle_device);
    if (!intel_idle_cpuidle_devices) {
        ret = -ENOMEM;
        goto out_driver;
    }
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        ret = intel_idle_cpu_init((int)cpu);
        if (ret)
            goto out_driver;
    }
    register_cpu_notifier(&cpu_hotplug_notifier);
    return 0;

out_driver:
    cpuidle_unregister_driver(&intel_idle_driver);
out_broadcast:
    // Without this driver no state stops the local timer.
    if (lapic_timer_reliable_states != LAPIC_TIMER_ALWAYS_RELIABLE)
        on_each_cpu(__setup_broadcast_timer, nullptr, 1);
    return ret;
}

void intel_idle_exit(void)
{
    // First, and waiting for a CPU coming up: its notification would
    // register a device in the storage freed below.
    unregister_cpu_notifier(&cpu_hotplug_notifier);
    intel_idle_cpuidle_devices_uninit();
    cpuidle_unregister_driver(&intel_idle_driver);
    if (lapic_timer_reliable_states != LAPIC_TIMER_ALWAYS_RELIABLE)
        on_each_cpu(__setup_broadcast_timer, nullptr, 1);
}

device_initcall(intel_idle_init);

} // extern "C"

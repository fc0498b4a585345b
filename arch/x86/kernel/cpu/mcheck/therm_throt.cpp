// Thermal monitoring: the thermal interrupt counts throttling and power-limit
// events per CPU and package, says so at most once per 300 s, and logs
// throttling as a machine-check record; the two vector entries (thermal and
// threshold) dispatch to whatever handler the CPU set up.
#include <x86/mce.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/atomic.h>
#include <tovra/cpu.h>
#include <tovra/device.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sysfs.h>
#include "mce_internal.h"
#include <trace/events/irq_vectors.h>

#define MSR_IA32_THERM_INTERRUPT        0x19b
#define MSR_IA32_THERM_STATUS           0x19c
#define MSR_THERM2_CTL                  0x19d
#define MSR_IA32_PACKAGE_THERM_STATUS   0x1b1
#define MSR_IA32_PACKAGE_THERM_INTERRUPT 0x1b2
#define THERM_STATUS_PROCHOT            (1ULL << 0)
#define THERM_LOG_THRESHOLD0            (1ULL << 7)
#define THERM_LOG_THRESHOLD1            (1ULL << 9)
#define THERM_STATUS_POWER_LIMIT        (1ULL << 10)
#define THERM_INT_HIGH_ENABLE           (1ULL << 0)
#define THERM_INT_LOW_ENABLE            (1ULL << 1)
#define THERM_INT_PLN_ENABLE            (1ULL << 24)
#define MISC_ENABLE_TM1                 (1ULL << 3)
#define MISC_ENABLE_TM2                 (1ULL << 13)
#define THERM2_CTL_TM_SELECT            (1ULL << 16)

extern "C" {

constexpr unsigned long CHECK_INTERVAL = 300 * HZ;

DEFINE_PER_CPU(struct thermal_states, thermal_state);
atomic_t therm_throt_en;
u32 lvtthmr_init;
bool int_pln_enable;
DEFINE_MUTEX(therm_cpu_lock);
int (*platform_thermal_notify)(u64 msr_val);
int (*platform_thermal_package_notify)(u64 msr_val);
bool (*platform_thermal_package_rate_control)(void);

} // extern "C"

extern "C" {

int therm_throt_process(bool new_event, int event, int level)
{
    unsigned int cpu = smp_processor_id();
    struct thermal_states *ts = this_cpu_ptr(&thermal_state);
    struct _thermal_state *state;
    if (level == CORE_LEVEL)
        state = event == THERMAL_THROTTLING_EVENT ? &ts->core_throttle : &ts->core_power_limit;
    else
        state = event == THERMAL_THROTTLING_EVENT ? &ts->package_throttle
                                                  : &ts->package_power_limit;
    u64 now = get_jiffies_64();
    bool old_event = state->new_event;
    state->new_event = new_event;
    if (new_event)
        state->count++;
    if (time_before64(now, state->next_check) && state->count != state->last_count)
        return 0;
    state->next_check = now + CHECK_INTERVAL;
    state->last_count = state->count;
    if (new_event) {
        if (event == THERMAL_THROTTLING_EVENT)
            pr_crit("CPU%d: %s temperature above threshold, cpu clock throttled "
                    "(total events = %lu)\n",
                    cpu, level == CORE_LEVEL ? "Core" : "Package", state->count);
        return 1;
    }
    if (old_event) {
        if (event == THERMAL_THROTTLING_EVENT)
            pr_info("CPU%d: %s temperature/speed normal\n", cpu,
                    level == CORE_LEVEL ? "Core" : "Package");
        return 1;
    }
    return 0;
}

static int thresh_event_valid(int level, int event)
{
    struct thermal_states *ts = this_cpu_ptr(&thermal_state);
    struct _thermal_state *state;
    if (level == PACKAGE_LEVEL)
        state = event == 0 ? &ts->pkg_thresh0 : &ts->pkg_thresh1;
    else
        state = event == 0 ? &ts->core_thresh0 : &ts->core_thresh1;
    u64 now = get_jiffies_64();
    if (time_before64(now, state->next_check))
        return 0;
    state->next_check = now + CHECK_INTERVAL;
    return 1;
}

static void intel_thermal_interrupt()
{
    struct cpuinfo_x86 *c = this_cpu_ptr(&cpu_info);
    u64 msr_val;
    rdmsrl(MSR_IA32_THERM_STATUS, msr_val);
    if (platform_thermal_notify) {
        if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(CORE_LEVEL, 0))
            platform_thermal_notify(msr_val);
        if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(CORE_LEVEL, 1))
            platform_thermal_notify(msr_val);
    }
    if (therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT,
                            CORE_LEVEL))
        mce_log_therm_throt_event(msr_val);
    bool pln = cpu_has(c, X86_FEATURE_PLN) && int_pln_enable;
    if (pln)
        therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, CORE_LEVEL);
    if (!cpu_has(c, X86_FEATURE_PTS))
        return;
    rdmsrl(MSR_IA32_PACKAGE_THERM_STATUS, msr_val);
    if (platform_thermal_package_notify &&
        (msr_val & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1))) {
        if (platform_thermal_package_rate_control && platform_thermal_package_rate_control()) {
            platform_thermal_package_notify(msr_val);
        } else {
            if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(PACKAGE_LEVEL, 0))
                platform_thermal_package_notify(msr_val);
            if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(PACKAGE_LEVEL, 1))
                platform_thermal_package_notify(msr_val);
        }
    }
    therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL);
    if (pln)
        therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT,
                            PACKAGE_LEVEL);
}

static void unexpected_thermal_interrupt()
{
    pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}

static void default_threshold_interrupt()
{
    pr_err("Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

static bool intel_thermal_supported(struct cpuinfo_x86 *c)
{
    return cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && cpu_has(c, X86_FEATURE_ACPI) &&
           cpu_has(c, X86_FEATURE_TM);
}

// The count files of the "thermal_throttle" group.
#define THERM_COUNT_ATTR(field)                                                              \
    static ssize_t field##_count_show(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                        \
        unsigned int cpu = dev->id;                                                          \
        if (!cpu_online(cpu))                                                                \
            return 0;                                                                        \
        return sprintf(buf, "%lu\n", per_cpu(thermal_state, cpu).field.count);               \
    }                                                                                        \
    static struct device_attribute dev_attr_##field##_count = __ATTR(field##_count, 0444,    \
                                                              field##_count_show, nullptr);

THERM_COUNT_ATTR(core_throttle)
THERM_COUNT_ATTR(core_power_limit)
THERM_COUNT_ATTR(package_throttle)
THERM_COUNT_ATTR(package_power_limit)

static struct attribute *thermal_throttle_attrs[] = { &dev_attr_core_throttle_count.attr, nullptr };

static struct attribute_group thermal_attr_group = {
    .name = "thermal_throttle",
    .is_visible = nullptr,
    .attrs = thermal_throttle_attrs,
    .bin_attrs = nullptr,
};

static int thermal_throttle_add_dev(struct device *dev, unsigned int cpu)
{
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    int err = sysfs_create_group(&dev->kobj, &thermal_attr_group);
    if (err)
        return err;
    bool pln = cpu_has(c, X86_FEATURE_PLN) && int_pln_enable;
    if (pln)
        err = sysfs_add_file_to_group(&dev->kobj, &dev_attr_core_power_limit_count.attr,
                                      thermal_attr_group.name);
    if (!err && cpu_has(c, X86_FEATURE_PTS)) {
        err = sysfs_add_file_to_group(&dev->kobj, &dev_attr_package_throttle_count.attr,
                                      thermal_attr_group.name);
        if (!err && pln)
            err = sysfs_add_file_to_group(&dev->kobj,
                                          &dev_attr_package_power_limit_count.attr,
                                          thermal_attr_group.name);
    }
    return err;
}

static void thermal_throttle_remove_dev(struct device *dev)
{
    sysfs_remove_group(&dev->kobj, &thermal_attr_group);
}

static int thermal_throttle_cpu_callback(struct notifier_block *nfb, unsigned long action,
                                         void *hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    struct device *dev = get_cpu_device(cpu);
    int err = 0;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE: {
        mutex_guard g(&therm_cpu_lock);
        err = thermal_throttle_add_dev(dev, cpu);
        WARN_ON(err);
        break;
    }
    case CPU_UP_CANCELED:
    case CPU_DEAD: {
        mutex_guard g(&therm_cpu_lock);
        thermal_throttle_remove_dev(dev);
        break;
    }
    }
    return notifier_from_errno(err);
}

static struct notifier_block thermal_throttle_cpu_notifier = {
    .notifier_call = thermal_throttle_cpu_callback,
};

static int __init int_pln_enable_setup(char *s)
{
    int_pln_enable = true;
    return 1;
}
__setup("int_pln_enable", int_pln_enable_setup);

} // extern "C"

extern "C" {

void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;
void (*mce_threshold_vector)(void) = default_threshold_interrupt;

void smp_thermal_interrupt(struct pt_regs *regs)
{
    irq_enter();
    inc_irq_stat(irq_thermal_count);
    smp_thermal_vector();
    irq_exit();
    ack_APIC_irq();
}

void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
    (void)regs;
    irq_enter();
    trace_thermal_apic_entry(THERMAL_APIC_VECTOR);
    inc_irq_stat(irq_thermal_count);
    smp_thermal_vector();
    trace_thermal_apic_exit(THERMAL_APIC_VECTOR);
    irq_exit();
    ack_APIC_irq();
}

void smp_threshold_interrupt(struct pt_regs *regs)
{
    irq_enter();
    inc_irq_stat(irq_threshold_count);
    mce_threshold_vector();
    irq_exit();
    ack_APIC_irq();
}

void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
    (void)regs;
    irq_enter();
    trace_threshold_apic_entry(THRESHOLD_APIC_VECTOR);
    inc_irq_stat(irq_threshold_count);
    mce_threshold_vector();
    trace_threshold_apic_exit(THRESHOLD_APIC_VECTOR);
    irq_exit();
    ack_APIC_irq();
}

void __init mcheck_intel_therm_init(void)
{
    if (intel_thermal_supported(&boot_cpu_data))
        lvtthmr_init = apic_read(APIC_LVTTHMR);
}

void intel_init_thermal(struct cpuinfo_x86 *c)
{
    unsigned int cpu = smp_processor_id();
    if (!intel_thermal_supported(c))
        return;
    u64 misc;
    rdmsrl(MSR_IA32_MISC_ENABLE, misc);
    u32 h = lvtthmr_init;
    // Firmware's SMI routing is kept on every CPU.
    if ((h & APIC_DM_FIXED_MASK) != APIC_DM_FIXED)
        apic_write(APIC_LVTTHMR, lvtthmr_init);
    if ((misc & MISC_ENABLE_TM1) && (h & APIC_DM_SMI)) {
        printk(KERN_DEBUG "CPU%d: Thermal monitoring handled by SMI\n", cpu);
        return;
    }
    if (h & APIC_VECTOR_MASK) {
        printk(KERN_DEBUG "CPU%d: Thermal LVT vector (%#x) already installed\n", cpu,
               h & APIC_VECTOR_MASK);
        return;
    }
    bool tm2 = false;
    if (cpu_has(c, X86_FEATURE_TM2)) {
        if (c->x86 == 6 && (c->x86_model == 9 || c->x86_model == 13)) {
            u64 t2;
            rdmsrl(MSR_THERM2_CTL, t2);
            tm2 = t2 & THERM2_CTL_TM_SELECT;
        } else {
            tm2 = misc & MISC_ENABLE_TM2;
        }
    }
    apic_write(APIC_LVTTHMR, THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED);
    bool pln = cpu_has(c, X86_FEATURE_PLN);
    auto enable = [&](u32 msr) {
        u64 v;
        rdmsrl(msr, v);
        v |= THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
        if (pln) {
            if (int_pln_enable)
                v |= THERM_INT_PLN_ENABLE;
            else
                v &= ~THERM_INT_PLN_ENABLE;
        }
        wrmsrl(msr, v);
    };
    enable(MSR_IA32_THERM_INTERRUPT);
    if (cpu_has(c, X86_FEATURE_PTS))
        enable(MSR_IA32_PACKAGE_THERM_INTERRUPT);
    smp_thermal_vector = intel_thermal_interrupt;
    rdmsrl(MSR_IA32_MISC_ENABLE, misc);
    wrmsrl(MSR_IA32_MISC_ENABLE, misc | MISC_ENABLE_TM1);
    apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) & ~APIC_LVT_MASKED);
    static bool told;
    if (!told) {
        told = true;
        pr_info("CPU0: Thermal monitoring enabled (%s)\n", tm2 ? "TM2" : "TM1");
    }
    atomic_set(&therm_throt_en, 1);
}

int __init thermal_throttle_init_device(void)
{
    if (!atomic_read(&therm_throt_en))
        return 0;
    // No CPU comes or goes between the groups of the online ones and the
    // notifier that adds the later ones, so none is added twice or missed.
    cpu_maps_update_begin();
    {
        mutex_guard g(&therm_cpu_lock);
        unsigned int cpu;
        for_each_online_cpu(cpu)
            WARN_ON(thermal_throttle_add_dev(get_cpu_device(cpu), cpu));
    }
    __register_cpu_notifier(&thermal_throttle_cpu_notifier);
    cpu_maps_update_done();
    return 0;
}
device_initcall(thermal_throttle_init_device);

} // extern "C"

// The corrected machine-check interrupt: each CPU claims the banks whose
// interrupt it can enable (shared banks go to the first), and a storm of
// interrupts switches the CPU back to polling until it calms down.
#include <x86/mce.h>
#include <x86/msr.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/irq_vectors.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/atomic.h>
#include <x86/irqflags.h>
#include <x86/cpufeature.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include "mce_internal.h"

extern "C" {

constexpr u64 CMCI_THRESHOLD = 1;
constexpr unsigned long CMCI_STORM_INTERVAL = HZ;
constexpr unsigned CMCI_STORM_THRESHOLD = 15;

} // extern "C"

extern "C" {

DEFINE_PER_CPU(struct mce_banks_t, mce_banks_owned);
DEFINE_PER_CPU(unsigned int, cmci_storm_state);
DEFINE_PER_CPU(unsigned int, cmci_storm_cnt);
DEFINE_PER_CPU(unsigned long, cmci_time_stamp);
atomic_t cmci_storm_on_cpus;
DEFINE_RAW_SPINLOCK(cmci_discover_lock);

} // extern "C"

extern "C" {

static bool cmci_supported(int *banks)
{
    if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
        return false;
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
        return false;
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC) || lapic_get_maxlvt() < 6)
        return false;
    u64 cap;
    rdmsrl(MSR_IA32_MCG_CAP, cap);
    *banks = (int)min(cap & MCG_BANKCNT_MASK, (u64)MAX_NR_BANKS);
    return !!(cap & MCG_CMCI_P);
}

static void cmci_discover(int banks)
{
    struct mce_banks_t *owned = this_cpu_ptr(&mce_banks_owned);
    int bios_wrong_thresh = 0;
    {
        raw_spin_guard_irqsave g(&cmci_discover_lock);
        for (int i = 0; i < banks; i++) {
            if (test_bit(i, owned->bits))
                continue;
            if (test_bit(i, mce_banks_ce_disabled.bits))
                continue;
            u64 val;
            rdmsrl(MSR_IA32_MCx_CTL2(i), val);
            // Another CPU owns a shared bank.
            if (val & MCI_CTL2_CMCI_EN) {
                __clear_bit(i, owned->bits);
                __clear_bit(i, this_cpu_ptr(&mce_poll_banks)->bits);
                continue;
            }
            bool bios_zero_thresh = false;
            if (!mca_cfg.bios_cmci_threshold) {
                val &= ~MCI_CTL2_CMCI_THRESHOLD_MASK;
                val |= CMCI_THRESHOLD;
            } else if (!(val & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
                val |= CMCI_THRESHOLD;
                bios_zero_thresh = true;
            }
            val |= MCI_CTL2_CMCI_EN;
            wrmsrl(MSR_IA32_MCx_CTL2(i), val);
            rdmsrl(MSR_IA32_MCx_CTL2(i), val);
            if (val & MCI_CTL2_CMCI_EN) {
                __set_bit(i, owned->bits);
                __clear_bit(i, this_cpu_ptr(&mce_poll_banks)->bits);
                if (mca_cfg.bios_cmci_threshold && bios_zero_thresh &&
                    (val & MCI_CTL2_CMCI_THRESHOLD_MASK))
                    bios_wrong_thresh = 1;
            } else {
                WARN_ON(!test_bit(i, this_cpu_ptr(&mce_poll_banks)->bits));
            }
        }
    }
    if (mca_cfg.bios_cmci_threshold && bios_wrong_thresh) {
        static bool told;
        if (!told) {
            told = true;
            pr_info("bios_cmci_threshold: Some banks do not have valid thresholds set\n");
            pr_info("bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
        }
    }
}

// Lock held.
static void __cmci_disable_bank(int bank)
{
    if (!test_bit(bank, this_cpu_ptr(&mce_banks_owned)->bits))
        return;
    u64 val;
    rdmsrl(MSR_IA32_MCx_CTL2(bank), val);
    val &= ~MCI_CTL2_CMCI_EN;
    wrmsrl(MSR_IA32_MCx_CTL2(bank), val);
    __clear_bit(bank, this_cpu_ptr(&mce_banks_owned)->bits);
}

static void cmci_rediscover_work_func(void *)
{
    int banks;
    if (cmci_supported(&banks))
        cmci_discover(banks);
}

static bool cmci_storm_detect()
{
    if (this_cpu_read(cmci_storm_state) != CMCI_STORM_NONE)
        return true;
    unsigned int cnt = this_cpu_read(cmci_storm_cnt);
    unsigned long ts = this_cpu_read(cmci_time_stamp);
    unsigned long now = jiffies;
    if (time_before_eq(now, ts + CMCI_STORM_INTERVAL)) {
        cnt++;
    } else {
        cnt = 1;
        this_cpu_write(cmci_time_stamp, now);
    }
    this_cpu_write(cmci_storm_cnt, cnt);
    if (cnt <= CMCI_STORM_THRESHOLD)
        return false;
    cmci_clear();
    this_cpu_write(cmci_storm_state, (unsigned int)CMCI_STORM_ACTIVE);
    int r = atomic_add_return(1, &cmci_storm_on_cpus);
    mce_timer_kick(CMCI_POLL_INTERVAL);
    if (r == 1)
        pr_notice("CMCI storm detected: switching to poll mode\n");
    return true;
}

void intel_threshold_interrupt()
{
    if (cmci_storm_detect())
        return;
    machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
    mce_notify_irq();
}

} // extern "C"

extern "C" {

void mce_intel_cmci_poll(void)
{
    if (this_cpu_read(cmci_storm_state) == CMCI_STORM_NONE)
        return;
    machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

void mce_intel_hcpu_update(unsigned long cpu)
{
    if (per_cpu(cmci_storm_state, cpu) == CMCI_STORM_ACTIVE)
        atomic_dec(&cmci_storm_on_cpus);
    per_cpu(cmci_storm_state, cpu) = CMCI_STORM_NONE;
}

unsigned long mce_intel_adjust_timer(unsigned long interval)
{
    if (interval < CMCI_POLL_INTERVAL)
        return interval;
    switch (this_cpu_read(cmci_storm_state)) {
    case CMCI_STORM_ACTIVE:
        // The last CPU to calm down says so.
        this_cpu_write(cmci_storm_state, (unsigned int)CMCI_STORM_SUBSIDED);
        if (atomic_sub_return(1, &cmci_storm_on_cpus) == 0)
            pr_notice("CMCI storm subsided: switching to interrupt mode\n");
        [[fallthrough]];
    case CMCI_STORM_SUBSIDED:
        // Interrupts again only once no CPU is in a storm.
        if (!atomic_read(&cmci_storm_on_cpus)) {
            this_cpu_write(cmci_storm_state, (unsigned int)CMCI_STORM_NONE);
            cmci_reenable();
            cmci_recheck();
        }
        return CMCI_POLL_INTERVAL;
    default:
        return interval;
    }
}

void cmci_recheck(void)
{
    int banks;
    if (!mce_available(this_cpu_ptr(&cpu_info)) || !cmci_supported(&banks))
        return;
    irq_guard g;
    machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

void cmci_clear(void)
{
    int banks;
    if (!cmci_supported(&banks))
        return;
    raw_spin_guard_irqsave g(&cmci_discover_lock);
    for (int i = 0; i < banks; i++)
        __cmci_disable_bank(i);
}

void cmci_rediscover(void)
{
    int banks;
    if (!cmci_supported(&banks))
        return;
    on_each_cpu(cmci_rediscover_work_func, nullptr, 1);
}

void cmci_reenable(void)
{
    int banks;
    if (cmci_supported(&banks))
        cmci_discover(banks);
}

void cmci_disable_bank(int bank)
{
    int banks;
    if (!cmci_supported(&banks))
        return;
    raw_spin_guard_irqsave g(&cmci_discover_lock);
    __cmci_disable_bank(bank);
}

void mce_intel_feature_init(struct cpuinfo_x86 *c)
{
    intel_init_thermal(c);
    int banks;
    if (!cmci_supported(&banks))
        return;
    mce_threshold_vector = intel_threshold_interrupt;
    cmci_discover(banks);
    apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR | APIC_DM_FIXED);
    cmci_recheck();
}

} // extern "C"

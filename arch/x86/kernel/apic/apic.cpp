// The local APIC: finding and mapping it, checking that it is real, the
// per-CPU programming (task priority, spurious vector, local vector table,
// error reporting), PIC and APIC mode, the processors the firmware tables
// list, the timer and its calibration, the timer, spurious and error
// vectors, and saving it across suspend. Each CPU programs only its own
// APIC, with interrupts off or before it is online; every register access
// goes through the current driver `apic`.
#include <tovra/syscore_ops.h>
#include <x86/mce.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/i8259.h>
#include <x86/i8253.h>
#include <x86/acpi.h>
#include <x86/x86_init.h>
#include <x86/hw_irq.h>
#include <x86/hardirq.h>
#include <x86/irq_regs.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/msr.h>
#include <x86/tsc.h>
#include <x86/io.h>
#include <x86/smp.h>
#include <tovra/clockchips.h>
#include <tovra/acpi_pmtmr.h>
#include <tovra/hardirq.h>
#include <tovra/ioport.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/bug.h>
#include <tovra/math64.h>
#include <tovra/kbench.h>

#include "lapic_internal.h"
#include <x86/perf_event.h>
#include <trace/events/irq_vectors.h>

// The processor can program its timer with a TSC deadline.
static constexpr unsigned int feature_tsc_deadline_timer = 4 * 32 + 24;
// Nanoseconds per jiffy.
static constexpr unsigned long jiffy_ns = 1000000000UL / HZ;

extern "C" {
int smp_found_config;
int pic_mode;
unsigned long mp_lapic_addr;
unsigned int boot_cpu_physical_apicid = -1U;
int apic_verbosity;
int disable_apic;
int disable_apic_timer;
int force_enable_local_apic;
int local_apic_timer_c2_ok;
int enabled_via_apicbase;
int x2apic_mode;
unsigned long apic_phys;
int apic_version[MAX_LOCAL_APIC];
physid_mask_t phys_cpu_present_map;
unsigned int max_physical_apicid;
unsigned int num_processors;
unsigned int disabled_cpus;
int disabled_cpu_apicid = BAD_APICID;
unsigned int lapic_timer_frequency;
struct apic_pm_state_t apic_pm_state;
// Each extended LVT offset's owner: the entry value that reserved it, 0 = free.
atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

// Timer calibration samples (start-up only).
int lapic_cal_loops = -1;
long lapic_cal_t1, lapic_cal_t2;
unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
unsigned long lapic_cal_pm1, lapic_cal_pm2;
unsigned long lapic_cal_j1, lapic_cal_j2;

struct resource lapic_resource = {
    .start = 0,
    .end = 0,
    .name = "Local APIC",
    .flags = IORESOURCE_MEM | IORESOURCE_BUSY,
    .parent = nullptr,
    .sibling = nullptr,
    .child = nullptr,
};

// The text of each ESR bit, from bit 0.
const char *const error_interrupt_reason[8] = {
    "Send CS error",
    "Receive CS error",
    "Send accept error",
    "Receive accept error",
    "Redirectable IPI",
    "Send illegal vector",
    "Received illegal vector",
    "Illegal register address",
};
}

namespace lapic_detail {
// The APIC page is mapped (register_lapic_address ran).
bool lapic_mapped;
}
using namespace lapic_detail;

namespace {
// The APIC id of the CPU running this; the one the tables' address gave
// while the page is not mapped yet.
unsigned int running_apicid()
{
    return lapic_mapped ? read_apic_id() : boot_cpu_physical_apicid;
}
}

// ---------------------------------------------------------------------------
// Register helpers.

extern "C" {

int lapic_get_maxlvt(void)
{
    unsigned int v = apic_read(APIC_LVR);
    // 82489DXs have no version register field for this; they have three.
    return APIC_INTEGRATED(GET_APIC_VERSION(v)) ? (int)GET_APIC_MAXLVT(v) : 2;
}

unsigned int get_physical_broadcast(void)
{
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf)
        return 0xff;
    return APIC_XAPIC(GET_APIC_VERSION(apic_read(APIC_LVR))) ? 0xff : 0xf;
}

int hard_smp_processor_id(void)
{
    return (int)read_apic_id();
}

// A paravirtual guest ends interrupts its own way: every driver of the list
// takes its EOI write. Start-up only, before the driver is used.
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v))
{
    for (struct apic **drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
        // Should happen once for each driver.
        WARN_ON((*drv)->eoi_write == eoi_write);
        (*drv)->eoi_write = eoi_write;
    }
}

int setup_profiling_timer(unsigned int multiplier)
{
    return -EINVAL;
}

void enable_IR_x2apic(void)
{
}

int enable_IR(void)
{
    return -1;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Finding and mapping the APIC.

extern "C" {

void register_lapic_address(unsigned long address)
{
    mp_lapic_addr = address;
    if (!x2apic_mode) {
        set_fixmap_nocache(FIX_APIC_BASE, address);
        lapic_mapped = true;
        apic_printk(APIC_VERBOSE, KERN_INFO "mapped APIC to %16lx (%16lx)\n",
                    (unsigned long)APIC_BASE, address);
    }
    if (boot_cpu_physical_apicid == -1U) {
        boot_cpu_physical_apicid = read_apic_id();
        apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)] =
            GET_APIC_VERSION(apic_read(APIC_LVR));
    }
}

// Sets the capability bit if CPUID now reports the APIC, and takes the
// address from the base MSR where there is one. 0 on success.
static int __init apic_verify(void)
{
    if (!(cpuid_edx(1) & (1u << (X86_FEATURE_APIC % 32)))) {
        printk(KERN_WARNING "Could not enable APIC!\n");
        return -1;
    }
    set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
    mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
    if (boot_cpu_data.x86 >= 6) {
        u64 base;
        rdmsrl(MSR_IA32_APICBASE, base);
        if (base & MSR_IA32_APICBASE_ENABLE)
            mp_lapic_addr = (u32)base & MSR_IA32_APICBASE_BASE;
    }
    printk(KERN_INFO "Found and enabled local APIC!\n");
    return 0;
}

static int __init apic_force_enable(unsigned long addr)
{
    if (disable_apic)
        return -1;
    // Some firmware disables the APIC in the base MSR; "lapic" turns it on.
    if (boot_cpu_data.x86 >= 6) {
        u32 l, h;
        rdmsr(MSR_IA32_APICBASE, l, h);
        if (!(l & MSR_IA32_APICBASE_ENABLE)) {
            printk(KERN_INFO "Local APIC disabled by BIOS -- reenabling.\n");
            l &= ~MSR_IA32_APICBASE_BASE;
            l |= MSR_IA32_APICBASE_ENABLE | (u32)addr;
            wrmsr(MSR_IA32_APICBASE, l, h);
            enabled_via_apicbase = 1;
        }
    }
    return apic_verify();
}

// 0 when the processor has a usable local APIC, -1 otherwise.
static int __init detect_init_APIC(void)
{
    if (disable_apic)
        return -1;
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    bool known = false;
    switch (c->x86_vendor) {
    case X86_VENDOR_AMD:
        known = (c->x86 == 6 && c->x86_model > 1) || c->x86 >= 15;
        break;
    case X86_VENDOR_INTEL:
        known = c->x86 == 6 || c->x86 == 15 ||
                (c->x86 == 5 && cpu_has(c, X86_FEATURE_APIC));
        break;
    default:
        break;
    }
    if (!known) {
        printk(KERN_INFO "No local APIC present or hardware disabled\n");
        return -1;
    }
    if (!cpu_has(c, X86_FEATURE_APIC)) {
        if (!force_enable_local_apic) {
            printk(KERN_INFO "Local APIC disabled by BIOS -- you can enable it with \"lapic\"\n");
            return -1;
        }
        if (apic_force_enable(APIC_DEFAULT_PHYS_BASE))
            return -1;
    } else {
        if (apic_verify())
            return -1;
    }
    apic_pm_state.active = 1;
    return 0;
}

void __init init_apic_mappings(void)
{
    unsigned int new_apicid;
    if (!smp_found_config && detect_init_APIC()) {
        // No APIC: every APIC operation becomes harmless.
        printk(KERN_INFO "APIC: disable apic facility\n");
        printk(KERN_INFO "APIC: switched to apic NOOP\n");
        apic = &apic_noop;
        return;
    }
    apic_phys = mp_lapic_addr;
    // The firmware tables registered the address already, unless neither
    // the MADT nor an MP table listed processors.
    if (!lapic_mapped)
        register_lapic_address(apic_phys);
    new_apicid = read_apic_id();
    if (boot_cpu_physical_apicid != new_apicid) {
        boot_cpu_physical_apicid = new_apicid;
        apic_version[new_apicid & (MAX_LOCAL_APIC - 1)] = GET_APIC_VERSION(apic_read(APIC_LVR));
    }
}

int verify_local_APIC(void)
{
    unsigned int reg0, reg1;

    // The version register is read-only.
    reg0 = apic_read(APIC_LVR);
    apic_printk(APIC_DEBUG, KERN_DEBUG "Getting VERSION: %x\n", reg0);
    apic_write(APIC_LVR, reg0 ^ APIC_LVR_MASK);
    reg1 = apic_read(APIC_LVR);
    apic_printk(APIC_DEBUG, KERN_DEBUG "Getting VERSION: %x\n", reg1);
    if (reg1 != reg0)
        return 0;
    reg1 = GET_APIC_VERSION(reg0);
    if (reg1 == 0x00 || reg1 == 0xff)
        return 0;
    reg1 = lapic_get_maxlvt();
    if (reg1 < 0x02 || reg1 == 0xff)
        return 0;

    // The ID register is writable.
    reg0 = apic_read(APIC_ID);
    apic_printk(APIC_DEBUG, KERN_DEBUG "Getting ID: %x\n", reg0);
    apic_write(APIC_ID, reg0 ^ (u32)apic->apic_id_mask);
    reg1 = apic_read(APIC_ID);
    apic_printk(APIC_DEBUG, KERN_DEBUG "Getting ID: %x\n", reg1);
    apic_write(APIC_ID, reg0);
    if (reg1 != (reg0 ^ (u32)apic->apic_id_mask))
        return 0;

    reg0 = apic_read(APIC_LVT0);
    apic_printk(APIC_DEBUG, KERN_DEBUG "Getting LVT0: %x\n", reg0);
    reg1 = apic_read(APIC_LVT1);
    apic_printk(APIC_DEBUG, KERN_DEBUG "Getting LVT1: %x\n", reg1);
    return 1;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Quieting the APIC.

extern "C" {

void clear_local_APIC(void)
{
    if (!apic_phys)
        return;
    int maxlvt = lapic_get_maxlvt();
    u32 v;

    // Masking an entry whose vector is 0 can itself raise an APIC error:
    // give the error entry a vector first.
    if (maxlvt >= 3)
        apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
    // Mask before clearing, so that level-triggered sources are deasserted.
    v = apic_read(APIC_LVTT);
    apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
    v = apic_read(APIC_LVT0);
    apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
    v = apic_read(APIC_LVT1);
    apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
    if (maxlvt >= 4) {
        v = apic_read(APIC_LVTPC);
        apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
    }
    if (maxlvt >= 5) {
        v = apic_read(APIC_LVTTHMR);
        apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
    }
    if (maxlvt >= 6) {
        v = apic_read(APIC_LVTCMCI);
        if (!(v & APIC_LVT_MASKED))
            apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
    }

    apic_write(APIC_LVTT, APIC_LVT_MASKED);
    apic_write(APIC_LVT0, APIC_LVT_MASKED);
    apic_write(APIC_LVT1, APIC_LVT_MASKED);
    if (maxlvt >= 3)
        apic_write(APIC_LVTERR, APIC_LVT_MASKED);
    if (maxlvt >= 4)
        apic_write(APIC_LVTPC, APIC_LVT_MASKED);

    if (APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR)))) {
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        apic_read(APIC_ESR);
    }
}

void disable_local_APIC(void)
{
    if (!apic_phys)
        return;
    clear_local_APIC();
    u32 v = apic_read(APIC_SPIV);
    apic_write(APIC_SPIV, v & ~APIC_SPIV_APIC_ENABLED);
    // Leave the APIC as the firmware left it.
    if (enabled_via_apicbase) {
        u32 l, h;
        rdmsr(MSR_IA32_APICBASE, l, h);
        wrmsr(MSR_IA32_APICBASE, l & ~MSR_IA32_APICBASE_ENABLE, h);
    }
}

void lapic_shutdown(void)
{
    if ((!cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && !smp_found_config) || disable_apic)
        return;
    irq_guard g;
    if (enabled_via_apicbase)
        disable_local_APIC();
    else
        clear_local_APIC();
}

} // extern "C"

// ---------------------------------------------------------------------------
// PIC mode, APIC mode and virtual wire.

extern "C" {

void init_bsp_APIC(void)
{
    // Only without an SMP configuration: then nobody else routes the
    // legacy interrupts, so the boot APIC passes them through.
    if (smp_found_config || !cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return;
    clear_local_APIC();

    u32 value = apic_read(APIC_SPIV);
    value &= ~APIC_VECTOR_MASK;
    value |= APIC_SPIV_APIC_ENABLED;
    // Focus checking stays on for the Pentium 4 (family 15) only.
    if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15)
        value &= ~APIC_SPIV_FOCUS_DISABLED;
    else
        value |= APIC_SPIV_FOCUS_DISABLED;
    value |= SPURIOUS_APIC_VECTOR;
    apic_write(APIC_SPIV, value);

    apic_write(APIC_LVT0, APIC_DM_EXTINT);
    value = APIC_DM_NMI;
    if (!APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)]))
        value |= APIC_LVT_LEVEL_TRIGGER;
    apic_write(APIC_LVT1, value);
}

void connect_bsp_APIC(void)
{
    if (pic_mode) {
        clear_local_APIC();
        // The IMCR routes INTR and NMI to the APIC instead of the processor.
        apic_printk(APIC_VERBOSE, KERN_INFO "leaving PIC mode, enabling APIC mode.\n");
        outb(IMCR_SELECT, IMCR_ADDR_PORT);
        outb(IMCR_APIC_MODE, IMCR_DATA_PORT);
    }
    if (apic->enable_apic_mode)
        apic->enable_apic_mode();
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
    if (pic_mode) {
        apic_printk(APIC_VERBOSE, KERN_INFO "disabling APIC mode, entering PIC mode.\n");
        outb(IMCR_SELECT, IMCR_ADDR_PORT);
        outb(IMCR_PIC_MODE, IMCR_DATA_PORT);
        return;
    }

    // Virtual wire: the APIC passes the 8259's output through LINT0.
    u32 value = apic_read(APIC_SPIV);
    value &= ~APIC_VECTOR_MASK;
    value |= APIC_SPIV_APIC_ENABLED;
    value |= 0xf;
    apic_write(APIC_SPIV, value);

    if (!virt_wire_setup) {
        value = apic_read(APIC_LVT0);
        value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
                   APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
        value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
        value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_EXTINT);
        apic_write(APIC_LVT0, value);
    } else {
        // The IO-APIC carries the 8259's output.
        apic_write(APIC_LVT0, APIC_LVT_MASKED);
    }

    value = apic_read(APIC_LVT1);
    value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
               APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
    value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
    value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_NMI);
    apic_write(APIC_LVT1, value);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Per-CPU programming.

extern "C" {

void default_init_apic_ldr(void)
{
    apic_write(APIC_DFR, APIC_DFR_FLAT);
    u32 val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
    val |= SET_APIC_LOGICAL_ID(1UL << smp_processor_id());
    apic_write(APIC_LDR, val);
}

int default_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
                                   const struct cpumask *andmask, unsigned int *apicid)
{
    unsigned int cpu;
    for_each_cpu_and(cpu, cpumask, andmask) {
        if (cpumask_test_cpu(cpu, cpu_online_mask)) {
            *apicid = early_per_cpu(x86_cpu_to_apicid, cpu);
            return 0;
        }
    }
    return -EINVAL;
}

void setup_local_APIC(void)
{
    int cpu = smp_processor_id();
    unsigned int value, queued;
    int i, j, acked = 0;
    // With a calibrated TSC the budget is about a second of it; otherwise
    // it counts rounds.
    long long max_loops = cpu_khz ? (long long)cpu_khz : 1000000;
    unsigned long long tsc = cpu_khz ? rdtsc() : 0;

    if (disable_apic) {
        disable_ioapic_support();
        return;
    }

    // Some APICs raise errors when ESR is not written before enabling.
    if (APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR))) && apic->disable_esr) {
        apic_write(APIC_ESR, 0);
        apic_write(APIC_ESR, 0);
        apic_write(APIC_ESR, 0);
        apic_write(APIC_ESR, 0);
    }
    perf_events_lapic_init();

    // The firmware tables and the hardware must agree on this CPU's id.
    if (!apic_id_registered())
        WARN(1, "APIC: this CPU's APIC id %u is not among the listed processors\n",
             read_apic_id());

    apic->init_apic_ldr();
    {
        int ldr_id = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));
        int &logical = early_per_cpu(x86_cpu_to_logical_apicid, cpu);
        WARN_ON(logical != (int)BAD_APICID && logical != ldr_id);
        logical = ldr_id;
    }
    if (apic->x86_32_numa_cpu_node)
        apic->x86_32_numa_cpu_node(cpu);

    // Accept interrupts of every priority; never changed later.
    value = apic_read(APIC_TASKPRI);
    value &= ~APIC_TPRI_MASK;
    apic_write(APIC_TASKPRI, value);

    // A previous kernel (before a crash dump, say) may have left interrupts
    // in service: end them all.
    do {
        queued = 0;
        for (i = APIC_ISR_NR - 1; i >= 0; i--)
            queued |= apic_read(APIC_IRR + i * 0x10);
        for (i = APIC_ISR_NR - 1; i >= 0; i--) {
            value = apic_read(APIC_ISR + i * 0x10);
            for (j = 31; j >= 0; j--) {
                if (value & (1u << j)) {
                    ack_APIC_irq();
                    acked++;
                }
            }
        }
        if (acked > 256) {
            printk(KERN_ERR "LAPIC pending interrupts after %d EOI\n", acked);
            break;
        }
        if (queued) {
            if (cpu_khz)
                max_loops = ((long long)cpu_khz << 10) - (long long)(rdtsc() - tsc);
            else
                max_loops--;
        }
    } while (queued && max_loops > 0);
    WARN_ON(max_loops <= 0);

    // Enable, spurious vector 0xff, focus checking on.
    value = apic_read(APIC_SPIV);
    value &= ~(APIC_VECTOR_MASK | APIC_SPIV_APIC_ENABLED | APIC_SPIV_FOCUS_DISABLED);
    value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
    apic_write(APIC_SPIV, value);

    // Only the boot CPU passes the 8259's ExtINT through, and only when the
    // board is in PIC mode or the firmware left LINT0 open.
    value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
    if (!cpu && (pic_mode || !value)) {
        value = APIC_DM_EXTINT;
        apic_printk(APIC_VERBOSE, KERN_INFO "enabled ExtINT on CPU#%d\n", cpu);
    } else {
        value = APIC_DM_EXTINT | APIC_LVT_MASKED;
        apic_printk(APIC_VERBOSE, KERN_INFO "masked ExtINT on CPU#%d\n", cpu);
    }
    apic_write(APIC_LVT0, value);

    // NMI goes to the boot CPU only.
    value = cpu ? APIC_DM_NMI | APIC_LVT_MASKED : APIC_DM_NMI;
    if (!APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR))))
        value |= APIC_LVT_LEVEL_TRIGGER;
    apic_write(APIC_LVT1, value);
    // Corrected errors that came before the interrupt was set up.
    if (!cpu)
        cmci_recheck();
}

void end_local_APIC_setup(void)
{
    int maxlvt = lapic_get_maxlvt();
    if (!APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR)))) {
        printk(KERN_INFO "No ESR for 82489DX.\n");
    } else if (apic->disable_esr) {
        printk(KERN_INFO "Leaving ESR disabled.\n");
    } else {
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        u32 oldvalue = apic_read(APIC_ESR);
        apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        u32 value = apic_read(APIC_ESR);
        if (value != oldvalue)
            apic_printk(APIC_VERBOSE, KERN_INFO
                        "ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
                        oldvalue, value);
    }
    // The timer stays silent until its clock-event device programs it.
    u32 value = apic_read(APIC_LVTT);
    value |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
    apic_write(APIC_LVTT, value);
    apic_pm_state.active = 1;
}

void bsp_end_local_APIC_setup(void)
{
    end_local_APIC_setup();
}

int APIC_init_uniprocessor(void)
{
    if (disable_apic) {
        printk(KERN_INFO "Apic disabled\n");
        return -1;
    }
    if (!smp_found_config && !cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return -1;
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC) &&
        APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)])) {
        printk(KERN_ERR "BIOS bug, local APIC 0x%x not detected!...\n",
               boot_cpu_physical_apicid);
        return -1;
    }
    default_setup_apic_routing();
    verify_local_APIC();
    connect_bsp_APIC();
    // A uniprocessor start-up trusts the hardware's id over the tables'.
    boot_cpu_physical_apicid = read_apic_id();
    physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
    setup_local_APIC();
    if (!skip_ioapic_setup && nr_ioapics)
        enable_IO_APIC();
    bsp_end_local_APIC_setup();
    if (smp_found_config && !skip_ioapic_setup && nr_ioapics)
        setup_IO_APIC();
    else
        nr_ioapics = 0;
    x86_init.timers.setup_percpu_clockev();
    return 0;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Processors listed by the firmware tables.

extern "C" int generic_processor_info(int apicid, int version)
{
    int cpu;
    unsigned int max = (unsigned int)nr_cpu_ids;
    bool boot_cpu_detected = physid_isset(boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1),
                                          phys_cpu_present_map);

    // An out-of-range id from a broken table must not index past the maps.
    if (apicid < 0 || apicid >= MAX_LOCAL_APIC) {
        printk(KERN_WARNING "APIC: Processor %d/0x%x ignored: bad APIC id.\n",
               num_processors + disabled_cpus, apicid);
        disabled_cpus++;
        return -EINVAL;
    }

    // A table that lists one APIC twice would give two CPU numbers one
    // APIC: bringing up the second would send INIT to the first, running.
    if (physid_isset(apicid, phys_cpu_present_map)) {
        for_each_present_cpu(cpu) {
            if (early_per_cpu(x86_cpu_to_apicid, cpu) != apicid)
                continue;
            printk(KERN_WARNING "APIC: Processor %d/0x%x ignored: APIC id already listed for CPU %d.\n",
                   num_processors + disabled_cpus, apicid, cpu);
            return -EINVAL;
        }
    }

    // "disable_cpu_apicid=": never the CPU that runs this.
    if (disabled_cpu_apicid != (int)BAD_APICID &&
        disabled_cpu_apicid != (int)running_apicid() &&
        disabled_cpu_apicid == apicid) {
        int thiscpu = (int)(num_processors + disabled_cpus);
        printk(KERN_WARNING "APIC: Disabling requested cpu."
               " Processor %d/0x%x ignored.\n", thiscpu, apicid);
        disabled_cpus++;
        return -ENODEV;
    }

    // Keep the last slot for the boot CPU if it has not been seen yet.
    if (!boot_cpu_detected && num_processors >= max - 1 &&
        (unsigned int)apicid != boot_cpu_physical_apicid) {
        int thiscpu = (int)(max + disabled_cpus - 1);
        printk(KERN_WARNING "ACPI: NR_CPUS/possible_cpus limit of %i almost"
               " reached. Keeping one slot for boot cpu."
               "  Processor %d/0x%x ignored.\n", max, thiscpu, apicid);
        disabled_cpus++;
        return -ENODEV;
    }

    if (num_processors >= max) {
        int thiscpu = (int)(max + disabled_cpus);
        printk(KERN_WARNING "ACPI: NR_CPUS/possible_cpus limit of %i reached."
               "  Processor %d/0x%x ignored.\n", max, thiscpu, apicid);
        disabled_cpus++;
        return -EINVAL;
    }

    num_processors++;
    if ((unsigned int)apicid == boot_cpu_physical_apicid)
        cpu = 0;    // the boot CPU is always CPU 0
    else
        cpu = (int)cpumask_next_zero(-1, cpu_present_mask);

    if (version == 0x0) {
        printk(KERN_WARNING "BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n",
               cpu, apicid);
        version = 0x10;
    }
    apic_version[apicid] = version;
    int boot_version = apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)];
    if (version != boot_version)
        printk(KERN_WARNING "BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
               boot_version, cpu, version);

    physid_set(apicid, phys_cpu_present_map);
    if ((unsigned int)apicid > max_physical_apicid)
        max_physical_apicid = (unsigned int)apicid;

    early_per_cpu(x86_cpu_to_apicid, cpu) = (u16)apicid;
    early_per_cpu(x86_bios_cpu_apicid, cpu) = (u16)apicid;
    early_per_cpu(x86_cpu_to_logical_apicid, cpu) = apic->x86_32_early_logical_apicid(cpu);
    set_cpu_possible((unsigned int)cpu, true);
    set_cpu_present((unsigned int)cpu, true);
    return cpu;
}

// ---------------------------------------------------------------------------
// Extended LVT entries.

namespace {

// An entry may change from old to new when old is masked, new is the bare
// mask, or the two differ only in the mask bit.
bool eilvt_entry_is_changeable(unsigned int old, unsigned int new_)
{
    return (old & APIC_EILVT_MASKED) || new_ == APIC_EILVT_MASKED ||
           (new_ & ~APIC_EILVT_MASKED) == old;
}

// Returns the value that owns the offset after trying to take it for new_;
// ~0 for an offset that does not exist.
unsigned int reserve_eilvt_offset(int offset, unsigned int new_)
{
    unsigned int rsvd, vector;
    if (offset >= APIC_EILVT_NR_MAX)
        return ~0u;
    rsvd = (unsigned int)atomic_read(&eilvt_offsets[offset]);
    do {
        vector = rsvd & ~APIC_EILVT_MASKED;
        if (vector && !eilvt_entry_is_changeable(vector, new_))
            return rsvd;    // another vector owns it
        unsigned int prev = (unsigned int)atomic_cmpxchg(&eilvt_offsets[offset], (int)rsvd,
                                                        (int)new_);
        if (prev == rsvd)
            break;
        rsvd = prev;
    } while (true);
    rsvd = new_ & ~APIC_EILVT_MASKED;
    if (rsvd && rsvd != vector)
        printk(KERN_INFO "LVT offset %d assigned for vector 0x%02x\n", offset, rsvd);
    return new_;
}

} // namespace

extern "C" int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
    unsigned long reg = APIC_EILVTn(offset);
    unsigned int new_, old, reserved;

    new_ = ((unsigned int)mask << 16) | ((unsigned int)msg_type << 8) | vector;
    old = offset < APIC_EILVT_NR_MAX ? apic_read((u32)reg) : 0;
    reserved = reserve_eilvt_offset(offset, new_);

    if (reserved != new_) {
        printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for "
               "vector 0x%x, but the register is already in use for "
               "vector 0x%x on another cpu\n",
               smp_processor_id(), reg, offset, new_, reserved);
        return -EINVAL;
    }
    if (!eilvt_entry_is_changeable(old, new_)) {
        printk(KERN_ERR "[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for "
               "vector 0x%x, but the register is already in use for "
               "vector 0x%x on this cpu\n",
               smp_processor_id(), reg, offset, new_, old);
        return -EBUSY;
    }
    apic_write((u32)reg, new_);
    return 0;
}

// ---------------------------------------------------------------------------
// The vector handlers. Hard-interrupt context, interrupts off.

extern "C" {

void smp_spurious_interrupt(struct pt_regs *regs)
{
    irq_enter();
    // A real spurious interrupt is never in service and needs no EOI; one
    // that is in service (vector 0xff is bit 31 of the last ISR word) does.
    u32 v = apic_read(APIC_ISR + ((SPURIOUS_APIC_VECTOR & ~0x1f) >> 1));
    if (v & (1u << (SPURIOUS_APIC_VECTOR & 0x1f)))
        ack_APIC_irq();
    inc_irq_stat(irq_spurious_count);
    printk(KERN_INFO "spurious APIC interrupt on CPU#%d, should never happen.\n",
           smp_processor_id());
    irq_exit();
}

// These two are rare: the events go around the whole plain handler.
void smp_trace_spurious_interrupt(struct pt_regs *regs)
{
    trace_spurious_apic_entry(SPURIOUS_APIC_VECTOR);
    smp_spurious_interrupt(regs);
    trace_spurious_apic_exit(SPURIOUS_APIC_VECTOR);
}

void smp_error_interrupt(struct pt_regs *regs)
{
    irq_enter();
    // Writing ESR latches the errors into it.
    apic_write(APIC_ESR, 0);
    u32 v = apic_read(APIC_ESR);
    ack_APIC_irq();
    atomic_inc(&irq_err_count);
    apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
    for (unsigned int i = 0; i < ARRAY_SIZE(error_interrupt_reason); i++)
        if (v & (1u << i))
            apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
    apic_printk(APIC_DEBUG, KERN_CONT "\n");
    irq_exit();
}

void smp_trace_error_interrupt(struct pt_regs *regs)
{
    trace_error_apic_entry(ERROR_APIC_VECTOR);
    smp_error_interrupt(regs);
    trace_error_apic_exit(ERROR_APIC_VECTOR);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Start-up options.

extern "C" {

static int __init parse_lapic(char *arg)
{
    if (!arg) {
        force_enable_local_apic = 1;
        return 0;
    }
    if (!strcmp(arg, "notscdeadline"))
        setup_clear_cpu_cap(feature_tsc_deadline_timer);
    return 0;
}

static int __init setup_disableapic(char *arg)
{
    disable_apic = 1;
    setup_clear_cpu_cap(X86_FEATURE_APIC);
    return 0;
}

static int __init setup_nolapic(char *arg)
{
    return setup_disableapic(arg);
}

static int __init parse_lapic_timer_c2_ok(char *arg)
{
    local_apic_timer_c2_ok = 1;
    return 0;
}

static int __init parse_disable_apic_timer(char *arg)
{
    disable_apic_timer = 1;
    return 0;
}

static int __init parse_nolapic_timer(char *arg)
{
    disable_apic_timer = 1;
    return 0;
}

static int __init apic_set_verbosity(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp("debug", arg) == 0) {
        apic_verbosity = APIC_DEBUG;
    } else if (strcmp("verbose", arg) == 0) {
        apic_verbosity = APIC_VERBOSE;
    } else {
        printk(KERN_WARNING "APIC Verbosity level %s not recognised"
               " use apic=verbose or apic=debug\n", arg);
        return -EINVAL;
    }
    return 0;
}

static int __init apic_set_disabled_cpu_apicid(char *arg)
{
    if (!arg || !get_option(&arg, &disabled_cpu_apicid))
        return -EINVAL;
    return 0;
}

} // extern "C"

early_param("lapic", parse_lapic);
early_param("disableapic", setup_disableapic);
early_param("nolapic", setup_nolapic);
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);
early_param("noapictimer", parse_disable_apic_timer);
early_param("nolapic_timer", parse_nolapic_timer);
early_param("apic", apic_set_verbosity);
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

// ---------------------------------------------------------------------------
// Late start-up.

extern "C" {

static int __init lapic_insert_resource(void)
{
    if (!apic_phys)
        return -1;
    lapic_resource.start = apic_phys;
    lapic_resource.end = lapic_resource.start + PAGE_SIZE - 1;
    insert_resource(&iomem_resource, &lapic_resource);
    return 0;
}

} // extern "C"

late_initcall(lapic_insert_resource);

// ---------------------------------------------------------------------------
// The timer as a clock-event device.

extern "C" {

static int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
    apic_write(APIC_TMICT, (u32)delta);
    return 0;
}

static int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt)
{
    wrmsrl(MSR_IA32_TSC_DEADLINE, rdtsc() + (u64)delta * TSC_DIVISOR);
    return 0;
}

// Delivers timer events to CPUs whose own timer stops in deep idle.
static void lapic_timer_broadcast(const struct cpumask *mask)
{
    apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

struct clock_event_device lapic_clockevent = {
    .set_next_event = lapic_next_event,
    .shift = 32,
    .features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP |
                CLOCK_EVT_FEAT_DUMMY,
    .broadcast = lapic_timer_broadcast,
    .set_mode = lapic_timer_setup,
    .name = "lapic",
    .rating = 100,
    .irq = -1,
};
DEFINE_PER_CPU(struct clock_event_device, lapic_events);

void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
    static bool deadline_announced;
    unsigned int lvtt_value = LOCAL_TIMER_VECTOR;

    if (!oneshot)
        lvtt_value |= APIC_LVT_TIMER_PERIODIC;
    else if (cpu_has(&boot_cpu_data, feature_tsc_deadline_timer))
        lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
    if (!APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR))))
        lvtt_value |= SET_APIC_TIMER_BASE(APIC_TIMER_BASE_DIV);
    if (!irqen)
        lvtt_value |= APIC_LVT_MASKED;
    apic_write(APIC_LVTT, lvtt_value);

    if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
        if (!deadline_announced) {
            deadline_announced = true;
            printk(KERN_INFO "TSC deadline timer enabled\n");
        }
        return;
    }
    u32 tmp = apic_read(APIC_TDCR);
    apic_write(APIC_TDCR, (tmp & ~(APIC_TDR_DIV_1 | APIC_TDR_DIV_TMBASE)) | APIC_TDR_DIV_16);
    if (!oneshot)
        apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt)
{
    if (evt->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    irq_guard g;
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
    case CLOCK_EVT_MODE_ONESHOT:
        __setup_APIC_LVTT(lapic_timer_frequency, mode != CLOCK_EVT_MODE_PERIODIC, 1);
        break;
    case CLOCK_EVT_MODE_UNUSED:
    case CLOCK_EVT_MODE_SHUTDOWN: {
        u32 v = apic_read(APIC_LVTT);
        v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
        apic_write(APIC_LVTT, v);
        apic_write(APIC_TMICT, 0);
        break;
    }
    case CLOCK_EVT_MODE_RESUME:
        break;
    }
}

// Copies the template into this CPU's device and hands it to the tick layer.
static void setup_APIC_timer(void)
{
    struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

    if (cpu_has(&boot_cpu_data, X86_FEATURE_ARAT)) {
        lapic_clockevent.features &= ~CLOCK_EVT_FEAT_C3STOP;
        lapic_clockevent.rating = 150;
    }
    memcpy(levt, &lapic_clockevent, sizeof(*levt));
    levt->cpumask = cpumask_of(smp_processor_id());
    if (cpu_has(&boot_cpu_data, feature_tsc_deadline_timer)) {
        levt->features &= ~(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_DUMMY);
        levt->set_next_event = lapic_next_deadline;
        clockevents_config_and_register(levt, (u32)((tsc_khz / TSC_DIVISOR) * 1000), 0xF,
                                        ~0UL);
    } else {
        clockevents_register_device(levt);
    }
}

// Samples the APIC timer, the PM timer, the TSC and jiffies on each tick
// of the tick device; the window is LAPIC_CAL_LOOPS ticks.
static void lapic_cal_handler(struct clock_event_device *dev)
{
    unsigned long long tsc = cpu_has(&boot_cpu_data, X86_FEATURE_TSC) ? rdtsc() : 0;
    long tapic = (long)apic_read(APIC_TMCCT);
    unsigned long pm = acpi_pm_read_verified();

    switch (lapic_cal_loops++) {
    case 0:
        lapic_cal_t1 = tapic;
        lapic_cal_tsc1 = tsc;
        lapic_cal_pm1 = pm;
        lapic_cal_j1 = jiffies;
        break;
    case LAPIC_CAL_LOOPS:
        lapic_cal_t2 = tapic;
        lapic_cal_tsc2 = tsc;
        if (pm < lapic_cal_pm1)
            pm += 0x1000000;    // one wrap of the 24-bit counter
        lapic_cal_pm2 = pm;
        lapic_cal_j2 = jiffies;
        break;
    }
}

} // extern "C"

namespace lapic_detail {

bool calibrate_by_pmtimer(long deltapm, long *delta, long *deltatsc)
{
    const long pm_100ms = LAPIC_CAL_PM_100MS;
    const long pm_thresh = LAPIC_CAL_PM_THRESH;

    if (!deltapm)
        return false;
    apic_printk(APIC_VERBOSE, KERN_INFO "... PM-Timer delta = %ld\n", deltapm);
    if (deltapm > pm_100ms - pm_thresh && deltapm < pm_100ms + pm_thresh) {
        apic_printk(APIC_VERBOSE, KERN_INFO "... PM-Timer result ok\n");
        return true;
    }
    // mult: nanoseconds per PM tick, 22 fraction bits.
    u64 mult = ((1000000000ULL << 22) + PMTMR_TICKS_PER_SEC / 2) / PMTMR_TICKS_PER_SEC;
    u64 res = ((u64)deltapm * mult) >> 22;
    res /= 1000000;
    printk(KERN_WARNING "APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
           (long)res);
    res = (u64)*delta * pm_100ms / deltapm;
    printk(KERN_INFO "APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
    *delta = (long)res;
    if (*deltatsc) {
        res = (u64)*deltatsc * pm_100ms / deltapm;
        apic_printk(APIC_VERBOSE, KERN_INFO "TSC delta adjusted to PM-Timer: %lu (%ld)\n",
                    (unsigned long)res, *deltatsc);
        *deltatsc = (long)res;
    }
    return true;
}

bool lapic_jiffies_delta_ok(unsigned long deltaj)
{
    return deltaj >= LAPIC_CAL_LOOPS - 2 && deltaj <= LAPIC_CAL_LOOPS + 2;
}

bool lapic_frequency_ok(unsigned int freq)
{
    // Below this the timer is too coarse to tick at HZ.
    return freq >= 4000;
}


} // namespace lapic_detail

namespace {

// Waits with interrupts on until the calibration handler has seen the whole
// window. A tick that never comes (a tick device that is not wired) ends
// the wait after 2^32 TSC cycles without one (seconds on any processor
// this kernel runs on) instead of hanging start-up. False then. Each tick
// starts that limit again: a host that runs this CPU in bursts delivers
// the window late, not never. The wait spins with interrupts enabled
// throughout: a busy-wait that disables them would delay the very ticks it
// counts.
bool lapic_cal_wait()
{
    const unsigned long long start = rdtsc();
    unsigned long long last_tick = start;
    int seen = READ_ONCE(lapic_cal_loops);
    while (seen <= LAPIC_CAL_LOOPS) {
        unsigned long long now = rdtsc();
        int loops = READ_ONCE(lapic_cal_loops);
        if (loops != seen) {
            seen = loops;
            last_tick = now;
        } else if (now - last_tick > 0xffffffffULL) {
            startup_wait_since(start);
            return false;
        }
        cpu_relax();
    }
    startup_wait_since(start);
    return true;
}

// 0 when the timer is calibrated and verified; -1 otherwise.
int calibrate_APIC_clock()
{
    struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
    long delta, deltatsc;
    bool pm_referenced;

    // Platform code may know the frequency already.
    if (lapic_timer_frequency) {
        apic_printk(APIC_VERBOSE, KERN_INFO "lapic timer already calibrated %d\n",
                    lapic_timer_frequency);
        lapic_clockevent.mult = (u32)div_sc(lapic_timer_frequency / APIC_DIVISOR,
                                            jiffy_ns, lapic_clockevent.shift);
        lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFF, &lapic_clockevent);
        lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
        lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
        return 0;
    }
    if (!global_clock_event)
        return -1;

    apic_printk(APIC_VERBOSE, KERN_INFO "Using local APIC timer interrupts.\n"
                "calibrating APIC timer ...\n");
    local_irq_disable();
    void (*real_handler)(struct clock_event_device *) = global_clock_event->event_handler;
    global_clock_event->event_handler = lapic_cal_handler;
    lapic_cal_loops = -1;
    // Periodic, masked, the largest count: it only counts down.
    __setup_APIC_LVTT(0xffffffff, 0, 0);
    local_irq_enable();
    bool ticked = lapic_cal_wait();
    local_irq_disable();
    global_clock_event->event_handler = real_handler;
    if (!ticked) {
        local_irq_enable();
        printk(KERN_WARNING "APIC timer disabled due to verification failure\n");
        return -1;
    }

    delta = lapic_cal_t1 - lapic_cal_t2;    // the counter counts down
    apic_printk(APIC_VERBOSE, KERN_INFO "... lapic delta = %ld\n", delta);
    deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);
    pm_referenced = calibrate_by_pmtimer((long)(lapic_cal_pm2 - lapic_cal_pm1), &delta,
                                         &deltatsc);

    lapic_clockevent.mult = (u32)div_sc((unsigned long)delta, jiffy_ns * LAPIC_CAL_LOOPS,
                                        lapic_clockevent.shift);
    lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
    lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
    lapic_timer_frequency = (unsigned int)((delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS);

    apic_printk(APIC_VERBOSE, KERN_INFO "..... delta %ld\n", delta);
    apic_printk(APIC_VERBOSE, KERN_INFO "..... mult: %u\n", lapic_clockevent.mult);
    apic_printk(APIC_VERBOSE, KERN_INFO "..... calibration result: %u\n",
                lapic_timer_frequency);
    if (cpu_has(&boot_cpu_data, X86_FEATURE_TSC))
        apic_printk(APIC_VERBOSE, KERN_INFO "..... CPU clock speed is %ld.%04ld MHz.\n",
                    deltatsc / (LAPIC_CAL_LOOPS * (1000000 / HZ)),
                    (deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
    apic_printk(APIC_VERBOSE, KERN_INFO "..... host bus clock speed is %u.%04u MHz.\n",
                lapic_timer_frequency / (1000000 / HZ), lapic_timer_frequency % (1000000 / HZ));

    if (!lapic_frequency_ok(lapic_timer_frequency)) {
        local_irq_enable();
        printk(KERN_WARNING "APIC frequency too slow, disabling apic timer\n");
        return -1;
    }

    levt->features &= ~CLOCK_EVT_FEAT_DUMMY;
    if (!pm_referenced) {
        // Check the result against jiffies over the same window.
        apic_printk(APIC_VERBOSE, KERN_INFO "... verify APIC timer\n");
        levt->event_handler = lapic_cal_handler;
        lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, levt);
        lapic_cal_loops = -1;
        local_irq_enable();
        bool ok = lapic_cal_wait();
        lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, levt);
        unsigned long deltaj = lapic_cal_j2 - lapic_cal_j1;
        if (ok) {
            apic_printk(APIC_VERBOSE, KERN_INFO "... jiffies delta = %lu\n", deltaj);
            ok = lapic_jiffies_delta_ok(deltaj);
        }
        if (ok)
            apic_printk(APIC_VERBOSE, KERN_INFO "... jiffies result ok\n");
        else
            levt->features |= CLOCK_EVT_FEAT_DUMMY;
    } else {
        local_irq_enable();
    }

    if (levt->features & CLOCK_EVT_FEAT_DUMMY) {
        printk(KERN_WARNING "APIC timer disabled due to verification failure\n");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

void setup_boot_APIC_clock(void)
{
    if (disable_apic_timer) {
        printk(KERN_INFO "Disabling APIC timer\n");
        // Other CPUs drive this one through the broadcast.
        if (num_possible_cpus() > 1) {
            lapic_clockevent.mult = 1;
            setup_APIC_timer();
        }
        return;
    }
    // A TSC frequency a hypervisor reported as below one deadline tick per
    // millisecond would register a clock of 0 Hz: calibrate the timer instead.
    if (cpu_has(&boot_cpu_data, feature_tsc_deadline_timer) && tsc_khz < TSC_DIVISOR) {
        pr_warn("APIC: TSC frequency %lu kHz too low for the deadline timer\n", tsc_khz);
        setup_clear_cpu_cap(feature_tsc_deadline_timer);
    }
    if (cpu_has(&boot_cpu_data, feature_tsc_deadline_timer) || !calibrate_APIC_clock()) {
        lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
        setup_APIC_timer();
        return;
    }
    // A placeholder for the broadcast, where other CPUs exist.
    if (num_possible_cpus() > 1)
        setup_APIC_timer();
}

void setup_secondary_APIC_clock(void)
{
    setup_APIC_timer();
}

void local_apic_timer_interrupt(void)
{
    int cpu = smp_processor_id();
    struct clock_event_device *evt = &per_cpu(lapic_events, cpu);

    if (!evt->event_handler) {
        printk(KERN_WARNING "Spurious LAPIC timer interrupt on cpu %d\n", cpu);
        lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt);
        return;
    }
    inc_irq_stat(apic_timer_irqs);
    evt->event_handler(evt);
}

void smp_apic_timer_interrupt(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    // End the interrupt first: the handler may run long, and the next tick
    // must not be lost meanwhile.
    ack_APIC_irq();
    irq_enter();
    local_apic_timer_interrupt();
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_trace_apic_timer_interrupt(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    ack_APIC_irq();
    irq_enter();
    trace_local_timer_entry(LOCAL_TIMER_VECTOR);
    local_apic_timer_interrupt();
    trace_local_timer_exit(LOCAL_TIMER_VECTOR);
    irq_exit();
    set_irq_regs(old_regs);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Suspend and resume, on the last CPU with interrupts off.

extern "C" {

int lapic_suspend(void)
{
    if (!apic_pm_state.active)
        return 0;
    int maxlvt = lapic_get_maxlvt();
    apic_pm_state.apic_id = apic_read(APIC_ID);
    apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
    apic_pm_state.apic_ldr = apic_read(APIC_LDR);
    apic_pm_state.apic_dfr = apic_read(APIC_DFR);
    apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
    apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
    if (maxlvt >= 4)
        apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
    apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
    apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
    apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
    apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
    apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
    if (maxlvt >= 5)
        apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);
    irq_guard g;
    disable_local_APIC();
    return 0;
}

void lapic_resume(void)
{
    if (!apic_pm_state.active)
        return;
    irq_guard g;
    // Nothing may arrive while the APIC is half restored; the IO-APIC and
    // the 8259 restore their own state later.
    mask_ioapic_entries();
    legacy_pic->mask_all();
    int maxlvt = lapic_get_maxlvt();
    if (boot_cpu_data.x86 >= 6) {
        u32 l, h;
        rdmsr(MSR_IA32_APICBASE, l, h);
        l &= ~MSR_IA32_APICBASE_BASE;
        l |= MSR_IA32_APICBASE_ENABLE | (u32)mp_lapic_addr;
        wrmsr(MSR_IA32_APICBASE, l, h);
    }
    apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
    apic_write(APIC_ID, apic_pm_state.apic_id);
    apic_write(APIC_DFR, apic_pm_state.apic_dfr);
    apic_write(APIC_LDR, apic_pm_state.apic_ldr);
    apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
    apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
    apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
    apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
    if (maxlvt >= 5)
        apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
    if (maxlvt >= 4)
        apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
    apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
    apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
    apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
    apic_write(APIC_ESR, 0);
    apic_read(APIC_ESR);
    apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
    apic_write(APIC_ESR, 0);
    apic_read(APIC_ESR);
}

struct syscore_ops lapic_syscore_ops = {
    .suspend = lapic_suspend,
    .resume = lapic_resume,
};

static int __init init_lapic_sysfs(void)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        register_syscore_ops(&lapic_syscore_ops);
    return 0;
}

} // extern "C"

core_initcall(init_lapic_sysfs);

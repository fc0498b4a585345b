// Inter-processor interrupts through the interrupt command register: the
// destination-field and shortcut sends, the drivers' mask and broadcast
// operations, the ICR primitives, and the remote-read diagnostic.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/irqflags.h>
#include <tovra/delay.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/irq_vectors.h>
#include <x86/cpufeature.h>
#include <x86/hardirq.h>
#include <x86/processor.h>
#include <x86/setup_percpu.h>
#include "apic_internal.h"

extern "C" {

int no_broadcast;

void native_apic_wait_icr_idle(void)
{
    while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
        cpu_relax();
}

u32 native_safe_apic_wait_icr_idle(void)
{
    u32 send_status;
    int timeout = 0;
    do {
        send_status = native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY;
        if (!send_status)
            break;
        inc_irq_stat(icr_read_retry_count);
        udelay(100);
    } while (timeout++ < 1000);
    return send_status;
}

void native_apic_icr_write(u32 low, u32 id)
{
    // Two writes: an interrupt in between that sends an IPI of its own
    // would leave its destination in ICR2, and this command (an INIT, say)
    // would go to that CPU instead.
    unsigned long flags;
    local_irq_save(flags);
    apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
    apic_write(APIC_ICR, low);
    local_irq_restore(flags);
}

u64 native_apic_icr_read(void)
{
    u32 icr1 = apic_read(APIC_ICR);
    u32 icr2 = apic_read(APIC_ICR2);
    return icr1 | ((u64)icr2 << 32);
}

}

namespace apic_detail {

u32 prepare_icr(unsigned int shortcut, int vector, unsigned int dest)
{
    u32 icr = shortcut | dest;
    // Vector 2 is the NMI: it goes out with NMI delivery, not as a vector.
    if (vector == NMI_VECTOR)
        icr |= APIC_DM_NMI;
    else
        icr |= APIC_DM_FIXED | (u32)vector;
    return icr;
}

} // namespace apic_detail

namespace {

void wait_before_send(int vector)
{
    if (unlikely(vector == NMI_VECTOR))
        apic->safe_wait_icr_idle();
    else
        native_apic_wait_icr_idle();
}

void send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest)
{
    wait_before_send(vector);
    native_apic_mem_write(APIC_ICR, apic_detail::prepare_icr(shortcut, vector, dest));
}

// Interrupts must be off: an interrupt handler's own send must not come
// between the two writes.
void send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest)
{
    wait_before_send(vector);
    native_apic_mem_write(APIC_ICR2, SET_APIC_DEST_FIELD(mask));
    native_apic_mem_write(APIC_ICR, apic_detail::prepare_icr(0, vector, dest));
}

// One destination-field send per CPU of mask, to the id that lookup gives.
template <typename Lookup>
void send_IPI_sequence(const struct cpumask *mask, int vector, bool skip_self,
                       unsigned int dest_mode, Lookup lookup)
{
    unsigned long flags;
    local_irq_save(flags);
    unsigned int me = smp_processor_id();
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        if (skip_self && cpu == me)
            continue;
        send_IPI_dest_field(lookup(cpu), vector, dest_mode);
    }
    local_irq_restore(flags);
}

} // namespace

extern "C" {

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, false, APIC_DEST_PHYSICAL,
                      [](unsigned int cpu) { return (unsigned int)per_cpu(x86_cpu_to_apicid, cpu); });
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, true, APIC_DEST_PHYSICAL,
                      [](unsigned int cpu) { return (unsigned int)per_cpu(x86_cpu_to_apicid, cpu); });
}

void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, false, apic->dest_logical, [](unsigned int cpu) {
        return (unsigned int)per_cpu(x86_cpu_to_logical_apicid, cpu);
    });
}

void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, true, apic->dest_logical, [](unsigned int cpu) {
        return (unsigned int)per_cpu(x86_cpu_to_logical_apicid, cpu);
    });
}

// Flat mode: the mask's first word is the logical destination itself.
void default_send_IPI_mask_logical(const struct cpumask *cpumask, int vector)
{
    unsigned long mask = cpumask_bits(cpumask)[0];
    if (!mask)
        return;
    WARN_ON(mask & ~cpumask_bits(cpu_online_mask)[0]);
    unsigned long flags;
    local_irq_save(flags);
    send_IPI_dest_field((unsigned int)mask, vector, apic->dest_logical);
    local_irq_restore(flags);
}

void default_send_IPI_allbutself(int vector)
{
    if (num_online_cpus() <= 1)
        return;
    // An NMI is never broadcast: the shortcut would also reach CPUs that
    // are not up yet.
    if (no_broadcast || vector == NMI_VECTOR)
        apic->send_IPI_mask_allbutself(cpu_online_mask, vector);
    else
        send_IPI_shortcut(APIC_DEST_ALLBUT, vector, apic->dest_logical);
}

void default_send_IPI_all(int vector)
{
    if (no_broadcast || vector == NMI_VECTOR)
        apic->send_IPI_mask(cpu_online_mask, vector);
    else
        send_IPI_shortcut(APIC_DEST_ALLINC, vector, apic->dest_logical);
}

void default_send_IPI_self(int vector)
{
    send_IPI_shortcut(APIC_DEST_SELF, vector, apic->dest_logical);
}

// Works when per-CPU data may be unreliable (crash paths).
int safe_smp_processor_id(void)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return 0;
    int apicid = (int)hard_smp_processor_id();
    if (apicid == BAD_APICID)
        return 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        if (early_per_cpu(x86_cpu_to_apicid, cpu) == apicid)
            return cpu;
    }
    return 0;
}

static int __init no_ipi_broadcast(char *str)
{
    get_option(&str, &no_broadcast);
    pr_info("Using %s mode\n", no_broadcast ? "No IPI Broadcast" : "IPI Broadcast");
    return 1;
}
__setup("no_ipi_broadcast=", no_ipi_broadcast);

static int __init print_ipi_mode(void)
{
    pr_info("Using IPI %s mode\n", no_broadcast ? "No-Shortcut" : "Shortcut");
    return 0;
}
late_initcall(print_ipi_mode);

void __inquire_remote_apic(int apicid)
{
    static const struct {
        u32 reg;
        const char *name;
    } regs[] = { { APIC_ID, "ID" }, { APIC_LVR, "VERSION" }, { APIC_SPIV, "SPIV" } };

    pr_info("smpboot: Inquiring remote APIC 0x%x...\n", apicid);
    for (const auto &r : regs) {
        pr_info("smpboot: ... APIC 0x%x %s: ", apicid, r.name);
        if (apic->safe_wait_icr_idle())
            pr_cont("a previous APIC delivery may have failed\n");
        apic->icr_write(APIC_DM_REMRD | (r.reg >> 4), (u32)apicid);

        u32 status = 0;
        int timeout = 0;
        do {
            udelay(100);
            status = apic_read(APIC_ICR) & APIC_ICR_RR_MASK;
        } while (status == APIC_ICR_RR_INPROG && timeout++ < 1000);

        if (status == APIC_ICR_RR_VALID)
            pr_cont("%08x\n", apic_read(APIC_RRR));
        else
            pr_cont("failed\n");
    }
}

void default_inquire_remote_apic(int apicid)
{
    if (apic_verbosity >= APIC_DEBUG)
        __inquire_remote_apic(apicid);
}

}

// Start-up of the secondary CPUs: the possible-CPU map, the boot CPU's
// preparation, the wake-up through the real-mode trampoline with INIT and
// STARTUP IPIs, the call-in/call-out handshake, the new CPU's own set-up,
// and the sibling, core and last-level-cache maps.
//
// CPUs come up one at a time (the generic hotplug code serialises them), so
// the handshake masks' writers, init_deasserted, the warm-reset vector and
// the trampoline are used by one bring-up at a time.
#include <tovra/watchdog.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/kstrtox.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <x86/paravirt.h>
#include <x86/mtrr.h>
#include <x86/alternative.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/current.h>
#include <x86/desc.h>
#include <x86/fpu-internal.h>
#include <x86/hw_irq.h>
#include <x86/io_apic.h>
#include <x86/irqflags.h>
#include <x86/mpspec.h>
#include <x86/nmi.h>
#include <x86/acpi.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/preempt.h>
#include <x86/process.h>
#include <x86/realmode.h>
#include <x86/rtc.h>
#include <x86/setup_percpu.h>
#include <x86/smp.h>
#include <x86/tlbflush.h>
#include <x86/tsc.h>
#include <x86/topology.h>
#include <x86/x86_init.h>
#include <x86/misc.h>

extern "C" {
int setup_possible_cpus = -1;

DEFINE_PER_CPU_SHARED_ALIGNED(struct cpuinfo_x86, cpu_info);
DEFINE_PER_CPU(int, cpu_state);

DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_llc_shared_map);
EXPORT_PER_CPU_SYMBOL(cpu_sibling_map);
EXPORT_PER_CPU_SYMBOL(cpu_core_map);
DEFINE_PER_CPU(u16, cpu_llc_id) = BAD_APICID;
int smp_num_siblings = 1;

cpumask_var_t cpu_callout_mask;
cpumask_var_t cpu_callin_mask;
cpumask_var_t cpu_sibling_setup_mask;

atomic_t init_deasserted;
int enable_start_cpu0;
int cpu0_logical_apicid;

// The boot head's descriptor of the GDT a starting CPU loads, and the
// physical address of the page tables it starts on.
extern struct desc_ptr early_gdt_descr;

static int __init _setup_possible_cpus(char *str)
{
    get_option(&str, &setup_possible_cpus);
    return 0;
}
}
early_param("possible_cpus", _setup_possible_cpus);

extern "C" void __init prefill_possible_map(void)
{
    if (!num_processors)
        num_processors = 1;
    unsigned int limit = setup_max_cpus ? setup_max_cpus : 1;
    int possible;
    if (setup_possible_cpus == -1) {
        possible = (int)num_processors;
        if (setup_max_cpus)
            possible += (int)disabled_cpus;
    } else {
        possible = setup_possible_cpus;
    }
    // The boot CPU is always possible, whatever the option said.
    if (possible < 1)
        possible = 1;
    total_cpus = max((unsigned int)possible, num_processors + disabled_cpus);
    if (possible > nr_cpu_ids) {
        printk(KERN_WARNING "smpboot: %d Processors exceeds NR_CPUS limit of %d\n", possible,
               nr_cpu_ids);
        possible = nr_cpu_ids;
    }
    if (!setup_max_cpus && (unsigned int)possible > limit) {
        printk(KERN_WARNING "smpboot: %d Processors exceeds max_cpus limit of %u\n", possible,
               setup_max_cpus);
        possible = (int)limit;
    }
    printk(KERN_INFO "smpboot: Allowing %d CPUs, %d hotplug CPUs\n", possible,
           max(possible - (int)num_processors, 0));
    for (int i = 0; i < NR_CPUS; i++)
        set_cpu_possible(i, i < possible);
    nr_cpu_ids = possible;
}


// ---------------------------------------------------------------------------
// Topology maps.

extern "C" {

const struct cpumask *cpu_coregroup_mask(int cpu)
{
    return cpu_llc_shared_mask(cpu);
}

}

namespace {

bool match_smt(int a, int b)
{
    const struct cpuinfo_x86 &c = cpu_data(a), &o = cpu_data(b);
    if (c.phys_proc_id != o.phys_proc_id)
        return false;
    if (cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT))
        return per_cpu(cpu_llc_id, a) == per_cpu(cpu_llc_id, b) &&
               c.compute_unit_id == o.compute_unit_id;
    return c.cpu_core_id == o.cpu_core_id;
}

bool match_llc(int a, int b)
{
    return per_cpu(cpu_llc_id, a) != BAD_APICID && per_cpu(cpu_llc_id, a) == per_cpu(cpu_llc_id, b);
}

bool match_package(int a, int b)
{
    return cpu_data(a).phys_proc_id == cpu_data(b).phys_proc_id;
}

// Both CPUs in each other's mask.
template <typename Map> void link_mask(Map &map, int a, int b)
{
    cpumask_set_cpu(a, per_cpu(map, b));
    cpumask_set_cpu(b, per_cpu(map, a));
}

} // namespace

extern "C" void set_cpu_sibling_map(int cpu)
{
    bool has_smt = smp_num_siblings > 1;
    bool has_mp = has_smt || boot_cpu_data.x86_max_cores > 1;
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    int i;

    cpumask_set_cpu(cpu, cpu_sibling_setup_mask);
    if (!has_mp) {
        cpumask_set_cpu(cpu, per_cpu(cpu_sibling_map, cpu));
        cpumask_set_cpu(cpu, per_cpu(cpu_llc_shared_map, cpu));
        cpumask_set_cpu(cpu, per_cpu(cpu_core_map, cpu));
        c->booted_cores = 1;
        return;
    }

    for_each_cpu(i, cpu_sibling_setup_mask) {
        if (i == cpu || (has_smt && match_smt(cpu, i)))
            link_mask(cpu_sibling_map, cpu, i);
        if (i == cpu || match_llc(cpu, i))
            link_mask(cpu_llc_shared_map, cpu, i);
    }

    // A CPU alone in its sibling map starts a new core of its package.
    bool new_core = cpumask_weight(per_cpu(cpu_sibling_map, cpu)) == 1;
    for_each_cpu(i, cpu_sibling_setup_mask) {
        if (i != cpu && !match_package(cpu, i))
            continue;
        link_mask(cpu_core_map, cpu, i);
        if (new_core) {
            if ((int)cpumask_first(per_cpu(cpu_sibling_map, i)) == i)
                c->booted_cores++;
            if (i != cpu)
                cpu_data(i).booted_cores++;
        } else if (i != cpu && !c->booted_cores) {
            c->booted_cores = cpu_data(i).booted_cores;
        }
    }
}

// ---------------------------------------------------------------------------
// Identification records.

extern "C" {

void smp_store_boot_cpu_info(void)
{
    struct cpuinfo_x86 *c = &cpu_data(0);
    *c = boot_cpu_data;
    c->cpu_index = 0;
}

// On the CPU itself.
void smp_store_cpu_info(int id)
{
    struct cpuinfo_x86 *c = &cpu_data(id);
    *c = boot_cpu_data;
    c->cpu_index = (u16)id;
    identify_secondary_cpu(c);
}

// ---------------------------------------------------------------------------
// The boot CPU's side.

void native_smp_prepare_boot_cpu(void)
{
    int me = smp_processor_id();
    switch_to_new_gdt(me);
    cpumask_set_cpu(me, cpu_callout_mask);
    per_cpu(cpu_state, me) = CPU_ONLINE;
}

void arch_disable_smp_support(void)
{
    disable_ioapic_support();
}

void arch_enable_nonboot_cpus_begin(void)
{
    set_mtrr_aps_delayed_init();
}

void arch_enable_nonboot_cpus_end(void)
{
    mtrr_aps_init();
}

}

// The machine runs on the boot CPU alone.
extern "C" {
static void __init disable_smp(void)
{
    init_cpu_present(cpumask_of(0));
    init_cpu_possible(cpumask_of(0));
    io_apic_irqs = 0;
    if (smp_found_config)
        physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
    else
        physid_set_mask_of_physid(0, &phys_cpu_present_map);
    cpumask_set_cpu(0, per_cpu(cpu_sibling_map, 0));
    cpumask_set_cpu(0, per_cpu(cpu_core_map, 0));
}
}

namespace {

// 0 when SMP may go on; -1 after setting up what the uniprocessor needs.
int __init smp_sanity_check(unsigned int max_cpus)
{
    int boot_id = (int)boot_cpu_physical_apicid;
    if (!physid_isset(hard_smp_processor_id(), phys_cpu_present_map)) {
        printk(KERN_WARNING "smpboot: weird, boot CPU (#%d) not listed by the BIOS\n",
               hard_smp_processor_id());
        physid_set(hard_smp_processor_id(), phys_cpu_present_map);
    }

    if (!smp_found_config && !acpi_lapic) {
        preempt_enable();
        printk(KERN_NOTICE "smpboot: SMP motherboard not detected\n");
        disable_smp();
        if (APIC_init_uniprocessor())
            printk(KERN_NOTICE "smpboot: Local APIC not detected. Using dummy APIC emulation.\n");
        preempt_disable();
        return -1;
    }

    if (!apic->check_phys_apicid_present(boot_id)) {
        printk(KERN_NOTICE "smpboot: weird, boot CPU (#%d) not listed by the BIOS\n", boot_id);
        physid_set(hard_smp_processor_id(), phys_cpu_present_map);
    }

    if (APIC_INTEGRATED(apic_version[boot_id & (MAX_LOCAL_APIC - 1)]) &&
        !cpu_has(&boot_cpu_data, X86_FEATURE_APIC)) {
        if (!disable_apic) {
            printk(KERN_ERR "smpboot: BIOS bug, local APIC #%d not detected!...\n", boot_id);
            printk(KERN_ERR "smpboot: ... forcing use of dummy APIC emulation (tell your hw vendor)\n");
        }
        nr_ioapics = 0;
        disable_ioapic_support();
        return -1;
    }

    verify_local_APIC();

    if (!max_cpus) {
        printk(KERN_INFO "smpboot: SMP mode deactivated\n");
        nr_ioapics = 0;
        connect_bsp_APIC();
        setup_local_APIC();
        bsp_end_local_APIC_setup();
        return -1;
    }
    return 0;
}

bool ioapics_used(void)
{
    return !skip_ioapic_setup && nr_ioapics;
}

} // namespace

extern "C" void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
    unsigned int i;

    preempt_disable();
    for_each_possible_cpu(i)
        cpu_data(i).cpu_index = (u16)nr_cpu_ids;
    smp_store_boot_cpu_info();
    cpumask_copy(cpu_callin_mask, cpumask_of(0));
    mb();
    for_each_possible_cpu(i) {
        cpumask_clear(per_cpu(cpu_sibling_map, i));
        cpumask_clear(per_cpu(cpu_core_map, i));
        cpumask_clear(per_cpu(cpu_llc_shared_map, i));
    }
    set_cpu_sibling_map(0);
    // The boot CPU's line comes first, whatever the checks below decide.
    printk(KERN_INFO "smpboot: CPU%d: ", 0);
    print_cpu_info(&cpu_data(0));

    if (smp_sanity_check(max_cpus) < 0) {
        printk(KERN_INFO "smpboot: SMP disabled\n");
        disable_smp();
        preempt_enable();
        return;
    }

    default_setup_apic_routing();
    if (read_apic_id() != boot_cpu_physical_apicid)
        panic("Boot APIC ID in local APIC unexpected (%d vs %d)", read_apic_id(),
              boot_cpu_physical_apicid);

    connect_bsp_APIC();
    setup_local_APIC();
    cpu0_logical_apicid = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));
    if (ioapics_used())
        enable_IO_APIC();
    bsp_end_local_APIC_setup();
    if (apic->setup_portio_remap)
        apic->setup_portio_remap();
    if (ioapics_used())
        setup_IO_APIC();
    else
        nr_ioapics = 0;

    x86_init.timers.setup_percpu_clockev();
    set_mtrr_aps_delayed_init();
    preempt_enable();
}

extern "C" void __init native_smp_cpus_done(unsigned int max_cpus)
{
    unsigned long bogosum = 0;
    int cpu;

    printk(KERN_DEBUG "smpboot: Boot done\n");
    for_each_cpu(cpu, cpu_callout_mask)
        bogosum += cpu_data(cpu).loops_per_jiffy;
    printk(KERN_INFO "smpboot: Total of %d processors activated (%lu.%02lu BogoMIPS)\n",
           num_online_cpus(), bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
    printk(KERN_DEBUG "smpboot: Before bogocount - setting activated=1\n");
    setup_ioapic_dest();
    mtrr_aps_init();
}

extern "C" void __init smp_announce(void)
{
    printk(KERN_INFO "x86: Booted up %d node%s, %d CPUs\n", 1, "", num_online_cpus());
}

// ---------------------------------------------------------------------------
// Waking a CPU.

namespace {

// "x86: Booting SMP configuration:" and the CPU numbers on one line while
// booting; one line per CPU afterwards.
void announce_cpu(int cpu, int apicid)
{
    static int current_node = -1;
    static int width, node_width;
    int node = 0;

    if (!width)
        width = num_digits((int)num_possible_cpus()) + 1;
    if (!node_width)
        node_width = num_digits(1) + 1;
    if (cpu == 1)
        printk(KERN_INFO "x86: Booting SMP configuration:\n");

    if (system_state == SYSTEM_BOOTING) {
        if (node != current_node) {
            if (current_node > -1)
                printk(KERN_CONT "\n");
            current_node = node;
            printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - num_digits(node), " ", node);
        }
        if (cpu == 1)
            printk(KERN_CONT "%*s", width + 1, " ");
        printk(KERN_CONT "%*s#%d", width - num_digits(cpu), " ", cpu);
    } else {
        printk(KERN_INFO "smpboot: Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
    }
}

void set_warm_reset_vector(unsigned long start_eip)
{
    {
        spin_guard g(&rtc_lock);
        CMOS_WRITE(0xa, 0xf);
    }
    __flush_tlb_all();
    printk(KERN_DEBUG "smpboot: 1.\n");
    *(volatile u16 *)__va(apic->trampoline_phys_high) = (u16)(start_eip >> 4);
    printk(KERN_DEBUG "smpboot: 2.\n");
    *(volatile u16 *)__va(apic->trampoline_phys_low) = (u16)(start_eip & 0xf);
    printk(KERN_DEBUG "smpboot: 3.\n");
}

void restore_warm_reset_vector(void)
{
    {
        spin_guard g(&rtc_lock);
        CMOS_WRITE(0, 0xf);
    }
    __flush_tlb_all();
    *(volatile u32 *)__va(apic->trampoline_phys_low) = 0;
}

volatile u32 *trampoline_status_word(void)
{
    return (volatile u32 *)__va(real_mode_header->trampoline_status);
}

// ESR is written before it is read only where it has room for that.
u32 read_cleared_esr(int maxlvt)
{
    if (maxlvt > 3)
        apic_write(APIC_ESR, 0);
    return apic_read(APIC_ESR);
}

void report_send_errors(u32 send_status, u32 accept_status)
{
    if (send_status)
        printk(KERN_ERR "smpboot: APIC never delivered???\n");
    if (accept_status)
        printk(KERN_ERR "smpboot: APIC delivery error (%x)\n", accept_status);
}

} // namespace

extern "C" {
static int wakeup_cpu0_nmi(unsigned int type, struct pt_regs *regs)
{
    int cpu = smp_processor_id();
    if (cpu == 0 && !cpu_online(cpu) && enable_start_cpu0)
        return NMI_HANDLED;
    return NMI_DONE;
}
}

extern "C" int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip)
{
    int maxlvt = lapic_get_maxlvt();
    u32 accept_status = 0;

    apic_icr_write(APIC_DM_NMI | (u32)apic->dest_logical, (u32)apicid);
    printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
    u32 send_status = apic->safe_wait_icr_idle();
    udelay(200);
    if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)]))
        accept_status = read_cleared_esr(maxlvt) & 0xef;
    printk(KERN_DEBUG "smpboot: NMI sent\n");
    report_send_errors(send_status, accept_status);
    return (int)(send_status | accept_status);
}

// The CPUs that the firmware started itself on the last wake-up from
// sleep, each until it is brought up once more (x86_acpi_suspend_lowlevel).
static cpumask_t firmware_started_cpus;
// The next INIT-STARTUP sequence goes to such a CPU.
static bool reinit_before_startup;

static void send_init(int phys_apicid)
{
    apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, (u32)phys_apicid);
    apic->safe_wait_icr_idle();
    mdelay(10);
    apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, (u32)phys_apicid);
    apic->safe_wait_icr_idle();
}

// The firmware may leave the CPUs it started running code it has already
// taken back: its start-up page is our memory again before they reach it,
// and they run whatever lies there in real mode, storing where it points.
// Until they are brought up again each waits for a STARTUP, held by an
// INIT; under instruction counting one that runs would also take the turns
// the boot CPU needs to get that far. A STARTUP of the firmware's still
// pending outlives this INIT: the one before our STARTUPs takes it back.
void smp_firmware_started_cpus(void)
{
    cpumask_copy(&firmware_started_cpus, cpu_possible_mask);
    cpumask_clear_cpu(smp_processor_id(), &firmware_started_cpus);
    if (disable_apic ||
        !APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)]))
        return;
    unsigned int cpu;
    for_each_cpu(cpu, &firmware_started_cpus) {
        int apicid = apic->cpu_present_to_apicid((int)cpu);
        if (cpu_present(cpu) && apicid != (int)BAD_APICID && physid_isset(apicid, phys_cpu_present_map))
            send_init(apicid);
    }
}

extern "C" int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
    int maxlvt = lapic_get_maxlvt();
    u32 send_status, accept_status = 0;
    bool integrated = APIC_INTEGRATED(apic_version[phys_apicid & (MAX_LOCAL_APIC - 1)]);

    if (integrated)
        read_cleared_esr(maxlvt);

    printk(KERN_DEBUG "smpboot: Asserting INIT\n");
    apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, (u32)phys_apicid);
    printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
    send_status = apic->safe_wait_icr_idle();
    mdelay(10);

    printk(KERN_DEBUG "smpboot: Deasserting INIT\n");
    apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, (u32)phys_apicid);
    printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
    send_status = apic->safe_wait_icr_idle();
    mb();
    atomic_set(&init_deasserted, 1);
    // A STARTUP the firmware sent on its way through the wake-up may still
    // be pending at a CPU it started when the INIT above arrives; the
    // emulator keeps it across the INIT, the CPU runs the firmware's
    // parking code and ignores the STARTUPs below. A second INIT after the
    // wait takes it back from wherever that STARTUP sent it.
    if (integrated && reinit_before_startup)
        send_init(phys_apicid);

    // A discrete 82489DX takes INIT only.
    int num_starts = integrated ? 2 : 0;
    // A hypervisor may start the CPU itself instead of seeing the IPIs.
    pv_apic_ops.startup_ipi_hook(phys_apicid, start_eip, stack_start);
    printk(KERN_DEBUG "smpboot: #startup loops: %d\n", num_starts);

    for (int j = 1; j <= num_starts; j++) {
        printk(KERN_DEBUG "smpboot: Sending STARTUP #%d\n", j);
        read_cleared_esr(maxlvt);
        printk(KERN_DEBUG "smpboot: After apic_write\n");
        apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), (u32)phys_apicid);
        udelay(300);
        printk(KERN_DEBUG "smpboot: Startup point 1\n");
        printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
        send_status = apic->safe_wait_icr_idle();
        udelay(200);
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        // Bit 4, "Redirectable IPI", is not an error here.
        accept_status = apic_read(APIC_ESR) & 0xef;
        if (send_status || accept_status)
            break;
    }
    printk(KERN_DEBUG "smpboot: After Startup\n");
    report_send_errors(send_status, accept_status);
    return (int)(send_status | accept_status);
}

// One secondary's start: armed by the boot CPU before the wake-up, claimed
// by the new CPU before it touches anything it shares, or taken back by a
// boot CPU that gave up waiting. A CPU that comes too late stops itself,
// and the boot CPU holds it in INIT: it never finishes a start-up that
// nobody waits for any more.
enum ap_start : int { AP_START_NONE, AP_START_ARMED, AP_START_CLAIMED, AP_START_ABANDONED };
static atomic_t ap_start_state[NR_CPUS];

// The test image makes a secondary late here; before the claim, so it may
// only spin on its own.
extern "C" __attribute__((weak)) void smpboot_ap_entry_hook(int cpu)
{
}

// And here, late for the counter check, while the boot CPU waits for it.
extern "C" __attribute__((weak)) void smpboot_ap_tsc_sync_hook(int cpu)
{
}

static bool ap_claim_start(int cpu)
{
    return atomic_cmpxchg(&ap_start_state[cpu], AP_START_ARMED, AP_START_CLAIMED) ==
           AP_START_ARMED;
}

// True when the boot CPU took the start back before the new CPU claimed it.
static bool ap_abandon_start(int cpu)
{
    return atomic_cmpxchg(&ap_start_state[cpu], AP_START_ARMED, AP_START_ABANDONED) ==
           AP_START_ARMED;
}

// Until the INIT that the boot CPU sends (CPU 0: the NMI of its next
// bring-up): nothing shared is touched.
[[noreturn]] static void ap_stop_late(void)
{
    local_irq_disable();
    hlt_play_dead();
    for (;;)
        native_halt();
}

namespace {

// CPU 0 after it was offlined: an NMI sends it back through start_cpu0.
int wakeup_cpu_via_init_nmi(int cpu, unsigned long start_ip, int apicid, bool *nmi_registered)
{
    if (cpu)
        return wakeup_secondary_cpu_via_init(apicid, start_ip);

    int err = register_nmi_handler(NMI_LOCAL, wakeup_cpu0_nmi, 0, "wake_cpu0");
    if (err)
        return err;
    *nmi_registered = true;
    enable_start_cpu0 = 1;
    int id = apic->dest_logical ? cpu0_logical_apicid : apicid;
    return wakeup_secondary_cpu_via_nmi(id, start_ip);
}

} // namespace

extern "C" int do_boot_cpu(int apicid, int cpu, struct task_struct *idle)
{
    unsigned long start_ip = real_mode_header->trampoline_start;
    bool nmi_registered = false, alive = false;
    int boot_error;

    alternatives_enable_smp();
    idle->thread.sp = (unsigned long)task_pt_regs(idle);
    per_cpu(current_task, cpu) = idle;
    // The idle task starts with preemption disabled by start_secondary.
    per_cpu(__preempt_count, cpu) = (int)PREEMPT_ENABLED;
    irq_ctx_init(cpu);
    early_gdt_descr.address = (unsigned long)per_cpu(gdt_page, cpu).gdt;
    initial_code = (unsigned long)start_secondary;
    stack_start = idle->thread.sp;

    announce_cpu(cpu, apicid);

    atomic_set(&init_deasserted, 0);
    printk(KERN_DEBUG "smpboot: Setting warm reset code and vector.\n");
    set_warm_reset_vector(start_ip);
    if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)])) {
        apic_write(APIC_ESR, 0);
        apic_read(APIC_ESR);
    }

    reinit_before_startup = cpumask_test_and_clear_cpu(cpu, &firmware_started_cpus);
    atomic_set(&ap_start_state[cpu], AP_START_ARMED);
    if (apic->wakeup_secondary_cpu)
        boot_error = apic->wakeup_secondary_cpu(apicid, start_ip);
    else
        boot_error = wakeup_cpu_via_init_nmi(cpu, start_ip, apicid, &nmi_registered);
    reinit_before_startup = false;
    // Errors in the sends, yet the CPU claimed its start: it is on its
    // way and is waited for like any other.
    if (boot_error && !ap_abandon_start(cpu))
        boot_error = 0;

    if (!boot_error) {
        printk(KERN_DEBUG "smpboot: Before Callout %d\n", cpu);
        cpumask_set_cpu(cpu, cpu_callout_mask);
        printk(KERN_DEBUG "smpboot: After Callout %d\n", cpu);

        // Up to 5 s by the clock (a delay loop calibrated on a loaded host
        // can be off by a hundred times); other tasks run between the looks.
        // A CPU that claimed its start is on its way: it is waited for.
        unsigned long timeout = jiffies + 5 * HZ;
        while (!cpumask_test_cpu(cpu, cpu_callin_mask)) {
            if (time_after(jiffies, timeout) && ap_abandon_start(cpu))
                break;
            udelay(100);
            schedule();
        }
        if (cpumask_test_cpu(cpu, cpu_callin_mask)) {
            print_cpu_msr(&cpu_data(cpu));
            printk(KERN_DEBUG "smpboot: CPU%d: has booted.\n", cpu);
        } else {
            boot_error = 1;
            if (*trampoline_status_word() == TRAMPOLINE_STATUS_RAN) {
                printk(KERN_ERR "smpboot: CPU%d: Stuck ??\n", cpu);
                alive = true;
            } else {
                printk(KERN_ERR "smpboot: CPU%d: Not responding\n", cpu);
            }
            if (apic->inquire_remote_apic)
                apic->inquire_remote_apic(apicid);
        }
    }
    if (boot_error) {
        // Whatever it was doing (not started, or stopped at its late
        // claim), it waits for a STARTUP again, as a later bring-up needs.
        // CPU 0 is the boot processor, which an INIT sends to the firmware:
        // it halts at its claim until the NMI of its next bring-up.
        if (!cpu)
            enable_start_cpu0 = 0;
        else if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & (MAX_LOCAL_APIC - 1)]))
            send_init(apicid);
    }

    if (boot_error) {
        cpumask_clear_cpu(cpu, cpu_callout_mask);
        cpumask_clear_cpu(cpu, cpu_initialized_mask);
        // A CPU that ran but came late is there, held: a later bring-up
        // may try it again.
        if (!alive) {
            set_cpu_present(cpu, false);
            per_cpu(x86_cpu_to_apicid, cpu) = BAD_APICID;
        }
    }
    *trampoline_status_word() = 0;
    restore_warm_reset_vector();
    if (nmi_registered)
        unregister_nmi_handler(NMI_LOCAL, "wake_cpu0");
    return boot_error;
}

extern "C" int native_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
    int apicid = apic->cpu_present_to_apicid((int)cpu);

    WARN_ON(irqs_disabled());
    printk(KERN_DEBUG "smpboot: ++++++++++++++++++++=_---CPU UP  %u\n", cpu);

    if (apicid == (int)BAD_APICID || !physid_isset(apicid, phys_cpu_present_map) ||
        !apic->apic_id_valid(apicid)) {
        printk(KERN_ERR "smpboot: %s: bad cpu %d\n", __func__, cpu);
        return -EINVAL;
    }
    if (cpumask_test_cpu(cpu, cpu_callin_mask)) {
        printk(KERN_DEBUG "smpboot: do_boot_cpu %d Already started\n", cpu);
        return -ENOSYS;
    }

    mtrr_save_state();
    per_cpu(cpu_state, cpu) = CPU_UP_PREPARE;
    per_cpu(fpu_owner_task, cpu) = nullptr;

    if (do_boot_cpu(apicid, (int)cpu, tidle)) {
        printk(KERN_DEBUG "smpboot: do_boot_cpu failed %d\n", (int)cpu);
        return -EIO;
    }

    {
        irq_guard g;
        check_tsc_sync_source((int)cpu);
    }
    while (!cpu_online(cpu)) {
        cpu_relax();
        touch_nmi_watchdog();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The new CPU's side.

extern "C" {
static void smp_callin(void)
{
    int cpuid = smp_processor_id();

    if (apic->wait_for_init_deassert && cpuid)
        apic->wait_for_init_deassert(&init_deasserted);

    int phys_id = (int)read_apic_id();
    if (cpumask_test_cpu(cpuid, cpu_callin_mask))
        panic("%s: phys CPU#%d, CPU#%d already present??\n", __func__, phys_id, cpuid);
    printk(KERN_DEBUG "smpboot: CPU#%d (phys ID: %d) waiting for CALLOUT\n", cpuid, phys_id);

    unsigned long timeout = jiffies + 2 * HZ;
    while (!cpumask_test_cpu(cpuid, cpu_callout_mask)) {
        if (time_after(jiffies, timeout))
            panic("%s: CPU%d started up but did not get a callout!\n", __func__, cpuid);
        cpu_relax();
    }

    printk(KERN_DEBUG "smpboot: CALLIN, before setup_local_APIC()\n");
    if (apic->smp_callin_clear_local_apic)
        apic->smp_callin_clear_local_apic();
    setup_local_APIC();
    end_local_APIC_setup();
    {
        irq_guard g;
        lock_vector_lock();
        setup_vector_irq(cpuid);
        unlock_vector_lock();
    }
    smp_store_cpu_info(cpuid);
    calibrate_delay();
    cpu_data(cpuid).loops_per_jiffy = loops_per_jiffy;
    printk(KERN_DEBUG "smpboot: Stack at about %p\n", (void *)&cpuid);

    set_cpu_sibling_map(cpuid);
    wmb();
    notify_cpu_starting((unsigned int)cpuid);
    cpumask_set_cpu(cpuid, cpu_callin_mask);
}
}

pause_point_of<int> ap_online_pause;

extern "C" void start_secondary(void *unused)
{
    smpboot_ap_entry_hook(raw_smp_processor_id());
    if (!ap_claim_start(raw_smp_processor_id()))
        ap_stop_late();
    // This CPU's scheduler clock stopped at its last tick before it went
    // down (or at start-up): without a fresh tick its first log lines would
    // be stamped back then. Interrupts are still off.
    sched_clock_tick();
    cpu_init();
    x86_cpuinit.early_percpu_clock_init();
    preempt_disable();
    smp_callin();

    enable_start_cpu0 = 0;
    // Off the boot head's tables; the global pages too.
    write_cr3(__pa_symbol(swapper_pg_dir));
    __flush_tlb_all();

    smpboot_ap_tsc_sync_hook(raw_smp_processor_id());
    check_tsc_sync_target();

    int cpu = smp_processor_id();
    ap_online_pause.reached(cpu);
    lock_vector_lock();
    set_cpu_online(cpu, true);
    unlock_vector_lock();
    per_cpu(cpu_state, cpu) = CPU_ONLINE;
    x86_platform.nmi_init();

    local_irq_enable();
    x86_cpuinit.setup_percpu_clockev();
    wmb();
    cpu_startup_entry(CPUHP_ONLINE);
}

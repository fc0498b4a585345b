// The paravirtual guest's SMP: vCPUs are started with a context handed to
// the hypervisor instead of INIT/STARTUP, stopped by taking the vCPU down,
// and the APIC's IPI senders become event-channel notifications.
#include "xen-ops.h"
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hvc-console.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/arch_x86_32.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <x86/io_apic.h>
#include <x86/irq_vectors.h>
#include <x86/mpspec.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/segment.h>
#include <x86/smp.h>
#include <x86/xen/page.h>
#include <x86/xen/pv.h>
#include "cpu_ops_pv.h"

extern "C" {
struct cpumask xen_cpu_initialized_map;
DECLARE_PER_CPU(unsigned long, xen_cr3);
}

namespace {

// Room for one register frame below the top of the idle thread's stack.
constexpr unsigned long START_FRAME = 68;
// I/O privilege 1: the kernel runs in ring 1.
constexpr u32 START_EFLAGS = 0x1000;

// The CPU's GDT page, read-only (with its direct-map alias) before the
// hypervisor takes it as a descriptor table.
unsigned long gdt_frame(int cpu)
{
    struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
    BUG_ON((unsigned long)gdt & ~PAGE_MASK);
    unsigned long mfn = (unsigned long)(arbitrary_virt_to_machine(gdt) >> PAGE_SHIFT);
    make_lowmem_page_readonly(gdt);
    unsigned long pfn = mfn_to_pfn(mfn);
    void *alias = __va((phys_addr_t)pfn << PAGE_SHIFT);
    if (pfn < max_low_pfn && alias != (void *)gdt)
        make_lowmem_page_readonly(alias);
    return mfn;
}

// Every CPU can run on the kernel's own page directory. (A host test runs
// unprivileged: there is no CR3 to load.)
void load_kernel_pgd()
{
#ifndef TOVRA_HOST
    write_cr3(__pa_symbol(swapper_pg_dir));
#endif
}

} // namespace

extern "C" {

// A vCPU takes its first context once; later bring-ups only bring it up.
int cpu_initialize_context(unsigned int cpu, struct task_struct *idle)
{
    cpumask_set_cpu(cpu, cpu_callout_mask);
    if (cpumask_test_and_set_cpu(cpu, &xen_cpu_initialized_map))
        return 0;
    auto *ctxt = (struct vcpu_guest_context *)kzalloc(sizeof(struct vcpu_guest_context),
                                                       GFP_KERNEL);
    if (!ctxt) {
        cpumask_clear_cpu(cpu, &xen_cpu_initialized_map);
        return -ENOMEM;
    }
    struct cpu_user_regs &r = ctxt->user_regs;
    ctxt->flags = VGCF_in_kernel;
    r.eip = (u32)(unsigned long)cpu_bringup_and_idle;
    r.eflags = START_EFLAGS;
    r.cs = __KERNEL_CS;
    r.ds = __USER_DS;
    r.es = __USER_DS;
    r.ss = __KERNEL_DS;
    r.fs = __KERNEL_PERCPU;
    r.gs = 0;
    r.esp = (u32)(idle->thread.sp0 - START_FRAME);
    xen_copy_trap_info(ctxt->trap_ctxt);
    ctxt->ldt_ents = 0;
    ctxt->gdt_frames[0] = (u32)gdt_frame((int)cpu);
    ctxt->gdt_ents = GDT_ENTRIES;
    ctxt->kernel_ss = __KERNEL_DS;
    ctxt->kernel_sp = (u32)idle->thread.sp0;
    ctxt->event_callback_cs = __KERNEL_CS;
    ctxt->event_callback_eip = (u32)(unsigned long)xen_hypervisor_callback;
    ctxt->failsafe_callback_cs = __KERNEL_CS;
    ctxt->failsafe_callback_eip = (u32)(unsigned long)xen_failsafe_callback;
    per_cpu(xen_cr3, cpu) = (unsigned long)__pa(swapper_pg_dir);
    ctxt->ctrlreg[3] = xen_pfn_to_cr3((u32)pfn_to_mfn(PFN_DOWN(__pa(swapper_pg_dir))));
    if (HYPERVISOR_vcpu_op(VCPUOP_initialise, (int)cpu, ctxt))
        BUG();
    kfree(ctxt);
    return 0;
}

// The native vector an APIC sender is given, as a Xen IPI; -1 for one
// this guest has none for.
int xen_map_vector(int vector)
{
    switch (vector) {
    case RESCHEDULE_VECTOR:
        return XEN_RESCHEDULE_VECTOR;
    case CALL_FUNCTION_VECTOR:
        return XEN_CALL_FUNCTION_VECTOR;
    case CALL_FUNCTION_SINGLE_VECTOR:
        return XEN_CALL_FUNCTION_SINGLE_VECTOR;
    case IRQ_WORK_VECTOR:
        return XEN_IRQ_WORK_VECTOR;
    default:
        printk(KERN_ERR "xen: vector 0x%x is not implemented\n", vector);
        return -1;
    }
}

void xen_send_IPI_mask(const struct cpumask *mask, int vector)
{
    int ipi = xen_map_vector(vector);
    if (ipi >= 0)
        __xen_send_IPI_mask(mask, (enum ipi_vector)ipi);
}

void xen_send_IPI_all(int vector)
{
    xen_send_IPI_mask(cpu_online_mask, vector);
}

void xen_send_IPI_self(int vector)
{
    int ipi = xen_map_vector(vector);
    if (ipi >= 0)
        xen_send_IPI_one(smp_processor_id(), (enum ipi_vector)ipi);
}

void xen_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
    int ipi = xen_map_vector(vector);
    if (ipi < 0 || num_online_cpus() == 1)
        return;
    unsigned self = smp_processor_id();
    unsigned cpu;
    for_each_cpu_and(cpu, mask, cpu_online_mask) {
        if (cpu != self)
            xen_send_IPI_one(cpu, (enum ipi_vector)ipi);
    }
}

void xen_send_IPI_allbutself(int vector)
{
    xen_send_IPI_mask_allbutself(cpu_online_mask, vector);
}

// An ordinary domain: every vCPU the hypervisor knows is possible.
void xen_fill_possible_map(void)
{
    if (xen_initial_domain())
        return;
    for (int i = 0; i < nr_cpu_ids; i++) {
        if (HYPERVISOR_vcpu_op(VCPUOP_is_up, i, nullptr) >= 0) {
            num_processors++;
            set_cpu_possible((unsigned)i, true);
        }
    }
}

// The initial domain counts its vCPUs again. The CPU-ID limit ends just
// past the last vCPU that exists, so a gap below it cannot cut one off.
void xen_filter_cpu_maps(void)
{
    if (!xen_initial_domain())
        return;
    num_processors = 0;
    disabled_cpus = 0;
    int limit = 0;
    for (int i = 0; i < nr_cpu_ids; i++) {
        if (HYPERVISOR_vcpu_op(VCPUOP_is_up, i, nullptr) >= 0) {
            num_processors++;
            set_cpu_possible((unsigned)i, true);
            limit = i + 1;
        } else {
            set_cpu_possible((unsigned)i, false);
            set_cpu_present((unsigned)i, false);
        }
    }
    if (limit > 0 && limit < nr_cpu_ids)
        nr_cpu_ids = limit;
}

// While more than one CPU is possible and more than max are, the highest
// possible CPU stops being possible.
void xen_trim_possible_cpus(unsigned int max_cpus)
{
    while (num_possible_cpus() > 1 && num_possible_cpus() > max_cpus) {
        unsigned last = 0, cpu;
        for_each_possible_cpu(cpu)
            last = cpu;
        set_cpu_possible(last, false);
    }
    unsigned cpu;
    for_each_possible_cpu(cpu)
        set_cpu_present(cpu, true);
}

int xen_cpu_disable(void)
{
    if (smp_processor_id() == 0)
        return -EBUSY;
    cpu_disable_common();
    load_kernel_pgd();
    return 0;
}

} // extern "C"

#include <tovra/cpu.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include <tovra/tick.h>
#include <tovra/watchdog.h>
#include <x86/alternative.h>
#include <x86/cpu.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/tlbflush.h>
#include <x86/topology.h>

extern "C" {

void cpu_bringup(void)
{
    cpu_init();
    touch_softlockup_watchdog();
    preempt_disable();
    if (!xen_feature(XENFEAT_supervisor_mode_kernel)) {
        xen_enable_sysenter();
        xen_enable_syscall();
    }
    int cpu = (int)smp_processor_id();
    smp_store_cpu_info(cpu);
    cpu_data(cpu).x86_max_cores = 1;
    set_cpu_sibling_map(cpu);
    xen_setup_cpu_clockevents();
    notify_cpu_starting((unsigned)cpu);
    set_cpu_online((unsigned)cpu, true);
    this_cpu_write(cpu_state, CPU_ONLINE);
    wmb();
    local_irq_enable();
    wmb();
}

void cpu_bringup_and_idle(void)
{
    cpu_bringup();
    cpu_startup_entry(CPUHP_ONLINE);
}

void xen_smp_prepare_cpus(unsigned int max_cpus)
{
    if (skip_ioapic_setup) {
        const char *m = max_cpus == 0 ? "The nosmp parameter is incompatible with Xen; "
                                        "use Xen dom0_max_vcpus=1 parameter"
                                      : "The noapic parameter is incompatible with Xen";
        xen_raw_printk("%s", m);
        panic("%s", m);
    }
    smp_store_boot_cpu_info();
    cpu_data(0).x86_max_cores = 1;
#ifndef TOVRA_HOST
    // The host tests' topology is the doubles' fixed arrays.
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        cpumask_clear(per_cpu(cpu_sibling_map, cpu));
        cpumask_clear(per_cpu(cpu_core_map, cpu));
        cpumask_clear(per_cpu(cpu_llc_shared_map, cpu));
    }
#endif
    set_cpu_sibling_map(0);
    if (xen_smp_intr_init(0))
        BUG();
    cpumask_clear(&xen_cpu_initialized_map);
    cpumask_set_cpu(0, &xen_cpu_initialized_map);
    xen_trim_possible_cpus(max_cpus);
}

void xen_smp_cpus_done(unsigned int) {}

} // extern "C"

namespace {

// How long, in the hypervisor's system time, a started vCPU may take to
// report itself online: a guard against a vCPU that never runs our code,
// far above any real start.
constexpr u64 CPU_UP_TIMEOUT_NS = 10ULL * NSEC_PER_SEC;

// What the bring-up set up for a CPU that does not come up.
void undo_cpu_up(unsigned int cpu)
{
    xen_smp_intr_free(cpu);
    xen_teardown_timer((int)cpu);
    cpumask_clear_cpu(cpu, cpu_callout_mask);
}

} // namespace

extern "C" {

int xen_cpu_up(unsigned int cpu, struct task_struct *idle)
{
    // Past the shared-info page's records without placement: no record.
    if (!per_cpu(xen_vcpu, cpu))
        return -ENODEV;
    per_cpu(current_task, cpu) = idle;
    irq_ctx_init((int)cpu);
    xen_setup_runstate_info((int)cpu);
    xen_setup_timer((int)cpu);
    per_cpu(cpu_state, cpu) = CPU_UP_PREPARE;
    // Events stay masked until the new CPU unmasks them itself.
    per_cpu(xen_vcpu, cpu)->evtchn_upcall_mask = 1;
    if (int rc = cpu_initialize_context(cpu, idle); rc) {
        undo_cpu_up(cpu);
        return rc;
    }
    if (num_online_cpus() == 1)
        alternatives_enable_smp();
    if (int rc = xen_smp_intr_init(cpu); rc) {
        undo_cpu_up(cpu);
        return rc;
    }
    if (HYPERVISOR_vcpu_op(VCPUOP_up, (int)cpu, nullptr))
        BUG();
    u64 deadline = xen_clocksource_read() + CPU_UP_TIMEOUT_NS;
    while (READ_ONCE(per_cpu(cpu_state, cpu)) != CPU_ONLINE) {
        if (xen_clocksource_read() > deadline) {
            HYPERVISOR_vcpu_op(VCPUOP_down, (int)cpu, nullptr);
            // It may have got there while it was being stopped.
            if (READ_ONCE(per_cpu(cpu_state, cpu)) == CPU_ONLINE) {
                if (HYPERVISOR_vcpu_op(VCPUOP_up, (int)cpu, nullptr))
                    BUG();
                break;
            }
            printk(KERN_ERR "xen: CPU%u did not come up\n", cpu);
            undo_cpu_up(cpu);
            return -EIO;
        }
        HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
    }
    return 0;
}

void xen_play_dead(void)
{
    play_dead_common();
    // A vCPU still running would come back online behind the unplug.
    if (HYPERVISOR_vcpu_op(VCPUOP_down, (int)smp_processor_id(), nullptr))
        BUG();
    // Brought up again: the vCPU continues here.
    cpu_bringup();
    tick_nohz_idle_enter();
}

void stop_self(void *)
{
    int cpu = (int)smp_processor_id();
    load_kernel_pgd();
    set_cpu_online((unsigned)cpu, false);
    HYPERVISOR_vcpu_op(VCPUOP_down, cpu, nullptr);
    BUG();
}

void xen_stop_other_cpus(int wait)
{
    smp_call_function(stop_self, nullptr, wait);
}

const struct smp_ops xen_smp_ops = {
    .smp_prepare_boot_cpu = xen_smp_prepare_boot_cpu,
    .smp_prepare_cpus = xen_smp_prepare_cpus,
    .smp_cpus_done = xen_smp_cpus_done,
    .stop_other_cpus = xen_stop_other_cpus,
    .smp_send_reschedule = xen_smp_send_reschedule,
    .cpu_up = xen_cpu_up,
    .cpu_disable = xen_cpu_disable,
    .cpu_die = xen_cpu_die,
    .play_dead = xen_play_dead,
    .send_call_func_ipi = xen_smp_send_call_function_ipi,
    .send_call_func_single_ipi = xen_smp_send_call_function_single_ipi,
};

} // extern "C"

extern "C" {

// The start-up GDT page was read-only for the hypervisor; the hypervisor
// starts the guest with flat ring-1 segments of its own in DS and ES.
void xen_pv_smp_prepare_boot_cpu(void)
{
    if (!xen_feature(XENFEAT_writable_page_tables))
        make_lowmem_page_readwrite(per_cpu(gdt_page, 0).gdt);
#ifndef TOVRA_HOST
    asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"((u32)__USER_DS) : "memory");
#endif
    xen_filter_cpu_maps();
    xen_setup_vcpu_info_placement();
}

void __init xen_smp_init(void)
{
    smp_ops = xen_smp_ops;
    xen_fill_possible_map();
}

} // extern "C"

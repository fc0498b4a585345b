// The paravirtual guest's SMP against the recording hypervisor: the start
// context of a new vCPU, the CPU maps at boot, the IPI vector map and the
// unplug refusal of CPU 0.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "hypercall_mock.h"
#include "host_doubles.h"
#include "host_log.h"
#include "host_cpus.h"
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/arch_x86_32.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <x86/irq_vectors.h>
#include <x86/mpspec.h>
#include <x86/pgtable.h>
#include <x86/segment.h>
#include <x86/smp.h>
#include <x86/xen/page.h>
#include "cpu_ops_pv.h"
#include "xen-ops.h"

// What the bring-up reaches outside the files under test.
extern "C" {
DECLARE_PER_CPU(unsigned long, xen_cr3);
pgd_t swapper_pg_dir[1024] __attribute__((aligned(4096)));
cpumask_var_t cpu_callout_mask;
void xen_hypervisor_callback(void) {}
void xen_failsafe_callback(void) {}
void cpu_bringup_and_idle(void) {}
std::vector<std::pair<unsigned, int>> host_ipis;
void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector) { host_ipis.push_back({cpu, vector}); }
void __xen_send_IPI_mask(const struct cpumask *mask, enum ipi_vector vector)
{
    unsigned cpu;
    for_each_cpu_and(cpu, mask, cpu_online_mask)
        xen_send_IPI_one(cpu, vector);
}
}

namespace {

// The possible and present CPUs and the CPU-ID limit, put back at the end.
struct cpu_maps {
    cpu_maps() : possible(cpu_possible_bits), present(cpu_present_bits), nr(nr_cpu_ids) {}
    ~cpu_maps()
    {
        cpu_possible_bits = possible;
        cpu_present_bits = present;
        nr_cpu_ids = nr;
    }
    void set_possible(int n)
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            set_cpu_possible((unsigned)cpu, cpu < n);
        nr_cpu_ids = n;
    }
    std::vector<unsigned> possible_list() const
    {
        std::vector<unsigned> r;
        unsigned cpu;
        for_each_possible_cpu(cpu)
            r.push_back(cpu);
        return r;
    }
    struct cpumask possible, present;
    int nr;
};

} // namespace

// The context a new vCPU starts from: the idle thread's stack with room for
// one frame, ring-1 kernel segments, the trap table, the GDT page made
// read-only before the hypervisor takes it, the kernel's page directory in
// its PAE CR3 form, and the two callbacks. A vCPU takes it only once.
TEST(XenSmp, FirstContextOfANewVcpu)
{
    unsigned long dir_pfn = PFN_DOWN(__pa(swapper_pg_dir));
    p2m_domain dom(dir_pfn + 1);
    xen_mock_scope mock;
    cpumask_clear(&xen_cpu_initialized_map);
    cpumask_clear(cpu_callout_mask);
    struct vcpu_guest_context seen = {};
    int initialises = 0;
    mock.m.answer = [&](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_initialise) {
            EXPECT_EQ(c.a[1], 2u);
            seen = *(const struct vcpu_guest_context *)c.a[2];
            initialises++;
        }
        return 0;
    };
    struct task_struct idle = {};
    idle.thread.sp0 = 0xc1234000;
    ASSERT_EQ(cpu_initialize_context(2, &idle), 0);
    ASSERT_EQ(initialises, 1);
    EXPECT_TRUE(cpumask_test_cpu(2, cpu_callout_mask));
    EXPECT_TRUE(cpumask_test_cpu(2, &xen_cpu_initialized_map));

    const struct cpu_user_regs &r = seen.user_regs;
    EXPECT_EQ(seen.flags, (u32)VGCF_in_kernel);
    EXPECT_EQ(r.eip, (u32)(unsigned long)cpu_bringup_and_idle);
    EXPECT_EQ(r.eflags, 0x1000u);
    EXPECT_EQ(r.cs, 0x60);
    EXPECT_EQ(r.ds, 0x7b);
    EXPECT_EQ(r.es, 0x7b);
    EXPECT_EQ(r.ss, 0x68);
    EXPECT_EQ(r.fs, 0xd8);
    EXPECT_EQ(r.gs, 0);
    EXPECT_EQ(r.esp, 0xc1234000u - 68);
    EXPECT_EQ(seen.kernel_ss, 0x68u);
    EXPECT_EQ(seen.kernel_sp, 0xc1234000u);
    EXPECT_EQ(seen.ldt_ents, 0u);
    EXPECT_EQ(seen.gdt_ents, 32u);
    EXPECT_EQ(seen.event_callback_cs, 0x60u);
    EXPECT_EQ(seen.event_callback_eip, (u32)(unsigned long)xen_hypervisor_callback);
    EXPECT_EQ(seen.failsafe_callback_cs, 0x60u);
    EXPECT_EQ(seen.failsafe_callback_eip, (u32)(unsigned long)xen_failsafe_callback);
    EXPECT_EQ(seen.ctrlreg[3], (u32)((0x50000 + dir_pfn) << 12));
    EXPECT_EQ(per_cpu(xen_cr3, 2), (unsigned long)__pa(swapper_pg_dir));
    // The trap table is this CPU's IDT converted: its end is marked.
    bool terminated = false;
    for (const auto &t : seen.trap_ctxt)
        terminated |= t.address == 0;
    EXPECT_TRUE(terminated);
    // Nothing else is set.
    for (u8 b : seen.fpu_ctxt.x)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(seen.vm_assist, 0u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(seen.debugreg[i], 0u);
        if (i != 3) {
            EXPECT_EQ(seen.ctrlreg[i], 0u);
        }
    }

    // The GDT page went read-only before the context was handed over.
    size_t ro = SIZE_MAX, init = SIZE_MAX;
    for (size_t i = 0; i < mock.m.calls.size(); i++) {
        const auto &c = mock.m.calls[i];
        if (c.op == __HYPERVISOR_update_va_mapping && c.a[0] == (unsigned long)per_cpu(gdt_page, 2).gdt &&
            !(c.a[1] & _PAGE_RW) && ro == SIZE_MAX)
            ro = i;
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_initialise)
            init = i;
    }
    EXPECT_LT(ro, init);

    // Brought up again after an unplug: no second context.
    ASSERT_EQ(cpu_initialize_context(2, &idle), 0);
    EXPECT_EQ(initialises, 1);
}

TEST(XenSmp, PaeCr3FormRotatesHighFrames)
{
    EXPECT_EQ(xen_pfn_to_cr3(0x1234), 0x1234000u);
    EXPECT_EQ(xen_pfn_to_cr3(0x123456), 0x23456001u);
}

// A context that cannot be allocated fails the bring-up and leaves the
// vCPU to be initialised at the next try.
TEST(XenSmp, ContextAllocationFailureIsReported)
{
    xen_mock_scope mock;
    cpumask_clear(&xen_cpu_initialized_map);
    struct task_struct idle = {};
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(cpu_initialize_context(1, &idle), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_FALSE(cpumask_test_cpu(1, &xen_cpu_initialized_map));
    EXPECT_TRUE(mock.m.of(__HYPERVISOR_vcpu_op).empty());
}

// The CPU maps at boot from the vCPUs the hypervisor knows (VCPUOP_is_up
// answers >= 0 for one that exists).
TEST(XenSmp, CpuMapsFromTheHypervisorsVcpus)
{
    struct start_info si = {};
    struct start_info *saved = xen_start_info;
    enum xen_domain_type saved_type = xen_domain_type;
    xen_start_info = &si;
    xen_domain_type = XEN_PV_DOMAIN;
    unsigned saved_nproc = num_processors, saved_disabled = disabled_cpus;
    struct {
        const char *what;
        bool initial;
        unsigned exists;            // bit n: vCPU n exists
        int nr_before, nr_after;
        std::vector<unsigned> possible;
    } cases[] = {
        {"initial domain without vCPUs 2 and 3: the limit two lower", true, 0x3, 4, 2, {0, 1}},
        {"initial domain with a gap: the limit keeps the last vCPU", true, 0xd, 4, 4, {0, 2, 3}},
        {"ordinary domain: every vCPU that exists becomes possible", false, 0x5, 4, 4, {0, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cpu_maps maps;
        xen_mock_scope mock;
        mock.m.answer = [&](const xen_mock_call &k) -> long {
            if (k.op == __HYPERVISOR_vcpu_op && k.a[0] == VCPUOP_is_up)
                return (c.exists >> k.a[1]) & 1 ? 0 : -ENOENT;
            return 0;
        };
        si.flags = c.initial ? SIF_INITDOMAIN : 0;
        if (c.initial) {
            maps.set_possible(c.nr_before);
            num_processors = 9;
            disabled_cpus = 3;
            xen_filter_cpu_maps();
            EXPECT_EQ(disabled_cpus, 0u);
        } else {
            maps.set_possible(0);
            nr_cpu_ids = c.nr_before;
            num_processors = 0;
            xen_fill_possible_map();
        }
        EXPECT_EQ(nr_cpu_ids, c.nr_after);
        EXPECT_EQ(maps.possible_list(), c.possible);
        EXPECT_EQ(num_processors, (unsigned)c.possible.size());
    }
    num_processors = saved_nproc;
    disabled_cpus = saved_disabled;
    xen_domain_type = saved_type;
    xen_start_info = saved;
}

// While more than one CPU is possible and more than max are, the highest
// goes; what stays is present.
TEST(XenSmp, PossibleCpusTrimmedToTheBootLimit)
{
    struct {
        unsigned max;
        std::vector<unsigned> left;
    } cases[] = {{2, {0, 1}}, {0, {0}}, {8, {0, 1, 2, 3}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        cpu_maps maps;
        maps.set_possible(4);
        cpumask_clear(&cpu_present_bits);
        xen_trim_possible_cpus(c.max);
        EXPECT_EQ(maps.possible_list(), c.left);
        std::vector<unsigned> present;
        unsigned cpu;
        for_each_present_cpu(cpu)
            present.push_back(cpu);
        EXPECT_EQ(present, c.left);
    }
}

// The APIC senders take native vectors; one without a Xen IPI is logged
// and sends nothing.
TEST(XenSmp, IpiVectorsMapToXenIpis)
{
    host_cpus cpus(1);
    struct {
        int vector;
        int ipi;
    } cases[] = {
        {RESCHEDULE_VECTOR, XEN_RESCHEDULE_VECTOR},
        {CALL_FUNCTION_VECTOR, XEN_CALL_FUNCTION_VECTOR},
        {CALL_FUNCTION_SINGLE_VECTOR, XEN_CALL_FUNCTION_SINGLE_VECTOR},
        {IRQ_WORK_VECTOR, XEN_IRQ_WORK_VECTOR},
        {0xf7, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vector);
        host_ipis.clear();
        u64 since = log_next_seq;
        xen_send_IPI_mask(cpumask_of(0), c.vector);
        std::string log = host_log_since(since);
        if (c.ipi < 0) {
            EXPECT_TRUE(host_ipis.empty());
            EXPECT_NE(log.find("xen: vector 0xf7 is not implemented"), std::string::npos) << log;
        } else {
            ASSERT_EQ(host_ipis.size(), 1u);
            EXPECT_EQ(host_ipis[0], std::make_pair(0u, c.ipi));
            EXPECT_EQ(log, "");
        }
    }
}

TEST(XenSmp, CpuZeroCannotBeUnplugged)
{
    EXPECT_EQ(xen_cpu_disable(), -EBUSY);
}

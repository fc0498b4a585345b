#include <gtest/gtest.h>
#include <vector>
#include <sys/mman.h>
#include "hypercall_mock.h"
#include "host_cpus.h"
#include "xen-ops.h"
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/interface/xen.h>
#include <tovra/xen/xen.h>
#include <x86/fixmap.h>
#include <x86/irqflags.h>
#include <x86/xen/page.h>
#include <x86/xen/suspend.h>
#include "../../../drivers/xen/manage_internal.h"

namespace {

// A domain whose PFN n is machine frame 0x50000 + n both ways, with the
// shared-info page's fixmap slot backed by memory of the test's own.
struct suspend_domain : p2m_domain {
    suspend_domain() : p2m_domain(64), m2p(0x50000 + 64, ~0UL)
    {
        for (unsigned long i = 0; i < 64; i++)
            m2p[0x50000 + i] = i;
        saved_m2p = machine_to_phys_mapping;
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
        slot = mmap((void *)fix_to_virt(FIX_PARAVIRT_BOOTMAP), 4096, PROT_READ | PROT_WRITE,
                    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        saved_shared = HYPERVISOR_shared_info;
        HYPERVISOR_shared_info = (struct shared_info *)slot;
        si.store_mfn = 0x50007;
        si.console.domU.mfn = 0x50009;
        si.shared_info = 0x12345000;
    }
    ~suspend_domain()
    {
        HYPERVISOR_shared_info = saved_shared;
        machine_to_phys_mapping = saved_m2p;
        machine_to_phys_nr = 0;
        munmap(slot, 4096);
        local_irq_enable();
    }
    std::vector<unsigned long> m2p;
    unsigned long *saved_m2p;
    void *slot;
    struct shared_info *saved_shared;
    xen_mock_scope mock;
};

int gnttab_suspends;

} // namespace

// The grant table's own code is not in the host library.
extern "C" int gnttab_suspend(void)
{
    gnttab_suspends++;
    return 0;
}

// The saved image names the store and console rings by pseudo-physical
// number; a cancelled save puts the machine numbers back, and the
// shared-info page is unmapped for the save and mapped again after it.
TEST(XenSuspend, CancelledSaveRestoresFramesAndSharedInfo)
{
    struct { const char *what; u32 flags; unsigned long console_saved; } cases[] = {
        {"ordinary domain", 0, 9},
        {"initial domain: no console frame", SIF_INITDOMAIN, 0x50009},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        suspend_domain d;
        d.si.flags = c.flags;
        local_irq_disable();
        xen_arch_pre_suspend();
        EXPECT_EQ(d.si.store_mfn, 7u);
        EXPECT_EQ(d.si.console.domU.mfn, c.console_saved);
        EXPECT_EQ(HYPERVISOR_shared_info, &xen_dummy_shared_info);
        auto maps = d.mock.m.of(__HYPERVISOR_update_va_mapping);
        ASSERT_EQ(maps.size(), 1u);
        EXPECT_EQ(maps[0].a[0], fix_to_virt(FIX_PARAVIRT_BOOTMAP));
        EXPECT_EQ(maps[0].a[1] | maps[0].a[2], 0u);

        xen_arch_post_suspend(1);
        EXPECT_EQ(d.si.store_mfn, 0x50007u);
        EXPECT_EQ(d.si.console.domU.mfn, 0x50009u);
        EXPECT_EQ(HYPERVISOR_shared_info, d.slot);
        maps = d.mock.m.of(__HYPERVISOR_update_va_mapping);
        ASSERT_EQ(maps.size(), 2u);
        EXPECT_EQ(maps[1].a[1] & PAGE_MASK, 0x12345000u);
        EXPECT_TRUE(maps[1].a[1] & _PAGE_PRESENT);
        EXPECT_EQ(HYPERVISOR_shared_info->arch.max_pfn, 64u);
    }
}

TEST(XenSuspendDeath, PreSuspendWithInterruptsOnStops)
{
    EXPECT_DEATH(
        {
            suspend_domain d;
            local_irq_enable();
            xen_arch_pre_suspend();
        },
        "");
}

extern "C" int host_pvclock_resumes;

// A new domain starts every vCPU but this one uninitialised: the set of
// initialised CPUs becomes the online CPUs, each online vCPU's run-state
// area is registered again; the clock is domain control's to resume.
TEST(XenSuspend, NewDomainTakesTheOnlineCpusAsInitialised)
{
    host_cpus cpus(2);
    suspend_domain d;
    cpumask_clear(&xen_cpu_initialized_map);
    cpumask_set_cpu(0, &xen_cpu_initialized_map);
    cpumask_set_cpu(3, &xen_cpu_initialized_map);
    int resumes = host_pvclock_resumes;
    local_irq_disable();
    xen_arch_pre_suspend();
    xen_arch_post_suspend(0);
    EXPECT_TRUE(cpumask_equal(&xen_cpu_initialized_map, cpu_online_mask));
    EXPECT_TRUE(cpumask_test_cpu(1, &xen_cpu_initialized_map));
    EXPECT_FALSE(cpumask_test_cpu(3, &xen_cpu_initialized_map));
    std::vector<unsigned long> areas;
    for (const auto &c : d.mock.m.of(__HYPERVISOR_vcpu_op))
        if (c.a[0] == VCPUOP_register_runstate_memory_area)
            areas.push_back(c.a[1]);
    EXPECT_EQ(areas, (std::vector<unsigned long>{0, 1}));
    EXPECT_EQ(host_pvclock_resumes, resumes);
    // The frames stay pseudo-physical: the new domain's machine frames are
    // the tool stack's to give.
    EXPECT_EQ(d.si.store_mfn, 7u);
}

// Domain control's PV hooks: the grant frames are unmapped and the frames
// made pseudo-physical before the hypercall; a cancelled save gets the
// machine numbers and the shared-info page back after it.
TEST(XenSuspend, PvHooksAroundTheSuspendHypercall)
{
    suspend_domain d;
    xen_manage::suspend_hooks h{};
    xen_manage::pv_suspend_hooks(&h);
    ASSERT_TRUE(h.pre && h.post);
    gnttab_suspends = 0;
    local_irq_disable();
    h.pre();
    EXPECT_EQ(gnttab_suspends, 1);
    EXPECT_EQ(d.si.store_mfn, 7u);
    EXPECT_EQ(HYPERVISOR_shared_info, &xen_dummy_shared_info);
    h.post(1);
    EXPECT_EQ(d.si.store_mfn, 0x50007u);
    EXPECT_EQ(HYPERVISOR_shared_info, d.slot);
    EXPECT_EQ(d.mock.m.of(__HYPERVISOR_update_va_mapping).size(), 2u);
}

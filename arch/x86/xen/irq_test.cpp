#include <gtest/gtest.h>
#include "hypercall_mock.h"
#include <tovra/percpu.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <x86/xen/irq.h>

namespace {

// This CPU's vcpu_info record, installed for the fixture's lifetime.
struct vcpu_fixture {
    vcpu_fixture()
    {
        saved = this_cpu_read(xen_vcpu);
        this_cpu_write(xen_vcpu, &v);
    }
    ~vcpu_fixture() { this_cpu_write(xen_vcpu, saved); }
    struct vcpu_info v {};
    struct vcpu_info *saved;
    xen_mock_scope mock;
    size_t forced() const { return mock.m.of(__HYPERVISOR_xen_version).size(); }
};

} // namespace

TEST(XenIrqFlags, MaskByteAndFlagsView)
{
    vcpu_fixture f;
    EXPECT_EQ(xen_save_fl(), 0x200u);
    xen_irq_disable();
    EXPECT_EQ(f.v.evtchn_upcall_mask, 1);
    EXPECT_EQ(xen_save_fl(), 0u);
    xen_restore_fl(0x200 | 0x46);
    EXPECT_EQ(f.v.evtchn_upcall_mask, 0);
    xen_restore_fl(0x46);
    EXPECT_EQ(f.v.evtchn_upcall_mask, 1);
    xen_irq_enable();
    EXPECT_EQ(f.v.evtchn_upcall_mask, 0);
    // Nothing pending: no upcall forced.
    EXPECT_EQ(f.forced(), 0u);
}

TEST(XenIrqFlags, PendingEventIsDeliveredOnUnmaskOnly)
{
    vcpu_fixture f;
    f.v.evtchn_upcall_pending = 1;
    f.v.evtchn_upcall_mask = 1;
    xen_restore_fl(0);              // stays masked
    EXPECT_EQ(f.forced(), 0u);
    xen_irq_disable();
    EXPECT_EQ(f.forced(), 0u);
    xen_restore_fl(0x200);
    EXPECT_EQ(f.forced(), 1u);
    EXPECT_EQ(f.mock.m.calls[0].a[0], 0u);      // version query, no buffer
    EXPECT_EQ(f.mock.m.calls[0].a[1], 0u);
    xen_irq_disable();
    xen_irq_enable();
    EXPECT_EQ(f.forced(), 2u);
}

TEST(XenIrqFlags, HaltBlocksOrTakesTheVcpuDown)
{
    vcpu_fixture f;
    xen_halt();
    ASSERT_EQ(f.mock.m.calls.size(), 1u);
    EXPECT_EQ(f.mock.m.calls[0].op, (unsigned)__HYPERVISOR_sched_op);
    EXPECT_EQ(f.mock.m.calls[0].a[0], (unsigned long)SCHEDOP_block);
    f.v.evtchn_upcall_mask = 1;
    xen_halt();
    ASSERT_EQ(f.mock.m.calls.size(), 2u);
    EXPECT_EQ(f.mock.m.calls[1].op, (unsigned)__HYPERVISOR_vcpu_op);
    EXPECT_EQ(f.mock.m.calls[1].a[0], (unsigned long)VCPUOP_down);
    f.mock.m.answer = [](const xen_mock_call &) { return -22L; };
    EXPECT_DEATH(xen_safe_halt(), "BUG");
}

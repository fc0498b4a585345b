/*
 * Drives the guest's interrupt-flag code on the host and checks two things: the mask byte in a
 * vcpu_info record, and the hypercalls the recording mock saw. A fixture points this CPU's
 * xen_vcpu at its own record, so a test sets mask and pending bytes by hand, calls an operation
 * and reads the result back. The later tests need no such record. They check which operation table
 * gets installed, the bytes xen_patch writes for a call site, and how xen_iret_fixup_frame merges
 * two stack frames held in a plain array.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "hypercall_mock.h"
#include <tovra/percpu.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <x86/xen/irq.h>
#include <x86/ptrace.h>
#include <x86/paravirt_types.h>
#include <x86/x86_init.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>

namespace {

// This CPU's vcpu_info record, installed for the fixture's lifetime.
struct vcpu_fixture {
    vcpu_fixture()
    {
        // The old pointer has to be read before it is replaced, as the destructor puts it back;
        // otherwise xen_vcpu would point into a dead fixture.
        saved = this_cpu_read(xen_vcpu);
        this_cpu_write(xen_vcpu, &v);
    }
    ~vcpu_fixture() { this_cpu_write(xen_vcpu, saved); }
    // Zeroed, so a new fixture starts unmasked with nothing pending, and xen_save_fl() reports
    // 0x200.
    struct vcpu_info v {};
    struct vcpu_info *saved;
    xen_mock_scope mock;
    // Counts the version queries, the hypercall xen_force_evtchn_callback() makes, so the size is
    // the number of forced upcalls.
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
    // Bit 0x200 alone decides: 0x246 unmasks and 0x46 masks, whatever the other flag bits hold.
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
    // The mock never clears the pending byte, so it stays 1 and each unmask below forces one more
    // upcall.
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
    // xen_halt() chooses by the flags view. With the mask byte 0 it blocks until an event; with it
    // 1 no event could end the wait, so the vCPU is taken down instead.
    f.v.evtchn_upcall_mask = 1;
    xen_halt();
    ASSERT_EQ(f.mock.m.calls.size(), 2u);
    EXPECT_EQ(f.mock.m.calls[1].op, (unsigned)__HYPERVISOR_vcpu_op);
    EXPECT_EQ(f.mock.m.calls[1].a[0], (unsigned long)VCPUOP_down);
    // A refused block trips the BUG_ON in xen_safe_halt(). The death statement runs in a child
    // process, so this one survives.
    f.mock.m.answer = [](const xen_mock_call &) { return -22L; };
    EXPECT_DEATH(xen_safe_halt(), "BUG");
}

// The flag operations come with the event-channel interrupt set-up; a
// guest whose events arrive by vector keeps the native operations.
TEST(XenIrqFlags, OperationsComeWithTheEventChannelSetUp)
{
    // The features, the operation table and x86_init are process-wide, so they are saved here and
    // put back at the end for the tests that follow.
    u8 saved_features[XENFEAT_NR_FLAGS];
    for (unsigned i = 0; i < XENFEAT_NR_FLAGS; ++i)
        saved_features[i] = xen_features[i];
    const struct pv_irq_ops saved_ops = pv_irq_ops;
    const struct x86_init_ops saved_init = x86_init;
    for (bool by_vector : { false, true }) {
        SCOPED_TRACE(by_vector ? "events by vector" : "events by upcall");
        for (u8 &f : xen_features)
            f = 0;
        xen_features[XENFEAT_hvm_callback_vector] = by_vector;
        // Emptied for each round, so a non-null slot afterwards can only have come from
        // xen_init_irq_ops().
        pv_irq_ops = {};
        x86_init.irqs.intr_init = nullptr;
        xen_init_irq_ops();
        EXPECT_EQ(x86_init.irqs.intr_init, xen_init_IRQ);
        EXPECT_EQ(pv_irq_ops.halt != nullptr, !by_vector);
        EXPECT_EQ(pv_irq_ops.save_fl.func != nullptr, !by_vector);
    }
    for (unsigned i = 0; i < XENFEAT_NR_FLAGS; ++i)
        xen_features[i] = saved_features[i];
    pv_irq_ops = saved_ops;
    x86_init = saved_init;
}

TEST(XenIrqPatch, DirectFormsAndTheirRelocatedCalls)
{
    // With this false xen_patch() takes the default for any type, and the direct cases below would
    // fail.
    have_vcpu_info_placement = true;
    const unsigned long site = 0xc1234560;
    u8 buf[32];
    // A direct form is expected when the type has one and it fits in len bytes. The irq_enable
    // form is longer than 6 bytes, and iret has no form here, so both end in the default patch.
    struct { u8 type; unsigned len; bool direct; } cases[] = {
        { PARAVIRT_PATCH(pv_irq_ops.save_fl), 32, true },
        { PARAVIRT_PATCH(pv_irq_ops.restore_fl), 32, true },
        { PARAVIRT_PATCH(pv_irq_ops.irq_disable), 32, true },
        { PARAVIRT_PATCH(pv_irq_ops.irq_enable), 32, true },
        { PARAVIRT_PATCH(pv_irq_ops.irq_enable), 6, false },        // too short a site
        { PARAVIRT_PATCH(pv_cpu_ops.iret), 32, false },
    };
    for (const auto &c : cases) {
        unsigned n = xen_patch(c.type, 0, buf, site, c.len);
        EXPECT_EQ(n != XEN_MOCK_DEFAULT_PATCH, c.direct) << (int)c.type << "/" << c.len;
    }
    // A copied call reaches check_events from the site's address.
    extern const u32 xen_restore_fl_direct_reloc, xen_irq_enable_direct_reloc;
    struct { u8 type; u32 off; } relocated[] = {
        { PARAVIRT_PATCH(pv_irq_ops.restore_fl), xen_restore_fl_direct_reloc },
        { PARAVIRT_PATCH(pv_irq_ops.irq_enable), xen_irq_enable_direct_reloc },
    };
    for (const auto &r : relocated) {
        xen_patch(r.type, 0, buf, site, sizeof(buf));
        unsigned off = r.off;
        EXPECT_EQ(buf[off - 1], 0xe8);                  // a near call
        s32 rel;
        __builtin_memcpy(&rel, buf + off, 4);
        // A near call's target is the address after its 4-byte displacement plus that
        // displacement. Say the form starts at 0x1000, off is 0x10 and check_events is at 0x1100:
        // the stored value is 0xec. xen_patch() adds 0x1000 - site, so site + 0x14 + rel is 0x1100
        // again, modulo 2^32.
        EXPECT_EQ(site + off + 4 + (u32)rel, (unsigned long)check_events) << (int)r.type;
    }
    // Without per-CPU records every site keeps the default.
    have_vcpu_info_placement = false;
    EXPECT_EQ(xen_patch(PARAVIRT_PATCH(pv_irq_ops.save_fl), 0, buf, site, 32),
              XEN_MOCK_DEFAULT_PATCH);
}

// An upcall inside the paravirtual interrupt return: the nested frame's
// registers end directly under the outer return frame, with the eax the
// return had not popped yet restored into them.
TEST(XenIretFixup, NestedFrameMergesWithTheOuterReturn)
{
    constexpr unsigned w = sizeof(unsigned long);
    constexpr unsigned regs = PT_EIP / w;          // saved registers + orig_ax
    // The low two bits of cs pick the path: 0x61 gives 1, a nested frame to merge, while 0x73
    // gives 3, user mode, returned as it is. The move is three words for the nested eip, cs and
    // eflags, plus one when eax was still pushed.
    struct {
        const char *what;
        unsigned long cs;
        int eax_pushed;
        int moved_by;                              // words; -1: unchanged
    } cases[] = {
        {"eax still on the stack", 0x61, 1, 4},
        {"eax already popped", 0x61, 0, 3},
        {"user-mode frame", 0x73, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long stack[24];
        for (unsigned i = 0; i < 24; ++i)
            stack[i] = 0x1000 + i;
        stack[PT_CS / w] = c.cs;
        // The unpopped eax lies just above the nested eflags. The move overwrites that word with
        // orig_ax, so its value is kept beforehand.
        const unsigned long eax_left = stack[PT_EFLAGS / w + 1];
        unsigned long before[24];
        __builtin_memcpy(before, stack, sizeof stack);

        unsigned long *sp = xen_iret_fixup_frame(stack, c.eax_pushed);
        if (c.moved_by < 0) {
            EXPECT_EQ(sp, stack);
            EXPECT_EQ(__builtin_memcmp(before, stack, sizeof stack), 0);
            continue;
        }
        ASSERT_EQ(sp, stack + c.moved_by);
        for (unsigned i = 0; i < regs; ++i) {
            unsigned long want = i == PT_EAX / w && c.eax_pushed ? eax_left : before[i];
            EXPECT_EQ(sp[i], want) << "word " << i;
        }
        // The outer frame right above, untouched.
        unsigned outer = c.moved_by + regs;
        // The same boundary computed from the nested frame: past its eflags, and past the pushed
        // eax if there was one.
        EXPECT_EQ(outer, (unsigned)(PT_EFLAGS / w + 1 + c.eax_pushed));
        for (unsigned i = outer; i < 24; ++i)
            EXPECT_EQ(stack[i], before[i]) << "word " << i;
    }
}

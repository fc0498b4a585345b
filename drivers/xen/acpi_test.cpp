/*
 * Runs both sleep entry points against a mocked hypercall layer and checks what reaches the
 * hypervisor. A table holds values at the widest each form accepts and past it, and every row runs
 * once with the hypervisor answering 0 and once with -22. The mock's answer callback copies the
 * platform operation during the call, and the checks then compare that copy, the return code and
 * the warning counter.
 */
#include <gtest/gtest.h>
#include <vector>
#include "../../arch/x86/xen/hypercall_mock.h"
#include <tovra/xen/interface/platform.h>
#include "host_doubles.h"

extern "C" {
int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt);
int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
}

namespace {

struct sleep_case {
    bool extended;
    u32 a, b;
    int rc;             // 1: handed over; -1: refused with a warning
};

// The values' limits in both forms, and a hypervisor failure that still
// counts as handed over.
TEST(XenAcpiSleep, ValuesBoundedAndHandedOver)
{
    const sleep_case cases[] = {
        { false, 0xffff, 0x1234, 1 },  { false, 0x10000, 0, -1 }, { false, 0, 0x10000, -1 },
        { true, 0xff, 0x80, 1 },       { true, 0x100, 0, -1 },    { true, 0x1234, 0x1234, -1 },
    };
    for (long hv_rc : { 0L, -22L }) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "extended=" << c.extended << " a=" << std::hex << c.a
                                            << " b=" << c.b << " hv=" << std::dec << hv_rc);
            xen_mock_scope mock;
            std::vector<struct xen_platform_op> sent;
            mock.m.answer = [&](const xen_mock_call &call) {
                // The operation lives on the entry point's stack, so it is copied while the call
                // is in progress; the pointer in a[0] dangles afterwards.
                if (call.op == __HYPERVISOR_platform_op)
                    sent.push_back(*(struct xen_platform_op *)call.a[0]);
                return hv_rc;
            };
            int warns = host_warn_count;
            int rc = c.extended ? xen_acpi_notify_hypervisor_extended_sleep(3, c.a, c.b)
                                : xen_acpi_notify_hypervisor_sleep(3, c.a, c.b);
            EXPECT_EQ(rc, c.rc);
            if (c.rc < 0) {
                EXPECT_EQ(host_warn_count, warns + 1);
                // A refused value must stop before the hypercall, not just return an error.
                EXPECT_TRUE(mock.m.calls.empty());
                continue;
            }
            EXPECT_EQ(host_warn_count, warns);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].cmd, (u32)XENPF_enter_acpi_sleep);
            EXPECT_EQ(sent[0].interface_version, (u32)XENPF_INTERFACE_VERSION);
            EXPECT_EQ(sent[0].u.enter_acpi_sleep.val_a, c.a);
            EXPECT_EQ(sent[0].u.enter_acpi_sleep.val_b, c.b);
            EXPECT_EQ(sent[0].u.enter_acpi_sleep.sleep_state, 3u);
            EXPECT_EQ(sent[0].u.enter_acpi_sleep.flags, c.extended ? 1u : 0u);
        }
    }
}

} // namespace

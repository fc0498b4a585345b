#include <gtest/gtest.h>
#include "hypercall_mock.h"
#include "host_doubles.h"
#include "multicalls.h"
#include <x86/irqflags.h>

namespace {

// Queues one one-word update_va_mapping entry at address va.
void queue_uvm(unsigned long va)
{
    struct multicall_space s = __xen_mc_entry(0);
    ASSERT_NE(s.mc, nullptr);
    MULTI_update_va_mapping(s.mc, va, 0, UVMF_NONE);
}

std::vector<int> order;
void note(void *data) { order.push_back((int)(long)data); }

} // namespace

TEST(XenMulticall, FullBatchIsSentBeforeTheNextEntry)
{
    xen_mock_scope mock;
    xen_mc_batch();
    for (unsigned long i = 0; i < MC_BATCH + 1; i++)
        queue_uvm(0x1000 * i);
    // The 33rd entry sent the first 32 as one multicall.
    ASSERT_EQ(mock.m.multicalls, 1);
    EXPECT_EQ(mock.m.of(__HYPERVISOR_update_va_mapping).size(), 32u);
    EXPECT_EQ(mock.m.calls[0].a[1], 32u);
    xen_mc_issue(PARAVIRT_LAZY_CPU);
    // A batch of one goes straight to its hypercall, not through a multicall.
    ASSERT_EQ(mock.m.calls.size(), 34u);
    EXPECT_EQ(mock.m.calls.back().op, (unsigned)__HYPERVISOR_update_va_mapping);
    EXPECT_EQ(mock.m.calls.back().batch, 0);
    EXPECT_EQ(mock.m.calls.back().a[0], 0x1000u * 32);
    EXPECT_FALSE(irqs_disabled());
}

TEST(XenMulticall, ArgumentSpaceBounds)
{
    // {first reservation, second reservation, multicalls sent by the second}
    struct { size_t first, second; int flushes; } cases[] = {
        { 256, 248, 0 },    // ends at byte 504
        { 256, 256, 1 },    // would end at byte 512 exactly
        { 3, 504, 1 },      // alignment rounds the start up to 8
        { 3, 500, 0 },
    };
    for (const auto &c : cases) {
        xen_mock_scope mock;
        xen_mc_batch();
        struct multicall_space a = __xen_mc_entry(c.first);
        MULTI_fpu_taskswitch(a.mc, 1);
        struct multicall_space b = __xen_mc_entry(c.second);
        MULTI_fpu_taskswitch(b.mc, 0);
        EXPECT_EQ((unsigned long)b.args % 8, 0u) << c.first << "+" << c.second;
        // A flush sends the first alone: a direct call.
        EXPECT_EQ((int)mock.m.calls.size(), c.flushes) << c.first << "+" << c.second;
        xen_mc_issue(PARAVIRT_LAZY_CPU);
    }
    // One entry carries at most 511 argument bytes.
    EXPECT_DEATH(({ xen_mock_scope mock; xen_mc_batch(); __xen_mc_entry(MC_ARGS); }), "BUG");
}

TEST(XenMulticall, ExtendRefusals)
{
    xen_mock_scope mock;
    xen_mc_batch();
    // No entry yet.
    struct multicall_space s = xen_mc_extend_args(__HYPERVISOR_mmu_update, 16);
    EXPECT_EQ(s.mc, nullptr);
    EXPECT_EQ(s.args, nullptr);
    struct multicall_space e = __xen_mc_entry(sizeof(struct mmu_update));
    MULTI_mmu_update(e.mc, (struct mmu_update *)e.args, 1, nullptr, DOMID_SELF);
    // Another hypercall's entry.
    s = xen_mc_extend_args(__HYPERVISOR_mmuext_op, 16);
    EXPECT_EQ(s.mc, nullptr);
    EXPECT_EQ(s.args, nullptr);
    // Room up to byte 511 only.
    s = xen_mc_extend_args(__HYPERVISOR_mmu_update, MC_ARGS - 16);
    EXPECT_EQ(s.mc, nullptr);
    EXPECT_EQ(s.args, nullptr);
    s = xen_mc_extend_args(__HYPERVISOR_mmu_update, 16);
    EXPECT_EQ(s.mc, e.mc);
    EXPECT_EQ(s.args, (char *)e.args + 16);
    xen_mc_issue(PARAVIRT_LAZY_CPU);
    // The refusals queued nothing: one entry went out.
    ASSERT_EQ(mock.m.calls.size(), 1u);
    EXPECT_EQ(mock.m.calls[0].op, (unsigned)__HYPERVISOR_mmu_update);
}

TEST(XenMulticall, CallbacksRunAfterTheHypercallInOrder)
{
    for (int entries : { 0, 2 }) {
        xen_mock_scope mock;
        order.clear();
        size_t calls_at_callback = 99;
        mock.m.answer = [&](const xen_mock_call &) {
            EXPECT_TRUE(order.empty()) << "a callback ran before the hypercall";
            return 0L;
        };
        xen_mc_batch();
        for (int i = 0; i < entries; i++)
            queue_uvm(0x2000);
        for (long i = 1; i <= 3; i++)
            xen_mc_callback(note, (void *)i);
        xen_mc_callback([](void *p) { *(size_t *)p = 0; }, &calls_at_callback);
        xen_mc_issue(PARAVIRT_LAZY_CPU);
        EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3 })) << entries << " entries";
        EXPECT_EQ(calls_at_callback, 0u);
        EXPECT_EQ(mock.m.multicalls, entries > 1 ? 1 : 0);
    }
    // The 33rd callback sends the batch and runs the first 32.
    xen_mock_scope mock;
    order.clear();
    xen_mc_batch();
    queue_uvm(0x3000);
    for (long i = 0; i <= MC_BATCH; i++)
        xen_mc_callback(note, (void *)i);
    EXPECT_EQ(order.size(), (size_t)MC_BATCH);
    EXPECT_EQ(mock.m.calls.size(), 1u);
    xen_mc_issue(PARAVIRT_LAZY_CPU);
    EXPECT_EQ(order.size(), (size_t)MC_BATCH + 1);
}

// A callback that queues callbacks of its own (with an entry) leaves the
// rest of its batch's callbacks as they were and puts its own in the next
// batch, to run only after that batch went out.
TEST(XenMulticall, CallbackQueuedByACallbackWaitsForItsBatch)
{
    xen_mock_scope mock;
    order.clear();
    static size_t calls_seen;
    static const xen_mock *recorder;
    recorder = &mock.m;
    xen_mc_batch();
    queue_uvm(0x4000);
    xen_mc_callback([](void *) {
        order.push_back(1);
        queue_uvm(0x5000);
        for (long own = 9; own <= 10; own++)
            xen_mc_callback([](void *p) {
                calls_seen = recorder->calls.size();
                order.push_back((int)(long)p);
            }, (void *)own);
    }, nullptr);
    for (long i = 2; i <= 3; i++)
        xen_mc_callback(note, (void *)i);
    xen_mc_flush();
    EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3 }));
    EXPECT_EQ(mock.m.calls.size(), 1u);
    xen_mc_issue(PARAVIRT_LAZY_CPU);
    EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3, 9, 10 }));
    EXPECT_EQ(calls_seen, 2u) << "ran before its own entry was sent";
}

TEST(XenMulticall, LazySectionsKeepTheBatch)
{
    xen_mock_scope mock;
    xen_mock_lazy_mode = PARAVIRT_LAZY_MMU;
    for (int i = 0; i < 3; i++) {
        xen_mc_batch();
        queue_uvm(0x1000);
        // A CPU-state section does not match the MMU mode: it would flush.
        xen_mc_issue(PARAVIRT_LAZY_MMU);
        EXPECT_FALSE(irqs_disabled());
    }
    EXPECT_TRUE(mock.m.calls.empty());
    xen_mc_batch();
    xen_mc_issue(PARAVIRT_LAZY_CPU);
    EXPECT_EQ(mock.m.multicalls, 1);
    EXPECT_EQ(mock.m.of(__HYPERVISOR_update_va_mapping).size(), 3u);
}

TEST(XenMulticall, SectionOutsideAnyLazyModeAlwaysSends)
{
    // Outside every lazy mode too: "not in the section's mode" must not read
    // as "in it" when the section names no mode.
    xen_mock_scope mock;
    xen_mc_batch();
    queue_uvm(0x1000);
    xen_mc_issue(PARAVIRT_LAZY_NONE);
    EXPECT_EQ(mock.m.calls.size(), 1u);
}

TEST(XenMulticall, FailedEntriesWarnAndStayInTheirRecords)
{
    xen_mock_scope mock;
    mock.m.answer = [](const xen_mock_call &c) { return c.a[0] == 0x5000 ? -22L : 0L; };
    int warns = host_warn_count;
    xen_mc_batch();
    struct multicall_space a = __xen_mc_entry(0);
    MULTI_update_va_mapping(a.mc, 0x4000, 0, 0);
    struct multicall_space b = __xen_mc_entry(0);
    MULTI_update_va_mapping(b.mc, 0x5000, 0, 0);
    xen_mc_issue(PARAVIRT_LAZY_CPU);
    EXPECT_EQ((long)a.mc->result, 0);
    EXPECT_EQ((long)b.mc->result, -22);
    EXPECT_EQ(host_warn_count, warns + 1);
    // The batch is not sent again.
    EXPECT_EQ(mock.m.multicalls, 1);
}

TEST(XenMulticall, FatalStates)
{
    // Argument bytes with no entry.
    EXPECT_DEATH(({
        xen_mock_scope mock;
        xen_mc_batch();
        this_cpu_ptr(&mc_buffer)->argidx = 8;
        xen_mc_flush();
    }), "BUG");
    // A refused multicall.
    EXPECT_DEATH(({
        xen_mock_scope mock;
        mock.m.answer = [](const xen_mock_call &c) { return c.op == __HYPERVISOR_multicall ? -14L : 0L; };
        xen_mc_batch();
        queue_uvm(0);
        queue_uvm(0);
        xen_mc_issue(PARAVIRT_LAZY_CPU);
    }), "BUG");
    // Queuing while preemptible.
    EXPECT_DEATH(({ xen_mock_scope mock; __xen_mc_entry(0); }), "BUG");
}

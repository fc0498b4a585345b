#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "hypercall_mock.h"
#include <tovra/errno.h>
#include <tovra/xen/features.h>
#include <tovra/xen/interface/memory.h>
#include <x86/page.h>

namespace {

constexpr unsigned long CONTIG = 0x800;     // the hypervisor's contiguous extent

// A region of 2^order pages on scattered frames 0x300 + 0x10 * i, and a
// hypervisor whose exchange hands out CONTIG (or fails as told).
struct region : p2m_domain {
    explicit region(unsigned order) : p2m_domain(64), order(order)
    {
        size_t bytes = 4096UL << order;
        buf = (u8 *)aligned_alloc(bytes, bytes);
        __builtin_memset(buf, 0xab, bytes);
        for (unsigned long i = 0; i < (1UL << order); i++)
            EXPECT_TRUE(set_phys_to_machine(pfn(i), old_mfn(i)));
        mock.m.answer = [this](const xen_mock_call &c) { return hypervisor(c); };
    }
    ~region() { free(buf); }
    unsigned long pfn(unsigned long i) const { return ((unsigned long)buf >> 12) + i; }
    static unsigned long old_mfn(unsigned long i) { return 0x300 + 0x10 * i; }

    long hypervisor(const xen_mock_call &c)
    {
        if (c.op != __HYPERVISOR_memory_op || c.a[0] != XENMEM_exchange)
            return 0;
        auto *x = (struct xen_memory_exchange *)c.a[1];
        in.assign(x->in.extent_start, x->in.extent_start + x->in.nr_extents);
        in_order = x->in.extent_order;
        out_order = x->out.extent_order;
        bits = x->out.address_bits;
        if (refuse)
            return -12;
        x->out.extent_start[0] = CONTIG;
        x->nr_exchanged = x->in.nr_extents;
        return 0;
    }
    // The update_va_mapping calls: {frame, flags}.
    std::vector<std::pair<unsigned long, unsigned long>> remaps() const
    {
        std::vector<std::pair<unsigned long, unsigned long>> r;
        for (const auto &c : mock.m.of(__HYPERVISOR_update_va_mapping))
            r.push_back({ c.a[1] >> 12, c.a[3] });
        return r;
    }

    xen_mock_scope mock;
    unsigned order;
    u8 *buf;
    bool refuse = false;
    std::vector<unsigned long> in;
    unsigned in_order = 99, out_order = 99, bits = 0;
};

using R = std::vector<std::pair<unsigned long, unsigned long>>;

} // namespace

TEST(XenContiguous, RegionIsExchangedForOneExtent)
{
    region r(2);
    dma_addr_t handle = 0;
    EXPECT_EQ(xen_create_contiguous_region(__pa(r.buf), 2, 30, &handle), 0);
    EXPECT_EQ(r.in, (std::vector<unsigned long>{ 0x300, 0x310, 0x320, 0x330 }));
    EXPECT_EQ(r.in_order, 0u);
    EXPECT_EQ(r.out_order, 2u);
    EXPECT_EQ(r.bits, 30u);
    // Zapped, then mapped on the new frames; the last one flushes every vCPU.
    EXPECT_EQ(r.remaps(), (R{ { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { CONTIG, 0 },
                              { CONTIG + 1, 0 }, { CONTIG + 2, 0 },
                              { CONTIG + 3, UVMF_TLB_FLUSH | UVMF_ALL } }));
    for (unsigned long i = 0; i < 4; i++)
        EXPECT_EQ(get_phys_to_machine(r.pfn(i)), CONTIG + i) << i;
    EXPECT_EQ(handle, (dma_addr_t)CONTIG << 12);
    EXPECT_EQ(r.buf[0], 0);
    EXPECT_EQ(r.buf[4 * 4096 - 1], 0);

    // Given back: one extent of order 2 for four single pages.
    r.mock.m.calls.clear();
    xen_destroy_contiguous_region(__pa(r.buf), 2);
    EXPECT_EQ(r.in, (std::vector<unsigned long>{ CONTIG }));
    EXPECT_EQ(r.in_order, 2u);
    EXPECT_EQ(r.out_order, 0u);
}

TEST(XenContiguous, RefusalsLeaveTheOldFrames)
{
    {
        region r(0);
        r.refuse = true;
        dma_addr_t handle;
        EXPECT_EQ(xen_create_contiguous_region(__pa(r.buf), 0, 32, &handle), -ENOMEM);
        // Back on its own frame; one page invalidates itself on every vCPU.
        EXPECT_EQ(r.remaps(), (R{ { 0, 0 }, { region::old_mfn(0), UVMF_INVLPG | UVMF_ALL } }));
        EXPECT_EQ(get_phys_to_machine(r.pfn(0)), region::old_mfn(0));
    }
    {
        region r(0);
        dma_addr_t handle;
        EXPECT_EQ(xen_create_contiguous_region(__pa(r.buf), 10, 32, &handle), -ENOMEM);
        EXPECT_TRUE(r.mock.m.calls.empty());
        EXPECT_EQ(r.buf[0], 0xab);
    }
    // An exchange that did part of the work leaves no consistent state.
    EXPECT_DEATH(({
        region r(1);
        r.mock.m.answer = [](const xen_mock_call &c) {
            if (c.op == __HYPERVISOR_memory_op)
                ((struct xen_memory_exchange *)c.a[1])->nr_exchanged = 1;
            return -12L;
        };
        dma_addr_t handle;
        xen_create_contiguous_region(__pa(r.buf), 1, 32, &handle);
    }), "BUG");
}

TEST(XenContiguous, TranslatedGuestHasNothingToExchange)
{
    // The hypervisor keeps such a guest's frames: no zap, no exchange, no
    // remap, the contents and the table as they were, and the region's
    // own address for the device.
    for (unsigned order : { 0u, 2u, 10u }) {
        region r(order > 9 ? 0 : order);
        u8 saved = xen_features[XENFEAT_auto_translated_physmap];
        xen_features[XENFEAT_auto_translated_physmap] = 1;
        dma_addr_t handle = 0;
        EXPECT_EQ(xen_create_contiguous_region(__pa(r.buf), order, 30, &handle), 0) << order;
        EXPECT_EQ(handle, (dma_addr_t)__pa(r.buf)) << order;
        xen_destroy_contiguous_region(__pa(r.buf), order);
        xen_features[XENFEAT_auto_translated_physmap] = saved;
        EXPECT_TRUE(r.mock.m.calls.empty()) << order;
        EXPECT_EQ(r.buf[0], 0xab) << order;
        EXPECT_EQ(get_phys_to_machine(r.pfn(0)), region::old_mfn(0)) << order;
    }
}

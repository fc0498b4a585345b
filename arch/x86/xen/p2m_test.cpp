#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "hypercall_mock.h"
#include "host_doubles.h"
#include <tovra/xen/interface/xen.h>
#include <x86/xen/page.h>
#include <cstdlib>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/xen/interface/grant_table.h>
#include <tovra/xen/xen.h>



TEST(XenP2m, BuiltFromTheHypervisorsList)
{
    p2m_domain d(1000);
    EXPECT_EQ(xen_max_p2m_pfn, 1000u);
    struct { unsigned long pfn, entry; } cases[] = {
        { 0, 0x50000 }, { 999, 0x50000 + 999 },
        { 1000, INVALID_P2M_ENTRY }, { 1023, INVALID_P2M_ENTRY },  // the last leaf's tail
        { 1024, INVALID_P2M_ENTRY }, { 1u << 20, INVALID_P2M_ENTRY },
        { P2M_PFN_LIMIT - 1, INVALID_P2M_ENTRY }, { P2M_PFN_LIMIT, INVALID_P2M_ENTRY },
        { ~0UL, INVALID_P2M_ENTRY },
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_phys_to_machine(c.pfn), c.entry) << std::hex << "pfn " << c.pfn;
    // The list is used in place.
    EXPECT_EQ(d.list[1000], INVALID_P2M_ENTRY);
    EXPECT_EQ(pfn_to_mfn(5), 0x50005u);
}

TEST(XenP2m, DomainSizeIsBounded)
{
    // A count past what the table may cover: the list is never read beyond
    // the bound (every leaf is whole there), and only the middles are built.
    struct start_info si {};
    si.nr_pages = ~0UL;
    static unsigned long never_read;
    si.mfn_list = (unsigned long)&never_read;
    struct start_info *saved = xen_start_info;
    xen_start_info = &si;
    xen_build_dynamic_phys_to_machine();
    EXPECT_EQ(xen_max_p2m_pfn, MAX_DOMAIN_PAGES);
    // Four shared pages, one middle per 2^20 PFNs, 8 KiB of override heads.
    EXPECT_EQ(xen_mock_brk_pages, 4 + (int)(MAX_DOMAIN_PAGES >> 20) + 2);
    EXPECT_EQ(get_phys_to_machine(MAX_DOMAIN_PAGES), INVALID_P2M_ENTRY);
    xen_start_info = saved;
    xen_mock_brk_reset();
}

TEST(XenP2m, StoresIntoMissingLeaves)
{
    p2m_domain d(1024);
    unsigned long pfn = 5 * 1024 + 7;
    EXPECT_FALSE(__set_phys_to_machine(pfn, 0x1234));
    EXPECT_TRUE(__set_phys_to_machine(pfn, INVALID_P2M_ENTRY));
    EXPECT_TRUE(set_phys_to_machine(pfn, 0x1234));
    EXPECT_EQ(get_phys_to_machine(pfn), 0x1234u);
    for (unsigned long p = 5 * 1024; p < 6 * 1024; p++) {
        if (p != pfn) {
            ASSERT_EQ(get_phys_to_machine(p), INVALID_P2M_ENTRY) << std::hex << p;
        }
    }
    // A new middle as well: far above the domain.
    unsigned long high = (3UL << 20) + 1;
    EXPECT_TRUE(set_phys_to_machine(high, FOREIGN_FRAME(0x777)));
    EXPECT_EQ(get_phys_to_machine(high), FOREIGN_FRAME(0x777));
    EXPECT_EQ(pfn_to_mfn(high), 0x777u);
    // An allocation that fails leaves the entry as it was.
    host_alloc_fail_countdown = 0;
    EXPECT_FALSE(set_phys_to_machine((7UL << 20), 0x1));
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(get_phys_to_machine(7UL << 20), INVALID_P2M_ENTRY);

    // Past the limit only "no frame" may be stored.
    EXPECT_TRUE(__set_phys_to_machine(P2M_PFN_LIMIT, INVALID_P2M_ENTRY));
    EXPECT_DEATH(__set_phys_to_machine(P2M_PFN_LIMIT, 0x1234), "BUG");
}

TEST(XenP2m, IdentityLeavesAndRanges)
{
    p2m_domain d(2048);
    // A missing leaf becomes identity as a whole, with nothing allocated.
    int brk = xen_mock_brk_pages;
    EXPECT_TRUE(__set_phys_to_machine(4096 + 3, IDENTITY_FRAME(4096 + 3)));
    for (unsigned long p : { 4096UL, 4096UL + 3, 4096UL + 1023 })
        EXPECT_EQ(get_phys_to_machine(p), IDENTITY_FRAME(p)) << p;
    EXPECT_EQ(get_phys_to_machine(4096 + 1024), INVALID_P2M_ENTRY);
    EXPECT_EQ(xen_mock_brk_pages, brk);
    EXPECT_EQ(pfn_to_mfn(4096 + 3), 4096u + 3);

    // A range inside RAM's leaves, one across a missing leaf into another.
    EXPECT_EQ(set_phys_range_identity(100, 200), 100u);
    EXPECT_EQ(get_phys_to_machine(99), 0x50000u + 99);
    EXPECT_EQ(get_phys_to_machine(100), IDENTITY_FRAME(100));
    EXPECT_EQ(get_phys_to_machine(199), IDENTITY_FRAME(199));
    EXPECT_EQ(get_phys_to_machine(200), 0x50000u + 200);
    EXPECT_EQ(set_phys_range_identity(8 * 1024 + 10, 10 * 1024 + 5), 2 * 1024u - 5);
    EXPECT_EQ(get_phys_to_machine(8 * 1024 + 9), INVALID_P2M_ENTRY);
    EXPECT_EQ(get_phys_to_machine(9 * 1024 + 500), IDENTITY_FRAME(9 * 1024 + 500));
    EXPECT_EQ(get_phys_to_machine(10 * 1024 + 4), IDENTITY_FRAME(10 * 1024 + 4));
    EXPECT_EQ(get_phys_to_machine(10 * 1024 + 5), INVALID_P2M_ENTRY);

    struct { unsigned long s, e; } refused[] = {
        { 10, 5 }, { P2M_PFN_LIMIT, P2M_PFN_LIMIT + 1 }, { 0, P2M_PFN_LIMIT },
    };
    for (const auto &r : refused)
        EXPECT_EQ(set_phys_range_identity(r.s, r.e), 0u) << r.s << "-" << r.e;
}

TEST(XenP2m, EarlyStoresTakeLeavesFromTheBreakArea)
{
    p2m_domain d(1024);
    int brk = xen_mock_brk_pages;
    // A missing middle and leaf: both come from the break area.
    EXPECT_TRUE(early_set_phys_to_machine((2UL << 20) + 5, 0x99));
    EXPECT_EQ(xen_mock_brk_pages, brk + 2);
    EXPECT_EQ(get_phys_to_machine((2UL << 20) + 5), 0x99u);
    EXPECT_EQ(get_phys_to_machine((2UL << 20) + 6), INVALID_P2M_ENTRY);
}

TEST(XenP2m, EarlyStoresReuseALeafOfAnIoHole)
{
    // Leaf 1 (PFNs 1024-2047) of the hypervisor's list is all identity,
    // leaf 2 all invalid, leaf 0 ordinary RAM: the first two can stand in
    // for a missing leaf, the shared page taking their place.
    struct { int leaf; bool identity; } holes[] = { { 1, true }, { 2, false } };
    for (const auto &h : holes) {
        p2m_domain d(4096);
        unsigned long first = (unsigned long)h.leaf * 1024;
        for (unsigned long p = first; p < first + 1024; p++)
            ASSERT_TRUE(__set_phys_to_machine(p, h.identity ? IDENTITY_FRAME(p) : INVALID_P2M_ENTRY));
        int brk = xen_mock_brk_pages;
        unsigned long target = 6 * 1024;
        EXPECT_TRUE(early_set_phys_to_machine(target, 0x77)) << h.leaf;
        EXPECT_EQ(xen_mock_brk_pages, brk) << "no page from the break area";
        EXPECT_EQ(get_phys_to_machine(target), 0x77u);
        EXPECT_EQ(get_phys_to_machine(target + 1), INVALID_P2M_ENTRY);
        EXPECT_EQ(get_phys_to_machine(target + 1023), INVALID_P2M_ENTRY);
        // The list's page now serves the target, cleared first.
        EXPECT_EQ(d.list[first], 0x77u);
        EXPECT_EQ(d.list[first + 1], INVALID_P2M_ENTRY);
        // The hole still reads as before, through the shared page.
        for (unsigned long p : { first, first + 500, first + 1023 })
            EXPECT_EQ(get_phys_to_machine(p), h.identity ? IDENTITY_FRAME(p) : INVALID_P2M_ENTRY) << p;
        EXPECT_EQ(get_phys_to_machine(5), 0x50005u);
    }
    {
        // Only the first PFN of a leaf takes a reused leaf; with no hole
        // left, a leaf comes from the break area.
        p2m_domain d(4096);
        for (unsigned long p = 1024; p < 2048; p++)
            ASSERT_TRUE(__set_phys_to_machine(p, INVALID_P2M_ENTRY));
        EXPECT_FALSE(early_can_reuse_p2m_middle(6 * 1024 + 1, 0x1));
        // Mixed leaves are not holes.
        ASSERT_TRUE(__set_phys_to_machine(1024 + 7, IDENTITY_FRAME(1024 + 7)));
        EXPECT_FALSE(early_can_reuse_p2m_middle(6 * 1024, 0x1));
        int brk = xen_mock_brk_pages;
        EXPECT_TRUE(early_set_phys_to_machine(6 * 1024, 0x77));
        EXPECT_EQ(xen_mock_brk_pages, brk + 1);
        EXPECT_EQ(get_phys_to_machine(1024 + 7), IDENTITY_FRAME(1024 + 7));
        // A target whose leaf is already real is refused.
        ASSERT_TRUE(__set_phys_to_machine(1024 + 7, INVALID_P2M_ENTRY));
        int warns = host_warn_count;
        EXPECT_FALSE(early_can_reuse_p2m_middle(6 * 1024, 0x1));
        EXPECT_EQ(host_warn_count, warns + 1);
        // The hole keeps its page for a later target.
        EXPECT_TRUE(early_set_phys_to_machine(7 * 1024, 0x78));
        EXPECT_EQ(d.list[1024], 0x78u);
    }
}

namespace {

// A back end's page (own frame 0x40) and a table that names PFN 5 for
// machine frame 0x50005 (the domain's own page).
struct override_domain : p2m_domain {
    override_domain() : p2m_domain(64), m2p(0x50000 + 64, ~0UL)
    {
        for (unsigned long i = 0; i < 64; i++)
            m2p[0x50000 + i] = i;
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
        buf = aligned_alloc(4096, 4096);
        page = virt_to_page(buf);
        page->flags = 0;
        pfn = page_to_pfn(page);
        EXPECT_TRUE(set_phys_to_machine(pfn, 0x40));
    }
    ~override_domain()
    {
        page->flags = 0;
        machine_to_phys_nr = 0;
        xen_mock_unmapped_addr = 0;
        free(buf);
    }
    std::vector<unsigned long> m2p;
    void *buf;
    struct page *page;
    unsigned long pfn;
    xen_mock_scope mock;
};

} // namespace

TEST(XenP2m, OverrideShowsForeignFramesThroughTheBackEndsPage)
{
    override_domain d;
    constexpr unsigned long foreign = 0x777777;     // past the table
    ASSERT_EQ(m2p_add_override(foreign, d.page, nullptr), 0);
    EXPECT_EQ(get_phys_to_machine(d.pfn), FOREIGN_FRAME(foreign));
    EXPECT_EQ(pfn_to_mfn(d.pfn), foreign);
    EXPECT_EQ(m2p_find_override(foreign), d.page);
    EXPECT_EQ(mfn_to_pfn(foreign), d.pfn);
    EXPECT_TRUE(d.mock.m.calls.empty());
    ASSERT_EQ(m2p_remove_override(d.page, nullptr), 0);
    EXPECT_EQ(get_phys_to_machine(d.pfn), 0x40u);
    EXPECT_EQ(m2p_find_override(foreign), nullptr);
    EXPECT_EQ(mfn_to_pfn(foreign), ~0UL);
    // Not foreign any more.
    EXPECT_EQ(m2p_remove_override(d.page, nullptr), -EINVAL);
}

TEST(XenP2m, OverrideOfAFrameThisDomainShowsItself)
{
    override_domain d;
    EXPECT_EQ(mfn_to_pfn(0x50005), 5u);
    ASSERT_EQ(m2p_add_override(0x50005, d.page, nullptr), 0);
    // The front end's own page steps aside for the back end's.
    EXPECT_EQ(get_phys_to_machine(5), FOREIGN_FRAME(0x50005));
    EXPECT_EQ(mfn_to_pfn(0x50005), d.pfn);
    ASSERT_EQ(m2p_remove_override(d.page, nullptr), 0);
    EXPECT_EQ(get_phys_to_machine(5), 0x50005u);
    EXPECT_EQ(mfn_to_pfn(0x50005), 5u);
}

TEST(XenP2m, OverrideRefusalsAndTheKernelMapping)
{
    override_domain d;
    xen_mock_unmapped_addr = (unsigned long)d.buf;
    int warns = host_warn_count;
    EXPECT_EQ(m2p_add_override(0x777, d.page, nullptr), -EINVAL);
    EXPECT_EQ(host_warn_count, warns + 1);
    EXPECT_EQ(get_phys_to_machine(d.pfn), 0x40u);
    xen_mock_unmapped_addr = 0;

    // The grant's kernel mapping is queued as one map operation.
    struct gnttab_map_grant_ref op {};
    ASSERT_EQ(m2p_add_override(0x777, d.page, &op), 0);
    ASSERT_EQ(d.mock.m.calls.size(), 1u);
    EXPECT_EQ(d.mock.m.calls[0].op, (unsigned)__HYPERVISOR_grant_table_op);
    EXPECT_EQ(d.mock.m.calls[0].a[0], (unsigned long)GNTTABOP_map_grant_ref);
    EXPECT_EQ(d.mock.m.calls[0].a[1], (unsigned long)&op);
    EXPECT_EQ(d.mock.m.calls[0].a[2], 1u);
    EXPECT_EQ(m2p_remove_override(d.page, nullptr), 0);
}

TEST(XenP2m, OverrideWithoutRoomForTheEntryLeavesThePageAsItWas)
{
    override_domain d;
    // A page of a PFN whose leaf is still the shared missing one: showing
    // the foreign frame needs a leaf, and there is no memory for one.
    struct page *page = pfn_to_page(9 * 1024 + 3);
    page->flags = 0;
    set_page_private(page, 0x5a5a);
    page->index = 0x1234;
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(m2p_add_override(0x777, page, nullptr), -ENOMEM);
    host_alloc_fail_countdown = -1;
    // A private mark left behind would be a bad page at its free, and the
    // next override of it would warn.
    EXPECT_FALSE(PagePrivate(page));
    EXPECT_EQ(page_private(page), 0x5a5au);
    EXPECT_EQ(page->index, 0x1234u);
    EXPECT_EQ(get_phys_to_machine(9 * 1024 + 3), INVALID_P2M_ENTRY);
    EXPECT_EQ(m2p_find_override(0x777), nullptr);
    EXPECT_TRUE(d.mock.m.calls.empty());
    set_page_private(page, 0);
    page->index = 0;
}

TEST(XenP2m, FrameTreeLetsTheToolsFindTheTable)
{
    p2m_domain d(3000);
    // Every page the table lives in gets a machine frame the "tools" can
    // turn back into an address.
    std::map<unsigned long, unsigned long> at;      // MFN -> address
    unsigned long next = 0x200000;
    auto give = [&](void *p, size_t bytes) {
        for (size_t off = 0; off < bytes; off += 4096) {
            unsigned long a = (unsigned long)p + off;
            ASSERT_TRUE(set_phys_to_machine(a >> 12, next));
            at[next++] = a;
        }
    };
    std::vector<void *> pieces = xen_mock_brk_pieces();
    for (void *p : pieces)
        give(p, 4096);
    // The override heads took two pages in one piece.
    give((char *)pieces.back() + 4096, 4096);
    give(d.list, d.list_pages * 4096);
    xen_mock_brk_hook = [&](void *p, size_t bytes) { give(p, bytes); };

    xen_build_mfn_list_list();
    struct shared_info shared {};
    struct shared_info *saved = HYPERVISOR_shared_info;
    HYPERVISOR_shared_info = &shared;
    xen_setup_mfn_list_list();
    EXPECT_EQ(shared.arch.max_pfn, 3000u);

    auto *top = (unsigned long *)at.at(shared.arch.pfn_to_mfn_frame_list_list);
    auto *mid = (unsigned long *)at.at(top[0]);
    for (unsigned long i = 0; i < 3; i++)
        EXPECT_EQ(at.at(mid[i]), (unsigned long)&d.list[i * 1024]) << i;
    // Beyond the domain: the shared missing leaf, and a shared middle page
    // of missing leaves for every other top slot.
    unsigned long missing_leaf = mid[3];
    EXPECT_EQ(mid[1023], missing_leaf);
    auto *missing_mid = (unsigned long *)at.at(top[1]);
    EXPECT_EQ(missing_mid[0], missing_leaf);
    EXPECT_EQ(top[1023], top[1]);

    // Growth at run time keeps the tree: a new leaf and a new middle.
    EXPECT_TRUE(set_phys_to_machine(5 * 1024, 0x1234));
    EXPECT_NE(mid[5], missing_leaf);
    EXPECT_TRUE(set_phys_to_machine(3UL << 20, 0x1234));
    EXPECT_NE(top[3], top[1]);

    // Growth at start-up (the memory set-up runs after the tree was built)
    // keeps it as well: a leaf in a middle that exists, a middle with its
    // leaf, and the leaves at both ends of an identity range.
    ASSERT_TRUE(early_set_phys_to_machine(6 * 1024 + 2, 0x99));
    ASSERT_TRUE(early_set_phys_to_machine((2UL << 20) + 5, 0x98));
    EXPECT_EQ(set_phys_range_identity(8 * 1024 + 100, 9 * 1024 + 50), 1024u - 100 + 50);
    auto tools_entry = [&](unsigned long pfn) {
        auto *m = (unsigned long *)at.at(top[pfn >> 20]);
        return ((unsigned long *)at.at(m[(pfn >> 10) & 1023]))[pfn & 1023];
    };
    struct { unsigned long pfn, entry; } grown[] = {
        { 6 * 1024 + 2, 0x99 },
        { (2UL << 20) + 5, 0x98 },
        { 8 * 1024 + 100, IDENTITY_FRAME(8 * 1024 + 100) },
        { 9 * 1024 + 49, IDENTITY_FRAME(9 * 1024 + 49) },
    };
    for (const auto &g : grown)
        EXPECT_EQ(tools_entry(g.pfn), g.entry) << std::hex << "pfn " << g.pfn;
    HYPERVISOR_shared_info = saved;
}

// ---- Grant overrides in batches, and the kernel mapping's replacement ----

#include <tovra/preempt.h>
#include <x86/paravirt.h>
#include <x86/xen/pv.h>
#include "multicalls.h"
#include "xen-ops.h"

namespace {

// Two back-end pages (own frames 0x40, 0x41), a PTE page on frame 0x50010
// (named back by the table), and the MMU table's lazy-mode operations.
struct grant_batch : override_domain {
    grant_batch()
    {
        buf2 = aligned_alloc(4096, 4096);
        pages[0] = page;
        pages[1] = virt_to_page(buf2);
        pages[1]->flags = 0;
        EXPECT_TRUE(set_phys_to_machine(page_to_pfn(pages[1]), 0x41));
        ptes = (u64 *)aligned_alloc(4096, 4096);
        __builtin_memset(ptes, 0, 4096);
        EXPECT_TRUE(set_phys_to_machine((unsigned long)ptes >> 12, 0x50010));
        m2p[0x50010] = (unsigned long)ptes >> 12;
        xen_init_mmu_ops();
        for (auto &op : kmap) {
            op = {};
            op.handle = (grant_handle_t)-1;
        }
        for (auto &op : map)
            op = {};
        // The hypervisor fills in each kernel map's handle.
        mock.m.answer = [this](const xen_mock_call &c) {
            if (c.op == __HYPERVISOR_grant_table_op && c.a[0] == GNTTABOP_map_grant_ref &&
                handles)
                ((struct gnttab_map_grant_ref *)c.a[1])->handle = 7;
            return 0L;
        };
    }
    ~grant_batch()
    {
        pages[1]->flags = 0;
        free(buf2);
        free(ptes);
    }
    void *buf2;
    u64 *ptes;
    struct page *pages[2];
    struct gnttab_map_grant_ref map[2], kmap[2];
    bool handles = true;
};

} // namespace

TEST(XenGrantOverrides, OneLazySectionUnlessOneIsOnOrInInterrupt)
{
    struct {
        const char *what;
        enum paravirt_lazy_mode mode;   // the caller's
        bool irq;
        int multicalls;                 // when the overrides return
        int direct_maps;
    } cases[] = {
        { "batched", PARAVIRT_LAZY_NONE, false, 1, 0 },
        { "the caller's section", PARAVIRT_LAZY_MMU, false, 0, 0 },
        { "interrupt", PARAVIRT_LAZY_NONE, true, 0, 2 },
    };
    for (const auto &c : cases) {
        grant_batch g;
        g.map[0].dev_bus_addr = (u64)0x777 << 12;
        g.map[1].dev_bus_addr = (u64)0x778 << 12;
        xen_mock_lazy_mode = c.mode;
        if (c.irq)
            host_preempt_count += HARDIRQ_OFFSET;
        EXPECT_EQ(m2p_add_overrides(g.map, g.kmap, g.pages, 2), 0) << c.what;
        if (c.irq)
            host_preempt_count -= HARDIRQ_OFFSET;
        EXPECT_EQ(g.mock.m.multicalls, c.multicalls) << c.what;
        int direct = 0;
        for (const auto &call : g.mock.m.calls)
            direct += call.op == __HYPERVISOR_grant_table_op && call.batch == 0;
        EXPECT_EQ(direct, c.direct_maps) << c.what;
        EXPECT_EQ(xen_mock_lazy_mode, c.mode) << c.what << ": the mode is the caller's again";
        EXPECT_EQ(m2p_find_override(0x777), g.pages[0]) << c.what;
        EXPECT_EQ(m2p_find_override(0x778), g.pages[1]) << c.what;
        preempt_disable();
        xen_mc_flush();
        preempt_enable();
        xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;
        EXPECT_EQ(m2p_remove_overrides(nullptr, g.pages, 2), 0);
    }
}

TEST(XenGrantOverrides, FrameFromTheEntryOrTheDeviceAddress)
{
    grant_batch g;
    // Mapped through an entry: the frame is the one the entry now holds.
    g.ptes[5] = ((u64)0x999 << 12) | 0x67;
    g.map[0].flags = GNTMAP_host_map | GNTMAP_contains_pte;
    g.map[0].host_addr = ((u64)0x50010 << 12) + 5 * 8;
    g.map[1].status = GNTST_general_error;     // failed: no override
    g.map[1].dev_bus_addr = (u64)0x778 << 12;
    EXPECT_EQ(m2p_add_overrides(g.map, nullptr, g.pages, 2), 0);
    EXPECT_EQ(m2p_find_override(0x999), g.pages[0]);
    EXPECT_EQ(m2p_find_override(0x778), nullptr);
    EXPECT_EQ(m2p_remove_overrides(nullptr, g.pages, 1), 0);

    // An entry address the hypervisor's table does not know: refused, not
    // followed.
    g.map[0].host_addr = (u64)0x123456 << 12;
    g.map[1].status = 0;
    EXPECT_EQ(m2p_add_overrides(g.map, nullptr, g.pages, 2), -EINVAL);
    EXPECT_EQ(m2p_find_override(0x778), nullptr) << "the first failure ends the loop";
}

TEST(XenGrantOverrides, RemovalPutsTheScratchPageUnderTheKernelAddress)
{
    grant_batch g;
    g.map[0].dev_bus_addr = (u64)0x777 << 12;
    g.kmap[0].host_addr = 0xc0400000;
    // In the caller's lazy section the kernel map is still queued when the
    // removal comes: it is sent first, so that its handle is known.
    xen_mock_lazy_mode = PARAVIRT_LAZY_MMU;
    ASSERT_EQ(m2p_add_overrides(g.map, g.kmap, g.pages, 1), 0);
    EXPECT_TRUE(g.mock.m.calls.empty());
    ASSERT_EQ(m2p_remove_override(g.pages[0], &g.kmap[0]), 0);
    EXPECT_EQ(g.kmap[0].host_addr, 0u);
    EXPECT_EQ(xen_mock_scratch_taken, 0);
    preempt_disable();
    xen_mc_flush();
    preempt_enable();
    ASSERT_EQ(g.mock.m.multicalls, 1) << "unmap-and-replace and the remap travel together";
    std::vector<unsigned> ops;
    const xen_mock_call *replace = nullptr;
    for (const auto &c : g.mock.m.calls) {
        if (c.batch != 1)
            continue;
        ops.push_back(c.op);
        if (c.op == __HYPERVISOR_grant_table_op)
            replace = &c;
    }
    EXPECT_EQ(ops, (std::vector<unsigned>{ __HYPERVISOR_grant_table_op,
                                           __HYPERVISOR_update_va_mapping }));
    ASSERT_NE(replace, nullptr);
    EXPECT_EQ(replace->a[0], (unsigned long)GNTTABOP_unmap_and_replace);
    auto *r = (struct gnttab_unmap_and_replace *)replace->a[1];
    EXPECT_EQ(r->host_addr, 0xc0400000u);
    EXPECT_EQ(r->handle, 7u);
    EXPECT_EQ(get_phys_to_machine(page_to_pfn(g.pages[0])), 0x40u);
    xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;

    // A map the hypervisor never answered: the override goes, the kernel
    // mapping cannot be replaced and the caller hears of it.
    grant_batch h;
    h.handles = false;
    h.map[0].dev_bus_addr = (u64)0x777 << 12;
    ASSERT_EQ(m2p_add_overrides(h.map, h.kmap, h.pages, 1), 0);
    EXPECT_EQ(m2p_remove_override(h.pages[0], &h.kmap[0]), -1);
    EXPECT_EQ(xen_mock_scratch_taken, 0);
    EXPECT_EQ(m2p_find_override(0x777), nullptr);
}

/*
 * Exercises the paravirtual page-table code against a hypervisor played by a mock that records
 * hypercalls instead of carrying them out. Tests that translate frames build a mmu_domain first,
 * so that both lookup tables agree, then bend single entries to reach the odd cases. Tests that
 * write tables or registers open a xen_mock_scope, call the operation, and read back the recorded
 * operation, machine address and value. Lazy mode decides whether a request leaves at once or
 * waits in the per-CPU batch. Since tables, feature flags and CPU counts are globals, a test that
 * changes one puts it back.
 */
#include <gtest/gtest.h>
#include <vector>
#include "hypercall_mock.h"
#include "host_cpus.h"
#include "host_doubles.h"
#include "multicalls.h"
#include <x86/mpspec.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/features.h>

extern "C" {
// Value last asked for through xen_write_cr3; it is what xen_read_cr3 reports, even while the
// request is still queued.
DECLARE_PER_CPU(unsigned long, xen_cr3);
// Value the hypervisor has been sent; it trails xen_cr3 until the batch is flushed.
DECLARE_PER_CPU(unsigned long, xen_current_cr3);
}

namespace {

constexpr pteval_t FLAGS = 0x8000000000000063ULL;  // NX, dirty, accessed, RW, present

// A 64-page domain (PFN n on MFN 0x50000 + n) with a machine-to-physical
// table of 0x50000 + 64 entries that names each one back.
struct mmu_domain : p2m_domain {
    // Frames below 0x50000 are filled with ~0UL, so just the domain's own 64 machine frames name a
    // PFN.
    mmu_domain() : p2m_domain(64), m2p(0x50000 + 64, ~0UL)
    {
        for (unsigned long i = 0; i < 64; i++)
            m2p[0x50000 + i] = i;
        // The global points into the vector's storage, so m2p must not be resized while the domain
        // lives.
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
    }
    ~mmu_domain()
    {
        // Members are destroyed after this body, so the bound is already zero when the vector's
        // storage goes.
        machine_to_phys_nr = 0;
        xen_domain_type = XEN_NATIVE;
    }
    std::vector<unsigned long> m2p;
};

// The cast comes before the shift because unsigned long may have 32 bits: frame 0x100000 would
// otherwise shift to 0 instead of 0x100000000.
pteval_t frame(unsigned long f) { return (pteval_t)f << 12; }

} // namespace

TEST(XenMmu, EntriesToMachineFrames)
{
    mmu_domain d;
    EXPECT_TRUE(set_phys_to_machine(40, FOREIGN_FRAME(0x60000)));
    // Just PFN 8192 is set, yet the identity case looks up 8192 + 7 and expects its neighbour to
    // be identity as well.
    EXPECT_TRUE(__set_phys_to_machine(8192, IDENTITY_FRAME(8192)));
    // Translation replaces the frame field and leaves the flags: 0x8000000000005063 becomes
    // 0x8000000050005063. A present entry without a machine frame turns into 0 as a whole, flags
    // included.
    struct { pteval_t in, out; } cases[] = {
        { frame(5) | FLAGS, frame(0x50005) | FLAGS },
        { frame(5) | (FLAGS & ~1ULL), frame(5) | (FLAGS & ~1ULL) },    // not present: as it is
        { frame(100) | FLAGS, 0 },                                  // no machine frame
        { frame(8192 + 7) | FLAGS, frame(8192 + 7) | FLAGS | _PAGE_IOMAP },   // identity
        { frame(40) | FLAGS, frame(0x60000) | FLAGS },              // foreign bit stripped
    };
    for (const auto &c : cases)
        EXPECT_EQ(pte_pfn_to_mfn(c.in), c.out) << std::hex << c.in;
}

TEST(XenMmu, EntriesBackToPseudoPhysicalFrames)
{
    mmu_domain d;
    EXPECT_TRUE(set_phys_to_machine(40, FOREIGN_FRAME(0x60000)));
    EXPECT_TRUE(__set_phys_to_machine(8192, IDENTITY_FRAME(8192)));
    // Frame 0x50010 really backs PFN 16. The reverse lookup now yields 40, and the forward lookup
    // of 40 yields 0x60000, so the round trip does not come back and the answer must be rejected.
    d.m2p[0x50010] = 40;     // names PFN 40, whose entry is another frame
    // Unlike the forward direction, a failed lookup keeps the flags: frame and present bit go,
    // leaving 0x8000000000000062.
    struct { pteval_t in, out; } cases[] = {
        { frame(0x50005) | FLAGS, frame(5) | FLAGS },
        { frame(0x50000 + 64) | FLAGS, FLAGS & ~1ULL },             // past the table
        { frame(0xfffff) | FLAGS, FLAGS & ~1ULL },
        { frame(0x50010) | FLAGS, FLAGS & ~1ULL },                  // not this PFN's frame
        { frame(8192 + 3) | FLAGS, frame(8192 + 3) | FLAGS },       // identity frame
        { frame(0x50005) | 0x60, frame(0x50005) | 0x60 },           // not present
    };
    for (const auto &c : cases)
        EXPECT_EQ(pte_mfn_to_pfn(c.in), c.out) << std::hex << c.in;
    // A read of the table that faults (the doubles fault below 4096).
    machine_to_phys_mapping = nullptr;
    // Frame 0x10 is below machine_to_phys_nr, so the bound lets it through and the read from the
    // null base itself must fault and be caught.
    EXPECT_EQ(pte_mfn_to_pfn(frame(0x10) | FLAGS), FLAGS & ~1ULL);
}

TEST(XenMmu, TranslatedGuestKeepsItsFrames)
{
    // The hypervisor translates: no entry is looked up in either table.
    mmu_domain d;
    u8 saved = xen_features[XENFEAT_auto_translated_physmap];
    // The checks below are EXPECTs, which carry on after a failure, so the restoring line at the
    // end is still reached.
    xen_features[XENFEAT_auto_translated_physmap] = 1;
    struct { pteval_t in; } cases[] = {
        { frame(5) | FLAGS },           // has another frame in the tables
        { frame(100) | FLAGS },         // has none
        { frame(0x50005) | FLAGS },     // a frame the machine table names
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pte_pfn_to_mfn(c.in), c.in) << std::hex << c.in;
        EXPECT_EQ(pte_mfn_to_pfn(c.in), c.in) << std::hex << c.in;
    }
    // With translation off this lookup would give 5.
    EXPECT_EQ(mfn_to_pfn(0x50005), 0x50005UL);
    xen_features[XENFEAT_auto_translated_physmap] = saved;
}

TEST(XenMmu, IoMappingsByDomainKind)
{
    mmu_domain d;
    d.si.flags = 0;
    xen_domain_type = XEN_PV_DOMAIN;
    // Frame 5 is address 0x5000. For an ordinary domain it is translated like normal memory and
    // loses _PAGE_IOMAP; 0xfebc0000 keeps both its frame and the bit.
    const pteval_t low = frame(5) | FLAGS | _PAGE_IOMAP;            // below 1 MiB
    const pteval_t high = frame(0xfebc0) | FLAGS | _PAGE_IOMAP;
    // An ordinary domain: the ISA range becomes a local page, PCI space stays.
    EXPECT_EQ(xen_make_pte(low).pte, frame(0x50005) | FLAGS);
    EXPECT_EQ(xen_make_pte(high).pte, high);
    EXPECT_EQ(xen_pte_val((pte_t){ frame(0x50005) | FLAGS }), frame(5) | FLAGS);
    // The initial domain keeps every I/O mapping as it is.
    d.si.flags = SIF_INITDOMAIN;
    EXPECT_EQ(xen_make_pte(low).pte, low);
    EXPECT_EQ(xen_pte_val((pte_t){ high }), high);
}

TEST(XenMmu, PteWritesBatchOnlyInLazyMode)
{
    mmu_domain d;
    xen_mock_scope mock;
    // Page alignment gives the table a frame of its own, so one entry for its PFN fixes the
    // machine address of all 512 slots.
    alignas(4096) static pte_t table[512];
    unsigned long table_pfn = (unsigned long)table >> 12;
    ASSERT_TRUE(set_phys_to_machine(table_pfn, 0x70000));
    // Slot 3 lies 0x18 bytes into the frame, giving 0x70000018.
    const u64 maddr = (0x70000ULL << 12) | (3 * 8);

    // Outside lazy mode xen_mc_issue flushes at once, and a batch of one goes out as a plain
    // mmu_update without a multicall around it.
    xen_set_pte(&table[3], (pte_t){ frame(0x50001) | FLAGS });
    ASSERT_EQ(mock.m.calls.size(), 1u);
    EXPECT_EQ(mock.m.calls[0].op, (unsigned)__HYPERVISOR_mmu_update);
    ASSERT_EQ(mock.m.calls[0].mmu.size(), 1u);
    EXPECT_EQ(mock.m.calls[0].mmu[0].ptr, maddr);
    EXPECT_EQ(mock.m.calls[0].mmu[0].val, frame(0x50001) | FLAGS);
    EXPECT_EQ(mock.m.calls[0].a[3], DOMID_SELF);

    mock.m.calls.clear();
    xen_mock_lazy_mode = PARAVIRT_LAZY_MMU;
    // This write opens an mmu_update entry. The next two find it last in the batch with the same
    // operation, so xen_mc_extend_args appends their requests to it; the TLB flush has another
    // operation and needs an entry of its own.
    xen_set_pte(&table[3], (pte_t){ 1 });
    xen_pte_clear(nullptr, 0, &table[4]);
    preempt_disable();
    xen_ptep_modify_prot_commit(nullptr, 0, &table[5], (pte_t){ 2 });
    preempt_enable();
    xen_flush_tlb_single(0x12345);
    EXPECT_TRUE(mock.m.calls.empty());
    xen_leave_lazy_mmu();
    // Three requests shared one entry; the flush followed in the same batch.
    ASSERT_EQ(mock.m.multicalls, 1);
    // Two entries were queued; the record at index 0 is the multicall that carried them.
    ASSERT_EQ(mock.m.calls.size(), 3u);
    const auto &mu = mock.m.calls[1];
    EXPECT_EQ(mu.batch, 1);
    ASSERT_EQ(mu.mmu.size(), 3u);
    EXPECT_EQ(mu.mmu[0].ptr, maddr);
    EXPECT_EQ(mu.mmu[1].ptr, maddr + 8);
    EXPECT_EQ(mu.mmu[1].val, 0u);
    // Entries are 8 bytes, so the low bits of the address are free to carry the request type. This
    // one has the hypervisor keep accessed and dirty bits set since the entry was read.
    EXPECT_EQ(mu.mmu[2].ptr, (maddr + 16) | MMU_PT_UPDATE_PRESERVE_AD);
    ASSERT_EQ(mock.m.calls[2].ext.size(), 1u);
    EXPECT_EQ(mock.m.calls[2].ext[0].cmd, (unsigned)MMUEXT_INVLPG_LOCAL);
    // The address goes out rounded down to its page: 0x12345 becomes 0x12000.
    EXPECT_EQ(mock.m.calls[2].ext[0].arg1.linear_addr, 0x12000u);
    EXPECT_EQ(xen_mock_lazy_mode, PARAVIRT_LAZY_NONE);
}

TEST(XenMmu, StartUpWritesNeverGrantWriteAccess)
{
    // A present read-only entry masks the write bit out of the new value while the new frame is
    // taken: 0x7061 overwritten with 0x8063 stores 0x8061.
    struct { pteval_t old, want, stored; } cases[] = {
        { frame(7) | 0x61, frame(8) | 0x63, frame(8) | 0x61 },      // read-only stays so
        { frame(7) | 0x63, frame(8) | 0x63, frame(8) | 0x63 },
        { 0, frame(8) | 0x63, frame(8) | 0x63 },                    // nothing there before
        { frame(7) | 0x63, PTE_PFN_MASK | 0x63, 0 },                // no machine frame
    };
    for (const auto &c : cases) {
        pte_t p = { c.old };
        xen_set_pte_init(&p, (pte_t){ c.want });
        EXPECT_EQ(p.pte, c.stored) << std::hex << c.old << " " << c.want;
    }
}

TEST(XenMmu, Cr3IsKnownLoadedOnlyOnceSent)
{
    mmu_domain d;
    xen_mock_scope mock;
    // A marker that differs from the new value, so that an update made too early would show.
    this_cpu_write(xen_current_cr3, 0x1000UL);
    // xen_mc_flush, called directly below, stops with BUG when preemption is enabled.
    preempt_disable();
    xen_mock_lazy_mode = PARAVIRT_LAZY_CPU;
    xen_write_cr3(frame(9));
    EXPECT_EQ(xen_read_cr3(), frame(9));
    EXPECT_EQ(this_cpu_read(xen_current_cr3), 0x1000UL);
    // The flush runs its callbacks after the hypercall, and that is when xen_current_cr3 moves on
    // to frame 9.
    xen_mc_flush();
    EXPECT_EQ(this_cpu_read(xen_current_cr3), frame(9));
    ASSERT_EQ(mock.m.calls.size(), 1u);
    ASSERT_EQ(mock.m.calls[0].ext.size(), 1u);
    EXPECT_EQ(mock.m.calls[0].ext[0].cmd, (unsigned)MMUEXT_NEW_BASEPTR);
    EXPECT_EQ(mock.m.calls[0].ext[0].arg1.mfn, 0x50009u);
    // A zero value warns and is still sent.
    xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;
    int warns = host_warn_count;
    xen_write_cr3(0);
    EXPECT_EQ(host_warn_count, warns + 1);
    ASSERT_EQ(mock.m.calls.size(), 2u);
    EXPECT_EQ(mock.m.calls[1].ext[0].arg1.mfn, 0u);
    preempt_enable();
}

TEST(XenMmu, RemoteFlushMasks)
{
    host_cpus cpus(6);
    unsigned saved = num_processors;
    num_processors = 6;
    set_cpu_online(4, false);
    xen_mock_scope mock;
    // Mask 0x2a is bits 1, 3 and 5: CPU 0 is the caller and CPU 4 is offline. A range of one page,
    // 0x5000 to 0x6000, is flushed by address; two pages already take the full flush.
    struct { std::initializer_list<int> cpus; unsigned long start, end; unsigned cmd; u32 mask; } cases[] = {
        { { 0, 1, 3, 4, 5 }, 0, ~0UL, MMUEXT_TLB_FLUSH_MULTI, 0x2a },   // not self, not offline
        { { 2 }, 0x5000, 0x6000, MMUEXT_INVLPG_MULTI, 0x04 },
        { { 2 }, 0x5000, 0x7000, MMUEXT_TLB_FLUSH_MULTI, 0x04 },
        { { 0 }, 0, ~0UL, MMUEXT_TLB_FLUSH_MULTI, 0 },     // only this CPU: still sent
    };
    for (const auto &c : cases) {
        mock.m.calls.clear();
        struct cpumask m = mask_of(c.cpus);
        xen_flush_tlb_others(&m, nullptr, c.start, c.end);
        ASSERT_EQ(mock.m.calls.size(), 1u);
        const auto &op = mock.m.calls[0].ext.at(0);
        EXPECT_EQ(op.cmd, c.cmd);
        EXPECT_EQ(*(const u32 *)op.arg2.vcpumask, c.mask);
        if (c.cmd == MMUEXT_INVLPG_MULTI) {
            EXPECT_EQ(op.arg1.linear_addr, c.start);
        }
    }
    mock.m.calls.clear();
    // A mask empty from the start returns before anything is queued, unlike { 0 }, which becomes
    // empty once the caller is removed.
    struct cpumask none = {};
    xen_flush_tlb_others(&none, nullptr, 0, ~0UL);
    EXPECT_TRUE(mock.m.calls.empty());
    num_processors = saved;
}

TEST(XenMmu, UpperLevelWritesGoThroughTheHypervisorOnlyWhenPinned)
{
    mmu_domain d;
    xen_mock_scope mock;
    alignas(4096) static pmd_t pmds[512];
    struct page *pg = virt_to_page(pmds);
    // Clears the pinned flag, so the first write is a plain store to memory.
    pg->flags = 0;
    ASSERT_TRUE(set_phys_to_machine((unsigned long)pmds >> 12, 0x71000));
    xen_set_pmd(&pmds[2], (pmd_t){ 0x1063 });
    EXPECT_EQ(pmds[2].pmd, 0x1063u);
    EXPECT_TRUE(mock.m.calls.empty());
    SetPagePinned(pg);
    xen_set_pmd(&pmds[2], (pmd_t){ 0x2063 });
    xen_pmd_clear(&pmds[3]);
    // The cast works because both levels use 8-byte entries; the same page's pinned flag decides
    // the route.
    xen_set_pud((pud_t *)&pmds[4], (pud_t){ { 0x3001 } });
    ASSERT_EQ(mock.m.calls.size(), 3u);
    EXPECT_EQ(mock.m.calls[0].mmu.at(0).ptr, (0x71000ULL << 12) + 2 * 8);
    EXPECT_EQ(mock.m.calls[0].mmu.at(0).val, 0x2063u);
    EXPECT_EQ(mock.m.calls[1].mmu.at(0).val, 0u);
    EXPECT_EQ(mock.m.calls[2].mmu.at(0).val, 0x3001u);
    EXPECT_EQ(pmds[2].pmd, 0x1063u);    // the hypervisor writes pinned tables
    // The array is static and its page outlives the test, so the pinned flag must not stay behind.
    pg->flags = 0;
}

TEST(XenMmu, LowmemPagesChangeWriteAccessByHypercall)
{
    xen_mock_scope mock;
    static char page[4096] __attribute__((aligned(4096)));
    make_lowmem_page_readonly(page);
    make_lowmem_page_readwrite(page);
    ASSERT_EQ(mock.m.calls.size(), 2u);
    EXPECT_EQ(mock.m.calls[0].a[0], (unsigned long)page);
    // Argument 1 is the low word of the new entry, and bit 1 in it grants write access.
    EXPECT_EQ(mock.m.calls[0].a[1] & 2, 0u);
    EXPECT_EQ(mock.m.calls[1].a[1] & 2, 2u);
    EXPECT_EQ(mock.m.calls[1].a[3], 0u);
    // No entry: quietly nothing.
    xen_mock_unmapped_addr = (unsigned long)page;
    make_lowmem_page_readonly(page);
    // Must be reset before the death test: with no entry found, the call would return quietly and
    // never reach the failing hypercall.
    xen_mock_unmapped_addr = 0;
    EXPECT_EQ(mock.m.calls.size(), 2u);
    mock.m.answer = [](const xen_mock_call &) { return -1L; };
    EXPECT_DEATH(make_lowmem_page_readonly(page), "BUG");
}

TEST(XenMmu, MachineToPhysicalTableBounds)
{
    xen_mock_scope mock;
    unsigned long *saved = machine_to_phys_mapping;
    // {start, end, highest frame} answered; the entries that may be read.
    struct { unsigned long start, end, max_mfn; long rc; unsigned long nr; int warns; } cases[] = {
        { 0xF5800000, 0xF5C00000, 0x3ffff, 0, 0x40000, 0 },
        { 0xF5800000, 0xF5C00000, 0x7fffffff, 0, 0x100000, 0 },    // past its own area
        { 0xF5800000, 0, 0xffffffff, 0, 0x2a00000, 1 },            // wraps: to the top
        { 0xF5800000, 0, 0x4000000, 0, 0x2a00000, 1 },
        { 0, 0, 0, -38, 0x400000, 0 },                               // refused
    };
    for (const auto &c : cases) {
        // Plays the hypervisor by filling the caller's structure; on the refused row the fields
        // are written too, but the negative result makes the fallback size apply.
        mock.m.answer = [&](const xen_mock_call &call) {
            auto *m = (struct xen_machphys_mapping *)call.a[1];
            m->v_start = c.start;
            m->v_end = c.end;
            m->max_mfn = c.max_mfn;
            return c.rc;
        };
        int warns = host_warn_count;
        xen_setup_machphys_mapping();
        EXPECT_EQ(machine_to_phys_nr, c.nr) << std::hex << c.max_mfn;
        if (c.rc == 0) {
            EXPECT_EQ((unsigned long)machine_to_phys_mapping, c.start);
        }
        // An upper limit, not an exact count: a wrapping row may warn once or stay silent, the
        // others must not warn.
        EXPECT_LE(host_warn_count - warns, c.warns);
    }
    machine_to_phys_mapping = saved;
    machine_to_phys_nr = 0;
}

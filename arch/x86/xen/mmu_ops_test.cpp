// The MMU operation table, the boot page-table moves, address-space exit,
// foreign frames and the HVM memory hooks, against the recording mock.
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include "hypercall_mock.h"
#include "host_cpus.h"
#include "host_doubles.h"
#include "multicalls.h"
#include "xen-ops.h"
#include <tovra/errno.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/mmzone.h>
#include <tovra/sched.h>
#include <tovra/xen/features.h>
#include <tovra/xen/interface/hvm/hvm_op.h>
#include <x86/cacheflush.h>
#include <x86/fixmap.h>
#include <x86/paravirt.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <x86/x86_init.h>
#include <x86/xen/pv.h>

extern "C" {
// The boot tests read xen_cr3 after a table switch; the exit tests write xen_current_cr3 to state
// which table the hypervisor still has loaded.
DECLARE_PER_CPU(unsigned long, xen_cr3);
DECLARE_PER_CPU(unsigned long, xen_current_cr3);
extern char empty_zero_page[];
}

namespace {

// A domain whose named pages each have machine frame 0x1000 + n, named
// back by the hypervisor's table; the boot doubles (swapper_pg_dir,
// initial_page_table, the zero page, dummy_mapping) and every break-area
// page get frames too. Features are all off.
struct boot_domain : p2m_domain {
    // The reverse table has 0x2000 slots and frames are handed out from 0x1000 up, which leaves
    // room for 0x1000 named pages. Slots not given out hold ~0UL.
    boot_domain() : p2m_domain(64), m2p(0x2000, ~0UL)
    {
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
        __builtin_memset(xen_features, 0, sizeof(xen_features));
        give(swapper_pg_dir, "swapper");
        give(initial_page_table, "initial");
        give(empty_zero_page, "zero");
        give(dummy_mapping, "dummy");
        // extend_brk_nopanic() calls this once per piece, after zeroing it. A piece of several
        // pages gets one name and one frame per page, so four pages taken after brk0 become brk1
        // to brk4.
        xen_mock_brk_hook = [this](void *p, size_t size) {
            for (size_t off = 0; off < size; off += 4096)
                give((char *)p + off, "brk" + std::to_string(nbrk++));
        };
    }
    ~boot_domain()
    {
        // The hook captures this object, so it must be gone before the maps it writes to are
        // destroyed.
        xen_mock_brk_hook = nullptr;
        for (void *p : owned)
            free(p);
        machine_to_phys_nr = 0;
        __builtin_memset(xen_features, 0, sizeof(xen_features));
        // Both tables are static and outlive the domain; entries left in them would show up in the
        // next test.
        __builtin_memset(swapper_pg_dir, 0, 4096);
        __builtin_memset(initial_page_table, 0, 4096);
    }
    // A new zeroed page with a frame.
    u64 *page(const std::string &name)
    {
        auto *p = (u64 *)aligned_alloc(4096, 4096);
        __builtin_memset(p, 0, 4096);
        owned.push_back(p);
        give(p, name);
        return p;
    }
    // Enters the page in both directions of the frame translation and in both name maps, which
    // have to agree for story() to work. Frames are numbered by call order: the constructor's four
    // calls give swapper 0x1000, initial 0x1001, zero 0x1002 and dummy 0x1003.
    void give(void *p, const std::string &name)
    {
        unsigned long pfn = (unsigned long)p >> 12;
        unsigned long mfn = 0x1000 + next++;
        EXPECT_TRUE(set_phys_to_machine(pfn, mfn));
        m2p[mfn] = pfn;
        by_mfn[mfn] = name;
        by_va[(unsigned long)p] = name;
        // The allocator may return an address used by an earlier test, whose page could still be
        // marked pinned.
        virt_to_page(p)->flags = 0;
    }
    unsigned long mfn_of(const void *p) { return pfn_to_mfn((unsigned long)p >> 12); }
    // An unknown frame becomes "?" and its decimal number, so a wrong frame shows in the failed
    // comparison instead of ending the test.
    std::string name_mfn(unsigned long mfn)
    {
        return by_mfn.count(mfn) ? by_mfn[mfn] : "?" + std::to_string(mfn);
    }

    // Each call as a word: "ro NAME", "rw NAME" (a remap of NAME's address
    // to its own frame), "pin1/pin3/unpin/cr3 NAME", "mmu N" (an
    // mmu_update of N requests), "flushall".
    std::vector<std::string> story()
    {
        // Calls appear in the order the mock recorded them. A multicall's own record matches no
        // branch below and adds no word, so batched and direct calls read alike; a test that cares
        // looks at the batch field.
        std::vector<std::string> out;
        for (const auto &c : mock.m.calls) {
            if (c.op == __HYPERVISOR_update_va_mapping) {
                // The 64-bit entry travels in two 32-bit arguments, low half first.
                u64 pte = (u64)c.a[2] << 32 | c.a[1];
                // The name is found by virtual address, then compared with the name of the frame
                // in the entry, so a remap that points an address at another page's frame fails
                // here.
                std::string n = by_va.count(c.a[0]) ? by_va[c.a[0]] : "?";
                // The entry names the page's own machine frame.
                EXPECT_EQ(name_mfn((unsigned long)((pte & PTE_PFN_MASK) >> 12)), n);
                out.push_back(std::string(pte & _PAGE_RW ? "rw " : "ro ") + n);
            } else if (c.op == __HYPERVISOR_mmuext_op) {
                for (const auto &e : c.ext) {
                    const char *w = e.cmd == MMUEXT_PIN_L1_TABLE   ? "pin1 "
                                    : e.cmd == MMUEXT_PIN_L3_TABLE ? "pin3 "
                                    : e.cmd == MMUEXT_UNPIN_TABLE  ? "unpin "
                                    : e.cmd == MMUEXT_NEW_BASEPTR  ? "cr3 "
                                    : e.cmd == MMUEXT_TLB_FLUSH_ALL ? "flushall"
                                                                    : "? ";
                    // A flush names no table, so its arg1 is not looked up.
                    out.push_back(e.cmd == MMUEXT_TLB_FLUSH_ALL ? w : w + name_mfn(e.arg1.mfn));
                }
            } else if (c.op == __HYPERVISOR_mmu_update) {
                out.push_back("mmu " + std::to_string(c.a[1]));
            }
        }
        return out;
    }

    xen_mock_scope mock;
    std::vector<unsigned long> m2p;
    std::map<unsigned long, std::string> by_mfn, by_va;
    std::vector<void *> owned;
    unsigned long next = 0;
    int nbrk = 0;
};

using V = std::vector<std::string>;

// Widened before the shift: in 32 bits a frame number of 0x100000 or more would lose its top bits.
u64 maddr(boot_domain &d, const void *p) { return (u64)d.mfn_of(p) << 12; }

} // namespace

// ---- The operation table ----------------------------------------------------------

TEST(XenMmuOps, InstallClearsTheTableAndStartsWithTheBootForms)
{
    boot_domain d;
    // A non-null pattern in every slot, so that a slot xen_init_mmu_ops() forgets to clear cannot
    // pass for an empty one.
    __builtin_memset(&pv_mmu_ops, 0x5a, sizeof(pv_mmu_ops));
    // Zeroed first, so the 0xff bytes found below were written by xen_init_mmu_ops().
    __builtin_memset(dummy_mapping, 0, 4096);
    xen_init_mmu_ops();

    // Slots the guest has no use for are empty, not left over.
    EXPECT_EQ(pv_mmu_ops.alloc_pud, nullptr);
    EXPECT_EQ(pv_mmu_ops.release_pud, nullptr);
    EXPECT_EQ(pv_mmu_ops.set_pmd_at, nullptr);
    EXPECT_EQ(pv_mmu_ops.pmd_update, nullptr);
    EXPECT_EQ(pv_mmu_ops.pmd_update_defer, nullptr);
    EXPECT_EQ((void *)pv_mmu_ops.pte_update, (void *)_paravirt_nop);
    EXPECT_EQ(pv_mmu_ops.ptep_modify_prot_start, __ptep_modify_prot_start);
    EXPECT_EQ(pv_mmu_ops.read_cr2, xen_read_cr2);
    EXPECT_EQ(x86_init.paging.pagetable_init, xen_pagetable_init);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ((u8)dummy_mapping[i], 0xff) << i;

    // At start a PTE write is a plain store that never makes a page
    // writable again; once the allocator is up it is an mmu_update.
    u64 *pt = d.page("pt");
    // Present but read-only, with bit 1 clear. Writing 0x6003 over it stores 0x6001: the frame
    // changes while the write bit is dropped.
    pt[0] = 0x5000 | 0x1;
    pv_mmu_ops.set_pte(&pt[0], 0x6000 | 0x3);
    EXPECT_EQ(pt[0], 0x6000u | 0x1);
    EXPECT_TRUE(d.mock.m.calls.empty());
    pgd_t *saved = init_mm.pgd;
    // xen_post_allocator_init() walks the tables under init_mm.pgd, so it is lent an empty top
    // level for the call and gets its own pointer back afterwards.
    init_mm.pgd = (pgd_t *)d.page("top");
    xen_post_allocator_init();
    init_mm.pgd = saved;
    pv_mmu_ops.set_pte(&pt[1], 0x7003);
    ASSERT_EQ(d.mock.m.calls.size(), 1u);
    EXPECT_EQ(d.mock.m.calls[0].op, (unsigned)__HYPERVISOR_mmu_update);
    // The request names the entry by machine address: entry 1 lies 8 bytes into the page, and the
    // low bits are 0 for a plain update.
    EXPECT_EQ(d.mock.m.calls[0].mmu[0].ptr, maddr(d, pt) + 8);
    EXPECT_EQ(d.mock.m.calls[0].mmu[0].val, 0x7003u);
}

TEST(XenMmuOps, FeaturesChooseTheForms)
{
    boot_domain d;
    // Preserve-A/D: the protection change is one request with low bits 2.
    xen_features[XENFEAT_mmu_pt_update_preserve_ad] = 1;
    // The features are read when the table is installed, so the flag has to be set before this
    // call.
    xen_init_mmu_ops();
    u64 *pt = d.page("pt");
    pt[3] = 0x1234063;
    EXPECT_EQ(pv_mmu_ops.ptep_modify_prot_start(nullptr, 0, &pt[3]), 0x1234063u);
    EXPECT_EQ(pt[3], 0x1234063u) << "nothing is cleared";
    // The new value goes out as a request and not as a store, so accessed and dirty bits set since
    // the start can be kept by the hypervisor. Entry 3 lies 24 bytes into the page, and the
    // command sits in the address's low bits.
    pv_mmu_ops.ptep_modify_prot_commit(nullptr, 0, &pt[3], 0x1234061);
    ASSERT_EQ(d.mock.m.of(__HYPERVISOR_mmu_update).size(), 1u);
    EXPECT_EQ(d.mock.m.of(__HYPERVISOR_mmu_update)[0].mmu[0].ptr,
              (maddr(d, pt) + 24) | MMU_PT_UPDATE_PRESERVE_AD);

    // Auto-translated: the native table stays, only the remote flush moves.
    xen_features[XENFEAT_mmu_pt_update_preserve_ad] = 0;
    xen_features[XENFEAT_auto_translated_physmap] = 1;
    // Zeros stand in for the native table here: a slot still null after the call is one the
    // auto-translated path did not touch.
    __builtin_memset(&pv_mmu_ops, 0, sizeof(pv_mmu_ops));
    xen_init_mmu_ops();
    EXPECT_NE(pv_mmu_ops.flush_tlb_others, nullptr);
    EXPECT_EQ(pv_mmu_ops.set_pte, nullptr);
    EXPECT_EQ(pv_mmu_ops.write_cr3, nullptr);
}

// The conversions are called as short calls that keep every register but
// edx:eax.
TEST(XenMmuOps, CalleeSaveConversionsKeepEcx)
{
    boot_domain d;
    xen_init_mmu_ops();
    u64 *pg = d.page("target");
    // The same page and flag bits written twice, once with the guest's frame number and once with
    // the machine's. The make_ forms turn the first into the second and the _val forms turn it
    // back.
    u64 pfn_entry = ((u64)((unsigned long)pg >> 12) << 12) | 0x63;
    u64 mfn_entry = maddr(d, pg) | 0x63;
    struct { void *fn; u64 in, out; } cases[] = {
        { pv_mmu_ops.make_pte.func, pfn_entry, mfn_entry },
        { pv_mmu_ops.pte_val.func, mfn_entry, pfn_entry },
        { pv_mmu_ops.make_pmd.func, pfn_entry, mfn_entry },
        { pv_mmu_ops.pmd_val.func, mfn_entry, pfn_entry },
        { pv_mmu_ops.make_pgd.func, pfn_entry, mfn_entry },
        { pv_mmu_ops.pgd_val.func, mfn_entry, pfn_entry },
    };
    for (const auto &c : cases) {
        // A 64-bit value is passed and returned in edx:eax, so it is split for the call and joined
        // again after it.
        u32 lo = (u32)c.in, hi = (u32)(c.in >> 32);
        // An ordinary C function may change ecx, so this marker coming back shows that the form
        // called saves it. The call keeps the old stack pointer in esi, which the C convention
        // preserves.
        unsigned long ecx = 0xc0ffee11;
        // The host's code expects a 16-byte aligned stack at each call.
        asm volatile("movl %%esp, %%esi\n\tandl $-16, %%esp\n\tsubl $8, %%esp\n\t"
                     "call *%[fn]\n\tmovl %%esi, %%esp"
                     : "+a"(lo), "+d"(hi), "+c"(ecx)
                     : [fn] "D"(c.fn)
                     : "esi", "memory", "cc");
        EXPECT_EQ((u64)hi << 32 | lo, c.out) << c.fn;
        EXPECT_EQ(ecx, 0xc0ffee11u) << c.fn;
    }
}

TEST(XenMmuOps, FixmapSlotsByKind)
{
    boot_domain d;
    xen_init_mmu_ops();
    u64 *local = d.page("local");
    phys_addr_t phys = (phys_addr_t)(unsigned long)local;   // host: physical = virtual
    constexpr u64 prot = 0x163;
    // The three outcomes for one physical address: translated to the page's machine frame,
    // replaced by the dummy page whatever address was asked for, or passed on untranslated.
    const u64 mapped = maddr(d, local) | prot;
    const u64 dummy = maddr(d, dummy_mapping) | __PAGE_KERNEL;
    const u64 raw = (phys & PTE_PFN_MASK) | prot;
    // Slots that map the guest's own memory are translated, and the local and I/O APIC slots get
    // the dummy page. The last three take the address as a machine address and add _PAGE_IOMAP,
    // while the boot map slot takes it raw without that bit.
    struct { unsigned idx; u64 pte; } cases[] = {
        { FIX_VDSO, mapped },
        { FIX_RO_IDT, mapped },
        { FIX_KMAP_BEGIN + 3, mapped },
        { FIX_TEXT_POKE0, mapped },
        { FIX_BTMAP_BEGIN, mapped },
        { FIX_WP_TEST, mapped },
        { FIX_APIC_BASE, dummy },
        { FIX_IO_APIC_BASE_0 + 7, dummy },
        { FIX_PARAVIRT_BOOTMAP, raw },
        { FIX_HOLE, raw | _PAGE_IOMAP },
        { FIX_PCIE_MCFG, raw | _PAGE_IOMAP },
        { FIX_EARLYCON_MEM_BASE, raw | _PAGE_IOMAP },
    };
    for (const auto &c : cases) {
        // Cleared for each slot, so the count below shows one native call per set_fixmap.
        xen_mock_fixmaps.clear();
        (pv_mmu_ops.set_fixmap)(c.idx, phys, prot);
        ASSERT_EQ(xen_mock_fixmaps.size(), 1u) << c.idx;
        EXPECT_EQ(xen_mock_fixmaps[0].first, c.idx);
        EXPECT_EQ(xen_mock_fixmaps[0].second, c.pte) << c.idx;
    }
}

// ---- Boot tables ---------------------------------------------------------------

namespace {

// The hypervisor's tables as the domain builder leaves them: a top level
// with the kernel PMD under entry 3, one PTE page under PMD entry 0 with
// two entries set.
struct builder_tables : boot_domain {
    builder_tables()
    {
        hyp_pgd = page("hyp_pgd");
        hyp_pmd = page("hyp_pmd");
        hyp_pte = page("hyp_pte");
        // With three-level tables each top entry covers 1 GiB, so entry 3 is where the kernel's
        // addresses from 0xc0000000 begin.
        hyp_pgd[3] = maddr(*this, hyp_pmd) | 1;
        // Points at no real table; it is a recognizable value that the move is expected to copy
        // into initial_page_table unchanged.
        hyp_pgd[0] = 0xabc000 | 1;
        hyp_pmd[0] = maddr(*this, hyp_pte) | 0x67;
        // An entry already in use, set so the test can see that filling the identity map skips it.
        hyp_pte[1] = 0x999000 | 0x61;
        si.pt_base = (unsigned long)hyp_pgd;
        si.nr_pt_frames = 3;
    }
    u64 *hyp_pgd, *hyp_pmd, *hyp_pte;
};

} // namespace

TEST(XenBootTables, MoveToTheKernelsOwnTables)
{
    builder_tables t;
    xen_init_mmu_ops();
    // 600 PFNs: the hypervisor's PTE page serves the first 512, one of
    // level1_ident_pgt the rest.
    xen_setup_kernel_pagetable((pgd_t *)t.hyp_pgd, 600);
    // brk0: initial_kernel_pmd, brk1..4: level1_ident_pgt.
    EXPECT_EQ(t.story(), (V{ "ro brk1", "ro brk0", "ro brk0", "ro initial", "ro zero",
                             "unpin hyp_pgd", "pin3 initial", "cr3 initial" }));
    // In the calls above, the new tables become read-only before the pin, since the hypervisor
    // accepts no page as a table while it is mapped writable. The old top level is unpinned first,
    // then the new one is pinned and loaded.
    auto *kpmd = (u64 *)initial_kernel_pmd;
    EXPECT_EQ(kpmd[0], t.hyp_pmd[0]) << "the hypervisor's PTE page is reused";
    // PFNs 512 to 599 fall under the second PMD entry, so one identity page covers them and the
    // third entry stays empty.
    EXPECT_EQ(kpmd[1], maddr(t, level1_ident_pgt) | 0x67);
    EXPECT_EQ(kpmd[2], 0u) << "nothing past max_pfn's table";
    // Filled entries stay; empty ones map their PFN (0..63 have frames).
    EXPECT_EQ(t.hyp_pte[1], 0x999000u | 0x61);
    // The base domain supplies frames for PFNs 0 to 63, and PFN 2 has machine frame 0x50002. PFN
    // 100 has none, so there is nothing to map it to.
    EXPECT_EQ(t.hyp_pte[2], ((u64)0x50002 << 12) | __PAGE_KERNEL_EXEC);
    EXPECT_EQ(t.hyp_pte[100], 0u) << "a PFN without a frame stays empty";
    // Three table pages and 0x80000 bytes beyond them: the limit is the first table's PFN plus 3
    // plus 128.
    EXPECT_EQ(max_pfn_mapped, ((unsigned long)t.hyp_pgd + 3 * 4096 + 0x80000) >> 12)
        << "the hypervisor's tables and 512 KiB beyond";
    auto *ip = (u64 *)initial_page_table;
    // Entry 0 is carried over from the hypervisor's top level, but entry 3 must name the kernel's
    // own PMD and not hyp_pmd.
    EXPECT_EQ(ip[0], t.hyp_pgd[0]);
    EXPECT_EQ(ip[3], maddr(t, initial_kernel_pmd) | _PAGE_PRESENT);
    EXPECT_EQ(this_cpu_read(xen_cr3), (unsigned long)initial_page_table);
    EXPECT_TRUE(memblock_is_region_reserved((phys_addr_t)(unsigned long)t.hyp_pgd, 3 * 4096));
    // Reservations are process-wide, so this one is given back before the pages are freed with the
    // domain.
    memblock_free((phys_addr_t)(unsigned long)t.hyp_pgd, 3 * 4096);

    // The first CR3 write: swapper_pg_dir gets a copy of the kernel PMD
    // and is pinned; initial_page_table is handed back.
    t.mock.m.calls.clear();
    pv_mmu_ops.write_cr3((unsigned long)swapper_pg_dir);
    // The order matters: swapper's pages are read-only before it is loaded, and initial_page_table
    // is unpinned before it is mapped writable, as a page still in use as a table cannot be. brk5
    // is the new swapper_kernel_pmd.
    EXPECT_EQ(t.story(), (V{ "ro brk5", "ro swapper", "cr3 swapper", "pin3 swapper",
                             "unpin initial", "rw initial", "rw brk0" }));
    EXPECT_EQ(((u64 *)swapper_pg_dir)[3], maddr(t, swapper_kernel_pmd) | _PAGE_PRESENT);
    EXPECT_EQ(((u64 *)swapper_kernel_pmd)[1], kpmd[1]);
    // From now on CR3 writes are plain ones.
    t.mock.m.calls.clear();
    preempt_disable();
    // The same slot now holds another function: switching back to initial_page_table issues a
    // single base change, with no pinning or remapping around it.
    pv_mmu_ops.write_cr3((unsigned long)initial_page_table);
    preempt_enable();
    EXPECT_EQ(t.story(), (V{ "cr3 initial" }));
}

TEST(XenBootTables, IdentityPagesRunOutAfterFour)
{
    builder_tables t;
    // 1 << 20 PFNs are 4 GiB, far more than the boot tables can hold. The hypervisor's one PTE
    // page and the four identity pages cover 5 * 512 PFNs, or 10 MiB.
    xen_setup_kernel_pagetable((pgd_t *)t.hyp_pgd, 1UL << 20);
    auto *kpmd = (u64 *)initial_kernel_pmd;
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(kpmd[i], maddr(t, &level1_ident_pgt[(i - 1) * 512]) | 0x67) << i;
    // Running out of identity pages ends the mapping quietly: the next PMD entry stays empty and
    // the move still goes through.
    EXPECT_EQ(kpmd[5], 0u);
    auto s = t.story();
    EXPECT_EQ(V(s.begin(), s.begin() + 5), (V{ "ro brk1", "ro brk2", "ro brk3", "ro brk4",
                                              "ro brk0" }));
    memblock_free((phys_addr_t)(unsigned long)t.hyp_pgd, 3 * 4096);
}

TEST(XenBootTablesDeath, FirstCr3WriteMustBeSwapper)
{
    // The domain is built inside the death statement, so the reservation and the changed tables
    // exist only in the child process. The write is refused because its target is not
    // swapper_pg_dir.
    EXPECT_DEATH(({
                     builder_tables t;
                     xen_setup_kernel_pagetable((pgd_t *)t.hyp_pgd, 16);
                     xen_write_cr3_init((unsigned long)initial_page_table);
                 }),
                 "BUG");
}

TEST(XenBootTables, BootHooksPinAtOnce)
{
    boot_domain d;
    u64 *pte = d.page("pte");
    u64 *pmd = d.page("pmd");
    unsigned int level;
    // The mock's lookup_address() returns one static entry for any mapped address, so the value
    // set here is what later lookups find, whichever page they ask for.
    lookup_address(0x1000, &level)->pte = maddr(d, pte) | 0x63;
    unsigned long pte_pfn = (unsigned long)pte >> 12, pmd_pfn = (unsigned long)pmd >> 12;
    xen_alloc_pte_init(nullptr, pte_pfn);
    xen_alloc_pmd_init(nullptr, pmd_pfn);
    xen_release_pte_init(pte_pfn);
    xen_release_pmd_init(pmd_pfn);
    // Built by hand and not with story(): since the lookup entry is shared, a remap of pmd can
    // carry pte's frame, which story() would report as a failure. The address and the write bit
    // are enough here.
    V words;
    for (const auto &c : d.mock.m.calls) {
        if (c.op == __HYPERVISOR_update_va_mapping)
            words.push_back(std::string(c.a[1] & _PAGE_RW ? "rw " : "ro ") + d.by_va[c.a[0]]);
        else
            words.push_back((c.ext[0].cmd == MMUEXT_PIN_L1_TABLE ? "pin1 " : "unpin ") +
                            d.name_mfn(c.ext[0].arg1.mfn));
    }
    // A PTE page is made read-only and then pinned, and on release unpinned before it becomes
    // writable. A PMD page only changes protection and is not pinned by its hook.
    EXPECT_EQ(words, (V{ "ro pte", "pin1 pte", "ro pmd", "unpin pte", "rw pte", "rw pmd" }));
    for (const auto &c : d.mock.m.calls)
        EXPECT_EQ(c.batch, 0) << "direct calls, not batched";
}

TEST(XenBootTablesDeath, BootHookAfterThePageArrayExists)
{
    // A non-null mem_map stands for the page array being set up. It is assigned in the child
    // process, so the parent's pointer stays null.
    EXPECT_DEATH(({
                     boot_domain d;
                     struct page fake {};
                     mem_map = &fake;
                     xen_alloc_pte_init(nullptr, 1);
                 }),
                 "BUG");
}

TEST(XenBootTablesDeath, RefusedPinIsFatal)
{
    // Every hypercall is answered with -22. PFN 5 is among those the base domain gives a frame, so
    // the failure comes from the refused pin and not from a missing translation.
    EXPECT_DEATH(({
                     boot_domain d;
                     d.mock.m.answer = [](const xen_mock_call &) { return -22L; };
                     pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, 5);
                 }),
                 "BUG");
}

// After the allocator is up every kernel table page is known as pinned,
// and hooks for new table pages follow the address space's pin.
TEST(XenBootTables, KernelTablesMarkedPinned)
{
    boot_domain d;
    u64 *top = d.page("top");
    u64 *kpmd = d.page("kpmd");
    u64 *kpte = d.page("kpte");
    // One path through all three levels: top entry 3 to kpmd, then kpmd entry 10 to kpte. The
    // marking has to follow the machine frames in these entries back to the guest's pages.
    top[3] = maddr(d, kpmd) | 1;
    kpmd[10] = maddr(d, kpte) | 0x67;
    pgd_t *saved = init_mm.pgd;
    init_mm.pgd = (pgd_t *)top;
    xen_post_allocator_init();
    init_mm.pgd = saved;
    EXPECT_TRUE(PagePinned(virt_to_page(top)));
    EXPECT_TRUE(PagePinned(virt_to_page(kpmd)));
    EXPECT_TRUE(PagePinned(virt_to_page(kpte)));
    EXPECT_TRUE(d.mock.m.calls.empty()) << "marking needs no hypercall";
    // A new address space sharing the top level just marked, so it counts as pinned. A PTE page
    // added to it must therefore be protected, pinned and marked at once.
    struct mm_struct mm {};
    mm.pgd = (pgd_t *)top;
    u64 *fresh = d.page("fresh");
    pv_mmu_ops.alloc_pte(&mm, (unsigned long)fresh >> 12);
    EXPECT_EQ(d.story(), (V{ "ro fresh", "pin1 fresh" }));
    EXPECT_TRUE(PagePinned(virt_to_page(fresh)));
}

// ---- Address spaces going away -------------------------------------------------

namespace {

struct exiting_space : boot_domain {
    // Four simulated CPUs, with the test itself running as CPU 0.
    exiting_space() : cpus(4)
    {
        // Static per-CPU data is shared by the simulated CPUs.
        for (int c = 0; c < NR_CPUS; c++)
            __per_cpu_offset[c] = 0;
        top = page("top");
        pmd = page("pmd");
        top[3] = maddr(*this, pmd) | 1;
        mm.pgd = (pgd_t *)top;
        // The tests assign current->mm and active_mm to the mm inside this fixture, so the old
        // pointers are kept and put back before it is destroyed.
        saved_mm = current->mm;
        saved_active = current->active_mm;
        this_cpu_write(cpu_tlbstate.active_mm, nullptr);
        this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
        // Starts as no table at all, so a test that wants the hypervisor to hold one says so
        // itself.
        this_cpu_write(xen_current_cr3, 0);
        xen_mock_leave_mm_cpus.clear();
        xen_mock_ipi_cpus.clear();
    }
    ~exiting_space()
    {
        current->mm = saved_mm;
        current->active_mm = saved_active;
        // The pinned marks live in the page array and not in the pages, so freeing the pages would
        // not remove them.
        virt_to_page(top)->flags = 0;
        virt_to_page(pmd)->flags = 0;
    }
    host_cpus cpus;
    u64 *top, *pmd;
    struct mm_struct mm {};
    struct mm_struct *saved_mm, *saved_active;
};

} // namespace

TEST(XenExitMmap, OtherCpusStillHoldingTheTableDropItBeforeTheUnpin)
{
    exiting_space s;
    s.mm.pgd = (pgd_t *)s.top;
    // The marks are set by hand, without a pin hypercall, which keeps the story to what
    // xen_exit_mmap() does.
    SetPagePinned(virt_to_page(s.top));
    SetPagePinned(virt_to_page(s.pmd));
    // The hypervisor still has the table loaded (on every CPU: the
    // simulated CPUs share the per-CPU word); this task runs another space.
    this_cpu_write(xen_current_cr3, (unsigned long)s.top);
    xen_exit_mmap(&s.mm);
    // The caller, CPU 0, is left out, and the mock runs the function on the others one after
    // another.
    EXPECT_EQ(xen_mock_ipi_cpus, (std::vector<int>{ 1, 2, 3 }));
    auto st = s.story();
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(st.front(), "cr3 swapper") << "loaded before anything is unpinned";
    // Three CPUs were interrupted, yet one table switch comes before this. They share the per-CPU
    // word, so once the first has loaded swapper_pg_dir the others no longer see top there.
    EXPECT_EQ(st[1], "unpin top");
    // The top level becomes writable last, when nothing in the space is used as a table any more.
    EXPECT_EQ(st.back(), "rw top");
    EXPECT_FALSE(PagePinned(virt_to_page(s.top)));
    EXPECT_EQ(this_cpu_read(xen_current_cr3), (unsigned long)swapper_pg_dir);
}

TEST(XenExitMmap, WhoDropsWhat)
{
    exiting_space s;
    // This task's own space: loads the kernel's table; the space's CPUs
    // in lazy mode leave it. Not pinned (a failed start): no unpin.
    current->mm = current->active_mm = &s.mm;
    // CPU 2 is in the space's mask and the shared TLB state says lazy, so it is interrupted and
    // calls leave_mm(). CPU 0 runs the space itself and loads swapper_pg_dir instead.
    cpumask_set_cpu(2, mm_cpumask(&s.mm));
    this_cpu_write(cpu_tlbstate.active_mm, &s.mm);
    this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
    xen_exit_mmap(&s.mm);
    EXPECT_EQ(s.story(), (V{ "cr3 swapper" }));
    EXPECT_EQ(xen_mock_ipi_cpus, (std::vector<int>{ 2 }));
    EXPECT_EQ(xen_mock_leave_mm_cpus, (std::vector<int>{ 2 }));

    // Borrowed by a kernel thread: this CPU leaves lazy mode.
    s.mock.m.calls.clear();
    xen_mock_leave_mm_cpus.clear();
    xen_mock_ipi_cpus.clear();
    cpumask_clear(mm_cpumask(&s.mm));
    // active_mm still points at the space while mm is null, which is how a kernel thread borrows
    // one. With an empty mask no other CPU is asked, and CPU 0 calls leave_mm() for itself even
    // though the state is not lazy.
    current->mm = nullptr;
    this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
    xen_exit_mmap(&s.mm);
    EXPECT_EQ(xen_mock_leave_mm_cpus, (std::vector<int>{ 0 }));
    EXPECT_TRUE(xen_mock_ipi_cpus.empty());
    // The mocked leave_mm() records the CPU and loads nothing, so no table switch is expected
    // here.
    EXPECT_TRUE(s.story().empty());
}

// ---- Foreign frames ---------------------------------------------------------------

namespace {

struct foreign_area : boot_domain {
    // 64 entries stand for the user range from 0x40000000. The mocked walk picks one by (address -
    // base) / 4096, so a test must stay below 64 pages.
    foreign_area() : ptes(64)
    {
        xen_mock_ptes = ptes.data();
        xen_mock_ptes_base = 0x40000000;
        xen_mock_ptes_fail_at = -1;
        // xen_remap_domain_mfn_range() requires both flags and stops with BUG if one is missing.
        vma.vm_flags = VM_IO | VM_PFNMAP;
    }
    // The entries die with the vector, so the pointer to them is dropped.
    ~foreign_area() { xen_mock_ptes = nullptr; }
    std::vector<pte_t> ptes;
    struct vm_area_struct vma {};
};

} // namespace

TEST(XenForeign, RemapInRoundsOfSixteenAlwaysEndingWithAFlush)
{
    // 40 pages make rounds of 16, 16 and 8. A refusal in round 2 stops before the third round. A
    // walk failing at page 20 is in the second round, whose entries 16 to 19 are gathered but not
    // sent. All four cases end with the flush, even the one with no pages.
    struct {
        int nr;
        int refuse_round;     // that mmu_update answers -EINVAL (0: none)
        int walk_fails_at;    // page index (-1: never)
        int result;
        V story;
    } cases[] = {
        { 40, 0, -1, 0, { "mmu 16", "mmu 16", "mmu 8", "flushall" } },
        { 40, 2, -1, -EINVAL, { "mmu 16", "mmu 16", "flushall" } },
        { 40, 0, 20, -ENOMEM, { "mmu 16", "flushall" } },
        { 0, 0, -1, 0, { "flushall" } },
    };
    for (const auto &c : cases) {
        foreign_area f;
        // Has to follow the fixture, whose constructor resets this to -1.
        xen_mock_ptes_fail_at = c.walk_fails_at;
        int round = 0;
        f.mock.m.answer = [&](const xen_mock_call &call) {
            // The counter moves only for mmu_update, so the flush is not counted as a round. It is
            // 1 at the first update, so a refuse_round of 0 never matches.
            if (call.op == __HYPERVISOR_mmu_update && ++round == c.refuse_round)
                return (long)-EINVAL;
            return 0L;
        };
        int r = xen_remap_domain_mfn_range(&f.vma, 0x40000000, 0x7000, c.nr, __pgprot(0x27), 9,
                                           nullptr);
        EXPECT_EQ(r, c.result) << c.nr << " " << c.refuse_round << " " << c.walk_fails_at;
        EXPECT_EQ(f.story(), c.story) << c.nr << " " << c.refuse_round << " " << c.walk_fails_at;
    }

    // The requests: each entry's machine address, consecutive frames with
    // the I/O-map and special bits, sent on the foreign domain's behalf.
    foreign_area f;
    // A new fixture, so the walk limit is back at -1. 18 pages go out as 16 and 2, which puts page
    // 17 second in the second call, with frame 0x7011.
    ASSERT_EQ(xen_remap_domain_mfn_range(&f.vma, 0x40000000, 0x7000, 18, __pgprot(0x27), 9,
                                         nullptr),
              0);
    auto ups = f.mock.m.of(__HYPERVISOR_mmu_update);
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].a[3], 9u);
    EXPECT_EQ(ups[1].mmu[1].val, ((u64)(0x7000 + 17) << 12) | 0x27 | _PAGE_IOMAP | _PAGE_SPECIAL);
    EXPECT_EQ(ups[1].mmu[1].ptr, virt_to_machine(&f.ptes[17]));
}

TEST(XenForeign, RefusedForTranslatedGuestsAndTheRest)
{
    foreign_area f;
    // The array holds a null page, but the pointer to it is not null, and that is what the unmap
    // checks below depend on.
    struct page *pages[1] = {};
    xen_features[XENFEAT_auto_translated_physmap] = 1;
    EXPECT_EQ(xen_remap_domain_mfn_range(&f.vma, 0x40000000, 1, 4, __pgprot(0x27), 9, pages),
              -EINVAL);
    // On a translated guest a non-null pages argument is refused and a null one succeeds with
    // nothing to do. Without translation both are harmless, and neither case reaches the
    // hypervisor.
    EXPECT_EQ(xen_unmap_domain_mfn_range(&f.vma, 1, pages), -EINVAL);
    EXPECT_EQ(xen_unmap_domain_mfn_range(&f.vma, 1, nullptr), 0);
    xen_features[XENFEAT_auto_translated_physmap] = 0;
    EXPECT_EQ(xen_unmap_domain_mfn_range(&f.vma, 1, pages), 0);
    EXPECT_TRUE(f.mock.m.calls.empty());

    // A single entry on another domain's behalf, queued in lazy-MMU mode.
    u64 *pt = f.page("pt");
    xen_mock_lazy_mode = PARAVIRT_LAZY_MMU;
    // In lazy mode the request waits in this CPU's multicall buffer, so the mock sees nothing
    // until the flush.
    xen_set_domain_pte((pte_t *)&pt[4], (pte_t){ 0x8000063 }, 5);
    EXPECT_TRUE(f.mock.m.calls.empty());
    // The buffer is per-CPU, so the task must not move to another CPU while it is being flushed.
    preempt_disable();
    xen_mc_flush();
    preempt_enable();
    auto ups = f.mock.m.of(__HYPERVISOR_mmu_update);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].a[3], 5u);
    // Entry 4 at 8 bytes each lies 32 bytes into the page. The value is sent exactly as given, and
    // the fourth argument carries the owning domain.
    EXPECT_EQ(ups[0].mmu[0].ptr, maddr(f, pt) + 32);
    EXPECT_EQ(ups[0].mmu[0].val, 0x8000063u);

    xen_mock_pte_vaddr.clear();
    set_pte_mfn(0xffd00000, 0x4321, __pgprot(0x163));
    ASSERT_EQ(xen_mock_pte_vaddr.size(), 1u);
    // The number given is already a machine frame, so it goes into the entry untranslated: 0x4321
    // with 0x163 makes 0x4321163.
    EXPECT_EQ(xen_mock_pte_vaddr[0].second, ((u64)0x4321 << 12) | 0x163);

    unsigned int level;
    lookup_address(0x1000, &level)->pte = ((u64)0x12345 << 12) | 0x63;
    // The frame comes from the entry found by the page-table lookup, not from the address; the
    // offset 0x234 within the page plays no part.
    EXPECT_EQ(arbitrary_virt_to_mfn((void *)0xc0001234), 0x12345u);
}

TEST(XenForeignDeath, AreaWithoutIoAndPfnmap)
{
    // The area has VM_IO without VM_PFNMAP, so one of the two flags is not enough.
    EXPECT_DEATH(({
                     foreign_area f;
                     f.vma.vm_flags = VM_IO;
                     xen_remap_domain_mfn_range(&f.vma, 0x40000000, 1, 1, __pgprot(0x27), 9,
                                                nullptr);
                 }),
                 "BUG");
}

// ---- HVM -----------------------------------------------------------------------------

TEST(XenHvmMmu, DyingTablesReportedOnlyWhenTheHypervisorKnowsThem)
{
    for (bool supported : { false, true }) {
        xen_mock_scope mock;
        // Answers the probe as a hypervisor that knows the call or as one that returns -38; the
        // support check has nothing else to go by.
        mock.m.answer = [&](const xen_mock_call &c) {
            if (c.op == __HYPERVISOR_hvm_op && c.a[0] == HVMOP_pagetable_dying)
                return supported ? 0L : -38L;
            return 0L;
        };
        __builtin_memset(&pv_mmu_ops, 0, sizeof(pv_mmu_ops));
        xen_mock_oldmem_fn = nullptr;
        xen_hvm_init_mmu_ops();
        // The dump hook is registered either way, as it does not depend on the dying-table call.
        EXPECT_EQ(xen_mock_oldmem_fn, xen_oldmem_pfn_is_ram);
        ASSERT_EQ(mock.m.calls.size(), 1u) << "one probe";
        if (!supported) {
            // Zeroed above, so null here means that the failed probe left the slot alone.
            EXPECT_EQ(pv_mmu_ops.exit_mmap, nullptr);
            continue;
        }
        ASSERT_NE(pv_mmu_ops.exit_mmap, nullptr);
        alignas(4096) static u64 top[512];
        struct mm_struct mm {};
        mm.pgd = (pgd_t *)top;
        u64 gpa = 0;
        u16 dom = 0;
        // Replaces the probe's answer. The argument structure lives on the caller's stack, so its
        // fields are copied out while the call is still running.
        mock.m.answer = [&](const xen_mock_call &c) {
            auto *a = (struct xen_hvm_pagetable_dying *)c.a[1];
            gpa = a->gpa;
            dom = a->domid;
            return 0L;
        };
        pv_mmu_ops.exit_mmap(&mm);
        // The physical address of the top level is reported; on the host it equals the virtual
        // one.
        EXPECT_EQ(gpa, (u64)(unsigned long)top);
        EXPECT_EQ(dom, DOMID_SELF);
    }
}

TEST(XenHvmMmu, OldFramesByMemoryType)
{
    xen_mock_scope mock;
    // A failed query gives -ENXIO whatever the type says. Otherwise type 2 is not RAM and counts
    // as 0, while the other types tried, 0 and 3, count as 1.
    struct { long rc; u16 type; int ram; } cases[] = {
        { -22, 0, -ENXIO },
        { 0, 2, 0 },     // emulated MMIO
        { 0, 0, 1 },
        { 0, 3, 1 },
    };
    for (const auto &c : cases) {
        u64 asked = 0;
        mock.m.answer = [&](const xen_mock_call &call) {
            EXPECT_EQ(call.a[0], (unsigned long)HVMOP_get_mem_type);
            auto *a = (struct xen_hvm_get_mem_type *)call.a[1];
            asked = a->pfn;
            // The reply comes back in the caller's own structure, so the mock writes the type
            // there as the hypervisor would.
            a->mem_type = c.type;
            return c.rc;
        };
        EXPECT_EQ(xen_oldmem_pfn_is_ram(0x1234), c.ram) << c.rc << " " << c.type;
        EXPECT_EQ(asked, 0x1234u);
    }
}

// ---- Ballooned pages ----------------------------------------------------------------

TEST(XenBalloonPages, OutShowsTheScratchPageAndInMapsTheNewFrame)
{
    boot_domain d;
    u64 *low = d.page("low");
    u64 *scratch = d.page("scratch");
    struct page *pg = virt_to_page(low);
    // Read before the page goes out, as that call removes the translation this lookup needs.
    unsigned long old = d.mfn_of(low);
    EXPECT_EQ(xen_balloon_page_out(pg, virt_to_page(scratch)), old);
    EXPECT_EQ(get_phys_to_machine((unsigned long)low >> 12), INVALID_P2M_ENTRY);
    ASSERT_EQ(d.mock.m.calls.size(), 1u);
    const auto &out = d.mock.m.calls[0];
    EXPECT_EQ(out.op, (unsigned)__HYPERVISOR_update_va_mapping);
    EXPECT_EQ(out.a[0], (unsigned long)low);
    // The page's address now shows the scratch page's frame, read-only, so a stray write faults
    // and cannot change the shared scratch page.
    EXPECT_EQ((u64)out.a[2] << 32 | out.a[1], maddr(d, scratch) | __PAGE_KERNEL_RO);
    EXPECT_EQ(out.a[3], 0u);

    xen_balloon_page_in(pg, 0x1234);
    EXPECT_EQ(get_phys_to_machine((unsigned long)low >> 12), 0x1234u);
    ASSERT_EQ(d.mock.m.calls.size(), 2u);
    EXPECT_EQ((u64)d.mock.m.calls[1].a[2] << 32 | d.mock.m.calls[1].a[1],
              ((u64)0x1234 << 12) | __PAGE_KERNEL);

    // A high-memory page has no direct-map address to change.
    set_page_zone(pg, ZONE_HIGHMEM);
    d.mock.m.calls.clear();
    // Returns 0x1234, the frame the page was given a moment ago. For high memory the translation
    // alone changes, in both directions, and no remap is issued.
    EXPECT_EQ(xen_balloon_page_out(pg, virt_to_page(scratch)), 0x1234u);
    xen_balloon_page_in(pg, 0x4321);
    EXPECT_TRUE(d.mock.m.calls.empty());
    EXPECT_EQ(get_phys_to_machine((unsigned long)low >> 12), 0x4321u);
    // The zone is kept in the page's flags, so clearing them makes it an ordinary low page again.
    pg->flags = 0;
}

TEST(XenBalloonPagesDeath, RefusedRemapIsFatal)
{
    // The page exists before the refusing answer is set, so the failing call is the remap in
    // xen_balloon_page_in(). Carrying on would leave the address showing something other than the
    // page's new frame.
    EXPECT_DEATH(({
                     boot_domain d;
                     u64 *low = d.page("low");
                     d.mock.m.answer = [](const xen_mock_call &) { return -22L; };
                     xen_balloon_page_in(virt_to_page(low), 0x1234);
                 }),
                 "BUG");
}

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <vector>
#include "hypercall_mock.h"
#include "host_doubles.h"
#include "multicalls.h"
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mmzone.h>
#include <tovra/page-flags.h>
#include <tovra/spinlock.h>
#include <tovra/list.h>
#include <x86/pgalloc.h>
#include <x86/xen/pv.h>

namespace {

DEFINE_SPINLOCK(ptl1);
DEFINE_SPINLOCK(ptl2);
DEFINE_SPINLOCK(ptl3);

// An address space with user tables under top-level entries 0 and 2 and
// the kernel PMD under entry 3; each table page has machine frame 0x100 + n
// and the hypervisor's table names it back.
struct pinned_space : p2m_domain {
    enum { PGD, PMD0, PTE1, PTE2, PMD2, PTE3, KPMD, NPAGES };

    pinned_space() : p2m_domain(64), m2p(0x200, ~0UL)
    {
        machine_to_phys_mapping = m2p.data();
        machine_to_phys_nr = m2p.size();
        for (int i = 0; i < NPAGES; i++) {
            pages[i] = (u64 *)aligned_alloc(4096, 4096);
            __builtin_memset(pages[i], 0, 4096);
            unsigned long pfn = (unsigned long)pages[i] >> 12;
            EXPECT_TRUE(set_phys_to_machine(pfn, mfn(i)));
            m2p[mfn(i)] = pfn;
            page(i)->flags = 0;
            page(i)->ptl = nullptr;
        }
        link(PGD, 0, PMD0, 0x1);
        link(PGD, 2, PMD2, 0x1);
        link(PGD, 3, KPMD, 0x1);
        link(PMD0, 0, PTE1, 0x67);
        link(PMD0, 5, PTE2, 0x67);
        link(PMD2, 511, PTE3, 0x67);
        page(PTE1)->ptl = &ptl1;
        page(PTE2)->ptl = &ptl2;
        page(PTE3)->ptl = &ptl3;
        mm.pgd = (pgd_t *)pages[PGD];
    }
    ~pinned_space()
    {
        for (int i = 0; i < NPAGES; i++) {
            page(i)->flags = 0;
            page(i)->ptl = nullptr;
            free(pages[i]);
        }
        machine_to_phys_nr = 0;
    }
    static unsigned long mfn(int i) { return 0x100 + (unsigned long)i; }
    struct page *page(int i) { return virt_to_page(pages[i]); }
    unsigned long pfn(int i) { return (unsigned long)pages[i] >> 12; }
    void link(int table, int idx, int to, u64 flags) { pages[table][idx] = (mfn(to) << 12) | flags; }

    xen_mock_scope mock;
    std::vector<unsigned long> m2p;
    u64 *pages[NPAGES];
    struct mm_struct mm {};
};

// What one recorded call did, as a short word: "ro N", "rw N", "flush ro N",
// "pin1 N", "pin3 N", "unpin N" (N: the table page's index).
std::vector<std::string> story(const pinned_space &as, const xen_mock &m)
{
    std::vector<std::string> out;
    auto index = [](unsigned long mfn) { return std::to_string((long)mfn - 0x100); };
    for (const auto &c : m.calls) {
        if (c.op == __HYPERVISOR_update_va_mapping) {
            unsigned long mfn = c.a[1] >> 12;
            std::string w = (c.a[1] & 2) ? "rw " : "ro ";
            out.push_back((c.a[3] & UVMF_TLB_FLUSH ? "flush " : "") + w + index(mfn));
        } else if (c.op == __HYPERVISOR_mmuext_op) {
            for (const auto &e : c.ext) {
                const char *n = e.cmd == MMUEXT_PIN_L1_TABLE ? "pin1 "
                                : e.cmd == MMUEXT_PIN_L3_TABLE ? "pin3 "
                                : e.cmd == MMUEXT_UNPIN_TABLE ? "unpin " : "? ";
                out.push_back(n + index(e.arg1.mfn));
            }
        }
    }
    return out;
}

using V = std::vector<std::string>;

} // namespace

TEST(XenPin, EveryPageReadOnlyBeforeItsPinAndTheTopLevelLast)
{
    pinned_space as;
    bool locks_held_when_sent = false;
    as.mock.m.answer = [&](const xen_mock_call &c) {
        if (c.op == __HYPERVISOR_multicall)
            locks_held_when_sent = spin_is_locked(&ptl1) && spin_is_locked(&ptl2) &&
                                   spin_is_locked(&ptl3);
        return 0L;
    };
    __xen_pgd_pin(&as.mm, as.mm.pgd);
    EXPECT_EQ(story(as, as.mock.m), (V{ "ro 1", "ro 2", "pin1 2", "ro 3", "pin1 3", "ro 4",
                                        "ro 5", "pin1 5", "flush ro 0", "ro 6", "pin3 0" }));
    EXPECT_EQ(as.mock.m.multicalls, 1);
    // The PTE pages' locks were held until the batch went out, not after.
    EXPECT_TRUE(locks_held_when_sent);
    EXPECT_FALSE(spin_is_locked(&ptl1) || spin_is_locked(&ptl2) || spin_is_locked(&ptl3));
    for (int i = 0; i < pinned_space::NPAGES; i++)
        EXPECT_TRUE(PagePinned(as.page(i))) << i;

    // A second pin of pinned pages queues only the top level's pin.
    as.mock.m.calls.clear();
    __xen_pgd_pin(&as.mm, as.mm.pgd);
    EXPECT_EQ(story(as, as.mock.m), (V{ "pin3 0" }));

    as.mock.m.calls.clear();
    __xen_pgd_unpin(&as.mm, as.mm.pgd);
    EXPECT_EQ(story(as, as.mock.m), (V{ "unpin 0", "rw 6", "rw 1", "unpin 2", "rw 2", "unpin 3",
                                        "rw 3", "rw 4", "unpin 5", "rw 5", "flush rw 0" }));
    for (int i = 0; i < pinned_space::NPAGES; i++)
        EXPECT_FALSE(PagePinned(as.page(i))) << i;
}

TEST(XenPin, HighMemoryTablePagesFlushKmapsBeforeTheRest)
{
    pinned_space as;
    set_page_zone(as.page(pinned_space::PTE2), ZONE_HIGHMEM);
    int flushes = host_kmap_flushes;
    __xen_pgd_pin(&as.mm, as.mm.pgd);
    EXPECT_EQ(host_kmap_flushes, flushes + 1);
    // The walk's batch went out before the flush, the kernel PMD and the
    // top level's pin after it.
    EXPECT_EQ(as.mock.m.multicalls, 2);
    EXPECT_EQ(story(as, as.mock.m).back(), "pin3 0");
    EXPECT_TRUE(PagePinned(as.page(pinned_space::PTE2)));
}

TEST(XenPin, TablePagesJoiningAndLeavingAPinnedSpace)
{
    pinned_space as;
    // Not pinned yet: nothing to tell the hypervisor.
    xen_alloc_pte(&as.mm, as.pfn(pinned_space::PTE1));
    EXPECT_TRUE(as.mock.m.calls.empty());
    EXPECT_FALSE(PagePinned(as.page(pinned_space::PTE1)));

    SetPagePinned(as.page(pinned_space::PGD));
    xen_alloc_pte(&as.mm, as.pfn(pinned_space::PTE1));
    xen_alloc_pmd(&as.mm, as.pfn(pinned_space::PMD2));
    EXPECT_EQ(story(as, as.mock.m), (V{ "ro 2", "pin1 2", "ro 4" }));
    EXPECT_TRUE(PagePinned(as.page(pinned_space::PTE1)));

    as.mock.m.calls.clear();
    xen_release_pte(as.pfn(pinned_space::PTE1));
    xen_release_pmd(as.pfn(pinned_space::PMD2));
    xen_release_pte(as.pfn(pinned_space::PTE3));      // never pinned: nothing
    EXPECT_EQ(story(as, as.mock.m), (V{ "unpin 2", "rw 2", "rw 4" }));
    EXPECT_FALSE(PagePinned(as.page(pinned_space::PTE1)));
    EXPECT_FALSE(PagePinned(as.page(pinned_space::PMD2)));
}

TEST(XenPin, SavePinsOnlyWhatWasUnpinnedAndUndoesExactlyThat)
{
    pinned_space a;
    // A second top level, pinned already (a running program's).
    u64 *other = (u64 *)aligned_alloc(4096, 4096);
    struct page *op = virt_to_page(other);
    op->flags = 0;
    SetPagePinned(op);
    spin_lock(&pgd_lock);
    list_add(&a.page(pinned_space::PGD)->lru, &pgd_list);
    list_add(&op->lru, &pgd_list);
    spin_unlock(&pgd_lock);

    xen_mm_pin_all();
    EXPECT_TRUE(PagePinned(a.page(pinned_space::PGD)));
    EXPECT_TRUE(PageSavePinned(a.page(pinned_space::PGD)));
    EXPECT_FALSE(PageSavePinned(op));
    EXPECT_EQ(story(a, a.mock.m).back(), "pin3 0");

    a.mock.m.calls.clear();
    xen_mm_unpin_all();
    EXPECT_FALSE(PagePinned(a.page(pinned_space::PGD)));
    EXPECT_FALSE(PageSavePinned(a.page(pinned_space::PGD)));
    EXPECT_TRUE(PagePinned(op)) << "not ours to unpin";
    auto s = story(a, a.mock.m);
    EXPECT_EQ(s.front(), "unpin 0");
    EXPECT_EQ(std::count(s.begin(), s.end(), "unpin 0"), 1);

    // A fork's tables are pinned, under the space's lock.
    a.mock.m.calls.clear();
    xen_dup_mmap(nullptr, &a.mm);
    EXPECT_TRUE(PagePinned(a.page(pinned_space::PGD)));
    EXPECT_EQ(story(a, a.mock.m).back(), "pin3 0");
    EXPECT_FALSE(spin_is_locked(&a.mm.page_table_lock));
    spin_lock(&pgd_lock);
    list_del(&a.page(pinned_space::PGD)->lru);
    list_del(&op->lru);
    spin_unlock(&pgd_lock);
    op->flags = 0;
    free(other);
}

TEST(XenPinDeath, NewTopLevelAlreadyPinned)
{
    EXPECT_DEATH(({
                     pinned_space as;
                     SetPagePinned(as.page(pinned_space::PGD));
                     xen_pgd_alloc(&as.mm);
                 }),
                 "BUG");
}

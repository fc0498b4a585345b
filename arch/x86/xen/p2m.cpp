// The pseudo-physical to machine table: three levels of 1024 slots, with
// shared pages standing for missing leaves, missing middles and leaves that
// map every PFN to itself. Run-time growth is lock-free (each new level is
// installed with a compare-exchange); start-up edits are single-threaded.
#include <x86/xen/page.h>
#include <tovra/bug.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/xen/interface/xen.h>
#include <x86/setup_boot.h>
#include <x86/cacheflush.h>
#include <x86/page.h>
#include <tovra/errno.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mmzone.h>
#include <tovra/page-flags.h>
#include <tovra/spinlock.h>
#include <tovra/xen/interface/grant_table.h>
#include "multicalls.h"
#include <tovra/xen/xen.h>
#include <x86/xen/pv.h>
#include <x86/paravirt.h>
#include <tovra/hardirq.h>
#include <tovra/highmem.h>
#include <tovra/xen/balloon.h>

extern "C" {
extern struct start_info *xen_start_info;
unsigned long xen_max_p2m_pfn;

unsigned long *p2m_missing;
unsigned long *p2m_identity;
unsigned long **p2m_mid_missing;
unsigned long ***p2m_top;

// The same tree in machine frames, for the hypervisor's tools: the top
// page of middle-frame MFNs, the kernel's pointers to those middle pages,
// and the shared middle page whose entries all name p2m_missing.
unsigned long *p2m_top_mfn;
unsigned long **p2m_top_mfn_p;
unsigned long *p2m_mid_missing_mfn;

// Foreign frames shown by local pages: 1024 buckets of pages linked through
// their lru link (private word: the foreign MFN; index: the page's own MFN
// before the override).
#define M2P_OVERRIDE_HASH 1024
struct list_head *m2p_overrides;
DEFINE_SPINLOCK(m2p_override_lock);     // guards m2p_overrides
}

namespace {

constexpr unsigned p2m_top_index(unsigned long pfn)
{
    return (unsigned)(pfn / (P2M_MID_PER_PAGE * P2M_PER_PAGE));
}
constexpr unsigned p2m_mid_index(unsigned long pfn)
{
    return (unsigned)((pfn / P2M_PER_PAGE) % P2M_MID_PER_PAGE);
}
constexpr unsigned p2m_index(unsigned long pfn) { return (unsigned)(pfn % P2M_PER_PAGE); }

void *brk_page()
{
    void *p = extend_brk_nopanic(PAGE_SIZE, PAGE_SIZE);
    BUG_ON(!p);
    return p;
}

void fill_leaf(unsigned long *leaf)
{
    for (unsigned i = 0; i < P2M_PER_PAGE; i++)
        leaf[i] = INVALID_P2M_ENTRY;
}

unsigned long virt_to_mfn(const void *v) { return (unsigned long)(virt_to_machine(v) >> PAGE_SHIFT); }

void fill_mfns(unsigned long *page, unsigned long mfn)
{
    for (unsigned i = 0; i < P2M_MID_PER_PAGE; i++)
        page[i] = mfn;
}

void fill_mid(unsigned long **mid, unsigned long *leaf)
{
    for (unsigned i = 0; i < P2M_MID_PER_PAGE; i++)
        mid[i] = leaf;
}

template <typename T> bool install(T *slot, T expected, T value)
{
    return __atomic_compare_exchange_n(slot, &expected, value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// Run-time: gives pfn a middle page and a leaf of its own.
bool alloc_p2m(unsigned long pfn)
{
    unsigned topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
    if (__atomic_load_n(&p2m_top[topidx], __ATOMIC_ACQUIRE) == p2m_mid_missing) {
        auto **mid = (unsigned long **)__get_free_page(GFP_KERNEL);
        if (!mid)
            return false;
        fill_mid(mid, p2m_missing);
        if (!install(&p2m_top[topidx], p2m_mid_missing, mid))
            free_page((unsigned long)mid);
    }
    unsigned long *mid_mfn = nullptr;
    if (p2m_top_mfn) {
        unsigned long *seen_mfn = __atomic_load_n(&p2m_top_mfn_p[topidx], __ATOMIC_ACQUIRE);
        BUG_ON(virt_to_mfn(seen_mfn) != p2m_top_mfn[topidx]);
        if (seen_mfn == p2m_mid_missing_mfn) {
            auto *page = (unsigned long *)__get_free_page(GFP_KERNEL);
            if (!page)
                return false;
            fill_mfns(page, virt_to_mfn(p2m_missing));
            unsigned long missing_mfn = virt_to_mfn(p2m_mid_missing_mfn);
            if (install(&p2m_top_mfn[topidx], missing_mfn, virt_to_mfn(page)))
                p2m_top_mfn_p[topidx] = page;
            else
                free_page((unsigned long)page);
        }
        mid_mfn = p2m_top_mfn_p[topidx];
    }
    unsigned long **mid = p2m_top[topidx];
    unsigned long *seen = __atomic_load_n(&mid[mididx], __ATOMIC_ACQUIRE);
    if (seen == p2m_missing || seen == p2m_identity) {
        auto *leaf = (unsigned long *)__get_free_page(GFP_KERNEL);
        if (!leaf)
            return false;
        fill_leaf(leaf);
        if (!install(&mid[mididx], seen, leaf))
            free_page((unsigned long)leaf);
        else if (mid_mfn)
            mid_mfn[mididx] = virt_to_mfn(leaf);
    }
    return true;
}

} // namespace

extern "C" {

void xen_build_dynamic_phys_to_machine(void)
{
    auto *mfn_list = (unsigned long *)xen_start_info->mfn_list;
    // The hypervisor's count is bounded by what the table can cover.
    unsigned long max_pfn = min(xen_start_info->nr_pages, MAX_DOMAIN_PAGES);
    xen_max_p2m_pfn = max_pfn;
    // A new table: its frame tree is built afresh (and nothing of an
    // earlier one is written through).
    p2m_top_mfn = nullptr;
    p2m_top_mfn_p = nullptr;
    p2m_mid_missing_mfn = nullptr;

    p2m_missing = (unsigned long *)brk_page();
    fill_leaf(p2m_missing);
    p2m_identity = (unsigned long *)brk_page();
    fill_leaf(p2m_identity);
    p2m_mid_missing = (unsigned long **)brk_page();
    fill_mid(p2m_mid_missing, p2m_missing);
    p2m_top = (unsigned long ***)brk_page();
    for (unsigned i = 0; i < P2M_TOP_PER_PAGE; i++)
        p2m_top[i] = p2m_mid_missing;

    // The hypervisor's flat list serves as the leaves, in place.
    for (unsigned long pfn = 0; pfn < max_pfn; pfn += P2M_PER_PAGE) {
        unsigned topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
        if (p2m_top[topidx] == p2m_mid_missing) {
            auto **mid = (unsigned long **)brk_page();
            fill_mid(mid, p2m_missing);
            p2m_top[topidx] = mid;
        }
        // The last leaf's entries past the domain's end hold no frame.
        if (max_pfn - pfn < P2M_PER_PAGE)
            for (unsigned long i = max_pfn; i < pfn + P2M_PER_PAGE; i++)
                mfn_list[i] = INVALID_P2M_ENTRY;
        p2m_top[topidx][mididx] = &mfn_list[pfn];
    }

    m2p_overrides = (struct list_head *)extend_brk_nopanic(
        sizeof(*m2p_overrides) * M2P_OVERRIDE_HASH, sizeof(unsigned long));
    BUG_ON(!m2p_overrides);
    for (unsigned i = 0; i < M2P_OVERRIDE_HASH; i++)
        INIT_LIST_HEAD(&m2p_overrides[i]);
}

unsigned long xen_revector_p2m_tree(void) { return 0; }

void xen_build_mfn_list_list(void)
{
    if (!p2m_top_mfn) {
        p2m_mid_missing_mfn = (unsigned long *)brk_page();
        p2m_top_mfn_p = (unsigned long **)brk_page();
        for (unsigned i = 0; i < P2M_TOP_PER_PAGE; i++)
            p2m_top_mfn_p[i] = p2m_mid_missing_mfn;
        p2m_top_mfn = (unsigned long *)brk_page();
        fill_mfns(p2m_top_mfn, virt_to_mfn(p2m_mid_missing_mfn));
    }
    // After a restore every frame may have changed: refill from the table.
    fill_mfns(p2m_mid_missing_mfn, virt_to_mfn(p2m_missing));
    for (unsigned long pfn = 0; pfn < xen_max_p2m_pfn; pfn += P2M_PER_PAGE) {
        unsigned topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
        unsigned long **mid = p2m_top[topidx];
        if (mid == p2m_mid_missing) {
            BUG_ON(mididx || p2m_top_mfn_p[topidx] != p2m_mid_missing_mfn);
            p2m_top_mfn[topidx] = virt_to_mfn(p2m_mid_missing_mfn);
            pfn += (P2M_MID_PER_PAGE - 1) * P2M_PER_PAGE;
            continue;
        }
        unsigned long *mid_mfn = p2m_top_mfn_p[topidx];
        if (mid_mfn == p2m_mid_missing_mfn) {
            mid_mfn = (unsigned long *)brk_page();
            fill_mfns(mid_mfn, virt_to_mfn(p2m_missing));
            p2m_top_mfn_p[topidx] = mid_mfn;
        }
        p2m_top_mfn[topidx] = virt_to_mfn(mid_mfn);
        mid_mfn[mididx] = virt_to_mfn(mid[mididx]);
    }
}

void xen_setup_mfn_list_list(void)
{
    BUG_ON(HYPERVISOR_shared_info == &xen_dummy_shared_info);
    HYPERVISOR_shared_info->arch.pfn_to_mfn_frame_list_list = virt_to_mfn(p2m_top_mfn);
    HYPERVISOR_shared_info->arch.max_pfn = xen_max_p2m_pfn;
}

unsigned long get_phys_to_machine(unsigned long pfn)
{
    if (pfn >= P2M_PFN_LIMIT)
        return INVALID_P2M_ENTRY;
    unsigned long *leaf = __atomic_load_n(&p2m_top[p2m_top_index(pfn)][p2m_mid_index(pfn)],
                                          __ATOMIC_ACQUIRE);
    if (leaf == p2m_identity)
        return IDENTITY_FRAME(pfn);
    return leaf[p2m_index(pfn)];
}

bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
    if (pfn >= P2M_PFN_LIMIT) {
        BUG_ON(mfn != INVALID_P2M_ENTRY);
        return true;
    }
    unsigned long **slot = &p2m_top[p2m_top_index(pfn)][p2m_mid_index(pfn)];
    unsigned long *leaf = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // An identity entry of a missing leaf turns the whole leaf to identity.
    if (mfn != INVALID_P2M_ENTRY && (mfn & IDENTITY_FRAME_BIT)) {
        if (leaf == p2m_identity)
            return true;
        if (leaf == p2m_missing) {
            WARN_ON(!install(slot, p2m_missing, p2m_identity));
            return true;
        }
    }
    if (leaf == p2m_missing)
        return mfn == INVALID_P2M_ENTRY;
    // Only a real leaf takes single entries: never write the shared pages.
    if (leaf == p2m_identity)
        return false;
    leaf[p2m_index(pfn)] = mfn;
    return true;
}

bool set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
    if (__set_phys_to_machine(pfn, mfn))
        return true;
    if (!alloc_p2m(pfn))
        return false;
    return __set_phys_to_machine(pfn, mfn);
}

// The memory set-up grows the table after xen_build_mfn_list_list built
// the frame tree: every middle and leaf it adds is entered there too, or a
// save would find those PFNs without frames.
bool early_alloc_p2m(unsigned long pfn)
{
    unsigned topidx = p2m_top_index(pfn);
    if (p2m_top[topidx] == p2m_mid_missing) {
        auto **mid = (unsigned long **)brk_page();
        fill_mid(mid, p2m_missing);
        p2m_top[topidx] = mid;
        BUG_ON(p2m_top_mfn && p2m_top_mfn_p[topidx] != p2m_mid_missing_mfn);
    }
    if (p2m_top_mfn && p2m_top_mfn_p[topidx] == p2m_mid_missing_mfn) {
        auto *mid_mfn = (unsigned long *)brk_page();
        fill_mfns(mid_mfn, virt_to_mfn(p2m_missing));
        p2m_top_mfn_p[topidx] = mid_mfn;
        p2m_top_mfn[topidx] = virt_to_mfn(mid_mfn);
    }
    return true;
}

bool early_alloc_p2m_middle(unsigned long pfn, bool check_boundary)
{
    unsigned topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
    if (check_boundary && p2m_index(pfn) == 0)
        return false;
    unsigned long *leaf = p2m_top[topidx][mididx];
    if (leaf == p2m_identity)
        pr_warn("P2M[%d][%d] == IDENTITY, should be MISSING (or alloced)!\n", topidx, mididx);
    if (leaf != p2m_missing)
        return false;
    leaf = (unsigned long *)brk_page();
    fill_leaf(leaf);
    p2m_top[topidx][mididx] = leaf;
    if (p2m_top_mfn && p2m_top_mfn_p[topidx] != p2m_mid_missing_mfn) {
        unsigned long *mid_mfn = p2m_top_mfn_p[topidx];
        if (mid_mfn[mididx] != virt_to_mfn(p2m_missing))
            pr_warn("P2M_TOP_P[%d][%d] != MFN of p2m_missing!\n", topidx, mididx);
        mid_mfn[mididx] = virt_to_mfn(leaf);
    }
    return true;
}

// A leaf of the hypervisor's list that holds nothing but identity or
// invalid entries (an I/O hole) can serve as the leaf of another PFN: the
// shared page stands in for it, so the break area is spared a page.
bool early_can_reuse_p2m_middle(unsigned long pfn, unsigned long mfn)
{
    (void)mfn;
    if (p2m_index(pfn))
        return false;
    unsigned long *found = nullptr;
    unsigned long **found_slot = nullptr;
    unsigned long *shared = nullptr;
    unsigned found_top = 0, found_mid = 0;
    for (unsigned long p = 0; p < MAX_DOMAIN_PAGES && !found; p += P2M_PER_PAGE) {
        unsigned topidx = p2m_top_index(p), mididx = p2m_mid_index(p);
        unsigned long **mid = p2m_top[topidx];
        if (mid == p2m_mid_missing) {
            p += (P2M_MID_PER_PAGE - 1) * P2M_PER_PAGE;
            continue;
        }
        unsigned long *leaf = mid[mididx];
        if (!leaf || leaf == p2m_missing || leaf == p2m_identity)
            continue;
        unsigned ident = 0, inv = 0;
        for (unsigned i = 0; i < P2M_PER_PAGE; i++) {
            if (leaf[i] == INVALID_P2M_ENTRY)
                inv++;
            else if (leaf[i] == IDENTITY_FRAME(p + i))
                ident++;
        }
        if (ident != P2M_PER_PAGE && inv != P2M_PER_PAGE)
            continue;
        found = leaf;
        found_slot = &mid[mididx];
        shared = ident == P2M_PER_PAGE ? p2m_identity : p2m_missing;
        found_top = topidx;
        found_mid = mididx;
    }
    if (!found)
        return false;
    unsigned topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
    if (p2m_top[topidx] == p2m_mid_missing) {
        WARN_ON(1);
        early_alloc_p2m(pfn);
    }
    // Checked before the hole gives up its page: a refused target keeps it.
    if (WARN_ON(p2m_top[topidx][mididx] != p2m_missing))
        return false;
    *found_slot = shared;
    // The frame tree exists only once xen_build_mfn_list_list ran.
    if (p2m_top_mfn && p2m_top_mfn_p[found_top] != p2m_mid_missing_mfn)
        p2m_top_mfn_p[found_top][found_mid] = virt_to_mfn(p2m_missing);
    fill_leaf(found);
    p2m_top[topidx][mididx] = found;
    if (p2m_top_mfn && p2m_top_mfn_p[topidx] != p2m_mid_missing_mfn)
        p2m_top_mfn_p[topidx][mididx] = virt_to_mfn(found);
    return true;
}

bool early_set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
    if (__set_phys_to_machine(pfn, mfn))
        return true;
    if (!early_alloc_p2m(pfn))
        return false;
    if (early_can_reuse_p2m_middle(pfn, mfn))
        return __set_phys_to_machine(pfn, mfn);
    if (!early_alloc_p2m_middle(pfn, false))
        return false;
    return __set_phys_to_machine(pfn, mfn);
}

unsigned long set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e)
{
    if (pfn_s >= P2M_PFN_LIMIT || pfn_e >= P2M_PFN_LIMIT || pfn_s > pfn_e)
        return 0;
    for (unsigned long pfn = pfn_s & ~(P2M_MID_PER_PAGE * P2M_PER_PAGE - 1); pfn < pfn_e;
         pfn += P2M_MID_PER_PAGE * P2M_PER_PAGE)
        WARN_ON(!early_alloc_p2m(pfn));
    early_alloc_p2m_middle(pfn_s, true);
    early_alloc_p2m_middle(pfn_e, true);
    unsigned long pfn = pfn_s;
    for (; pfn < pfn_e; pfn++)
        if (!__set_phys_to_machine(pfn, IDENTITY_FRAME(pfn)))
            break;
    if (pfn - pfn_s != pfn_e - pfn_s)
        pr_warn("Identity mapping failed. We are %ld short of 1-1 mappings!\n",
                (long)((pfn_e - pfn_s) - (pfn - pfn_s)));
    else
        pr_debug("1-1 mapping on %lx->%lx\n", pfn_s, pfn);
    return pfn - pfn_s;
}

// ---- The machine-to-physical override ----

static struct list_head *m2p_bucket(unsigned long mfn)
{
    return &m2p_overrides[(u32)(mfn * 0x9E370001U) >> 22];
}

// A low-memory page must be mapped by a 4 KiB entry of the direct map.
static bool lowmem_mapped_4k(struct page *page)
{
    if (PageHighMem(page))
        return true;
    unsigned int level;
    pte_t *ptep = lookup_address((unsigned long)page_address(page), &level);
    return ptep && level == PG_LEVEL_4K;
}

int m2p_add_override(unsigned long mfn, struct page *page, struct gnttab_map_grant_ref *kmap_op)
{
    unsigned long pfn = page_to_pfn(page);
    if (!lowmem_mapped_4k(page)) {
        WARN(1, "m2p_add_override: pfn %lx not mapped", pfn);
        return -EINVAL;
    }
    bool was_private = PagePrivate(page);
    WARN_ON(was_private);
    unsigned long old_private = page_private(page);
    unsigned long old_index = page->index;
    SetPagePrivate(page);
    set_page_private(page, mfn);
    page->index = pfn_to_mfn(pfn);
    if (!set_phys_to_machine(pfn, FOREIGN_FRAME(mfn))) {
        // The page goes back to its owner as it came: a private mark left
        // behind is a bad page when it is freed.
        if (!was_private)
            ClearPagePrivate(page);
        set_page_private(page, old_private);
        page->index = old_index;
        return -ENOMEM;
    }

    if (kmap_op && !PageHighMem(page)) {
        struct multicall_space mcs = xen_mc_entry(sizeof(*kmap_op));
        MULTI_grant_table_op(mcs.mc, GNTTABOP_map_grant_ref, kmap_op, 1);
        xen_mc_issue(PARAVIRT_LAZY_MMU);
    }
    unsigned long flags;
    spin_lock_irqsave(&m2p_override_lock, flags);
    list_add(&page->lru, m2p_bucket(mfn));
    // A local page of this domain showing the same frame (a grant to
    // ourselves): later lookups must find the back end's page instead.
    // Under the lock, as the removal of another override of the frame
    // looks at the list and puts the entry back: done apart, that removal
    // could miss this override and undo the entry after it was set. The
    // entry has its leaf: no allocation here.
    unsigned long local = mfn < machine_to_phys_nr ? machine_to_phys_mapping[mfn] : ~0UL;
    if (local != ~0UL && get_phys_to_machine(local) == mfn)
        __set_phys_to_machine(local, FOREIGN_FRAME(mfn));
    spin_unlock_irqrestore(&m2p_override_lock, flags);
    return 0;
}

// m2p_override_lock held.
static struct page *find_override_locked(unsigned long mfn)
{
    struct page *p;
    list_for_each_entry(p, m2p_bucket(mfn), lru) {
        if (page_private(p) == mfn)
            return p;
    }
    return nullptr;
}

struct page *m2p_find_override(unsigned long mfn)
{
    // Frames are translated before the table exists (the boot GDT's):
    // nothing can be overridden yet.
    if (!READ_ONCE(m2p_overrides))
        return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&m2p_override_lock, flags);
    struct page *found = find_override_locked(mfn);
    spin_unlock_irqrestore(&m2p_override_lock, flags);
    return found;
}

unsigned long m2p_find_override_pfn(unsigned long mfn, unsigned long pfn)
{
    struct page *p = m2p_find_override(mfn);
    return p ? page_to_pfn(p) : pfn;
}

int m2p_remove_override(struct page *page, struct gnttab_map_grant_ref *kmap_op)
{
    unsigned long pfn = page_to_pfn(page);
    unsigned long mfn = get_phys_to_machine(pfn);
    if (mfn == INVALID_P2M_ENTRY || !(mfn & FOREIGN_FRAME_BIT))
        return -EINVAL;
    if (!lowmem_mapped_4k(page)) {
        WARN(1, "m2p_remove_override: pfn %lx not mapped", pfn);
        return -EINVAL;
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&m2p_override_lock, flags);
        list_del(&page->lru);
        spin_unlock_irqrestore(&m2p_override_lock, flags);
    }
    WARN_ON(!PagePrivate(page));
    ClearPagePrivate(page);
    set_phys_to_machine(pfn, page->index);
    if (kmap_op && !PageHighMem(page)) {
        // The grant's kernel mapping gives way to the scratch page, so the
        // direct map never points at a frame the domain no longer has.
        struct page *scratch = get_balloon_scratch_page();
        unsigned long scratch_va = (unsigned long)page_address(scratch);
        // The map may still sit in this CPU's batch.
        if (kmap_op->handle == (grant_handle_t)-1)
            xen_mc_flush();
        if (kmap_op->handle == (grant_handle_t)-1) {
            pr_warn("m2p_remove_override: pfn %lx mfn %lx, failed to modify kernel mappings",
                    pfn, mfn);
            put_balloon_scratch_page();
            return -1;
        }
        xen_mc_batch();
        struct multicall_space mcs = __xen_mc_entry(sizeof(struct gnttab_unmap_and_replace));
        auto *op = (struct gnttab_unmap_and_replace *)mcs.args;
        op->host_addr = kmap_op->host_addr;
        op->new_addr = scratch_va;
        op->handle = kmap_op->handle;
        MULTI_grant_table_op(mcs.mc, GNTTABOP_unmap_and_replace, op, 1);
        mcs = __xen_mc_entry(0);
        MULTI_update_va_mapping(mcs.mc, scratch_va,
                                xen_make_pte(PFN_PHYS(page_to_pfn(scratch)) | __PAGE_KERNEL_RO).pte,
                                0);
        xen_mc_issue(PARAVIRT_LAZY_MMU);
        kmap_op->host_addr = 0;
        put_balloon_scratch_page();
    }

    mfn &= ~FOREIGN_FRAME_BIT;
    unsigned long local = mfn < machine_to_phys_nr ? machine_to_phys_mapping[mfn] : ~0UL;
    if (local != ~0UL) {
        // Looked at and put back in one step with the list (see
        // m2p_add_override).
        unsigned long flags;
        spin_lock_irqsave(&m2p_override_lock, flags);
        if (get_phys_to_machine(local) == FOREIGN_FRAME(mfn) && !find_override_locked(mfn))
            __set_phys_to_machine(local, mfn);
        spin_unlock_irqrestore(&m2p_override_lock, flags);
    }
    return 0;
}

namespace {

// A lazy-MMU section of our own, unless the caller is in one already or
// this is interrupt context (where the batch may belong to the code it
// interrupted).
struct lazy_overrides {
    lazy_overrides() : on(!in_interrupt() && paravirt_get_lazy_mode() == PARAVIRT_LAZY_NONE)
    {
        if (on)
            pv_mmu_ops.lazy_mode.enter();
    }
    ~lazy_overrides()
    {
        if (on)
            pv_mmu_ops.lazy_mode.leave();
    }
    bool on;
};

} // namespace

int m2p_add_overrides(struct gnttab_map_grant_ref *map_ops,
                      struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
                      unsigned int count)
{
    lazy_overrides lazy;
    for (unsigned i = 0; i < count; i++) {
        if (map_ops[i].status)
            continue;
        unsigned long mfn;
        if (map_ops[i].flags & GNTMAP_contains_pte) {
            // host_addr is the machine address of the entry that now maps
            // the grant.
            unsigned long pt_pfn = mfn_to_pfn((unsigned long)(map_ops[i].host_addr >> PAGE_SHIFT));
            if (pt_pfn == ~0UL)
                return -EINVAL;
            // A user table page may be in high memory.
            char *table = (char *)kmap_atomic(pfn_to_page(pt_pfn));
            auto *pte = (pte_t *)(table + (map_ops[i].host_addr & ~PAGE_MASK & ~7ULL));
            mfn = (unsigned long)((pte->pte & PTE_PFN_MASK) >> PAGE_SHIFT);
            __kunmap_atomic(table);
        } else {
            mfn = (unsigned long)(map_ops[i].dev_bus_addr >> PAGE_SHIFT);
        }
        if (int ret = m2p_add_override(mfn, pages[i], kmap_ops ? &kmap_ops[i] : nullptr); ret)
            return ret;
    }
    return 0;
}

int m2p_remove_overrides(struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
                         unsigned int count)
{
    lazy_overrides lazy;
    for (unsigned i = 0; i < count; i++)
        if (int ret = m2p_remove_override(pages[i], kmap_ops ? &kmap_ops[i] : nullptr); ret)
            return ret;
    return 0;
}

} // extern "C"

// The grant-table frames in kernel memory: an area sized for the most
// frames the hypervisor allows, whose first entries point at the frames.
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <tovra/vmalloc.h>
#include <tovra/xen/grant_table.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>

namespace {

// Maps grant-table frames, shared and status alike, into kernel virtual areas by rewriting
// page-table entries. The first mapping reserves an area and populates its page tables; map and
// unmap then walk a prefix of it through per-page callbacks, flushing the TLB after each walk.
// Unmapping clears entries but keeps the area, so its address stays valid for a later mapping.
struct gnttab_vm_area {
    struct vm_struct *area;
    void *addr;
};
gnttab_vm_area gnttab_shared_vm_area, gnttab_status_vm_area;

struct map_walk {
    const void *frames;
    bool wide;      // 64-bit frame words (the status frames)
    unsigned long i;
};

// Kernel protection; no-execute where the page tables have it.
constexpr pteval_t GNTTAB_PROT = 0x163 | _PAGE_NX;

int map_pte_fn(pte_t *pte, struct page *, unsigned long, void *data)
{
    auto *w = (map_walk *)data;
    unsigned long mfn = w->wide ? (unsigned long)((const u64 *)w->frames)[w->i]
                                : (unsigned long)((const xen_pfn_t *)w->frames)[w->i];
    // The callback runs once per page in address order, so this index keeps frame i paired with
    // page i.
    w->i++;
    // The cast comes before the shift so that high frame bits survive where unsigned long is
    // narrower than an entry. Frame 0x50000 with 4 KiB pages gives 0x50000163, plus no-execute if
    // the mask keeps it.
    set_pte_at(&init_mm, 0, pte, __pte(((pteval_t)mfn << PAGE_SHIFT) | (GNTTAB_PROT & __supported_pte_mask)));
    return 0;
}

int unmap_pte_fn(pte_t *pte, struct page *, unsigned long, void *)
{
    set_pte_at(&init_mm, 0, pte, __pte(0));
    return 0;
}

int noop_pte_fn(pte_t *, struct page *, unsigned long, void *)
{
    return 0;
}

// An area whose page tables exist for its whole size.
void *area_for(gnttab_vm_area &a, unsigned long max_nr_gframes)
{
    // Only the first call sizes the area; later ones return the same address whatever maximum they
    // pass.
    if (!a.addr) {
        a.area = get_vm_area(max_nr_gframes * PAGE_SIZE, VM_IOREMAP);
        BUG_ON(!a.area);
        a.addr = a.area->addr;
        // The walk changes no entry: apply_to_page_range allocates missing page tables on its way,
        // so later walks inside the area find them present.
        BUG_ON(apply_to_page_range(&init_mm, (unsigned long)a.addr, max_nr_gframes * PAGE_SIZE,
                                   noop_pte_fn, nullptr));
    }
    return a.addr;
}

int map_frames(gnttab_vm_area &a, const void *frames, bool wide, unsigned long nr_gframes,
               unsigned long max_nr_gframes, void **shared)
{
    // A non-null *shared is taken as an address already set up, and no area is looked up.
    if (!*shared)
        *shared = area_for(a, max_nr_gframes);
    map_walk w = { frames, wide, 0 };
    int rc = apply_to_page_range(&init_mm, (unsigned long)*shared, nr_gframes * PAGE_SIZE,
                                 map_pte_fn, &w);
    // The flush also runs when the walk failed, since entries before the failure may already have
    // changed.
    flush_tlb_kernel_range((unsigned long)*shared, (unsigned long)*shared + nr_gframes * PAGE_SIZE);
    return rc;
}

} // namespace

extern "C" {

int arch_gnttab_map_shared(xen_pfn_t *frames, unsigned long nr_gframes, unsigned long max_nr_gframes,
                           void **__shared)
{
    return map_frames(gnttab_shared_vm_area, frames, false, nr_gframes, max_nr_gframes, __shared);
}

int arch_gnttab_map_status(u64 *frames, unsigned long nr_gframes, unsigned long max_nr_gframes,
                           grant_status_t **__shared)
{
    return map_frames(gnttab_status_vm_area, frames, true, nr_gframes, max_nr_gframes,
                      (void **)__shared);
}

void arch_gnttab_unmap(void *shared, unsigned long nr_gframes)
{
    apply_to_page_range(&init_mm, (unsigned long)shared, nr_gframes * PAGE_SIZE, unmap_pte_fn,
                        nullptr);
    flush_tlb_kernel_range((unsigned long)shared, (unsigned long)shared + nr_gframes * PAGE_SIZE);
}

} // extern "C"

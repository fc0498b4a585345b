// The block layer's merge test of a Xen guest.
#include <tovra/bio.h>
#include <tovra/export.h>
#include <tovra/mm.h>
#include <tovra/xen/biomerge.h>
#include <tovra/xen/features.h>
#include <tovra/xen/xen.h>
#include <x86/xen/page.h>

namespace {

// A translated guest's own frame numbers are what devices see.
unsigned long bus_frame(const struct page *page)
{
    unsigned long pfn = page_to_pfn(page);
    if (!xen_pv_domain() || xen_feature(XENFEAT_auto_translated_physmap))
        return pfn;
    return pfn_to_mfn(pfn);
}

} // namespace

extern "C" bool xen_biovec_phys_mergeable(const struct bio_vec *vec1, const struct bio_vec *vec2)
{
    unsigned long bfn1 = bus_frame(vec1->bv_page), bfn2 = bus_frame(vec2->bv_page);
    return __BIOVEC_PHYS_MERGEABLE(vec1, vec2) && (bfn1 == bfn2 || bfn1 + 1 == bfn2);
}
EXPORT_SYMBOL(xen_biovec_phys_mergeable);

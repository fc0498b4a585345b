// Bitmap areas for I/O page tables that never cross a boundary.
#include <tovra/iommu-helper.h>
#include <tovra/bitmap.h>
#include <tovra/bug.h>
#include <tovra/export.h>

// Places index relative to the boundary by adding shift and masking. With boundary_size 16 and
// shift 0, 2 entries at index 14 end exactly on the boundary and pass, while 3 entries give 17 >
// 16 and count as crossing.
extern "C" int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
                                      unsigned long boundary_size)
{
    BUG_ON(boundary_size == 0 || (boundary_size & (boundary_size - 1)));
    shift = (shift + index) & (boundary_size - 1);
    return shift + nr > boundary_size;
}
EXPORT_SYMBOL_GPL(iommu_is_span_boundary);

extern "C" unsigned long iommu_area_alloc(unsigned long *map, unsigned long size,
                                          unsigned long start, unsigned int nr,
                                          unsigned long shift, unsigned long boundary_size,
                                          unsigned long align_mask)
{
    if (size == 0)
        return ~0UL;
    size -= 1;      // the last entry is never handed out
    for (;;) {
        unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, align_mask);
        if (index >= size)
            return ~0UL;
        if (!iommu_is_span_boundary((unsigned int)index, nr, shift, boundary_size)) {
            bitmap_set(map, (unsigned int)index, (int)nr);
            return index;
        }
        // Moves on by one entry, so the next search can return a later start, possibly past the
        // boundary; map is still unchanged here.
        start = index + 1;
    }
}
EXPORT_SYMBOL(iommu_area_alloc);

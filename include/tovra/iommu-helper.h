#pragma once
// Allocation of areas in an I/O page table's bitmap for hardware IOMMUs and
// the boundary rule the software I/O TLB shares with them.
#include <tovra/types.h>

extern "C" {
// Whether entries index .. index + nr - 1, offset by shift, cross a multiple
// of boundary_size (a power of two).
int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
                           unsigned long boundary_size);
// First free run of nr bits in the first size - 1 bits at or after start,
// aligned to align_mask + 1 and not crossing a boundary, marked used; all
// ones when none. The caller serialises.
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
                               unsigned int nr, unsigned long shift,
                               unsigned long boundary_size, unsigned long align_mask);
}

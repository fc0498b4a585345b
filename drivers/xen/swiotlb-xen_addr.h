#pragma once
// Bus addresses of a paravirtual domain's memory, and the checks that
// decide whether a range needs the bounce pool (portable: the host tests
// run them over a mock frame table).
#include <tovra/types.h>
#include <x86/page.h>
#include <x86/xen/page.h>

namespace xen_swiotlb {

// The device sees this machine address; all ones when the frame has none.
// An auto-translated domain's frames are the machine's.
inline dma_addr_t phys_to_bus(phys_addr_t paddr, bool auto_translated)
{
    unsigned long pfn = (unsigned long)(paddr >> PAGE_SHIFT);
    unsigned long frame = auto_translated ? pfn : pfn_to_mfn(pfn);
    if (frame == INVALID_P2M_ENTRY)
        return ~(dma_addr_t)0;
    return ((dma_addr_t)frame << PAGE_SHIFT) | (paddr & ~PAGE_MASK);
}

// The local address a bus address came from (foreign frames through the
// override lists), or all ones.
inline phys_addr_t bus_to_phys(dma_addr_t baddr, bool auto_translated)
{
    unsigned long mfn = (unsigned long)(baddr >> PAGE_SHIFT);
    unsigned long pfn = auto_translated ? mfn : mfn_to_pfn(mfn);
    if (pfn == ~0UL)
        return ~(phys_addr_t)0;
    return ((phys_addr_t)pfn << PAGE_SHIFT) | (baddr & ~PAGE_MASK);
}

// True when the range's pages are not consecutive machine frames.
inline bool range_straddles_page_boundary(phys_addr_t p, size_t size, bool auto_translated)
{
    unsigned long offset = (unsigned long)(p & ~PAGE_MASK);
    if (offset + size <= PAGE_SIZE || auto_translated)
        return false;
    unsigned long pfn = (unsigned long)(p >> PAGE_SHIFT);
    unsigned long mfn = pfn_to_mfn(pfn);
    if (mfn == INVALID_P2M_ENTRY)
        return true;
    unsigned long pages = (offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (unsigned long i = 1; i < pages; i++)
        if (pfn_to_mfn(pfn + i) != mfn + i)
            return true;
    return false;
}

// The device reaches [bus, bus + size) through its mask (none: never).
inline bool reachable(const u64 *mask, dma_addr_t bus, size_t size)
{
    if (!mask || size == 0 || bus + size - 1 < bus)
        return false;
    return (u64)bus + size - 1 <= *mask;
}

// A mapping goes straight to the device only when it reaches the whole
// range, the range is machine-contiguous and bouncing is not forced.
inline bool needs_bounce(const u64 *mask, phys_addr_t p, size_t size, bool force,
                         bool auto_translated)
{
    return force || !reachable(mask, phys_to_bus(p, auto_translated), size) ||
           range_straddles_page_boundary(p, size, auto_translated);
}

} // namespace xen_swiotlb

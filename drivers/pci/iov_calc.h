#pragma once
// Where a physical function's virtual functions sit and what slice of each
// VF BAR they get: plain arithmetic on the capability's values.
#include <tovra/types.h>

namespace pci_iov {

// The routing ID of VF id (0-based) counted from the physical function's:
// wide enough that no capability value wraps it.
constexpr u64 vf_rid(unsigned int devfn, u16 offset, u16 stride, unsigned int id)
{
    return (u64)devfn + offset + (u64)stride * id;
}

constexpr unsigned int vf_devfn(unsigned int devfn, u16 offset, u16 stride, unsigned int id)
{
    return (unsigned int)(vf_rid(devfn, offset, stride, id) & 0xff);
}

// May exceed 255 for values no bus can hold; callers compare it to a range.
constexpr u64 vf_bus(unsigned int busnr, unsigned int devfn, u16 offset, u16 stride,
                     unsigned int id)
{
    return busnr + (vf_rid(devfn, offset, stride, id) >> 8);
}

// The capability's placement values, before any VF is made: offset 0, or
// stride 0 with more than one VF, puts two functions on one routing ID.
constexpr bool placement_ok(u16 offset, u16 stride, unsigned int nr_vfs)
{
    return offset && (stride || nr_vfs <= 1);
}

// A VF BAR of per_vf bytes for each of total VFs: its whole length, or 0
// when per_vf is not a whole number of 4 KiB pages or the length overflows.
constexpr u64 vf_bar_total(u64 per_vf, u16 total)
{
    if (!per_vf || (per_vf & 0xfff) || !total)
        return 0;
    if (per_vf > ~(u64)0 / total)
        return 0;
    return per_vf * total;
}

// VF id's slice of a VF BAR [start, start + size): its start; the length is
// size / total.
constexpr u64 vf_slice_start(u64 start, u64 size, u16 total, unsigned int id)
{
    return start + size / total * id;
}

// The page size to program: the lowest one the function supports; 0 if none.
constexpr u32 system_page_size(u32 supported)
{
    return supported & (~supported + 1);
}

} // namespace pci_iov

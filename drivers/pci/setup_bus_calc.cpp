// Window sizes and alignments from the sums of what lies behind a bridge.
#include "setup_bus_calc.h"
#include <tovra/kernel.h>

namespace pci_sizing {

// Turns the summed BAR sizes a caller hands in into the size and start alignment of one bridge
// window. This is pure arithmetic: the functions share no state, touch no device and do not call
// one another, so a result depends on the arguments alone.
resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size,
                                 resource_size_t size1, resource_size_t old_size,
                                 resource_size_t align)
{
    if (size < min_size)
        size = min_size;
    if (old_size == 1)
        old_size = 0;
    size = (size & 0xff) + ((size & ~(resource_size_t)0xff) << 2);
    size = ALIGN(size + size1, align);
    if (size < old_size)
        size = old_size;
    return size;
}

resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size,
                                  resource_size_t size1, resource_size_t old_size,
                                  resource_size_t align)
{
    if (size < min_size)
        size = min_size;
    if (old_size == 1)
        old_size = 0;
    if (size < old_size)
        size = old_size;
    return ALIGN(size + size1, align);
}

resource_size_t calculate_mem_align(const resource_size_t *aligns, int max_order)
{
    resource_size_t sum = 0;
    resource_size_t min_align = 0;
    for (int order = 0; order <= max_order; order++) {
        resource_size_t align1 = (resource_size_t)1 << (order + 20);
        // With 1 MiB at order 0 and 4 MiB at order 2, order 1 keeps 1 MiB (1 + 1 is not below 2),
        // then order 2 takes half of 4 MiB, as 1 + 1 is below 4.
        if (!sum)
            min_align = align1;
        else if (ALIGN(sum + min_align, min_align) < align1)
            min_align = align1 >> 1;
        sum += aligns[order];
    }
    return min_align;
}

} // namespace pci_sizing

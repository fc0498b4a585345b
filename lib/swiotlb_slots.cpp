// The software I/O TLB's slot tables and its option, apart from the pool
// (see include/tovra/swiotlb.h).
#include <tovra/swiotlb.h>
#include <tovra/iommu-helper.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <x86/page_types.h>

namespace swiotlb_slots {

namespace {

// Renumbers the free slabs just below `index` in its segment, counting on
// from `count`, until a used slab or the segment's start.
void renumber_below(unsigned int *list, unsigned long index, unsigned int count)
{
    for (unsigned long i = index; i-- > 0 && i % IO_TLB_SEGSIZE != IO_TLB_SEGSIZE - 1 && list[i];)
        list[i] = ++count;
}

} // namespace

void reset_list(unsigned int *list, unsigned long nslabs)
{
    // A pool that ends inside a segment (the late set-up takes any number
    // of slabs) has its last runs end at the pool's end, not the segment's:
    // slots past it are someone else's memory.
    for (unsigned long i = 0; i < nslabs; i++)
        list[i] = (unsigned int)min(IO_TLB_SEGSIZE - i % IO_TLB_SEGSIZE, nslabs - i);
}

long take(unsigned int *list, unsigned long nslabs, unsigned int *index, size_t size,
          unsigned long offset_slots, unsigned long max_slots)
{
    unsigned long nslots = slabs_for(size);
    // Mappings larger than a page start on a page, so that the device sees
    // the same offsets within pages as the buffer has.
    unsigned long stride = size > PAGE_SIZE ? 1UL << (PAGE_SHIFT - IO_TLB_SHIFT) : 1;
    BUG_ON(nslots == 0);
    if (nslabs == 0 || nslots > IO_TLB_SEGSIZE)
        return -1;

    unsigned long i = ALIGN((unsigned long)*index, stride);
    if (i >= nslabs)
        i = 0;
    const unsigned long wrap = i;
    do {
        if (!iommu_is_span_boundary((unsigned int)i, (unsigned int)nslots, offset_slots,
                                    max_slots) &&
            list[i] >= nslots) {
            for (unsigned long k = i; k < i + nslots; k++)
                list[k] = 0;
            renumber_below(list, i, 0);
            *index = (unsigned int)(i + nslots < nslabs ? i + nslots : 0);
            return (long)i;
        }
        i += stride;
        if (i >= nslabs)
            i = 0;
    } while (i != wrap);
    return -1;
}

void put_back(unsigned int *list, unsigned long nslabs, unsigned long index, size_t size)
{
    unsigned long nslots = slabs_for(size);
    unsigned long end = index + nslots;
    BUG_ON(nslots == 0 || end > nslabs);
    // The free run after the mapping counts on only within the segment and
    // the pool.
    unsigned int count = end < ALIGN(index + 1, IO_TLB_SEGSIZE) && end < nslabs ? list[end] : 0;
    for (unsigned long i = end; i-- > index;)
        list[i] = ++count;
    renumber_below(list, index, count);
}

void parse_option(const char *str, unsigned long *nslabs, int *force)
{
    if (isdigit((unsigned char)*str)) {
        char *end;
        unsigned long long n = simple_strtoull(str, &end, 0);
        // A pool's size in bytes must fit in 32 bits.
        const unsigned long long most = (0xffffffffULL >> IO_TLB_SHIFT) & ~(IO_TLB_SEGSIZE - 1ULL);
        if (n > most)
            n = most;
        *nslabs = (unsigned long)ALIGN(n, (unsigned long long)IO_TLB_SEGSIZE);
        str = end;
    }
    if (*str == ',')
        str++;
    if (!strcmp(str, "force"))
        *force = 1;
}

} // namespace swiotlb_slots

// /proc/kpagecount and /proc/kpageflags: one 64-bit entry per page frame,
// its map count and a stable view of its flags. Entries are snapshots read
// without locks.
#include <tovra/hugetlb.h>
#include <tovra/kernel.h>
#include <tovra/kernel-page-flags.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <tovra/memblock.h>
#include <tovra/page-flags.h>
#include <tovra/rmap.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/init.h>
#include "internal.h"

namespace {

// Both files share one read loop, read_frames, which checks alignment, clips the request at
// max_pfn and copies out one u64 per frame, while a lambda supplies the value. The file position
// is the frame index: the entry for pfn sits at byte 8 * pfn. The lambdas resolve the frame
// through frame_page, so a hole gives a null page, reported as a count of 0 in one file and as
// KPF_NOPAGE in the other. stable_page_flags translates internal flag bits to the KPF_ positions
// readers see. proc_page_init creates both entries at boot, readable by their owner only.
constexpr size_t KPMSIZE = sizeof(u64);
constexpr size_t KPMMASK = KPMSIZE - 1;

// Frames below max_pfn can still be holes without a struct page, so callers have to handle a null
// result.
struct page *frame_page(unsigned long pfn)
{
    return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

// The bit is widened to u64 before the shift, because ubit may be past the width of unsigned long
// on a 32-bit build.
inline u64 kpf_copy_bit(unsigned long kflags, int ubit, int kbit)
{
    return (u64)((kflags >> kbit) & 1) << ubit;
}

// Shared framing of both files: the entries from *ppos on, value(pfn) each.
template <typename Value>
ssize_t read_frames(user_ptr<char> buf, size_t count, loff_t *ppos, Value value)
{
    u64 pos = (u64)*ppos;
    u64 end = (u64)max_pfn * KPMSIZE;

    if (pos & KPMMASK)
        return -EINVAL;
    if (pos >= end)
        return 0;
    // Clipping comes before the length check, so a large unaligned count near the end still works:
    // with max_pfn 1000, pos 7992 and count 100, count becomes 8. At pos 0 the same count stays
    // 100 and is refused, as 100 & 7 is 4.
    if (count > end - pos)
        count = (size_t)(end - pos);
    if (count & KPMMASK)
        return -EINVAL;

    user_ptr<u64> out = user_ptr_cast<u64>(buf);
    unsigned long pfn = (unsigned long)(pos / KPMSIZE);
    ssize_t ret = 0;
    size_t done = 0;
    while (done < count) {
        if (put_user(value(pfn), out)) {
            ret = -EFAULT;
            break;
        }
        pfn++;
        out++;
        done += KPMSIZE;
        cond_resched();
    }
    *ppos += done;
    // A fault returns -EFAULT even if earlier entries were copied, and *ppos has by then moved
    // past those entries.
    return ret ? ret : (ssize_t)done;
}

} // namespace

extern "C" {

u64 stable_page_flags(struct page *page)
{
    if (!page)
        return 1ULL << KPF_NOPAGE;

    // The raw flags are read once, so the bits copied below and the head and tail tests all come
    // from the same instant. The Page helpers get the page itself and may see a later state.
    unsigned long k = page->flags;
    u64 u = 0;

    // The map count means something else in a slab page.
    if (!PageSlab(page) && page_mapped(page))
        u |= 1ULL << KPF_MMAP;
    if (PageAnon(page))
        u |= 1ULL << KPF_ANON;
    if (PageKsm(page))
        u |= 1ULL << KPF_KSM;
    if (k & (1UL << PG_head))
        u |= 1ULL << KPF_COMPOUND_HEAD;
    if (k & (1UL << PG_tail))
        u |= 1ULL << KPF_COMPOUND_TAIL;
    if (PageHuge(page))
        u |= 1ULL << KPF_HUGE;
    if (PageBuddy(page))
        u |= 1ULL << KPF_BUDDY;

    u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
    u |= kpf_copy_bit(k, KPF_SLAB, PG_slab);
    u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
    u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
    u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
    u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
    u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
    u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
    u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
    u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
    u |= kpf_copy_bit(k, KPF_SWAPCACHE, PG_swapcache);
    u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
    u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
    u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
    u |= kpf_copy_bit(k, KPF_HWPOISON, PG_hwpoison);
    u |= kpf_copy_bit(k, KPF_UNCACHED, PG_uncached);
    u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
    u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
    u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
    u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
    u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
    u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
    return u;
}

static ssize_t kpagecount_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return read_frames(buf, count, ppos, [](unsigned long pfn) -> u64 {
        struct page *page = frame_page(pfn);
        if (!page || PageSlab(page))
            return 0;
        return (u64)(s64)page_mapcount(page);
    });
}

static ssize_t kpageflags_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return read_frames(buf, count, ppos,
                       [](unsigned long pfn) { return stable_page_flags(frame_page(pfn)); });
}

extern const struct file_operations proc_kpagecount_operations = {
    .llseek = mem_lseek,
    .read = kpagecount_read,
};

extern const struct file_operations proc_kpageflags_operations = {
    .llseek = mem_lseek,
    .read = kpageflags_read,
};

static int __init proc_page_init(void)
{
    proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
    proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
    return 0;
}
fs_initcall(proc_page_init);

} // extern "C"

// Protection changes, remapping, locking, advice, residency and pinning on a
// kernel-made address space that the test thread takes on for the case.
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/highmem.h>
#include <tovra/string.h>
#include <tovra/swap.h>
#include <tovra/rmap.h>
#include <tovra/uio.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/sched/signal.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_mm.h>
#include <tovra/shmem_fs.h>
#include <tovra/file.h>
#include <tovra/vmstat.h>
#include <tovra/pagevec.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>

namespace {

constexpr unsigned long BASE = 0x10000000UL;
constexpr unsigned long P = PAGE_SIZE;

using ktest_mm::test_space;
using ktest_mm::charge_watch;

// Private anonymous memory at a fixed address; the address or an error.
long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long extra = 0)
{
    return (long)vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | extra,
                         0);
}

// One byte per page: what the page's first byte holds, through the user copy.
bool read_byte(unsigned long addr, unsigned char *v)
{
    return copy_from_user(v, user_ptr<const void>(addr), 1) == 0;
}
bool write_byte(unsigned long addr, unsigned char v)
{
    return copy_to_user(user_ptr<void>(addr), &v, 1) == 0;
}

// Regions of [lo, hi) as (start, end, rwx) triples, at most max of them.
struct region {
    unsigned long start, end, rwx;
};
int vma_layout(struct mm_struct *mm, unsigned long lo, unsigned long hi, region *out, int max)
{
    int n = 0;
    down_read(&mm->mmap_sem);
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
        if (v->vm_end <= lo || v->vm_start >= hi)
            continue;
        if (n < max)
            out[n] = { v->vm_start, v->vm_end, v->vm_flags & (VM_READ | VM_WRITE | VM_EXEC) };
        n++;
    }
    up_read(&mm->mmap_sem);
    return n;
}

// Resident anonymous pages, with this task's cached deltas folded in.
unsigned long anon_pages(struct mm_struct *mm)
{
    sync_mm_rss(mm);
    return get_mm_counter(mm, MM_ANONPAGES);
}

unsigned long vma_flags_at(struct mm_struct *mm, unsigned long addr)
{
    down_read(&mm->mmap_sem);
    struct vm_area_struct *v = find_vma(mm, addr);
    unsigned long f = (v && v->vm_start <= addr) ? v->vm_flags : 0;
    up_read(&mm->mmap_sem);
    return f;
}

bool mapped(struct mm_struct *mm, unsigned long addr)
{
    down_read(&mm->mmap_sem);
    struct vm_area_struct *v = find_vma(mm, addr);
    bool r = v && v->vm_start <= addr;
    up_read(&mm->mmap_sem);
    return r;
}

// Pages of the space's regions that carry a commit charge: what the space
// gives back when they go.
unsigned long charged_pages(struct mm_struct *mm)
{
    unsigned long pages = 0;
    down_read(&mm->mmap_sem);
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        if (v->vm_flags & VM_ACCOUNT)
            pages += (v->vm_end - v->vm_start) >> PAGE_SHIFT;
    up_read(&mm->mmap_sem);
    return pages;
}


} // namespace

// Each row: protect [BASE + off, +len) of an 8-page read-write region, then
// the regions expected between BASE and BASE + 8 pages.
KTEST(mprotect, splits_and_merges)
{
    constexpr unsigned long R = VM_READ, RW = VM_READ | VM_WRITE;
    struct row {
        unsigned long off, len, prot;
        int nr;
        region want[3];
    };
    static const row rows[] = {
        { 0, 8 * P, PROT_READ, 1, { { BASE, BASE + 8 * P, R } } },
        { 2 * P, 3 * P, PROT_READ, 3,
          { { BASE, BASE + 2 * P, RW }, { BASE + 2 * P, BASE + 5 * P, R }, { BASE + 5 * P, BASE + 8 * P, RW } } },
        { 0, 3 * P, PROT_READ, 2, { { BASE, BASE + 3 * P, R }, { BASE + 3 * P, BASE + 8 * P, RW } } },
        { 5 * P, 3 * P, PROT_NONE, 2, { { BASE, BASE + 5 * P, RW }, { BASE + 5 * P, BASE + 8 * P, 0 } } },
        // A partial page length covers the whole page.
        { 7 * P, 1, PROT_READ, 2, { { BASE, BASE + 7 * P, RW }, { BASE + 7 * P, BASE + 8 * P, R } } },
    };
    for (const row &r : rows) {
        test_space s;
        KASSERT(s);
        KASSERT(map_anon(BASE, 8 * P, PROT_READ | PROT_WRITE) == (long)BASE);
        KEXPECT_EQ(sys_mprotect(BASE + r.off, r.len, r.prot), 0, "off=%#lx", r.off);
        region got[4];
        int n = vma_layout(s.mm(), BASE, BASE + 8 * P, got, 4);
        KEXPECT_EQ(n, r.nr, "off=%#lx len=%#lx", r.off, r.len);
        KEXPECT_EQ(s.mm()->map_count, r.nr, "off=%#lx", r.off);
        for (int i = 0; i < n && i < r.nr; i++) {
            KEXPECT_EQ(got[i].start, r.want[i].start, "off=%#lx region %d", r.off, i);
            KEXPECT_EQ(got[i].end, r.want[i].end, "off=%#lx region %d", r.off, i);
            KEXPECT_EQ(got[i].rwx, r.want[i].rwx, "off=%#lx region %d", r.off, i);
        }
        // Giving the old rights back merges everything into one region again.
        KEXPECT_EQ(sys_mprotect(BASE, 8 * P, PROT_READ | PROT_WRITE), 0);
        KEXPECT_EQ(vma_layout(s.mm(), BASE, BASE + 8 * P, got, 4), 1, "off=%#lx", r.off);
    }
}

KTEST(mprotect, refuses_bad_arguments)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    struct row {
        unsigned long start, len, prot;
        long want;
    };
    const row rows[] = {
        { BASE + 1, P, PROT_READ, -EINVAL },                      // unaligned start
        { BASE, P, PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL },      // both directions
        { BASE, P, PROT_READ | 0x10, -EINVAL },                   // unknown bit
        { BASE, 0, PROT_READ, 0 },                                // nothing to do
        { BASE, ~0UL - BASE + 1, PROT_READ, -ENOMEM },            // wraps the space
        { BASE + 8 * P, P, PROT_READ, -ENOMEM },                  // nothing mapped
        { BASE, P, PROT_READ | PROT_GROWSUP, -EINVAL },           // no region grows up
        { BASE, P, PROT_READ | PROT_GROWSDOWN, -EINVAL },         // not a stack
        { BASE, P, PROT_READ | PROT_WRITE | PROT_SEM, 0 },        // accepted, no effect
    };
    for (const row &r : rows)
        KEXPECT_EQ(sys_mprotect(r.start, r.len, r.prot), r.want, "start=%#lx len=%#lx prot=%#lx",
                   r.start, r.len, r.prot);
    KEXPECT_EQ(s.mm()->map_count, 1);
}

// The regions before the hole keep their new rights.
KTEST(mprotect, hole_fails_after_changing_what_precedes_it)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(map_anon(BASE + 3 * P, 2 * P, PROT_READ | PROT_WRITE) == (long)(BASE + 3 * P));
    KEXPECT_EQ(sys_mprotect(BASE, 5 * P, PROT_READ), -ENOMEM);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_WRITE, 0UL);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE + 3 * P) & VM_WRITE, VM_WRITE);
}

KTEST(mprotect, removing_write_makes_the_next_write_fail)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(write_byte(BASE + P, 0x5a));
    KEXPECT_EQ(sys_mprotect(BASE + P, P, PROT_READ), 0);
    KEXPECT(!write_byte(BASE + P, 0x11));
    unsigned char v = 0;
    KEXPECT(read_byte(BASE + P, &v));
    KEXPECT_EQ(v, 0x5a);
    // The other page of the old region is still writable.
    KEXPECT(write_byte(BASE, 0x22));
    KEXPECT_EQ(sys_mprotect(BASE + P, P, PROT_READ | PROT_WRITE), 0);
    KEXPECT(write_byte(BASE + P, 0x33));
    KEXPECT(read_byte(BASE + P, &v));
    KEXPECT_EQ(v, 0x33);
    // No access at all: reads fail too.
    KEXPECT_EQ(sys_mprotect(BASE, 2 * P, PROT_NONE), 0);
    KEXPECT(!read_byte(BASE, &v));
}

// Write access on a private region without the may-write right is refused.
KTEST(mprotect, write_without_may_write_is_refused)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, P, PROT_READ) == (long)BASE);
    down_write(&s.mm()->mmap_sem);
    find_vma(s.mm(), BASE)->vm_flags &= ~VM_MAYWRITE;
    up_write(&s.mm()->mmap_sem);
    KEXPECT_EQ(sys_mprotect(BASE, P, PROT_READ | PROT_WRITE), -EACCES);
    KEXPECT_EQ(sys_mprotect(BASE, P, PROT_READ | PROT_EXEC), 0);
}

// Write access charges the private pages once; read-only again keeps it.
// The space's own charge is measured: the global counter moves with every
// other task's work.
KTEST(mprotect, charges_commit_once)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ) == (long)BASE);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_ACCOUNT, 0UL);
    KEXPECT_EQ(charged_pages(s.mm()), 0UL);
    charge_watch w(s.mm());
    KEXPECT_EQ(sys_mprotect(BASE, 4 * P, PROT_READ | PROT_WRITE), 0);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_ACCOUNT, VM_ACCOUNT);
    KEXPECT_EQ(w.pages(), 4L);
    KEXPECT_EQ(w.calls(), 1);
    KEXPECT_EQ(charged_pages(s.mm()), 4UL);
    KEXPECT_EQ(sys_mprotect(BASE, 4 * P, PROT_READ), 0);
    KEXPECT_EQ(sys_mprotect(BASE, 4 * P, PROT_READ | PROT_WRITE), 0);
    KEXPECT_EQ(w.pages(), 4L, "charged again");
    KEXPECT_EQ(w.calls(), 1);
    KEXPECT_EQ(charged_pages(s.mm()), 4UL);
    // Half of it read-only and written again: the split halves keep theirs.
    KEXPECT_EQ(sys_mprotect(BASE, 2 * P, PROT_READ), 0);
    KEXPECT_EQ(sys_mprotect(BASE, 2 * P, PROT_READ | PROT_WRITE), 0);
    KEXPECT_EQ(w.pages(), 4L, "charged again after a split");
    KEXPECT_EQ(charged_pages(s.mm()), 4UL);
}

KTEST(mremap, grows_in_place_and_moves_with_contents)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    for (unsigned long i = 0; i < 2; i++)
        KASSERT(write_byte(BASE + i * P + 7, (unsigned char)(0xa0 + i)));
    unsigned long rss = anon_pages(s.mm());

    // Room above: grows in place.
    KEXPECT_EQ(sys_mremap(BASE, 2 * P, 4 * P, 0, 0), (long)BASE);
    KEXPECT_EQ(s.mm()->map_count, 1);

    // A neighbour right above: without may-move it cannot grow.
    KASSERT(map_anon(BASE + 4 * P, P, PROT_READ) == (long)(BASE + 4 * P));
    KEXPECT_EQ(sys_mremap(BASE, 4 * P, 6 * P, 0, 0), -ENOMEM);

    // With it, the region moves; the pages go along, the old range is gone.
    long to = sys_mremap(BASE, 4 * P, 6 * P, MREMAP_MAYMOVE, 0);
    KASSERT(to > 0 && !(to & ~PAGE_MASK), "to=%ld", to);
    KEXPECT_NE(to, (long)BASE);
    KEXPECT(!mapped(s.mm(), BASE));
    KEXPECT(!mapped(s.mm(), BASE + 3 * P));
    for (unsigned long i = 0; i < 2; i++) {
        unsigned char v = 0;
        KEXPECT(read_byte((unsigned long)to + i * P + 7, &v));
        KEXPECT_EQ(v, 0xa0 + i, "page %lu", i);
    }
    KEXPECT_EQ(anon_pages(s.mm()), rss);
    // The grown part reads zeros.
    unsigned char v = 1;
    KEXPECT(read_byte((unsigned long)to + 5 * P, &v));
    KEXPECT_EQ(v, 0);
    KEXPECT_EQ(s.mm()->total_vm, 7UL);
}

KTEST(mremap, shrinks_and_moves_to_a_fixed_place)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(write_byte(BASE, 0x42));
    KEXPECT_EQ(sys_mremap(BASE, 4 * P, 2 * P, 0, 0), (long)BASE);
    KEXPECT(mapped(s.mm(), BASE + P));
    KEXPECT(!mapped(s.mm(), BASE + 2 * P));

    // Fixed: the destination is cleared first, the contents arrive there.
    const unsigned long dst = BASE + 64 * P;
    KASSERT(map_anon(dst, P, PROT_READ) == (long)dst);
    KEXPECT_EQ(sys_mremap(BASE, 2 * P, 3 * P, MREMAP_MAYMOVE | MREMAP_FIXED, dst), (long)dst);
    unsigned char v = 0;
    KEXPECT(read_byte(dst, &v));
    KEXPECT_EQ(v, 0x42);
    KEXPECT(!mapped(s.mm(), BASE));
    KEXPECT_EQ(s.mm()->map_count, 1);
}

KTEST(mremap, refuses_bad_arguments)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    struct row {
        unsigned long addr, old_len, new_len, flags, new_addr;
        long want;
    };
    const row rows[] = {
        { BASE, P, 2 * P, 0x4, 0, -EINVAL },                              // unknown flag
        { BASE, P, 2 * P, MREMAP_FIXED, BASE + 64 * P, -EINVAL },         // fixed without may-move
        { BASE + 1, P, 2 * P, 0, 0, -EINVAL },                            // unaligned
        { BASE, P, 0, 0, 0, -EINVAL },                                    // new length 0
        { BASE, 2 * P, 4 * P, MREMAP_MAYMOVE | MREMAP_FIXED, BASE + P, -EINVAL }, // overlaps
        { BASE, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, BASE + 8 * P + 1, -EINVAL },
        { BASE, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, TASK_SIZE - P, -EINVAL },
        { BASE + 16 * P, P, 2 * P, MREMAP_MAYMOVE, 0, -EFAULT },          // nothing there
        { BASE + 2 * P, 4 * P, 8 * P, MREMAP_MAYMOVE, 0, -EFAULT },       // past the region
    };
    for (const row &r : rows)
        KEXPECT_EQ(sys_mremap(r.addr, r.old_len, r.new_len, r.flags, r.new_addr), r.want,
                   "addr=%#lx old=%#lx new=%#lx flags=%#lx to=%#lx", r.addr, r.old_len, r.new_len,
                   r.flags, r.new_addr);
    KEXPECT_EQ(s.mm()->map_count, 1);

    // An old length whose end wraps past the top still overlaps a
    // destination above the source: refused before the destination goes.
    const unsigned long dst = BASE + 64 * P;
    KASSERT(map_anon(dst, P, PROT_READ) == (long)dst);
    KEXPECT_EQ(sys_mremap(BASE, 0xF8000000UL, P, MREMAP_MAYMOVE | MREMAP_FIXED, dst), -EINVAL);
    KEXPECT(mapped(s.mm(), dst));
}

// A shrink whose source lies so high that its kept length wraps past the
// top: the tail it would unmap is no range of the caller's, and the low
// region the wrap lands on stays mapped, for both the in-place and the
// fixed form.
KTEST(mremap, shrink_tail_past_the_top_unmaps_nothing)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    const unsigned long high = 0xF0000000UL;
    const unsigned long new_len = BASE - high; // high + new_len wraps to BASE
    const unsigned long dst = BASE + 64 * P;
    KEXPECT_EQ(sys_mremap(high, new_len + 4 * P, new_len, 0, 0), -EINVAL);
    KEXPECT(mapped(s.mm(), BASE));
    KEXPECT_EQ(sys_mremap(high, new_len + 4 * P, new_len, MREMAP_MAYMOVE | MREMAP_FIXED, dst),
               -EINVAL);
    KEXPECT(mapped(s.mm(), BASE));
    KEXPECT(mapped(s.mm(), BASE + 3 * P));
}

KTEST(mlock, locks_populates_and_counts)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KEXPECT_EQ(sys_mlock(BASE + P + 5, P), 0);     // rounds out to two pages
    KEXPECT_EQ(s.mm()->locked_vm, 2UL);
    KEXPECT_EQ(s.mm()->map_count, 3);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE + P) & VM_LOCKED, VM_LOCKED);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_LOCKED, 0UL);
    // Populated, and each page marked.
    struct page *pages[2];
    down_read(&s.mm()->mmap_sem);
    long n = __get_user_pages(current, s.mm(), BASE + P, 2, FOLL_GET, pages, nullptr, nullptr);
    up_read(&s.mm()->mmap_sem);
    KASSERT(n == 2, "n=%ld", n);
    for (int i = 0; i < 2; i++) {
        KEXPECT(PageMlocked(pages[i]), "page %d", i);
        put_page(pages[i]);
    }
    KEXPECT_EQ(anon_pages(s.mm()), 2UL);

    KEXPECT_EQ(sys_munlock(BASE, 4 * P), 0);
    KEXPECT_EQ(s.mm()->locked_vm, 0UL);
    KEXPECT_EQ(s.mm()->map_count, 1);
    down_read(&s.mm()->mmap_sem);
    n = __get_user_pages(current, s.mm(), BASE + P, 2, FOLL_GET, pages, nullptr, nullptr);
    up_read(&s.mm()->mmap_sem);
    KASSERT(n == 2, "n=%ld", n);
    for (int i = 0; i < 2; i++) {
        KEXPECT(!PageMlocked(pages[i]), "page %d", i);
        put_page(pages[i]);
    }
}

KTEST(mlock, hole_fails_after_locking_what_precedes_it)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(map_anon(BASE + 2 * P, P, PROT_READ | PROT_WRITE) == (long)(BASE + 2 * P));
    KEXPECT_EQ(sys_mlock(BASE, 3 * P), -ENOMEM);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_LOCKED, VM_LOCKED);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE + 2 * P) & VM_LOCKED, 0UL);
    KEXPECT_EQ(s.mm()->locked_vm, 1UL);
    KEXPECT_EQ(sys_mlock(BASE + 8 * P, P), -ENOMEM);
}

// A length that wraps while it is rounded out to pages reaches past the
// top of the space, as an end that wraps does: refused, nothing locked.
KTEST(mlock, lengths_that_wrap_are_refused)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE) == (long)BASE);
    const struct {
        unsigned long start, len;
    } rows[] = {
        { BASE, ~0UL },                 // rounds up to 0
        { BASE, ~0UL - P + 2 },         // the first byte of the last page
        { BASE + 1, ~0UL },             // the offset in the page wraps it
        { BASE, ~0UL - 2 * P + 2 },     // rounds to pages, the end wraps
    };
    for (const auto &r : rows) {
        KEXPECT_EQ(sys_mlock(r.start, r.len), -EINVAL, "%#lx + %#lx", r.start, r.len);
        KEXPECT_EQ(sys_munlock(r.start, r.len), -EINVAL, "%#lx + %#lx", r.start, r.len);
    }
    KEXPECT_EQ(s.mm()->locked_vm, 0UL);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_LOCKED, 0UL);
}

// An inaccessible region is locked but not populated.
KTEST(mlock, inaccessible_region_is_locked_not_populated)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_NONE) == (long)BASE);
    KEXPECT_EQ(sys_mlock(BASE, 2 * P), 0);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_LOCKED, VM_LOCKED);
    KEXPECT_EQ(anon_pages(s.mm()), 0UL);
}

KTEST(mlock, mlockall_future_locks_new_mappings)
{
    test_space s;
    KASSERT(s);
    KEXPECT_EQ(sys_mlockall(0), -EINVAL);
    KEXPECT_EQ(sys_mlockall(0x4), -EINVAL);
    KEXPECT_EQ(sys_mlockall(MCL_FUTURE), 0);
    KASSERT(map_anon(BASE, 3 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_LOCKED, VM_LOCKED);
    KEXPECT_EQ(s.mm()->locked_vm, 3UL);
    KEXPECT_EQ(anon_pages(s.mm()), 3UL);
    KEXPECT_EQ(sys_munlockall(), 0);
    KEXPECT_EQ(s.mm()->locked_vm, 0UL);
    KEXPECT_EQ(s.mm()->def_flags & VM_LOCKED, 0UL);
    KASSERT(map_anon(BASE + 8 * P, P, PROT_READ | PROT_WRITE) == (long)(BASE + 8 * P));
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE + 8 * P) & VM_LOCKED, 0UL);
    // Current: every region, at once.
    KEXPECT_EQ(sys_mlockall(MCL_CURRENT), 0);
    KEXPECT_EQ(s.mm()->locked_vm, 4UL);
    KEXPECT_EQ(anon_pages(s.mm()), 4UL);
}

namespace {

// NR_MLOCK over every zone, with the per-CPU deltas folded in.
long mlocked_pages()
{
    long n = 0;
    struct zone *zone;
    for_each_zone(zone)
        n += (long)zone_page_state_snapshot(zone, NR_MLOCK);
    return n;
}

unsigned long vm_event(enum vm_event_item item)
{
    static unsigned long events[NR_VM_EVENT_ITEMS];
    all_vm_events(events);
    return events[item];
}

} // namespace

// A shared file of NR pages mapped across a middle-entry boundary, so that
// its munlock runs several batches cut by size and by page table; page
// `twice` is also mapped by a locked region of another space, which must
// keep it mlocked (the walk cannot take the munlocking space's own lock).
// Every other page must come off the unevictable list, each counted once.
KTEST(mlock, munlock_batches_keep_a_page_locked_elsewhere)
{
    constexpr unsigned long NR = 2 * PAGEVEC_SIZE + 12;
    constexpr unsigned long A = 0x10200000UL - 20 * P;    // 20 pages below the boundary
    constexpr unsigned long B = 0x10800000UL;
    static const unsigned long twice_rows[] = {
        0,                      // first page of the first batch
        PAGEVEC_SIZE - 1,       // last page of a full batch
        PAGEVEC_SIZE,           // first page of the next one
        19,                     // last page before the boundary
        20,                     // first page after it
        NR - 1,                 // last page of the range
    };
    for (unsigned long twice : twice_rows) {
        long mlocked_before = mlocked_pages();
        struct file *file = shmem_file_setup("ktest-munlock", NR * P, 0);
        KASSERT(!IS_ERR(file));
        // The other space keeps its locked page after this scope.
        struct mm_struct *other;
        {
            test_space s2;
            KASSERT(s2);
            long b = (long)vm_mmap(file, B, P, PROT_READ, MAP_SHARED | MAP_FIXED, twice * P);
            KASSERT(b == (long)B, "b=%ld", b);
            KASSERT(sys_mlock(B, P) == 0);
            other = s2.mm();
            atomic_inc(&other->mm_users);
        }
        test_space s;
        KASSERT(s);
        long a = (long)vm_mmap(file, A, NR * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0);
        fput(file);                     // the mappings hold it
        KASSERT(a == (long)A, "a=%ld", a);
        KASSERT(sys_mlock(A, NR * P) == 0);
        struct page *pages[NR];
        down_read(&s.mm()->mmap_sem);
        long n = __get_user_pages(current, s.mm(), A, NR, FOLL_GET, pages, nullptr, nullptr);
        up_read(&s.mm()->mmap_sem);
        KASSERT(n == (long)NR, "n=%ld", n);
        KEXPECT_EQ(mlocked_pages() - mlocked_before, (long)NR, "twice=%lu", twice);
        for (unsigned long i = 0; i < NR; i++)
            KASSERT(PageMlocked(pages[i]) && PageUnevictable(pages[i]) && PageLRU(pages[i]),
                    "page %lu locked before the munlock", i);
        KEXPECT_EQ(page_mapcount(pages[twice]), 2, "twice=%lu", twice);

        unsigned long munlocked = vm_event(UNEVICTABLE_PGMUNLOCKED);
        unsigned long rescued = vm_event(UNEVICTABLE_PGRESCUED);
        KEXPECT_EQ(sys_munlock(A, NR * P), 0);
        lru_add_drain_all();
        KEXPECT_EQ(mlocked_pages() - mlocked_before, 1L, "twice=%lu", twice);
        KEXPECT_EQ(vm_event(UNEVICTABLE_PGMUNLOCKED) - munlocked, NR - 1, "twice=%lu", twice);
        KEXPECT_EQ(vm_event(UNEVICTABLE_PGRESCUED) - rescued, NR - 1, "twice=%lu", twice);
        for (unsigned long i = 0; i < NR; i++) {
            bool kept = i == twice;
            KEXPECT_EQ((bool)PageMlocked(pages[i]), kept, "twice=%lu page %lu", twice, i);
            KEXPECT_EQ((bool)PageUnevictable(pages[i]), kept, "twice=%lu page %lu", twice, i);
            KEXPECT(PageLRU(pages[i]), "twice=%lu page %lu back on a list", twice, i);
            // The page cache's, each mapping's and the lookup's references.
            KEXPECT_EQ(page_count(pages[i]), kept ? 4 : 3, "twice=%lu page %lu", twice, i);
            put_page(pages[i]);
        }
        KEXPECT_EQ(s.mm()->locked_vm, 0UL, "twice=%lu", twice);
        s.release();
        mmput(other);
        KEXPECT_EQ(mlocked_pages(), mlocked_before, "twice=%lu: freed with the file", twice);
    }
}

KTEST(madvise, dontneed_discards_and_reads_zeros)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    for (unsigned long i = 0; i < 4; i++)
        KASSERT(write_byte(BASE + i * P + 100, 0x77));
    KEXPECT_EQ(anon_pages(s.mm()), 4UL);
    KEXPECT_EQ(sys_madvise(BASE + P, 2 * P, MADV_DONTNEED), 0);
    KEXPECT_EQ(anon_pages(s.mm()), 2UL);
    for (unsigned long i = 0; i < 4; i++) {
        unsigned char v = 0xff;
        KEXPECT(read_byte(BASE + i * P + 100, &v));
        KEXPECT_EQ(v, (i == 1 || i == 2) ? 0 : 0x77, "page %lu", i);
    }
    // A locked region keeps its pages.
    KEXPECT_EQ(sys_mlock(BASE, P), 0);
    KEXPECT_EQ(sys_madvise(BASE, P, MADV_DONTNEED), -EINVAL);
}

KTEST(madvise, advice_table)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 4 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    struct row {
        int advice;
        unsigned long set, clear;
    };
    static const row rows[] = {
        { MADV_SEQUENTIAL, VM_SEQ_READ, VM_RAND_READ },
        { MADV_RANDOM, VM_RAND_READ, VM_SEQ_READ },
        { MADV_NORMAL, 0, VM_RAND_READ | VM_SEQ_READ },
        { MADV_DONTFORK, VM_DONTCOPY, 0 },
        { MADV_DOFORK, 0, VM_DONTCOPY },
        { MADV_DONTDUMP, VM_DONTDUMP, 0 },
        { MADV_DODUMP, 0, VM_DONTDUMP },
    };
    for (const row &r : rows) {
        KEXPECT_EQ(sys_madvise(BASE + P, P, r.advice), 0, "advice %d", r.advice);
        unsigned long f = vma_flags_at(s.mm(), BASE + P);
        KEXPECT_EQ(f & r.set, r.set, "advice %d", r.advice);
        KEXPECT_EQ(f & r.clear, 0UL, "advice %d", r.advice);
        // Only the advised page changed: neighbours keep the old flags.
        KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & r.set, 0UL, "advice %d", r.advice);
    }
    // Back to the flags of the neighbours: one region again.
    KEXPECT_EQ(s.mm()->map_count, 1);

    const int bad[] = { 5, 14, 15, 18, 99, -1 };
    for (int a : bad)
        KEXPECT_EQ(sys_madvise(BASE, P, a), -EINVAL, "advice %d", a);
    KEXPECT_EQ(sys_madvise(BASE + 1, P, MADV_NORMAL), -EINVAL);
    KEXPECT_EQ(sys_madvise(BASE, ~0UL, MADV_NORMAL), -EINVAL);     // rounds to 0
    KEXPECT_EQ(sys_madvise(BASE, 0, MADV_NORMAL), 0);
    KEXPECT_EQ(sys_madvise(BASE, P, MADV_REMOVE), -EINVAL);        // no file
}

// Over a hole: the advice reaches the mapped parts, the call says -ENOMEM.
KTEST(madvise, hole_applies_to_mapped_parts)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(map_anon(BASE + 2 * P, P, PROT_READ | PROT_WRITE) == (long)(BASE + 2 * P));
    KEXPECT_EQ(sys_madvise(BASE, 3 * P, MADV_DONTFORK), -ENOMEM);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_DONTCOPY, VM_DONTCOPY);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE + 2 * P) & VM_DONTCOPY, VM_DONTCOPY);
    KEXPECT_EQ(sys_madvise(BASE + 8 * P, P, MADV_DONTNEED), -ENOMEM);
}

KTEST(mincore, reports_resident_pages)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 8 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    // The vector lives in the test space too.
    const unsigned long vec = BASE + 64 * P;
    KASSERT(map_anon(vec, P, PROT_READ | PROT_WRITE) == (long)vec);
    const unsigned touched[] = { 0, 2, 5 };
    for (unsigned i : touched)
        KASSERT(write_byte(BASE + i * P, 1));
    KEXPECT_EQ(sys_mincore(BASE, 8 * P - 100, user_ptr<unsigned char>(vec)), 0);
    unsigned char got[8];
    KASSERT(copy_from_user(got, user_ptr<const void>(vec), 8) == 0);
    const unsigned char want[8] = { 1, 0, 1, 0, 0, 1, 0, 0 };
    for (int i = 0; i < 8; i++)
        KEXPECT_EQ(got[i], want[i], "page %d", i);

    struct row {
        unsigned long start, len, vec;
        long want;
    };
    const row rows[] = {
        { BASE + 1, P, vec, -EINVAL },
        { BASE, TASK_SIZE, vec, -ENOMEM },                      // past the user range
        { BASE, P, TASK_SIZE, -EFAULT },                        // kernel vector
        { BASE, P, TASK_SIZE - 1, -EFAULT },                    // unmapped vector
        { BASE + 16 * P, P, vec, -ENOMEM },                     // nothing mapped
    };
    for (const row &r : rows)
        KEXPECT_EQ(sys_mincore(r.start, r.len, user_ptr<unsigned char>(r.vec)), r.want,
                   "start=%#lx len=%#lx vec=%#lx", r.start, r.len, r.vec);
}

// A hole: the part before it is filled and copied out, then -ENOMEM.
KTEST(mincore, hole_fills_what_precedes_it)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    const unsigned long vec = BASE + 64 * P;
    KASSERT(map_anon(vec, P, PROT_READ | PROT_WRITE) == (long)vec);
    KASSERT(write_byte(BASE + P, 1));
    unsigned char fill[4] = { 9, 9, 9, 9 };
    KASSERT(copy_to_user(user_ptr<void>(vec), fill, 4) == 0);
    KEXPECT_EQ(sys_mincore(BASE, 4 * P, user_ptr<unsigned char>(vec)), -ENOMEM);
    KASSERT(copy_from_user(fill, user_ptr<const void>(vec), 4) == 0);
    KEXPECT_EQ(fill[0], 0);
    KEXPECT_EQ(fill[1], 1);
    KEXPECT_EQ(fill[2], 9);
}

KTEST(gup, errors_for_bad_addresses)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ) == (long)BASE);
    KASSERT(map_anon(BASE + 4 * P, P, PROT_NONE) == (long)(BASE + 4 * P));
    struct row {
        unsigned long addr, nr;
        int write, force;
        long want;
    };
    const row rows[] = {
        { BASE + 8 * P, 1, 0, 0, -EFAULT },             // unmapped
        { BASE, 1, 1, 0, -EFAULT },                     // read-only, write wanted
        { BASE + 4 * P, 1, 0, 0, -EFAULT },             // no access
        { TASK_SIZE, 1, 0, 0, -EFAULT },                // kernel
        { 0, 1, 0, 0, -EFAULT },                        // NULL
        { BASE + P, 3, 0, 0, 1 },                       // runs into a hole
        { BASE, 2, 0, 0, 2 },
        { BASE, 1, 1, 1, 1 },                           // forced write: a private copy
    };
    for (const row &r : rows) {
        struct page *pages[4];
        down_read(&s.mm()->mmap_sem);
        long n = get_user_pages(current, s.mm(), r.addr, r.nr, r.write, r.force, pages, nullptr);
        up_read(&s.mm()->mmap_sem);
        KEXPECT_EQ(n, r.want, "addr=%#lx nr=%lu write=%d force=%d", r.addr, r.nr, r.write,
                   r.force);
        for (long i = 0; i < n; i++)
            put_page(pages[i]);
    }
    struct page *pg;
    KEXPECT_EQ(get_user_pages_fast(TASK_SIZE, 1, 0, &pg), -EFAULT);
    KEXPECT_EQ(get_user_pages_fast(BASE + 8 * P, 1, 0, &pg), -EFAULT);
    KEXPECT_EQ(get_user_pages_fast(BASE, 1, 1, &pg), -EFAULT);
    KEXPECT_EQ(__get_user_pages_fast(TASK_SIZE - P, 2, 0, &pg), 0);
}

// A forced write (a debugger's poke) reaches read-only private memory; the
// region stays read-only.
KTEST(gup, forced_write_reaches_read_only_private_memory)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(write_byte(BASE, 0x31));
    KEXPECT_EQ(sys_mprotect(BASE, P, PROT_READ), 0);
    unsigned char v = 0x99;
    KEXPECT_EQ(access_remote_vm(s.mm(), BASE, &v, 1, 1), 1);
    unsigned char r = 0;
    KEXPECT(read_byte(BASE, &r));
    KEXPECT_EQ(r, 0x99);
    KEXPECT_EQ(vma_flags_at(s.mm(), BASE) & VM_WRITE, 0UL);
    KEXPECT(!write_byte(BASE, 0x11));
    // Nothing mapped: nothing moves.
    KEXPECT_EQ(access_remote_vm(s.mm(), BASE + 8 * P, &v, 1, 0), 0);
    // A kernel thread has no address space of its own to lend.
    KEXPECT_EQ(access_process_vm(current, BASE, &v, 1, 0), 0);
}

// A 2 MiB entry of a compound page whose tails are counted: the lockless
// walk pins what put_page gives back, the head's count for every page and
// each tail's own pin, so pinning and putting leaves both as they were.
KTEST(gup, huge_entry_pins_what_put_page_gives_back)
{
    test_space s;
    KASSERT(s);
    const unsigned int order = PMD_SHIFT - PAGE_SHIFT;
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
    KASSERT(head);
    KASSERT(PageHead(head) && __compound_tail_refcounted(head));
    const unsigned long huge = (BASE + PMD_SIZE) & PMD_MASK;
    pmd_t *pmdp = pmd_offset(pud_offset(pgd_offset(s.mm(), huge), huge), huge);
    KASSERT(pmd_none(*pmdp));
    set_pmd(pmdp, __pmd((pmdval_t)page_to_phys(head) | _PAGE_PRESENT | _PAGE_USER | _PAGE_RW |
                        _PAGE_ACCESSED | _PAGE_PSE));
    constexpr int N = 3;
    int tail_pins[N];
    for (int i = 0; i < N; i++)
        tail_pins[i] = atomic_read(&head[i]._mapcount);
    const int head_count = page_count(head);
    struct page *pages[N];
    const int n = __get_user_pages_fast(huge, N, 0, pages);
    KEXPECT_EQ(n, N);
    KEXPECT_EQ(atomic_read(&head->_count), head_count + n);
    for (int i = 1; i < n; i++) {
        KEXPECT(pages[i] == head + i);
        KEXPECT_EQ(atomic_read(&head[i]._mapcount), tail_pins[i] + 1, "tail %d pinned", i);
    }
    for (int i = 0; i < n; i++)
        put_page(pages[i]);
    KEXPECT_EQ(atomic_read(&head->_count), head_count);
    for (int i = 1; i < N; i++)
        KEXPECT_EQ(atomic_read(&head[i]._mapcount), tail_pins[i], "tail %d after put_page", i);
    pmd_clear(pmdp);
    flush_tlb_all();
    __free_pages(head, order);
}

// A pinned page outlives the mapping it was pinned through.
KTEST(gup, pin_survives_munmap)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(write_byte(BASE + 9, 0x6b));
    struct page *pages[2];
    // The first page is pinned by the lockless walk, the second (never
    // touched) by the slow path's fault.
    int n = get_user_pages_fast(BASE, 2, 1, pages);
    KASSERT(n == 2, "n=%d", n);
    KEXPECT_EQ(anon_pages(s.mm()), 2UL);
    KEXPECT_EQ(vm_munmap(BASE, 2 * P), 0);
    KEXPECT(!mapped(s.mm(), BASE));
    lru_add_drain();
    for (int i = 0; i < 2; i++)
        KEXPECT_EQ(page_count(pages[i]), 1, "page %d", i);
    unsigned char *k = (unsigned char *)kmap(pages[0]);
    KEXPECT_EQ(k[9], 0x6b);
    kunmap(pages[0]);
    put_page(pages[0]);
    put_page(pages[1]);
}

// Bytes of another address space: read across a page boundary, written
// back, and the second space's own view agrees.
KTEST(gup, access_remote_vm_crosses_pages)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    KEXPECT_EQ(access_remote_vm(s.mm(), BASE + P - 8, buf, 16, 1), 16);
    char back[16] = {};
    KEXPECT_EQ(copy_from_user(back, user_ptr<const void>(BASE + P - 8), 16), 0UL);
    KEXPECT_EQ(memcmp(back, buf, 16), 0);
    // Running off the end stops at the hole.
    KEXPECT_EQ(access_remote_vm(s.mm(), BASE + 2 * P - 4, buf, 16, 0), 4);
}

namespace {

const struct vm_operations_struct phys_access_ops = { .access = generic_access_phys };

} // namespace

// Memory that pinning cannot reach goes through the region's access
// operation, one page at a time: two neighbouring pages map frames that are
// not neighbours (firmware frames of the legacy window below 1 MiB, the
// last of which the kernel's own memory follows).
KTEST(gup, access_remote_vm_through_raw_frames)
{
    test_space s;
    KASSERT(s);
    const unsigned long pfn[2] = { 0xff, 0xf0 };
    // Different rights, so that the two regions stay apart.
    KASSERT(map_anon(BASE, P, PROT_READ) == (long)BASE);
    KASSERT(map_anon(BASE + P, P, PROT_READ | PROT_WRITE) == (long)(BASE + P));
    down_write(&s.mm()->mmap_sem);
    for (int i = 0; i < 2; i++) {
        struct vm_area_struct *v = find_vma(s.mm(), BASE + i * P);
        v->vm_ops = &phys_access_ops;
        KEXPECT_EQ(remap_pfn_range(v, v->vm_start, pfn[i], P, v->vm_page_prot), 0);
    }
    up_write(&s.mm()->mmap_sem);
    char *buf = (char *)kmalloc(2 * P, GFP_KERNEL);
    KASSERT(buf);
    const char *frame[2] = { (const char *)__va(pfn[0] << PAGE_SHIFT),
                             (const char *)__va(pfn[1] << PAGE_SHIFT) };
    struct {
        unsigned long off, len;
    } reads[] = { { 0, 2 * P }, { P - 16, 32 }, { 8, 100 } };
    for (auto &r : reads) {
        memset(buf, 0x5a, 2 * P);
        KEXPECT_EQ(access_remote_vm(s.mm(), BASE + r.off, buf, (int)r.len, 0), (int)r.len,
                   "off %#lx len %#lx", r.off, r.len);
        for (unsigned long b = r.off; b < r.off + r.len; b++) {
            char want = frame[b / P][b % P];
            if (buf[b - r.off] != want) {
                KEXPECT(false, "off %#lx len %#lx: byte %#lx", r.off, r.len, b);
                break;
            }
        }
    }
    kfree(buf);
}

namespace {

struct iov_row {
    unsigned long base, len;
};

// Writes a segment vector into the test space at where.
bool put_iovec(unsigned long where, const iov_row *rows, int n)
{
    for (int i = 0; i < n; i++) {
        struct iovec v = { user_ptr<void>(rows[i].base), rows[i].len };
        if (copy_to_user(user_ptr<void>(where + i * sizeof(v)), &v, sizeof(v)))
            return false;
    }
    return true;
}

} // namespace

// The copies themselves need a process with an address space of its own:
// usr/tests/mops.cpp. Here the checks that come before any copy.
KTEST(process_vm, errors)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    const unsigned long local = BASE + 16 * P;
    KASSERT(map_anon(local, P, PROT_READ | PROT_WRITE) == (long)local);
    const unsigned long lvec = local + 0x800, rvec = local + 0x900;
    pid_t me = task_pid_vnr(current);
    auto readv = [&](pid_t pid, unsigned long nl, unsigned long nr, unsigned long flags) {
        return sys_process_vm_readv(pid, user_ptr<const struct iovec>(lvec), nl,
                                    user_ptr<const struct iovec>(rvec), nr, flags);
    };

    const iov_row l[] = { { local, 64 } };
    const iov_row r[] = { { BASE, 8 } };
    KASSERT(put_iovec(lvec, l, 1) && put_iovec(rvec, r, 1));
    KEXPECT_EQ(readv(me, 1, 1, 1), -EINVAL);
    // A kernel thread has no address space to read.
    KEXPECT_EQ(readv(me, 1, 1, 0), -ESRCH);
    KEXPECT_EQ(readv(0x3ffffff0, 1, 1, 0), -ESRCH);
    KEXPECT_EQ(readv(me, 1, 0, 0), 0);
    // A remote length that does not fit a signed size.
    const iov_row r_neg[] = { { BASE, 0x80000000UL } };
    KASSERT(put_iovec(rvec, r_neg, 1));
    KEXPECT_EQ(readv(me, 1, 1, 0), -EINVAL);
    KASSERT(put_iovec(rvec, r, 1));
    KEXPECT_EQ(readv(me, 1025, 1, 0), -EINVAL);
    KEXPECT_EQ(sys_process_vm_readv(me, user_ptr<const struct iovec>(TASK_SIZE), 1,
                                    user_ptr<const struct iovec>(rvec), 1, 0), -EFAULT);
    // A local buffer in kernel memory is refused before anything is pinned.
    const iov_row l_kernel[] = { { TASK_SIZE, 8 } };
    KASSERT(put_iovec(lvec, l_kernel, 1));
    KEXPECT_EQ(readv(me, 1, 1, 0), -EFAULT);
}

namespace {

struct limit_case {
    struct ktest *kt;
};

// Runs in its own thread: the dropped capability dies with it.
int mlock_limits_thread(void *arg)
{
    struct ktest *__kt = ((limit_case *)arg)->kt;
    test_space s;
    if (!s)
        return -ENOMEM;
    KEXPECT(map_anon(BASE, 8 * P, PROT_READ | PROT_WRITE) == (long)BASE);

    struct cred *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    cap_lower(c->cap_effective, CAP_IPC_LOCK);
    commit_creds(c);
    KEXPECT(!capable(CAP_IPC_LOCK));

    struct rlimit *rl = &current->signal->rlim[RLIMIT_MEMLOCK];
    struct rlimit saved = *rl;
    struct row {
        unsigned long limit_pages;
        long mlock_first, mlock_more, all_current, all_future;
    };
    const row rows[] = {
        { 0, -EPERM, -EPERM, -EPERM, -EPERM },
        { 2, 0, -ENOMEM, -ENOMEM, 0 },
        { 16, 0, 0, 0, 0 },
    };
    for (const row &r : rows) {
        rl->rlim_cur = r.limit_pages * P;
        KEXPECT_EQ(sys_mlock(BASE, 2 * P), r.mlock_first, "limit %lu", r.limit_pages);
        KEXPECT_EQ(sys_mlock(BASE + 4 * P, P), r.mlock_more, "limit %lu", r.limit_pages);
        KEXPECT_EQ(sys_mlockall(MCL_CURRENT), r.all_current, "limit %lu", r.limit_pages);
        KEXPECT_EQ(sys_mlockall(MCL_FUTURE), r.all_future, "limit %lu", r.limit_pages);
        KEXPECT_EQ(sys_munlockall(), 0);
        KEXPECT_EQ(s.mm()->locked_vm, 0UL, "limit %lu", r.limit_pages);
    }
    // A growing mremap of a locked region is held to the limit too.
    rl->rlim_cur = 3 * P;
    KEXPECT_EQ(sys_mlock(BASE, 2 * P), 0);
    KEXPECT_EQ(sys_munmap(BASE + 2 * P, 6 * P), 0);
    KEXPECT_EQ(sys_mremap(BASE, 2 * P, 4 * P, 0, 0), -EAGAIN);
    KEXPECT_EQ(sys_mremap(BASE, 2 * P, 3 * P, 0, 0), (long)BASE);
    KEXPECT_EQ(s.mm()->locked_vm, 3UL);
    *rl = saved;
    return 0;
}

} // namespace

KTEST(mlock, limits_without_the_capability)
{
    limit_case c = { __kt };
    struct ktest_thread_end end;
    KASSERT(ktest_run_in_thread(mlock_limits_thread, &c, "mlock-limits", &end) == 0);
    KEXPECT(end.ended && end.returned && end.ret == 0, "ret=%d", end.ret);
}

KTEST(msync, arguments_holes_and_locked_regions)
{
    test_space s;
    KASSERT(s);
    KASSERT(map_anon(BASE, 2 * P, PROT_READ | PROT_WRITE) == (long)BASE);
    KASSERT(map_anon(BASE + 3 * P, P, PROT_READ | PROT_WRITE) == (long)(BASE + 3 * P));
    KASSERT(sys_mlock(BASE + 3 * P, P) == 0);
    struct row {
        unsigned long start, len;
        int flags;
        long want;
    };
    const row rows[] = {
        { BASE, P, 0x8, -EINVAL },                          // unknown flag
        { BASE + 1, P, MS_SYNC, -EINVAL },                  // unaligned
        { BASE, P, MS_SYNC | MS_ASYNC, -EINVAL },
        { BASE, ~0UL - BASE, MS_ASYNC, -ENOMEM },           // wraps
        { BASE, ~0UL, MS_ASYNC, -ENOMEM },                  // rounds up to 0
        { BASE, 0, MS_SYNC, 0 },
        { BASE, 2 * P, MS_SYNC, 0 },
        { BASE, 2 * P, MS_INVALIDATE, 0 },
        { BASE, 4 * P, MS_ASYNC, -ENOMEM },                 // over the hole
        { BASE + 3 * P, P, MS_INVALIDATE, -EBUSY },         // locked
        { BASE, 4 * P, MS_INVALIDATE, -EBUSY },             // the hole, then locked
        { BASE + 8 * P, P, MS_SYNC, -ENOMEM },              // nothing mapped
    };
    for (const row &r : rows)
        KEXPECT_EQ(sys_msync(r.start, r.len, r.flags), r.want, "start=%#lx len=%#lx flags=%#x",
                   r.start, r.len, r.flags);
}

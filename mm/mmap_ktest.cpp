// Regions of a kernel-made address space that the test thread borrows:
// mapping, unmapping and merging, the break, free-range placement, the
// layout choice, stack growth, special mappings and page-table walks.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/security.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/highmem.h>
#include <tovra/hugetlb.h>
#include <tovra/swap.h>
#include <x86/pgtable.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include "mmap_internal.h"
#include "borrowed_space_ktest.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
// A range well away from anything the layout places by itself.
constexpr unsigned long BASE = 0x10000000UL;


unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
                  unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED)
{
    return vm_mmap(nullptr, addr, len, prot, flags, 0);
}

// The space's regions, flattened: start, end, start, end, ...; 0 ends it.
struct layout {
    unsigned long r[16];
};

bool same_regions(struct mm_struct *mm, const layout &want)
{
    int k = 0;
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next, k += 2) {
        if (k >= 14 || want.r[k] != v->vm_start || want.r[k + 1] != v->vm_end)
            return false;
    }
    return want.r[k] == 0;
}

unsigned long pages_mapped(struct mm_struct *mm)
{
    unsigned long n = 0;
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        n += vma_pages(v);
    return n;
}

void dump_regions(struct mm_struct *mm)
{
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        printk(KERN_INFO "  region %#lx-%#lx flags %#lx\n", v->vm_start, v->vm_end, v->vm_flags);
}

} // namespace

// Each case starts from a fresh space; ops run in order: a positive length
// maps [addr, addr+len) fixed with prot, a negative one unmaps.
KTEST(mmap_regions, split_and_merge_table)
{
    constexpr unsigned long RW = PROT_READ | PROT_WRITE, R = PROT_READ;
    struct op {
        unsigned long addr;
        long len;
        unsigned long prot;
    };
    static const struct {
        const char *name;
        op ops[4];
        layout want;
    } cases[] = {
        {"unmap the middle page splits", {{BASE, 4 * P, RW}, {BASE + P, -(long)P, 0}},
         {{BASE, BASE + P, BASE + 2 * P, BASE + 4 * P}}},
        {"unmap the head trims", {{BASE, 4 * P, RW}, {BASE, -(long)P, 0}},
         {{BASE + P, BASE + 4 * P}}},
        {"unmap the tail trims", {{BASE, 4 * P, RW}, {BASE + 3 * P, -(long)P, 0}},
         {{BASE, BASE + 3 * P}}},
        {"neighbours alike merge", {{BASE, 2 * P, RW}, {BASE + 2 * P, 2 * P, RW}},
         {{BASE, BASE + 4 * P}}},
        {"neighbour below alike merges", {{BASE + 2 * P, 2 * P, RW}, {BASE, 2 * P, RW}},
         {{BASE, BASE + 4 * P}}},
        {"different protection stays apart", {{BASE, 2 * P, RW}, {BASE + 2 * P, 2 * P, R}},
         {{BASE, BASE + 2 * P, BASE + 2 * P, BASE + 4 * P}}},
        {"filling a hole joins three",
         {{BASE, 2 * P, RW}, {BASE + 3 * P, 2 * P, RW}, {BASE + 2 * P, P, RW}},
         {{BASE, BASE + 5 * P}}},
        {"fixed over the middle with other protection",
         {{BASE, 6 * P, RW}, {BASE + 2 * P, 2 * P, R}},
         {{BASE, BASE + 2 * P, BASE + 2 * P, BASE + 4 * P, BASE + 4 * P, BASE + 6 * P}}},
        {"fixed over the middle alike stays one", {{BASE, 6 * P, RW}, {BASE + 2 * P, 2 * P, RW}},
         {{BASE, BASE + 6 * P}}},
        {"unmap across regions trims both and drops the inner",
         {{BASE, 2 * P, RW}, {BASE + 2 * P, 2 * P, R}, {BASE + 4 * P, 2 * P, RW},
          {BASE + P, -4 * (long)P, 0}},
         {{BASE, BASE + P, BASE + 5 * P, BASE + 6 * P}}},
        {"unmap of a hole changes nothing", {{BASE, P, RW}, {BASE + 8 * P, -(long)P, 0}},
         {{BASE, BASE + P}}},
    };
    for (const auto &c : cases) {
        borrowed_space s;
        KASSERT(s.mm, "no space");
        for (const auto &o : c.ops) {
            if (o.len > 0)
                KEXPECT_EQ(map(o.addr, (unsigned long)o.len, o.prot), o.addr, "%s", c.name);
            else if (o.len < 0)
                KEXPECT_EQ(vm_munmap(o.addr, (size_t)-o.len), 0, "%s", c.name);
        }
        bool ok = same_regions(s.mm, c.want);
        KEXPECT(ok, "%s", c.name);
        if (!ok)
            dump_regions(s.mm);
        KEXPECT_EQ((int)mmap_detail::check_mm(s.mm), (int)mmap_detail::mm_fault::none, "%s", c.name);
        KEXPECT_EQ(s.mm->total_vm, pages_mapped(s.mm), "%s", c.name);
    }
}

KTEST(mmap_regions, munmap_rejects_bad_ranges)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 2 * P) == BASE);
    const struct {
        unsigned long addr;
        size_t len;
    } bad[] = {
        {TASK_SIZE, P},             // at the user limit
        {BASE, 0},                  // empty
        {BASE + 1, P},              // unaligned start
        {BASE, TASK_SIZE - BASE + P},  // past the user limit
        {BASE, ~0UL - P},           // wraps
    };
    for (auto &b : bad)
        KEXPECT_EQ(vm_munmap(b.addr, b.len), -EINVAL, "addr %#lx len %#lx", b.addr, (unsigned long)b.len);
    KEXPECT(same_regions(s.mm, {{BASE, BASE + 2 * P}}));
    // A length that is not a page multiple covers the page it ends in.
    KEXPECT_EQ(vm_munmap(BASE, 1), 0);
    KEXPECT(same_regions(s.mm, {{BASE + P, BASE + 2 * P}}));
}

// At the region limit a split that adds a region fails; removing a whole
// region does not need one.
KTEST(mmap_regions, map_count_limit_refuses_a_middle_unmap)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 4 * P) == BASE);
    KASSERT(map(BASE + 8 * P, P, PROT_READ) == BASE + 8 * P);
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = s.mm->map_count;
    KEXPECT_EQ(vm_munmap(BASE + P, P), -ENOMEM);
    KEXPECT(same_regions(s.mm, {{BASE, BASE + 4 * P, BASE + 8 * P, BASE + 9 * P}}));
    KEXPECT_EQ(vm_munmap(BASE, P), 0);              // trimming an end needs no new region
    KEXPECT_EQ(vm_munmap(BASE + 8 * P, P), 0);      // a whole region
    KEXPECT_EQ(s.mm->map_count, 1);
    sysctl_max_map_count = saved;
}

// The pages of what stays keep their contents; what went faults.
KTEST(mmap_regions, partial_unmap_keeps_the_rest)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 4 * P) == BASE);
    for (unsigned long k = 0; k < 4; k++) {
        u32 v = 0x5a5a0000u + (u32)k;
        KEXPECT_EQ(copy_to_user(user_ptr<void>(BASE + k * P + 12), &v, sizeof(v)), 0UL);
    }
    KEXPECT_EQ(vm_munmap(BASE + P, 2 * P), 0);
    for (unsigned long k = 0; k < 4; k++) {
        u32 v = 0;
        unsigned long left = copy_from_user(&v, user_ptr<const void>(BASE + k * P + 12), sizeof(v));
        if (k == 1 || k == 2) {
            KEXPECT_EQ(left, sizeof(v), "page %lu", k);
        } else {
            KEXPECT_EQ(left, 0UL, "page %lu", k);
            KEXPECT_EQ(v, 0x5a5a0000u + (u32)k, "page %lu", k);
        }
    }
    // Mapped again, the hole reads as zeros.
    KEXPECT_EQ(map(BASE + P, 2 * P), BASE + P);
    u32 v = 1;
    KEXPECT_EQ(copy_from_user(&v, user_ptr<const void>(BASE + P + 12), sizeof(v)), 0UL);
    KEXPECT_EQ(v, 0u);
}

KTEST(mmap_regions, mmap_arguments)
{
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS;
    const struct {
        unsigned long addr, len, flags;
        long want;   // error, or 1 for success
    } cases[] = {
        {0, 0, anon, -EINVAL},
        {0, 0xFFFFF001UL, anon, -ENOMEM},           // rounds up to nothing
        {0, P, MAP_ANONYMOUS, -EINVAL},             // neither shared nor private
        {0, P, anon | MAP_SHARED, -EINVAL},         // both
        {BASE + 1, P, anon | MAP_FIXED, -EINVAL},   // fixed, unaligned
        {TASK_SIZE - P, 2 * P, anon | MAP_FIXED, -ENOMEM},  // beyond the limit
        {0, P, anon, 1},
    };
    for (auto &c : cases) {
        unsigned long r = vm_mmap(nullptr, c.addr, c.len, PROT_READ, c.flags, 0);
        if (c.want == 1)
            KEXPECT(!IS_ERR_VALUE(r), "addr %#lx len %#lx flags %#lx: %ld", c.addr, c.len, c.flags, (long)r);
        else
            KEXPECT_EQ((long)r, c.want, "addr %#lx len %#lx flags %#lx", c.addr, c.len, c.flags);
    }
    // sys_mmap_pgoff's descriptor check comes before the mapping.
    KEXPECT_EQ(sys_mmap_pgoff(0, P, PROT_READ, MAP_PRIVATE, 3, 0), -EBADF);
    KEXPECT_EQ(vm_mmap(nullptr, 0, P, PROT_READ, anon, 1), (unsigned long)-EINVAL);  // unaligned offset
}

KTEST(mmap_regions, placement_hints_fixed_and_layouts)
{
    {
        borrowed_space s;
        KASSERT(s.mm);
        const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS;
        // A free hint is taken.
        KEXPECT_EQ(vm_mmap(nullptr, BASE, 2 * P, PROT_READ, anon, 0), BASE);
        // An occupied one is not: bottom-up from the base.
        unsigned long a = vm_mmap(nullptr, BASE + P, P, PROT_READ, anon, 0);
        KEXPECT_EQ(a, TASK_UNMAPPED_BASE);
        // An unaligned hint is rounded down.
        KEXPECT_EQ(vm_mmap(nullptr, BASE + 5 * P + 7, P, PROT_READ, anon, 0), BASE + 5 * P);
        // Below the lowest mapping address it is raised to it.
        unsigned long low = vm_mmap(nullptr, P, P, PROT_READ, anon, 0);
        KEXPECT_EQ(low, PAGE_ALIGN(mmap_min_addr ? mmap_min_addr : P));
        // Fixed replaces what is there.
        KEXPECT_EQ(vm_mmap(nullptr, BASE, P, PROT_READ | PROT_WRITE, anon | MAP_FIXED, 0), BASE);
        KEXPECT_EQ(find_vma(s.mm, BASE)->vm_end, BASE + P);
        KEXPECT_EQ(find_vma(s.mm, BASE + P)->vm_start, BASE + P);
    }
    {
        borrowed_space s(true);
        KASSERT(s.mm);
        const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS;
        unsigned long a = vm_mmap(nullptr, 0, 2 * P, PROT_READ, anon, 0);
        KEXPECT_EQ(a, 0xb8000000UL - 2 * P);
        unsigned long b = vm_mmap(nullptr, 0, P, PROT_WRITE, anon, 0);
        KEXPECT_EQ(b, a - P);
        // No room below the base: the bottom-up area above a third.
        s.mm->mmap_base = 2 * P;
        unsigned long c = vm_mmap(nullptr, 0, P, PROT_READ, anon, 0);
        KEXPECT_EQ(c, TASK_UNMAPPED_BASE);
    }
}

KTEST(mmap_regions, brk_grows_and_shrinks)
{
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long start = BASE + 0x100000UL;
    s.mm->start_brk = s.mm->brk = start;
    // Something above, to run into.
    KASSERT(map(start + 16 * P, P, PROT_READ) == start + 16 * P);

    struct {
        unsigned long ask, want;
        unsigned long mapped_end;   // end of the break's region, 0: none
    } steps[] = {
        {start + 100, start + 100, start + P},
        {start + P, start + P, start + P},              // within the page: no change
        {start + 3 * P + 1, start + 3 * P + 1, start + 4 * P},
        {start - 1, start + 3 * P + 1, start + 4 * P},  // below the start: refused
        {start + 15 * P + 1, start + 3 * P + 1, start + 4 * P},     // no free page left above
        {start + 15 * P, start + 15 * P, start + 15 * P},     // one page stays free
        {start + P, start + P, start + P},              // shrink
        {start, start, 0},
        {TASK_SIZE + P, start, 0},                      // nonsense: refused
        {~0UL, start, 0},
    };
    for (auto &st : steps) {
        KEXPECT_EQ((unsigned long)sys_brk(st.ask), st.want, "ask %#lx", st.ask);
        KEXPECT_EQ(s.mm->brk, st.want, "ask %#lx", st.ask);
        struct vm_area_struct *v = find_vma(s.mm, start);
        if (st.mapped_end) {
            KEXPECT(v && v->vm_start == start && v->vm_end == st.mapped_end, "ask %#lx", st.ask);
        } else {
            KEXPECT(v && v->vm_start == start + 16 * P, "ask %#lx", st.ask);
        }
        KEXPECT_EQ((int)mmap_detail::check_mm(s.mm), (int)mmap_detail::mm_fault::none);
        KEXPECT_EQ(s.mm->total_vm, pages_mapped(s.mm));
    }
}

KTEST(mmap_regions, layout_choice)
{
    struct task_struct *t = current;
    struct rlimit saved = t->signal->rlim[RLIMIT_STACK];
    unsigned int saved_flags = t->flags, saved_pers = t->personality;
    struct mm_struct probe = {};

    t->flags &= ~PF_RANDOMIZE;
    t->signal->rlim[RLIMIT_STACK].rlim_cur = 8UL << 20;
    arch_pick_mmap_layout(&probe);
    KEXPECT_EQ(probe.mmap_base, 0xb8000000UL);
    KEXPECT(probe.get_unmapped_area == arch_get_unmapped_area_topdown);
    KEXPECT_EQ(probe.mmap_legacy_base, TASK_UNMAPPED_BASE);

    // An unaligned limit moves the base up to a page boundary.
    t->signal->rlim[RLIMIT_STACK].rlim_cur = (256UL << 20) + 100;
    arch_pick_mmap_layout(&probe);
    KEXPECT_EQ(probe.mmap_base, 0xb0000000UL);

    t->signal->rlim[RLIMIT_STACK].rlim_cur = RLIM_INFINITY;
    arch_pick_mmap_layout(&probe);
    KEXPECT_EQ(probe.mmap_base, TASK_UNMAPPED_BASE);
    KEXPECT(probe.get_unmapped_area == arch_get_unmapped_area);

    t->signal->rlim[RLIMIT_STACK].rlim_cur = 8UL << 20;
    t->flags |= PF_RANDOMIZE;
    for (int k = 0; k < 8; k++) {
        arch_pick_mmap_layout(&probe);
        KEXPECT(probe.mmap_base <= 0xb7801000UL && probe.mmap_base >= 0xb7801000UL - 255 * P &&
                    !(probe.mmap_base & ~PAGE_MASK), "base %#lx", probe.mmap_base);
    }
    t->personality |= 0x0200000;   // the compatible layout
    arch_pick_mmap_layout(&probe);
    KEXPECT_EQ(probe.mmap_base, TASK_UNMAPPED_BASE);

    t->personality = saved_pers;
    t->flags = saved_flags;
    t->signal->rlim[RLIMIT_STACK] = saved;
}

// A stack keeps a free page between itself and a region below it.
KTEST(mmap_regions, stack_growth_keeps_a_guard_page)
{
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long stack = BASE + 16 * P;
    KASSERT(vm_mmap(nullptr, stack, 2 * P, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, 0) == stack);
    KASSERT(map(stack - 4 * P, 2 * P, PROT_READ) == stack - 4 * P);   // ends at stack - 2P
    down_read(&s.mm->mmap_sem);
    struct vm_area_struct *v = find_vma(s.mm, stack);
    KEXPECT_EQ(expand_stack(v, stack - P), 0);
    KEXPECT_EQ(v->vm_start, stack - P);
    KEXPECT_EQ(expand_stack(v, stack - 2 * P), -ENOMEM);    // would touch the region below
    KEXPECT_EQ(v->vm_start, stack - P);
    KEXPECT(find_extend_vma(s.mm, stack - 2 * P + 5) == nullptr);
    up_read(&s.mm->mmap_sem);
    KEXPECT_EQ(s.mm->stack_vm, 3UL);
    KEXPECT_EQ(s.mm->total_vm, pages_mapped(s.mm));
    KEXPECT_EQ((int)mmap_detail::check_mm(s.mm), (int)mmap_detail::mm_fault::none);
    // A write below the stack's start grows it through the fault path,
    // and one page more: the first page stays a guard.
    u32 x = 7;
    KEXPECT_EQ(vm_munmap(stack - 4 * P, 2 * P), 0);
    KEXPECT_EQ(copy_to_user(user_ptr<void>(stack - 3 * P + 8), &x, sizeof(x)), 0UL);
    KEXPECT_EQ(find_vma(s.mm, stack)->vm_start, stack - 4 * P);
}

KTEST(mmap_regions, special_mapping_pages)
{
    borrowed_space s;
    KASSERT(s.mm);
    struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KASSERT(pg);
    struct page *pages[] = {pg, nullptr};
    down_write(&s.mm->mmap_sem);
    int err = install_special_mapping(s.mm, BASE, 2 * P, VM_READ | VM_MAYREAD, pages);
    up_write(&s.mm->mmap_sem);
    KASSERT(err == 0, "%d", err);
    struct vm_area_struct *v = find_vma(s.mm, BASE);
    KEXPECT(v->vm_flags & VM_DONTEXPAND);
    KEXPECT_EQ(s.mm->total_vm, 2UL);
    struct vm_fault vmf = {};
    vmf.pgoff = v->vm_pgoff;
    KEXPECT_EQ(v->vm_ops->fault(v, &vmf), 0);
    KEXPECT(vmf.page == pg);
    if (vmf.page == pg)
        put_page(pg);
    vmf.pgoff = v->vm_pgoff + 1;    // beyond the array
    vmf.page = nullptr;
    KEXPECT_EQ(v->vm_ops->fault(v, &vmf), VM_FAULT_SIGBUS);
    // The mapping is not merged with a neighbour alike.
    down_write(&s.mm->mmap_sem);
    KEXPECT(vma_merge(s.mm, v, BASE + 2 * P, BASE + 3 * P, v->vm_flags, nullptr, nullptr,
                      v->vm_pgoff + 2) == nullptr);
    up_write(&s.mm->mmap_sem);
    KEXPECT_EQ(vm_munmap(BASE, 2 * P), 0);
    __free_page(pg);
}

namespace {

struct walk_count {
    int ptes, present, holes;
};

int count_pte(pte_t *pte, unsigned long, unsigned long, struct mm_walk *walk)
{
    auto *c = (walk_count *)walk->private_;
    c->ptes++;
    if (pte_present(*pte))
        c->present++;
    return 0;
}

int count_hole(unsigned long, unsigned long, struct mm_walk *walk)
{
    ((walk_count *)walk->private_)->holes++;
    return 0;
}

int stop_at_first(pte_t *, unsigned long, unsigned long, struct mm_walk *)
{
    return 42;
}

// Which pages from BASE a walk showed, and whether always in address order.
struct walk_seen {
    unsigned long pages;    // bit k: page BASE + k * P
    unsigned long last;
    bool ordered;
};

void seen_range(unsigned long addr, unsigned long next, struct mm_walk *walk)
{
    auto *s = (walk_seen *)walk->private_;
    s->ordered &= addr >= s->last;
    s->last = next;
    for (; addr < next && addr - BASE < 32 * P; addr += P)
        s->pages |= 1UL << ((addr - BASE) / P);
}

int seen_pte(pte_t *, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
    seen_range(addr, next, walk);
    return 0;
}

int seen_hole(unsigned long addr, unsigned long next, struct mm_walk *walk)
{
    seen_range(addr, next, walk);
    return 0;
}

} // namespace

KTEST(mmap_regions, page_walk_skips_raw_frame_regions)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 4 * P) == BASE);
    for (unsigned long k = 0; k < 4; k += 2) {
        u8 b = 1;
        KEXPECT_EQ(copy_to_user(user_ptr<void>(BASE + k * P), &b, 1), 0UL);
    }
    walk_count c = {};
    struct mm_walk w = {};
    w.pte_entry = count_pte;
    w.pte_hole = count_hole;
    w.mm = s.mm;
    w.private_ = &c;
    down_read(&s.mm->mmap_sem);
    KEXPECT_EQ(walk_page_range(BASE, BASE + 4 * P, &w), 0);
    KEXPECT_EQ(c.ptes, 4);
    KEXPECT_EQ(c.present, 2);
    // A raw-frame region: no callback at all.
    find_vma(s.mm, BASE)->vm_flags |= VM_PFNMAP;
    c = {};
    KEXPECT_EQ(walk_page_range(BASE, BASE + 4 * P, &w), 0);
    KEXPECT_EQ(c.ptes + c.holes, 0);
    find_vma(s.mm, BASE)->vm_flags &= ~VM_PFNMAP;
    up_read(&s.mm->mmap_sem);

    // A raw-frame region in the middle of a walk, and one at its end: their
    // pages are never shown, the rest on both sides are, in order.
    KASSERT(map(BASE + 4 * P, 2 * P, PROT_READ) == BASE + 4 * P);
    KASSERT(map(BASE + 6 * P, 2 * P) == BASE + 6 * P);
    KASSERT(map(BASE + 8 * P, 2 * P, PROT_READ) == BASE + 8 * P);
    down_read(&s.mm->mmap_sem);
    find_vma(s.mm, BASE + 4 * P)->vm_flags |= VM_PFNMAP;
    find_vma(s.mm, BASE + 8 * P)->vm_flags |= VM_PFNMAP;
    struct mm_walk ws = {};
    ws.pte_entry = seen_pte;
    ws.pte_hole = seen_hole;
    ws.mm = s.mm;
    const struct {
        unsigned long from, to, want;
    } spans[] = {
        {BASE, BASE + 10 * P, 0x0cf},
        {BASE + 5 * P, BASE + 7 * P, 0x040},
        {BASE + 3 * P, BASE + 9 * P, 0x0c8},
    };
    for (const auto &sp : spans) {
        walk_seen seen = {0, 0, true};
        ws.private_ = &seen;
        KEXPECT_EQ(walk_page_range(sp.from, sp.to, &ws), 0);
        KEXPECT_EQ(seen.pages, sp.want, "walk %#lx-%#lx", sp.from, sp.to);
        KEXPECT(seen.ordered, "walk %#lx-%#lx", sp.from, sp.to);
    }
    find_vma(s.mm, BASE + 4 * P)->vm_flags &= ~VM_PFNMAP;
    find_vma(s.mm, BASE + 8 * P)->vm_flags &= ~VM_PFNMAP;
    // A callback's result ends the walk.
    w.pte_entry = stop_at_first;
    KEXPECT_EQ(walk_page_range(BASE, BASE + 4 * P, &w), 42);
    KEXPECT_EQ(walk_page_range(BASE + P, BASE + P, &w), 0);
    w.mm = nullptr;
    KEXPECT_EQ(walk_page_range(BASE, BASE + P, &w), -EINVAL);
    up_read(&s.mm->mmap_sem);
}

namespace {

int refuse_mmap(struct file *, struct vm_area_struct *)
{
    return -EIO;
}

const struct file_operations refusing_fops = { .mmap = refuse_mmap };

} // namespace

// Private writable memory is charged; read-only and no-reserve are not,
// and unmapping gives the charge back.
KTEST(mmap_regions, commit_charge)
{
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
    struct {
        unsigned long prot, flags;
        bool charged;
    } cases[] = {
        {PROT_READ | PROT_WRITE, anon, true},
        {PROT_READ, anon, false},
        {PROT_READ | PROT_WRITE, anon | MAP_NORESERVE, false},
    };
    for (auto &c : cases) {
        s64 before = percpu_counter_sum(&vm_committed_as);
        KASSERT(vm_mmap(nullptr, BASE, 64 * P, c.prot, c.flags, 0) == BASE);
        s64 during = percpu_counter_sum(&vm_committed_as);
        KEXPECT_EQ(find_vma(s.mm, BASE)->vm_flags & VM_ACCOUNT, c.charged ? VM_ACCOUNT : 0UL,
                   "prot %#lx flags %#lx", c.prot, c.flags);
        KEXPECT_EQ(vm_munmap(BASE, 64 * P), 0);
        s64 after = percpu_counter_sum(&vm_committed_as);
        // Other tasks move the counter a little meanwhile.
        if (c.charged)
            KEXPECT(during - before >= 60 && during - after >= 60, "%lld %lld %lld", before, during, after);
    }
    // A file whose mmap refuses leaves no region behind, and no charge.
    struct file *f = anon_inode_getfile("[mmap-refuser]", &refusing_fops, nullptr, O_RDWR);
    KASSERT(!IS_ERR(f));
    for (int i = 0; i < 4; i++) {
        s64 before = percpu_counter_sum(&vm_committed_as);
        KEXPECT_EQ(vm_mmap(f, BASE, 1024 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0),
                   (unsigned long)-EIO);
        s64 after = percpu_counter_sum(&vm_committed_as);
        KEXPECT(after - before < 512, "try %d: %lld -> %lld", i, before, after);
        KEXPECT(find_vma(s.mm, BASE) == nullptr);
    }
    fput(f);
    // The strict policy with no room refuses. The check reads the counter
    // without the CPUs' deltas: the request outgrows one CPU's batch.
    const unsigned long big = ((unsigned long)vm_committed_as_batch + 64) * P;
    int mode = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
    unsigned long kb = sysctl_overcommit_kbytes;
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_overcommit_kbytes = 4;   // one page
    KEXPECT_EQ(vm_mmap(nullptr, BASE, big, PROT_READ | PROT_WRITE, anon, 0), (unsigned long)-ENOMEM);
    KEXPECT(find_vma(s.mm, BASE) == nullptr);
    sysctl_overcommit_memory = mode;
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = kb;
}

// Whatever ratio the administrator writes, the strict limit neither wraps
// nor goes negative: a ratio whose share of memory passes 2^32 pages
// saturates (and strict mode then refuses nothing), a negative one leaves
// only the swap.
KTEST(mmap_regions, commit_limit_takes_any_ratio)
{
    int mode = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
    unsigned long kb = sysctl_overcommit_kbytes;
    unsigned long ram = totalram_pages - hugetlb_total_pages();
    unsigned long swap = (unsigned long)total_swap_pages;
    KASSERT(ram >= 200, "ram=%lu", ram);

    sysctl_overcommit_kbytes = 0;
    // The smallest ratio whose share of memory reaches 2^32 pages.
    sysctl_overcommit_ratio = (int)(((1ULL << 32) * 100 + ram - 1) / ram);
    unsigned long big = vm_commit_limit();
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    int strict = __vm_enough_memory(nullptr, 1, 1);
    sysctl_overcommit_memory = mode;
    if (strict == 0)
        vm_unacct_memory(1);
    sysctl_overcommit_ratio = -100;
    unsigned long negative = vm_commit_limit();
    sysctl_overcommit_ratio = 50;
    unsigned long half = vm_commit_limit();
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = kb;

    KEXPECT_EQ(big, (unsigned long)LONG_MAX, "ram=%lu swap=%lu", ram, swap);
    KEXPECT_EQ(strict, 0);
    KEXPECT_EQ(negative, swap);
    KEXPECT_EQ(half, (unsigned long)((u64)ram * 50 / 100) + swap);
}

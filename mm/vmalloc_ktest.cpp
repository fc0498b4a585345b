// The vmalloc area on the running kernel: mappings, guard pages, lazy
// freeing, caller's pages, bad frees, and copies through the areas.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/seq_file.h>
#include <x86/cacheflush.h>
#include "vmalloc_internal.h"

static u32 pattern(unsigned long page, unsigned int salt)
{
    return (u32)(page * 2654435761u) ^ salt;
}

// Every page gets a word at its start and end (a byte when the area's
// last page holds fewer), all written before any is checked, so that pages
// aliasing each other show.
static bool fill_and_check(u8 *p, unsigned long size, unsigned int salt)
{
    unsigned long pages = PFN_UP(size);
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned long i = 0; i < pages; i++) {
            u8 *page = p + i * PAGE_SIZE;
            unsigned long len = min(size - i * PAGE_SIZE, PAGE_SIZE);
            u32 v = pattern(i, salt);
            if (len < 2 * sizeof(u32)) {
                if (pass == 0)
                    page[0] = (u8)v;
                else if (page[0] != (u8)v)
                    return false;
                continue;
            }
            u32 *head = (u32 *)page, *tail = (u32 *)(page + len - sizeof(u32));
            if (pass == 0) {
                *head = v;
                *tail = v + 1;
            } else if (*head != v || *tail != v + 1) {
                return false;
            }
        }
    }
    return true;
}

KTEST(vmalloc, sizes_map_every_page_and_end_in_a_guard_page)
{
    const unsigned long sizes[] = {
        1, PAGE_SIZE - 1, PAGE_SIZE, PAGE_SIZE + 1, 7 * PAGE_SIZE + 5,
        (1UL << 20) + 3, 4100 * PAGE_SIZE, 24UL << 20,
    };
    constexpr int n = ARRAY_SIZE(sizes);
    u8 *p[n];
    for (int i = 0; i < n; i++) {
        p[i] = (u8 *)vmalloc(sizes[i]);
        KASSERT(p[i], "size %lu", sizes[i]);
        KEXPECT(is_vmalloc_addr(p[i]) && !((unsigned long)p[i] & ~PAGE_MASK), "%p", p[i]);
        KEXPECT(fill_and_check(p[i], sizes[i], i), "size %lu", sizes[i]);

        unsigned long mapped = PAGE_ALIGN(sizes[i]);
        struct vm_struct *vm = find_vm_area(p[i]);
        KASSERT(vm);
        KEXPECT_EQ(vm->size, mapped + PAGE_SIZE, "size %lu", sizes[i]);
        KEXPECT_EQ(vm->nr_pages, mapped >> PAGE_SHIFT);
        KEXPECT_EQ(vm->flags & (VM_ALLOC | VM_UNINITIALIZED | VM_VPAGES),
                   VM_ALLOC | (vm->nr_pages > PAGE_SIZE / sizeof(void *) ? VM_VPAGES : 0),
                   "size %lu", sizes[i]);
        for (unsigned long off = 0; off < mapped; off += PAGE_SIZE)
            KEXPECT_EQ(vmalloc_to_page(p[i] + off), vm->pages[off >> PAGE_SHIFT], "off %lu", off);
        KEXPECT(vmalloc_to_page(p[i] + mapped) == nullptr, "guard page of size %lu is mapped",
                sizes[i]);
    }
    // All of them at once: the ranges, guard pages included, are disjoint
    // and the data of each survived the others' writes.
    for (int i = 0; i < n; i++) {
        unsigned long ai = (unsigned long)p[i], ei = ai + PAGE_ALIGN(sizes[i]) + PAGE_SIZE;
        for (int j = i + 1; j < n; j++) {
            unsigned long aj = (unsigned long)p[j], ej = aj + PAGE_ALIGN(sizes[j]) + PAGE_SIZE;
            KEXPECT(ei <= aj || ej <= ai, "sizes %lu and %lu overlap", sizes[i], sizes[j]);
        }
        KEXPECT(fill_and_check(p[i], sizes[i], i + 100), "size %lu", sizes[i]);
    }
    for (int i = 0; i < n; i++)
        vfree(p[i]);
    KEXPECT(vmalloc(0) == nullptr);
    KEXPECT(vmalloc(ULONG_MAX - 10) == nullptr);
}

KTEST(vmalloc, freed_range_waits_for_the_purge)
{
    u8 *a = (u8 *)vmalloc(3 * PAGE_SIZE);
    KASSERT(a);
    memset(a, 0x5a, 3 * PAGE_SIZE);
    vfree(a);
    // The entries go at once, the addresses only at the purge.
    KEXPECT(vmalloc_to_page(a) == nullptr);
    KEXPECT(find_vm_area(a) == nullptr);
    struct vmap_area *va = find_vmap_area((unsigned long)a);
    KASSERT(va);
    KEXPECT(va->flags & VM_LAZY_FREE);
    void *b = vmalloc(3 * PAGE_SIZE);
    KEXPECT(b && b != a);
    vfree(b);

    // A request that fits only where the lazily freed range lies purges
    // and then gets it.
    unsigned long start = (unsigned long)a;
    struct vm_struct *vm = __get_vm_area(3 * PAGE_SIZE, VM_ALLOC, start, start + 4 * PAGE_SIZE);
    KASSERT(vm);
    KEXPECT_EQ((unsigned long)vm->addr, start);
    free_vm_area(vm);
    vm_unmap_aliases();
    KEXPECT(find_vmap_area(start) == nullptr);
    // With the range taken, the same request fails after its one purge.
    vm = __get_vm_area(3 * PAGE_SIZE, VM_ALLOC, start, start + 4 * PAGE_SIZE);
    KASSERT(vm);
    KEXPECT(__get_vm_area(PAGE_SIZE, VM_ALLOC, start, start + 4 * PAGE_SIZE) == nullptr);
    free_vm_area(vm);
}

KTEST(vmalloc, vzalloc_returns_zeroes_over_reused_pages)
{
    // Large enough to span the page allocator's per-zone batches, so that
    // with high memory some pages come from there whatever ran before.
    constexpr unsigned long size = 1024 * PAGE_SIZE;
    u8 *p = (u8 *)vmalloc(size);
    KASSERT(p);
    memset(p, 0xa5, size);
    vfree(p);
    vm_unmap_aliases();
    u8 *z = (u8 *)vzalloc(size);
    KASSERT(z);
    unsigned long nonzero = 0;
    for (unsigned long i = 0; i < size; i++)
        nonzero += z[i] != 0;
    KEXPECT_EQ(nonzero, 0ul);
    // With high memory the pages come from there: zeroing went through
    // atomic kmaps.
    if (totalhigh_pages) {
        struct vm_struct *vm = find_vm_area(z);
        unsigned int high = 0;
        for (unsigned int i = 0; i < vm->nr_pages; i++)
            high += PageHighMem(vm->pages[i]);
        KEXPECT(high > 0);
    }
    vfree(z);

    u8 *u = (u8 *)vmalloc_user(PAGE_SIZE + 1);
    KASSERT(u);
    KEXPECT(find_vm_area(u)->flags & VM_USERMAP);
    KEXPECT(u[0] == 0 && u[PAGE_SIZE] == 0);
    vfree(u);
}

// Pages whose bytes at index i read salt + i, through the direct map or a
// temporary mapping.
static void fill_page(struct page *page, unsigned int salt)
{
    u8 *v = (u8 *)kmap(page);
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        v[i] = (u8)(salt + i);
    kunmap(page);
}

KTEST(vmalloc, vmap_and_vm_map_ram_show_the_callers_pages)
{
    const unsigned int counts[] = { 1, 4, 32, 33 };
    struct page *pages[33];
    for (unsigned int i = 0; i < ARRAY_SIZE(pages); i++) {
        pages[i] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
        KASSERT(pages[i]);
        fill_page(pages[i], i * 7);
    }
    for (unsigned int count : counts) {
        for (int ram = 0; ram < 2; ram++) {
            u8 *v = (u8 *)(ram ? vm_map_ram(pages, count, 0, PAGE_KERNEL)
                               : vmap(pages, count, VM_MAP, PAGE_KERNEL));
            KASSERT(v, "count %u ram %d", count, ram);
            bool same = true;
            for (unsigned int i = 0; i < count; i++)
                for (unsigned int b = 0; b < PAGE_SIZE; b += 511)
                    same &= v[i * PAGE_SIZE + b] == (u8)(i * 7 + b);
            KEXPECT(same, "count %u ram %d", count, ram);
            KEXPECT(vmalloc_to_page(v + (count - 1) * PAGE_SIZE) == pages[count - 1]);
            // Writes through the mapping land in the caller's page.
            v[(count - 1) * PAGE_SIZE + 3] = 0xee;
            u8 *k = (u8 *)kmap(pages[count - 1]);
            KEXPECT_EQ(k[3], 0xee);
            k[3] = (u8)((count - 1) * 7 + 3);
            kunmap(pages[count - 1]);
            if (ram) {
                vm_unmap_ram(v, count);
            } else {
                KEXPECT(find_vm_area(v)->flags & VM_MAP);
                vunmap(v);
            }
            KEXPECT(vmalloc_to_page(v) == nullptr, "count %u ram %d", count, ram);
        }
    }
    // Counts whose size in bytes wraps the word (to one page, to none) map
    // nothing.
    const unsigned int wrapping[] = { (1u << 20) + 1, 1u << 20 };
    for (unsigned int count : wrapping) {
        KEXPECT(vm_map_ram(pages, count, 0, PAGE_KERNEL) == nullptr, "vm_map_ram %u", count);
        KEXPECT(vmap(pages, count, VM_MAP, PAGE_KERNEL) == nullptr, "vmap %u", count);
    }
    // The pages are still the caller's and intact.
    for (unsigned int i = 0; i < ARRAY_SIZE(pages); i++) {
        u8 *k = (u8 *)kmap(pages[i]);
        KEXPECT(k[100] == (u8)(i * 7 + 100), "page %u", i);
        kunmap(pages[i]);
        __free_page(pages[i]);
    }
    vm_unmap_aliases();
}

// The entry of a small page of the kernel's tables, or null.
static pte_t *kernel_pte(const void *addr)
{
    unsigned int level;
    pte_t *pte = lookup_address((unsigned long)addr, &level);
    return level == PG_LEVEL_4K ? pte : nullptr;
}

// Pages unmapped from a block that was handed out whole keep their TLB
// entries until vm_unmap_aliases: it must flush them too. A page put
// under the old address without a flush shows only once it did.
KTEST(vmalloc, unmap_aliases_flushes_blocks_handed_out_whole)
{
    struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
    KASSERT(a && b);
    fill_page(a, 1);
    fill_page(b, 2);
    struct page *pages[32];
    for (auto &p : pages)
        p = a;
    // One CPU's blocks, and its TLB.
    cpumask_t saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())) == 0);
    vm_unmap_aliases();
    // Two mappings of 32 pages from the start of one block take all of it.
    u8 *v[4] = {};
    int lo = -1;
    for (int i = 0; i < 4 && lo < 0; i++) {
        v[i] = (u8 *)vm_map_ram(pages, 32, 0, PAGE_KERNEL);
        KASSERT(v[i]);
        if (i && v[i] == v[i - 1] + 32 * PAGE_SIZE &&
            !((unsigned long)v[i - 1] & (64 * PAGE_SIZE - 1)))
            lo = i - 1;
    }
    KASSERT(lo >= 0);
    u8 *x = v[lo];
    KEXPECT_EQ(READ_ONCE(x[7]), (u8)8);
    vm_unmap_ram(x, 32);
    pte_t *pte = kernel_pte(x);
    KASSERT(pte);
    set_pte(pte, mk_pte(b, PAGE_KERNEL));
    vm_unmap_aliases();
    KEXPECT_EQ(READ_ONCE(x[7]), (u8)9, "the old page still shows");
    pte_clear(&init_mm, (unsigned long)x, pte);
    for (int i = 0; i < 4; i++)
        if (v[i] && v[i] != x)
            vm_unmap_ram(v[i], 32);
    vm_unmap_aliases();
    set_cpus_allowed_ptr(current, &saved);
    __free_page(a);
    __free_page(b);
}

KTEST(vmalloc, bad_frees_free_nothing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 5);    // one for each bad free below
    u8 *p = (u8 *)vmalloc(2 * PAGE_SIZE);
    KASSERT(p);
    memset(p, 0x3c, 2 * PAGE_SIZE);
    // Pointers into the area and its guard page, a misaligned one, and an
    // address no area holds.
    vfree(p + PAGE_SIZE);
    vfree(p + 1);
    vunmap(p + PAGE_SIZE);
    vfree(p + 2 * PAGE_SIZE);
    vfree((void *)VMALLOC_END);
    KEXPECT(find_vm_area(p) != nullptr);
    KEXPECT(p[0] == 0x3c && p[2 * PAGE_SIZE - 1] == 0x3c);
    vfree(p);
    KEXPECT(find_vm_area(p) == nullptr);
}

namespace {

struct vm_area_refree {
    const void *addr;
    bool done;
    struct vm_struct *second;
};
struct vm_area_refree *vm_area_refree_state;

// A second free of the same address while the first one is between owning
// the area and freeing its range.
void free_again_while_claimed(const void *addr)
{
    struct vm_area_refree *st = vm_area_refree_state;
    if (!st || st->done || addr != st->addr)
        return;
    st->done = true;
    st->second = remove_vm_area(addr);
}

} // namespace

// Two frees of one address: the one that comes while the other is still at
// work gets nothing and leaves the lists whole.
KTEST(vmalloc, second_free_of_an_area_gets_nothing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);    // the late vfree below
    u8 *p = (u8 *)vmalloc(PAGE_SIZE);
    KASSERT(p);
    struct vm_area_refree st = { p, false, nullptr };
    vm_area_refree_state = &st;
    WRITE_ONCE(remove_vm_area_claimed_hook, free_again_while_claimed);
    vfree(p);
    WRITE_ONCE(remove_vm_area_claimed_hook, nullptr);
    vm_area_refree_state = nullptr;
    KEXPECT(st.done);
    KEXPECT(st.second == nullptr, "the second free got the area too");
    KEXPECT(find_vm_area(p) == nullptr);
    vfree(p);
    // The range allocator still hands out and takes back areas.
    u8 *q = (u8 *)vmalloc(3 * PAGE_SIZE);
    KASSERT(q);
    memset(q, 0x5a, 3 * PAGE_SIZE);
    vfree(q);
    vm_unmap_aliases();
}

KTEST(vmalloc, vread_and_vwrite_treat_gaps_as_zeros)
{
    constexpr unsigned long size = 4 * PAGE_SIZE;
    static char buf[PAGE_SIZE + 64];
    char *a = (char *)vmalloc(size);
    KASSERT(a);
    memset(a, 'A', size);

    // The last bytes of the area, then its guard page: a gap.
    memset(buf, 0xff, sizeof(buf));
    KEXPECT_EQ(vread(buf, a + size - 8, 8 + PAGE_SIZE), (long)(8 + PAGE_SIZE));
    KEXPECT(!memcmp(buf, "AAAAAAAA", 8));
    bool zeros = true;
    for (unsigned long i = 8; i < 8 + PAGE_SIZE; i++)
        zeros &= buf[i] == 0;
    KEXPECT(zeros);
    KEXPECT_EQ((u8)buf[8 + PAGE_SIZE], 0xffu, "read past count");

    memset(buf, 'B', sizeof(buf));
    KEXPECT_EQ(vwrite(buf, a + size - 8, 8 + PAGE_SIZE), (long)(8 + PAGE_SIZE));
    KEXPECT(!memcmp(a + size - 8, "BBBBBBBB", 8) && a[size - 9] == 'A');
    KEXPECT(vmalloc_to_page(a + size) == nullptr);

    // A count running past the top of the address space is cut there; no
    // area lies up there.
    memset(buf, 0x11, 64);
    KEXPECT_EQ(vread(buf, (char *)0xfffffff0, 64), 0);
    KEXPECT_EQ(buf[0], 0x11);
    KEXPECT_EQ(vwrite(buf, (char *)0xfffffff0, 64), 0);
    vfree(a);
}

KTEST(vmalloc, vmalloc_info_accounts_live_areas)
{
    struct vmalloc_info before, during, after;
    get_vmalloc_info(&before);
    void *p = vmalloc(10 * PAGE_SIZE);
    KASSERT(p);
    get_vmalloc_info(&during);
    KEXPECT_EQ(during.used - before.used, 11 * PAGE_SIZE);
    KEXPECT(during.largest_chunk <= VMALLOC_END - VMALLOC_START);
    vfree(p);
    get_vmalloc_info(&after);
    KEXPECT_EQ(after.used, before.used);
}

// The /proc/vmallocinfo line of an area: its range with the guard page, its
// page count and its kinds; ranges of small mappings get no line.
KTEST(vmalloc, info_lines_name_size_pages_and_kinds)
{
    static char buf[512];
    auto line = [&](const void *addr) {
        struct seq_file m = {};
        m.buf = buf;
        m.size = sizeof(buf);
        struct vmap_area *va = find_vmap_area((unsigned long)addr);
        vmallocinfo_show(&m, &va->list);
        buf[min(m.count, sizeof(buf) - 1)] = 0;
        return (const char *)buf;
    };
    void *u = vmalloc_user(PAGE_SIZE);
    void *v = vmalloc(3 * PAGE_SIZE);
    struct page *pg = alloc_page(GFP_KERNEL);
    KASSERT(u && v && pg);
    void *ram = vm_map_ram(&pg, 1, 0, PAGE_KERNEL);
    KASSERT(ram);
    KEXPECT(strstr(line(u), "    8192 ") && strstr(buf, " pages=1 vmalloc user\n"), "%s", buf);
    KEXPECT(strstr(line(v), "   16384 ") && strstr(buf, " pages=3 vmalloc\n"), "%s", buf);
    KEXPECT(strstr(buf, "info_lines_name_size_pages_and_kinds"), "the caller: %s", buf);
    KEXPECT_EQ(line(ram)[0], 0, "%s", buf);
    vm_unmap_ram(ram, 1);
    __free_page(pg);
    vfree(v);
    vfree(u);
}

// An area with its entries in place and nothing mapped: whatever is
// written into the entries shows at the area's addresses.
KTEST(vmalloc, alloc_vm_area_hands_out_each_pages_entry)
{
    pte_t *ptes[2] = {};
    struct vm_struct *area = alloc_vm_area(2 * PAGE_SIZE, ptes);
    KASSERT(area);
    KASSERT(ptes[0] && ptes[1]);
    KEXPECT(ptes[1] == ptes[0] + 1 || ((unsigned long)ptes[1] & ~PAGE_MASK) == 0);
    KEXPECT(pte_none(*ptes[0]) && pte_none(*ptes[1]));
    KEXPECT(vmalloc_to_page(area->addr) == nullptr);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    fill_page(page, 5);
    set_pte(ptes[1], mk_pte(page, PAGE_KERNEL));
    u8 *v = (u8 *)area->addr + PAGE_SIZE;
    KEXPECT_EQ(v[10], (u8)15);
    KEXPECT(vmalloc_to_page(v) == page);
    pte_clear(&init_mm, (unsigned long)v, ptes[1]);
    free_vm_area(area);
    __free_page(page);

    // A size inside a page covers that page and stops; without an array
    // only the page tables are made.
    pte_t *three[3] = { nullptr, nullptr, (pte_t *)0x5a5a };
    area = alloc_vm_area(PAGE_SIZE + 1, three);
    KASSERT(area);
    KEXPECT(three[0] && three[1] && three[2] == (pte_t *)0x5a5a);
    KEXPECT(three[1] == kernel_pte((u8 *)area->addr + PAGE_SIZE));
    free_vm_area(area);
    area = alloc_vm_area(PAGE_SIZE, nullptr);
    KASSERT(area);
    KEXPECT(kernel_pte(area->addr) != nullptr);
    free_vm_area(area);
}

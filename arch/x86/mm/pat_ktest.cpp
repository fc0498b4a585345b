// Memory types and mappings of device memory: reservations and their
// conflicts, RAM page types, device mappings and their refusals, attribute
// changes of kernel mappings (large pages kept or split, the direct-map
// counts, aliases, flushes seen by every CPU), boot-time slots, managed
// mappings released on detach, the user-mapping hooks and the boot flag.
// Runs with and without PAT (the processor's or "nopat").
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_dma.h>
#include <tovra/debugfs.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/fs.h>
#include <tovra/gfp.h>
#include <tovra/ioport.h>
#include <tovra/mm.h>
#include <tovra/memblock.h>
#include <tovra/mount.h>
#include <tovra/slab.h>
#include <tovra/page-flags.h>
#include <tovra/seq_file.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <x86/bootflag.h>
#include <x86/cacheflush.h>
#include <x86/cpufeature.h>
#include <x86/hpet.h>
#include <x86/io.h>
#include <x86/kdebugfs.h>
#include <x86/e820.h>
#include <x86/paravirt.h>
#include <x86/pat.h>
#include <x86/pci_x86.h>
#include <x86/iomap.h>
#include <x86/fixmap.h>
#include <tovra/highmem.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/msr.h>
#include <x86/rtc.h>
#include <tovra/spinlock.h>
#include "../../../mm/vmalloc_internal.h"

extern char _text[], __start_rodata[];

namespace {

// Physical ranges no RAM or device occupies on the test machines.
constexpr u64 MMIO = 0xf0000000ULL;
constexpr u64 PG = PAGE_SIZE;

const char *const TYPE_NAMES[] = { "write-back", "write-combining", "uncached-minus", "uncached" };

unsigned long entry_type(const pte_t *pte)
{
    return (unsigned long)(pte_val(*pte) & _PAGE_CACHE_MASK);
}

unsigned long type_of(const volatile void *addr)
{
    unsigned int level;
    pte_t *pte = lookup_address((unsigned long)addr, &level);
    return pte ? entry_type(pte) : ~0UL;
}

// The type a mapping asked for once the answer of a PAT-less machine is
// applied: write-combining becomes uncached-minus.
unsigned long effective(unsigned long type)
{
    return !pat_enabled && type == _PAGE_CACHE_WC ? _PAGE_CACHE_UC_MINUS : type;
}

// The "pat_memtype_list" text, or "" when the file is missing.
struct memtype_list {
    static constexpr int SIZE = 2048;
    char *text = (char *)kzalloc(SIZE, GFP_KERNEL);     // off the stack
    bool present = false;
    memtype_list(const memtype_list &) = delete;
    ~memtype_list()
    {
        if (text != empty)
            kfree(text);
    }
    memtype_list()
    {
        if (!text) {
            text = empty;
            return;
        }
        struct file_system_type *t = get_fs_type("debugfs");
        if (!t)
            return;
        struct vfsmount *mnt = vfs_kern_mount(t, MS_KERNMOUNT, "debugfs", nullptr);
        if (IS_ERR_OR_NULL(mnt))
            return;
        present = ktest_fs::read_under(mnt, "x86/pat_memtype_list", text, SIZE) >= 0;
        mntput(mnt);
    }

private:
    static char empty[1];
};
char memtype_list::empty[1];

} // namespace

// Overlapping reservations of non-RAM ranges: the same type is shared, a
// caller that accepts another type gets the one tracked, a caller that does
// not (or a range over two types) is refused with the conflict message and
// leaves the tree as it was.
KTEST(pat, reservation_conflicts)
{
    unsigned long got = ~0UL;
    if (!pat_enabled) {
        // Nothing is recorded: every request is answered on its own.
        KEXPECT_EQ(reserve_memtype(MMIO, MMIO + PG, _PAGE_CACHE_WC, &got), 0);
        KEXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
        KEXPECT_EQ(reserve_memtype(MMIO, MMIO + PG, _PAGE_CACHE_UC, &got), 0);
        KEXPECT_EQ(got, _PAGE_CACHE_UC);
        KEXPECT_EQ(free_memtype(MMIO, MMIO + PG), 0);
        KEXPECT_EQ(free_memtype(MMIO + 7 * PG, MMIO + 8 * PG), 0);
        memtype_list l;
        KEXPECT(!l.present, "the list exists only with PAT");
        return;
    }
    KASSERT(reserve_memtype(MMIO, MMIO + 2 * PG, _PAGE_CACHE_UC_MINUS, &got) == 0);
    KEXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
    KASSERT(reserve_memtype(MMIO + 2 * PG, MMIO + 4 * PG, _PAGE_CACHE_WC, &got) == 0);
    KEXPECT_EQ(got, _PAGE_CACHE_WC);

    struct {
        u64 start, end;
        unsigned long req;
        bool accept_other;
        int err;
        unsigned long type;
    } const cases[] = {
        { MMIO, MMIO + PG, _PAGE_CACHE_UC_MINUS, false, 0, _PAGE_CACHE_UC_MINUS },
        { MMIO + PG, MMIO + 2 * PG, _PAGE_CACHE_WC, true, 0, _PAGE_CACHE_UC_MINUS },
        { MMIO + 3 * PG, MMIO + 5 * PG, _PAGE_CACHE_UC, true, 0, _PAGE_CACHE_WC },
        { MMIO + PG, MMIO + 2 * PG, _PAGE_CACHE_WC, false, -EBUSY, 0 },
        { MMIO + PG, MMIO + 3 * PG, _PAGE_CACHE_UC_MINUS, true, -EBUSY, 0 },
        // Write-back is only what the MTRRs say; device memory is uncached.
        { MMIO + 8 * PG, MMIO + 9 * PG, _PAGE_CACHE_WB, true, 0, _PAGE_CACHE_UC_MINUS },
    };
    for (const auto &c : cases) {
        got = ~0UL;
        ktest_console_capture cap;
        int err = reserve_memtype(c.start, c.end, c.req, c.accept_other ? &got : nullptr);
        const char *log = cap.finish();
        KEXPECT_EQ(err, c.err, "[%llx-%llx) req %lx", c.start, c.end, c.req);
        KEXPECT_EQ(!!strstr(log, "conflicting memory types"), c.err != 0, "%s", log);
        if (err)
            continue;
        if (c.accept_other)
            KEXPECT_EQ(got, c.type, "[%llx-%llx)", c.start, c.end);
        KEXPECT_EQ(lookup_memtype(c.start), c.type);
        KEXPECT_EQ(free_memtype(c.start, c.end), 0);
    }

    memtype_list l;
    KEXPECT(l.present);
    char line[96];
    snprintf(line, sizeof(line), "uncached-minus @ 0x%llx-0x%llx\n", MMIO, MMIO + 2 * PG);
    KEXPECT(strstr(l.text, line), "%s", l.text);
    snprintf(line, sizeof(line), "write-combining @ 0x%llx-0x%llx\n", MMIO + 2 * PG, MMIO + 4 * PG);
    KEXPECT(strstr(l.text, line), "%s", l.text);
    KEXPECT(!strncmp(l.text, "PAT memtype list:\n", 18), "%s", l.text);

    // Only the exact range is released; the others stay.
    {
        ktest_console_capture cap;
        KEXPECT_EQ(free_memtype(MMIO, MMIO + PG), -EINVAL);
        KEXPECT(cap.contains("freeing invalid memtype"));
    }
    KEXPECT_EQ(free_memtype(MMIO, MMIO + 2 * PG), 0);
    KEXPECT_EQ(free_memtype(MMIO + 2 * PG, MMIO + 4 * PG), 0);
    KEXPECT_EQ(lookup_memtype(MMIO + 2 * PG), _PAGE_CACHE_UC_MINUS);
    KEXPECT_EQ(reserve_memtype(MMIO, MMIO + 4 * PG, _PAGE_CACHE_WC, nullptr), 0,
               "a conflict left an entry behind");
    KEXPECT_EQ(free_memtype(MMIO, MMIO + 4 * PG), 0);

    // The ISA window is never tracked.
    KEXPECT_EQ(reserve_memtype(0xa0000, 0xb0000, _PAGE_CACHE_WC, &got), 0);
    KEXPECT_EQ(got, _PAGE_CACHE_WB);
    memtype_list after;
    KEXPECT(!strstr(after.text, "0xa0000"), "%s", after.text);
}

// RAM pages carry their type in their flags: one reservation at a time,
// strong uncached taken as uncached-minus, a range half RAM refused.
KTEST(pat, ram_page_types)
{
    struct page *pages = alloc_pages(GFP_KERNEL, 1);
    KASSERT(pages);
    u64 pa = (u64)page_to_pfn(pages) << PAGE_SHIFT;
    unsigned long got = ~0UL;
    if (!pat_enabled) {
        KEXPECT_EQ(reserve_memtype(pa, pa + PG, _PAGE_CACHE_WC, &got), 0);
        KEXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
        KEXPECT_EQ(pages->flags & ((1UL << PG_arch_1) | (1UL << PG_uncached)), 0UL);
        __free_pages(pages, 1);
        return;
    }
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KEXPECT_EQ(lookup_memtype(pa), _PAGE_CACHE_WB);
    KEXPECT_EQ(reserve_memtype(pa, pa + 2 * PG, _PAGE_CACHE_WC, &got), 0);
    KEXPECT_EQ(got, _PAGE_CACHE_WC);
    KEXPECT_EQ(lookup_memtype(pa + PG), _PAGE_CACHE_WC);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(reserve_memtype(pa + PG, pa + 2 * PG, _PAGE_CACHE_UC_MINUS, &got), -EBUSY);
        KEXPECT(cap.contains("reserve_ram_pages_type failed"));
    }
    KEXPECT_EQ(got, _PAGE_CACHE_WC);
    KEXPECT_EQ(free_memtype(pa, pa + 2 * PG), 0);
    KEXPECT_EQ(lookup_memtype(pa), _PAGE_CACHE_WB);
    // Strong uncached is not kept for RAM (the one warning).
    KEXPECT_EQ(reserve_memtype(pa, pa + PG, _PAGE_CACHE_UC, &got), 0);
    KEXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
    KEXPECT_EQ(lookup_memtype(pa), _PAGE_CACHE_UC_MINUS);
    KEXPECT_EQ(free_memtype(pa, pa + PG), 0);
    KEXPECT_EQ(pages->flags & ((1UL << PG_arch_1) | (1UL << PG_uncached)), 0UL);
    __free_pages(pages, 1);

    // The last RAM page and the first page after it.
    u64 end = (u64)max_pfn << PAGE_SHIFT;
    KEXPECT_EQ(pat_pagerange_is_ram(end - PG, end + PG), -1);
    KEXPECT_EQ(reserve_memtype(end - PG, end + PG, _PAGE_CACHE_UC_MINUS, &got), -EINVAL);
    KEXPECT_EQ(pat_pagerange_is_ram(MMIO, MMIO + PG), 0);
    KEXPECT_EQ(pat_pagerange_is_ram(0, 0x100000), 0);
}

namespace {

// Two reservations of overlapping RAM ranges with different types, started
// together round after round.
constexpr int RACE_PAGES = 16;
constexpr int RACE_ROUNDS = 1500;

struct ram_race {
    struct page *pages;         // 2 * RACE_PAGES, the ranges overlap by half
    atomic_t arrived;
    int result[2];
};

// Every racer's k-th arrival: returns once both have made it.
void race_barrier(struct ram_race *r, int k)
{
    atomic_inc(&r->arrived);
    while (atomic_read(&r->arrived) < 2 * k)
        cpu_relax();
}

constexpr unsigned long RACE_FLAGS_MASK = (1UL << PG_arch_1) | (1UL << PG_uncached);

int ram_race_body(struct ktest_racer *me)
{
    auto *r = static_cast<struct ram_race *>(me->ctx);
    const int self = me->id - 1;
    const u64 base = (u64)page_to_pfn(r->pages) << PAGE_SHIFT;
    const u64 start[2] = { base, base + (RACE_PAGES / 2) * PG };
    const unsigned long type[2] = { _PAGE_CACHE_WC, _PAGE_CACHE_UC_MINUS };
    int bad = 0;
    for (int round = 0; round < RACE_ROUNDS; round++) {
        race_barrier(r, 3 * round + 1);
        unsigned long got;
        r->result[self] = reserve_memtype(start[self], start[self] + RACE_PAGES * PG, type[self], &got);
        race_barrier(r, 3 * round + 2);
        if (self == 0) {
            const int winners = (r->result[0] == 0) + (r->result[1] == 0);
            const int w = r->result[0] == 0 ? 0 : 1;
            bool ok = winners == 1 && r->result[1 - w] == -EBUSY;
            // The winner's pages carry its type; the loser left none behind.
            for (int i = 0; ok && i < 2 * RACE_PAGES; i++) {
                const u64 pa = base + (u64)i * PG;
                const bool mine = pa >= start[w] && pa < start[w] + RACE_PAGES * PG;
                ok = lookup_memtype(pa) == (mine ? type[w] : (unsigned long)_PAGE_CACHE_WB) &&
                     (mine || !(r->pages[i].flags & RACE_FLAGS_MASK));
            }
            if (!ok && !bad++)
                printk(KERN_ERR "round %d: results %d and %d\n", round, r->result[0], r->result[1]);
            for (int i = 0; i < 2; i++)
                if (r->result[i] == 0)
                    (void)free_memtype(start[i], start[i] + RACE_PAGES * PG);
        }
        race_barrier(r, 3 * round + 3);
    }
    return bad;
}

} // namespace

// Reservations of the same RAM pages with different types on two CPUs at
// once: exactly one wins each round and the loser leaves no page typed.
KTEST(pat, ram_reservations_race)
{
    if (!pat_enabled || num_online_cpus() < 2)
        return;
    struct ram_race race = {};
    race.pages = alloc_pages(GFP_KERNEL, 5);
    KASSERT(race.pages);
    atomic_set(&race.arrived, 0);
    struct ktest_racer racers[2];
    KASSERT(ktest_race(racers, 2, ram_race_body, &race));
    KEXPECT_EQ(racers[0].bad, 0);
    for (int i = 0; i < 2 * RACE_PAGES; i++)
        KEXPECT_EQ(race.pages[i].flags & RACE_FLAGS_MASK, 0UL);
    __free_pages(race.pages, 5);
}

// Device mappings: the ISA window comes from the direct map, RAM and
// impossible ranges are refused, the entries carry the type that was
// reserved, an unaligned request keeps its page offset, and the mapping
// reads the device.
KTEST(pat, ioremap_types_and_refusals)
{
    void __iomem *isa = ioremap_nocache(0xa0000, 0x20000);
    KEXPECT_EQ(isa, (void __iomem *)0xc00a0000);
    iounmap(isa);
    KEXPECT_EQ(ioremap_nocache(0xfffffffffffff000ULL, 0x2000), nullptr);
    KEXPECT_EQ(ioremap_nocache(0x1000, 0), nullptr);
    // A size whose page-aligned span passes 4 GiB: no mapping, not a
    // wrapped one of a single page.
    KEXPECT_EQ(ioremap_nocache(MMIO + 0x10, 0xffffffffUL), nullptr);

    struct page *ram = alloc_page(GFP_KERNEL);
    KASSERT(ram);
    KEXPECT_EQ(ioremap_cache((u64)page_to_pfn(ram) << PAGE_SHIFT, PG), nullptr);
    __free_page(ram);

    // With PAT, write-back is only what the MTRRs grant: device memory
    // gets uncached-minus. Without, each mapping has what it asked for but
    // write-combining.
    struct {
        void __iomem *(*map)(resource_size_t, unsigned long);
        unsigned long with_pat, without;
    } const kinds[] = {
        { ioremap_nocache, _PAGE_CACHE_UC_MINUS, _PAGE_CACHE_UC_MINUS },
        { ioremap_wc, _PAGE_CACHE_WC, _PAGE_CACHE_UC_MINUS },
        { ioremap_cache, _PAGE_CACHE_UC_MINUS, _PAGE_CACHE_WB },
    };
    for (const auto &k : kinds) {
        void __iomem *p = k.map(MMIO + 0x123, 0x2000);
        KASSERT(p);
        KEXPECT_EQ((unsigned long)p & ~PAGE_MASK, 0x123UL);
        unsigned int level;
        pte_t *pte = lookup_address((unsigned long)p + PG, &level);
        KASSERT(pte && level == PG_LEVEL_4K);
        unsigned long type = pat_enabled ? k.with_pat : k.without;
        KEXPECT_EQ(entry_type(pte), type);
        KEXPECT_EQ(pte_pfn(*pte), (unsigned long)((MMIO + PG) >> PAGE_SHIFT));
        KEXPECT(pte_val(*pte) & _PAGE_IOMAP);
        KEXPECT_EQ(pte_val(*pte) & (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER),
                   (u64)(_PAGE_PRESENT | _PAGE_RW));
        if (pat_enabled)
            KEXPECT_EQ(lookup_memtype(MMIO), type);
        iounmap(p);
        KEXPECT_EQ(find_vm_area((void *)((unsigned long)p & PAGE_MASK)), nullptr);
        // A second unmap finds no area and is only reported.
        ktest_console_capture cap;
        iounmap(p);
        KEXPECT(cap.contains("iounmap: bad address"));
    }

    // The registers of the event timer, through a mapping of our own.
    if (hpet_address && hpet_virt_address) {
        auto *id = (volatile u32 *)ioremap_nocache(hpet_address + HPET_ID, 4);
        KASSERT(id);
        KEXPECT_EQ(*id, hpet_readl(HPET_ID));
        iounmap((void __iomem *)id);
    }
}

// A second mapping of a range takes the type the first one reserved, so
// that the two never disagree; one that would straddle two types is
// refused with nothing left reserved.
KTEST(pat, ioremap_shares_the_reserved_type)
{
    void __iomem *uc = ioremap_nocache(MMIO, PG);
    KASSERT(uc);
    void __iomem *wc = ioremap_wc(MMIO, PG);
    KASSERT(wc);
    KEXPECT_EQ(type_of(wc), (unsigned long)_PAGE_CACHE_UC_MINUS);
    void __iomem *wc2 = ioremap_wc(MMIO + PG, PG);
    KASSERT(wc2);
    KEXPECT_EQ(type_of(wc2), effective(_PAGE_CACHE_WC));
    void __iomem *both = nullptr;
    {
        ktest_console_capture cap;
        both = ioremap_nocache(MMIO, 2 * PG);
        KEXPECT_EQ(!!cap.contains("ioremap reserve_memtype failed -16"), pat_enabled != 0);
    }
    KEXPECT_EQ(both == nullptr, pat_enabled != 0);
    if (both)
        iounmap(both);
    iounmap(wc2);
    iounmap(wc);
    iounmap(uc);
    // Everything released: a write-combining mapping now gets its type.
    void __iomem *again = ioremap_wc(MMIO, 2 * PG);
    KASSERT(again);
    KEXPECT_EQ(type_of(again), effective(_PAGE_CACHE_WC));
    iounmap(again);
}

namespace {

struct unmap_window {
    const void *base;
    int reserve_ret = 1;        // until the hook runs
    long read_ret[NR_CPUS];
};
struct unmap_window *unmap_window_state;

// In iounmap, once the area is claimed and while its entries still map the
// range: a mapping of another type must still be refused. Runs once.
void reserve_while_unmapping(const void *addr)
{
    if (struct unmap_window *w = unmap_window_state; w && addr == w->base) {
        unmap_window_state = nullptr;
        w->reserve_ret = reserve_memtype(MMIO, MMIO + PG, _PAGE_CACHE_WC, nullptr);
        if (w->reserve_ret == 0)
            free_memtype(MMIO, MMIO + PG);
    }
}

void read_old_mapping(void *arg)
{
    auto *w = static_cast<struct unmap_window *>(arg);
    u32 v;
    w->read_ret[smp_processor_id()] = __probe_kernel_read(&v, w->base, sizeof(v));
}

} // namespace

// An unmapped device range gives its type back only after the last
// translation of the mapping is gone from every CPU: until then another
// type is refused, and afterwards no CPU reaches the range through the old
// address.
KTEST(pat, iounmap_frees_the_type_after_the_flush)
{
    void __iomem *uc = ioremap_nocache(MMIO, PG);
    KASSERT(uc);
    struct unmap_window w = { (const void *)uc };
    // Every CPU caches the translation.
    on_each_cpu(read_old_mapping, &w, 1);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(w.read_ret[cpu], 0L, "cpu=%u", cpu);

    unmap_window_state = &w;
    WRITE_ONCE(remove_vm_area_claimed_hook, reserve_while_unmapping);
    {
        ktest_console_capture cap;      // the refusal's lines
        iounmap(uc);
    }
    WRITE_ONCE(remove_vm_area_claimed_hook, nullptr);
    unmap_window_state = nullptr;
    KEXPECT_NE(w.reserve_ret, 1, "the hook did not run");
    if (pat_enabled)
        KEXPECT_EQ(w.reserve_ret, -EBUSY, "another type while the mapping was still there");

    on_each_cpu(read_old_mapping, &w, 1);
    for_each_online_cpu(cpu)
        KEXPECT_EQ(w.read_ret[cpu], (long)-EFAULT, "cpu=%u still reaches the range", cpu);

    // Released: write-combining now gets its type.
    void __iomem *wc = ioremap_wc(MMIO, PG);
    KASSERT(wc);
    KEXPECT_EQ(type_of(wc), effective(_PAGE_CACHE_WC));
    iounmap(wc);
}

// Reserved RAM (the kernel image) may be mapped, with a warning; the
// mapping shows the same bytes.
KTEST(pat, ioremap_of_reserved_ram)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    u64 pa = __pa_symbol(_text);
    KASSERT(PageReserved(pfn_to_page((unsigned long)(pa >> PAGE_SHIFT))));
    auto *p = (const volatile u8 *)ioremap_cache(pa, PG);
    KASSERT(p);
    KEXPECT(!memcmp((const void *)p, _text, PG));
    iounmap((void __iomem *)p);
    KEXPECT_EQ(lookup_memtype(pa), _PAGE_CACHE_WB);
}

namespace {

struct write_probe {
    volatile u32 *addr;
    long result[NR_CPUS];
};

void probe_write(void *arg)
{
    auto *w = static_cast<struct write_probe *>(arg);
    u32 v = 0x5a5a0000u | smp_processor_id();
    w->result[smp_processor_id()] = __probe_kernel_write((void *)w->addr, &v, sizeof(v));
}

// Every online CPU writes to addr: how many were refused.
unsigned int refused_writes(volatile u32 *addr)
{
    struct write_probe w = {};
    w.addr = addr;
    on_each_cpu(probe_write, &w, 1);
    unsigned int n = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu) && w.result[cpu])
            n++;
    return n;
}

// An order-9 block mapped by one 2 MiB entry of the direct map.
struct large_block {
    struct page *page = nullptr;
    unsigned long addr = 0;
    large_block()
    {
        struct page *held[8] = {};
        for (auto &h : held) {
            struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 9);
            if (!p)
                break;
            unsigned int level;
            if (lookup_address((unsigned long)page_address(p), &level) && level == PG_LEVEL_2M) {
                page = p;
                break;
            }
            h = p;
        }
        for (auto *h : held)
            if (h)
                __free_pages(h, 9);
        if (page)
            addr = (unsigned long)page_address(page);
    }
    ~large_block()
    {
        if (page) {
            set_memory_rw(addr, 512);
            __free_pages(page, 9);
        }
    }
};

} // namespace

// A change over a whole 2 MiB page rewrites the large entry; a change of
// one small page splits it and moves 2 MiB from one count to the other.
// Every CPU sees each change at once.
namespace {
unsigned long told_pte_pfn;
PV_ABI void note_alloc_pte(struct mm_struct *mm, unsigned long pfn)
{
    if (mm == &init_mm)
        WRITE_ONCE(told_pte_pfn, pfn);
}
} // namespace

KTEST(pat, large_pages_kept_or_split)
{
    large_block b;
    KASSERT(b.page, "no 2 MiB page of the direct map is free");
    unsigned long c4k = direct_pages_count[PG_LEVEL_4K];
    unsigned long c2m = direct_pages_count[PG_LEVEL_2M];
    volatile u32 *word = (volatile u32 *)(b.addr + 5 * PG);
    // Lazily freed vmalloc ranges would be purged (and every TLB flushed)
    // by the first change, hiding whether the change itself flushes.
    vm_unmap_aliases();

    KEXPECT_EQ(refused_writes(word), 0u);
    KASSERT(set_memory_ro(b.addr, 512) == 0);
    unsigned int level;
    pte_t *pte = lookup_address(b.addr, &level);
    KEXPECT_EQ(level, (unsigned int)PG_LEVEL_2M);
    KEXPECT(!(pte_val(*pte) & _PAGE_RW));
    KEXPECT_EQ(refused_writes(word), num_online_cpus());
    KEXPECT_EQ(set_memory_rw(b.addr, 512), 0);
    KEXPECT_EQ(refused_writes(word), 0u);
    KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], c2m);
    KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], c4k);

    // The hypervisor layer is told of the new page table.
    auto alloc_pte = pv_mmu_ops.alloc_pte;
    told_pte_pfn = 0;
    pv_mmu_ops.alloc_pte = note_alloc_pte;
    int split = set_memory_ro((unsigned long)word, 1);
    pv_mmu_ops.alloc_pte = alloc_pte;
    KASSERT(split == 0);
    pte = lookup_address((unsigned long)word, &level);
    KEXPECT_EQ(level, (unsigned int)PG_LEVEL_4K);
    KEXPECT_EQ(told_pte_pfn, (unsigned long)(__pa(pte) >> PAGE_SHIFT));
    KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], c2m - 1);
    KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], c4k + 512);
    KEXPECT_EQ(refused_writes(word), num_online_cpus());
    KEXPECT_EQ(refused_writes(word + PG / 4), 0u, "the neighbour stays writable");
    KEXPECT_EQ(refused_writes(word - PG / 4), 0u);
    // The small entries keep the frames and the other attributes.
    for (unsigned int i = 0; i < 512; i++) {
        pte_t *p = lookup_address(b.addr + i * PG, &level);
        KEXPECT_EQ(pte_pfn(*p), page_to_pfn(b.page) + i);
        KEXPECT_EQ(pte_val(*p) & (_PAGE_PRESENT | _PAGE_GLOBAL | _PAGE_PSE),
                   pte_val(*pte) & (_PAGE_PRESENT | _PAGE_GLOBAL));
    }
    KEXPECT_EQ(set_memory_rw((unsigned long)word, 1), 0);
    KEXPECT_EQ(refused_writes(word), 0u);
    // Small entries are flushed everywhere too (no split flushes for them).
    KEXPECT_EQ(set_memory_ro((unsigned long)word, 1), 0);
    KEXPECT_EQ(refused_writes(word), num_online_cpus());
    KEXPECT_EQ(set_memory_rw((unsigned long)word, 1), 0);

    // The counts describe the whole direct map; /proc/meminfo shows them.
    u64 mapped = (u64)direct_pages_count[PG_LEVEL_4K] * PG +
                 (u64)direct_pages_count[PG_LEVEL_2M] * PMD_SIZE;
    KEXPECT_EQ(mapped, (u64)max_low_pfn_mapped << PAGE_SHIFT);
    char text[256] = {};
    struct seq_file m = { text, sizeof(text) - 1, 0, 0 };
    arch_report_meminfo(&m);
    char line[64];
    snprintf(line, sizeof(line), "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] * 4);
    KEXPECT(strstr(text, line), "%s", line);
    snprintf(line, sizeof(line), "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] * 2048);
    KEXPECT(strstr(text, line), "%s", line);
}

// Requests the kernel image forbids, unaligned starts, and what a change
// of a vmalloc address does to the direct-map alias.
KTEST(pat, protections_and_aliases)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    unsigned int level;
    unsigned long text = (unsigned long)_text & PAGE_MASK;
    KEXPECT_EQ(set_memory_nx(text, 1), 0);
    KEXPECT(!(pte_val(*lookup_address(text, &level)) & _PAGE_NX), "the text stays executable");
    unsigned long ro = ((unsigned long)__start_rodata + PG - 1) & PAGE_MASK;
    KEXPECT_EQ(set_memory_ro(ro, 1), 0);
    KEXPECT_EQ(set_memory_rw(ro, 1), 0);
    KEXPECT(!(pte_val(*lookup_address(ro, &level)) & _PAGE_RW), "read-only data stays so");
    // The BIOS area stays executable while the PCI BIOS may be called.
    if (__supported_pte_mask & _PAGE_NX) {
        unsigned long bios = (unsigned long)__va(ISA_START_ADDRESS);
        bool was_nx = pte_val(*lookup_address(bios, &level)) & _PAGE_NX;
        int saved = pcibios_enabled;
        pcibios_enabled = 1;
        KEXPECT_EQ(set_memory_x(bios, 1), 0);
        KEXPECT_EQ(set_memory_nx(bios, 1), 0);
        KEXPECT(!(pte_val(*lookup_address(bios, &level)) & _PAGE_NX), "the BIOS stays executable");
        pcibios_enabled = 0;
        KEXPECT_EQ(set_memory_nx(bios, 1), 0);
        KEXPECT(pte_val(*lookup_address(bios, &level)) & _PAGE_NX, "without the PCI BIOS it may not");
        pcibios_enabled = saved;
        if (!was_nx)
            set_memory_x(bios, 1);
    }

    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    unsigned long direct = (unsigned long)page_address(page);
    // Rounded down, with the one warning.
    KEXPECT_EQ(set_memory_ro(direct + 8, 1), 0);
    KEXPECT_EQ(refused_writes((volatile u32 *)direct), num_online_cpus());
    KEXPECT_EQ(set_memory_rw(direct, 1), 0);

    void *v = vmap(&page, 1, VM_MAP, PAGE_KERNEL);
    KASSERT(v);
    KEXPECT_EQ(slow_virt_to_phys((char *)v + 0x44), ((phys_addr_t)page_to_pfn(page) << PAGE_SHIFT) + 0x44);
    KEXPECT_EQ(_set_memory_uc((unsigned long)v, 1), 0);
    KEXPECT_EQ(type_of(v), (unsigned long)_PAGE_CACHE_UC_MINUS);
    KEXPECT_EQ(type_of((void *)direct), (unsigned long)_PAGE_CACHE_UC_MINUS, "alias follows");
    KEXPECT_EQ(_set_memory_wb((unsigned long)v, 1), 0);
    KEXPECT_EQ(type_of((void *)direct), (unsigned long)_PAGE_CACHE_WB);
    // Executability is no memory type: the alias keeps its own.
    if (__supported_pte_mask & _PAGE_NX) {
        KEXPECT_EQ(set_memory_x((unsigned long)v, 1), 0);
        KEXPECT(!(pte_val(*lookup_address((unsigned long)v, &level)) & _PAGE_NX));
        KEXPECT(pte_val(*lookup_address(direct, &level)) & _PAGE_NX);
    }
    vunmap(v);
    __free_page(page);
}

// The memory-type calls on RAM: the entries of the direct map and the page
// reservations move together, and a refused reservation changes nothing.
KTEST(pat, set_memory_types)
{
    struct page *pages[3] = {};
    for (auto &p : pages) {
        p = alloc_page(GFP_KERNEL);
        KASSERT(p);
    }
    unsigned long a = (unsigned long)page_address(pages[0]);
    KEXPECT_EQ(set_memory_wc(a, 1), 0);
    KEXPECT_EQ(type_of((void *)a), effective(_PAGE_CACHE_WC));
    if (pat_enabled) {
        KEXPECT_EQ(lookup_memtype(__pa(a)), _PAGE_CACHE_WC);
        KEXPECT_EQ(set_memory_uc(a, 1), -EBUSY);
        KEXPECT_EQ(type_of((void *)a), (unsigned long)_PAGE_CACHE_WC);
    }
    KEXPECT_EQ(set_memory_wb(a, 1), 0);
    KEXPECT_EQ(type_of((void *)a), (unsigned long)_PAGE_CACHE_WB);
    KEXPECT_EQ(lookup_memtype(__pa(a)), _PAGE_CACHE_WB);

    unsigned long addrs[3];
    for (int i = 0; i < 3; i++)
        addrs[i] = (unsigned long)page_address(pages[i]);
    KEXPECT_EQ(set_memory_array_uc(addrs, 3), 0);
    for (unsigned long x : addrs)
        KEXPECT_EQ(type_of((void *)x), (unsigned long)_PAGE_CACHE_UC_MINUS);
    // One page already typed: the whole array is refused and undone.
    if (pat_enabled)
        KEXPECT_EQ(set_pages_array_wc(pages, 3), -EINVAL);
    KEXPECT_EQ(set_memory_array_wb(addrs, 3), 0);
    KEXPECT_EQ(set_pages_array_wc(pages, 3), 0);
    for (struct page *p : pages) {
        KEXPECT_EQ(type_of(page_address(p)), effective(_PAGE_CACHE_WC));
        if (pat_enabled)
            KEXPECT_EQ(lookup_memtype((u64)page_to_pfn(p) << PAGE_SHIFT), _PAGE_CACHE_WC);
    }
    KEXPECT_EQ(set_pages_array_wb(pages, 3), 0);
    for (struct page *p : pages) {
        KEXPECT_EQ(type_of(page_address(p)), (unsigned long)_PAGE_CACHE_WB);
        KEXPECT_EQ(lookup_memtype((u64)page_to_pfn(p) << PAGE_SHIFT), _PAGE_CACHE_WB);
        __free_page(p);
    }
}

// The boot-time slots after boot: each use warns, four at a time, at most
// 64 pages, and a release must name the size that was mapped.
KTEST(pat, early_ioremap_slots)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 4 + 2 + 2 + 1 + 2);
    u64 pa = __pa_symbol(_text);
    void *slot[4];
    for (int i = 0; i < 4; i++) {
        slot[i] = early_memremap(pa + 0x10 * i, 100);
        KASSERT(slot[i]);
        KEXPECT_EQ((unsigned long)slot[i] & ~PAGE_MASK, 0x10UL * i);
        KEXPECT(!memcmp(slot[i], _text + 0x10 * i, 100));
    }
    {
        ktest_console_capture cap;
        KEXPECT_EQ(early_memremap(pa, 100), nullptr);
        KEXPECT(cap.contains("not found slot"));
    }
    {
        ktest_console_capture cap;
        early_iounmap(slot[1], 99);
        KEXPECT(cap.contains("size not consistent"));
    }
    for (int i = 0; i < 4; i++)
        early_iounmap(slot[i], 100);
    // A released slot is taken again; more than 64 pages are refused.
    KEXPECT_EQ(early_memremap(pa, 65 * PG), nullptr);
    // A length near 4 GiB with a page offset spans more than 64 pages too.
    KEXPECT_EQ(early_memremap(pa + 0x10, 0xffffffffUL), nullptr);
}

namespace {

void dev_release(struct device *) {}

struct test_dev {
    struct device dev;
    test_dev()
    {
        memset(&dev, 0, sizeof(dev));
        device_initialize(&dev);
        dev_set_name(&dev, "pat-test");
        dev.release = dev_release;
    }
    ~test_dev()
    {
        devres_release_all(&dev);
        put_device(&dev);
    }
};

} // namespace

// Managed mappings: the region and the mapping go when the driver detaches
// (the device's resources are released), or at an explicit unmap; bad
// resources are refused with their errors.
KTEST(pat, managed_mappings_released_on_detach)
{
    test_dev t;
    struct resource res = { MMIO, MMIO + 2 * PG - 1, "pat-test-regs", IORESOURCE_MEM };
    void __iomem *p = devm_ioremap_resource(&t.dev, &res);
    KASSERT(!IS_ERR(p));
    KEXPECT_EQ(type_of(p), (unsigned long)_PAGE_CACHE_UC_MINUS);
    KEXPECT_EQ(request_mem_region(MMIO, PG, "other"), nullptr, "the region is claimed");
    KEXPECT_EQ(PTR_ERR(devm_ioremap_resource(&t.dev, &res)), -EBUSY);
    KEXPECT_EQ(devm_request_and_ioremap(&t.dev, &res), nullptr);
    struct resource port = { 0x3f8, 0x3ff, "port", IORESOURCE_IO };
    {
        ktest_console_capture cap;
        KEXPECT_EQ(PTR_ERR(devm_ioremap_resource(&t.dev, &port)), -EINVAL);
        KEXPECT(cap.contains("invalid resource"));
    }
    KEXPECT_EQ(PTR_ERR(devm_ioremap_resource(&t.dev, nullptr)), -EINVAL);
    void __iomem *q = devm_ioremap(&t.dev, MMIO + 4 * PG, PG);
    KASSERT(q);
    devm_iounmap(&t.dev, q);
    KEXPECT_EQ(find_vm_area((void *)((unsigned long)q & PAGE_MASK)), nullptr);

    KEXPECT(devres_release_all(&t.dev) >= 2);
    KEXPECT_EQ(find_vm_area((void *)((unsigned long)p & PAGE_MASK)), nullptr);
    struct resource *r = request_mem_region(MMIO, 2 * PG, "other");
    KEXPECT(r, "the region was released");
    if (r)
        release_mem_region(MMIO, 2 * PG);
    // The reservation went with the mapping.
    if (pat_enabled) {
        KEXPECT_EQ(reserve_memtype(MMIO, MMIO + 2 * PG, _PAGE_CACHE_WC, nullptr), 0);
        KEXPECT_EQ(free_memtype(MMIO, MMIO + 2 * PG), 0);
    }
}

KTEST(pat, managed_unmap_of_unknown_address_warns)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_dev t;
    void __iomem *p = ioremap_nocache(MMIO, PG);
    KASSERT(p);
    devm_iounmap(&t.dev, p);
    KEXPECT_EQ(find_vm_area((void *)((unsigned long)p & PAGE_MASK)), nullptr);
}

namespace {

struct fake_vma {
    struct vm_area_struct vma;
    explicit fake_vma(unsigned long pages)
    {
        memset(&vma, 0, sizeof(vma));
        vma.vm_start = 0x40000000;
        vma.vm_end = vma.vm_start + pages * PAGE_SIZE;
        vma.vm_flags = VM_IO | VM_PFNMAP;
        vma.vm_page_prot = PAGE_SHARED;
    }
};

} // namespace

// User mappings of frames: a whole-region mapping reserves its range and
// takes the type already tracked; /dev/mem asks for write-back, or
// uncached-minus when opened for synchronous writes, and a range of two
// types is refused.
KTEST(pat, user_pfn_mappings)
{
    void __iomem *wc = ioremap_wc(MMIO + PG, PG);
    KASSERT(wc);
    // A machine that cannot type memory maps what lies above RAM uncached.
    const auto &c = boot_cpu_data;
    bool untyped = !pat_enabled && !cpu_has(&c, X86_FEATURE_MTRR) &&
                   !cpu_has(&c, X86_FEATURE_K6_MTRR) && !cpu_has(&c, X86_FEATURE_CYRIX_ARR) &&
                   !cpu_has(&c, X86_FEATURE_CENTAUR_MCR);
    struct file f = {};
    const unsigned int open_flags[] = { 0u, (unsigned int)O_SYNC };
    for (unsigned int flags : open_flags) {
        f.f_flags = flags;
        fake_vma v(1);
        pgprot_t prot = v.vma.vm_page_prot;
        KEXPECT_EQ(phys_mem_access_prot_allowed(&f, (unsigned long)(MMIO >> PAGE_SHIFT), PG, &prot), 1);
        unsigned long asked = pgprot_val(prot) & _PAGE_CACHE_MASK;
        unsigned long want = flags ? _PAGE_CACHE_UC_MINUS : _PAGE_CACHE_WB;
        KEXPECT_EQ(asked, untyped ? (unsigned long)_PAGE_CACHE_UC : want);
        KEXPECT_EQ(track_pfn_remap(&v.vma, &prot, (unsigned long)(MMIO >> PAGE_SHIFT), v.vma.vm_start, PG), 0);
        KEXPECT_EQ(!!(v.vma.vm_flags & VM_PAT), true);
        KEXPECT_EQ(pgprot_val(prot) & _PAGE_CACHE_MASK, pat_enabled ? (u64)_PAGE_CACHE_UC_MINUS : asked);
        untrack_pfn(&v.vma, (unsigned long)(MMIO >> PAGE_SHIFT), PG);
        KEXPECT_EQ(!!(v.vma.vm_flags & VM_PAT), false);
    }
    // Over the write-combining page: its type is taken.
    fake_vma one(1);
    pgprot_t prot = __pgprot(pgprot_val(PAGE_SHARED) | _PAGE_CACHE_UC_MINUS);
    KEXPECT_EQ(track_pfn_remap(&one.vma, &prot, (unsigned long)((MMIO + PG) >> PAGE_SHIFT), one.vma.vm_start, PG), 0);
    KEXPECT_EQ(pgprot_val(prot) & _PAGE_CACHE_MASK, (u64)effective(_PAGE_CACHE_WC));
    untrack_pfn(&one.vma, (unsigned long)((MMIO + PG) >> PAGE_SHIFT), PG);

    void __iomem *uc = ioremap_nocache(MMIO, PG);
    KASSERT(uc);
    fake_vma two(2);
    prot = two.vma.vm_page_prot;
    KEXPECT_EQ(track_pfn_remap(&two.vma, &prot, (unsigned long)(MMIO >> PAGE_SHIFT), two.vma.vm_start, 2 * PG),
               pat_enabled ? -EBUSY : 0);
    KEXPECT_EQ(!!(two.vma.vm_flags & VM_PAT), !pat_enabled);
    if (two.vma.vm_flags & VM_PAT)
        untrack_pfn(&two.vma, (unsigned long)(MMIO >> PAGE_SHIFT), 2 * PG);
    // Part of a region: the frames must share one type.
    prot = two.vma.vm_page_prot;
    KEXPECT_EQ(track_pfn_remap(&two.vma, &prot, (unsigned long)(MMIO >> PAGE_SHIFT), two.vma.vm_start, PG), 0);
    iounmap(uc);
    iounmap(wc);
}

// "nopat" turns PAT off for good; without it a capable processor runs
// with the table programmed.
KTEST(pat, enabled_as_booted)
{
    bool capable = cpu_has(&boot_cpu_data, X86_FEATURE_PAT);
    KEXPECT_EQ(pat_enabled != 0, capable && !ktest_booted_with("nopat"));
    if (pat_enabled) {
        u64 v;
        rdmsrl(MSR_IA32_CR_PAT, v);
        KEXPECT_EQ(v, PAT_VALUE_DEFAULT);
        KEXPECT(boot_pat_state != 0);
    } else {
        KEXPECT_EQ(boot_pat_state, 0ULL);
    }
    struct {
        unsigned long type;
        const char *name;
    } const names[] = { { _PAGE_CACHE_WB, TYPE_NAMES[0] }, { _PAGE_CACHE_WC, TYPE_NAMES[1] },
                        { _PAGE_CACHE_UC_MINUS, TYPE_NAMES[2] }, { _PAGE_CACHE_UC, TYPE_NAMES[3] } };
    for (const auto &n : names)
        KEXPECT(!strcmp(cattr_name(n.type), n.name), "%s", cattr_name(n.type));
    pgprot_t wc = pgprot_writecombine(PAGE_KERNEL);
    KEXPECT_EQ(pgprot_val(wc) & _PAGE_CACHE_MASK, (u64)effective(_PAGE_CACHE_WC));
}

// Write-combining frames one at a time in the atomic slots: the type the
// reservation granted (another type reserved first wins; uncached-minus
// without PAT, also for a caller that asks for write-combining directly),
// the frame reached, the slot emptied on unmap and the reservation given
// back.
KTEST(pat, atomic_frames_of_a_wc_range)
{
    pgprot_t prot;
    KASSERT(iomap_create_wc(MMIO, 4 * PG, &prot) == 0);
    KEXPECT_EQ((unsigned long)(pgprot_val(prot) & _PAGE_CACHE_MASK), effective(_PAGE_CACHE_WC));
    KEXPECT_EQ((u32)pgprot_val(prot) & ~(u32)_PAGE_CACHE_MASK, (u32)__PAGE_KERNEL);
    if (pat_enabled)
        KEXPECT_EQ(lookup_memtype(MMIO + PG), (unsigned long)_PAGE_CACHE_WC);

    struct { pgprot_t prot; unsigned long type; } const maps[] = {
        { prot, effective(_PAGE_CACHE_WC) },
        { PAGE_KERNEL_WC, effective(_PAGE_CACHE_WC) },
        { PAGE_KERNEL_UC_MINUS, _PAGE_CACHE_UC_MINUS },
    };
    for (const auto &m : maps) {
        void *v = iomap_atomic_prot_pfn((unsigned long)((MMIO + 2 * PG) >> PAGE_SHIFT), m.prot);
        unsigned long va = (unsigned long)v;
        KEXPECT(va >= __fix_to_virt(FIX_KMAP_END) && va <= __fix_to_virt(FIX_KMAP_BEGIN), "%lx", va);
        unsigned int level;
        pte_t *pte = lookup_address(va, &level);
        KASSERT(pte);
        KEXPECT_EQ(entry_type(pte), m.type, "prot %llx", (unsigned long long)pgprot_val(m.prot));
        KEXPECT_EQ(pte_pfn(*pte), (unsigned long)((MMIO + 2 * PG) >> PAGE_SHIFT));
        iounmap_atomic(v);
        KEXPECT(pte_none(*pte));
    }
    iomap_free(MMIO, 4 * PG);
    if (pat_enabled)
        KEXPECT_EQ(lookup_memtype(MMIO + PG), (unsigned long)_PAGE_CACHE_UC_MINUS, "given back");

    // A range reserved uncached first keeps that type.
    void __iomem *uc = ioremap_nocache(MMIO, PG);
    KASSERT(uc);
    KASSERT(iomap_create_wc(MMIO, PG, &prot) == 0);
    KEXPECT_EQ((unsigned long)(pgprot_val(prot) & _PAGE_CACHE_MASK),
               (unsigned long)_PAGE_CACHE_UC_MINUS);
    iomap_free(MMIO, PG);
    iounmap(uc);

    // The event timer's identification register through a slot.
    if (hpet_address && hpet_virt_address) {
        char *v = (char *)iomap_atomic_prot_pfn((unsigned long)(hpet_address >> PAGE_SHIFT),
                                                PAGE_KERNEL_UC_MINUS);
        u32 id = readl(v + (hpet_address & ~PAGE_MASK) + HPET_ID);
        iounmap_atomic(v);
        KEXPECT_EQ(id, hpet_readl(HPET_ID));
    }
}

// The boot flag: the byte is judged (no reserved bit, odd parity) and 0x01
// is always what is written.
KTEST(pat, boot_flag_in_cmos)
{
    struct {
        u8 v;
        bool valid;
    } const cases[] = { { 0x00, false }, { 0x83, true }, { 0x01, true }, { 0x81, false },
                        { 0x89, false }, { 0x07, true } };
    constexpr int PORT = 0x7e;      // a byte of CMOS RAM nothing else uses here
    u8 saved = sbf_read(PORT);
    for (const auto &c : cases) {
        KEXPECT_EQ(sbf_value_valid(c.v), c.valid, "0x%x", c.v);
        sbf_write(PORT, c.v);
        KEXPECT_EQ(__builtin_parity(sbf_read(PORT)), 1, "stored with odd parity");
        ktest_console_capture cap;
        {
            u8 raw = c.v;
            spin_guard g(&rtc_lock);
            CMOS_WRITE(raw, PORT);
        }
        sbf_update(PORT);
        KEXPECT_EQ(sbf_read(PORT), 0x01, "after 0x%x", c.v);
        KEXPECT_EQ(!!cap.contains("was invalid"), !c.valid, "0x%x", c.v);
        KEXPECT(cap.contains("Simple Boot Flag at 0x7e set to 0x1"));
    }
    {
        spin_guard g(&rtc_lock);
        CMOS_WRITE(saved, PORT);
    }
    // A firmware index naming a clock register, or one the index port
    // reaches only with its NMI mask bit set, is reported and not written.
    // (Both name register D, which takes no writes, should one happen.)
    const int bad_ports[] = { RTC_REG_D, 0x80 | RTC_REG_D };
    for (int bad : bad_ports) {
        ktest_console_capture cap;
        sbf_update(bad);
        KEXPECT(cap.contains("is not a byte of CMOS RAM"), "0x%x", bad);
        KEXPECT(!cap.contains("set to"), "0x%x", bad);
    }
}

// User address spaces made in the kernel: faults fill them (zero page,
// zero-fill, copy-on-write after a fork, stack growth), unmapping empties
// them and frees pages and tables, the resident counters follow, several
// CPUs fault in one space at once, and a flush reaches every CPU that
// runs the space. The cases borrow each space with use_mm in a thread of
// their own and reach it through the user-copy routines.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/sched.h>
#include <tovra/highmem.h>
#include <tovra/kthread.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/swap.h>
#include <tovra/timer.h>
#include <tovra/completion.h>
#include <tovra/jiffies.h>
#include <tovra/smp.h>
#include <tovra/vmalloc.h>
#include <tovra/shmem_fs.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <x86/mmu_context.h>
#include <x86/paravirt.h>
#include <x86/cacheflush.h>
#include <tovra/atomic.h>

namespace {

// A case body, run in a thread that has borrowed a fresh address space.
using space_fn = void (*)(struct ktest *kt, struct mm_struct *mm, void *arg);

struct space_call {
    struct ktest *kt;
    space_fn fn;
    void *arg;
    struct mm_struct *mm;
    struct completion done;
};

// The bottom-up layout, whatever the creating task's limits say.
void set_layout(struct mm_struct *mm)
{
    mm->mmap_base = TASK_UNMAPPED_BASE;
    mm->get_unmapped_area = arch_get_unmapped_area;
    mm->task_size = TASK_SIZE;
}

struct mm_struct *new_space()
{
    struct mm_struct *mm = mm_alloc();
    if (mm)
        set_layout(mm);
    return mm;
}

bool on_pgd_list(const pgd_t *pgd)
{
    bool found = false;
    spin_lock(&pgd_lock);
    struct page *page;
    list_for_each_entry(page, &pgd_list, lru)
        found |= page == virt_to_page(pgd);
    spin_unlock(&pgd_lock);
    return found;
}

int space_thread(void *p)
{
    auto *c = static_cast<space_call *>(p);
    use_mm(c->mm);
    c->fn(c->kt, c->mm, c->arg);
    unuse_mm(c->mm);
    complete(&c->done);
    return wait_for_stop();
}

// Runs fn with a new space borrowed, in a thread on this CPU; the space
// goes when fn is done. A thread that died or hangs leaves the space (and
// the case fails): other threads may still use it.
void with_space(struct ktest *kt, const char *name, space_fn fn, void *arg = nullptr)
{
    struct ktest *__kt = kt;
    struct space_call c = { kt, fn, arg, new_space(), {} };
    KASSERT(c.mm, "%s: no address space", name);
    init_completion(&c.done);
    struct task_struct *t = ktest_kthread_run_here(space_thread, &c, "fault-%s", name);
    KASSERT(!IS_ERR(t));
    bool done = wait_for_completion_timeout(&c.done, 120 * HZ) != 0;
    KASSERT(done, "%s: the thread died or hangs", name);
    kthread_stop(t);
    mmput(c.mm);
}

unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot,
                       unsigned long flags = MAP_PRIVATE)
{
    return vm_mmap(nullptr, addr, len, prot, flags | MAP_ANONYMOUS | (addr ? MAP_FIXED : 0), 0);
}

bool mapped_ok(unsigned long addr)
{
    return addr < TASK_SIZE && !(addr & ~PAGE_MASK);
}

// The entry of addr in mm, or an empty one where a level is missing.
pte_t entry_of(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (!pgd_present(*pgd))
        return __pte(0);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
    if (pmd_none(*pmd) || pmd_bad(*pmd))
        return __pte(0);
    pte_t *pte = pte_offset_map(pmd, addr);
    pte_t v = *pte;
    pte_unmap(pte);
    return v;
}

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
    pte_t pte = entry_of(mm, addr);
    if (!pte_present(pte) || pte_special(pte))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

u32 read_u32(unsigned long addr, int *err)
{
    u32 v = 0;
    *err = get_user(v, user_ptr<u32>(addr));
    return v;
}

int write_u32(unsigned long addr, u32 v)
{
    return put_user(v, user_ptr<u32>(addr));
}

// Pages the page tables map, by kind: what the resident counters must say.
struct table_count {
    unsigned long anon, file, tables;
};

table_count count_tables(struct mm_struct *mm)
{
    table_count n = {};
    for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++) {
        pgd_t *pgd = mm->pgd + i;
        if (!pgd_present(*pgd))
            continue;
        pmd_t *pmd = pmd_offset(pud_offset(pgd, 0), (unsigned long)i << PGDIR_SHIFT);
        for (unsigned int j = 0; j < PTRS_PER_PMD; j++, pmd++) {
            if (pmd_none(*pmd))
                continue;
            n.tables++;
            pte_t *base = pte_offset_map(pmd, 0);
            for (unsigned int k = 0; k < PTRS_PER_PTE; k++) {
                pte_t pte = base[k];
                if (!pte_present(pte) || pte_special(pte))
                    continue;
                if (PageAnon(pfn_to_page(pte_pfn(pte))))
                    n.anon++;
                else
                    n.file++;
            }
            pte_unmap(base);
        }
    }
    return n;
}

// The counters agree with the tables. The caller's cache is folded first.
void expect_counters_match(struct ktest *__kt, struct mm_struct *mm, const char *when)
{
    if (current->mm == mm)
        sync_mm_rss(mm);
    table_count n = count_tables(mm);
    KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), n.anon, "%s: anonymous pages", when);
    KEXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), n.file, "%s: file pages", when);
    KEXPECT_EQ(atomic_long_read(&mm->nr_ptes), n.tables, "%s: page tables", when);
}

// A copy of the current space as fork makes it: the regions with their
// reverse-mapping chains, and every entry through copy_page_range.
struct mm_struct *fork_space(struct ktest *__kt, struct mm_struct *oldmm)
{
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return nullptr;
    set_layout(mm);
    down_write(&oldmm->mmap_sem);
    rt_down_write_nested(&mm->mmap_sem, 1);
    struct vm_area_struct *prev = nullptr;
    struct vm_area_struct **pprev = &mm->mmap;
    struct rb_node **rb_link = &mm->mm_rb.rb_node;
    struct rb_node *rb_parent = nullptr;
    bool ok = true;
    for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt && ok; mpnt = mpnt->vm_next) {
        auto *tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
        if (!tmp) {
            ok = false;
            break;
        }
        *tmp = *mpnt;
        INIT_LIST_HEAD(&tmp->anon_vma_chain);
        tmp->vm_mm = mm;
        tmp->vm_next = tmp->vm_prev = nullptr;
        tmp->anon_vma = nullptr;
        if (anon_vma_fork(tmp, mpnt)) {
            kmem_cache_free(vm_area_cachep, tmp);
            ok = false;
            break;
        }
        *pprev = tmp;
        pprev = &tmp->vm_next;
        tmp->vm_prev = prev;
        prev = tmp;
        __vma_link_rb(mm, tmp, rb_link, rb_parent);
        rb_link = &tmp->vm_rb.rb_right;
        rb_parent = &tmp->vm_rb;
        mm->map_count++;
        mm->total_vm += vma_pages(tmp);
        ok = copy_page_range(mm, oldmm, mpnt) == 0;
    }
    up_write(&mm->mmap_sem);
    // The parent's writable translations must go before either side writes.
    flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
    KEXPECT(ok, "fork_space failed");
    return mm;
}

} // namespace

// ---- Zero page and zero-fill ------------------------------------------------------------------

KTEST(fault, reads_map_the_zero_page_writes_get_zeroed_pages)
{
    with_space(__kt, "zero-fill", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        constexpr unsigned int N = 4;
        unsigned long a = map_anon(0, N * PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(mapped_ok(a), "mmap gave %#lx", a);
        for (unsigned int i = 0; i < N; i++) {
            int err;
            KEXPECT_EQ(read_u32(a + i * PAGE_SIZE + 60, &err), 0u, "page %u", i);
            KEXPECT_EQ(err, 0);
            pte_t pte = entry_of(mm, a + i * PAGE_SIZE);
            KEXPECT_EQ(pte_pfn(pte), zero_pfn, "page %u maps the zero page", i);
            KEXPECT(!pte_write(pte) && pte_special(pte), "zero page entry %#llx",
                    (unsigned long long)pte_val(pte));
        }
        expect_counters_match(__kt, mm, "after reads");
        KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);

        for (unsigned int i = 0; i < N; i++)
            KEXPECT_EQ(write_u32(a + i * PAGE_SIZE + 8, 0x1000 + i), 0, "page %u", i);
        for (unsigned int i = 0; i < N; i++) {
            pte_t pte = entry_of(mm, a + i * PAGE_SIZE);
            KEXPECT(pte_pfn(pte) != zero_pfn && pte_write(pte) && pte_dirty(pte),
                    "page %u entry %#llx", i, (unsigned long long)pte_val(pte));
            struct page *page = page_at(mm, a + i * PAGE_SIZE);
            KASSERT(page);
            // The rest of the page was zeroed, not copied from the zero page's
            // neighbours.
            u32 *k = (u32 *)kmap_atomic(page);
            unsigned int nonzero = 0;
            for (unsigned int w = 0; w < PAGE_SIZE / 4; w++)
                nonzero += w != 2 && k[w] != 0;
            u32 mine = k[2];
            kunmap_atomic(k);
            KEXPECT_EQ(nonzero, 0u, "page %u", i);
            KEXPECT_EQ(mine, 0x1000 + i, "page %u", i);
            KEXPECT_EQ(page_mapcount(page), 1, "page %u", i);
        }
        expect_counters_match(__kt, mm, "after writes");
        KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), N);
        // The zero page itself was never written.
        u32 *z = (u32 *)kmap_atomic(pfn_to_page(zero_pfn));
        KEXPECT_EQ(z[2], 0u);
        kunmap_atomic(z);
    });
}

KTEST(fault, unmap_frees_pages_tables_and_counts)
{
    with_space(__kt, "unmap", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        // Two regions in one 2 MiB slot share a page table; a third in
        // another 1 GiB slot has a middle table of its own.
        const unsigned long a = 0x10000000, b = a + 8 * PAGE_SIZE, c = 0x50000000,
                            d = 0x90000000;
        KASSERT(map_anon(a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE) == a);
        KASSERT(map_anon(b, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE) == b);
        KASSERT(map_anon(c, PAGE_SIZE, PROT_READ | PROT_WRITE) == c);
        KASSERT(map_anon(d, PAGE_SIZE, PROT_READ | PROT_WRITE) == d);
        const unsigned long touched[] = { a, a + 3 * PAGE_SIZE, b, b + PAGE_SIZE, c, d };
        for (unsigned long addr : touched)
            KEXPECT_EQ(write_u32(addr, (u32)addr), 0, "addr=%#lx", addr);
        expect_counters_match(__kt, mm, "mapped");
        KEXPECT_EQ(atomic_long_read(&mm->nr_ptes), 3);

        struct page *held = page_at(mm, a);
        KASSERT(held);
        get_page(held);

        // The table shared with b stays; a's pages go.
        KEXPECT_EQ(vm_munmap(a, 4 * PAGE_SIZE), 0);
        lru_add_drain();
        expect_counters_match(__kt, mm, "a unmapped");
        KEXPECT_EQ(atomic_long_read(&mm->nr_ptes), 3);
        KEXPECT_EQ(page_count(held), 1, "only the test's reference is left");
        KEXPECT_EQ(page_mapcount(held), 0);
        put_page(held);
        int err;
        KEXPECT_EQ(read_u32(b + PAGE_SIZE, &err), (u32)(b + PAGE_SIZE));

        // The only region of 1 GiB slot 1: its middle table goes too, and
        // a later fault there brings a new one.
        KEXPECT_EQ(vm_munmap(c, PAGE_SIZE), 0);
        KEXPECT_EQ(atomic_long_read(&mm->nr_ptes), 2);
        KEXPECT(!pgd_present(mm->pgd[1]), "middle table of slot 1 kept: %#llx",
                (unsigned long long)pgd_val(mm->pgd[1]));
        KASSERT(map_anon(c, PAGE_SIZE, PROT_READ | PROT_WRITE) == c);
        KEXPECT_EQ(write_u32(c, 7), 0);
        KEXPECT_EQ(read_u32(c, &err), 7u);
        KEXPECT(pgd_present(mm->pgd[1]));
        expect_counters_match(__kt, mm, "slot 1 again");

        KEXPECT_EQ(vm_munmap(b, 4 * PAGE_SIZE), 0);
        expect_counters_match(__kt, mm, "b unmapped");
        KEXPECT_EQ(atomic_long_read(&mm->nr_ptes), 2);
        // An unmapped address is no longer reachable.
        KEXPECT_EQ(write_u32(b, 1), -EFAULT);
    });
}

namespace {

// The batched-uncharge depth of the task that dirties a watched page while
// an unmap runs.
const struct address_space_operations *watched_aops;
struct address_space_operations watching_aops;
bool unmapping;
int uncharge_batch_seen = -1;

int set_page_dirty_watching(struct page *page)
{
    if (READ_ONCE(unmapping))
        uncharge_batch_seen = current->memcg_batch.do_batch;
    return watched_aops->set_page_dirty(page);
}

} // namespace

// An unmap's walk sums the uncharges of the pages it frees and gives them
// to the memory controller once: it runs inside a batched uncharge, as the
// file page that a dirty entry dirties on the way sees.
KTEST(fault, unmap_walk_batches_its_uncharges)
{
    with_space(__kt, "uncharge", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct file *f = shmem_file_setup("ktest-uncharge", PAGE_SIZE, 0);
        KASSERT(!IS_ERR(f));
        unsigned long a = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KASSERT(mapped_ok(a), "mmap gave %#lx", a);
        KEXPECT_EQ(write_u32(a, 1), 0);
        KEXPECT(pte_dirty(entry_of(mm, a)));
        watched_aops = f->f_mapping->a_ops;
        watching_aops = *watched_aops;
        watching_aops.set_page_dirty = set_page_dirty_watching;
        f->f_mapping->a_ops = &watching_aops;
        WRITE_ONCE(unmapping, true);
        KEXPECT_EQ(vm_munmap(a, PAGE_SIZE), 0);
        WRITE_ONCE(unmapping, false);
        f->f_mapping->a_ops = watched_aops;
        fput(f);
        KEXPECT(uncharge_batch_seen > 0, "depth %d", uncharge_batch_seen);
    });
}

// A fault report names the file region holding the instruction address;
// an address in the hole just below such a region names nothing.
KTEST(fault, report_names_only_the_region_holding_the_address)
{
    with_space(__kt, "vmaaddr", [](struct ktest *__kt, struct mm_struct *, void *) {
        struct file *f = shmem_file_setup("ktest-vmaaddr", 2 * PAGE_SIZE, 0);
        KASSERT(!IS_ERR(f));
        const unsigned long a = 0x40000000UL;
        unsigned long got = vm_mmap(f, a, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
        fput(f);
        KASSERT(got == a, "mmap gave %#lx", got);
        char region[40];
        snprintf(region, sizeof(region), "[%lx+%lx]", a, 2 * PAGE_SIZE);
        const struct {
            unsigned long ip;
            bool named;
        } cases[] = { { a + PAGE_SIZE + 12, true }, { a, true }, { a - 4, false },
                      { a - PAGE_SIZE, false } };
        for (const auto &c : cases) {
            ktest_console_capture cap;
            printk(KERN_INFO "vmaaddr ip %lx:", c.ip);
            print_vma_addr(" in ", c.ip);
            pr_cont(" end\n");
            const char *text = cap.finish();
            KEXPECT(strstr(text, "vmaaddr ip"), "nothing captured for %#lx", c.ip);
            KEXPECT_EQ(strstr(text, region) != nullptr, c.named, "ip %#lx: %s", c.ip, text);
        }
    });
}

// More pages than the gather's stack batch and every extra batch hold:
// it flushes in the middle and still frees each page.
KTEST(fault, unmap_past_the_gather_capacity_frees_every_page)
{
    with_space(__kt, "gather", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        const unsigned long n = MMU_GATHER_BUNDLE + MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH + 64;
        unsigned long a = map_anon(0, n * PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(mapped_ok(a), "mmap of %lu pages gave %#lx", n, a);
        for (unsigned long i = 0; i < n; i++)
            if (write_u32(a + i * PAGE_SIZE, (u32)i)) {
                KEXPECT(false, "write to page %lu failed", i);
                return;
            }
        expect_counters_match(__kt, mm, "touched");
        const unsigned long probes[] = { 0, MMU_GATHER_BUNDLE, MMU_GATHER_BUNDLE + MAX_GATHER_BATCH,
                                         n - 1 };
        struct page *held[4];
        for (unsigned int i = 0; i < 4; i++) {
            held[i] = page_at(mm, a + probes[i] * PAGE_SIZE);
            KASSERT(held[i]);
            get_page(held[i]);
        }
        KEXPECT_EQ(vm_munmap(a, n * PAGE_SIZE), 0);
        lru_add_drain();
        for (unsigned int i = 0; i < 4; i++) {
            KEXPECT_EQ(page_count(held[i]), 1, "page %lu", probes[i]);
            KEXPECT_EQ(page_mapcount(held[i]), 0, "page %lu", probes[i]);
            put_page(held[i]);
        }
        expect_counters_match(__kt, mm, "unmapped");
        KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
    });
}

// ---- Copy-on-write after fork -----------------------------------------------------------------

namespace {

struct fork_case {
    const char *name;
    bool parent_writes, child_writes;
};

void cow_case(struct ktest *__kt, struct mm_struct *parent, const fork_case &c)
{
    constexpr unsigned int N = 3;
    unsigned long a = map_anon(0, N * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KASSERT(mapped_ok(a));
    for (unsigned int i = 0; i < N; i++)
        KEXPECT_EQ(write_u32(a + i * PAGE_SIZE, 100 + i), 0);

    struct mm_struct *child = fork_space(__kt, parent);
    KASSERT(child);
    for (unsigned int i = 0; i < N; i++) {
        struct page *pg = page_at(parent, a + i * PAGE_SIZE);
        KASSERT(pg);
        KEXPECT_EQ(page_mapcount(pg), 2, "%s: page %u shared after fork", c.name, i);
        KEXPECT(!pte_write(entry_of(parent, a + i * PAGE_SIZE)), "%s: parent entry writable",
                c.name);
        KEXPECT(!pte_write(entry_of(child, a + i * PAGE_SIZE)), "%s: child entry writable",
                c.name);
        KEXPECT_EQ(page_at(child, a + i * PAGE_SIZE), pg, "%s: page %u", c.name, i);
    }
    expect_counters_match(__kt, child, c.name);

    // Page 0 is written by the chosen sides, page 2 by nobody.
    if (c.parent_writes)
        KEXPECT_EQ(write_u32(a, 200), 0);
    unuse_mm(parent);
    use_mm(child);
    int err;
    KEXPECT_EQ(read_u32(a, &err), 100u, "%s: the child sees the value of the fork", c.name);
    if (c.child_writes)
        KEXPECT_EQ(write_u32(a, 300), 0);
    KEXPECT_EQ(read_u32(a, &err), c.child_writes ? 300u : 100u, "%s: child", c.name);
    KEXPECT_EQ(read_u32(a + 2 * PAGE_SIZE, &err), 102u, "%s", c.name);
    expect_counters_match(__kt, child, c.name);
    unuse_mm(child);
    use_mm(parent);
    KEXPECT_EQ(read_u32(a, &err), c.parent_writes ? 200u : 100u, "%s: parent", c.name);
    expect_counters_match(__kt, parent, c.name);

    struct page *p0 = page_at(parent, a), *c0 = page_at(child, a);
    if (c.parent_writes || c.child_writes) {
        KEXPECT(p0 != c0, "%s: a written page is still shared", c.name);
        KEXPECT_EQ(page_mapcount(p0), 1, "%s", c.name);
        KEXPECT_EQ(page_mapcount(c0), 1, "%s", c.name);
    } else {
        KEXPECT_EQ(p0, c0, "%s", c.name);
    }
    struct page *p2 = page_at(parent, a + 2 * PAGE_SIZE);
    KEXPECT_EQ(p2, page_at(child, a + 2 * PAGE_SIZE), "%s: untouched page", c.name);
    KEXPECT_EQ(page_mapcount(p2), 2, "%s: untouched page", c.name);

    mmput(child);
    // The child's mappings are gone: the parent owns its pages alone, and a
    // write reuses the page instead of copying it.
    KEXPECT_EQ(page_mapcount(p2), 1, "%s", c.name);
    KEXPECT_EQ(write_u32(a + 2 * PAGE_SIZE, 5), 0);
    KEXPECT_EQ(page_at(parent, a + 2 * PAGE_SIZE), p2, "%s: sole owner reuses", c.name);
    KEXPECT_EQ(vm_munmap(a, N * PAGE_SIZE), 0);
}

} // namespace

KTEST(fault, copy_on_write_after_fork)
{
    static const fork_case cases[] = {
        { "parent writes", true, false },
        { "child writes", false, true },
        { "both write", true, true },
        { "nobody writes", false, false },
    };
    for (const auto &c : cases)
        with_space(__kt, "cow", [](struct ktest *__kt, struct mm_struct *mm, void *arg) {
            cow_case(__kt, mm, *static_cast<const fork_case *>(arg));
        }, (void *)&c);
}

// A read before the fork maps the zero page in both; a write copies from
// it as zeroes, never writes it.
KTEST(fault, write_after_fork_to_a_zero_page)
{
    with_space(__kt, "cow-zero", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        unsigned long a = map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(mapped_ok(a));
        int err;
        KEXPECT_EQ(read_u32(a, &err), 0u);
        // A region with only the zero page has no private pages: fork
        // leaves the child's table empty and the child faults it in again.
        struct mm_struct *child = fork_space(__kt, mm);
        KASSERT(child);
        KEXPECT(pte_none(entry_of(child, a)));
        KEXPECT_EQ(write_u32(a + 4, 9), 0);
        KEXPECT(pte_pfn(entry_of(mm, a)) != zero_pfn);
        KEXPECT_EQ(read_u32(a, &err), 0u);
        unuse_mm(mm);
        use_mm(child);
        KEXPECT_EQ(read_u32(a + 4, &err), 0u, "the child sees zeroes");
        KEXPECT_EQ(pte_pfn(entry_of(child, a)), zero_pfn);
        unuse_mm(child);
        use_mm(mm);
        KEXPECT_EQ(read_u32(a + 4, &err), 9u);
        expect_counters_match(__kt, mm, "parent");
        expect_counters_match(__kt, child, "child");
        mmput(child);
    });
}

// A write that copies a locked region's page away from a child that shares
// it munlocks the old page, under its lock: the child's copy of the region
// is not locked, so the page leaves the mlocked state.
KTEST(fault, copy_from_a_locked_page_munlocks_it)
{
    with_space(__kt, "cow-locked", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        unsigned long a = map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(mapped_ok(a));
        KASSERT(sys_mlock(a, PAGE_SIZE) == 0);
        struct page *old = page_at(mm, a);
        KASSERT(old && PageMlocked(old));
        get_page(old);
        struct mm_struct *child = fork_space(__kt, mm);
        KASSERT(child);
        // As fork leaves it: the child's region is not locked.
        down_write(&child->mmap_sem);
        find_vma(child, a)->vm_flags &= ~VM_LOCKED;
        up_write(&child->mmap_sem);
        KEXPECT_EQ(page_mapcount(old), 2);
        KEXPECT_EQ(write_u32(a, 7), 0);
        KEXPECT(page_at(mm, a) != old, "the write copied");
        KEXPECT(!PageMlocked(old), "the child's page is no longer mlocked");
        KEXPECT_EQ(page_mapcount(old), 1);
        put_page(old);
        mmput(child);
    });
}

// ---- Stack growth and refused accesses --------------------------------------------------------

KTEST(fault, stack_grows_down_and_refuses_what_it_must)
{
    with_space(__kt, "stack", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        const unsigned long top = 0x20000000;
        unsigned long s = map_anon(top - PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_GROWSDOWN);
        KASSERT(s == top - PAGE_SIZE, "mmap gave %#lx", s);
        // A kernel access several pages below grows the region down to it.
        unsigned long below = s - 3 * PAGE_SIZE;
        KEXPECT_EQ(write_u32(below + 16, 0x5a), 0);
        int err;
        KEXPECT_EQ(read_u32(below + 16, &err), 0x5au);
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(mm, below);
        bool grown = vma && vma->vm_start <= below && (vma->vm_flags & VM_GROWSDOWN);
        up_read(&mm->mmap_sem);
        KEXPECT(grown, "the stack did not grow to %#lx", below);
        expect_counters_match(__kt, mm, "grown");

        // A region that does not grow down ends exactly where a stack
        // starts: the stack's first page cannot keep its guard page.
        const unsigned long x = 0x30000000;
        KASSERT(map_anon(x, PAGE_SIZE, PROT_READ | PROT_WRITE) == x);
        KASSERT(map_anon(x + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_GROWSDOWN) == x + PAGE_SIZE);

        const struct {
            const char *name;
            unsigned long addr;
            bool write;
            int err;
        } cases[] = {
            { "gap below a region that does not grow", x - PAGE_SIZE, false, -EFAULT },
            { "first page of a stack on a neighbour", x + PAGE_SIZE, false, -EFAULT },
            { "the neighbour itself", x, true, 0 },
            { "no region at all", 0x70000000, false, -EFAULT },
        };
        for (const auto &c : cases) {
            int got = c.write ? write_u32(c.addr, 1) : (read_u32(c.addr, &err), err);
            KEXPECT_EQ(got, c.err, "%s (%#lx)", c.name, c.addr);
        }
    });
}

namespace {

// Turns the group's out-of-memory handling of the fault it serves off
// early, as a path that lost track of it would; the page is not there.
int fault_losing_oom_handling(struct vm_area_struct *, struct vm_fault *)
{
    current->memcg_oom.may_oom = 0;
    return VM_FAULT_SIGBUS;
}

const struct vm_operations_struct oom_handling_lost_ops = { .fault = fault_losing_oom_handling };

} // namespace

// User faults do not nest: one that finds the group's out-of-memory
// handling already on warns, and so does one that finds it off at its end.
KTEST(fault, user_fault_warns_when_oom_handling_is_out_of_step)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    with_space(__kt, "oom-step", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        unsigned long a = map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(mapped_ok(a));
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(mm, a);
        current->memcg_oom.may_oom = 1;
        KEXPECT_EQ(handle_mm_fault(mm, vma, a, FAULT_FLAG_USER), 0);
        KEXPECT_EQ((unsigned)current->memcg_oom.may_oom, 0u, "off when the fault is done");
        vma->vm_ops = &oom_handling_lost_ops;
        KEXPECT_EQ(handle_mm_fault(mm, vma, a + PAGE_SIZE, FAULT_FLAG_USER), VM_FAULT_SIGBUS);
        vma->vm_ops = nullptr;
        up_read(&mm->mmap_sem);
    });
}

KTEST(fault, protection_removed_then_restored)
{
    with_space(__kt, "mprotect", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        unsigned long a = map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(mapped_ok(a));
        KEXPECT_EQ(write_u32(a, 11), 0);
        KEXPECT_EQ(write_u32(a + PAGE_SIZE, 12), 0);
        KEXPECT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_READ), 0);
        // The entry that was writable must fault now, and the value stays.
        KEXPECT_EQ(write_u32(a, 13), -EFAULT);
        int err;
        KEXPECT_EQ(read_u32(a, &err), 11u);
        KEXPECT_EQ(err, 0);
        KEXPECT_EQ(write_u32(a + PAGE_SIZE, 14), 0, "the other page keeps its protection");
        KEXPECT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_NONE), 0);
        (void)read_u32(a, &err);
        KEXPECT_EQ(err, -EFAULT, "a no-access page is not readable");
        KEXPECT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
        KEXPECT_EQ(write_u32(a, 15), 0);
        KEXPECT_EQ(read_u32(a, &err), 15u);
        expect_counters_match(__kt, mm, "after mprotect");
    });
}

// ---- Several CPUs in one space -----------------------------------------------------------------

namespace {

constexpr unsigned int STORM_PAGES = 64;
constexpr unsigned int STORM_ROUNDS = 8;

struct storm {
    struct mm_struct *mm;
    unsigned long addr;
    atomic_t started, done, failures;
};

int storm_thread(void *p)
{
    auto *s = static_cast<storm *>(p);
    unsigned int me = (unsigned int)atomic_inc_return(&s->started) - 1;
    use_mm(s->mm);
    // Everybody starts together, so that the first faults of each page race.
    while (atomic_read(&s->started) < (int)num_online_cpus())
        cpu_relax();
    for (unsigned int r = 0; r < STORM_ROUNDS; r++) {
        for (unsigned int i = 0; i < STORM_PAGES; i++) {
            unsigned long page = s->addr + i * PAGE_SIZE;
            u32 v;
            // Half the pages are read first: zero page, then a copy of it.
            if ((i & 1) && get_user(v, user_ptr<u32>(page + 1024 + me * 4)))
                atomic_inc(&s->failures);
            if (put_user(r * 1000 + i, user_ptr<u32>(page + me * 4)))
                atomic_inc(&s->failures);
        }
    }
    unuse_mm(s->mm);
    atomic_inc(&s->done);
    return wait_for_stop();
}

} // namespace

KTEST(fault, storm_of_faults_from_every_cpu_in_one_space)
{
    with_space(__kt, "storm", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        storm s = { mm, map_anon(0, STORM_PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE), {}, {}, {} };
        KASSERT(mapped_ok(s.addr));
        struct task_struct *threads[NR_CPUS] = {};
        unsigned int cpu, n = 0;
        for_each_online_cpu(cpu) {
            threads[cpu] = kthread_create(storm_thread, &s, "fault-storm/%u", cpu);
            KASSERT(!IS_ERR(threads[cpu]));
            kthread_bind(threads[cpu], cpu);
            wake_up_process(threads[cpu]);
            n++;
        }
        // This thread waits outside the space's CPUs' way.
        for (int i = 0; i < 20000 && atomic_read(&s.done) < (int)n; i++)
            msleep(1);
        KEXPECT_EQ(atomic_read(&s.done), (int)n);
        for_each_online_cpu(cpu)
            kthread_stop(threads[cpu]);
        KEXPECT_EQ(atomic_read(&s.failures), 0);

        // Every thread's last word is in every page: no write went to a page
        // that lost a race and was thrown away.
        for (unsigned int i = 0; i < STORM_PAGES; i++)
            for (unsigned int t = 0; t < n; t++) {
                int err;
                KEXPECT_EQ(read_u32(s.addr + i * PAGE_SIZE + t * 4, &err),
                           (STORM_ROUNDS - 1) * 1000 + i, "page %u thread %u", i, t);
            }
        expect_counters_match(__kt, mm, "after the storm");
        KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), STORM_PAGES);
        KEXPECT_EQ(atomic_long_read(&mm->nr_ptes), 1, "one page table for 64 pages");
    });
}

namespace {

struct flush_probe {
    struct mm_struct *mm;
    unsigned long addr;
    atomic_t ready, go, left;
    int phase;                  // 0 read and wait; 1 read again; 2 go lazy and wait; 3 end
    u32 seen[NR_CPUS];
    bool lazy;
};

int flush_thread(void *p)
{
    auto *f = static_cast<flush_probe *>(p);
    int cpu = raw_smp_processor_id();
    use_mm(f->mm);
    u32 v = 0;
    (void)get_user(v, user_ptr<u32>(f->addr));
    f->seen[cpu] = v;
    atomic_inc(&f->ready);
    while (READ_ONCE(f->phase) == 0)
        cpu_relax();
    (void)get_user(v, user_ptr<u32>(f->addr));
    f->seen[cpu] = v;
    if (f->lazy)
        unuse_mm(f->mm);
    atomic_inc(&f->left);
    while (READ_ONCE(f->phase) < 3)
        cpu_relax();
    if (!f->lazy)
        unuse_mm(f->mm);
    return wait_for_stop();
}

// Points the entry of addr at page, behind every TLB's back.
void retarget(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
              struct page *page)
{
    spinlock_t *ptl;
    pte_t *pte = get_locked_pte(mm, addr, &ptl);
    set_pte(pte, mk_pte(page, vma->vm_page_prot));
    pte_unmap_unlock(pte, ptl);
}

} // namespace

// Every CPU that runs the space caches its translation; after the entry
// changes, a flush of the space reaches all of them. CPUs that went lazy
// meanwhile leave the space instead.
KTEST(fault, flush_reaches_every_cpu_that_ran_the_space)
{
    static const struct {
        const char *name;
        bool lazy;
    } cases[] = { { "running", false }, { "lazy", true } };
    for (const auto &c : cases) {
        static bool lazy;
        lazy = c.lazy;
        with_space(__kt, c.name, [](struct ktest *__kt, struct mm_struct *mm, void *) {
            unsigned long a = map_anon(0, PAGE_SIZE, PROT_READ);
            KASSERT(mapped_ok(a));
            struct page *pages[2] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
            KASSERT(pages[0] && pages[1]);
            for (unsigned int i = 0; i < 2; i++)
                *(u32 *)page_address(pages[i]) = 0xa0 + i;
            down_write(&mm->mmap_sem);
            struct vm_area_struct *vma = find_vma(mm, a);
            vma->vm_flags |= VM_MIXEDMAP;
            KEXPECT_EQ(vm_insert_page(vma, a, pages[0]), 0);
            up_write(&mm->mmap_sem);

            flush_probe f = {};
            f.mm = mm;
            f.addr = a;
            f.lazy = lazy;
            struct task_struct *threads[NR_CPUS] = {};
            unsigned int cpu, n = 0, me = raw_smp_processor_id();
            for_each_online_cpu(cpu) {
                if (cpu == me)
                    continue;
                threads[cpu] = kthread_create(flush_thread, &f, "fault-flush/%u", cpu);
                KASSERT(!IS_ERR(threads[cpu]));
                kthread_bind(threads[cpu], cpu);
                wake_up_process(threads[cpu]);
                n++;
            }
            if (!n)
                return;     // one CPU: nothing remote to reach
            for (int i = 0; i < 20000 && atomic_read(&f.ready) < (int)n; i++)
                msleep(1);
            KASSERT(atomic_read(&f.ready) == (int)n);
            for_each_online_cpu(cpu)
                if (threads[cpu])
                    KEXPECT(cpumask_test_cpu(cpu, mm_cpumask(mm)), "cpu %u not in the mask", cpu);

            // The entry moves to the other page; the flush of the page must
            // reach each CPU before it reads again.
            down_read(&mm->mmap_sem);
            retarget(mm, vma, a, pages[1]);
            flush_tlb_page(vma, a);
            up_read(&mm->mmap_sem);
            WRITE_ONCE(f.phase, 1);
            for (int i = 0; i < 20000 && atomic_read(&f.left) < (int)n; i++)
                msleep(1);
            for_each_online_cpu(cpu)
                if (threads[cpu])
                    KEXPECT_EQ(f.seen[cpu], 0xa1u, "cpu %u read the old page", cpu);

            if (lazy) {
                // Lazy CPUs still hold the space; the next flush drops them.
                down_read(&mm->mmap_sem);
                flush_tlb_mm(mm);
                up_read(&mm->mmap_sem);
                for_each_online_cpu(cpu)
                    if (threads[cpu])
                        KEXPECT(!cpumask_test_cpu(cpu, mm_cpumask(mm)),
                                "lazy cpu %u still in the mask", cpu);
            }
            WRITE_ONCE(f.phase, 3);
            for_each_online_cpu(cpu)
                if (threads[cpu])
                    kthread_stop(threads[cpu]);
            // Back to the inserted page, whose mapping the unmap accounts for.
            down_read(&mm->mmap_sem);
            retarget(mm, vma, a, pages[0]);
            flush_tlb_page(vma, a);
            up_read(&mm->mmap_sem);
            KEXPECT_EQ(vm_munmap(a, PAGE_SIZE), 0);
            lru_add_drain();
            for (struct page *p : pages)
                __free_page(p);
        });
    }
}

// ---- Page tables of a new space ------------------------------------------------------------

KTEST(fault, new_space_has_user_middle_tables_and_shares_the_kernel_quarter)
{
    struct mm_struct *mm = new_space();
    KASSERT(mm);
    for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++) {
        pgd_t e = mm->pgd[i];
        KEXPECT(pgd_present(e) && !pgd_bad(e), "entry %u: %#llx", i, (unsigned long long)pgd_val(e));
        for (unsigned int j = 0; j < i; j++)
            KEXPECT(pud_page_vaddr(*(pud_t *)&mm->pgd[j]) != pud_page_vaddr(*(pud_t *)&e),
                    "entries %u and %u share a middle table", j, i);
    }
    KEXPECT_EQ(pgd_val(mm->pgd[KERNEL_PGD_BOUNDARY]), pgd_val(swapper_pg_dir[KERNEL_PGD_BOUNDARY]));
    // Another case's directory with a table of its own may still wait for
    // a lazy CPU to let it go: only this one is looked for.
    KEXPECT(!on_pgd_list(mm->pgd), "shared kernel tables need no directory list");
    mmput(mm);
}

namespace {

// The hypervisor setting that every directory may share the kernel's
// middle table, put back when the case ends.
struct kernel_pmd_sharing {
    int saved = pv_info.shared_kernel_pmd;
    explicit kernel_pmd_sharing(int shared) { WRITE_ONCE(pv_info.shared_kernel_pmd, shared); }
    ~kernel_pmd_sharing() { WRITE_ONCE(pv_info.shared_kernel_pmd, saved); }
};

pmd_t *kernel_pmd_entry(pgd_t *pgd, unsigned long addr)
{
    return pmd_offset(pud_offset(pgd + pgd_index(addr), addr), addr);
}

} // namespace

// Under a hypervisor that refuses the sharing, a new directory has a
// kernel middle table of its own, copied from the kernel's and listed; a
// space on it runs and reaches new vmalloc memory; the kernel's middle
// entries reach it (a whole-area sync, an attribute change splitting a
// large page); and a directory made while sharing still goes the same way.
KTEST(fault, unshared_kernel_middle_table_is_copied_listed_and_kept_in_step)
{
    struct mm_struct *before = new_space();
    KASSERT(before);
    kernel_pmd_sharing unshared(0);
    struct mm_struct *mm = new_space();
    KASSERT(mm);
    pgd_t *kpgd = swapper_pg_dir + KERNEL_PGD_BOUNDARY;
    // The case changes the copy below: never the kernel's own table.
    KASSERT(pgd_val(mm->pgd[KERNEL_PGD_BOUNDARY]) != pgd_val(*kpgd), "a kernel middle table of its own");
    auto *own = (pmd_t *)pud_page_vaddr(*(pud_t *)&mm->pgd[KERNEL_PGD_BOUNDARY]);
    auto *ref = (pmd_t *)pud_page_vaddr(*(pud_t *)kpgd);
    const unsigned int vm_first = pmd_index(VMALLOC_START);
    KEXPECT(!memcmp(own, ref, vm_first * sizeof(pmd_t)), "the direct map copied");
    KEXPECT(on_pgd_list(mm->pgd), "listed");
    KEXPECT(pgd_page_get_mm(virt_to_page(mm->pgd)) == mm);
    KEXPECT(!on_pgd_list(before->pgd), "the shared one is not");
    mmput(before);

    with_space(__kt, "own-kernel-pmd", [](struct ktest *__kt, struct mm_struct *sp, void *) {
        KEXPECT(on_pgd_list(sp->pgd));
        unsigned long a = map_anon(0x10000000, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(a == 0x10000000);
        KEXPECT_EQ(put_user(7, user_ptr<int>(a)), 0);
        // Made after the directory was copied: reached through the fault.
        const unsigned long len = 4ul << 20;
        auto *v = (u8 *)vmalloc(len);
        KASSERT(v);
        for (unsigned long off = 0; off < len; off += PAGE_SIZE)
            WRITE_ONCE(v[off], 1);
        vfree(v);
    });

    // A middle entry the directory missed comes with the whole-area sync.
    unsigned int j = vm_first;
    while (j < PTRS_PER_PMD && !pmd_present(ref[j]))
        j++;
    KASSERT(j < PTRS_PER_PMD, "no kernel middle entry in the vmalloc area");
    own[j] = __pmd(0);
    vmalloc_sync_all();
    KEXPECT_EQ(pmd_val(own[j]), pmd_val(ref[j]), "entry %u synchronised", j);

    // Splitting a large page of the direct map reaches the copy.
    struct page *block = alloc_pages(GFP_KERNEL | __GFP_NOWARN, PMD_SHIFT - PAGE_SHIFT);
    KASSERT(block);
    unsigned long addr = (unsigned long)page_address(block);
    pmd_t *kp = kernel_pmd_entry(swapper_pg_dir, addr), *mp = kernel_pmd_entry(mm->pgd, addr);
    KEXPECT(pmd_large(*kp), "the block is one large entry");
    KEXPECT_EQ(set_memory_ro(addr, 1), 0);
    KEXPECT(!pmd_large(*kp), "split");
    KEXPECT_EQ(pmd_val(*mp), pmd_val(*kp), "the copy has the split entry");
    KEXPECT_EQ(set_memory_rw(addr, 1), 0);
    KEXPECT_EQ(pmd_val(*mp), pmd_val(*kp));
    __free_pages(block, PMD_SHIFT - PAGE_SHIFT);

    pgd_t *gone = mm->pgd;
    mmput(mm);
    KEXPECT(!on_pgd_list(gone), "off the list when freed");
}

namespace {

// The hypervisor layer's calls about one space's table pages, counted by
// frame: its three middle tables and one page table.
struct pv_table_watch {
    struct mm_struct *refuse = nullptr, *space = nullptr;
    unsigned long pmd_pfns[KERNEL_PGD_BOUNDARY] = {}, pte_pfn = 0;
    atomic_t pmd_released[KERNEL_PGD_BOUNDARY] = {}, pte_released = {}, pgd_freed = {};
};
pv_table_watch pv_watch;

PV_ABI int watch_pgd_alloc(struct mm_struct *mm)
{
    return mm == READ_ONCE(pv_watch.refuse) ? -ENOMEM : 0;
}
PV_ABI void watch_pgd_free(struct mm_struct *mm, u64 *)
{
    if (mm == READ_ONCE(pv_watch.space))
        atomic_inc(&pv_watch.pgd_freed);
}
PV_ABI void watch_release_pmd(unsigned long pfn)
{
    for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++)
        if (pfn == READ_ONCE(pv_watch.pmd_pfns[i]))
            atomic_inc(&pv_watch.pmd_released[i]);
}
PV_ABI void watch_release_pte(unsigned long pfn)
{
    if (pfn == READ_ONCE(pv_watch.pte_pfn))
        atomic_inc(&pv_watch.pte_released);
}

// The table's own slots come back, whatever the case did.
struct pv_table_guard {
    decltype(pv_mmu_ops.pgd_alloc) pgd_alloc = pv_mmu_ops.pgd_alloc;
    decltype(pv_mmu_ops.pgd_free) pgd_free = pv_mmu_ops.pgd_free;
    decltype(pv_mmu_ops.release_pmd) release_pmd = pv_mmu_ops.release_pmd;
    decltype(pv_mmu_ops.release_pte) release_pte = pv_mmu_ops.release_pte;
    pv_table_guard()
    {
        pv_watch = pv_table_watch{};
        pv_mmu_ops.pgd_alloc = watch_pgd_alloc;
        pv_mmu_ops.pgd_free = watch_pgd_free;
        pv_mmu_ops.release_pmd = watch_release_pmd;
        pv_mmu_ops.release_pte = watch_release_pte;
    }
    ~pv_table_guard()
    {
        pv_mmu_ops.pgd_alloc = pgd_alloc;
        pv_mmu_ops.pgd_free = pgd_free;
        pv_mmu_ops.release_pmd = release_pmd;
        pv_mmu_ops.release_pte = release_pte;
    }
};

} // namespace

// A hypervisor layer that refuses a new directory gets none; one that
// accepts hears of a page table freed with its region, and of every middle
// table and the directory itself when the space goes.
KTEST(fault, hypervisor_layer_hears_of_a_spaces_tables)
{
    pv_table_guard g;
    auto *bare = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
    KASSERT(bare);
    pv_watch.refuse = bare;
    KEXPECT(!pgd_alloc(bare), "a refused directory is handed out");
    pv_watch.refuse = nullptr;      // the next space may get the same address
    kfree(bare);

    with_space(__kt, "pv-tables", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        unsigned long a = map_anon(0x10000000, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KASSERT(a == 0x10000000);
        KASSERT(put_user(1, user_ptr<int>(a)) == 0);
        pmd_t *pmd = pmd_offset(pud_offset(pgd_offset(mm, a), a), a);
        KASSERT(pmd_present(*pmd));
        WRITE_ONCE(pv_watch.pte_pfn, pmd_pfn(*pmd));
        // Nothing else lies in its range: the page table goes with it.
        KEXPECT_EQ(vm_munmap(a, PAGE_SIZE), 0);
    });
    KEXPECT_EQ(atomic_read(&pv_watch.pte_released), 1, "the page table");

    // Never borrowed by a thread, the space goes at once.
    struct mm_struct *mm = new_space();
    KASSERT(mm);
    WRITE_ONCE(pv_watch.space, mm);
    for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++)
        WRITE_ONCE(pv_watch.pmd_pfns[i], __pa(pud_page_vaddr(*(pud_t *)&mm->pgd[i])) >> PAGE_SHIFT);
    mmput(mm);
    for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++)
        KEXPECT_EQ(atomic_read(&pv_watch.pmd_released[i]), 1, "middle table %u", i);
    KEXPECT_EQ(atomic_read(&pv_watch.pgd_freed), 1, "the directory");
}

// ---- Pages and frames inserted by drivers ----------------------------------------------------

// vmalloc_user memory mapped into a region: whole and in part, and every
// refusal (plain vmalloc memory, misalignment, a range past either end).
KTEST(fault, vmalloc_user_areas_map_into_regions)
{
    with_space(__kt, "remap-vmalloc", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        auto *user = (u32 *)vmalloc_user(3 * PAGE_SIZE);
        auto *plain = (u32 *)vmalloc(PAGE_SIZE);
        KASSERT(user && plain);
        for (unsigned int i = 0; i < 3; i++)
            user[i * PAGE_SIZE / 4] = 0xa0 + i;
        unsigned long whole = map_anon(0x10000000, 3 * PAGE_SIZE, PROT_READ);
        unsigned long part = map_anon(0x10100000, 2 * PAGE_SIZE, PROT_READ);
        KASSERT(whole == 0x10000000 && part == 0x10100000);
        char *k = (char *)user;
        down_write(&mm->mmap_sem);
        struct vm_area_struct *vw = find_vma(mm, whole), *vp = find_vma(mm, part);
        const struct {
            const char *name;
            unsigned long uaddr;
            void *kaddr;
            unsigned long size;
        } refused[] = {
            { "plain vmalloc memory", part, plain, PAGE_SIZE },
            { "user address not aligned", part + 4, k, PAGE_SIZE },
            { "kernel address not aligned", part, k + 4, PAGE_SIZE },
            { "past the area's end", part, k + 2 * PAGE_SIZE, 2 * PAGE_SIZE },
            { "past the region's end", part + PAGE_SIZE, k, 2 * PAGE_SIZE },
            { "below the region", part - PAGE_SIZE, k, PAGE_SIZE },
            { "nothing", part, k, 0 },
        };
        for (const auto &c : refused)
            KEXPECT_EQ(remap_vmalloc_range_partial(vp, c.uaddr, c.kaddr, c.size), -EINVAL,
                       "%s", c.name);
        KEXPECT(!(vp->vm_flags & VM_DONTEXPAND));
        // The region is three pages: from page 1 the area has only two.
        KEXPECT_EQ(remap_vmalloc_range(vw, user, 1), -EINVAL);
        // An offset past the area never reaches another one's pages.
        auto *other = (char *)vmalloc_user(3 * PAGE_SIZE);
        KASSERT(other);
        char *low = min(k, other), *high = max(k, other);
        KEXPECT_EQ(remap_vmalloc_range(vw, low, (unsigned long)(high - low) >> PAGE_SHIFT), -EINVAL);
        KEXPECT(pte_none(entry_of(mm, whole)));
        vfree(other);
        KEXPECT_EQ(remap_vmalloc_range(vw, user, 0), 0);
        KEXPECT_EQ(remap_vmalloc_range_partial(vp, part + PAGE_SIZE, k + 2 * PAGE_SIZE, 1), 0);
        KEXPECT_EQ(vw->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
        up_write(&mm->mmap_sem);
        int err;
        for (unsigned int i = 0; i < 3; i++)
            KEXPECT_EQ(read_u32(whole + i * PAGE_SIZE, &err), 0xa0u + i);
        KEXPECT_EQ(read_u32(part + PAGE_SIZE, &err), 0xa2u);
        KEXPECT(pte_none(entry_of(mm, part)), "the part left page 0 alone");
        KEXPECT_EQ(vm_munmap(whole, 3 * PAGE_SIZE), 0);
        KEXPECT_EQ(vm_munmap(part, 2 * PAGE_SIZE), 0);
        vfree(user);
        vfree(plain);
    });
}

KTEST(fault, inserted_pages_and_frames)
{
    with_space(__kt, "insert", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct page *block = alloc_pages(GFP_KERNEL, 2);
        struct page *single = alloc_page(GFP_KERNEL);
        KASSERT(block && single);
        for (unsigned int i = 0; i < 4; i++)
            *(u32 *)page_address(block + i) = 0xf0 + i;
        *(u32 *)page_address(single) = 0xf5;
        const unsigned long len[4] = { 4 * PAGE_SIZE, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 4 * PAGE_SIZE };
        unsigned long addr[4];
        // Apart from each other, so that no two regions merge.
        for (unsigned int i = 0; i < 4; i++) {
            unsigned long at = 0x10000000 + i * 0x100000;
            addr[i] = map_anon(at, len[i], i == 3 ? PROT_READ | PROT_WRITE : PROT_READ);
            KASSERT(addr[i] == at);
        }
        const unsigned long a = addr[0], b = addr[1], c = addr[2], d = addr[3];
        phys_addr_t start = page_to_phys(block);
        int err;

        down_write(&mm->mmap_sem);
        struct vm_area_struct *va = find_vma(mm, a), *vb = find_vma(mm, b), *vc = find_vma(mm, c),
                              *vd = find_vma(mm, d);
        // Three pages of memory cannot fill a four-page region.
        va->vm_pgoff = 0;
        KEXPECT_EQ(vm_iomap_memory(va, start, 3 * PAGE_SIZE), -EINVAL);
        // From page 1 of the memory: frames 1 and 2 fill two pages.
        vb->vm_pgoff = 1;
        KEXPECT_EQ(vm_iomap_memory(vb, start, 3 * PAGE_SIZE), 0);
        KEXPECT(vb->vm_flags & VM_PFNMAP);
        // Twice at one address: the second finds the slot taken.
        KEXPECT_EQ(vm_insert_page(vc, c, single), 0);
        KEXPECT_EQ(vm_insert_page(vc, c, single), -EBUSY);
        KEXPECT_EQ(vm_insert_page(vc, c + 2 * PAGE_SIZE, single), -EFAULT);
        // A private writable region takes frames only as a whole.
        KEXPECT_EQ(remap_pfn_range(vd, d, page_to_pfn(block), PAGE_SIZE, vd->vm_page_prot), -EINVAL);
        KEXPECT_EQ(zap_vma_ptes(vc, c, PAGE_SIZE), -1, "not a frame mapping");
        up_write(&mm->mmap_sem);

        KEXPECT_EQ(read_u32(b, &err), 0xf1u);
        KEXPECT_EQ(read_u32(b + PAGE_SIZE, &err), 0xf2u);
        KEXPECT_EQ(read_u32(c, &err), 0xf5u);
        KEXPECT_EQ(page_mapcount(single), 1);
        KEXPECT_EQ(page_count(single), 2);
        expect_counters_match(__kt, mm, "inserted");

        down_read(&mm->mmap_sem);
        KEXPECT_EQ(zap_vma_ptes(vb, b, 2 * PAGE_SIZE), 0);
        up_read(&mm->mmap_sem);
        KEXPECT(pte_none(entry_of(mm, b)));
        for (unsigned int i = 0; i < 4; i++)
            KEXPECT_EQ(vm_munmap(addr[i], len[i]), 0);
        lru_add_drain();
        KEXPECT_EQ(page_mapcount(single), 0);
        KEXPECT_EQ(page_count(single), 1);
        KEXPECT_EQ(page_count(block), 1, "frames mapped raw hold no references");
        __free_page(single);
        __free_pages(block, 2);
    });
}

namespace {

// Batches the watched task opened through the table's lazy slots, and the
// walk callbacks that ran inside one. Only the table is watched: the CPU's
// own mode is left alone, so switches and other CPUs see nothing new.
struct lazy_watch_state {
    struct task_struct *task;
    int depth, enters, leaves;
    int calls, inside;
} lazy_watch;

PV_ABI void lazy_watch_enter(void)
{
    if (READ_ONCE(lazy_watch.task) != current)
        return;
    lazy_watch.depth++;
    lazy_watch.enters++;
}

PV_ABI void lazy_watch_leave(void)
{
    if (READ_ONCE(lazy_watch.task) != current || !lazy_watch.depth)
        return;
    lazy_watch.depth--;
    lazy_watch.leaves++;
}

int lazy_watch_fn(pte_t *, struct page *, unsigned long, void *)
{
    lazy_watch.calls++;
    if (lazy_watch.depth)
        lazy_watch.inside++;
    return 0;
}

} // namespace

// Only where the sites call through the table ("noreplace-paravirt"):
// patched sites of the native no-operation call nothing. Frames mapped in
// bulk and range walks, of user and kernel tables, batch their entries.
KTEST(fault, frame_maps_and_range_walks_batch_their_updates)
{
    if (!noreplace_paravirt)
        return;
    with_space(__kt, "lazy", [](struct ktest *__kt, struct mm_struct *mm, void *) {
        struct page *frame = alloc_page(GFP_KERNEL);
        KASSERT(frame);
        unsigned long a = map_anon(0x10000000, PAGE_SIZE, PROT_READ);
        KASSERT(a == 0x10000000);
        pte_t *ptes[1];
        struct vm_struct *area = alloc_vm_area(PAGE_SIZE, ptes);
        KASSERT(area);

        struct pv_lazy_ops saved = pv_mmu_ops.lazy_mode;
        lazy_watch = {};
        WRITE_ONCE(lazy_watch.task, current);
        pv_mmu_ops.lazy_mode.enter = lazy_watch_enter;
        pv_mmu_ops.lazy_mode.leave = lazy_watch_leave;

        down_write(&mm->mmap_sem);
        struct vm_area_struct *v = find_vma(mm, a);
        int remapped = remap_pfn_range(v, a, page_to_pfn(frame), PAGE_SIZE, v->vm_page_prot);
        int remap_enters = lazy_watch.enters;
        int user_walk = apply_to_page_range(mm, a, PAGE_SIZE, lazy_watch_fn, nullptr);
        up_write(&mm->mmap_sem);
        int kernel_walk = apply_to_page_range(&init_mm, (unsigned long)area->addr, PAGE_SIZE,
                                              lazy_watch_fn, nullptr);

        pv_mmu_ops.lazy_mode = saved;
        WRITE_ONCE(lazy_watch.task, nullptr);

        KEXPECT_EQ(remapped, 0);
        KEXPECT_EQ(user_walk, 0);
        KEXPECT_EQ(kernel_walk, 0);
        KEXPECT(remap_enters > 0, "the frames were stored outside a batch");
        KEXPECT_EQ(lazy_watch.calls, 2);
        KEXPECT_EQ(lazy_watch.inside, 2, "callbacks that ran outside a batch");
        KEXPECT_EQ(lazy_watch.enters, lazy_watch.leaves);
        KEXPECT_EQ(lazy_watch.depth, 0);

        free_vm_area(area);
        KEXPECT_EQ(vm_munmap(a, PAGE_SIZE), 0);
        KEXPECT_EQ(page_count(frame), 1, "frames mapped raw hold no references");
        __free_page(frame);
    });
}

// Reverse mapping: anon_vma families across forks and splits, map counts
// and counters, and finding a page's VMAs.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/rmap.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/slab.h>
#include <tovra/vmstat.h>
#include <tovra/workqueue.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>

namespace {

// Cases build addresses as BASE plus a page number below PAGES. PAGES has to stay above 2, because
// one case maps an upper part of PAGES - 2 pages and another uses the page at BASE + 2 *
// PAGE_SIZE.
constexpr unsigned long BASE = 0x10000000UL;
constexpr unsigned long PAGES = 4;

// An address space of VMAs without page tables: enough for the anon_vma
// side of the reverse map.
struct fake_space {
    struct mm_struct *mm;
    // On a failed allocation mm stays null and the locks are left alone, so each case asserts s.mm
    // before it builds a VMA on it.
    explicit fake_space() : mm((struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL))
    {
        if (!mm)
            return;
        spin_lock_init(&mm->page_table_lock);
        init_rwsem(&mm->mmap_sem);
    }
    ~fake_space() { kfree(mm); }
    fake_space(const fake_space &) = delete;
    fake_space &operator=(const fake_space &) = delete;
};

// One VMA of a fake space; its chain is unlinked when it goes.
struct fake_vma {
    // Owned by this object. A null pointer means either that the allocation failed or that
    // release() has already run.
    struct vm_area_struct *vma;
    fake_vma(struct mm_struct *mm, unsigned long start, unsigned long pages,
             unsigned long flags = VM_READ | VM_WRITE)
        : vma((struct vm_area_struct *)kzalloc(sizeof(struct vm_area_struct), GFP_KERNEL))
    {
        if (!vma)
            return;
        vma->vm_mm = mm;
        vma->vm_start = start;
        vma->vm_end = start + pages * PAGE_SIZE;
        // The page offset comes from the address itself, so VMAs at different starts agree on the
        // index of a page. A VMA starting two pages above BASE gets an offset two higher than one
        // at BASE, and a page at a given address has the same index in both.
        vma->vm_pgoff = start >> PAGE_SHIFT;
        vma->vm_flags = flags;
        // An empty list makes the chain valid from the start, so release() can unlink a VMA that
        // never got an anon_vma.
        INIT_LIST_HEAD(&vma->anon_vma_chain);
    }
    ~fake_vma() { release(); }
    // Cases call this early to end a VMA in a chosen order, and the destructor calls it again at
    // scope exit. Clearing the pointer makes the second call do nothing.
    void release()
    {
        if (!vma)
            return;
        // Unlinking has to come before the free: the chain entries in the anon_vma trees point
        // back at this VMA, and a later walk would follow them into freed memory.
        unlink_anon_vmas(vma);
        kfree(vma);
        vma = nullptr;
    }
    fake_vma(const fake_vma &) = delete;
    fake_vma &operator=(const fake_vma &) = delete;
};

// Counts the anon_vmas this VMA is linked to by following the same_vma side of its chain. It takes
// no lock, so call it only while nobody else changes the chain.
int chain_length(struct vm_area_struct *vma)
{
    int n = 0;
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        n++;
    return n;
}

// What one walk saw: entry i of vmas and addrs belong together. n counts calls, so it can exceed
// the eight slots and must be bounded before it is used as an index.
struct walk_record {
    struct vm_area_struct *vmas[8];
    unsigned long addrs[8];
    int n;
};

int record_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *r = (walk_record *)arg;
    if (r->n < 8) {
        r->vmas[r->n] = vma;
        r->addrs[r->n] = address;
    }
    // Counted even when the slots are full, so a check on n sees the true number of visits.
    r->n++;
    // This value tells the walk to carry on to the next VMA. The family case relies on that, since
    // it expects up to three visits for one page.
    return UNMAP_AGAIN;
}

// Runs a full walk with the control's other fields zero, so no anon_lock callback is set. It is
// used where no other thread changes the family; the case with concurrent forks builds its own
// control instead.
walk_record walk(struct page *page)
{
    walk_record r = {};
    struct rmap_walk_control rwc = {};
    rwc.arg = &r;
    rwc.rmap_one = record_one;
    rmap_walk(page, &rwc);
    return r;
}

// True only if the VMA was visited and the address handed over was the expected one. The first
// record of the VMA decides, so a visit at a wrong address reads the same as no visit.
bool found(const walk_record &r, struct vm_area_struct *vma, unsigned long address)
{
    for (int i = 0; i < r.n && i < 8; i++)
        if (r.vmas[i] == vma)
            return r.addrs[i] == address;
    return false;
}

// The cast to a signed long lets callers subtract a baseline and compare with small expected
// differences. The count covers the page's whole zone, so only differences mean anything.
long anon_pages(struct page *page)
{
    return (long)zone_page_state_snapshot(page_zone(page), NR_ANON_PAGES);
}

// A page mapped once through the reverse map; unmapped and released at the
// end of the case.
struct anon_page {
    struct page *page = alloc_page(GFP_HIGHUSER);
    ~anon_page()
    {
        if (!page)
            return;
        // A loop, because a case may leave the page mapped more than once. Every mapping has to go
        // before the reference is dropped. Declared after the VMAs in each case, the page is also
        // destroyed before them.
        while (page_mapped(page))
            page_remove_rmap(page);
        put_page(page);
    }
};

} // namespace

KTEST(rmap, prepare_gives_a_vma_its_own_root_once)
{
    fake_space s;
    KASSERT(s.mm);
    fake_vma v(s.mm, BASE, PAGES);
    KASSERT(v.vma);
    KEXPECT_EQ(anon_vma_prepare(v.vma), 0);
    struct anon_vma *av = v.vma->anon_vma;
    KASSERT(av);
    KEXPECT(av->root == av);
    // The single reference is the one from creation; linking the VMA through its chain adds none.
    KEXPECT_EQ(atomic_read(&av->refcount), 1);
    KEXPECT_EQ(chain_length(v.vma), 1);
    KEXPECT(!rwsem_is_locked(&av->rwsem));

    KEXPECT_EQ(anon_vma_prepare(v.vma), 0);
    KEXPECT(v.vma->anon_vma == av, "a second call changes nothing");
    KEXPECT_EQ(chain_length(v.vma), 1);
}

// Builds parent, child and grandchild, then adds one page at the same address in each. A fork
// links the new VMA to all of its ancestors' anon_vmas and to one of its own, hence chains of 1, 2
// and 3. A page is therefore found from its own generation and the later ones, but not from
// earlier ones.
KTEST(rmap, fork_chains_find_each_page_from_the_generations_that_may_map_it)
{
    fake_space ps, cs, gs;
    KASSERT(ps.mm && cs.mm && gs.mm);
    fake_vma p(ps.mm, BASE, PAGES), c(cs.mm, BASE, PAGES), g(gs.mm, BASE, PAGES);
    KASSERT(p.vma && c.vma && g.vma);
    KASSERT(anon_vma_prepare(p.vma) == 0);

    // A child's VMA starts as a copy of its parent's.
    c.vma->anon_vma = p.vma->anon_vma;
    KASSERT(anon_vma_fork(c.vma, p.vma) == 0);
    g.vma->anon_vma = c.vma->anon_vma;
    KASSERT(anon_vma_fork(g.vma, c.vma) == 0);

    struct anon_vma *pa = p.vma->anon_vma, *ca = c.vma->anon_vma, *ga = g.vma->anon_vma;
    KEXPECT(pa != ca && ca != ga && pa != ga);
    KEXPECT(ca->root == pa && ga->root == pa, "one family, one root");
    KEXPECT_EQ(chain_length(p.vma), 1);
    KEXPECT_EQ(chain_length(c.vma), 2);
    KEXPECT_EQ(chain_length(g.vma), 3);
    KEXPECT_EQ(atomic_read(&pa->refcount), 3, "creation plus one per child generation");
    // Stays at 1 although g was forked from c: the grandchild's anon_vma holds its reference on
    // the root, not on its direct parent.
    KEXPECT_EQ(atomic_read(&ca->refcount), 1);
    KEXPECT_EQ(list_first_entry(&g.vma->anon_vma_chain, struct anon_vma_chain,
                                same_vma)->anon_vma, ga, "newest first");
    KEXPECT_EQ(list_last_entry(&g.vma->anon_vma_chain, struct anon_vma_chain,
                               same_vma)->anon_vma, pa, "the root's entry last");

    const unsigned long addr = BASE + 2 * PAGE_SIZE;
    anon_page in_parent, in_child, in_grandchild, shared;
    KASSERT(in_parent.page && in_child.page && in_grandchild.page && shared.page);
    page_add_new_anon_rmap(in_parent.page, p.vma, addr);
    page_add_new_anon_rmap(in_child.page, c.vma, addr);
    page_add_new_anon_rmap(in_grandchild.page, g.vma, addr);
    // Mapped through the grandchild's VMA, yet expected in all three, because this call does not
    // claim the page exclusively for that VMA.
    page_add_anon_rmap(shared.page, g.vma, addr);
    KEXPECT(page_anon_vma(shared.page) == pa, "a non-exclusive page goes to the root");
    KEXPECT(page_anon_vma(in_child.page) == ca);

    const struct {
        const char *what;
        struct page *page;
        bool p, c, g;
    } cases[] = {
        { "parent's page", in_parent.page, true, true, true },
        { "child's copy", in_child.page, false, true, true },
        { "grandchild's copy", in_grandchild.page, false, false, true },
        { "shared through the root", shared.page, true, true, true },
    };
    for (const auto &k : cases) {
        KEXPECT_EQ(k.page->index, addr >> PAGE_SHIFT, "%s", k.what);
        walk_record r = walk(k.page);
        // The flags add up to the expected visits: the child's copy gives 0 + 1 + 1 = 2. Checking
        // the count as well as each VMA also catches stray or repeated visits.
        KEXPECT_EQ(r.n, k.p + k.c + k.g, "%s", k.what);
        KEXPECT_EQ(found(r, p.vma, addr), k.p, "%s: parent", k.what);
        KEXPECT_EQ(found(r, c.vma, addr), k.c, "%s: child", k.what);
        KEXPECT_EQ(found(r, g.vma, addr), k.g, "%s: grandchild", k.what);
    }

    // The parent goes first: its pages stay findable from the others.
    p.release();
    // Unlinking the parent takes only its entry out of the root's tree. The child and grandchild
    // still have entries there, so the creation reference stays and the count remains 1 + 2 = 3.
    KEXPECT_EQ(atomic_read(&pa->refcount), 3);
    KEXPECT_EQ(walk(in_parent.page).n, 2);
    g.release();
    KEXPECT_EQ(atomic_read(&pa->refcount), 2, "the grandchild's generation went");
    walk_record r = walk(in_parent.page);
    KEXPECT_EQ(r.n, 1);
    KEXPECT(found(r, c.vma, addr));

    // Pinned, the root outlives the last VMA of the family.
    get_anon_vma(pa);
    // With the pin the count is 3. Releasing the last VMA drops the reference held by the child's
    // anon_vma and, as the root's tree empties, the creation reference: 3 - 1 - 1 = 1.
    c.release();
    KEXPECT_EQ(atomic_read(&pa->refcount), 1, "only the pin is left");
    KEXPECT(RB_EMPTY_ROOT(&pa->rb_root));
    // Drops the last reference, so pa must not be used after this.
    put_anon_vma(pa);
}

// Two VMAs share one anon_vma but cover different ranges: whole has pages 0 to 3 and upper has
// pages 2 and 3. A walk should visit only the VMAs whose range contains the page's index.
KTEST(rmap, chain_entries_are_keyed_by_the_vma_range)
{
    fake_space s;
    KASSERT(s.mm);
    fake_vma whole(s.mm, BASE, PAGES), upper(s.mm, BASE + 2 * PAGE_SIZE, PAGES - 2);
    KASSERT(whole.vma && upper.vma);
    KASSERT(anon_vma_prepare(whole.vma) == 0);
    upper.vma->anon_vma = whole.vma->anon_vma;
    // Unlike a fork, a clone links the VMA to the anon_vmas already in the source chain and
    // creates none, so the chain length stays 1.
    KASSERT(anon_vma_clone(upper.vma, whole.vma) == 0);
    KEXPECT_EQ(chain_length(upper.vma), 1);
    KEXPECT_EQ(atomic_read(&whole.vma->anon_vma->refcount), 1, "a clone takes no reference");

    for (unsigned long i = 0; i < PAGES; i++) {
        anon_page ap;
        KASSERT(ap.page);
        unsigned long addr = BASE + i * PAGE_SIZE;
        page_add_new_anon_rmap(ap.page, whole.vma, addr);
        walk_record r = walk(ap.page);
        // Page 1 lies below upper and is visited once; page 2 is its first page and is visited
        // twice, 1 + 1.
        bool in_upper = i >= 2;
        KEXPECT_EQ(r.n, 1 + in_upper, "page %lu", i);
        KEXPECT(found(r, whole.vma, addr), "page %lu", i);
        KEXPECT_EQ(found(r, upper.vma, addr), in_upper, "page %lu", i);
    }
}

KTEST(rmap, map_count_and_anon_counter_follow_first_and_last_mapping)
{
    fake_space s;
    KASSERT(s.mm);
    fake_vma v(s.mm, BASE, PAGES);
    KASSERT(v.vma && anon_vma_prepare(v.vma) == 0);
    anon_page ap;
    struct page *page = ap.page;
    KASSERT(page);
    long before = anon_pages(page);

    enum class op { add_new, add, remove };
    // Values expected after each step, not changes: mapcount is absolute and anon is relative to
    // the baseline. The counter moves only between zero and one mapping, so going from 1 to 3 and
    // back to 1 leaves it at 1. The last two steps map the page again after it was fully unmapped.
    const struct {
        op o;
        int mapcount;
        long anon;
    } steps[] = {
        { op::add_new, 1, 1 }, { op::add, 2, 1 }, { op::add, 3, 1 },
        { op::remove, 2, 1 },  { op::remove, 1, 1 }, { op::remove, 0, 0 },
        { op::add, 1, 1 },     { op::remove, 0, 0 },
    };
    int i = 0;
    for (const auto &st : steps) {
        switch (st.o) {
        case op::add_new: page_add_new_anon_rmap(page, v.vma, BASE); break;
        case op::add: page_add_anon_rmap(page, v.vma, BASE); break;
        case op::remove: page_remove_rmap(page); break;
        }
        KEXPECT_EQ(page_mapcount(page), st.mapcount, "step %d", i);
        KEXPECT_EQ(anon_pages(page) - before, st.anon, "step %d", i);
        KEXPECT(page_anon_vma(page) == v.vma->anon_vma, "the word stays, step %d", i);
        i++;
    }
    // The page has no mapping left here, so this also shows that the flag outlives the last unmap.
    KEXPECT(PageSwapBacked(page));
}

KTEST(rmap, a_new_page_of_a_locked_vma_is_unevictable)
{
    const struct {
        const char *what;
        unsigned long flags;
        int lru;
        bool mlocked;
    } cases[] = {
        { "plain", VM_READ | VM_WRITE, LRU_ACTIVE_ANON, false },
        { "locked", VM_READ | VM_WRITE | VM_LOCKED, LRU_UNEVICTABLE, true },
        { "locked I/O", VM_READ | VM_WRITE | VM_LOCKED | VM_IO, LRU_ACTIVE_ANON, false },
    };
    // Each row gets a new space, VMA and page, so flags and list placement do not carry over from
    // the row before.
    for (const auto &c : cases) {
        fake_space s;
        KASSERT(s.mm);
        fake_vma v(s.mm, BASE, PAGES, c.flags);
        KASSERT(v.vma && anon_vma_prepare(v.vma) == 0);
        anon_page ap;
        struct page *page = ap.page;
        KASSERT(page);
        long mlock_before = (long)zone_page_state_snapshot(page_zone(page), NR_MLOCK);
        page_add_new_anon_rmap(page, v.vma, BASE);
        // New pages wait in a per-CPU batch before they reach an LRU list. Without the drain the
        // PageLRU and page_lru checks could look at a page that is not on a list yet.
        lru_add_drain();
        KEXPECT_EQ((bool)PageMlocked(page), c.mlocked, "%s", c.what);
        KEXPECT_EQ((long)zone_page_state_snapshot(page_zone(page), NR_MLOCK) - mlock_before,
                   c.mlocked ? 1L : 0L, "%s", c.what);
        KEXPECT_EQ((int)page_lru(page), c.lru, "%s", c.what);
        KEXPECT(PageLRU(page), "%s", c.what);
        // Undoes the flag and the counter together before the page is released, so the NR_MLOCK
        // baseline of the next row is not shifted by this one.
        if (PageMlocked(page)) {
            ClearPageMlocked(page);
            mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
        }
    }
}

KTEST(rmap, page_address_in_vma_needs_the_same_family_and_range)
{
    fake_space s;
    KASSERT(s.mm);
    // The first three cover the same range, so only the family can tell them apart. shifted begins
    // exactly where v ends, so with the same family only the range can rule it out.
    fake_vma v(s.mm, BASE, PAGES), other(s.mm, BASE, PAGES), bare(s.mm, BASE, PAGES),
        shifted(s.mm, BASE + PAGES * PAGE_SIZE, PAGES);
    KASSERT(v.vma && other.vma && bare.vma && shifted.vma);
    KASSERT(anon_vma_prepare(v.vma) == 0 && anon_vma_prepare(other.vma) == 0);
    shifted.vma->anon_vma = v.vma->anon_vma;
    KASSERT(anon_vma_clone(shifted.vma, v.vma) == 0);

    anon_page ap;
    KASSERT(ap.page);
    const unsigned long addr = BASE + PAGE_SIZE;
    page_add_new_anon_rmap(ap.page, v.vma, addr);
    // The function returns an address or a negative error in the same unsigned long, so the error
    // is compared in its converted form.
    const unsigned long efault = (unsigned long)-EFAULT;
    const struct {
        const char *what;
        struct vm_area_struct *vma;
        unsigned long ret;
    } cases[] = {
        { "its own VMA", v.vma, addr },
        { "another family", other.vma, efault },
        { "no anon_vma", bare.vma, efault },
        { "same family, outside the range", shifted.vma, efault },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(page_address_in_vma(ap.page, c.vma), c.ret, "%s", c.what);

    // A KSM mapping word has no anon_vma to compare.
    struct address_space *saved = ap.page->mapping;
    ap.page->mapping = (struct address_space *)((unsigned long)saved | PAGE_MAPPING_KSM);
    KEXPECT_EQ(page_address_in_vma(ap.page, v.vma), efault, "KSM");
    // Put back before the page's destructor runs, which removes the mapping and needs the original
    // word.
    ap.page->mapping = saved;
}

namespace {

struct lock_call {
    struct page *page;
    struct anon_vma *result;
    struct task_struct *task;
};

// Takes and drops the read lock once, leaving the result for the case to compare. Waiting for the
// stop request keeps the thread alive, so the task pointer stays usable until kthread_stop().
int lock_anon_vma_thread(void *arg)
{
    auto *c = (lock_call *)arg;
    c->result = page_lock_anon_vma_read(c->page);
    if (c->result)
        page_unlock_anon_vma_read(c->result);
    return wait_for_stop();
}

} // namespace

KTEST(rmap, lock_anon_vma_read_finds_only_mapped_anonymous_pages)
{
    fake_space s;
    KASSERT(s.mm);
    fake_vma v(s.mm, BASE, PAGES);
    KASSERT(v.vma && anon_vma_prepare(v.vma) == 0);
    struct anon_vma *av = v.vma->anon_vma;
    anon_page ap;
    struct page *page = ap.page;
    KASSERT(page);
    KEXPECT(!page_lock_anon_vma_read(page), "never mapped");
    page_add_new_anon_rmap(page, v.vma, BASE);

    struct anon_vma *locked = page_lock_anon_vma_read(page);
    KEXPECT(locked == av);
    KEXPECT(rwsem_is_locked(&av->rwsem));
    if (locked)
        page_unlock_anon_vma_read(locked);
    // This takes a reference without the lock: the count goes from 1 to 2 and the put below brings
    // it back.
    KEXPECT(page_get_anon_vma(page) == av);
    KEXPECT_EQ(atomic_read(&av->refcount), 2, "pinned");
    put_anon_vma(av);

    // The family is busy: the reader pins the anon_vma and sleeps.
    lock_call call = { page, nullptr, nullptr };
    // Taken before the thread starts; otherwise the reader could get the lock at once and never
    // block.
    anon_vma_lock_write(av);
    call.task = locking_ktest::run_fifo(lock_anon_vma_thread, &call, 1, "ktest_rmap_lock");
    KASSERT(!IS_ERR(call.task));
    locking_ktest::wait_until_blocked(call.task);
    KEXPECT_EQ(atomic_read(&av->refcount), 2, "pinned while it waits");
    // The unlock has to precede kthread_stop(), which waits for the thread to exit; a reader still
    // asleep on the lock would never get there. Once it returns, call.result and the reference
    // count are settled.
    anon_vma_unlock_write(av);
    kthread_stop(call.task);
    KEXPECT(call.result == av);
    KEXPECT_EQ(atomic_read(&av->refcount), 1, "the pin is gone");

    // Each row breaks one condition on an otherwise findable page. The raw _mapcount starts at -1,
    // so -1 is no mapping and 0 is one. The tags are added to the aligned pointer's low bits, and
    // the file row has none.
    const struct {
        const char *what;
        unsigned long mapping;
        int mapcount;
    } misses[] = {
        { "unmapped", (unsigned long)av + PAGE_MAPPING_ANON, -1 },
        { "KSM", (unsigned long)av + PAGE_MAPPING_ANON + PAGE_MAPPING_KSM, 0 },
        { "file", (unsigned long)av, 0 },
    };
    struct address_space *saved = page->mapping;
    for (const auto &m : misses) {
        page->mapping = (struct address_space *)m.mapping;
        atomic_set(&page->_mapcount, m.mapcount);
        KEXPECT(!page_lock_anon_vma_read(page), "%s", m.what);
        KEXPECT(!page_get_anon_vma(page), "%s", m.what);
    }
    // Restores one anonymous mapping, which the page's destructor then removes. The count check
    // after it shows that none of the failed lookups left a pin behind.
    page->mapping = saved;
    atomic_set(&page->_mapcount, 0);
    KEXPECT_EQ(atomic_read(&av->refcount), 1);
}

namespace {

// Shared by the case and its workers. ret and work are indexed by CPU, so each worker writes only
// its own slot.
struct prepare_race {
    struct vm_area_struct *vma;
    atomic_t ready;
    atomic_t go;
    int ret[NR_CPUS];
    struct work_struct work[NR_CPUS];
};
prepare_race race;

void prepare_on_cpu(struct work_struct *work)
{
    // The position of the work item in the array gives the CPU number: &race.work[3] yields 3.
    int cpu = (int)(work - race.work);
    atomic_inc(&race.ready);
    // Spinning here lines the workers up, so their calls start close together once go is set.
    while (!atomic_read(&race.go))
        cpu_relax();
    race.ret[cpu] = anon_vma_prepare(race.vma);
}

} // namespace

// Every round needs a new VMA, because only the first prepare can race; later calls find the
// anon_vma in place.
KTEST(rmap, concurrent_first_faults_install_one_anon_vma)
{
    for (int round = 0; round < 20; round++) {
        fake_space s;
        KASSERT(s.mm);
        fake_vma v(s.mm, BASE, PAGES);
        KASSERT(v.vma);
        race.vma = v.vma;
        atomic_set(&race.ready, 0);
        atomic_set(&race.go, 0);
        unsigned int cpu, self = raw_smp_processor_id();
        int others = 0;
        for_each_online_cpu(cpu) {
            if (cpu == self)
                continue;
            // Preset to a failure value, so a worker that never stored its result is noticed.
            race.ret[cpu] = -1;
            INIT_WORK(&race.work[cpu], prepare_on_cpu);
            queue_work_on((int)cpu, system_wq, &race.work[cpu]);
            others++;
        }
        // Waits until every worker is spinning. With one CPU online others is 0 and the loop ends
        // at once, leaving a plain single call.
        while (atomic_read(&race.ready) < others)
            yield();
        atomic_set(&race.go, 1);
        KEXPECT_EQ(anon_vma_prepare(v.vma), 0, "round %d", round);
        for_each_online_cpu(cpu) {
            if (cpu == self)
                continue;
            // Has to finish before ret is read, and before v goes out of scope at the end of the
            // round while a worker could still use its VMA.
            flush_work(&race.work[cpu]);
            KEXPECT_EQ(race.ret[cpu], 0, "round %d cpu %u", round, cpu);
        }
        KEXPECT(v.vma->anon_vma, "round %d", round);
        // Every caller reports success, but only one anon_vma may be linked. A loser that also
        // linked its own would show up as a longer chain.
        KEXPECT_EQ(chain_length(v.vma), 1, "round %d", round);
        if (v.vma->anon_vma)
            KEXPECT_EQ(atomic_read(&v.vma->anon_vma->refcount), 1, "round %d", round);
    }
}

namespace {

struct fork_storm {
    struct mm_struct *mm;
    struct vm_area_struct *parent;
    atomic_t stop;
    atomic_t failures;
    atomic_t forks;
    struct work_struct work[NR_CPUS];
};
fork_storm storm;

// Children come and go while the parent's page is walked.
void fork_and_unlink(struct work_struct *)
{
    // The child is destroyed at the end of each pass, so every turn adds entries to the family and
    // takes them out again. An early return also runs the destructor, which unlinks whatever was
    // set up.
    while (!atomic_read(&storm.stop)) {
        fake_vma child(storm.mm, BASE, PAGES);
        if (!child.vma) {
            atomic_inc(&storm.failures);
            return;
        }
        child.vma->anon_vma = storm.parent->anon_vma;
        if (anon_vma_fork(child.vma, storm.parent)) {
            atomic_inc(&storm.failures);
            return;
        }
        atomic_inc(&storm.forks);
        cond_resched();
    }
}

} // namespace

// The page belongs to the parent's anon_vma, so every child adds an entry to the very tree being
// walked. Whatever the children do, each walk has to visit the parent.
KTEST(rmap, walks_hold_while_children_fork_and_go_on_other_cpus)
{
    fake_space s;
    KASSERT(s.mm);
    fake_vma p(s.mm, BASE, PAGES);
    KASSERT(p.vma && anon_vma_prepare(p.vma) == 0);
    anon_page ap;
    KASSERT(ap.page);
    page_add_new_anon_rmap(ap.page, p.vma, BASE);
    storm.mm = s.mm;
    storm.parent = p.vma;
    atomic_set(&storm.stop, 0);
    atomic_set(&storm.failures, 0);
    atomic_set(&storm.forks, 0);
    unsigned int cpu, self = raw_smp_processor_id();
    for_each_online_cpu(cpu) {
        if (cpu == self)
            continue;
        INIT_WORK(&storm.work[cpu], fork_and_unlink);
        queue_work_on((int)cpu, system_wq, &storm.work[cpu]);
    }
    int walks = 0, missed = 0;
    for (int i = 0; i < 2000; i++) {
        walk_record r = {};
        struct rmap_walk_control rwc = {};
        rwc.arg = &r;
        rwc.rmap_one = record_one;
        // Workers change the tree meanwhile, so the walk has to take the family lock for reading,
        // through the variant that can sleep behind a writer.
        rwc.anon_lock = page_lock_anon_vma_read;
        rmap_walk(ap.page, &rwc);
        walks++;
        if (!found(r, p.vma, BASE))
            missed++;
        if (num_online_cpus() > 1 && i % 64 == 0)
            yield();
    }
    // Set before the flushes, because the workers loop until they see it and flush_work() would
    // otherwise wait without end.
    atomic_set(&storm.stop, 1);
    for_each_online_cpu(cpu) {
        if (cpu != self)
            flush_work(&storm.work[cpu]);
    }
    KEXPECT_EQ(missed, 0, "of %d walks, %d children", walks, atomic_read(&storm.forks));
    KEXPECT_EQ(atomic_read(&storm.failures), 0);
    // Each fork took a reference on this root, so a count above 1 would mean a child's anon_vma
    // was not released.
    KEXPECT_EQ(atomic_read(&p.vma->anon_vma->refcount), 1, "every child's reference went");
    int entries = 0;
    struct anon_vma *av = p.vma->anon_vma;
    // The range 0 to ~0UL overlaps every possible page offset, so the loop counts all entries. It
    // needs no lock because the workers have been flushed.
    for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, 0, ~0UL);
         avc; avc = anon_vma_interval_tree_iter_next(avc, 0, ~0UL))
        entries++;
    KEXPECT_EQ(entries, 1, "only the parent's entry is left");
}

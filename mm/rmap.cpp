// Reverse mapping: which page-table entries map a physical page.
//
// Anonymous pages point at an anon_vma; every VMA that may hold pages of it
// has a chain entry in its interval tree. A fork gives the child's VMA a
// new anon_vma of the same family (same root) plus entries for all of the
// parent's, so a page stays findable from every space that may map it while
// the child's own copy-on-write pages are found only through the child's.
//
// Lock order: mmap_sem, page lock, the family's root rwsem (or the file's
// i_mmap_mutex), page-table lock. A walk holds the root rwsem, so it only
// ever try-locks mmap_sem.
#include <tovra/memcontrol.h>
#include <tovra/hugetlb.h>
#include <tovra/rmap.h>
#include <tovra/ksm.h>
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mm_types.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/slab.h>
#include <tovra/highmem.h>
#include <tovra/rcupdate.h>
#include <tovra/vmstat.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <x86/pgtable.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>

extern "C" {
struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;
}

extern "C" {

// ---------------------------------------------------------------------------
// anon_vma objects and chain entries

// Runs once per object: a freed anon_vma stays a valid, lockable anon_vma
// until an RCU grace period has passed, and RCU readers may still lock it.
static void anon_vma_ctor(void *data)
{
    auto *anon_vma = (struct anon_vma *)data;
    init_rwsem(&anon_vma->rwsem);
    atomic_set(&anon_vma->refcount, 0);
    anon_vma->rb_root = RB_ROOT;
}

static struct anon_vma *anon_vma_alloc(void)
{
    auto *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
    if (anon_vma) {
        atomic_set(&anon_vma->refcount, 1);
        anon_vma->root = anon_vma;
    }
    return anon_vma;
}

static void anon_vma_free(struct anon_vma *anon_vma)
{
    // A reader that locked the family through a page (under RCU) while this
    // object was being released must be done with it before it is reused.
    if (rwsem_is_locked(&anon_vma->root->rwsem)) {
        anon_vma_lock_write(anon_vma);
        anon_vma_unlock_write(anon_vma);
    }
    kmem_cache_free(anon_vma_cachep, anon_vma);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
    return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc)
{
    kmem_cache_free(anon_vma_chain_cachep, avc);
}

// The family's root rwsem held for writing.
static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc,
                                struct anon_vma *anon_vma)
{
    avc->vma = vma;
    avc->anon_vma = anon_vma;
    list_add(&avc->same_vma, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    anon_vma_free(anon_vma);
    if (root != anon_vma && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

// All anon_vmas of one VMA share one root, so the lock is taken once for a
// whole chain; a change of root is reported once and handled.
static struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
    struct anon_vma *new_root = anon_vma->root;
    if (new_root != root) {
        if (WARN_ON_ONCE(root))
            up_write(&root->rwsem);
        root = new_root;
        down_write(&root->rwsem);
    }
    return root;
}

static void unlock_anon_vma_root(struct anon_vma *root)
{
    if (root)
        up_write(&root->rwsem);
}

int anon_vma_prepare(struct vm_area_struct *vma)
{
    if (likely(vma->anon_vma))
        return 0;
    struct mm_struct *mm = vma->vm_mm;
    struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;
    struct anon_vma *allocated = nullptr;
    struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
    if (!anon_vma) {
        anon_vma = anon_vma_alloc();
        if (unlikely(!anon_vma)) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        allocated = anon_vma;
    }

    // Faults of several threads on one VMA race to install it.
    anon_vma_lock_write(anon_vma);
    spin_lock(&mm->page_table_lock);
    if (likely(!vma->anon_vma)) {
        vma->anon_vma = anon_vma;
        anon_vma_chain_link(vma, avc, anon_vma);
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(anon_vma);

    if (unlikely(allocated))
        put_anon_vma(allocated);
    if (unlikely(avc))
        anon_vma_chain_free(avc);
    return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
    struct anon_vma_chain *pavc;
    struct anon_vma *root = nullptr;

    // Oldest first, so that dst's list ends up in src's order.
    list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
        struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
        if (unlikely(!avc)) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL);
            if (!avc) {
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        struct anon_vma *anon_vma = pavc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_chain_link(dst, avc, anon_vma);
    }
    unlock_anon_vma_root(root);
    return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
    if (!pvma->anon_vma)
        return 0;
    if (anon_vma_clone(vma, pvma))
        return -ENOMEM;

    struct anon_vma *anon_vma = anon_vma_alloc();
    if (!anon_vma)
        goto out_error;
    {
        struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
        if (!avc) {
            put_anon_vma(anon_vma);
            goto out_error;
        }
        // The child's own generation joins the parent's family.
        anon_vma->root = pvma->anon_vma->root;
        get_anon_vma(anon_vma->root);
        vma->anon_vma = anon_vma;
        anon_vma_lock_write(anon_vma);
        anon_vma_chain_link(vma, avc, anon_vma);
        anon_vma_unlock_write(anon_vma);
    }
    return 0;

out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc, *next;
    struct anon_vma *root = nullptr;

    // Unlink every entry from its tree; entries of anon_vmas that other
    // VMAs still use go now.
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
        struct anon_vma *anon_vma = avc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
        if (RB_EMPTY_ROOT(&anon_vma->rb_root))
            continue;
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
    unlock_anon_vma_root(root);

    // Freeing may take the root's lock, so it happens after it was
    // dropped. Newest first: a root goes last.
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
        put_anon_vma(avc->anon_vma);
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
}

void __init anon_vma_init(void)
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                        SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain),
                                              0, SLAB_PANIC, nullptr);
}

// ---------------------------------------------------------------------------
// From a page to its anon_vma

// NULL unless the page is a mapped anonymous (non-KSM) page, read under RCU.
static struct anon_vma *page_anon_vma_rcu(struct page *page)
{
    unsigned long mapping = (unsigned long)READ_ONCE(page->mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    if (!page_mapped(page))
        return nullptr;
    return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

struct anon_vma *page_get_anon_vma(struct page *page)
{
    rcu_read_lock();
    struct anon_vma *anon_vma = page_anon_vma_rcu(page);
    // A count of zero: the object is being freed (it may already belong to
    // another family).
    if (anon_vma && !atomic_inc_not_zero(&anon_vma->refcount))
        anon_vma = nullptr;
    rcu_read_unlock();
    // Unmapped meanwhile: the anon_vma may be unrelated to the page now.
    if (anon_vma && !page_mapped(page)) {
        put_anon_vma(anon_vma);
        return nullptr;
    }
    return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
    rcu_read_lock();
    struct anon_vma *anon_vma = page_anon_vma_rcu(page);
    if (!anon_vma) {
        rcu_read_unlock();
        return nullptr;
    }
    struct anon_vma *root_anon_vma = READ_ONCE(anon_vma->root);
    if (down_read_trylock(&root_anon_vma->rwsem)) {
        // Still mapped: the page's anon_vma cannot have been freed.
        if (!page_mapped(page)) {
            up_read(&root_anon_vma->rwsem);
            anon_vma = nullptr;
        }
        rcu_read_unlock();
        return anon_vma;
    }

    // Sleeping for the lock needs a pin instead of RCU.
    if (!atomic_inc_not_zero(&anon_vma->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    if (!page_mapped(page)) {
        rcu_read_unlock();
        put_anon_vma(anon_vma);
        return nullptr;
    }
    rcu_read_unlock();
    anon_vma_lock_read(anon_vma);
    if (atomic_dec_and_test(&anon_vma->refcount)) {
        // The last reference went while we slept: nobody maps the page
        // through it any more.
        anon_vma_unlock_read(anon_vma);
        __put_anon_vma(anon_vma);
        return nullptr;
    }
    return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma)
{
    anon_vma_unlock_read(anon_vma);
}

// ---------------------------------------------------------------------------
// Adding and removing mappings

// A huge-page VMA's index counts huge pages.
static unsigned long anon_page_index(struct vm_area_struct *vma, unsigned long address)
{
    if (unlikely(is_vm_hugetlb_page(vma)))
        return linear_hugepage_index(vma, address);
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

// An exclusive page goes to the VMA's own anon_vma; a shared one to the
// family's root, the oldest anon_vma that may map it.
static void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma,
                                 unsigned long address, int exclusive)
{
    struct anon_vma *anon_vma = vma->anon_vma;
    BUG_ON(!anon_vma);
    if (PageAnon(page))
        return;
    if (!exclusive)
        anon_vma = anon_vma->root;
    WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
    page->index = anon_page_index(vma, address);
}

// A new page of a locked VMA goes to the unevictable list at once.
static int mlocked_vma_newpage(struct vm_area_struct *vma, struct page *page)
{
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)
        return 0;
    if (!TestSetPageMlocked(page)) {
        mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
        count_vm_event(UNEVICTABLE_PGMLOCKED);
    }
    return 1;
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    __SetPageSwapBacked(page);
    atomic_set(&page->_mapcount, 0);
    mod_zone_state_safe(page_zone(page), NR_ANON_PAGES, 1, 0);
    __page_set_anon_rmap(page, vma, address, 1);
    if (!mlocked_vma_newpage(vma, page)) {
        SetPageActive(page);
        lru_cache_add(page);
    } else {
        add_page_to_unevictable_list(page);
    }
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
                           int exclusive)
{
    int first = atomic_inc_and_test(&page->_mapcount);
    if (first)
        mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
    if (unlikely(PageKsm(page)))
        return;
    if (first)
        __page_set_anon_rmap(page, vma, address, exclusive);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    do_page_add_anon_rmap(page, vma, address, 0);
}

// The page is mapped by this VMA alone (a write fault reuses it): its new
// pages' anon_vma is the narrowest that finds it.
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    struct anon_vma *anon_vma = vma->anon_vma;
    WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
}

// Huge pages are not counted in NR_ANON_PAGES.
void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    BUG_ON(!vma->anon_vma);
    if (atomic_inc_and_test(&page->_mapcount))
        __page_set_anon_rmap(page, vma, address, 0);
}

void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma,
                                unsigned long address)
{
    atomic_set(&page->_mapcount, 0);
    __page_set_anon_rmap(page, vma, address, 1);
}

// The group's statistic is updated inside its section: a concurrent charge
// move must not leave it with the old group.
void page_add_file_rmap(struct page *page)
{
    bool locked;
    unsigned long flags;
    mem_cgroup_begin_update_page_stat(page, &locked, &flags);
    if (atomic_inc_and_test(&page->_mapcount)) {
        inc_zone_page_state(page, NR_FILE_MAPPED);
        mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED);
    }
    mem_cgroup_end_update_page_stat(page, &locked, &flags);
}

void page_remove_rmap(struct page *page)
{
    bool anon = PageAnon(page);
    bool locked;
    unsigned long flags;
    if (!anon)
        mem_cgroup_begin_update_page_stat(page, &locked, &flags);
    // Huge pages count in no statistic.
    if (!atomic_add_negative(-1, &page->_mapcount) || unlikely(PageHuge(page))) {
        if (!anon)
            mem_cgroup_end_update_page_stat(page, &locked, &flags);
        return;
    }
    if (anon) {
        mem_cgroup_uncharge_page(page);
        mod_zone_page_state(page_zone(page), NR_ANON_PAGES, -1);
    } else {
        dec_zone_page_state(page, NR_FILE_MAPPED);
        mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED);
        mem_cgroup_end_update_page_stat(page, &locked, &flags);
    }
    if (unlikely(PageMlocked(page)))
        clear_page_mlock(page);
    // The mapping word stays: swap-in and migration rely on it while the
    // page is in the swap cache; the page allocator clears it on free.
}

// ---------------------------------------------------------------------------
// Locating a page in a VMA

pgoff_t page_pgoff(struct page *page)
{
    if (unlikely(PageHuge(page)))
        return page->index << compound_order(page);
    return page->index;
}

unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
    return vma->vm_start + ((page_pgoff(page) - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
    if (PageAnon(page)) {
        // KSM pages have no anon_vma here and always fail.
        struct anon_vma *page__anon_vma = page_anon_vma(page);
        if (!vma->anon_vma || !page__anon_vma ||
            vma->anon_vma->root != page__anon_vma->root)
            return (unsigned long)-EFAULT;
    } else if (page->mapping && !(vma->vm_flags & VM_NONLINEAR)) {
        // A file page lies in a linear VMA of its own mapping.
        if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping)
            return (unsigned long)-EFAULT;
    } else {
        return (unsigned long)-EFAULT;
    }
    unsigned long address = vma_address(page, vma);
    if (unlikely(address < vma->vm_start || address >= vma->vm_end))
        return (unsigned long)-EFAULT;
    return address;
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
    pgd_t *pgd = pgd_offset(mm, address);
    if (!pgd_present(*pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, address);
    if (!pud_present(*pud))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, address);
    pmd_t pmde = *pmd;
    barrier();
    if (!pmd_present(pmde))
        return nullptr;
    return pmd;
}

pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
                            spinlock_t **ptlp, int sync)
{
    if (unlikely(PageHuge(page))) {
        // The entry is a middle entry, under its table's lock.
        pte_t *pte = huge_pte_offset(mm, address);
        if (!pte)
            return nullptr;
        spinlock_t *ptl = huge_pte_lockptr(page_hstate(page), mm, pte);
        spin_lock(ptl);
        if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
            *ptlp = ptl;
            return pte;
        }
        spin_unlock(ptl);
        return nullptr;
    }
    pmd_t *pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return nullptr;
    // A large middle entry maps no page table to look into.
    pmd_t pmde = *pmd;
    barrier();
    if (pmd_large(pmde))
        return nullptr;
    // Cheap check first: a missing entry needs no lock, unless the caller
    // must not miss one being changed.
    if (!sync && !pte_present(read_pte_at(pmd, address)))
        return nullptr;
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
        *ptlp = ptl;
        return pte;
    }
    pte_unmap_unlock(pte, ptl);
    return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
    unsigned long address = vma_address(page, vma);
    if (unlikely(address < vma->vm_start || address >= vma->vm_end))
        return 0;
    spinlock_t *ptl;
    pte_t *pte = page_check_address(page, vma->vm_mm, address, &ptl, 1);
    if (!pte)
        return 0;
    pte_unmap_unlock(pte, ptl);
    return 1;
}

// ---------------------------------------------------------------------------
// The walk

static struct anon_vma *rmap_walk_anon_lock(struct page *page, struct rmap_walk_control *rwc)
{
    if (rwc->anon_lock)
        return rwc->anon_lock(page);
    // The caller keeps the anon_vma alive (page locked or otherwise pinned).
    struct anon_vma *anon_vma = page_anon_vma(page);
    if (!anon_vma)
        return nullptr;
    anon_vma_lock_read(anon_vma);
    return anon_vma;
}

static int rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc)
{
    int ret = UNMAP_AGAIN;
    struct anon_vma *anon_vma = rmap_walk_anon_lock(page, rwc);
    if (!anon_vma)
        return ret;
    pgoff_t pgoff = page_pgoff(page);
    struct anon_vma_chain *avc;
    anon_vma_interval_tree_foreach(avc, &anon_vma->rb_root, pgoff, pgoff) {
        struct vm_area_struct *vma = avc->vma;
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
        if (ret != UNMAP_AGAIN)
            break;
        if (rwc->done && rwc->done(page))
            break;
    }
    anon_vma_unlock_read(anon_vma);
    return ret;
}

// The page is locked, which keeps its mapping alive.
static int rmap_walk_file(struct page *page, struct rmap_walk_control *rwc)
{
    struct address_space *mapping = page->mapping;
    int ret = UNMAP_AGAIN;
    if (!mapping)
        return ret;
    pgoff_t pgoff = page_pgoff(page);
    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff);
         vma; vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
        if (ret != UNMAP_AGAIN)
            goto done;
        if (rwc->done && rwc->done(page))
            goto done;
    }
    if (rwc->file_nonlinear && !list_empty(&mapping->i_mmap_nonlinear))
        ret = rwc->file_nonlinear(page, mapping, rwc->arg);
done:
    mutex_unlock(&mapping->i_mmap_mutex);
    return ret;
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
    if (unlikely(PageKsm(page)))
        return rmap_walk_ksm(page, rwc);
    if (PageAnon(page))
        return rmap_walk_anon(page, rwc);
    return rmap_walk_file(page, rwc);
}

// ---------------------------------------------------------------------------
// page_referenced

static int page_referenced_one(struct page *page, struct vm_area_struct *vma,
                               unsigned long address, void *arg)
{
    auto *pra = (struct page_referenced_arg *)arg;
    spinlock_t *ptl;
    pte_t *pte = page_check_address(page, vma->vm_mm, address, &ptl, 0);
    if (!pte)
        return UNMAP_AGAIN;
    // A locked VMA keeps the page whatever its age: the caller moves it to
    // the unevictable list.
    if (vma->vm_flags & VM_LOCKED) {
        pte_unmap_unlock(pte, ptl);
        pra->vm_flags |= VM_LOCKED;
        return UNMAP_FAIL;
    }
    int referenced = 0;
    // Sequential readers' pages are not worth keeping for their use.
    if (ptep_clear_flush_young_notify(vma, address, pte) && !(vma->vm_flags & VM_SEQ_READ))
        referenced++;
    pte_unmap_unlock(pte, ptl);

    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags;
    }
    pra->mapcount--;
    if (!pra->mapcount)
        return UNMAP_SUCCESS;
    return UNMAP_AGAIN;
}

// Group reclaim counts only the references of the group's own spaces.
static bool invalid_page_referenced_vma(struct vm_area_struct *vma, void *arg)
{
    auto *pra = (struct page_referenced_arg *)arg;
    if (!mem_cgroup_disabled() && pra->memcg && !mm_match_cgroup(vma->vm_mm, pra->memcg))
        return true;
    return false;
}

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg,
                    unsigned long *vm_flags)
{
    struct page_referenced_arg pra = {};
    pra.mapcount = page_mapcount(page);
    pra.memcg = memcg;
    struct rmap_walk_control rwc = {};
    rwc.arg = &pra;
    rwc.rmap_one = page_referenced_one;
    rwc.anon_lock = page_lock_anon_vma_read;

    *vm_flags = 0;
    if (!page_mapped(page))
        return 0;
    if (!((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS))
        return 0;
    // A file or KSM page the caller has not locked is try-locked: the walk
    // needs its mapping kept alive. A busy page counts as referenced.
    bool we_locked = false;
    if (!is_locked && (!PageAnon(page) || PageKsm(page))) {
        if (!trylock_page(page))
            return 1;
        we_locked = true;
    }
    if (memcg)
        rwc.invalid_vma = invalid_page_referenced_vma;
    rmap_walk(page, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        unlock_page(page);
    return pra.referenced;
}

// ---------------------------------------------------------------------------
// page_mkclean

static int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
                            void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *pte = page_check_address(page, mm, address, &ptl, 1);
    if (!pte)
        return UNMAP_AGAIN;
    int cleaned = 0;
    if (pte_dirty(*pte) || pte_write(*pte)) {
        pte_t entry = ptep_clear_flush(vma, address, pte);
        entry = pte_wrprotect(entry);
        entry = pte_mkclean(entry);
        set_pte_at(mm, address, pte, entry);
        cleaned = 1;
    }
    pte_unmap_unlock(pte, ptl);
    if (cleaned) {
        mmu_notifier_invalidate_page(mm, address);
        (*(int *)arg)++;
    }
    return UNMAP_AGAIN;
}

static bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg)
{
    return !(vma->vm_flags & VM_SHARED);
}

int page_mkclean(struct page *page)
{
    int cleaned = 0;
    if (!page_mapped(page) || !page_mapping(page))
        return 0;
    struct rmap_walk_control rwc = {};
    rwc.arg = &cleaned;
    rwc.rmap_one = page_mkclean_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    rmap_walk(page, &rwc);
    return cleaned;
}
EXPORT_SYMBOL_GPL(page_mkclean);

// ---------------------------------------------------------------------------
// try_to_unmap

int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
                     void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    auto flags = (enum ttu_flags)(unsigned long)arg;
    int ret = UNMAP_AGAIN;
    spinlock_t *ptl;
    pte_t *pte = page_check_address(page, mm, address, &ptl, 0);
    if (!pte)
        return ret;

    if (!(flags & TTU_IGNORE_MLOCK)) {
        if (vma->vm_flags & VM_LOCKED) {
            pte_unmap_unlock(pte, ptl);
            // The walk holds the family's lock: mmap_sem only if it is free
            // at once. Otherwise reclaim retries later.
            if (down_read_trylock(&mm->mmap_sem)) {
                if (vma->vm_flags & VM_LOCKED) {
                    mlock_vma_page(page);
                    ret = UNMAP_MLOCK;
                }
                up_read(&mm->mmap_sem);
            }
            return ret;
        }
        if (TTU_ACTION(flags) == TTU_MUNLOCK)
            goto out_unmap;
    }
    if (!(flags & TTU_IGNORE_ACCESS)) {
        if (ptep_clear_flush_young_notify(vma, address, pte)) {
            ret = UNMAP_FAIL;
            goto out_unmap;
        }
    }

    // An anonymous page outside the swap cache has nowhere to keep its
    // contents but itself: only migration takes its mappings.
    if (PageAnon(page) && !PageSwapCache(page) && TTU_ACTION(flags) != TTU_MIGRATION &&
        !(PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON))) {
        ret = UNMAP_FAIL;
        goto out_unmap;
    }
    {
        pte_t pteval = ptep_clear_flush(vma, address, pte);
        if (pte_dirty(pteval))
            set_page_dirty(page);
        update_hiwater_rss(mm);

        if (PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON)) {
            // A later access finds the poison, not a fresh page. Huge
            // pages count in no counter of the mm, and their entry is a
            // middle entry written whole.
            pte_t poison = swp_entry_to_pte(make_hwpoison_entry(page));
            if (unlikely(PageHuge(page))) {
                set_huge_pte_at(mm, address, pte, poison);
            } else {
                dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
                set_pte_at(mm, address, pte, poison);
            }
        } else if (PageAnon(page)) {
            swp_entry_t entry;
            entry.val = page_private(page);
            if (PageSwapCache(page)) {
                // The entry takes a reference on the slot the page is
                // cached for.
                if (swap_duplicate(entry) < 0) {
                    set_pte_at(mm, address, pte, pteval);
                    ret = UNMAP_FAIL;
                    goto out_unmap;
                }
                // swapoff finds the space's entries from now on.
                if (list_empty(&mm->mmlist)) {
                    spin_guard g(&mmlist_lock);
                    if (list_empty(&mm->mmlist))
                        list_add(&mm->mmlist, &init_mm.mmlist);
                }
                dec_mm_counter(mm, MM_ANONPAGES);
                inc_mm_counter(mm, MM_SWAPENTS);
            } else {
                entry = make_migration_entry(page, pte_write(pteval));
            }
            pte_t swp_pte = swp_entry_to_pte(entry);
            if (pte_soft_dirty(pteval))
                swp_pte = pte_swp_mksoft_dirty(swp_pte);
            set_pte_at(mm, address, pte, swp_pte);
        } else if (TTU_ACTION(flags) == TTU_MIGRATION) {
            swp_entry_t entry = make_migration_entry(page, pte_write(pteval));
            pte_t swp_pte = swp_entry_to_pte(entry);
            if (pte_soft_dirty(pteval))
                swp_pte = pte_swp_mksoft_dirty(swp_pte);
            set_pte_at(mm, address, pte, swp_pte);
        } else if (likely(!PageHuge(page))) {
            dec_mm_counter(mm, MM_FILEPAGES);
        }
        page_remove_rmap(page);
        put_page(page);
    }

out_unmap:
    pte_unmap_unlock(pte, ptl);
    if (ret != UNMAP_FAIL)
        mmu_notifier_invalidate_page(mm, address);
    return ret;
}

// ---------------------------------------------------------------------------
// Non-linear regions: no address follows from a page's index, so reclaim
// scans them in clusters, each region keeping its cursor (a byte offset)
// in vm_private_data.

static constexpr unsigned long CLUSTER_SIZE =
    32 * PAGE_SIZE < PMD_SIZE ? 32 * PAGE_SIZE : PMD_SIZE;
static constexpr unsigned long CLUSTER_MASK = ~(CLUSTER_SIZE - 1);

// Unmaps the file pages of the cluster at cursor that were not used
// lately, leaving file entries where the index is not the linear one. In a
// locked region nothing goes: the pages are marked mlocked (check_page,
// whose lock the caller holds, always; others when their lock comes at
// once) and UNMAP_MLOCK is reported for check_page.
static int try_to_unmap_cluster(unsigned long cursor, int *mapcount,
                                struct vm_area_struct *vma, struct page *check_page)
{
    struct mm_struct *mm = vma->vm_mm;
    int ret = UNMAP_AGAIN;
    unsigned long address = (vma->vm_start + cursor) & CLUSTER_MASK;
    unsigned long end = address + CLUSTER_SIZE;
    if (address < vma->vm_start)
        address = vma->vm_start;
    if (end > vma->vm_end)
        end = vma->vm_end;

    pmd_t *pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return ret;
    unsigned long mmun_start = address, mmun_end = end;
    mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
    // Only a try: the walk holds i_mmap_mutex, which orders after
    // mmap_sem. The lock is kept only to make a locked region stay so.
    // A locked region whose mmap_sem is busy keeps its pages too: they
    // are marked when the lock comes at once, but never unmapped.
    bool locked_vma = false;
    if (down_read_trylock(&mm->mmap_sem)) {
        locked_vma = vma->vm_flags & VM_LOCKED;
        if (!locked_vma)
            up_read(&mm->mmap_sem);
    } else if (vma->vm_flags & VM_LOCKED) {
        mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
        return ret;
    }

    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
    update_hiwater_rss(mm);
    for (; address < end; pte++, address += PAGE_SIZE) {
        if (!pte_present(*pte))
            continue;
        struct page *page = vm_normal_page(vma, address, *pte);
        if (!page || PageAnon(page))
            continue;
        if (locked_vma) {
            if (page == check_page) {
                mlock_vma_page(page);
                ret = UNMAP_MLOCK;
            } else if (trylock_page(page)) {
                mlock_vma_page(page);
                unlock_page(page);
            }
            continue;
        }
        if (ptep_clear_flush_young_notify(vma, address, pte))
            continue;
        pte_t pteval = ptep_clear_flush(vma, address, pte);
        if (page->index != linear_page_index(vma, address))
            set_pte_at(mm, address, pte, pgoff_to_pte(page->index));
        if (pte_dirty(pteval))
            set_page_dirty(page);
        page_remove_rmap(page);
        page_cache_release(page);
        dec_mm_counter(mm, MM_FILEPAGES);
        (*mapcount)--;
    }
    pte_unmap_unlock(pte - 1, ptl);
    mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
    if (locked_vma)
        up_read(&mm->mmap_sem);
    return ret;
}

// i_mmap_mutex held. Unmaps clusters of every non-linear region, the
// regions taking turns, until the page's mappings are gone.
static int try_to_unmap_nonlinear(struct page *page, struct address_space *mapping, void *arg)
{
    (void)arg;
    struct vm_area_struct *vma;
    int ret = UNMAP_AGAIN;
    unsigned long max_nl_cursor = 0, max_nl_size = 0;

    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
        unsigned long cursor = (unsigned long)vma->vm_private_data;
        if (cursor > max_nl_cursor)
            max_nl_cursor = cursor;
        if (vma->vm_end - vma->vm_start > max_nl_size)
            max_nl_size = vma->vm_end - vma->vm_start;
    }
    if (max_nl_size == 0)
        return UNMAP_FAIL;
    int mapcount = page_mapcount(page);
    if (!mapcount)
        return ret;
    cond_resched();

    max_nl_size = (max_nl_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
    if (max_nl_cursor == 0)
        max_nl_cursor = CLUSTER_SIZE;
    do {
        list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
            unsigned long cursor = (unsigned long)vma->vm_private_data;
            while (cursor < max_nl_cursor && cursor < vma->vm_end - vma->vm_start) {
                if (try_to_unmap_cluster(cursor, &mapcount, vma, page) == UNMAP_MLOCK)
                    ret = UNMAP_MLOCK;
                cursor += CLUSTER_SIZE;
                vma->vm_private_data = (void *)cursor;
                if (mapcount <= 0)
                    return ret;
            }
            vma->vm_private_data = (void *)max_nl_cursor;
        }
        cond_resched();
        max_nl_cursor += CLUSTER_SIZE;
    } while (max_nl_cursor <= max_nl_size);

    // Forget where each region stopped, so that locked regions cannot keep
    // the scan going round forever.
    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear)
        vma->vm_private_data = nullptr;
    return ret;
}

// A stack that program loading is still setting up moves as a whole.
static bool is_vma_temporary_stack(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return false;
    return (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}

static bool invalid_migration_vma(struct vm_area_struct *vma, void *arg)
{
    return is_vma_temporary_stack(vma);
}

static int page_not_mapped(struct page *page)
{
    return !page_mapped(page);
}

int try_to_unmap(struct page *page, enum ttu_flags flags)
{
    struct rmap_walk_control rwc = {};
    rwc.arg = (void *)(unsigned long)flags;
    rwc.rmap_one = try_to_unmap_one;
    rwc.done = page_not_mapped;
    rwc.file_nonlinear = try_to_unmap_nonlinear;
    rwc.anon_lock = page_lock_anon_vma_read;
    if (TTU_ACTION(flags) == TTU_MIGRATION && !PageKsm(page) && PageAnon(page))
        rwc.invalid_vma = invalid_migration_vma;

    int ret = rmap_walk(page, &rwc);
    if (ret != UNMAP_MLOCK && !page_mapped(page))
        ret = UNMAP_SUCCESS;
    return ret;
}

// The page is locked and on no LRU list.
int try_to_munlock(struct page *page)
{
    struct rmap_walk_control rwc = {};
    rwc.arg = (void *)(unsigned long)TTU_MUNLOCK;
    rwc.rmap_one = try_to_unmap_one;
    rwc.done = page_not_mapped;
    rwc.anon_lock = page_lock_anon_vma_read;
    return rmap_walk(page, &rwc);
}

} // extern "C"

#pragma once
// Reverse mapping: from a physical page to the page-table entries that map
// it. Anonymous pages reach their mappings through a family of anon_vmas
// (one per VMA generation), file pages through their mapping's VMA tree.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/rwsem.h>
#include <tovra/atomic.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/init.h>
#include <tovra/spinlock.h>
#include <x86/pgtable_types.h>

struct vm_area_struct;
struct mm_struct;
struct mem_cgroup;
struct address_space;

// Objects come from a cache freed under RCU: a freed anon_vma stays an
// anon_vma until a grace period has passed, so a reader under RCU may still
// lock it and must then recheck that its page is mapped.
struct anon_vma {
    struct anon_vma *root;          // oldest of the family; itself for a root
    // Only the root's is used: written to change any family tree, read to walk.
    struct rw_semaphore rwsem;
    // 1 from creation (until the tree empties), 1 per child naming this its
    // root, plus temporary pins of walkers.
    atomic_t refcount;
    // anon_vma_chain entries, keyed by the VMA's page-index range.
    struct rb_root rb_root;
};

// One per (VMA, anon_vma) pair.
struct anon_vma_chain {
    struct vm_area_struct *vma;
    struct anon_vma *anon_vma;
    struct list_head same_vma;      // in the VMA's list, newest first; the root's last
    struct rb_node rb;              // in anon_vma->rb_root
    unsigned long rb_subtree_last;  // largest end index in this subtree
};

// try_to_unmap: an action in the low byte, modifiers above it.
enum ttu_flags {
    TTU_UNMAP = 0,
    TTU_MIGRATION = 1,
    TTU_MUNLOCK = 2,
    TTU_IGNORE_MLOCK = 0x100,
    TTU_IGNORE_ACCESS = 0x200,
    TTU_IGNORE_HWPOISON = 0x400,
};
#define TTU_ACTION_MASK 0xff
#define TTU_ACTION(x) ((enum ttu_flags)((x) & TTU_ACTION_MASK))

// Results of a walk step and of a whole walk.
#define UNMAP_SUCCESS   0
#define UNMAP_AGAIN     1       // go on
#define UNMAP_FAIL      2
#define UNMAP_MLOCK     3       // the page is in a locked VMA

struct rmap_walk_control {
    void *arg;
    // Any result but UNMAP_AGAIN ends the walk and becomes its result.
    int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long address,
                    void *arg);
    int (*done)(struct page *page);     // optional: true ends the walk
    int (*file_nonlinear)(struct page *page, struct address_space *mapping, void *arg);
    // Optional: returns the page's anon_vma locked for reading, or NULL.
    struct anon_vma *(*anon_lock)(struct page *page);
    bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

struct page_referenced_arg {
    int mapcount;                   // mappings still to be found
    int referenced;                 // young mappings found
    unsigned long vm_flags;
    struct mem_cgroup *memcg;
};

#define PAGE_MAPPING_KSM    2UL

// The chain entries of an anon_vma whose VMAs cover page indexes in
// [start, last] (mm.h declares the iterators).
#define anon_vma_interval_tree_foreach(avc, root, start, last)                  \
    for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;       \
         avc = anon_vma_interval_tree_iter_next(avc, start, last))
#define PAGE_MAPPING_FLAGS  (PAGE_MAPPING_ANON | PAGE_MAPPING_KSM)

extern "C" {
void __init anon_vma_init(void);

// These sleep; they return 0 or -ENOMEM with nothing left half-linked.
int anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);

struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);

// The caller holds the page-table lock of the entry it sets or clears.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
                           int exclusive);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma,
                                unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);

// The page's offset in base pages, as VMAs and their trees count (a huge
// page's index counts huge pages).
pgoff_t page_pgoff(struct page *page);
unsigned long vma_address(struct page *page, struct vm_area_struct *vma);
// -EFAULT (as an unsigned long) when the page cannot be in the VMA.
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
// The present PTE mapping page at address, mapped and with its lock held
// in *ptlp; NULL with nothing held otherwise.
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
                            spinlock_t **ptlp, int sync);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);

int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg,
                    unsigned long *vm_flags);
int try_to_unmap(struct page *page, enum ttu_flags flags);
int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
                     void *arg);
int try_to_munlock(struct page *page);
int page_mkclean(struct page *page);
}

static inline pte_t *page_check_address(struct page *page, struct mm_struct *mm,
                                        unsigned long address, spinlock_t **ptlp, int sync)
{
    return __page_check_address(page, mm, address, ptlp, sync);
}

static inline void get_anon_vma(struct anon_vma *anon_vma)
{
    atomic_inc(&anon_vma->refcount);
}

static inline void put_anon_vma(struct anon_vma *anon_vma)
{
    if (atomic_dec_and_test(&anon_vma->refcount))
        __put_anon_vma(anon_vma);
}

// The family lock lives in the root.
static inline void anon_vma_lock_write(struct anon_vma *anon_vma)
{
    down_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma)
{
    up_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_lock_read(struct anon_vma *anon_vma)
{
    down_read(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma)
{
    up_read(&anon_vma->root->rwsem);
}

// Fork copies a mapping of a page that is mapped already: the anon_vma and
// the counters stay as they are.
static inline void page_dup_rmap(struct page *page)
{
    atomic_inc(&page->_mapcount);
}

static inline int page_mapped(struct page *page)
{
    return atomic_read(&page->_mapcount) >= 0;
}

static inline int PageKsm(const struct page *page)
{
    return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_FLAGS;
}

// NULL unless the mapping word is an anonymous (non-KSM) one.
static inline struct anon_vma *page_anon_vma(struct page *page)
{
    unsigned long mapping = (unsigned long)page->mapping;
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

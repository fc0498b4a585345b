#pragma once
// The page frame descriptor: one struct page per 4 KiB frame, in mem_map.
// Its words are shared by whichever owner holds the frame (buddy allocator,
// slab, page cache, page tables), hence the unions.
#include <tovra/types.h>
#include <tovra/spinlock.h>

struct address_space;
struct anon_vma;
struct kmem_cache;
struct slab;

struct page {
    // Page flag bits 0..23 (page-flags.h); bits 30..31 hold the zone index.
    unsigned long flags;
    union {
        // With bit 0 set this is a struct anon_vma and the page anonymous.
        struct address_space *mapping;
        void *s_mem;
    };
    union {
        // Pages in a mapping; on a free block or a per-CPU list: the
        // migrate type recorded when it was freed or moved.
        unsigned long index;
        void *freelist;             // slab: first free object
        bool pfmemalloc;            // served from the emergency reserves
    };
    // Slab changes freelist and counters with one double-word exchange, so
    // the two words stay adjacent.
    union {
        unsigned long counters;
        struct {
            union {
                // Page-table mappings minus one; -128 marks the first page
                // of a free buddy block.
                atomic_t _mapcount;
                struct {
                    unsigned inuse : 16;
                    unsigned objects : 15;
                    unsigned frozen : 1;
                };
                int units;
            };
            // References; 0 when free and in every tail page.
            atomic_t _count;
        };
        unsigned int active;
    };
    union {
        struct list_head lru;       // free list, per-CPU list, LRU or owner list
        struct {                    // slab: per-CPU partial list
            struct page *next;
            short int pages;
            short int pobjects;
        };
        struct list_head list;
        struct slab *slab_page;
        struct callback_head callback_head;
    };
    union {
        // Free buddy block: its order. Otherwise owner data.
        unsigned long private_;
        spinlock_t *ptl;
        struct kmem_cache *slab_cache;
        struct page *first_page;    // tail page: its head
    };
} __attribute__((aligned(8)));

static_assert(sizeof(struct page) == 32, "mem_map takes 32 bytes per frame");
static_assert(offsetof(struct page, counters) == offsetof(struct page, freelist) + 4);
static_assert(offsetof(struct page, _mapcount) == offsetof(struct page, counters));
static_assert(offsetof(struct page, first_page) == 28);

// The field named `private` by the design: a C++ keyword, hence private_.
#define page_private(page)          ((page)->private_)
#define set_page_private(page, v)   ((page)->private_ = (v))

// ---- Address spaces and mapped regions ----
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/rwsem.h>
#include <tovra/cpumask.h>
#include <tovra/atomic.h>
#include <x86/pgtable_types.h>
#include <x86/mmu.h>

struct file;
struct mm_struct;
struct vm_area_struct;
struct vm_operations_struct;
struct task_struct;
struct core_state;
struct kioctx_table;
struct mmu_notifier_mm;
struct xol_area;
struct tovra_binfmt;

// Resident counters: MM_*, struct mm_rss_stat and struct task_rss_stat.
#include <tovra/mm_counters.h>

struct uprobes_state {
    struct xol_area *xol_area;
};

// Words of the saved auxiliary vector.
#define AT_VECTOR_SIZE 46

// One mapped region [vm_start, vm_end) of a user address space.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;           // first byte after the region
    // Neighbours in address order; NULL at the ends.
    struct vm_area_struct *vm_next, *vm_prev;
    struct rb_node vm_rb;
    // Largest free gap below any region of this subtree (gap below a
    // region: vm_start - vm_prev->vm_end, or vm_start for the first).
    unsigned long rb_subtree_gap;
    struct mm_struct *vm_mm;
    pgprot_t vm_page_prot;          // entry bits of this region's pages
    unsigned long vm_flags;         // VM_* (mm.h)
    union {
        struct {
            struct rb_node rb;      // in the file's interval tree
            unsigned long rb_subtree_last;
        } linear;
        struct list_head nonlinear; // on the file's nonlinear list
    } shared;
    // Anonymous reverse mapping: chain entries, newest first.
    struct list_head anon_vma_chain;
    struct anon_vma *anon_vma;
    const struct vm_operations_struct *vm_ops;
    unsigned long vm_pgoff;         // file offset of vm_start, in pages
    struct file *vm_file;
    struct file *vm_prfile;
    void *vm_private_data;
};

// A user address space. Fields up to mmap_sem and the region set are
// guarded by mmap_sem.
struct mm_struct {
    struct vm_area_struct *mmap;    // first region
    struct rb_root mm_rb;           // regions keyed by vm_start
    struct vm_area_struct *mmap_cache;  // last find_vma hit; a hint
    unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr,
                                       unsigned long len, unsigned long pgoff,
                                       unsigned long flags);
    unsigned long mmap_base;
    unsigned long mmap_legacy_base;
    unsigned long task_size;
    unsigned long highest_vm_end;   // end of the last region, 0 if none
    pgd_t *pgd;
    atomic_t mm_users;              // users of the space
    atomic_t mm_count;              // references to the structure
    atomic_long_t nr_ptes;          // user page-table pages
    int map_count;                  // regions
    // Guards middle-table installation and gap updates of stack growth.
    spinlock_t page_table_lock;
    struct rw_semaphore mmap_sem;
    struct list_head mmlist;        // spaces with swap entries
    unsigned long hiwater_rss;
    unsigned long hiwater_vm;
    unsigned long total_vm;         // pages mapped
    unsigned long locked_vm;
    unsigned long pinned_vm;
    unsigned long shared_vm;
    unsigned long exec_vm;
    unsigned long stack_vm;
    unsigned long def_flags;        // added to every new region
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[AT_VECTOR_SIZE];
    struct mm_rss_stat rss_stat;
    struct tovra_binfmt *binfmt;
    cpumask_var_t cpu_vm_mask_var;  // CPUs that have this space loaded
    mm_context_t context;
    unsigned long flags;            // MMF_*
    struct core_state *core_state;
    spinlock_t ioctx_lock;
    struct kioctx_table *ioctx_table;
    struct task_struct *owner;
    struct file *exe_file;
    struct mmu_notifier_mm *mmu_notifier_mm;
    bool tlb_flush_pending;         // a protection change is flushing
    struct uprobes_state uprobes_state;
    struct callback_head delayed_drop;
};

// Address-space flag bits (mm_struct.flags).
#define MMF_VM_MERGEABLE    16      // registered for same-page merging
#define MMF_HAS_UPROBES     19
#define MMF_RECALC_UPROBES  20

static inline struct cpumask *mm_cpumask(struct mm_struct *mm)
{
    return mm->cpu_vm_mask_var;
}

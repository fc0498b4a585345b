#pragma once
// Huge pages: the pools of each size class, per-mount subpools,
// reservations, the huge-page fault and page-table operations, and the
// hugetlbfs types that tie a file to its class.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/spinlock.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <x86/pgtable.h>
#include <tovra/mmzone.h>

struct mmu_gather;
struct seq_file;
struct user_struct;
struct ctl_table;
struct kobject;

#define HUGE_MAX_HSTATE     2
// Classes of this order or larger cannot come from the buddy allocator.
#define HUGETLB_BUDDY_ORDER_LIMIT   11
#define HSTATE_NAME_LEN     32
#define MAX_NUMNODES_HUGE   1

// One size class of huge pages.
struct hstate {
    int next_nid_to_alloc;
    int next_nid_to_free;
    unsigned int order;
    unsigned long mask;
    unsigned long max_huge_pages;       // persistent pool size last set
    unsigned long nr_huge_pages;        // free, in use and surplus
    unsigned long free_huge_pages;
    unsigned long resv_huge_pages;      // free pages promised to mappings
    unsigned long surplus_huge_pages;
    unsigned long nr_overcommit_huge_pages;
    struct list_head hugepage_activelist;
    struct list_head hugepage_freelists[MAX_NUMNODES_HUGE];
    unsigned int nr_huge_pages_node[MAX_NUMNODES_HUGE];
    unsigned int free_huge_pages_node[MAX_NUMNODES_HUGE];
    unsigned int surplus_huge_pages_node[MAX_NUMNODES_HUGE];
    char name[HSTATE_NAME_LEN];
};

// The huge-page limit of one hugetlbfs mount.
struct hugepage_subpool {
    spinlock_t lock;
    long count;         // references: 1 from the mount
    long max_hpages;
    long used_hpages;
};

// Half-open range [from, to) of huge-page indexes in a region map.
struct file_region {
    struct list_head link;
    long from;
    long to;
};

// The reservation map of a private mapping of its creator.
struct resv_map {
    struct kref refs;
    struct list_head regions;
};

// Low bits of a private huge-page mapping's vm_private_data.
#define HPAGE_RESV_OWNER    (1UL << 0)
#define HPAGE_RESV_UNMAPPED (1UL << 1)
#define HPAGE_RESV_MASK     (HPAGE_RESV_OWNER | HPAGE_RESV_UNMAPPED)

// hugetlb_file_setup's creat_flags.
enum {
    HUGETLB_SHMFS_INODE = 1,
    HUGETLB_ANONHUGE_INODE = 2,
};

#define HUGETLBFS_MAGIC 0x958458f6

// The parsed options of one hugetlbfs mount.
struct hugetlbfs_config {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    long nr_blocks;     // -1: no limit
    long nr_inodes;     // -1: no limit
    struct hstate *hstate;
};

struct hugetlbfs_sb_info {
    long max_inodes;    // -1: unlimited
    long free_inodes;
    spinlock_t stat_lock;
    struct hstate *hstate;
    struct hugepage_subpool *spool;
};

static inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
    return (struct hugetlbfs_sb_info *)sb->s_fs_info;
}

extern "C" {
extern struct hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int hugetlb_max_hstate;
extern unsigned int default_hstate_idx;
extern int sysctl_hugetlb_shm_group;
extern int hugepages_treat_as_movable;
extern const struct file_operations hugetlbfs_file_operations;
extern const struct vm_operations_struct hugetlb_vm_ops;
extern struct file_system_type hugetlbfs_fs_type;
// Guards every counter and list of every class.
extern spinlock_t hugetlb_lock;
}

#define default_hstate (hstates[default_hstate_idx])

static inline unsigned long huge_page_size(const struct hstate *h) { return PAGE_SIZE << h->order; }
static inline unsigned long huge_page_mask(const struct hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(const struct hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(const struct hstate *h) { return h->order + PAGE_SHIFT; }
static inline unsigned int pages_per_huge_page(const struct hstate *h) { return 1U << h->order; }
static inline unsigned int blocks_per_huge_page(const struct hstate *h)
{
    return (unsigned int)(huge_page_size(h) / 512);
}
static inline unsigned int hstate_index(const struct hstate *h) { return (unsigned int)(h - hstates); }

extern "C" bool is_file_shm_hugepages(struct file *file);
// A System V segment made with SHM_HUGETLB is mapped through its own file.
static inline bool is_file_hugepages(struct file *file)
{
    return file->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages(file);
}

static inline struct hstate *hstate_inode(struct inode *inode)
{
    return HUGETLBFS_SB(inode->i_sb)->hstate;
}
static inline struct hstate *hstate_file(struct file *f) { return hstate_inode(file_inode(f)); }
static inline struct hstate *hstate_vma(struct vm_area_struct *vma)
{
    return hstate_file(vma->vm_file);
}
static inline struct hstate *page_hstate(struct page *page);

static inline bool is_vm_hugetlb_page(struct vm_area_struct *vma)
{
    return (vma->vm_flags & VM_HUGETLB) != 0;
}

// A 2 MiB entry is a middle entry: the split lock of its table page.
static inline spinlock_t *huge_pte_lockptr(struct hstate *h, struct mm_struct *mm, pte_t *pte)
{
    if (huge_page_size(h) == PMD_SIZE)
        return virt_to_page(pte)->ptl;
    return &mm->page_table_lock;
}
static inline spinlock_t *huge_pte_lock(struct hstate *h, struct mm_struct *mm, pte_t *pte)
{
    spinlock_t *ptl = huge_pte_lockptr(h, mm, pte);
    spin_lock(ptl);
    return ptl;
}

// Huge entries are middle entries: stores of the whole 8 bytes at once.
static inline pte_t huge_ptep_get(pte_t *ptep) { return __pte(*(volatile u64 *)&ptep->pte); }
static inline void set_huge_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep,
                                   pte_t pte)
{
    set_64bit((volatile u64 *)&ptep->pte, pte.pte);
}
static inline pte_t huge_ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    return native_ptep_get_and_clear(ptep);
}
static inline bool huge_pte_none(pte_t pte) { return pte_none(pte); }

extern "C" {
// ---- Pools ----
struct hstate *size_to_hstate(unsigned long size);
int PageHuge(struct page *page);
int PageHeadHuge(struct page *page_head);
pgoff_t __basepage_index(struct page *page);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);
pgoff_t linear_hugepage_index(struct vm_area_struct *vma, unsigned long address);
unsigned long hugetlb_total_pages(void);
struct page *alloc_buddy_huge_page(struct hstate *h, int nid);
struct page *dequeue_huge_page_node(struct hstate *h, int nid);
void free_huge_page(struct page *page);
void update_and_free_page(struct hstate *h, struct page *page);
int free_pool_huge_page(struct hstate *h, nodemask_t *nodes, bool acct_surplus);
struct page *alloc_huge_page_node(struct hstate *h, int nid);
bool isolate_huge_page(struct page *page, struct list_head *list);
void putback_active_hugepage(struct page *page);
bool is_hugepage_active(struct page *page);
int dequeue_hwpoisoned_huge_page(struct page *hpage);
void dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn);
struct hugepage_subpool *hugepage_new_subpool(long nr_blocks);
void hugepage_put_subpool(struct hugepage_subpool *spool);
int hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta);
void hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);
void hugetlb_report_meminfo(struct seq_file *m);
int hugetlb_report_node_meminfo(int nid, char *buf);
void hugetlb_show_meminfo(void);
int hugetlb_sysctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *length, loff_t *ppos);
int hugetlb_overcommit_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                               size_t *length, loff_t *ppos);
// Resizes the persistent pool of h; the number of persistent pages after.
unsigned long set_max_huge_pages(struct hstate *h, unsigned long count);

// ---- Reservations ----
// Held by faults that instantiate a page and while a file's list of
// reserved indexes changes.
extern struct mutex hugetlb_instantiation_mutex;
int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
                          unsigned long vm_flags);
void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed);
int hugetlb_acct_memory(struct hstate *h, long delta);
struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr,
                                   int avoid_reserve);
long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr);
int vma_has_reserves(struct vm_area_struct *vma, long chg);
void reset_vma_resv_huge_pages(struct vm_area_struct *vma);

// ---- Faults and page tables ----
int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                  unsigned int flags);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz);
pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud);
int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep);
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
                                        unsigned long end, pgprot_t newprot);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                          struct page *ref_page);
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
                            unsigned long start, unsigned long end, struct page *ref_page);
void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma,
                                  unsigned long start, unsigned long end,
                                  struct page *ref_page);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src,
                            struct vm_area_struct *vma);
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
                         struct vm_area_struct **vmas, unsigned long *position,
                         unsigned long *nr_pages, long i, unsigned int flags);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int write);
struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int write);
bool is_hugetlb_entry_migration(pte_t pte);
bool is_hugetlb_entry_hwpoisoned(pte_t pte);

// ---- hugetlbfs ----
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
                                struct user_struct **user, int creat_flags, int page_size_log);
}

static inline struct hstate *page_hstate(struct page *page)
{
    return size_to_hstate(PAGE_SIZE << compound_order(page));
}

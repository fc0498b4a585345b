#pragma once
// Page migration: moving the contents and identity of in-use pages to other
// frames while they stay usable (mm/migrate.cpp).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mm_types.h>
#include <x86/pgtable_types.h>
#include <tovra/fs_mapping.h>
#include <tovra/spinlock_types.h>

struct page;
struct address_space;
struct buffer_head;
struct mm_struct;
struct vm_area_struct;

// enum migrate_mode (fs_mapping.h): MIGRATE_ASYNC never blocks,
// MIGRATE_SYNC_LIGHT may block on locks but not on write-back, MIGRATE_SYNC
// may also wait for and start write-back.
// Why pages move; only reported.
enum migrate_reason {
    MR_COMPACTION,
    MR_MEMORY_FAILURE,
    MR_MEMORY_HOTPLUG,
    MR_SYSCALL,
    MR_MEMPOLICY_MBIND,
    MR_NUMA_MISPLACED,
    MR_CMA,
};

// 1 from moving one page: a balloon page moved and the old one freed.
#define MIGRATEPAGE_SUCCESS         0
#define MIGRATEPAGE_BALLOON_SUCCESS 1

// The target for page; may set *result to where the outcome is written.
typedef struct page *new_page_t(struct page *page, unsigned long private_data, int **result);

extern "C" {
// Every page of from is isolated (counted in NR_ISOLATED_*), an isolated
// balloon page or a huge page. 0, the number of pages not moved (left on
// the list for the caller to put back), or -ENOMEM. May sleep.
int migrate_pages(struct list_head *from, new_page_t get_new_page, unsigned long private_data,
                  enum migrate_mode mode, int reason);
void putback_movable_pages(struct list_head *l);
// Bring recently added pages onto the LRU lists before isolating; return 0.
int migrate_prep(void);
int migrate_prep_local(void);

// migratepage operations and their building blocks. Old page locked.
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
                 enum migrate_mode mode);
int buffer_migrate_page(struct address_space *mapping, struct page *newpage,
                        struct page *page, enum migrate_mode mode);
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage,
                              struct page *page, struct buffer_head *head,
                              enum migrate_mode mode, int extra_count);
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage,
                                   struct page *page);
void migrate_page_copy(struct page *newpage, struct page *page);

// Fault side: waits until the page behind a migration entry is unlocked.
// The caller retries the fault.
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl);
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte);
void remove_migration_ptes(struct page *old, struct page *newpage);
}

#pragma once
// Balloon pages: pages a para-virtual balloon driver took from the system,
// kept movable through a mapping of their own so that compaction can move
// them with the driver's migratepage (mm/balloon_compaction.cpp).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mm.h>
#include <tovra/page-flags.h>
#include <tovra/fs_mapping.h>
#include <tovra/migrate.h>

struct balloon_dev_info {
    void *balloon_device;               // the driver's own descriptor
    struct address_space *mapping;      // the balloon mapping
    unsigned long isolated_pages;       // isolated for migration; pages_lock
    spinlock_t pages_lock;              // guards pages and isolated_pages
    struct list_head pages;             // through lru
};

extern "C" {
// Both return ERR_PTR(-ENOMEM) on failure.
struct balloon_dev_info *balloon_devinfo_alloc(void *balloon_dev_descriptor);
struct address_space *balloon_mapping_alloc(struct balloon_dev_info *b_dev_info,
                                            const struct address_space_operations *a_ops);
void balloon_mapping_free(struct address_space *balloon_mapping);
// A new page in the balloon, or NULL.
struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info);
// A page taken out of the balloon (with a reference), or NULL: try again.
struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info);
bool balloon_page_isolate(struct page *page);
void balloon_page_putback(struct page *page);
int balloon_page_migrate(struct page *newpage, struct page *page, enum migrate_mode mode);
}

static inline bool mapping_balloon(struct address_space *mapping)
{
    return mapping && test_bit(AS_BALLOON_MAP, &mapping->flags);
}

// No page flag of the low 24 bits, no mapping in a page table, and the
// balloon's own reference only.
// An anonymous page's mapping field holds its anon_vma, tagged: read as an
// address space its "flags" are whatever lies there, and a migration would
// take such a page for a balloon's and call through no operations.
static inline bool __is_movable_balloon_page(struct page *page)
{
    return !PageAnon(page) && mapping_balloon(page->mapping);
}
static inline bool balloon_page_movable(struct page *page)
{
    return (page->flags & PAGE_FLAGS_CHECK_AT_PREP) == 0 && page_mapcount(page) == 0 &&
           page_count(page) == 1 && __is_movable_balloon_page(page);
}
// A balloon page isolated for migration holds one more reference.
static inline bool isolated_balloon_page(struct page *page)
{
    return __is_movable_balloon_page(page) && page_count(page) == 2;
}

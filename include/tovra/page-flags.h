/*
 * Page state is packed into one word, page->flags, and macros stamp out a family of inline helpers
 * for each named bit. A few states live elsewhere in struct page: buddy membership in _mapcount,
 * anonymity in the low bit of mapping, and a compound page's destructor and order in the lru words
 * of its second page. Those fields are reused, so a reader must first establish the page's state,
 * as compound_order does by testing PG_head.
 */
#pragma once
// Page flag bits and their test/set helpers; compound page helpers.
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/atomic.h>
#include <tovra/mm_types.h>

enum pageflags {
    PG_locked,
    PG_error,
    PG_referenced,
    PG_uptodate,
    PG_dirty,
    PG_lru,
    PG_active,
    PG_slab,
    PG_owner_priv_1,
    PG_arch_1,
    PG_reserved,
    PG_private,
    PG_private_2,
    PG_writeback,
    PG_head,
    PG_tail,
    PG_swapcache,
    PG_mappedtodisk,
    PG_reclaim,
    PG_swapbacked,
    PG_unevictable,
    PG_mlocked,
    PG_uncached,
    PG_hwpoison,
    __NR_PAGEFLAGS,

    // Aliases share a bit with another flag, so setting one sets its twin: after SetPageChecked,
    // PagePinned is true as well. Only the page's current user gives the bit its meaning.
    PG_checked = PG_owner_priv_1,
    PG_pinned = PG_owner_priv_1,
    PG_savepinned = PG_dirty,
    PG_slob_free = PG_private,
    PG_fscache = PG_private_2,
};
// A new flag ahead of __NR_PAGEFLAGS trips this assertion and, if placed among the others, shifts
// the bits that the free mask below is checked against.
static_assert(__NR_PAGEFLAGS == 24);

#define NR_PAGEFLAGS                __NR_PAGEFLAGS
// With 24 flags this is 0xffffff, which leaves the zone index in bits 30 and 31 out of the check.
#define PAGE_FLAGS_CHECK_AT_PREP    ((1UL << NR_PAGEFLAGS) - 1)
#define PAGE_FLAGS_CHECK_AT_FREE \
    (1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab | \
     1UL << PG_reserved | 1UL << PG_private | 1UL << PG_private_2 | \
     1UL << PG_writeback | 1UL << PG_swapcache | 1UL << PG_unevictable | \
     1UL << PG_mlocked | 1UL << PG_hwpoison)
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0xb13ce1);

// The zone index lives in the top two bits of flags.
#define ZONES_SHIFT     2
#define ZONES_PGSHIFT   30
#define ZONES_MASK      3UL

// PageX tests; SetPageX/ClearPageX are atomic, __SetPageX/__ClearPageX are
// for pages nobody else can see yet.
#define TESTPAGEFLAG(uname, lname) \
    static inline int Page##uname(const struct page *page) \
    { return test_bit(PG_##lname, &page->flags); }
#define SETPAGEFLAG(uname, lname) \
    static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &page->flags); }
#define CLEARPAGEFLAG(uname, lname) \
    static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &page->flags); }
// A plain read-modify-write of the whole word: a concurrent atomic change to a different flag of
// the page could be lost.
#define __SETPAGEFLAG(uname, lname) \
    static inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, &page->flags); }
#define __CLEARPAGEFLAG(uname, lname) \
    static inline void __ClearPage##uname(struct page *page) { __clear_bit(PG_##lname, &page->flags); }
// Returns the old bit, so of several callers racing to set a clear flag just one sees 0.
#define TESTSETFLAG(uname, lname) \
    static inline int TestSetPage##uname(struct page *page) \
    { return test_and_set_bit(PG_##lname, &page->flags); }
#define TESTCLEARFLAG(uname, lname) \
    static inline int TestClearPage##uname(struct page *page) \
    { return test_and_clear_bit(PG_##lname, &page->flags); }
#define __TESTCLEARFLAG(uname, lname) \
    static inline int __TestClearPage##uname(struct page *page) \
    { return __test_and_clear_bit(PG_##lname, &page->flags); }

// PAGEFLAG(LRU, lru) yields PageLRU, SetPageLRU, TestClearPageLRU and so on, all acting on PG_lru.
#define PAGEFLAG(uname, lname) \
    TESTPAGEFLAG(uname, lname) SETPAGEFLAG(uname, lname) CLEARPAGEFLAG(uname, lname) \
    __SETPAGEFLAG(uname, lname) __CLEARPAGEFLAG(uname, lname) \
    TESTSETFLAG(uname, lname) TESTCLEARFLAG(uname, lname) __TESTCLEARFLAG(uname, lname)

PAGEFLAG(Locked, locked)
PAGEFLAG(Error, error)
PAGEFLAG(Referenced, referenced)
PAGEFLAG(Uptodate, uptodate)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(LRU, lru)
PAGEFLAG(Active, active)
PAGEFLAG(Slab, slab)
PAGEFLAG(Checked, checked)
PAGEFLAG(Pinned, pinned)
PAGEFLAG(SavePinned, savepinned)
PAGEFLAG(Arch1, arch_1)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Private, private)
PAGEFLAG(Private2, private_2)
PAGEFLAG(SlobFree, slob_free)
PAGEFLAG(Writeback, writeback)
PAGEFLAG(Head, head)
PAGEFLAG(Tail, tail)
PAGEFLAG(SwapCache, swapcache)
PAGEFLAG(MappedToDisk, mappedtodisk)
PAGEFLAG(Reclaim, reclaim)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(Unevictable, unevictable)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(Uncached, uncached)
PAGEFLAG(HWPoison, hwpoison)

// Private data of the file system (buffers) or of a cache behind it.
static inline bool page_has_private(const struct page *page)
{
    return PagePrivate(page) || PagePrivate2(page);
}

// The first page of a free buddy block carries this map count.
#define PAGE_BUDDY_MAPCOUNT_VALUE   (-128)

static inline int PageBuddy(const struct page *page)
{
    return atomic_read(&page->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
static inline void __SetPageBuddy(struct page *page)
{
    // Overwrites the map count, so the page must have no mappings left.
    atomic_set(&page->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE);
}
static inline void __ClearPageBuddy(struct page *page)
{
    // -1 is the count of a page with no mappings.
    atomic_set(&page->_mapcount, -1);
}

#define PAGE_MAPPING_ANON 1UL
static inline int PageAnon(const struct page *page)
{
    // The bit is a tag inside the pointer, so mapping must have it masked off before being
    // dereferenced. A null mapping gives 0.
    return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}

// Compound pages: head has PG_head, every other page PG_tail and first_page.
// page[1].lru holds the destructor (first word) and the order (second word).
typedef void compound_page_dtor(struct page *);

static inline int PageCompound(const struct page *page)
{
    return (page->flags & (1UL << PG_head | 1UL << PG_tail)) != 0;
}
static inline struct page *compound_head(struct page *page)
{
    // first_page is meaningful only while PG_tail is set; a head or an ordinary page is returned
    // unchanged.
    return PageTail(page) ? page->first_page : page;
}
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
    // Needs a second page, so order 1 or more, whose lru is not linking it into a list.
    page[1].lru.next = (struct list_head *)(void *)dtor;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
    return (compound_page_dtor *)(void *)page[1].lru.next;
}
static inline unsigned int compound_order(const struct page *page)
{
    // An ordinary page's neighbour is unrelated, so page[1] is read only behind a head. A tail
    // also gives 0; go through compound_head first.
    if (!PageHead(page))
        return 0;
    return (unsigned int)(unsigned long)page[1].lru.prev;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
    // The number itself is stored as a pointer value: order 3, for 8 pages, is kept as address 3
    // and must never be followed.
    page[1].lru.prev = (struct list_head *)order;
}

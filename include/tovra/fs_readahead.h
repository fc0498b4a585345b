#pragma once
// Readahead state of an open file and the readahead entry points.
#include <tovra/types.h>

struct address_space;
struct file;
struct page;
struct list_head;

// Readahead window of an open file. Updated without a lock: racing readers
// of one file can only make it less accurate.
struct file_ra_state {
    unsigned long start;        // first page index of the current window
    unsigned int size;          // pages in the window
    unsigned int async_size;    // the last async_size pages; the first of them is the marker
    unsigned int ra_pages;      // largest window, 0 disables readahead
    unsigned int mmap_miss;     // mapping faults that missed the cache
    loff_t prev_pos;            // byte after the previous read, -1 initially
};


// Largest chunk of a forced readahead, in pages.
#define MAX_FORCED_READAHEAD    512

extern "C" {
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
unsigned long max_sane_readahead(unsigned long nr);
unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping,
                        struct file *filp);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra,
                               struct file *filp, pgoff_t offset, unsigned long req_size);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra,
                                struct file *filp, struct page *page, pgoff_t offset,
                                unsigned long req_size);
int force_page_cache_readahead(struct address_space *mapping, struct file *filp,
                               pgoff_t offset, unsigned long nr_to_read);
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
                              pgoff_t offset, unsigned long nr_to_read,
                              unsigned long lookahead_size);
int read_cache_pages(struct address_space *mapping, struct list_head *pages,
                     int (*filler)(void *data, struct page *page), void *data);
}

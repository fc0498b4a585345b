#pragma once
// Multi-page I/O of page-cache pages without buffer heads (fs/mpage.cpp).
#include <tovra/buffer_head.h>

struct address_space;
struct list_head;
struct page;
struct writeback_control;

extern "C" {
// pages: new pages linked through lru, in reverse order; each is added
// to the cache and read. Returns 0.
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
                    get_block_t get_block);
int mpage_readpage(struct page *page, get_block_t get_block);
// get_block NULL: every page through the mapping's writepage.
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc,
                     get_block_t get_block);
// -EAGAIN: the page is not of one piece; it is still locked and dirty.
int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc);
}

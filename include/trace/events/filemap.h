#pragma once
// The page cache's events: a page added to a file's cache, and removed.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM filemap
#include <tovra/trace_events.h>
#include <tovra/mm.h>
#include <tovra/fs_mapping.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>

// The byte offset is computed in 32 bits, as the index's unit says.
DECLARE_EVENT_CLASS(mm_filemap_op_page_cache,
    TP_PROTO(struct page *page),
    TP_ARGS(page),
    TP_FIELDS(__field(struct page *, page) __field(unsigned long, i_ino)
              __field(unsigned long, index) __field(dev_t, s_dev)),
    TP_ASSIGN(REC->page = page; REC->i_ino = page->mapping->host->i_ino;
              REC->index = page->index;
              REC->s_dev = page->mapping->host->i_sb ? page->mapping->host->i_sb->s_dev
                                                      : page->mapping->host->i_rdev;),
    "dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu", (int)(REC->s_dev >> 20),
    (int)(REC->s_dev & 0xfffff), REC->i_ino, REC->page, (unsigned long)(REC->page - mem_map),
    REC->index << 12)
DEFINE_EVENT(mm_filemap_op_page_cache, mm_filemap_delete_from_page_cache,
    TP_PROTO(struct page *page), TP_ARGS(page))
DEFINE_EVENT(mm_filemap_op_page_cache, mm_filemap_add_to_page_cache,
    TP_PROTO(struct page *page), TP_ARGS(page))

#pragma once
// The allocators' events: slab objects allocated and freed, and blocks of
// the page allocator, its per-CPU lists and its fallback to other types.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM kmem
#include <tovra/trace_events.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>

// The flag table is written out at each use: the format file shows the print
// arguments as written. Composite values come first, so that each prints as
// one name; 0 has a name of its own.
DECLARE_EVENT_CLASS(kmem_alloc,
    TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc,
             gfp_t gfp_flags),
    TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags),
    TP_FIELDS(__field(unsigned long, call_site) __field(const void *, ptr)
              __field(size_t, bytes_req) __field(size_t, bytes_alloc) __field(gfp_t, gfp_flags)),
    TP_ASSIGN(REC->call_site = call_site; REC->ptr = ptr; REC->bytes_req = bytes_req;
              REC->bytes_alloc = bytes_alloc; REC->gfp_flags = gfp_flags;),
    "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s", REC->call_site, REC->ptr,
    REC->bytes_req, REC->bytes_alloc, REC->gfp_flags ? __print_flags(REC->gfp_flags, "|", { 0x4352da, "GFP_TRANSHUGE" },
        { 0x200da, "GFP_HIGHUSER_MOVABLE" }, { 0x200d2, "GFP_HIGHUSER" }, { 0x200d0, "GFP_USER" },
        { 0x800d0, "GFP_TEMPORARY" }, { 0xd0, "GFP_KERNEL" }, { 0x50, "GFP_NOFS" },
        { 0x20, "GFP_ATOMIC" }, { 0x10, "GFP_NOIO" }, { 0x20, "GFP_HIGH" }, { 0x10, "GFP_WAIT" },
        { 0x40, "GFP_IO" }, { 0x100, "GFP_COLD" }, { 0x200, "GFP_NOWARN" }, { 0x400, "GFP_REPEAT" },
        { 0x800, "GFP_NOFAIL" }, { 0x1000, "GFP_NORETRY" }, { 0x4000, "GFP_COMP" },
        { 0x8000, "GFP_ZERO" }, { 0x10000, "GFP_NOMEMALLOC" }, { 0x2000, "GFP_MEMALLOC" },
        { 0x20000, "GFP_HARDWALL" }, { 0x40000, "GFP_THISNODE" }, { 0x80000, "GFP_RECLAIMABLE" },
        { 0x100000, "GFP_KMEMCG" }, { 0x8, "GFP_MOVABLE" }, { 0x200000, "GFP_NOTRACK" },
        { 0x400000, "GFP_NO_KSWAPD" }, { 0x800000, "GFP_OTHER_NODE" }) : "GFP_NOWAIT")
DEFINE_EVENT(kmem_alloc, kmalloc,
    TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc,
             gfp_t gfp_flags),
    TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags))
DEFINE_EVENT(kmem_alloc, kmem_cache_alloc,
    TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc,
             gfp_t gfp_flags),
    TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags))

DECLARE_EVENT_CLASS(kmem_alloc_node,
    TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc,
             gfp_t gfp_flags, int node),
    TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node),
    TP_FIELDS(__field(unsigned long, call_site) __field(const void *, ptr)
              __field(size_t, bytes_req) __field(size_t, bytes_alloc) __field(gfp_t, gfp_flags)
              __field(int, node)),
    TP_ASSIGN(REC->call_site = call_site; REC->ptr = ptr; REC->bytes_req = bytes_req;
              REC->bytes_alloc = bytes_alloc; REC->gfp_flags = gfp_flags; REC->node = node;),
    "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s node=%d", REC->call_site,
    REC->ptr, REC->bytes_req, REC->bytes_alloc, REC->gfp_flags ? __print_flags(REC->gfp_flags, "|", { 0x4352da, "GFP_TRANSHUGE" },
        { 0x200da, "GFP_HIGHUSER_MOVABLE" }, { 0x200d2, "GFP_HIGHUSER" }, { 0x200d0, "GFP_USER" },
        { 0x800d0, "GFP_TEMPORARY" }, { 0xd0, "GFP_KERNEL" }, { 0x50, "GFP_NOFS" },
        { 0x20, "GFP_ATOMIC" }, { 0x10, "GFP_NOIO" }, { 0x20, "GFP_HIGH" }, { 0x10, "GFP_WAIT" },
        { 0x40, "GFP_IO" }, { 0x100, "GFP_COLD" }, { 0x200, "GFP_NOWARN" }, { 0x400, "GFP_REPEAT" },
        { 0x800, "GFP_NOFAIL" }, { 0x1000, "GFP_NORETRY" }, { 0x4000, "GFP_COMP" },
        { 0x8000, "GFP_ZERO" }, { 0x10000, "GFP_NOMEMALLOC" }, { 0x2000, "GFP_MEMALLOC" },
        { 0x20000, "GFP_HARDWALL" }, { 0x40000, "GFP_THISNODE" }, { 0x80000, "GFP_RECLAIMABLE" },
        { 0x100000, "GFP_KMEMCG" }, { 0x8, "GFP_MOVABLE" }, { 0x200000, "GFP_NOTRACK" },
        { 0x400000, "GFP_NO_KSWAPD" }, { 0x800000, "GFP_OTHER_NODE" }) : "GFP_NOWAIT", REC->node)
DEFINE_EVENT(kmem_alloc_node, kmalloc_node,
    TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc,
             gfp_t gfp_flags, int node),
    TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node))
DEFINE_EVENT(kmem_alloc_node, kmem_cache_alloc_node,
    TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc,
             gfp_t gfp_flags, int node),
    TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node))

DECLARE_EVENT_CLASS(kmem_free,
    TP_PROTO(unsigned long call_site, const void *ptr),
    TP_ARGS(call_site, ptr),
    TP_FIELDS(__field(unsigned long, call_site) __field(const void *, ptr)),
    TP_ASSIGN(REC->call_site = call_site; REC->ptr = ptr;),
    "call_site=%lx ptr=%p", REC->call_site, REC->ptr)
DEFINE_EVENT(kmem_free, kfree, TP_PROTO(unsigned long call_site, const void *ptr),
             TP_ARGS(call_site, ptr))
DEFINE_EVENT(kmem_free, kmem_cache_free, TP_PROTO(unsigned long call_site, const void *ptr),
             TP_ARGS(call_site, ptr))

TRACE_EVENT(mm_page_free,
    TP_PROTO(struct page *page, unsigned int order),
    TP_ARGS(page, order),
    TP_FIELDS(__field(struct page *, page) __field(unsigned int, order)),
    TP_ASSIGN(REC->page = page; REC->order = order;),
    "page=%p pfn=%lu order=%d", REC->page, (unsigned long)(REC->page - mem_map), REC->order)

TRACE_EVENT(mm_page_free_batched,
    TP_PROTO(struct page *page, int cold),
    TP_ARGS(page, cold),
    TP_FIELDS(__field(struct page *, page) __field(int, cold)),
    TP_ASSIGN(REC->page = page; REC->cold = cold;),
    "page=%p pfn=%lu order=0 cold=%d", REC->page, (unsigned long)(REC->page - mem_map), REC->cold)

TRACE_EVENT(mm_page_alloc,
    TP_PROTO(struct page *page, unsigned int order, gfp_t gfp_flags, int migratetype),
    TP_ARGS(page, order, gfp_flags, migratetype),
    TP_FIELDS(__field(struct page *, page) __field(unsigned int, order) __field(gfp_t, gfp_flags)
              __field(int, migratetype)),
    TP_ASSIGN(REC->page = page; REC->order = order; REC->gfp_flags = gfp_flags;
              REC->migratetype = migratetype;),
    "page=%p pfn=%lu order=%d migratetype=%d gfp_flags=%s", REC->page,
    REC->page ? (unsigned long)(REC->page - mem_map) : 0UL, REC->order, REC->migratetype,
    REC->gfp_flags ? __print_flags(REC->gfp_flags, "|", { 0x4352da, "GFP_TRANSHUGE" },
        { 0x200da, "GFP_HIGHUSER_MOVABLE" }, { 0x200d2, "GFP_HIGHUSER" }, { 0x200d0, "GFP_USER" },
        { 0x800d0, "GFP_TEMPORARY" }, { 0xd0, "GFP_KERNEL" }, { 0x50, "GFP_NOFS" },
        { 0x20, "GFP_ATOMIC" }, { 0x10, "GFP_NOIO" }, { 0x20, "GFP_HIGH" }, { 0x10, "GFP_WAIT" },
        { 0x40, "GFP_IO" }, { 0x100, "GFP_COLD" }, { 0x200, "GFP_NOWARN" }, { 0x400, "GFP_REPEAT" },
        { 0x800, "GFP_NOFAIL" }, { 0x1000, "GFP_NORETRY" }, { 0x4000, "GFP_COMP" },
        { 0x8000, "GFP_ZERO" }, { 0x10000, "GFP_NOMEMALLOC" }, { 0x2000, "GFP_MEMALLOC" },
        { 0x20000, "GFP_HARDWALL" }, { 0x40000, "GFP_THISNODE" }, { 0x80000, "GFP_RECLAIMABLE" },
        { 0x100000, "GFP_KMEMCG" }, { 0x8, "GFP_MOVABLE" }, { 0x200000, "GFP_NOTRACK" },
        { 0x400000, "GFP_NO_KSWAPD" }, { 0x800000, "GFP_OTHER_NODE" }) : "GFP_NOWAIT")

DECLARE_EVENT_CLASS(mm_page,
    TP_PROTO(struct page *page, unsigned int order, int migratetype),
    TP_ARGS(page, order, migratetype),
    TP_FIELDS(__field(struct page *, page) __field(unsigned int, order) __field(int, migratetype)),
    TP_ASSIGN(REC->page = page; REC->order = order; REC->migratetype = migratetype;),
    "page=%p pfn=%lu order=%u migratetype=%d percpu_refill=%d", REC->page,
    REC->page ? (unsigned long)(REC->page - mem_map) : 0UL, REC->order, REC->migratetype,
    REC->order == 0)
DEFINE_EVENT(mm_page, mm_page_alloc_zone_locked,
    TP_PROTO(struct page *page, unsigned int order, int migratetype),
    TP_ARGS(page, order, migratetype))
// The drain's line has no refill flag: a class of its own, the same record.
DECLARE_EVENT_CLASS(mm_page_pcpu_drain,
    TP_PROTO(struct page *page, unsigned int order, int migratetype),
    TP_ARGS(page, order, migratetype),
    TP_FIELDS(__field(struct page *, page) __field(unsigned int, order) __field(int, migratetype)),
    TP_ASSIGN(REC->page = page; REC->order = order; REC->migratetype = migratetype;),
    "page=%p pfn=%lu order=%d migratetype=%d", REC->page, (unsigned long)(REC->page - mem_map),
    REC->order, REC->migratetype)
DEFINE_EVENT(mm_page_pcpu_drain, mm_page_pcpu_drain,
    TP_PROTO(struct page *page, unsigned int order, int migratetype),
    TP_ARGS(page, order, migratetype))

TRACE_EVENT(mm_page_alloc_extfrag,
    TP_PROTO(struct page *page, int alloc_order, int fallback_order, int alloc_migratetype,
             int fallback_migratetype, int new_migratetype),
    TP_ARGS(page, alloc_order, fallback_order, alloc_migratetype, fallback_migratetype,
            new_migratetype),
    TP_FIELDS(__field(struct page *, page) __field(int, alloc_order) __field(int, fallback_order)
              __field(int, alloc_migratetype) __field(int, fallback_migratetype)
              __field(int, change_ownership)),
    TP_ASSIGN(REC->page = page; REC->alloc_order = alloc_order;
              REC->fallback_order = fallback_order; REC->alloc_migratetype = alloc_migratetype;
              REC->fallback_migratetype = fallback_migratetype;
              REC->change_ownership = alloc_migratetype == new_migratetype;),
    "page=%p pfn=%lu alloc_order=%d fallback_order=%d pageblock_order=%d alloc_migratetype=%d fallback_migratetype=%d fragmenting=%d change_ownership=%d",
    REC->page, (unsigned long)(REC->page - mem_map), REC->alloc_order, REC->fallback_order, 9,
    REC->alloc_migratetype, REC->fallback_migratetype, REC->fallback_order < 9,
    REC->change_ownership)

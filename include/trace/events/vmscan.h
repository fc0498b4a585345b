/*
 * Declares the trace records that page reclaim emits, from its thread sleeping and waking, through
 * scanning and isolating pages, to writing them out and counting what was reclaimed. For each
 * event, TP_ASSIGN copies what it needs from the TP_PROTO arguments into REC, and the format
 * string then prints from REC. Where several paths report the same thing, a DECLARE_EVENT_CLASS
 * holds the fields and format once and DEFINE_EVENT adds a name to it; direct, control-group and
 * soft-limit reclaim share their begin and end records this way. trace_reclaim_flags builds a flag
 * word in the form that the write-out and inactive-list events decode.
 */
#pragma once
// Page reclaim's events: the background reclaim thread, direct and
// control-group reclaim, shrinker calls, LRU isolation, write-out from
// reclaim and inactive-list passes.
#undef TRACE_SYSTEM
// The trace headers each set this macro to their own subsystem, so the #undef just before it is
// needed: a unit that includes two of them would otherwise redefine the macro with a different
// value. The name stays defined after the header ends, so text that expands it later sees the
// value from whichever trace header was read last.
#define TRACE_SYSTEM vmscan
#include <tovra/trace_events.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/shrinker.h>

// Reclaim write-back flags of the writepage and shrink-inactive records.
#define RECLAIM_WB_ANON     0x0001u
// Marks file pages, as RECLAIM_WB_ANON marks anonymous ones; trace_reclaim_flags sets exactly one
// of the two. The format tables of mm_vmscan_writepage and mm_vmscan_lru_shrink_inactive repeat
// these values as plain numbers (0x2 for this one) and not by macro, so a value changed here must
// be changed in both tables too, or records print under the wrong name.
#define RECLAIM_WB_FILE     0x0002u
// Has a bit of its own and is not the sum of the anonymous and file bits. The five flags take
// separate bits, 0x1f together, so any of them can be combined without looking like another.
// trace_reclaim_flags answers either file or anonymous and so never returns this one.
#define RECLAIM_WB_MIXED    0x0010u
// Synchronous and asynchronous are two bits, not one bit set or clear, so a word can also leave
// the mode unstated. For example, 0x6 decodes as file plus synchronous, while 0x2 names only the
// kind of page. trace_reclaim_flags leaves this bit clear.
#define RECLAIM_WB_SYNC     0x0004u
// trace_reclaim_flags adds this bit whatever its argument, so its result is never 0. Both format
// strings print RECLAIM_WB_NONE for a word of 0 instead of handing it to the flag table, and a
// word made by that helper therefore never shows up as RECLAIM_WB_NONE.
#define RECLAIM_WB_ASYNC    0x0008u

#ifndef __ASSEMBLER__
// The reclaim flags of a page, or of a pass over file or anonymous pages,
// written asynchronously (reclaim never waits on a write it starts).
static inline int trace_reclaim_flags(int file)
{
    // Any nonzero file counts as file pages. With file = 0 the result is 0x1 | 0x8 = 0x9,
    // anonymous and asynchronous; with file = 1 it is 0x2 | 0x8 = 0xa. The parentheses around the
    // conditional matter: | binds tighter than ?:, so without them the asynchronous bit would join
    // only the anonymous branch and file pages would come out as 0x2. The cast gives the int that
    // the events take as reclaim_flags and loses nothing, since the flags fit in five bits.
    return (int)((file ? RECLAIM_WB_FILE : RECLAIM_WB_ANON) | RECLAIM_WB_ASYNC);
}
#endif

// The sleep record needs only the node, while the two wake records below add the order, and the
// wake-up request the zone as well. Further down, the shrinker events save shr->scan_objects in a
// field of their own, so printing the function needs no read through shr. mm_shrink_slab_end
// derives total_scan from its two counts: new 1000 and unused 200 give 800, subtracted as unsigned
// because signed overflow would be undefined. mm_vmscan_writepage gets the pfn by subtracting
// mem_map from the page pointer, so the sixth entry of that array prints pfn=5.
TRACE_EVENT(mm_vmscan_kswapd_sleep,
    TP_PROTO(int nid),
    TP_ARGS(nid),
    TP_FIELDS(__field(int, nid)),
    TP_ASSIGN(REC->nid = nid;),
    "nid=%d", REC->nid)

TRACE_EVENT(mm_vmscan_kswapd_wake,
    TP_PROTO(int nid, int order),
    TP_ARGS(nid, order),
    TP_FIELDS(__field(int, nid) __field(int, order)),
    TP_ASSIGN(REC->nid = nid; REC->order = order;),
    "nid=%d order=%d", REC->nid, REC->order)

TRACE_EVENT(mm_vmscan_wakeup_kswapd,
    TP_PROTO(int nid, int zid, int order),
    TP_ARGS(nid, zid, order),
    TP_FIELDS(__field(int, nid) __field(int, zid) __field(int, order)),
    TP_ASSIGN(REC->nid = nid; REC->zid = zid; REC->order = order;),
    "nid=%d zid=%d order=%d", REC->nid, REC->zid, REC->order)

DECLARE_EVENT_CLASS(mm_vmscan_direct_reclaim_begin_template,
    TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
    TP_ARGS(order, may_writepage, gfp_flags),
    TP_FIELDS(__field(int, order) __field(int, may_writepage) __field(gfp_t, gfp_flags)),
    TP_ASSIGN(REC->order = order; REC->may_writepage = may_writepage;
              REC->gfp_flags = gfp_flags;),
    "order=%d may_writepage=%d gfp_flags=%s", REC->order, REC->may_writepage,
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
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_direct_reclaim_begin,
    TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
    TP_ARGS(order, may_writepage, gfp_flags))
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_memcg_reclaim_begin,
    TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
    TP_ARGS(order, may_writepage, gfp_flags))
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_memcg_softlimit_reclaim_begin,
    TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
    TP_ARGS(order, may_writepage, gfp_flags))

DECLARE_EVENT_CLASS(mm_vmscan_direct_reclaim_end_template,
    TP_PROTO(unsigned long nr_reclaimed),
    TP_ARGS(nr_reclaimed),
    TP_FIELDS(__field(unsigned long, nr_reclaimed)),
    TP_ASSIGN(REC->nr_reclaimed = nr_reclaimed;),
    "nr_reclaimed=%lu", REC->nr_reclaimed)
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_direct_reclaim_end,
    TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed))
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_memcg_reclaim_end,
    TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed))
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_memcg_softlimit_reclaim_end,
    TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed))

TRACE_EVENT(mm_shrink_slab_start,
    TP_PROTO(struct shrinker *shr, struct shrink_control *sc, long nr_objects_to_shrink,
             unsigned long pgs_scanned, unsigned long lru_pgs, unsigned long cache_items,
             unsigned long long delta, unsigned long total_scan),
    TP_ARGS(shr, sc, nr_objects_to_shrink, pgs_scanned, lru_pgs, cache_items, delta, total_scan),
    TP_FIELDS(__field(struct shrinker *, shr) __field(void *, shrink)
              __field(long, nr_objects_to_shrink) __field(gfp_t, gfp_flags)
              __field(unsigned long, pgs_scanned) __field(unsigned long, lru_pgs)
              __field(unsigned long, cache_items) __field(unsigned long long, delta)
              __field(unsigned long, total_scan)),
    TP_ASSIGN(REC->shr = shr; REC->shrink = (void *)shr->scan_objects;
              REC->nr_objects_to_shrink = nr_objects_to_shrink; REC->gfp_flags = sc->gfp_mask;
              REC->pgs_scanned = pgs_scanned; REC->lru_pgs = lru_pgs;
              REC->cache_items = cache_items; REC->delta = delta; REC->total_scan = total_scan;),
    "%pF %p: objects to shrink %ld gfp_flags %s pgs_scanned %ld lru_pgs %ld cache items %ld delta %lld total_scan %ld",
    REC->shrink, REC->shr, REC->nr_objects_to_shrink,
    REC->gfp_flags ? __print_flags(REC->gfp_flags, "|", { 0x4352da, "GFP_TRANSHUGE" },
        { 0x200da, "GFP_HIGHUSER_MOVABLE" }, { 0x200d2, "GFP_HIGHUSER" }, { 0x200d0, "GFP_USER" },
        { 0x800d0, "GFP_TEMPORARY" }, { 0xd0, "GFP_KERNEL" }, { 0x50, "GFP_NOFS" },
        { 0x20, "GFP_ATOMIC" }, { 0x10, "GFP_NOIO" }, { 0x20, "GFP_HIGH" }, { 0x10, "GFP_WAIT" },
        { 0x40, "GFP_IO" }, { 0x100, "GFP_COLD" }, { 0x200, "GFP_NOWARN" }, { 0x400, "GFP_REPEAT" },
        { 0x800, "GFP_NOFAIL" }, { 0x1000, "GFP_NORETRY" }, { 0x4000, "GFP_COMP" },
        { 0x8000, "GFP_ZERO" }, { 0x10000, "GFP_NOMEMALLOC" }, { 0x2000, "GFP_MEMALLOC" },
        { 0x20000, "GFP_HARDWALL" }, { 0x40000, "GFP_THISNODE" }, { 0x80000, "GFP_RECLAIMABLE" },
        { 0x100000, "GFP_KMEMCG" }, { 0x8, "GFP_MOVABLE" }, { 0x200000, "GFP_NOTRACK" },
        { 0x400000, "GFP_NO_KSWAPD" }, { 0x800000, "GFP_OTHER_NODE" }) : "GFP_NOWAIT",
    (long)REC->pgs_scanned, (long)REC->lru_pgs, (long)REC->cache_items, REC->delta,
    (long)REC->total_scan)

TRACE_EVENT(mm_shrink_slab_end,
    TP_PROTO(struct shrinker *shr, int shrinker_retval, long unused_scan_cnt, long new_scan_cnt),
    TP_ARGS(shr, shrinker_retval, unused_scan_cnt, new_scan_cnt),
    TP_FIELDS(__field(struct shrinker *, shr) __field(void *, shrink) __field(long, unused_scan)
              __field(long, new_scan) __field(int, retval) __field(long, total_scan)),
    TP_ASSIGN(REC->shr = shr; REC->shrink = (void *)shr->scan_objects;
              REC->unused_scan = unused_scan_cnt; REC->new_scan = new_scan_cnt;
              REC->retval = shrinker_retval;
              REC->total_scan = (long)((unsigned long)new_scan_cnt - (unsigned long)unused_scan_cnt);),
    "%pF %p: unused scan count %ld new scan count %ld total_scan %ld last shrinker return val %d",
    REC->shrink, REC->shr, REC->unused_scan, REC->new_scan, REC->total_scan, REC->retval)

DECLARE_EVENT_CLASS(mm_vmscan_lru_isolate_template,
    TP_PROTO(int order, unsigned long nr_requested, unsigned long nr_scanned,
             unsigned long nr_taken, isolate_mode_t isolate_mode, int file),
    TP_ARGS(order, nr_requested, nr_scanned, nr_taken, isolate_mode, file),
    TP_FIELDS(__field(int, order) __field(unsigned long, nr_requested)
              __field(unsigned long, nr_scanned) __field(unsigned long, nr_taken)
              __field(isolate_mode_t, isolate_mode) __field(int, file)),
    TP_ASSIGN(REC->order = order; REC->nr_requested = nr_requested;
              REC->nr_scanned = nr_scanned; REC->nr_taken = nr_taken;
              REC->isolate_mode = isolate_mode; REC->file = file;),
    "isolate_mode=%d order=%d nr_requested=%lu nr_scanned=%lu nr_taken=%lu file=%d",
    REC->isolate_mode, REC->order, REC->nr_requested, REC->nr_scanned, REC->nr_taken, REC->file)
DEFINE_EVENT(mm_vmscan_lru_isolate_template, mm_vmscan_lru_isolate,
    TP_PROTO(int order, unsigned long nr_requested, unsigned long nr_scanned,
             unsigned long nr_taken, isolate_mode_t isolate_mode, int file),
    TP_ARGS(order, nr_requested, nr_scanned, nr_taken, isolate_mode, file))
DEFINE_EVENT(mm_vmscan_lru_isolate_template, mm_vmscan_memcg_isolate,
    TP_PROTO(int order, unsigned long nr_requested, unsigned long nr_scanned,
             unsigned long nr_taken, isolate_mode_t isolate_mode, int file),
    TP_ARGS(order, nr_requested, nr_scanned, nr_taken, isolate_mode, file))

TRACE_EVENT(mm_vmscan_writepage,
    TP_PROTO(struct page *page, int reclaim_flags),
    TP_ARGS(page, reclaim_flags),
    TP_FIELDS(__field(struct page *, page) __field(int, reclaim_flags)),
    TP_ASSIGN(REC->page = page; REC->reclaim_flags = reclaim_flags;),
    "page=%p pfn=%lu flags=%s", REC->page, (unsigned long)(REC->page - mem_map),
    REC->reclaim_flags ? __print_flags(REC->reclaim_flags, "|", { 0x1, "RECLAIM_WB_ANON" },
        { 0x2, "RECLAIM_WB_FILE" }, { 0x10, "RECLAIM_WB_MIXED" }, { 0x4, "RECLAIM_WB_SYNC" },
        { 0x8, "RECLAIM_WB_ASYNC" }) : "RECLAIM_WB_NONE")

TRACE_EVENT(mm_vmscan_lru_shrink_inactive,
    TP_PROTO(int nid, int zid, unsigned long nr_scanned, unsigned long nr_reclaimed, int priority,
             int reclaim_flags),
    TP_ARGS(nid, zid, nr_scanned, nr_reclaimed, priority, reclaim_flags),
    TP_FIELDS(__field(int, nid) __field(int, zid) __field(unsigned long, nr_scanned)
              __field(unsigned long, nr_reclaimed) __field(int, priority)
              __field(int, reclaim_flags)),
    TP_ASSIGN(REC->nid = nid; REC->zid = zid; REC->nr_scanned = nr_scanned;
              REC->nr_reclaimed = nr_reclaimed; REC->priority = priority;
              REC->reclaim_flags = reclaim_flags;),
    "nid=%d zid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=%s", REC->nid, REC->zid,
    (long)REC->nr_scanned, (long)REC->nr_reclaimed, REC->priority,
    REC->reclaim_flags ? __print_flags(REC->reclaim_flags, "|", { 0x1, "RECLAIM_WB_ANON" },
        { 0x2, "RECLAIM_WB_FILE" }, { 0x10, "RECLAIM_WB_MIXED" }, { 0x4, "RECLAIM_WB_SYNC" },
        { 0x8, "RECLAIM_WB_ASYNC" }) : "RECLAIM_WB_NONE")

// In-kernel tests of the memory events, each driven through the code that
// fires it: a shrinker asked to scan, direct reclaim over clean page cache of
// a RAM test disk, reclaim writing an anonymous page to a swap disk, a
// compaction run over a zone, page migration with its
// result, a page added to and removed from a file's cache and its LRU moves,
// an out-of-memory score written through /proc, the writeback of a dirtied
// file on the RAM disk, congestion waits, and a task throttled under a small
// dirty limit; records and text lines checked.
#include "event_tables_ktest.h"
#include <trace/events/vmscan.h>
#include <trace/events/compaction.h>
#include <trace/events/migrate.h>
#include <trace/events/oom.h>
#include <trace/events/filemap.h>
#include <trace/events/pagemap.h>
#include <trace/events/writeback.h>
#include <tovra/ktest_fs.h>
#include <tovra/compaction.h>
#include <tovra/migrate.h>
#include <tovra/swap.h>
#include <tovra/mm_inline.h>
#include <tovra/pagemap.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include "../../mm/borrowed_space_ktest.h"
#include "../../mm/page_alloc_internal.h"
#include "../../mm/swap_test_disk.h"
#include "../../mm/vmscan_internal.h"
#include "../../fs/blockfs_ktest.h"

using namespace event_tables_ktest;
using blockfs_ktest::blockfs;
using blockfs_ktest::bfile;
using blockfs_ktest::dirty_page;

namespace {

int rec_pid(const unsigned char *ent)
{
    return ((const struct trace_entry *)ent)->pid;
}

int rec_type(const unsigned char *ent)
{
    return ((const struct trace_entry *)ent)->type;
}

template <class T> T field(const unsigned char *ent, unsigned off)
{
    T v;
    memcpy(&v, ent + off, sizeof(v));
    return v;
}

// The case runs on the CPU it is on: its records stay in one CPU's order.
struct pin_cpu {
    cpumask_t saved;
    pin_cpu()
    {
        cpumask_copy(&saved, &current->cpus_allowed);
        set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
    }
    ~pin_cpu() { set_cpus_allowed_ptr(current, &saved); }
    pin_cpu(const pin_cpu &) = delete;
    pin_cpu &operator=(const pin_cpu &) = delete;
};

struct te_shrinker {
    struct shrinker s = {};
    unsigned long freeable = 0;
};

// A file of n pages on consecutive disk blocks from 300 (4 KiB blocks).
bfile *mapped_file(blockfs &fs, unsigned long n)
{
    bfile *f = fs.new_file((loff_t)n * PAGE_SIZE);
    if (f)
        for (unsigned long b = 0; b < n; b++)
            f->map[b] = 300 + (long)b;
    return f;
}

const char *bdi_name(const struct backing_dev_info *bdi)
{
    return trace_bdi_name(bdi ? bdi->dev : nullptr);
}

// A record whose 32-byte name field at offset 16 is name.
auto named(const char *name)
{
    return [name](const unsigned char *ent, int len) {
        return len >= 48 && !strncmp((const char *)ent + 16, name, 32);
    };
}

} // namespace

extern "C" {
static unsigned long te_mm_count(struct shrinker *s, struct shrink_control *)
{
    return container_of(s, te_shrinker, s)->freeable;
}
static unsigned long te_mm_scan(struct shrinker *, struct shrink_control *sc)
{
    return sc->nr_to_scan;
}
}

// One shrinker under two pressures: the start record has the deferred work,
// the pressure, the cache size, the delta and the total; the end record has
// the objects freed, the deferred work before and after, and their
// difference (negative when the pass used up more than it deferred).
KTEST(trace_event_tables, shrinker_start_and_end)
{
    struct case_ {
        unsigned long scanned, lru;
        int deferred;
        unsigned long long delta;
        long total, freed, deferred_after;
    };
    static const case_ cases[] = {
        // Light pressure: the deferred 500 capped at half the cache.
        { 100, 10000, 500, 19, 500, 384, 116 },
        // 0 pages count as 32: the total capped at twice the cache.
        { 0, 0, 0, 64000, 2000, 1920, 80 },
    };
    printer pr;
    KASSERT(pr.iter);
    int start_t = event_type("vmscan", "mm_shrink_slab_start");
    int end_t = event_type("vmscan", "mm_shrink_slab_end");
    for (const case_ &c : cases) {
        te_shrinker t;
        t.s.count_objects = te_mm_count;
        t.s.scan_objects = te_mm_scan;
        t.s.seeks = DEFAULT_SEEKS;
        t.freeable = 1000;
        KASSERT(register_shrinker(&t.s) == 0);
        atomic_set(&t.s.nr_deferred[0], c.deferred);
        records recs;
        KASSERT(recs.r);
        {
            events_on on("vmscan");
            KASSERT(on.ok);
            struct shrink_control sc = {};
            // Without GFP_FS the super blocks' shrinkers stop at once.
            sc.gfp_mask = GFP_NOFS;
            sc.nodes_to_scan.bits[0] = 1;
            shrink_slab(&sc, c.scanned, c.lru);
            KASSERT(trace_set_clr_event("vmscan", nullptr, 0) == 0);
            recs.take(object_is(&t.s));
        }
        unregister_shrinker(&t.s);
        KASSERT(recs.n == 2, "deferred %d: %d records", c.deferred, recs.n);
        const records::rec *s = recs.first(start_t), *e = recs.first(end_t);
        KASSERT(s && e, "deferred %d", c.deferred);
        KEXPECT_EQ(s->at<void *>(20), (void *)te_mm_scan);
        KEXPECT_EQ(s->at<long>(24), (long)c.deferred);
        KEXPECT_EQ(s->at<gfp_t>(28), GFP_NOFS);
        KEXPECT_EQ(s->at<unsigned long>(32), c.scanned ? c.scanned : SWAP_CLUSTER_MAX);
        KEXPECT_EQ(s->at<unsigned long long>(44), c.delta);
        KEXPECT_EQ(s->at<long>(52), c.total);
        KEXPECT_EQ(e->at<int>(32), (int)c.freed);
        KEXPECT_EQ(e->at<long>(24), (long)c.deferred);
        KEXPECT_EQ(e->at<long>(28), c.deferred_after);
        KEXPECT_EQ(e->at<long>(36), c.deferred_after - c.deferred);
        char want[256];
        snprintf(want, sizeof(want),
                 "%pF %p: objects to shrink %d gfp_flags GFP_NOFS pgs_scanned %lu lru_pgs %lu "
                 "cache items 1000 delta %llu total_scan %ld\n",
                 (void *)te_mm_scan, &t.s, c.deferred, c.scanned ? c.scanned : SWAP_CLUSTER_MAX,
                 c.lru, c.delta, c.total);
        KEXPECT(!strcmp(pr.print(s), want), "%s", pr.print(s));
        KEXPECT(!strncmp(pr.print(s), "te_mm_scan", 10), "%s", pr.print(s));
        snprintf(want, sizeof(want),
                 "%pF %p: unused scan count %d new scan count %ld total_scan %ld last shrinker "
                 "return val %ld\n",
                 (void *)te_mm_scan, &t.s, c.deferred, c.deferred_after,
                 c.deferred_after - c.deferred, c.freed);
        KEXPECT(!strcmp(pr.print(e), want), "%s", pr.print(e));
    }
}

// Direct reclaim by this task over clean cache of a RAM disk: one begin and
// one end around it, the end with what the call returns; every inactive-list
// pass comes right after its isolation, with the same scan count and the
// flags of its list, and the passes' reclaimed pages add up to the end's.
KTEST(trace_event_tables, direct_reclaim_passes)
{
    blockfs fs(4096);
    KASSERT(fs.ok());
    bfile *f = mapped_file(fs, 64);
    KASSERT(f);
    for (pgoff_t i = 0; i < 64; i++) {
        struct page *page = read_cache_page_gfp(f->inode->i_mapping, i, GFP_KERNEL);
        KASSERT(!IS_ERR(page), "page %lu", i);
        page_cache_release(page);
    }
    lru_add_drain_all();
    int begin_t = event_type("vmscan", "mm_vmscan_direct_reclaim_begin");
    int end_t = event_type("vmscan", "mm_vmscan_direct_reclaim_end");
    int iso_t = event_type("vmscan", "mm_vmscan_lru_isolate");
    int pass_t = event_type("vmscan", "mm_vmscan_lru_shrink_inactive");
    records recs(256);
    KASSERT(recs.r);
    unsigned long ret;
    {
        pin_cpu pin;
        events_on on("vmscan");
        KASSERT(on.ok);
        ret = try_to_free_pages(node_zonelist(0, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
        KASSERT(trace_set_clr_event("vmscan", nullptr, 0) == 0);
        int me = current->pid;
        recs.take([=](const unsigned char *ent, int) {
            int t = rec_type(ent);
            return rec_pid(ent) == me && (t == begin_t || t == end_t || t == iso_t || t == pass_t);
        });
    }
    KASSERT(recs.n < recs.MAX, "more than %d records", recs.MAX);
    KEXPECT_EQ(recs.count(begin_t), 1);
    KEXPECT_EQ(recs.count(end_t), 1);
    int b_at, e_at;
    const records::rec *b = recs.first(begin_t, &b_at), *e = recs.first(end_t, &e_at);
    KASSERT(b && e);
    KEXPECT(b_at == 0 && e_at == recs.n - 1, "begin %d end %d of %d", b_at, e_at, recs.n);
    printer pr;
    KASSERT(pr.iter);
    KEXPECT(!strcmp(pr.print(b), "order=0 may_writepage=1 gfp_flags=GFP_KERNEL\n"), "%s",
            pr.print(b));
    KEXPECT_EQ(e->at<unsigned long>(16), ret);
    unsigned long reclaimed = 0;
    int passes = 0;
    for (int i = 0; i < recs.n; i++) {
        if (recs.r[i].type() != pass_t)
            continue;
        passes++;
        const records::rec *p = &recs.r[i], *iso = i > 0 ? &recs.r[i - 1] : nullptr;
        KASSERT(iso && iso->type() == iso_t, "pass %d without its isolation", i);
        KEXPECT_EQ(p->at<unsigned long>(24), iso->at<unsigned long>(24), "pass %d", i);
        int file = iso->at<int>(36);
        KEXPECT_EQ(p->at<int>(36), trace_reclaim_flags(file), "pass %d", i);
        KEXPECT(iso->at<unsigned long>(28) <= iso->at<unsigned long>(24) &&
                    iso->at<unsigned long>(24) <= iso->at<unsigned long>(20),
                "pass %d: taken %lu scanned %lu requested %lu", i, iso->at<unsigned long>(28),
                iso->at<unsigned long>(24), iso->at<unsigned long>(20));
        reclaimed += p->at<unsigned long>(28);
        char want[160];
        snprintf(want, sizeof(want),
                 "nid=0 zid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=%s\n",
                 p->at<int>(20), p->at<long>(24), p->at<long>(28), p->at<int>(32),
                 file ? "RECLAIM_WB_FILE|RECLAIM_WB_ASYNC" : "RECLAIM_WB_ANON|RECLAIM_WB_ASYNC");
        KEXPECT(!strcmp(pr.print(p), want), "%s", pr.print(p));
    }
    KEXPECT(passes > 0 && reclaimed > 0, "%d passes, %lu reclaimed", passes, reclaimed);
    KEXPECT_EQ(reclaimed, ret);
}

namespace {

// Two movable pageblocks of the test's own: eight pages of a file's cache
// scattered over the first, everything else free.
struct fragmented_blocks {
    static constexpr unsigned long BLOCK = pageblock_nr_pages;
    unsigned long pfn = 0;
    struct page *first() const { return pfn_to_page(pfn); }
    fragmented_blocks(struct address_space *mapping)
    {
        // Blocks of the DMA zone have too few free pages beside them to
        // serve as targets: held until one lies above it.
        struct page *held[8];
        int nr_held = 0;
        struct page *page;
        while ((page = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, pageblock_order + 1)) &&
               page_zonenum(page) == ZONE_DMA && nr_held < 8)
            held[nr_held++] = page;
        while (nr_held)
            __free_pages(held[--nr_held], pageblock_order + 1);
        if (!page)
            return;
        split_page(page, pageblock_order + 1);
        {
            struct zone *zone = page_zone(page);
            spin_guard g(&zone->lock);
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
            set_pageblock_migratetype(page + BLOCK, MIGRATE_MOVABLE);
        }
        for (unsigned long i = 0; i < 2 * BLOCK; i++) {
            struct page *p = page + i;
            pgoff_t n = i / (BLOCK / 8);
            if (i >= BLOCK || i % (BLOCK / 8) != 3 ||
                add_to_page_cache_lru(p, mapping, n, GFP_KERNEL)) {
                __free_page(p);
                continue;
            }
            SetPageUptodate(p);
            unlock_page(p);
            page_cache_release(p);      // the cache's reference keeps it
        }
        lru_add_drain_all();
        drain_all_pages();
        pfn = page_to_pfn(page);
    }
};

} // namespace

// A synchronous run, as compact_memory starts one, whose migration scanner
// starts at a fragmented movable block: its begin has the zone's ends and
// the scanners' starts, its end the result; what the migration scanner took
// is what the migrations handled, and the pages they moved (the block's
// eight at least) are the ones the migration runs report.
KTEST(trace_event_tables, compaction_zone_run)
{
    blockfs fs(4096);
    KASSERT(fs.ok());
    bfile *f = mapped_file(fs, 8);
    KASSERT(f);
    fragmented_blocks blocks(f->inode->i_mapping);
    KASSERT(blocks.pfn, "no free pair of pageblocks");
    struct zone *zone = page_zone(blocks.first());
    unsigned long start = zone->zone_start_pfn, end = zone_end_pfn(zone);
    unsigned long migrate_start = blocks.pfn;
    int begin_t = event_type("compaction", "mm_compaction_begin");
    int end_t = event_type("compaction", "mm_compaction_end");
    int iso_t = event_type("compaction", "mm_compaction_isolate_migratepages");
    int free_t = event_type("compaction", "mm_compaction_isolate_freepages");
    int moved_t = event_type("compaction", "mm_compaction_migratepages");
    int run_t = event_type("migrate", "mm_migrate_pages");
    struct {
        int begins, ends, isolations, free_scans;
        unsigned long scanned, taken, handled, migrated, run_succeeded;
        unsigned long b[4];
        int status;
    } seen = {};
    int ret;
    {
        events_on on("compaction");
        KASSERT(on.ok);
        KASSERT(trace_set_clr_event("migrate", nullptr, 1) == 0);
        struct compact_control cc = {};
        INIT_LIST_HEAD(&cc.freepages);
        INIT_LIST_HEAD(&cc.migratepages);
        cc.zone = zone;
        cc.order = -1;
        cc.sync = true;
        cc.ignore_skip_hint = true;
        zone->compact_cached_migrate_pfn = migrate_start;
        zone->compact_cached_free_pfn = end;
        ret = compact_zone(zone, &cc);
        KASSERT(trace_set_clr_event("compaction", nullptr, 0) == 0);
        KASSERT(trace_set_clr_event("migrate", nullptr, 0) == 0);
        int me = current->pid;
        records none(1);
        none.take([&](const unsigned char *ent, int) {
            if (rec_pid(ent) != me)
                return false;
            int t = rec_type(ent);
            if (t == begin_t) {
                seen.begins++;
                for (int i = 0; i < 4; i++)
                    seen.b[i] = field<unsigned long>(ent, 16 + 4 * i);
            } else if (t == end_t) {
                seen.ends++;
                seen.status = field<int>(ent, 16);
            } else if (t == iso_t) {
                seen.isolations++;
                seen.scanned += field<unsigned long>(ent, 16);
                seen.taken += field<unsigned long>(ent, 20);
            } else if (t == free_t) {
                seen.free_scans++;
            } else if (t == moved_t) {
                seen.migrated += field<unsigned long>(ent, 16);
                seen.handled += field<unsigned long>(ent, 16) + field<unsigned long>(ent, 20);
            } else if (t == run_t && field<int>(ent, 28) == MR_COMPACTION) {
                seen.run_succeeded += field<unsigned long>(ent, 16);
            }
            return false;
        });
    }
    KEXPECT_EQ(seen.begins, 1);
    KEXPECT_EQ(seen.ends, 1);
    KEXPECT_EQ(seen.b[0], start);
    KEXPECT_EQ(seen.b[1], migrate_start);
    KEXPECT_EQ(seen.b[2], end);
    KEXPECT_EQ(seen.b[3], end);
    KEXPECT_EQ(seen.status, ret);
    KEXPECT(seen.isolations > 0 && seen.scanned > 0, "%d isolations, %lu scanned",
            seen.isolations, seen.scanned);
    KEXPECT(seen.taken >= 8 && seen.migrated >= 8, "%lu taken, %lu migrated", seen.taken,
            seen.migrated);
    KEXPECT_EQ(seen.taken, seen.handled);
    KEXPECT_EQ(seen.migrated, seen.run_succeeded);
    KEXPECT(seen.taken == 0 || seen.free_scans > 0, "%lu taken, no free scan", seen.taken);
}

namespace {

constexpr unsigned long TE_BASE = 0x20000000UL;

struct page *te_new_target(struct page *, unsigned long, int **)
{
    return alloc_page(GFP_HIGHUSER_MOVABLE);
}

} // namespace

// An anonymous page migrated synchronously, and one kept locked through an
// asynchronous run of a reason without a name: each run's counts, mode and
// reason. The page's insertion on its LRU list (active, mapped, anonymous,
// swap-backed) is seen on the way.
KTEST(trace_event_tables, migration_results)
{
    struct case_ {
        enum migrate_mode mode;
        int reason;
        bool locked;
        const char *line;
    };
    static const case_ cases[] = {
        { MIGRATE_SYNC, MR_SYSCALL, false,
          "nr_succeeded=1 nr_failed=0 mode=MIGRATE_SYNC reason=syscall_or_cpuset\n" },
        { MIGRATE_ASYNC, 5, true, "nr_succeeded=0 nr_failed=0 mode=MIGRATE_ASYNC reason=0x5\n" },
    };
    mm_ktest::pages_settled settled;
    printer pr;
    KASSERT(pr.iter);
    int run_t = event_type("migrate", "mm_migrate_pages");
    int ins_t = event_type("pagemap", "mm_lru_insertion");
    for (const case_ &c : cases) {
        mm_ktest::borrowed_space s;
        KASSERT(s.mm);
        records recs;
        KASSERT(recs.r);
        struct page *page;
        {
            events_on on("migrate");
            KASSERT(on.ok);
            KASSERT(trace_set_clr_event("pagemap", nullptr, 1) == 0);
            KASSERT(mm_ktest::map_anon(TE_BASE, PAGE_SIZE, PROT_READ | PROT_WRITE));
            page = mm_ktest::fault_in(s.mm, TE_BASE, 1);
            KASSERT(page);
            lru_add_drain_all();
            KASSERT(isolate_lru_page(page) == 0);
            inc_zone_page_state(page, NR_ISOLATED_ANON);
            LIST_HEAD(list);
            list_add(&page->lru, &list);
            // The isolation and the mapping hold it; a reference more
            // would make it busy.
            put_page(page);
            if (c.locked)
                lock_page(page);
            int rc = migrate_pages(&list, te_new_target, 0, c.mode, c.reason);
            if (c.locked) {
                unlock_page(page);
                KEXPECT(rc > 0, "a locked page fails for now: %d", rc);
                putback_movable_pages(&list);
            } else {
                KEXPECT_EQ(rc, 0);
            }
            KASSERT(trace_set_clr_event(nullptr, nullptr, 0) == 0);
            recs.take([=](const unsigned char *ent, int) {
                return rec_type(ent) == run_t ||
                       (rec_type(ent) == ins_t && field<struct page *>(ent, 16) == page);
            });
        }
        KASSERT(recs.count(run_t) == 1, "%d runs", recs.count(run_t));
        const records::rec *r = recs.first(run_t);
        KEXPECT(!strcmp(pr.print(r), c.line), "%s", pr.print(r));
        const records::rec *ins = recs.first(ins_t);
        KASSERT(ins, "no insertion of the page");
        KEXPECT_EQ(ins->at<unsigned long>(20), page_to_pfn(page));
        KEXPECT_EQ(ins->at<int>(24), (int)LRU_ACTIVE_ANON);
        char want[96];
        snprintf(want, sizeof(want), "page=%p pfn=%lu lru=1 flags=Ma b  \n", page,
                 page_to_pfn(page));
        KEXPECT(!strcmp(pr.print(ins), want), "%s", pr.print(ins));
    }
}

// A page added to a file's cache far out (the byte offset wraps in 32
// bits), put on the inactive file list, activated by two accesses and
// removed: the cache records name the device, inode and index, the LRU
// records the list and the letters of an unmapped file page.
KTEST(trace_event_tables, page_cache_and_lru)
{
    blockfs fs(4096);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(PAGE_SIZE);
    KASSERT(f);
    struct address_space *mapping = f->inode->i_mapping;
    constexpr pgoff_t INDEX = 0x100001;
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    records recs;
    KASSERT(recs.r);
    {
        pin_cpu pin;
        events_on on("filemap");
        KASSERT(on.ok);
        KASSERT(trace_set_clr_event("pagemap", nullptr, 1) == 0);
        KASSERT(add_to_page_cache_lru(page, mapping, INDEX, GFP_KERNEL) == 0);
        lru_add_drain();
        mark_page_accessed(page);
        mark_page_accessed(page);
        lru_add_drain();
        delete_from_page_cache(page);
        unlock_page(page);
        KASSERT(trace_set_clr_event(nullptr, nullptr, 0) == 0);
        recs.take(object_is(page));
    }
    unsigned long pfn = page_to_pfn(page);
    page_cache_release(page);
    const char *names[] = { "mm_filemap_add_to_page_cache", "mm_lru_insertion", "mm_lru_activate",
                            "mm_filemap_delete_from_page_cache" };
    KASSERT(recs.n == 4, "%d records", recs.n);
    for (int i = 0; i < 4; i++) {
        const char *sys = i == 0 || i == 3 ? "filemap" : "pagemap";
        KEXPECT_EQ(recs.r[i].type(), event_type(sys, names[i]), "%s", names[i]);
    }
    printer pr;
    KASSERT(pr.iter);
    dev_t dev = fs.sb()->s_dev;
    char want[128];
    snprintf(want, sizeof(want), "dev %d:%d ino %lx page=%p pfn=%lu ofs=4096\n", (int)(dev >> 20),
             (int)(dev & 0xfffff), f->inode->i_ino, page, pfn);
    static const int cache_recs[] = { 0, 3 };
    for (int i : cache_recs) {
        KEXPECT_EQ(recs.r[i].at<unsigned long>(24), INDEX);
        KEXPECT(!strcmp(pr.print(&recs.r[i]), want), "%s", pr.print(&recs.r[i]));
    }
    snprintf(want, sizeof(want), "page=%p pfn=%lu lru=2 flags= f    \n", page, pfn);
    KEXPECT(!strcmp(pr.print(&recs.r[1]), want), "%s", pr.print(&recs.r[1]));
    snprintf(want, sizeof(want), "page=%p pfn=%lu\n", page, pfn);
    KEXPECT(!strcmp(pr.print(&recs.r[2]), want), "%s", pr.print(&recs.r[2]));
}

// Writing /proc/self/oom_score_adj and the legacy oom_adj reports the task
// and its new adjustment each time; a refused value reports nothing.
KTEST(trace_event_tables, oom_score_adj_writes)
{
    mm_ktest::borrowed_space s;
    KASSERT(s.mm);
    ktest_fs::mounted_fs proc("/te_proc", "proc");
    KASSERT(proc.ok(), "%d", proc.err);
    short saved = current->signal->oom_score_adj, saved_min = current->signal->oom_score_adj_min;
    struct case_ {
        const char *file, *text;
    };
    // The legacy file's top maps to the new one's.
    static const case_ cases[] = {
        { "/te_proc/self/oom_score_adj", "-1000" },
        { "/te_proc/self/oom_score_adj", "1001" },
        { "/te_proc/self/oom_adj", "15" },
        { "/te_proc/self/oom_score_adj", "0" },
    };
    records recs;
    KASSERT(recs.r);
    {
        events_on on("oom");
        KASSERT(on.ok);
        for (const case_ &c : cases)
            (void)ktest_fs::write_text(c.file, c.text);
        KASSERT(trace_set_clr_event("oom", nullptr, 0) == 0);
        recs.take([](const unsigned char *ent, int) { return rec_pid(ent) == current->pid; });
    }
    current->signal->oom_score_adj = saved;
    current->signal->oom_score_adj_min = saved_min;
    printer pr;
    KASSERT(pr.iter);
    const short want_adj[] = { -1000, 1000, 0 };
    KASSERT(recs.n == 3, "%d records", recs.n);
    for (int i = 0; i < 3; i++) {
        char want[96];
        snprintf(want, sizeof(want), "pid=%d comm=%s oom_score_adj=%hd\n", current->pid,
                 current->comm, want_adj[i]);
        KEXPECT(!strcmp(pr.print(&recs.r[i]), want), "%d: %s", i, pr.print(&recs.r[i]));
    }
}

// A file of the RAM disk with two dirtied pages and a dirtied inode, written
// by the device's flusher for a request of 1024 pages: the device's
// registration, the dirtying, the work item from queueing to its pages
// written, the inode before and after (its state, budget and pages), each
// page handed to the writer, and the device's removal, all with the
// device's name.
KTEST(trace_event_tables, writeback_of_a_dirtied_file)
{
    ktest_fs::periodic_writeback_off quiet;
    char name[32] = {};
    struct inode *inode;
    records recs(128);
    KASSERT(recs.r);
    dev_t sb_dev;
    {
        events_on on("writeback");
        KASSERT(on.ok);
        {
            blockfs fs(4096);
            KASSERT(fs.ok());
            bfile *f = mapped_file(fs, 4);
            KASSERT(f);
            inode = f->inode;
            strlcpy(name, bdi_name(fs.sb()->s_bdi), sizeof(name));
            KEXPECT(!strcmp(bdi_name(inode->i_mapping->backing_dev_info), name), "%s",
                    bdi_name(inode->i_mapping->backing_dev_info));
            sb_dev = fs.sb()->s_dev;
            KASSERT(dirty_page(f, 0, 0x5a) && dirty_page(f, 1, 0x5a));
            mark_inode_dirty(inode);
            down_read(&fs.sb()->s_umount);
            writeback_inodes_sb_nr(fs.sb(), 1024, WB_REASON_FS_FREE_SPACE);
            up_read(&fs.sb()->s_umount);
            KEXPECT(!mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY));
        }
        KASSERT(trace_set_clr_event("writeback", nullptr, 0) == 0);
        int written_t = event_type("writeback", "writeback_pages_written");
        recs.take([&](const unsigned char *ent, int len) {
            return named(name)(ent, len) || rec_type(ent) == written_t;
        });
    }
    KASSERT(recs.n < recs.MAX, "more than %d records", recs.MAX);
    printer pr;
    KASSERT(pr.iter);
    // The unmount's own work items (sync) come and go too: this request's
    // are told by their reason.
    auto one = [&](const char *event, int reason_at = 0) -> const records::rec * {
        int t = event_type("writeback", event), n = 0;
        const records::rec *found = nullptr;
        for (int i = 0; i < recs.n; i++)
            if (recs.r[i].type() == t &&
                (!reason_at || recs.r[i].at<int>(reason_at) == WB_REASON_FS_FREE_SPACE)) {
                found = &recs.r[i];
                n++;
            }
        KEXPECT_EQ(n, 1, "%s", event);
        return found;
    };
    char want[256];
    static const char *const devs[] = { "writeback_bdi_register", "writeback_bdi_unregister" };
    for (const char *ev : devs) {
        const records::rec *r = one(ev);
        snprintf(want, sizeof(want), "bdi %s\n", name);
        KEXPECT(r && !strcmp(pr.print(r), want), "%s: %s", ev, r ? pr.print(r) : "");
    }
    int dirty_t = event_type("writeback", "writeback_dirty_page");
    KEXPECT_EQ(recs.count(dirty_t), 2);
    for (int i = 0; i < recs.n; i++)
        if (recs.r[i].type() == dirty_t) {
            snprintf(want, sizeof(want), "bdi %s: ino=%lu index=%lu\n", name, inode->i_ino,
                     recs.r[i].at<unsigned long>(52));
            KEXPECT(!strcmp(pr.print(&recs.r[i]), want), "%s", pr.print(&recs.r[i]));
        }
    static const char *const dirties[] = { "writeback_dirty_inode_start", "writeback_dirty_inode" };
    for (const char *ev : dirties) {
        const records::rec *r = one(ev);
        snprintf(want, sizeof(want),
                 "bdi %s: ino=%lu flags=I_DIRTY_SYNC|I_DIRTY_DATASYNC|I_DIRTY_PAGES\n", name,
                 inode->i_ino);
        KEXPECT(r && !strcmp(pr.print(r), want), "%s: %s", ev, r ? pr.print(r) : "");
    }
    // The work item: queued whole and executed; two passes, the first
    // moving the inode to the I/O list and writing its two pages, the
    // second finding nothing more. The flusher may change CPUs between
    // passes: their records are matched, not ordered.
    const struct {
        const char *event;
        long nr_pages[2];
    } work[] = {
        { "writeback_queue", { 1024, -1 } },
        { "writeback_exec", { 1024, -1 } },
        { "writeback_start", { 1024, 1022 } },
        { "writeback_written", { 1022, 1022 } },
    };
    for (const auto &w : work) {
        int t = event_type("writeback", w.event), want_n = w.nr_pages[1] < 0 ? 1 : 2, n = 0;
        bool used[2] = {};
        for (int i = 0; i < recs.n; i++) {
            const records::rec *r = &recs.r[i];
            if (r->type() != t || r->at<int>(72) != WB_REASON_FS_FREE_SPACE)
                continue;
            n++;
            int k = !used[0] && r->at<long>(48) == w.nr_pages[0] ? 0 : 1;
            KEXPECT(!used[k] && r->at<long>(48) == w.nr_pages[k], "%s: nr_pages %ld", w.event,
                    r->at<long>(48));
            used[k] = true;
            snprintf(want, sizeof(want),
                     "bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=0 kupdate=0 range_cyclic=0 "
                     "background=0 reason=fs_free_space\n",
                     name, (int)(sb_dev >> 20), (int)(sb_dev & 0xfffff), r->at<long>(48));
            KEXPECT(!strcmp(pr.print(r), want), "%s: %s", w.event, pr.print(r));
        }
        KEXPECT_EQ(n, want_n, "%s", w.event);
    }
    // The flusher that ran the item reports its two pages.
    const records::rec *exec = one("writeback_exec", 72);
    int written_t = event_type("writeback", "writeback_pages_written");
    bool pages_written = false;
    for (int i = 0; i < recs.n && exec; i++)
        pages_written |= recs.r[i].type() == written_t &&
                         recs.r[i].as<struct trace_entry>()->pid ==
                             exec->as<struct trace_entry>()->pid &&
                         recs.r[i].at<long>(16) == 2;
    KEXPECT(pages_written);
    int qio_t = event_type("writeback", "writeback_queue_io");
    int moved[2] = {}, nqio = 0;
    for (int i = 0; i < recs.n; i++) {
        const records::rec *q = &recs.r[i];
        if (q->type() != qio_t || q->at<int>(60) != WB_REASON_FS_FREE_SPACE)
            continue;
        KEXPECT(q->at<long>(52) >= 0, "age %ld", q->at<long>(52));
        int m = q->at<int>(56);
        if (nqio < 2 && (m == 0 || m == 1))
            moved[m]++;
        nqio++;
        snprintf(want, sizeof(want), "bdi %s: older=%lu age=%ld enqueue=%d reason=fs_free_space\n",
                 name, q->at<unsigned long>(48), q->at<long>(52), m);
        KEXPECT(!strcmp(pr.print(q), want), "%s", pr.print(q));
    }
    KEXPECT(nqio == 2 && moved[0] == 1 && moved[1] == 1, "%d queue_io, moved 0: %d, 1: %d", nqio,
            moved[0], moved[1]);
    // The inode: all dirty and under I_SYNC with the whole budget at the
    // start, clean with its two pages written at the end.
    const struct {
        const char *event, *state;
        unsigned long wrote;
    } passes[] = {
        { "writeback_single_inode_start", "I_DIRTY_SYNC|I_DIRTY_DATASYNC|I_DIRTY_PAGES|I_SYNC", 0 },
        { "writeback_single_inode", "I_SYNC", 2 },
    };
    for (const auto &p : passes) {
        const records::rec *r = one(p.event);
        if (!r)
            continue;
        unsigned long when = r->at<unsigned long>(56);
        KEXPECT_EQ(r->at<long>(64), 0x7fffffffL, "%s", p.event);
        KEXPECT_EQ(r->at<unsigned long>(68), p.wrote, "%s", p.event);
        // The age is the reader's: computed when printed, from the record's
        // time, so the print may fall on either side of a second's end.
        unsigned long before = jiffies;
        const char *text = pr.print(r);
        unsigned long after = jiffies;
        bool same = false;
        const unsigned long reads[] = { before, after };
        for (unsigned long j : reads) {
            snprintf(want, sizeof(want),
                     "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu "
                     "to_write=2147483647 wrote=%lu\n",
                     name, inode->i_ino, p.state, when, (j - when) / 250,
                     r->at<unsigned long>(60), p.wrote);
            same |= !strcmp(text, want);
        }
        KEXPECT(same, "%s: %s", p.event, text);
    }
    int wbc_t = event_type("writeback", "wbc_writepage");
    KEXPECT_EQ(recs.count(wbc_t), 2);
    long towrt = 0x7fffffffL;
    for (int i = 0; i < recs.n; i++) {
        if (recs.r[i].type() != wbc_t)
            continue;
        snprintf(want, sizeof(want),
                 "bdi %s: towrt=%ld skip=0 mode=0 kupd=0 bgrd=0 reclm=0 cyclic=0 start=0x0 "
                 "end=0xffffffff\n",
                 name, towrt--);
        KEXPECT(!strcmp(pr.print(&recs.r[i]), want), "%s", pr.print(&recs.r[i]));
    }
}

// A wait on congestion that nobody ends, and a wait only if congested with
// nothing congested: the time-outs in microseconds (a tick is 4 ms).
KTEST(trace_event_tables, congestion_waits)
{
    records recs;
    KASSERT(recs.r);
    {
        events_on on("writeback", "writeback_congestion_wait");
        KASSERT(on.ok);
        KASSERT(trace_set_clr_event("writeback", "writeback_wait_iff_congested", 1) == 0);
        (void)congestion_wait(BLK_RW_ASYNC, 1);
        (void)wait_iff_congested(&NODE_DATA(0)->node_zones[ZONE_NORMAL], BLK_RW_ASYNC, 5);
        KASSERT(trace_set_clr_event("writeback", nullptr, 0) == 0);
        recs.take([](const unsigned char *ent, int) { return rec_pid(ent) == current->pid; });
    }
    KASSERT(recs.n == 2, "%d records", recs.n);
    const struct {
        const char *event;
        unsigned int timeout;
    } cases[] = {
        { "writeback_congestion_wait", 4000 },
        { "writeback_wait_iff_congested", 20000 },
    };
    printer pr;
    KASSERT(pr.iter);
    for (int i = 0; i < 2; i++) {
        const records::rec *r = &recs.r[i];
        KEXPECT_EQ(r->type(), event_type("writeback", cases[i].event), "%s", cases[i].event);
        KEXPECT_EQ(r->at<unsigned int>(16), cases[i].timeout, "%s", cases[i].event);
        char want[64];
        snprintf(want, sizeof(want), "usec_timeout=%u usec_delayed=%u\n", cases[i].timeout,
                 r->at<unsigned int>(20));
        KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
    }
}

namespace {

struct dirtier_job {
    bfile *f;
    int pid;
    struct completion done;
};

// A fresh task, never paused, dirties 32 pages and then asks whether it
// must wait, as a buffered write does after its pages.
int te_dirtier(void *arg)
{
    auto *job = (dirtier_job *)arg;
    job->pid = current->pid;
    for (pgoff_t i = 0; i < 32; i++)
        if (!dirty_page(job->f, i, 0x5a))
            break;
    balance_dirty_pages_ratelimited(job->f->inode->i_mapping);
    complete(&job->done);
    return 0;
}

// The dirty limits for the scope's time: 16 pages hard, 8 background, and
// no periodic pass before the case ends.
struct small_dirty_limit {
    unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
    unsigned int interval = dirty_writeback_interval;
    unsigned long limit = global_dirty_limit;
    small_dirty_limit()
    {
        dirty_writeback_interval = 360000;
        vm_dirty_bytes = 16 * PAGE_SIZE;
        dirty_background_bytes = 8 * PAGE_SIZE;
    }
    ~small_dirty_limit()
    {
        vm_dirty_bytes = bytes;
        dirty_background_bytes = bg_bytes;
        dirty_writeback_interval = interval;
        global_dirty_limit = limit;
    }
    small_dirty_limit(const small_dirty_limit &) = delete;
    small_dirty_limit &operator=(const small_dirty_limit &) = delete;
};

} // namespace

// A task past a small dirty limit on the RAM disk: each turn of its loop
// reads the global state (the thresholds of the limits) and reports one
// decision; its first decision has the 32 pages it dirtied, its pause
// target, no think time (never paused) and the set point between the limit
// and the free-run ceiling, all times in milliseconds. Then the device's
// rate estimate, started by hand: rates in KiB per second.
KTEST(trace_event_tables, dirty_throttling)
{
    blockfs fs(4096);
    KASSERT(fs.ok());
    bfile *f = mapped_file(fs, 32);
    KASSERT(f);
    struct backing_dev_info *bdi = f->inode->i_mapping->backing_dev_info;
    char name[32] = {};
    strlcpy(name, bdi_name(bdi), sizeof(name));
    records recs(128);
    KASSERT(recs.r);
    int state_t = event_type("writeback", "global_dirty_state");
    int decision_t = event_type("writeback", "balance_dirty_pages");
    int rate_t = event_type("writeback", "bdi_dirty_ratelimit");
    int cpu;
    {
        small_dirty_limit limits;
        events_on on("writeback", "global_dirty_state");
        KASSERT(on.ok);
        KASSERT(trace_set_clr_event("writeback", "balance_dirty_pages", 1) == 0);
        dirtier_job job = { f, 0, {} };
        init_completion(&job.done);
        struct task_struct *t = kthread_create(te_dirtier, &job, "te_dirtier");
        KASSERT(!IS_ERR(t));
        cpu = (int)cpumask_first(cpu_online_mask);
        kthread_bind(t, (unsigned)cpu);
        wake_up_process(t);
        wait_for_completion(&job.done);
        KASSERT(trace_set_clr_event("writeback", nullptr, 0) == 0);
        int pid = job.pid;
        recs.take([=](const unsigned char *ent, int) {
            return rec_pid(ent) == pid && (rec_type(ent) == state_t || rec_type(ent) == decision_t);
        });
        // The estimate once its interval is over; the run started with it.
        KASSERT(trace_set_clr_event("writeback", "bdi_dirty_ratelimit", 1) == 0);
        unsigned long write_bw, avg_bw;
        {
            spin_guard g(&bdi->wb.list_lock);
            bdi->bw_time_stamp = jiffies - HZ / 4;
            write_bw = bdi->write_bandwidth;
            avg_bw = bdi->avg_write_bandwidth;
            __bdi_update_bandwidth(bdi, 16, 8, 20, 12, 10, bdi->bw_time_stamp);
        }
        KASSERT(trace_set_clr_event("writeback", nullptr, 0) == 0);
        records rate;
        KASSERT(rate.r);
        rate.take([=](const unsigned char *ent, int len) {
            return rec_type(ent) == rate_t && named(name)(ent, len);
        });
        KASSERT(rate.n == 1, "%d estimates", rate.n);
        const records::rec *r = &rate.r[0];
        KEXPECT_EQ(r->at<unsigned long>(48), write_bw * 4);
        KEXPECT_EQ(r->at<unsigned long>(52), avg_bw * 4);
        KEXPECT_EQ(r->at<unsigned long>(60), bdi->dirty_ratelimit * 4);
        KEXPECT_EQ(r->at<unsigned long>(68), bdi->balanced_dirty_ratelimit * 4);
        // The task's limit is never 0: at least one page a second.
        KEXPECT(r->at<unsigned long>(56) % 4 == 0 && r->at<unsigned long>(64) >= 4 &&
                    r->at<unsigned long>(64) % 4 == 0,
                "dirty rate %lu task limit %lu", r->at<unsigned long>(56), r->at<unsigned long>(64));
        printer pr;
        KASSERT(pr.iter);
        char want[256];
        snprintf(want, sizeof(want),
                 "bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu "
                 "task_ratelimit=%lu balanced_dirty_ratelimit=%lu\n",
                 name, write_bw * 4, avg_bw * 4, r->at<unsigned long>(56),
                 bdi->dirty_ratelimit * 4, r->at<unsigned long>(64),
                 bdi->balanced_dirty_ratelimit * 4);
        KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
    }
    KASSERT(recs.n < recs.MAX, "more than %d records", recs.MAX);
    // Every decision follows the state read in the same turn, on the CPU the
    // task was bound to.
    const records::rec *state = nullptr, *first = nullptr, *first_state = nullptr;
    int decisions = 0;
    for (int i = 0; i < recs.n; i++) {
        const records::rec *r = &recs.r[i];
        KEXPECT_EQ(r->cpu, cpu);
        if (r->type() == state_t) {
            state = r;
            continue;
        }
        KASSERT(state, "decision %d without the state before it", i);
        decisions++;
        unsigned long freerun = (state->at<unsigned long>(32) + state->at<unsigned long>(28)) / 2;
        KEXPECT_EQ(state->at<unsigned long>(28), 8ul);
        KEXPECT_EQ(state->at<unsigned long>(32), 16ul);
        KEXPECT_EQ(r->at<unsigned long>(52), (r->at<unsigned long>(48) + freerun) / 2, "turn %d", i);
        KEXPECT(r->at<long>(88) % 4 == 0 && r->at<unsigned long>(92) % 4 == 0 &&
                    r->at<unsigned long>(84) % 4 == 0,
                "pause %ld period %lu paused %lu", r->at<long>(88), r->at<unsigned long>(92),
                r->at<unsigned long>(84));
        if (!first) {
            first = r;
            first_state = state;
        }
    }
    KASSERT(first, "no decision in %d records", recs.n);
    KEXPECT(!strncmp((const char *)first->data + 16, name, 32), "%.32s",
            (const char *)first->data + 16);
    KEXPECT_EQ(first->at<unsigned int>(76), 32u);
    KEXPECT_EQ(first->at<unsigned int>(80), 32u);
    KEXPECT_EQ(first->at<long>(96), 0L);
    printer pr;
    KASSERT(pr.iter);
    char want[400];
    snprintf(want, sizeof(want),
             "bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu "
             "dirty_ratelimit=%lu task_ratelimit=%lu dirtied=32 dirtied_pause=32 paused=%lu "
             "pause=%ld period=%lu think=0\n",
             name, first->at<unsigned long>(48), first->at<unsigned long>(52),
             first->at<unsigned long>(56), first->at<unsigned long>(60),
             first->at<unsigned long>(64), first->at<unsigned long>(68),
             first->at<unsigned long>(72), first->at<unsigned long>(84), first->at<long>(88),
             first->at<unsigned long>(92));
    KEXPECT(!strcmp(pr.print(first), want), "%s", pr.print(first));
    snprintf(want, sizeof(want),
             "dirty=%lu writeback=%lu unstable=%lu bg_thresh=8 thresh=16 limit=%lu dirtied=%lu "
             "written=%lu\n",
             first_state->at<unsigned long>(16), first_state->at<unsigned long>(20),
             first_state->at<unsigned long>(24), first_state->at<unsigned long>(36),
             first_state->at<unsigned long>(40), first_state->at<unsigned long>(44));
    KEXPECT(!strcmp(pr.print(first_state), want), "%s", pr.print(first_state));
    KEXPECT(decisions >= 1);
}

// Reclaim's two passes over an isolated anonymous page with a swap disk:
// the first finds it young and keeps it, the second gives it a slot and
// starts its write, reported once with the page and the flags of an
// anonymous asynchronous write. The page faults back intact.
KTEST(trace_event_tables, reclaim_writes_an_anonymous_page)
{
    swap_test::swap_disk sd(64, SWAP_FLAG_PREFER | 30000);
    KASSERT(sd.on, "swapon: %d", sd.err);
    mm_ktest::borrowed_space s;
    KASSERT(s.mm);
    unsigned long addr = swap_test::map_filled(1);
    KASSERT(addr < TASK_SIZE);
    struct page *page;
    lru_add_drain_all();
    down_read(&s.mm->mmap_sem);
    long got = get_user_pages(current, s.mm, addr, 1, 0, 0, &page, nullptr);
    up_read(&s.mm->mmap_sem);
    KASSERT(got == 1);
    KASSERT(isolate_lru_page(page) == 0);
    put_page(page);
    LIST_HEAD(list);
    list_add(&page->lru, &list);
    struct zone *zone = page_zone(page);
    mod_zone_page_state(zone, NR_ISOLATED_ANON, 1);
    records recs;
    KASSERT(recs.r);
    {
        events_on on("vmscan", "mm_vmscan_writepage");
        KASSERT(on.ok);
        for (int pass = 0; pass < 100 && !list_empty(&list); pass++) {
            struct scan_control sc = {};
            sc.gfp_mask = GFP_KERNEL;
            sc.may_writepage = 1;
            sc.may_unmap = 1;
            sc.may_swap = 1;
            sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
            sc.priority = DEF_PRIORITY;
            unsigned long dirty = 0, unqueued = 0, congested = 0, writeback = 0, immediate = 0;
            (void)shrink_page_list(&list, zone, &sc, TTU_UNMAP, &dirty, &unqueued, &congested,
                                   &writeback, &immediate, false);
            // Kept: young the first time, then under writeback for a while.
            struct page *p;
            list_for_each_entry(p, &list, lru) {
                ClearPageActive(p);
                wait_on_page_writeback(p);
            }
        }
        KASSERT(trace_set_clr_event("vmscan", nullptr, 0) == 0);
        recs.take(object_is(page));
    }
    KEXPECT(list_empty(&list));
    mod_zone_page_state(zone, NR_ISOLATED_ANON, -1);
    KASSERT(recs.n == 1, "%d records", recs.n);
    printer pr;
    KASSERT(pr.iter);
    char want[96];
    snprintf(want, sizeof(want), "page=%p pfn=%lu flags=RECLAIM_WB_ANON|RECLAIM_WB_ASYNC\n", page,
             page_to_pfn(page));
    KEXPECT(!strcmp(pr.print(&recs.r[0]), want), "%s", pr.print(&recs.r[0]));
    KEXPECT_EQ(swap_test::check(addr, 1), 0UL);
    vm_munmap(addr, PAGE_SIZE);
}

namespace {
struct unregister_race {
    struct backing_dev_info *bdi;
    struct task_struct *task;
    atomic_t started, done;
};

int unregister_fn(void *arg)
{
    auto *u = (unregister_race *)arg;
    atomic_set(&u->started, 1);
    bdi_unregister(u->bdi);
    atomic_set(&u->done, 1);
    return kthread_wait_for_stop();
}

unregister_race *the_race;
} // namespace

// A device unregistered while a record copies its name: the copy names
// the device it read, never a cleared or freed one.
KTEST(trace_event_tables, device_name_copied_while_the_device_goes)
{
    if (num_online_cpus() < 2)
        return;
    static struct backing_dev_info bdi;
    memset(&bdi, 0, sizeof(bdi));
    bdi.name = (char *)"ktest-gone";
    bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
    KASSERT(bdi_init(&bdi) == 0);
    KASSERT(bdi_register(&bdi, nullptr, "ktest-gone") == 0);
    static unregister_race u;
    u.bdi = &bdi;
    u.task = nullptr;
    atomic_set(&u.started, 0);
    atomic_set(&u.done, 0);
    the_race = &u;
    char name[32];
    {
        // At the window the device goes: the unregister either waits for
        // this copy or finishes before it.
        pause_point_arm arm(bdi_dev_read_pause, +[] {
            struct task_struct *k = locking_ktest::run_on_another_cpu(unregister_fn, the_race,
                                                                      "ktest-unreg");
            if (IS_ERR(k))
                return;
            the_race->task = k;
            while (!atomic_read(&the_race->started))
                yield();
            // A copier inside a read section holds the unregister up, which
            // then sleeps; one outside lets it run to the end.
            bool reader = current->rcu_read_lock_nesting > 0;
            while (!atomic_read(&the_race->done) &&
                   (!reader || READ_ONCE(k->state) == TASK_RUNNING || READ_ONCE(k->on_rq)))
                yield();
        }, current);
        trace_bdi_name_copy(name, &bdi);
        KEXPECT(arm.reached());
    }
    struct task_struct *t = u.task;
    KASSERT(t);
    KEXPECT(!strcmp(name, "ktest-gone"), "%s", name);
    while (!atomic_read(&u.done))
        yield();
    kthread_stop(t);
    KEXPECT(!bdi.dev);
    bdi_destroy(&bdi);
}

// The memory controller's internals on a group of its own, detached from any
// hierarchy: the per-CPU charge stock, limits refusing charges by the gfp
// mask, batched uncharging, a limit below unreclaimable usage, the root
// group's statistics without counting, and the pressure levels. Booted with
// "cgroup_enable=memory" (ktest-memcg-*); without it, the controller must
// cost nothing and record nothing.
#include <tovra/ktest.h>
#include <tovra/memcontrol.h>
#include <tovra/page_cgroup.h>
#include <tovra/mmzone.h>
#include <tovra/mm_types.h>
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/mm_inline.h>
#include <tovra/gfp.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/swapops.h>
#include <tovra/errno.h>
#include <tovra/eventfd.h>
#include <tovra/file.h>
#include <tovra/kthread.h>
#include <tovra/vmpressure.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/cgroup.h>
#include <tovra/seq_file.h>
#include <tovra/ktest_threads.h>
#include "memcontrol_internal.h"

namespace {

constexpr unsigned long PG = PAGE_SIZE;

// A group whose css is neither counted nor linked: the test owns it.
struct mem_cgroup *detached_group()
{
    struct cgroup_subsys_state *css = mem_cgroup_subsys.css_alloc(&root_mem_cgroup->css);
    if (IS_ERR(css))
        return nullptr;
    css->ss = &mem_cgroup_subsys;
    css->cgroup = root_mem_cgroup->css.cgroup;
    css->parent = &root_mem_cgroup->css;
    css->flags = CSS_ROOT | CSS_ONLINE;         // no reference counting
    if (mem_cgroup_subsys.css_online(css)) {
        mem_cgroup_subsys.css_free(css);
        return nullptr;
    }
    return mem_cgroup_from_css(css);
}

void free_group(struct mem_cgroup *memcg)
{
    mem_cgroup_subsys.css_free(&memcg->css);
}

u64 usage(struct mem_cgroup *memcg)
{
    return res_counter_read_u64(&memcg->res, RES_USAGE);
}

// The case runs on one CPU: the stock is per CPU.
struct pin_cpu {
    cpumask_t saved;
    pin_cpu()
    {
        cpumask_copy(&saved, &current->cpus_allowed);
        set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
    }
    ~pin_cpu() { set_cpus_allowed_ptr(current, &saved); }
};

} // namespace

KTEST(memcg, disabled_costs_nothing)
{
    if (!mem_cgroup_disabled())
        return;
    KEXPECT_EQ(NODE_DATA(0)->node_page_cgroup, nullptr);
    KEXPECT_EQ(mem_cgroup_iter(nullptr, nullptr, nullptr), nullptr);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    KEXPECT_EQ(mem_cgroup_newpage_charge(page, current->mm ?: &init_mm, GFP_KERNEL), 0);
    KEXPECT_EQ(mem_cgroup_page_lruvec(page, page_zone(page)), &page_zone(page)->lruvec);
    __free_page(page);
}

// One charge takes a batch of 32 pages from the counter; the next 31 come
// from this CPU's stock without touching it.
KTEST(memcg, charges_are_batched_per_cpu)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    {
        pin_cpu pin;
        for (int i = 0; i < 32; i++) {
            struct mem_cgroup *m = memcg;
            KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false), 0);
            KEXPECT_EQ(m, memcg);
            KEXPECT_EQ(usage(memcg), 32 * PG, "after %d charges", i + 1);
        }
        struct mem_cgroup *m = memcg;
        KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false), 0);
        KEXPECT_EQ(usage(memcg), 64 * PG);
        __mem_cgroup_cancel_charge(memcg, 33);
    }
    memcg::drain_all_stock_sync(memcg);
    KEXPECT_EQ(usage(memcg), 0);
    free_group(memcg);
}

// At the limit: without the wait bit a charge fails at once, with the
// no-retry bit without reclaim; only the refusing counter counts a failure;
// a limit below usage that nothing can bring down is refused with -EBUSY.
KTEST(memcg, limit_refuses_by_gfp_and_busy_shrink)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    KEXPECT_EQ(memcg::resize_limit(memcg, 40 * PG), 0);
    {
        pin_cpu pin;
        struct mem_cgroup *m = memcg;
        KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false), 0);
        // The batch did not fit beside the first: only what is needed.
        for (int i = 1; i < 40; i++) {
            m = memcg;
            KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false), 0);
        }
        memcg::drain_all_stock_sync(memcg);
        u64 used = usage(memcg);
        KEXPECT(used <= 40 * PG, "usage %llu", (unsigned long long)used);
        unsigned long charged = (unsigned long)(used / PG);
        // Fill up to the limit.
        while (charged < 40) {
            m = memcg;
            KASSERT(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false) == 0);
            memcg::drain_all_stock_sync(memcg);
            charged = (unsigned long)(usage(memcg) / PG);
        }
        u64 fails = res_counter_read_u64(&memcg->res, RES_FAILCNT);
        m = memcg;
        KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_NOWAIT, 1, &m, false), -ENOMEM);
        KEXPECT_EQ(m, nullptr);
        m = memcg;
        KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL | __GFP_NORETRY, 1, &m, false),
                   -ENOMEM);
        KEXPECT(res_counter_read_u64(&memcg->res, RES_FAILCNT) > fails);
        KEXPECT_EQ(res_counter_read_u64(&root_mem_cgroup->res, RES_FAILCNT), 0);
        // With the no-fail bit the page goes to the root group.
        m = memcg;
        KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL | __GFP_NOFAIL, 1, &m, false),
                   -EINTR);
        KEXPECT_EQ(m, root_mem_cgroup);

        // Nothing of the group is on an LRU list: nothing to reclaim.
        KEXPECT_EQ(memcg::resize_limit(memcg, 8 * PG), -EBUSY);
        KEXPECT_EQ(res_counter_read_u64(&memcg->res, RES_LIMIT), 40 * PG);
        KEXPECT_EQ(memcg::resize_limit(memcg, 64 * PG), 0);
        __mem_cgroup_cancel_charge(memcg, (unsigned int)charged);
    }
    KEXPECT_EQ(usage(memcg), 0);
    free_group(memcg);
}

// Uncharges inside start/end change the counter once, at the end; the
// statistics follow every page.
KTEST(memcg, uncharges_are_batched_per_task)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    constexpr int n = 40;
    struct page *pages[n];
    int got = 0;
    for (; got < n; got++) {
        pages[got] = alloc_page(GFP_KERNEL);
        if (!pages[got])
            break;
        struct mem_cgroup *m = memcg;
        KASSERT(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false) == 0);
        __mem_cgroup_commit_charge(memcg, pages[got], 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    }
    KASSERT(got == n);
    memcg::drain_all_stock_sync(memcg);
    KEXPECT_EQ(usage(memcg), n * PG);
    KEXPECT_EQ(mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_CACHE), n);
    KEXPECT(PageCgroupUsed(lookup_page_cgroup(pages[0])));

    mem_cgroup_uncharge_start();
    mem_cgroup_uncharge_start();            // nested: only the outer end applies
    for (int i = 0; i < n; i++)
        __mem_cgroup_uncharge_common(pages[i], MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    mem_cgroup_uncharge_end();
    KEXPECT_EQ(usage(memcg), n * PG, "before the outer end");
    KEXPECT_EQ(mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_CACHE), 0);
    KEXPECT(!PageCgroupUsed(lookup_page_cgroup(pages[0])));
    mem_cgroup_uncharge_end();
    KEXPECT_EQ(usage(memcg), 0);
    KEXPECT_EQ(mem_cgroup_read_events(memcg, MEM_CGROUP_EVENTS_PGPGIN), n);
    KEXPECT_EQ(mem_cgroup_read_events(memcg, MEM_CGROUP_EVENTS_PGPGOUT), n);
    // A second uncharge of the same page is nothing.
    KEXPECT_EQ(__mem_cgroup_uncharge_common(pages[0], MEM_CGROUP_CHARGE_TYPE_CACHE, false),
               nullptr);
    for (int i = 0; i < n; i++)
        __free_page(pages[i]);
    free_group(memcg);
}

// The root group's pages are recorded and counted in its statistics, but
// its counter is never charged.
KTEST(memcg, root_records_without_counting)
{
    if (mem_cgroup_disabled())
        return;
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    u64 before = usage(root_mem_cgroup);
    long cache = mem_cgroup_read_stat(root_mem_cgroup, MEM_CGROUP_STAT_CACHE);
    struct mem_cgroup *m = nullptr;
    KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, true), 0);
    KEXPECT_EQ(m, root_mem_cgroup);
    __mem_cgroup_commit_charge(m, page, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    KEXPECT_EQ(lookup_page_cgroup(page)->mem_cgroup, root_mem_cgroup);
    KEXPECT_EQ(mem_cgroup_read_stat(root_mem_cgroup, MEM_CGROUP_STAT_CACHE), cache + 1);
    KEXPECT_EQ(usage(root_mem_cgroup), before);
    __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    KEXPECT_EQ(mem_cgroup_read_stat(root_mem_cgroup, MEM_CGROUP_STAT_CACHE), cache);
    __free_page(page);
}

KTEST(memcg, pressure_levels)
{
    struct {
        unsigned long scanned, reclaimed;
        enum vmpressure_levels level;
    } cases[] = {
        {512, 512, VMPRESSURE_LOW},
        {512, 0, VMPRESSURE_CRITICAL},
        {512, 200, VMPRESSURE_MEDIUM},      // (712 - 278) * 100 / 712 = 60
        {512, 205, VMPRESSURE_LOW},         // 59
        {512, 20, VMPRESSURE_CRITICAL},     // 96
        {512, 30, VMPRESSURE_MEDIUM},       // 94
        // More reclaimed than scanned: no pressure, not a wrapped one.
        {512, 600, VMPRESSURE_LOW},
        // Windows whose products pass 32 bits: 50 and 1.
        {200000, 100000, VMPRESSURE_LOW},
        {70000, 69000, VMPRESSURE_LOW},
        // Past 2^31 pages even a 64-bit reclaimed * scale wraps: 25.
        {4000000000UL, 3000000000UL, VMPRESSURE_LOW},
    };
    for (auto &c : cases)
        KEXPECT_EQ(vmpressure_calc_level(c.scanned, c.reclaimed), c.level,
                   "scanned %lu reclaimed %lu", c.scanned, c.reclaimed);
}

// A page uncharged while on its group's list (the last user gone before the
// page is freed, as at a task's exit) still leaves that group's count
// when it is freed, by either release path: the group's list and count
// agree afterwards, or reclaim would scan a count that is not there.
KTEST(memcg, a_freed_uncharged_page_leaves_its_groups_count)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    const char *const paths[] = { "release_pages", "put_page" };
    for (int path = 0; path < 2; path++) {
        struct page *page = alloc_page(GFP_KERNEL);
        KASSERT(page);
        struct mem_cgroup *m = memcg;
        KASSERT(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false) == 0);
        __mem_cgroup_commit_charge(memcg, page, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
        lru_cache_add(page);
        lru_add_drain_all();
        KASSERT(PageLRU(page), "%s", paths[path]);
        struct lruvec *lruvec = mem_cgroup_zone_lruvec(page_zone(page), memcg);
        const enum lru_list lru = page_lru(page);
        KEXPECT_EQ(mem_cgroup_get_lru_size(lruvec, lru), 1UL, "%s: on the group's list", paths[path]);

        __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
        KEXPECT(!PageCgroupUsed(lookup_page_cgroup(page)));
        if (path == 0)
            release_pages(&page, 1, 0);
        else
            put_page(page);
        KEXPECT_EQ(mem_cgroup_get_lru_size(lruvec, lru), 0UL, "%s: off the group's list",
                   paths[path]);
        KEXPECT(list_empty(&lruvec->lists[lru]), "%s", paths[path]);
    }
    memcg::drain_all_stock_sync(memcg);
    KEXPECT_EQ(usage(memcg), 0);
    free_group(memcg);
}

// A swap-cache page that no group was charged for: with swap accounting
// off no slot map exists, so the page's group is none (the poison
// injector's group filter asks this of any page it is given).
KTEST(memcg, an_uncharged_swap_cache_page_without_swap_accounting_has_no_group)
{
    if (mem_cgroup_disabled() || do_swap_account)
        return;
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    KASSERT(!PageCgroupUsed(lookup_page_cgroup(page)));
    SetPageSwapCache(page);
    set_page_private(page, swp_entry(0, 5).val);
    KEXPECT_EQ(try_get_mem_cgroup_from_page(page), nullptr);
    u32 saved_enable = hwpoison_filter_enable;
    u64 saved_memcg = hwpoison_filter_memcg;
    hwpoison_filter_enable = 1;
    hwpoison_filter_memcg = 1;
    KEXPECT_EQ(hwpoison_filter(page), -EINVAL, "a page of no group never matches");
    hwpoison_filter_enable = saved_enable;
    hwpoison_filter_memcg = saved_memcg;
    set_page_private(page, 0);
    ClearPageSwapCache(page);
    __free_page(page);
}

namespace {

// An event file the case owns: the file and a context reference.
struct test_eventfd {
    struct file *file = eventfd_file_create(0, 0);
    struct eventfd_ctx *ctx = IS_ERR(file) ? nullptr : eventfd_ctx_fileget(file);
    bool ok() const { return !IS_ERR(file) && !IS_ERR_OR_NULL(ctx); }
    u64 taken()
    {
        u64 cnt = 0;
        eventfd_ctx_read(ctx, 1, &cnt);
        return cnt;
    }
    ~test_eventfd()
    {
        if (!IS_ERR_OR_NULL(ctx))
            eventfd_ctx_put(ctx);
        if (!IS_ERR(file))
            fput(file);
    }
};

} // namespace

// An event file registered twice on one usage file is torn down twice (one
// removal per registration) and the first removal takes both entries; a
// registration made in between must survive the second removal, and so must
// the entries of an unregistration that names a file with none.
KTEST(memcg, a_threshold_removal_with_nothing_left_to_remove)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    test_eventfd a, b, c;
    KASSERT(a.ok() && b.ok() && c.ok());
    KEXPECT_EQ(mem_cgroup_usage_register_event(memcg, a.ctx, "4096"), 0);
    KEXPECT_EQ(mem_cgroup_usage_register_event(memcg, a.ctx, "4096"), 0);
    mem_cgroup_usage_unregister_event(memcg, a.ctx);
    KEXPECT_EQ(memcg->thresholds.primary, nullptr);
    KEXPECT_EQ(mem_cgroup_usage_register_event(memcg, b.ctx, "8192"), 0);
    mem_cgroup_usage_unregister_event(memcg, a.ctx);
    KEXPECT_EQ(mem_cgroup_usage_register_event(memcg, c.ctx, "12288"), 0);
    mem_cgroup_usage_unregister_event(memcg, a.ctx);
    KASSERT(memcg->thresholds.primary);
    KEXPECT_EQ(memcg->thresholds.primary->size, 2u);

    // Both remaining thresholds still signal their crossings.
    struct res_counter *fail;
    KASSERT(!res_counter_charge(&memcg->res, 3 * PG, &fail));
    __mem_cgroup_threshold(memcg, false);
    KEXPECT_EQ(b.taken(), 1ULL);
    KEXPECT_EQ(c.taken(), 1ULL);
    KEXPECT_EQ(a.taken(), 0ULL);
    res_counter_uncharge(&memcg->res, 3 * PG);
    __mem_cgroup_threshold(memcg, false);
    KEXPECT_EQ(b.taken(), 1ULL);
    KEXPECT_EQ(c.taken(), 1ULL);

    mem_cgroup_usage_unregister_event(memcg, b.ctx);
    mem_cgroup_usage_unregister_event(memcg, c.ctx);
    KEXPECT_EQ(memcg->thresholds.primary, nullptr);
    free_group(memcg);
}

namespace {

struct freeing {
    struct mem_cgroup *memcg;
    struct eventfd_ctx *listener;
    u64 signalled_when_freed;
    atomic_t done;
};

int free_group_fn(void *arg)
{
    auto *f = (struct freeing *)arg;
    free_group(f->memcg);
    f->signalled_when_freed = READ_ONCE(f->listener->count);
    atomic_set(&f->done, 1);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

// A reclaimer holding a reference from before the group went offline can
// queue a pressure evaluation after offlining flushed the last one: the
// group is freed only after that evaluation has run. Here the evaluation is
// held up on its listener lock while another thread frees the group; its
// listener must have been signalled by the time the freeing returns.
KTEST(memcg, freeing_waits_for_a_late_pressure_evaluation)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    test_eventfd listener;
    KASSERT(listener.ok());
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    KASSERT(!vmpressure_register_event(memcg, listener.ctx, "low"));
    auto *ev = list_first_entry(&vmpr->events, struct vmpressure_event, node);

    mutex_lock(&vmpr->events_lock);
    vmpressure(GFP_KERNEL, memcg, 512, 0);
    // The evaluation has taken the window and now waits for the lock.
    for (int i = 0; READ_ONCE(vmpr->scanned) && i < 30 * HZ; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(READ_ONCE(vmpr->scanned), 0UL);
    freeing f = {memcg, listener.ctx, ~0ULL, ATOMIC_INIT(0)};
    struct task_struct *t = kthread_run(free_group_fn, &f, "memcg-free");
    KASSERT(!IS_ERR(t));
    // A freeing that does not wait is over long before this.
    for (int i = 0; !atomic_read(&f.done) && i < 2 * HZ; i++)
        schedule_timeout_uninterruptible(1);
    mutex_unlock(&vmpr->events_lock);
    for (int i = 0; !atomic_read(&f.done) && i < 60 * HZ; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(atomic_read(&f.done));
    kthread_stop(t);
    KEXPECT_EQ(f.signalled_when_freed, 1ULL);
    kfree(ev);
}

// A group's ID is its cgroup's + 1 in 16 bits and 0 means no group: a
// cgroup whose ID would wrap to 0 never comes online.
KTEST(memcg, group_ids_never_wrap_to_none)
{
    if (mem_cgroup_disabled())
        return;
    const struct {
        int cgroup_id;
        int ret;
    } cases[] = {
        {1, 0},
        {65534, 0},
        {65535, -ENOSPC},
        {65536, -ENOSPC},
    };
    for (const auto &c : cases) {
        struct cgroup_subsys_state *css = mem_cgroup_subsys.css_alloc(&root_mem_cgroup->css);
        KASSERT(!IS_ERR(css));
        struct cgroup fake = {};
        fake.id = c.cgroup_id;
        css->ss = &mem_cgroup_subsys;
        css->cgroup = &fake;
        css->parent = &root_mem_cgroup->css;
        css->flags = CSS_ROOT | CSS_ONLINE;
        KEXPECT_EQ(mem_cgroup_subsys.css_online(css), c.ret, "cgroup %d", c.cgroup_id);
        if (!c.ret)
            KEXPECT_EQ((int)mem_cgroup_id(mem_cgroup_from_css(css)), c.cgroup_id + 1);
        css->cgroup = root_mem_cgroup->css.cgroup;
        mem_cgroup_subsys.css_free(css);
    }
}

// The per-CPU event clock and its targets wrap: a target is due once the
// clock has passed it, also across the sign boundary of a long.
KTEST(memcg, event_targets_are_due_across_the_wrap)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    pin_cpu pinned;
    const struct {
        unsigned long events, target;
        bool due;
    } cases[] = {
        {1000, 900, true},
        {1000, 1100, false},
        {0x80000010UL, 0x7ffffff0UL, true},
        {0x7ffffff0UL, 0x80000010UL, false},
    };
    for (const auto &c : cases) {
        struct mem_cgroup_stat_cpu *s = per_cpu_ptr(memcg->stat, raw_smp_processor_id());
        s->nr_page_events = c.events;
        s->targets[MEM_CGROUP_TARGET_THRESH] = c.target;
        s->targets[MEM_CGROUP_TARGET_SOFTLIMIT] = c.events + 1;
        memcg_check_events(memcg, page);
        KEXPECT_EQ(s->targets[MEM_CGROUP_TARGET_THRESH], c.due ? c.events + 128 : c.target,
                   "events %#lx target %#lx", c.events, c.target);
    }
    __free_page(page);
    free_group(memcg);
}

// The out-of-memory scores of a group are measured against its memory
// limit plus swap, capped by its memory-plus-swap limit; an unlimited
// memory limit stays unlimited, whatever swap adds.
KTEST(memcg, oom_totalpages_saturate_at_the_limits)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    constexpr u64 M = 1ULL << 20;
    const struct {
        u64 res, memsw;
        int swappiness;
        unsigned long swap_pages, totalpages;
    } cases[] = {
        {32 * M, 64 * M, 60, 4096, 12288},
        {32 * M, 40 * M, 60, 4096, 10240},
        {32 * M, 64 * M, 0, 4096, 8192},
        {RES_COUNTER_MAX, 64 * M, 60, 4096, 16384},
        {RES_COUNTER_MAX, RES_COUNTER_MAX, 60, 4096, ULONG_MAX},
        {0, 0, 60, 0, 1},
    };
    int saved = memcg->swappiness;
    for (const auto &c : cases) {
        KASSERT(!res_counter_set_limit(&memcg->res, c.res));
        KASSERT(!res_counter_set_limit(&memcg->memsw, c.memsw));
        memcg->swappiness = c.swappiness;
        KEXPECT_EQ(memcg::oom_totalpages(memcg, c.swap_pages), c.totalpages,
                   "res %llu memsw %llu swappiness %d", c.res, c.memsw, c.swappiness);
    }
    memcg->swappiness = saved;
    free_group(memcg);
}

namespace {

// Whether text holds line as a whole line.
bool has_line(const char *text, const char *line)
{
    size_t n = strlen(line);
    for (const char *p = strstr(text, line); p; p = strstr(p + 1, line))
        if ((p == text || p[-1] == '\n') && p[n] == '\n')
            return true;
    return false;
}

} // namespace

// "stat" gives a group's own bytes in 64 bits, as its totals: page cache
// past 2 GiB and an LRU list past 4 GiB print whole, a dip below 0 stays
// negative.
KTEST(memcg, stat_lines_do_not_wrap_at_a_native_long)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    struct cftype *stat = nullptr;
    for (struct cftype *cft = mem_cgroup_subsys.base_cftypes; cft->name[0]; cft++)
        if (!strcmp(cft->name, "stat"))
            stat = cft;
    KASSERT(stat && stat->seq_show);
    auto *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(buf);

    constexpr long cache_pages = 0x90000;               // 2.25 GiB
    constexpr unsigned long file_pages = 0x110000;      // 4.25 GiB
    struct mem_cgroup_per_zone *mz = &memcg->nodeinfo[0]->zoneinfo[0];
    memcg->nocpu_base.count[MEM_CGROUP_STAT_CACHE] += cache_pages;
    memcg->nocpu_base.count[MEM_CGROUP_STAT_RSS] -= 1;
    mz->lru_size[LRU_ACTIVE_FILE] += file_pages;

    struct cfent cfe = {};
    cfe.css = &memcg->css;
    cfe.type = stat;
    struct cgroup_open_file of = {&cfe, nullptr};
    struct seq_file m = {};
    m.buf = buf;
    m.size = PAGE_SIZE;
    m.private_ = &of;
    KEXPECT_EQ(stat->seq_show(&m, nullptr), 0);
    KASSERT(m.count < PAGE_SIZE);
    buf[m.count] = 0;

    memcg->nocpu_base.count[MEM_CGROUP_STAT_CACHE] -= cache_pages;
    memcg->nocpu_base.count[MEM_CGROUP_STAT_RSS] += 1;
    mz->lru_size[LRU_ACTIVE_FILE] -= file_pages;

    const char *const lines[] = {
        "cache 2415919104",
        "rss -4096",
        "active_file 4563402752",
    };
    for (const char *line : lines)
        KEXPECT(has_line(buf, line), "no line \"%s\" in:\n%s", line, buf);
    kfree(buf);
    free_group(memcg);
}

namespace {

// Another CPU's whole check, run inside this one's window.
void check_again_in_the_window(struct mem_cgroup *memcg, bool swap)
{
    WRITE_ONCE(memcg::threshold_read_hook, nullptr);
    __mem_cgroup_threshold(memcg, swap);
}

} // namespace

// Two checks of one array at once, the second wholly inside the first's
// window between reading the index and moving it: each crossing, up and
// then down, is signalled once.
KTEST(memcg, a_threshold_crossing_is_signalled_once_by_racing_checks)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    test_eventfd a;
    KASSERT(a.ok());
    KEXPECT_EQ(mem_cgroup_usage_register_event(memcg, a.ctx, "4096"), 0);
    struct res_counter *fail;
    KASSERT(!res_counter_charge(&memcg->res, 2 * PG, &fail));
    WRITE_ONCE(memcg::threshold_read_hook, check_again_in_the_window);
    __mem_cgroup_threshold(memcg, false);
    KEXPECT_EQ(READ_ONCE(memcg::threshold_read_hook), nullptr, "the window was reached");
    KEXPECT_EQ(a.taken(), 1ULL, "up");
    KEXPECT_EQ(memcg->thresholds.primary->current_threshold, 0);

    res_counter_uncharge(&memcg->res, 2 * PG);
    WRITE_ONCE(memcg::threshold_read_hook, check_again_in_the_window);
    __mem_cgroup_threshold(memcg, false);
    KEXPECT_EQ(a.taken(), 1ULL, "down");
    KEXPECT_EQ(memcg->thresholds.primary->current_threshold, -1);
    WRITE_ONCE(memcg::threshold_read_hook, nullptr);
    mem_cgroup_usage_unregister_event(memcg, a.ctx);
    free_group(memcg);
}

namespace {

long charge_one_here(void *arg)
{
    auto *memcg = (struct mem_cgroup *)arg;
    return __mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &memcg, false);
}

} // namespace

// A drain left queued to a CPU that goes down runs on another CPU. It must
// leave its own stock drainable: a stock still marked as being drained is
// skipped by every later drain, and its pages stay charged for good.
KTEST(memcg, a_drain_run_off_its_cpu_leaves_its_stock_drainable)
{
    if (mem_cgroup_disabled() || num_online_cpus() < 2)
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    {
        pin_cpu pin;
        int there = cpumask_any_but(cpu_online_mask, raw_smp_processor_id());
        KASSERT(there < nr_cpu_ids);
        KEXPECT_EQ(work_on_cpu(there, charge_one_here, memcg), 0L);
        KEXPECT_EQ(usage(memcg), 32 * PG, "one page and the stock of 31 there");
        struct memcg_stock_pcp *stock = memcg::cpu_stock(there);
        // Queued as a drain of all stocks queues it, then run on this CPU.
        set_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
        memcg::drain_local_stock(&stock->work);
        KEXPECT(!test_bit(FLUSHING_CACHED_CHARGE, &stock->flags), "still marked as draining");
        memcg::drain_all_stock_sync(memcg);
        KEXPECT_EQ(usage(memcg), PG, "the stock there was drained");
        clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
    }
    memcg::drain_all_stock_sync(memcg);
    __mem_cgroup_cancel_charge(memcg, 1);
    KEXPECT_EQ(usage(memcg), 0);
    free_group(memcg);
}

// A page-state update inside its section while a move out of the page's
// group is announced holds that group's move lock; the page may be
// uncharged and its record switched to the root group before the section
// ends, and the end must still release the lock it took.
KTEST(memcg, a_page_stat_section_releases_the_lock_it_took)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = detached_group();
    KASSERT(memcg);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    struct mem_cgroup *m = memcg;
    KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false), 0);
    __mem_cgroup_commit_charge(memcg, page, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    mem_cgroup_start_move(memcg);

    bool locked;
    unsigned long flags;
    mem_cgroup_begin_update_page_stat(page, &locked, &flags);
    KEXPECT(locked, "a move out of the group is announced");
    mem_cgroup_uncharge_cache_page(page);
    struct zone *zone = page_zone(page);
    spin_lock_irq(&zone->lru_lock);
    mem_cgroup_page_lruvec(page, zone);     // off the LRU: to the root group
    spin_unlock_irq(&zone->lru_lock);
    KEXPECT_EQ(lookup_page_cgroup(page)->mem_cgroup, root_mem_cgroup);
    mem_cgroup_end_update_page_stat(page, &locked, &flags);

    bool released = spin_trylock(&memcg->move_lock);
    KEXPECT(released, "the group's move lock is still held");
    spin_unlock(&memcg->move_lock);
    mem_cgroup_end_move(memcg);
    __free_page(page);
    memcg::drain_all_stock_sync(memcg);
    KEXPECT_EQ(usage(memcg), 0);
    free_group(memcg);
}

namespace {

struct stock_drain_race {
    struct mem_cgroup *stocked;         // whose pages the case's CPU's stock holds
    struct mem_cgroup *other;
    bool by_refill;
    int ret;
    atomic_t done;
};

int drain_stock_thread(void *arg)
{
    auto *r = (stock_drain_race *)arg;
    if (r->by_refill) {
        struct mem_cgroup *m = r->other;
        r->ret = __mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false);
    } else {
        memcg::drain_all_stock_sync(r->stocked);
    }
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

} // namespace

// A stock gives its pages back to counters whose locks sleep: never with
// preemption off, whether a charge for another group refills it on its CPU
// or a drain of all stocks drains it on the CPU the drain runs on. The case
// holds the stocked group's counter and its CPU's FIFO thread meets it.
KTEST(memcg, a_stock_drains_into_a_busy_counter_preemptibly)
{
    if (mem_cgroup_disabled())
        return;
    const struct {
        bool by_refill;
        const char *what;
    } cases[] = {
        { true, "refilled for another group" },
        { false, "drained where the drain runs" },
    };
    for (const auto &c : cases) {
        struct mem_cgroup *a = detached_group();
        struct mem_cgroup *b = detached_group();
        KASSERT(a && b);
        {
            pin_cpu pin;
            struct mem_cgroup *m = a;
            KEXPECT_EQ(__mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &m, false), 0);
            stock_drain_race r = { a, b, c.by_refill, 0, ATOMIC_INIT(0) };
            struct task_struct *t =
                locking_ktest::make_fifo_thread(drain_stock_thread, &r, 10, "ktest_memcg_drain");
            KASSERT(!IS_ERR(t));
            spin_lock(&a->res.lock);
            wake_up_process(t);
            locking_ktest::wait_until_blocked_on_or_done(t, &a->res.lock.lock, &r.done);
            KEXPECT(!atomic_read(&r.done), "%s: never met the busy counter", c.what);
            spin_unlock(&a->res.lock);
            kthread_stop(t);
            KEXPECT_EQ(r.ret, 0, "%s", c.what);
            KEXPECT_EQ(usage(a), PG, "%s: the stock went back", c.what);
            KEXPECT_EQ(usage(b), c.by_refill ? 32 * PG : 0, "%s", c.what);
        }
        memcg::drain_all_stock_sync(b);
        __mem_cgroup_cancel_charge(a, 1);
        if (c.by_refill)
            __mem_cgroup_cancel_charge(b, 1);
        KEXPECT_EQ(usage(a), 0);
        KEXPECT_EQ(usage(b), 0);
        free_group(a);
        free_group(b);
    }
}

// Leak check of every slab cache against real work: the user program
// slabwork (usr/tests/slabwork.cpp) runs ROUNDS rounds of processes,
// threads, pipes, terminals, /proc reads, mounts, files, signals, sockets of
// every family, IPC, namespaces, timers, ptrace, control groups, filters,
// asynchronous I/O and disk reads (and, where the archive has them, the C
// library's programs, strace and busybox through a shell); after a warm-up
// run of ROUNDS, a run of twice as many rounds
// must leave every cache's object count where it was. A cache fills once
// and then stays; a leak grows with every round.
//
// Counts are exact: slabwork drops the dentry and inode caches at its end,
// what waits for a work item, a grace period or a lazy unmapping is given
// back first, and each cache is shrunk (its CPU slabs flushed) before it is
// counted. With "slub_debug=U" a cache that grew names the allocation sites
// whose counts changed.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/rcupdate.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/fs_file.h>
#include <tovra/net_namespace.h>
#include <tovra/workqueue.h>
#include <tovra/cgroup.h>
#include "../kernel/ktest/uprog.h"
#include "slab.h"

namespace {

constexpr int ROUNDS = 3;
// Each round the user program repeats every step, so a leak of one object
// per step gives 2 * ROUNDS; a new worker thread or a page-table lock may
// stay from a run.
constexpr long SLACK = ROUNDS;
constexpr int MAX_CACHES = 256;

struct cache_count {
    struct kmem_cache *s;
    long objects;
    char *sites;      // allocation sites of a cache that records them, or null
};

// With "slub_debug=U" a cache records who allocated each object: a cache
// that grew names the sites whose counts changed.
void take_sites(cache_count *c)
{
    c->sites = nullptr;
    if (!(c->s->flags & SLAB_STORE_USER))
        return;
    c->sites = (char *)__get_free_page(GFP_KERNEL);   // not counted in a cache
    if (c->sites)
        list_locations(c->s, c->sites, TRACK_ALLOC);
}

// One line of list_locations ("%7ld site age=..."): its count and site;
// the next line, or null after the last.
struct site_line {
    long count;
    const char *site;
    size_t len;
};
const char *parse_site(const char *l, site_line *out)
{
    const char *end = strchr(l, '\n');
    const char *p = skip_spaces(l);
    out->count = simple_strtol(p, (char **)&p, 10);
    out->site = skip_spaces(p);
    out->len = strcspn(out->site, " \n");
    return end && end[1] ? end + 1 : nullptr;
}

long site_count(const char *text, const site_line &want)
{
    for (const char *l = text; l && *l;) {
        site_line got;
        l = parse_site(l, &got);
        if (got.len == want.len && !strncmp(got.site, want.site, want.len))
            return got.count;
    }
    return 0;
}

void report_sites(const cache_count &was, const cache_count &now)
{
    for (const char *l = now.sites; l && *l;) {
        site_line line;
        l = parse_site(l, &line);
        long before = was.sites ? site_count(was.sites, line) : 0;
        if (line.count != before)
            printk(KERN_INFO "slab_leak: %s: %ld -> %ld objects from %.*s\n", now.s->name, before,
                   line.count, (int)line.len, line.site);
    }
}

int count_caches(cache_count *out)
{
    // A task that a wait reaped may still be in its last switch on another
    // CPU, whose end puts the scheduler's reference: every CPU switches.
    synchronize_sched();
    // Then what frees later, in chains whose links are grace periods and
    // work items, each queued by the one before: a reaped task's reference,
    // the task, its signal record's session group; a removed control group's
    // state (grace period, its destruction work, a grace period); network
    // namespaces, taken apart by a work item; the last puts of files, which
    // may wait in one; lazily unmapped areas, whose records go after a grace
    // period. Each round takes one link of every chain.
    for (int link = 0; link < 4; link++) {
        flush_workqueue(netns_wq);
        flush_workqueue(cgroup_destroy_wq);
        flush_scheduled_work();
        flush_delayed_fput();
        vm_unmap_aliases();
        rcu_barrier();
    }
    mutex_guard g(&slab_mutex);
    int n = 0;
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        if (n == MAX_CACHES)
            break;
        kmem_cache_shrink(s);
        out[n] = { s, (long)slab_objects_in_use(s), nullptr };
        take_sites(&out[n++]);
    }
    return n;
}

long run_slabwork(int rounds)
{
    char arg[12];
    snprintf(arg, sizeof(arg), "%d", rounds);
    const char *const argv[] = { "slabwork", arg, nullptr };
    struct uprog_result r = uprog_run("slabwork", argv, nullptr);
    return r.error ? r.error : r.status;
}

} // namespace

KTEST(slab_leak, caches_do_not_grow_with_the_work)
{
    auto *before = (cache_count *)kmalloc(2 * MAX_CACHES * sizeof(cache_count), GFP_KERNEL);
    KASSERT(before);
    cache_count *after = before + MAX_CACHES;
    KEXPECT_EQ(run_slabwork(ROUNDS), 0, "warm-up run");
    int n0 = count_caches(before);
    KEXPECT_EQ(run_slabwork(2 * ROUNDS), 0, "second run");
    int n1 = count_caches(after);
    // Caches made meanwhile are new at the end of the walk's start (newest
    // first): match by descriptor.
    for (int i = 0; i < n1; i++) {
        const cache_count *was = nullptr;
        for (int j = 0; j < n0; j++)
            if (before[j].s == after[i].s)
                was = &before[j];
        long grew = after[i].objects - (was ? was->objects : 0);
        KEXPECT(grew <= SLACK, "%s: %ld objects after %d rounds, %ld after %d more", after[i].s->name,
                was ? was->objects : 0, ROUNDS, after[i].objects, 2 * ROUNDS);
        if (grew > SLACK) {
            static const cache_count none = {};
            report_sites(was ? *was : none, after[i]);
        }
    }
    for (int i = 0; i < n0; i++)
        free_page((unsigned long)before[i].sites);
    for (int i = 0; i < n1; i++)
        free_page((unsigned long)after[i].sites);
    kfree(before);
}

// Leak check of every slab cache against real work: the user program
// slabwork (usr/tests/slabwork.cpp) runs ROUNDS rounds of processes,
// threads, pipes, terminals, /proc reads, mounts, files and signals (and,
// where the archive has them, the C library's programs and busybox through
// a shell); after a warm-up run of ROUNDS, a run of twice as many rounds
// must leave every cache's object count where it was. A cache fills once
// and then stays; a leak grows with every round.
//
// Counts are exact: what waits for a grace period or a lazy unmapping is
// given back first, and each cache is shrunk (its CPU slabs flushed) before
// it is counted.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/rcupdate.h>
#include <tovra/vmalloc.h>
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
};

int count_caches(cache_count *out)
{
    // Lazily unmapped areas go first: their records are freed after a
    // grace period. Callbacks may queue further callbacks (a task's last
    // reference, then its pid).
    vm_unmap_aliases();
    rcu_barrier();
    rcu_barrier();
    mutex_guard g(&slab_mutex);
    int n = 0;
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        if (n == MAX_CACHES)
            break;
        kmem_cache_shrink(s);
        out[n++] = { s, (long)slab_objects_in_use(s) };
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
        long was = 0;
        for (int j = 0; j < n0; j++)
            if (before[j].s == after[i].s)
                was = before[j].objects;
        long grew = after[i].objects - was;
        KEXPECT(grew <= SLACK, "%s: %ld objects after %d rounds, %ld after %d more", after[i].s->name,
                was, ROUNDS, after[i].objects, 2 * ROUNDS);
    }
    kfree(before);
}

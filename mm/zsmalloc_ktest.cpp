// The compressed-object allocator: size classes and their zspage sizes,
// objects straddling two (high) pages written and read through the mapping
// modes, pages given back with the last object, and every online CPU
// filling, checking and freeing objects of one pool at once.
#include <tovra/ktest.h>
#include <tovra/zsmalloc.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <tovra/atomic.h>

namespace {

// Class size of a handle's object and the page count of its zspage, read
// from the zspage's first page.
struct obj_info {
    int class_size;
    int pages;
};

obj_info info_of(unsigned long handle)
{
    struct page *page = pfn_to_page(handle >> 8);
    struct page *first = PagePrivate(page) ? page : page->first_page;
    int size = 64 + 16 * (int)((unsigned long)first->mapping >> 4);
    int pages = 1;
    for (struct page *p = first; !PagePrivate2(p); pages++)
        p = pages == 1 ? (struct page *)p->private_ : list_entry(p->lru.next, struct page, lru);
    return {size, pages};
}

unsigned char byte_of(unsigned long handle, int i) { return (unsigned char)(handle * 31 + i * 7); }

void fill(struct zs_pool *pool, unsigned long h, int size)
{
    unsigned char *p = (unsigned char *)zs_map_object(pool, h, ZS_MM_WO);
    for (int i = 0; i < size; i++)
        p[i] = byte_of(h, i);
    zs_unmap_object(pool, h);
}

// Bytes that differ from the object's pattern.
int check(struct zs_pool *pool, unsigned long h, int size)
{
    const unsigned char *p = (const unsigned char *)zs_map_object(pool, h, ZS_MM_RO);
    int bad = 0;
    for (int i = 0; i < size; i++)
        bad += p[i] != byte_of(h, i);
    zs_unmap_object(pool, h);
    return bad;
}

} // namespace

KTEST(zsmalloc, size_classes_and_zspage_sizes)
{
    struct zs_pool *pool = zs_create_pool(GFP_KERNEL);
    KASSERT(pool);
    KEXPECT_EQ(zs_malloc(pool, 0), 0UL);
    KEXPECT_EQ(zs_malloc(pool, PAGE_SIZE + 1), 0UL);
    struct {
        size_t size;
        int class_size, pages;
    } cases[] = {
        {1, 64, 1}, {64, 64, 1}, {65, 80, 1}, {3072, 3072, 3}, {4096, 4096, 1},
    };
    for (auto &c : cases) {
        unsigned long h = zs_malloc(pool, c.size);
        KASSERT(h, "size %u", (unsigned)c.size);
        obj_info in = info_of(h);
        KEXPECT_EQ(in.class_size, c.class_size, "size %u", (unsigned)c.size);
        KEXPECT_EQ(in.pages, c.pages, "size %u", (unsigned)c.size);
        zs_free(pool, h);
    }
    KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ULL);
    zs_destroy_pool(pool);
}

// A 3072-byte class: four objects in three pages, two of them straddling.
// RW and WO mappings write back into both pages, RO discards; the last
// free gives the three pages back.
KTEST(zsmalloc, straddling_objects_through_the_mapping_modes)
{
    struct zs_pool *pool = zs_create_pool(GFP_HIGHUSER);
    KASSERT(pool);
    const int size = 3072;
    unsigned long h[4];
    for (auto &x : h) {
        x = zs_malloc(pool, size);
        KASSERT(x);
    }
    KEXPECT_EQ(zs_get_total_size_bytes(pool), 3ULL * PAGE_SIZE, "one zspage of three pages");
    for (auto x : h)
        fill(pool, x, size);
    for (auto x : h)
        KEXPECT_EQ(check(pool, x, size), 0, "handle %lx", x);

    // RO: writes to the copy of a straddling object (the middle two) go
    // nowhere; RW: they reach both pages.
    for (int i = 1; i <= 2; i++) {
        unsigned long x = h[i];
        unsigned char *p = (unsigned char *)zs_map_object(pool, x, ZS_MM_RO);
        memset(p, 0xee, size);
        zs_unmap_object(pool, x);
    }
    for (auto x : h)
        KEXPECT_EQ(check(pool, x, size), 0, "after RO, handle %lx", x);
    unsigned char *p = (unsigned char *)zs_map_object(pool, h[1], ZS_MM_RW);
    p[0] ^= 0xff;
    p[size - 1] ^= 0xff;
    zs_unmap_object(pool, h[1]);
    KEXPECT_EQ(check(pool, h[1], size), 2, "both ends changed through RW");

    struct page *first = pfn_to_page(h[0] >> 8);
    for (int i = 0; i < 3; i++)
        zs_free(pool, h[i]);
    KEXPECT_EQ(zs_get_total_size_bytes(pool), 3ULL * PAGE_SIZE);
    KEXPECT_EQ(page_count(first), 1);
    zs_free(pool, h[3]);
    KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ULL);
    KEXPECT_EQ(page_count(first), 0, "the zspage's pages are back");
    zs_destroy_pool(pool);
}

namespace {

struct worker {
    struct zs_pool *pool;
    int cpu;
    int bad;
    unsigned long handles[96];
    struct completion done;
};

atomic_t zs_start;

int zs_worker(void *arg)
{
    struct worker *w = (struct worker *)arg;
    while (!atomic_read(&zs_start))
        cond_resched();
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 96; i++) {
            int size = 64 + ((i * 37 + w->cpu * 11 + round) % 60) * 64;
            w->handles[i] = zs_malloc(w->pool, (size_t)size);
            if (!w->handles[i]) {
                w->bad++;
                continue;
            }
            fill(w->pool, w->handles[i], size);
        }
        for (int i = 0; i < 96; i++) {
            if (!w->handles[i])
                continue;
            int size = 64 + ((i * 37 + w->cpu * 11 + round) % 60) * 64;
            w->bad += check(w->pool, w->handles[i], size);
            zs_free(w->pool, w->handles[i]);
        }
    }
    complete(&w->done);
    return 0;
}

} // namespace

KTEST(zsmalloc, cpus_share_one_pool)
{
    struct zs_pool *pool = zs_create_pool(GFP_HIGHUSER);
    KASSERT(pool);
    static struct worker workers[NR_CPUS];
    int n = 0;
    int cpu;
    atomic_set(&zs_start, 0);
    for_each_online_cpu(cpu) {
        struct worker *w = &workers[n];
        w->pool = pool;
        w->cpu = cpu;
        w->bad = 0;
        init_completion(&w->done);
        struct task_struct *t = kthread_create(zs_worker, w, "zs/%d", cpu);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned)cpu);
        wake_up_process(t);
        n++;
    }
    atomic_set(&zs_start, 1);
    for (int i = 0; i < n; i++) {
        wait_for_completion(&workers[i].done);
        KEXPECT_EQ(workers[i].bad, 0, "cpu %d", workers[i].cpu);
    }
    KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ULL);
    zs_destroy_pool(pool);
}

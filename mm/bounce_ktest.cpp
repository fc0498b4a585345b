// Bounce buffering end to end on the RAM test disk told to reach only low
// memory or only the ISA DMA range (it refuses I/O naming any other page):
// data both ways in the three queue forms, device errors, the ISA pool made
// once, an empty pool waited on, and pass-through buffers of user space and
// of the kernel. The bounce counters of every zone must come back to where
// they were.
#include <tovra/ktest.h>
#include <tovra/bounce.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/blk_limits.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/highmem.h>
#include <tovra/kthread.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mmzone.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/testblk.h>
#include "../drivers/block/testblk_ktest.h"
#include <tovra/uaccess.h>
#include <tovra/vmstat.h>
#include <uapi/tovra/sg.h>
#include "borrowed_space_ktest.h"
#include <trace/events/block.h>

namespace {

bool have_highmem()
{
    return max_pfn > max_low_pfn;
}

struct limit {
    unsigned int bounce;
    const char *name;
    gfp_t far_gfp;      // pages the disk cannot reach
    gfp_t near_gfp;     // pages it can
};

const limit limits[] = {
    {TESTBLK_BOUNCE_HIGH, "low memory", GFP_HIGHUSER, GFP_KERNEL},
    {TESTBLK_BOUNCE_ISA, "ISA range", GFP_KERNEL, GFP_KERNEL | GFP_DMA},
};

// A limit that means anything on this machine.
bool usable(const limit &l)
{
    return l.bounce != TESTBLK_BOUNCE_HIGH || have_highmem();
}

struct form {
    int mode;
    bool deferred;
    const char *name;
};

const form forms[] = {
    {TESTBLK_MODE_BIO, false, "bio"},
    {TESTBLK_MODE_BIO, true, "bio, deferred"},
    {TESTBLK_MODE_RQ, false, "request"},
    {TESTBLK_MODE_RQ, true, "request, deferred"},
    {TESTBLK_MODE_MQ, false, "multi-queue"},
    {TESTBLK_MODE_MQ, true, "multi-queue, deferred"},
};

struct testblk_config bounce_config(int mode, bool deferred, unsigned int bounce,
                                   unsigned int max_sectors)
{
    struct testblk_config cfg = test_disk_config(1024, mode);
    cfg.deferred = deferred;
    cfg.bounce = bounce;
    cfg.max_sectors = max_sectors;
    return cfg;
}

struct disk_fixture : opened_test_disk {
    disk_fixture(int mode, bool deferred, unsigned int bounce, unsigned int max_sectors = 0)
        : opened_test_disk(bounce_config(mode, deferred, bounce, max_sectors))
    {
    }
    struct request_queue *q() const { return dev->queue; }
    long unreachable() const { return atomic_long_read(&dev->count.unreachable); }
    bool reaches(struct page *page) const { return page_to_pfn(page) <= queue_bounce_pfn(q()); }
};

// NR_BOUNCE of every zone, per-CPU deltas included: a bounce page counted
// in one zone and uncounted in another would show here.
struct bounce_counts {
    long n[MAX_NR_ZONES] = {};
    bounce_counts()
    {
        struct zone *zone;
        for_each_populated_zone(zone)
            n[zone_idx(zone)] = (long)zone_page_state_snapshot(zone, NR_BOUNCE);
    }
    bool operator==(const bounce_counts &o) const { return !memcmp(n, o.n, sizeof(n)); }
};

u8 pattern(int page, unsigned int i)
{
    return (u8)(page * 37 + i * 13 + (i >> 9));
}

void fill(struct page *page, int seed)
{
    u8 *p = (u8 *)kmap(page);
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        p[i] = pattern(seed, i);
    kunmap(page);
}

void fill_byte(struct page *page, u8 v)
{
    u8 *p = (u8 *)kmap(page);
    memset(p, v, PAGE_SIZE);
    kunmap(page);
}

// Bytes [off, off + len) hold the pattern of seed and the rest `outside`
// (or, with outside < 0, the pattern too).
bool page_holds(struct page *page, int seed, unsigned int off, unsigned int len, int outside)
{
    u8 *p = (u8 *)kmap(page);
    bool ok = true;
    for (unsigned int i = 0; i < PAGE_SIZE && ok; i++) {
        bool in = i >= off && i < off + len;
        ok = p[i] == ((in || outside < 0) ? pattern(seed, i) : (u8)outside);
    }
    kunmap(page);
    return ok;
}

// One bio of mixed segments: unreachable pages (whole, at an offset, a
// partial one) around a reachable one, which goes to the device as it is.
struct seg {
    bool far;
    unsigned int off, len;
};
const seg segs[] = { {true, 0, 4096}, {false, 0, 4096}, {true, 512, 2048}, {true, 0, 1024} };
constexpr int NSEG = 4;
constexpr unsigned int SEG_BYTES = 4096 + 4096 + 2048 + 1024;

// The zone a page comes from alternates between zones of one allocation
// class: take pages until one lies beyond the limit, and give back the
// others.
struct page *alloc_far(const limit &l)
{
    const unsigned long limit_pfn = l.bounce == TESTBLK_BOUNCE_ISA ? BLK_BOUNCE_ISA >> PAGE_SHIFT
                                                                   : blk_max_low_pfn;
    LIST_HEAD(rejects);
    struct page *found = nullptr;
    for (int i = 0; i < 4096 && !found; i++) {
        struct page *page = alloc_page(l.far_gfp);
        if (!page)
            break;
        if (page_to_pfn(page) > limit_pfn)
            found = page;
        else
            list_add(&page->lru, &rejects);
    }
    while (!list_empty(&rejects)) {
        struct page *page = list_first_entry(&rejects, struct page, lru);
        list_del(&page->lru);
        __free_page(page);
    }
    return found;
}

struct seg_pages {
    struct page *p[NSEG] = {};
    explicit seg_pages(const limit &l)
    {
        for (int i = 0; i < NSEG; i++)
            p[i] = segs[i].far ? alloc_far(l) : alloc_page(l.near_gfp);
    }
    ~seg_pages()
    {
        for (auto pg : p) {
            if (pg)
                __free_page(pg);
        }
    }
    bool ok() const { return p[0] && p[1] && p[2] && p[3]; }
};

int rw_segs(struct block_device *bdev, int rw, sector_t sector, const seg_pages &pg)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, NSEG);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    for (int i = 0; i < NSEG; i++) {
        if (bio_add_page(bio, pg.p[i], segs[i].len, segs[i].off) != (int)segs[i].len) {
            bio_put(bio);
            return -E2BIG;
        }
    }
    int err = submit_bio_wait(rw, bio);
    bio_put(bio);
    return err;
}

// The medium at sector holds the segments one after another.
bool medium_holds_segs(struct testblk_dev *dev, sector_t sector)
{
    auto *buf = (u8 *)kmalloc(SEG_BYTES, GFP_KERNEL);
    if (!buf || testblk_medium_rw(dev, false, (u64)sector << 9, buf, SEG_BYTES)) {
        kfree(buf);
        return false;
    }
    bool ok = true;
    unsigned int pos = 0;
    for (int i = 0; i < NSEG && ok; i++) {
        for (unsigned int j = 0; j < segs[i].len && ok; j++)
            ok = buf[pos + j] == pattern(i, segs[i].off + j);
        pos += segs[i].len;
    }
    kfree(buf);
    return ok;
}

} // namespace

// Several CPUs asking at once for the ISA pool see it made once and
// announced once. The pool of earlier users is set aside meanwhile (nobody
// else bounces to the ISA range during the case).
KTEST(bounce, isa_pool_is_made_once)
{
    mempool_t *earlier = isa_page_pool;
    isa_page_pool = nullptr;
    constexpr int N = 4;
    struct racer {
        atomic_t *go;
        int ret;
        struct completion done;
    } r[N];
    atomic_t go = ATOMIC_INIT(0);
    {
        ktest_console_capture cap;
        for (int i = 0; i < N; i++) {
            r[i].go = &go;
            r[i].ret = 1;
            init_completion(&r[i].done);
            struct task_struct *t = kthread_create(
                [](void *data) -> int {
                    auto *me = (racer *)data;
                    while (!atomic_read(me->go))
                        cpu_relax();
                    me->ret = init_emergency_isa_pool();
                    complete(&me->done);
                    return 0;
                },
                &r[i], "kt_isapool%d", i);
            KASSERT(!IS_ERR(t));
            kthread_bind(t, (unsigned int)i % num_online_cpus());
            wake_up_process(t);
        }
        atomic_set(&go, 1);
        for (auto &x : r) {
            wait_for_completion(&x.done);
            KEXPECT_EQ(x.ret, 0);
        }
        const char *text = cap.finish();
        int messages = 0;
        for (const char *p = text; (p = strstr(p, "isa bounce pool size: 16 pages\n")); p++)
            messages++;
        KEXPECT_EQ(messages, 1, "%s", text);
    }
    mempool_t *made = isa_page_pool;
    KEXPECT(made != nullptr);
    if (made) {
        KEXPECT_EQ(made->min_nr, 16);
        KEXPECT_EQ(made->curr_nr, 16);
        // Every reserve page lies in the ISA DMA range.
        for (int i = 0; i < made->curr_nr; i++)
            KEXPECT(page_to_pfn((struct page *)made->elements[i]) <= (BLK_BOUNCE_ISA >> PAGE_SHIFT),
                    "reserve page %d", i);
        // Asked again: the same pool, no message.
        ktest_console_capture cap;
        KEXPECT_EQ(init_emergency_isa_pool(), 0);
        KEXPECT(!strstr(cap.finish(), "isa bounce pool"));
        KEXPECT(isa_page_pool == made);
    }
    if (earlier) {
        isa_page_pool = earlier;
        mempool_destroy(made);
    }
    // The high-memory pool exists exactly when there is high memory.
    KEXPECT_EQ(page_pool != nullptr, have_highmem());
    if (page_pool)
        KEXPECT_EQ(page_pool->min_nr, 64);
}

KTEST(bounce, data_round_trips_both_ways)
{
    for (const auto &l : limits) {
        if (!usable(l))
            continue;
        for (const auto &f : forms) {
            disk_fixture fx(f.mode, f.deferred, l.bounce);
            KASSERT(fx.ok(), "%s, %s", l.name, f.name);
            seg_pages pg(l);
            KASSERT(pg.ok());
            for (int i = 0; i < NSEG; i++)
                KASSERT(fx.reaches(pg.p[i]) == !segs[i].far, "%s: page %d", l.name, i);
            bounce_counts before;

            for (int i = 0; i < NSEG; i++)
                fill(pg.p[i], i);
            KEXPECT_EQ(rw_segs(fx.bdev, WRITE, 64, pg), 0, "%s, %s", l.name, f.name);
            KEXPECT(medium_holds_segs(fx.dev, 64), "%s, %s: written", l.name, f.name);
            for (int i = 0; i < NSEG; i++)
                KEXPECT(page_holds(pg.p[i], i, 0, 0, -1), "%s, %s: page %d untouched", l.name,
                        f.name, i);

            // Only the segments' bytes come back; the rest of each page stays.
            for (int i = 0; i < NSEG; i++)
                fill_byte(pg.p[i], 0xee);
            KEXPECT_EQ(rw_segs(fx.bdev, READ, 64, pg), 0, "%s, %s", l.name, f.name);
            for (int i = 0; i < NSEG; i++)
                KEXPECT(page_holds(pg.p[i], i, segs[i].off, segs[i].len, 0xee),
                        "%s, %s: page %d read", l.name, f.name, i);

            KEXPECT_EQ(fx.unreachable(), 0, "%s, %s: the disk saw only pages it reaches",
                       l.name, f.name);
            KEXPECT(bounce_counts() == before, "%s, %s: bounce pages given back", l.name, f.name);
        }
    }
}

KTEST(bounce, device_errors_reach_the_callers_bio)
{
    for (const auto &l : limits) {
        if (!usable(l))
            continue;
        for (const auto &f : forms) {
            disk_fixture fx(f.mode, f.deferred, l.bounce);
            KASSERT(fx.ok(), "%s, %s", l.name, f.name);
            seg_pages pg(l);
            KASSERT(pg.ok());
            bounce_counts before;
            for (int i = 0; i < NSEG; i++)
                fill(pg.p[i], i);
            KEXPECT_EQ(rw_segs(fx.bdev, WRITE, 64, pg), 0, "%s, %s", l.name, f.name);

            // A failed read copies nothing back into the caller's pages.
            KASSERT(testblk_fail_add(fx.dev, TESTBLK_FAIL_READ, 70, 1) == 0);
            for (int i = 0; i < NSEG; i++)
                fill_byte(pg.p[i], 0xee);
            KEXPECT_EQ(rw_segs(fx.bdev, READ, 64, pg), -EIO, "%s, %s", l.name, f.name);
            for (int i = 0; i < NSEG; i++)
                KEXPECT(page_holds(pg.p[i], i, 0, 0, 0xee), "%s, %s: page %d after a failed read",
                        l.name, f.name, i);

            // A failed write leaves the medium as it was.
            KASSERT(testblk_fail_add(fx.dev, TESTBLK_FAIL_WRITE, 200, 1) == 0);
            for (int i = 0; i < NSEG; i++)
                fill(pg.p[i], i);
            KEXPECT_EQ(rw_segs(fx.bdev, WRITE, 190, pg), -EIO, "%s, %s", l.name, f.name);
            u8 buf[512];
            KEXPECT(testblk_medium_rw(fx.dev, false, 190 * 512, buf, 512) == 0 &&
                        !memchr_inv(buf, 0, 512),
                    "%s, %s", l.name, f.name);

            KEXPECT_EQ(fx.unreachable(), 0, "%s, %s", l.name, f.name);
            KEXPECT(bounce_counts() == before, "%s, %s: bounce pages given back", l.name, f.name);
        }
    }
}

namespace {

void *no_page(gfp_t, void *)
{
    return nullptr;
}

// Empties the ISA pool's reserve and makes its allocator fail, until the
// end of the scope.
struct drained_isa_pool {
    mempool_t *pool = isa_page_pool;
    mempool_alloc_t *saved = nullptr;
    void *held[16] = {};
    int n = 0;
    drained_isa_pool()
    {
        saved = pool->alloc;
        pool->alloc = no_page;
        while (n < 16 && pool->curr_nr)
            held[n++] = mempool_alloc(pool, GFP_NOWAIT);
    }
    // One page back: a waiter gets it.
    void give_one()
    {
        if (n)
            mempool_free(held[--n], pool);
    }
    ~drained_isa_pool()
    {
        while (n)
            give_one();
        pool->alloc = saved;
    }
};

struct bounced_writer {
    struct block_device *bdev;
    struct page *page;
    int ret;
    atomic_t finished;
    struct completion done;
};

int bounced_writer_fn(void *data)
{
    auto *w = (bounced_writer *)data;
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    if (!bio) {
        w->ret = -ENOMEM;
    } else {
        bio->bi_bdev = w->bdev;
        bio->bi_iter.bi_sector = 8;
        bio_add_page(bio, w->page, PAGE_SIZE, 0);
        w->ret = submit_bio_wait(WRITE, bio);
        bio_put(bio);
    }
    atomic_set(&w->finished, 1);
    complete(&w->done);
    return 0;
}

} // namespace

KTEST(bounce, an_empty_pool_is_waited_on)
{
    KASSERT(init_emergency_isa_pool() == 0);
    disk_fixture fx(TESTBLK_MODE_BIO, false, TESTBLK_BOUNCE_ISA);
    KASSERT(fx.ok());
    // Beyond the ISA range, or the write needs no bounce page to wait for.
    struct page *page = alloc_far(limits[1]);
    KASSERT(page);
    fill(page, 5);
    bounced_writer w = { fx.bdev, page, 1, ATOMIC_INIT(0), {} };
    init_completion(&w.done);
    bool timed_out = false;
    {
        drained_isa_pool drained;
        KASSERT(drained.n == 16 && !drained.pool->curr_nr);
        struct task_struct *t = kthread_run(bounced_writer_fn, &w, "kt_bouncewait");
        KASSERT(!IS_ERR(t));
        // The writer must come to wait in the pool (a guard, not a timing).
        for (int i = 0; i < 6000 && !waitqueue_active(&drained.pool->wait); i++)
            msleep(10);
        KEXPECT(waitqueue_active(&drained.pool->wait), "the writer waits for a page");
        KEXPECT_EQ(atomic_read(&w.finished), 0, "nothing failed meanwhile");
        drained.give_one();
        timed_out = !wait_for_completion_timeout(&w.done, 60 * HZ);
        KEXPECT(!timed_out, "the writer ends");
    }
    // With the whole reserve back it ends in any case.
    if (timed_out)
        wait_for_completion(&w.done);
    KEXPECT_EQ(w.ret, 0);
    u8 buf[PAGE_SIZE / 8];
    bool same = true;
    for (unsigned int part = 0; part < 8 && same; part++) {
        same = !testblk_medium_rw(fx.dev, false, 8 * 512 + part * sizeof(buf), buf, sizeof(buf));
        for (unsigned int i = 0; i < sizeof(buf) && same; i++)
            same = buf[i] == pattern(5, part * sizeof(buf) + i);
    }
    KEXPECT(same, "the waiting write's data arrived");
    KEXPECT_EQ(fx.unreachable(), 0);
    __free_page(page);
}

namespace {

// The data area (UPAGES pages from UAREA; the buffer starts at a page of it
// beyond the limit) and the page of the header, command and vector.
constexpr unsigned long UAREA = 0x20000000UL;
constexpr int UPAGES = 1024;
constexpr unsigned long UHDR = UAREA + UPAGES * PAGE_SIZE;
constexpr unsigned long UCDB = UHDR + 256;
constexpr unsigned long UVEC = UHDR + 512;
unsigned long UBASE;

void rw10(u8 *cdb, bool write, u32 lba, u16 blocks)
{
    memset(cdb, 0, 10);
    cdb[0] = write ? 0x2a : 0x28;
    cdb[2] = (u8)(lba >> 24);
    cdb[3] = (u8)(lba >> 16);
    cdb[4] = (u8)(lba >> 8);
    cdb[5] = (u8)lba;
    cdb[7] = (u8)(blocks >> 8);
    cdb[8] = (u8)blocks;
}

struct user_layout {
    const char *name;
    unsigned long addr[2];  // offsets from UBASE of the pieces
    unsigned int len[2];    // second 0: a flat buffer
};

// Directly mapped (aligned), mapped from two pieces, and copied (unaligned).
const user_layout layouts[] = {
    {"mapped", {0, 0}, {4096, 0}},
    {"mapped from two pieces", {1024, PAGE_SIZE + 512}, {2048, 2048}},
    {"copied", {4, 0}, {4096, 0}},
};

// The call's result, then the device's verdict in the header: -EIO when it
// reports anything but a complete transfer.
int sg_io_rw(disk_fixture &fx, const user_layout &u, bool write, u32 lba)
{
    u8 cdb[10];
    rw10(cdb, write, lba, 8);
    if (copy_to_user(user_ptr<void>(UCDB), cdb, sizeof(cdb)))
        return -EFAULT;
    struct sg_io_hdr h;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.cmd_len = 10;
    h.cmdp = user_ptr<unsigned char>(UCDB);
    h.dxfer_direction = write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    h.dxfer_len = 4096;
    if (u.len[1]) {
        struct sg_iovec v[2] = { {user_ptr<void>(UBASE + u.addr[0]), u.len[0]},
                                 {user_ptr<void>(UBASE + u.addr[1]), u.len[1]} };
        if (copy_to_user(user_ptr<void>(UVEC), v, sizeof(v)))
            return -EFAULT;
        h.iovec_count = 2;
        h.dxferp = user_ptr<void>(UVEC);
    } else {
        h.dxferp = user_ptr<void>(UBASE + u.addr[0]);
    }
    if (copy_to_user(user_ptr<void>(UHDR), &h, sizeof(h)))
        return -EFAULT;
    int ret = scsi_cmd_ioctl(fx.q(), fx.dev->disk, FMODE_READ | FMODE_WRITE, SG_IO, UHDR);
    if (ret)
        return ret;
    if (copy_from_user(&h, user_ptr<void>(UHDR), sizeof(h)))
        return -EFAULT;
    return h.status || h.host_status || h.driver_status || h.resid ? -EIO : 0;
}

// The user buffer's bytes in order, from the pieces of the layout.
bool user_bytes(const user_layout &u, u8 *out)
{
    if (copy_from_user(out, user_ptr<void>(UBASE + u.addr[0]), u.len[0]))
        return false;
    return !u.len[1] || !copy_from_user(out + u.len[0], user_ptr<void>(UBASE + u.addr[1]), u.len[1]);
}

bool set_user_bytes(const user_layout &u, const u8 *in)
{
    if (copy_to_user(user_ptr<void>(UBASE + u.addr[0]), in, u.len[0]))
        return false;
    return !u.len[1] || !copy_to_user(user_ptr<void>(UBASE + u.addr[1]), in + u.len[0], u.len[1]);
}

} // namespace

KTEST(bounce, pass_through_user_buffers)
{
    borrowed_space space;
    KASSERT(space.mm);
    KASSERT(vm_mmap(nullptr, UAREA, (UPAGES + 1) * PAGE_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == UAREA);
    auto *data = (u8 *)kmalloc(4096, GFP_KERNEL);
    auto *got = (u8 *)kmalloc(4096, GFP_KERNEL);
    KASSERT(data && got);
    for (unsigned int i = 0; i < 4096; i++)
        data[i] = pattern(9, i);
    // Fault the pages in and look where they are: the buffer starts at a
    // page beyond either limit (its second page may lie anywhere).
    KASSERT(!clear_user(user_ptr<void>(UAREA), UPAGES * PAGE_SIZE));
    int first = -1;
    for (int i = 0; i < UPAGES - 1 && first < 0; i++) {
        struct page *pg;
        KASSERT(get_user_pages_fast(UAREA + i * PAGE_SIZE, 1, 1, &pg) == 1);
        if (PageHighMem(pg) || (!have_highmem() && page_to_pfn(pg) > 4095))
            first = i;
        put_page(pg);
    }
    KASSERT(first >= 0, "a user page beyond the limits");
    UBASE = UAREA + (unsigned long)first * PAGE_SIZE;

    const int modes[] = { TESTBLK_MODE_RQ, TESTBLK_MODE_MQ };
    for (const auto &l : limits) {
        if (!usable(l))
            continue;
        for (int mode : modes) {
            disk_fixture fx(mode, false, l.bounce);
            KASSERT(fx.ok());
            bounce_counts before;
            for (const auto &u : layouts) {
                KASSERT(set_user_bytes(u, data));
                KEXPECT_EQ(sg_io_rw(fx, u, true, 16), 0, "%s, mode %d, %s", l.name, mode, u.name);
                KEXPECT(testblk_medium_rw(fx.dev, false, 16 * 512, got, 4096) == 0 &&
                            !memcmp(got, data, 4096),
                        "%s, mode %d, %s: written", l.name, mode, u.name);
                KASSERT(!clear_user(user_ptr<void>(UBASE), 2 * PAGE_SIZE));
                KEXPECT_EQ(sg_io_rw(fx, u, false, 16), 0, "%s, mode %d, %s", l.name, mode, u.name);
                KEXPECT(user_bytes(u, got) && !memcmp(got, data, 4096), "%s, mode %d, %s: read",
                        l.name, mode, u.name);
                // A failed read moves nothing, and no kernel bytes reach the
                // user's buffer in its place.
                KASSERT(testblk_fail_add(fx.dev, TESTBLK_FAIL_READ, 16, 8) == 0);
                KASSERT(!clear_user(user_ptr<void>(UBASE), 2 * PAGE_SIZE));
                KEXPECT_EQ(sg_io_rw(fx, u, false, 16), -EIO, "%s, mode %d, %s", l.name, mode, u.name);
                KEXPECT(user_bytes(u, got) && !memchr_inv(got, 0, 4096),
                        "%s, mode %d, %s: nothing read", l.name, mode, u.name);
                testblk_fail_clear(fx.dev);
            }
            // Mapped, then given up without running: the bounce pages go back.
            struct request *rq = blk_get_request(fx.q(), READ, GFP_KERNEL);
            KASSERT(rq);
            rq->cmd_type = REQ_TYPE_BLOCK_PC;
            KEXPECT_EQ(blk_rq_map_user(fx.q(), rq, nullptr, user_ptr<void>(UBASE), 4096, GFP_KERNEL), 0);
            KEXPECT(rq->bio && bio_flagged(rq->bio, BIO_BOUNCED), "%s, mode %d: bounced", l.name, mode);
            KEXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
            rq->bio = nullptr;
            blk_put_request(rq);
            KEXPECT_EQ(fx.unreachable(), 0, "%s, mode %d", l.name, mode);
            KEXPECT(bounce_counts() == before, "%s, mode %d: bounce pages given back", l.name, mode);
        }
    }
    kfree(data);
    kfree(got);
}

namespace {

int take_nothing(struct request_queue *, struct bvec_merge_data *, struct bio_vec *)
{
    return 0;
}

// Zeroed anonymous memory of the borrowed space at UAREA.
bool map_user_area(unsigned long pages)
{
    return vm_mmap(nullptr, UAREA, pages * PAGE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == UAREA &&
           !clear_user(user_ptr<void>(UAREA), pages * PAGE_SIZE);
}

} // namespace

// A device that refuses even the first page of a user buffer fails the
// mapping; it must not be retried for ever.
KTEST(bounce, a_device_taking_no_page_fails_user_mapping)
{
    borrowed_space space;
    KASSERT(space.mm);
    KASSERT(map_user_area(4));
    struct mapping {
        const char *name;
        unsigned long offset;
        int dir;
    };
    const mapping cases[] = {
        {"mapped, read", 0, READ},
        {"mapped, write", 0, WRITE},
        {"copied, read", 4, READ},
        {"copied, write", 4, WRITE},
    };
    disk_fixture fx(TESTBLK_MODE_RQ, false, TESTBLK_BOUNCE_NONE);
    KASSERT(fx.ok());
    merge_bvec_fn *saved = fx.q()->merge_bvec_fn;
    fx.q()->merge_bvec_fn = take_nothing;
    for (const auto &c : cases) {
        struct request *rq = blk_get_request(fx.q(), c.dir, GFP_KERNEL);
        KASSERT(rq);
        rq->cmd_type = REQ_TYPE_BLOCK_PC;
        KEXPECT_EQ(blk_rq_map_user(fx.q(), rq, nullptr, user_ptr<void>(UAREA + c.offset),
                                   2 * PAGE_SIZE, GFP_KERNEL),
                   -EINVAL, "%s", c.name);
        KEXPECT(!rq->bio, "%s: the request has no bio", c.name);
        blk_put_request(rq);
    }
    fx.q()->merge_bvec_fn = saved;
}

// Direct mapping needs every piece aligned, its length as well as its start.
KTEST(bounce, pass_through_pieces_aligned_in_length)
{
    borrowed_space space;
    KASSERT(space.mm);
    KASSERT(map_user_area(4));
    struct pieces {
        const char *name;
        unsigned int len[2];
        bool copied;
    };
    const pieces cases[] = {
        {"aligned pieces", {2048, 2048}, false},
        {"an odd first piece", {100, 3996}, true},
        {"an odd last piece", {3584, 510}, true},
    };
    disk_fixture fx(TESTBLK_MODE_RQ, false, TESTBLK_BOUNCE_NONE);
    KASSERT(fx.ok());
    for (const auto &c : cases) {
        struct request *rq = blk_get_request(fx.q(), READ, GFP_KERNEL);
        KASSERT(rq);
        rq->cmd_type = REQ_TYPE_BLOCK_PC;
        const struct sg_iovec v[2] = { {user_ptr<void>(UAREA), c.len[0]},
                                       {user_ptr<void>(UAREA + PAGE_SIZE), c.len[1]} };
        KEXPECT_EQ(blk_rq_map_user_iov(fx.q(), rq, nullptr, v, 2, c.len[0] + c.len[1], GFP_KERNEL),
                   0, "%s", c.name);
        if (rq->bio) {
            KEXPECT_EQ(!bio_flagged(rq->bio, BIO_USER_MAPPED), c.copied, "%s", c.name);
            KEXPECT_EQ(!!(rq->cmd_flags & REQ_COPY_USER), c.copied, "%s", c.name);
            KEXPECT_EQ(blk_rq_unmap_user(rq->bio), 0, "%s", c.name);
            rq->bio = nullptr;
        }
        blk_put_request(rq);
    }
}

// A device limit of 2^23 sectors or more still takes a buffer: the limit
// in bytes does not fit 32 bits.
KTEST(bounce, pass_through_limits_past_32_bits)
{
    borrowed_space space;
    KASSERT(space.mm);
    KASSERT(map_user_area(1));
    disk_fixture fx(TESTBLK_MODE_RQ, false, TESTBLK_BOUNCE_NONE);
    KASSERT(fx.ok());
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    const unsigned int saved = fx.q()->limits.max_hw_sectors;
    fx.q()->limits.max_hw_sectors = 1U << 23;
    struct request *rq = blk_get_request(fx.q(), READ, GFP_KERNEL);
    KASSERT(rq);
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    KEXPECT_EQ(blk_rq_map_user(fx.q(), rq, nullptr, user_ptr<void>(UAREA), 4096, GFP_KERNEL), 0);
    if (rq->bio) {
        KEXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
        rq->bio = nullptr;
    }
    KEXPECT_EQ(blk_rq_map_kern(fx.q(), rq, page_address(page), 4096, GFP_KERNEL), 0);
    if (struct bio *bio = rq->bio) {
        // Never run: its completion gives the mapping back.
        rq->bio = nullptr;
        bio_endio(bio, 0);
    }
    blk_put_request(rq);
    fx.q()->limits.max_hw_sectors = saved;
    __free_page(page);
}

namespace {

// A pass-through READ(10) or WRITE(10) of a kernel buffer; a second buffer
// too large for the request is refused on the way.
int pc_rw(disk_fixture &fx, bool write, void *buf, void *extra)
{
    struct request *rq = blk_get_request(fx.q(), write ? WRITE : READ, GFP_KERNEL);
    if (!rq)
        return -ENOMEM;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rw10(rq->cmd, write, 16, 8);
    rq->cmd_len = 10;
    int ret = blk_rq_map_kern(fx.q(), rq, buf, 4096, GFP_KERNEL);
    if (!ret && blk_rq_map_kern(fx.q(), rq, extra, 512, GFP_KERNEL) != -EINVAL)
        ret = -EBADE;
    if (!ret)
        ret = blk_execute_rq(fx.q(), fx.dev->disk, rq, 0);
    blk_put_request(rq);
    return ret;
}

} // namespace

KTEST(bounce, pass_through_kernel_buffers)
{
    const limit &isa = limits[1];
    struct page *pages[2] = { alloc_far(isa), alloc_far(isa) };
    KASSERT(pages[0] && pages[1]);
    u8 *buf = (u8 *)page_address(pages[0]);
    const int modes[] = { TESTBLK_MODE_RQ, TESTBLK_MODE_MQ };
    for (int mode : modes) {
        // Eight sectors at most: the extra buffer never fits.
        disk_fixture fx(mode, false, TESTBLK_BOUNCE_ISA, 8);
        KASSERT(fx.ok());
        bounce_counts before;
        fill(pages[0], 3);
        KEXPECT_EQ(pc_rw(fx, true, buf, page_address(pages[1])), 0, "mode %d", mode);
        u8 got[512];
        bool same = true;
        for (unsigned int part = 0; part < 8 && same; part++) {
            same = !testblk_medium_rw(fx.dev, false, 16 * 512 + part * 512, got, 512);
            for (unsigned int i = 0; i < 512 && same; i++)
                same = got[i] == pattern(3, part * 512 + i);
        }
        KEXPECT(same, "mode %d: written", mode);
        fill_byte(pages[0], 0);
        KEXPECT_EQ(pc_rw(fx, false, buf, page_address(pages[1])), 0, "mode %d", mode);
        KEXPECT(page_holds(pages[0], 3, 0, 0, -1), "mode %d: read", mode);
        KEXPECT_EQ(fx.unreachable(), 0, "mode %d", mode);
        KEXPECT(bounce_counts() == before, "mode %d: bounce pages given back", mode);
    }
    __free_page(pages[0]);
    __free_page(pages[1]);
}

namespace {

void chain_end_io(struct bio *bio, int err)
{
    auto *ret = (int *)bio->bi_private;
    *ret = err;
}

} // namespace

// A request made from the caller's chain of bios bounces each of them; when
// one does not fit, the caller gets its chain back as it was (a reachable
// bio was linked to the bounce bio of the next) and no bounce page stays.
KTEST(bounce, requests_made_from_bio_chains)
{
    for (const auto &l : limits) {
        if (!usable(l))
            continue;
        disk_fixture fx(TESTBLK_MODE_RQ, false, l.bounce, 16);
        KASSERT(fx.ok());
        struct page *pages[3] = { alloc_page(l.near_gfp), alloc_far(l), alloc_far(l) };
        struct bio *bios[3] = { bio_alloc(GFP_KERNEL, 1), bio_alloc(GFP_KERNEL, 1),
                                bio_alloc(GFP_KERNEL, 1) };
        KASSERT(pages[0] && pages[1] && pages[2] && bios[0] && bios[1] && bios[2]);
        int status[3] = { 1, 1, 1 };
        for (int i = 0; i < 3; i++) {
            fill(pages[i], 20 + i);
            bios[i]->bi_bdev = fx.bdev;
            bios[i]->bi_iter.bi_sector = (sector_t)i * 8;
            bios[i]->bi_rw = WRITE;
            bios[i]->bi_end_io = chain_end_io;
            bios[i]->bi_private = &status[i];
            bio_add_page(bios[i], pages[i], PAGE_SIZE, 0);
        }
        bounce_counts before;

        bios[0]->bi_next = bios[1];
        bios[1]->bi_next = bios[2];
        struct request *rq = blk_make_request(fx.q(), bios[0], GFP_KERNEL);
        KEXPECT_EQ(PTR_ERR(rq), -EINVAL, "%s: 24 sectors do not fit", l.name);
        KEXPECT(bios[0]->bi_next == bios[1] && bios[1]->bi_next == bios[2] && !bios[2]->bi_next,
                "%s: the chain is as it was", l.name);
        KEXPECT(bounce_counts() == before, "%s: bounce pages given back", l.name);
        KEXPECT(status[0] == 1 && status[1] == 1 && status[2] == 1, "%s: nothing completed", l.name);

        bios[1]->bi_next = nullptr;
        rq = blk_make_request(fx.q(), bios[0], GFP_KERNEL);
        KASSERT(!IS_ERR(rq), "%s: %ld", l.name, PTR_ERR(rq));
        rq->cmd_type = REQ_TYPE_BLOCK_PC;
        rw10(rq->cmd, true, 0, 16);
        rq->cmd_len = 10;
        KEXPECT_EQ(blk_execute_rq(fx.q(), fx.dev->disk, rq, 0), 0, "%s", l.name);
        blk_put_request(rq);
        KEXPECT(!status[0] && !status[1], "%s: the caller's bios completed", l.name);
        u8 got[512];
        for (int i = 0; i < 2; i++)
            KEXPECT(!testblk_medium_rw(fx.dev, false, (u64)i * 4096 + 512, got, 512) &&
                        got[7] == pattern(20 + i, 512 + 7),
                    "%s: bio %d written", l.name, i);
        KEXPECT_EQ(fx.unreachable(), 0, "%s", l.name);
        KEXPECT(bounce_counts() == before, "%s: bounce pages given back", l.name);
        for (int i = 0; i < 3; i++) {
            bio_put(bios[i]);
            __free_page(pages[i]);
        }
    }
}

namespace {

// What the bounce tracepoint saw: calls, and the last bio's sector and flag.
atomic_t bounce_calls;
sector_t bounce_sector;
bool bounce_saw_clone;

void on_bounce(void *, struct request_queue *q, struct bio *bio)
{
    (void)q;
    bounce_sector = bio->bi_iter.bi_sector;
    bounce_saw_clone = bio_flagged(bio, BIO_BOUNCED);
    atomic_inc(&bounce_calls);
}

} // namespace

// A bio with pages the disk cannot reach reaches the tracepoint once, as
// the caller's bio (not the clone) at its sector.
KTEST(bounce, a_bounced_bio_reaches_its_tracepoint)
{
    const limit &l = limits[1];     // the ISA range means something everywhere
    disk_fixture fx(forms[0].mode, forms[0].deferred, l.bounce);
    KASSERT(fx.ok());
    seg_pages far(l);
    KASSERT(far.ok());
    atomic_set(&bounce_calls, 0);
    KASSERT(register_trace_block_bio_bounce(on_bounce, nullptr) == 0);
    int err = rw_segs(fx.bdev, WRITE, 64, far);
    unregister_trace_block_bio_bounce(on_bounce, nullptr);
    synchronize_sched();
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(atomic_read(&bounce_calls), 1);
    KEXPECT_EQ(bounce_sector, (sector_t)64);
    KEXPECT(!bounce_saw_clone);
}

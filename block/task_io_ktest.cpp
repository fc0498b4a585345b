// Storage I/O charged to the task that causes it, on a RAM test disk: bios
// read at submission, page-cache pages when they first become dirty, dirty
// pages truncated before writeback; the "block_dump" debug lines of
// submission (and their absence for the device inode's dirtying); and the
// reference a bio holds on its task's I/O context.
#include <tovra/ktest.h>
#include <tovra/testblk.h>
#include "../drivers/block/testblk_ktest.h"
#include <tovra/bio.h>
#include <tovra/completion.h>
#include <tovra/iocontext.h>
#include <tovra/kthread.h>
#include <tovra/timer.h>
#include <tovra/blkdev.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_inode.h>
#include <tovra/genhd.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/pagemap.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/writeback.h>

namespace {

// A disk of the driver's default form.
struct test_disk : opened_test_disk {
    test_disk() : opened_test_disk(test_disk_config(2048, TESTBLK_MODE_BIO)) {}
};

struct io_counts {
    u64 read, write, cancelled;
};

io_counts counts()
{
    const struct task_io_accounting &a = current->ioac;
    return {a.read_bytes, a.write_bytes, a.cancelled_write_bytes};
}

// block_dump on and debug lines on the consoles for the object's life; no
// periodic writeback meanwhile (it would clean pages a case keeps dirty).
struct dump_on {
    int saved_dump = block_dump;
    int saved_level = console_loglevel;
    unsigned int saved_interval = dirty_writeback_interval;
    explicit dump_on(int dump)
    {
        block_dump = dump;
        console_loglevel = 8;
        dirty_writeback_interval = 0;
    }
    ~dump_on()
    {
        block_dump = saved_dump;
        console_loglevel = saved_level;
        dirty_writeback_interval = saved_interval;
    }
};

} // namespace

// Reads are charged as they are submitted, writes of bios are not (their
// pages were charged when dirtied, or by the direct write); each submission
// logs one line while block_dump is on.
KTEST(task_io, bios_charge_reads_and_log_when_asked)
{
    test_disk d;
    KASSERT(d.bdev);
    struct page *pages[3];
    for (auto &p : pages) {
        p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        KASSERT(p);
    }
    static const struct {
        int rw;
        int npages;
        sector_t sector;
        int dump;
        const char *dir;
    } cases[] = {
        {READ, 3, 8, 0, nullptr},
        {READ, 2, 64, 1, "READ"},
        {WRITE, 1, 128, 1, "WRITE"},
        {WRITE, 3, 256, 0, nullptr},
    };
    for (const auto &c : cases) {
        struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)c.npages);
        KASSERT(bio);
        bio->bi_bdev = d.bdev;
        bio->bi_iter.bi_sector = c.sector;
        for (int i = 0; i < c.npages; i++)
            KASSERT(bio_add_page(bio, pages[i], PAGE_SIZE, 0) == PAGE_SIZE);
        char want[128];
        snprintf(want, sizeof(want), "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm,
                 task_pid_nr(current), c.dir ? c.dir : "", (unsigned long long)c.sector,
                 d.dev->disk->disk_name, (unsigned)c.npages * 8);
        io_counts before = counts();
        int err;
        const char *text;
        {
            dump_on on(c.dump);
            ktest_console_capture cap;
            err = submit_bio_wait(c.rw, bio);
            text = cap.finish();
        }
        io_counts after = counts();
        bio_put(bio);
        KEXPECT_EQ(err, 0, "rw %d sector %llu", c.rw, (unsigned long long)c.sector);
        KEXPECT_EQ(after.read - before.read, c.rw == READ ? (u64)c.npages * PAGE_SIZE : 0,
                   "read bytes, sector %llu", (unsigned long long)c.sector);
        KEXPECT_EQ(after.write - before.write, 0, "bio writes charge nothing");
        if (c.dir)
            KEXPECT(strstr(text, want), "no line \"%s\" in \"%s\"", want, text);
        else
            KEXPECT(!strstr(text, " block "), "a line without block_dump: %s", text);
    }
    for (auto p : pages)
        __free_page(p);
}

// Through the device's page cache: reading a page in charges its bytes,
// dirtying it charges them as written (once), truncating it while dirty
// charges them as cancelled; a clean page truncated cancels nothing.
KTEST(task_io, dirtying_charges_and_truncating_cancels)
{
    test_disk d;
    KASSERT(d.bdev);
    struct address_space *mapping = d.bdev->bd_inode->i_mapping;
    // The device's inode is number 0 of "bdev": dirtying it logs nothing.
    KASSERT(d.bdev->bd_inode->i_ino == 0);
    dump_on on(1);
    struct page *page = nullptr;
    const struct {
        const char *what;
        io_counts moved;
    } steps[] = {
        {"read in", {PAGE_SIZE, 0, 0}},
        {"dirtied", {0, PAGE_SIZE, 0}},
        {"dirtied again", {0, 0, 0}},
        {"truncated dirty", {0, 0, PAGE_SIZE}},
        {"read in again", {PAGE_SIZE, 0, 0}},
        {"truncated clean", {0, 0, 0}},
    };
    for (int i = 0; i < (int)ARRAY_SIZE(steps); i++) {
        io_counts before = counts();
        ktest_console_capture cap;
        switch (i) {
        case 0:
        case 4:
            page = read_cache_page_gfp(mapping, 5, GFP_KERNEL);
            KASSERT(!IS_ERR(page), "%s", steps[i].what);
            break;
        case 1:
        case 2:
            lock_page(page);
            set_page_dirty(page);
            unlock_page(page);
            KEXPECT(PageDirty(page), "%s", steps[i].what);
            break;
        case 3:
        case 5:
            put_page(page);
            page = nullptr;
            truncate_inode_pages(mapping, 0);
            KEXPECT_EQ(mapping->nrpages, 0, "%s", steps[i].what);
            break;
        }
        const char *text = cap.finish();
        io_counts after = counts();
        KEXPECT_EQ(after.read - before.read, steps[i].moved.read, "%s: read", steps[i].what);
        KEXPECT_EQ(after.write - before.write, steps[i].moved.write, "%s: write", steps[i].what);
        KEXPECT_EQ(after.cancelled - before.cancelled, steps[i].moved.cancelled, "%s: cancelled",
                   steps[i].what);
        KEXPECT(!strstr(text, "dirtied inode"), "%s: %s", steps[i].what, text);
    }
}

namespace {

struct assoc {
    struct bio *bio;
    struct io_context *ioc;         // a reference of the test's own
    int without, first, again;
    struct completion associated;
};

// Associates the bio with this thread's new context, then exits.
int associating_thread(void *p)
{
    auto *a = (struct assoc *)p;
    a->without = current->io_context ? -ENOENT : bio_associate_current(a->bio);
    a->ioc = get_task_io_context(current, GFP_KERNEL, -1);
    a->first = bio_associate_current(a->bio);
    a->again = bio_associate_current(a->bio);
    complete(&a->associated);
    return 0;
}

struct end_seen {
    struct io_context *ioc;
    long refs;
    struct completion done;
};

void record_end(struct bio *bio, int err)
{
    auto *e = (struct end_seen *)bio->bi_private;
    e->ioc = bio->bi_ioc;
    e->refs = e->ioc ? atomic_long_read(&e->ioc->refcount) : -1;
    complete(&e->done);
}

} // namespace

// A bio charged to a task holds a reference on the task's I/O context from
// the association until the bio is freed, also across the task's exit
// (which still tells the context's links at once); the free drops it.
KTEST(task_io, a_bio_holds_its_task_context_until_freed)
{
    test_disk d;
    KASSERT(d.bdev);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    KASSERT(bio);
    bio->bi_bdev = d.bdev;
    bio->bi_iter.bi_sector = 16;
    KASSERT(bio_add_page(bio, page, PAGE_SIZE, 0) == PAGE_SIZE);
    struct end_seen seen = {};
    init_completion(&seen.done);
    bio->bi_end_io = record_end;
    bio->bi_private = &seen;

    struct assoc a = {};
    a.bio = bio;
    init_completion(&a.associated);
    struct task_struct *t = kthread_run(associating_thread, &a, "ktioc");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&a.associated);
    KASSERT(a.ioc);
    KEXPECT_EQ(a.without, -ENOENT, "no context, no association");
    KEXPECT_EQ(a.first, 0);
    KEXPECT_EQ(a.again, -EBUSY);
    KEXPECT(bio->bi_ioc == a.ioc);
    // The thread's exit drops its own references; only the active count
    // tells when (guarded against a hang only).
    for (int i = 0; i < 20000 && atomic_read(&a.ioc->active_ref); i++)
        msleep(1);
    KEXPECT_EQ(atomic_read(&a.ioc->active_ref), 0, "the task's links heard it leave");
    KEXPECT_EQ(atomic_long_read(&a.ioc->refcount), 2, "the test's and the bio's");

    submit_bio(READ, bio);
    wait_for_completion(&seen.done);
    KEXPECT(seen.ioc == a.ioc, "still associated at completion");
    KEXPECT_EQ(seen.refs, 2, "held while in flight");
    bio_put(bio);
    KEXPECT_EQ(atomic_long_read(&a.ioc->refcount), 1, "the free dropped the bio's");
    put_io_context(a.ioc);
    __free_page(page);
}

// Deferred I/O on a vmalloc frame buffer mapped through /dev/fbN: the flush
// reports each page written in the cycle once, in page order, and the next
// cycle catches the first write again; fsync flushes at once; the mapping
// ends where the screen memory does.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/fb.h>
#include <tovra/mman.h>
#include <tovra/mm.h>
#include <tovra/uaccess.h>
#include <tovra/writeback.h>
#include <uapi/tovra/fcntl.h>
#include "../../../../mm/borrowed_space_ktest.h"
#include "fb_ktest.h"

using namespace fb_ktest;

namespace {

constexpr const char *DEVDIR = "/ktfbdefio_dev";
constexpr unsigned long BASE = 0x50000000UL;
constexpr u32 PAGES = 8;

struct flush_log {
    static constexpr int MAX = 16;
    unsigned long idx[MAX];
    int n = 0, flushes = 0, first_io = 0;
};

flush_log *current_log;

void record(struct fb_info *info, struct list_head *pagelist)
{
    flush_log *l = current_log;
    l->flushes++;
    l->n = 0;
    struct page *p;
    list_for_each_entry(p, pagelist, lru)
        if (l->n < flush_log::MAX)
            l->idx[l->n++] = p->index;
}

void first(struct fb_info *info)
{
    current_log->first_io++;
}

// Runs the flush now and waits for it.
void flush_now(struct file *f, struct fb_info *info)
{
    (void)vfs_fsync(f, 0);
    flush_delayed_work(&info->deferred_work);
}

bool write_byte(unsigned long addr, u8 v)
{
    return !copy_to_user(user_ptr<void>(addr), &v, 1);
}

} // namespace

KTEST(fb_defio, flushes_report_touched_pages_in_order)
{
    ktest_fs::mounted_fs dev(DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    // 1024 x 8 at 32 bpp: one page per line.
    test_fb fb(1024, PAGES, 32);
    KASSERT(fb);
    KASSERT(fb.info->fix.smem_len == PAGES * PAGE_SIZE);
    flush_log log;
    current_log = &log;
    // No flush on its own during the case: fsync runs it.
    static struct fb_deferred_io defio;
    defio = {};
    defio.delay = 1000000;
    defio.first_io = first;
    defio.deferred_io = record;
    fb.info->fbdefio = &defio;
    fb_deferred_io_init(fb.info);
    KASSERT(fb.info->fbops->fb_mmap == fb_deferred_io_mmap);
    KASSERT(fb.reg() == 0);

    char path[64];
    snprintf(path, sizeof(path), "%s/fb%d", DEVDIR, fb.info->node);
    struct file *f = filp_open(path, O_RDWR, 0);
    KASSERT(!IS_ERR(f));
    {
        borrowed_space s;
        KASSERT(s.mm);
        KASSERT(vm_mmap(f, BASE, PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                        0) == BASE);

        // Pages 5, 2 and 5 again: one entry each, in page order.
        KEXPECT(write_byte(BASE + 5 * PAGE_SIZE + 1, 0x55));
        KEXPECT(write_byte(BASE + 2 * PAGE_SIZE + 7, 0x22));
        KEXPECT(write_byte(BASE + 5 * PAGE_SIZE + 9, 0x56));
        KEXPECT_EQ(log.first_io, 1, "only the first write of the cycle");
        KEXPECT_EQ(log.flushes, 0);
        flush_now(f, fb.info);
        KEXPECT_EQ(log.flushes, 1);
        KEXPECT(log.n == 2 && log.idx[0] == 2 && log.idx[1] == 5, "n %d: %lu %lu", log.n,
                log.idx[0], log.idx[1]);
        KEXPECT(fb.mem()[5 * PAGE_SIZE + 1] == 0x55 && fb.mem()[2 * PAGE_SIZE + 7] == 0x22 &&
                fb.mem()[5 * PAGE_SIZE + 9] == 0x56, "the mapping is the screen memory");

        // The pages were write-protected again: the next cycle sees them.
        KEXPECT(write_byte(BASE + 5 * PAGE_SIZE, 1));
        KEXPECT(write_byte(BASE + 7 * PAGE_SIZE, 1));
        KEXPECT(write_byte(BASE, 1));
        KEXPECT_EQ(log.first_io, 2);
        flush_now(f, fb.info);
        KEXPECT(log.n == 3 && log.idx[0] == 0 && log.idx[1] == 5 && log.idx[2] == 7, "n %d", log.n);

        // A cycle with no write reports no page.
        flush_now(f, fb.info);
        KEXPECT_EQ(log.n, 0);
        KEXPECT_EQ(vm_munmap(BASE, PAGES * PAGE_SIZE), 0);

        // One page more than the screen: the last one cannot be reached.
        KASSERT(vm_mmap(f, BASE, (PAGES + 1) * PAGE_SIZE, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, 0) == BASE);
        KEXPECT(!write_byte(BASE + PAGES * PAGE_SIZE, 1), "a bus error past the screen");
        KEXPECT(write_byte(BASE + (PAGES - 1) * PAGE_SIZE, 1));
        KEXPECT_EQ(vm_munmap(BASE, (PAGES + 1) * PAGE_SIZE), 0);

        // An offset of 4 GiB and more lies past the screen too, not on it.
        const unsigned long past_4g[] = {1UL << (32 - PAGE_SHIFT), (1UL << (32 - PAGE_SHIFT)) + 2};
        for (unsigned long pgoff : past_4g) {
            KASSERT(vm_mmap_pgoff(f, BASE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_FIXED, pgoff) == BASE);
            KEXPECT(!write_byte(BASE, 1), "pgoff %#lx reached the screen", pgoff);
            KEXPECT_EQ(vm_munmap(BASE, PAGE_SIZE), 0);
        }
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    fb_deferred_io_cleanup(fb.info);
    current_log = nullptr;
}

KTEST(fb_defio, a_zero_delay_becomes_one_second)
{
    test_fb fb(64, 4, 8);
    KASSERT(fb);
    static struct fb_deferred_io defio;
    defio = {};
    defio.deferred_io = record;
    fb.info->fbdefio = &defio;
    fb_deferred_io_init(fb.info);
    KEXPECT_EQ(defio.delay, (unsigned long)FB_DEFIO_DELAY);
    KEXPECT_EQ(FB_DEFIO_DELAY, HZ, "one second");
    fb_deferred_io_cleanup(fb.info);
    KEXPECT(!fb.info->fbops->fb_mmap);
}

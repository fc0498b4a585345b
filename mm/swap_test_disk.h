#pragma once
// A RAM test disk made a swap area, and one anonymous page driven out to it
// the way reclaim does, for the swap cases and the swap benchmark.
#include <tovra/ktest_fs.h>
#include <tovra/swap.h>
#include <tovra/mm.h>
#include <tovra/rmap.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/blkdev.h>
#include <tovra/testblk.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/kdev_t.h>
#include <tovra/stat.h>
#include <tovra/syscalls.h>
#include <tovra/vmstat.h>
#include <tovra/uaccess.h>
#include <tovra/mman.h>

namespace swap_test {

// Swaps the area at path off if *on; *on stays true only when that failed.
inline int swap_off(const char *path, bool *on)
{
    if (!*on)
        return 0;
    ktest_fs::kernel_ds ds;
    int r = (int)sys_swapoff(user_ptr<const char>((unsigned long)path));
    *on = r != 0;
    return r;
}

// A RAM disk of `pages` pages with a swap header, activated with `flags`.
struct swap_disk {
    struct testblk_dev *dev = nullptr;
    char path[32] = {};
    int err = -ENODEV;
    bool on = false;
    bool node = false;
    int type = -1;

    // mode: a TESTBLK_MODE_*, or -1 for the driver's default.
    swap_disk(unsigned long pages, int flags, bool nonrot = false, bool discard = false,
              unsigned long last_page = 0, int mode = -1)
    {
        struct testblk_config cfg;
        testblk_default_config(&cfg);
        if (mode >= 0)
            cfg.mode = mode;
        cfg.sectors = (sector_t)pages * 8;
        cfg.lbs = 512;
        cfg.deferred = false;
        cfg.latency_ms = 0;
        cfg.discard = discard;
        struct testblk_dev *d = testblk_create(&cfg);
        if (IS_ERR_OR_NULL(d))
            return;
        dev = d;
        if (nonrot)
            queue_flag_set_unlocked(QUEUE_FLAG_NONROT, dev->queue);
        else
            queue_flag_clear_unlocked(QUEUE_FLAG_NONROT, dev->queue);
        snprintf(path, sizeof(path), "/swapdisk%d", dev->index);
        {
            ktest_fs::kernel_ds ds;
            sys_unlink(user_ptr<const char>((unsigned long)path));
            err = (int)sys_mknod(user_ptr<const char>((unsigned long)path), S_IFBLK | 0600,
                                 new_encode_dev(disk_devt(dev->disk)));
            if (err)
                return;
            node = true;
        }
        union swap_header *h = (union swap_header *)kzalloc(sizeof(*h), GFP_KERNEL);
        if (!h)
            return;
        h->info.version = 1;
        h->info.last_page = (u32)(last_page ? last_page : pages - 1);
        memcpy(h->magic.magic, "SWAPSPACE2", 10);
        err = testblk_medium_rw(dev, true, 0, h, sizeof(*h));
        kfree(h);
        if (err)
            return;
        ktest_fs::kernel_ds ds;
        err = (int)sys_swapon(user_ptr<const char>((unsigned long)path), flags);
        on = err == 0;
        if (on) {
            for (int t = 0; t < nr_swapfiles; t++) {
                struct swap_info_struct *si = swap_info[t];
                if ((si->flags & SWP_WRITEOK) && si->bdev &&
                    si->bdev->bd_disk == dev->disk)
                    type = t;
            }
        }
    }
    int off() { return swap_off(path, &on); }
    ~swap_disk()
    {
        off();
        if (node) {
            ktest_fs::kernel_ds ds;
            sys_unlink(user_ptr<const char>((unsigned long)path));
        }
        if (dev && !on)
            testblk_destroy(dev);
    }
    swap_disk(const swap_disk &) = delete;
    swap_disk &operator=(const swap_disk &) = delete;
    struct swap_info_struct *si() const { return type >= 0 ? swap_info[type] : nullptr; }
};

// Reclaim's last step for a written page (locked, referenced): it leaves
// the swap cache when only the cache's reference and ours are left. Unlocks
// and releases it; 0 when it left memory.
inline int drop_written_page(struct page *page)
{
    int err = 0;
    if (PageSwapCache(page) && !PageDirty(page) && page_count(page) == 2 && !page_mapped(page))
        delete_from_swap_cache(page);
    else
        err = -EBUSY - 1000 * page_count(page);
    unlock_page(page);
    put_page(page);
    return err;
}

// A pattern written over npages pages of user memory at addr, one word in
// 97 of each, and read back.
inline u32 pattern(unsigned long page, unsigned long word) { return (u32)(page * 0x9e3779b1UL + word * 7 + 1); }

inline int fill(unsigned long addr, unsigned long npages)
{
    for (unsigned long p = 0; p < npages; p++) {
        for (unsigned long w = 0; w < PAGE_SIZE / 4; w += 97) {
            if (put_user(pattern(p, w), user_ptr<u32>(addr + p * PAGE_SIZE + w * 4)))
                return -EFAULT;
        }
    }
    return 0;
}

// Pages whose words differ from the pattern.
// npages of private anonymous memory in the current space, each written
// with its pattern; an address at or above TASK_SIZE when either fails.
inline unsigned long map_filled(unsigned long npages)
{
    unsigned long addr = vm_mmap(nullptr, 0, npages * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (addr >= TASK_SIZE || fill(addr, npages) != 0)
        return TASK_SIZE;
    return addr;
}

inline unsigned long check(unsigned long addr, unsigned long npages)
{
    unsigned long bad = 0;
    for (unsigned long p = 0; p < npages; p++) {
        for (unsigned long w = 0; w < PAGE_SIZE / 4; w += 97) {
            u32 v = 0;
            if (get_user(v, user_ptr<u32>(addr + p * PAGE_SIZE + w * 4)) || v != pattern(p, w)) {
                bad++;
                break;
            }
        }
    }
    return bad;
}

// What reclaim does to one anonymous page: into the swap cache, unmapped
// everywhere, written, and dropped from the cache once written. 0 when the
// page left memory.
inline int swap_out_one(struct mm_struct *mm, unsigned long addr)
{
    struct page *page;
    lru_add_drain();
    down_read(&mm->mmap_sem);
    long got = get_user_pages(current, mm, addr, 1, 0, 0, &page, nullptr);
    up_read(&mm->mmap_sem);
    if (got != 1)
        return -EFAULT;
    lock_page(page);
    if (!PageSwapCache(page) && !add_to_swap(page, nullptr)) {
        unlock_page(page);
        put_page(page);
        return -ENOSPC;
    }
    int r = try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS));
    if (r != UNMAP_SUCCESS) {
        unlock_page(page);
        put_page(page);
        return -EAGAIN;
    }
    if (PageDirty(page) && clear_page_dirty_for_io(page)) {
        struct writeback_control wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 1;
        swap_writepage(page, &wbc);    // unlocks
        wait_on_page_writeback(page);
        lock_page(page);
    }
    return drop_written_page(page);
}

// Resident pages of [addr, addr + n pages) by mincore; -1 on error.
inline long resident_pages(unsigned long addr, unsigned long n)
{
    unsigned char vec[64];
    if (n > sizeof(vec))
        return -1;
    ktest_fs::kernel_ds ds;
    if (sys_mincore(addr, n * PAGE_SIZE, user_ptr<unsigned char>((unsigned long)vec)))
        return -1;
    long resident = 0;
    for (unsigned long i = 0; i < n; i++)
        resident += vec[i];
    return resident;
}

inline unsigned long vm_event(enum vm_event_item item)
{
    static unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

} // namespace swap_test

using swap_test::swap_disk;
using swap_test::swap_out_one;
using swap_test::drop_written_page;
using swap_test::resident_pages;
using swap_test::vm_event;

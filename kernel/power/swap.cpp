// The hibernation image on a swap area: slots taken from the area and
// remembered for release, map pages that chain them, the image pages written
// as they are or LZO-compressed in 32-page units with a CRC-32 over the
// uncompressed data, and the mark in the area's header page that says an
// image is there.
#include <tovra/hibernate.h>
#include <tovra/swap.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/blkdev.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/rbtree.h>
#include <tovra/string.h>
#include <tovra/crc32.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/vmstat.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/panic.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <minilzo.h>
#include "power_internal.h"

extern "C" {
// Null while closed. get_swap_writer opens it for writing and swap_writer_finish puts it;
// swsusp_check opens it for reading and, when it finds an image, leaves it open for swsusp_read
// and a later swsusp_close.
struct block_device *hib_resume_bdev;
// One page: the header of the swap area while it is read or marked.
struct swsusp_header *swsusp_header;
}

namespace {

// Slots that must stay free beyond the image itself in enough_swap, for map pages and other
// writes.
constexpr unsigned long PAGES_FOR_IO = 1024;
// The longest output one unit can compress to: 131072 bytes (32 pages of 4096) grow by at most
// 8259 to 139331. Together with the length word that fits the 143360 bytes of LZO_CMP_PAGES. The
// loader refuses any longer length before it copies, which keeps the copy inside the cmp buffer.
constexpr u32 LZO_MAX_CMP_LEN = LZO_WORST(LZO_UNC_SIZE);
static_assert(LZO_MAX_CMP_LEN == 139331);
static_assert(LZO_CMP_PAGES == 35);
constexpr unsigned int LZO_MIN_RD_PAGES = 1024, LZO_MAX_RD_PAGES = 8192;

// Set by get_swap_writer and left set after the writer has finished, because swsusp_unmark later
// releases the slots through it.
int root_swap = -1;     // the swap area of the image, -1 for none

// Allocated slots as extents, for freeing them all at once.
struct swsusp_extent {
    struct rb_node node;
    // Both ends are inclusive, so a single slot has start equal to end.
    unsigned long start, end;
};
struct rb_root swsusp_extents = RB_ROOT;

// Walks down the tree and grows an extent that the slot touches; otherwise a new one-slot extent
// goes in where the walk ended. With an extent 10 to 12, slot 13 makes it 10 to 13, and slot 20
// gets a node of its own. Extents that come to touch each other are not merged, which costs a node
// but frees the same slots.
int swsusp_extents_insert(unsigned long swap_offset)
{
    struct rb_node **n = &swsusp_extents.rb_node, *parent = nullptr;
    while (*n) {
        auto *ext = rb_entry(*n, struct swsusp_extent, node);
        parent = *n;
        // Growing an end needs no rebalancing: the extent stays between the same neighbours, so
        // the order of the tree holds.
        if (swap_offset == ext->end + 1) {
            ext->end++;
            return 0;
        }
        if (swap_offset + 1 == ext->start) {
            ext->start--;
            return 0;
        }
        if (swap_offset < ext->start)
            n = &(*n)->rb_left;
        else if (swap_offset > ext->end)
            n = &(*n)->rb_right;
        else
            return -EINVAL;     // taken twice
    }
    auto *ext = (struct swsusp_extent *)kzalloc(sizeof(struct swsusp_extent), GFP_KERNEL);
    if (!ext)
        return -ENOMEM;
    ext->start = ext->end = swap_offset;
    rb_link_node(&ext->node, parent, n);
    rb_insert_color(&ext->node, &swsusp_extents);
    return 0;
}

// The reader's list of map pages in chain order. It is read completely before the first data page
// and freed from the head as the entries are used up.
struct swap_map_page_list {
    struct swap_map_page *map;
    struct swap_map_page_list *next;
};

// The position in the chain of map pages, for writing and for reading. The writer fills cur in
// memory and owns that page; the reader's cur points at the map of the first element of maps,
// which owns it.
struct swap_map_handle {
    struct swap_map_page *cur;
    struct swap_map_page_list *maps;
    // The block reserved for cur. It is taken before the page is filled, so that the map page
    // before it can already name it in next_swap.
    sector_t cur_swap;
    // The block of the first map page; it becomes the image field of the header, where the reader
    // starts.
    sector_t first_sector;
    // The next entry of cur to fill or to read, below SWSUSP_MAP_ENTRIES between calls.
    unsigned int k;
    // When free memory drops to this many pages, the writer waits for its writes in flight.
    unsigned long reqd_free_pages;
    u32 crc32;
};

// Free pages outside high memory. The two counters are read one after the other and may disagree,
// so the result stops at 0 instead of wrapping to a huge unsigned number.
unsigned long low_free_pages()
{
    unsigned long free = global_page_state(NR_FREE_PAGES), high = nr_free_highpages();
    return free > high ? free - high : 0;
}

// Opens the resume device and reserves the first map page, in memory and on the area. On failure
// it closes and frees what it had taken, so swsusp_write returns at once without
// swap_writer_finish.
int get_swap_writer(struct swap_map_handle *handle)
{
    int ret = swap_type_of(swsusp_resume_device, swsusp_resume_block, &hib_resume_bdev);
    if (ret < 0) {
        if (ret != -ENOSPC)
            pr_err("PM: Cannot find swap device, try swapon -a.\n");
        goto fail;
    }
    root_swap = ret;
    ret = blkdev_get(hib_resume_bdev, FMODE_WRITE, nullptr);
    if (ret) {
        hib_resume_bdev = nullptr;
        goto fail;
    }
    set_blocksize(hib_resume_bdev, PAGE_SIZE);
    handle->cur = (struct swap_map_page *)get_zeroed_page(GFP_KERNEL);
    if (!handle->cur) {
        ret = -ENOMEM;
        goto err_close;
    }
    handle->cur_swap = alloc_swapdev_block(root_swap);
    if (!handle->cur_swap) {
        ret = -ENOSPC;
        goto err_rel;
    }
    handle->k = 0;
    // Lets the copies made for asynchronous writes use about half of the memory free now. With
    // 10000 pages free the limit is 5000.
    handle->reqd_free_pages = low_free_pages() / 2;
    handle->first_sector = handle->cur_swap;
    return 0;
err_rel:
    free_page((unsigned long)handle->cur);
    handle->cur = nullptr;
err_close:
    blkdev_put(hib_resume_bdev, FMODE_WRITE);
    hib_resume_bdev = nullptr;
fail:
    pr_err("PM: Cannot get swap writer\n");
    return ret;
}

// Asynchronous writes and data outside the direct map go from a copy.
int write_page(void *buf, sector_t offset, struct hib_bio_batch *hb)
{
    if (!offset)
        return -ENOSPC;
    if (!hb && !is_vmalloc_addr(buf))
        return hib_bio_write_page((pgoff_t)offset, buf, nullptr);
    void *src = (void *)__get_free_page(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
    if (!src) {
        // The writes in flight hold pages of their own. Waiting for them lets the second
        // allocation try again with more memory free.
        if (int ret = hib_wait_on_bio_chain(hb))
            return ret;
        src = (void *)__get_free_page(GFP_NOIO | __GFP_NOWARN);
    }
    if (src) {
        memcpy(src, buf, PAGE_SIZE);
        return hib_bio_write_copy((pgoff_t)offset, src, hb);
    }
    // The direct write below needs a page of the direct map, which a vmalloc address is not.
    if (is_vmalloc_addr(buf))
        return -ENOMEM;
    WARN_ON_ONCE(1);
    return hib_bio_write_page((pgoff_t)offset, buf, nullptr);
}

} // namespace

extern "C" {

// Writes one page to a new slot and records the slot in the current map page. The entry is stored
// after write_page has accepted the page, so a failed call leaves no entry for it.
static int swap_write_page(struct swap_map_handle *handle, void *buf, struct hib_bio_batch *hb)
{
    if (!handle->cur)
        return -EINVAL;
    sector_t offset = alloc_swapdev_block(root_swap);
    int error = write_page(buf, offset, hb);
    if (error)
        return error;
    handle->cur->entries[handle->k++] = offset;
    // The map page is full. Its successor's block is reserved first and stored in next_swap, then
    // the full page goes out to cur_swap. When the data ends exactly here, the chain closes with
    // an empty map page, whose first entry of 0 tells the reader to stop.
    if (handle->k >= SWSUSP_MAP_ENTRIES) {
        offset = alloc_swapdev_block(root_swap);
        if (!offset)
            return -ENOSPC;
        handle->cur->next_swap = offset;
        error = write_page(handle->cur, handle->cur_swap, hb);
        if (error)
            return error;
        // The page can be reused at once because write_page took a copy or wrote it without the
        // batch. Clearing it matters: unused entries and next_swap must read as 0, which is how
        // the reader finds the end.
        clear_page(handle->cur);
        handle->cur_swap = offset;
        handle->k = 0;
        // Checked once per full map page. After the wait the limit is set anew to half of what is
        // free by then, so it follows the memory really available.
        if (hb && low_free_pages() <= handle->reqd_free_pages) {
            error = hib_wait_on_bio_chain(hb);
            if (error)
                return error;
            handle->reqd_free_pages = low_free_pages() / 2;
        }
    }
    return 0;
}

} // extern "C"

namespace {

// Writes out the last, partly filled map page. Its next_swap is still 0, which ends the chain.
// Without a batch, the result of the write itself is returned.
int flush_swap_writer(struct swap_map_handle *handle)
{
    if (handle->cur && handle->cur_swap)
        return write_page(handle->cur, handle->cur_swap, nullptr);
    return -EINVAL;
}

// Compares exactly 10 bytes, as the signature in the header has no terminating zero.
bool is_swap_sig(const char *sig)
{
    return !memcmp("SWAP-SPACE", sig, 10) || !memcmp("SWAPSPACE2", sig, 10);
}

// Reads the header page afresh, so that all fields not set here go back as they were. The area's
// own signature moves to orig_sig, from where swsusp_check and swsusp_unmark restore it. An area
// that does not carry a swap signature is left untouched.
int mark_swapfiles(struct swap_map_handle *handle, unsigned int flags)
{
    int error = hib_bio_read_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    if (error)
        return error;
    if (!is_swap_sig(swsusp_header->sig)) {
        pr_err("PM: Swap header not found!\n");
        return -ENODEV;
    }
    memcpy(swsusp_header->orig_sig, swsusp_header->sig, 10);
    memcpy(swsusp_header->sig, HIBERNATION_SIG, 10);
    swsusp_header->image = handle->first_sector;
    swsusp_header->flags = flags;
    if (flags & SWSUSP_FLAG_CRC32)
        swsusp_header->crc32 = handle->crc32;
    return hib_bio_write_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
}

// Ends every write that got past get_swap_writer, with error telling how it went. On failure the
// slots are given back here; on success they stay allocated and remembered until swsusp_unmark, so
// that nothing else is swapped over the image.
int swap_writer_finish(struct swap_map_handle *handle, unsigned int flags, int error)
{
    // The mark goes on only once every page is on disk: the last map page
    // too, or the next boot would follow a chain that ends nowhere.
    if (!error)
        error = flush_swap_writer(handle);
    if (!error) {
        pr_info("PM: S");
        error = mark_swapfiles(handle, flags);
        pr_cont("|\n");
    }
    if (error)
        free_all_swap_pages(root_swap);
    free_page((unsigned long)handle->cur);
    handle->cur = nullptr;
    blkdev_put(hib_resume_bdev, FMODE_WRITE);
    hib_resume_bdev = nullptr;
    return error;
}

// Prints at every m-th page, with m a tenth of the total and at least 1, as it is a divisor. For
// 1005 pages m is 100, and page 300 prints 30%.
void progress(const char *what, unsigned int nr, unsigned int nr_pages, unsigned int m)
{
    if (!(nr % m))
        pr_info("PM: Image %s progress: %3d%%\n", what, nr / m * 10);
}

// Writes the pages as they come from snapshot_read_next, until that returns 0 for the end or a
// negative error. The buffer can be refilled while writes are in flight because write_page does
// not leave asynchronous writes pointing at it.
int save_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
               unsigned int nr_to_write)
{
    struct hib_bio_batch hb;
    hib_init_batch(&hb);
    pr_info("PM: Saving image data pages (%u pages)...\n", nr_to_write);
    unsigned int m = nr_to_write / 10 ? nr_to_write / 10 : 1;
    unsigned int nr = 0;
    s64 start = ktime_to_ns(ktime_get());
    int ret;
    for (;;) {
        ret = snapshot_read_next(snapshot);
        if (ret <= 0)
            break;
        ret = swap_write_page(handle, snapshot->buffer, &hb);
        if (ret)
            break;
        progress("saving", ++nr, nr_to_write, m);
    }
    // Also needed after an error: the batch lives on this stack, and the writes still in flight
    // refer to it. The first error found is the one returned.
    int err2 = hib_wait_on_bio_chain(&hb);
    if (!ret)
        ret = err2;
    if (!ret)
        pr_info("PM: Image saving done.\n");
    swsusp_show_speed(start, ktime_to_ns(ktime_get()), nr_to_write, "Wrote");
    return ret;
}

// One compression unit's buffers.
struct lzo_unit {
    unsigned char *unc;         // LZO_UNC_SIZE
    unsigned char *cmp;         // LZO_CMP_SIZE: length word, then the data
};

void free_lzo_unit(struct lzo_unit *u)
{
    vfree(u->unc);
    vfree(u->cmp);
}

int alloc_lzo_unit(struct lzo_unit *u)
{
    u->unc = (unsigned char *)vmalloc(LZO_UNC_SIZE);
    u->cmp = (unsigned char *)vmalloc(LZO_CMP_SIZE);
    if (!u->unc || !u->cmp) {
        free_lzo_unit(u);
        return -ENOMEM;
    }
    return 0;
}

// How the coordinator hands work to a thread: it sets the thread's data,
// signals go, and takes the result after done; told to stop, the thread
// signals done once more and ends. The thread touches nothing but its data.
struct worker_sync {
    struct completion go, done;
    bool stop;
};

// The loop of all three kinds of thread. Each go is answered by exactly one done, and the
// coordinator must take that done before it touches the thread's data again.
template <typename T, void (*work)(T *)>
int worker_threadfn(void *data)
{
    auto *d = (T *)data;
    for (;;) {
        wait_for_completion(&d->sync.go);
        // stop is set before go is signalled, so a thread woken to end sees it here and does not
        // run work on stale data.
        if (READ_ONCE(d->sync.stop))
            break;
        work(d);
        complete(&d->sync.done);
    }
    complete(&d->sync.done);
    return 0;
}

// A compression thread's unit.
struct cmp_data {
    static constexpr bool compress = true;
    struct worker_sync sync;
    struct lzo_unit u;
    // The compressor's dictionary. Each thread has its own, as the threads compress at the same
    // time.
    void *wrk;
    int ret;
    // Bytes filled in by the coordinator: whole pages, fewer than LZO_UNC_SIZE for the last unit
    // of the image.
    lzo_uint unc_len;
    lzo_uint cmp_len;
};

// A decompression thread's unit: no work memory.
struct dec_data {
    static constexpr bool compress = false;
    struct worker_sync sync;
    struct lzo_unit u;
    int ret;
    // The room in the buffer on the way into the decoder, the bytes produced on the way out.
    lzo_uint unc_len;
    lzo_uint cmp_len;
};

// The checksum thread: over the uncompressed sides of the first
// run_threads units, in order, while the coordinator does the disk I/O.
template <typename D>
struct crc_data {
    struct worker_sync sync;
    unsigned int run_threads;
    // Points at the crew's crc32, which carries the sum from one batch to the next.
    u32 *crc32;
    D *units;
};

constexpr unsigned int LZO_THREADS_MAX = 3;

void compress_unit(struct cmp_data *d)
{
    // Zeroed so that a compressor that produced nothing is caught by the length check in
    // save_image_lzo.
    d->cmp_len = 0;
    d->ret = lzo1x_1_compress(d->u.unc, d->unc_len, d->u.cmp + LZO_HEADER, &d->cmp_len, d->wrk);
}

void decompress_unit(struct dec_data *d)
{
    // Tells the decoder how much room it has. Data that would unpack to more makes it return an
    // error instead of writing past the buffer.
    d->unc_len = LZO_UNC_SIZE;
    d->ret = lzo1x_decompress_safe(d->u.cmp + LZO_HEADER, d->cmp_len, d->u.unc, &d->unc_len, nullptr);
}

template <typename D>
void crc_batch(struct crc_data<D> *d)
{
    // The order of the units decides the sum, so both directions must run over them in stream
    // order.
    for (unsigned int t = 0; t < d->run_threads; t++)
        *d->crc32 = crc32_le(*d->crc32, d->units[t].u.unc, d->units[t].unc_len);
}

int lzo_compress_threadfn(void *data) { return worker_threadfn<cmp_data, compress_unit>(data); }
int lzo_decompress_threadfn(void *data) { return worker_threadfn<dec_data, decompress_unit>(data); }
template <typename D>
int crc32_threadfn(void *data) { return worker_threadfn<crc_data<D>, crc_batch<D>>(data); }

// Ends a started thread; the last done is its own.
void stop_worker(struct worker_sync *sync)
{
    WRITE_ONCE(sync->stop, true);
    complete(&sync->go);
    wait_for_completion(&sync->done);
}

// One thread per CPU but the coordinator's, one to three.
unsigned int lzo_threads()
{
    unsigned int cpus = num_online_cpus();
    unsigned int n = cpus > 1 ? cpus - 1 : 1;
    return n < LZO_THREADS_MAX ? n : LZO_THREADS_MAX;
}

// The threads of one load (D = dec_data) or save (D = cmp_data) and their
// units.
template <typename D>
struct lzo_crew {
    static constexpr bool compress = D::compress;
    D *data = nullptr;
    struct crc_data<D> *crc = nullptr;
    void *page = nullptr;       // saving: each compressed page goes out from here
    unsigned int nr_threads = 0, started = 0;
    bool crc_started = false;
    u32 crc32 = 0;

    // 0, or -ENOMEM with the message for what failed already printed.
    int start()
    {
        nr_threads = lzo_threads();
        if (compress) {
            // Allocated for compression only; decompression copies straight into the snapshot's
            // buffer.
            page = (void *)__get_free_page(GFP_NOIO | __GFP_HIGH);
            if (!page) {
                pr_err("PM: Failed to allocate LZO page\n");
                return -ENOMEM;
            }
        }
        data = (D *)vzalloc(sizeof(D) * nr_threads);
        // The LZO library requires lzo_init to succeed before any other call.
        if (lzo_init() != LZO_E_OK || !data) {
            pr_err("PM: Failed to allocate LZO data\n");
            return -ENOMEM;
        }
        crc = (struct crc_data<D> *)kzalloc(sizeof(struct crc_data<D>), GFP_KERNEL);
        if (!crc) {
            pr_err("PM: Failed to allocate crc\n");
            return -ENOMEM;
        }
        for (unsigned int t = 0; t < nr_threads; t++) {
            init_completion(&data[t].sync.go);
            init_completion(&data[t].sync.done);
            if (alloc_lzo_unit(&data[t].u) || !alloc_wrk(&data[t])) {
                pr_err("PM: Failed to allocate LZO data\n");
                return -ENOMEM;
            }
        }
        // started counts a thread once it is running, so after a failure at index 2 the destructor
        // stops threads 0 and 1.
        for (; started < nr_threads; started++) {
            struct task_struct *thr =
                compress ? kthread_run(lzo_compress_threadfn, &data[started], "image_compress/%u", started)
                         : kthread_run(lzo_decompress_threadfn, &data[started], "image_decompress/%u",
                                       started);
            if (IS_ERR(thr)) {
                if (compress)
                    pr_err("PM: Cannot start compression threads\n");
                else
                    pr_err("PM: Cannot start decompression threads\n");
                return -ENOMEM;
            }
        }
        init_completion(&crc->sync.go);
        init_completion(&crc->sync.done);
        // The thread keeps a pointer into this object, so the crew must stay at the same address
        // while the thread runs.
        crc->crc32 = &crc32;
        crc->units = data;
        if (IS_ERR(kthread_run(crc32_threadfn<D>, crc, "image_crc32"))) {
            pr_err("PM: Cannot start CRC32 thread\n");
            return -ENOMEM;
        }
        crc_started = true;
        return 0;
    }

    // Hands the first run_threads units to the checksum thread. With 0 nothing is signalled, and
    // crc_wait then knows not to wait. The previous run must have been waited for.
    void crc_start(unsigned int run_threads)
    {
        crc->run_threads = run_threads;
        if (run_threads)
            complete(&crc->sync.go);
    }

    // Can be called again without harm: run_threads goes back to 0, so one done is waited for
    // once.
    void crc_wait()
    {
        if (crc->run_threads)
            wait_for_completion(&crc->sync.done);
        crc->run_threads = 0;
    }

    // The threads end before anything is freed, because they work in these buffers and wait on
    // completions inside data and crc.
    ~lzo_crew()
    {
        for (unsigned int t = 0; t < started; t++)
            stop_worker(&data[t].sync);
        if (crc_started) {
            // Takes a done that may still be outstanding, as stop_worker needs an idle thread.
            crc_wait();
            stop_worker(&crc->sync);
        }
        if (data)
            for (unsigned int t = 0; t < nr_threads; t++) {
                free_lzo_unit(&data[t].u);
                free_wrk(&data[t]);
            }
        vfree(data);
        kfree(crc);
        free_page((unsigned long)page);
    }

    static bool alloc_wrk(struct cmp_data *d) { return (d->wrk = vmalloc(hib_lzo_wrkmem_size())); }
    static bool alloc_wrk(struct dec_data *) { return true; }
    static void free_wrk(struct cmp_data *d) { vfree(d->wrk); }
    static void free_wrk(struct dec_data *) {}
};

// Works in batches of up to nr_threads units: fill a unit and signal its thread, start the
// checksum, then collect and write the units in the order they were filled. With three threads,
// 100 pages make a batch of three 32-page units and a second batch with one unit of 4 pages.
int save_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
                   unsigned int nr_to_write)
{
    lzo_crew<cmp_data> crew;
    int ret = crew.start();
    if (ret)
        return ret;
    struct cmp_data *data = crew.data;
    unsigned int nr_threads = crew.nr_threads;
    struct hib_bio_batch hb;
    hib_init_batch(&hb);
    handle->reqd_free_pages = low_free_pages() / 2;
    pr_info("PM: Using %u thread(s) for compression.\n"
            "PM: Compressing and saving image data (%u pages)...\n", nr_threads, nr_to_write);
    unsigned int m = nr_to_write / 10 ? nr_to_write / 10 : 1;
    unsigned int nr = 0;
    s64 start = ktime_to_ns(ktime_get());
    for (bool end = false; !end && !ret;) {
        unsigned int filled = 0;
        for (; filled < nr_threads && !end; filled++) {
            struct cmp_data *d = &data[filled];
            d->unc_len = 0;
            while (d->unc_len < LZO_UNC_SIZE) {
                int r = snapshot_read_next(snapshot);
                if (r <= 0) {
                    // 0 is the normal end and a negative value an error. Either way a partly
                    // filled unit is still signalled, and the loop below waits for it.
                    ret = r;
                    end = true;
                    break;
                }
                memcpy(d->u.unc + d->unc_len, snapshot->buffer, PAGE_SIZE);
                d->unc_len += PAGE_SIZE;
                progress("saving", ++nr, nr_to_write, m);
            }
            // The image ended exactly on a unit boundary. The empty unit is neither signalled nor
            // counted in filled, so nobody waits for it.
            if (!d->unc_len)
                break;
            complete(&d->sync.go);
        }
        // The checksum covers the units in stream order, while they are
        // compressed and written.
        crew.crc_start(filled);
        for (unsigned int t = 0; t < filled; t++) {
            struct cmp_data *d = &data[t];
            // Waits even when ret is already set, since the threads must be idle before the
            // buffers are reused or freed.
            wait_for_completion(&d->sync.done);
            if (ret)
                continue;
            // An error from one unit stops the writing of that unit and of all later ones, so the
            // stream on disk has no gap with good data after it.
            if (d->ret != LZO_E_OK) {
                pr_err("PM: LZO compression failed\n");
                ret = -1;
            } else if (!d->cmp_len || d->cmp_len > LZO_WORST(d->unc_len)) {
                pr_err("PM: Invalid LZO compressed length\n");
                ret = -1;
            }
            if (ret)
                continue;
            *(u32 *)d->u.cmp = (u32)d->cmp_len;
            // Length word and data go out as whole pages, so each unit starts on a fresh page. The
            // bytes after the data in the last page have no meaning; the reader goes by the length
            // word.
            for (unsigned long off = 0; off < LZO_HEADER + d->cmp_len && !ret; off += PAGE_SIZE) {
                // The copy puts the data in a page of the direct map. If write_page finds no
                // memory for its own copy, it can still write from there, while from the vmalloc
                // buffer it would fail with -ENOMEM.
                memcpy(crew.page, d->u.cmp + off, PAGE_SIZE);
                ret = swap_write_page(handle, crew.page, &hb);
            }
        }
        // The next batch refills the buffers it reads.
        crew.crc_wait();
    }
    // Kept in the handle because the crew goes away on return, while mark_swapfiles stores the sum
    // in the header later.
    handle->crc32 = crew.crc32;
    int err2 = hib_wait_on_bio_chain(&hb);
    if (!ret)
        ret = err2;
    if (!ret)
        pr_info("PM: Image saving done.\n");
    swsusp_show_speed(start, ktime_to_ns(ktime_get()), nr_to_write, "Wrote");
    return ret;
}

// Asked for uncompressed images only, whose size on disk is known beforehand. 50000 pages need at
// least 51025 free slots. A compressed image that runs out of slots fails later, in write_page.
bool enough_swap(unsigned int nr_pages)
{
    unsigned int free_swap = count_swap_pages(root_swap, 1);
    pr_debug("PM: Free swap pages: %u\n", free_swap);
    return free_swap > nr_pages + PAGES_FOR_IO;
}

// Frees whatever map pages are left, and does nothing for an empty list. With cur null, a further
// swap_read_page returns -EINVAL.
void release_swap_reader(struct swap_map_handle *handle)
{
    while (handle->maps) {
        struct swap_map_page_list *tmp = handle->maps;
        if (tmp->map)
            free_page((unsigned long)tmp->map);
        handle->maps = tmp->next;
        kfree(tmp);
    }
    handle->cur = nullptr;
}

// Relies on swsusp_header as swsusp_check left it in memory. On every failure the list built so
// far is released here, so the caller has nothing to free.
int get_swap_reader(struct swap_map_handle *handle, unsigned int *flags_p)
{
    *flags_p = swsusp_header->flags;
    if (!swsusp_header->image)
        return -EINVAL;
    handle->cur = nullptr;
    handle->maps = nullptr;
    struct swap_map_page_list *last = nullptr;
    sector_t offset = swsusp_header->image;
    // A chain that loops would never end, and every map page read is kept:
    // it is no longer than an image of this memory needs (under 2 data
    // pages per frame, compressed or not), nor than the area.
    unsigned long limit = (unsigned long)(i_size_read(hib_resume_bdev->bd_inode) >> PAGE_SHIFT);
    // Counts the map pages that so many data pages would need, rounded up.
    unsigned long most = DIV_ROUND_UP(2 * swsusp_num_physpages() + 2, SWSUSP_MAP_ENTRIES);
    unsigned long n = 0;
    while (offset) {
        if (++n > limit || n > most || offset >= limit) {
            release_swap_reader(handle);
            return -EFAULT;
        }
        auto *tmp = (struct swap_map_page_list *)kzalloc(sizeof(*last), GFP_KERNEL);
        if (!tmp) {
            release_swap_reader(handle);
            return -ENOMEM;
        }
        // The element joins the list before its page is allocated and read, so release_swap_reader
        // also finds it when either step fails.
        if (!handle->maps)
            handle->maps = tmp;
        if (last)
            last->next = tmp;
        last = tmp;
        tmp->map = (struct swap_map_page *)__get_free_page(GFP_NOIO | __GFP_HIGH);
        if (!tmp->map) {
            release_swap_reader(handle);
            return -ENOMEM;
        }
        int error = hib_bio_read_page((pgoff_t)offset, tmp->map, nullptr);
        if (error) {
            release_swap_reader(handle);
            return error;
        }
        offset = tmp->map->next_swap;
    }
    handle->k = 0;
    // maps is not null here: image was not 0, so the loop ran at least once.
    handle->cur = handle->maps->map;
    return 0;
}

} // namespace

extern "C" {

// Reads the page named by the next entry. An entry of 0 or one outside the device gives -EFAULT.
// On failure k and cur stay as they were, which lets load_image_lzo look at the same entry and
// tell the end of the data from a bad read.
static int swap_read_page(struct swap_map_handle *handle, void *buf, struct hib_bio_batch *hb)
{
    if (!handle->cur)
        return -EINVAL;
    sector_t offset = handle->cur->entries[handle->k];
    if (!offset)
        return -EFAULT;
    unsigned long limit = (unsigned long)(i_size_read(hib_resume_bdev->bd_inode) >> PAGE_SHIFT);
    if (offset >= limit)
        return -EFAULT;
    int error = hib_bio_read_page((pgoff_t)offset, buf, hb);
    if (error)
        return error;
    // This map page is used up and is freed at once, giving its memory back during the load. After
    // the last one, release_swap_reader sets cur to null.
    if (++handle->k >= SWSUSP_MAP_ENTRIES) {
        handle->k = 0;
        free_page((unsigned long)handle->maps->map);
        struct swap_map_page_list *tmp = handle->maps;
        handle->maps = handle->maps->next;
        kfree(tmp);
        if (!handle->maps)
            release_swap_reader(handle);
        else
            handle->cur = handle->maps->map;
    }
    return 0;
}

} // extern "C"

namespace {

// snapshot_write_next names the buffer for each page and returns 0 once it wants no more. Reads
// run in the batch, so a failed one may not show until a later wait.
int load_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
               unsigned int nr_to_read)
{
    struct hib_bio_batch hb;
    hib_init_batch(&hb);
    pr_info("PM: Loading image data pages (%u pages)...\n", nr_to_read);
    unsigned int m = nr_to_read / 10 ? nr_to_read / 10 : 1;
    unsigned int nr = 0;
    s64 start = ktime_to_ns(ktime_get());
    int ret;
    for (;;) {
        ret = snapshot_write_next(snapshot);
        if (ret <= 0)
            break;
        ret = swap_read_page(handle, snapshot->buffer, &hb);
        if (ret)
            break;
        // The snapshot code sets sync_read when the data must be in the buffer before its next
        // call.
        if (snapshot->sync_read)
            ret = hib_wait_on_bio_chain(&hb);
        if (ret)
            break;
        progress("loading", ++nr, nr_to_read, m);
    }
    int err2 = hib_wait_on_bio_chain(&hb);
    if (!ret)
        ret = err2;
    // Finalising comes after the wait above, when all pages have arrived. A load that stopped
    // short of the full image becomes -ENODATA.
    if (!ret) {
        pr_info("PM: Image loading done.\n");
        snapshot_write_finalize(snapshot);
        if (!snapshot_image_loaded(snapshot))
            ret = -ENODATA;
    }
    swsusp_show_speed(start, ktime_to_ns(ktime_get()), nr_to_read, "Read");
    return ret;
}

// The read-ahead ring: half of the free normal memory the image leaves,
// within 1024 to 8192 pages.
struct read_ring {
    void **page = nullptr;
    unsigned int size = 0;

    // With 20000 pages free and an image of 10000 this wants 5000 pages; with less free than the
    // image needs it wants the minimum of 1024. hib_read_ring_max can lower the upper bound, but
    // not below 1024.
    int alloc(unsigned int nr_image_pages)
    {
        unsigned long free = low_free_pages();
        unsigned long want = free > nr_image_pages ? (free - nr_image_pages) / 2 : 0;
        unsigned long most = clamp((unsigned long)hib_read_ring_max, (unsigned long)LZO_MIN_RD_PAGES,
                                   (unsigned long)LZO_MAX_RD_PAGES);
        want = clamp(want, (unsigned long)LZO_MIN_RD_PAGES, most);
        page = (void **)vzalloc(sizeof(void *) * LZO_MAX_RD_PAGES);
        if (!page) {
            pr_err("PM: Failed to allocate LZO pages\n");
            return -ENOMEM;
        }
        // size counts the pages really allocated, for the destructor and for the wrap-around of
        // the ring. Failing before LZO_CMP_PAGES is an error, because a unit of the largest size
        // would never fit; failing later leaves a smaller ring.
        for (; size < want; size++) {
            // A whole unit must fit; the rest only speeds the reading up.
            gfp_t gfp = size < LZO_CMP_PAGES ? GFP_NOIO | __GFP_HIGH
                                             : GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
            page[size] = (void *)__get_free_page(gfp);
            if (!page[size]) {
                if (size < LZO_CMP_PAGES) {
                    pr_err("PM: Failed to allocate LZO pages\n");
                    return -ENOMEM;
                }
                break;
            }
        }
        return 0;
    }

    ~read_ring()
    {
        if (!page)
            return;
        for (unsigned int i = 0; i < size; i++)
            free_page((unsigned long)page[i]);
        vfree(page);
    }
};

// Reads run ahead into the ring while the threads decompress the units
// already in; the units go into the image in stream order.
int load_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot,
                   unsigned int nr_to_read, unsigned int flags)
{
    lzo_crew<dec_data> crew;
    int ret = crew.start();
    if (ret)
        return ret;
    read_ring ring;
    ret = ring.alloc(nr_to_read);
    if (ret)
        return ret;
    struct dec_data *data = crew.data;
    unsigned int nr_threads = crew.nr_threads;
    struct hib_bio_batch hb;
    hib_init_batch(&hb);
    pr_info("PM: Using %u thread(s) for decompression.\n"
            "PM: Loading and decompressing image data (%u pages)...\n", nr_threads, nr_to_read);
    unsigned int m = nr_to_read / 10 ? nr_to_read / 10 : 1;
    unsigned int nr = 0;
    s64 start = ktime_to_ns(ktime_get());
    // want: free slots; asked: reads in flight; have: pages read and not
    // yet handed out. wr: the next slot to read into, rd: the next to hand out.
    unsigned int want = ring.size, asked = 0, have = 0, wr = 0, rd = 0;
    // 1: the map has no more entries; 2: and every read of it is in.
    int eof = 0;
    // Gets the buffer for the first data page. From here on, each later call takes in the page
    // just copied and names the next buffer.
    ret = snapshot_write_next(snapshot);
    if (ret <= 0)
        goto out_finish;
    ret = 0;
    // Between the steps want + asked + have equals ring.size. In a ring of 1024 the first round
    // queues 1024 reads and waits for them; after handing out three units of 20 pages, have is 964
    // and want 60, and the next round queues 60 more.
    for (;;) {
        unsigned int i = 0;
        for (; !eof && i < want; i++) {
            ret = swap_read_page(handle, ring.page[wr], &hb);
            if (ret) {
                // An entry that exists and cannot be read is an error; no
                // entry is the end of the data.
                if (handle->cur && handle->cur->entries[handle->k])
                    goto out_finish;
                ret = 0;
                eof = 1;
                break;
            }
            if (++wr >= ring.size)
                wr = 0;
        }
        asked += i;
        want -= i;
        // The end found with nothing in flight: all of the data is in, and
        // a unit cut short can never be completed (waiting for it would spin).
        if (eof && !asked)
            eof = 2;
        // Nothing to hand out, so the reads in flight must land first; with none in flight either,
        // the data is used up.
        if (!have) {
            if (!asked)
                break;
            ret = hib_wait_on_bio_chain(&hb);
            if (ret)
                goto out_finish;
            have += asked;
            asked = 0;
            if (eof)
                eof = 2;
        }
        // The checksum thread may still be reading the buffers of the last batch, which the
        // threads signalled below overwrite.
        crew.crc_wait();
        unsigned int thr = 0;
        for (; have && thr < nr_threads; thr++) {
            u32 cmp_len = *(u32 *)ring.page[rd];
            // The word comes from disk, and both the copy and the decoder's input length depend on
            // it. The bound keeps need within LZO_CMP_PAGES.
            if (!cmp_len || cmp_len > LZO_MAX_CMP_LEN) {
                pr_err("PM: Invalid LZO compressed length\n");
                ret = -1;
                break;
            }
            // Units start on page boundaries, so a compressed length of 5000 takes two pages of
            // 4096.
            unsigned int need = DIV_ROUND_UP(LZO_HEADER + cmp_len, PAGE_SIZE);
            // The rest of the unit is not in yet. As need is at most LZO_CMP_PAGES, have is below
            // it too, so the wait further down fetches the reads in flight.
            if (need > have) {
                if (eof > 1)
                    ret = -1;     // the data ends inside a unit
                break;
            }
            data[thr].cmp_len = cmp_len;
            for (unsigned int k = 0; k < need; k++) {
                // Copying frees the ring slots for new reads right away and makes the unit
                // contiguous where it wraps around the end of the ring.
                memcpy(data[thr].u.cmp + k * PAGE_SIZE, ring.page[rd], PAGE_SIZE);
                have--;
                want++;
                if (++rd >= ring.size)
                    rd = 0;
            }
            complete(&data[thr].sync.go);
        }
        // Too little for another unit: let the reads in flight land while
        // the threads work.
        if (!ret && have < LZO_CMP_PAGES && asked) {
            ret = hib_wait_on_bio_chain(&hb);
            have += asked;
            asked = 0;
            if (eof)
                eof = 2;
        }
        // Every thread signalled is waited for, also after an error: its
        // buffers go away with the crew.
        unsigned int run_threads = thr;
        for (thr = 0; thr < run_threads; thr++) {
            wait_for_completion(&data[thr].sync.done);
            if (ret)
                continue;
            if (data[thr].ret != LZO_E_OK) {
                pr_err("PM: LZO decompression failed\n");
                ret = -1;
                continue;
            }
            lzo_uint unc_len = data[thr].unc_len;
            // The unit is copied out in whole pages, so a length of 8192 is accepted and one of
            // 5000 refused.
            if (!unc_len || unc_len > LZO_UNC_SIZE || unc_len & (PAGE_SIZE - 1)) {
                pr_err("PM: Invalid LZO uncompressed length\n");
                ret = -1;
                continue;
            }
            for (unsigned long off = 0; off < unc_len; off += PAGE_SIZE) {
                memcpy(snapshot->buffer, data[thr].u.unc + off, PAGE_SIZE);
                progress("loading", ++nr, nr_to_read, m);
                int r = snapshot_write_next(snapshot);
                if (r <= 0) {
                    ret = r;
                    // The image is complete (or refused): the checksum
                    // covers what went into it.
                    for (unsigned int t = thr + 1; t < run_threads; t++)
                        wait_for_completion(&data[t].sync.done);
                    // The unit with the last page counts in full, as it did when the image was
                    // saved; units after it are left out.
                    crew.crc_start(thr + 1);
                    goto out_finish;
                }
            }
        }
        if (ret)
            goto out_finish;
        // Runs while the next round queues its reads, and is waited for before the buffers are
        // filled again.
        crew.crc_start(run_threads);
    }
out_finish:
    // Needed on every way out: the sum is compared below, and the reads in flight write into ring
    // pages that are freed on return.
    crew.crc_wait();
    if (int err2 = hib_wait_on_bio_chain(&hb); !ret)
        ret = err2;
    if (!ret) {
        pr_info("PM: Image loading done.\n");
        snapshot_write_finalize(snapshot);
        if (!snapshot_image_loaded(snapshot))
            ret = -ENODATA;
        // crew.crc32 covers the data after decompression, so an error on disk and one in unpacking
        // both show here.
        if (!ret && (flags & SWSUSP_FLAG_CRC32) && crew.crc32 != swsusp_header->crc32) {
            pr_err("PM: Invalid image CRC32!\n");
            ret = -ENODATA;
        }
    }
    swsusp_show_speed(start, ktime_to_ns(ktime_get()), nr_to_read, "Read");
    return ret;
}

} // namespace

extern "C" {

// An upper limit for the ring in pages. read_ring clamps it at each use, so any value can be
// stored.
unsigned int hib_read_ring_max = LZO_MAX_RD_PAGES;

size_t hib_lzo_wrkmem_size(void)
{
    // The library's own figure: its dictionary is larger than 16 KiB.
    return LZO1X_1_MEM_COMPRESS;
}

// Takes a slot and returns its block on the device, or 0 when there is none. The extents keep the
// slot's offset, which swap_free needs. A slot that could not be remembered is given back at once,
// since free_all_swap_pages would not find it.
sector_t alloc_swapdev_block(int swap)
{
    swp_entry_t entry = get_swap_page_of_type(swap);
    unsigned long offset = swp_offset(entry);
    if (offset) {
        if (swsusp_extents_insert(offset))
            swap_free(entry);
        else
            return swapdev_block(swap, offset);
    }
    return 0;
}

// The extents do not record their area, so swap must be the one the slots were taken from. Taking
// the root each time empties the tree, and swsusp_swap_in_use is false afterwards.
void free_all_swap_pages(int swap)
{
    struct rb_node *node;
    while ((node = swsusp_extents.rb_node)) {
        auto *ext = rb_entry(node, struct swsusp_extent, node);
        rb_erase(node, &swsusp_extents);
        for (unsigned long offset = ext->start; offset <= ext->end; offset++)
            swap_free(swp_entry((unsigned long)swap, offset));
        kfree(ext);
    }
}

bool swsusp_swap_in_use(void)
{
    return swsusp_extents.rb_node != nullptr;
}

// The first page of the snapshot is its header and goes out alone, without a batch. The savers
// then handle the remaining pages - 1. Once get_swap_writer has succeeded, every path leaves
// through swap_writer_finish.
int swsusp_write(unsigned int flags)
{
    struct swap_map_handle handle = {};
    struct snapshot_handle snapshot = {};
    unsigned long pages = snapshot_get_image_size();
    int error = get_swap_writer(&handle);
    if (error)
        return error;
    if ((flags & SWSUSP_FLAG_NOCOMPRESS) && !enough_swap((unsigned int)pages)) {
        pr_err("PM: Not enough free swap\n");
        error = -ENOSPC;
        goto out_finish;
    }
    error = snapshot_read_next(&snapshot);
    // A full page is expected here; a shorter result, including 0 for an empty snapshot, becomes
    // -EFAULT.
    if (error < (int)PAGE_SIZE) {
        if (error >= 0)
            error = -EFAULT;
        goto out_finish;
    }
    error = swap_write_page(&handle, snapshot.buffer, nullptr);
    if (!error) {
        error = (flags & SWSUSP_FLAG_NOCOMPRESS)
                    ? save_image(&handle, &snapshot, (unsigned int)pages - 1)
                    : save_image_lzo(&handle, &snapshot, (unsigned int)pages - 1);
    }
out_finish:
    return swap_writer_finish(&handle, flags, error);
}

// Looks for the mark and takes it off the disk in the same step. The header page in memory keeps
// image, flags and crc32, which swsusp_read and the loaders use afterwards.
int swsusp_check(void)
{
    hib_resume_bdev = blkdev_get_by_dev(swsusp_resume_device, FMODE_READ, nullptr);
    int error;
    if (IS_ERR(hib_resume_bdev)) {
        error = (int)PTR_ERR(hib_resume_bdev);
        hib_resume_bdev = nullptr;
        pr_debug("PM: Image not found (code %d)\n", error);
        return error;
    }
    set_blocksize(hib_resume_bdev, PAGE_SIZE);
    clear_page(swsusp_header);
    error = hib_bio_read_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    if (error)
        goto put;
    if (!memcmp(HIBERNATION_SIG, swsusp_header->sig, 10)) {
        // Only the signature is put back, which makes the area an ordinary swap area again for the
        // next boot.
        memcpy(swsusp_header->sig, swsusp_header->orig_sig, 10);
        // Once is enough: a resume that fails must not be tried again.
        error = hib_bio_write_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    } else {
        error = -EINVAL;
    }
put:
    if (error) {
        blkdev_put(hib_resume_bdev, FMODE_READ);
        hib_resume_bdev = nullptr;
        pr_debug("PM: Image not found (code %d)\n", error);
    } else {
        pr_debug("PM: Image signature found, resuming\n");
    }
    return error;
}

// Needs a successful swsusp_check first. The header page is read without a batch, so its page
// count is there before a loader is chosen by the flags that the image was written with.
int swsusp_read(unsigned int *flags_p)
{
    struct swap_map_handle handle = {};
    struct snapshot_handle snapshot = {};
    int error = snapshot_write_next(&snapshot);
    if (error < (int)PAGE_SIZE)
        return error < 0 ? error : -EFAULT;
    auto *header = (struct swsusp_info *)snapshot.buffer;
    error = get_swap_reader(&handle, flags_p);
    if (error)
        goto end;
    error = swap_read_page(&handle, header, nullptr);
    if (!error) {
        // The page count decides how far the reader goes: checked first.
        unsigned int pages = header->pages;
        error = (*flags_p & SWSUSP_FLAG_NOCOMPRESS)
                    ? load_image(&handle, &snapshot, pages - 1)
                    : load_image_lzo(&handle, &snapshot, pages - 1, *flags_p);
    }
    release_swap_reader(&handle);
end:
    if (!error)
        pr_debug("PM: Image successfully loaded\n");
    else
        pr_debug("PM: Error %d resuming\n", error);
    return error;
}

// mode has to be the one the device was opened with, as blkdev_put receives it. Calling it with no
// device open does nothing but print a message.
void swsusp_close(fmode_t mode)
{
    if (IS_ERR_OR_NULL(hib_resume_bdev)) {
        pr_debug("PM: Image device not initialised\n");
        return;
    }
    blkdev_put(hib_resume_bdev, mode);
    hib_resume_bdev = nullptr;
}

int swsusp_unmark(void)
{
    int error = 0;
    hib_bio_read_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    if (!memcmp(HIBERNATION_SIG, swsusp_header->sig, 10)) {
        memcpy(swsusp_header->sig, swsusp_header->orig_sig, 10);
        error = hib_bio_write_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    } else {
        pr_err("PM: Cannot find swsusp signature!\n");
        error = -ENODEV;
    }
    // The slots are released even when no signature was found, so they do not stay taken for an
    // image that is not there.
    free_all_swap_pages(root_swap);
    return error;
}

} // extern "C"

namespace {

// Allocated once at boot and kept. The functions above use the page without a null check, which is
// why a failure here panics.
int swsusp_header_init(void)
{
    swsusp_header = (struct swsusp_header *)__get_free_page(GFP_KERNEL);
    if (!swsusp_header)
        panic("Could not allocate memory for swsusp_header\n");
    return 0;
}
core_initcall(swsusp_header_init);

} // namespace

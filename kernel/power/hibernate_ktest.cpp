// Hibernation through a swap area within one boot: the image is written to a
// swap area on a RAM test disk and read back at once; the restore returns
// into the saving call a second time with memory as it was. (The disk's
// medium is in the image, so only a compressed image fits on it; the reboot
// tests write uncompressed ones to a disk outside the image.)
// Then one good image spoiled in each way a disk can spoil it: every resume
// refuses it with its message, the boot goes on and the area is a swap area
// again. And the compressor's work memory against the library's need.
#include <tovra/ktest.h>
#include <tovra/hibernate.h>
#include <tovra/suspend.h>
#include <tovra/freezer.h>
#include <tovra/device.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/kmsg_dump.h>
#include <tovra/vmalloc.h>
#include <tovra/random.h>
#include <tovra/string.h>
#include <minilzo.h>
#include "../../mm/swap_test_disk.h"
#include "power_internal.h"
#include "../../drivers/base/power/pm_ktest.h"

namespace {

// Survives a restore: it tells the restored kernel how often it was restored.
__nosavedata int restores;
// In the image: its value at the snapshot comes back.
volatile int probe;

// As hibernate() up to the image on swap, without powering down: 1 once the
// image is written, 0 in the restored kernel, or an error. The platform's
// steps run when flags ask for platform mode.
int save_to_swap(unsigned int flags)
{
    int result;
    lock_system_sleep();
    if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
        unlock_system_sleep();
        return -EBUSY;
    }
    result = freeze_processes();
    if (result)
        goto out;
    lock_device_hotplug();
    result = create_basic_memory_bitmaps();
    if (!result) {
        result = hibernation_snapshot(flags & SWSUSP_FLAG_PLATFORM ? 1 : 0);
        if (!result && in_suspend) {
            result = swsusp_write(flags);
            swsusp_free();
            in_suspend = 0;
            pm_restore_gfp_mask();
            if (!result)
                result = 1;
        }
        free_basic_memory_bitmaps();
    }
    unlock_device_hotplug();
    thaw_processes();
out:
    atomic_inc(&snapshot_device_available);
    unlock_system_sleep();
    return result;
}

// Whether a line containing text was logged after the marker line.
struct log_watch {
    char marker[48];
    explicit log_watch(const char *name)
    {
        static unsigned int n;
        snprintf(marker, sizeof(marker), "hibernate-ktest-mark-%u-%s", ++n, name);
        pr_info("%s\n", marker);
    }
    bool seen(const char *text)
    {
        struct kmsg_dumper d = {};
        d.active = true;
        kmsg_dump_rewind(&d);
        static char line[256];
        size_t len;
        bool after = false, found = false;
        while (kmsg_dump_get_line(&d, false, line, sizeof(line) - 1, &len)) {
            line[len] = 0;
            if (strstr(line, marker))
                after = true;
            else if (after && strstr(line, text))
                found = true;
        }
        return found;
    }
};

struct image_disk {
    swap_test::swap_disk disk;
    explicit image_disk(unsigned long pages) : disk(pages, 0) {}
    dev_t devt() const { return disk_devt(disk.dev->disk); }
    int rw(bool write, u64 page, void *buf)
    {
        return testblk_medium_rw(disk.dev, write, page * PAGE_SIZE, buf, PAGE_SIZE);
    }
};

// The disk's own medium is memory in the image: compressed, its zeros
// take little of it.
constexpr unsigned long DISK_PAGES = 8192;

// Resumes from the disk; returns only when the image was refused.
int resume_from(dev_t devt)
{
    swsusp_resume_device = devt;
    noresume = 0;
    return software_resume();
}

} // namespace

KTEST(hibernate_swap, image_round_trips_through_swap)
{
    const struct {
        const char *what;
        unsigned int flags;
    } modes[] = {
        { "compressed with a checksum", SWSUSP_FLAG_CRC32 },
        { "compressed again", SWSUSP_FLAG_CRC32 },
    };
    image_disk d(DISK_PAGES);
    KASSERT(d.disk.on, "swap area: %d", d.disk.err);
    unsigned int free_before = count_swap_pages(d.disk.type, 1);
    for (const auto &m : modes) {
        int restored_before = restores;
        probe = 1;
        int r = save_to_swap(m.flags);
        if (r == 1) {
            probe = 2;
            restores++;
            int err = resume_from(d.devt());
            restores--;
            KEXPECT(false, "%s: the resume came back with %d", m.what, err);
            continue;
        }
        KEXPECT_EQ(r, 0, "%s", m.what);
        KEXPECT_EQ(restores, restored_before + 1, "%s: restored once", m.what);
        KEXPECT_EQ(probe, 1, "%s: memory as at the snapshot", m.what);
        restores = restored_before;
        char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
        KASSERT(page);
        KEXPECT_EQ(d.rw(false, 0, page), 0);
        KEXPECT(!memcmp(page + PAGE_SIZE - 10, "SWAPSPACE2", 10), "%s: a swap area again", m.what);
        kfree(page);
        KEXPECT_EQ(count_swap_pages(d.disk.type, 1), free_before, "%s: no slot held", m.what);
    }
    swsusp_resume_device = 0;
}

namespace {

// The platform steps of both kernels in one record: it is not in the image,
// so the restoring kernel's steps stay in it across the restore.
__nosavedata char platform_steps[160];

void platform_step(const char *what)
{
    size_t len = strlen(platform_steps);
    snprintf(platform_steps + len, sizeof(platform_steps) - len, "%s%s", len ? " " : "", what);
}

int rec_begin() { platform_step("begin"); return 0; }
void rec_end() { platform_step("end"); }
int rec_pre_snapshot() { platform_step("pre_snapshot"); return 0; }
void rec_finish() { platform_step("finish"); }
int rec_prepare() { platform_step("prepare"); return 0; }
int rec_enter() { platform_step("enter"); return 0; }
void rec_leave() { platform_step("leave"); }
int rec_pre_restore() { platform_step("pre_restore"); return 0; }
void rec_restore_cleanup() { platform_step("restore_cleanup"); }

const struct platform_hibernation_ops rec_hibernation_ops = {
    .begin = rec_begin,
    .end = rec_end,
    .pre_snapshot = rec_pre_snapshot,
    .finish = rec_finish,
    .prepare = rec_prepare,
    .enter = rec_enter,
    .leave = rec_leave,
    .pre_restore = rec_pre_restore,
    .restore_cleanup = rec_restore_cleanup,
    .recover = nullptr,
};

} // namespace

// In platform mode the saving kernel prepares the platform around the
// snapshot and finishes it; the restoring kernel prepares it for the
// restore, and only the restored kernel leaves the hibernation state.
KTEST(hibernate_swap, platform_steps_of_a_save_and_its_restore)
{
    image_disk d(DISK_PAGES);
    KASSERT(d.disk.on, "swap area: %d", d.disk.err);
    const struct platform_hibernation_ops *saved_ops = hibernation_platform_ops();
    int saved_mode = hibernation_mode;
    hibernation_set_ops(&rec_hibernation_ops);
    platform_steps[0] = 0;
    int restored_before = restores;
    int r = save_to_swap(SWSUSP_FLAG_PLATFORM | SWSUSP_FLAG_CRC32);
    if (r == 1) {
        KEXPECT_EQ(strcmp(platform_steps, "begin pre_snapshot finish end"), 0, "saved: %s",
                   platform_steps);
        restores++;
        int err = resume_from(d.devt());
        restores--;
        KEXPECT(false, "the resume came back with %d", err);
    } else {
        KEXPECT_EQ(r, 0);
        KEXPECT_EQ(restores, restored_before + 1, "restored once");
        restores = restored_before;
        KEXPECT_EQ(strcmp(platform_steps,
                          "begin pre_snapshot finish end pre_restore leave finish end"),
                   0, "%s", platform_steps);
    }
    swsusp_resume_device = 0;
    hibernation_set_ops(saved_ops);
    hibernation_mode = saved_mode;
}

namespace {

// Where the parts of the image on the disk are.
struct image_layout {
    struct swsusp_header header;    // the marked header page
    struct swap_map_page map;       // the first map page
    u64 stream_header;              // the page of the stream's header
    u64 first_unit;                 // the first compressed unit
    u64 second_unit;                // the page the second unit starts in
    u64 map3_page;                  // the third map page (0: none)
    struct swap_map_page map3;
};

// The smallest read-ahead ring: data page RING + 1 is the first one read
// once the ring has been filled and a unit taken out.
constexpr unsigned int RING = 1024;

int read_layout(image_disk &d, struct image_layout *l)
{
    if (int err = d.rw(false, 0, &l->header))
        return err;
    if (memcmp(l->header.sig, HIBERNATION_SIG, 10))
        return -EINVAL;
    if (int err = d.rw(false, l->header.image, &l->map))
        return err;
    l->stream_header = l->map.entries[0];
    l->first_unit = l->map.entries[1];
    u32 *len = (u32 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!len)
        return -ENOMEM;
    int err = d.rw(false, l->first_unit, len);
    u32 cmp_len = *len;
    kfree(len);
    if (err)
        return err;
    unsigned int pages = DIV_ROUND_UP(LZO_HEADER + cmp_len, PAGE_SIZE);
    if (!cmp_len || pages > LZO_CMP_PAGES || 1 + pages >= SWSUSP_MAP_ENTRIES)
        return -EINVAL;
    l->second_unit = l->map.entries[1 + pages];
    if (!l->second_unit)
        return -EINVAL;
    // Map pages hold 511 entries; entry 0 of the first is the stream header.
    l->map3_page = 0;
    if (u64 second = l->map.next_swap) {
        if (int e = d.rw(false, second, &l->map3))
            return e;
        if (u64 third = l->map3.next_swap) {
            if (int e = d.rw(false, third, &l->map3))
                return e;
            l->map3_page = third;
        }
    }
    return 0;
}

enum class spoil : u8 {
    none_noresume,
    signature,
    version,
    release,
    page_count,
    build,
    checksum,
    compressed_length,
    truncated,
    unit_data,
    truncated_after_ring,
    map_loop,
};

// Where the first literal byte of an LZO unit is: the compressor starts
// every unit with a run of literals, and a changed literal still
// decompresses, to different data.
unsigned int first_literal(const unsigned char *unit)
{
    const unsigned char *b = unit + LZO_HEADER;
    if (b[0] > 17)
        return LZO_HEADER + 1;
    unsigned int i = 1;
    if (!b[0])
        while (!b[i])
            i++;
    return LZO_HEADER + i + (b[0] ? 0 : 1);
}

// Changes one thing of the pristine image; the page is written back.
int apply(image_disk &d, const struct image_layout &l, spoil s, char *page)
{
    switch (s) {
    case spoil::none_noresume:
        return 0;
    case spoil::signature: {
        auto *h = (struct swsusp_header *)memcpy(page, &l.header, PAGE_SIZE);
        memcpy(h->sig, "S1SUSPEN?", 10);
        return d.rw(true, 0, h);
    }
    case spoil::checksum: {
        auto *h = (struct swsusp_header *)memcpy(page, &l.header, PAGE_SIZE);
        h->crc32 ^= 1;
        return d.rw(true, 0, h);
    }
    case spoil::version:
    case spoil::release:
    case spoil::page_count:
    case spoil::build: {
        if (int err = d.rw(false, l.stream_header, page))
            return err;
        auto *info = (struct swsusp_info *)page;
        if (s == spoil::version)
            info->version_code++;
        else if (s == spoil::release)
            info->uts[2][0] ^= 1;
        else if (s == spoil::page_count)
            info->image_pages++;
        else
            info->build ^= 2;
        return d.rw(true, l.stream_header, page);
    }
    case spoil::compressed_length:
        if (int err = d.rw(false, l.first_unit, page))
            return err;
        *(u32 *)page = 0;
        return d.rw(true, l.first_unit, page);
    case spoil::unit_data:
        // A unit that is no longer the one the checksum was taken over.
        if (int err = d.rw(false, l.second_unit, page))
            return err;
        page[first_literal((const unsigned char *)page)] ^= 0x40;
        return d.rw(true, l.second_unit, page);
    case spoil::truncated_after_ring: {
        // The data ends where the next round of reads starts: the end is
        // found with nothing in flight and a unit cut short in the ring.
        auto *m = (struct swap_map_page *)memcpy(page, &l.map3, PAGE_SIZE);
        m->entries[RING + 1 - 2 * SWSUSP_MAP_ENTRIES] = 0;
        return d.rw(true, l.map3_page, m);
    }
    case spoil::map_loop: {
        // The third map page leads back to the first.
        auto *m = (struct swap_map_page *)memcpy(page, &l.map3, PAGE_SIZE);
        m->next_swap = l.header.image;
        return d.rw(true, l.map3_page, m);
    }
    case spoil::truncated: {
        // The last data entry of the first map page is gone.
        auto *m = (struct swap_map_page *)memcpy(page, &l.map, PAGE_SIZE);
        unsigned int last = 0;
        for (unsigned int i = 0; i < SWSUSP_MAP_ENTRIES; i++)
            if (m->entries[i])
                last = i;
        m->entries[last] = 0;
        return d.rw(true, l.header.image, m);
    }
    }
    return -EINVAL;
}

} // namespace

KTEST(hibernate_swap, spoiled_images_are_refused_and_the_area_stays_usable)
{
    constexpr int ANY_ERROR = INT_MIN;
    // The checksum is taken by its own thread while the decompressors work:
    // one per CPU but the reader's, at most three.
    char threads[64];
    unsigned int cpus = num_online_cpus();
    snprintf(threads, sizeof(threads), "PM: Using %u thread(s) for decompression.",
             cpus > 3 ? 3 : (cpus > 1 ? cpus - 1 : 1));
    const struct {
        spoil s;
        const char *message;    // nullptr: only the result counts
        int result;
        bool resume_tried;      // the signature was found and put back
    } cases[] = {
        { spoil::none_noresume, nullptr, 0, false },
        { spoil::signature, nullptr, -EINVAL, false },
        { spoil::version, "PM: Image mismatch: kernel version", -EPERM, true },
        { spoil::release, "PM: Image mismatch: kernel release", -EPERM, true },
        { spoil::page_count, "PM: Image mismatch: page count", -EPERM, true },
        { spoil::build, "PM: Image mismatch: kernel build", -EPERM, true },
        { spoil::checksum, "PM: Invalid image CRC32!", -ENODATA, true },
        { spoil::compressed_length, "PM: Invalid LZO compressed length", -1, true },
        // Where the data ends decides: inside a unit (-1) or between two (-ENODATA).
        { spoil::truncated, "PM: Failed to load hibernation image, recovering.", ANY_ERROR, true },
        { spoil::unit_data, "PM: Invalid image CRC32!", -ENODATA, true },
        { spoil::truncated_after_ring, "PM: Failed to load hibernation image, recovering.", ANY_ERROR,
          true },
        { spoil::map_loop, "PM: Failed to load hibernation image, recovering.", -EFAULT, true },
    };
    image_disk d(DISK_PAGES);
    KASSERT(d.disk.on, "swap area: %d", d.disk.err);
    unsigned int free_before = count_swap_pages(d.disk.type, 1);
    probe = 1;
    int r = save_to_swap(SWSUSP_FLAG_CRC32);
    KASSERT(r == 1, "image written: %d", r);
    // The slots stay taken as a powered-off machine would leave them.
    auto *l = (struct image_layout *)kmalloc(sizeof(struct image_layout), GFP_KERNEL);
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    char *pristine = (char *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL);
    KASSERT(l && page && pristine);
    KASSERT(read_layout(d, l) == 0, "the image's layout");
    KASSERT(l->map3_page, "an image of more than %u pages", 2 * SWSUSP_MAP_ENTRIES);
    KASSERT(d.rw(false, l->stream_header, pristine + PAGE_SIZE) == 0);
    KASSERT(d.rw(false, l->first_unit, pristine + 2 * PAGE_SIZE) == 0);
    KASSERT(d.rw(false, l->second_unit, pristine + 3 * PAGE_SIZE) == 0);

    for (const auto &c : cases) {
        int k = (int)c.s;
        // Every case starts from the image as it was written.
        KEXPECT_EQ(d.rw(true, 0, &l->header), 0);
        KEXPECT_EQ(d.rw(true, l->header.image, &l->map), 0);
        KEXPECT_EQ(d.rw(true, l->stream_header, pristine + PAGE_SIZE), 0);
        KEXPECT_EQ(d.rw(true, l->first_unit, pristine + 2 * PAGE_SIZE), 0);
        KEXPECT_EQ(d.rw(true, l->second_unit, pristine + 3 * PAGE_SIZE), 0);
        KEXPECT_EQ(d.rw(true, l->map3_page, &l->map3), 0);
        KEXPECT_EQ(apply(d, *l, c.s, page), 0, "case %d", k);
        log_watch w("spoiled");
        if (c.s == spoil::none_noresume)
            noresume = 1;
        else
            noresume = 0;
        swsusp_resume_device = d.devt();
        probe = 3;
        unsigned int ring_max = hib_read_ring_max;
        if (c.s == spoil::truncated_after_ring)
            hib_read_ring_max = RING;
        long reads_before = atomic_long_read(&d.disk.dev->count.reads);
        int err = software_resume();
        long reads = atomic_long_read(&d.disk.dev->count.reads) - reads_before;
        hib_read_ring_max = ring_max;
        // The header page and no more map pages than an image of this
        // memory could have (under two data pages per frame).
        if (c.s == spoil::map_loop)
            KEXPECT(reads <= 1 + (long)DIV_ROUND_UP(2 * swsusp_num_physpages() + 2,
                                                    SWSUSP_MAP_ENTRIES),
                    "case %d: %ld pages read", k, reads);
        noresume = 0;
        if (c.result == ANY_ERROR)
            KEXPECT(err < 0, "case %d: %d", k, err);
        else
            KEXPECT_EQ(err, c.result, "case %d", k);
        KEXPECT_EQ(probe, 3, "case %d: nothing was restored", k);
        if (c.message)
            KEXPECT(w.seen(c.message), "case %d: \"%s\" logged", k, c.message);
        if (c.s == spoil::unit_data)
            KEXPECT(w.seen(threads), "case %d: \"%s\" logged", k, threads);
        KEXPECT_EQ(d.rw(false, 0, page), 0);
        const char *sig = page + PAGE_SIZE - 10;
        if (c.resume_tried)
            KEXPECT(!memcmp(sig, "SWAPSPACE2", 10), "case %d: the swap signature is back", k);
        else
            KEXPECT_EQ(memcmp(sig, HIBERNATION_SIG, 10) == 0, c.s == spoil::none_noresume,
                       "case %d: the disk is as it was", k);
    }
    // A boot after the refusals finds a swap area with all of it free.
    free_all_swap_pages(d.disk.type);
    KEXPECT_EQ(count_swap_pages(d.disk.type, 1), free_before);
    swsusp_resume_device = 0;
    kfree(pristine);
    kfree(page);
    kfree(l);
}

namespace {

// The chain of map pages of the image on the disk: the last one's slot and
// how many entries it holds.
int last_map_page(image_disk &d, u64 *slot, unsigned int *entries)
{
    auto *h = (struct swsusp_header *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    auto *m = (struct swap_map_page *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    int err = h && m ? d.rw(false, 0, h) : -ENOMEM;
    if (!err && memcmp(h->sig, HIBERNATION_SIG, 10))
        err = -EINVAL;
    for (u64 at = err ? 0 : h->image; at && !err; at = m->next_swap) {
        err = d.rw(false, at, m);
        *slot = at;
    }
    *entries = 0;
    for (unsigned int i = 0; !err && i < SWSUSP_MAP_ENTRIES; i++)
        *entries += m->entries[i] != 0;
    kfree(m);
    kfree(h);
    return err;
}

// Writes an image to a fresh swap area (whose slots are handed out from
// its start) and tells where its last map page lies; the area goes again.
int measure_image(u64 *slot, unsigned int *entries)
{
    image_disk d(DISK_PAGES);
    if (!d.disk.on)
        return d.disk.err;
    int r = save_to_swap(SWSUSP_FLAG_CRC32);
    int err = r == 1 ? last_map_page(d, slot, entries) : (r < 0 ? r : -EINVAL);
    free_all_swap_pages(d.disk.type);
    return err;
}

} // namespace

// The last map page is written when the data is all out; if that write
// fails, the area must not be marked as holding an image.
KTEST(hibernate_swap, no_mark_when_the_last_map_page_is_not_written)
{
    // A first image on a fresh area tells where the last map page of the
    // next one on another fresh area lies, with room both ways for the few
    // pages by which two images differ; incompressible ballast moves that
    // point when it lies near an edge.
    constexpr unsigned int MARGIN = 64, BALLAST_PAGES = 200;
    void *ballast = nullptr;
    u64 last = 0;
    unsigned int entries = 0;
    for (int round = 0; round < 2; round++) {
        int err = measure_image(&last, &entries);
        KASSERT(err == 0, "the measuring image: %d", err);
        if (entries >= MARGIN && entries + MARGIN <= SWSUSP_MAP_ENTRIES)
            break;
        KASSERT(!ballast, "the last map page holds %u entries", entries);
        ballast = vmalloc(BALLAST_PAGES * PAGE_SIZE);
        KASSERT(ballast);
        get_random_bytes(ballast, BALLAST_PAGES * PAGE_SIZE);
    }
    KASSERT(entries >= MARGIN && entries + MARGIN <= SWSUSP_MAP_ENTRIES, "%u entries", entries);

    image_disk d(DISK_PAGES);
    KASSERT(d.disk.on, "swap area: %d", d.disk.err);
    unsigned int free_before = count_swap_pages(d.disk.type, 1);
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(page);
    KASSERT(testblk_fail_add(d.disk.dev, TESTBLK_FAIL_WRITE, (sector_t)last * 8, 8) == 0);
    log_watch w("last-map-page");
    int r = save_to_swap(SWSUSP_FLAG_CRC32);
    testblk_fail_clear(d.disk.dev);
    // Every data page went out: the failing write was the last map page's.
    KEXPECT(w.seen("PM: Image saving done."), "the data was written (map page %llu, %u entries)",
            (unsigned long long)last, entries);
    KEXPECT(r < 0, "the save fails: %d", r);
    KEXPECT(!w.seen("PM: S|"), "no marking was tried");
    KEXPECT_EQ(d.rw(false, 0, page), 0);
    KEXPECT(!memcmp(page + PAGE_SIZE - 10, "SWAPSPACE2", 10), "the area is not marked");
    free_all_swap_pages(d.disk.type);
    KEXPECT_EQ(count_swap_pages(d.disk.type, 1), free_before, "no slot held");
    vfree(ballast);
    kfree(page);
    swsusp_resume_device = 0;
}

KTEST(hibernate_swap, resume_from_missing_or_empty_devices)
{
    const struct {
        const char *what;
        const char *name;       // nullptr: the disk's numbers
        bool use_disk;
        bool wait;              // "resumewait"
        int result;
    } cases[] = {
        { "no device named", "", false, false, -ENOENT },
        { "a device that does not exist", "/dev/nosuchdisk", false, false, -ENODEV },
        { "a disk without an image", nullptr, true, false, -EINVAL },
        { "a disk without an image, named and waited for", nullptr, false, true, -EINVAL },
    };
    image_disk d(256);
    KASSERT(d.disk.on, "swap area: %d", d.disk.err);
    struct kobject *disk_kobj = &disk_to_dev(d.disk.dev->disk)->kobj;
    for (const auto &c : cases) {
        swsusp_resume_device = c.use_disk ? d.devt() : 0;
        if (c.name)
            strlcpy(resume_file, c.name, sizeof(resume_file));
        else
            snprintf(resume_file, sizeof(resume_file), "%u:%u", MAJOR(d.devt()),
                     MINOR(d.devt()));
        noresume = 0;
        resume_wait = c.wait;
        unsigned int refs = kref_read(&disk_kobj->kref);
        KEXPECT_EQ(software_resume(), c.result, "%s", c.what);
        KEXPECT(!hib_resume_bdev, "%s: the device is closed again", c.what);
        // The wait for the disk gives back the reference it found it with.
        KEXPECT_EQ(kref_read(&disk_kobj->kref), refs, "%s: the disk's references", c.what);
    }
    resume_wait = 0;
    resume_file[0] = 0;
    swsusp_resume_device = 0;
}

// The library's dictionary is larger than a 16 KiB work area: compressing a
// unit with less writes past the end.
KTEST(hibernate_swap, lzo_work_memory_is_the_library_need)
{
    constexpr size_t guard = 4096;
    size_t wrk_size = hib_lzo_wrkmem_size();
    KEXPECT(wrk_size >= LZO1X_1_MEM_COMPRESS, "%zu bytes", wrk_size);
    auto *unc = (unsigned char *)vmalloc(LZO_UNC_SIZE);
    auto *cmp = (unsigned char *)vmalloc(LZO_CMP_SIZE);
    auto *wrk = (unsigned char *)vmalloc(wrk_size + guard);
    KASSERT(unc && cmp && wrk);
    // Data with many distinct three-byte sequences fills the dictionary.
    u32 x = 12345;
    for (size_t i = 0; i < LZO_UNC_SIZE; i++) {
        x = x * 1103515245 + 12345;
        unc[i] = (unsigned char)(x >> 16) & ((i & 1) ? 0xff : 0x0f);
    }
    memset(wrk + wrk_size, 0xa5, guard);
    KASSERT(lzo_init() == LZO_E_OK);
    lzo_uint cmp_len = 0;
    KEXPECT_EQ(lzo1x_1_compress(unc, LZO_UNC_SIZE, cmp, &cmp_len, wrk), LZO_E_OK);
    KEXPECT(cmp_len > 0 && cmp_len <= LZO_WORST(LZO_UNC_SIZE), "%lu bytes", (unsigned long)cmp_len);
    bool intact = true;
    for (size_t i = 0; i < guard; i++)
        intact &= wrk[wrk_size + i] == 0xa5;
    KEXPECT(intact, "the compressor wrote past its %zu bytes", wrk_size);
    vfree(wrk);
    vfree(cmp);
    vfree(unc);
}

namespace {

// Stage of the reboot sequence: in the image, so each restored kernel goes on.
volatile int reboot_stage;

// testblk0 with its medium in reserved memory, made a swap area.
int swap_on_reserved_disk(struct testblk_dev *dev, char *path, size_t len)
{
    union swap_header *h = (union swap_header *)kzalloc(sizeof(*h), GFP_KERNEL);
    if (!h)
        return -ENOMEM;
    h->info.version = 1;
    h->info.last_page = (u32)(dev->nr_pages - 1);
    memcpy(h->magic.magic, "SWAPSPACE2", 10);
    int err = testblk_medium_rw(dev, true, 0, h, sizeof(*h));
    kfree(h);
    if (err)
        return err;
    snprintf(path, len, "/hibswap%d", dev->index);
    ktest_fs::kernel_ds ds;
    sys_unlink(user_ptr<const char>((unsigned long)path));
    err = (int)sys_mknod(user_ptr<const char>((unsigned long)path), S_IFBLK | 0600,
                         new_encode_dev(disk_devt(dev->disk)));
    if (err)
        return err;
    return (int)sys_swapon(user_ptr<const char>((unsigned long)path), 0);
}

} // namespace

// Run by ktest-hibernate-reboot: the machine hibernates to testblk0 (its
// medium in memory reserved with "memmap=", outside the image), restarts,
// powers off or enters the firmware's hibernation state (S4), and the next
// boot resumes it with "resume=" before this case goes on where it stopped.
KTEST(hibernate_reboot, modes_one_after_another)
{
    const struct {
        int mode;
        int nocompress;
    } stages[] = {
        { HIBERNATION_REBOOT, 0 },
        { HIBERNATION_SHUTDOWN, 1 },
        { HIBERNATION_PLATFORM, 0 },
    };
    struct testblk_dev *dev = testblk_find(0);
    KASSERT(dev && dev->cfg.medium_pfn, "testblk0 in reserved memory");
    char path[32];
    KASSERT(swap_on_reserved_disk(dev, path, sizeof(path)) == 0, "swap on %s", path);
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(page);
    for (int i = 0; i < (int)ARRAY_SIZE(stages); i++) {
        reboot_stage = i + 1;
        hibernation_mode = stages[i].mode;
        nocompress = stages[i].nocompress;
        int err = hibernate();
        // Only a restored kernel gets here without an error.
        KEXPECT_EQ(err, 0, "stage %d", i + 1);
        KEXPECT_EQ(reboot_stage, i + 1, "stage %d: memory from the image", i + 1);
        KEXPECT_EQ(testblk_medium_rw(dev, false, 0, page, PAGE_SIZE), 0);
        KEXPECT(!memcmp(page + PAGE_SIZE - 10, "SWAPSPACE2", 10),
                "stage %d: the swap area's own signature is back", i + 1);
    }
    nocompress = 0;
    hibernation_mode = HIBERNATION_SHUTDOWN;
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_swapoff(user_ptr<const char>((unsigned long)path)), 0);
        sys_unlink(user_ptr<const char>((unsigned long)path));
    }
    kfree(page);
}

// Each test level stops hibernation at its stage, waits and unwinds: no
// image is written, every CPU is back, the snapshot device is free again.
KTEST(hibernate_swap, each_test_level_stops_at_its_stage)
{
    const int levels[] = { TEST_FREEZER, TEST_DEVICES, TEST_PLATFORM, TEST_CPUS, TEST_CORE };
    unsigned int cpus = num_online_cpus();
    for (int level : levels) {
        log_watch w("level");
        pm_test_level = level;
        int err = hibernate();
        pm_test_level = TEST_NONE;
        KEXPECT_EQ(err, 0, "%s", pm_tests[level]);
        KEXPECT(w.seen("hibernation debug: Waiting for 5 seconds."), "%s: waited", pm_tests[level]);
        KEXPECT(!w.seen("PM: Image saving done."), "%s: no image written", pm_tests[level]);
        KEXPECT_EQ(w.seen("PM: Creating hibernation image:"), false, "%s", pm_tests[level]);
        KEXPECT_EQ(num_online_cpus(), cpus, "%s: CPUs back", pm_tests[level]);
        KEXPECT_EQ(atomic_read(&snapshot_device_available), 1, "%s", pm_tests[level]);
        KEXPECT(!freezer_test_done && !in_suspend, "%s", pm_tests[level]);
    }
}

// A restore that a device refuses before the image is entered gives every
// device back: the one prepared before the refusal is completed again, and
// none stays prepared for a transition that never comes.
KTEST(hibernate_swap, a_refused_restore_gives_every_device_back)
{
    KASSERT(pm_ktest::bus_setup());
    pm_ktest::isolate_dpm_list();
    struct pm_ktest::pm_dev *a = pm_ktest::new_dev("rst-a", nullptr);
    struct pm_ktest::pm_dev *b = pm_ktest::new_dev("rst-b", nullptr);
    KASSERT(a && b);
    // Runtime suspends of idle devices stay out of the log.
    pm_runtime_forbid(&a->dev);
    pm_runtime_forbid(&b->dev);
    b->sleep_ret[0] = -EIO;
    pm_ktest::log.reset();
    lock_system_sleep();
    int err = hibernation_restore(0);
    unlock_system_sleep();
    KEXPECT_EQ(err, -EIO);
    KEXPECT_EQ(strcmp(pm_ktest::log.text, "prepare:rst-a prepare:rst-b complete:rst-a"), 0, "%s",
               pm_ktest::log.text);
    KEXPECT(!a->dev.power.is_prepared && !b->dev.power.is_prepared);
    // Left over only when the case failed: the next one starts clean.
    if (a->dev.power.is_prepared)
        dpm_resume_end(PMSG_RECOVER);
    pm_ktest::del_dev(b);
    pm_ktest::del_dev(a);
    pm_ktest::restore_dpm_list();
    pm_ktest::bus_teardown();
}

// The default image size is two fifths of the RAM, in bytes, for machines
// of every size high memory allows: one whose two fifths do not fit the
// size gets the largest.
KTEST(hibernate_swap, default_image_size_for_every_ram_size)
{
    const struct {
        unsigned long ram_pages;
        unsigned long bytes;
    } cases[] = {
        { 65536, 26214ul * 4096 },                // 256 MiB
        { 1048576, 419430ul * 4096 },             // 4 GiB
        { 2621440, 1048576ul * 4096 - 1 },        // 10 GiB: 4 GiB, one byte too many
        { 3145728, ULONG_MAX },                   // 12 GiB
        { 5242880, ULONG_MAX },                   // 20 GiB: the product is 2^33
        { 16777216, ULONG_MAX },                  // 64 GiB
    };
    for (const auto &c : cases)
        KEXPECT_EQ(hib_default_image_size(c.ram_pages), c.bytes, "%lu pages", c.ram_pages);
}

// With the memory in use (pages held here) larger than what is free, the
// image cannot be copied: hibernation fails at once with -ENOMEM, before a
// device is frozen, and does not wait for memory that frozen tasks never
// give back.
KTEST(hibernate_swap, memory_too_small_for_the_image)
{
    LIST_HEAD(held);
    unsigned long n = 0;
    for (;;) {
        struct page *p = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
        if (!p)
            break;
        list_add(&p->lru, &held);
        n++;
        if (global_page_state(NR_FREE_PAGES) < n / 2)
            break;
    }
    log_watch w("small");
    KEXPECT_EQ(hibernate(), -ENOMEM, "%lu pages held", n);
    KEXPECT(w.seen("PM: Not enough free memory"), "the reason is given");
    KEXPECT(!w.seen("PM: freeze of devices complete"), "no device was frozen");
    KEXPECT_EQ(atomic_read(&snapshot_device_available), 1);
    while (!list_empty(&held)) {
        struct page *p = list_first_entry(&held, struct page, lru);
        list_del(&p->lru);
        __free_page(p);
    }
}

namespace {

// High pages with a pattern of their own frame: in the image, spoiled after
// it, back after the restore. The pattern is one word per frame, so that a
// large image stays small on the disk.
u32 marker_word(struct page *page)
{
    return (u32)page_to_pfn(page) * 0x9e3779b1u;
}

void fill_high_marker(struct page *page, bool spoil)
{
    u32 *w = (u32 *)kmap_atomic(page);
    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        w[i] = spoil ? 0xdead0000u + i : marker_word(page);
    kunmap_atomic(w);
}

// Words of the page that differ from its pattern.
unsigned int high_marker_errors(struct page *page)
{
    unsigned int bad = 0;
    const u32 *w = (const u32 *)kmap_atomic(page);
    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        bad += w[i] != marker_word(page);
    kunmap_atomic((void *)w);
    return bad;
}

// Up to max high pages with their pattern. The allocator spreads requests
// over the zones: the normal pages on the way go back at once, and a long
// run of them means high memory has no more to give.
unsigned int alloc_high_markers(struct page **pages, unsigned int max)
{
    unsigned int n = 0;
    for (unsigned int normal_run = 0; n < max && nr_free_highpages() && normal_run < 4096;) {
        struct page *p = alloc_page(GFP_HIGHUSER | __GFP_NOWARN);
        if (!p)
            break;
        if (!PageHighMem(p)) {
            __free_page(p);
            normal_run++;
            continue;
        }
        normal_run = 0;
        fill_high_marker(p, false);
        pages[n++] = p;
    }
    return n;
}

} // namespace

// Run with high memory (ktest-lru-rmap-smp4): the image's high pages come
// back to their own frames whichever way the resume places them. With a few
// of them held at the resume and high memory free, through free high
// frames; with most of high memory in the image and every other page of it
// freed after the image was written, through their own frames (the resume
// takes every free high frame it can), the rest through normal pages.
KTEST(hibernate_highmem, high_pages_come_back_to_their_frames)
{
    const struct {
        const char *what;
        bool most, free_odd;
    } rounds[] = {
        { "a few held, high memory free at the resume", false, false },
        { "most of high memory, half of it free at the resume", true, true },
    };
    unsigned long free_high = nr_free_highpages();
    KASSERT(free_high > 4096, "high memory: %lu free", free_high);
    auto **markers = (struct page **)vmalloc(free_high * sizeof(struct page *));
    KASSERT(markers);
    image_disk d(DISK_PAGES);
    KASSERT(d.disk.on, "swap area: %d", d.disk.err);
    for (const auto &r : rounds) {
        unsigned int want = r.most ? (unsigned int)free_high : 64;
        unsigned int n = alloc_high_markers(markers, want);
        KEXPECT(r.most ? n > free_high / 2 : n == want, "%s: %u high pages", r.what, n);
        int restored_before = restores;
        int res = save_to_swap(SWSUSP_FLAG_CRC32);
        if (res == 1) {
            for (unsigned int i = 0; i < n; i++) {
                fill_high_marker(markers[i], true);
                if (r.free_odd && (i & 1))
                    __free_page(markers[i]);
            }
            restores++;
            int err = resume_from(d.devt());
            restores--;
            KEXPECT(false, "%s: the resume came back with %d", r.what, err);
            for (unsigned int i = 0; i < n; i++)
                if (!r.free_odd || !(i & 1))
                    __free_page(markers[i]);
            continue;
        }
        KEXPECT_EQ(res, 0, "%s", r.what);
        KEXPECT_EQ(restores, restored_before + 1, "%s: restored once", r.what);
        restores = restored_before;
        unsigned int bad_pages = 0, first_bad = n;
        for (unsigned int i = 0; i < n; i++) {
            if (high_marker_errors(markers[i]) && !bad_pages++)
                first_bad = i;
            __free_page(markers[i]);
        }
        KEXPECT_EQ(bad_pages, 0u, "%s: of %u pages, the first wrong one is %u", r.what, n, first_bad);
    }
    vfree(markers);
    swsusp_resume_device = 0;
}

// In-kernel tests of disks and partitions on the RAM test disk: majors,
// a disk's presence in sysfs and /proc, partition tables written by real
// tools and hostile ones read back through the re-read ioctl, the limits of
// rescans, I/O at a partition's end, the block-device ioctls and disk
// events.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/genhd.h>
#include <tovra/highmem.h>
#include <tovra/testblk.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/delay.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/pid_namespace.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <tovra/ktest_fs.h>
#include <uapi/tovra/blkdev_ioctl.h>
#include <uapi/tovra/fcntl.h>

namespace {

using ktest_fs::kernel_ds;

// Mount point of the test's own sysfs and the prefix of the paths that read_sys, write_sys and
// sys_exists build. These helpers and their users sys_number and collect therefore need a live
// sysfs_mount in the calling case; without one the opens fail and sys_number gives -1.
constexpr const char *SYS = "/ktgenhd_sys";

// Sysfs mounted on SYS for the case's time; /proc through the internal mount.
struct sysfs_mount : ktest_fs::mounted_fs {
    sysfs_mount() : mounted_fs(SYS, "sysfs") {}
};

// The text of a file (NUL-terminated) or a negative error.
ssize_t read_text(struct file *f, char *buf, size_t size)
{
    // Takes over the file, error pointers included, so callers can pass the result of an open
    // straight in. On this path buf is left as it was, not even terminated, so check the return
    // value before looking at the text.
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r;
    {
        // vfs_read expects a user address. The widened address limit lets it accept the kernel
        // buffer and ends with this block, before the file is closed.
        kernel_ds ds;
        // One call, with a byte kept back for the NUL: text longer than size - 1 is cut without an
        // error.
        r = vfs_read(f, as_user_ptr(buf), size - 1, &pos);
    }
    filp_close(f, nullptr);
    // The last release of a file may be put off to a worker. Running it now keeps the file from
    // still holding the mount or the disk when the caller goes on to unmount or destroy it.
    flush_delayed_fput();
    // A failed read leaves an empty string and still returns the error.
    buf[r > 0 ? r : 0] = 0;
    return r;
}

ssize_t read_proc(const char *name, char *buf, size_t size)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    return read_text(file_open_root(mnt->mnt_root, mnt, name, O_RDONLY), buf, size);
}

// A sysfs file under SYS, path given after it ("block/testblk0/size").
ssize_t read_sys(const char *rel, char *buf, size_t size)
{
    // Room enough for sys_number's longest result: 12 characters of SYS, a slash, 95 characters
    // from its 96-byte buffer and the NUL make 109.
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", SYS, rel);
    return read_text(filp_open(path, O_RDONLY, 0), buf, size);
}

ssize_t write_sys(const char *rel, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", SYS, rel);
    // The cast only satisfies a parameter shared with reading, as the file is opened for writing.
    // strlen leaves the NUL out, so "-1" goes out as 2 bytes, the count that the polling interval
    // checks expect back.
    return ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

bool sys_exists(const char *rel)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", SYS, rel);
    struct path p;
    // Without a follow flag a symlink at the end of the path counts by itself. After a disk is
    // destroyed, the check on dev/block/MAJOR:MINOR thus asks whether the link is gone, not
    // whether its target is.
    if (kern_path(path, 0, &p))
        return false;
    // The lookup took references on the mount and the entry; keeping them would make the later
    // unmount find the mount busy.
    path_put(&p);
    return true;
}

// A sysfs number, or -1 when the file is missing or holds no number.
long long sys_number(const char *fmt, ...) __printf(1, 2);
// A file that really holds -1 looks the same as a failure here, so the events_poll_msecs default
// is compared as text instead. An empty file counts as a failure too.
long long sys_number(const char *fmt, ...)
{
    char rel[96], buf[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(rel, sizeof(rel), fmt, ap);
    va_end(ap);
    if (read_sys(rel, buf, sizeof(buf)) <= 0)
        return -1;
    long long v;
    // strim drops the newline and any padding, since kstrtoll refuses text with stray blanks.
    if (kstrtoll(strim(buf), 10, &v))
        return -1;
    return v;
}

// Whether /proc/partitions lists name with that size in KiB.
bool partitions_lists(const char *name, unsigned long long kib)
{
    // Also false when the buffer or the read fails, so a true result needs a line that was really
    // parsed.
    char *buf = (char *)vmalloc(16384);
    if (!buf)
        return false;
    bool found = false;
    if (read_proc("partitions", buf, 16384) > 0) {
        // Splits the text in place. The empty line after the header does not end the loop: when
        // the condition looks at it, it still starts with its newline, which is replaced by a NUL
        // inside the body.
        for (char *line = buf, *next; line && *line; line = next) {
            next = strchr(line, '\n');
            if (next)
                *next++ = 0;
            unsigned maj, min;
            unsigned long long blocks;
            char n[40];
            // The header does not scan as three numbers and a name, so it is skipped. The width 39
            // leaves room for the NUL in n.
            if (sscanf(line, "%u %u %llu %39s", &maj, &min, &blocks, n) == 4 && !strcmp(n, name))
                found = blocks == kib;
        }
    }
    vfree(buf);
    return found;
}

bool partitions_names(const char *name)
{
    char *buf = (char *)vmalloc(16384);
    if (!buf)
        return false;
    bool found = false;
    if (read_proc("partitions", buf, 16384) > 0) {
        size_t len = strlen(name);
        // Looks for the name alone, whatever the size, to prove that a disk has gone.
        for (char *p = buf; (p = strstr(p, name)); p += len) {
            // Both neighbours are tested so that testblk1 is not found inside testblk10 or
            // testblk1p2.
            if (p[-1] == ' ' && p[len] == '\n')
                found = true;
        }
    }
    vfree(buf);
    return found;
}

// Starts from the driver's defaults and overrides what the cases depend on. Errors become null, so
// a plain KASSERT(dev) covers them; the caller hands the disk back with testblk_destroy.
struct testblk_dev *new_disk(sector_t sectors, unsigned lbs = 512, int mode = TESTBLK_MODE_BIO)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = sectors;
    cfg.lbs = lbs;
    cfg.mode = mode;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *dev = testblk_create(&cfg);
    return IS_ERR(dev) ? nullptr : dev;
}

// The whole disk or one partition, opened.
struct opened {
    struct block_device *bdev = nullptr;
    fmode_t mode = 0;
    opened(dev_t devt, fmode_t m) : mode(m)
    {
        struct block_device *b = blkdev_get_by_dev(devt, m, nullptr);
        if (!IS_ERR(b))
            bdev = b;
    }
    ~opened()
    {
        // The put must name the mode of the open, which is why the mode is kept.
        if (bdev)
            blkdev_put(bdev, mode);
    }
    int ioctl(unsigned cmd, unsigned long arg)
    {
        // Lets the arguments point at kernel variables. The case that expects -EFAULT calls
        // blkdev_ioctl directly to go without this.
        kernel_ds ds;
        return blkdev_ioctl(bdev, mode, cmd, arg);
    }
};

// Makes the kernel drop its partitions and read the table from the medium again. The whole disk is
// open just for the call, and a partition that someone holds open makes it fail with -EBUSY.
int reread(struct testblk_dev *dev)
{
    opened w(disk_devt(dev->disk), FMODE_READ);
    if (!w.bdev)
        return -ENODEV;
    return w.ioctl(BLKRRPART, 0);
}

// Returns a plain number, 0 when there is no such partition. It stays usable as a value after the
// partition has gone, but may by then belong to a successor.
dev_t part_number(struct testblk_dev *dev, int partno)
{
    struct hd_struct *part = disk_get_part(dev->disk, partno);
    if (!part)
        return 0;
    dev_t d = part_devt(part);
    // disk_get_part took a reference; without this put the deleted partition's structure would
    // never be freed.
    put_device(part_to_dev(part));
    return d;
}

// ---- PC boot records built in memory ------------------------------------------------

struct mbr_entry {
    u8 type;
    u32 start;
    u32 size;
};

// Stores the low byte first, as boot records want it, whatever the processor's own order: 5000 is
// 0x1388 and becomes 88 13 00 00.
void put32(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// A boot record with up to four entries at sector lba of the medium.
void write_mbr(struct testblk_dev *dev, sector_t lba, const struct mbr_entry *e, int n)
{
    // Starting from zeros leaves unused entries with type 0 and size 0. A table with fewer entries
    // thus fully replaces a longer one written before.
    u8 sec[512] = {};
    for (int i = 0; i < n && i < 4; i++) {
        // The table starts at byte 446 with 16 bytes per entry; the fourth covers 494 to 509 and
        // ends right before the signature at 510. The loop's limit of 4 keeps it from running over
        // that.
        u8 *p = sec + 446 + 16 * i;
        // Type at offset 4, first sector at 8, sector count at 12. The cylinder, head and sector
        // fields stay zero.
        p[4] = e[i].type;
        put32(p + 8, e[i].start);
        put32(p + 12, e[i].size);
    }
    sec[510] = 0x55;
    sec[511] = 0xaa;
    // Sectors to bytes. The widening comes before the shift, so a high sector number cannot lose
    // bits in a narrower type.
    testblk_medium_rw(dev, true, (u64)lba << 9, sec, 512);
}

// Partition numbers found, with start and size through sysfs.
struct found_part {
    int n;
    long long start, size;
};

// Returns how many partitions exist, which can be more than max; entries past max are counted but
// not stored. Callers must bound their loops by both numbers.
int collect(struct testblk_dev *dev, found_part *out, int max)
{
    int k = 0;
    struct disk_part_iter piter;
    // With no flags the walk leaves out partition 0, which stands for the whole disk.
    disk_part_iter_init(&piter, dev->disk, 0);
    while (struct hd_struct *part = disk_part_iter_next(&piter)) {
        if (k < max) {
            const char *dn = dev->disk->disk_name;
            out[k].n = part->partno;
            // The test disk's name ends in a digit, so a partition's directory is the disk's name,
            // a "p" and the number.
            out[k].start = sys_number("block/%s/%sp%d/start", dn, dn, part->partno);
            out[k].size = sys_number("block/%s/%sp%d/size", dn, dn, part->partno);
        }
        k++;
    }
    // Drops the reference the iterator may still hold on a partition.
    disk_part_iter_exit(&piter);
    return k;
}

} // namespace

// ---- Majors ---------------------------------------------------------------------------

KTEST(genhd, majors_dynamic_fixed_exhausted_and_mismatched_release)
{
    // The one warning allowed for belongs to the release under a wrong name further down.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    char *buf = (char *)vmalloc(16384);
    KASSERT(buf);

    // Major 0 asks for a free one, which comes back as a positive number.
    int m = register_blkdev(0, "ktgenhd-a-long-name-cut");
    KASSERT(m > 0 && m < 255, "%d", m);
    KEXPECT_EQ(register_blkdev((unsigned)m, "ktgenhd-b"), -EBUSY, "a taken major");
    // A major has 12 bits, so 4095 is the highest that fits.
    KEXPECT_EQ(register_blkdev(4096, "ktgenhd-c"), -EINVAL, "beyond a device number's major");
    char line[40];
    // The first 15 of the name's 23 characters are "ktgenhd-a-long-". The newlines at both ends
    // tie the match to a complete line.
    snprintf(line, sizeof(line), "\n%3d ktgenhd-a-long-\n", m);
    KEXPECT(read_proc("devices", buf, 16384) > 0 && strstr(buf, "\nBlock devices:\n") &&
            strstr(buf, line), "name cut to 15 characters under the block heading");

    // Every chain taken: the dynamic search ends, and never hands out the
    // chain of major 259 ("blkext").
    static int taken[255];              // off the stack
    int n = 0;
    for (;;) {
        int r = register_blkdev(0, "ktgenhd-x");
        if (r < 0) {
            KEXPECT_EQ(r, -EBUSY);
            break;
        }
        // 259 % 255 is 4, so a dynamic major of 4 would share the chain of the extended numbers.
        KEXPECT(r != BLOCK_EXT_MAJOR % 255, "%d", r);
        // Checked before the store: it keeps the index inside the array and also stops the loop
        // should the search never report that it is full.
        KASSERT(n < 255);
        taken[n++] = r;
    }
    KEXPECT(n > 0);
    for (int i = 0; i < n; i++)
        unregister_blkdev((unsigned)taken[i], "ktgenhd-x");

    unregister_blkdev((unsigned)m, "ktgenhd-wrong");
    KEXPECT(read_proc("devices", buf, 16384) > 0 && strstr(buf, line),
            "a release under another name removes nothing");
    // The full name of the registration releases it, though only 15
    // characters of it were kept.
    unregister_blkdev((unsigned)m, "ktgenhd-a-long-name-cut");
    KEXPECT(read_proc("devices", buf, 16384) > 0 && !strstr(buf, line));
    vfree(buf);
}

// ---- A disk in sysfs and /proc -----------------------------------------------------------

KTEST(genhd, disk_appears_in_sysfs_and_proc_and_goes)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    struct testblk_dev *dev = new_disk(4096);
    KASSERT(dev);
    char name[32], rel[96], buf[64];
    // Name and number are copied because the checks after testblk_destroy still need them when the
    // disk's structure is no longer there.
    strlcpy(name, dev->disk->disk_name, sizeof(name));
    dev_t devt = disk_devt(dev->disk);

    KEXPECT(partitions_lists(name, 2048), "4096 sectors are 2048 KiB");
    static const struct {
        const char *file;
        const char *want;
    } files[] = {
        {"size", "4096\n"},       {"range", "16\n"},    {"ext_range", "256\n"},
        {"removable", "0\n"},     {"ro", "0\n"},        {"capability", "50\n"},
        {"alignment_offset", "0\n"}, {"discard_alignment", "0\n"},
        {"inflight", "       0        0\n"}, {"events", "media_change eject_request\n"},
        {"events_async", ""},     {"events_poll_msecs", "-1\n"},
    };
    for (const auto &f : files) {
        snprintf(rel, sizeof(rel), "block/%s/%s", name, f.file);
        // Zero bytes is a valid answer here, since events_async is expected to be empty; hence >=
        // 0 and not > 0.
        KEXPECT(read_sys(rel, buf, sizeof(buf)) >= 0 && !strcmp(buf, f.want), "%s: \"%s\"",
                f.file, buf);
    }
    snprintf(rel, sizeof(rel), "class/block/%s/size", name);
    KEXPECT(sys_exists(rel));
    snprintf(rel, sizeof(rel), "dev/block/%u:%u/size", MAJOR(devt), MINOR(devt));
    KEXPECT(sys_exists(rel));
    snprintf(rel, sizeof(rel), "block/%s/holders", name);
    KEXPECT(sys_exists(rel));
    snprintf(rel, sizeof(rel), "block/%s/queue", name);
    KEXPECT(sys_exists(rel));
    KEXPECT(!sys_exists("block/no-such-disk"));
    {
        char *d = (char *)vmalloc(16384);
        KASSERT(d);
        char want[64];
        // The trailing blank ends the name, so a longer name with the same beginning does not
        // match.
        snprintf(want, sizeof(want), "%4d %7d %s ", MAJOR(devt), MINOR(devt), name);
        KEXPECT(read_proc("diskstats", d, 16384) > 0 && strstr(d, want), "diskstats line");
        vfree(d);
    }
    KEXPECT_EQ(blk_lookup_devt(name, 0), devt);
    KEXPECT_EQ(blk_lookup_devt(name, 3), devt + 3, "a classic minor without a partition");
    // A root= number that wrapped negative names no neighbouring minor.
    KEXPECT_EQ(blk_lookup_devt(name, -1), (dev_t)0);
    KEXPECT_EQ(blk_lookup_devt(name, INT_MIN), (dev_t)0);

    testblk_destroy(dev);
    KEXPECT(!partitions_names(name));
    snprintf(rel, sizeof(rel), "block/%s", name);
    KEXPECT(!sys_exists(rel));
    snprintf(rel, sizeof(rel), "dev/block/%u:%u", MAJOR(devt), MINOR(devt));
    KEXPECT(!sys_exists(rel));
    KEXPECT_EQ(blk_lookup_devt(name, 0), (dev_t)0);
}

KTEST(genhd, disk_and_partition_names)
{
    // Partition 0 gives the bare disk name. A disk name ending in a digit gets a "p" before the
    // number, so that mmcblk0 with partition 2 reads mmcblk0p2 and not mmcblk02, which would look
    // like another disk.
    static const struct {
        const char *disk;
        int partno;
        const char *want;
    } cases[] = {
        {"sda", 0, "sda"},         {"sda", 1, "sda1"},         {"sda", 15, "sda15"},
        {"mmcblk0", 0, "mmcblk0"}, {"mmcblk0", 2, "mmcblk0p2"}, {"x9", 300, "x9p300"},
    };
    // This gendisk is never registered; just its name is filled in, and the rest stays zero.
    struct gendisk *g = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
    KASSERT(g);
    for (const auto &c : cases) {
        char buf[BDEVNAME_SIZE];
        strlcpy(g->disk_name, c.disk, sizeof(g->disk_name));
        KEXPECT(!strcmp(disk_name(g, c.partno, buf), c.want), "%s %d: %s", c.disk, c.partno, buf);
    }
    kfree(g);
    char buf[BDEVNAME_SIZE];
    KEXPECT(!strcmp(__bdevname(MKDEV(300, 70000), buf), "unknown-block(300,70000)"));
}

// ---- Tables written by real tools -----------------------------------------------------------

namespace {

// One image of the archive's /partimg.pack (tools/mkpartpack.py).
struct pack_reader {
    const u8 *p, *end;
    bool get(void *out, size_t n)
    {
        // Compares with what is left instead of computing p + n, which a huge length from the pack
        // could carry past the end of the address space.
        if ((size_t)(end - p) < n)
            return false;
        // Copied bytewise because names and texts of varying length leave the numbers at odd
        // addresses.
        memcpy(out, p, n);
        p += n;
        return true;
    }
    const u8 *take(size_t n)
    {
        if ((size_t)(end - p) < n)
            return nullptr;
        const u8 *r = p;
        p += n;
        return r;
    }
};

struct tool_part {
    int n;
    unsigned long long start, size;
    bool extended;
};

// The expect text: "p N START SIZE [type=T ...]" lines.
int parse_expect(const char *text, size_t len, tool_part *out, int max)
{
    int k = 0;
    char line[200];
    for (size_t i = 0; i < len;) {
        size_t j = i;
        // The text lies inside the pack without a NUL, so len is the bound.
        while (j < len && text[j] != '\n')
            j++;
        // A line over 199 characters is clipped for scanning; its rest is skipped, as the next
        // line starts after the newline found above.
        size_t l = min(j - i, sizeof(line) - 1);
        memcpy(line, text + i, l);
        line[l] = 0;
        i = j + 1;
        tool_part tp = {};
        if (k < max && sscanf(line, "p %d %llu %llu", &tp.n, &tp.start, &tp.size) == 3) {
            // The blanks on both sides keep type=5 from matching type=50 and type=f from matching
            // type=fd.
            tp.extended = strstr(line, " type=5 ") || strstr(line, " type=f ");
            out[k++] = tp;
        }
    }
    return k;
}

} // namespace

KTEST(genhd, rescan_finds_what_the_partitioning_tools_wrote)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    struct file *f = filp_open("/partimg.pack", O_RDONLY, 0);
    KASSERT(!IS_ERR(f), "the test archive carries /partimg.pack: %ld", PTR_ERR(f));
    loff_t size = i_size_read(file_inode(f));
    // More than the 8-byte mark and below 8 MiB, so the casts to unsigned long lose nothing and
    // the allocation stays modest.
    KASSERT(size > 8 && size < (8 << 20));
    u8 *pack = (u8 *)vmalloc((unsigned long)size);
    KASSERT(pack);
    int got = kernel_read(f, 0, (char *)pack, (unsigned long)size);
    filp_close(f, nullptr);
    KASSERT(got == size);
    KASSERT(!memcmp(pack, "TPACK001", 8));

    // Entries the tools do not list: the Sun whole-disk slice 3, the SGI
    // whole-volume entry 11 and the Apple map's two free-space entries.
    static const struct {
        const char *name;
        // Numbers that may turn up beyond the tool's list without having to. 0 fills an unused
        // place and matches nothing, as collect leaves out partition 0.
        int extras[2];
        bool force_gpt;
        bool no_reader;
    } rules[] = {
        {"parted-sun", {3, 0}, false, false}, {"parted-dvh", {11, 0}, false, false},
        {"parted-mac", {4, 5}, false, false}, {"sgdisk-damaged", {0, 0}, true, false},
        // No reader knows this label: the disk keeps no partitions.
        {"parted-pc98", {0, 0}, false, true},
    };
    pack_reader r = {pack + 8, pack + size};
    int images = 0;
    // An image is laid out as name length (4 bytes), name, disk size in sectors (8), length of the
    // expect text (4), the text and the number of runs (4). A run is its first sector (8), a
    // sector count (4) and count * 512 bytes of data.
    while (r.p < r.end) {
        u32 nlen, elen, nruns;
        u64 sectors;
        char name[40] = {};
        // The order matters: the length is read, then checked against the buffer, then used. Being
        // below the buffer's size, it leaves at least one of the zeros as terminator.
        KASSERT(r.get(&nlen, 4) && nlen < sizeof(name) && r.get(name, nlen));
        KASSERT(r.get(&sectors, 8) && r.get(&elen, 4));
        const char *expect_text = (const char *)r.take(elen);
        KASSERT(expect_text && r.get(&nruns, 4));
        images++;

        // A new disk for each image, so nothing written for the one before can be found by a
        // reader.
        struct testblk_dev *dev = new_disk(sectors);
        KASSERT(dev, "%s: a disk of %llu sectors", name, (unsigned long long)sectors);
        for (u32 i = 0; i < nruns; i++) {
            u64 first;
            u32 count;
            KASSERT(r.get(&first, 8) && r.get(&count, 4));
            const u8 *data = r.take((size_t)count * 512);
            KASSERT(data);
            KASSERT(testblk_medium_rw(dev, true, first << 9, (void *)data, (size_t)count * 512) == 0);
        }
        const int *extras = nullptr;
        bool gpt = false, no_reader = false;
        for (const auto &rule : rules) {
            if (!strcmp(rule.name, name)) {
                extras = rule.extras;
                gpt = rule.force_gpt;
                no_reader = rule.no_reader;
            }
        }
        // A switch for the whole kernel, so it is set for this one rescan and cleared right after;
        // left on, it would change how the later images are read.
        force_gpt = gpt;
        KEXPECT_EQ(reread(dev), 0, "%s", name);
        force_gpt = 0;

        static tool_part want[16];      // off the stack, both
        // An image without a reader wants nothing, whatever its text lists, so a partition found
        // there is reported below as unlisted.
        int nwant = no_reader ? 0 : parse_expect(expect_text, elen, want, 16);
        static found_part have[32];
        int nhave = collect(dev, have, 32);
        const char *dn = dev->disk->disk_name;
        // First direction: what the tool listed must exist with that start and size. The next loop
        // checks the reverse, that nothing else was found.
        for (int i = 0; i < nwant; i++) {
            const tool_part &w = want[i];
            long long start = sys_number("block/%s/%sp%d/start", dn, dn, w.n);
            long long psize = sys_number("block/%s/%sp%d/size", dn, dn, w.n);
            // An extended container shows as two sectors only.
            unsigned long long wsize = w.extended ? 2 : w.size;
            KEXPECT(start == (long long)w.start && psize == (long long)wsize,
                    "%s p%d: %lld+%lld, the tool said %llu+%llu", name, w.n, start, psize, w.start,
                    wsize);
            char pname[40];
            snprintf(pname, sizeof(pname), "%sp%d", dn, w.n);
            // /proc/partitions counts in KiB, two sectors each, and an odd count rounds down. An
            // extended container's 2 sectors show as 1.
            KEXPECT(partitions_lists(pname, wsize >> 1), "%s in /proc/partitions", pname);
        }
        // collect may count more than the array holds, hence the second bound.
        for (int i = 0; i < nhave && i < 32; i++) {
            bool listed = false;
            for (int j = 0; j < nwant; j++)
                listed |= want[j].n == have[i].n;
            for (int j = 0; extras && j < 2; j++)
                listed |= extras[j] == have[i].n;
            KEXPECT(listed, "%s: p%d (%lld+%lld) the tool did not report", name, have[i].n,
                    have[i].start, have[i].size);
        }
        if (!strcmp(name, "parted-sun")) {
            char rel[96];
            snprintf(rel, sizeof(rel), "block/%s/%sp3/whole_disk", dn, dn);
            KEXPECT(sys_exists(rel), "the whole-disk slice is marked");
            snprintf(rel, sizeof(rel), "block/%s/%sp1/whole_disk", dn, dn);
            KEXPECT(!sys_exists(rel));
        }
        if (!strcmp(name, "parted-pc98"))
            KEXPECT_EQ(nhave, 0);
        testblk_destroy(dev);
    }
    // Without a minimum, a pack holding just its mark would pass without having tested anything.
    KEXPECT(images >= 10, "%d images", images);
    vfree(pack);
}

// ---- Hostile tables ---------------------------------------------------------------------

KTEST(genhd, hostile_tables_are_clamped_dropped_or_refused)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    constexpr u32 CAP = 2048;
    struct expect_part {
        int n;
        long long start, size;
    };
    // How the rows work out on 2048 sectors: 1000 + 2000 ends at 3000, so 1048 sectors are left.
    // Start 1 with size 2^32 - 1 sums to 2^32, which is 0 in 32 bits and would look like a
    // harmless end; it must be cut to 2047. In the chain the logical entry counts from the record
    // that holds it, 200 + 10 = 210, while the link with start 0 counts from the extended
    // partition and leads back to sector 200.
    static const struct {
        const char *what;
        struct mbr_entry e[4];
        int ne;
        struct mbr_entry ebr[2];    // at the extended partition's start, when ne_ebr
        int ne_ebr;
        struct expect_part want[4];
        int nwant;
    } cases[] = {
        {"start beyond the end: dropped", {{0x83, 100, 100}, {0x83, 5000, 10}}, 2, {}, 0,
         {{1, 100, 100}}, 1},
        {"end beyond the end: cut", {{0x83, 1000, 2000}}, 1, {}, 0, {{1, 1000, CAP - 1000}}, 1},
        {"overlapping entries stay as they are", {{0x83, 100, 200}, {0x83, 150, 300}}, 2, {}, 0,
         {{1, 100, 200}, {2, 150, 300}}, 2},
        {"size 2^32-1 from sector 1", {{0x83, 1, 0xffffffffu}}, 1, {}, 0, {{1, 1, CAP - 1}}, 1},
        {"an extended chain that links to itself ends",
         {{0x05, 200, 400}}, 1, {{0x83, 10, 20}, {0x05, 0, 400}}, 2,
         {{1, 200, 2}, {5, 210, 20}}, 2},
    };
    for (const auto &c : cases) {
        struct testblk_dev *dev = new_disk(CAP);
        KASSERT(dev);
        write_mbr(dev, 0, c.e, c.ne);
        // The second record goes to the extended partition's first sector, where a reader starts
        // following the chain.
        if (c.ne_ebr)
            write_mbr(dev, c.e[0].start, c.ebr, c.ne_ebr);
        KEXPECT_EQ(reread(dev), 0, "%s", c.what);
        found_part have[16];
        int nhave = collect(dev, have, 16);
        // The self-linked chain repeats its logical partition until the
        // slots run out (extended numbers beyond the disk's 16 minors); the
        // first ones must be right.
        if (c.ne_ebr)
            KEXPECT(nhave >= c.nwant && nhave < DISK_MAX_PARTS, "%s: %d partitions", c.what,
                    nhave);
        else
            KEXPECT_EQ(nhave, c.nwant, "%s", c.what);
        // Bounded by nhave as well, since entries that collect did not fill hold no values.
        for (int i = 0; i < c.nwant && i < nhave; i++) {
            KEXPECT(have[i].n == c.want[i].n && have[i].start == c.want[i].start &&
                        have[i].size == c.want[i].size,
                    "%s: p%d %lld+%lld", c.what, have[i].n, have[i].start, have[i].size);
        }
        testblk_destroy(dev);
    }
}

// A disk that claims more sectors than a page index of this processor
// reaches: such a sector must not be read from the page its index wraps to.
KTEST(genhd, sector_beyond_page_index_reach_is_not_read)
{
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    struct mbr_entry e[] = {{0x83, 64, 64}};
    write_mbr(dev, 0, e, 1);
    // Raises just the claimed size; the medium keeps its 2048 sectors.
    set_capacity(dev->disk, (sector_t)1 << 36);
    {
        opened w(disk_devt(dev->disk), FMODE_READ);
        KASSERT(w.bdev);
        // A 4 KiB page holds 8 sectors, so sector 2^35 lies in page 2^32, whose index is 0 in 32
        // bits. Adding 7 gives the last sector of that same page. Sector 0 holds a valid boot
        // record, so a wrapped read would return a believable table instead of failing.
        struct {
            sector_t n;
            bool readable;
        } cases[] = {
            {0, true},
            {(sector_t)1 << 35, false},             // page 2^32: would be page 0
            {((sector_t)1 << 35) + 7, false},
        };
        for (const auto &c : cases) {
            Sector sect;
            unsigned char *d = read_dev_sector(w.bdev, c.n, &sect);
            KEXPECT_EQ(d != nullptr, c.readable, "sector %llu", (unsigned long long)c.n);
            if (d) {
                if (c.n == 0)
                    KEXPECT(d[510] == 0x55 && d[511] == 0xaa);
                // A successful read hands over a page that is mapped and referenced. It is
                // unmapped first, while the reference still holds it.
                kunmap((struct page *)sect.v);
                put_page((struct page *)sect.v);
            } else {
                // A failed read must leave no page behind for the caller to release.
                KEXPECT(!sect.v);
            }
        }
    }
    set_capacity(dev->disk, 2048);
    testblk_destroy(dev);
}

KTEST(genhd, rescan_refused_while_a_partition_is_open)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    struct mbr_entry e[] = {{0x83, 64, 64}, {0x83, 128, 64}};
    write_mbr(dev, 0, e, 2);
    KASSERT(reread(dev) == 0);
    {
        // The open partition is what makes the disk busy; the end of this block closes it and lets
        // the next reread through.
        opened p1(part_number(dev, 1), FMODE_READ);
        KASSERT(p1.bdev);
        struct mbr_entry one[] = {{0x83, 300, 10}};
        // The medium now has one entry while the kernel still knows two partitions. The refused
        // rescan must fail before it drops any of them, so partition 2 has to remain at sector
        // 128.
        write_mbr(dev, 0, one, 1);
        KEXPECT_EQ(reread(dev), -EBUSY);
        KEXPECT_EQ(sys_number("block/%s/%sp2/start", dev->disk->disk_name, dev->disk->disk_name),
                   128, "the partitions stay");
        KEXPECT_EQ(p1.ioctl(BLKRRPART, 0), -EINVAL, "a partition has no table of its own");
    }
    // With the partition closed, the table written above takes effect: the two old partitions give
    // way to a single one at 300.
    KEXPECT_EQ(reread(dev), 0);
    found_part have[4];
    KEXPECT_EQ(collect(dev, have, 4), 1);
    KEXPECT(have[0].start == 300 && have[0].size == 10);

    // Zero capacity: every partition goes and nothing is read.
    set_capacity(dev->disk, 0);
    KEXPECT_EQ(reread(dev), 0);
    KEXPECT_EQ(collect(dev, have, 4), 0);
    testblk_destroy(dev);
}

// ---- I/O at a partition's end -----------------------------------------------------------

namespace {

// One synchronous bio of nr sectors at sector of bdev; its status.
int bio_rw(struct block_device *bdev, int rw, sector_t sector, struct page *page, unsigned nr)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    bio_add_page(bio, page, nr * 512, 0);
    int err = submit_bio_wait(rw, bio);
    // submit_bio_wait leaves the caller's reference in place, so it is dropped here on success and
    // failure alike.
    bio_put(bio);
    return err;
}

} // namespace

KTEST(genhd, io_past_a_partition_fails_and_spares_the_neighbour)
{
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    struct mbr_entry e[] = {{0x83, 64, 64}, {0x83, 128, 64}};
    write_mbr(dev, 0, e, 2);
    KASSERT(reread(dev) == 0);
    u8 *pattern = (u8 *)kmalloc(4096, GFP_KERNEL);
    u8 *check = (u8 *)kmalloc(4096, GFP_KERNEL);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(pattern && check && page);
    memset(pattern, 0x5a, 4096);
    // Marks the first 8 sectors of partition 2, directly behind partition 1, with a value that
    // differs from the 0xa5 written below.
    KASSERT(testblk_medium_rw(dev, true, 128 * 512, pattern, 4096) == 0);
    memset(page_address(page), 0xa5, PAGE_SIZE);
    {
        opened p1(part_number(dev, 1), FMODE_READ | FMODE_WRITE);
        KASSERT(p1.bdev);
        // Partition 1 has 64 sectors: 56 + 8 = 64 just fits, 60 + 8 = 68 does not. Let through,
        // the latter would cover disk sectors 124 to 131 and so overwrite the neighbour's 128 to
        // 131.
        static const struct {
            sector_t sector;
            unsigned nr;
            int rw;
            int want;
        } cases[] = {
            {56, 8, WRITE, 0},        // the last 8 sectors
            {60, 8, WRITE, -EIO},     // 4 sectors past the end
            {64, 1, WRITE, -EIO},     // the first sector after it
            {60, 8, READ, -EIO},
        };
        for (const auto &c : cases)
            KEXPECT_EQ(bio_rw(p1.bdev, c.rw, c.sector, page, c.nr), c.want, "%s at %llu+%u",
                       c.rw == WRITE ? "write" : "read", (unsigned long long)c.sector, c.nr);
    }
    KEXPECT(testblk_medium_rw(dev, false, 128 * 512, check, 4096) == 0 &&
            !memcmp(check, pattern, 4096), "the second partition is untouched");
    // Sector 56 of a partition that starts at 64 is disk sector 120. This shows that the offset
    // was added and that the cases did not pass merely because writes went nowhere.
    KEXPECT(testblk_medium_rw(dev, false, 120 * 512, check, 4096) == 0 && check[0] == 0xa5 &&
            check[4095] == 0xa5, "the in-range write reached the disk");
    __free_page(page);
    kfree(pattern);
    kfree(check);
    testblk_destroy(dev);
}

// ---- Control calls ---------------------------------------------------------------------

KTEST(genhd, ioctls_answer_and_refuse_as_documented)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    {
        // Block sizes of a disk of 4096-byte sectors.
        struct testblk_dev *big = new_disk(1024, 4096);
        KASSERT(big);
        opened b(disk_devt(big->disk), FMODE_READ);
        int vi = 0;
        u32 v32 = 0;
        KEXPECT(b.bdev && b.ioctl(BLKSSZGET, (unsigned long)&vi) == 0 && vi == 4096);
        KEXPECT(b.bdev && b.ioctl(BLKPBSZGET, (unsigned long)&v32) == 0 && v32 == 4096);
        KEXPECT(b.bdev && b.ioctl(BLKBSZGET, (unsigned long)&vi) == 0 && vi == 4096);
        // 512 is a power of two and a usual block size, so what refuses it is this disk's
        // 4096-byte sector.
        vi = 512;
        KEXPECT_EQ(b.bdev ? b.ioctl(BLKBSZSET, (unsigned long)&vi) : 0, -EINVAL,
                   "below the logical block size");
    }
    struct testblk_dev *dev = new_disk(8192);
    KASSERT(dev);
    struct mbr_entry e[] = {{0x83, 64, 64}, {0x83, 128, 64}};
    write_mbr(dev, 0, e, 2);
    KASSERT(reread(dev) == 0);
    // One disk handle may write and the other may not, which the range checks tell apart.
    // Partition 2 stays open to the end, and the -EBUSY on its deletion relies on that.
    opened disk(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE);
    opened ro(disk_devt(dev->disk), FMODE_READ);
    opened p2(part_number(dev, 2), FMODE_READ | FMODE_WRITE);
    KASSERT(disk.bdev && ro.bdev && p2.bdev);

    // A result variable must have the width its call stores: 64 bits for BLKGETSIZE64, a short for
    // BLKROTATIONAL. With a narrower one the call would write over its neighbour.
    u64 v64 = 0;
    u32 v32 = 0;
    int vi = 0;
    u16 v16 = 0;
    KEXPECT(disk.ioctl(BLKGETSIZE64, (unsigned long)&v64) == 0 && v64 == 8192ULL * 512);
    KEXPECT(disk.ioctl(BLKGETSIZE, (unsigned long)&v32) == 0 && v32 == 8192);
    KEXPECT(p2.ioctl(BLKGETSIZE, (unsigned long)&v32) == 0 && v32 == 64);
    KEXPECT(disk.ioctl(BLKSSZGET, (unsigned long)&vi) == 0 && vi == 512);
    KEXPECT(disk.ioctl(BLKROTATIONAL, (unsigned long)&v16) == 0 && v16 == 0);
    KEXPECT(disk.ioctl(BLKDISCARDZEROES, (unsigned long)&v32) == 0 && v32 == 1);
    // The argument is the value itself, not a pointer. 256 sectors are 128 KiB, or the 32 pages of
    // 4 KiB checked below.
    KEXPECT(disk.ioctl(BLKRASET, 256) == 0);
    KEXPECT(disk.ioctl(BLKRAGET, (unsigned long)&v32) == 0 && v32 == 256);
    KEXPECT_EQ(disk.bdev->bd_disk->queue->backing_dev_info.ra_pages, 32ul);
    // A null pointer is answered with -EINVAL before anything is copied, not with -EFAULT.
    KEXPECT_EQ(disk.ioctl(BLKRAGET, 0), -EINVAL);

    struct hd_geometry geo = {};
    // The start is the partition's place on the whole disk, in sectors.
    KEXPECT(p2.ioctl(HDIO_GETGEO, (unsigned long)&geo) == 0 && geo.start == 128 &&
            geo.heads == 4 && geo.sectors == 16);
    KEXPECT_EQ(p2.ioctl(HDIO_GETGEO, 0), -EINVAL);

    // Read-only: the flag, then a write that it refuses.
    vi = 1;
    KEXPECT_EQ(p2.ioctl(BLKROSET, (unsigned long)&vi), 0);
    KEXPECT(p2.ioctl(BLKROGET, (unsigned long)&vi) == 0 && vi == 1);
    KEXPECT(disk.ioctl(BLKROGET, (unsigned long)&vi) == 0 && vi == 0, "only the partition");
    KEXPECT_EQ(sys_number("block/%s/%sp2/ro", dev->disk->disk_name, dev->disk->disk_name), 1);
    vi = 0;
    KEXPECT_EQ(p2.ioctl(BLKROSET, (unsigned long)&vi), 0);

    // Soft block size.
    vi = 1000;
    KEXPECT_EQ(disk.ioctl(BLKBSZSET, (unsigned long)&vi), -EINVAL, "not a power of two");
    KEXPECT_EQ(disk.ioctl(BLKBSZSET, 0), -EINVAL);

    // Ranges: bytes, on sector bounds, inside the device, in write mode.
    static const struct {
        unsigned cmd;
        u64 start, len;
        bool write_mode;
        int want;
    } ranges[] = {
        {BLKDISCARD, 1000, 4096, true, -EINVAL},
        {BLKDISCARD, 4096, 1000, true, -EINVAL},
        {BLKDISCARD, 8192ULL * 512 - 4096, 8192, true, -EINVAL},
        {BLKDISCARD, ~0ULL - 511, 1024, true, -EINVAL},
        {BLKDISCARD, 0, 4096, false, -EBADF},
        {BLKZEROOUT, 0, 4096, false, -EBADF},
        {BLKDISCARD, 8192, 8192, true, 0},
        {BLKZEROOUT, 8192, 4096, true, 0},
    };
    for (const auto &r : ranges) {
        u64 range[2] = {r.start, r.len};
        opened &o = r.write_mode ? disk : ro;
        KEXPECT_EQ(o.ioctl(r.cmd, (unsigned long)range), r.want, "%x %llu+%llu", r.cmd,
                   (unsigned long long)r.start, (unsigned long long)r.len);
    }

    // Partition changes: numbers, overlaps, starts, unknown operations.
    struct blkpg_partition bp = {};
    struct blkpg_ioctl_arg a = {};
    // The argument keeps pointing at bp, so the loop has just to refill bp's fields for the next
    // request.
    a.data = (u32)(unsigned long)&bp;
    // Starts and lengths are in bytes, and the rows run in order on one disk; refused ones must
    // leave it unchanged. With partitions at sectors 64 to 127 and 128 to 191, an addition at 100
    // lands in the first, and growing partition 1 to 100 sectors would reach 163. Number 300
    // exceeds the 256 a disk can have. The later row that adds partition 3 and the one that
    // shrinks partition 1 to 32 sectors succeed, and the checks after the loop build on both.
    static const struct {
        int op;
        int pno;
        s64 start, length;
        bool on_partition;
        int want;
    } pg[] = {
        {BLKPG_ADD_PARTITION, 3, 100 * 512, 64 * 512, false, -EBUSY},   // meets p1
        {BLKPG_ADD_PARTITION, 0, 1024 * 512, 8 * 512, false, -EINVAL},
        {BLKPG_ADD_PARTITION, 300, 1024 * 512, 8 * 512, false, -EINVAL},
        {BLKPG_ADD_PARTITION, 2, 1024 * 512, 8 * 512, false, -EBUSY},   // number taken
        {BLKPG_ADD_PARTITION, 3, 1024 * 512, 8 * 512, true, -EINVAL},   // not the whole disk
        {BLKPG_ADD_PARTITION, 3, -512, 8 * 512, false, -EINVAL},
        {BLKPG_DEL_PARTITION, 7, 0, 0, false, -ENXIO},
        {BLKPG_RESIZE_PARTITION, 1, 65 * 512, 8 * 512, false, -EINVAL}, // moves the start
        {BLKPG_RESIZE_PARTITION, 1, 64 * 512, 100 * 512, false, -EBUSY}, // into p2
        {BLKPG_RESIZE_PARTITION, 9, 64 * 512, 8 * 512, false, -ENXIO},
        {7, 3, 0, 0, false, -EINVAL},
        {BLKPG_ADD_PARTITION, 3, 1024 * 512, 8 * 512, false, 0},
        {BLKPG_RESIZE_PARTITION, 1, 64 * 512, 32 * 512, false, 0},
        {BLKPG_DEL_PARTITION, 2, 0, 0, true, -EINVAL},
    };
    for (const auto &c : pg) {
        a.op = c.op;
        bp.pno = c.pno;
        bp.start = c.start;
        bp.length = c.length;
        opened &o = c.on_partition ? p2 : disk;
        KEXPECT_EQ(o.ioctl(BLKPG, (unsigned long)&a), c.want, "op %d p%d %lld+%lld", c.op, c.pno,
                   c.start, c.length);
    }
    const char *dn = dev->disk->disk_name;
    // Sysfs counts in sectors, so the byte values come back divided by 512.
    KEXPECT_EQ(sys_number("block/%s/%sp3/start", dn, dn), 1024);
    KEXPECT_EQ(sys_number("block/%s/%sp1/size", dn, dn), 32);
    // An open partition cannot go; a closed one can.
    a.op = BLKPG_DEL_PARTITION;
    bp.pno = 2;
    KEXPECT_EQ(disk.ioctl(BLKPG, (unsigned long)&a), -EBUSY);
    bp.pno = 3;
    KEXPECT_EQ(disk.ioctl(BLKPG, (unsigned long)&a), 0);
    char rel[96];
    snprintf(rel, sizeof(rel), "block/%s/%sp3", dn, dn);
    KEXPECT(!sys_exists(rel));

    KEXPECT_EQ(disk.ioctl(0x12345678, 0), -ENOTTY, "a driver without an ioctl operation");
    KEXPECT_EQ(disk.ioctl(BLKTRACESTART, 0), -EINVAL, "no trace to start");
    testblk_destroy(dev);
}

// ---- Partition changes that waited while the partition was replaced ------------------

namespace {

// Shared by the test and its thread. The test fills in the request before the thread starts; ret
// may be read once done is set or the thread has been stopped.
struct blkpg_call {
    struct block_device *disk; // the whole disk, opened
    int op;
    s64 start, length;
    int ret;
    atomic_t done;
};

int blkpg_thread(void *data)
{
    auto *c = (blkpg_call *)data;
    struct blkpg_partition bp = {};
    bp.pno = 1;
    bp.start = c->start;
    bp.length = c->length;
    struct blkpg_ioctl_arg a = {};
    a.op = c->op;
    a.data = (u32)(unsigned long)&bp;
    {
        // The address limit belongs to the task, so this thread has to widen its own.
        kernel_ds ds;
        c->ret = blkdev_ioctl(c->disk, FMODE_READ, BLKPG, (unsigned long)&a);
    }
    // Set after ret, so that whoever sees done also finds a result.
    atomic_set(&c->done, 1);
    // Stays alive until kthread_stop, which needs a task that has not yet exited.
    return wait_for_stop();
}

} // namespace

// A delete or resize that found partition 1 and then waits for its device
// while another caller deletes it and adds an open partition 1 must leave
// the newcomer alone: it was never checked for openers or extent.
KTEST(genhd, partition_change_spares_a_newcomer_under_the_same_number)
{
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    opened disk(disk_devt(dev->disk), FMODE_READ);
    KASSERT(disk.bdev);
    static const struct {
        int op;
        s64 start, length;
    } cases[] = {
        {BLKPG_DEL_PARTITION, 0, 0},
        {BLKPG_RESIZE_PARTITION, 64 * 512, 32 * 512},
    };
    for (const auto &c : cases) {
        // Each round starts from a fresh partition 1. The rescan also removes the newcomer of the
        // round before, which works because its handle was closed at the end of that round's
        // block.
        struct mbr_entry e[] = {{0x83, 64, 64}};
        write_mbr(dev, 0, e, 1);
        KASSERT(reread(dev) == 0);
        // Gets the block device without opening it, so the partition does not count as busy. The
        // reference keeps this object and its mutex alive after the partition has been replaced.
        struct block_device *old = bdget(part_number(dev, 1));
        KASSERT(old);
        // ret starts at 1, which is neither success nor an error code, so a thread that never made
        // its call cannot pass.
        blkpg_call call = {disk.bdev, c.op, c.start, c.length, 1, ATOMIC_INIT(0)};
        // Taken before the thread starts, so the change finds the partition and then has to stop
        // at its device.
        mutex_lock(&old->bd_mutex);
        struct task_struct *t = kthread_run(blkpg_thread, &call, "ktblkpg");
        // The replacement must not begin until the thread is blocked on that mutex. Otherwise its
        // lookup could come later, find the newcomer straight away and miss the situation under
        // test.
        if (!IS_ERR(t))
            locking_ktest::wait_until_blocked_on_or_done(t, &old->bd_mutex.lock, &call.done);
        KEXPECT(!IS_ERR(t) && !atomic_read(&call.done), "the change waits for the device");
        struct hd_struct *np = nullptr;
        {
            // The partition list changes under the whole disk's mutex. It can be taken here
            // because the thread waits on the partition's mutex without holding this one.
            mutex_guard g(&disk.bdev->bd_mutex);
            delete_partition(dev->disk, 1);
            // Same number, start and size as the old partition, so the waiting change can tell the
            // two apart only by identity.
            np = add_partition(dev->disk, 1, 64, 64, ADDPART_FLAG_NONE, nullptr);
        }
        KEXPECT(!IS_ERR(np));
        {
            // Opened before the mutex is let go, so the newcomer already has a user when the
            // waiting change goes on.
            opened np1(part_number(dev, 1), FMODE_READ);
            KEXPECT(np1.bdev);
            mutex_unlock(&old->bd_mutex);
            // Returns after the thread has ended, so call.ret is final and call, which lives on
            // this stack, is no longer in use.
            if (!IS_ERR(t))
                kthread_stop(t);
            KEXPECT_EQ(call.ret, -EBUSY, "op %d", c.op);
            struct hd_struct *now = disk_get_part(dev->disk, 1);
            KEXPECT(now == np, "op %d: the newcomer stays", c.op);
            if (now) {
                // Still 64, not the 32 that the resize asked for.
                KEXPECT_EQ(part_nr_sects_read(now), (sector_t)64, "op %d", c.op);
                put_device(part_to_dev(now));
            }
        }
        bdput(old);
    }
    testblk_destroy(dev);
}

KTEST(genhd, user_memory_faults_are_efault)
{
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    {
        opened disk(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE);
        KASSERT(disk.bdev);
        // A kernel address handed in as a user one faults without KERNEL_DS.
        u64 v = 0;
        // Calls that store a result and calls that fetch an argument, so copies in both directions
        // have to fail.
        static const unsigned cmds[] = {BLKGETSIZE64, BLKGETSIZE, BLKSSZGET, BLKROGET, BLKPG,
                                        BLKDISCARD, BLKROSET};
        for (unsigned cmd : cmds)
            KEXPECT_EQ(blkdev_ioctl(disk.bdev, disk.mode, cmd, (unsigned long)&v), -EFAULT,
                       "%x", cmd);
    }
    testblk_destroy(dev);
}

// ---- Extended numbers ---------------------------------------------------------------------

KTEST(genhd, partitions_beyond_the_minors_get_extended_numbers)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    struct testblk_dev *dev = new_disk(4096);
    KASSERT(dev);
    opened disk(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE);
    KASSERT(disk.bdev);
    struct blkpg_partition bp = {};
    struct blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, 0, (u32)(unsigned long)&bp};
    // The disk has 16 minors, 0 for itself and 1 to 15 for partitions: 15 is the last that fits,
    // 16 the first that does not.
    static const int numbers[] = {15, 16, 20};
    for (int i = 0; i < 3; i++) {
        bp.pno = numbers[i];
        // Starts of 100, 110 and 120 with 8 sectors each leave gaps, so no addition fails for an
        // overlap.
        bp.start = (s64)(100 + 10 * i) * 512;
        bp.length = 8 * 512;
        KEXPECT_EQ(disk.ioctl(BLKPG, (unsigned long)&a), 0, "p%d", numbers[i]);
    }
    dev_t d15 = part_number(dev, 15), d20 = part_number(dev, 20);
    KEXPECT_EQ(d15, disk_devt(dev->disk) + 15, "the last classic minor");
    KEXPECT_EQ(MAJOR(d20), (unsigned)BLOCK_EXT_MAJOR);
    KEXPECT(MAJOR(part_number(dev, 16)) == BLOCK_EXT_MAJOR && part_number(dev, 16) != d20);
    // Preset to a value no lookup gives, so the check shows that get_gendisk filled it in.
    int partno = -1;
    struct gendisk *g = get_gendisk(d20, &partno);
    KEXPECT(g == dev->disk && partno == 20);
    // get_gendisk took a reference on the disk, which has to go before the disk is destroyed.
    put_disk(g);
    char pname[40];
    snprintf(pname, sizeof(pname), "%sp20", dev->disk->disk_name);
    KEXPECT(partitions_lists(pname, 4));
    KEXPECT_EQ(blk_lookup_devt(dev->disk->disk_name, 20), d20);
    testblk_destroy(dev);
    partno = -1;
    KEXPECT(!get_gendisk(d20, &partno), "the number went with the disk");
}

// ---- Disk events ----------------------------------------------------------------------------

KTEST(genhd, disk_events_are_reported_once_and_polled_on_request)
{
    sysfs_mount sm;
    KASSERT(sm.ok(), "%d", sm.err);
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    struct gendisk *disk = dev->disk;
    char rel[96], ev[96];
    snprintf(rel, sizeof(rel), "block/%s/events_poll_msecs", disk->disk_name);
    // The test driver's own file; writing an event's name to it raises that event.
    snprintf(ev, sizeof(ev), "block/%s/testblk/event", disk->disk_name);

    // Seen twice before being cleared: one event.
    KEXPECT(write_sys(ev, "media_change") > 0);
    KEXPECT_EQ(disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
    KEXPECT(write_sys(ev, "media_change") > 0 && write_sys(ev, "media_change") > 0);
    // Two raises before a clear merge into one pending bit, so the first clear returns it and the
    // second finds nothing.
    KEXPECT_EQ(disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
    KEXPECT_EQ(disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE), 0u);
    KEXPECT_EQ(write_sys(ev, "nonsense"), -EINVAL);

    // An accepted write returns its length, 2 for both good values. The order counts: "20" comes
    // last and leaves polling on for the step below.
    static const struct {
        const char *text;
        ssize_t want;
    } writes[] = {{"-2", -EINVAL}, {"\n", -EINVAL}, {"x", -EINVAL}, {"-1", 2}, {"20", 2}};
    for (const auto &w : writes)
        KEXPECT_EQ(write_sys(rel, w.text), w.want, "\"%s\"", w.text);
    KEXPECT_EQ(sys_number("%s", rel), 20);

    // Polling every 20 ms: a raised eject request becomes pending by itself.
    KEXPECT(write_sys(ev, "eject_request") > 0);
    // The poller sets pending from its own context, hence READ_ONCE in the loop. The wait may also
    // run out, so the bit is checked again afterwards.
    sleep_until([&] { return READ_ONCE(disk->ev->pending) & DISK_EVENT_EJECT_REQUEST; }, 30);
    KEXPECT(disk->ev->pending & DISK_EVENT_EJECT_REQUEST, "the poller saw it");
    KEXPECT_EQ(disk_clear_events(disk, DISK_EVENT_EJECT_REQUEST), DISK_EVENT_EJECT_REQUEST);
    // Back to the value a new disk starts with, which ends the 20 ms polling before the disk goes.
    KEXPECT(write_sys(rel, "-1") == 2);
    testblk_destroy(dev);
}

KTEST(genhd, read_only_disk_applies_to_every_partition)
{
    struct testblk_dev *dev = new_disk(2048);
    KASSERT(dev);
    struct mbr_entry e[] = {{0x83, 64, 64}, {0x83, 128, 64}};
    write_mbr(dev, 0, e, 2);
    KASSERT(reread(dev) == 0);
    // The partitions exist already, so the flag has to be carried to them and not just stored for
    // the disk.
    set_disk_ro(dev->disk, 1);
    struct hd_struct *p2 = disk_get_part(dev->disk, 2);
    KASSERT(p2);
    KEXPECT(get_disk_ro(dev->disk) && p2->policy);
    put_device(part_to_dev(p2));
    // A partition added later inherits the flag.
    struct hd_struct *p3 = add_partition(dev->disk, 3, 300, 10, 0, nullptr);
    KEXPECT(!IS_ERR(p3) && p3->policy);
    set_disk_ro(dev->disk, 0);
    testblk_destroy(dev);
}

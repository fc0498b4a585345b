// Integrity profiles on RAM test disks: registering, the "integrity"
// directory and its files, comparing two disks' profiles, bios generated
// and verified through a registered profile end to end (the test disk keeps
// the protection bytes beside its medium), and unregistering.
#include <tovra/ktest.h>
#include <tovra/testblk.h>
#include "../drivers/block/testblk_ktest.h"
#include <tovra/backing-dev.h>
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blkdev.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/highmem.h>
#include <tovra/namei.h>
#include <tovra/string.h>
#include "integrity_tuples_ktest.h"
#include <tovra/ktest_fs.h>
#include <uapi/tovra/fcntl.h>
#include "blk.h"

namespace {

using ktest_fs::kernel_ds;

constexpr const char *MNT = "/ktintsys";

using integrity_ktest::tuple;

struct profile_calls {
    int generated, verified;
} calls;

void sum_generate(struct blk_integrity_exchg *bix)
{
    calls.generated++;
    integrity_ktest::fill_tuples(bix);
}

int sum_verify(struct blk_integrity_exchg *bix)
{
    calls.verified++;
    return integrity_ktest::check_tuples(bix);
}

struct blk_integrity sum_profile()
{
    struct blk_integrity t = {};
    t.generate_fn = sum_generate;
    t.verify_fn = sum_verify;
    t.tuple_size = sizeof(struct tuple);
    t.tag_size = 2;
    t.name = "ktest-sum";
    return t;
}

struct test_disk : opened_test_disk {
    explicit test_disk(int mode = TESTBLK_MODE_RQ, unsigned int lbs = 512)
        : opened_test_disk(test_disk_config(2048, mode, lbs))
    {
    }
    ~test_disk()
    {
        if (dev)
            blk_integrity_unregister(dev->disk);
    }
    struct gendisk *disk() const { return dev->disk; }
};

void path_of(char *buf, size_t n, struct gendisk *disk, const char *file)
{
    snprintf(buf, n, "%s/block/%s/integrity%s%s", MNT, disk->disk_name, file ? "/" : "",
             file ? file : "");
}

// Reads the file's text (NUL-terminated) or writes text to it; the count
// done or an error.
ssize_t attr_io(struct gendisk *disk, const char *file, bool write, char *buf, size_t n)
{
    char path[128];
    path_of(path, sizeof(path), disk, file);
    struct file *f = filp_open(path, write ? O_WRONLY : O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r;
    {
        kernel_ds ds;
        r = write ? vfs_write(f, as_user_ptr(buf), n, &pos)
                  : vfs_read(f, as_user_ptr(buf), n - 1, &pos);
    }
    if (!write)
        buf[r > 0 ? r : 0] = 0;
    filp_close(f, nullptr);
    flush_delayed_fput();
    return r;
}

// The mode of the file (or of the directory without one), -1 if missing.
int mode_of(struct gendisk *disk, const char *file)
{
    char path[128];
    path_of(path, sizeof(path), disk, file);
    struct path p;
    if (kern_path(path, LOOKUP_FOLLOW, &p))
        return -1;
    int mode = p.dentry->d_inode->i_mode & 0777;
    path_put(&p);
    return mode;
}

bool stable_pages(struct gendisk *disk)
{
    return disk->queue->backing_dev_info.capabilities & BDI_CAP_STABLE_WRITES;
}

// n pages at sector in one bio through the block layer; its status.
int page_io(struct block_device *bdev, int rw, sector_t sector, struct page **pages, int n)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)n);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    for (int i = 0; i < n; i++)
        if (bio_add_page(bio, pages[i], PAGE_SIZE, 0) != PAGE_SIZE) {
            bio_put(bio);
            return -EIO;
        }
    int err = submit_bio_wait(rw, bio);
    bio_put(bio);
    return err;
}

} // namespace

// The directory appears with the first registration and goes with the
// unregistration; its files read and write as documented; registering
// again keeps the flags and the interval size.
KTEST(blk_integrity, register_and_the_integrity_directory)
{
    test_disk d(TESTBLK_MODE_RQ, 4096);
    KASSERT(d.bdev);
    ktest_fs::mounted_fs mnt(MNT, "sysfs");
    KASSERT(mnt.ok());
    struct gendisk *disk = d.disk();
    KEXPECT_EQ(mode_of(disk, nullptr), -1, "no directory before a profile");
    KEXPECT(!blk_integrity_is_initialized(disk));

    struct blk_integrity t = sum_profile();
    KASSERT(blk_integrity_register(disk, &t) == 0);
    KASSERT(disk->integrity);
    KEXPECT(disk->integrity != &t, "the disk keeps a record of its own");
    KEXPECT_EQ(disk->integrity->sector_size, 4096, "the queue's logical block size");
    KEXPECT(blk_integrity_is_initialized(disk));
    KEXPECT(stable_pages(disk), "pages stay stable under writeback");

    static const struct {
        const char *file;
        int mode;
        const char *text;
    } files[] = {
        {"format", 0444, "ktest-sum\n"},
        {"tag_size", 0444, "2\n"},
        {"read_verify", 0644, "1\n"},
        {"write_generate", 0644, "1\n"},
    };
    char buf[64];
    for (const auto &f : files) {
        KEXPECT_EQ(mode_of(disk, f.file), f.mode, "%s", f.file);
        KEXPECT(attr_io(disk, f.file, false, buf, sizeof(buf)) > 0 && !strcmp(buf, f.text),
                "%s reads \"%s\"", f.file, buf);
    }

    // Writes: a number sets or clears the flag, anything else clears it,
    // and every write takes all its bytes.
    static const struct {
        const char *file;
        const char *text;
        unsigned short flags;
    } writes[] = {
        {"read_verify", "0\n", INTEGRITY_FLAG_WRITE},
        {"read_verify", "7", INTEGRITY_FLAG_WRITE | INTEGRITY_FLAG_READ},
        {"write_generate", "junk\n", INTEGRITY_FLAG_READ},
        {"write_generate", "12x", INTEGRITY_FLAG_WRITE | INTEGRITY_FLAG_READ},
        {"read_verify", "\n", INTEGRITY_FLAG_WRITE},
    };
    for (const auto &w : writes) {
        strcpy(buf, w.text);
        KEXPECT_EQ(attr_io(disk, w.file, true, buf, strlen(w.text)), (ssize_t)strlen(w.text),
                   "%s \"%s\"", w.file, w.text);
        KEXPECT_EQ(disk->integrity->flags, w.flags, "%s \"%s\"", w.file, w.text);
    }
    KEXPECT(attr_io(disk, "read_verify", false, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"),
            "read_verify after clearing: %s", buf);

    // Again without a template: "unsupported", the flags kept.
    struct blk_integrity *record = disk->integrity;
    KASSERT(blk_integrity_register(disk, nullptr) == 0);
    KEXPECT(disk->integrity == record, "the same record");
    KEXPECT(!blk_integrity_is_initialized(disk));
    KEXPECT_EQ(disk->integrity->flags, INTEGRITY_FLAG_WRITE);
    KEXPECT_EQ(disk->integrity->sector_size, 4096);
    KEXPECT(attr_io(disk, "format", false, buf, sizeof(buf)) > 0 && !strcmp(buf, "unsupported\n"),
            "format: %s", buf);

    blk_integrity_unregister(disk);
    KEXPECT(!disk->integrity);
    KEXPECT(!stable_pages(disk));
    KEXPECT_EQ(mode_of(disk, nullptr), -1, "the directory has gone");
    blk_integrity_unregister(disk);     // nothing left: nothing happens
    // A new registration starts a new record with both flags.
    KASSERT(blk_integrity_register(disk, &t) == 0);
    KEXPECT_EQ(disk->integrity->flags, INTEGRITY_FLAG_READ | INTEGRITY_FLAG_WRITE);
    KEXPECT_EQ(mode_of(disk, "format"), 0444);
}

extern "C" const struct sysfs_ops integrity_ops;
extern "C" struct attribute *integrity_attrs[];

namespace {
// "write_generate" = 0, written while a "read_verify" write is between
// reading the flags and storing them.
void clear_write_generate(struct blk_integrity *bi)
{
    integrity_ops.store(&bi->kobj, integrity_attrs[3], "0", 1);
}
} // namespace

// The two flag files are written at once: neither write undoes the other.
KTEST(blk_integrity, flag_writes_to_both_files_keep_each_other)
{
    test_disk d(TESTBLK_MODE_RQ, 512);
    KASSERT(d.bdev);
    struct blk_integrity t = sum_profile();
    KASSERT(blk_integrity_register(d.disk(), &t) == 0);
    struct blk_integrity *bi = d.disk()->integrity;
    KASSERT(bi->flags == (INTEGRITY_FLAG_READ | INTEGRITY_FLAG_WRITE));

    WRITE_ONCE(blk_integrity_detail::flag_store_pause.fn, clear_write_generate);
    WRITE_ONCE(blk_integrity_detail::flag_store_pause.task, current);
    KEXPECT_EQ(integrity_ops.store(&bi->kobj, integrity_attrs[2], "0", 1), 1);
    WRITE_ONCE(blk_integrity_detail::flag_store_pause.task, nullptr);
    KEXPECT_EQ(bi->flags, 0, "read_verify's write brought write_generate back");
    blk_integrity_unregister(d.disk());
}

// Two disks' profiles, field by field in order; a tag size of 0 on either
// side is not compared.
KTEST(blk_integrity, compare_two_disks)
{
    test_disk a, b;
    KASSERT(a.bdev && b.bdev);
    KEXPECT_EQ(blk_integrity_compare(a.disk(), b.disk()), 0, "neither has a profile");
    struct blk_integrity t = sum_profile();
    KASSERT(blk_integrity_register(a.disk(), &t) == 0);
    KEXPECT_EQ(blk_integrity_compare(a.disk(), b.disk()), -1, "only one has");
    KEXPECT_EQ(blk_integrity_compare(b.disk(), a.disk()), -1, "only the other has");
    KASSERT(blk_integrity_register(b.disk(), &t) == 0);

    struct blk_integrity *x = a.disk()->integrity, *y = b.disk()->integrity;
    char msg[128];
    static const struct {
        unsigned short sector, tuple, tag1, tag2;
        const char *name2;
        const char *what;       // the message's middle, null: equal
    } cases[] = {
        {512, 8, 2, 2, "ktest-sum", nullptr},
        {4096, 8, 2, 2, "ktest-sum", "sector sz 512 != 4096"},
        {512, 16, 2, 2, "ktest-sum", "tuple sz 8 != 16"},
        {512, 8, 2, 4, "ktest-sum", "tag sz 2 != 4"},
        {512, 8, 2, 0, "ktest-sum", nullptr},
        {512, 8, 0, 4, "other", "type ktest-sum != other"},
    };
    for (const auto &c : cases) {
        x->tag_size = c.tag1;
        y->sector_size = c.sector;
        y->tuple_size = c.tuple;
        y->tag_size = c.tag2;
        y->name = c.name2;
        int r;
        const char *text;
        {
            ktest_console_capture cap;
            r = blk_integrity_compare(a.disk(), b.disk());
            text = cap.finish();
        }
        KEXPECT_EQ(r, c.what ? -1 : 0, "%s", c.what ? c.what : "equal");
        if (c.what) {
            snprintf(msg, sizeof(msg), "blk_integrity_compare: %s/%s %s\n", a.disk()->disk_name,
                     b.disk()->disk_name, c.what);
            KEXPECT(strstr(text, msg), "no \"%s\" in \"%s\"", msg, text);
        } else {
            KEXPECT(!strstr(text, "blk_integrity_compare"), "%s", text);
        }
    }
}

// Through a registered profile in the request and multi-queue forms: writes
// carry generated protection bytes to the disk, reads come back verified;
// a corrupted medium fails the read with the profile's error unless
// read_verify was cleared; without write_generate writes carry none; after
// unregistering (idle) bios carry no payload at all.
KTEST(blk_integrity, bios_generate_and_verify_through_the_profile)
{
    static const int modes[] = {TESTBLK_MODE_RQ, TESTBLK_MODE_MQ};
    for (int mode : modes) {
        test_disk d(mode);
        KASSERT(d.bdev, "mode %d", mode);
        KASSERT(testblk_set_protection(d.dev, sizeof(struct tuple), 512) == 0);
        struct blk_integrity t = sum_profile();
        KASSERT(blk_integrity_register(d.disk(), &t) == 0);
        struct page *pages[4], *back[4];
        for (int i = 0; i < 4; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            back[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
            KASSERT(pages[i] && back[i]);
            // Low memory: the pages have addresses of their own.
            u8 *p = (u8 *)page_address(pages[i]);
            for (unsigned j = 0; j < PAGE_SIZE; j++)
                p[j] = (u8)(j * 11 + (unsigned)i * 3 + (unsigned)mode);
        }
        const sector_t at = 128;

        calls = {};
        KEXPECT_EQ(page_io(d.bdev, WRITE, at, pages, 4), 0, "mode %d: write", mode);
        KEXPECT(calls.generated > 0, "mode %d: generated", mode);
        struct tuple stored;
        memcpy(&stored, d.dev->prot + (at + 9) * sizeof(struct tuple), sizeof(stored));
        KEXPECT_EQ(stored.ref, (u32)(at + 9), "mode %d: the disk holds the tuples", mode);

        calls = {};
        KEXPECT_EQ(page_io(d.bdev, READ, at, back, 4), 0, "mode %d: read", mode);
        KEXPECT(calls.verified > 0, "mode %d: verified", mode);
        for (int i = 0; i < 4; i++)
            KEXPECT(!memcmp(page_address(back[i]), page_address(pages[i]), PAGE_SIZE),
                    "mode %d: page %d", mode, i);

        // One corrupt byte in the medium's sector at + 13.
        u8 bad = 0x5a;
        KASSERT(testblk_medium_rw(d.dev, true, (at + 13) * 512 + 7, &bad, 1) == 0);
        KEXPECT_EQ(page_io(d.bdev, READ, at, back, 4), -EILSEQ, "mode %d: corrupt read", mode);
        d.disk()->integrity->flags &= (unsigned short)~INTEGRITY_FLAG_READ;
        calls = {};
        KEXPECT_EQ(page_io(d.bdev, READ, at, back, 4), 0, "mode %d: unverified read", mode);
        KEXPECT_EQ(calls.verified, 0, "mode %d", mode);

        d.disk()->integrity->flags = INTEGRITY_FLAG_READ;
        calls = {};
        KEXPECT_EQ(page_io(d.bdev, WRITE, at + 64, pages, 1), 0, "mode %d", mode);
        KEXPECT_EQ(calls.generated, 0, "mode %d: write_generate off", mode);

        blk_integrity_unregister(d.disk());
        calls = {};
        KEXPECT_EQ(page_io(d.bdev, WRITE, at, pages, 4), 0, "mode %d", mode);
        KEXPECT_EQ(page_io(d.bdev, READ, at, back, 4), 0, "mode %d", mode);
        KEXPECT_EQ(calls.generated + calls.verified, 0, "mode %d: no profile, no payload", mode);
        for (int i = 0; i < 4; i++) {
            __free_page(pages[i]);
            __free_page(back[i]);
        }
    }
}

// In-kernel tests of super blocks and the type registry: one instance per
// type or per mount, failed fills, anonymous device numbers, freezing and
// read-only remounts against writers.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/ramfs.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/timer.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/kdev_t.h>
#include "super_internal.h"

namespace {

// Tests that check these counters reset them first, because they are shared: single_type and
// nodev_type both use counted_fill and counted_kill, so leftovers from an earlier test would skew
// the totals.
int fills;
int kills;
int freezes;

int counted_fill(struct super_block *sb, void *data, int silent)
{
    // Counts attempts, not successes: a mount that asks for "fail" still adds one here before it
    // gets -EIO.
    fills++;
    // Most mounts in these tests pass no data, so the null check must come before strcmp.
    if (data && !strcmp((const char *)data, "fail"))
        return -EIO;
    return ramfs_fill_super(sb, data, silent);
}

// Also runs for an instance whose fill failed. In that case ramfs_fill_super was never reached and
// has set no s_fs_info, and kfree accepts a null pointer.
void counted_kill(struct super_block *sb)
{
    kills++;
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

struct dentry *single_mount(struct file_system_type *type, int flags, const char *dev,
                            void *data)
{
    return mount_single(type, flags, data, counted_fill);
}

struct dentry *nodev_mount(struct file_system_type *type, int flags, const char *dev,
                           void *data)
{
    return mount_nodev(type, flags, data, counted_fill);
}

struct file_system_type single_type = {
    .name = "ktest_single",
    .mount = single_mount,
    .kill_sb = counted_kill,
};

struct file_system_type nodev_type = {
    .name = "ktest_nodev",
    .mount = nodev_mount,
    .kill_sb = counted_kill,
};

// Stands in as the freeze_fs hook. Returning 0 reports success, so freeze_super can go on to
// SB_FREEZE_COMPLETE.
int count_freeze(struct super_block *sb)
{
    freezes++;
    return 0;
}

// ramfs's operations plus a freeze hook.
struct super_operations freeze_ops;

// The lambda captures nothing, so it converts to the plain function pointer the iterator takes;
// the count reaches it through the void pointer instead.
int instances_of(struct file_system_type *type)
{
    int n = 0;
    iterate_supers_type(type, [](struct super_block *, void *arg) { (*(int *)arg)++; }, &n);
    return n;
}

} // namespace

// The pressure setting scales a cache's count for reclaim; root may set any
// non-negative int, and a large one must not wrap the count to a small or
// (to reclaim, which takes it as signed) negative one.
KTEST(super, cache_pressure_scales_counts_without_wrapping)
{
    const int saved = sysctl_vfs_cache_pressure;
    // The expected value is count * pressure / 100, capped at LONG_MAX / 4. For 50 and 201 that is
    // 100.5, rounded down to 100. For INT_MAX and 200 it is 2 * 2147483647 = 4294967294, which
    // fits under the cap with a 64-bit long but not with a 32-bit one, hence the conditional.
    const struct {
        int pressure;
        unsigned long count, want;
    } cases[] = {
        { 100, 250, 250 },
        { 0, 250, 0 },
        { 50, 201, 100 },
        { 1000, 1000000, 10000000 },
        { INT_MAX, 200, 4294967294UL < (unsigned long)(LONG_MAX / 4) ? 4294967294UL
                                                                      : (unsigned long)(LONG_MAX / 4) },
        { INT_MAX, ULONG_MAX, (unsigned long)(LONG_MAX / 4) },
    };
    for (auto &c : cases) {
        WRITE_ONCE(sysctl_vfs_cache_pressure, c.pressure);
        KEXPECT_EQ(vfs_pressure_ratio(c.count), c.want, "pressure %d, %lu objects", c.pressure,
                   c.count);
    }
    // The setting is global to the kernel; without this the last row's INT_MAX would stay in force
    // after the test.
    WRITE_ONCE(sysctl_vfs_cache_pressure, saved);
}

KTEST(super, registry_refuses_duplicates_and_takes_subtypes_only_when_declared)
{
    // The registry works with these very structures: get_fs_type below is expected to return their
    // addresses. They must therefore stay valid for as long as they are registered.
    static struct file_system_type plain = { .name = "ktest_plain" };
    static struct file_system_type twin = { .name = "ktest_plain" };
    static struct file_system_type sub = { .name = "ktest_sub", .fs_flags = FS_HAS_SUBTYPE };
    KASSERT(register_filesystem(&plain) == 0);
    KASSERT(register_filesystem(&sub) == 0);
    KEXPECT_EQ(register_filesystem(&plain), -EBUSY, "the same structure twice");
    KEXPECT_EQ(register_filesystem(&twin), -EBUSY, "another type of the same name");

    // The last two names catch a sloppy comparison in either direction: "ktest_su" is a prefix of
    // a registered name, and "ktest_plainx" has a registered name as its prefix. With a dot, the
    // part before it must match and the type must carry FS_HAS_SUBTYPE.
    struct { const char *name; struct file_system_type *want; } cases[] = {
        { "ktest_plain", &plain },
        { "ktest_plain.x", nullptr },       // no subtypes declared
        { "ktest_sub", &sub },
        { "ktest_sub.fuse", &sub },
        { "ktest_su", nullptr },
        { "ktest_plainx", nullptr },
    };
    for (auto &c : cases) {
        struct file_system_type *got = get_fs_type(c.name);
        KEXPECT_EQ(got, c.want, "%s", c.name);
        // A successful lookup takes a reference on the type, which has to be given back; a miss
        // returns null and takes nothing.
        if (got)
            put_filesystem(got);
    }

    // The page starts zeroed, so the strstr searches below find a terminator after the text.
    char *page = (char *)get_zeroed_page(GFP_KERNEL);
    KASSERT(page);
    int len = get_filesystem_list(page);
    KEXPECT(len > 0 && page[len] == 0);
    KEXPECT(strstr(page, "nodev\tramfs\n"), "%s", page);
    KEXPECT(strstr(page, "nodev\tktest_plain\n"));
    free_page((unsigned long)page);

    // twin needs no such call, since its registration was refused.
    KEXPECT_EQ(unregister_filesystem(&plain), 0);
    KEXPECT_EQ(unregister_filesystem(&plain), -EINVAL, "not registered any more");
    KEXPECT(!get_fs_type("ktest_plain"));
    KEXPECT_EQ(unregister_filesystem(&sub), 0);
}

KTEST(super, mount_single_shares_one_instance_and_remounts_it)
{
    KASSERT(register_filesystem(&single_type) == 0);
    fills = kills = 0;
    struct vfsmount *a = vfs_kern_mount(&single_type, 0, "a", nullptr);
    KASSERT(!IS_ERR(a));
    // Reuses the instance that the first mount filled, so the new flags arrive by way of a remount
    // and show through a->mnt_sb as well.
    struct vfsmount *b = vfs_kern_mount(&single_type, MS_RDONLY, "b", nullptr);
    KASSERT(!IS_ERR(b));
    KEXPECT_EQ(a->mnt_sb, b->mnt_sb, "one instance of the type");
    KEXPECT_EQ(a->mnt_root, b->mnt_root);
    KEXPECT_EQ(fills, 1, "filled once");
    KEXPECT_EQ(atomic_read(&a->mnt_sb->s_active), 2, "one active reference per mount");
    KEXPECT(a->mnt_sb->s_flags & MS_RDONLY, "the second mount remounted it read-only");
    KEXPECT_EQ(instances_of(&single_type), 1);

    // Drops one of the two active references; the instance must survive until b gives up the
    // other.
    mntput(a);
    KEXPECT_EQ(kills, 0, "still mounted once");
    mntput(b);
    KEXPECT_EQ(kills, 1, "the last mount shuts it down");
    KEXPECT_EQ(instances_of(&single_type), 0);
    KEXPECT_EQ(unregister_filesystem(&single_type), 0);
}

KTEST(super, mount_nodev_makes_an_instance_per_mount_and_drops_failed_ones)
{
    KASSERT(register_filesystem(&nodev_type) == 0);
    fills = kills = 0;
    struct vfsmount *a = vfs_kern_mount(&nodev_type, 0, "a", nullptr);
    struct vfsmount *b = vfs_kern_mount(&nodev_type, 0, "b", nullptr);
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    KEXPECT(a->mnt_sb != b->mnt_sb);
    KEXPECT(a->mnt_sb->s_dev != b->mnt_sb->s_dev, "each has its own anonymous number");
    KEXPECT_EQ(a->mnt_sb->s_dev >> 20, 0u, "major 0");
    KEXPECT(a->mnt_sb->s_flags & MS_BORN);
    KEXPECT(a->mnt_sb->s_flags & MS_ACTIVE);
    KEXPECT_EQ(strcmp(a->mnt_sb->s_id, "ktest_nodev"), 0);
    KEXPECT_EQ(instances_of(&nodev_type), 2);

    // A writable array, because the data parameter is a plain void pointer and C++ does not
    // convert a string literal to that.
    char fail[] = "fail";
    struct vfsmount *c = vfs_kern_mount(&nodev_type, 0, "c", fail);
    // c holds an error code rather than a mount, so it gets no mntput.
    KEXPECT_EQ(PTR_ERR(c), -EIO, "the fill's error");
    KEXPECT_EQ(kills, 1, "the failed instance is shut down at once");
    KEXPECT_EQ(instances_of(&nodev_type), 2);

    KEXPECT_EQ(PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -ENODEV);

    mntput(a);
    mntput(b);
    // One kill from the failed mount plus one for each of a and b.
    KEXPECT_EQ(kills, 3);
    KEXPECT_EQ(unregister_filesystem(&nodev_type), 0);
}

KTEST(super, anonymous_numbers_are_reused_lowest_first)
{
    dev_t d[4];
    for (auto &x : d)
        KASSERT(get_anon_bdev(&x) == 0);
    // This needs the numbers to rise, not to be adjacent, as others may already be in use.
    for (int i = 1; i < 4; i++)
        KEXPECT(d[i] > d[i - 1]);
    KEXPECT(d[0] != 0, "minor 0 is never handed out");
    // Frees the higher number first, so handing them back in the order they were freed would fail.
    // If d held 5, 6, 7 and 8, then 7 and 6 are freed and the next two requests must yield 6 and
    // then 7.
    free_anon_bdev(d[2]);
    free_anon_bdev(d[1]);
    dev_t again;
    KASSERT(get_anon_bdev(&again) == 0);
    KEXPECT_EQ(again, d[1], "the lowest freed number");
    dev_t next;
    KASSERT(get_anon_bdev(&next) == 0);
    KEXPECT_EQ(next, d[2]);
    // again and next now stand for d[1] and d[2], so these four calls release each number once.
    free_anon_bdev(d[0]);
    free_anon_bdev(again);
    free_anon_bdev(next);
    free_anon_bdev(d[3]);
}

namespace {

struct past_last {
    int second;         // get_anon_bdev's result for the caller that came second
    dev_t dev;
};
past_last *the_past_last;

// The first caller holds the number one past the last minor: a second one
// goes through meanwhile.
void second_caller(int id)
{
    past_last *p = READ_ONCE(the_past_last);
    // Minors run from 0 to (1 << MINORBITS) - 1, so this matches just the first number out of
    // range. Callers that take any other number pass through untouched.
    if (!p || id != (1 << MINORBITS))
        return;
    // Must be cleared before the nested call: get_anon_bdev runs this hook again, and the null
    // pointer makes that inner run return at once.
    WRITE_ONCE(the_past_last, nullptr);
    p->second = get_anon_bdev(&p->dev);
}

} // namespace

// Moves the search start past the last minor, so the first request takes an out-of-range number;
// the hook then makes a second request while that number is still held. Both must fail with
// -EMFILE, and the search start is put back afterwards.
KTEST(super, anonymous_numbers_never_pass_the_last_minor)
{
    spin_lock(&unnamed_dev_lock);
    int saved = unnamed_dev_start;
    unnamed_dev_start = 1 << MINORBITS;    // as if every minor were in use
    spin_unlock(&unnamed_dev_lock);

    static past_last p;
    // second starts at 1, which is neither success nor an error code. If the hook never fires, the
    // check on p.second fails and the clean-up branch for a successful second call is skipped.
    p = { 1, 0 };
    WRITE_ONCE(the_past_last, &p);
    WRITE_ONCE(get_anon_bdev_taken_hook, second_caller);
    dev_t first = 0;
    int err = get_anon_bdev(&first);
    WRITE_ONCE(get_anon_bdev_taken_hook, nullptr);
    WRITE_ONCE(the_past_last, nullptr);
    KEXPECT_EQ(err, -EMFILE);
    KEXPECT_EQ(p.second, -EMFILE, "second caller got device %u:%u", MAJOR(p.dev), MINOR(p.dev));
    if (!p.second) {
        // Its number is the ID itself: no minor could name it.
        spin_lock(&unnamed_dev_lock);
        ida_remove(&unnamed_dev_ida, (int)p.dev);
        spin_unlock(&unnamed_dev_lock);
    }

    spin_lock(&unnamed_dev_lock);
    // Only ever lowers the start. If it has meanwhile dropped below the saved value, say to 12
    // with 40 saved, putting 40 back would make the search miss free numbers from 12 up.
    if (saved < unnamed_dev_start)
        unnamed_dev_start = saved;
    spin_unlock(&unnamed_dev_lock);
    dev_t d;
    KASSERT(get_anon_bdev(&d) == 0);
    KEXPECT(MINOR(d) < 1000, "numbers start low again");
    free_anon_bdev(d);
}

namespace {

// Lives on the test's stack and is shared with the thread, so the test must not return before the
// thread has ended. The volatile flags make the polling loops read memory afresh.
struct writer_state {
    struct super_block *sb;
    volatile int started;
    volatile int entered;
};

int writer_thread(void *arg)
{
    auto *w = (writer_state *)arg;
    // Set before sb_start_write, which may sleep, so that the test can tell a thread that has not
    // run yet from one that is blocked.
    w->started = 1;
    sb_start_write(w->sb);
    w->entered = 1;
    sb_end_write(w->sb);
    return 0;
}

} // namespace

KTEST(super, freeze_blocks_writers_until_thaw)
{
    KASSERT(register_filesystem(&nodev_type) == 0);
    struct vfsmount *m = vfs_kern_mount(&nodev_type, 0, "f", nullptr);
    KASSERT(!IS_ERR(m));
    struct super_block *sb = m->mnt_sb;
    // A copy keeps the other ramfs operations working and leaves the table that other ramfs
    // instances use unchanged.
    freeze_ops = *sb->s_op;
    freeze_ops.freeze_fs = count_freeze;
    sb->s_op = &freeze_ops;
    freezes = 0;

    KEXPECT_EQ(thaw_super(sb), -EINVAL, "not frozen");
    KEXPECT_EQ(freeze_super(sb), 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KEXPECT_EQ(freezes, 1, "the file system's own freeze ran");
    KEXPECT_EQ(freeze_super(sb), -EBUSY, "already frozen");
    // With false the call returns at once: 0 means refused, with nothing to release, while 1 means
    // entered and must be paired with __sb_end_write, as after the thaw below.
    KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 0, "try without waiting");
    KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_FS, false), 0);

    writer_state w = { sb, 0, 0 };
    struct task_struct *t = kthread_run(writer_thread, &w, "ktest_writer");
    KASSERT(!IS_ERR(t));
    // writer_thread returns by itself instead of waiting to be stopped. The extra reference keeps
    // the task structure valid for kthread_stop; the frozen super block holds the thread back
    // until the reference is taken.
    get_task_struct(t);
    while (!w.started)
        msleep(1);
    // started is set just before the blocking call, so this gives the thread time to reach it, and
    // to get through if the freeze did not hold.
    msleep(20);
    KEXPECT_EQ(w.entered, 0, "the writer sleeps while frozen");
    KEXPECT_EQ(thaw_super(sb), 0);
    // Bounded, so a lost wake-up shows as a failed check instead of an endless loop.
    for (int i = 0; i < 1000 && !w.entered; i++)
        msleep(1);
    KEXPECT_EQ(w.entered, 1, "the thaw lets it in");
    // Waits for the thread to exit, after which w is no longer in use.
    kthread_stop(t);
    put_task_struct(t);
    KEXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 1);
    __sb_end_write(sb, SB_FREEZE_WRITE);
    KEXPECT_EQ(atomic_read(&sb->s_active), 1, "the freeze's reference went with the thaw");
    mntput(m);

    struct vfsmount *ro = vfs_kern_mount(&nodev_type, MS_RDONLY, "r", nullptr);
    KASSERT(!IS_ERR(ro));
    // Installs the counting hook here too, so that a count of 0 shows the hook was skipped, not
    // absent.
    ro->mnt_sb->s_op = &freeze_ops;
    freezes = 0;
    KEXPECT_EQ(freeze_super(ro->mnt_sb), 0);
    KEXPECT_EQ(ro->mnt_sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KEXPECT_EQ(freezes, 0, "a read-only instance has nothing to freeze");
    KEXPECT_EQ(thaw_super(ro->mnt_sb), 0);
    mntput(ro);
    KEXPECT_EQ(unregister_filesystem(&nodev_type), 0);
}

namespace {

struct freezer_state {
    struct super_block *sb;
    volatile int result;
    volatile int done;
};

int freezer_thread(void *arg)
{
    auto *f = (freezer_state *)arg;
    // The result is stored before done is set, so a test that sees done can read it. It starts at
    // 1, which cannot be mistaken for success.
    f->result = freeze_super(f->sb);
    f->done = 1;
    return 0;
}

} // namespace

// A freeze that waits for a writer to leave has released s_umount; a thaw
// meeting it then must not end it and drop the reference it still owns.
KTEST(super, thaw_refuses_a_freeze_that_waits_for_writers)
{
    KASSERT(register_filesystem(&nodev_type) == 0);
    struct vfsmount *m = vfs_kern_mount(&nodev_type, 0, "t", nullptr);
    KASSERT(!IS_ERR(m));
    struct super_block *sb = m->mnt_sb;

    // Holding write access is what keeps the freezer stuck at its first level, SB_FREEZE_WRITE,
    // while the thaw is tried.
    sb_start_write(sb);
    freezer_state f = { sb, 1, 0 };
    struct task_struct *t = kthread_run(freezer_thread, &f, "ktest_freezer");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    // The freezer marks the first level, then sleeps until we leave it.
    for (int i = 0; i < 10000 && READ_ONCE(sb->s_writers.frozen) != SB_FREEZE_WRITE; i++)
        msleep(1);
    KEXPECT_EQ(READ_ONCE(sb->s_writers.frozen), SB_FREEZE_WRITE);
    KEXPECT_EQ(thaw_super(sb), -EINVAL, "the freeze is not complete");
    KEXPECT_EQ(atomic_read(&sb->s_active), 2, "the mount's and the freezer's references");
    // The last writer leaves, so the freezer can go on through the remaining levels and finish.
    sb_end_write(sb);
    for (int i = 0; i < 10000 && !f.done; i++)
        msleep(1);
    KEXPECT_EQ(f.done, 1);
    KEXPECT_EQ(f.result, 0);
    kthread_stop(t);
    put_task_struct(t);
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    // Only with its references intact can the instance be thawed and unmounted.
    KASSERT(atomic_read(&sb->s_active) == 2);
    KEXPECT_EQ(thaw_super(sb), 0);
    KEXPECT_EQ(atomic_read(&sb->s_active), 1);
    mntput(m);
    KEXPECT_EQ(unregister_filesystem(&nodev_type), 0);
}

KTEST(super, read_only_remount_waits_for_no_writer)
{
    KASSERT(register_filesystem(&nodev_type) == 0);
    struct vfsmount *m = vfs_kern_mount(&nodev_type, 0, "w", nullptr);
    KASSERT(!IS_ERR(m));
    struct super_block *sb = m->mnt_sb;

    KASSERT(mnt_want_write(m) == 0);
    // do_remount_sb is called with s_umount held for writing. It is released after each attempt,
    // since freeze_super and thaw_super take it themselves.
    down_write(&sb->s_umount);
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr, 0), -EBUSY, "a writer is active");
    up_write(&sb->s_umount);
    KEXPECT(!(sb->s_flags & MS_RDONLY));
    // A refused remount must also take back its pending mark, not just leave the flags alone.
    KEXPECT_EQ(sb->s_readonly_remount, 0);
    mnt_drop_write(m);

    // The writer has left by now, so the -EBUSY that follows can come only from the freeze.
    KEXPECT_EQ(freeze_super(sb), 0);
    down_write(&sb->s_umount);
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr, 0), -EBUSY, "frozen");
    up_write(&sb->s_umount);
    KEXPECT_EQ(thaw_super(sb), 0);

    down_write(&sb->s_umount);
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr, 0), 0);
    up_write(&sb->s_umount);
    KEXPECT(sb->s_flags & MS_RDONLY);
    // A refused request holds nothing, so no mnt_drop_write follows it, unlike the successful one
    // further down.
    KEXPECT_EQ(mnt_want_write(m), -EROFS);
    KEXPECT(__mnt_is_readonly(m));

    down_write(&sb->s_umount);
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), 0, "writable again");
    up_write(&sb->s_umount);
    KEXPECT_EQ(mnt_want_write(m), 0);
    mnt_drop_write(m);
    mntput(m);
    KEXPECT_EQ(unregister_filesystem(&nodev_type), 0);
}

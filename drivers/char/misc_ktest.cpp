// Misc devices: dynamic minors from 63 downwards and their reuse, the pool
// running out, a fixed minor taken twice, deregistering twice, also from
// two threads at once around a registration that reuses the minor.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/miscdevice.h>
#include <tovra/device.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/slab.h>
#include <uapi/tovra/fcntl.h>

namespace {
// No owner and no open: misc_register does not look at the operations, so an empty table is enough
// for devices whose nodes the tests leave unopened.
const struct file_operations ktest_misc_fops = {};
}

// Pool bit i stands for minor 63 - i and the lowest clear bit wins. On an empty pool a gets bit 0,
// minor 63, and b gets bit 1, minor 62; removing a clears bit 0, so c gets 63 although b still
// holds 62.
KTEST(misc, dynamic_minors_count_down_and_are_reused)
{
    struct miscdevice a = { MISC_DYNAMIC_MINOR, "ktest-misc-a", &ktest_misc_fops };
    struct miscdevice b = { MISC_DYNAMIC_MINOR, "ktest-misc-b", &ktest_misc_fops };
    struct miscdevice c = { MISC_DYNAMIC_MINOR, "ktest-misc-c", &ktest_misc_fops };
    KASSERT(misc_register(&a) == 0);
    KASSERT(misc_register(&b) == 0);
    // Boot-time drivers may hold dynamic minors: compare relative to the first.
    KEXPECT(a.minor <= 63 && a.minor >= 0);
    KEXPECT_EQ(b.minor, a.minor - 1, "the next one down (if free)");
    KEXPECT(a.this_device && a.this_device->devt == MKDEV(MISC_MAJOR, a.minor));
    KEXPECT(dev_get_drvdata(a.this_device) == &a);
    // misc_register writes the chosen minor back over MISC_DYNAMIC_MINOR. Registering a again
    // would therefore ask for a fixed minor, which is why a third device does the reuse.
    int first = a.minor;
    KEXPECT_EQ(misc_deregister(&a), 0);
    KASSERT(misc_register(&c) == 0);
    KEXPECT_EQ(c.minor, first, "the freed minor is handed out again");
    KEXPECT_EQ(misc_deregister(&b), 0);
    KEXPECT_EQ(misc_deregister(&c), 0);
}

KTEST(misc, dynamic_pool_runs_out)
{
    // One more than the 64 bits of the pool, so at least one request meets a full pool however
    // many minors other drivers hold.
    constexpr int N = 65;
    auto *devs = (struct miscdevice *)kcalloc(N, sizeof(struct miscdevice), GFP_KERNEL);
    KASSERT(devs);
    int ok = 0, busy = 0;
    for (int i = 0; i < N; i++) {
        devs[i].minor = MISC_DYNAMIC_MINOR;
        devs[i].name = (const char *)kasprintf(GFP_KERNEL, "ktest-misc-%d", i);
        devs[i].fops = &ktest_misc_fops;
        int r = misc_register(&devs[i]);
        if (r == 0)
            ok++;
        else if (r == -EBUSY)
            busy++;
    }
    KEXPECT(ok <= 64 && busy >= 1, "ok %d busy %d", ok, busy);
    KEXPECT_EQ(ok + busy, N);
    for (int i = 0; i < N; i++) {
        // misc_register initialises the list head before it can fail, so an empty list marks a
        // refused device. Deregistering one of those would raise the WARN_ON.
        if (!list_empty(&devs[i].list))
            misc_deregister(&devs[i]);
        // The registered device keeps only the pointer to its name, which the /proc/misc listing
        // prints, so the string goes after the removal.
        kfree(devs[i].name);
    }
    // Every device must be off misc_list by now, or the list would lead into freed memory.
    kfree(devs);

    // All given back: a new one is served again.
    struct miscdevice again = { MISC_DYNAMIC_MINOR, "ktest-misc-again", &ktest_misc_fops };
    KEXPECT_EQ(misc_register(&again), 0);
    misc_deregister(&again);
}

// Minor 130 lies outside the pool: its bit index would be 64 - 130 - 1 = -67, so the bitmap stays
// untouched and only the walk over misc_list finds the clash.
KTEST(misc, fixed_minor_taken_twice)
{
    // The one report is the WARN_ON of the second misc_deregister; the refused registration
    // returns its error silently.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct miscdevice a = { 130, "ktest-misc-130", &ktest_misc_fops };
    struct miscdevice b = { 130, "ktest-misc-130b", &ktest_misc_fops };
    KASSERT(misc_register(&a) == 0);
    KEXPECT_EQ(misc_register(&b), -EBUSY);
    KEXPECT_EQ(misc_deregister(&a), 0);
    KEXPECT_EQ(misc_deregister(&a), -EINVAL, "already gone: a warning");
}

KTEST(misc, a_fixed_minor_in_the_dynamic_range_is_never_handed_out)
{
    // A fixed minor in the dynamic range first (the highest one no dynamic
    // device holds yet); then every dynamic minor the pool still has.
    struct miscdevice fixed = { 60, "ktest-misc-60", &ktest_misc_fops };
    // A refusal leaves the list head empty and the minor as it was, so the same struct can be
    // retried one lower: 60, 59 and so on.
    while (fixed.minor > 1 && misc_register(&fixed) != 0)
        fixed.minor--;
    KASSERT(!list_empty(&fixed.list), "no free minor in the dynamic range");
    const int taken = fixed.minor;
    // As many requests as the pool has bits, so each free minor is handed out and the taken one
    // would have to show up if its bit were clear.
    constexpr int N = 64;
    auto *devs = (struct miscdevice *)kcalloc(N, sizeof(struct miscdevice), GFP_KERNEL);
    KASSERT(devs);
    bool clash = false;
    for (int i = 0; i < N; i++) {
        devs[i].minor = MISC_DYNAMIC_MINOR;
        devs[i].name = (const char *)kasprintf(GFP_KERNEL, "ktest-misc-d%d", i);
        devs[i].fops = &ktest_misc_fops;
        // Only a success counts: a refused device still holds MISC_DYNAMIC_MINOR, not a minor it
        // was given.
        if (misc_register(&devs[i]) == 0)
            clash |= devs[i].minor == taken;
    }
    KEXPECT(!clash, "minor %d went to a dynamic device", taken);
    for (int i = 0; i < N; i++) {
        if (!list_empty(&devs[i].list))
            misc_deregister(&devs[i]);
        kfree(devs[i].name);
    }
    kfree(devs);
    KEXPECT_EQ(misc_deregister(&fixed), 0);
}

namespace {

// A misc open that holds the misc lock until told: the removals and the
// registration queue on it, by priority.
struct removal_race {
    // in: the blocker is inside its open, or could not open the node. go: its open may return.
    // blocker_done: its thread no longer uses the file.
    struct completion in, go, blocker_done;
    struct miscdevice victim, reuser;
    // Indexed by the number each remover gets as its argument; done uses the same two indexes and
    // keeps slot 2 for the registration.
    int removed[2];
    int registered;
    struct completion done[3];
} race;

// misc_open calls this with misc_mtx held, so the lock stays taken until go is completed.
int blocker_open(struct inode *, struct file *)
{
    complete(&race.in);
    wait_for_completion(&race.go);
    return 0;
}

const struct file_operations blocker_fops = { .open = blocker_open };

int blocker_fn(void *)
{
    // Opening through the node takes the real path by way of misc_open. If it fails, in is
    // completed here instead, so that the test is not left waiting for an open that did not
    // happen.
    struct file *f = filp_open("/ktmisc/ktest-misc-blocker", O_RDONLY, 0);
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    else
        complete(&race.in);
    complete(&race.blocker_done);
    return 0;
}

// The index travels in the pointer argument itself, through unsigned long, which is as wide as a
// pointer.
int remover_fn(void *arg)
{
    int id = (int)(unsigned long)arg;
    race.removed[id] = misc_deregister(&race.victim);
    complete(&race.done[id]);
    return 0;
}

int reuser_fn(void *)
{
    race.registered = misc_register(&race.reuser);
    complete(&race.done[2]);
    return 0;
}

} // namespace

// With the blocker on 63 and the victim on 62, the first removal clears bit 1, the reuser takes 62
// again, and the second removal must stop at the empty list before it touches that node or bit.
KTEST(misc, two_removals_at_once_around_a_reuse_of_the_minor)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    ktest_fs::mounted_fs dev{"/ktmisc", "devtmpfs"};
    struct miscdevice blocker = { MISC_DYNAMIC_MINOR, "ktest-misc-blocker", &blocker_fops };
    KASSERT(misc_register(&blocker) == 0);
    race.victim = { MISC_DYNAMIC_MINOR, "ktest-misc-victim", &ktest_misc_fops };
    race.reuser = { MISC_DYNAMIC_MINOR, "ktest-misc-reuser", &ktest_misc_fops };
    KASSERT(misc_register(&race.victim) == 0);
    // Kept apart from the victim for the comparisons after the threads have run.
    const int minor = race.victim.minor;
    init_completion(&race.in);
    init_completion(&race.go);
    init_completion(&race.blocker_done);
    for (auto &d : race.done)
        init_completion(&d);
    // Both functions return 0 or a negative error, so a 1 that is still there shows a thread that
    // stored no result.
    race.removed[0] = race.removed[1] = race.registered = 1;

    KASSERT(!IS_ERR(kthread_run(blocker_fn, nullptr, "ktmisc-block")));
    // No contender may start before the blocker owns the lock, or it would run straight through
    // instead of queueing.
    wait_for_completion(&race.in);
    // The lock goes to the first removal, then the registration, then the
    // second removal.
    struct {
        int (*fn)(void *);
        void *arg;
        int prio;
    } order[] = { { remover_fn, (void *)0UL, 10 }, { reuser_fn, nullptr, 20 }, { remover_fn, (void *)1UL, 30 } };
    for (auto &o : order) {
        // Created but not yet running, so the priority is in place before the thread first reaches
        // the lock. Each one is seen blocked before the next starts, so all three are waiting when
        // go comes.
        struct task_struct *t = kthread_create(o.fn, o.arg, "ktmisc-%d", o.prio);
        KASSERT(!IS_ERR(t));
        locking_ktest::make_fifo(t, o.prio);
        wake_up_process(t);
        locking_ktest::wait_until_blocked(t);
    }
    complete(&race.go);
    for (auto &d : race.done)
        wait_for_completion(&d);
    // The blocker's device lives on this stack and its file must be closed before the device is
    // removed below.
    wait_for_completion(&race.blocker_done);

    KEXPECT_EQ(race.removed[0], 0);
    KEXPECT_EQ(race.registered, 0);
    KEXPECT_EQ(race.reuser.minor, minor, "the freed minor went to the next registration");
    KEXPECT_EQ(race.removed[1], -EINVAL, "the second removal finds the device gone");
    // The reuser still holds its minor: the next one is handed another.
    struct miscdevice next = { MISC_DYNAMIC_MINOR, "ktest-misc-next", &ktest_misc_fops };
    // Had the second removal cleared the reuser's bit, this request would be given the same minor;
    // in the example above it gets 61.
    KASSERT(misc_register(&next) == 0);
    KEXPECT(next.minor != minor, "minor %d handed out twice", minor);
    KEXPECT_EQ(misc_deregister(&next), 0);
    KEXPECT_EQ(misc_deregister(&race.reuser), 0);
    KEXPECT_EQ(misc_deregister(&blocker), 0);
}

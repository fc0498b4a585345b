// In-kernel tests of open files and descriptor tables: growth and the
// lowest-free rule, duplication into reserved slots, the copy at fork,
// close-on-exec, lock-free lookup racing with close, the deferred release
// of kernel threads, seeking helpers and character-device numbers.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/timer.h>
#include <tovra/resource.h>
#include <tovra/kobject.h>
#include <tovra/eventpoll.h>
#include <tovra/ktest_fs.h>
#include <tovra/rcupdate.h>

namespace {

// Each counting test has its own counter: files of an earlier test may
// still be released by the work item while a later one runs.
atomic_t stray_releases;

// The task that ran the last release.
struct task_struct *last_releaser;

int count_release(struct inode *, struct file *file)
{
    WRITE_ONCE(last_releaser, current);
    atomic_inc((atomic_t *)file->private_data);
    return 0;
}

const struct file_operations dummy_fops = {
    .release = count_release,
};

// Only the mode is read: a character device takes no write count.
struct inode dummy_inode = { .i_mode = S_IFCHR | 0600 };

struct file *dummy_file(fmode_t mode = FMODE_READ, atomic_t *counter = &stray_releases)
{
    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return nullptr;
    f->f_flags = O_RDONLY;
    f->f_mode = mode;
    f->f_op = &dummy_fops;
    f->f_inode = &dummy_inode;
    f->private_data = counter;
    return f;
}

// An empty table in the layout of a fresh one, to copy from.
struct files_struct empty_files = {
    .count = ATOMIC_INIT(1),
    .fdt = &empty_files.fdtab,
    .fdtab = {
        .max_fds = NR_OPEN_DEFAULT,
        .fd = &empty_files.fd_array[0],
        .close_on_exec = empty_files.close_on_exec_init,
        .open_fds = empty_files.open_fds_init,
        .rcu = {},
    },
    .file_lock = __SPIN_LOCK_UNLOCKED(empty_files.file_lock),
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .fd_array = {},
};

// Gives the test a private, empty descriptor table for its scope; the old
// one comes back at the end and the private one is dropped, closing what
// is left in it.
class private_table {
public:
    private_table()
    {
        int err;
        struct files_struct *n = dup_fd(&empty_files, &err);
        if (!n)
            return;
        task_lock(current);
        old_ = current->files;
        current->files = n;
        task_unlock(current);
        ok_ = true;
    }
    ~private_table()
    {
        if (ok_)
            reset_files_struct(old_);
    }
    private_table(const private_table &) = delete;
    private_table &operator=(const private_table &) = delete;
    bool ok() const { return ok_; }
    struct files_struct *files() const { return current->files; }
private:
    struct files_struct *old_ = nullptr;
    bool ok_ = false;
};

unsigned int capacity(struct files_struct *files)
{
    return files_fdtable(files)->max_fds;
}

} // namespace

KTEST(fdtable, grows_in_power_of_two_kilobyte_steps)
{
    private_table t;
    KASSERT(t.ok());
    struct files_struct *files = t.files();
    KEXPECT_EQ(capacity(files), 32U, "a fresh table holds 32");

    const struct { unsigned int fd, cap; } steps[] = {
        { 31, 32 }, { 32, 256 }, { 255, 256 }, { 256, 512 }, { 767, 1024 },
    };
    for (auto s : steps) {
        int fd = __alloc_fd(files, s.fd, s.fd + 1, 0);
        KEXPECT_EQ(fd, (int)s.fd, "reserving %u", s.fd);
        KEXPECT_EQ(capacity(files), s.cap, "capacity after reserving %u", s.fd);
    }
}

KTEST(fdtable, nr_open_limits_growth_only)
{
    private_table t;
    KASSERT(t.ok());
    struct files_struct *files = t.files();
    unsigned int saved = sysctl_nr_open;
    sysctl_nr_open = 1000;

    // 1024 clipped to 1000, rounded up to whole words: 1024 again.
    KEXPECT_EQ(__alloc_fd(files, 998, 4096, 0), 998);
    KEXPECT_EQ(capacity(files), 1024U);
    KEXPECT_EQ(__alloc_fd(files, 1023, 4096, 0), 1023, "nr_open does not bound allocation");
    KEXPECT_EQ(__alloc_fd(files, 1024, 4096, 0), -EMFILE, "no growth past nr_open");
    KEXPECT_EQ(capacity(files), 1024U);
    sysctl_nr_open = saved;
}

KTEST(fdtable, lowest_free_descriptor_and_limits)
{
    private_table t;
    KASSERT(t.ok());
    struct files_struct *files = t.files();

    for (int i = 0; i < 10; i++)
        KEXPECT_EQ(get_unused_fd_flags(0), i);
    put_unused_fd(3);
    KEXPECT_EQ(get_unused_fd_flags(0), 3, "a closed low descriptor is reused first");
    KEXPECT_EQ(get_unused_fd_flags(0), 10);
    // A search from above the hint leaves the hint alone.
    KEXPECT_EQ(__alloc_fd(files, 20, 1024, 0), 20);
    KEXPECT_EQ(get_unused_fd_flags(0), 11);
    KEXPECT_EQ(__alloc_fd(files, 30, 30, 0), -EMFILE, "start at the end");
}

KTEST(fdtable, dup2_and_dup3_rules)
{
    private_table t;
    KASSERT(t.ok());
    static atomic_t releases;
    atomic_set(&releases, 0);

    struct file *f = dummy_file(FMODE_READ, &releases);
    KASSERT(f);
    int fd = get_unused_fd_flags(0);
    KASSERT(fd == 0);
    fd_install(0, f);
    for (int i = 1; i <= 5; i++)
        KEXPECT_EQ(sys_dup(0), i);
    KEXPECT_EQ(file_count(f), 6);

    KEXPECT_EQ(sys_dup2(5, 5), 5, "same open descriptor");
    KEXPECT_EQ(sys_close(5), 0);
    KEXPECT_EQ(sys_dup2(5, 5), -EBADF, "same closed descriptor");
    KEXPECT_EQ(sys_dup3(4, 4, 0), -EINVAL);
    KEXPECT_EQ(sys_dup3(4, 7, 1), -EINVAL, "unknown flag bit");
    unsigned int limit = (unsigned int)rlimit(RLIMIT_NOFILE);
    KEXPECT_EQ(sys_dup3(4, limit, 0), -EBADF, "at RLIMIT_NOFILE");
    KEXPECT_EQ(sys_dup3(9, 7, 0), -EBADF, "closed source");

    KEXPECT_EQ(sys_dup3(4, 7, O_CLOEXEC), 7);
    KEXPECT(get_close_on_exec(7), "dup3 with O_CLOEXEC");
    KEXPECT_EQ(sys_dup2(7, 8), 8);
    KEXPECT(!get_close_on_exec(8), "dup2 clears close-on-exec");

    // A reserved, not yet installed slot refuses to be the target.
    int reserved = get_unused_fd_flags(0);
    KEXPECT_EQ(reserved, 5);
    KEXPECT_EQ(sys_dup2(0, reserved), -EBUSY);
    KEXPECT_EQ(replace_fd(reserved, f, 0), -EBUSY);
    put_unused_fd(reserved);
    KEXPECT_EQ(sys_dup2(0, reserved), reserved, "free again after put_unused_fd");

    // Replacing an installed file closes the old one.
    struct file *g = dummy_file(FMODE_READ, &releases);
    KASSERT(g);
    KEXPECT_EQ(replace_fd(8, g, 0), 8);
    fput(g);
    KEXPECT_EQ(fget(8) == g, true);
    fput(g);
    KEXPECT_EQ(sys_close(8), 0);
    KEXPECT_EQ(sys_close(8), -EBADF);
    flush_delayed_fput();
    KEXPECT_EQ(atomic_read(&releases), 1, "g released once, f still open");
}

KTEST(fdtable, fork_copy_leaves_reserved_slots_free)
{
    private_table t;
    KASSERT(t.ok());
    struct files_struct *files = t.files();

    struct file *f = dummy_file();
    KASSERT(f);
    KEXPECT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, f);
    KEXPECT_EQ(get_unused_fd_flags(0), 1);       // reserved by a "concurrent open"
    KEXPECT_EQ(__alloc_fd(files, 40, 1024, O_CLOEXEC), 40);
    fd_install(40, get_file(f));

    int err = 0;
    struct files_struct *child = dup_fd(files, &err);
    KASSERT(child, "dup_fd: %d", err);
    struct fdtable *cfdt = files_fdtable(child);
    KEXPECT_EQ(cfdt->max_fds, 256U, "room for descriptor 40");
    KEXPECT(test_bit(0, cfdt->open_fds) && cfdt->fd[0] == f);
    KEXPECT(!test_bit(1, cfdt->open_fds), "the reserved descriptor is free in the copy");
    KEXPECT(test_bit(40, cfdt->open_fds) && test_bit(40, cfdt->close_on_exec));
    KEXPECT_EQ(child->next_fd, 0);
    KEXPECT_EQ(file_count(f), 4, "the copy holds its own references");
    put_files_struct(child);
    KEXPECT_EQ(file_count(f), 2);
    put_unused_fd(1);
}

KTEST(fdtable, close_on_exec_closes_exactly_the_marked)
{
    private_table t;
    KASSERT(t.ok());
    static atomic_t releases;
    atomic_set(&releases, 0);

    const unsigned int marked[] = { 2, 33, 300 };
    const unsigned int kept[] = { 0, 1, 34, 299 };
    for (unsigned int fd : marked) {
        struct file *f = dummy_file(FMODE_READ, &releases);
        KASSERT(f);
        KEXPECT_EQ(__alloc_fd(current->files, fd, fd + 1, O_CLOEXEC), (int)fd);
        fd_install(fd, f);
    }
    for (unsigned int fd : kept) {
        struct file *f = dummy_file(FMODE_READ, &releases);
        KASSERT(f);
        KEXPECT_EQ(__alloc_fd(current->files, fd, fd + 1, 0), (int)fd);
        fd_install(fd, f);
    }
    set_close_on_exec(1, 1);
    set_close_on_exec(1, 0);
    do_close_on_exec(current->files);
    flush_delayed_fput();
    KEXPECT_EQ(atomic_read(&releases), 3);
    rcu_read_lock();
    for (unsigned int fd : marked)
        KEXPECT(!fcheck_files(current->files, fd), "fd %u closed", fd);
    for (unsigned int fd : kept)
        KEXPECT(fcheck_files(current->files, fd), "fd %u kept", fd);
    rcu_read_unlock();
    KEXPECT_EQ(get_unused_fd_flags(0), 2, "closed descriptors are free");
}

KTEST(fdtable, path_only_files_need_raw_lookups)
{
    private_table t;
    KASSERT(t.ok());
    struct file *f = dummy_file(FMODE_PATH);
    KASSERT(f);
    KEXPECT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, f);
    KEXPECT(fget(0) == nullptr, "fget refuses a path-only file");
    struct fd light = fdget(0);
    KEXPECT(light.file == nullptr);
    struct file *raw = fget_raw(0);
    KEXPECT(raw == f);
    if (raw)
        fput(raw);
    KEXPECT_EQ(sys_dup(0), 1, "dup of a path-only descriptor");
}

namespace {

struct race {
    struct files_struct *files;
    atomic_t stop;
    atomic_t lookups;
    atomic_t bad;
};

// Uses the test's table as its own for its lifetime.
struct files_struct *adopt_table(struct files_struct *shared)
{
    atomic_inc(&shared->count);
    task_lock(current);
    struct files_struct *mine = current->files;
    current->files = shared;
    task_unlock(current);
    return mine;
}

int race_reader(void *arg)
{
    auto *r = (struct race *)arg;
    struct files_struct *mine = adopt_table(r->files);
    unsigned int fd = 0;
    while (!atomic_read(&r->stop)) {
        struct file *f = fget(fd);
        if (f) {
            // A looked-up file is never one whose count reached zero.
            if (f->f_op != &dummy_fops || file_count(f) < 1)
                atomic_inc(&r->bad);
            atomic_inc(&r->lookups);
            fput(f);
        }
        struct fd lf = fdget(fd);
        if (lf.file)
            fdput(lf);
        fd = (fd + 1) & 3;
    }
    reset_files_struct(mine);
    return kthread_wait_for_stop();
}

} // namespace

KTEST(fdtable, lookups_race_with_close_and_replace)
{
    private_table t;
    KASSERT(t.ok());
    static atomic_t releases;
    atomic_set(&releases, 0);
    struct race r = { t.files(), ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0) };

    constexpr int nr_readers = 3;
    struct task_struct *readers[nr_readers];
    for (int i = 0; i < nr_readers; i++) {
        readers[i] = kthread_run(race_reader, &r, "fdrace/%d", i);
        KASSERT(!IS_ERR(readers[i]));
    }

    int created = 0;
    for (int round = 0; round < 4000; round++) {
        struct file *f = dummy_file(FMODE_READ, &releases);
        KASSERT(f);
        created++;
        unsigned int fd = (unsigned int)round & 3;
        if (round & 4) {
            KEXPECT_EQ(replace_fd(fd, f, 0), (int)fd);
            fput(f);
        } else {
            int nfd = get_unused_fd_flags(0);
            if (nfd < 0) {
                fput(f);
                continue;
            }
            fd_install((unsigned int)nfd, f);
        }
        if (round % 3 == 0)
            sys_close(fd);
        // On one CPU the readers run only when this loop sleeps.
        if (round % 500 == 499)
            msleep(1);
        // Grow the table now and then under the readers.
        if (round % 1000 == 999) {
            int big = __alloc_fd(t.files(), 300 * (unsigned int)(round / 1000 + 1), 4096, 0);
            KEXPECT(big >= 0);
        }
    }
    for (unsigned int fd = 0; fd < capacity(t.files()); fd++)
        sys_close(fd);
    atomic_set(&r.stop, 1);
    for (int i = 0; i < nr_readers; i++)
        kthread_stop(readers[i]);

    // Readers' last references were dropped by kernel threads: deferred.
    flush_delayed_fput();
    KEXPECT_EQ(atomic_read(&r.bad), 0, "a dead or foreign file was looked up");
    KEXPECT(atomic_read(&r.lookups) > 0, "the readers found files");
    KEXPECT_EQ(atomic_read(&releases), created, "every file released exactly once");
}

KTEST(file, kernel_thread_release_is_deferred)
{
    static atomic_t releases;
    atomic_set(&releases, 0);
    struct file *f = dummy_file(FMODE_READ, &releases);
    KASSERT(f);
    WRITE_ONCE(last_releaser, nullptr);
    fput(f);
    // This test runs in a kernel thread: the work item releases it later.
    for (int i = 0; i < 50 && !atomic_read(&releases); i++)
        msleep(4);
    KEXPECT_EQ(atomic_read(&releases), 1, "released by the work item within a few ticks");
    KEXPECT(READ_ONCE(last_releaser) != current, "released in the dropping thread");

    struct file *g = dummy_file(FMODE_READ, &releases);
    KASSERT(g);
    __fput_sync(g);
    KEXPECT_EQ(atomic_read(&releases), 2, "__fput_sync releases at once");

    struct file *h = dummy_file(FMODE_READ, &releases);
    KASSERT(h);
    put_filp(h);
    KEXPECT_EQ(atomic_read(&releases), 2, "put_filp runs no release");
}

namespace {

struct slow_release {
    struct completion entered;
    struct completion go;
    atomic_t released;
    atomic_t flushed;
};

slow_release *slow;

int held_release(struct inode *, struct file *)
{
    complete(&slow->entered);
    wait_for_completion(&slow->go);
    atomic_set(&slow->released, 1);
    return 0;
}

const struct file_operations held_fops = {
    .release = held_release,
};

int flusher_fn(void *)
{
    flush_delayed_fput();
    atomic_set(&slow->flushed, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// The work item takes the whole list before it releases: a flush that
// finds the list empty must still wait for the release in progress, or its
// caller sees the file (and what it pins) alive after the flush.
KTEST(file, flush_waits_for_the_release_the_work_item_runs)
{
    static slow_release sr;
    init_completion(&sr.entered);
    init_completion(&sr.go);
    atomic_set(&sr.released, 0);
    atomic_set(&sr.flushed, 0);
    slow = &sr;
    struct file *f = dummy_file();
    KASSERT(f);
    f->f_op = &held_fops;
    fput(f);
    // A guard against a work item that never runs.
    KASSERT(wait_for_completion_timeout(&sr.entered, 60 * HZ), "the work item released");
    struct task_struct *t = kthread_run(flusher_fn, nullptr, "fput-flusher");
    if (IS_ERR(t)) {
        complete(&sr.go);
        KASSERT(false, "no flusher thread");
    }
    locking_ktest::wait_until_asleep(t);
    KEXPECT(!atomic_read(&sr.flushed), "the flush returned during the release");
    complete(&sr.go);
    kthread_stop(t);
    KEXPECT(atomic_read(&sr.flushed) && atomic_read(&sr.released));
}

namespace {

// A set's teardown held in the window where a watch has left its file's
// list but the file's lock is not yet let go.
struct unlink_window {
    struct file *watched;
    struct completion unlinked;
    struct completion go;
    struct task_struct *remover;
    atomic_t grace_done;
};

unlink_window *uw;

void hold_after_unlink(struct file *file)
{
    if (file != uw->watched)
        return;
    epoll_detail::unlinked_hook = nullptr;
    WRITE_ONCE(uw->remover, current);
    complete(&uw->unlinked);
    wait_for_completion(&uw->go);
}

int release_set_fn(void *set)
{
    __fput_sync((struct file *)set);
    return locking_ktest::wait_for_stop();
}

int release_watched_fn(void *file)
{
    __fput_sync((struct file *)file);
    return 0;
}

int rcu_barrier_fn(void *)
{
    rcu_barrier();
    atomic_set(&uw->grace_done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// The last reference to an epoll set and to a file it watches go in two
// threads at once. The set's teardown holds no reference on the file: once
// the watch is off the file's list, the file's release finds no watch and
// frees it after a grace period. That grace period must wait for the
// teardown to let go of the file's lock, or the unlock writes freed memory.
KTEST(file, epoll_teardown_outlasts_the_release_of_a_watched_file)
{
    private_table t;
    KASSERT(t.ok());
    int xfd = (int)sys_eventfd2(0, 0);
    KASSERT(xfd >= 0);
    int efd = (int)sys_epoll_create1(0);
    KASSERT(efd >= 0);
    struct epoll_event ev = { EPOLLIN, 7 };
    {
        ktest_fs::kernel_ds ds;
        KASSERT(sys_epoll_ctl(efd, EPOLL_CTL_ADD, xfd,
                              user_ptr<struct epoll_event>((unsigned long)&ev)) == 0);
    }
    struct file *set = fget((unsigned int)efd);
    struct file *watched = fget((unsigned int)xfd);
    KASSERT(set && watched);
    sys_close((unsigned int)efd);
    sys_close((unsigned int)xfd);

    static unlink_window w;
    w.watched = watched;
    init_completion(&w.unlinked);
    init_completion(&w.go);
    w.remover = nullptr;
    atomic_set(&w.grace_done, 0);
    uw = &w;
    epoll_detail::unlinked_hook = hold_after_unlink;
    struct task_struct *remover = kthread_run(release_set_fn, set, "ep-teardown");
    KASSERT(!IS_ERR(remover));
    KASSERT(wait_for_completion_timeout(&w.unlinked, 60 * HZ), "the teardown reached the unlink");

    // The watched file's release runs to its end meanwhile.
    struct ktest_thread_end end;
    KEXPECT_EQ(ktest_run_in_thread(release_watched_fn, watched, "ep-watched", &end), 0);
    KEXPECT(end.returned, "the watched file was released");

    // Until the teardown goes on, no grace period may end: either the
    // barrier came through (the file's memory is gone) or the teardown is
    // a reader that holds every grace period up.
    struct task_struct *barrier = kthread_run(rcu_barrier_fn, nullptr, "ep-barrier");
    KASSERT(!IS_ERR(barrier));
    KEXPECT(sleep_until([&] { return atomic_read(&w.grace_done) ||
                                     READ_ONCE(w.remover->rcu_blocked_node) != nullptr; }, 60),
            "the barrier ended or waits for the teardown");
    KEXPECT_EQ(atomic_read(&w.grace_done), 0,
               "the watched file was freed while the teardown held its lock");
    complete(&w.go);
    kthread_stop(remover);
    kthread_stop(barrier);
    epoll_detail::unlinked_hook = nullptr;
}

KTEST(file, seek_helpers)
{
    struct file *f = dummy_file();
    KASSERT(f);
    constexpr loff_t eof = 1000, maxsize = 5000;
    const struct {
        loff_t start, offset;
        int whence;
        loff_t want, pos;
    } cases[] = {
        { 0, 10, SEEK_SET, 10, 10 },
        { 10, 5, SEEK_CUR, 15, 15 },
        { 15, 0, SEEK_CUR, 15, 15 },
        { 0, -10, SEEK_END, 990, 990 },
        { 0, 100, SEEK_DATA, 100, 100 },
        { 0, 1000, SEEK_DATA, -ENXIO, 0 },
        { 0, 100, SEEK_HOLE, 1000, 1000 },
        { 0, 1000, SEEK_HOLE, -ENXIO, 0 },
        { 7, -8, SEEK_CUR, -EINVAL, 7 },
        { 0, 5001, SEEK_SET, -EINVAL, 0 },
        { 0, 5000, SEEK_SET, 5000, 5000 },
    };
    for (auto c : cases) {
        f->f_pos = c.start;
        f->f_version = 1;
        loff_t r = generic_file_llseek_size(f, c.offset, c.whence, maxsize, eof);
        KEXPECT_EQ(r, c.want, "start %lld offset %lld whence %d", c.start, c.offset, c.whence);
        KEXPECT_EQ(f->f_pos, c.pos, "start %lld offset %lld whence %d", c.start, c.offset,
                   c.whence);
        if (c.pos != c.start)
            KEXPECT_EQ(f->f_version, 0ULL, "a moved position resets f_version");
    }
    f->f_pos = 3;
    KEXPECT_EQ(fixed_size_llseek(f, 0, SEEK_DATA, 10), (loff_t)-EINVAL);
    KEXPECT_EQ(noop_llseek(f, 100, SEEK_SET), 3);
    KEXPECT_EQ(no_llseek(f, 100, SEEK_SET), (loff_t)-ESPIPE);
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    KEXPECT_EQ(vfs_setpos(f, -4096, maxsize), -4096, "unsigned offsets accept negatives");
    fput(f);
    flush_delayed_fput();
}

KTEST(file, verify_area_ranges)
{
    struct file *f = dummy_file();
    KASSERT(f);
    const struct {
        loff_t pos;
        size_t count;
        bool unsigned_offsets;
        int want;
    } cases[] = {
        { 0, 100, false, 100 },
        { 0, 0x80000000u, false, -EINVAL },          // negative as signed
        { 0, 0x7ffff001u, false, 0x7ffff000 },        // shortened
        { -1, 1, false, -EINVAL },
        { -4096, 4095, true, 4095 },
        { -4096, 4096, true, -EOVERFLOW },            // wraps past zero
        { 0x7fffffffffffff00LL, 0x100, false, -EINVAL },
        { 0x7fffffffffffff00LL, 0x100, true, 0x100 },
    };
    for (auto c : cases) {
        f->f_mode = FMODE_READ | (c.unsigned_offsets ? FMODE_UNSIGNED_OFFSET : 0);
        KEXPECT_EQ(rw_verify_area(READ, f, &c.pos, c.count), c.want, "pos %lld count %zu",
                   c.pos, c.count);
    }
    fput(f);
    flush_delayed_fput();
}

namespace {

ssize_t fake_direct_io(int, struct kiocb *, const struct iovec *, loff_t, unsigned long)
{
    return 0;
}

int fake_xip_mem(struct address_space *, pgoff_t, int, void **, unsigned long *)
{
    return -EIO;
}

const struct address_space_operations no_direct_aops = {};
const struct address_space_operations direct_aops = { .direct_IO = fake_direct_io };
const struct address_space_operations xip_aops = { .get_xip_mem = fake_xip_mem };

} // namespace

// Direct I/O needs a mapping that bypasses the page cache: its own
// direct_IO, or memory the mapping hands out in place.
KTEST(file, direct_io_open_needs_a_bypassing_mapping)
{
    struct file *f = dummy_file();
    KASSERT(f);
    struct address_space mapping = {};
    f->f_mapping = &mapping;
    const struct {
        const struct address_space_operations *a_ops;
        unsigned int flags;
        int want;
    } cases[] = {
        { nullptr, O_DIRECT, -EINVAL },
        { &no_direct_aops, O_DIRECT, -EINVAL },
        { &direct_aops, O_DIRECT, 0 },
        { &xip_aops, O_DIRECT, 0 },
        { nullptr, 0, 0 },
    };
    for (auto c : cases) {
        mapping.a_ops = c.a_ops;
        f->f_flags = O_RDWR | c.flags;
        KEXPECT_EQ(open_check_o_direct(f), c.want, "a_ops %p flags %#x", c.a_ops, c.flags);
    }
    f->f_mapping = nullptr;
    fput(f);
    flush_delayed_fput();
}

namespace {

atomic_t cdev_opens;

int cdev_test_open(struct inode *, struct file *)
{
    atomic_inc(&cdev_opens);
    return 0;
}

const struct file_operations cdev_test_fops = {
    .open = cdev_test_open,
};

} // namespace

KTEST(chrdev, dynamic_majors_count_down_and_ranges_do_not_overlap)
{
    dev_t a, b;
    KASSERT(alloc_chrdev_region(&a, 0, 1, "ktest-a") == 0);
    KASSERT(alloc_chrdev_region(&b, 0, 1, "ktest-b") == 0);
    KEXPECT(MAJOR(a) <= 254 && MAJOR(a) > 0);
    KEXPECT_EQ(MAJOR(b), MAJOR(a) - 1, "the next lower free major");
    unregister_chrdev_region(a, 1);
    unsigned int m = MAJOR(b);

    // b's major is ours: claim ranges in it.
    unregister_chrdev_region(b, 1);
    KEXPECT_EQ(register_chrdev_region(MKDEV(m, 0), 10, "lo"), 0);
    const struct { unsigned int base, count; int want; } cases[] = {
        { 5, 10, -EBUSY },      // overlaps the top of 0-9
        { 10, 10, 0 },          // right after it
        { 0, 100, -EBUSY },     // covers both
        { 30, 10, 0 },
        { 25, 10, -EBUSY },     // over the bottom of 30-39
        { 20, 10, 0 },          // the gap exactly
    };
    for (auto c : cases)
        KEXPECT_EQ(register_chrdev_region(MKDEV(m, c.base), c.count, "t"), c.want,
                   "minors %u-%u", c.base, c.base + c.count - 1);
    for (unsigned int base = 0; base < 40; base += 10)
        unregister_chrdev_region(MKDEV(m, base), 10);
    KEXPECT_EQ(register_chrdev_region(MKDEV(m, 0), 100, "all"), 0, "everything given back");
    unregister_chrdev_region(MKDEV(m, 0), 100);
}

KTEST(chrdev, multi_major_ranges_are_all_or_nothing)
{
    dev_t a, b;
    // Two free adjacent majors: take two dynamic ones in a row.
    KASSERT(alloc_chrdev_region(&a, 0, 1, "ktest-a") == 0);
    KASSERT(alloc_chrdev_region(&b, 0, 1, "ktest-b") == 0);
    KASSERT(MAJOR(b) + 1 == MAJOR(a));
    unregister_chrdev_region(a, 1);
    unregister_chrdev_region(b, 1);
    unsigned int m = MAJOR(b);
    const unsigned int span = (1U << MINORBITS) + 10;

    KEXPECT_EQ(register_chrdev_region(MKDEV(m, 0), span, "wide"), 0);
    KEXPECT_EQ(register_chrdev_region(MKDEV(m + 1, 9), 1, "x"), -EBUSY);
    KEXPECT_EQ(register_chrdev_region(MKDEV(m + 1, 10), 1, "x"), 0);
    unregister_chrdev_region(MKDEV(m + 1, 10), 1);
    unregister_chrdev_region(MKDEV(m, 0), span);

    // A failure on the second major gives the first one back.
    KEXPECT_EQ(register_chrdev_region(MKDEV(m + 1, 0), 1, "blocker"), 0);
    KEXPECT_EQ(register_chrdev_region(MKDEV(m, 0), span, "wide"), -EBUSY);
    KEXPECT_EQ(register_chrdev_region(MKDEV(m, 0), 1, "free"), 0, "major m released again");
    unregister_chrdev_region(MKDEV(m, 0), 1);
    unregister_chrdev_region(MKDEV(m + 1, 0), 1);
}

KTEST(chrdev, open_binds_the_inode_and_del_stops_new_opens)
{
    dev_t dev;
    KASSERT(alloc_chrdev_region(&dev, 0, 4, "ktest-open") == 0);
    auto *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    KASSERT(inode);
    inode->i_mode = S_IFCHR | 0600;
    inode->i_rdev = dev + 2;
    INIT_LIST_HEAD(&inode->i_devices);

    struct file *f1 = dummy_file();
    KASSERT(f1);
    f1->f_op = &def_chr_fops;
    KEXPECT_EQ(chrdev_open(inode, f1), -ENXIO, "nobody claims the number yet");

    struct cdev *cd = cdev_alloc();
    KASSERT(cd);
    cd->ops = &cdev_test_fops;
    KASSERT(cdev_add(cd, dev, 4) == 0);
    atomic_set(&cdev_opens, 0);
    KEXPECT_EQ(chrdev_open(inode, f1), 0);
    KEXPECT(f1->f_op == &cdev_test_fops, "the file takes the driver's operations");
    KEXPECT(inode->i_cdev == cd, "the inode is bound");
    KEXPECT_EQ(atomic_read(&cdev_opens), 1);

    cdev_del(cd);
    struct file *f2 = dummy_file();
    KASSERT(f2);
    f2->f_op = &def_chr_fops;
    KEXPECT_EQ(chrdev_open(inode, f2), -ENXIO, "new opens fail after cdev_del");
    KEXPECT(f1->f_op == &cdev_test_fops, "the open file keeps working");

    // The open file's reference keeps the cdev; dropping it frees it and
    // unbinds the inode.
    cdev_put(inode->i_cdev);
    KEXPECT(inode->i_cdev == nullptr);
    f1->f_op = &dummy_fops;
    f2->f_op = &dummy_fops;
    fput(f1);
    fput(f2);
    flush_delayed_fput();
    kfree(inode);
    unregister_chrdev_region(dev, 4);
}

namespace {

int parent_releases;

void count_parent_release(struct kobject *kobj)
{
    parent_releases++;
    kfree(kobj);
}

struct kobj_type counted_parent_type = {
    .release = count_parent_release,
};

} // namespace

// A driver may drop its device while a file of the device's cdev is still
// open: the cdev pins its parent until its last reference goes.
KTEST(chrdev, cdev_keeps_its_parent_until_its_last_reference)
{
    dev_t dev;
    KASSERT(alloc_chrdev_region(&dev, 0, 1, "ktest-parent") == 0);
    auto *parent = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
    KASSERT(parent);
    kobject_init(parent, &counted_parent_type);
    parent_releases = 0;

    struct cdev *cd = cdev_alloc();
    KASSERT(cd);
    cd->ops = &cdev_test_fops;
    cd->kobj.parent = parent;
    KASSERT(cdev_add(cd, dev, 1) == 0);
    kobject_put(parent);    // the driver lets its device go
    KEXPECT_EQ(parent_releases, 0, "pinned by the added cdev");

    auto *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    KASSERT(inode);
    inode->i_mode = S_IFCHR | 0600;
    inode->i_rdev = dev;
    INIT_LIST_HEAD(&inode->i_devices);
    struct file *f = dummy_file();
    KASSERT(f);
    f->f_op = &def_chr_fops;
    KEXPECT_EQ(chrdev_open(inode, f), 0);
    cdev_del(cd);
    KEXPECT_EQ(parent_releases, 0, "pinned while a file is open");
    cdev_put(inode->i_cdev);    // the file's reference, as its release drops it
    KEXPECT_EQ(parent_releases, 1, "released with the cdev");
    f->f_op = &dummy_fops;
    fput(f);
    flush_delayed_fput();
    kfree(inode);
    unregister_chrdev_region(dev, 1);
}

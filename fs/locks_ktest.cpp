// File locks from inside: requests of made-up owners on a tmpfs file, so
// that waits are queued without sleeping; the deadlock walk's length, the
// waiters a change wakes, a POSIX lock outliving its descriptors, and
// owners on every CPU taking turns at one lock.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/fs.h>
#include <tovra/shmem_fs.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>

namespace {

// Owners are addresses: any distinct pointers do.
char owners[32];

void *owner(int i) { return &owners[i]; }

struct file_lock *request(struct file *f, int who, loff_t start, loff_t end, unsigned char type,
                          bool sleep)
{
    struct file_lock *fl = locks_alloc_lock();
    if (!fl)
        return nullptr;
    fl->fl_owner = owner(who);
    fl->fl_pid = 1000 + (unsigned int)who;
    fl->fl_file = f;
    fl->fl_flags = FLK_POSIX | (sleep ? FLK_SLEEP : 0);
    fl->fl_type = type;
    fl->fl_start = start;
    fl->fl_end = end;
    return fl;
}

// One request applied at once; its result.
int apply(struct file *f, int who, loff_t start, loff_t end, unsigned char type)
{
    struct file_lock *fl = request(f, who, start, end, type, false);
    if (!fl)
        return -ENOMEM;
    int r = posix_lock_file(f, fl, nullptr);
    locks_free_lock(fl);
    return r;
}

void unlock_all(struct file *f, int owners_used)
{
    for (int i = 0; i < owners_used; i++)
        apply(f, i, 0, MAX_LOFF, F_UNLCK);
}

int nr_locks(struct inode *inode)
{
    spin_guard g(&inode->i_lock);
    int n = 0;
    for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next)
        n++;
    return n;
}

// A ring of n owners: owner i holds byte i and waits for byte i + 1; the
// last asks for byte 0. Returns what the closing request got.
int ring(struct ktest *__kt, struct file *f, int n)
{
    struct file_lock *waiters[32] = {};
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(apply(f, i, i, i, F_WRLCK), 0);
    for (int i = 0; i < n - 1; i++) {
        waiters[i] = request(f, i, i + 1, i + 1, F_WRLCK, true);
        KEXPECT_EQ(posix_lock_file(f, waiters[i], nullptr), FILE_LOCK_DEFERRED, "owner %d", i);
    }
    struct file_lock *last = request(f, n - 1, 0, 0, F_WRLCK, true);
    int r = posix_lock_file(f, last, nullptr);
    if (r == FILE_LOCK_DEFERRED)
        KEXPECT_EQ(posix_unblock_lock(last), 0);
    KEXPECT_EQ(posix_unblock_lock(last), -ENOENT, "not waiting any more");
    locks_free_lock(last);
    for (int i = 0; i < n - 1; i++) {
        KEXPECT_EQ(posix_unblock_lock(waiters[i]), 0);
        locks_free_lock(waiters[i]);
    }
    unlock_all(f, n);
    return r;
}

} // namespace

// Eleven steps of the walk are compared: a cycle of twelve owners is found,
// one of thirteen (a chain of twelve waiting owners) is not.
KTEST(locks, deadlock_walk_length)
{
    struct file *f = shmem_file_setup("ktest-locks", PAGE_SIZE, 0);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(ring(__kt, f, 2), -EDEADLK, "two owners");
    KEXPECT_EQ(ring(__kt, f, 5), -EDEADLK, "five owners");
    KEXPECT_EQ(ring(__kt, f, 12), -EDEADLK, "twelve owners");
    KEXPECT_EQ(ring(__kt, f, 13), FILE_LOCK_DEFERRED, "thirteen owners");
    // A chain that does not come back is no deadlock.
    KEXPECT_EQ(apply(f, 0, 0, 0, F_WRLCK), 0);
    KEXPECT_EQ(apply(f, 1, 1, 1, F_WRLCK), 0);
    struct file_lock *w = request(f, 0, 1, 1, F_WRLCK, true);
    KEXPECT_EQ(posix_lock_file(f, w, nullptr), FILE_LOCK_DEFERRED);
    struct file_lock *x = request(f, 2, 0, 0, F_RDLCK, true);
    KEXPECT_EQ(posix_lock_file(f, x, nullptr), FILE_LOCK_DEFERRED, "owner 2 waits on 0 -> 1");
    posix_unblock_lock(w);
    posix_unblock_lock(x);
    locks_free_lock(w);
    locks_free_lock(x);
    unlock_all(f, 3);
    KEXPECT_EQ(nr_locks(file_inode(f)), 0);
    fput(f);
}

// Every change of a lock wakes all its waiters, who then find their way:
// a conversion of a write lock to read, a shrink, a split, a deletion.
KTEST(locks, changes_wake_every_waiter)
{
    struct file *f = shmem_file_setup("ktest-locks", PAGE_SIZE, 0);
    KASSERT(!IS_ERR(f));
    struct {
        const char *what;
        loff_t start, end;
        unsigned char type;
    } const changes[] = {
        { "conversion to read", 0, MAX_LOFF, F_RDLCK },
        { "shrink from the left", 0, 9, F_UNLCK },
        { "split", 100, 199, F_UNLCK },
        { "delete", 0, MAX_LOFF, F_UNLCK },
    };
    for (const auto &c : changes) {
        KEXPECT_EQ(apply(f, 0, 0, MAX_LOFF, F_WRLCK), 0);
        struct file_lock *w[3];
        for (int i = 0; i < 3; i++) {
            w[i] = request(f, 1 + i, 500 + i, 500 + i, i == 0 ? F_WRLCK : F_RDLCK, true);
            KEXPECT_EQ(posix_lock_file(f, w[i], nullptr), FILE_LOCK_DEFERRED);
        }
        KEXPECT_EQ(apply(f, 0, c.start, c.end, c.type), 0, "%s", c.what);
        for (int i = 0; i < 3; i++) {
            KEXPECT(!READ_ONCE(w[i]->fl_next), "%s: waiter %d not woken", c.what, i);
            KEXPECT_EQ(posix_unblock_lock(w[i]), -ENOENT, "%s: waiter %d still queued", c.what, i);
        }
        // After a conversion to read the readers get in, the writer not.
        if (c.type == F_RDLCK) {
            KEXPECT_EQ(posix_lock_file(f, w[1], nullptr), 0);
            KEXPECT_EQ(posix_lock_file(f, w[0], nullptr), FILE_LOCK_DEFERRED);
            posix_unblock_lock(w[0]);
        }
        for (int i = 0; i < 3; i++)
            locks_free_lock(w[i]);
        unlock_all(f, 4);
        KEXPECT_EQ(nr_locks(file_inode(f)), 0, "%s", c.what);
    }
    fput(f);
}

// A lock of another owner that is never unlocked through a close goes with
// the last release of the file it names, and the mandatory-lock checks
// see other owners only.
KTEST(locks, last_release_takes_every_lock)
{
    struct file *f = shmem_file_setup("ktest-locks", PAGE_SIZE, 0);
    KASSERT(!IS_ERR(f));
    struct inode *inode = file_inode(f);
    KEXPECT_EQ(apply(f, 0, 10, 19, F_WRLCK), 0);
    KEXPECT_EQ(apply(f, 1, 30, 39, F_RDLCK), 0);
    KEXPECT_EQ(lock_may_read(inode, 0, 9), 1);
    KEXPECT_EQ(lock_may_read(inode, 0, 10), 0, "reaches the write lock");
    KEXPECT_EQ(lock_may_read(inode, 30, 5), 1, "a read lock allows reads");
    KEXPECT_EQ(lock_may_write(inode, 30, 5), 0);
    KEXPECT_EQ(locks_mandatory_locked(f), -EAGAIN, "other owners hold locks");
    KEXPECT_EQ(nr_locks(inode), 2);
    locks_remove_flock(f);
    KEXPECT_EQ(nr_locks(inode), 0);
    KEXPECT_EQ(locks_mandatory_locked(f), 0);
    fput(f);
}

namespace {

constexpr int TURNS = 300;

struct turn_state {
    struct file *f;
    int turns_left[8];
    unsigned long counter;      // changed only under the lock
    int errors;
    struct completion done;
};

struct turn_arg {
    struct turn_state *s;
    int who;
};

// Takes the whole file TURNS times, each time bumping the counter in two
// steps with a reschedule between them.
int take_turns(void *arg)
{
    auto *a = (struct turn_arg *)arg;
    struct turn_state *s = a->s;
    for (int i = 0; i < TURNS; i++) {
        struct file_lock *fl = request(s->f, a->who, 0, MAX_LOFF, F_WRLCK, true);
        if (!fl || posix_lock_file_wait(s->f, fl)) {
            __atomic_add_fetch(&s->errors, 1, __ATOMIC_RELAXED);
            if (fl)
                locks_free_lock(fl);
            break;
        }
        locks_free_lock(fl);
        unsigned long v = READ_ONCE(s->counter);
        cond_resched();
        WRITE_ONCE(s->counter, v + 1);
        if (apply(s->f, a->who, 0, MAX_LOFF, F_UNLCK))
            __atomic_add_fetch(&s->errors, 1, __ATOMIC_RELAXED);
    }
    complete(&s->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// One owner per CPU (two per CPU when there are few), each inserting and
// deleting on its CPU's list and waiting on the others' locks: the counter
// shows whether the lock ever let two in.
KTEST(locks, owners_on_every_cpu_take_turns)
{
    static struct turn_state s;
    static struct turn_arg args[8];
    struct task_struct *t[8];
    s = {};
    init_completion(&s.done);
    s.f = shmem_file_setup("ktest-locks", PAGE_SIZE, 0);
    KASSERT(!IS_ERR(s.f));
    int n = (int)num_online_cpus() * 2;
    if (n > 8)
        n = 8;
    for (int i = 0; i < n; i++) {
        args[i] = { &s, i };
        t[i] = kthread_create(take_turns, &args[i], "locks/%d", i);
        KASSERT(!IS_ERR(t[i]));
        get_task_struct(t[i]);
        kthread_bind(t[i], (unsigned int)(i % (int)num_online_cpus()));
    }
    for (int i = 0; i < n; i++)
        wake_up_process(t[i]);
    for (int i = 0; i < n; i++)
        wait_for_completion(&s.done);
    for (int i = 0; i < n; i++) {
        kthread_stop(t[i]);
        put_task_struct(t[i]);
    }
    KEXPECT_EQ(s.errors, 0);
    KEXPECT_EQ(s.counter, (unsigned long)(n * TURNS));
    KEXPECT_EQ(nr_locks(file_inode(s.f)), 0);
    fput(s.f);
}

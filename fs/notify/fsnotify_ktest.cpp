// In-kernel tests of the notification core: the queue limit and its
// overflow record, a group torn down with records pending, marks destroyed
// while their events wait and freed only after readers are gone, one call
// for a group's inode and mount marks with the inode's ignore winning,
// priority order among groups, duplicate marks, marks added and destroyed
// on one CPU while three others dispatch events on the inode, and watches
// changed while a recompute of the inode's mask is on the way.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/fsnotify.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/delay.h>
#include <tovra/file.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fanotify.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/inotify.h>

namespace {

// A listener that queues one record per delivered event and counts
// everything the core calls.
struct test_listener {
    atomic_t handled, freed_events, freeing_marks, freed_marks, privs;
    struct fsnotify_mark *last_inode_mark, *last_mount_mark;
    u32 last_mask;
    int order[4];
    atomic_t order_n;
    int id;
    bool queue;
};

struct test_event {
    struct fsnotify_event fse;
    int id;
};

test_listener *listener_of(struct fsnotify_group *g) { return (test_listener *)g->private_data; }

int t_handle(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
             struct fsnotify_mark *vfsmount_mark, u32 mask, void *, int, const unsigned char *,
             u32)
{
    test_listener *l = listener_of(group);
    atomic_inc(&l->handled);
    l->last_inode_mark = inode_mark;
    l->last_mount_mark = vfsmount_mark;
    l->last_mask = mask;
    return 0;
}

void t_free_event(struct fsnotify_event *e)
{
    // The overflow record is made with the group, whose listener we know
    // through the record's id.
    auto *te = container_of(e, struct test_event, fse);
    kfree(te);
}

void t_freeing_mark(struct fsnotify_mark *, struct fsnotify_group *group)
{
    atomic_inc(&listener_of(group)->freeing_marks);
}

void t_free_priv(struct fsnotify_group *group)
{
    atomic_inc(&listener_of(group)->privs);
}

const struct fsnotify_ops test_ops = {
    .handle_event = t_handle,
    .free_group_priv = t_free_priv,
    .freeing_mark = t_freeing_mark,
    .free_event = t_free_event,
};

struct test_mark {
    struct fsnotify_mark m;
    test_listener *l;
};

void t_free_mark(struct fsnotify_mark *m)
{
    auto *tm = container_of(m, struct test_mark, m);
    atomic_inc(&tm->l->freed_marks);
    kfree(tm);
}

struct fsnotify_group *new_group(test_listener *l, unsigned int priority = 0)
{
    struct fsnotify_group *g = fsnotify_alloc_group(&test_ops);
    if (IS_ERR(g))
        return nullptr;
    g->private_data = l;
    g->priority = priority;
    return g;
}

struct test_event *new_event(u32 mask, int id)
{
    auto *e = (struct test_event *)kmalloc(sizeof(struct test_event), GFP_KERNEL);
    fsnotify_init_event(&e->fse, nullptr, mask);
    e->id = id;
    return e;
}

struct fsnotify_mark *new_mark(test_listener *l, u32 mask)
{
    auto *tm = (struct test_mark *)kzalloc(sizeof(struct test_mark), GFP_KERNEL);
    fsnotify_init_mark(&tm->m, t_free_mark);
    tm->l = l;
    tm->m.mask = mask;
    return &tm->m;
}

// The record ids in the queue, oldest first; n at most max.
int queued_ids(struct fsnotify_group *g, int *ids, int max)
{
    mutex_guard guard(&g->notification_mutex);
    int n = 0;
    struct fsnotify_event *e;
    list_for_each_entry(e, &g->notification_list, list) {
        if (n < max)
            ids[n] = container_of(e, struct test_event, fse)->id;
        n++;
    }
    return n;
}

// A tmpfs with one file for the case's time.
struct scratch {
    ktest_fs::mounted_fs fs{ "/ktest_fsnotify", "tmpfs" };
    struct path path = {};
    bool ok = false;
    scratch()
    {
        if (!fs.ok())
            return;
        struct file *f = filp_open("/ktest_fsnotify/f", O_CREAT | O_RDWR, 0644);
        if (IS_ERR(f))
            return;
        filp_close(f, nullptr);
        flush_delayed_fput();
        ok = kern_path("/ktest_fsnotify/f", LOOKUP_FOLLOW, &path) == 0;
    }
    ~scratch()
    {
        if (ok)
            path_put(&path);
    }
    struct inode *inode() const { return path.dentry->d_inode; }
};

bool wait_count(atomic_t *v, int n)
{
    return sleep_until([&] { return atomic_read(v) >= n; }, 30);
}

} // namespace

KTEST(fsnotify, queue_limit_overflow_record_once_until_read)
{
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    g->overflow_event = &new_event(FSN_Q_OVERFLOW, -1)->fse;
    g->max_events = 2;
    int results[4];
    for (int i = 0; i < 4; i++) {
        struct test_event *e = new_event(FSN_MODIFY, i);
        results[i] = fsnotify_add_notify_event(g, &e->fse, nullptr);
        if (results[i])
            fsnotify_destroy_event(g, &e->fse);
    }
    KEXPECT_EQ(results[0], 0);
    KEXPECT_EQ(results[1], 0);
    KEXPECT_EQ(results[2], 2, "the third record overflows");
    KEXPECT_EQ(results[3], 2);
    int ids[4];
    KEXPECT_EQ(queued_ids(g, ids, 4), 3, "two records and the overflow record");
    KEXPECT_EQ(ids[2], -1);
    KEXPECT_EQ(g->q_len, 3u);

    // Drained, the overflow record can come again.
    mutex_lock(&g->notification_mutex);
    while (!fsnotify_notify_queue_is_empty(g))
        fsnotify_destroy_event(g, fsnotify_remove_notify_event(g));
    mutex_unlock(&g->notification_mutex);
    for (int i = 0; i < 3; i++) {
        struct test_event *e = new_event(FSN_MODIFY, 10 + i);
        if (fsnotify_add_notify_event(g, &e->fse, nullptr))
            fsnotify_destroy_event(g, &e->fse);
    }
    KEXPECT_EQ(queued_ids(g, ids, 4), 3);
    KEXPECT_EQ(ids[0], 10);
    KEXPECT_EQ(ids[2], -1, "the overflow record again");
    fsnotify_destroy_group(g);
    KEXPECT_EQ(atomic_read(&l.privs), 1);
}

KTEST(fsnotify, group_torn_down_with_pending_records_frees_each_once)
{
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    g->overflow_event = &new_event(FSN_Q_OVERFLOW, -1)->fse;
    g->max_events = 3;
    int full = 0;
    for (int i = 0; i < 5; i++) {
        struct test_event *e = new_event(FSN_ACCESS, i);
        if (fsnotify_add_notify_event(g, &e->fse, nullptr)) {
            fsnotify_destroy_event(g, &e->fse);
            full++;
        }
    }
    KEXPECT_EQ(full, 2);
    // Frees go through t_free_event, which kfree()s: a double free of a
    // record or of the overflow record would be reported by the allocator.
    fsnotify_destroy_group(g);
    KEXPECT_EQ(atomic_read(&l.privs), 1, "the private part went with the last reference");
}

KTEST(fsnotify, mark_destroyed_while_its_events_wait)
{
    scratch s;
    KASSERT(s.ok);
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    struct fsnotify_mark *m = new_mark(&l, FSN_MODIFY | FSN_ATTRIB);
    KEXPECT_EQ(fsnotify_add_mark(m, g, s.inode(), nullptr, 0), 0);
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, FSN_MODIFY | FSN_ATTRIB);
    KEXPECT(m->flags & MARK_FLAG_OBJECT_PINNED, "a mark that wants events pins its inode");
    for (int i = 0; i < 3; i++)
        fsnotify(s.inode(), FSN_MODIFY, s.inode(), FSNOTIFY_EVENT_INODE, nullptr, 0);
    KEXPECT_EQ(atomic_read(&l.handled), 3);
    struct test_event *e = new_event(FSN_MODIFY, 1);
    KEXPECT_EQ(fsnotify_add_notify_event(g, &e->fse, nullptr), 0);

    fsnotify_destroy_mark(m, g);
    fsnotify_destroy_mark(m, g);
    KEXPECT_EQ(atomic_read(&l.freeing_marks), 1, "a second destroy is a no-op");
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, 0u);
    fsnotify_put_mark(m);   // the creator's
    KEXPECT(wait_count(&l.freed_marks, 1), "freed after its grace period");
    fsnotify(s.inode(), FSN_MODIFY, s.inode(), FSNOTIFY_EVENT_INODE, nullptr, 0);
    KEXPECT_EQ(atomic_read(&l.handled), 3, "nothing reaches a destroyed mark");
    int ids[2];
    KEXPECT_EQ(queued_ids(g, ids, 2), 1, "the queued record outlives the mark");
    fsnotify_destroy_group(g);
    KEXPECT_EQ(atomic_read(&l.privs), 1);
}

KTEST(fsnotify, duplicate_mark_refused_and_freed)
{
    scratch s;
    KASSERT(s.ok);
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    struct fsnotify_mark *a = new_mark(&l, FSN_OPEN);
    struct fsnotify_mark *b = new_mark(&l, FSN_CLOSE_WRITE);
    KEXPECT_EQ(fsnotify_add_mark(a, g, s.inode(), nullptr, 0), 0);
    KEXPECT_EQ(fsnotify_add_mark(b, g, s.inode(), nullptr, 0), -EEXIST);
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, FSN_OPEN, "the refused mark adds nothing");
    KEXPECT(!(b->flags & MARK_FLAG_ALIVE));
    fsnotify_put_mark(b);
    KEXPECT(wait_count(&l.freed_marks, 1), "the refused mark is freed");
    KEXPECT_EQ(atomic_read(&l.freeing_marks), 0);
    struct fsnotify_mark *found = fsnotify_find_inode_mark(g, s.inode());
    KEXPECT_EQ(found, a);
    if (found)
        fsnotify_put_mark(found);
    fsnotify_put_mark(a);
    fsnotify_destroy_group(g);
    KEXPECT(wait_count(&l.freed_marks, 2));
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, 0u);
}

KTEST(fsnotify, inode_and_mount_marks_in_one_call)
{
    scratch s;
    KASSERT(s.ok);
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    struct fsnotify_mark *im = new_mark(&l, FSN_MODIFY);
    struct fsnotify_mark *mm = new_mark(&l, FSN_ACCESS | FSN_MODIFY);
    KEXPECT_EQ(fsnotify_add_mark(im, g, s.inode(), nullptr, 0), 0);
    KEXPECT_EQ(fsnotify_add_mark(mm, g, nullptr, s.path.mnt, 0), 0);

    fsnotify(s.inode(), FSN_MODIFY, &s.path, FSNOTIFY_EVENT_PATH, nullptr, 0);
    KEXPECT_EQ(atomic_read(&l.handled), 1, "one call for both marks");
    KEXPECT_EQ(l.last_inode_mark, im);
    KEXPECT_EQ(l.last_mount_mark, mm);

    // The inode's ignore wins over the mount's interest.
    spin_lock(&im->lock);
    fsnotify_set_mark_ignored_mask_locked(im, FSN_ACCESS);
    spin_unlock(&im->lock);
    fsnotify(s.inode(), FSN_ACCESS, &s.path, FSNOTIFY_EVENT_PATH, nullptr, 0);
    KEXPECT_EQ(atomic_read(&l.handled), 1, "ignored by the inode mark");
    // A modification clears an ignore that does not survive it.
    fsnotify(s.inode(), FSN_MODIFY, &s.path, FSNOTIFY_EVENT_PATH, nullptr, 0);
    KEXPECT_EQ(im->ignored_mask, 0u);
    fsnotify(s.inode(), FSN_ACCESS, &s.path, FSNOTIFY_EVENT_PATH, nullptr, 0);
    KEXPECT_EQ(atomic_read(&l.handled), 3);
    KEXPECT_EQ(l.last_mount_mark, mm);
    KEXPECT_EQ(l.last_mask, FSN_ACCESS);
    // One that survives stays.
    spin_lock(&im->lock);
    fsnotify_set_mark_ignored_mask_locked(im, FSN_ACCESS);
    im->flags |= MARK_FLAG_IGNORED_SURV_MODIFY;
    spin_unlock(&im->lock);
    fsnotify(s.inode(), FSN_MODIFY, &s.path, FSNOTIFY_EVENT_PATH, nullptr, 0);
    KEXPECT_EQ(im->ignored_mask, FSN_ACCESS);

    fsnotify_put_mark(im);
    fsnotify_put_mark(mm);
    fsnotify_destroy_group(g);
    KEXPECT(wait_count(&l.freed_marks, 2));
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, 0u);
}

// The file hooks skip the dispatch only while nobody can hear: a write and
// a read through the file reach a mark on the file's mount (the inode has
// none) and one on the inode alone, and once the marks are gone the mount
// count is back where it was.
KTEST(fsnotify, file_hooks_reach_mount_and_inode_marks)
{
    scratch s;
    KASSERT(s.ok);
    int mount_marks = atomic_read(&fsnotify_mount_marks);
    struct file *f = filp_open("/ktest_fsnotify/f", O_RDWR, 0);
    KASSERT(!IS_ERR(f));
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    KEXPECT(!s.inode()->i_fsnotify_marks.first);

    struct fsnotify_mark *mm = new_mark(&l, FSN_ACCESS | FSN_MODIFY);
    KEXPECT_EQ(fsnotify_add_mark(mm, g, nullptr, s.path.mnt, 0), 0);
    KEXPECT_EQ(atomic_read(&fsnotify_mount_marks), mount_marks + 1);
    fsnotify_modify(f);
    KEXPECT_EQ(atomic_read(&l.handled), 1, "mount mark, write");
    KEXPECT_EQ(l.last_mount_mark, mm);
    fsnotify_access(f);
    KEXPECT_EQ(atomic_read(&l.handled), 2, "mount mark, read");
    KEXPECT_EQ(l.last_mask, FSN_ACCESS);
    fsnotify_destroy_mark(mm, g);
    fsnotify_put_mark(mm);
    KEXPECT_EQ(atomic_read(&fsnotify_mount_marks), mount_marks);

    struct fsnotify_mark *im = new_mark(&l, FSN_MODIFY);
    KEXPECT_EQ(fsnotify_add_mark(im, g, s.inode(), nullptr, 0), 0);
    fsnotify_modify(f);
    KEXPECT_EQ(atomic_read(&l.handled), 3, "inode mark");
    KEXPECT_EQ(l.last_inode_mark, im);
    fsnotify_destroy_mark(im, g);
    fsnotify_put_mark(im);
    fsnotify_modify(f);
    KEXPECT_EQ(atomic_read(&l.handled), 3, "no marks left");

    filp_close(f, nullptr);
    fsnotify_destroy_group(g);
    KEXPECT(wait_count(&l.freed_marks, 2));
}

namespace {

atomic_t order_seq;

int order_handle(struct fsnotify_group *group, struct inode *, struct fsnotify_mark *,
                 struct fsnotify_mark *, u32, void *, int, const unsigned char *, u32)
{
    test_listener *l = listener_of(group);
    l->order[0] = atomic_inc_return(&order_seq);
    return 0;
}

const struct fsnotify_ops order_ops = {
    .handle_event = order_handle,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
};

} // namespace

KTEST(fsnotify, higher_priority_groups_hear_first)
{
    scratch s;
    KASSERT(s.ok);
    test_listener l[3] = {};
    struct fsnotify_group *g[3];
    struct fsnotify_mark *m[3];
    // Marked lowest priority first: the list still orders them.
    for (int i = 0; i < 3; i++) {
        g[i] = fsnotify_alloc_group(&order_ops);
        KASSERT(!IS_ERR(g[i]));
        g[i]->private_data = &l[i];
        g[i]->priority = (unsigned)i;
        m[i] = new_mark(&l[i], FSN_OPEN);
        KEXPECT_EQ(fsnotify_add_mark(m[i], g[i], s.inode(), nullptr, 0), 0);
    }
    atomic_set(&order_seq, 0);
    fsnotify(s.inode(), FSN_OPEN, s.inode(), FSNOTIFY_EVENT_INODE, nullptr, 0);
    KEXPECT_EQ(l[2].order[0], 1);
    KEXPECT_EQ(l[1].order[0], 2);
    KEXPECT_EQ(l[0].order[0], 3);
    for (int i = 0; i < 3; i++) {
        fsnotify_put_mark(m[i]);
        fsnotify_destroy_group(g[i]);
    }
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, 0u);
}

namespace {

struct race {
    struct inode *inode;
    struct fsnotify_group *g;
    test_listener *l;
    atomic_t stop, done, progress;
};

int dispatcher(void *p)
{
    auto *r = (race *)p;
    while (!atomic_read(&r->stop)) {
        fsnotify(r->inode, FSN_ACCESS, r->inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
        atomic_inc(&r->progress);
        cond_resched();
    }
    atomic_inc(&r->done);
    return 0;
}

} // namespace

KTEST(fsnotify, marks_come_and_go_under_dispatch_on_four_cpus)
{
    scratch s;
    KASSERT(s.ok);
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    race r = {};
    r.inode = s.inode();
    r.g = g;
    r.l = &l;
    int cpus = 0;
    int ncpu = min_t(int, (int)num_online_cpus(), 4);
    for (int cpu = 1; cpu < ncpu; cpu++) {
        struct task_struct *t = kthread_create(dispatcher, &r, "fsn_race/%d", cpu);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned)cpu);
        wake_up_process(t);
        cpus++;
    }
    // A single CPU still interleaves the dispatcher through preemption.
    if (!cpus) {
        struct task_struct *t = kthread_run(dispatcher, &r, "fsn_race/0");
        KASSERT(!IS_ERR(t));
        cpus = 1;
    }
    constexpr int ROUNDS = 300;
    for (int i = 0; i < ROUNDS; i++) {
        struct fsnotify_mark *m = new_mark(&l, FSN_ACCESS);
        KEXPECT_EQ(fsnotify_add_mark(m, g, s.inode(), nullptr, 0), 0);
        yield();
        fsnotify_destroy_mark(m, g);
        fsnotify_put_mark(m);
    }
    atomic_set(&r.stop, 1);
    KEXPECT(sleep_until_done(&r.done, cpus, &r.progress), "dispatchers ended");
    KEXPECT(wait_count(&l.freed_marks, ROUNDS), "every mark freed, once");
    KEXPECT_EQ(atomic_read(&l.freeing_marks), ROUNDS);
    KEXPECT_EQ(s.inode()->i_fsnotify_mask, 0u);
    fsnotify_destroy_group(g);
    msleep(20);
    KEXPECT_EQ(atomic_read(&l.freed_marks), ROUNDS, "and not twice");
}

namespace {

struct flags_update {
    struct inode *dir;
    atomic_t done;
};

int update_child_flags(void *p)
{
    auto *u = (flags_update *)p;
    __fsnotify_update_child_dentry_flags(u->dir);
    atomic_inc(&u->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Two refreshes of a directory's child flags meet: one began while the
// directory watched nothing, the other after a mark asked for child events
// again. Whichever takes the directory's lock last must still flag the
// child, or the child's events never reach the mark.
KTEST(fsnotify, child_flags_follow_the_newest_mask)
{
    scratch s;
    KASSERT(s.ok);
    struct dentry *child = s.path.dentry;
    struct inode *dir = child->d_parent->d_inode;
    test_listener l = {};
    struct fsnotify_group *g = new_group(&l);
    KASSERT(g);
    constexpr u32 WANT = FSN_ON_CHILD | FSN_MODIFY;
    struct fsnotify_mark *m = new_mark(&l, WANT);
    KASSERT(fsnotify_add_mark(m, g, dir, nullptr, 0) == 0);
    KEXPECT(child->d_flags & DCACHE_PARENT_WATCHED);

    // The mark stops wanting child events: the children lose their flag.
    spin_lock(&m->lock);
    fsnotify_set_mark_mask_locked(m, 0);
    spin_unlock(&m->lock);
    fsnotify_recalc_inode_mask(dir);
    KEXPECT(!(child->d_flags & DCACHE_PARENT_WATCHED));

    // The stale refresh waits for the lock first; the mask changes back
    // under the lock; the newer refresh, of higher priority, goes first.
    flags_update stale = { dir, ATOMIC_INIT(0) }, fresh = { dir, ATOMIC_INIT(0) };
    struct task_struct *st =
        locking_ktest::make_fifo_thread(update_child_flags, &stale, 2, "ktest_fsn_stale");
    KASSERT(!IS_ERR(st));
    struct task_struct *ft =
        locking_ktest::make_fifo_thread(update_child_flags, &fresh, 1, "ktest_fsn_fresh");
    KASSERT(!IS_ERR(ft));
    spin_lock(&m->lock);
    m->mask = WANT;
    spin_unlock(&m->lock);
    spin_lock(&dir->i_lock);
    wake_up_process(st);
    locking_ktest::wait_until_blocked_on_or_done(st, &dir->i_lock.lock, &stale.done);
    // The recompute a mask change makes under this lock.
    dir->i_fsnotify_mask = WANT;
    wake_up_process(ft);
    locking_ktest::wait_until_blocked_on_or_done(ft, &dir->i_lock.lock, &fresh.done);
    spin_unlock(&dir->i_lock);
    KEXPECT(sleep_until([&] { return atomic_read(&stale.done) && atomic_read(&fresh.done); }, 30),
            "the refreshes did not finish");
    kthread_stop(st);
    kthread_stop(ft);

    KEXPECT(child->d_flags & DCACHE_PARENT_WATCHED, "the stale refresh won");
    fsnotify_parent(nullptr, child, FSN_MODIFY);
    KEXPECT_EQ(atomic_read(&l.handled), 1, "the child's event reaches the directory's mark");

    fsnotify_destroy_mark(m, g);
    fsnotify_put_mark(m);
    fsnotify_destroy_group(g);
    KEXPECT(wait_count(&l.freed_marks, 1));
}

namespace {

const char *const SCRATCH_FILE = "/ktest_fsnotify/f";

// A listener of the scratch file made through the system calls on a thread
// of its own (kernel threads share their descriptors): an inotify watch or
// an fanotify mark for FSN_ACCESS, then on go the change of its kind.
struct mask_change {
    int kind;               // 0 inotify add, 1 fanotify add, 2 fanotify remove
    long fd, wd, result;
    struct fsnotify_group *group;
    struct completion ready, go;
    atomic_t done;
};

int run_mask_change(void *p)
{
    auto *c = (mask_change *)p;
    ktest_fs::kernel_ds ds;
    auto file = as_user_ptr(SCRATCH_FILE);
    c->fd = c->kind ? sys_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY)
                    : sys_inotify_init1(IN_NONBLOCK);
    if (c->fd >= 0) {
        c->wd = c->kind ? sys_fanotify_mark((int)c->fd, FAN_MARK_ADD, FAN_ACCESS, AT_FDCWD, file)
                        : sys_inotify_add_watch((int)c->fd, file, IN_ACCESS);
        struct fd f = fdget((unsigned int)c->fd);
        c->group = (struct fsnotify_group *)f.file->private_data;
        fdput(f);
    }
    complete(&c->ready);
    wait_for_completion(&c->go);
    if (c->fd >= 0) {
        if (c->kind == 0)
            c->result = sys_inotify_add_watch((int)c->fd, file, IN_ACCESS | IN_OPEN);
        else
            c->result = sys_fanotify_mark((int)c->fd, c->kind == 1 ? FAN_MARK_ADD : FAN_MARK_REMOVE,
                                          FAN_OPEN, AT_FDCWD, file);
    }
    atomic_inc(&c->done);
    locking_ktest::wait_for_stop();
    if (c->fd >= 0)
        sys_close((unsigned int)c->fd);
    return 0;
}

// What a recompute of the inode's combined mask reads; i_lock held.
u32 marks_mask(struct inode *inode)
{
    u32 mask = 0;
    struct fsnotify_mark *m;
    hlist_for_each_entry(m, &inode->i_fsnotify_marks, i.i_list)
        mask |= m->mask;
    return mask;
}

} // namespace

// A listener's mark gains or loses a bit while a recompute of the file's
// mask runs elsewhere, one that read the marks before the change (the
// mark's lock is held until then) and stores after it: an inotify watch
// and an fanotify mark gaining FSN_OPEN while another listener's mark
// gives it up, and an fanotify mark giving FSN_OPEN up while the
// recompute of its own addition is on the way. Whatever the mask showed
// before, the change must recompute under the inode's lock, or the file's
// mask ends without a bit a mark wants (its events are lost) or with one
// nobody wants.
KTEST(fsnotify, mark_change_meets_a_recompute_of_the_inode_mask)
{
    scratch s;
    KASSERT(s.ok);
    struct inode *inode = s.inode();
    test_listener l = {};
    struct fsnotify_group *other = new_group(&l);
    KASSERT(other);

    for (int kind = 0; kind < 3; kind++) {
        struct fsnotify_mark *om = nullptr;
        if (kind < 2) {
            om = new_mark(&l, FSN_OPEN);
            KASSERT(fsnotify_add_mark(om, other, inode, nullptr, 0) == 0);
        }
        mask_change c = {};
        c.kind = kind;
        init_completion(&c.ready);
        init_completion(&c.go);
        struct task_struct *t =
            locking_ktest::make_fifo_thread(run_mask_change, &c, 1, "ktest_fsn_mask");
        KASSERT(!IS_ERR(t));
        wake_up_process(t);
        wait_for_completion(&c.ready);
        KASSERT(c.fd >= 0 && c.wd >= 0, "case %d: %ld %ld", kind, c.fd, c.wd);
        struct fsnotify_mark *mark = fsnotify_find_inode_mark(c.group, inode);
        KASSERT(mark);
        if (om) {
            // The other listener gives FSN_OPEN up; its recompute is the one below.
            spin_lock(&om->lock);
            fsnotify_set_mark_mask_locked(om, 0);
            spin_unlock(&om->lock);
        } else {
            // An addition of FSN_OPEN whose recompute has not stored yet.
            spin_lock(&mark->lock);
            fsnotify_set_mark_mask_locked(mark, mark->mask | FSN_OPEN);
            spin_unlock(&mark->lock);
        }

        spin_lock(&mark->lock);
        complete(&c.go);
        locking_ktest::wait_until_blocked_on_or_done(t, &mark->lock.lock, &c.done);
        spin_lock(&inode->i_lock);
        u32 stale = marks_mask(inode);
        spin_unlock(&mark->lock);
        locking_ktest::wait_until_blocked_on_or_done(t, &inode->i_lock.lock, &c.done);
        inode->i_fsnotify_mask = stale;
        spin_unlock(&inode->i_lock);
        KEXPECT(sleep_until([&] { return atomic_read(&c.done) != 0; }, 30),
                "case %d: the change finished", kind);
        KEXPECT(c.result >= 0, "case %d: %ld", kind, c.result);

        u32 want = kind < 2 ? FSN_OPEN : 0;
        KEXPECT_EQ(mark->mask & FSN_OPEN, want, "case %d", kind);
        {
            spin_guard g(&inode->i_lock);
            KEXPECT_EQ(inode->i_fsnotify_mask, marks_mask(inode), "case %d", kind);
        }
        if (kind == 0) {
            // The watch hears the opens it asked for (a modification would
            // be walked to every mark anyway).
            fsnotify(inode, FSN_OPEN, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
            mutex_lock(&c.group->notification_mutex);
            bool queued = !fsnotify_notify_queue_is_empty(c.group);
            KEXPECT(queued, "the watch missed the open");
            if (queued)
                KEXPECT_EQ(fsnotify_peek_notify_event(c.group)->mask, FSN_OPEN);
            mutex_unlock(&c.group->notification_mutex);
        }
        fsnotify_put_mark(mark);
        kthread_stop(t);
        flush_delayed_fput();
        if (om) {
            fsnotify_destroy_mark(om, other);
            fsnotify_put_mark(om);
        }
    }
    fsnotify_destroy_group(other);
    KEXPECT(wait_count(&l.freed_marks, 2));
}

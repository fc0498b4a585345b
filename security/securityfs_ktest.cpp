// In-kernel tests of securityfs (entries, pins, shared mounts) and of the
// ptrace scope's sysctl handler and exceptions.
#include <tovra/ktest.h>
#include <tovra/ktest_dma.h>
#include <tovra/security.h>
#include <tovra/orlet.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_super.h>
#include <tovra/libfs.h>
#include <tovra/mount.h>
#include <tovra/ptrace.h>
#include <tovra/sched.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <uapi/tovra/prctl.h>
#include <tovra/rcupdate.h>
#include <uapi/tovra/wait.h>
#include <uapi/tovra/signal.h>
#include <tovra/syscalls.h>
#include <tovra/completion.h>
#include "securityfs_internal.h"
#include "orlet_internal.h"

namespace {

const struct file_operations ktest_fops = {
    .open = simple_open,
};

} // namespace

KTEST(securityfs, entries_pin_the_file_system_once_each)
{
    // The test's own pin keeps the instance (and its root) while the last
    // of the entries below goes: without users it is shut down.
    struct dentry *holder = securityfs_create_file("ktest-holder", 0400, nullptr, nullptr,
                                                   &ktest_fops);
    KASSERT(!IS_ERR(holder), "holder: %ld", PTR_ERR(holder));
    int pins = securityfs_pin_count();
    struct dentry *dir = securityfs_create_dir("ktest", nullptr);
    KASSERT(!IS_ERR(dir), "dir: %ld", PTR_ERR(dir));
    KEXPECT_EQ(securityfs_pin_count(), pins + 1);
    KEXPECT_EQ(dir->d_inode->i_mode, (umode_t)0040755);
    KEXPECT_EQ(dir->d_inode->i_nlink, 2U);
    struct inode *root = dir->d_parent->d_inode;
    unsigned parent_links = root->i_nlink;

    struct dentry *file = securityfs_create_file("status", 0644, dir, (void *)0x1234, &ktest_fops);
    KASSERT(!IS_ERR(file), "file: %ld", PTR_ERR(file));
    KEXPECT_EQ(file->d_inode->i_mode, (umode_t)0100644);
    KEXPECT(file->d_inode->i_private == (void *)0x1234);
    KEXPECT(file->d_inode->i_fop == &ktest_fops);
    KEXPECT_EQ(securityfs_pin_count(), pins + 2);

    // Refusals leave no pin behind.
    struct dentry *again = securityfs_create_file("status", 0600, dir, nullptr, &ktest_fops);
    KEXPECT_EQ(PTR_ERR(again), (long)-EEXIST);
    KEXPECT_EQ(PTR_ERR(securityfs_create_file("nofops", 0600, dir, nullptr, nullptr)),
               (long)-EINVAL);
    KEXPECT_EQ(securityfs_pin_count(), pins + 2);

    // A removal of nothing changes nothing; a full directory stays.
    securityfs_remove(nullptr);
    securityfs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOENT)));
    securityfs_remove(dir);
    KEXPECT_EQ(securityfs_pin_count(), pins + 2);
    KEXPECT(dir->d_inode != nullptr, "a directory with entries is kept");

    securityfs_remove(file);
    KEXPECT_EQ(securityfs_pin_count(), pins + 1);
    securityfs_remove(dir);
    KEXPECT_EQ(securityfs_pin_count(), pins);
    KEXPECT_EQ(root->i_nlink, parent_links - 1);
    securityfs_remove(holder);
    KEXPECT_EQ(securityfs_pin_count(), pins - 1);
}

KTEST(securityfs, every_mount_shows_the_same_tree)
{
    struct file_system_type *type = get_fs_type("securityfs");
    KASSERT(type);
    struct dentry *file = securityfs_create_file("shared", 0400, nullptr, nullptr, &ktest_fops);
    KASSERT(!IS_ERR(file));
    struct vfsmount *a = vfs_kern_mount(type, 0, "none", nullptr);
    struct vfsmount *b = vfs_kern_mount(type, 0, "none", nullptr);
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    KEXPECT(a->mnt_sb == b->mnt_sb);
    KEXPECT_EQ(a->mnt_sb->s_magic, (unsigned long)SECURITYFS_MAGIC);
    KEXPECT(file->d_sb == a->mnt_sb, "the modules' entries are in the mounted tree");
    mntput(a);
    mntput(b);
    put_filesystem(type);
    securityfs_remove(file);
}

namespace {

struct evict_count {
    int calls;
};

void count_evict(void *data)
{
    static_cast<struct evict_count *>(data)->calls++;
}

} // namespace

// A file's eviction hook runs once, when the last of the entry, a lookup's
// reference and an open file is gone, and never for a refused creation.
KTEST(securityfs, eviction_hook_runs_when_the_last_holder_goes)
{
    struct file_system_type *type = get_fs_type("securityfs");
    KASSERT(type);
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", nullptr);
    KASSERT(!IS_ERR(mnt));
    enum holder { NONE, LOOKUP, OPEN_FILE };
    static const holder holders[] = { NONE, LOOKUP, OPEN_FILE };
    for (holder h : holders) {
        struct evict_count count = {};
        struct dentry *d =
            securityfs_create_file_evict("ktest-evict", 0400, nullptr, &count, &ktest_fops, count_evict);
        KASSERT(!IS_ERR(d), "%ld", PTR_ERR(d));
        struct evict_count refused = {};
        KEXPECT_EQ(PTR_ERR(securityfs_create_file_evict("ktest-evict", 0400, nullptr, &refused,
                                                        &ktest_fops, count_evict)),
                   (long)-EEXIST);
        struct dentry *looked = h == LOOKUP ? dget(d) : nullptr;
        struct file *f = nullptr;
        if (h == OPEN_FILE) {
            struct path path = { mnt, d };
            f = dentry_open(&path, O_RDONLY, current_cred());
            KASSERT(!IS_ERR(f));
        }
        securityfs_remove(d);
        KEXPECT_EQ(count.calls, h == NONE ? 1 : 0, "holder %d", h);
        dput(looked);
        if (f) {
            filp_close(f, nullptr);
            flush_delayed_fput();
        }
        KEXPECT_EQ(count.calls, 1, "holder %d", h);
        KEXPECT_EQ(refused.calls, 0);
    }
    mntput(mnt);
    put_filesystem(type);
}

namespace {

// Runs the scope handler on a table of the test's own: a write of 3 locks
// that table only, not the system's scope.
struct scope_table {
    int value = 0;
    int min = 0;
    int max = 3;
    struct ctl_table table = {};
    scope_table() { init(); }
    void init()
    {
        value = 0;
        min = 0;
        max = 3;
        table = {};
        table.procname = "ptrace_scope";
        table.data = &value;
        table.maxlen = sizeof(int);
        table.mode = 0644;
        table.proc_handler = orlet_dointvec_minmax;
        table.extra1 = &min;
        table.extra2 = &max;
    }
    int write(const char *text)
    {
        size_t len = strlen(text);
        loff_t pos = 0;
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        int rc = orlet_dointvec_minmax(&table, 1, as_user_ptr((void *)text), &len, &pos);
        set_fs(fs);
        return rc;
    }
};

} // namespace

KTEST(orlet, scope_bounds_and_the_lock_at_three)
{
    scope_table t;
    struct step {
        const char *text;
        int rc;
        int value;
    } steps[] = {
        { "1", 0, 1 }, { "4", -EINVAL, 1 }, { "-1", -EINVAL, 1 }, { "2", 0, 2 },
        { "0", 0, 0 }, { "3", 0, 3 },       { "1", -EINVAL, 3 },  { "0", -EINVAL, 3 },
        { "3", 0, 3 },
    };
    for (const auto &s : steps) {
        KEXPECT_EQ(t.write(s.text), s.rc, "writing %s", s.text);
        KEXPECT_EQ(t.value, s.value, "after %s", s.text);
    }
}

namespace {

constexpr int kScopeRaceRounds = 200;

// Each round one thread writes 3 to a fresh table while the other writes
// 1, released together.
struct scope_race {
    scope_table *tables;
    atomic_t arrived;
};

int scope_race_body(struct ktest_racer *r)
{
    auto *race = (struct scope_race *)r->ctx;
    for (int i = 0; i < kScopeRaceRounds; i++) {
        atomic_inc(&race->arrived);
        // A hang guard only: the other thread is at most a round behind.
        unsigned long until = jiffies + 10 * HZ;
        while (atomic_read(&race->arrived) < 2 * (i + 1) && time_before(jiffies, until))
            cpu_relax();
        (void)race->tables[i].write(r->id == 1 ? "3" : "1");
    }
    return 0;
}

} // namespace

// Whichever write goes first, the scope ends at 3: a 1 written first is
// raised, and one written after the 3 is refused. A lower value written
// while the 3 is being stored must not slip under the lock.
KTEST(orlet, a_write_racing_the_lock_at_three_cannot_lower_it)
{
    if (num_online_cpus() < 2)
        return;
    auto *tables = (scope_table *)kmalloc_array(kScopeRaceRounds, sizeof(scope_table), GFP_KERNEL);
    KASSERT(tables);
    for (int i = 0; i < kScopeRaceRounds; i++)
        tables[i].init();
    struct scope_race race = { tables, ATOMIC_INIT(0) };
    struct ktest_racer racers[2];
    KASSERT(ktest_race(racers, 2, scope_race_body, &race));
    auto lowest = [](const scope_table &t) { return *(const int *)t.table.extra1; };
    int lowered = 0, first = -1;
    for (int i = 0; i < kScopeRaceRounds; i++)
        if (tables[i].value != 3 || lowest(tables[i]) != 3) {
            lowered++;
            if (first < 0)
                first = i;
        }
    KEXPECT_EQ(lowered, 0, "first in round %d: value %d, minimum %d", first,
               first < 0 ? 3 : tables[first].value, first < 0 ? 3 : lowest(tables[first]));
    kfree(tables);
}

KTEST(orlet, scope_writes_need_cap_sys_ptrace)
{
    scope_table t;
    struct cred *cred = prepare_creds();
    KASSERT(cred);
    cap_lower(cred->cap_effective, CAP_SYS_PTRACE);
    const struct cred *old = override_creds(cred);
    KEXPECT_EQ(t.write("1"), -EPERM);
    revert_creds(old);
    put_cred(cred);
    KEXPECT_EQ(t.value, 0);
    KEXPECT_EQ(t.write("1"), 0);
}

KTEST(orlet, set_ptracer_refuses_unknown_processes)
{
    KEXPECT_EQ(orlet_task_prctl(PR_SET_PTRACER, (unsigned long)INT_MAX + 1, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(orlet_task_prctl(PR_SET_PTRACER, 0x7ffffff0, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(orlet_task_prctl(PR_SET_PTRACER, 0, 0, 0, 0), 0, "withdrawing none is no error");
    KEXPECT_EQ(orlet_task_prctl(0x7fff0000, 0, 0, 0, 0), -ENOSYS);
}

namespace {

// A process whose second thread is named as the tracer; the process ends
// and is reaped while set-ptracer holds the thread between lookup and
// recording.
struct dying_tracer {
    struct completion ready;
    struct completion go;
    struct task_struct *thread;     // referenced
    pid_t leader;
};

struct dying_tracer *dying;

int tracer_thread_waits(void *arg)
{
    wait_for_completion(&static_cast<struct dying_tracer *>(arg)->go);
    return 0;
}

int tracer_process(void *arg)
{
    auto *d = static_cast<struct dying_tracer *>(arg);
    pid_t tid = kernel_thread(tracer_thread_waits, d, CLONE_THREAD | CLONE_SIGHAND);
    if (tid > 0)
        d->thread = find_get_task_by_vpid(tid);
    complete(&d->ready);
    wait_for_completion(&d->go);
    return 0;
}

void end_tracer_process(struct task_struct *tracer)
{
    complete_all(&dying->go);
    sys_wait4(dying->leader, user_ptr<int>(), __WALL, user_ptr<struct rusage>());
    // The leader's delayed put, then its last put: its exceptions are
    // marked and it is freed.
    rcu_barrier();
    rcu_barrier();
}

} // namespace

// The exception of a tracer thread whose process went away meanwhile must
// not name the freed leader: nothing would mark it, and a task made in
// the leader's memory would pass as the tracer.
KTEST(orlet, a_tracer_whose_process_is_reaped_meanwhile_names_only_itself)
{
    struct dying_tracer d = {};
    init_completion(&d.ready);
    init_completion(&d.go);
    d.leader = kernel_thread(tracer_process, &d, SIGCHLD);
    KASSERT(d.leader > 0);
    wait_for_completion(&d.ready);
    KASSERT(d.thread);
    struct task_struct *leader = d.thread->group_leader;
    KASSERT(leader != d.thread);
    dying = &d;
    WRITE_ONCE(orlet_detail::tracer_found_hook, end_tracer_process);
    int rc = orlet_task_prctl(PR_SET_PTRACER, (unsigned long)d.thread->pid, 0, 0, 0);
    WRITE_ONCE(orlet_detail::tracer_found_hook, nullptr);
    KEXPECT_EQ(rc, 0);
    bool found;
    struct task_struct *named = orlet_detail::exception_tracer_leader(current->group_leader, &found);
    KEXPECT(found, "the exception was recorded");
    KEXPECT(named != leader, "the reaped leader is named");
    KEXPECT(named == d.thread, "the tracer names itself");
    KEXPECT_EQ(orlet_task_prctl(PR_SET_PTRACER, 0, 0, 0, 0), 0);
    put_task_struct(d.thread);
}

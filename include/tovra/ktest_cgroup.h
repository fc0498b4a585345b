#pragma once
// Helpers of the in-kernel tests of control groups: a hierarchy mounted and
// unmounted by path, a cgroup found by its directory, a task moved into
// one, and the deferred destruction drained.
#include <tovra/ktest_fs.h>
#include <tovra/cgroup.h>
#include <tovra/rcupdate.h>
#include <tovra/workqueue.h>
#include <tovra/sched/signal.h>
#include <tovra/ktest_threads.h>

namespace ktest_cgroup {

// Kill confirmation, css and cgroup frees: each an RCU grace period
// followed by the destruction queue.
inline void drain_destruction()
{
    for (int i = 0; i < 5; i++) {
        rcu_barrier_sched();
        rcu_barrier();
        flush_workqueue(cgroup_destroy_wq);
    }
}

inline struct cgroup *cgroup_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    auto *cgrp = (struct cgroup *)p.dentry->d_fsdata;
    path_put(&p);
    return cgrp;
}

inline int remove_dir(const char *path)
{
    ktest_fs::kernel_ds ds;
    return (int)sys_rmdir(as_user_ptr(path));
}

// The same for a group a case's threads have just left: a stopped thread
// is gone from its group only once its exit passes the group's part,
// after kthread_stop returned, so an rmdir meanwhile finds it busy. The
// bound only tells a task that never leaves from a loaded host.
inline int remove_dir_once_left(const char *path)
{
    int err = 0;
    sleep_until([&] { return (err = remove_dir(path)) != -EBUSY; }, 30);
    return err;
}

inline int mount_cg(const char *dir, const char *opts)
{
    int err = ktest_fs::ensure_dir(dir);
    return err ? err : (int)ktest_fs::mount_with_data("cgroup", dir, "cgroup", 0, opts);
}

// The hierarchy's root goes after its last reference, through the same
// deferred destruction: drained, so that the next case can mount the same
// controllers again at once, however late a loaded host runs the frees.
inline void unmount(const char *dir)
{
    flush_delayed_fput();
    {
        ktest_fs::kernel_ds ds;
        sys_umount(as_user_ptr(const_cast<char *>(dir)), 0);
    }
    drain_destruction();
}

inline int move(struct cgroup *cgrp, struct task_struct *t)
{
    mutex_lock(&cgroup_mutex);
    down_write(&t->signal->group_rwsem);
    int ret = cgroup_attach_task(cgrp, t, false);
    up_write(&t->signal->group_rwsem);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

} // namespace ktest_cgroup

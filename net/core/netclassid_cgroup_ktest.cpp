// The network-classifier control group on a hierarchy of its own: a new
// child starts with its parent's class id, a task that moves in has its
// open sockets retagged (other files skipped), a later change of the id
// leaves them as they are; a sock made by a task of the group, and a socket
// passed to one, takes the group's id.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_cgroup.h>
#include "sock_groups_ktest.h"
#include <tovra/cls_cgroup.h>
#include <tovra/cgroup.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/fdtable.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/syscalls.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/file.h>
#include <tovra/rcupdate.h>
#include <tovra/fs_file.h>
#include <tovra/kstrtox.h>
#include <tovra/sched/signal.h>
#include <tovra/scm.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/fcntl.h>

namespace {

struct holder {
    struct completion ready;
    struct sock *sk;
    int err;
};

// A thread with a table of its own holding a socket and a plain file.
int holder_thread(void *arg)
{
    auto *h = (holder *)arg;
    struct files_struct *displaced = nullptr;
    h->err = unshare_files(&displaced);
    if (!h->err) {
        if (displaced)
            put_files_struct(displaced);
        struct socket *sock;
        h->err = sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock);
        if (!h->err) {
            h->sk = sock->sk;
            int fd = sock_map_fd(sock, 0);
            if (fd < 0) {
                sock_release(sock);
                h->err = fd;
            }
        }
        if (!h->err) {
            ktest_fs::kernel_ds ds;
            long fd = sys_open(as_user_ptr("/"), O_RDONLY, 0);
            h->err = fd < 0 ? (int)fd : 0;
        }
    }
    complete(&h->ready);
    return kthread_wait_for_stop();
}

using ktest_cgroup::cgroup_at;
using ktest_cgroup::move;

long read_id(const char *path)
{
    char buf[32];
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
    if (r <= 0 || r >= (ssize_t)sizeof(buf))
        return -1;
    buf[r] = '\0';
    return simple_strtol(buf, nullptr, 10);
}

} // namespace

KTEST(net_cls, a_sock_made_or_passed_takes_the_group_s_id)
{
    KASSERT(ktest_fs::ensure_dir("/ktnetcls") == 0);
    char opts[] = "net_cls";
    KASSERT(ktest_fs::mount_with_data("cgroup", "/ktnetcls", "cgroup", 0, opts) == 0);
    KASSERT(ktest_fs::make_dir("/ktnetcls/c") == 0);
    KEXPECT(ktest_fs::write_text("/ktnetcls/c/net_cls.classid", "196611") > 0);

    // A socket of this task (class 0) to pass.
    struct socket *sock;
    KASSERT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
    struct sock *passed_sk = sock->sk;
    KEXPECT_EQ(passed_sk->sk_classid, 0u);
    struct file *file = sock_alloc_file(sock, 0, nullptr);
    KASSERT(!IS_ERR(file));

    sock_groups::receiver r(file);
    struct task_struct *t = kthread_run(sock_groups::receiver_thread, &r, "netcls-recv");
    KASSERT(!IS_ERR(t));
    struct cgroup *c = cgroup_at("/ktnetcls/c");
    KASSERT(c);
    KEXPECT_EQ(move(c, t), 0);
    complete(&r.moved);
    wait_for_completion(&r.done);
    KEXPECT_EQ(r.err, 0);
    KEXPECT_EQ(r.made_classid, 196611u, "a sock made in the group");
    KEXPECT_EQ(r.passed_classid, 196611u, "a socket passed into the group");
    struct cgroup *top = cgroup_at("/ktnetcls");
    KASSERT(top);
    KEXPECT_EQ(move(top, t), 0);
    kthread_stop(t);

    flush_delayed_fput();
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktnetcls/c")), 0);
    }
    flush_delayed_fput();
    ktest_fs::kernel_ds ds;
    sys_umount(as_user_ptr(const_cast<char *>("/ktnetcls")), 0);
}

KTEST(net_cls, children_inherit_and_moving_retags_existing_sockets_only)
{
    KASSERT(ktest_fs::ensure_dir("/ktnetcls") == 0);
    char opts[] = "net_cls";
    KASSERT(ktest_fs::mount_with_data("cgroup", "/ktnetcls", "cgroup", 0, opts) == 0);
    KEXPECT_EQ(read_id("/ktnetcls/net_cls.classid"), 0);
    KASSERT(ktest_fs::make_dir("/ktnetcls/a") == 0);
    KEXPECT_EQ(read_id("/ktnetcls/a/net_cls.classid"), 0);
    KEXPECT(ktest_fs::write_text("/ktnetcls/a/net_cls.classid", "65537") > 0);
    KEXPECT_EQ(read_id("/ktnetcls/a/net_cls.classid"), 65537);
    KASSERT(ktest_fs::make_dir("/ktnetcls/a/b") == 0);
    KEXPECT_EQ(read_id("/ktnetcls/a/b/net_cls.classid"), 65537);
    KEXPECT_EQ(read_id("/ktnetcls/net_cls.classid"), 0);

    holder h = {};
    init_completion(&h.ready);
    struct task_struct *t = kthread_run(holder_thread, &h, "netcls-holder");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&h.ready);
    KEXPECT_EQ(h.err, 0);
    if (!h.err) {
        KEXPECT_EQ(h.sk->sk_classid, 0u);
        struct cgroup *a = cgroup_at("/ktnetcls/a"), *top = cgroup_at("/ktnetcls");
        KASSERT(a && top);
        KEXPECT_EQ(move(a, t), 0);
        KEXPECT_EQ(h.sk->sk_classid, 65537u);
        rcu_read_lock();
        KEXPECT_EQ(task_cls_state(t)->classid, 65537u);
        rcu_read_unlock();
        // A later change reaches new members, not the sockets already tagged.
        KEXPECT(ktest_fs::write_text("/ktnetcls/a/net_cls.classid", "131074") > 0);
        KEXPECT_EQ(read_id("/ktnetcls/a/net_cls.classid"), 131074);
        KEXPECT_EQ(h.sk->sk_classid, 65537u);
        KEXPECT_EQ(move(top, t), 0);
        KEXPECT_EQ(h.sk->sk_classid, 0u);
    }
    kthread_stop(t);

    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktnetcls/a/b")), 0);
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktnetcls/a")), 0);
    }
    flush_delayed_fput();
    ktest_fs::kernel_ds ds;
    sys_umount(as_user_ptr(const_cast<char *>("/ktnetcls")), 0);
}

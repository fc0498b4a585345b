#pragma once
// For the tests of the groups a sock takes from its task: a thread with a
// descriptor table of its own that, once moved into a group, makes a sock
// and receives a passed socket, recording the class id and the priority
// index each got.
#include <tovra/completion.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/kthread.h>
#include <tovra/net.h>
#include <tovra/scm.h>
#include <tovra/slab.h>
#include <tovra/sock.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/socket.h>

namespace sock_groups {

struct receiver {
    struct completion moved, done;
    struct file *passed;            // one reference, given to the thread
    u32 made_classid, made_idx;
    u32 passed_classid, passed_idx;
    int err;

    explicit receiver(struct file *f) : passed(f), made_classid(~0u), made_idx(~0u),
                                        passed_classid(~0u), passed_idx(~0u), err(0)
    {
        init_completion(&moved);
        init_completion(&done);
    }
};

inline int receiver_thread(void *arg)
{
    auto *r = (receiver *)arg;
    struct files_struct *displaced = nullptr;
    r->err = unshare_files(&displaced);
    if (displaced)
        put_files_struct(displaced);
    wait_for_completion(&r->moved);
    struct socket *sock;
    if (!r->err && !(r->err = sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock))) {
        r->made_classid = sock->sk->sk_classid;
        r->made_idx = sock->sk->sk_cgrp_prioidx;
        sock_release(sock);
    }
    auto *fpl = (struct scm_fp_list *)kzalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
    if (!r->err && fpl) {
        fpl->count = 1;
        fpl->max = SCM_MAX_FD;
        fpl->fp[0] = r->passed;
        struct scm_cookie scm = {};
        scm.fp = fpl;
        unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr msg = {};
        msg.msg_control_user = user_ptr<void>((unsigned long)control);
        msg.msg_controllen = sizeof(control);
        kernel_ds_guard ds;
        scm_detach_fds(&msg, &scm);
        int err;
        struct socket *got = sock_from_file(r->passed, &err);
        if (got && got->sk) {
            r->passed_classid = got->sk->sk_classid;
            r->passed_idx = got->sk->sk_cgrp_prioidx;
        }
    } else {
        kfree(fpl);
        fput(r->passed);
        r->err = r->err ?: -ENOMEM;
    }
    complete(&r->done);
    return kthread_wait_for_stop();
}

} // namespace sock_groups

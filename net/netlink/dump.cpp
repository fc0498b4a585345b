// Netlink requests: the walker of kernel input functions, acknowledgements,
// dumps produced in parts as the reader consumes them, notifications and the
// sender's capability checks.
#include "af_netlink.h"
#include <tovra/capability.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/filter.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/skbuff.h>
#include <tovra/socket.h>
#include <tovra/user_namespace.h>


extern "C" {

// Ends a running dump without a done message (the socket is going away).
void netlink_end_dump(struct netlink_sock *nlk)
{
    struct netlink_callback *cb = &nlk->cb;
    if (cb->done)
        cb->done(cb);
    nlk->cb_running = false;
    module_put(cb->module);
    consume_skb(cb->skb);
    cb->skb = nullptr;
}

int netlink_dump(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_callback *cb;
    struct sk_buff *skb;
    struct nlmsghdr *nlh;
    // A part that fits a frame of the receive ring has one held while it
    // is built: a full ring then stops the dump where it is, to go on when
    // the reader has made room, instead of dropping a part it produced.
    struct nl_mmap_hdr *frame = nullptr;
    int len, err = -ENOBUFS;

    mutex_lock(nlk->cb_mutex);
    if (!nlk->cb_running) {
        err = -EINVAL;
        goto errout;
    }
    cb = &nlk->cb;
    {
        unsigned int alloc_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc
                                                                       : NLMSG_GOODSIZE;
        if (!netlink_rx_is_mmaped(sk) && atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
            goto errout;
        err = netlink_ring_reserve(sk, alloc_size, &frame);
        if (err)
            goto errout;
        err = -ENOBUFS;
        skb = netlink_alloc_skb(sk, alloc_size, nlk->portid, GFP_KERNEL);
        if (!skb) {
            netlink_ring_unreserve(sk, frame);
            goto errout;
        }
    }
    netlink_skb_set_owner_r(skb, sk);

    len = cb->dump(skb, cb);
    if (len > 0) {
        mutex_unlock(nlk->cb_mutex);
        if (sk_filter(sk, skb)) {
            kfree_skb(skb);
            netlink_ring_unreserve(sk, frame);
        } else {
            netlink_sendskb_frame(sk, skb, frame);
        }
        return 0;
    }

    if (skb_is_nonlinear(skb) || skb_tailroom(skb) < nlmsg_total_size(sizeof(len))) {
        kfree_skb(skb);
        netlink_ring_unreserve(sk, frame);
        goto errout;
    }
    nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
                    sizeof(len), NLM_F_MULTI);
    memcpy(nlmsg_data(nlh), &len, sizeof(len));
    nl_dump_check_consistent(cb, nlh);

    if (sk_filter(sk, skb)) {
        kfree_skb(skb);
        netlink_ring_unreserve(sk, frame);
    } else {
        netlink_sendskb_frame(sk, skb, frame);
    }

    if (cb->done)
        cb->done(cb);
    nlk->cb_running = false;
    // Once the mutex is free a new dump may fill the callback in: its
    // module and request are not this dump's to release.
    {
        struct module *module = cb->module;
        struct sk_buff *request = cb->skb;
        mutex_unlock(nlk->cb_mutex);
        module_put(module);
        consume_skb(request);
    }
    return 0;

errout:
    mutex_unlock(nlk->cb_mutex);
    return err;
}

int netlink_dump_resume(struct sock *sk)
{
    int err = netlink_dump(sk);
    // The caller saw the dump running without the callback mutex: another
    // reader may have produced its last part since. Nothing is wrong then.
    if (err == -EINVAL)
        return 0;
    if (err) {
        sk->sk_err = -err;
        sk->sk_error_report(sk);
    }
    return err;
}

} // extern "C"

extern "C" {

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control)
{
    // A request in a ring frame is copied so that the frame is free at once.
    if (NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED) {
        // The parts read the request through cb->nlh long after the frame
        // went back to user space: point it into the copy.
        size_t offset = (size_t)((const unsigned char *)nlh - skb->data);
        skb = skb_copy(skb, GFP_KERNEL);
        if (skb == nullptr)
            return -ENOBUFS;
        nlh = (const struct nlmsghdr *)(skb->data + offset);
    } else {
        atomic_inc(&skb->users);
    }

    struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (sk == nullptr) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    struct netlink_sock *nlk = nlk_sk(sk);
    mutex_lock(nlk->cb_mutex);
    int ret;
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->module)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }
    {
        struct netlink_callback *cb = &nlk->cb;
        memset(cb, 0, sizeof(*cb));
        cb->dump = control->dump;
        cb->done = control->done;
        cb->nlh = nlh;
        cb->data = control->data;
        cb->module = control->module;
        cb->min_dump_alloc = control->min_dump_alloc;
        cb->skb = skb;
    }
    nlk->cb_running = true;
    mutex_unlock(nlk->cb_mutex);

    ret = netlink_dump(sk);
    sock_put(sk);
    // -EINVAL: a reader of the socket produced the dump's parts, up to its
    // end, before this first call got the callback mutex.
    if (ret && ret != -EINVAL)
        return ret;
    // The dump's parts are the answer: no acknowledgement.
    return -EINTR;

error_unlock:
    // The mutex may be the socket's own: unlocked before the reference goes.
    mutex_unlock(nlk->cb_mutex);
    sock_put(sk);
    kfree_skb(skb);
    return ret;
}
EXPORT_SYMBOL(__netlink_dump_start);

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err)
{
    size_t payload = sizeof(struct nlmsgerr);
    // An error carries the whole request, an acknowledgement its header.
    if (err)
        payload += nlmsg_len(nlh);

    struct sk_buff *skb = netlink_alloc_skb(in_skb->sk, (unsigned int)nlmsg_total_size((int)payload),
                                            NETLINK_CB(in_skb).portid, GFP_KERNEL);
    if (!skb) {
        struct sock *sk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol,
                                 NETLINK_CB(in_skb).portid);
        if (sk) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
            sock_put(sk);
        }
        return;
    }

    struct nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                                       NLMSG_ERROR, (int)payload, 0);
    struct nlmsgerr *errmsg = (struct nlmsgerr *)nlmsg_data(rep);
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
    netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}
EXPORT_SYMBOL(netlink_ack);

int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *))
{
    while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
        struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
        int err = 0;
        if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
            return 0;

        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = cb(skb, nlh);
            if (err == -EINTR)
                goto skip;
        }
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
            netlink_ack(skb, nlh, err);
    skip:
        unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}
EXPORT_SYMBOL(netlink_rcv_skb);

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group,
                 int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        u32 exclude_portid = 0;
        if (report) {
            atomic_inc(&skb->users);
            exclude_portid = portid;
        }
        // A positive result counts as success.
        err = nlmsg_multicast(sk, skb, exclude_portid, group, flags);
    }
    if (report) {
        int err2 = nlmsg_unicast(sk, skb, portid);
        if (!err || err == -ESRCH)
            err = err2;
    } else if (!group) {
        // Sent nowhere: the buffer is the caller's no more all the same.
        consume_skb(skb);
    }
    return err;
}
EXPORT_SYMBOL(nlmsg_notify);

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns,
                          int cap)
{
    // A kernel sender has no file: only an explicit destination counts.
    const struct socket *sock = nsp->sk ? nsp->sk->sk_socket : nullptr;
    return ((nsp->flags & NETLINK_SKB_DST) ||
            (sock && sock->file && file_ns_capable(sock->file, user_ns, cap))) &&
           ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(__netlink_ns_capable);

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
    return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}
EXPORT_SYMBOL(netlink_ns_capable);

bool netlink_capable(const struct sk_buff *skb, int cap)
{
    return netlink_ns_capable(skb, &init_user_ns, cap);
}
EXPORT_SYMBOL(netlink_capable);

bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
    return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}
EXPORT_SYMBOL(netlink_net_capable);

} // extern "C"

// The test image's fixture family (see sock_fixture.h), registered at start-up
// so that programs reach the socket layer through it.
#include "sock_fixture.h"
#include <tovra/scm.h>
#include <tovra/net.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/string.h>
#include <uapi/tovra/errno.h>

namespace {

// The first pointer-sized bytes of skb->cb hold the packet's descriptor list, null when it carries
// none. Returning a reference lets one holder take the list and clear the slot: fixture_sendmsg
// fills it, fixture_recvmsg or fixture_free_skb empties it. The test number fixture_backlog_rcv
// reads lies just behind it.
struct scm_fp_list *&skb_fp(struct sk_buff *skb)
{
    return *(struct scm_fp_list **)skb->cb;
}

// Frees a queued packet with the descriptors it still carries.
void fixture_free_skb(struct sk_buff *skb)
{
    if (struct scm_fp_list *fp = skb_fp(skb)) {
        struct scm_cookie scm = {};
        skb_fp(skb) = nullptr;
        scm.fp = fp;
        __scm_destroy(&scm);
    }
    kfree_skb(skb);
}

void fixture_destruct(struct sock *sk)
{
    struct sk_buff *skb;
    // Packets nobody received may still carry descriptors; a plain kfree_skb would lose the list
    // in cb and leak its files.
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr)
        fixture_free_skb(skb);
}

// Records the order of the packets the owner's release hands over.
int fixture_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct fixture_sock *fs = fixture_sk(sk);
    // order has eight entries: a ninth packet is counted but its number is not recorded.
    if (fs->received < 8)
        fs->order[fs->received] = *(unsigned int *)(skb->cb + sizeof(void *));
    fs->received++;
    kfree_skb(skb);
    return 0;
}

void fixture_release_cb(struct sock *sk)
{
    struct fixture_sock *fs = fixture_sk(sk);
    // The old count is tested, so only the first call stores received; a later release cannot
    // overwrite it.
    if (!fs->release_cbs++)
        fs->release_cb_at = fs->received;
}

int fixture_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    sock->sk = nullptr;
    struct fixture_sock *fs = fixture_sk(sk);
    if (struct sock *peer = fs->peer) {
        fs->peer = nullptr;
        sock_put(peer);
    }
    // Marks the sock SOCK_DEAD, which a sending peer turns into -EPIPE. The peer's own reference
    // can keep the sock in memory past the put below.
    sock_orphan(sk);
    sock_put(sk);
    return 0;
}

int fixture_bind(struct socket *sock, struct sockaddr *addr, int len)
{
    if (len < (int)sizeof(sa_family_t) || addr->sa_family != PF_FIXTURE)
        return -EINVAL;
    struct fixture_sock *fs = fixture_sk(sock->sk);
    memcpy(&fs->name, addr, (size_t)len);
    fs->namelen = len;
    return 0;
}

int fixture_socketpair(struct socket *a, struct socket *b)
{
    // Each end holds the other, so a peer pointer stays valid after the other socket closes. The
    // two references form a cycle that fixture_release breaks.
    sock_hold(a->sk);
    sock_hold(b->sk);
    fixture_sk(a->sk)->peer = b->sk;
    fixture_sk(b->sk)->peer = a->sk;
    a->state = b->state = SS_CONNECTED;
    return 0;
}

int fixture_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer)
{
    struct sock *sk = sock->sk;
    if (peer) {
        sk = fixture_sk(sk)->peer;
        if (!sk)
            return -ENOTCONN;
    }
    struct fixture_sock *fs = fixture_sk(sk);
    // An unbound sock reports the bare family, with a length covering just that field.
    if (!fs->namelen) {
        addr->sa_family = PF_FIXTURE;
        *len = sizeof(sa_family_t);
        return 0;
    }
    memcpy(addr, &fs->name, (size_t)fs->namelen);
    *len = fs->namelen;
    return 0;
}

int fixture_ioctl(struct socket *, unsigned int, unsigned long)
{
    return -ENOIOCTLCMD;
}

int fixture_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct scm_cookie scm = {};
    // Control messages are parsed before the peer is looked at, so a bad one is reported even on
    // an unconnected sock. Once this succeeds, every exit goes through out to release what scm
    // holds.
    int err = __scm_send(sock, msg, &scm);
    if (err)
        return err;

    struct sock *peer = fixture_sk(sk)->peer;
    struct sk_buff *skb;
    err = -ENOTCONN;
    if (!peer)
        goto out;
    err = -EPIPE;
    if (sock_flag(peer, SOCK_DEAD))
        goto out;
    err = -EMSGSIZE;
    // 65536 bytes still pass; 65537 give -EMSGSIZE.
    if (len > 65536)
        goto out;
    skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto out;
    err = memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len);
    if (err) {
        // The descriptors still belong to scm here, so freeing the bare packet is enough.
        kfree_skb(skb);
        goto out;
    }
    // The list must move to the packet before queueing, as a reader may take the packet at once.
    // Clearing scm.fp keeps scm_destroy from freeing it a second time.
    skb_fp(skb) = scm.fp;
    scm.fp = nullptr;
    err = sock_queue_rcv_skb(peer, skb);
    if (err) {
        fixture_free_skb(skb);
        goto out;
    }
    err = (int)len;
out:
    scm_destroy(&scm);
    return err;
}

int fixture_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size,
                    int flags)
{
    struct sock *sk = sock->sk;
    int err;
    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // A 10-byte packet read with size 4 copies 4 bytes, sets MSG_TRUNC and returns 4; unless
    // peeked, the other 6 are lost.
    if (copied > size) {
        copied = size;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (!err) {
        msg->msg_namelen = 0;
        // A peek leaves the list in place for the read that takes the packet. If the copy failed,
        // the list also stays and is freed with the packet below.
        if (!(flags & MSG_PEEK) && skb_fp(skb)) {
            struct scm_cookie scm = {};
            scm.fp = skb_fp(skb);
            skb_fp(skb) = nullptr;
            scm_detach_fds(msg, &scm);
        }
        err = (int)copied;
    }
    // A peeked packet is still queued, so only the peek's reference is dropped; fixture_free_skb
    // would destroy descriptors a later read needs.
    if (flags & MSG_PEEK)
        skb_free_datagram(sk, skb);
    else
        fixture_free_skb(skb);
    return err;
}

const struct proto_ops fixture_ops = {
    .family = PF_UNIX,      // descriptor passing is the local family's
    .owner = THIS_MODULE,
    .release = fixture_release,
    .bind = fixture_bind,
    .connect = sock_no_connect,
    .socketpair = fixture_socketpair,
    .accept = sock_no_accept,
    .getname = fixture_getname,
    .poll = datagram_poll,
    .ioctl = fixture_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = fixture_sendmsg,
    .recvmsg = fixture_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

int fixture_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (protocol)
        return -EPROTONOSUPPORT;
    if (sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    struct sock *sk = sk_alloc(net, PF_FIXTURE, GFP_KERNEL, &fixture_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    sock->ops = &fixture_ops;
    // Set after sock_init_data, which would otherwise put its default destructor back.
    sk->sk_backlog_rcv = fixture_backlog_rcv;
    sk->sk_destruct = fixture_destruct;
    return 0;
}

const struct net_proto_family fixture_family = {
    .family = PF_FIXTURE,
    .create = fixture_create,
    .owner = THIS_MODULE,
};

int __init fixture_init(void)
{
    // The protocol comes first: once the family is registered, fixture_create can run and allocate
    // from fixture_proto.
    int err = proto_register(&fixture_proto, 1);
    if (err)
        return err;
    return sock_register(&fixture_family);
}

} // namespace

struct proto fixture_proto = {
    .release_cb = fixture_release_cb,
    .obj_size = sizeof(struct fixture_sock),
    .owner = THIS_MODULE,
    .name = "FIXTURE",
};

device_initcall(fixture_init);

// In-kernel tests of busy polling on the fixture family behind a device
// whose busy poll is scripted: which call queues a packet on the sock and
// what the others answer. Receiving spins until the packet is there (or
// once without waiting, or until the driver says its queue is busy, or
// until the time is up), sock_poll reports the busy bit and passes once
// when asked, select and poll pass again while a socket says spinning may
// pay, and a new sock takes busy_read.
#include <tovra/ktest.h>
#include <tovra/busy_poll.h>
#include <tovra/netdev_rx.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/snmp.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/poll.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <uapi/tovra/poll.h>
#include "sock_fixture.h"
#include "busy_dev_ktest.h"

namespace {

using busy_dev::sc;

// The scripted packet onto the fixture sock.
bool deliver_to(void *arg)
{
    struct sk_buff *skb = alloc_skb(16, GFP_ATOMIC);
    if (!skb)
        return false;
    memcpy(skb_put(skb, 2), "bp", 2);
    if (sock_queue_rcv_skb((struct sock *)arg, skb)) {
        kfree_skb(skb);
        return false;
    }
    return true;
}

// A device with a hashed receive queue and a fixture socket that last heard
// from it; the test runs at the top real-time priority, so that no
// reschedule cuts a spin short.
struct bench {
    busy_dev::device d{ deliver_to, nullptr };
    struct napi_struct &napi = d.napi;
    struct socket *sock = nullptr;
    struct sock *sk = nullptr;
    int policy, prio;

    bench()
    {
        policy = (int)current->policy;
        prio = (int)current->rt_priority;
        struct sched_param top = { .sched_priority = MAX_RT_PRIO - 1 };
        sched_setscheduler_nocheck(current, SCHED_FIFO, &top);
        if (!d.dev || sock_create_kern(PF_FIXTURE, SOCK_DGRAM, 0, &sock) < 0)
            return;
        sk = sock->sk;
        busy_dev::sc.arg = sk;
        sk->sk_napi_id = napi.napi_id;
        sk->sk_ll_usec = 10 * 1000 * 1000;     // a hang guard only
        sk->sk_rcvtimeo = 1;
    }
    ~bench()
    {
        busy_dev::sc.arg = nullptr;
        if (sock)
            sock_release(sock);
        struct sched_param back = { .sched_priority = prio };
        sched_setscheduler_nocheck(current, policy, &back);
    }
    bool ready() const { return sk != nullptr; }
    void rescript(int deliver_at, int other) { d.rescript(deliver_at, other); }
    // A datagram receive: 1 with the scripted packet, else the error.
    int receive(unsigned int flags)
    {
        int err = 0;
        struct sk_buff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
        if (!skb)
            return err;
        bool ours = skb->len == 2 && !memcmp(skb->data, "bp", 2);
        skb_free_datagram(sk, skb);
        return ours ? 1 : -EBADMSG;
    }
};

} // namespace

KTEST(busy_poll, receiving_spins_on_the_device_until_data)
{
    bench b;
    KASSERT(b.ready());
    struct {
        const char *what;
        unsigned int ll_usec;
        bool known_id;
        int deliver_at, other;
        unsigned int flags;
        int want, want_calls;       // want_calls -1: more than one
    } cases[] = {
        { "the fifth call brings the packet", 10000000, true, 5, 0, 0, 1, 5 },
        { "without waiting: one call", 10000000, true, 0, 0, MSG_DONTWAIT, -EAGAIN, 1 },
        // One spin per scan of the queue: before the one-jiffy sleep and
        // after it; each ends at the driver's "busy", before the third call.
        { "a busy queue ends each spin", 10000000, true, 3, -1, 0, -EAGAIN, 2 },
        { "the time ends the spin", 2000, true, 0, 0, 0, -EAGAIN, -1 },
        { "no busy-poll time: no call", 0, true, 5, 0, 0, -EAGAIN, 0 },
        { "an unknown queue: no call", 10000000, false, 5, 0, 0, -EAGAIN, 0 },
    };
    for (auto &c : cases) {
        b.sk->sk_ll_usec = c.ll_usec;
        b.sk->sk_napi_id = c.known_id ? b.napi.napi_id : b.napi.napi_id + 1000;
        b.rescript(c.deliver_at, c.other);
        unsigned long before = busy_dev::rx_packets();
        KEXPECT_EQ(b.receive(c.flags), c.want, "%s", c.what);
        if (c.want_calls >= 0)
            KEXPECT_EQ(sc.calls, c.want_calls, "%s", c.what);
        else
            KEXPECT(sc.calls > 1, "%s: %d calls", c.what, sc.calls);
        KEXPECT_EQ(busy_dev::rx_packets() - before, (unsigned long)(c.want == 1), "%s: BusyPollRxPackets", c.what);
    }
}

KTEST(busy_poll, sock_poll_reports_the_bit_and_passes_once_when_asked)
{
    bench b;
    KASSERT(b.ready());
    int fd = sock_map_fd(b.sock, 0);
    KASSERT(fd >= 0);
    b.sock = nullptr;       // the descriptor owns it now
    struct file *f = fget((unsigned int)fd);
    KASSERT(f);
    b.rescript(0, 0);
    poll_table asks = { nullptr, POLLIN | POLL_BUSY_LOOP }, plain = { nullptr, POLLIN };
    KEXPECT(f->f_op->poll(f, nullptr) & POLL_BUSY_LOOP, "the busy bit");
    KEXPECT_EQ(sc.calls, 0, "no table: no pass");
    f->f_op->poll(f, &plain);
    KEXPECT_EQ(sc.calls, 0, "not asked: no pass");
    f->f_op->poll(f, &asks);
    KEXPECT_EQ(sc.calls, 1, "asked: one pass");
    b.rescript(1, 0);
    KEXPECT_EQ(f->f_op->poll(f, &asks) & (POLLIN | POLL_BUSY_LOOP), (unsigned int)(POLLIN | POLL_BUSY_LOOP),
               "the pass's packet is reported at once");
    b.sk->sk_ll_usec = 0;
    KEXPECT(!(f->f_op->poll(f, nullptr) & POLL_BUSY_LOOP), "no time, no bit");
    fput(f);
    sys_close((unsigned int)fd);
}

KTEST(busy_poll, select_and_poll_pass_again_while_a_socket_may_get_data)
{
    bench b;
    KASSERT(b.ready());
    int fd = sock_map_fd(b.sock, 0);
    KASSERT(fd >= 0);
    b.sock = nullptr;
    unsigned int saved = sysctl_net_busy_poll;
    kernel_ds_guard ds;

    // The packet comes on the fifth pass; a sleep would wait the full 5 s
    // and report nothing (no one else delivers).
    sysctl_net_busy_poll = 10 * 1000 * 1000;
    b.rescript(5, 0);
    struct pollfd pfd = { fd, POLLIN, 0 };
    KEXPECT_EQ(sys_poll(user_ptr<struct pollfd>((unsigned long)&pfd), 1, 5000), 1);
    KEXPECT_EQ(pfd.revents, (short)POLLIN, "no busy bit in revents");
    KEXPECT_EQ(sc.calls, 5, "one device pass per poll pass");
    KEXPECT_EQ(b.receive(MSG_DONTWAIT), 1);

    b.rescript(5, 0);
    unsigned long in[1] = { 1UL << fd };
    struct timeval tv = { 5, 0 };
    KASSERT(fd < (int)BITS_PER_LONG);
    KEXPECT_EQ(sys_select(fd + 1, user_ptr<unsigned long>((unsigned long)in), nullptr, nullptr,
                          user_ptr<struct timeval>((unsigned long)&tv)), 1);
    KEXPECT_EQ(in[0], 1UL << fd);
    KEXPECT_EQ(sc.calls, 5, "one device pass per select pass");
    KEXPECT_EQ(b.receive(MSG_DONTWAIT), 1);

    // busy_poll off: no pass over the device, and no spinning.
    sysctl_net_busy_poll = 0;
    b.rescript(1, 0);
    pfd.revents = 0;
    KEXPECT_EQ(sys_poll(user_ptr<struct pollfd>((unsigned long)&pfd), 1, 0), 0);
    KEXPECT_EQ(sc.calls, 0);
    sysctl_net_busy_poll = saved;
    sys_close((unsigned int)fd);
}

KTEST(busy_poll, a_new_sock_takes_busy_read)
{
    unsigned int saved = sysctl_net_busy_read;
    sysctl_net_busy_read = 77;
    struct socket *sock = nullptr;
    int err = sock_create_kern(PF_FIXTURE, SOCK_DGRAM, 0, &sock);
    sysctl_net_busy_read = saved;
    KASSERT(err == 0);
    int v = 0, len = sizeof(v);
    KEXPECT_EQ(kernel_getsockopt(sock, SOL_SOCKET, SO_BUSY_POLL, (char *)&v, &len), 0);
    KEXPECT_EQ(v, 77);
    sock_release(sock);
}

// The kernel connector: registration, sending without a registration or a
// listener, which messages from user space reach a callback, and the
// registry's /proc file.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/connector.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/jiffies.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/cn_proc.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/cn_proc.h>

namespace {

// Drives the connector with test_callback registered under this identifier, counting calls and
// recording the last data length. make_packet builds packets whose claimed lengths can disagree
// with their real size, and cn_rx_skb is fed them directly. The first two cases use the live
// registry and remove their registration at the end, since a leftover entry would make the next
// one fail as a duplicate. The later cases cover freeing a private registry and the answer to a
// process-event LISTEN.
struct cb_id test_id = { 99, 7 };
int calls;
int last_len;

void test_callback(struct cn_msg *msg, struct netlink_skb_parms *)
{
    calls++;
    last_len = msg->len;
}

// A packet of one netlink message whose payload is a connector header
// claiming data_len bytes followed by payload - 20 bytes; nlmsg_len may
// claim more than the packet holds.
struct sk_buff *make_packet(int payload, int data_len, int extra_nlmsg_len = 0)
{
    struct sk_buff *skb = alloc_skb(NLMSG_SPACE(payload + 64), GFP_KERNEL);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, 1234, 5, NLMSG_DONE, payload, 0);
    if (!nlh) {
        kfree_skb(skb);
        return nullptr;
    }
    memset(nlmsg_data(nlh), 0, (size_t)payload);
    // A payload under 20 bytes has no room for the whole header, so just the 8-byte identifier is
    // written. The 19-byte case thus names a registered callback, and the length check alone has
    // to stop it.
    if (payload >= (int)sizeof(struct cn_msg)) {
        auto *msg = (struct cn_msg *)nlmsg_data(nlh);
        msg->id = test_id;
        msg->len = (u16)data_len;
    } else if (payload >= 8) {
        memcpy(nlmsg_data(nlh), &test_id, sizeof(test_id));
    }
    // Raises the claimed length and not the packet: a 24-byte payload makes a 40-byte message, and
    // 64 more makes it claim 104.
    nlh->nlmsg_len += (u32)extra_nlmsg_len;
    return skb;
}

} // namespace

KTEST(connector, registration_and_sending)
{
    // Before start-up nothing registers.
    cn_already_initialized = 0;
    KEXPECT_EQ(cn_add_callback(&test_id, "ktest_cn", test_callback), -EAGAIN);
    cn_already_initialized = 1;
    KASSERT(cn_add_callback(&test_id, "ktest_cn", test_callback) == 0);
    // The name differs and the identifier is the same, which shows that the identifier alone
    // decides what a duplicate is.
    KEXPECT_EQ(cn_add_callback(&test_id, "ktest_cn2", test_callback), -EINVAL);
    struct cn_msg msg = {};
    msg.id = { 98, 7 };
    // Group 0 forces the registry lookup, and 98:7 was not registered.
    KEXPECT_EQ(cn_netlink_send(&msg, 0, GFP_KERNEL), -ENODEV);
    msg.id = test_id;
    // Group 99 of the registration: nobody listens.
    KEXPECT_EQ(cn_netlink_send(&msg, 0, GFP_KERNEL), -ESRCH);

    ktest_fs::mounted_fs proc("/ktest_cn_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    char buf[512] = {};
    ssize_t n = ktest_fs::path_io("/ktest_cn_proc/net/connector", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(n > 0, "read: %zd", n);
    KEXPECT(strncmp(buf, "Name            ID\n", 19) == 0, "'%s'", buf);
    // The name is padded to 15 columns and followed by a space, so the 8 letters of ktest_cn have
    // 8 spaces after them. The leading newline ties the match to the start of a line.
    KEXPECT(strstr(buf, "\nktest_cn        99:7\n") != nullptr, "'%s'", buf);
    KEXPECT(strstr(buf, "\ncn_proc         1:1\n") != nullptr, "'%s'", buf);
    cn_del_callback(&test_id);
    memset(buf, 0, sizeof(buf));
    ktest_fs::path_io("/ktest_cn_proc/net/connector", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(strstr(buf, "ktest_cn") == nullptr, "'%s'", buf);
}

KTEST(connector, only_well_formed_messages_reach_the_callback)
{
    KASSERT(cn_add_callback(&test_id, "ktest_cn", test_callback) == 0);
    struct {
        const char *what;
        int payload, data_len, extra;
        bool delivered;
    } cases[] = {
        { "empty data", 20, 0, 0, true },
        { "four bytes of data", 24, 4, 0, true },
        { "payload of 19 bytes", 19, 0, 0, false },
        { "data longer than the payload", 24, 100, 0, false },
        { "message longer than the packet", 24, 4, 64, false },
        { "payload above the limit", CONNECTOR_MAX_MSG_SIZE + 4, 0, 0, false },
    };
    // The first two cases sit at and just above the 20-byte minimum; each of the rest breaks a
    // single length rule.
    for (const auto &c : cases) {
        calls = 0;
        struct sk_buff *skb = make_packet(c.payload, c.data_len, c.extra);
        KASSERT(skb, "%s: no packet", c.what);
        cn_rx_skb(skb);
        kfree_skb(skb);             // the sender's reference
        KEXPECT_EQ(calls, c.delivered ? 1 : 0, "%s", c.what);
        if (c.delivered)
            KEXPECT_EQ(last_len, c.data_len, "%s", c.what);
    }
    cn_del_callback(&test_id);
    // Without a registration nothing is called.
    calls = 0;
    struct sk_buff *skb = make_packet(20, 0);
    KASSERT(skb);
    // The packet is as well formed as the first case above, so the missing registration is the
    // sole reason for no call.
    cn_rx_skb(skb);
    kfree_skb(skb);
    KEXPECT_EQ(calls, 0);
}

// A registry freed with services still registered (built-in ones never
// leave) lets go of their entries instead of waiting for them forever. The
// freeing runs in a thread so that a hang fails the case.
DECLARE_COMPLETION(registry_freed);

static int free_registry(void *dev)
{
    cn_queue_free_dev((struct cn_queue_dev *)dev);
    complete(&registry_freed);
    return 0;
}

KTEST(connector, registry_freed_with_registered_services)
{
    struct cn_queue_dev *dev = cn_queue_alloc_dev("ktest_cq", nullptr);
    KASSERT(dev);
    struct cb_id other = { 99, 8 };
    KEXPECT_EQ(cn_queue_add_callback(dev, "a", &test_id, test_callback), 0);
    KEXPECT_EQ(cn_queue_add_callback(dev, "b", &other, test_callback), 0);
    // One count for each entry; the device holds none for itself.
    KEXPECT_EQ(atomic_read(&dev->refcnt), 2);
    cn_queue_del_callback(dev, &other);
    KEXPECT_EQ(atomic_read(&dev->refcnt), 1);
    // From here the device belongs to the thread, which frees it, so the test must not touch it
    // again.
    struct task_struct *t = kthread_run(free_registry, dev, "ktest_cq_free");
    KASSERT(!IS_ERR(t));
    // cn_queue_free_dev looks at the count again after sleeping a second, so the limit leaves room
    // for many rounds.
    KEXPECT(wait_for_completion_timeout(&registry_freed, 30 * HZ) != 0,
            "the registry waits for its own entries");
}

// A LISTEN is acknowledged by the count it left, even when another
// listener's IGNORE lands before the answer is built.
static void another_listener_ignores(void)
{
    atomic_dec(&proc_event_num_listeners);
}

KTEST(connector, listen_acknowledged_despite_a_later_ignore)
{
    struct socket *sock = nullptr;
    KASSERT(!sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_CONNECTOR, &sock));
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    // The bind mask has group n at bit n - 1, so group 1 is 1 << 0. Without this member the answer
    // would find no listener and be dropped by cn_netlink_send.
    a.nl_groups = 1u << (CN_IDX_PROC - 1);
    KASSERT(!kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), "bind");
    int saved = atomic_read(&proc_event_num_listeners);
    // From 0 the LISTEN leaves 1 and the hook takes it back to 0. An answer based on a fresh
    // reading would see 0 and not be sent.
    atomic_set(&proc_event_num_listeners, 0);

    struct {
        struct cn_msg msg;
        u32 op;
    } rq = {};
    rq.msg.id = cn_proc_event_id;
    rq.msg.seq = 4242;
    rq.msg.ack = 7;
    rq.msg.len = sizeof(rq.op);
    rq.op = PROC_CN_MCAST_LISTEN;
    struct netlink_skb_parms nsp = {};
    // The request must pass the capability check to reach the LISTEN case, and this flag is all
    // that nsp carries for it.
    nsp.flags = NETLINK_SKB_DST;
    WRITE_ONCE(cn_proc_mcast_changed_hook, another_listener_ignores);
    // The hook and the answer both run inside this call, so the hook can be cleared as soon as it
    // returns.
    cn_proc_mcast_ctl(&rq.msg, &nsp);
    WRITE_ONCE(cn_proc_mcast_changed_hook, nullptr);
    KEXPECT_EQ(atomic_read(&proc_event_num_listeners), 0);

    bool acked = false;
    // Real process events may arrive in the same group while the test runs, so the loop reads on
    // until the queue is empty and picks the answer by its kind and sequence number.
    for (;;) {
        u8 buf[256];
        struct msghdr m = {};
        struct kvec v = { buf, sizeof(buf) };
        int n = kernel_recvmsg(sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n < NLMSG_HDRLEN + (int)(sizeof(struct cn_msg) + sizeof(struct proc_event)))
            break;
        auto *msg = (struct cn_msg *)(buf + NLMSG_HDRLEN);
        struct proc_event ev;
        // Copied out because the event lies 16 + 20 = 36 bytes into the buffer, which does not
        // align its 64-bit field.
        memcpy(&ev, msg->data, sizeof(ev));
        if (ev.what == PROC_EVENT_NONE && msg->seq == 4242) {
            acked = true;
            // The answer carries the request's ack plus one: 7 + 1.
            KEXPECT_EQ(msg->ack, 8u);
            KEXPECT_EQ(ev.event_data.ack.err, 0u);
        }
    }
    KEXPECT(acked, "the LISTEN went unanswered");
    atomic_set(&proc_event_num_listeners, saved);
    sock_release(sock);
}

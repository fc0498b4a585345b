// Netlink notices of enforcement changes and policy loads, multicast to
// every listener of the module's protocol (unprivileged ones included) so
// that user-space object managers can drop the decisions they cache.
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/printk.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <uapi/tovra/setovra_netlink.h>
#include "include/stvnl.h"

extern "C" {
struct sock *stvnl;
}

// Listeners read 20 bytes: the header and one word.
static_assert(NLMSG_LENGTH(sizeof(struct stvnl_msg_setenforce)) == 20);
static_assert(NLMSG_LENGTH(sizeof(struct stvnl_msg_policyload)) == 20);

namespace {

constexpr int msgtype_payload(int msgtype)
{
    switch (msgtype) {
    case STVNL_MSG_SETENFORCE:
        return (int)sizeof(struct stvnl_msg_setenforce);
    case STVNL_MSG_POLICYLOAD:
        return (int)sizeof(struct stvnl_msg_policyload);
    default:
        return -1;
    }
}

void add_payload(struct nlmsghdr *nlh, int len, int msgtype, void *data)
{
    switch (msgtype) {
    case STVNL_MSG_SETENFORCE: {
        auto *msg = static_cast<struct stvnl_msg_setenforce *>(nlmsg_data(nlh));
        memset(msg, 0, (size_t)len);
        msg->val = *static_cast<int *>(data);
        break;
    }
    case STVNL_MSG_POLICYLOAD: {
        auto *msg = static_cast<struct stvnl_msg_policyload *>(nlmsg_data(nlh));
        memset(msg, 0, (size_t)len);
        msg->seqno = *static_cast<u32 *>(data);
        break;
    }
    default:
        BUG();
    }
}

} // namespace

extern "C" {

static void stvnl_notify(int msgtype, void *data)
{
    int len = msgtype_payload(msgtype);
    BUG_ON(len < 0);
    // Without the socket (its creation failed at start-up) nobody listens.
    struct sock *sk = READ_ONCE(stvnl);
    if (!sk)
        return;
    struct sk_buff *skb = nlmsg_new((size_t)len, GFP_USER);
    struct nlmsghdr *nlh = skb ? nlmsg_put(skb, 0, 0, msgtype, len, 0) : nullptr;
    if (!nlh) {
        if (skb)
            kfree_skb(skb);
        pr_err("SETovra:  OOM in %s\n", "stvnl_notify");
        return;
    }
    add_payload(nlh, len, msgtype, data);
    // Delivery failures to single listeners are theirs to notice.
    nlmsg_multicast(sk, skb, 0, STVNLGRP_AVC, GFP_USER);
}

} // extern "C"

namespace {

struct sock *stvnl_create(int unit)
{
    struct netlink_kernel_cfg cfg = {
        .groups = STVNLGRP_AVC,
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = nullptr,
        .cb_mutex = nullptr,
        .bind = nullptr,
        .compare = nullptr,
    };
    return netlink_kernel_create(&init_net, unit, &cfg);
}

} // namespace

int stvnl_setup(int unit)
{
    struct sock *sk = stvnl_create(unit);
    if (!sk) {
        pr_err("SETovra:  Cannot create netlink socket.\n");
        return -ENOMEM;
    }
    WRITE_ONCE(stvnl, sk);
    return 0;
}

extern "C" {

void stvnl_notify_setenforce(int val)
{
    stvnl_notify(STVNL_MSG_SETENFORCE, &val);
}

void stvnl_notify_policyload(u32 seqno)
{
    stvnl_notify(STVNL_MSG_POLICYLOAD, &seqno);
}

// Made whether or not the module is active: the server notifies after
// every load. Without the socket the machine still runs; notices are lost.
static int __init stvnl_init(void)
{
    return stvnl_setup(NETLINK_SETOVRA);
}
__initcall(stvnl_init);

} // extern "C"

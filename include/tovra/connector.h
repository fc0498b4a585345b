#pragma once
// The kernel connector: kernel services register a callback under a
// service identifier; messages from user space with that identifier reach
// it, and services send to the multicast group of their identifier.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <uapi/tovra/connector.h>

struct sock;
struct sk_buff;
struct netlink_skb_parms;

#define CN_CBQ_NAMELEN 32

// The registry of callbacks.
struct cn_queue_dev {
    atomic_t refcnt;                    // callback entries registered
    unsigned char name[CN_CBQ_NAMELEN];
    struct list_head queue_list;        // under queue_lock
    spinlock_t queue_lock;              // taken with bottom halves disabled
    struct sock *nls;
};

struct cn_callback_id {
    unsigned char name[CN_CBQ_NAMELEN];
    struct cb_id id;
};

struct cn_callback_entry {
    struct list_head callback_entry;
    atomic_t refcnt;                    // the registration plus every running call
    struct cn_queue_dev *pdev;
    struct cn_callback_id id;
    void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp);
    u32 seq, group;
};

struct cn_dev {
    struct cb_id id;
    u32 seq, groups;
    struct sock *nls;
    void (*input)(struct sk_buff *skb);
    struct cn_queue_dev *cbdev;
};

extern "C" {
// Set from start-up (cn_init) until cn_fini.
extern int cn_already_initialized;
int cn_init(void);
// Unregisters every callback (waiting for running ones) and closes the socket.
void cn_fini(void);
// 0, -EAGAIN before start-up, -ENOMEM, or -EINVAL when id is registered.
int cn_add_callback(struct cb_id *id, const char *name,
                    void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp));
void cn_del_callback(struct cb_id *id);
// Sends msg and its data to group (0: the group of the callback registered
// under msg->id). The broadcast's result, or -ENODEV, -ESRCH (nobody
// listens), -ENOMEM, -EMSGSIZE.
int cn_netlink_send(struct cn_msg *msg, u32 group, gfp_t gfp_mask);
// The input of the connector's netlink socket: the first message of skb,
// if well-formed, goes to the callback of its identifier.
void cn_rx_skb(struct sk_buff *skb);

int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, struct cb_id *id,
                          void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp));
void cn_queue_del_callback(struct cn_queue_dev *dev, struct cb_id *id);
void cn_queue_release_callback(struct cn_callback_entry *cbq);
struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls);
void cn_queue_free_dev(struct cn_queue_dev *dev);
}

static inline bool cn_cb_equal(const struct cb_id *i1, const struct cb_id *i2)
{
    return i1->idx == i2->idx && i1->val == i2->val;
}

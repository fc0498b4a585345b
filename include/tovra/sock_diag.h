#pragma once
// Socket diagnostics: the handlers that address families register for
// NETLINK_SOCK_DIAG requests, and the helpers they build answers with.
#include <tovra/types.h>
#include <uapi/tovra/sock_diag.h>

struct sk_buff;
struct nlmsghdr;
struct sock;

struct sock_diag_handler {
    __u8 family;
    int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

extern "C" {
int sock_diag_register(const struct sock_diag_handler *hndl);
void sock_diag_unregister(const struct sock_diag_handler *hndl);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));

// 0 when cookie is both words all ones or names sk, else -ESTALE.
int sock_diag_check_cookie(void *sk, const __u32 *cookie);
void sock_diag_save_cookie(void *sk, __u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attr);
int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype);
}

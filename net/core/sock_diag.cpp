// Socket diagnostics: the per-namespace NETLINK_SOCK_DIAG socket, the
// request dispatcher with its module requests, the handler registry, and
// the cookie, memory and filter helpers of the handlers.
#include <tovra/sock_diag.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kmod.h>
#include <tovra/mutex.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/filter.h>

extern "C" {

constexpr int SOCK_DIAG_FAMILIES = AF_MAX;     // slots 0 to 40

// Guards the registry; held while a handler runs, so that it cannot go away
// in the middle of a request.
DEFINE_MUTEX(sock_diag_table_mutex);
// Serialises every request of every namespace.
DEFINE_MUTEX(sock_diag_mutex);

const struct sock_diag_handler *sock_diag_handlers[SOCK_DIAG_FAMILIES];
int (*inet_rcv_compat)(struct sk_buff *skb, struct nlmsghdr *nlh);

static int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK: {
        if (inet_rcv_compat == nullptr)
            request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET);
        mutex_guard g(&sock_diag_table_mutex);
        return inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
    }
    case SOCK_DIAG_BY_FAMILY: {
        if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
            return -EINVAL;
        const struct sock_diag_req *req = (const struct sock_diag_req *)nlmsg_data(nlh);
        if (req->sdiag_family >= SOCK_DIAG_FAMILIES)
            return -EINVAL;
        if (sock_diag_handlers[req->sdiag_family] == nullptr)
            request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG,
                           req->sdiag_family);
        mutex_guard g(&sock_diag_table_mutex);
        const struct sock_diag_handler *hndl = sock_diag_handlers[req->sdiag_family];
        return hndl ? hndl->dump(skb, nlh) : -ENOENT;
    }
    default:
        return -EINVAL;
    }
}

static void sock_diag_rcv(struct sk_buff *skb)
{
    mutex_guard g(&sock_diag_mutex);
    netlink_rcv_skb(skb, &sock_diag_rcv_msg);
}

static int diag_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {
        .groups = 0,
        .flags = 0,
        .input = sock_diag_rcv,
        .cb_mutex = nullptr,
        .bind = nullptr,
        .compare = nullptr,
    };
    net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
    return net->diag_nlsk == nullptr ? -ENOMEM : 0;
}

static void diag_net_exit(struct net *net)
{
    netlink_kernel_release(net->diag_nlsk);
    net->diag_nlsk = nullptr;
}

struct pernet_operations diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
};

static int __init sock_diag_init()
{
    return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);

// Built in, this is never called and not kept.
static void __exit sock_diag_exit()
{
    unregister_pernet_subsys(&diag_net_ops);
}
module_exit(sock_diag_exit);

} // extern "C"

extern "C" {

int sock_diag_check_cookie(void *sk, const __u32 *cookie)
{
    if ((cookie[0] != SOCK_DIAG_NOCOOKIE || cookie[1] != SOCK_DIAG_NOCOOKIE) &&
        ((u32)(unsigned long)sk != cookie[0] ||
         (u32)((((unsigned long long)(unsigned long)sk) >> 31) >> 1) != cookie[1]))
        return -ESTALE;
    return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_check_cookie);

void sock_diag_save_cookie(void *sk, __u32 *cookie)
{
    cookie[0] = (u32)(unsigned long)sk;
    cookie[1] = (u32)((((unsigned long long)(unsigned long)sk) >> 31) >> 1);
}
EXPORT_SYMBOL_GPL(sock_diag_save_cookie);

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
    u32 mem[SK_MEMINFO_VARS];
    mem[SK_MEMINFO_RMEM_ALLOC] = (u32)sk_rmem_alloc_get(sk);
    mem[SK_MEMINFO_RCVBUF] = (u32)sk->sk_rcvbuf;
    mem[SK_MEMINFO_WMEM_ALLOC] = (u32)sk_wmem_alloc_get(sk);
    mem[SK_MEMINFO_SNDBUF] = (u32)sk->sk_sndbuf;
    mem[SK_MEMINFO_FWD_ALLOC] = (u32)sk->sk_forward_alloc;
    mem[SK_MEMINFO_WMEM_QUEUED] = (u32)sk->sk_wmem_queued;
    mem[SK_MEMINFO_OPTMEM] = (u32)atomic_read(&sk->sk_omem_alloc);
    mem[SK_MEMINFO_BACKLOG] = (u32)sk->sk_backlog.len;
    return nla_put(skb, attrtype, sizeof(mem), mem);
}
EXPORT_SYMBOL_GPL(sock_diag_put_meminfo);

int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb,
                             int attrtype)
{
    if (!may_report) {
        nla_reserve(skb, attrtype, 0);
        return 0;
    }
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    unsigned int len = filter ? filter->len * sizeof(struct sock_filter) : 0;
    struct nlattr *attr = nla_reserve(skb, attrtype, (int)len);
    int err = 0;
    if (attr == nullptr)
        err = -EMSGSIZE;
    else if (filter) {
        struct sock_filter *fb = (struct sock_filter *)nla_data(attr);
        for (unsigned int i = 0; i < filter->len; i++)
            sk_decode_filter(&filter->insns[i], &fb[i]);
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(sock_diag_put_filterinfo);

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
    mutex_guard g(&sock_diag_table_mutex);
    inet_rcv_compat = fn;
}
EXPORT_SYMBOL_GPL(sock_diag_register_inet_compat);

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
    mutex_guard g(&sock_diag_table_mutex);
    inet_rcv_compat = nullptr;
}
EXPORT_SYMBOL_GPL(sock_diag_unregister_inet_compat);

int sock_diag_register(const struct sock_diag_handler *hndl)
{
    if (hndl->family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    mutex_guard g(&sock_diag_table_mutex);
    if (sock_diag_handlers[hndl->family])
        return -EBUSY;
    sock_diag_handlers[hndl->family] = hndl;
    return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_register);

void sock_diag_unregister(const struct sock_diag_handler *hndl)
{
    if (hndl->family >= SOCK_DIAG_FAMILIES)
        return;
    mutex_guard g(&sock_diag_table_mutex);
    BUG_ON(sock_diag_handlers[hndl->family] != hndl);
    sock_diag_handlers[hndl->family] = nullptr;
}
EXPORT_SYMBOL_GPL(sock_diag_unregister);

} // extern "C"

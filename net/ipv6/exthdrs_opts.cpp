// The extension headers a socket sends: option blocks built from socket
// options, their copies, and the push of each header in front of an
// outgoing packet. Also the start-up of the receive handlers of next
// headers 43, 60 and 59.
#include <tovra/ipv6.h>
#include <tovra/flow.h>
#include <tovra/sock.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include "ipv6_internal.h"

namespace {

void ipv6_push_rthdr(struct sk_buff *skb, u8 *proto, struct ipv6_rt_hdr *opt,
                     struct in6_addr **addr_p)
{
    auto *phdr = (struct rt0_hdr *)opt;
    int hops = phdr->rt_hdr.hdrlen >> 1;
    auto *ihdr = (struct rt0_hdr *)skb_push(skb, (unsigned int)((phdr->rt_hdr.hdrlen + 1) << 3));
    memcpy(ihdr, phdr, sizeof(struct rt0_hdr));
    if (hops > 0) {
        // The list shifts down by one: the first address is the next hop,
        // and the final destination goes last.
        memcpy(ihdr->addr, phdr->addr + 1, (size_t)(hops - 1) * sizeof(struct in6_addr));
        ihdr->addr[hops - 1] = **addr_p;
        *addr_p = phdr->addr;
    }
    ihdr->rt_hdr.nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

void ipv6_push_exthdr(struct sk_buff *skb, u8 *proto, u8 type, struct ipv6_opt_hdr *opt)
{
    auto *h = (struct ipv6_opt_hdr *)skb_push(skb, (unsigned int)ipv6_optlen(opt));
    memcpy(h, opt, (size_t)ipv6_optlen(opt));
    h->nexthdr = *proto;
    *proto = type;
}

// A header pointer of a copied block, moved into the copy.
template <typename T> void relocate(T *&p, long dif)
{
    if (p)
        p = (T *)((char *)p + dif);
}

int ipv6_optlen_or0(const void *h)
{
    return h ? ipv6_optlen((const struct ipv6_opt_hdr *)h) : 0;
}

} // namespace

extern "C" void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto,
                                     struct in6_addr **daddr)
{
    if (opt->srcrt) {
        ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
        // Destination options before a routing header only travel with it.
        if (opt->dst0opt)
            ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    }
    if (opt->hopopt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}
EXPORT_SYMBOL(ipv6_push_nfrag_opts);

extern "C" void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto)
{
    if (opt->dst1opt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}
EXPORT_SYMBOL(ipv6_push_frag_opts);

extern "C" struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt,
                                           struct in6_addr *orig)
{
    if (!opt || !opt->srcrt)
        return nullptr;
    *orig = fl6->daddr;
    fl6->daddr = *((const struct rt0_hdr *)opt->srcrt)->addr;
    return orig;
}
EXPORT_SYMBOL(fl6_update_dst);

extern "C" struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
    auto *opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC);
    if (!opt2)
        return nullptr;
    long dif = (char *)opt2 - (char *)opt;
    memcpy(opt2, opt, (size_t)opt->tot_len);
    atomic_set(&opt2->refcnt, 1);
    relocate(opt2->hopopt, dif);
    relocate(opt2->dst0opt, dif);
    relocate(opt2->dst1opt, dif);
    relocate(opt2->srcrt, dif);
    return opt2;
}
EXPORT_SYMBOL(ipv6_dup_options);

namespace {

// Copies one header into the block at *p (4-aligned); 0 or -EINVAL/-EFAULT.
int ipv6_renew_option(void *ohdr, user_ptr<struct ipv6_opt_hdr> newopt, int newoptlen,
                      bool inherit, struct ipv6_opt_hdr **hdr, char **p)
{
    if (inherit) {
        if (ohdr) {
            memcpy(*p, ohdr, (size_t)ipv6_optlen((struct ipv6_opt_hdr *)ohdr));
            *hdr = (struct ipv6_opt_hdr *)*p;
            *p += ALIGN(ipv6_optlen(*hdr), 4);
        }
    } else if (newopt.addr()) {
        if (copy_from_user(*p, newopt, (unsigned long)newoptlen))
            return -EFAULT;
        *hdr = (struct ipv6_opt_hdr *)*p;
        if (ipv6_optlen(*hdr) > newoptlen)
            return -EINVAL;
        *p += ALIGN(newoptlen, 4);
    }
    return 0;
}

} // namespace

extern "C" struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt,
                                                     int newtype,
                                                     user_ptr<struct ipv6_opt_hdr> newopt,
                                                     int newoptlen)
{
    int tot_len = 0;
    if (opt) {
        if (newtype != IPV6_HOPOPTS)
            tot_len += ALIGN(ipv6_optlen_or0(opt->hopopt), 4);
        if (newtype != IPV6_RTHDRDSTOPTS)
            tot_len += ALIGN(ipv6_optlen_or0(opt->dst0opt), 4);
        if (newtype != IPV6_RTHDR)
            tot_len += ALIGN(ipv6_optlen_or0(opt->srcrt), 4);
        if (newtype != IPV6_DSTOPTS)
            tot_len += ALIGN(ipv6_optlen_or0(opt->dst1opt), 4);
    }
    if (newopt.addr() && newoptlen > 0)
        tot_len += ALIGN(newoptlen, 4);
    if (!tot_len)
        return nullptr;

    tot_len += (int)sizeof(struct ipv6_txoptions);
    auto *opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, tot_len, GFP_ATOMIC);
    if (!opt2)
        return (struct ipv6_txoptions *)ERR_PTR(-ENOBUFS);
    memset(opt2, 0, (size_t)tot_len);
    atomic_set(&opt2->refcnt, 1);
    opt2->tot_len = tot_len;
    char *p = (char *)(opt2 + 1);
    int err;

    struct ipv6_opt_hdr *srcrt = nullptr;
    if ((err = ipv6_renew_option(opt ? opt->hopopt : nullptr, newopt, newoptlen,
                                 newtype != IPV6_HOPOPTS, &opt2->hopopt, &p)) ||
        (err = ipv6_renew_option(opt ? opt->dst0opt : nullptr, newopt, newoptlen,
                                 newtype != IPV6_RTHDRDSTOPTS, &opt2->dst0opt, &p)) ||
        (err = ipv6_renew_option(opt ? opt->srcrt : nullptr, newopt, newoptlen,
                                 newtype != IPV6_RTHDR, &srcrt, &p)) ||
        (err = ipv6_renew_option(opt ? opt->dst1opt : nullptr, newopt, newoptlen,
                                 newtype != IPV6_DSTOPTS, &opt2->dst1opt, &p))) {
        sock_kfree_s(sk, opt2, opt2->tot_len);
        return (struct ipv6_txoptions *)ERR_PTR(err);
    }
    opt2->srcrt = (struct ipv6_rt_hdr *)srcrt;
    opt2->opt_nflen = (u16)(ipv6_optlen_or0(opt2->hopopt) + ipv6_optlen_or0(opt2->dst0opt) +
                            ipv6_optlen_or0(opt2->srcrt));
    opt2->opt_flen = (u16)ipv6_optlen_or0(opt2->dst1opt);
    return opt2;
}
EXPORT_SYMBOL(ipv6_renew_options);

extern "C" struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space,
                                                     struct ipv6_txoptions *opt)
{
    if (opt && opt->dst0opt && !opt->srcrt) {
        if (opt_space != opt) {
            memcpy(opt_space, opt, sizeof(*opt_space));
            opt = opt_space;
        }
        opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
        opt->dst0opt = nullptr;
    }
    return opt;
}
EXPORT_SYMBOL(ipv6_fixup_options);

namespace {

// Next header 59: nothing follows, and the packet counts as delivered.
int dst_discard_rcv(struct sk_buff *skb)
{
    consume_skb(skb);
    return 0;
}

} // namespace

extern "C" {

extern const struct inet6_protocol rthdr_protocol = {
    .handler = ipv6_rthdr_rcv,
    .flags = INET6_PROTO_NOPOLICY,
};

extern const struct inet6_protocol destopt_protocol = {
    .handler = ipv6_destopt_rcv,
    .flags = INET6_PROTO_NOPOLICY,
};

extern const struct inet6_protocol nodata_protocol = {
    .handler = dst_discard_rcv,
    .flags = INET6_PROTO_NOPOLICY,
};

} // extern "C"

extern "C" int ipv6_exthdrs_init(void)
{
    int ret = inet6_add_protocol(&rthdr_protocol, IPPROTO_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
    if (ret)
        goto out_rthdr;
    ret = inet6_add_protocol(&nodata_protocol, IPPROTO_NONE);
    if (ret)
        goto out_destopt;
    return 0;
out_destopt:
    inet6_del_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
out_rthdr:
    inet6_del_protocol(&rthdr_protocol, IPPROTO_ROUTING);
    return ret;
}

extern "C" void ipv6_exthdrs_exit(void)
{
    inet6_del_protocol(&nodata_protocol, IPPROTO_NONE);
    inet6_del_protocol(&destopt_protocol, IPPROTO_DSTOPTS);
    inet6_del_protocol(&rthdr_protocol, IPPROTO_ROUTING);
}

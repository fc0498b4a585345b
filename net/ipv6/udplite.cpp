// UDP-Lite over IPv6: the protocol records and /proc/net/udplite6; every
// path is UDP's (udp.cpp) on the UDP-Lite table.
#include <tovra/udp6.h>
#include <tovra/udp.h>
#include <tovra/ipv6.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/errno.h>

extern "C" {

int udplitev6_rcv(struct sk_buff *skb)
{
    return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}

void udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
                   __be32 info)
{
    __udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

struct proto udplitev6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    // The checks of udpv6_queue_rcv_skb ran before the datagram waited on
    // the backlog; run again, they would find the socket still owned and
    // queue it there once more.
    .backlog_rcv = __udpv6_queue_rcv_skb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    // A connect that binds the address moves the socket to its secondary
    // slot, as UDP's does; without it the slot would be stale.
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .clear_sk = udp_v6_clear_sk,
    .max_header = LL_MAX_HEADER,
    .obj_size = sizeof(struct udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = { .udp_table = &udplite_table },
    .owner = THIS_MODULE,
    .name = "UDPLITEv6",
};

extern const struct inet6_protocol udplitev6_protocol = {
    .handler = udplitev6_rcv,
    .err_handler = udplitev6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

struct inet_protosw udplite6_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplitev6_prot,
    .ops = &inet6_dgram_ops,
    .no_check = 0,
    .flags = INET_PROTOSW_PERMANENT,
};

struct udp_seq_afinfo udplite6_seq_afinfo = {
    .name = "udplite6",
    .family = AF_INET6,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = { .show = udp6_seq_show },
};

} // extern "C"

namespace {

int udplite6_proc_init_net(struct net *net)
{
    return udp_proc_register(net, &udplite6_seq_afinfo);
}

void udplite6_proc_exit_net(struct net *net)
{
    udp_proc_unregister(net, &udplite6_seq_afinfo);
}

struct pernet_operations udplite6_net_ops = {
    .init = udplite6_proc_init_net,
    .exit = udplite6_proc_exit_net,
};

} // namespace

extern "C" {

int udplitev6_init(void)
{
    return udp6_register(&udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw);
}

void udplitev6_exit(void)
{
    udp6_unregister(&udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw);
}

int udplite6_proc_init(void)
{
    return register_pernet_subsys(&udplite6_net_ops);
}

void udplite6_proc_exit(void)
{
    unregister_pernet_subsys(&udplite6_net_ops);
}

} // extern "C"

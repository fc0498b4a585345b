// UDP-Lite over IPv4 (protocol 136): UDP with partial checksum coverage, its
// own socket table, protocol descriptor and counters; the datagram paths
// are UDP's.
#include <tovra/udp.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/module.h>
#include <tovra/slab.h>
#include <tovra/fs_file.h>
#include <tovra/netdevice.h>
#include <uapi/tovra/in.h>

extern "C" {

struct udp_table udplite_table;
EXPORT_SYMBOL(udplite_table);

int udplite_sk_init(struct sock *sk)
{
    udp_sk(sk)->pcflag = UDPLITE_BIT;
    return 0;
}

int udplite_rcv(struct sk_buff *skb)
{
    return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}

void udplite_err(struct sk_buff *skb, u32 info)
{
    __udp4_lib_err(skb, info, &udplite_table);
}

extern const struct net_protocol udplite_protocol = {
    .handler = udplite_rcv,
    .err_handler = udplite_err,
    .no_policy = 1,
    .netns_ok = 1,
};

struct proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    // The checks of udp_queue_rcv_skb ran before the datagram waited on the
    // backlog; run again, they would find the sock still owned and queue it
    // there once more, until the backlog overflowed.
    .backlog_rcv = __udp_queue_rcv_skb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    // A connect that fixes the bound address moves the socket to that
    // address's slot, as for UDP: left in the wildcard's, a crowded port's
    // lookups (through the address slots) would never find it.
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .max_header = LL_MAX_HEADER,
    .obj_size = sizeof(struct udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = { .udp_table = &udplite_table },
    .owner = THIS_MODULE,
    .name = "UDP-Lite",
};
EXPORT_SYMBOL(udplite_prot);

struct inet_protosw udplite4_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .no_check = 0,              // checksums always on
    .flags = INET_PROTOSW_PERMANENT,
};

struct udp_seq_afinfo udplite4_seq_afinfo = {
    .name = "udplite",
    .family = AF_INET,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = { .show = udp4_seq_show },
};

static int udplite4_proc_init_net(struct net *net)
{
    return udp_proc_register(net, &udplite4_seq_afinfo);
}

static void udplite4_proc_exit_net(struct net *net)
{
    udp_proc_unregister(net, &udplite4_seq_afinfo);
}

struct pernet_operations udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

void __init udplite4_register(void)
{
    udp_table_init(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1))
        goto out_register_err;
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
        goto out_unregister_proto;
    inet_register_protosw(&udplite4_protosw);
    if (register_pernet_subsys(&udplite4_net_ops))
        printk(KERN_ERR "UDPLite: %s: Cannot register /proc!\n", __func__);
    return;

out_unregister_proto:
    proto_unregister(&udplite_prot);
out_register_err:
    printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}

} // extern "C"

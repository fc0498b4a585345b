// The IPv6 statistics: the namespace's counter blocks and the adders that
// count in both the interface's and the namespace's block, and the files
// /proc/net/snmp6, /proc/net/dev_snmp6/<interface> and /proc/net/sockstat6.
#define pr_fmt(fmt) "IPv6: " fmt

#include <tovra/ipv6.h>
#include <tovra/udp6.h>
#include <tovra/tcp_ipv6.h>
#include <tovra/rawv6.h>
#include <tovra/snmp.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/sock.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include "ipv6_internal.h"

extern "C" void ip6_stats_add(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
    if (idev && idev->stats.ipv6)
        snmp_add_stats64(idev->stats.ipv6, field, val);
    if (net->ipv6.ipv6_statistics)
        snmp_add_stats64(net->ipv6.ipv6_statistics, field, val);
}
EXPORT_SYMBOL(ip6_stats_add);

extern "C" void ip6_stats_upd_po(struct net *net, struct inet6_dev *idev, int pkts, int octets,
                                 u64 len)
{
    if (idev && idev->stats.ipv6)
        snmp_upd_po_stats64(idev->stats.ipv6, pkts, octets, len);
    if (net->ipv6.ipv6_statistics)
        snmp_upd_po_stats64(net->ipv6.ipv6_statistics, pkts, octets, len);
}
EXPORT_SYMBOL(ip6_stats_upd_po);

extern "C" void icmp6_out_stats(struct net *net, struct inet6_dev *idev, u8 type)
{
    if (idev && idev->stats.icmpv6msgdev)
        atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[ICMPMSG_OUT_BASE + type]);
    if (idev && idev->stats.icmpv6dev)
        atomic_long_inc(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]);
    if (net->ipv6.icmpv6msg_statistics)
        atomic_long_inc(&net->ipv6.icmpv6msg_statistics->mibs[ICMPMSG_OUT_BASE + type]);
    if (net->ipv6.icmpv6_statistics)
        SNMP_INC_STATS(net->ipv6.icmpv6_statistics, ICMP6_MIB_OUTMSGS);
}
EXPORT_SYMBOL(icmp6_out_stats);

extern "C" int ipv6_init_mibs(struct net *net)
{
    if (snmp_mib_init((void **)&net->ipv6.udp_stats_in6, sizeof(struct udp_mib),
                      __alignof__(struct udp_mib)))
        goto err_udp;
    if (snmp_mib_init((void **)&net->ipv6.udplite_stats_in6, sizeof(struct udp_mib),
                      __alignof__(struct udp_mib)))
        goto err_udplite;
    if (snmp_mib_init((void **)&net->ipv6.ipv6_statistics, sizeof(struct ipstats_mib),
                      __alignof__(struct ipstats_mib)))
        goto err_ip;
    {
        int cpu;
        for_each_possible_cpu(cpu)
            u64_stats_init(&per_cpu_ptr(net->ipv6.ipv6_statistics, cpu)->syncp);
    }
    if (snmp_mib_init((void **)&net->ipv6.icmpv6_statistics, sizeof(struct icmpv6_mib),
                      __alignof__(struct icmpv6_mib)))
        goto err_icmp;
    net->ipv6.icmpv6msg_statistics =
        (struct icmpv6msg_mib *)kzalloc(sizeof(struct icmpv6msg_mib), GFP_KERNEL);
    if (!net->ipv6.icmpv6msg_statistics)
        goto err_icmpmsg;
    return 0;

err_icmpmsg:
    snmp_mib_free(net->ipv6.icmpv6_statistics);
    net->ipv6.icmpv6_statistics = nullptr;
err_icmp:
    snmp_mib_free(net->ipv6.ipv6_statistics);
    net->ipv6.ipv6_statistics = nullptr;
err_ip:
    snmp_mib_free(net->ipv6.udplite_stats_in6);
    net->ipv6.udplite_stats_in6 = nullptr;
err_udplite:
    snmp_mib_free(net->ipv6.udp_stats_in6);
    net->ipv6.udp_stats_in6 = nullptr;
err_udp:
    return -ENOMEM;
}

extern "C" void ipv6_cleanup_mibs(struct net *net)
{
    snmp_mib_free(net->ipv6.udp_stats_in6);
    snmp_mib_free(net->ipv6.udplite_stats_in6);
    snmp_mib_free(net->ipv6.ipv6_statistics);
    snmp_mib_free(net->ipv6.icmpv6_statistics);
    kfree(net->ipv6.icmpv6msg_statistics);
    net->ipv6.udp_stats_in6 = nullptr;
    net->ipv6.udplite_stats_in6 = nullptr;
    net->ipv6.ipv6_statistics = nullptr;
    net->ipv6.icmpv6_statistics = nullptr;
    net->ipv6.icmpv6msg_statistics = nullptr;
}

namespace {

struct snmp_mib {
    const char *name;
    int entry;
};

} // namespace

extern "C" {

extern constexpr struct snmp_mib snmp6_ipstats_list[] = {
    { "Ip6InReceives", IPSTATS_MIB_INPKTS },
    { "Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS },
    { "Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS },
    { "Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES },
    { "Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS },
    { "Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS },
    { "Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS },
    { "Ip6InDiscards", IPSTATS_MIB_INDISCARDS },
    { "Ip6InDelivers", IPSTATS_MIB_INDELIVERS },
    { "Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS },
    { "Ip6OutRequests", IPSTATS_MIB_OUTPKTS },
    { "Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS },
    { "Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES },
    { "Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT },
    { "Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS },
    { "Ip6ReasmOKs", IPSTATS_MIB_REASMOKS },
    { "Ip6ReasmFails", IPSTATS_MIB_REASMFAILS },
    { "Ip6FragOKs", IPSTATS_MIB_FRAGOKS },
    { "Ip6FragFails", IPSTATS_MIB_FRAGFAILS },
    { "Ip6FragCreates", IPSTATS_MIB_FRAGCREATES },
    { "Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS },
    { "Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS },
    { "Ip6InOctets", IPSTATS_MIB_INOCTETS },
    { "Ip6OutOctets", IPSTATS_MIB_OUTOCTETS },
    { "Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS },
    { "Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS },
    { "Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS },
    { "Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS },
    { "Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS },
    { "Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS },
    { "Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS },
    { "Ip6InCEPkts", IPSTATS_MIB_CEPKTS },
    { nullptr, 0 },
};

} // extern "C"

namespace {

// Every counter but the three without a line appears exactly once.
constexpr bool ip6_list_covers(const struct snmp_mib *l)
{
    int seen[__IPSTATS_MIB_MAX] = {};
    for (int i = 0; l[i].name; i++)
        seen[l[i].entry]++;
    for (int e = 1; e < __IPSTATS_MIB_MAX; e++) {
        bool lineless = e == IPSTATS_MIB_INBCASTPKTS || e == IPSTATS_MIB_OUTBCASTPKTS ||
                        e == IPSTATS_MIB_CSUMERRORS;
        if (seen[e] != (lineless ? 0 : 1))
            return false;
    }
    return seen[0] == 0;
}
static_assert(ip6_list_covers(snmp6_ipstats_list));

} // namespace

extern "C" {

extern constexpr struct snmp_mib snmp6_icmp6_list[] = {
    { "Icmp6InMsgs", ICMP6_MIB_INMSGS },
    { "Icmp6InErrors", ICMP6_MIB_INERRORS },
    { "Icmp6OutMsgs", ICMP6_MIB_OUTMSGS },
    { "Icmp6OutErrors", ICMP6_MIB_OUTERRORS },
    { "Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS },
    { nullptr, 0 },
};

extern constexpr struct snmp_mib snmp6_udp6_list[] = {
    { "Udp6InDatagrams", UDP_MIB_INDATAGRAMS },
    { "Udp6NoPorts", UDP_MIB_NOPORTS },
    { "Udp6InErrors", UDP_MIB_INERRORS },
    { "Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS },
    { "Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS },
    { "Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS },
    { "Udp6InCsumErrors", UDP_MIB_CSUMERRORS },
    { nullptr, 0 },
};

extern constexpr struct snmp_mib snmp6_udplite6_list[] = {
    { "UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS },
    { "UdpLite6NoPorts", UDP_MIB_NOPORTS },
    { "UdpLite6InErrors", UDP_MIB_INERRORS },
    { "UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS },
    { "UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS },
    { "UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS },
    { "UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS },
    { nullptr, 0 },
};

} // extern "C"

namespace {

constexpr const char *icmp6type2name(int type)
{
    switch (type) {
    case 1: return "DestUnreachs";
    case 2: return "PktTooBigs";
    case 3: return "TimeExcds";
    case 4: return "ParmProblems";
    case 128: return "Echos";
    case 129: return "EchoReplies";
    case 130: return "GroupMembQueries";
    case 131: return "GroupMembResponses";
    case 132: return "GroupMembReductions";
    case 133: return "RouterSolicits";
    case 134: return "RouterAdvertisements";
    case 135: return "NeighborSolicits";
    case 136: return "NeighborAdvertisements";
    case 137: return "Redirects";
    case 143: return "MLDv2Reports";
    default: return nullptr;
    }
}

u64 fold64(struct ipstats_mib *mib, int entry)
{
    return snmp_fold_field64(mib, entry * (int)sizeof(u64), offsetof(struct ipstats_mib, syncp));
}

void snmp6_seq_show_item64(struct seq_file *seq, struct ipstats_mib *mib,
                           const struct snmp_mib *list)
{
    for (int i = 0; list[i].name; i++)
        seq_printf(seq, "%-32s\t%llu\n", list[i].name,
                   (unsigned long long)(mib ? fold64(mib, list[i].entry) : 0));
}

void snmp6_seq_show_item(struct seq_file *seq, void *pcpumib, const atomic_long_t *smib,
                         const struct snmp_mib *list)
{
    for (int i = 0; list[i].name; i++) {
        unsigned long val = 0;
        if (pcpumib)
            val = snmp_fold_field(pcpumib, list[i].entry * (int)sizeof(unsigned long));
        else if (smib)
            val = (unsigned long)atomic_long_read(&smib[list[i].entry]);
        seq_printf(seq, "%-32s\t%lu\n", list[i].name, val);
    }
}

void snmp6_seq_show_icmpv6msg(struct seq_file *seq, const atomic_long_t *smib)
{
    char name[32];
    // The named types first, zero or not; then every numbered non-zero one.
    for (int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
        const char *p = icmp6type2name(i & 0xff);
        if (!p)
            continue;
        snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
        seq_printf(seq, "%-32s\t%lu\n", name, smib ? (unsigned long)atomic_long_read(&smib[i]) : 0UL);
    }
    for (int i = 0; i < ICMP6MSG_MIB_MAX && smib; i++) {
        unsigned long val = (unsigned long)atomic_long_read(&smib[i]);
        if (!val)
            continue;
        snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xff);
        seq_printf(seq, "%-32s\t%lu\n", name, val);
    }
}

int snmp6_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    snmp6_seq_show_item64(seq, net->ipv6.ipv6_statistics, snmp6_ipstats_list);
    snmp6_seq_show_item(seq, net->ipv6.icmpv6_statistics, nullptr, snmp6_icmp6_list);
    snmp6_seq_show_icmpv6msg(seq, net->ipv6.icmpv6msg_statistics
                                      ? net->ipv6.icmpv6msg_statistics->mibs
                                      : nullptr);
    snmp6_seq_show_item(seq, net->ipv6.udp_stats_in6, nullptr, snmp6_udp6_list);
    snmp6_seq_show_item(seq, net->ipv6.udplite_stats_in6, nullptr, snmp6_udplite6_list);
    return 0;
}

int snmp6_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, snmp6_seq_show);
}

const struct file_operations snmp6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = snmp6_seq_open,
    .release = single_release_net,
};

int snmp6_dev_seq_show(struct seq_file *seq, void *)
{
    auto *idev = (struct inet6_dev *)seq->private_;
    seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
    snmp6_seq_show_item64(seq, idev->stats.ipv6, snmp6_ipstats_list);
    snmp6_seq_show_item(seq, nullptr, idev->stats.icmpv6dev ? idev->stats.icmpv6dev->mibs : nullptr,
                        snmp6_icmp6_list);
    snmp6_seq_show_icmpv6msg(seq, idev->stats.icmpv6msgdev ? idev->stats.icmpv6msgdev->mibs
                                                           : nullptr);
    return 0;
}

int snmp6_dev_seq_open(struct inode *inode, struct file *file)
{
    return single_open(file, snmp6_dev_seq_show, PDE_DATA(inode));
}

const struct file_operations snmp6_dev_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = snmp6_dev_seq_open,
    .release = single_release,
};

int sockstat6_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_printf(seq, "TCP6: inuse %d\n", sock_prot_inuse_get(net, &tcpv6_prot));
    seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udpv6_prot));
    seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplitev6_prot));
    seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
    seq_printf(seq, "FRAG6: inuse %d memory %d\n", net->ipv6.frags.nqueues,
               sum_frag_mem_limit(&net->ipv6.frags));
    return 0;
}

int sockstat6_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, sockstat6_seq_show);
}

const struct file_operations sockstat6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sockstat6_seq_open,
    .release = single_release_net,
};

extern "C" {
static int ipv6_proc_init_net(struct net *net)
{
    if (!proc_create("sockstat6", 0444, net->proc_net, &sockstat6_seq_fops))
        return -ENOMEM;
    if (!proc_create("snmp6", 0444, net->proc_net, &snmp6_seq_fops))
        goto proc_snmp6_fail;
    net->ipv6.proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
    if (!net->ipv6.proc_net_devsnmp6)
        goto proc_dev_snmp6_fail;
    return 0;

proc_dev_snmp6_fail:
    remove_proc_entry("snmp6", net->proc_net);
proc_snmp6_fail:
    remove_proc_entry("sockstat6", net->proc_net);
    return -ENOMEM;
}

static void ipv6_proc_exit_net(struct net *net)
{
    remove_proc_entry("sockstat6", net->proc_net);
    remove_proc_entry("dev_snmp6", net->proc_net);
    remove_proc_entry("snmp6", net->proc_net);
    net->ipv6.proc_net_devsnmp6 = nullptr;
}
}

struct pernet_operations ipv6_proc_ops = {
    .init = ipv6_proc_init_net,
    .exit = ipv6_proc_exit_net,
};

} // namespace

extern "C" int snmp6_register_dev(struct inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return -EINVAL;
    struct net *net = dev_net(idev->dev);
    if (!net->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    struct proc_dir_entry *p = proc_create_data(idev->dev->name, 0444, net->ipv6.proc_net_devsnmp6,
                                                &snmp6_dev_seq_fops, idev);
    if (!p)
        return -ENOMEM;
    idev->stats.proc_dir_entry = p;
    return 0;
}
EXPORT_SYMBOL(snmp6_register_dev);

extern "C" int snmp6_unregister_dev(struct inet6_dev *idev)
{
    if (!idev || !idev->stats.proc_dir_entry)
        return -EINVAL;
    struct net *net = dev_net(idev->dev);
    if (!net->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    proc_remove(idev->stats.proc_dir_entry);
    idev->stats.proc_dir_entry = nullptr;
    return 0;
}
EXPORT_SYMBOL(snmp6_unregister_dev);

extern "C" int ipv6_misc_proc_init(void)
{
    return register_pernet_subsys(&ipv6_proc_ops);
}

extern "C" void ipv6_misc_proc_exit(void)
{
    unregister_pernet_subsys(&ipv6_proc_ops);
}

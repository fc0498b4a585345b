// The core net.ipv6 settings: bindv6only, anycast_src_echo_reply and
// flowlabel_consistency per namespace, mld_max_msf once, and the
// registration of the route sub-table of every namespace.
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/net_namespace.h>
#include <tovra/sysctl.h>
#include <tovra/icmpv6.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/init.h>

extern "C" {
int sysctl_mld_max_msf = 64;
}

namespace {

struct ctl_table ipv6_table_template[] = {
    {
        .procname = "bindv6only",
        .data = &init_net.ipv6.sysctl.bindv6only,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "anycast_src_echo_reply",
        .data = &init_net.ipv6.sysctl.anycast_src_echo_reply,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "flowlabel_consistency",
        .data = &init_net.ipv6.sysctl.flowlabel_consistency,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

struct ctl_table ipv6_rotable[] = {
    {
        .procname = "mld_max_msf",
        .data = &sysctl_mld_max_msf,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

struct ctl_table_header *ip6_header;

extern "C" {
static int ipv6_sysctl_net_init(struct net *net)
{
    auto *ipv6_table =
        (struct ctl_table *)kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL);
    if (!ipv6_table)
        return -ENOMEM;
    ipv6_table[0].data = &net->ipv6.sysctl.bindv6only;
    ipv6_table[1].data = &net->ipv6.sysctl.anycast_src_echo_reply;
    ipv6_table[2].data = &net->ipv6.sysctl.flowlabel_consistency;

    struct ctl_table *route_table = ipv6_route_sysctl_init(net);
    struct ctl_table *icmp_table = nullptr;
    if (!route_table)
        goto out_ipv6_table;
    icmp_table = ipv6_icmp_sysctl_init(net);
    if (!icmp_table)
        goto out_route_table;

    net->ipv6.sysctl.hdr = register_net_sysctl(net, "net/ipv6", ipv6_table);
    if (!net->ipv6.sysctl.hdr)
        goto out_route_table;
    net->ipv6.sysctl.route_hdr = register_net_sysctl(net, "net/ipv6/route", route_table);
    if (!net->ipv6.sysctl.route_hdr)
        goto out_unregister_ipv6;
    net->ipv6.sysctl.icmp_hdr = register_net_sysctl(net, "net/ipv6/icmp", icmp_table);
    if (!net->ipv6.sysctl.icmp_hdr)
        goto out_unregister_route;
    return 0;

out_unregister_route:
    unregister_net_sysctl_table(net->ipv6.sysctl.route_hdr);
out_unregister_ipv6:
    unregister_net_sysctl_table(net->ipv6.sysctl.hdr);
out_route_table:
    kfree(icmp_table);
    kfree(route_table);
out_ipv6_table:
    kfree(ipv6_table);
    return -ENOMEM;
}

static void ipv6_sysctl_net_exit(struct net *net)
{
    struct ctl_table *ipv6_table = net->ipv6.sysctl.hdr->ctl_table_arg;
    struct ctl_table *route_table = net->ipv6.sysctl.route_hdr->ctl_table_arg;
    struct ctl_table *icmp_table = net->ipv6.sysctl.icmp_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv6.sysctl.icmp_hdr);
    kfree(icmp_table);
    unregister_net_sysctl_table(net->ipv6.sysctl.route_hdr);
    unregister_net_sysctl_table(net->ipv6.sysctl.hdr);
    kfree(ipv6_table);
    kfree(route_table);
}
}

struct pernet_operations ipv6_sysctl_net_ops = {
    .init = ipv6_sysctl_net_init,
    .exit = ipv6_sysctl_net_exit,
};

} // namespace

extern "C" int ipv6_sysctl_register(void)
{
    ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
    if (!ip6_header)
        return -ENOMEM;
    int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
    if (err)
        unregister_net_sysctl_table(ip6_header);
    return err;
}

extern "C" void ipv6_sysctl_unregister(void)
{
    unregister_net_sysctl_table(ip6_header);
    unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}

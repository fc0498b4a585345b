// The common audit record of security decisions (type 1400): the subject,
// then the object a module described, framed by the module's own fields;
// and the filling of a network description from a received packet.
#include <tovra/common_audit.h>
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/af_unix.h>
#include <tovra/byteorder.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/key.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/sched.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>

namespace {

// The two ports lead the transport header of these protocols.
bool has_ports(u8 proto)
{
    return proto == IPPROTO_TCP || proto == IPPROTO_UDP || proto == IPPROTO_DCCP ||
           proto == IPPROTO_SCTP;
}

void log_comm(struct audit_buffer *ab, const struct task_struct *tsk)
{
    char name[TASK_COMM_LEN];
    memcpy(name, tsk->comm, TASK_COMM_LEN);
    name[TASK_COMM_LEN - 1] = 0;
    audit_log_untrustedstring(ab, name);
}

void log_dev_ino(struct audit_buffer *ab, const struct inode *inode)
{
    audit_log_format(ab, " dev=");
    audit_log_untrustedstring(ab, inode->i_sb->s_id);
    audit_log_format(ab, " ino=%lu", inode->i_ino);
}

void print_ipv4_addr(struct audit_buffer *ab, __be32 addr, __be16 port, const char *name1,
                     const char *name2)
{
    if (addr)
        audit_log_format(ab, " %s=%pI4", name1, &addr);
    if (port)
        audit_log_format(ab, " %s=%d", name2, ntohs(port));
}

void print_ipv6_addr(struct audit_buffer *ab, const struct in6_addr *addr, __be16 port,
                     const char *name1, const char *name2)
{
    static const struct in6_addr any = {};
    if (memcmp(addr, &any, sizeof(any)) != 0)
        audit_log_format(ab, " %s=%pI6c", name1, addr);
    if (port)
        audit_log_format(ab, " %s=%d", name2, ntohs(port));
}

void log_unix_sock(struct audit_buffer *ab, struct sock *sk)
{
    struct unix_sock *u = (struct unix_sock *)sk;
    struct unix_address *addr = u->addr;
    if (u->path.dentry) {
        audit_log_d_path(ab, " path=", &u->path);
        return;
    }
    if (!addr)
        return;
    int len = addr->len - (int)sizeof(short);
    if (len <= 0)
        return;
    // The address buffer bounds what is read, whatever len claims.
    if (len > (int)sizeof(addr->name.sun_path))
        len = (int)sizeof(addr->name.sun_path);
    const char *p = addr->name.sun_path;
    audit_log_format(ab, " path=");
    if (*p)
        audit_log_untrustedstring(ab, p);
    else
        audit_log_n_hex(ab, (const unsigned char *)p, (size_t)len);
}

void log_net(struct audit_buffer *ab, const struct tsm_network_audit *net)
{
    if (struct sock *sk = net->sk) {
        switch (sk->sk_family) {
        case AF_INET: {
            struct inet_sock *inet = inet_sk(sk);
            print_ipv4_addr(ab, inet->inet_rcv_saddr, inet->inet_sport, "laddr", "lport");
            print_ipv4_addr(ab, inet->inet_daddr, inet->inet_dport, "faddr", "fport");
            break;
        }
        case AF_INET6: {
            struct inet_sock *inet = inet_sk(sk);
            print_ipv6_addr(ab, sk_v6_rcv_saddr(sk), inet->inet_sport, "laddr", "lport");
            print_ipv6_addr(ab, sk_v6_daddr(sk), inet->inet_dport, "faddr", "fport");
            break;
        }
        case AF_UNIX:
            log_unix_sock(ab, sk);
            break;
        }
    }
    switch (net->family) {
    case AF_INET:
        print_ipv4_addr(ab, net->fam.v4.saddr, net->sport, "saddr", "src");
        print_ipv4_addr(ab, net->fam.v4.daddr, net->dport, "daddr", "dest");
        break;
    case AF_INET6:
        print_ipv6_addr(ab, &net->fam.v6.saddr, net->sport, "saddr", "src");
        print_ipv6_addr(ab, &net->fam.v6.daddr, net->dport, "daddr", "dest");
        break;
    }
    if (net->netif > 0) {
        if (struct net_device *dev = dev_get_by_index(&init_net, net->netif)) {
            audit_log_format(ab, " netif=%s", dev->name);
            dev_put(dev);
        }
    }
}

void log_object(struct audit_buffer *ab, struct common_audit_data *a)
{
    switch (a->type) {
    case TSM_AUDIT_DATA_PATH: {
        audit_log_d_path(ab, " path=", &a->u.path);
        if (const struct inode *inode = a->u.path.dentry ? a->u.path.dentry->d_inode : nullptr)
            log_dev_ino(ab, inode);
        break;
    }
    case TSM_AUDIT_DATA_DENTRY: {
        audit_log_format(ab, " name=");
        audit_log_untrustedstring(ab, (const char *)a->u.dentry->d_name.name);
        if (const struct inode *inode = a->u.dentry->d_inode)
            log_dev_ino(ab, inode);
        break;
    }
    case TSM_AUDIT_DATA_INODE: {
        struct inode *inode = a->u.inode;
        if (struct dentry *dentry = d_find_alias(inode)) {
            audit_log_format(ab, " name=");
            audit_log_untrustedstring(ab, (const char *)dentry->d_name.name);
            dput(dentry);
        }
        log_dev_ino(ab, inode);
        break;
    }
    case TSM_AUDIT_DATA_TASK: {
        struct task_struct *tsk = a->u.tsk;
        if (tsk) {
            pid_t pid = task_pid_nr(tsk);
            if (pid) {
                audit_log_format(ab, " pid=%d comm=", pid);
                log_comm(ab, tsk);
            }
        }
        break;
    }
    case TSM_AUDIT_DATA_CAP:
        audit_log_format(ab, " capability=%d ", a->u.cap);
        break;
    case TSM_AUDIT_DATA_IPC:
        audit_log_format(ab, " key=%d ", a->u.ipc_id);
        break;
    case TSM_AUDIT_DATA_KEY:
        audit_log_format(ab, " key_serial=%u", a->u.key_struct.key);
        if (a->u.key_struct.key_desc) {
            audit_log_format(ab, " key_desc=");
            audit_log_untrustedstring(ab, a->u.key_struct.key_desc);
        }
        break;
    case TSM_AUDIT_DATA_KMOD:
        audit_log_format(ab, " kmod=");
        audit_log_untrustedstring(ab, a->u.kmod_name);
        break;
    case TSM_AUDIT_DATA_NET:
        if (a->u.net)
            log_net(ab, a->u.net);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

void common_tsm_audit(struct common_audit_data *a,
                      void (*pre_audit)(struct audit_buffer *, struct common_audit_data *),
                      void (*post_audit)(struct audit_buffer *, struct common_audit_data *))
{
    if (!a)
        return;
    struct audit_buffer *ab = audit_log_start(current->audit_context,
                                              GFP_ATOMIC | __GFP_NOWARN, AUREC_TSM_AUDIT);
    if (!ab)
        return;
    if (pre_audit)
        pre_audit(ab, a);
    audit_log_format(ab, " pid=%d comm=", task_tgid_nr(current));
    log_comm(ab, current);
    log_object(ab, a);
    if (post_audit)
        post_audit(ab, a);
    audit_log_end(ab);
}

int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
    struct iphdr _ih;
    int off = skb_network_offset(skb);
    const auto *ih = (const struct iphdr *)skb_header_pointer(skb, off, sizeof(_ih), &_ih);
    if (!ih)
        return -EINVAL;
    struct tsm_network_audit *net = ad->u.net;
    net->fam.v4.saddr = ih->saddr;
    net->fam.v4.daddr = ih->daddr;
    if (proto)
        *proto = ih->protocol;
    if (ntohs(ih->frag_off) & IP_OFFSET)
        return 0;
    if (!has_ports(ih->protocol))
        return -EINVAL;
    __be16 _ports[2];
    const auto *ports = (const __be16 *)skb_header_pointer(skb, off + ih->ihl * 4,
                                                           sizeof(_ports), _ports);
    if (!ports)
        return 0;
    net->sport = ports[0];
    net->dport = ports[1];
    return 0;
}

int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
    // The fixed header: version and flow (4), length (2), next header (1),
    // hop limit (1), source (16), destination (16).
    unsigned char _ip6[40];
    int off = skb_network_offset(skb);
    const auto *ip6 = (const unsigned char *)skb_header_pointer(skb, off, sizeof(_ip6), _ip6);
    if (!ip6)
        return -EINVAL;
    struct tsm_network_audit *net = ad->u.net;
    memcpy(&net->fam.v6.saddr, ip6 + 8, 16);
    memcpy(&net->fam.v6.daddr, ip6 + 24, 16);
    u8 nexthdr = ip6[6];
    __be16 frag_off;
    int th_off = ipv6_skip_exthdr(skb, off + 40, &nexthdr, &frag_off);
    if (th_off < 0)
        return 0;
    if (proto)
        *proto = nexthdr;
    if (!has_ports(nexthdr))
        return -EINVAL;
    // The whole fixed transport header must be there, not just the ports.
    int need = nexthdr == IPPROTO_TCP ? 20 : nexthdr == IPPROTO_UDP ? 8 : 12;
    unsigned char _th[20];
    const auto *th = (const unsigned char *)skb_header_pointer(skb, th_off, need, _th);
    if (!th)
        return 0;
    const auto *ports = (const __be16 *)th;
    net->sport = ports[0];
    net->dport = ports[1];
    return 0;
}

} // extern "C"

#pragma once
// Helpers of the in-kernel ping-socket suites of both families.
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv4.h>
#include <tovra/seqlock.h>
#include <tovra/uidgid.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/string.h>
#include <uapi/tovra/errqueue.h>

namespace ping_ktest {

// The namespace's group range for the object's life.
struct group_range {
    kgid_t saved[2];
    group_range(gid_t low, gid_t high)
    {
        saved[0] = init_net.ipv4.sysctl_ping_group_range[0];
        saved[1] = init_net.ipv4.sysctl_ping_group_range[1];
        set(low, high);
    }
    ~group_range()
    {
        write_seqlock(&init_net.ipv4.sysctl_local_ports.lock);
        init_net.ipv4.sysctl_ping_group_range[0] = saved[0];
        init_net.ipv4.sysctl_ping_group_range[1] = saved[1];
        write_sequnlock(&init_net.ipv4.sysctl_local_ports.lock);
    }
    void set(gid_t low, gid_t high)
    {
        write_seqlock(&init_net.ipv4.sysctl_local_ports.lock);
        init_net.ipv4.sysctl_ping_group_range[0] = KGIDT_INIT(low);
        init_net.ipv4.sysctl_ping_group_range[1] = KGIDT_INIT(high);
        write_sequnlock(&init_net.ipv4.sysctl_local_ports.lock);
    }
};

// The next record of sock's error queue: its quoted bytes into quote (the
// result is their count, or the error) and into *ee the extended error of
// the control message of level and type (zeros without one).
inline int read_error_record(struct socket *sock, int level, int type, void *quote, size_t len,
                             struct sock_extended_err *ee)
{
    u8 ctl[128];
    struct kvec v = { quote, len };
    struct msghdr m = {};
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    int n = kernel_recvmsg(sock, &m, &v, 1, len, MSG_ERRQUEUE | MSG_DONTWAIT);
    m.msg_controllen = sizeof(ctl) - m.msg_controllen;
    m.msg_control = ctl;
    *ee = {};
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == level && c->cmsg_type == type)
            memcpy(ee, CMSG_DATA(c), sizeof(*ee));
    return n;
}

} // namespace ping_ktest

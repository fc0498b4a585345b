#pragma once
// Helpers of the in-kernel ping-socket suites of both families.
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv4.h>
#include <tovra/seqlock.h>
#include <tovra/uidgid.h>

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

} // namespace ping_ktest

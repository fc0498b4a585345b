#pragma once
// A device for busy-poll tests: a hashed receive queue, not registered,
// whose busy poll follows a script: which call brings a packet (through the
// test's deliver callback) and what the other calls answer.
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/net_namespace.h>
#include <tovra/snmp.h>
#include <tovra/rcupdate.h>

namespace busy_dev {

struct script {
    int deliver_at;             // the call that delivers; 0: none does
    int other;                  // what the other calls return (0, or -1: busy)
    int calls;
    bool (*deliver)(void *arg); // queues one packet on the test's sock
    void *arg;
};
inline script sc;

inline int scripted_busy_poll(struct napi_struct *)
{
    int n = ++sc.calls;
    if (n != sc.deliver_at)
        return sc.other;
    return sc.deliver && sc.deliver(sc.arg) ? 1 : 0;
}

inline int idle_poll(struct napi_struct *, int) { return 0; }
inline void no_setup(struct net_device *) {}

inline const struct net_device_ops ops = {
    .ndo_busy_poll = scripted_busy_poll,
};

inline unsigned long rx_packets()
{
    return snmp_fold_field(init_net.mib.net_statistics,
                           NET_MIB_BUSYPOLLRXPACKETS * (int)sizeof(unsigned long));
}

struct device {
    struct net_device *dev = nullptr;
    struct napi_struct napi = {};

    device(bool (*deliver)(void *), void *arg)
    {
        sc = { 0, 0, 0, deliver, arg };
        dev = alloc_netdev(0, "bpl%d", no_setup);
        if (!dev)
            return;
        dev->netdev_ops = &ops;
        netif_napi_add(dev, &napi, idle_poll, 16);
        napi_hash_add(&napi);
    }
    ~device()
    {
        sc.deliver = nullptr;
        if (!dev)
            return;
        napi_hash_del(&napi);
        synchronize_rcu();
        netif_napi_del(&napi);
        free_netdev(dev);
    }
    void rescript(int deliver_at, int other)
    {
        sc.deliver_at = deliver_at;
        sc.other = other;
        sc.calls = 0;
    }
};

} // namespace busy_dev

// Re-evaluation of cached flows and routes after a policy change.
#include "services.h"
#include <tovra/flow.h>
#include <tovra/net_namespace.h>
#include <tovra/route.h>
#include <tovra/rtnetlink.h>

void setovra_net_generation_bump(void)
{
    atomic_inc(&flow_cache_genid);
    rtnl_lock();
    struct net *net;
    for_each_net(net) {
        atomic_inc(&net->ipv4.rt_genid);
        atomic_inc(&net->ipv6.rt_genid);
    }
    rtnl_unlock();
}

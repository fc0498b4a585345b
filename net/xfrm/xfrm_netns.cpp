// Per-namespace set-up and teardown of the transform framework, and its
// start-up: the bundle cache, the family templates' copies, the counters.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include "xfrm_internal.h"

extern "C" {
// Bundle elements of every family; made with the initial namespace.
struct kmem_cache *xfrm_dst_cache;
}

// Copies the registered families' bundle templates into a new namespace.
static void xfrm_dst_ops_init(struct net *net)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(AF_INET);
    if (afinfo) {
        net->xfrm.xfrm4_dst_ops = *afinfo->dst_ops;
        xfrm_policy_put_afinfo(afinfo);
    }
    afinfo = xfrm_policy_get_afinfo(AF_INET6);
    if (afinfo) {
        net->xfrm.xfrm6_dst_ops = *afinfo->dst_ops;
        xfrm_policy_put_afinfo(afinfo);
    }
}

extern "C" int xfrm_net_init(struct net *net)
{
    int rv;

    // The locks are ready before anything that could take them exists.
    spin_lock_init(&net->xfrm.xfrm_state_lock);
    rwlock_init(&net->xfrm.xfrm_policy_lock);
    spin_lock_init(&net->xfrm.xfrm_policy_sk_bundle_lock);
    mutex_init(&net->xfrm.xfrm_cfg_mutex);
    net->xfrm.sk_bundles = nullptr;

    net->xfrm.xfrm_statistics = alloc_percpu(struct xfrm_mib);
    if (!net->xfrm.xfrm_statistics)
        return -ENOMEM;
    rv = xfrm_state_init(net);
    if (rv < 0)
        goto out_statistics;
    if (net == &init_net && !xfrm_dst_cache)
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    rv = xfrm_policy_init(net);
    if (rv < 0)
        goto out_policy;
    xfrm_dst_ops_init(net);
    rv = xfrm_sysctl_init(net);
    if (rv < 0)
        goto out_sysctl;
    rv = xfrm_proc_init(net);
    if (rv < 0)
        goto out_proc;
    net->xfrm.inited = true;
    return 0;

out_proc:
    xfrm_sysctl_fini(net);
out_sysctl:
    xfrm_policy_fini(net);
out_policy:
    xfrm_state_fini(net);
out_statistics:
    free_percpu(net->xfrm.xfrm_statistics);
    net->xfrm.xfrm_statistics = nullptr;
    return rv;
}

extern "C" void xfrm_net_exit(struct net *net)
{
    net->xfrm.inited = false;
    xfrm_proc_fini(net);
    xfrm_sysctl_fini(net);
    xfrm_policy_fini(net);
    xfrm_state_fini(net);
    free_percpu(net->xfrm.xfrm_statistics);
    net->xfrm.xfrm_statistics = nullptr;
}

static struct pernet_operations xfrm_net_ops = {
    .init = xfrm_net_init,
    .exit = xfrm_net_exit,
};

extern "C" void __init xfrm_init(void)
{
    register_pernet_subsys(&xfrm_net_ops);
    xfrm_input_init();
}

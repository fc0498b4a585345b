// The node label cache: recent answers of the server for IPv4 and IPv6
// addresses, read under RCU, 256 buckets of at most 16 entries each.
#include "include/avc.h"
#include "include/setovra_net.h"
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/netdevice.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <uapi/tovra/socket.h>

extern "C" {
struct stv_netnode_bkt stv_netnode_hash[STV_NETNODE_HASH_SIZE];

// The most significant octet, as it sits first in network order.
unsigned int stv_netnode_hashfn_ipv4(__be32 addr)
{
    return reinterpret_cast<const u8 *>(&addr)[0];
}

// The low octet in memory of the last 32-bit word.
unsigned int stv_netnode_hashfn_ipv6(const struct in6_addr *addr)
{
    return reinterpret_cast<const u8 *>(addr)[12];
}
}

extern "C" {

DEFINE_SPINLOCK(stv_netnode_lock);

} // extern "C"

namespace {

unsigned int bucket_of(const void *addr, u16 family)
{
    if (family == AF_INET)
        return stv_netnode_hashfn_ipv4(*static_cast<const __be32 *>(addr));
    return stv_netnode_hashfn_ipv6(static_cast<const struct in6_addr *>(addr));
}

unsigned int addr_len(u16 family) { return family == AF_INET ? 4 : 16; }

struct stv_netnode *stv_netnode_find(const void *addr, u16 family)
{
    struct stv_netnode *n;
    list_for_each_entry_rcu(n, &stv_netnode_hash[bucket_of(addr, family)].list, list)
        if (n->nsec.family == family && !memcmp(&n->nsec.addr, addr, addr_len(family)))
            return n;
    return nullptr;
}

int stv_netnode_sid_slow(const void *addr, u16 family, u32 *sid)
{
    spin_guard_bh guard(&stv_netnode_lock);
    if (struct stv_netnode *n = stv_netnode_find(addr, family)) {
        *sid = n->nsec.sid;
        return 0;
    }
    auto *e = static_cast<struct stv_netnode *>(kzalloc(sizeof(struct stv_netnode), GFP_ATOMIC));
    int rc = e ? security_node_sid(family, addr, addr_len(family), sid) : -ENOMEM;
    if (rc) {
        pr_warn("SETovra: failure in stv_netnode_sid_slow(), unable to determine network node label\n");
        kfree(e);
        return rc;
    }
    memcpy(&e->nsec.addr, addr, addr_len(family));
    e->nsec.family = family;
    e->nsec.sid = *sid;
    stv_bucket_insert(stv_netnode_hash[bucket_of(addr, family)], e);
    return 0;
}

int stv_netnode_avc_callback(u32 event)
{
    if (event != AVC_CALLBACK_RESET)
        return 0;
    {
        spin_guard_bh guard(&stv_netnode_lock);
        stv_buckets_flush<struct stv_netnode>(stv_netnode_hash);
    }
    // A reset returns only when no packet check begun under the old
    // policy is still running.
    synchronize_net();
    return 0;
}

} // namespace

extern "C" void __init stv_netnode_init(void)
{
    for (auto &bkt : stv_netnode_hash) {
        INIT_LIST_HEAD(&bkt.list);
        bkt.size = 0;
    }
    if (int rc = avc_add_callback(stv_netnode_avc_callback, AVC_CALLBACK_RESET))
        panic("avc_add_callback() failed, error %d\n", rc);
}

extern "C" int stv_netnode_sid(const void *addr, u16 family, u32 *sid)
{
    rcu_read_lock();
    if (struct stv_netnode *n = stv_netnode_find(addr, family)) {
        *sid = n->nsec.sid;
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return stv_netnode_sid_slow(addr, family, sid);
}

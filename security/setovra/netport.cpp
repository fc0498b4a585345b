// The port label cache: recent answers of the server for (protocol, port),
// read under RCU, 256 buckets of at most 16 entries each.
#include "include/avc.h"
#include "include/setovra_net.h"
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/netdevice.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>

extern "C" {
// Finds a port's label in a hash table without taking a lock; on a miss it searches again under
// one spinlock, asks the policy server and stores the answer. An AVC reset empties the table under
// that same lock. The list heads must be set up before the first lookup.
struct stv_netport_bkt stv_netport_hash[STV_NETPORT_HASH_SIZE];
}

extern "C" {

DEFINE_SPINLOCK(stv_netport_lock);

} // extern "C"

namespace {

// Only the port picks the bucket, so one number under two protocols shares it; with 256 buckets,
// port 8080 lands in 144.
unsigned int stv_netport_hashfn(u16 port) { return port & (STV_NETPORT_HASH_SIZE - 1); }

struct stv_netport *stv_netport_find(u8 protocol, u16 port)
{
    struct stv_netport *p;
    list_for_each_entry_rcu(p, &stv_netport_hash[stv_netport_hashfn(port)].list, list)
        if (p->psec.port == port && p->psec.protocol == protocol)
            return p;
    return nullptr;
}

int stv_netport_sid_slow(u8 protocol, u16 port, u32 *sid)
{
    spin_guard_bh guard(&stv_netport_lock);
    // Another CPU may have added the entry between the caller's unlocked miss and this lock;
    // without a second search the port could be stored twice.
    if (struct stv_netport *p = stv_netport_find(protocol, port)) {
        *sid = p->psec.sid;
        return 0;
    }
    // The spinlock is held, so the allocation must not sleep. If it fails, the server is not
    // asked.
    auto *e = static_cast<struct stv_netport *>(kzalloc(sizeof(struct stv_netport), GFP_ATOMIC));
    int rc = e ? security_port_sid(protocol, port, sid) : -ENOMEM;
    if (rc) {
        pr_warn("SETovra: failure in stv_netport_sid_slow(), unable to determine network port label\n");
        kfree(e);
        return rc;
    }
    e->psec.port = port;
    e->psec.protocol = protocol;
    e->psec.sid = *sid;
    // The fields are filled in first, because lockless readers can see the entry once it is
    // linked.
    stv_bucket_insert(stv_netport_hash[stv_netport_hashfn(port)], e);
    return 0;
}

int stv_netport_avc_callback(u32 event)
{
    if (event != AVC_CALLBACK_RESET)
        return 0;
    {
        spin_guard_bh guard(&stv_netport_lock);
        stv_buckets_flush<struct stv_netport>(stv_netport_hash);
    }
    // A reset returns only when no packet check begun under the old
    // policy is still running.
    synchronize_net();
    return 0;
}

} // namespace

extern "C" void __init stv_netport_init(void)
{
    for (auto &bkt : stv_netport_hash) {
        INIT_LIST_HEAD(&bkt.list);
        bkt.size = 0;
    }
    if (int rc = avc_add_callback(stv_netport_avc_callback, AVC_CALLBACK_RESET))
        panic("avc_add_callback() failed, error %d\n", rc);
}

extern "C" int stv_netport_sid(u8 protocol, u16 port, u32 *sid)
{
    rcu_read_lock();
    if (struct stv_netport *p = stv_netport_find(protocol, port)) {
        *sid = p->psec.sid;
        // The SID is copied out before this point, since a flush may free the entry afterwards.
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return stv_netport_sid_slow(protocol, port, sid);
}

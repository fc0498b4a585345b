// The IPv4 transport dispatch tables: one handler and one offload entry per
// protocol number. Readers look slots up under RCU without a lock; writers
// change a slot only by compare-and-exchange, so two registrations of one
// number cannot both win.
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/ip.h>
#include <tovra/atomic.h>
#include <tovra/netdevice.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {
const struct net_protocol __rcu *inet_protos[MAX_INET_PROTOS];
const struct net_offload __rcu *inet_offloads[MAX_INET_PROTOS];
}
EXPORT_SYMBOL(inet_protos);
EXPORT_SYMBOL(inet_offloads);

namespace {

template <typename T>
bool slot_exchange(const T *__rcu *slot, const T *old, const T *n)
{
    return cmpxchg((const T **)slot, old, n) == old;
}

} // namespace

extern "C" int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
    if (!prot->netns_ok) {
        pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
        return -EINVAL;
    }
    return slot_exchange(&inet_protos[protocol], (const struct net_protocol *)nullptr, prot) ? 0
                                                                                             : -1;
}
EXPORT_SYMBOL(inet_add_protocol);

extern "C" int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
    return slot_exchange(&inet_offloads[protocol], (const struct net_offload *)nullptr, prot) ? 0
                                                                                             : -1;
}
EXPORT_SYMBOL(inet_add_offload);

// Returns once no reader can still use prot: the caller may free it.
extern "C" int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
    int ret = slot_exchange(&inet_protos[protocol], prot, (const struct net_protocol *)nullptr)
                  ? 0 : -1;
    synchronize_net();
    return ret;
}
EXPORT_SYMBOL(inet_del_protocol);

extern "C" int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
    int ret = slot_exchange(&inet_offloads[protocol], prot, (const struct net_offload *)nullptr)
                  ? 0 : -1;
    synchronize_net();
    return ret;
}
EXPORT_SYMBOL(inet_del_offload);

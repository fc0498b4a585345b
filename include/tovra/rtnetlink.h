#pragma once
// The routing-netlink mutex: it serialises every configuration change of
// the network (namespace list, devices, addresses, routes, rules). Taken
// inside net_mutex, outside every device lock.
#include <tovra/types.h>

struct mutex;

extern "C" {
// Also the dump mutex of the routing-netlink kernel socket.
extern struct mutex rtnl_mutex;
void rtnl_lock(void);
void rtnl_unlock(void);
// 1 when taken, 0 when another task holds it.
int rtnl_trylock(void);
int rtnl_is_locked(void);
}

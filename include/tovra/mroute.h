#pragma once
// Multicast routing: the routing daemon's socket options (200 to 211).
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct sock;

extern "C" {
int ip_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         user_ptr<int> optlen);
}

#pragma once
// Multicast membership of IPv4 sockets: joins, leaves and source filters,
// and the filter test of multicast delivery.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/in.h>

struct sock;

extern "C" {
// The most sources one socket's filter may hold.
extern int sysctl_igmp_max_msf;

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, user_ptr<struct ip_msfilter> optval,
                 user_ptr<int> optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, user_ptr<struct group_filter> optval,
                 user_ptr<int> optlen);
// Whether sk takes a datagram from rmt_addr to loc_addr arriving on dif.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
void ip_mc_drop_socket(struct sock *sk);
}

#pragma once
// The interface requests of every socket (struct ifreq and struct ifconf
// of <uapi/tovra/if.h>); the socket-level requests are in socket.h.
#include <uapi/tovra/socket.h>

#define SIOCADDRT           0x890B  // add a route
#define SIOCDELRT           0x890C  // delete a route
#define SIOCGIFNAME         0x8910  // name of an index
#define SIOCSIFLINK         0x8911
#define SIOCGIFCONF         0x8912  // address list
#define SIOCGIFFLAGS        0x8913
#define SIOCSIFFLAGS        0x8914
#define SIOCGIFADDR         0x8915
#define SIOCSIFADDR         0x8916
#define SIOCGIFDSTADDR      0x8917
#define SIOCSIFDSTADDR      0x8918
#define SIOCGIFBRDADDR      0x8919
#define SIOCSIFBRDADDR      0x891a
#define SIOCGIFNETMASK      0x891b
#define SIOCSIFNETMASK      0x891c
#define SIOCGIFMETRIC       0x891d
#define SIOCSIFMETRIC       0x891e
#define SIOCGIFMEM          0x891f
#define SIOCSIFMEM          0x8920
#define SIOCGIFMTU          0x8921
#define SIOCSIFMTU          0x8922
#define SIOCSIFNAME         0x8923
#define SIOCSIFHWADDR       0x8924
#define SIOCGIFENCAP        0x8925
#define SIOCSIFENCAP        0x8926
#define SIOCGIFHWADDR       0x8927
#define SIOCGIFSLAVE        0x8929
#define SIOCSIFSLAVE        0x8930
#define SIOCADDMULTI        0x8931
#define SIOCDELMULTI        0x8932
#define SIOCGIFINDEX        0x8933
#define SIOCSIFPFLAGS       0x8934
#define SIOCGIFPFLAGS       0x8935
#define SIOCDIFADDR         0x8936
#define SIOCSIFHWBROADCAST  0x8937
#define SIOCGIFCOUNT        0x8938
#define SIOCGIFTXQLEN       0x8942
#define SIOCSIFTXQLEN       0x8943
#define SIOCETHTOOL         0x8946
#define SIOCGMIIPHY         0x8947
#define SIOCGMIIREG         0x8948
#define SIOCSMIIREG         0x8949
#define SIOCWANDEV          0x894A
#define SIOCGIFMAP          0x8970
#define SIOCSIFMAP          0x8971
#define SIOCBONDENSLAVE     0x8990
#define SIOCBONDRELEASE     0x8991
#define SIOCBONDSETHWADDR   0x8992
#define SIOCBONDSLAVEINFOQUERY 0x8993
#define SIOCBONDINFOQUERY   0x8994
#define SIOCBONDCHANGEACTIVE 0x8995
#define SIOCBRADDIF         0x89a2
#define SIOCBRDELIF         0x89a3
#define SIOCSHWTSTAMP       0x89b0
#define SIOCGHWTSTAMP       0x89b1

#define SIOCRTMSG           0x890D  // a routing message (no longer served)

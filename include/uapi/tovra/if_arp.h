#pragma once
// Hardware types of network devices (the device's `type`, ifi_type).
#define ARPHRD_NETROM     0
#define ARPHRD_ETHER      1
#define ARPHRD_EETHER     2
#define ARPHRD_AX25       3
#define ARPHRD_IEEE802    6
#define ARPHRD_ARCNET     7
#define ARPHRD_DLCI       15
#define ARPHRD_ATM        19
#define ARPHRD_IEEE1394   24
#define ARPHRD_SLIP       256
#define ARPHRD_PPP        512
#define ARPHRD_CISCO      513
#define ARPHRD_TUNNEL     768
#define ARPHRD_TUNNEL6    769
#define ARPHRD_LOOPBACK   772
#define ARPHRD_SIT        776
#define ARPHRD_IPGRE      778
#define ARPHRD_FDDI       774
#define ARPHRD_HIPPI      780
#define ARPHRD_IEEE80211  801
#define ARPHRD_NETLINK    824
#define ARPHRD_NONE       0xFFFE
#define ARPHRD_VOID       0xFFFF

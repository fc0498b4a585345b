#pragma once
// Socket diagnostics (NETLINK_SOCK_DIAG): request types and the shared
// start of a request; the rest of a request belongs to its family.
#include <tovra/types.h>

#define TCPDIAG_GETSOCK     18  // older queries, served by the compatibility handler
#define DCCPDIAG_GETSOCK    19
#define SOCK_DIAG_BY_FAMILY 20

struct sock_diag_req {
    __u8 sdiag_family;
    __u8 sdiag_protocol;
};
static_assert(sizeof(struct sock_diag_req) == 2);

// The u32 values of a memory-information attribute, in this order.
enum {
    SK_MEMINFO_RMEM_ALLOC,
    SK_MEMINFO_RCVBUF,
    SK_MEMINFO_WMEM_ALLOC,
    SK_MEMINFO_SNDBUF,
    SK_MEMINFO_FWD_ALLOC,
    SK_MEMINFO_WMEM_QUEUED,
    SK_MEMINFO_OPTMEM,
    SK_MEMINFO_BACKLOG,
    SK_MEMINFO_VARS,
};

#define SOCK_DIAG_NOCOOKIE (~0U)    // both cookie words: any socket

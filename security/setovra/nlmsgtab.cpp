// The permission a netlink message to the kernel needs, by the sending
// socket's class and the message type.
#include "include/setovra_net.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>

namespace {

// Turns a socket class and a message type into the permission to check, by a linear search of the
// table for that class. The lookup function picks the table, and audit user messages are answered
// by range before any search. The caller's permission word is written only on success, so it must
// not be used after an error.
constexpr u32 R = NETLINK_SOCKET__NLMSG_READ;
constexpr u32 W = NETLINK_SOCKET__NLMSG_WRITE;
constexpr u32 RELAY = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
constexpr u32 READPRIV = NETLINK_AUDIT_SOCKET__NLMSG_READPRIV;
constexpr u32 TTY = NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT;

// Routing messages: every "get" reads, every "new", "del" and "set" writes.
const struct nlmsg_perm nlmsg_route_perms[] = {
    { 16, W }, { 17, W }, { 18, R }, { 19, W }, { 20, W }, { 21, W }, { 22, R },
    { 24, W }, { 25, W }, { 26, R }, { 28, W }, { 29, W }, { 30, R },
    { 32, W }, { 33, W }, { 34, R }, { 36, W }, { 37, W }, { 38, R },
    { 40, W }, { 41, W }, { 42, R }, { 44, W }, { 45, W }, { 46, R },
    { 48, W }, { 49, W }, { 50, R }, { 52, W }, { 58, R }, { 62, R },
    { 66, R }, { 67, W }, { 72, W }, { 73, W }, { 74, R }, { 78, R },
    { 79, W }, { 80, W }, { 82, R }, { 84, W }, { 85, W }, { 86, R },
};

const struct nlmsg_perm nlmsg_tcpdiag_perms[] = {
    { 18, R }, { 19, R }, { 20, R },
};

// Type numbers mean something only within their class: 21 reads here but writes in the routing
// table.
const struct nlmsg_perm nlmsg_xfrm_perms[] = {
    { 16, W }, { 17, W }, { 18, R }, { 19, W }, { 20, W }, { 21, R }, { 22, W },
    { 23, W }, { 24, W }, { 25, W }, { 26, W }, { 27, W }, { 28, W }, { 29, W },
    { 30, W }, { 31, R },
};

const struct nlmsg_perm nlmsg_audit_perms[] = {
    { 1000, R }, { 1001, W }, { 1002, READPRIV }, { 1003, W }, { 1004, W },
    { 1005, RELAY }, { 1010, R }, { 1011, W }, { 1012, W }, { 1013, READPRIV },
    { 1014, W }, { 1015, W }, { 1016, R }, { 1017, TTY }, { 1018, W }, { 1019, R },
};

// The array is taken by reference so that its length is deduced, and a row can be added without
// updating a count. The first matching row wins, so order matters only for duplicates.
template <size_t N>
int table_perm(u16 nlmsg_type, u32 *perm, const struct nlmsg_perm (&tab)[N])
{
    for (const struct nlmsg_perm &e : tab) {
        if (e.nlmsg_type == nlmsg_type) {
            *perm = e.perm;
            return 0;
        }
    }
    // The class is known but the type is not listed, which callers can tell from the -ENOENT given
    // for a class without a table.
    return -EINVAL;
}

} // namespace

extern "C" int setovra_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
    switch (sclass) {
    case SECCLASS_NETLINK_ROUTE_SOCKET:
        return table_perm(nlmsg_type, perm, nlmsg_route_perms);
    case SECCLASS_NETLINK_TCPDIAG_SOCKET:
        return table_perm(nlmsg_type, perm, nlmsg_tcpdiag_perms);
    case SECCLASS_NETLINK_XFRM_SOCKET:
        return table_perm(nlmsg_type, perm, nlmsg_xfrm_perms);
    case SECCLASS_NETLINK_AUDIT_SOCKET:
        // User messages go on to the audit log.
        if ((nlmsg_type >= 1100 && nlmsg_type <= 1199) || (nlmsg_type >= 2100 && nlmsg_type <= 2999)) {
            *perm = RELAY;
            return 0;
        }
        // Both ranges include their ends, so 1199 is relayed above, while 1200 is searched for
        // here, has no row and gives -EINVAL.
        return table_perm(nlmsg_type, perm, nlmsg_audit_perms);
    default:
        return -ENOENT;
    }
}

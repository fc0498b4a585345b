// Tessik's socket checks: binds, listens, connects and sends of UNIX and
// IP sockets against the domain's "network" records.
#include "tessik_internal.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/net.h>
#include <tovra/slab.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

// Puts each socket call to the policy as one question: may this domain do this operation on this
// address? The hooks at the end choose the operation and call check_address, which passes over
// kernel callers and other families and settles how the address is read. inet_entry or unix_entry
// then gets the mode, fills in the request and leaves the answer to decide; 0 lets the call go on.
// The two tables hold offsets from NET, so they depend on the order of the enumeration.
constexpr u8 NET = TESSIK_MAC_NETWORK_INET_STREAM_BIND;

// Socket type and operation to controlled function; 0 is not checked.
constexpr u8 inet2mac[TESSIK_SOCK_MAX][TESSIK_MAX_NETWORK_OPERATION] = {
    {}, {NET + 0, NET + 1, NET + 2, 0}, {NET + 3, 0, 0, NET + 4}, {NET + 5, 0, 0, NET + 6}, {}, {},
};
// The columns are bind, listen, connect and send. Datagram connects have 0 because
// tessik_socket_connect passes them on as sends.
constexpr u8 unix2mac[TESSIK_SOCK_MAX][TESSIK_MAX_NETWORK_OPERATION] = {
    {}, {NET + 7, NET + 8, NET + 9, 0}, {NET + 10, 0, 0, NET + 11}, {}, {}, {NET + 12, NET + 13, NET + 14, 0},
};
// Stops the build if a function is added to or removed from the network block of the enumeration
// without the tables following.
static_assert(NET + 14 == TESSIK_MAC_ENVIRON - 1);

// Offsets of the port and the address in the IP socket addresses.
constexpr int INET_PORT = 2, INET4_ADDR = 4, INET6_ADDR = 8, INET4_LEN = 16, INET6_LEN = 24;

bool address_in_range(const struct tessik_ipaddr_union &u, const u8 *address, bool is_ipv6)
{
    const size_t size = is_ipv6 ? 16 : 4;
    return u.is_ipv6 == is_ipv6 && memcmp(u.ip[0], address, size) <= 0 && memcmp(address, u.ip[1], size) <= 0;
}

bool check_inet_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_inet_acl, head);
    const auto &req = r->inet_network;
    if (acl->protocol != req.protocol || !(acl->perm & (1 << req.operation)) ||
        !tessik_compare_number_union(req.port, &acl->port))
        return false;
    // A record names either one range or a group; for a group, one live member containing the
    // address is enough.
    if (!acl->address.group)
        return address_in_range(acl->address, req.address, req.is_ipv6);
    const struct tessik_acl_head *member;
    list_for_each_entry_rcu(member, &acl->address.group->member_list, list)
        if (!member->is_deleted &&
            address_in_range(container_of(member, struct tessik_address_group, head)->address, req.address,
                             req.is_ipv6))
            return true;
    return false;
}

bool check_unix_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_unix_acl, head);
    const auto &req = r->unix_network;
    return acl->protocol == req.protocol && (acl->perm & (1 << req.operation)) &&
           tessik_compare_name_union(req.address, &acl->name);
}

// The domain's answer once the request is filled in.
int decide(struct tessik_request_info *r, bool (*check)(struct tessik_request_info *, const struct tessik_acl_info *),
           const char *family, u8 protocol, u8 operation, const char *address)
{
    int error;
    // An answer of 1 asks for another round, and the records are walked again because the policy
    // may have changed meanwhile.
    do {
        tessik_check_acl(r, check);
        error = tessik_supervisor(r, "network %s %s %s %s\n", family, tessik_proto_keyword[protocol],
                                  tessik_socket_keyword[operation], address);
    } while (error == 1);
    return error;
}

int inet_entry(u8 protocol, u8 operation, const struct sockaddr *addr, int addr_len, unsigned int raw_protocol)
{
    bool is_ipv6;
    // The length is tested before the address bytes are read. For IPv6, 24 bytes are enough: the
    // address starts at 8 and is 16 long, and the scope field behind it is not used.
    if (addr->sa_family == AF_INET && addr_len >= INET4_LEN)
        is_ipv6 = false;
    else if (addr->sa_family == AF_INET6 && addr_len >= INET6_LEN)
        is_ipv6 = true;
    else
        return 0;
    const u8 type = inet2mac[protocol][operation];
    struct tessik_request_info r;
    if (!type || tessik_init_request_info(&r, nullptr, type) == TESSIK_CONFIG_DISABLED)
        return 0;
    const auto *bytes = reinterpret_cast<const u8 *>(addr);
    const u8 *ip = bytes + (is_ipv6 ? INET6_ADDR : INET4_ADDR);
    // Raw sockets have no ports, so the IP protocol number is matched in the port's place.
    // Otherwise the two bytes are big-endian: 0x1F, 0x90 gives 8080.
    const u16 port = protocol == SOCK_RAW ? raw_protocol : (bytes[INET_PORT] << 8) | bytes[INET_PORT + 1];
    r.param_type = TESSIK_TYPE_INET_ACL;
    r.inet_network = {ip, port, protocol, operation, is_ipv6};
    char text[64];
    if (is_ipv6)
        snprintf(text, sizeof(text), "%pI6c %u", ip, port);
    else
        snprintf(text, sizeof(text), "%pI4 %u", ip, port);
    // Has to cover all of decide, since the records and group members are walked without
    // tessik_policy_lock and the request keeps a pointer to the matched one.
    tessik_read_guard guard;
    return decide(&r, check_inet_acl, "inet", protocol, operation, text);
}

int unix_entry(u8 protocol, u8 operation, const struct sockaddr *addr, int addr_len)
{
    if (addr->sa_family != AF_UNIX)
        return 0;
    const u8 type = unix2mac[protocol][operation];
    struct tessik_request_info r;
    if (!type || tessik_init_request_info(&r, nullptr, type) == TESSIK_CONFIG_DISABLED)
        return 0;
    const char *path = reinterpret_cast<const char *>(addr) + sizeof(addr->sa_family);
    int len = addr_len - static_cast<int>(sizeof(addr->sa_family));
    char *name;
    // An address with nothing after its family field is matched under the fixed name "anonymous".
    if (len <= 0) {
        name = kstrdup("anonymous", GFP_NOFS);
    } else {
        // A path name ends at its NUL; an abstract one (NUL first) is all
        // the bytes given.
        if (path[0])
            len = strnlen(path, len);
        // The length is passed along because an abstract name may hold NUL bytes anywhere.
        name = tessik_encode2(path, len);
    }
    if (!name)
        return -ENOMEM;
    struct tessik_path_info info;
    info.name = name;
    tessik_fill_path_info(&info);
    r.param_type = TESSIK_TYPE_UNIX_ACL;
    r.unix_network.address = &info;
    r.unix_network.protocol = protocol;
    r.unix_network.operation = operation;
    int error;
    {
        tessik_read_guard guard;
        error = decide(&r, check_unix_acl, "unix", protocol, operation, name);
    }
    // The request and info point into name, so it is freed after decide has returned, and outside
    // the read guard.
    kfree(name);
    return error;
}

// Whether the IP protocol of the socket reads the address as one of its
// own family whatever its family field says: IPv4 binds and sends take
// family 0 (a bind then gets the wildcard, a raw bind the address given),
// an IPv4 raw bind takes any family, an IPv6 raw send family 0. A family-0
// connect is a disconnect, which names no address.
bool read_as_own(int family, int type, u8 operation, bool connect, sa_family_t given)
{
    if (connect || given == family)
        return false;
    if (family == AF_INET)
        return given == AF_UNSPEC || (type == SOCK_RAW && operation == TESSIK_NETWORK_BIND);
    return given == AF_UNSPEC && type == SOCK_RAW && operation == TESSIK_NETWORK_SEND;
}

// Requests of kernel services pass; so do families without records.
int check_address(struct socket *sock, struct sockaddr *addr, int addr_len, u8 operation, bool connect = false)
{
    if (segment_eq(get_fs(), KERNEL_DS) || !sock->sk || !addr)
        return 0;
    const int family = sock->sk->sk_family;
    const int type = sock->type;
    // type becomes a row index into the tables, so values outside them must leave here. The family
    // field also has to be present before it is read.
    if (type <= 0 || type >= TESSIK_SOCK_MAX || addr_len < static_cast<int>(sizeof(addr->sa_family)))
        return 0;
    if (family == AF_UNIX)
        return unix_entry(type, operation, addr, addr_len);
    if (family != AF_INET && family != AF_INET6)
        return 0;
    const int own_len = family == AF_INET ? INET4_LEN : INET6_LEN;
    // The ordinary case: the address is judged by its own family field. The length test also
    // ensures that own_len bytes can be copied below.
    if (addr_len < own_len || !read_as_own(family, type, operation, connect, addr->sa_family))
        return inet_entry(type, operation, addr, addr_len, sock->sk->sk_protocol);
    // The family is changed in a copy, so the caller's address stays as it was given.
    u8 own[INET6_LEN];
    memcpy(own, addr, own_len);
    if (addr->sa_family == AF_UNSPEC && operation == TESSIK_NETWORK_BIND && type != SOCK_RAW)
        memset(own + INET4_ADDR, 0, 4);
    reinterpret_cast<struct sockaddr *>(own)->sa_family = family;
    return inet_entry(type, operation, reinterpret_cast<struct sockaddr *>(own), own_len, sock->sk->sk_protocol);
}

} // namespace

extern "C" {

bool tessik_number_matches_group(unsigned long min, unsigned long max, const struct tessik_group *group)
{
    const struct tessik_acl_head *ptr;
    list_for_each_entry_rcu(ptr, &group->member_list, list) {
        if (ptr->is_deleted)
            continue;
        const auto &n = container_of(ptr, struct tessik_number_group, head)->number;
        // Two ranges overlap when each begins no later than the other ends. For 85-100 a member
        // 80-90 matches, since 85 <= 90 and 100 >= 80; a member 80-84 does not.
        if (min <= n.values[1] && max >= n.values[0])
            return true;
    }
    return false;
}

bool tessik_compare_number_union(unsigned long value, const struct tessik_number_union *ptr)
{
    // A group takes precedence over the stored range; the single value is looked up as a range of
    // one.
    if (ptr->group)
        return tessik_number_matches_group(value, value, ptr->group);
    return ptr->values[0] <= value && value <= ptr->values[1];
}

int tessik_socket_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    switch (sock->type) {
    case SOCK_STREAM:
    case SOCK_DGRAM:
    case SOCK_RAW:
    case SOCK_SEQPACKET:
        return check_address(sock, addr, addr_len, TESSIK_NETWORK_BIND);
    default:
        return 0;
    }
}

int tessik_socket_listen(struct socket *sock, int)
{
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return 0;
    if (segment_eq(get_fs(), KERNEL_DS) || !sock->sk || !sock->ops || !sock->ops->getname)
        return 0;
    const int family = sock->sk->sk_family;
    if (family != AF_UNIX && family != AF_INET && family != AF_INET6)
        return 0;
    struct __kernel_sockaddr_storage addr{};
    int len = sizeof(addr);
    // listen carries no address, so the socket's own is fetched; the last argument 0 asks for the
    // local end, not the peer.
    const int error = sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len, 0);
    if (error)
        return error;
    // The reported length is capped so that no more than the local buffer is read.
    return check_address(sock, reinterpret_cast<struct sockaddr *>(&addr), min_t(int, len, sizeof(addr)),
                         TESSIK_NETWORK_LISTEN);
}

int tessik_socket_connect(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    switch (sock->type) {
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        return check_address(sock, addr, addr_len, TESSIK_NETWORK_CONNECT, true);
    case SOCK_DGRAM:
    case SOCK_RAW:
        // Connecting a datagram or raw socket sets its default destination, so it needs the same
        // permission as a send to that address.
        return check_address(sock, addr, addr_len, TESSIK_NETWORK_SEND, true);
    default:
        return 0;
    }
}

int tessik_socket_sendmsg(struct socket *sock, struct msghdr *msg, int)
{
    // A message without a name goes to the connected peer, which was judged at connect time.
    // Stream and seqpacket sends are not judged here.
    if ((sock->type != SOCK_DGRAM && sock->type != SOCK_RAW) || !msg->msg_name)
        return 0;
    return check_address(sock, static_cast<struct sockaddr *>(msg->msg_name), msg->msg_namelen,
                         TESSIK_NETWORK_SEND);
}

} // extern "C"

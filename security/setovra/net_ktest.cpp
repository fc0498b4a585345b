// In-kernel tests of the type-enforcement module's socket, packet and IPsec
// side in a boot that chose it: socket checks allowed and refused in both
// modes, port, node and interface labels from the policy through their
// caches (bounded, emptied on reset, also with readers on every CPU, and
// nothing cached for an interface going down during a lookup),
// packets parsed and checked on arrival over loopback and on the way out,
// the netlink message table, and labelled IPsec contexts and matches.
#include <tovra/ktest.h>
#include <tovra/ktest_audit.h>
#include <tovra/ktest_threads.h>
#include <tovra/fs_file.h>
#include <tovra/ktest_mm.h>
#include <tovra/mm.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/mman.h>
#include <tovra/common_audit.h>
#include <tovra/completion.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/ferrowan.h>
#include <tovra/kernel.h>
#include <tovra/kthread.h>
#include <tovra/net.h>
#include <tovra/net/xfrm.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/request_sock.h>
#include <tovra/rtnetlink.h>
#include <tovra/security.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/sock.h>
#include <tovra/string.h>
#include <tovra/uio.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/socket.h>
#include "include/avc.h"
#include "include/objsec.h"
#include "include/setovra_net.h"
#include "../../net/ipv4/ipv4_ktest.h"
#include "../../net/ipv6/ipv6_ktest.h"
#include <setovra_hooks_ktest_policies.h>

namespace {

using ipv4_ktest::ip4;
using ipv6_ktest::loopback_up;

// The image is loaded from a heap copy that is freed whether or not the load succeeds, so the
// constant array itself is not handed to the policy code. Returns -ENOMEM or the load's own
// result.
int load_copy(const unsigned char *p, size_t len)
{
    void *copy = kmemdup(p, len, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    int rc = security_load_policy(copy, len);
    kfree(copy);
    return rc;
}

// The answer depends on the policy loaded at the moment, so call this after net_policy has done
// its work. A context that policy does not know comes back as 0, which net_sids::valid() then
// catches.
u32 sid_of(const char *text)
{
    u32 sid = 0;
    if (security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL))
        return 0;
    return sid;
}

// The network policy in the given mode for one case; the hook side's own
// policy and the mode come back at the end.
struct net_policy {
    // A member initialiser runs before the constructor's body, so this holds the mode from before
    // the guard changed it.
    int enforcing = setovra_enforcing;
    int rc;
    explicit net_policy(int e)
    {
        // The load happens in the mode found, and the requested mode applies from the next line
        // on. A constructor has no result to return, so the test has to look at rc itself.
        rc = load_copy(setovra_kt_net, sizeof(setovra_kt_net));
        setovra_enforcing = e;
    }
    ~net_policy()
    {
        // The mode goes back first and the hook policy is loaded after it. Guards declared later
        // in a test are gone by then, because locals are destroyed in reverse order.
        setovra_enforcing = enforcing;
        load_copy(setovra_kt_hooks, sizeof(setovra_kt_hooks));
    }
    // A copied guard would put the mode and policy back twice, the first time in the middle of the
    // case.
    net_policy(const net_policy &) = delete;
};

// The current task runs as the domain while the guard lives.
struct as_domain {
    // The whole record is saved, not just the SID, so that other fields a test changes under the
    // guard are undone too; socket_create_and_labels sets sockcreate_sid this way.
    struct task_security_struct saved = *static_cast<struct task_security_struct *>(current_cred()->security);
    explicit as_domain(u32 sid)
    {
        struct task_security_struct t = saved;
        t.sid = sid;
        set(t);
    }
    ~as_domain() { set(saved); }
    // Credentials in use may be shared and must not be edited in place: the change is made in a
    // prepared copy, which commit_creds then installs. commit_creds takes over the reference, so
    // nothing is released here.
    void set(const struct task_security_struct &t)
    {
        if (struct cred *c = prepare_creds()) {
            *static_cast<struct task_security_struct *>(c->security) = t;
            commit_creds(c);
        }
    }
};

struct net_sids {
    u32 ok, no, http, port, lo_node, node, lo_if, sa, sa2, unlabeled;
    // unlabeled is left out because it is one of the module's constants and is not looked up in
    // the policy. A zero in one of the others means that sid_of could not convert its context.
    bool valid() const { return ok && no && http && port && lo_node && node && lo_if && sa && sa2; }
};

net_sids the_sids()
{
    // The values fill the fields by position, and as they are u32 throughout, a swapped pair would
    // still compile. Keep this list in the order of the declaration in net_sids.
    return { sid_of("system_u:system_r:netok_t"),       sid_of("system_u:system_r:netno_t"),
             sid_of("system_u:object_r:http_port_t"),   sid_of("system_u:object_r:port_t"),
             sid_of("system_u:object_r:lo_node_t"),     sid_of("system_u:object_r:node_t"),
             sid_of("system_u:object_r:lo_if_t"),       sid_of("system_u:object_r:sa_t"),
             sid_of("system_u:object_r:sa2_t"),         SETOVRA_SID_UNLABELED };
}

struct ksock {
    // Null until creation succeeds, which is how the destructor knows whether there is something
    // to release.
    struct socket *sock = nullptr;
    int err;
    // With kern set, the socket is made as the kernel's own, which lets a test have one in
    // enforcing mode whatever the current domain may do. The outcome is left in err, and sock and
    // sec() may be used only when it is 0.
    ksock(int family, int type, int proto, bool kern = false)
    {
        err = kern ? sock_create_kern(family, type, proto, &sock) : sock_create(family, type, proto, &sock);
    }
    ~ksock()
    {
        if (sock)
            sock_release(sock);
    }
    // Two copies would release the same socket twice.
    ksock(const ksock &) = delete;
    struct sk_security_struct *sec() const { return static_cast<struct sk_security_struct *>(sock->sk->sk_security); }
};

// The address is expected in network byte order, as ip4 constants and htonl results are, while the
// port comes in host order and is converted here.
struct sockaddr_in sin_of(__be32 addr, unsigned short port)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = addr;
    return sin;
}

constexpr __be32 LOOPBACK = ip4(127, 0, 0, 1);
// The test policy labels this address node_t and LOOPBACK lo_node_t, so the pair shows whether a
// check looked at the right address.
constexpr __be32 OTHER_ADDR = ip4(10, 1, 2, 3);

// Declared here because tests above the definition use it. The default arguments stand in this
// declaration alone; repeating them at the definition would not compile.
struct xfrm_user_sec_ctx *request(char *buf, const char *text, size_t len, u8 doi = XFRM_SC_DOI_LSM,
                                  u8 alg = XFRM_SC_ALG_SETOVRA, int short_by = 0);
struct sk_buff *packet(u16 family, u8 proto, int ihl, u16 frag, int transport_len);

// ---- socket checks ----

// One socket call from a domain, in a mode: its result and record.
struct sock_case {
    const char *what;
    bool ok_domain;      // netok_t, else netno_t
    int enforcing;
    int type;            // SOCK_STREAM or SOCK_DGRAM
    // A plain function pointer, so the lambdas in the table must not capture anything.
    int (*call)(struct socket *);
    int rc;
    const char *record;  // in one denial record, null for none
};

// This calls the security hook and not the socket layer: no port is really taken, and many rows
// may use the same one. len can be made smaller than the address to reach the length check, as the
// row with 8 bytes does.
int do_bind(struct socket *s, __be32 a, unsigned short port, int len = sizeof(struct sockaddr_in))
{
    struct sockaddr_in sin = sin_of(a, port);
    return security_socket_bind(s, (struct sockaddr *)&sin, len);
}

// Like do_bind, this asks the hook alone and makes no connection. The destination is fixed to
// loopback because the rows vary the port and the length.
int do_connect(struct socket *s, unsigned short port, int len = sizeof(struct sockaddr_in))
{
    struct sockaddr_in sin = sin_of(LOOPBACK, port);
    return security_socket_connect(s, (struct sockaddr *)&sin, len);
}

int do_send(struct socket *s)
{
    struct msghdr m = {};
    return security_socket_sendmsg(s, &m, 1);
}

// Port 80 passes because the policy labels it http_port_t for TCP, while 81 falls to port_t and is
// refused. Port 40000 needs no name_bind, but 5000 and 65000, on either side of the local range,
// do. Permissive rows return 0 and still expect their record, and a short address gives -EINVAL
// without one.
const sock_case sock_cases[] = {
    // Port 0 and an ephemeral port need only bind and node_bind.
    { "bind port 0", true, 1, SOCK_STREAM, [](struct socket *s) { return do_bind(s, LOOPBACK, 0); }, 0, nullptr },
    { "bind ephemeral", true, 1, SOCK_STREAM, [](struct socket *s) { return do_bind(s, LOOPBACK, 40000); }, 0, nullptr },
    { "bind reserved port of the policy", true, 1, SOCK_STREAM,
      [](struct socket *s) { return do_bind(s, LOOPBACK, 80); }, 0, nullptr },
    { "bind reserved port without a rule", true, 1, SOCK_STREAM,
      [](struct socket *s) { return do_bind(s, LOOPBACK, 81); }, -EACCES, "{ name_bind }" },
    { "bind under the local range", true, 1, SOCK_STREAM,
      [](struct socket *s) { return do_bind(s, LOOPBACK, 5000); }, -EACCES, "{ name_bind }" },
    { "bind above the local range", true, 1, SOCK_STREAM,
      [](struct socket *s) { return do_bind(s, LOOPBACK, 65000); }, -EACCES, "{ name_bind }" },
    { "bind other node", true, 1, SOCK_STREAM,
      [](struct socket *s) { return do_bind(s, OTHER_ADDR, 0); }, -EACCES, "{ node_bind }" },
    { "bind other node permissive", true, 0, SOCK_STREAM,
      [](struct socket *s) { return do_bind(s, OTHER_ADDR, 0); }, 0, "{ node_bind }" },
    { "bind udp node", true, 1, SOCK_DGRAM, [](struct socket *s) { return do_bind(s, LOOPBACK, 0); }, 0, nullptr },
    { "bind short address", true, 1, SOCK_DGRAM,
      [](struct socket *s) { return do_bind(s, LOOPBACK, 0, 8); }, -EINVAL, nullptr },
    { "bind denied", false, 1, SOCK_STREAM, [](struct socket *s) { return do_bind(s, LOOPBACK, 0); }, -EACCES,
      "{ bind }" },
    { "bind permissive", false, 0, SOCK_DGRAM, [](struct socket *s) { return do_bind(s, LOOPBACK, 0); }, 0,
      "{ bind }" },
    { "connect port of the policy", true, 1, SOCK_STREAM, [](struct socket *s) { return do_connect(s, 80); }, 0,
      nullptr },
    { "connect other port", true, 1, SOCK_STREAM, [](struct socket *s) { return do_connect(s, 81); }, -EACCES,
      "{ name_connect }" },
    { "connect short address", true, 1, SOCK_STREAM, [](struct socket *s) { return do_connect(s, 80, 15); },
      -EINVAL, nullptr },
    { "connect udp needs no name_connect", true, 1, SOCK_DGRAM, [](struct socket *s) { return do_connect(s, 81); },
      0, nullptr },
    { "connect denied", false, 1, SOCK_STREAM, [](struct socket *s) { return do_connect(s, 80); }, -EACCES,
      "{ connect }" },
    { "send", true, 1, SOCK_DGRAM, do_send, 0, nullptr },
    { "send denied", false, 1, SOCK_DGRAM, do_send, -EACCES, "{ write }" },
    { "send permissive", false, 0, SOCK_DGRAM, do_send, 0, "{ write }" },
    { "listen denied", false, 1, SOCK_STREAM, [](struct socket *s) { return security_socket_listen(s, 1); },
      -EACCES, "{ listen }" },
    { "getsockname", true, 1, SOCK_STREAM, [](struct socket *s) { return security_socket_getsockname(s); }, 0,
      nullptr },
    { "setsockopt denied", true, 1, SOCK_STREAM,
      [](struct socket *s) { return security_socket_setsockopt(s, 1, 2); }, -EACCES, "{ setopt }" },
};

KTEST(setovra_net, socket_checks)
{
    // Starts permissive so that nothing before the first row is refused.
    net_policy pol(0);
    KASSERT(pol.rc == 0, "%d", pol.rc);
    net_sids s = the_sids();
    KASSERT(s.valid());
    for (const sock_case &c : sock_cases) {
        // A permissive denial grants the cached entry: each row starts
        // from an empty cache.
        avc_flush();
        // The previous row may have left enforcing mode on, and in that mode netno_t could not
        // create the socket below.
        setovra_enforcing = 0;
        as_domain dom(c.ok_domain ? s.ok : s.no);
        // Created while permissive so that every domain has its socket.
        ksock k(AF_INET, c.type, 0);
        KASSERT(k.err == 0, "%s: %d", c.what, k.err);
        KEXPECT_EQ(k.sec()->sid, current_sid(), "%s", c.what);
        KEXPECT_EQ(k.sec()->sclass, c.type == SOCK_STREAM ? SECCLASS_TCP_SOCKET : SECCLASS_UDP_SOCKET);
        setovra_enforcing = c.enforcing;
        // Collecting starts after the socket exists. Creating it as netno_t is itself a denial,
        // merely logged in permissive mode, and it would spoil the count of one expected from the
        // call.
        audit_collect records;
        KEXPECT_EQ(c.call(k.sock), c.rc, "%s", c.what);
        // The total is checked as well as the named permission, so a second, unexpected denial
        // makes the row fail even when the expected one is there.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), c.record ? 1 : 0, "%s", c.what);
        if (c.record)
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, c.record), 1, "%s: %s", c.what, c.record);
    }
}

KTEST(setovra_net, socket_create_and_labels)
{
    // The third row is the permissive one: netno_t gets its socket, with rc 0, but the missing
    // create permission is still recorded once. In enforcing mode the same request gives -EACCES
    // and the same single record.
    const struct {
        int enforcing;
        bool ok_domain;
        int type;
        int rc, records;
    } cases[] = {
        { 1, true, SOCK_DGRAM, 0, 0 }, { 1, false, SOCK_DGRAM, -EACCES, 1 }, { 0, false, SOCK_DGRAM, 0, 1 },
        { 1, false, SOCK_STREAM, -EACCES, 1 },
    };
    for (auto &c : cases) {
        net_policy pol(c.enforcing);
        KASSERT(pol.rc == 0);
        // Looked up again in each turn, because the SIDs belong to the policy that was just
        // loaded.
        net_sids s = the_sids();
        as_domain dom(c.ok_domain ? s.ok : s.no);
        audit_collect records;
        ksock k(AF_INET, c.type, 0);
        KEXPECT_EQ(k.err, c.rc, "enforcing %d domain %d", c.enforcing, c.ok_domain);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied  { create }"), c.records);
    }
    net_policy pol(1);
    net_sids s = the_sids();
    // Kernel sockets pass and carry the kernel's SID; the socket-create
    // attribute labels a user socket.
    {
        as_domain dom(s.no);
        // netno_t was refused a datagram socket in the table above, so success here in enforcing
        // mode can come only from the kern flag.
        ksock k(AF_INET, SOCK_DGRAM, 0, true);
        KASSERT(k.err == 0);
        KEXPECT_EQ(k.sec()->sid, (u32)SETOVRA_SID_KERNEL);
        // A socket carries two labels, one on the sock and one on its inode, and both have to be
        // set at creation.
        auto *isec = static_cast<struct inode_security_struct *>(SOCK_INODE(k.sock)->i_security);
        KEXPECT_EQ(isec->sid, (u32)SETOVRA_SID_KERNEL);
        KEXPECT_EQ(isec->sclass, SECCLASS_UDP_SOCKET);
        // The flow starts with secid 0, so the kernel's SID found afterwards was written by the
        // classify call.
        struct flowi fl = {};
        security_sk_classify_flow(k.sock->sk, &fl);
        KEXPECT_EQ(fl.flowi_secid, (u32)SETOVRA_SID_KERNEL);
    }
    {
        as_domain dom(s.ok);
        struct cred *c = prepare_creds();
        KASSERT(c);
        // Set in prepared credentials on top of those as_domain installed. The guard's destructor
        // writes back the whole saved record, which removes this attribute again.
        static_cast<struct task_security_struct *>(c->security)->sockcreate_sid = s.no;
        commit_creds(c);
        audit_collect records;
        ksock k(AF_INET, SOCK_DGRAM, 0);
        KEXPECT_EQ(k.err, -EACCES);   // netok_t may not create netno_t sockets
        // The target context names netno_t, which shows that the check used the attribute. Judged
        // by its own label, netok_t would have been allowed.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:system_r:netno_t tclass=udp_socket"), 1);
    }
    u32 secid = 0;
    // With no socket to ask, the hook answers with a fixed SID and does not leave secid at 0.
    security_ops->sk_getsecid(nullptr, &secid);
    KEXPECT_EQ(secid, (u32)SETOVRA_SID_ANY_SOCKET);
}

KTEST(setovra_net, socket_classes)
{
    // The protocol decides as much as the type: an AF_INET stream is a TCP socket with protocol 0,
    // but with 132 it falls to the raw IP class. A netlink protocol without a class of its own,
    // such as 16, gets the general netlink class. No policy is needed, since the mapping is a
    // plain function of three numbers.
    const struct {
        int family, type, protocol;
        u16 sclass;
    } cases[] = {
        { AF_UNIX, SOCK_STREAM, 0, SECCLASS_UNIX_STREAM_SOCKET }, { AF_UNIX, 5, 0, SECCLASS_UNIX_STREAM_SOCKET },
        { AF_UNIX, SOCK_DGRAM, 0, SECCLASS_UNIX_DGRAM_SOCKET },   { AF_UNIX, SOCK_RAW, 0, SECCLASS_SOCKET },
        { AF_INET, SOCK_STREAM, 0, SECCLASS_TCP_SOCKET },        { AF_INET6, SOCK_STREAM, 6, SECCLASS_TCP_SOCKET },
        { AF_INET, SOCK_STREAM, 132, SECCLASS_RAWIP_SOCKET },    { AF_INET6, SOCK_DGRAM, 17, SECCLASS_UDP_SOCKET },
        { AF_INET, SOCK_DGRAM, 1, SECCLASS_RAWIP_SOCKET },       { AF_INET, 6, 33, SECCLASS_DCCP_SOCKET },
        { AF_INET, SOCK_RAW, 255, SECCLASS_RAWIP_SOCKET },      { AF_NETLINK, SOCK_RAW, 0, SECCLASS_NETLINK_ROUTE_SOCKET },
        { AF_NETLINK, SOCK_RAW, 9, SECCLASS_NETLINK_AUDIT_SOCKET },
        { AF_NETLINK, SOCK_RAW, 15, SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET },
        { AF_NETLINK, SOCK_RAW, 16, SECCLASS_NETLINK_SOCKET },   { AF_PACKET, SOCK_RAW, 0, SECCLASS_PACKET_SOCKET },
        { 15, SOCK_RAW, 2, SECCLASS_KEY_SOCKET },                { 5, SOCK_DGRAM, 0, SECCLASS_APPLETALK_SOCKET },
        { 38, SOCK_SEQPACKET, 0, SECCLASS_SOCKET },
    };
    for (auto &c : cases)
        KEXPECT_EQ(socket_type_to_security_class(c.family, c.type, c.protocol), c.sclass, "%d/%d/%d", c.family,
                   c.type, c.protocol);
}

KTEST(setovra_net, peer_labels_without_a_peer)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    ksock udp(AF_INET, SOCK_DGRAM, 0, true);
    KASSERT(udp.err == 0);
    // The user pointers are null, yet the answer is -ENOPROTOOPT and not -EFAULT: a socket of this
    // kind is turned away before user memory is touched.
    KEXPECT_EQ(security_socket_getpeersec_stream(udp.sock, user_ptr<char>(), user_ptr<int>(), 64), -ENOPROTOOPT);
    // Starts at 1 so that the 0 checked below is seen to be written on the failing path.
    u32 secid = 1;
    KEXPECT_EQ(security_socket_getpeersec_dgram(nullptr, nullptr, &secid), -EINVAL);
    KEXPECT_EQ(secid, 0u);
}

// Local sockets: a stream connection needs connectto of the listener and
// labels both ends' peers; a datagram needs sendto of the receiver.
KTEST(setovra_net, local_sockets)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    // Kernel sockets are created without regard to the current domain. Their own labels do not
    // matter, since the loop writes the ones under test straight into the security records.
    ksock a(AF_UNIX, SOCK_STREAM, 0, true), b(AF_UNIX, SOCK_STREAM, 0, true), n(AF_UNIX, SOCK_STREAM, 0, true);
    ksock da(AF_UNIX, SOCK_DGRAM, 0, true), db(AF_UNIX, SOCK_DGRAM, 0, true);
    KASSERT(!a.err && !b.err && !n.err && !da.err && !db.err);
    KEXPECT_EQ(a.sec()->sclass, SECCLASS_UNIX_STREAM_SOCKET);
    KEXPECT_EQ(da.sec()->sclass, SECCLASS_UNIX_DGRAM_SOCKET);
    const struct {
        const char *what;
        // Members of net_sids are named by pointer, so the table holds roles and the SIDs are read
        // from s in the loop.
        u32 net_sids::*me, net_sids::*other;
        int rc;
    } cases[] = {
        { "allowed", &net_sids::ok, &net_sids::ok, 0 },
        { "refused", &net_sids::no, &net_sids::ok, -EACCES },
    };
    for (auto &c : cases) {
        a.sec()->sid = s.*c.me;
        // The peer labels and the new socket's SID go back to unlabeled for each row. The allowed
        // row fills them in, and without the reset the refused row could not show that it left
        // them alone.
        a.sec()->peer_sid = b.sec()->peer_sid = n.sec()->peer_sid = SETOVRA_SID_UNLABELED;
        b.sec()->sid = s.*c.other;
        n.sec()->sid = SETOVRA_SID_UNLABELED;
        da.sec()->sid = s.*c.me;
        db.sec()->sid = s.*c.other;
        audit_collect records;
        // The order is the connecting socket, the listener, then the new socket that will serve
        // the connection.
        KEXPECT_EQ(security_unix_stream_connect(a.sock->sk, b.sock->sk, n.sock->sk), c.rc, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "{ connectto }"), c.rc ? 1 : 0, "%s", c.what);
        if (!c.rc) {
            // After a granted connection the new socket has the connecting side as its peer and
            // takes the listener's own label, while the connecting side sees the listener's label
            // as its peer.
            KEXPECT_EQ(n.sec()->peer_sid, s.*c.me);
            KEXPECT_EQ(n.sec()->sid, s.*c.other);
            KEXPECT_EQ(a.sec()->peer_sid, s.*c.other);
        } else {
            KEXPECT_EQ(n.sec()->sid, (u32)SETOVRA_SID_UNLABELED);
            KEXPECT_EQ(a.sec()->peer_sid, (u32)SETOVRA_SID_UNLABELED);
        }
        KEXPECT_EQ(security_unix_may_send(da.sock, db.sock), c.rc, "%s", c.what);
        // Searching by class keeps the stream denial, which the same collector holds, out of this
        // count.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tclass=unix_dgram_socket"), c.rc ? 1 : 0, "%s", c.what);
    }
    // The datagram peer of a local socket is its inode's label.
    auto *isec = static_cast<struct inode_security_struct *>(SOCK_INODE(da.sock)->i_security);
    u32 secid = 0;
    // The loop changed the label on the sock but not on the inode, so the two differ here and the
    // comparison shows which one was read.
    KEXPECT_EQ(security_socket_getpeersec_dgram(da.sock, nullptr, &secid), 0);
    KEXPECT_EQ(secid, isec->sid);
}

// The peer's context copied out to user memory: the length always, the
// text only when it fits and the buffer is the caller's to write.
KTEST(setovra_net, peer_context_copied_out)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    ksock a(AF_UNIX, SOCK_STREAM, 0, true);
    KASSERT(a.err == 0);
    // The peer label is written directly, so no connection has to be made.
    a.sec()->peer_sid = s.ok;
    char *text;
    u32 text_len;
    KASSERT(security_sid_to_context(s.ok, &text, &text_len) == 0);
    // The mapping and the user copies below need a user address space to work on.
    ktest_mm::test_space space;
    KASSERT(space);
    unsigned long addr = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(!IS_ERR_VALUE(addr));
    // The second page becomes a hole right after the first.
    KASSERT(vm_munmap(addr + PAGE_SIZE, PAGE_SIZE) == 0);
    // The length word sits at the start of the page and the text 64 bytes further on, so writing
    // one cannot disturb the other. With 256 bytes the text buffer ends at offset 320, well inside
    // the page.
    const unsigned long lenp = addr, buf = addr + 64, hole = addr + PAGE_SIZE;
    // A buffer of exactly text_len bytes is enough and one byte less gives -ERANGE. The buffer at
    // hole - 4 has four writable bytes before the unmapped page, and the call still has to fail
    // with -EFAULT.
    const struct {
        const char *what;
        unsigned long optval;
        int given;
        int rc;
        bool copied;
    } cases[] = {
        { "room to spare", buf, 256, 0, true },
        { "exact fit", buf, (int)text_len, 0, true },
        { "one byte short", buf, (int)text_len - 1, -ERANGE, false },
        { "no room", buf, 0, -ERANGE, false },
        { "buffer in a hole", hole, 256, -EFAULT, false },
        { "buffer running into a hole", hole - 4, 256, -EFAULT, false },
        { "kernel buffer", PAGE_OFFSET, 256, -EFAULT, false },
    };
    // Static, which keeps these 512 bytes off the kernel stack.
    static char zeros[256], back[256];
    for (auto &c : cases) {
        // Cleared for each row, or the text copied by an earlier row could pass for a fresh copy.
        KASSERT(copy_to_user(user_ptr<void>(buf), zeros, sizeof(zeros)) == 0);
        // The length word works both ways: it goes in as the size of the buffer and comes back as
        // the size of the text.
        KASSERT(put_user(c.given, user_ptr<int>(lenp)) == 0);
        int rc = sock_getsockopt(a.sock, SOL_SOCKET, SO_PEERSEC, user_ptr<char>(c.optval), user_ptr<int>(lenp));
        KEXPECT_EQ(rc, c.rc, "%s", c.what);
        int stored = -1;
        KEXPECT_EQ(get_user(stored, user_ptr<int>(lenp)), 0);
        // The true length is stored even with -ERANGE or -EFAULT, so a caller whose buffer was too
        // small learns how much room to bring.
        KEXPECT_EQ(stored, (int)text_len, "%s", c.what);
        KEXPECT_EQ(copy_from_user(back, user_ptr<const void>(buf), sizeof(back)), 0ul);
        if (c.copied)
            KEXPECT(!memcmp(back, text, text_len), "%s", c.what);
        else
            KEXPECT(!memcmp(back, zeros, sizeof(back)), "%s", c.what);
    }
    // The length itself in a hole: the text is written, the length is not.
    KEXPECT_EQ(security_socket_getpeersec_stream(a.sock, user_ptr<char>(buf), user_ptr<int>(hole), 256), -EFAULT);
    // security_sid_to_context hands over an allocated string, which the test has to free.
    kfree(text);
}

// Accepting a connection: the listener's accept permission, and the new
// socket labelled by the connection it carries. The listener's inode is
// given another label than its connection so that the graft shows.
KTEST(setovra_net, accepted_sockets_labelled)
{
    loopback_up lo;
    KASSERT(!lo.err);
    // The setup runs permissive; the loop switches the mode on just around the accept.
    net_policy pol(0);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    ktest_mm::test_space space;
    KASSERT(space);
    unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(!IS_ERR_VALUE(addr));
    struct sockaddr_in sin = sin_of(LOOPBACK, 47201);
    // The system calls read the address through a user pointer, so it is placed in the mapped
    // page. sin stays in use for the in-kernel connects below.
    KASSERT(copy_to_user(user_ptr<void>(addr), &sin, sizeof(sin)) == 0);
    long fd;
    {
        // This scope covers just the creation, which gives the listener its netok_t label. Bind
        // and listen then run under the test's own label.
        as_domain dom(s.ok);
        fd = sys_socket(AF_INET, SOCK_STREAM, 0);
    }
    KASSERT(fd >= 0, "%ld", fd);
    int err;
    // The lookup takes a reference to the file beside the one the descriptor holds, so the end of
    // the test needs both fput and sys_close.
    struct socket *listener = sockfd_lookup((int)fd, &err);
    KASSERT(listener);
    auto *lsec = static_cast<struct sk_security_struct *>(listener->sk->sk_security);
    auto *lisec = static_cast<struct inode_security_struct *>(SOCK_INODE(listener)->i_security);
    KEXPECT_EQ(lsec->sid, s.ok);
    // lo_node_t stands for a label the accepted socket must not end up with: finding netok_t on
    // the child's inode proves that the connection's label was used.
    lisec->sid = s.lo_node;
    KEXPECT_EQ(sys_bind((int)fd, user_ptr<struct sockaddr>(addr), sizeof(sin)), 0);
    KEXPECT_EQ(sys_listen((int)fd, 4), 0);
    const struct {
        const char *what;
        u32 net_sids::*domain;
        int enforcing;
        bool accepted;
        const char *denial;
    } cases[] = {
        { "refused", &net_sids::no, 1, false, "{ accept }" },
        { "permissive", &net_sids::no, 0, true, "{ accept }" },
        { "allowed", &net_sids::ok, 1, true, nullptr },
    };
    for (auto &c : cases) {
        ksock client(AF_INET, SOCK_STREAM, 0, true);
        KASSERT(client.err == 0);
        setovra_enforcing = 0;
        // The connection is made in permissive mode, before the collector exists, so that the
        // accept is the one step each row judges.
        KEXPECT_EQ(kernel_connect(client.sock, (struct sockaddr *)&sin, sizeof(sin), 0), 0, "%s", c.what);
        setovra_enforcing = c.enforcing;
        audit_collect records;
        long nfd;
        {
            as_domain dom(s.*c.domain);
            nfd = sys_accept((int)fd, user_ptr<struct sockaddr>(), user_ptr<int>());
        }
        // Back to permissive before the checks, for the lookup below and for the next row's
        // connect.
        setovra_enforcing = 0;
        KEXPECT_EQ(nfd >= 0, c.accepted, "%s: %ld", c.what, nfd);
        // When a connection was accepted, nfd is compared with itself and this line says nothing
        // more. Its purpose is the refused row, where the error must be -EACCES.
        KEXPECT_EQ(nfd, c.accepted ? nfd : (long)-EACCES, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, c.denial ? c.denial : "avc:  denied"), c.denial ? 1 : 0, "%s",
                   c.what);
        if (nfd < 0)
            continue;
        struct socket *child = sockfd_lookup((int)nfd, &err);
        KEXPECT(child, "%s", c.what);
        if (child) {
            auto *csec = static_cast<struct sk_security_struct *>(child->sk->sk_security);
            auto *cisec = static_cast<struct inode_security_struct *>(SOCK_INODE(child)->i_security);
            // The child is netok_t also in the permissive row, where netno_t does the accepting,
            // so the label follows the listener and not the accepting task.
            KEXPECT_EQ(csec->sid, s.ok, "%s", c.what);
            KEXPECT_EQ(cisec->sid, s.ok, "%s", c.what);
            KEXPECT_EQ(cisec->sclass, (u16)SECCLASS_TCP_SOCKET, "%s", c.what);
            KEXPECT_EQ(csec->sclass, (u16)SECCLASS_TCP_SOCKET, "%s", c.what);
            KEXPECT(cisec->initialized, "%s", c.what);
            // Drops the lookup's reference; the descriptor is closed separately.
            fput(child->file);
        }
        sys_close((unsigned int)nfd);
    }
    fput(listener->file);
    sys_close((unsigned int)fd);
}

// Connection requests take the listener's label, with the IPsec peer's
// when there is one, and hand it to the child and its flow.
KTEST(setovra_net, connection_requests)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    ksock listener(AF_INET, SOCK_STREAM, 0, true), child(AF_INET, SOCK_STREAM, 0, true);
    KASSERT(!listener.err && !child.err);
    listener.sec()->sid = s.ok;
    struct xfrm_sec_ctx *sa = nullptr;
    {
        as_domain dom(s.ok);
        // Room for the request header and the 22 characters of the context text, which is passed
        // without its terminator.
        char buf[64] = {};
        KASSERT(security_xfrm_policy_alloc(&sa, request(buf, "system_u:object_r:sa_t", 22), GFP_KERNEL) == 0);
    }
    // A zeroed state is enough, because these hooks are after the security context it carries.
    auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
    KASSERT(x);
    x->security = sa;
    // The path lives on the stack and its length is what counts: with len 0 the state in xvec[0]
    // is not seen, with len 1 it is.
    struct sec_path sp = {};
    sp.xvec[0] = x;
    struct sk_buff *skb = packet(AF_INET, IPPROTO_TCP, 5, 0, 20);
    KASSERT(skb);
    skb->sp = &sp;
    for (int len = 0; len < 2; len++) {   // unprotected, then through the state
        sp.len = len;
        struct request_sock req = {};
        KEXPECT_EQ(security_inet_conn_request(listener.sock->sk, skb, &req), 0);
        KEXPECT_EQ(req.secid, s.ok);
        // An unprotected packet gives no peer, recorded as 0. Through the state, the peer is the
        // label of the context, sa_t. The request's own label stays the listener's in both rounds.
        KEXPECT_EQ(req.peer_secid, len ? s.sa : 0u);
        // The child starts with the kernel's SID, so both labels checked next were brought over
        // from the request.
        security_inet_csk_clone(child.sock->sk, &req);
        KEXPECT_EQ(child.sec()->sid, s.ok);
        KEXPECT_EQ(child.sec()->peer_sid, req.peer_secid);
        struct flowi fl = {};
        security_req_classify_flow(&req, &fl);
        KEXPECT_EQ(fl.flowi_secid, s.ok);
        // Completing the connection takes the peer label from the packet again, this time into the
        // socket itself.
        security_inet_conn_established(listener.sock->sk, skb);
        KEXPECT_EQ(listener.sec()->peer_sid, len ? s.sa : 0u);
        u32 secid = 0;
        // Without a socket the packet is asked, and a packet with no label is an error here, not a
        // success with 0.
        KEXPECT_EQ(security_socket_getpeersec_dgram(nullptr, skb, &secid), len ? 0 : -EINVAL);
        KEXPECT_EQ(secid, len ? s.sa : 0u);
    }
    // Detached first so that freeing the buffer does not try to release a path that is on the
    // stack.
    skb->sp = nullptr;
    kfree_skb(skb);
    // The context was allocated through the policy hook and goes back through its counterpart, so
    // the state gives it up before being freed.
    x->security = nullptr;
    kfree(x);
    security_xfrm_policy_free(sa);
}

// Tunnel devices keep their creator's label until a new owner opens them;
// packet marks need relabelto.
KTEST(setovra_net, tunnels_and_marks)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    // The hooks treat the device's record as an opaque pointer. The test looks inside it to follow
    // the owner's label.
    void *tun = nullptr;
    {
        as_domain dom(s.ok);
        KEXPECT_EQ(security_tun_dev_create(), 0);
        KASSERT(security_tun_dev_alloc_security(&tun) == 0);
        KEXPECT_EQ(static_cast<struct tun_security_struct *>(tun)->sid, s.ok);
        KEXPECT_EQ(security_tun_dev_attach_queue(tun), 0);
        KEXPECT_EQ(security_secmark_relabel_packet(s.sa), 0);
    }
    {
        as_domain dom(s.no);
        audit_collect records;
        KEXPECT_EQ(security_tun_dev_create(), -EACCES);
        KEXPECT_EQ(security_tun_dev_attach_queue(tun), -EACCES);
        KEXPECT_EQ(security_tun_dev_open(tun), -EACCES);
        // A refused open must leave the former owner in place.
        KEXPECT_EQ(static_cast<struct tun_security_struct *>(tun)->sid, s.ok);
        KEXPECT_EQ(security_secmark_relabel_packet(s.sa), -EACCES);
        // The total for the whole scope. The failed open asks for relabelfrom on the device's old
        // label, and the refused create and attach do not add to this count.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "{ relabelfrom }"), 1);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tclass=packet"), 1);
    }
    {
        as_domain dom(s.ok);
        KEXPECT_EQ(security_tun_dev_open(tun), 0);
        KEXPECT_EQ(static_cast<struct tun_security_struct *>(tun)->sid, s.ok);
    }
    ksock k(AF_INET, SOCK_DGRAM, 0, true);
    KASSERT(!k.err);
    // Attaching gives the socket the device's label and class. It began as a kernel datagram
    // socket, so both values checked below have changed.
    KEXPECT_EQ(security_tun_dev_attach(k.sock->sk, tun), 0);
    KEXPECT_EQ(k.sec()->sid, s.ok);
    KEXPECT_EQ(k.sec()->sclass, SECCLASS_TUN_SOCKET);
    security_tun_dev_free_security(tun);
    // Marking rules switch packet labelling on while they exist.
    KEXPECT_EQ(setovra_secmark_enabled(), 0);
    security_secmark_refcount_inc();
    KEXPECT_EQ(setovra_secmark_enabled(), 1);
    security_secmark_refcount_dec();
    KEXPECT_EQ(setovra_secmark_enabled(), 0);
}

// ---- label caches ----

u32 node4(__be32 a)
{
    u32 sid = 0;
    // Failure becomes 0. The SIDs compared with it are required to be nonzero by
    // net_sids::valid(), so an error cannot pass for a match.
    return stv_netnode_sid(&a, AF_INET, &sid) ? 0 : sid;
}

// Reads the hash directly, because asking stv_netnode_sid would add the address it is meant to
// look for. The RCU read lock keeps entries from being freed during the walk.
bool node_cached(__be32 a)
{
    bool found = false;
    rcu_read_lock();
    struct stv_netnode *n;
    list_for_each_entry_rcu(n, &stv_netnode_hash[stv_netnode_hashfn_ipv4(a)].list, list)
        if (n->nsec.family == AF_INET && n->nsec.addr.ipv4 == a)
            found = true;
    rcu_read_unlock();
    return found;
}

// Adds up the counters of the three caches without a lock, so the figure is exact only while
// nobody else is using them.
int cached_entries()
{
    int n = 0;
    for (auto &b : stv_netnode_hash)
        n += (int)b.size;
    for (auto &b : stv_netport_hash)
        n += b.size;
    return n + (int)stv_netif_total;
}

KTEST(setovra_net, labels_from_policy_contexts)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    KASSERT(s.valid());
    loopback_up lo;
    KASSERT(!lo.err);
    // Port 80 is http_port_t for protocol 6, TCP, but plain port_t for 17, UDP: the protocol is
    // part of the key, and a cache that ignored it would give the second row the first row's
    // answer.
    const struct {
        u8 proto;
        u16 port;
        u32 net_sids::*want;
    } ports[] = { { 6, 80, &net_sids::http }, { 17, 80, &net_sids::port }, { 6, 81, &net_sids::port } };
    for (int round = 0; round < 2; round++) {   // the second answers from the cache
        for (auto &p : ports) {
            u32 sid = 0;
            KEXPECT_EQ(stv_netport_sid(p.proto, p.port, &sid), 0);
            KEXPECT_EQ(sid, s.*p.want, "%u/%u round %d", p.proto, p.port, round);
        }
        KEXPECT_EQ(node4(LOOPBACK), s.lo_node, "round %d", round);
        KEXPECT_EQ(node4(OTHER_ADDR), s.node, "round %d", round);
        // The address ::1, fifteen zero bytes and a one.
        struct in6_addr one = {};
        one.s6_addr[15] = 1;
        u32 sid = 0;
        KEXPECT_EQ(stv_netnode_sid(&one, AF_INET6, &sid), 0);
        KEXPECT_EQ(sid, sid_of("system_u:object_r:v6_node_t"));
        KEXPECT_EQ(stv_netif_sid(init_net.loopback_dev->ifindex, &sid), 0);
        KEXPECT_EQ(sid, s.lo_if, "round %d", round);
    }
    KEXPECT(node_cached(LOOPBACK));
    u32 sid;
    // An index that belongs to no interface gives -ENOENT and no default label.
    KEXPECT_EQ(stv_netif_sid(0x7ffff, &sid), -ENOENT);
    // An interface going down leaves the cache; back up, it is asked again.
    struct net_device *dev = init_net.loopback_dev;
    // Loopback was cached by the loop above, so this count includes it and closing the device must
    // lower it by one.
    u32 total = stv_netif_total;
    // Opening and closing a device both require the rtnl lock.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KEXPECT_EQ(stv_netif_total, total - 1);
    rtnl_lock();
    KEXPECT_EQ(dev_open(dev), 0);
    rtnl_unlock();
    // Opening the device does not fill the cache. The entry comes back with the next lookup, and
    // the total with it.
    KEXPECT_EQ(stv_netif_total, total - 1);
    KEXPECT_EQ(stv_netif_sid(dev->ifindex, &sid), 0);
    KEXPECT_EQ(sid, s.lo_if);
    KEXPECT_EQ(stv_netif_total, total);
    // A reset (a policy load or boolean change) empties all three.
    KEXPECT(cached_entries() > 0);
    avc_ss_reset(0);
    KEXPECT_EQ(cached_entries(), 0);
    KEXPECT(!node_cached(LOOPBACK));
    // These three lookups put one entry into each cache, which is why the count below has to reach
    // at least 3.
    KEXPECT_EQ(node4(LOOPBACK), s.lo_node);
    KEXPECT_EQ(stv_netport_sid(6, 80, &sid), 0);
    KEXPECT_EQ(stv_netif_sid(init_net.loopback_dev->ifindex, &sid), 0);
    // So does a policy load.
    KEXPECT(cached_entries() >= 3);
    KEXPECT_EQ(load_copy(setovra_kt_net, sizeof(setovra_kt_net)), 0);
    KEXPECT_EQ(cached_entries(), 0);
}

// Takes the rtnl lock itself, so it has to be called with that lock free.
// interface_down_during_lookup has it run from inside a label lookup.
void close_device(struct net_device *dev)
{
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
}

// A lookup that misses while its interface goes down caches nothing: the
// removal has passed, and the interface may come back under a new name.
KTEST(setovra_net, interface_down_during_lookup)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    loopback_up lo;
    KASSERT(!lo.err);
    // Emptied so that the lookup below misses and takes the slow path.
    avc_ss_reset(0);
    struct net_device *dev = init_net.loopback_dev;
    u32 total = stv_netif_total;
    // The function is stored before the task, so a lookup that finds its own task there also finds
    // what to run.
    stv_netif_detail::slow_unlocked_pause.fn = close_device;
    WRITE_ONCE(stv_netif_detail::slow_unlocked_pause.task, current);
    u32 sid = 0;
    KEXPECT_EQ(stv_netif_sid(dev->ifindex, &sid), 0);
    // The pause clears the task when it fires. Together with the flag test below this proves that
    // the device really went down in the middle of the lookup; otherwise the unchanged total could
    // have a simpler cause.
    KEXPECT(!READ_ONCE(stv_netif_detail::slow_unlocked_pause.task));
    KEXPECT(!(dev->flags & IFF_UP));
    // The caller still gets the right label; it is just not kept.
    KEXPECT_EQ(sid, s.lo_if);
    KEXPECT_EQ(stv_netif_total, total);
    rtnl_lock();
    KEXPECT_EQ(dev_open(dev), 0);
    rtnl_unlock();
    KEXPECT_EQ(stv_netif_sid(dev->ifindex, &sid), 0);
    // With the interface up for the whole lookup, the entry is stored as usual.
    KEXPECT_EQ(stv_netif_total, total + 1);
    avc_ss_reset(0);
}

KTEST(setovra_net, caches_are_bounded)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    avc_ss_reset(0);
    // Seventeen addresses of one first octet share a bucket: the oldest leaves.
    for (u32 i = 1; i <= 17; i++)
        KEXPECT_EQ(node4(htonl(0x0b000000 | i)), s.node);
    unsigned int b = stv_netnode_hashfn_ipv4(htonl(0x0b000001));
    KEXPECT_EQ(stv_netnode_hash[b].size, 16u);
    KEXPECT(!node_cached(htonl(0x0b000001)));
    KEXPECT(node_cached(htonl(0x0b000002)) && node_cached(htonl(0x0b000011)));
    // The entries are counted by hand because size is a separate counter, and an eviction that
    // forgot one of the two would show up here.
    int in_list = 0;
    struct stv_netnode *n;
    list_for_each_entry(n, &stv_netnode_hash[b].list, list)
        in_list++;
    KEXPECT_EQ(in_list, 16);
    // Different first octets, different buckets; IPv6 by octet 13.
    KEXPECT(stv_netnode_hashfn_ipv4(htonl(0x0a000001)) != stv_netnode_hashfn_ipv4(htonl(0x0b000001)));
    struct in6_addr a = {}, c = {};
    // The addresses agree in s6_addr[12], the thirteenth octet, and differ in the first. They must
    // still share a bucket, whose number is that octet, 0x42.
    a.s6_addr[12] = c.s6_addr[12] = 0x42;
    a.s6_addr[0] = 0xfe;
    KEXPECT_EQ(stv_netnode_hashfn_ipv6(&a), stv_netnode_hashfn_ipv6(&c));
    KEXPECT_EQ(stv_netnode_hashfn_ipv6(&a), 0x42u);
    // Ports: the same bound per bucket of 256.
    u32 sid;
    // The ports 1000, 1256 and so on up to 5096 are 256 apart, so they have the same low byte,
    // 232, and fall into one bucket.
    for (u16 i = 0; i < 17; i++)
        KEXPECT_EQ(stv_netport_sid(6, (u16)(1000 + 256 * i), &sid), 0);
    KEXPECT_EQ(stv_netport_hash[1000 & 255].size, 16);
    // A full interface cache refuses the next interface.
    loopback_up lo;
    avc_ss_reset(0);
    u32 saved = stv_netif_total;
    // The counter is set to the limit by hand, which saves creating that many interfaces.
    stv_netif_total = STV_NETIF_MAX;
    KEXPECT_EQ(stv_netif_sid(init_net.loopback_dev->ifindex, &sid), -ENOSPC);
    // The real count has to be back before the next lookup, which adds to it and is compared with
    // saved + 1.
    stv_netif_total = saved;
    KEXPECT_EQ(stv_netif_sid(init_net.loopback_dev->ifindex, &sid), 0);
    KEXPECT_EQ(stv_netif_total, saved + 1);
    avc_ss_reset(0);
}

// Readers on every CPU always get the policy's answer while the caches
// are emptied under them.
struct reader_shared {
    net_sids s;
    // wrong collects mismatches from the readers, so that the test itself reports them once they
    // have finished; done counts the readers that are through.
    atomic_t wrong, done;
    int nthreads;
    struct completion finished;
};

int cache_reader(void *arg)
{
    auto *sh = static_cast<reader_shared *>(arg);
    for (int i = 0; i < 300; i++) {
        u32 sid = 0;
        if (node4(LOOPBACK) != sh->s.lo_node || node4(htonl(0x0c000000 | (u32)(i & 31))) != sh->s.node)
            atomic_inc(&sh->wrong);
        if (stv_netport_sid(6, 80, &sid) || sid != sh->s.http)
            atomic_inc(&sh->wrong);
        if (stv_netif_sid(init_net.loopback_dev->ifindex, &sid) || sid != sh->s.lo_if)
            atomic_inc(&sh->wrong);
    }
    // The increment returns the new value, so exactly one reader sees the full number and signals,
    // whatever the order in which they finish.
    if (atomic_inc_return(&sh->done) == sh->nthreads)
        complete(&sh->finished);
    return 0;
}

KTEST(setovra_net, caches_on_every_cpu)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    loopback_up lo;
    // Zeroed memory starts both counters at 0.
    auto *sh = static_cast<reader_shared *>(kzalloc(sizeof(reader_shared), GFP_KERNEL));
    KASSERT(sh);
    sh->s = the_sids();
    init_completion(&sh->finished);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 2, [&](int, int cpu) {
        return kthread_create(cache_reader, sh, "stv_reader/%d", cpu);
    });
    KASSERT(n > 0);
    // Set before the threads are woken, since they compare their count with it. The number is not
    // known until the threads have been made.
    sh->nthreads = n;
    locking_ktest::wake_all(tasks, n);
    // Empties the caches about once a tick for as long as a reader is still running. The sleep in
    // between gives readers on this CPU their turn.
    while (atomic_read(&sh->done) < n) {
        avc_ss_reset(0);
        schedule_timeout_uninterruptible(1);
    }
    // Waiting for done alone is not enough: the last reader raises it first and touches sh once
    // more in complete(). Freeing sh before that signal would pull the memory from under it.
    wait_for_completion(&sh->finished);
    KEXPECT_EQ(atomic_read(&sh->wrong), 0);
    // Concurrent inserts and resets must not push a bucket past its limit either.
    for (auto &b : stv_netnode_hash)
        KEXPECT(b.size <= STV_NETBKT_MAX);
    kfree(sh);
    avc_ss_reset(0);
}

// ---- packets ----

// An IPv4 or IPv6 packet with a transport header of ports.
struct sk_buff *packet(u16 family, u8 proto, int ihl, u16 frag, int transport_len)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    // Set while the buffer is still empty, so that it points at the first byte put in below.
    skb_reset_network_header(skb);
    if (family == AF_INET) {
        // The header takes 20 bytes whatever ihl says. A case with ihl 3 or 4 therefore has its
        // bytes in place and is wrong in the length field alone.
        auto *ih = reinterpret_cast<struct iphdr *>(skb_put(skb, 20));
        memset(ih, 0, 20);
        ih->version = 4;
        ih->ihl = ihl & 15;
        ih->protocol = proto;
        // The low bits hold the fragment's offset in units of 8 bytes, so a frag of 3 makes this a
        // later fragment starting at byte 24.
        ih->frag_off = htons(frag);
        ih->saddr = LOOPBACK;
        ih->daddr = OTHER_ADDR;
        skb->protocol = htons(ETH_P_IP);
    } else {
        u8 *h = skb_put(skb, 40);
        memset(h, 0, 40);
        // Version 6 is in the upper four bits; byte 6 is the next-header field.
        h[0] = 0x60;
        h[6] = proto;
        h[23] = 1;    // source ::1
        h[39] = 2;    // destination ::2
        skb->protocol = htons(ETH_P_IPV6);
    }
    if (transport_len) {
        u8 *t = skb_put(skb, transport_len);
        memset(t, 0, transport_len);
        // Source port 0x1234 and destination port 80 in network order. This writes four bytes, so
        // transport_len must be 0 or at least 4.
        t[0] = 0x12, t[1] = 0x34, t[2] = 0x00, t[3] = 0x50;
    }
    return skb;
}

KTEST(setovra_net, packets_parsed)
{
    const struct {
        const char *what;
        u16 family;
        u8 proto;
        int ihl;
        u16 frag;
        int tlen;
        int rc;
        // False where parsing succeeds but the ports must stay 0. Eight bytes are too few for a
        // TCP header, a later fragment does not begin with a transport header, and ICMP has no
        // ports.
        bool ports;
    } cases[] = {
        { "udp", AF_INET, IPPROTO_UDP, 5, 0, 8, 0, true },
        { "tcp", AF_INET, IPPROTO_TCP, 5, 0, 20, 0, true },
        { "dccp", AF_INET, IPPROTO_DCCP, 5, 0, 12, 0, true },
        { "short tcp header", AF_INET, IPPROTO_TCP, 5, 0, 8, 0, false },
        { "later fragment", AF_INET, IPPROTO_UDP, 5, 3, 8, 0, false },
        { "icmp", AF_INET, IPPROTO_ICMP, 5, 0, 8, 0, false },
        { "header length 4", AF_INET, IPPROTO_UDP, 4, 0, 8, -EINVAL, false },
        { "ipv6 udp", AF_INET6, IPPROTO_UDP, 0, 0, 8, 0, true },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = packet(c.family, c.proto, c.ihl, c.frag, c.tlen);
        KASSERT(skb);
        struct common_audit_data ad = {};
        struct tsm_network_audit net = {};
        ad.type = TSM_AUDIT_DATA_NET;
        ad.u.net = &net;
        // The family is filled in before the call, because the parser chooses the header format by
        // it.
        net.family = c.family;
        void *addr = nullptr;
        u8 proto = 0;
        // The 1 asks for the source address, and the checks below expect addr to point at saddr
        // inside the audit record and not into the packet.
        KEXPECT_EQ(setovra_parse_skb(skb, &ad, &addr, 1, &proto), c.rc, "%s", c.what);
        if (!c.rc) {
            KEXPECT_EQ(proto, c.proto, "%s", c.what);
            KEXPECT_EQ(net.sport, c.ports ? htons(0x1234) : 0, "%s", c.what);
            KEXPECT_EQ(net.dport, c.ports ? htons(80) : 0, "%s", c.what);
            if (c.family == AF_INET)
                KEXPECT(addr == &net.fam.v4.saddr && net.fam.v4.daddr == OTHER_ADDR, "%s", c.what);
            else
                KEXPECT(addr == &net.fam.v6.saddr && net.fam.v6.daddr.s6_addr[15] == 2, "%s", c.what);
        }
        kfree_skb(skb);
    }
    // Truncated IPv6: a parse error.
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_reset_network_header(skb);
    // Thirty bytes are ten short of an IPv6 header.
    memset(skb_put(skb, 30), 0, 30);
    struct tsm_network_audit net = {};
    struct common_audit_data ad = {};
    ad.u.net = &net;
    net.family = AF_INET6;
    void *addr;
    KEXPECT_EQ(setovra_parse_skb(skb, &ad, &addr, 0, nullptr), -EINVAL);
    kfree_skb(skb);
}

// The way out: without the peer capability only a socket's packets are
// checked (association/sendto to the unlabeled peer); a refusal is a drop
// with connection refused, a malformed packet a silent drop.
KTEST(setovra_net, postroute_checks)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    ksock ok_sock(AF_INET, SOCK_DGRAM, 0, true), no_sock(AF_INET, SOCK_DGRAM, 0, true);
    KASSERT(!ok_sock.err && !no_sock.err);
    // Both are kernel sockets, so the domains are written over their labels. Sending is then
    // judged as netok_t and as netno_t.
    ok_sock.sec()->sid = s.ok;
    no_sock.sec()->sid = s.no;
    // The last row has an allowed socket and a header length of 3, so its drop is due to the
    // parse. The verdict is then a plain HX_DROP without an error code, and no denial is recorded.
    const struct {
        const char *what;
        struct sock *sk;
        int ihl;
        unsigned int verdict;
        int records;
    } cases[] = {
        { "no socket", nullptr, 5, HX_ACCEPT, 0 },
        { "allowed socket", ok_sock.sock->sk, 5, HX_ACCEPT, 0 },
        { "refused socket", no_sock.sock->sk, 5, HX_DROP_ERR(-ECONNREFUSED), 1 },
        { "malformed", ok_sock.sock->sk, 3, HX_DROP, 0 },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = packet(AF_INET, IPPROTO_UDP, c.ihl, 0, 8);
        KASSERT(skb);
        skb->sk = c.sk;
        audit_collect records;
        KEXPECT_EQ(setovra_ip_postroute(skb, 1, AF_INET), c.verdict, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "{ sendto }"), c.records, "%s", c.what);
        // The packet borrowed the socket without taking a reference, so the link is cut before the
        // buffer is freed.
        skb->sk = nullptr;
        kfree_skb(skb);
    }
    // Forwarding is left alone without the peer capability.
    struct sk_buff *skb = packet(AF_INET, IPPROTO_UDP, 5, 0, 8);
    KASSERT(skb);
    KEXPECT_EQ(setovra_ip_forward(skb, 1, AF_INET), (unsigned int)HX_ACCEPT);
    kfree_skb(skb);
}

// With the peer capability and labelled IPsec present: forwarded packets
// need the interface and the source node, outgoing ones the interface and
// the destination node; a listener's reply without a peer label leaves
// only after a transform.
KTEST(setovra_net, peer_controls_on_forward_and_out)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    loopback_up lo;
    KASSERT(!lo.err);
    // While this context exists, labelled IPsec counts as in use, which together with the
    // capability switches the peer checks on. It must therefore live until the last packet has
    // been checked.
    struct xfrm_sec_ctx *ctx = nullptr;
    {
        as_domain dom(s.ok);
        char buf[64] = {};
        KASSERT(security_xfrm_policy_alloc(&ctx, request(buf, "system_u:object_r:sa_t", 22), GFP_KERNEL) == 0);
    }
    int saved_netpeer = setovra_policycap_netpeer;
    setovra_policycap_netpeer = 1;
    ksock listener(AF_INET, SOCK_STREAM, 0, true);
    KASSERT(!listener.err);
    int lo_index = init_net.loopback_dev->ifindex;
    // Loopback's node passes and another address does not, but forwarding looks at the source and
    // sending at the destination, which is why the addresses change places between the two groups.
    // A refused forward is a plain drop; a refused outgoing packet also carries -ECONNREFUSED.
    const struct {
        const char *what;
        bool forward;
        __be32 saddr, daddr;
        int ihl;
        bool from_listener, transformed;
        unsigned int verdict;
    } cases[] = {
        { "forward from loopback's node", true, LOOPBACK, OTHER_ADDR, 5, false, false, HX_ACCEPT },
        { "forward from another node", true, OTHER_ADDR, LOOPBACK, 5, false, false, HX_DROP },
        { "forward malformed", true, LOOPBACK, LOOPBACK, 4, false, false, HX_DROP },
        { "kernel's packet to loopback's node", false, OTHER_ADDR, LOOPBACK, 5, false, false, HX_ACCEPT },
        { "kernel's packet to another node", false, LOOPBACK, OTHER_ADDR, 5, false, false,
          HX_DROP_ERR(-ECONNREFUSED) },
        { "listener's reply without a label", false, LOOPBACK, LOOPBACK, 5, true, false, HX_DROP_ERR(-ECONNREFUSED) },
        { "listener's reply after a transform", false, LOOPBACK, LOOPBACK, 5, true, true, HX_ACCEPT },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = packet(AF_INET, IPPROTO_TCP, c.ihl, 0, 20);
        KASSERT(skb);
        // packet() writes fixed addresses, so the row's own are put over them.
        auto *ih = reinterpret_cast<struct iphdr *>(skb_network_header(skb));
        ih->saddr = c.saddr;
        ih->daddr = c.daddr;
        if (c.from_listener) {
            // The state is set by hand instead of listening for real. It goes back to TCP_CLOSE
            // after the verdict, so the socket is later released as what it really is.
            listener.sock->sk->sk_state = TCP_LISTEN;
            skb->sk = listener.sock->sk;
        }
        if (c.transformed)
            IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
        unsigned int v = c.forward ? setovra_ip_forward(skb, lo_index, AF_INET)
                                   : setovra_ip_postroute(skb, lo_index, AF_INET);
        KEXPECT_EQ(v, c.verdict, "%s", c.what);
        skb->sk = nullptr;
        listener.sock->sk->sk_state = TCP_CLOSE;
        kfree_skb(skb);
    }
    setovra_policycap_netpeer = saved_netpeer;
    security_xfrm_policy_free(ctx);
}

// A datagram over IPv4 or IPv6 loopback to a socket of each domain: delivered, or
// dropped with a record for the unlabeled peer.
struct udp_exchange {
    // What the send returned: the number of bytes or a negative error.
    int sent;
    bool arrived;
};

// The loopback address of family with port, and its length.
int loopback_of(int family, unsigned short port, struct __kernel_sockaddr_storage *ss)
{
    // Clears the whole storage, so fields not set below, such as the IPv6 scope and flow
    // information, are 0. The length returned is that of the family's own address type, as bind
    // and send expect it.
    memset(ss, 0, sizeof(*ss));
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = in6addr_loopback;
        return sizeof(*sin6);
    }
    *reinterpret_cast<struct sockaddr_in *>(ss) = sin_of(LOOPBACK, port);
    return sizeof(struct sockaddr_in);
}

udp_exchange exchange(struct ksock &rx, u32 tx_sid, unsigned short port, audit_collect &records,
                      const char *denial, int family = AF_INET)
{
    struct __kernel_sockaddr_storage sin;
    int len = loopback_of(family, port, &sin);
    udp_exchange r = {};
    // If the setup fails, the result stays at 0 bytes and not arrived. No row of the table expects
    // 0 bytes, so the failure shows up there.
    if (kernel_bind(rx.sock, (struct sockaddr *)&sin, len))
        return r;
    ksock tx(family, SOCK_DGRAM, 0, true);
    if (tx.err)
        return r;
    // A tx_sid of 0 leaves the sender with the label it was created with, the kernel's.
    if (tx_sid)
        tx.sec()->sid = tx_sid;
    // Five letters and the terminator make the 6 bytes that the table expects from a successful
    // send.
    char payload[] = "label";
    struct kvec v = { payload, sizeof(payload) };
    struct msghdr m = {};
    m.msg_name = &sin;
    m.msg_namelen = len;
    r.sent = kernel_sendmsg(tx.sock, &m, &v, 1, v.iov_len);
    struct sock *sk = rx.sock->sk;
    // Either the datagram or the denial comes.
    sleep_until([&] { return !skb_queue_empty(&sk->sk_receive_queue) || records.count(AUREC_TSM_AUDIT, denial) > 0; },
                30);
    r.arrived = !skb_queue_empty(&sk->sk_receive_queue);
    return r;
}

KTEST(setovra_net, receive_over_loopback)
{
    loopback_up lo;
    KASSERT(!lo.err);
    // The denied permission tells where a datagram was stopped. sendto is the way out, and the
    // sender itself gets -ECONNREFUSED. recvfrom is the receiving side, where the send has already
    // succeeded with 6. With peer controls on, the refusal on arrival is recv instead.
    const struct {
        const char *what;
        bool ok_domain;
        bool tx_no;           // the sender is netno_t, else the kernel
        int enforcing;
        bool netpeer;
        int sent;
        bool arrives;
        const char *denial;
        // The default lets the IPv4 rows leave this field out.
        int family = AF_INET;
    } cases[] = {
        { "allowed", true, false, 1, false, 6, true, nullptr },
        { "no rule for the unlabeled peer", false, false, 1, false, 6, false, "{ recvfrom }" },
        { "permissive", false, false, 0, false, 6, true, "{ recvfrom }" },
        { "refused on the way out", true, true, 1, false, -ECONNREFUSED, false, "{ sendto }" },
        { "peer controls, allowed", true, false, 1, true, 6, true, nullptr },
        { "peer controls, refused", false, false, 1, true, 6, false, "{ recv }" },
        { "IPv6 allowed", true, false, 1, false, 6, true, nullptr, AF_INET6 },
        { "IPv6 no rule for the unlabeled peer", false, false, 1, false, 6, false, "{ recvfrom }", AF_INET6 },
    };
    // Counted up for each row, so no row has to bind a port that an earlier one used.
    unsigned short port = 47001;
    for (auto &c : cases) {
        net_policy pol(0);
        KASSERT(pol.rc == 0);
        net_sids s = the_sids();
        struct xfrm_sec_ctx *ctx = nullptr;
        int saved_netpeer = setovra_policycap_netpeer;
        if (c.netpeer) {
            // One labelled context makes peer labelling active.
            as_domain dom(s.ok);
            // Space for the header and up to 32 characters; the text used here has 22.
            char buf[sizeof(struct xfrm_user_sec_ctx) + 32];
            auto *u = reinterpret_cast<struct xfrm_user_sec_ctx *>(buf);
            const char *text = "system_u:object_r:sa_t";
            *u = { (u16)(sizeof(*u) + strlen(text)), 0, XFRM_SC_ALG_SETOVRA, XFRM_SC_DOI_LSM, (u16)strlen(text) };
            // The text follows the header directly and has no terminator, since ctx_len gives its
            // length.
            memcpy(u + 1, text, strlen(text));
            KASSERT(security_xfrm_policy_alloc(&ctx, u, GFP_KERNEL) == 0);
            setovra_policycap_netpeer = 1;
        }
        ksock rx(c.family, SOCK_DGRAM, 0, true);
        KASSERT(rx.err == 0);
        // Relabelled while still permissive; the row's own mode is switched on for the exchange
        // alone.
        rx.sec()->sid = c.ok_domain ? s.ok : s.no;
        setovra_enforcing = c.enforcing;
        audit_collect records;
        // Where no denial is expected, the general text is passed on, so the wait also ends early
        // on a denial that should not have happened.
        udp_exchange r = exchange(rx, c.tx_no ? s.no : 0, port++, records, c.denial ? c.denial : "avc:  denied",
                                  c.family);
        // Put back before the results are checked, so the module's state is restored whatever they
        // say.
        setovra_policycap_netpeer = saved_netpeer;
        security_xfrm_policy_free(ctx);
        KEXPECT_EQ(r.sent, c.sent, "%s", c.what);
        KEXPECT_EQ(r.arrived, c.arrives, "%s", c.what);
        if (c.denial)
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, c.denial), 1, "%s", c.what);
        else
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), 0, "%s", c.what);
    }
}

// ---- netlink ----

KTEST(setovra_net, netlink_message_table)
{
    const u32 R = NETLINK_SOCKET__NLMSG_READ, W = NETLINK_SOCKET__NLMSG_WRITE;
    // The class selects the table: type 21 is a read for XFRM sockets but unknown to TCP
    // diagnostics. Route types 15 and 87 lie just outside the range, while 64 and 68 are gaps
    // within it, and these give -EINVAL. A class without a table gives -ENOENT, so the two kinds
    // of failure can be told apart.
    const struct {
        u16 sclass, type;
        int rc;
        u32 perm;
    } cases[] = {
        { SECCLASS_NETLINK_ROUTE_SOCKET, 16, 0, W },  { SECCLASS_NETLINK_ROUTE_SOCKET, 18, 0, R },
        { SECCLASS_NETLINK_ROUTE_SOCKET, 86, 0, R },  { SECCLASS_NETLINK_ROUTE_SOCKET, 85, 0, W },
        { SECCLASS_NETLINK_ROUTE_SOCKET, 64, -EINVAL, 0 }, { SECCLASS_NETLINK_ROUTE_SOCKET, 68, -EINVAL, 0 },
        { SECCLASS_NETLINK_ROUTE_SOCKET, 87, -EINVAL, 0 }, { SECCLASS_NETLINK_ROUTE_SOCKET, 15, -EINVAL, 0 },
        { SECCLASS_NETLINK_TCPDIAG_SOCKET, 20, 0, R }, { SECCLASS_NETLINK_TCPDIAG_SOCKET, 21, -EINVAL, 0 },
        { SECCLASS_NETLINK_XFRM_SOCKET, 21, 0, R },   { SECCLASS_NETLINK_XFRM_SOCKET, 31, 0, R },
        { SECCLASS_NETLINK_XFRM_SOCKET, 23, 0, W },   { SECCLASS_NETLINK_XFRM_SOCKET, 32, -EINVAL, 0 },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 1100, 0, NETLINK_AUDIT_SOCKET__NLMSG_RELAY },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 2999, 0, NETLINK_AUDIT_SOCKET__NLMSG_RELAY },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 2100, 0, NETLINK_AUDIT_SOCKET__NLMSG_RELAY },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 1002, 0, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 1017, 0, NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 1019, 0, R }, { SECCLASS_NETLINK_AUDIT_SOCKET, 1099, -EINVAL, 0 },
        { SECCLASS_NETLINK_AUDIT_SOCKET, 3000, -EINVAL, 0 },
        { SECCLASS_NETLINK_SOCKET, 16, -ENOENT, 0 },   { SECCLASS_NETLINK_HXLOG_SOCKET, 16, -ENOENT, 0 },
    };
    for (auto &c : cases) {
        u32 perm = 0;
        KEXPECT_EQ(setovra_nlmsg_lookup(c.sclass, c.type, &perm), c.rc, "class %u type %u", c.sclass, c.type);
        // Checked for the failing rows too: perm must then still be 0.
        KEXPECT_EQ(perm, c.perm, "class %u type %u", c.sclass, c.type);
    }
}

// The buffer has 64 bytes, which is the upper limit for len. A len below the header's 16 bytes
// gives zeros alone, as the fields cannot be filled in without writing past the data.
struct sk_buff *nl_message(u16 type, int len)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_put(skb, len));
    memset(nlh, 0, len);
    if (len >= (int)sizeof(*nlh)) {
        nlh->nlmsg_len = len;
        nlh->nlmsg_type = type;
    }
    return skb;
}

KTEST(setovra_net, netlink_send_checks)
{
    const struct {
        const char *what;
        bool net_policy_loaded;   // else the hook side's (unknown permissions allowed)
        int enforcing;
        u16 type;
        int len;
        int rc;
        // The text to look for. Rows that expect no record give the general "avc:" with a count of
        // 0.
        const char *record;
        int records;
    } cases[] = {
        { "read allowed", true, 1, 18, 16, 0, "avc:", 0 },
        { "write refused", true, 1, 16, 16, -EACCES, "avc:  denied  { nlmsg_write }", 1 },
        { "unknown type refused", true, 1, 64, 16, -EINVAL, "unrecognized netlink message type=64 for sclass=30", 1 },
        { "unknown type permissive", true, 0, 64, 16, 0, "unrecognized netlink message type=64 for sclass=30", 1 },
        { "unknown type, unknown allowed", false, 1, 64, 16, 0, "unrecognized netlink message type=64", 1 },
        { "short message", true, 1, 18, 15, -EINVAL, "avc:", 0 },
    };
    for (auto &c : cases) {
        net_policy pol(0);
        KASSERT(pol.rc == 0);
        net_sids s = the_sids();
        as_domain dom(s.ok);
        // Protocol 0 makes this a route socket, so the types in the table have the meanings tested
        // in netlink_message_table: 18 reads, 16 writes and 64 is unknown.
        ksock nl(AF_NETLINK, SOCK_RAW, 0);
        KASSERT(nl.err == 0, "%s: %d", c.what, nl.err);
        // The hook side's policy replaces the network one after the socket has been made, so the
        // difference is seen by the message check alone. The guard's destructor loads that same
        // policy again at the end of the row.
        if (!c.net_policy_loaded)
            KASSERT(load_copy(setovra_kt_hooks, sizeof(setovra_kt_hooks)) == 0);
        setovra_enforcing = c.enforcing;
        struct sk_buff *skb = nl_message(c.type, c.len);
        KASSERT(skb);
        audit_collect records;
        KEXPECT_EQ(security_netlink_send(nl.sock->sk, skb), c.rc, "%s", c.what);
        // Reports of unknown message types are logged under another record type than denials, so
        // the count has to look in the right place.
        int type = strstr(c.record, "unrecognized") ? 1401 : AUREC_TSM_AUDIT;
        KEXPECT_EQ(records.count(type, c.record), c.records, "%s", c.what);
        kfree_skb(skb);
    }
}

// ---- labelled IPsec ----

// A request for a context of the given text, in buf.
struct xfrm_user_sec_ctx *request(char *buf, const char *text, size_t len, u8 doi, u8 alg, int short_by)
{
    auto *u = reinterpret_cast<struct xfrm_user_sec_ctx *>(buf);
    // short_by lowers the total but not ctx_len. With 22 characters and short_by 1 the request
    // claims 29 bytes, while its header and text need 30, so the text reaches beyond the request.
    u->len = (u16)(sizeof(*u) + len - short_by);
    u->exttype = 0;
    u->ctx_alg = alg;
    u->ctx_doi = doi;
    u->ctx_len = (u16)len;
    // Copies no more than the text has. When len is larger, the remaining bytes keep what the
    // caller put into buf, which is how the long requests in ipsec_contexts are filled.
    memcpy(u + 1, text, min(len, strlen(text)));
    return u;
}

KTEST(setovra_net, ipsec_contexts)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    const char *sa = "system_u:object_r:sa_t";
    // Large enough for the longest text requested below, 4096 bytes behind the header.
    auto *buf = static_cast<char *>(kzalloc(sizeof(struct xfrm_user_sec_ctx) + 4096, GFP_KERNEL));
    KASSERT(buf);
    const struct {
        const char *what;
        bool ok_domain;
        const char *text;
        size_t len;
        u8 doi, alg;
        int short_by;
        int rc;
    } cases[] = {
        { "allowed", true, sa, strlen(sa), 1, 1, 0, 0 },
        { "no setcontext", false, sa, strlen(sa), 1, 1, 0, -EACCES },
        { "other doi", true, sa, strlen(sa), 2, 1, 0, -EINVAL },
        { "other algorithm", true, sa, strlen(sa), 1, 0, 0, -EINVAL },
        { "not a context", true, "system_u:object_r:nosuch_t", 26, 1, 1, 0, -EINVAL },
        { "text beyond the request", true, sa, strlen(sa), 1, 1, 1, -EINVAL },
        { "4096 bytes", true, sa, 4096, 1, 1, 0, -ENOMEM },
    };
    for (auto &c : cases) {
        as_domain dom(c.ok_domain ? s.ok : s.no);
        memset(buf, 0, sizeof(struct xfrm_user_sec_ctx) + 4096);
        struct xfrm_user_sec_ctx *u = request(buf, c.text, c.len, c.doi, c.alg, c.short_by);
        struct xfrm_sec_ctx *ctx = nullptr;
        // The counter is compared with its value from before the call, so contexts held elsewhere
        // do not matter.
        int before = atomic_read(&setovra_xfrm_refcount);
        KEXPECT_EQ(security_xfrm_policy_alloc(&ctx, u, GFP_KERNEL), c.rc, "%s", c.what);
        // A refused request must not leave a count behind, or labelled IPsec would look in use
        // from then on.
        KEXPECT_EQ(atomic_read(&setovra_xfrm_refcount) - before, c.rc ? 0 : 1, "%s", c.what);
        KEXPECT_EQ(ctx != nullptr, c.rc == 0, "%s", c.what);
        if (ctx) {
            KEXPECT_EQ(ctx->ctx_sid, s.sa);
            KEXPECT(!strcmp(ctx->ctx_str, sa));
            struct xfrm_sec_ctx *copy = nullptr;
            // The clone is a context of its own: it has its own count and is freed separately.
            KEXPECT_EQ(security_xfrm_policy_clone(ctx, &copy), 0);
            KEXPECT(copy && copy->ctx_sid == ctx->ctx_sid && !strcmp(copy->ctx_str, sa));
            KEXPECT_EQ(atomic_read(&setovra_xfrm_refcount) - before, 2);
            security_xfrm_policy_free(copy);
            security_xfrm_policy_free(ctx);
        }
        KEXPECT_EQ(atomic_read(&setovra_xfrm_refcount), before, "%s", c.what);
    }
    // A valid text of 4095 bytes is not refused for its length: it is not a
    // context here, so the conversion answers.
    struct xfrm_sec_ctx *ctx = nullptr;
    // Fills the whole buffer with letters. request() then rewrites the header and, given an empty
    // text, leaves the 4095 letters as they are.
    memset(buf, 'a', sizeof(struct xfrm_user_sec_ctx) + 4095);
    KEXPECT_EQ(security_xfrm_policy_alloc(&ctx, request(buf, "", 4095), GFP_KERNEL), -EINVAL);
    kfree(buf);
}

KTEST(setovra_net, ipsec_policy_and_state_matches)
{
    net_policy pol(1);
    KASSERT(pol.rc == 0);
    net_sids s = the_sids();
    char buf[64] = {};
    struct xfrm_sec_ctx *sa = nullptr, *sa2 = nullptr;
    {
        as_domain dom(s.ok);
        KASSERT(security_xfrm_policy_alloc(&sa, request(buf, "system_u:object_r:sa_t", 22), GFP_KERNEL) == 0);
        KASSERT(security_xfrm_policy_alloc(&sa2, request(buf, "system_u:object_r:sa2_t", 23), GFP_KERNEL) == 0);
    }
    // Policy lookup: no context matches all; polmatch decides, a refusal
    // means "search on"; a foreign context is an error.
    KEXPECT_EQ(security_xfrm_policy_lookup(nullptr, s.no, 0), 0);
    KEXPECT_EQ(security_xfrm_policy_lookup(sa, s.ok, 0), 0);
    KEXPECT_EQ(security_xfrm_policy_lookup(sa, s.no, 0), -ESRCH);
    KEXPECT_EQ(security_xfrm_policy_lookup(sa2, s.ok, 0), -ESRCH);
    // An algorithm this module does not own turns the lookup into an error. The right value goes
    // back at once, because the same context is used in the cases below and freed at the end.
    sa->ctx_alg = 7;
    KEXPECT_EQ(security_xfrm_policy_lookup(sa, s.ok, 0), -EINVAL);
    sa->ctx_alg = XFRM_SC_ALG_SETOVRA;
    // State against policy and flow.
    auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
    auto *xp = static_cast<struct xfrm_policy *>(kzalloc(sizeof(struct xfrm_policy), GFP_KERNEL));
    KASSERT(x && xp);
    struct flowi fl = {};
    // The rows follow the conditions in turn. State and policy must both be labelled or both be
    // plain, then the flow's SID must be that of the state's context, and last the flow needs
    // sendto. With sa, a flow of netok_t fails the second condition and one of sa_t passes; sa2
    // meets the second and fails the third.
    const struct {
        const char *what;
        struct xfrm_sec_ctx *pol_ctx, *state_ctx;
        u32 flow;
        int match;
    } cases[] = {
        { "neither labelled", nullptr, nullptr, s.ok, 1 },
        { "labelled state, plain policy", nullptr, sa, s.ok, 0 },
        { "plain state, labelled policy", sa, nullptr, s.ok, 0 },
        { "flow not the state's", sa, sa, s.ok, 0 },
        { "flow is the state's, sendto allowed", sa, sa, s.sa, 1 },
        { "flow is the state's, sendto refused", sa2, sa2, s.sa2, 0 },
    };
    for (auto &c : cases) {
        xp->security = c.pol_ctx;
        x->security = c.state_ctx;
        fl.flowi_secid = c.flow;
        KEXPECT_EQ(security_xfrm_state_pol_flow_match(x, xp, &fl), c.match, "%s", c.what);
    }
    // The contexts still belong to sa and sa2. x must also be empty here, so that what the acquire
    // calls put there can be seen.
    xp->security = x->security = nullptr;
    // Acquire: a context of the flow's SID when the policy has one.
    int before = atomic_read(&setovra_xfrm_refcount);
    // A policy without a context leaves the state unlabelled, and this counts as success.
    KEXPECT_EQ(security_xfrm_state_alloc_acquire(x, nullptr, s.ok), 0);
    KEXPECT(!x->security);
    // The policy has a context here, but a flow SID of 0 gives nothing to label the state with.
    KEXPECT_EQ(security_xfrm_state_alloc_acquire(x, sa, 0), -EINVAL);
    KEXPECT_EQ(security_xfrm_state_alloc_acquire(x, sa, s.sa), 0);
    KASSERT(x->security);
    KEXPECT_EQ(x->security->ctx_sid, s.sa);
    KEXPECT(!strcmp(x->security->ctx_str, "system_u:object_r:sa_t"));
    KEXPECT_EQ(x->security->ctx_len, 22u);
    // A clone of the acquired context is the same record.
    struct xfrm_sec_ctx *copy = nullptr;
    KEXPECT_EQ(security_xfrm_policy_clone(x->security, &copy), 0);
    // Compares the header and 23 bytes of text: 22 characters and the terminator, which ctx_len
    // does not count.
    KEXPECT(copy && !memcmp(copy, x->security, sizeof(*copy) + 23));
    security_xfrm_policy_free(copy);
    // The clone is already gone, so what is left is the single context that x now holds.
    KEXPECT_EQ(atomic_read(&setovra_xfrm_refcount), before + 1);
    // Delete needs setcontext of the current domain.
    {
        as_domain dom(s.no);
        // A refused delete leaves the context on x, and the checks below go on using it.
        KEXPECT_EQ(security_xfrm_state_delete(x), -EACCES);
        KEXPECT_EQ(security_xfrm_policy_delete(nullptr), 0);
    }
    // Ingress labels of a packet from its security path.
    auto *x2 = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
    KASSERT(x2);
    x2->security = sa2;
    struct sec_path sp = {};
    // x, with sa_t, was applied first and x2, with sa2_t, last. The two labels differ so that each
    // way of reading the path gives another answer.
    sp.len = 2;
    sp.xvec[0] = x;
    sp.xvec[1] = x2;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb->sp = &sp;
    // Checking all: two labels disagree; else the last applied.
    u32 sid = 1;
    KEXPECT_EQ(security_xfrm_decode_session(skb, &sid), -EINVAL);
    KEXPECT_EQ(sid, 0u);
    KEXPECT_EQ(setovra_xfrm_skb_sid(skb, &sid), 0);
    KEXPECT_EQ(sid, s.sa2);
    // With the same state in both places the labels agree, and the strict check passes with sa_t.
    sp.xvec[1] = sp.xvec[0];
    KEXPECT_EQ(security_xfrm_decode_session(skb, &sid), 0);
    KEXPECT_EQ(sid, s.sa);
    sp.xvec[1] = x2;
    // The receive check takes the first applied.
    audit_collect records;
    KEXPECT_EQ(setovra_xfrm_sock_rcv_skb(s.no, skb, nullptr), -EACCES);
    // sa_t in the record shows that the first state was taken; going by the last one would have
    // named sa2_t.
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:object_r:sa_t tclass=association"), 1);
    skb->sp = nullptr;
    // A packet without a path is not an error: the call succeeds with SID 0.
    KEXPECT_EQ(security_xfrm_decode_session(skb, &sid), 0);
    KEXPECT_EQ(sid, 0u);
    kfree_skb(skb);
    // Releases the context acquired for x, which brings the counter back to before. The state
    // itself is freed further down.
    security_xfrm_state_free(x);
    KEXPECT_EQ(atomic_read(&setovra_xfrm_refcount), before);
    // x2 merely borrowed sa2, so both contexts are freed here through the pointers that own them.
    security_xfrm_policy_free(sa);
    security_xfrm_policy_free(sa2);
    kfree(x);
    kfree(x2);
    kfree(xp);
}

} // namespace

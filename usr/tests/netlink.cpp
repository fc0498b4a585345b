// Netlink sockets from user space: port ids, binding and options, requests
// with acknowledgements and error messages, malformed messages and nested
// attributes that run past their parent, the generic-netlink controller,
// a dump of a growing table resumed across receive calls, multicast
// notifications, the memory-mapped rings, socket diagnostics, and the
// uevent socket hearing an "add" event. The kernel side of the table is
// the test family "tovra_test" of the test image (net/netlink/netlink_ktest.cpp).
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/genetlink.h>
#include <uapi/tovra/sock_diag.h>
#include <uapi/tovra/mman.h>

namespace {

// Appends the generic-netlink header (command, version 1, reserved 0) to the message whose netlink
// header sits at offset msg. It must directly follow put_hdr and come before the attributes, since
// find_attr is told to skip GENL_HDRLEN bytes to reach them.
void put_genl(msgbuf &m, int msg, uint8_t cmd)
{
    struct genlmsghdr g = { cmd, 1, 0 };
    put_bytes(m, msg, &g, sizeof(g));
}

// Stays 0 until controller() has read the family's id from the kernel. main() runs the cases that
// talk to the family only when it is nonzero.
uint16_t tt_id;         // the test family's id
uint32_t tt_group;      // and its "events" group

// The numbers are shared with the kernel side of the family, so the order of the names matters.
// requests_and_acks() sends 77 as a command outside this list.
enum { TT_CMD_ADD = 1, TT_CMD_GET, TT_CMD_NEST, TT_CMD_RESET };
enum { TT_ATTR_VALUE = 1, TT_ATTR_NEST, TT_ATTR_INDEX };

// A request of the test family at the start of m.
void tt_request(int fd, uint8_t cmd, uint32_t seq, uint16_t flags, msgbuf &m)
{
    // Starting over at length 0 lets callers reuse one buffer for many requests. The message then
    // lies at offset 0, which is why callers pass 0 as the message argument when they add
    // attributes.
    m.len = 0;
    // The put_hdr call is an argument, so the netlink header is in place before put_genl appends
    // to it. NLM_F_REQUEST is always added here; a case that wants it absent has to overwrite the
    // flags afterwards.
    put_genl(m, put_hdr(m, tt_id, (uint16_t)(NLM_F_REQUEST | flags), seq), cmd);
}

// Sends one ADD and returns its acknowledgement's error.
int tt_add(int fd, uint32_t value, uint32_t seq)
{
    // The result is 0 for success, a negative error from the receive or from the acknowledgement,
    // and 1 when the request could not be sent whole. Callers compare with 0, so each of the
    // others counts as a failure.
    msgbuf m;
    tt_request(fd, TT_CMD_ADD, seq, NLM_F_ACK, m);
    put_u32(m, 0, TT_ATTR_VALUE, value);
    if (nl_sendto(fd, m.b, m.len, 0) != m.len)
        return 1;
    unsigned char buf[256];
    // The receive blocks, so the function returns only once the kernel has answered. Callers rely
    // on that: after tt_add returns, the addition has been processed and its effects can be looked
    // for on other sockets.
    for (;;) {
        long n = nl_recv(fd, buf, sizeof(buf), 0);
        if (n < 0)
            return (int)n;
        // Notifications of the family's group may come first on a member.
        int err = ack_error(buf, n, seq);
        // Here 1 from ack_error means that the message is not the acknowledgement of seq, so the
        // loop drops it and reads the next one. Anything else is the final answer, including 0.
        if (err != 1)
            return err;
    }
}

// ---- Cases ----

void sockets_and_ports()
{
    expect("stream type: ESOCKTNOSUPPORT", nl_socket(SOCK_STREAM, NETLINK_GENERIC),
           -ESOCKTNOSUPPORT);
    expect("protocol 32: EPROTONOSUPPORT", nl_socket(SOCK_RAW, 32), -EPROTONOSUPPORT);
    expect("protocol without a kernel socket: EPROTONOSUPPORT", nl_socket(SOCK_RAW, 3),
           -EPROTONOSUPPORT);

    int a = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    int b = (int)nl_socket(SOCK_DGRAM, NETLINK_GENERIC);
    int c = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    check("netlink sockets created", a >= 0 && b >= 0 && c >= 0, "socket failed");
    // The order of the binds matters. Socket a goes first and gets the process id as its port; b
    // and c find that taken and get ports from the rover instead.
    expect("unbound: port 0", nl_portid(a), 0);
    expect("first bind: the process id", nl_bind_groups(a, 0, 0), 0);
    expect("first port", nl_portid(a), u_getpid());
    expect("second bind", nl_bind_groups(b, 0, 0), 0);
    // The rover is global and starts at -4097: sockets bound earlier in the
    // boot (in-kernel suites' own) have moved it on.
    int32_t second = (int32_t)nl_portid(b);
    // Port ids are unsigned 32-bit numbers, and -4097 stands for 4294963199. The cast to int32_t
    // makes the downward count easy to compare: a later socket has a smaller, more negative
    // number.
    check("second port: -4097 or below", second <= -4097, "above the rover's start");
    expect("third bind", nl_bind_groups(c, 0, 0), 0);
    // This holds only while nothing else takes a port from the rover between the two binds.
    expect("third port: the next one down", (int32_t)nl_portid(c), second - 1);
    // Once bound, a socket keeps its port. A further bind passes only if it names that same port,
    // and 0 is then compared as a plain number rather than read as a request for a free port.
    expect("rebinding another port: EINVAL", nl_bind_groups(a, 77, 0), -EINVAL);
    expect("rebinding port 0 (not 'any'): EINVAL", nl_bind_groups(a, 0, 0), -EINVAL);
    expect("rebinding the same port", nl_bind_groups(a, (uint32_t)u_getpid(), 0), 0);

    int d = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    // The refused binds from here on leave d unbound. That is what lets the explicit bind to 5555
    // further down succeed instead of failing as a rebind.
    expect("a taken port: EADDRINUSE", nl_bind_groups(d, (uint32_t)u_getpid(), 0), -EADDRINUSE);
    struct sockaddr_nl addr = { AF_NETLINK, 0, 5555, 0 };
    // The address structure takes 12 bytes (2 + 2 + 4 + 4), so 11 is the longest length that is
    // still too short.
    expect("short address: EINVAL", nl_bind(d, &addr, 11), -EINVAL);
    addr.nl_family = AF_UNIX;
    expect("other family: EINVAL", nl_bind(d, &addr, sizeof(addr)), -EINVAL);
    // The length is right here, so the error has to come from reading the address itself.
    expect("bad address: EFAULT", nl_bind(d, (void *)P_KADDR, sizeof(addr)), -EFAULT);
    expect("an explicit port", nl_bind_groups(d, 5555, 0), 0);
    expect("explicit port kept", nl_portid(d), 5555);

    uint32_t g = 0;
    expect("join group 0: EINVAL", join(d, 0), -EINVAL);
    expect("join group 1000: EINVAL", join(d, 1000), -EINVAL);
    int val = 1, len = 4;
    expect("set packet info", nl_setsockopt(d, SOL_NETLINK, NETLINK_PKTINFO, &val, 4), 0);
    // Overwriting val with 7 proves that the next call really stores the option: a getsockopt that
    // wrote nothing would leave 7, not 1. The length works both ways, as room offered going in and
    // as bytes stored coming out.
    val = 7;
    expect("get packet info", nl_getsockopt(d, SOL_NETLINK, NETLINK_PKTINFO, &val, &len), 0);
    expect("packet info: 1", val, 1);
    expect("packet info: length 4", len, 4);
    len = 3;
    expect("get with 3 bytes: EINVAL",
           nl_getsockopt(d, SOL_NETLINK, NETLINK_PKTINFO, &val, &len), -EINVAL);
    len = 4;
    // Membership is an action that can be set but not read back, so the get is refused although
    // the same option number is valid for setsockopt.
    expect("get of option 1: ENOPROTOOPT",
           nl_getsockopt(d, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &val, &len), -ENOPROTOOPT);
    expect("unknown option: ENOPROTOOPT", nl_setsockopt(d, SOL_NETLINK, 99, &g, 4), -ENOPROTOOPT);
    expect("listen: EOPNOTSUPP", sc(SYS_LISTEN, d, 1), -EOPNOTSUPP);
    // Closing d gives up port 5555, which a new socket then binds below.
    int fds[] = { a, b, c, d };
    for (int fd : fds)
        p_close(fd);
    // The ports of closed sockets are free again.
    a = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    expect("port free after close", nl_bind_groups(a, 5555, 0), 0);
    p_close(a);
}

// The controller: family by name, with the test family's group.
void controller()
{
    int fd = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    msgbuf m;
    int msg = put_hdr(m, GENL_ID_CTRL, NLM_F_REQUEST, 1);
    put_genl(m, msg, CTRL_CMD_GETFAMILY);
    put_str(m, msg, CTRL_ATTR_FAMILY_NAME, "tovra_test");
    expect("get family sent", nl_sendto(fd, m.b, m.len, 0), m.len);
    unsigned char buf[4096];
    long n = nl_recv(fd, buf, sizeof(buf), 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    // The length is tested first, so the header fields are looked at only when a message arrived.
    // The port is asked for after the send, because this socket is never bound explicitly.
    check("new-family reply", n > NLMSG_HDRLEN && h->nlmsg_type == GENL_ID_CTRL &&
                                  h->nlmsg_seq == 1 && h->nlmsg_pid == nl_portid(fd),
          "no reply from nlctrl");
    const struct nlattr *id = find_attr(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_ID);
    const struct nlattr *grps = find_attr(h, GENL_HDRLEN, CTRL_ATTR_MCAST_GROUPS);
    check("family id and groups present", id && grps, "attributes missing");
    // Without the attribute tt_id keeps its 0, the range check below fails and main() skips the
    // family's cases.
    if (id)
        tt_id = (uint16_t)attr_u32(id);
    check("allocated id above the reserved ones", tt_id >= 19 && tt_id <= 1023, "bad id");
    if (grps) {
        // The first group's nest: number and name.
        const struct nlattr *g1 = (const struct nlattr *)((const char *)grps + NLA_HDRLEN);
        // The layout is walked by hand: the groups attribute holds one nest per group, and each
        // nest holds the number and then the name. The number's attribute is 4 bytes of header and
        // 4 of value, so the name starts 8 bytes after gid. A kernel that swapped the two would
        // fail the check below.
        const struct nlattr *gid = (const struct nlattr *)((const char *)g1 + NLA_HDRLEN);
        const struct nlattr *name = (const struct nlattr *)((const char *)gid + NLA_ALIGN(gid->nla_len));
        check("group nest: id then name",
              (gid->nla_type == 2) && name->nla_type == 1 &&
                  streq((const char *)name + NLA_HDRLEN, "events"),
              "group layout");
        tt_group = attr_u32(gid);
    }
    check("the group has a number", tt_group != 0 && tt_group != 16, "group");

    // By id, the controller itself.
    m.len = 0;
    msg = put_hdr(m, GENL_ID_CTRL, NLM_F_REQUEST, 2);
    put_genl(m, msg, CTRL_CMD_GETFAMILY);
    uint16_t ctrl = GENL_ID_CTRL;
    put_attr(m, msg, CTRL_ATTR_FAMILY_ID, &ctrl, 2);
    nl_sendto(fd, m.b, m.len, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    // h still points at the start of buf, which the receive has just overwritten, so these lookups
    // read the second reply. Pointers taken from the first reply no longer mean anything, which is
    // why tt_group was copied out earlier.
    const struct nlattr *name = find_attr(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_NAME);
    const struct nlattr *ver = find_attr(h, GENL_HDRLEN, CTRL_ATTR_VERSION);
    check("controller by id: nlctrl version 2",
          n > 0 && name && streq((const char *)name + NLA_HDRLEN, "nlctrl") && ver &&
              attr_u32(ver) == 2,
          "controller");

    // A 16-character name breaks the policy (no NUL within 16 bytes); an
    // unknown one is ENOENT.
    struct {
        const char *name;
        int err;
    } bad[] = { { "0123456789abcdef", -EINVAL }, { "no_such_family", -ENOENT } };
    for (auto &c : bad) {
        m.len = 0;
        msg = put_hdr(m, GENL_ID_CTRL, NLM_F_REQUEST, 3);
        put_genl(m, msg, CTRL_CMD_GETFAMILY);
        put_str(m, msg, CTRL_ATTR_FAMILY_NAME, c.name);
        nl_sendto(fd, m.b, m.len, 0);
        n = nl_recv(fd, buf, sizeof(buf), 0);
        // Both cases can use sequence number 3, because each answer is read before the next
        // request goes out. The family name also serves as the label of the check.
        expect(c.name, ack_error(buf, n, 3), c.err);
    }
    // Neither attribute.
    m.len = 0;
    msg = put_hdr(m, GENL_ID_CTRL, NLM_F_REQUEST, 4);
    put_genl(m, msg, CTRL_CMD_GETFAMILY);
    nl_sendto(fd, m.b, m.len, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("get family without id or name: EINVAL", ack_error(buf, n, 4), -EINVAL);
    p_close(fd);
}

// Requests, acknowledgements and error messages; malformed datagrams.
void requests_and_acks()
{
    int fd = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    nl_bind_groups(fd, 0, 0);
    unsigned char buf[512];
    msgbuf m;

    // A positive acknowledgement: 36 bytes with the request's header.
    tt_request(fd, TT_CMD_ADD, 10, NLM_F_ACK, m);
    put_u32(m, 0, TT_ATTR_VALUE, 1);
    nl_sendto(fd, m.b, m.len, 0);
    long n = nl_recv(fd, buf, sizeof(buf), 0);
    // The 36 bytes are 16 for the message's own header, 4 for the error number and 16 for the
    // copied header of the request. The request's attributes are not sent back on success.
    expect("acknowledgement: 36 bytes", n, 36);
    expect("acknowledgement: error 0", ack_error(buf, n, 10), 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    expect("acknowledgement addressed to the requester", h->nlmsg_pid, nl_portid(fd));
    const struct nlmsgerr *e = (const struct nlmsgerr *)(buf + NLMSG_HDRLEN);
    // Only the header is copied, but its length field still tells the size of the whole request:
    // 16 + 4 + 8 = 28 bytes.
    expect("acknowledgement carries the request's length", e->msg.nlmsg_len, m.hdr(0)->nlmsg_len);

    // A command the family lacks: the whole request comes back with the error.
    tt_request(fd, 77, 11, 0, m);
    // This request does not set NLM_F_ACK. An error is reported all the same; the flag only
    // decides whether success is reported too.
    put_u32(m, 0, TT_ATTR_VALUE, 0xabcd);
    nl_sendto(fd, m.b, m.len, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("unknown command: EOPNOTSUPP", ack_error(buf, n, 11), -EOPNOTSUPP);
    // For this request that is 16 + 4 + 28 = 48 bytes. The copy starts at offset 20, after the
    // outer header and the error number, which is where the next comparison begins.
    expect("error message: header, error and whole request", n, 16 + 4 + m.len);
    expect("the request inside", u_memcmp(buf + 20, m.b, m.len), 0);

    // Truncation: 16 bytes of a 36-byte acknowledgement.
    tt_request(fd, TT_CMD_ADD, 12, NLM_F_ACK, m);
    put_u32(m, 0, TT_ATTR_VALUE, 2);
    nl_sendto(fd, m.b, m.len, 0);
    struct iovec iov = { buf, 16 };
    struct user_msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // MSG_PEEK leaves the acknowledgement in the queue, so the same message can be received again
    // below. The second call has no MSG_PEEK and takes it out; otherwise the next case would read
    // this old answer.
    expect("16-byte receive of 36: 16", nl_recvmsg(fd, &mh, MSG_PEEK), 16);
    expect("truncation flag", mh.msg_flags & MSG_TRUNC, MSG_TRUNC);
    mh.msg_flags = 0;
    // MSG_TRUNC as an input flag changes only the return value. The buffer still receives no more
    // than its 16 bytes.
    expect("with MSG_TRUNC: the full length", nl_recvmsg(fd, &mh, MSG_TRUNC), 36);

    // Without the request flag: not processed, but acknowledged when asked.
    tt_request(fd, TT_CMD_ADD, 13, NLM_F_ACK, m);
    // tt_request always sets NLM_F_REQUEST, so the flags are replaced after the message has been
    // built.
    m.hdr(0)->nlmsg_flags = NLM_F_ACK;
    put_u32(m, 0, TT_ATTR_VALUE, 3);
    nl_sendto(fd, m.b, m.len, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("no request flag: acknowledged with 0", ack_error(buf, n, 13), 0);

    // A control type with the request flag never reaches the family.
    m.len = 0;
    put_hdr(m, NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 14);
    nl_sendto(fd, m.b, m.len, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("control type: acknowledged with 0", ack_error(buf, n, 14), 0);

    // Two requests in one datagram and a 10-byte tail: both answered, the
    // tail ignored; then lengths that lie.
    tt_request(fd, TT_CMD_ADD, 15, NLM_F_ACK, m);
    put_u32(m, 0, TT_ATTR_VALUE, 4);
    // put_hdr returns the offset of the new message, 28 here, because the first one is 28 bytes
    // and already aligned to 4. The attribute calls below take this offset so that the second
    // header's length grows, not the first one's.
    int second = put_hdr(m, tt_id, NLM_F_REQUEST | NLM_F_ACK, 16);
    put_genl(m, second, TT_CMD_ADD);
    put_u32(m, second, TT_ATTR_VALUE, 5);
    // The tail is written behind the message without raising m.len, and the send adds the 10 bytes
    // itself. Ten bytes cannot hold a 16-byte header, so the kernel has to stop there rather than
    // read the 0xff bytes as a length.
    for (int i = 0; i < 10; i++)
        m.b[m.len + i] = 0xff;
    nl_sendto(fd, m.b, m.len + 10, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("first of two: acknowledged", ack_error(buf, n, 15), 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("second of two: acknowledged", ack_error(buf, n, 16), 0);
    // No answer is expected, so a blocking receive would hang the test here.
    expect("the tail: no answer", nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);

    struct {
        const char *what;
        // What the header says about the length, against the number of bytes really sent. The true
        // message is 28 bytes. A claim of 0 matters because a parser that advanced by it would
        // never get past the message.
        uint32_t claimed;
        int sent;
    } lies[] = {
        { "length below the header: ignored", 12, 28 },
        { "length beyond the datagram: ignored", 64, 28 },
        { "length of 0: ignored", 0, 28 },
        { "datagram shorter than a header: ignored", 16, 10 },
    };
    for (auto &l : lies) {
        tt_request(fd, TT_CMD_ADD, 17, NLM_F_ACK, m);
        put_u32(m, 0, TT_ATTR_VALUE, 6);
        m.hdr(0)->nlmsg_len = l.claimed;
        // The send itself succeeds in full: a bad length is not reported to the sender. The
        // receive after it shows that no acknowledgement comes either, although the request asks
        // for one.
        expect(l.what, nl_sendto(fd, m.b, l.sent, 0), l.sent);
        expect(l.what, nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    }

    // A nested attribute whose inner attribute runs past its parent: the
    // inner value lies in the message right after the parent, so a parser
    // that read past the parent would find it.
    struct {
        const char *what;
        // The parent needs 4 bytes for its own header and 8 for the inner attribute, 12 in all.
        // With 8 it covers just the inner header, while the inner attribute still claims 8 bytes
        // and so ends 4 bytes past its parent.
        uint16_t parent_len;
        int err;
    } nests[] = { { "nested value inside its parent", 12, 0 },
                  { "nested value running past its parent: EINVAL", 8, -EINVAL } };
    for (auto &c : nests) {
        tt_request(fd, TT_CMD_NEST, 18, NLM_F_ACK, m);
        struct {
            struct nlattr parent;
            struct nlattr inner;
            uint32_t value;
        } nest = { { c.parent_len, TT_ATTR_NEST | NLA_F_NESTED }, { 8, TT_ATTR_VALUE }, 0x5eed };
        // All 12 bytes are copied whatever parent_len says, so the message stays long enough in
        // both cases and only the nesting is wrong in the second.
        put_bytes(m, 0, &nest, sizeof(nest));
        nl_sendto(fd, m.b, m.len, 0);
        n = nl_recv(fd, buf, sizeof(buf), 0);
        // On success two messages come back, first the reply with the value and then the
        // acknowledgement. On failure there is only the error message, so the extra receive must
        // be done in this branch alone.
        if (c.err == 0) {
            const struct nlattr *v = n > 0 ? find_attr((const struct nlmsghdr *)buf, GENL_HDRLEN,
                                                       TT_ATTR_VALUE)
                                           : nullptr;
            check(c.what, v && attr_u32(v) == 0x5eed, "no reply with the value");
            n = nl_recv(fd, buf, sizeof(buf), 0);
        }
        expect(c.what, ack_error(buf, n, 18), c.err);
    }

    // A request of a family nobody registered.
    m.len = 0;
    int msg = put_hdr(m, 1000, NLM_F_REQUEST, 19);
    put_genl(m, msg, 1);
    nl_sendto(fd, m.b, m.len, 0);
    n = nl_recv(fd, buf, sizeof(buf), 0);
    expect("unknown family: ENOENT", ack_error(buf, n, 19), -ENOENT);
    expect("send with MSG_OOB: EOPNOTSUPP", nl_sendto(fd, m.b, m.len, 1), -EOPNOTSUPP);
    expect("send from a bad address: EFAULT", nl_sendto(fd, (void *)P_KADDR, 32, 0), -EFAULT);
    p_close(fd);
}

// A dump of a table that grows while it is read: the parts come one per
// receive call, every entry once and in order, the first message after a
// change carries the interrupted flag, and the done message ends it.
void growing_dump()
{
    // The dump and the additions use separate sockets, so the acknowledgements of the additions do
    // not mix with the parts of the dump.
    int fd = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    int adder = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    msgbuf m;
    tt_request(adder, TT_CMD_RESET, 30, NLM_F_ACK, m);
    nl_sendto(adder, m.b, m.len, 0);
    unsigned char ack[256];
    expect("table reset", ack_error(ack, nl_recv(adder, ack, sizeof(ack), 0), 30), 0);

    // Entry i holds the value i * 3 in both rounds of additions, so a reader can check any entry
    // from its index alone: entry 500, the first one added during the dump, holds 1500.
    constexpr uint32_t FIRST = 500, MORE = 300;
    bool adds_ok = true;
    for (uint32_t i = 0; i < FIRST; i++)
        adds_ok &= tt_add(adder, i * 3, 100 + i) == 0;
    check("table filled", adds_ok, "an ADD failed");

    // The dump also asks for an acknowledgement, so that the check after the loop can show that
    // the done message takes its place.
    tt_request(fd, TT_CMD_GET, 31, NLM_F_DUMP | NLM_F_ACK, m);
    nl_sendto(fd, m.b, m.len, 0);
    // A second dump on the same socket while one runs.
    tt_request(fd, TT_CMD_GET, 32, NLM_F_DUMP, m);
    nl_sendto(fd, m.b, m.len, 0);

    static unsigned char buf[16384];
    uint32_t next = 0, parts = 0, intr = 0, busy = 0;
    bool order_ok = true, done = false, grown = false, seq_ok = true;
    // The start value 1 is not a valid result, so a dump that never delivers its done message
    // fails the payload check as well.
    int done_err = 1;
    while (!done) {
        long n = nl_recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        parts++;
        int off = 0;
        // One receive may return several messages. The walk goes on while a whole header still
        // fits and steps by the aligned length, since each message starts on a 4-byte boundary.
        while (off + NLMSG_HDRLEN <= n) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(buf + off);
            if (h->nlmsg_type == NLMSG_ERROR) {
                // The refusal of the second dump shares the queue with the parts of the first, so
                // it is picked out by its type and by sequence number 32. It is kept away from the
                // checks below, which expect sequence number 31 and the multi-part flag.
                busy += ack_error(buf + off, n - off, 32) == -EBUSY;
            } else {
                seq_ok &= h->nlmsg_seq == 31 && (h->nlmsg_flags & NLM_F_MULTI);
                if (h->nlmsg_flags & NLM_F_DUMP_INTR)
                    intr++;
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    done_err = *(const int *)(buf + off + NLMSG_HDRLEN);
                } else {
                    const struct nlattr *v = find_attr(h, GENL_HDRLEN, TT_ATTR_VALUE);
                    const struct nlattr *ix = find_attr(h, GENL_HDRLEN, TT_ATTR_INDEX);
                    // next is both the index expected now and the count of entries so far. It
                    // advances even after a mismatch, so order_ok reports wrong contents while the
                    // total below reports missing or extra entries.
                    order_ok &= v && ix && attr_u32(ix) == next && attr_u32(v) == next * 3;
                    next++;
                }
            }
            off += NLMSG_ALIGN(h->nlmsg_len);
        }
        // After the first part the table grows behind the dump's back.
        if (!grown) {
            // This works only if the dump is still unfinished after the first receive. An entry
            // takes at least 16 + 4 + 8 + 8 = 36 bytes, so 500 of them need 18000 bytes, more than
            // the 16384 of buf.
            grown = true;
            for (uint32_t i = 0; i < MORE; i++)
                adds_ok &= tt_add(adder, (FIRST + i) * 3, 1000 + i) == 0;
        }
    }
    check("dump: done message seen", done, "the dump did not end");
    expect("dump: done payload 0", done_err, 0);
    check("dump: every entry once, in order", order_ok, "entries out of order");
    expect("dump: entries including those added meanwhile", next, FIRST + MORE);
    // parts counts every successful receive call, including one that brings only the EBUSY
    // message.
    check("dump: resumed across calls", parts >= 4, "everything came in too few parts");
    check("dump: sequence number and multi-part flag on every part", seq_ok, "flags");
    // All 300 additions happen between two receive calls of the dump, so they count as one change
    // and a single message carries the flag.
    expect("dump: the change flagged once", intr, 1);
    expect("second dump while one runs: EBUSY", busy, 1);
    expect("dump: no acknowledgement after it", nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);

    // The controller's family list: nlctrl and the test family among them.
    m.len = 0;
    int msg = put_hdr(m, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 33);
    put_genl(m, msg, CTRL_CMD_GETFAMILY);
    nl_sendto(fd, m.b, m.len, 0);
    bool saw_ctrl = false, saw_tt = false;
    done = false;
    while (!done) {
        long n = nl_recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        for (int off = 0; off + NLMSG_HDRLEN <= n;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(buf + off);
            if (h->nlmsg_type == NLMSG_DONE)
                done = true;
            const struct nlattr *name = find_attr(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_NAME);
            if (h->nlmsg_type == GENL_ID_CTRL && name) {
                // The results are gathered with |= because each family comes in a message of its
                // own, in an order the test does not rely on.
                saw_ctrl |= streq((const char *)name + NLA_HDRLEN, "nlctrl");
                saw_tt |= streq((const char *)name + NLA_HDRLEN, "tovra_test");
            }
            off += NLMSG_ALIGN(h->nlmsg_len);
        }
    }
    check("family dump lists nlctrl and tovra_test", done && saw_ctrl && saw_tt, "families");
    p_close(fd);
    p_close(adder);
}

// Multicast: a member hears each addition with the group in its address
// and in the packet-info control message; a non-member does not.
void multicast()
{
    int member = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    int other = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    int adder = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    nl_bind_groups(other, 0, 0);
    nl_bind_groups(member, 0, 0);
    // The join has to come before the addition: a notification goes to those who are members when
    // it is sent.
    expect("join the family's group", join(member, tt_group), 0);
    int one = 1;
    nl_setsockopt(member, SOL_NETLINK, NETLINK_PKTINFO, &one, 4);
    expect("an addition", tt_add(adder, 4242, 40), 0);

    unsigned char buf[256], ctl[64];
    struct sockaddr_nl from = {};
    struct iovec iov = { buf, sizeof(buf) };
    struct user_msghdr mh = {};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    // The receive need not wait, since tt_add has already read the acknowledgement of the addition
    // that caused the notification.
    long n = nl_recvmsg(member, &mh, MSG_DONTWAIT);
    const struct nlattr *v = n > 0 ? find_attr((const struct nlmsghdr *)buf, GENL_HDRLEN, TT_ATTR_VALUE)
                                   : nullptr;
    check("member hears the addition", v && attr_u32(v) == 4242, "no notification");
    expect("sender: the kernel, port 0", from.nl_pid, 0);
    // The address holds the groups as a 32-bit mask, so group 5 would show as 1 << 4 = 16. A group
    // above 32 has no bit there and is reported as 0; the packet-info message below carries the
    // plain number and has no such limit.
    expect("address names the group", from.nl_groups, tt_group <= 32 ? 1u << (tt_group - 1) : 0);
    const struct cmsghdr *cm = (const struct cmsghdr *)ctl;
    check("packet-info control message",
          mh.msg_controllen >= sizeof(struct cmsghdr) + 4 && cm->cmsg_level == SOL_NETLINK &&
              cm->cmsg_type == NETLINK_PKTINFO &&
              *(const uint32_t *)((const char *)cm + sizeof(struct cmsghdr)) == tt_group,
          "pktinfo");
    expect("non-member hears nothing", nl_recv(other, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    uint32_t g = tt_group;
    expect("leave the group", nl_setsockopt(member, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &g, 4), 0);
    tt_add(adder, 4343, 41);
    expect("after leaving: nothing", nl_recv(member, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);

    // Overrun: a member with the smallest receive buffer misses most of a
    // burst; it learns it once through ENOBUFS, then reads what fit.
    int small = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    nl_bind_groups(small, 0, 0);
    join(small, tt_group);
    // A size of 1 byte asks for the least the kernel allows. The count check below depends on that
    // least still holding at least one notification, but fewer than 40.
    int tiny = 1;
    nl_setsockopt(small, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    for (uint32_t i = 0; i < 40; i++)
        tt_add(adder, 5000 + i, 42 + i);
    // The pending error is delivered ahead of the queued messages and is cleared by being read, so
    // the loop below can go on to the messages that were kept.
    expect("overrun: ENOBUFS first", nl_recv(small, buf, sizeof(buf), MSG_DONTWAIT), -ENOBUFS);
    long got = 0;
    while (nl_recv(small, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        got++;
    check("overrun: some messages kept, not all", got >= 1 && got < 40, "count");
    expect("overrun: told once", nl_recv(small, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    // One more addition after the queue has been emptied shows that the overrun does not shut the
    // socket out for good.
    tt_add(adder, 6000, 90);
    check("after draining: heard again", nl_recv(small, buf, sizeof(buf), MSG_DONTWAIT) > 0,
          "still congested");
    p_close(small);

    // User-to-user messages on protocol 2, port to port.
    int u1 = (int)nl_socket(SOCK_RAW, NETLINK_USERSOCK);
    int u2 = (int)nl_socket(SOCK_RAW, NETLINK_USERSOCK);
    nl_bind_groups(u1, 0, 0);
    nl_bind_groups(u2, 0, 0);
    // Plain text without a netlink header is enough here, because the bytes go from one user
    // socket to another and are compared as they stand. The size of 13 includes the closing NUL.
    const char text[] = "port to port";
    expect("user socket to user socket", nl_sendto(u1, text, sizeof(text), 0, nl_portid(u2)),
           sizeof(text));
    n = nl_recv(u2, buf, sizeof(buf), MSG_DONTWAIT);
    check("received as sent", n == sizeof(text) && u_memcmp(buf, text, sizeof(text)) == 0, "text");
    expect("to a port nobody holds: ECONNREFUSED", nl_sendto(u1, text, sizeof(text), 0, 0x7ffffff0),
           -ECONNREFUSED);
    // A connected socket hears only its peer.
    struct sockaddr_nl peer = { AF_NETLINK, 0, nl_portid(u1), 0 };
    // The connection is made on the receiving side: u2 names u1 as its peer, and from then on a
    // message from the new socket u3 is refused at the sender.
    expect("connect", sc(SYS_CONNECT, u2, (long)&peer, sizeof(peer)), 0);
    int u3 = (int)nl_socket(SOCK_RAW, NETLINK_USERSOCK);
    expect("connected socket refuses strangers", nl_sendto(u3, text, sizeof(text), 0, nl_portid(u2)),
           -ECONNREFUSED);
    expect("but hears its peer", nl_sendto(u1, text, sizeof(text), 0, nl_portid(u2)), sizeof(text));
    // A user sender filling a receiver gets EAGAIN; the receiver is not
    // told ENOBUFS (only the kernel's sends mark an overrun).
    int tiny2 = 1;
    nl_setsockopt(u2, SOL_SOCKET, SO_RCVBUF, &tiny2, sizeof(tiny2));
    long sent = 0, last = 0;
    // The loop ends at the first send that fails and leaves that result in last. The limit of 200
    // ends it even if the receiver never fills up, and MSG_DONTWAIT turns the wait for room into
    // EAGAIN.
    for (int i = 0; i < 200 && (last = nl_sendto(u1, text, sizeof(text), MSG_DONTWAIT, nl_portid(u2))) > 0; i++)
        sent++;
    expect("full receiver: EAGAIN", last, -EAGAIN);
    check("full receiver: the first messages went in", sent >= 1, "none");
    check("full receiver: no ENOBUFS", nl_recv(u2, buf, sizeof(buf), MSG_DONTWAIT) > 0, "error");
    int fds[] = { member, other, adder, u1, u2, u3 };
    for (int fd : fds)
        p_close(fd);
}

// Rings: set-up checks, then a request whose acknowledgement lands in a
// receive frame, and one sent from a transmit frame.
void rings()
{
    int fd = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    // The fields are block size, block count, frame size and frame count. They have to agree: 4096
    // / 2048 gives 2 frames a block, times 2 blocks gives 4 frames.
    struct nl_mmap_req req = { 4096, 2, 2048, 4 };
    struct {
        const char *what;
        // Apart from the first and last entries, the frame count matches the other fields, so that
        // the rule named is the one broken. For 6000 and 2000, 3 frames a block times 2 blocks
        // gives 6; for a frame of 8192 in a block of 4096, 0 frames fit and 0 are claimed.
        struct nl_mmap_req r;
    } bad[] = {
        { "frame count mismatch: EINVAL", { 4096, 2, 2048, 5 } },
        { "block size not a page multiple: EINVAL", { 6000, 2, 2000, 6 } },
        { "frame smaller than its header: EINVAL", { 4096, 1, 16, 256 } },
        { "frame larger than a block: EINVAL", { 4096, 1, 8192, 0 } },
        // 2 frames a block times 0x80000001 blocks wraps to 2 in 32 bits.
        { "block count that wraps the frame count: EINVAL", { 4096, 0x80000001u, 2048, 2 } },
        { "block size that is negative as an int: EINVAL", { 0x80000000u, 1, 4096, 0x80000 } },
        { "no blocks but frames: EINVAL", { 4096, 0, 2048, 2 } },
    };
    for (auto &b : bad)
        expect(b.what, nl_setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &b.r, sizeof(b.r)), -EINVAL);
    expect("short request: EINVAL", nl_setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &req, 15), -EINVAL);
    expect("receive ring", nl_setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &req, sizeof(req)), 0);
    expect("second receive ring: EBUSY",
           nl_setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &req, sizeof(req)), -EBUSY);
    expect("transmit ring", nl_setsockopt(fd, SOL_NETLINK, NETLINK_TX_RING, &req, sizeof(req)), 0);
    // One mapping covers both rings at once. Each has 2 blocks of 4096 bytes, so the only right
    // size is 4 * 4096, and 3 pages are refused.
    expect("map with a wrong size: EINVAL",
           u_mmap2(0, 4096 * 3, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -EINVAL);
    long addr = u_mmap2(0, 4096 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A failed call returns a small negative error number, which as an unsigned value falls in the
    // last 4095 addresses. Anything below that range is a real mapping.
    bool mapped = (unsigned long)addr < (unsigned long)-4095L;
    check("rings mapped", mapped, "mmap failed");
    if (!mapped) {
        p_close(fd);
        return;
    }
    expect("resizing while mapped: EBUSY",
           nl_setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &req, sizeof(req)), -EBUSY);
    // The receive ring comes first in the mapping and the transmit ring follows it, 2 * 4096 bytes
    // further on.
    unsigned char *rx = (unsigned char *)addr, *tx = rx + 2 * 4096;
    nl_bind_groups(fd, 0, 0);

    // An ordinary send; the acknowledgement lands in receive frame 0.
    msgbuf m;
    tt_request(fd, TT_CMD_ADD, 50, NLM_F_ACK, m);
    put_u32(m, 0, TT_ATTR_VALUE, 9);
    expect("send with rings", nl_sendto(fd, m.b, m.len, 0), m.len);
    struct pollfd p = { fd, POLLIN, 0 };
    expect("poll: readable", p_poll(&p, 1, 5000), 1);
    struct nl_mmap_hdr *f0 = (struct nl_mmap_hdr *)rx;
    expect("frame 0 valid", f0->nm_status, NL_MMAP_STATUS_VALID);
    expect("frame 0 length: the acknowledgement", f0->nm_len, 36);
    expect("frame 0 holds the acknowledgement", ack_error(rx + NL_MMAP_HDRLEN, f0->nm_len, 50), 0);
    // Writing the status gives the frame back to the kernel, so it has to come after the last read
    // of the frame's contents.
    f0->nm_status = NL_MMAP_STATUS_UNUSED;

    // A request from transmit frame 0, sent with a null buffer.
    struct nl_mmap_hdr *t0 = (struct nl_mmap_hdr *)tx;
    tt_request(fd, TT_CMD_ADD, 51, NLM_F_ACK, m);
    put_u32(m, 0, TT_ATTR_VALUE, 10);
    for (int i = 0; i < m.len; i++)
        tx[NL_MMAP_HDRLEN + i] = m.b[i];
    t0->nm_len = (unsigned)m.len;
    // The status is written last because it hands the frame over: the message and its length must
    // already be in place when the kernel sees it as valid.
    t0->nm_status = NL_MMAP_STATUS_VALID;
    struct iovec iov = { nullptr, 0 };
    struct user_msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    expect("send from the transmit ring", sc(SYS_SENDMSG, fd, (long)&mh, 0), m.len);
    expect("transmit frame given back", t0->nm_status, NL_MMAP_STATUS_UNUSED);
    // The kernel goes through the frames in order, one for each message, so the second
    // acknowledgement is in the next frame, 2048 bytes further on, although frame 0 has been given
    // back.
    struct nl_mmap_hdr *f1 = (struct nl_mmap_hdr *)(rx + 2048);
    expect("its acknowledgement in frame 1", ack_error(rx + 2048 + NL_MMAP_HDRLEN, f1->nm_len, 51), 0);
    f1->nm_status = NL_MMAP_STATUS_UNUSED;

    // A frame claiming more than it holds ends the send with EINVAL.
    struct nl_mmap_hdr *t1 = (struct nl_mmap_hdr *)(tx + 2048);
    // The frame is 2048 bytes including its header, so a message of 2048 bytes cannot fit behind
    // that header. Frame 1 is used because the send above has already taken frame 0.
    t1->nm_len = 2048;
    t1->nm_status = NL_MMAP_STATUS_VALID;
    expect("oversized transmit frame: EINVAL", sc(SYS_SENDMSG, fd, (long)&mh, 0), -EINVAL);
    u_munmap(rx, 4096 * 4);
    // A request of zeros asks for no ring at all. It can succeed only after the munmap above,
    // since a ring cannot be changed while it is mapped.
    struct nl_mmap_req none = {};
    expect("ring removed once unmapped", nl_setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &none, sizeof(none)), 0);
    p_close(fd);
}

// Sends diagnostic requests that must all be refused and compares the error of each answer. A
// family number out of range gives EINVAL, while a valid one with no handler gives ENOENT, so the
// two kinds of refusal stay apart.
void sock_diag()
{
    int fd = (int)nl_socket(SOCK_DGRAM, NETLINK_SOCK_DIAG);
    check("diagnostic socket", fd >= 0, "socket failed");
    struct {
        const char *what;
        uint16_t type;
        uint8_t family;
        // The number of bytes of the 2-byte request that are sent. With 1, only the family goes
        // out and the payload is too short to be read as a request.
        int payload;
        int err;
    } cases[] = {
        { "family 41: EINVAL", SOCK_DIAG_BY_FAMILY, 41, 2, -EINVAL },
        { "unregistered family: ENOENT", SOCK_DIAG_BY_FAMILY, AF_PACKET, 2, -ENOENT },
        { "payload of 1 byte: EINVAL", SOCK_DIAG_BY_FAMILY, AF_UNIX, 1, -EINVAL },
        { "older query without its handler: EOPNOTSUPP", TCPDIAG_GETSOCK, 0, 2, -EOPNOTSUPP },
        { "unknown type: EINVAL", 40, 0, 2, -EINVAL },
    };
    unsigned char buf[256];
    uint32_t seq = 60;
    for (auto &c : cases) {
        msgbuf m;
        int msg = put_hdr(m, c.type, NLM_F_REQUEST, seq);
        struct sock_diag_req r = { c.family, 0 };
        put_bytes(m, msg, &r, c.payload);
        nl_sendto(fd, m.b, m.len, 0);
        long n = nl_recv(fd, buf, sizeof(buf), 0);
        expect(c.what, ack_error(buf, n, seq), c.err);
        seq++;
    }
    p_close(fd);
}

// The uevent socket: an "add" written to a device's uevent file arrives as
// "add@DEVPATH" followed by the variables.
void uevent()
{
    int fd = (int)nl_socket(SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    check("uevent socket", fd >= 0, "socket failed");
    // The second number is the port and the third a mask of groups, where bit 0 is group 1. The
    // bind has to come before the write to the uevent file, or the event would be sent with nobody
    // listening.
    expect("join group 1", nl_bind_groups(fd, 0, 1), 0);
    expect("group 40 of a 32-group protocol: EINVAL", join(fd, 40), -EINVAL);
    // sysfs, unless a program before this one mounted it.
    long dir = p_open("/sys/devices", P_O_RDONLY | P_O_DIRECTORY);
    // The result of the mount is not looked at here. If /sys stays unusable, none of the writes
    // below succeeds and the check after the loop reports it.
    if (dir < 0)
        u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    else
        p_close((int)dir);
    const char *paths[] = { "/sys/devices/virtual/mem/null", "/sys/devices/virtual/mem/zero",
                            "/sys/devices/virtual/tty/tty", "/sys/devices/platform/serial8250" };
    const char *dev = nullptr;
    for (const char *p : paths) {
        char file[96];
        int i = 0;
        for (const char *s = p; *s; s++)
            file[i++] = *s;
        for (const char *s = "/uevent"; *s; s++)
            file[i++] = *s;
        file[i] = 0;
        // The write is what triggers the event. The loop stops at the first device that accepts
        // it, so that one event is sent and dev names the device it must describe.
        if (p_write_text(file, "add") >= 0) {
            dev = p;
            break;
        }
    }
    check("an add event triggered", dev != nullptr, "no writable uevent file");
    if (!dev) {
        p_close(fd);
        return;
    }
    static char buf[4096];
    // One byte is kept back for the NUL that is added after the data, so that the string functions
    // below stop inside the buffer.
    long n = nl_recv(fd, buf, sizeof(buf) - 1, 0);
    check("event received", n > 0, "nothing");
    if (n <= 0) {
        p_close(fd);
        return;
    }
    buf[n] = 0;
    // For /sys/devices/virtual/mem/null this leaves /devices/virtual/mem/null, and the header line
    // expected is add@/devices/virtual/mem/null.
    const char *devpath = dev + 4;  // without "/sys"
    char head[128] = "add@";
    int i = 4;
    for (const char *s = devpath; *s; s++)
        head[i++] = *s;
    head[i] = 0;
    check("header line: add@DEVPATH", streq(buf, head), buf);
    // The variables follow, NUL after each.
    bool action = false, path = false, subsystem = false, seqnum = false;
    // The message is a row of strings, each ended by a NUL. The walk starts behind the header line
    // and steps over one string and its NUL at a time until the received length is used up.
    for (long off = (long)u_strlen(buf) + 1; off < n; off += (long)u_strlen(buf + off) + 1) {
        const char *v = buf + off;
        action |= streq(v, "ACTION=add");
        if (u_memcmp(v, "DEVPATH=", 8) == 0)
            path |= streq(v + 8, devpath);
        // The value of this variable and that of SEQNUM depend on the device and on earlier
        // events, so only their form is checked: some text here, a leading digit there.
        subsystem |= u_memcmp(v, "SUBSYSTEM=", 10) == 0 && v[10];
        seqnum |= u_memcmp(v, "SEQNUM=", 7) == 0 && v[7] >= '0' && v[7] <= '9';
    }
    check("ACTION, DEVPATH, SUBSYSTEM and SEQNUM", action && path && subsystem && seqnum, buf);
    p_close(fd);
}

} // namespace

int main(int, char **, char **)
{
    sockets_and_ports();
    controller();
    // controller() has to run first, since it fills in tt_id and tt_group. If the family was not
    // found, its range check has already failed the test, and the cases that need the family are
    // left out while the last two still run.
    if (tt_id) {
        requests_and_acks();
        growing_dump();
        multicast();
        rings();
    }
    sock_diag();
    uevent();
    return all_ok ? 0 : 1;
}

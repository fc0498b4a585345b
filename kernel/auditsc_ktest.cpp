// In-kernel tests of system-call auditing where user space cannot reach:
// the operators, single rules against a context of our own (exit values,
// success, groups, permissions, priority), the stamp request that makes a
// tracked call recorded, the target a trace and a signal name, the socket
// addresses taken in and given back, the descriptors of a socket pair, the
// network part of the common security record filled from packets, and the
// inodes whole-path lookups record.
#include <tovra/ktest.h>
#include <tovra/auditsc.h>
#include <tovra/audit.h>
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/wait.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/socket.h>
#include <tovra/net.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/unistd.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/fs.h>
#include <tovra/fs_iops.h>
#include <tovra/ktest_fs.h>
#include "auditsc_internal.h"

namespace {

// A zeroed call context, as the entry hook leaves it, owned by the test.
struct test_ctx {
    struct audit_context *ctx;
    test_ctx()
    {
        ctx = (struct audit_context *)kzalloc(sizeof(struct audit_context), GFP_KERNEL);
        if (ctx) {
            INIT_LIST_HEAD(&ctx->names_list);
            INIT_LIST_HEAD(&ctx->killed_trees);
            ctx->in_syscall = 1;
            ctx->arch = AUDIT_ARCH_I386;
        }
    }
    ~test_ctx()
    {
        if (ctx) {
            free_names(ctx);
            kfree(ctx->filterkey);
            kfree(ctx->sockaddr);
        }
        kfree(ctx);
    }
    test_ctx(const test_ctx &) = delete;
    test_ctx &operator=(const test_ctx &) = delete;
    // Runs f as a call of the current task audited in this context.
    template <typename F> auto run(F f)
    {
        struct audit_context *saved = current->audit_context;
        current->audit_context = ctx;
        auto r = f();
        current->audit_context = saved;
        return r;
    }
};

// A rule of one field (and optionally a key) on the exit list.
struct one_rule {
    struct audit_field f = {};
    struct audit_krule r = {};
    one_rule(u32 type, u32 op, u32 val, u64 prio = ~0ULL)
    {
        set(type, op, val);
        r.listnr = AULIST_EXIT;
        r.action = AUACT_ALWAYS;
        r.field_count = 1;
        r.fields = &f;
        r.prio = prio;
    }
    one_rule &set(u32 type, u32 op, u32 val)
    {
        f.type = type;
        f.op = op;
        f.val = val;
        f.uid = KUIDT_INIT(val);
        f.gid = KGIDT_INIT(val);
        return *this;
    }
};

int matches(struct audit_context *ctx, one_rule &rule)
{
    enum audit_state state = AUDIT_BUILD_CONTEXT;
    ctx->prio = 0;
    return audit_filter_rules(current, &rule.r, ctx, nullptr, &state);
}

} // namespace

KTEST(auditsc, operators_compare_unsigned_and_test_bits)
{
    struct { u32 l, op, r; int want; } cases[] = {
        { 5, Audit_equal, 5, 1 },          { 5, Audit_not_equal, 5, 0 },
        { 0xfffffff3, Audit_gt, 1, 1 },    { 1, Audit_lt, 0xfffffff3, 1 },
        { 3, Audit_le, 3, 1 },             { 3, Audit_ge, 4, 0 },
        { 0x6, Audit_bitmask, 0x3, 1 },    { 0x6, Audit_bittest, 0x3, 0 },
        { 0x7, Audit_bittest, 0x3, 1 },    { 0x4, Audit_bitmask, 0x3, 0 },
        { 1, Audit_bad, 1, 0 },
    };
    for (auto &c : cases)
        KEXPECT_EQ(audit_comparator(c.l, c.op, c.r), c.want, "%#x op %u %#x", c.l, c.op, c.r);
    // Identities know no bit operators.
    KEXPECT_EQ(audit_uid_comparator(KUIDT_INIT(3), Audit_bitmask, KUIDT_INIT(1)), 0);
    KEXPECT_EQ(audit_gid_comparator(KGIDT_INIT(3), Audit_ge, KGIDT_INIT(1)), 1);
}

KTEST(auditsc, exit_and_success_fields_follow_the_return)
{
    test_ctx t;
    KASSERT(t.ctx);
    struct { int valid; long code; u32 type, val; int want; } cases[] = {
        { 2, -13, AUFIELD_EXIT, 0xfffffff3, 1 },
        { 2, -2, AUFIELD_EXIT, 0xfffffff3, 0 },
        { 0, -13, AUFIELD_EXIT, 0xfffffff3, 0 },   // no return known yet
        { 2, -1, AUFIELD_SUCCESS, 0, 1 },          // v = 0: failures only
        { 1, 0, AUFIELD_SUCCESS, 0, 0 },
        { 1, 0, AUFIELD_SUCCESS, 1, 1 },
        { 2, -1, AUFIELD_SUCCESS, 1, 0 },
    };
    for (auto &c : cases) {
        t.ctx->return_valid = c.valid;
        t.ctx->return_code = c.code;
        one_rule rule(c.type, Audit_equal, c.val);
        KEXPECT_EQ(matches(t.ctx, rule), c.want, "field %u v=%#x valid %d code %ld", c.type,
                   c.val, c.valid, c.code);
    }
}

KTEST(auditsc, gid_rule_matches_a_supplementary_group)
{
    test_ctx t;
    KASSERT(t.ctx);
    struct cred *c = prepare_creds();
    KASSERT(c);
    struct group_info *gi = groups_alloc(1);
    KASSERT(gi);
    GROUP_AT(gi, 0) = KGIDT_INIT(100);
    KEXPECT_EQ(set_groups(c, gi), 0);
    put_group_info(gi);
    c->gid = c->egid = c->fsgid = c->sgid = KGIDT_INIT(0);
    const struct cred *old = override_creds(c);
    one_rule r(AUFIELD_GID, Audit_equal, 100);
    int got_eq = matches(t.ctx, r);
    int got_ne = matches(t.ctx, r.set(AUFIELD_GID, Audit_not_equal, 100));
    int got_other = matches(t.ctx, r.set(AUFIELD_GID, Audit_equal, 101));
    int got_egid = matches(t.ctx, r.set(AUFIELD_EGID, Audit_equal, 100));
    revert_creds(old);
    put_cred(c);
    KEXPECT_EQ(got_eq, 1);
    KEXPECT_EQ(got_ne, 0);
    KEXPECT_EQ(got_other, 0);
    KEXPECT_EQ(got_egid, 1);
}

KTEST(auditsc, permission_field_classifies_the_call)
{
    test_ctx t;
    KASSERT(t.ctx);
    struct { int major; unsigned long a0, a1, a2; u32 mask; int want; } cases[] = {
        { __NR_open, 0, 0 /* O_RDONLY */, 0, AUDIT_PERM_READ, 1 },
        { __NR_open, 0, 2 /* O_RDWR */, 0, AUDIT_PERM_READ, 1 },
        { __NR_open, 0, 1 /* O_WRONLY */, 0, AUDIT_PERM_READ, 0 },
        { __NR_open, 0, 3, 0, AUDIT_PERM_WRITE, 1 },
        { __NR_openat, 0, 0, 1, AUDIT_PERM_WRITE, 1 },
        { __NR_openat, 0, 1, 0, AUDIT_PERM_WRITE, 0 },   // flags are argument 2
        { __NR_socketcall, 2 /* bind */, 0, 0, AUDIT_PERM_WRITE, 1 },
        { __NR_socketcall, 3 /* connect */, 0, 0, AUDIT_PERM_WRITE, 0 },
        { __NR_execve, 0, 0, 0, AUDIT_PERM_EXEC, 1 },
        { __NR_execve, 0, 0, 0, AUDIT_PERM_READ, 0 },
    };
    for (auto &c : cases) {
        t.ctx->major = c.major;
        t.ctx->argv[0] = c.a0;
        t.ctx->argv[1] = c.a1;
        t.ctx->argv[2] = c.a2;
        one_rule rule(AUFIELD_PERM, Audit_equal, c.mask);
        KEXPECT_EQ(matches(t.ctx, rule), c.want, "call %d args %lu %lu %lu mask %u", c.major,
                   c.a0, c.a1, c.a2, c.mask);
    }
}

KTEST(auditsc, a_rule_never_overrides_a_higher_priority_and_takes_its_key)
{
    test_ctx t;
    KASSERT(t.ctx);
    char key_hi[] = "high", key_lo[] = "low";
    one_rule rule(AUFIELD_FILTERKEY, Audit_equal, 0, 100);
    rule.r.filterkey = key_hi;
    enum audit_state state = AUDIT_BUILD_CONTEXT;
    t.ctx->prio = 0;
    KEXPECT_EQ(audit_filter_rules(current, &rule.r, t.ctx, nullptr, &state), 1);
    KEXPECT_EQ(state, AUDIT_RECORD_CONTEXT);
    rule.r.filterkey = key_lo;
    rule.r.prio = 50;
    KEXPECT_EQ(audit_filter_rules(current, &rule.r, t.ctx, nullptr, &state), 0);
    KEXPECT(t.ctx->filterkey && !strcmp(t.ctx->filterkey, "high"), "key %s",
            t.ctx->filterkey ? t.ctx->filterkey : "(none)");
    KEXPECT_EQ(t.ctx->prio, 100ULL);
    // A never rule decides "do not record".
    rule.r.filterkey = nullptr;
    rule.r.prio = 200;
    rule.r.action = AUACT_NEVER;
    KEXPECT_EQ(audit_filter_rules(current, &rule.r, t.ctx, nullptr, &state), 1);
    KEXPECT_EQ(state, AUDIT_DISABLED);
}

KTEST(auditsc, a_record_during_a_tracked_call_makes_it_recorded)
{
    test_ctx t;
    KASSERT(t.ctx);
    struct timespec ts = {};
    unsigned int serial = 0;
    t.ctx->in_syscall = 0;
    KEXPECT_EQ(auditsc_get_stamp(t.ctx, &ts, &serial), 0, "outside a call");
    t.ctx->in_syscall = 1;
    t.ctx->current_state = AUDIT_BUILD_CONTEXT;
    t.ctx->prio = 0;
    t.ctx->ctime = { 1234, 5678 };
    KEXPECT_EQ(auditsc_get_stamp(t.ctx, &ts, &serial), 1);
    KEXPECT_EQ(t.ctx->current_state, AUDIT_RECORD_CONTEXT);
    KEXPECT(serial != 0 && ts.tv_sec == 1234 && ts.tv_nsec == 5678, "stamp %ld.%ld:%u",
            (long)ts.tv_sec, ts.tv_nsec, serial);
    unsigned int again = 0;
    KEXPECT_EQ(auditsc_get_stamp(t.ctx, &ts, &again), 1);
    KEXPECT_EQ(again, serial, "one serial per call");
}

namespace {

int thread_returns(void *) { return 0; }

// A process whose second thread is handed to the case.
int leader_with_a_thread(void *arg)
{
    auto **thread = (struct task_struct **)arg;
    pid_t tid = kernel_thread(thread_returns, nullptr, CLONE_THREAD | CLONE_SIGHAND);
    if (tid > 0)
        *thread = find_get_task_by_vpid(tid);
    return 0;
}

} // namespace

// A tracer attaches to one thread: the target is that thread's own number.
// A signal goes to the thread's process: the target is the process.
KTEST(auditsc, a_traced_thread_is_its_own_target_a_signalled_one_its_process)
{
    test_ctx t;
    KASSERT(t.ctx);
    struct task_struct *thread = nullptr;
    pid_t leader = kernel_thread(leader_with_a_thread, &thread, SIGCHLD);
    KASSERT(leader > 0);
    KEXPECT_EQ(sys_wait4(leader, user_ptr<int>(), __WALL, user_ptr<struct rusage>()),
               (long)leader);
    KASSERT(thread);
    KASSERT(thread->pid != thread->tgid);
    t.run([&] {
        __audit_ptrace(thread);
        return 0;
    });
    KEXPECT_EQ(t.ctx->target_pid, thread->pid, "the traced thread");
    t.ctx->target_pid = 0;
    t.run([&] { return __audit_signal_info(SIGUSR2, thread); });
    KEXPECT_EQ(t.ctx->target_pid, thread->tgid, "the signalled process");
    put_task_struct(thread);
}

KTEST(auditsc, socket_address_is_clamped_to_its_buffer)
{
    test_ctx t;
    KASSERT(t.ctx);
    unsigned char addr[300];
    for (unsigned i = 0; i < sizeof(addr); i++)
        addr[i] = (unsigned char)i;
    int small = t.run([&] { return __audit_sockaddr(16, addr); });
    size_t small_len = t.ctx->sockaddr_len;
    int big = t.run([&] { return __audit_sockaddr((int)sizeof(addr), addr); });
    size_t big_len = t.ctx->sockaddr_len;
    int neg = t.run([&] { return __audit_sockaddr(-1, addr); });
    KEXPECT_EQ(small, 0);
    KEXPECT_EQ(small_len, (size_t)16);
    KEXPECT_EQ(big, 0);
    KEXPECT_EQ(big_len, (size_t)AUDIT_SOCKADDR_MAX);
    KEXPECT_EQ(neg, -EINVAL);
    KEXPECT(t.ctx->sockaddr && !memcmp(t.ctx->sockaddr, addr, AUDIT_SOCKADDR_MAX), "copy");
}

// An address handed back to an audited call is recorded whole, also when
// the caller's buffer takes only part of it; an empty copy records nothing.
KTEST(auditsc, addresses_given_back_are_recorded)
{
    test_ctx t;
    KASSERT(t.ctx);
    struct __kernel_sockaddr_storage kaddr;
    for (unsigned i = 0; i < sizeof(kaddr); i++)
        ((unsigned char *)&kaddr)[i] = (unsigned char)(i + 1);
    const struct {
        int ulen;
        size_t recorded;
    } cases[] = { { 4, 16 }, { 64, 16 }, { 0, 0 } };
    for (const auto &c : cases) {
        unsigned char ubuf[16] = {};
        int ulen = c.ulen;
        t.ctx->sockaddr_len = 0;
        int err = t.run([&] {
            kernel_ds_guard ds;
            return move_addr_to_user(&kaddr, 16, user_ptr<void>((unsigned long)ubuf),
                                     user_ptr<int>((unsigned long)&ulen));
        });
        KEXPECT_EQ(err, 0, "user length %d", c.ulen);
        KEXPECT_EQ(ulen, 16, "user length %d", c.ulen);
        KEXPECT_EQ(t.ctx->sockaddr_len, c.recorded, "user length %d", c.ulen);
        if (c.recorded)
            KEXPECT(t.ctx->sockaddr && !memcmp(t.ctx->sockaddr, &kaddr, 16), "copy");
    }
}

// A socket pair whose numbers cannot be handed back is undone, and the
// call records no descriptors; a pair handed back is recorded.
KTEST(auditsc, a_socket_pair_is_recorded_once_handed_back)
{
    test_ctx t;
    KASSERT(t.ctx);
    t.ctx->fds[0] = t.ctx->fds[1] = -1;
    long faulted = t.run([] { return sys_socketpair(AF_UNIX, SOCK_STREAM, 0, user_ptr<int>(16)); });
    int fds_after_fault = t.ctx->fds[0];
    int sv[2] = { -1, -1 };
    long made = t.run([&] {
        kernel_ds_guard ds;
        return sys_socketpair(AF_UNIX, SOCK_STREAM, 0, user_ptr<int>((unsigned long)sv));
    });
    KEXPECT_EQ(faulted, (long)-EFAULT);
    KEXPECT_EQ(fds_after_fault, -1, "descriptors that were put back");
    KEXPECT_EQ(made, 0L);
    KEXPECT(sv[0] >= 0 && sv[1] >= 0);
    KEXPECT_EQ(t.ctx->fds[0], sv[0]);
    KEXPECT_EQ(t.ctx->fds[1], sv[1]);
    for (int fd : sv)
        if (fd >= 0)
            sys_close((unsigned int)fd);
}

KTEST(auditsc, ipv4_packets_fill_the_network_description)
{
    struct {
        u8 proto;
        u16 frag_off;
        int want;
        bool ports;
    } cases[] = {
        { IPPROTO_TCP, 0, 0, true },
        { IPPROTO_UDP, 0, 0, true },
        { IPPROTO_ICMP, 0, -EINVAL, false },
        { IPPROTO_TCP, 0x0010, 0, false },     // a later fragment: no ports
    };
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
        KASSERT(skb);
        skb_reset_network_header(skb);
        auto *ih = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 8);
        memset(ih, 0, sizeof(*ih) + 8);
        ih->version = 4;
        ih->ihl = 5;
        ih->protocol = c.proto;
        ih->frag_off = htons(c.frag_off);
        ih->saddr = htonl(0x0a000001);
        ih->daddr = htonl(0x0a000002);
        auto *ports = (__be16 *)(ih + 1);
        ports[0] = htons(1234);
        ports[1] = htons(80);
        struct tsm_network_audit net = {};
        net.sport = net.dport = 7;      // untouched unless ports are read
        struct common_audit_data ad = {};
        ad.type = TSM_AUDIT_DATA_NET;
        ad.u.net = &net;
        u8 proto = 0;
        KEXPECT_EQ(ipv4_skb_to_auditdata(skb, &ad, &proto), c.want, "proto %u frag %#x",
                   c.proto, c.frag_off);
        KEXPECT_EQ(proto, c.proto);
        KEXPECT_EQ(net.fam.v4.saddr, htonl(0x0a000001));
        KEXPECT_EQ(net.fam.v4.daddr, htonl(0x0a000002));
        KEXPECT_EQ(net.sport, c.ports ? htons(1234) : (__be16)7, "proto %u", c.proto);
        KEXPECT_EQ(net.dport, c.ports ? htons(80) : (__be16)7, "proto %u", c.proto);
        kfree_skb(skb);
    }
    // A packet shorter than its header is refused, not read past.
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_reset_network_header(skb);
    skb_put(skb, 8);
    struct tsm_network_audit net = {};
    struct common_audit_data ad = {};
    ad.u.net = &net;
    KEXPECT_EQ(ipv4_skb_to_auditdata(skb, &ad, nullptr), -EINVAL);
    kfree_skb(skb);
}

// IPv6: the ports come from past the extension headers; a chain that runs
// past the packet leaves the addresses alone, a later fragment and a
// protocol without ports are refused with what was found.
KTEST(auditsc, ipv6_packets_skip_their_extension_headers)
{
    // Options headers: next header, length in 8-byte units less one, padding.
    const u8 hop_udp[] = { 17, 0, 1, 4, 0, 0, 0, 0 };
    const u8 hop_dest_tcp[] = { 60, 0, 1, 4, 0, 0, 0, 0, 6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    const u8 first_frag_udp[] = { 17, 0, 0x00, 0x01, 0, 0, 0, 1 };
    const u8 later_frag_udp[] = { 17, 0, 0x00, 0x08, 0, 0, 0, 1 };
    const u8 hop_past_end[] = { NEXTHDR_DEST, 10, 1, 4, 0, 0, 0, 0 };
    struct {
        const char *what;
        u8 first;               // the fixed header's next header
        const u8 *chain;
        int chain_len, transport_len;
        int want;
        u8 proto;               // 0: left alone
        bool ports;
    } cases[] = {
        { "TCP", IPPROTO_TCP, nullptr, 0, 20, 0, IPPROTO_TCP, true },
        { "hop-by-hop, UDP", NEXTHDR_HOP, hop_udp, 8, 8, 0, IPPROTO_UDP, true },
        { "hop-by-hop, destination, TCP", NEXTHDR_HOP, hop_dest_tcp, 24, 20, 0, IPPROTO_TCP, true },
        { "first fragment, UDP", NEXTHDR_FRAGMENT, first_frag_udp, 8, 8, 0, IPPROTO_UDP, true },
        { "later fragment", NEXTHDR_FRAGMENT, later_frag_udp, 8, 8, -EINVAL, NEXTHDR_FRAGMENT, false },
        { "ICMPv6", NEXTHDR_ICMP, nullptr, 0, 8, -EINVAL, NEXTHDR_ICMP, false },
        { "chain past the packet", NEXTHDR_HOP, hop_past_end, 8, 20, 0, 0, false },
        { "TCP header cut short", IPPROTO_TCP, nullptr, 0, 8, 0, IPPROTO_TCP, false },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
        KASSERT(skb);
        skb_reset_network_header(skb);
        u8 *p = (u8 *)skb_put(skb, (unsigned int)(40 + c.chain_len + c.transport_len));
        memset(p, 0, 40u + (unsigned int)(c.chain_len + c.transport_len));
        p[0] = 0x60;
        p[6] = c.first;
        p[7] = 64;
        p[8] = 0xfd;            // source fd00::1, destination fd00::2
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
        if (c.chain)
            memcpy(p + 40, c.chain, (size_t)c.chain_len);
        auto *ports = (__be16 *)(p + 40 + c.chain_len);
        ports[0] = htons(1234);
        ports[1] = htons(80);
        struct tsm_network_audit net = {};
        net.sport = net.dport = 7;
        struct common_audit_data ad = {};
        ad.type = TSM_AUDIT_DATA_NET;
        ad.u.net = &net;
        u8 proto = 0;
        KEXPECT_EQ(ipv6_skb_to_auditdata(skb, &ad, &proto), c.want, "%s", c.what);
        KEXPECT_EQ(proto, c.proto, "%s", c.what);
        KEXPECT(!memcmp(&net.fam.v6.saddr, p + 8, 16) && !memcmp(&net.fam.v6.daddr, p + 24, 16),
                "%s: addresses", c.what);
        KEXPECT_EQ(net.sport, c.ports ? htons(1234) : (__be16)7, "%s", c.what);
        KEXPECT_EQ(net.dport, c.ports ? htons(80) : (__be16)7, "%s", c.what);
        kfree_skb(skb);
    }
}

// Every whole-path lookup names the inode it found in the call's record,
// the mount-point lookup of unmounting as much as the plain one.
KTEST(auditsc, path_lookups_record_the_inode_they_found)
{
    struct lookup_case {
        const char *what;
        int (*lookup)(const char *name, struct path *path);
    };
    static const lookup_case cases[] = {
        { "kern_path", [](const char *n, struct path *p) { return kern_path(n, 0, p); } },
        { "kern_path_mountpoint",
          [](const char *n, struct path *p) { return kern_path_mountpoint(AT_FDCWD, n, p, 0); } },
    };
    for (const lookup_case &c : cases) {
        test_ctx t;
        KASSERT(t.ctx);
        struct path path;
        int err = t.run([&] { return c.lookup("/", &path); });
        KEXPECT_EQ(err, 0, "%s", c.what);
        if (err)
            continue;
        KEXPECT_EQ(t.ctx->name_count, 1, "%s", c.what);
        if (t.ctx->name_count == 1) {
            struct audit_names *n = &t.ctx->preallocated_names[0];
            KEXPECT_EQ(n->ino, path.dentry->d_inode->i_ino, "%s", c.what);
            KEXPECT_EQ(n->type, AUDIT_TYPE_NORMAL, "%s", c.what);
        }
        path_put(&path);
    }
}

// A refused creation still names the directory and the child it was to
// make in the call's record: the check records them before it refuses.
KTEST(auditsc, refused_creations_record_the_parent_and_the_child)
{
    ktest_fs::make_dir("/ktasc_create");
    ktest_fs::make_dir("/ktasc_create/taken");
    ktest_fs::make_dir("/ktasc_create/gone");
    struct path top, gone;
    KASSERT(kern_path("/ktasc_create", 0, &top) == 0);
    KASSERT(kern_path("/ktasc_create/gone", 0, &gone) == 0);
    struct inode *gone_dir = gone.dentry->d_inode;
    // A negative entry of the directory, which is removed under it.
    mutex_lock(&gone_dir->i_mutex);
    struct dentry *orphan = lookup_one_len("new", gone.dentry, 3);
    mutex_unlock(&gone_dir->i_mutex);
    KASSERT(!IS_ERR(orphan) && !orphan->d_inode);
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktasc_create/gone")), 0);
    }
    mutex_lock(&top.dentry->d_inode->i_mutex);
    struct dentry *taken = lookup_one_len("taken", top.dentry, 5);
    mutex_unlock(&top.dentry->d_inode->i_mutex);
    KASSERT(!IS_ERR(taken) && taken->d_inode);

    struct {
        const char *what;
        struct inode *dir;
        struct dentry *child;
        int want;
    } cases[] = {
        { "existing name", top.dentry->d_inode, taken, -EEXIST },
        { "removed directory", gone_dir, orphan, -ENOENT },
    };
    for (auto &c : cases) {
        test_ctx t;
        KASSERT(t.ctx);
        mutex_lock(&c.dir->i_mutex);
        int err = t.run([&] { return vfs_mkdir(c.dir, c.child, 0755); });
        mutex_unlock(&c.dir->i_mutex);
        KEXPECT_EQ(err, c.want, "%s", c.what);
        bool parent = false, child = false;
        struct audit_names *n;
        list_for_each_entry(n, &t.ctx->names_list, list) {
            if (n->type == AUDIT_TYPE_PARENT && n->ino == c.dir->i_ino)
                parent = true;
            if (n->type == AUDIT_TYPE_CHILD_CREATE &&
                n->ino == (c.child->d_inode ? c.child->d_inode->i_ino : (unsigned long)-1))
                child = true;
        }
        KEXPECT(parent, "%s: the directory's record", c.what);
        KEXPECT(child, "%s: the child's record", c.what);
    }
    dput(taken);
    dput(orphan);
    path_put(&gone);
    path_put(&top);
}

namespace {

// The entry of the call's names of type type for inode ino, if it carries
// the name given to the call.
bool has_named_entry(struct audit_context *ctx, unsigned char type, unsigned long ino)
{
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        if (n->type == type && n->ino == ino && n->name)
            return true;
    }
    return false;
}

} // namespace

// An open by name records what it found under the name it was given: the
// directory it creates in with the new file, and the existing file also
// when it refuses it.
KTEST(auditsc, opens_record_the_directory_and_the_file_by_name)
{
    ktest_fs::make_dir("/ktasc_open");
    ktest_fs::kernel_ds ds;
    long fd = sys_open(as_user_ptr("/ktasc_open/old"), O_CREAT | O_RDWR, 0644);
    KASSERT(fd >= 0, "%ld", fd);
    sys_close((unsigned int)fd);
    struct path top, old;
    KASSERT(kern_path("/ktasc_open", 0, &top) == 0);
    KASSERT(kern_path("/ktasc_open/old", 0, &old) == 0);
    const unsigned long dir_ino = top.dentry->d_inode->i_ino;
    const unsigned long old_ino = old.dentry->d_inode->i_ino;
    path_put(&old);
    path_put(&top);

    {
        test_ctx t;
        KASSERT(t.ctx);
        long created = t.run(
            [] { return sys_open(as_user_ptr("/ktasc_open/new"), O_CREAT | O_EXCL | O_RDWR, 0644); });
        KASSERT(created >= 0, "%ld", created);
        sys_close((unsigned int)created);
        struct path p;
        KASSERT(kern_path("/ktasc_open/new", 0, &p) == 0);
        unsigned long new_ino = p.dentry->d_inode->i_ino;
        path_put(&p);
        KEXPECT(has_named_entry(t.ctx, AUDIT_TYPE_PARENT, dir_ino), "the directory");
        KEXPECT(has_named_entry(t.ctx, AUDIT_TYPE_CHILD_CREATE, new_ino), "the new file");
    }
    {
        test_ctx t;
        KASSERT(t.ctx);
        long refused = t.run(
            [] { return sys_open(as_user_ptr("/ktasc_open/old"), O_CREAT | O_EXCL | O_RDWR, 0644); });
        KEXPECT_EQ(refused, -EEXIST);
        KEXPECT(has_named_entry(t.ctx, AUDIT_TYPE_NORMAL, old_ino), "the existing file");
    }
}

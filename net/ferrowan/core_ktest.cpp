// The hook core on a point of its own (family 12, hook 7, which no protocol
// calls): priority order, every verdict's result, queueing with and without
// a handler, re-injection, socket-option ranges, skb_make_writable, and
// the logger registry with its /proc file and sysctls.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ferrowan.h>
#include <tovra/errno.h>
#include <tovra/module.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

constexpr u8 test_pf = HXPROTO_DECNET;
constexpr unsigned int test_hook = 7;

// What the hooks of a case did, in order: each appends its tag.
struct trace {
    char order[16];
    int n;
    void add(char c)
    {
        if (n < (int)sizeof(order) - 1)
            order[n++] = c;
        order[n] = 0;
    }
};
trace hook_trace;

// A hook's tag is priv[0], its verdict on the k-th call verdicts[k] (the
// last one repeats).
struct hook_script {
    char tag;
    unsigned int verdicts[3];
    int calls;
};

unsigned int scripted_hook(const struct hx_hook_ops *ops, struct sk_buff *skb,
                           const struct net_device *, const struct net_device *, hx_okfn_t)
{
    hook_script *s = (hook_script *)ops->priv;
    hook_trace.add(s->tag);
    int k = s->calls < 3 ? s->calls : 2;
    s->calls++;
    return s->verdicts[k];
}

struct hook_reg {
    hook_script script;
    struct hx_hook_ops ops;
    bool registered = false;
    hook_reg(char tag, int priority, unsigned int v0, unsigned int v1 = HX_ACCEPT,
             unsigned int v2 = HX_ACCEPT)
        : script{ tag, { v0, v1, v2 }, 0 }
    {
        ops = {};
        ops.hook = scripted_hook;
        ops.owner = THIS_MODULE;
        ops.priv = &script;
        ops.pf = test_pf;
        ops.hooknum = test_hook;
        ops.priority = priority;
    }
    int reg()
    {
        int err = hx_register_hook(&ops);
        registered = err == 0;
        return err;
    }
    ~hook_reg()
    {
        if (registered)
            hx_unregister_hook(&ops);
    }
};

// A packet that tells when it is freed.
bool packet_freed;
void mark_freed(struct sk_buff *) { packet_freed = true; }
struct sk_buff *test_packet()
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    if (skb) {
        skb_put(skb, 32);
        skb->destructor = mark_freed;
    }
    packet_freed = false;
    return skb;
}

int okfn_calls;
int count_okfn(struct sk_buff *skb)
{
    okfn_calls++;
    kfree_skb(skb);
    return 0;
}

int run_point(struct sk_buff *skb)
{
    hook_trace = {};
    return hx_hook_slow(test_pf, test_hook, skb, nullptr, nullptr, count_okfn, INT_MIN);
}

} // namespace

KTEST(ferrowan, hooks_run_in_priority_then_registration_order)
{
    hook_reg a('a', 0, HX_ACCEPT), b('b', -100, HX_ACCEPT), c('c', 0, HX_ACCEPT);
    KASSERT(a.reg() == 0 && b.reg() == 0 && c.reg() == 0);
    KEXPECT(static_key_false(&hx_hooks_needed[test_pf][test_hook]));
    struct sk_buff *skb = test_packet();
    KASSERT(skb);
    KEXPECT_EQ(run_point(skb), 1);
    KEXPECT(!strcmp(hook_trace.order, "bac"), "order %s", hook_trace.order);
    KEXPECT(!packet_freed);
    // A threshold skips the lower priorities.
    hook_trace = {};
    KEXPECT_EQ(hx_hook_slow(test_pf, test_hook, skb, nullptr, nullptr, count_okfn, 0), 1);
    KEXPECT(!strcmp(hook_trace.order, "ac"), "order %s", hook_trace.order);
    kfree_skb(skb);
}

KTEST(ferrowan, verdict_results)
{
    struct verdict_case {
        unsigned int verdict;
        int result;
        bool freed;
        const char *ran;    // hooks run: the scripted one 'x', then 'y' after it
    };
    const verdict_case cases[] = {
        { HX_DROP_ERR(-13), -13, true, "x" },
        { HX_DROP, -EPERM, true, "x" },
        { HX_STOP, 1, false, "x" },
        { HX_STOLEN, 0, false, "x" },
        // No queue handler: bypass lets the next hook run, else dropped.
        { HX_QUEUE_NR(5) | HX_VERDICT_FLAG_QUEUE_BYPASS, 1, false, "xy" },
        { HX_QUEUE_NR(5), 0, true, "x" },
        { HX_ACCEPT, 1, false, "xy" },
        // Repeat calls the same hook again: its second verdict accepts.
        { HX_REPEAT, 1, false, "xxy" },
    };
    for (const verdict_case &c : cases) {
        hook_reg x('x', 0, c.verdict), y('y', 10, HX_ACCEPT);
        KASSERT(x.reg() == 0 && y.reg() == 0);
        struct sk_buff *skb = test_packet();
        KASSERT(skb);
        int r = run_point(skb);
        KEXPECT_EQ(r, c.result, "verdict %#x", c.verdict);
        KEXPECT_EQ(packet_freed, c.freed, "verdict %#x", c.verdict);
        KEXPECT(!strcmp(hook_trace.order, c.ran), "verdict %#x ran %s", c.verdict,
                hook_trace.order);
        // A stolen packet is the hook's to free; here the case's.
        if (!packet_freed)
            kfree_skb(skb);
    }
}

namespace {

struct hx_queue_entry *queued;
unsigned int queued_nr;
int queue_out(struct hx_queue_entry *entry, unsigned int queuenum)
{
    queued = entry;
    queued_nr = queuenum;
    return 0;
}
const struct hx_queue_handler test_qh = { .outfn = queue_out };
const struct hx_afinfo test_afinfo = { .family = test_pf, .route_key_size = 8 };

} // namespace

KTEST(ferrowan, queue_and_reinject)
{
    KASSERT(hx_register_afinfo(&test_afinfo) == 0);
    hx_register_queue_handler(&test_qh);
    hook_reg w('w', -10, HX_ACCEPT), q('q', 0, HX_QUEUE_NR(7), HX_ACCEPT), z('z', 10, HX_ACCEPT);
    KASSERT(w.reg() == 0 && q.reg() == 0 && z.reg() == 0);

    struct sk_buff *skb = test_packet();
    KASSERT(skb);
    queued = nullptr;
    KEXPECT_EQ(run_point(skb), 0);
    KASSERT(queued != nullptr);
    KEXPECT_EQ(queued_nr, 7u);
    KEXPECT_EQ(queued->size, (u16)(sizeof(struct hx_queue_entry) + 8));
    KEXPECT(queued->skb == skb && queued->elem == &q.ops);
    KEXPECT(!strcmp(hook_trace.order, "wq"), "before queueing %s", hook_trace.order);
    // Repeat runs the queueing hook again, then the rest; accept calls okfn.
    okfn_calls = 0;
    hook_trace = {};
    hx_reinject(queued, HX_REPEAT);
    KEXPECT(!strcmp(hook_trace.order, "qz"), "after repeat %s", hook_trace.order);
    KEXPECT_EQ(okfn_calls, 1);
    KEXPECT(packet_freed);

    // A drop verdict frees the packet without okfn.
    skb = test_packet();
    KASSERT(skb);
    q.script.calls = 0;
    queued = nullptr;
    KEXPECT_EQ(run_point(skb), 0);
    KASSERT(queued != nullptr);
    okfn_calls = 0;
    hx_reinject(queued, HX_DROP);
    KEXPECT_EQ(okfn_calls, 0);
    KEXPECT(packet_freed);

    // Without family helpers the queueing fails and frees the packet.
    hx_unregister_afinfo(&test_afinfo);
    skb = test_packet();
    KASSERT(skb);
    q.script.calls = 0;
    queued = nullptr;
    KEXPECT_EQ(run_point(skb), 0);
    KEXPECT(queued == nullptr && packet_freed);
    hx_unregister_queue_handler();
}

namespace {

// What the hooks after the queueing one and the continuation saw of the
// devices' references while a re-injected packet passed.
struct net_device *held_dev;
int refs_in_hook, refs_in_okfn;
unsigned int ref_hook(const struct hx_hook_ops *, struct sk_buff *, const struct net_device *,
                      const struct net_device *, hx_okfn_t)
{
    refs_in_hook = netdev_refcnt_read(held_dev);
    return HX_ACCEPT;
}
int ref_okfn(struct sk_buff *skb)
{
    refs_in_okfn = netdev_refcnt_read(held_dev);
    kfree_skb(skb);
    return 0;
}
void no_setup(struct net_device *) {}

} // namespace

// The devices a queued packet holds stay held until it has left the
// re-injection: a device going away is freed when its last reference goes,
// while the later hooks and the continuation still use it.
KTEST(ferrowan, reinject_holds_devices_until_done)
{
    held_dev = alloc_netdev(0, "hxref%d", no_setup);
    KASSERT(held_dev);
    KASSERT(hx_register_afinfo(&test_afinfo) == 0);
    hx_register_queue_handler(&test_qh);
    const int base = netdev_refcnt_read(held_dev);
    struct reinject_case {
        unsigned int verdict;
        bool later_hook_runs;
    };
    const reinject_case cases[] = {
        { HX_ACCEPT, true },
        { HX_REPEAT, true },
        { HX_STOP, false },
    };
    for (const reinject_case &c : cases) {
        hook_reg q('q', 0, HX_QUEUE_NR(3), HX_ACCEPT);
        struct hx_hook_ops later = {};
        later.hook = ref_hook;
        later.owner = THIS_MODULE;
        later.pf = test_pf;
        later.hooknum = test_hook;
        later.priority = 10;
        KASSERT(q.reg() == 0);
        KASSERT(hx_register_hook(&later) == 0);
        struct sk_buff *skb = test_packet();
        KASSERT(skb);
        queued = nullptr;
        KEXPECT_EQ(hx_hook_slow(test_pf, test_hook, skb, held_dev, held_dev, ref_okfn, INT_MIN),
                   0);
        KASSERT(queued != nullptr);
        KEXPECT_EQ(netdev_refcnt_read(held_dev), base + 2, "verdict %#x", c.verdict);
        refs_in_hook = refs_in_okfn = -1;
        hx_reinject(queued, c.verdict);
        KEXPECT(packet_freed, "verdict %#x", c.verdict);
        if (c.later_hook_runs)
            KEXPECT_EQ(refs_in_hook, base + 2, "verdict %#x", c.verdict);
        KEXPECT_EQ(refs_in_okfn, base + 2, "verdict %#x", c.verdict);
        KEXPECT_EQ(netdev_refcnt_read(held_dev), base, "verdict %#x", c.verdict);
        hx_unregister_hook(&later);
    }
    hx_unregister_queue_handler();
    hx_unregister_afinfo(&test_afinfo);
    free_netdev(held_dev);
}

namespace {

int set_calls;
int range_set(struct sock *, int optval, user_ptr<char>, unsigned int len)
{
    set_calls++;
    return optval;
}
int range_get(struct sock *, int optval, user_ptr<char>, int *len)
{
    return optval;
}

struct hx_sockopt_ops range(int smin, int smax, int gmin, int gmax)
{
    struct hx_sockopt_ops ops = {};
    ops.pf = test_pf;
    ops.set_optmin = smin;
    ops.set_optmax = smax;
    ops.set = range_set;
    ops.get_optmin = gmin;
    ops.get_optmax = gmax;
    ops.get = range_get;
    ops.owner = THIS_MODULE;
    return ops;
}

} // namespace

KTEST(ferrowan, sockopt_ranges)
{
    struct hx_sockopt_ops a = range(60, 65, 60, 65);
    struct hx_sockopt_ops b = range(64, 68, 100, 101);
    struct hx_sockopt_ops c = range(65, 70, 70, 75);
    struct hx_sockopt_ops d = range(80, 81, 74, 76);
    KASSERT(hx_register_sockopt(&a) == 0);
    KEXPECT_EQ(hx_register_sockopt(&b), -EBUSY);
    KEXPECT_EQ(hx_register_sockopt(&d), 0);
    hx_unregister_sockopt(&d);
    KASSERT(hx_register_sockopt(&c) == 0);
    // A get range overlapping c's is refused though the set ranges differ.
    d = range(80, 81, 74, 76);
    KEXPECT_EQ(hx_register_sockopt(&d), -EBUSY);
    set_calls = 0;
    KEXPECT_EQ(hx_setsockopt(nullptr, test_pf, 64, user_ptr<char>(), 0), 64);
    KEXPECT_EQ(hx_setsockopt(nullptr, test_pf, 65, user_ptr<char>(), 0), 65);
    KEXPECT_EQ(hx_setsockopt(nullptr, test_pf, 70, user_ptr<char>(), 0), -ENOPROTOOPT);
    KEXPECT_EQ(hx_setsockopt(nullptr, HXPROTO_IPV4, 64, user_ptr<char>(), 0), -ENOPROTOOPT);
    KEXPECT_EQ(set_calls, 2);
    hx_unregister_sockopt(&c);
    hx_unregister_sockopt(&a);
    KEXPECT_EQ(hx_setsockopt(nullptr, test_pf, 64, user_ptr<char>(), 0), -ENOPROTOOPT);
}

KTEST(ferrowan, make_writable)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    KASSERT(skb);
    memset(skb_put(skb, 40), 0x5a, 40);
    KEXPECT_EQ(skb_make_writable(skb, 41), 0);
    KEXPECT_EQ(skb->len, 40u);
    KEXPECT_EQ(skb_make_writable(skb, 40), 1);
    // A clone shares the data: writable only after a private copy.
    struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
    KASSERT(clone);
    unsigned char *before = clone->data;
    KEXPECT_EQ(skb_make_writable(clone, 20), 1);
    KEXPECT(!skb_cloned(clone));
    KEXPECT(clone->data != before);
    KEXPECT_EQ(clone->data[19], 0x5a);
    kfree_skb(clone);
    kfree_skb(skb);
}

namespace {

int log_calls;
char log_prefix[HX_LOG_PREFIXLEN];
void test_logfn(struct net *, u8, unsigned int, const struct sk_buff *, const struct net_device *,
                const struct net_device *, const struct hx_loginfo *, const char *prefix)
{
    log_calls++;
    strlcpy(log_prefix, prefix, sizeof(log_prefix));
}

struct hx_logger logger_all = { .me = THIS_MODULE, .logfn = test_logfn, .name = "ktall" };
struct hx_logger logger_v4a = { .me = THIS_MODULE, .logfn = test_logfn, .name = "ktfour" };
struct hx_logger logger_v4b = { .me = THIS_MODULE, .logfn = test_logfn, .name = "ktsix" };

} // namespace

KTEST(ferrowan, logger_registry)
{
    ktest_fs::mounted_fs proc("/ktest_hxlog_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    KEXPECT_EQ(hx_log_register(HXPROTO_NUMPROTO, &logger_v4a), -EINVAL);
    KASSERT(hx_log_register(HXPROTO_UNSPEC, &logger_all) == 0);
    KASSERT(hx_log_register(HXPROTO_IPV4, &logger_v4a) == 0);
    KASSERT(hx_log_register(HXPROTO_IPV4, &logger_v4b) == 0);

    // Nothing active: logging does nothing.
    log_calls = 0;
    hx_log_packet(&init_net, HXPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "x%d", 1);
    KEXPECT_EQ(log_calls, 0);

    static char buf[1024];
    memset(buf, 0, sizeof(buf));
    ssize_t n = ktest_fs::path_io("/ktest_hxlog_proc/net/ferrowan/hx_log", O_RDONLY, buf,
                                  sizeof(buf) - 1);
    KEXPECT(n > 0, "read %zd", n);
    // Listed in every family's line; IPv4 lists both in registration order.
    KEXPECT(strstr(buf, " 0 NONE (ktall)\n") && strstr(buf, "12 NONE (ktall)\n"), "%s", buf);
    KEXPECT(strstr(buf, " 2 NONE (ktall,ktfour,ktsix)\n"), "%s", buf);

    const char *sysctl = "/ktest_hxlog_proc/sys/net/ferrowan/hx_log/2";
    char text[80] = "ktsix";
    KEXPECT_EQ(ktest_fs::path_io(sysctl, O_WRONLY, text, strlen(text)), (ssize_t)strlen(text));
    memset(buf, 0, sizeof(buf));
    n = ktest_fs::path_io("/ktest_hxlog_proc/net/ferrowan/hx_log", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(strstr(buf, " 2 ktsix (ktall,ktfour,ktsix)\n"), "%s", buf);
    memset(text, 0, sizeof(text));
    n = ktest_fs::path_io(sysctl, O_RDONLY, text, sizeof(text) - 1);
    KEXPECT(!strcmp(text, "ktsix\n"), "read %zd '%s'", n, text);
    // The first backend whose name begins the text, case-insensitively.
    strcpy(text, "KTFOURsix");
    KEXPECT_EQ(ktest_fs::path_io(sysctl, O_WRONLY, text, strlen(text)), (ssize_t)strlen(text));
    KEXPECT(rcu_access_pointer(init_net.hx.hx_loggers[2]) == &logger_v4a);
    // Unknown name: -ENOENT, the active one stays.
    strcpy(text, "nosuch");
    KEXPECT_EQ(ktest_fs::path_io(sysctl, O_WRONLY, text, strlen(text)), (ssize_t)-ENOENT);
    KEXPECT(rcu_access_pointer(init_net.hx.hx_loggers[2]) == &logger_v4a);
    // "NONE" with a line end is a name: no backend has it.
    strcpy(text, "NONE\n");
    KEXPECT_EQ(ktest_fs::path_io(sysctl, O_WRONLY, text, strlen(text)), (ssize_t)-ENOENT);

    log_calls = 0;
    hx_log_packet(&init_net, HXPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "pfx %d", 42);
    KEXPECT_EQ(log_calls, 1);
    KEXPECT(!strcmp(log_prefix, "pfx 42"), "%s", log_prefix);

    strcpy(text, "NONE");
    KEXPECT_EQ(ktest_fs::path_io(sysctl, O_WRONLY, text, strlen(text)), (ssize_t)strlen(text));
    memset(buf, 0, sizeof(buf));
    ktest_fs::path_io("/ktest_hxlog_proc/net/ferrowan/hx_log", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(strstr(buf, " 2 NONE (ktall,ktfour,ktsix)\n"), "%s", buf);

    // Set only fills an empty slot; bind replaces; unset clears all of one.
    hx_log_set(&init_net, HXPROTO_IPV4, &logger_v4b);
    hx_log_set(&init_net, HXPROTO_IPV4, &logger_v4a);
    KEXPECT(rcu_access_pointer(init_net.hx.hx_loggers[2]) == &logger_v4b);
    KEXPECT_EQ(hx_log_bind_pf(&init_net, HXPROTO_ARP, &logger_v4a), -ENOENT);
    KEXPECT_EQ(hx_log_bind_pf(&init_net, HXPROTO_ARP, &logger_all), 0);
    KEXPECT_EQ(hx_log_bind_pf(&init_net, HXPROTO_IPV6, &logger_all), 0);
    hx_log_unset(&init_net, &logger_all);
    KEXPECT(!rcu_access_pointer(init_net.hx.hx_loggers[HXPROTO_ARP]));
    KEXPECT(!rcu_access_pointer(init_net.hx.hx_loggers[HXPROTO_IPV6]));
    hx_log_unset(&init_net, &logger_v4b);

    hx_log_unregister(&logger_v4b);
    hx_log_unregister(&logger_v4a);
    hx_log_unregister(&logger_all);
    memset(buf, 0, sizeof(buf));
    ktest_fs::path_io("/ktest_hxlog_proc/net/ferrowan/hx_log", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(strstr(buf, " 2 NONE ()\n"), "%s", buf);
}

// /proc/sys/net/ipv4: the global tunables of IPv4, TCP, UDP, IGMP and the
// inet peer store, and the per-namespace ones.
#include <tovra/sysctl.h>
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv4.h>
#include <tovra/ip.h>
#include <tovra/igmp.h>
#include <tovra/inetpeer.h>
#include <tovra/inet_sock.h>
#include <tovra/udp.h>
#include <tovra/tcp.h>
#include <tovra/seqlock.h>
#include <tovra/uidgid.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/errno.h>

namespace {

// These limits are handed to table entries by address through extra1 and extra2, so they need
// static storage, and several are shared. Changing one, for instance, would move the upper bound
// of tcp_autocorking as well as the lower bounds of tcp_wmem, tcp_rmem, udp_rmem_min and
// udp_wmem_min.
int zero;
int one = 1;
int four = 4;
int gso_max_segs = 65535;
int ip_ttl_min = 1;
int ip_ttl_max = 255;
int tcp_syn_retries_min = 1;
int tcp_syn_retries_max = 127;
int tcp_retr1_max = 255;
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;
// Both ends of a pair get the same limits here. That the first end does not exceed the second is
// not a per-element check, so the port and ping group handlers test it themselves after parsing.
int ip_local_port_range_min[] = { 1, 1 };
int ip_local_port_range_max[] = { 65535, 65535 };
int ip_ping_group_range_min[] = { 0, 0 };
int ip_ping_group_range_max[] = { 0x7fffffff, 0x7fffffff };

// A bounded vector is stored whole or not at all: a refused element
// leaves every element as it was.
int proc_dointvec_minmax_whole(struct ctl_table *table, int write, user_ptr<void> buffer,
                               size_t *lenp, loff_t *ppos)
{
    // A read stores nothing in the vector, so it can work on the live table without the scratch
    // copy.
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    int vals[3];
    size_t n = (size_t)table->maxlen / sizeof(int);
    // The scratch array sets the longest vector this handler can serve. A table entry with more
    // than three ints gets -EINVAL on write instead of running past vals.
    if (n > ARRAY_SIZE(vals))
        return -EINVAL;
    // The scratch starts as the current values because a write may supply fewer numbers than the
    // vector holds. Writing one number to a three-int vector replaces element 0, and elements 1
    // and 2 are copied back unchanged.
    memcpy(vals, table->data, n * sizeof(int));
    struct ctl_table tmp = *table;
    tmp.data = vals;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // The live vector is touched only once the whole input has passed. If the second number is out
    // of bounds, the first has already landed in vals, but vals is then dropped.
    if (ret == 0)
        memcpy(table->data, vals, n * sizeof(int));
    return ret;
}

// Both ends change inside one write section, so a reader that retries on this seqlock cannot pair
// a new low port with an old high one. The caller has already checked range[0] <= range[1].
void set_local_port_range(struct net *net, const int range[2])
{
    write_seqlock(&net->ipv4.sysctl_local_ports.lock);
    net->ipv4.sysctl_local_ports.range[0] = range[0];
    net->ipv4.sysctl_local_ports.range[1] = range[1];
    write_sequnlock(&net->ipv4.sysctl_local_ports.lock);
}

} // namespace

extern "C" {

static int ipv4_local_port_range(struct ctl_table *table, int write, user_ptr<void> buffer,
                                 size_t *lenp, loff_t *ppos)
{
    // The namespace is recovered from the address in table->data, so this handler works only for
    // an entry whose data points at the range inside a struct net. ipv4_sysctl_init_net keeps that
    // true for the copied tables.
    struct net *net = container_of(table->data, struct net, ipv4.sysctl_local_ports.range);
    int range[2];
    // Seeding range with the current pair serves both directions: a read prints it, and a write of
    // a single number keeps the old upper end. With 32768 61000 in force, writing "40000" gives
    // 40000 61000.
    inet_get_local_port_range(net, &range[0], &range[1]);
    struct ctl_table tmp = {
        .data = range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .extra1 = ip_local_port_range_min,
        .extra2 = ip_local_port_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // Equal ends are accepted as a range of one port. A reversed pair is refused and the old
        // range stays: with 61000 as the upper end, writing just "62000" returns -EINVAL.
        if (range[1] < range[0])
            ret = -EINVAL;
        else
            set_local_port_range(net, range);
    }
    return ret;
}

} // extern "C"

namespace {

// Reads both group ids as one consistent pair, looping if a writer was active meanwhile. The lock
// is the one that guards the port range, so a port range update can also cause a retry.
void get_ping_group_range(struct net *net, kgid_t *low, kgid_t *high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.sysctl_local_ports.lock);
        *low = net->ipv4.sysctl_ping_group_range[0];
        *high = net->ipv4.sysctl_ping_group_range[1];
    } while (read_seqretry(&net->ipv4.sysctl_local_ports.lock, seq));
}

// Takes the same seqlock as set_local_port_range, which serialises writers of either range. The
// lock must have been initialised by ipv4_sysctl_init_net before this can run.
void set_ping_group_range(struct net *net, kgid_t low, kgid_t high)
{
    write_seqlock(&net->ipv4.sysctl_local_ports.lock);
    net->ipv4.sysctl_ping_group_range[0] = low;
    net->ipv4.sysctl_ping_group_range[1] = high;
    write_sequnlock(&net->ipv4.sysctl_local_ports.lock);
}

} // namespace

extern "C" {

static int ipv4_ping_group_range(struct ctl_table *table, int write, user_ptr<void> buffer,
                                 size_t *lenp, loff_t *ppos)
{
    // As in the port handler, table->data must be the address of the field inside its struct net,
    // because the namespace is derived from it.
    struct net *net = container_of(table->data, struct net, ipv4.sysctl_ping_group_range);
    struct user_namespace *user_ns = current_user_ns();
    kgid_t low, high;
    get_ping_group_range(net, &low, &high);
    // Ids are stored as kernel-wide kgids but shown in the numbering of the calling task's user
    // namespace. The munged conversion yields the overflow gid for a group with no mapping there,
    // so a read has a number to print.
    int range[2] = { (int)from_kgid_munged(user_ns, low), (int)from_kgid_munged(user_ns, high) };
    struct ctl_table tmp = {
        .data = range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .extra1 = ip_ping_group_range_min,
        .extra2 = ip_ping_group_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        low = make_kgid(user_ns, (gid_t)range[0]);
        high = make_kgid(user_ns, (gid_t)range[1]);
        // Unlike the port range, a bad pair here is not an error: the write succeeds and turns the
        // range off. "200 100" therefore stores (1, 0) and returns 0, as does a gid unmapped in
        // the writer's namespace. The order is tested twice because a user namespace can map
        // ascending numbers to descending kgids.
        if (!gid_valid(low) || !gid_valid(high) || range[1] < range[0] || gid_lt(high, low)) {
            // Disabled: no group lies in (1, 0).
            low = make_kgid(&init_user_ns, 1);
            high = make_kgid(&init_user_ns, 0);
        }
        set_ping_group_range(net, low, high);
    }
    return ret;
}

// The entry has no data of its own; a temporary table wraps a stack buffer holding the current
// name. On a write, proc_dostring replaces that buffer with the user's text, and the setter then
// decides whether the name is accepted, its result becoming the result of the write.
static int proc_tcp_congestion_control(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                       size_t *lenp, loff_t *ppos)
{
    char val[TCP_CA_NAME_MAX];
    struct ctl_table tbl = {
        .data = val,
        .maxlen = TCP_CA_NAME_MAX,
    };
    tcp_get_default_congestion_control(val);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = tcp_set_default_congestion_control(val);
    return ret;
}

// Formats the list into a temporary buffer for each call. Nothing is passed on after
// proc_dostring, and the table entry is mode 0444, so the list is read-only.
static int proc_tcp_available_congestion_control(struct ctl_table *ctl, int write,
                                                 user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table tbl = { .maxlen = TCP_CA_BUF_MAX };
    tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
    if (!tbl.data)
        return -ENOMEM;
    tcp_get_available_congestion_control((char *)tbl.data, TCP_CA_BUF_MAX);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    kfree(tbl.data);
    return ret;
}

// Reads like the available list, but a write hands the edited buffer to the setter as the complete
// new list. The buffer has to outlive that call, so it is freed after the setter returns, on
// success and failure alike.
static int proc_allowed_congestion_control(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                           size_t *lenp, loff_t *ppos)
{
    struct ctl_table tbl = { .maxlen = TCP_CA_BUF_MAX };
    tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
    if (!tbl.data)
        return -ENOMEM;
    tcp_get_allowed_congestion_control((char *)tbl.data, TCP_CA_BUF_MAX);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = tcp_set_allowed_congestion_control((char *)tbl.data);
    kfree(tbl.data);
    return ret;
}

} // extern "C"

namespace {

// One hexadecimal group of a key text: at least one digit, at most 8.
const char *parse_hex_word(const char *p, u32 *out)
{
    // Accumulates four bits per digit: "1f" gives 0x1, then 0x1f. Refusing a ninth digit means v
    // never loses high bits. The terminating NUL is not a hex digit, so it ends the loop too.
    u32 v = 0;
    int digits = 0;
    for (int d; (d = hex_to_bin(*p)) >= 0; p++) {
        if (++digits > 8)
            return nullptr;
        v = v << 4 | (u32)d;
    }
    if (!digits)
        return nullptr;
    *out = v;
    // Points at the first character that is not a hex digit, where the caller expects a dash or
    // the end of the key. On failure *out is left untouched.
    return p;
}

// "%x-%x-%x-%x": true with four words.
bool parse_fastopen_key(const char *text, u32 key[4])
{
    // Leading blanks are skipped before the first group only; a space around a dash fails the
    // parse. Groups may be short, so "1-2-3-4" yields the words 1, 2, 3 and 4. Text after the
    // fourth group is not examined.
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    for (int i = 0; i < 4; i++) {
        if (i) {
            if (*p != '-')
                return false;
            p++;
        }
        // Words are stored as they are parsed, so a failure in a later group leaves the earlier
        // ones already overwritten in key. Callers must not use key after a false return.
        p = parse_hex_word(p, &key[i]);
        if (!p)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

static int proc_tcp_fastopen_key(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                 size_t *lenp, loff_t *ppos)
{
    constexpr int KEY_TEXT = (TCP_FASTOPEN_KEY_LENGTH * 2) + 10;
    struct ctl_table tbl = { .maxlen = KEY_TEXT };
    // Allocated before the RCU read section, since a GFP_KERNEL allocation may sleep and that
    // section must not.
    tbl.data = kmalloc(KEY_TEXT, GFP_KERNEL);
    if (!tbl.data)
        return -ENOMEM;
    u32 user_key[4] = {};
    // The key is copied out under the RCU read lock because the context may be replaced and freed
    // once the lock is dropped. Formatting and the user copy, which can sleep, follow outside the
    // section.
    rcu_read_lock();
    struct tcp_fastopen_context *ctxt = rcu_dereference(tcp_fastopen_ctx);
    if (ctxt)
        memcpy(user_key, ctxt->key, TCP_FASTOPEN_KEY_LENGTH);
    rcu_read_unlock();
    // Zero padding makes the text a fixed 35 characters, four groups of eight and three dashes, so
    // what is read can be written back and parses to the same four words.
    snprintf((char *)tbl.data, KEY_TEXT, "%08x-%08x-%08x-%08x", user_key[0], user_key[1],
             user_key[2], user_key[3]);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // The parser works on the text proc_dostring has just stored over the formatted key. If it
        // fails, user_key may be half changed, but the cipher is not reset and the active key
        // stays.
        if (!parse_fastopen_key((const char *)tbl.data, user_key)) {
            ret = -EINVAL;
        } else {
            // The random key is made first, unpublished, so a later first
            // cookie cannot replace the one written here.
            tcp_fastopen_init_key_once(false);
            ret = tcp_fastopen_reset_cipher(user_key, TCP_FASTOPEN_KEY_LENGTH);
        }
    }
    pr_debug("proc FO key set 0x%x-%x-%x-%x <- 0x%s: %u\n", user_key[0], user_key[1],
             user_key[2], user_key[3], (char *)tbl.data, ret);
    kfree(tbl.data);
    return ret;
}


// Accepts any int, with no bounds. The handler accesses the variable as an int of maxlen bytes, so
// var must be an int; a wider or narrower type would be misread.
#define INT_ENTRY(name, var)                                                              \
    { .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,             \
      .proc_handler = proc_dointvec }
// The file shows and takes seconds while the variable holds jiffies; the handler converts in both
// directions.
#define JIFFIES_ENTRY(name, var)                                                          \
    { .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,             \
      .proc_handler = proc_dointvec_jiffies }
// The bounds are pointers, and nullptr leaves that side open: tcp_retries1 has a maximum but no
// minimum, and udp_rmem_min the reverse.
#define MINMAX_ENTRY(name, var, lo, hi)                                                   \
    { .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,             \
      .proc_handler = proc_dointvec_minmax, .extra1 = (lo), .extra2 = (hi) }

// Global settings, registered once for init_net. Entries without .data rely on a handler that
// supplies its own buffer, except ip_local_reserved_ports, which sysctl_ipv4_init completes. The
// empty last entry ends the table for walkers that stop at a null procname.
struct ctl_table ipv4_table[] = {
    INT_ENTRY("tcp_timestamps", sysctl_tcp_timestamps),
    INT_ENTRY("tcp_window_scaling", sysctl_tcp_window_scaling),
    INT_ENTRY("tcp_sack", sysctl_tcp_sack),
    INT_ENTRY("tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    MINMAX_ENTRY("ip_default_ttl", sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
    INT_ENTRY("ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
    MINMAX_ENTRY("tcp_syn_retries", sysctl_tcp_syn_retries, &tcp_syn_retries_min,
                 &tcp_syn_retries_max),
    INT_ENTRY("tcp_synack_retries", sysctl_tcp_synack_retries),
    INT_ENTRY("tcp_max_orphans", sysctl_tcp_max_orphans),
    INT_ENTRY("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets),
    INT_ENTRY("ip_early_demux", sysctl_ip_early_demux),
    INT_ENTRY("ip_dynaddr", sysctl_ip_dynaddr),
    JIFFIES_ENTRY("tcp_keepalive_time", sysctl_tcp_keepalive_time),
    INT_ENTRY("tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    JIFFIES_ENTRY("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
    MINMAX_ENTRY("tcp_retries1", sysctl_tcp_retries1, nullptr, &tcp_retr1_max),
    INT_ENTRY("tcp_retries2", sysctl_tcp_retries2),
    JIFFIES_ENTRY("tcp_fin_timeout", sysctl_tcp_fin_timeout),
    INT_ENTRY("tcp_syncookies", sysctl_tcp_syncookies),
    INT_ENTRY("tcp_fastopen", sysctl_tcp_fastopen),
    { .procname = "tcp_fastopen_key", .maxlen = (TCP_FASTOPEN_KEY_LENGTH * 2) + 10,
      .mode = 0600, .proc_handler = proc_tcp_fastopen_key },
    INT_ENTRY("tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle),
    INT_ENTRY("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
    INT_ENTRY("tcp_stdurg", sysctl_tcp_stdurg),
    INT_ENTRY("tcp_rfc1337", sysctl_tcp_rfc1337),
    INT_ENTRY("tcp_max_syn_backlog", sysctl_max_syn_backlog),
    // The bitmap is attached at start-up.
    { .procname = "ip_local_reserved_ports", .maxlen = 65536, .mode = 0644,
      .proc_handler = proc_do_large_bitmap },
    INT_ENTRY("igmp_max_memberships", sysctl_igmp_max_memberships),
    INT_ENTRY("igmp_max_msf", sysctl_igmp_max_msf),
    INT_ENTRY("inet_peer_threshold", inet_peer_threshold),
    JIFFIES_ENTRY("inet_peer_minttl", inet_peer_minttl),
    JIFFIES_ENTRY("inet_peer_maxttl", inet_peer_maxttl),
    INT_ENTRY("tcp_orphan_retries", sysctl_tcp_orphan_retries),
    INT_ENTRY("tcp_fack", sysctl_tcp_fack),
    INT_ENTRY("tcp_reordering", sysctl_tcp_reordering),
    INT_ENTRY("tcp_dsack", sysctl_tcp_dsack),
    { .procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem),
      .mode = 0644, .proc_handler = proc_doulongvec_minmax },
    { .procname = "tcp_wmem", .data = &sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem),
      .mode = 0644, .proc_handler = proc_dointvec_minmax_whole, .extra1 = &one },
    INT_ENTRY("tcp_notsent_lowat", sysctl_tcp_notsent_lowat),
    { .procname = "tcp_rmem", .data = &sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem),
      .mode = 0644, .proc_handler = proc_dointvec_minmax_whole, .extra1 = &one },
    INT_ENTRY("tcp_app_win", sysctl_tcp_app_win),
    MINMAX_ENTRY("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &tcp_adv_win_scale_min,
                 &tcp_adv_win_scale_max),
    INT_ENTRY("tcp_tw_reuse", sysctl_tcp_tw_reuse),
    INT_ENTRY("tcp_frto", sysctl_tcp_frto),
    INT_ENTRY("tcp_low_latency", sysctl_tcp_low_latency),
    INT_ENTRY("tcp_no_metrics_save", sysctl_tcp_nometrics_save),
    INT_ENTRY("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
    INT_ENTRY("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
    { .procname = "tcp_congestion_control", .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
      .proc_handler = proc_tcp_congestion_control },
    INT_ENTRY("tcp_mtu_probing", sysctl_tcp_mtu_probing),
    INT_ENTRY("tcp_base_mss", sysctl_tcp_base_mss),
    INT_ENTRY("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
    INT_ENTRY("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes),
    INT_ENTRY("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit),
    INT_ENTRY("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
    { .procname = "tcp_available_congestion_control", .maxlen = TCP_CA_BUF_MAX,
      .mode = 0444, .proc_handler = proc_tcp_available_congestion_control },
    { .procname = "tcp_allowed_congestion_control", .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
      .proc_handler = proc_allowed_congestion_control },
    INT_ENTRY("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts),
    INT_ENTRY("tcp_thin_dupack", sysctl_tcp_thin_dupack),
    MINMAX_ENTRY("tcp_early_retrans", sysctl_tcp_early_retrans, &zero, &four),
    MINMAX_ENTRY("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &zero, &gso_max_segs),
    MINMAX_ENTRY("tcp_autocorking", sysctl_tcp_autocorking, &zero, &one),
    { .procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem),
      .mode = 0644, .proc_handler = proc_doulongvec_minmax },
    MINMAX_ENTRY("udp_rmem_min", sysctl_udp_rmem_min, &one, nullptr),
    MINMAX_ENTRY("udp_wmem_min", sysctl_udp_wmem_min, &one, nullptr),
    {},
};
// Counts 65 settings plus the empty terminator, so adding or removing an entry means updating this
// number.
static_assert(ARRAY_SIZE(ipv4_table) == 66);

// The address is that of the field in init_net. It serves init_net directly and is the base from
// which ipv4_sysctl_init_net computes the address for other namespaces.
#define NET_INT_ENTRY(name, field)                                                        \
    { .procname = name, .data = &init_net.ipv4.field, .maxlen = sizeof(int), .mode = 0644, \
      .proc_handler = proc_dointvec }

// Template for the per-namespace files. Any entry added here must have its data inside init_net,
// because all entries but the terminator are shifted by the distance between two struct net
// objects; a pointer to an ordinary global, or a null one, would end up at a meaningless address.
struct ctl_table ipv4_net_table[] = {
    NET_INT_ENTRY("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all),
    NET_INT_ENTRY("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts),
    NET_INT_ENTRY("icmp_echo_sysrq", sysctl_icmp_echo_sysrq),
    NET_INT_ENTRY("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses),
    NET_INT_ENTRY("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr),
    { .procname = "icmp_ratelimit", .data = &init_net.ipv4.sysctl_icmp_ratelimit,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies },
    NET_INT_ENTRY("icmp_ratemask", sysctl_icmp_ratemask),
    { .procname = "ping_group_range", .data = &init_net.ipv4.sysctl_ping_group_range,
      .maxlen = sizeof(init_net.ipv4.sysctl_ping_group_range), .mode = 0644,
      .proc_handler = ipv4_ping_group_range },
    NET_INT_ENTRY("tcp_ecn", sysctl_tcp_ecn),
    { .procname = "ip_local_port_range", .data = &init_net.ipv4.sysctl_local_ports.range,
      .maxlen = sizeof(init_net.ipv4.sysctl_local_ports.range), .mode = 0644,
      .proc_handler = ipv4_local_port_range },
    NET_INT_ENTRY("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc),
    NET_INT_ENTRY("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu),
    {},
};
static_assert(ARRAY_SIZE(ipv4_net_table) == 13);


// Prepares one namespace's table and defaults, then registers. init_net uses the static table
// itself; others get a private copy whose &init_net.ipv4.x pointers become &net->ipv4.x. The loop
// stops before the terminator so that its null data stays null.
static int ipv4_sysctl_init_net(struct net *net)
{
    struct ctl_table *table = ipv4_net_table;
    if (!net_eq(net, &init_net)) {
        table = (struct ctl_table *)kmemdup(table, sizeof(ipv4_net_table), GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        // Each entry's data moves with the namespace.
        for (size_t i = 0; i < ARRAY_SIZE(ipv4_net_table) - 1; i++)
            table[i].data = (char *)table[i].data + ((char *)net - (char *)&init_net);
    }
    // The lock and the defaults are set before registration, because the files can be opened as
    // soon as they are registered. The pair (1, 0) contains no group, so ping sockets start
    // disabled for all groups.
    net->ipv4.sysctl_ping_group_range[0] = make_kgid(&init_user_ns, 1);
    net->ipv4.sysctl_ping_group_range[1] = make_kgid(&init_user_ns, 0);
    seqlock_init(&net->ipv4.sysctl_local_ports.lock);
    net->ipv4.sysctl_local_ports.range[0] = 32768;
    net->ipv4.sysctl_local_ports.range[1] = 61000;
    net->ipv4.ipv4_hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!net->ipv4.ipv4_hdr) {
        // The static table must never reach kfree; only a copy made for another namespace is owned
        // here.
        if (table != ipv4_net_table)
            kfree(table);
        return -ENOMEM;
    }
    return 0;
}

static void ipv4_sysctl_exit_net(struct net *net)
{
    // The table pointer is fetched first because unregistering may free the header that holds it.
    // The copy is freed last, since the registered files refer to it until then.
    struct ctl_table *table = net->ipv4.ipv4_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    if (table != ipv4_net_table)
        kfree(table);
}

} // extern "C"

namespace {

// Registering these runs init for the namespaces that already exist, init_net included, and then
// for each one created later; exit runs as a namespace goes away.
struct pernet_operations ipv4_sysctl_ops = {
    .init = ipv4_sysctl_init_net,
    .exit = ipv4_sysctl_exit_net,
};

} // namespace

extern "C" int __init sysctl_ipv4_init(void)
{
    struct ctl_table *i;
    // The entry is found by name, so the table can be reordered freely. Renaming it without
    // changing this string makes the search reach the terminator, and initialisation fails with
    // -EINVAL.
    for (i = ipv4_table; i->procname; i++) {
        if (strcmp(i->procname, "ip_local_reserved_ports") == 0) {
            // The bitmap handler takes the address of the bitmap pointer.
            i->data = &sysctl_local_reserved_ports;
            break;
        }
    }
    if (!i->procname)
        return -EINVAL;
    // Done after the bitmap is attached, so the reserved ports file is never visible with a null
    // data pointer.
    struct ctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
    if (!hdr)
        return -ENOMEM;
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        // Undoes the first registration, so a failure leaves neither set of files behind.
        unregister_net_sysctl_table(hdr);
        return -ENOMEM;
    }
    return 0;
}
device_initcall(sysctl_ipv4_init);

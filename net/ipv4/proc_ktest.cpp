// The IPv4 statistics files: every header line names the counters in their
// order and its value line carries as many values; counters added from
// every CPU show their sums under their own names, UDP apart from
// UDP-Lite; per-type ICMP lines only for types seen, sixteen to a line;
// the forwarding column; the socket lines, with UDP sockets counted.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ip.h>
#include <tovra/udp.h>
#include <tovra/inetdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/seq_file.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/kstrtox.h>
#include <tovra/slab.h>
#include <tovra/net.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmp.h>
#include "../core/net_ktest.h"

extern "C" {
// Declared here because no header included by this suite is relied on for them. Calling them
// directly lets text_buf::show print a namespace that has no mounted /proc of its own.
int snmp_seq_show(struct seq_file *seq, void *v);
int netstat_seq_show(struct seq_file *seq, void *v);
}

namespace {

// Room for a whole file. The text is searched as a C string, so one byte of it has to be left for
// the terminator.
constexpr int TEXT = 16384;

// The files' lines run past 1.5 KiB: their copies live on the heap, since
// two of them beside the callees' frames overran the 8 KiB stack.
constexpr size_t LINE = 2048;
// Both buffers are allocated when the object is created and freed when it goes out of scope, so a
// test can return early without freeing them.
struct line_buf {
    char *names = (char *)kzalloc(LINE, GFP_KERNEL);
    char *values = (char *)kzalloc(LINE, GFP_KERNEL);
    ~line_buf()
    {
        kfree(names);
        kfree(values);
    }
    // Has to be checked before use, since either allocation may fail; the destructor copes with
    // that because kfree accepts null.
    bool ok() const { return names && values; }
};

// A file's text: read from the initial namespace's /proc/net, or made by
// a show function for any namespace.
struct text_buf {
    char *buf = (char *)kzalloc(TEXT, GFP_KERNEL);
    // Length of the text after a successful read or show. After a failed read it holds what the
    // read returned, which the tests print in their failure messages.
    int len = -1;
    ~text_buf() { kfree(buf); }

    // An empty file counts as a failure too, so callers may look at buf[len - 1] after success.
    bool read(const char *name)
    {
        len = buf ? ktest_fs::read_under(init_pid_ns.proc_mnt, name, buf, TEXT) : -ENOMEM;
        return len > 0;
    }
    // Runs a show function against a hand-made seq_file, with no open file behind it. Only the
    // fields set here are filled in; private_ is where the show function finds its namespace.
    bool show(int (*fn)(struct seq_file *, void *), struct net *net)
    {
        if (!buf)
            return false;
        struct seq_file m = {};
        m.buf = buf;
        // One byte less than the buffer, so the terminator written below still fits when the text
        // is as long as allowed.
        m.size = TEXT - 1;
        m.private_ = net;
        fn(&m, nullptr);
        // A seq_file that ran out of room has its count set to its size, so reaching the size
        // means that the text was cut and must not be compared.
        if (m.count >= m.size)
            return false;
        buf[m.count] = 0;
        len = (int)m.count;
        return true;
    }
};

// The n-th line starting with prefix (0: header, 1: values), copied.
bool line_of(const char *text, const char *prefix, int n, char *out, size_t size)
{
    size_t plen = strlen(prefix);
    for (const char *p = text; *p;) {
        const char *end = strchr(p, '\n');
        size_t l = end ? (size_t)(end - p) : strlen(p);
        // n goes down only on lines that match the prefix, because && stops earlier for the
        // others. With n = 1 the first match makes it 0 and the second is copied. The colon in the
        // prefix matters: "Udp:" does not match a UdpLite line, nor "Icmp:" an IcmpMsg line.
        if (l >= plen && !memcmp(p, prefix, plen) && n-- == 0) {
            // A line that would leave no room for the terminator is refused instead of cut, so a
            // comparison cannot pass on half a line.
            if (l >= size)
                return false;
            memcpy(out, p, l);
            out[l] = 0;
            return true;
        }
        // The last line may lack a newline; there is nothing after it to go on with.
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// Counts the words after the prefix: a space followed by something other than a space starts one.
// "Udp: 1 2" gives 2, and a trailing or doubled space adds nothing.
int count_fields(const char *line)
{
    int n = 0;
    for (const char *p = line; *p; p++)
        if (*p == ' ' && p[1] && p[1] != ' ')
            n++;
    return n;
}

// The value shown under name in the section prefix, or -1 when absent.
long long value_of(const char *text, const char *prefix, const char *name)
{
    line_buf b;
    if (!b.ok() || !line_of(text, prefix, 0, b.names, LINE) ||
        !line_of(text, prefix, 1, b.values, LINE))
        return -1;
    // Both pointers start right behind the prefix, on the space before the first column, so the
    // prefix passed in must include the colon.
    char *np = b.names + strlen(prefix), *vp = b.values + strlen(prefix);
    // Walks the two lines in step, one column per round, so the n-th name meets the n-th value. It
    // ends as soon as either line runs out.
    while (*np == ' ' && *vp == ' ') {
        np++;
        vp++;
        char *ne = strchr(np, ' '), *ve = strchr(vp, ' ');
        size_t nl = ne ? (size_t)(ne - np) : strlen(np);
        // Holds the 20 digits of the largest 64-bit value with room to spare; anything of 24
        // characters or more is reported as -1. The zero fill terminates the copy.
        char v[24] = {};
        size_t vl = ve ? (size_t)(ve - vp) : strlen(vp);
        if (vl >= sizeof(v))
            return -1;
        memcpy(v, vp, vl);
        // The length is compared first, so that "TW" does not match TWRecycled, of which it is
        // only the start.
        if (nl == strlen(name) && !memcmp(np, name, nl)) {
            long long r;
            // A number that does not parse or does not fit gives -1, like a missing name. MaxConn
            // is really -1, so its check relies on the header comparison to show that the column
            // exists.
            return kstrtoll(v, 10, &r) ? -1 : r;
        }
        np += nl;
        vp += vl;
    }
    return -1;
}

// The number after prefix on the line that starts with it.
bool sscanf_inuse(const char *text, const char *prefix, int *out)
{
    char line[128];
    if (!line_of(text, prefix, 0, line, LINE))
        return false;
    char *p = line + strlen(prefix);
    // The number is cut off at the next space because kstrtoint refuses trailing text: from "UDP:
    // inuse 3 mem 5" only "3" is parsed. A line that ends after the number needs no cut.
    char *end = strchr(p, ' ');
    if (end)
        *end = 0;
    return !kstrtoint(p, 10, out);
}

} // namespace

KTEST(ipv4_proc, header_lines_name_every_counter_in_order)
{
    // The headers are spelled out in full and not built from the tables in proc.cpp, so a renamed,
    // moved or dropped column there shows up here.
    static const struct {
        const char *prefix;
        const char *header;
    } snmp[] = {
        { "Ip:", "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                 "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes "
                 "ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates" },
        { "Icmp:", "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs "
                   "InSrcQuenchs InRedirects InEchos InEchoReps InTimestamps InTimestampReps "
                   "InAddrMasks InAddrMaskReps OutMsgs OutErrors OutDestUnreachs OutTimeExcds "
                   "OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps "
                   "OutTimestampReps OutAddrMasks OutAddrMaskReps" },
        { "Tcp:", "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
                  "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors" },
        { "Udp:", "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors "
                  "InCsumErrors" },
        { "UdpLite:", "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors "
                      "SndbufErrors InCsumErrors" },
    };
    static const struct {
        const char *prefix;
        const char *header;
    } netstat[] = {
        { "TcpExt:",
          "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled "
          "RcvPruned OfoPruned OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled TWKilled "
          "PAWSPassive PAWSActive PAWSEstab DelayedACKs DelayedACKLocked DelayedACKLost "
          "ListenOverflows ListenDrops TCPPrequeued TCPDirectCopyFromBacklog "
          "TCPDirectCopyFromPrequeue TCPPrequeueDropped TCPHPHits TCPHPHitsToUser TCPPureAcks "
          "TCPHPAcks TCPRenoRecovery TCPSackRecovery TCPSACKReneging TCPFACKReorder "
          "TCPSACKReorder TCPRenoReorder TCPTSReorder TCPFullUndo TCPPartialUndo TCPDSACKUndo "
          "TCPLossUndo TCPLostRetransmit TCPRenoFailures TCPSackFailures TCPLossFailures "
          "TCPFastRetrans TCPForwardRetrans TCPSlowStartRetrans TCPTimeouts TCPLossProbes "
          "TCPLossProbeRecovery TCPRenoRecoveryFail TCPSackRecoveryFail TCPSchedulerFailed "
          "TCPRcvCollapsed TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv TCPDSACKOfoRecv "
          "TCPAbortOnData TCPAbortOnClose TCPAbortOnMemory TCPAbortOnTimeout TCPAbortOnLinger "
          "TCPAbortFailed TCPMemoryPressures TCPSACKDiscard TCPDSACKIgnoredOld "
          "TCPDSACKIgnoredNoUndo TCPSpuriousRTOs TCPMD5NotFound TCPMD5Unexpected TCPSackShifted "
          "TCPSackMerged TCPSackShiftFallback TCPBacklogDrop TCPMinTTLDrop TCPDeferAcceptDrop "
          "IPReversePathFilter TCPTimeWaitOverflow TCPReqQFullDoCookies TCPReqQFullDrop "
          "TCPRetransFail TCPRcvCoalesce TCPOFOQueue TCPOFODrop TCPOFOMerge TCPChallengeACK "
          "TCPSYNChallenge TCPFastOpenActive TCPFastOpenPassive TCPFastOpenPassiveFail "
          "TCPFastOpenListenOverflow TCPFastOpenCookieReqd TCPSpuriousRtxHostQueues "
          "BusyPollRxPackets TCPAutoCorking" },
        { "IpExt:", "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts "
                    "OutBcastPkts InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets "
                    "OutBcastOctets InCsumErrors InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts" },
    };
    text_buf t;
    line_buf b;
    KASSERT(b.ok());
    KASSERT(t.read("net/snmp"), "net/snmp: %d", t.len);
    // The show function has to close its last line itself, as the other newlines come from the
    // line that follows.
    KEXPECT_EQ(t.buf[t.len - 1], '\n');
    for (auto &s : snmp) {
        KASSERT(line_of(t.buf, s.prefix, 0, b.names, LINE), "%s", s.prefix);
        KEXPECT(!strcmp(b.names, s.header), "got '%s'", b.names);
        KASSERT(line_of(t.buf, s.prefix, 1, b.values, LINE), "%s", s.prefix);
        // Names and values are compared by number of columns only; the live counters of the
        // initial namespace cannot be predicted.
        KEXPECT_EQ(count_fields(b.values), count_fields(s.header), "%s", b.values);
    }
    // The fixed TCP values, MaxConn signed.
    KEXPECT_EQ(value_of(t.buf, "Tcp:", "RtoAlgorithm"), 1);
    KEXPECT_EQ(value_of(t.buf, "Tcp:", "RtoMin"), 200);
    KEXPECT_EQ(value_of(t.buf, "Tcp:", "RtoMax"), 120000);
    // Shows that the column is printed signed: an unsigned print would be too large for kstrtoll
    // on a 64-bit machine.
    KEXPECT_EQ(value_of(t.buf, "Tcp:", "MaxConn"), -1);
    KEXPECT_EQ(value_of(t.buf, "Ip:", "DefaultTTL"), 64);

    KASSERT(t.read("net/netstat"), "net/netstat: %d", t.len);
    for (auto &s : netstat) {
        KASSERT(line_of(t.buf, s.prefix, 0, b.names, LINE), "%s", s.prefix);
        KEXPECT(!strcmp(b.names, s.header), "got '%s'", b.names);
        KASSERT(line_of(t.buf, s.prefix, 1, b.values, LINE), "%s", s.prefix);
        KEXPECT_EQ(count_fields(b.values), count_fields(s.header), "%s", b.values);
    }
    // Index 2 would be a third TcpExt line, so the section must be exactly one header and one
    // value line.
    KEXPECT(!line_of(t.buf, "TcpExt:", 2, b.names, LINE));
}

// A namespace of the test's own: nothing else counts in it.
KTEST(ipv4_proc, counters_from_every_cpu_show_their_sums)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    KASSERT(net->mib.ip_statistics && net->mib.icmpmsg_statistics);
    constexpr int N = 1000;
    // Counts the CPUs on which the function really ran, so the expected totals do not depend on a
    // separate CPU count.
    atomic_t cpus = ATOMIC_INIT(0);
    KASSERT(net_ktest::on_every_cpu([&](int) {
        for (int i = 0; i < N; i++) {
            // One call counts a packet and its 100 bytes: InReceives grows by 1 and InOctets by
            // 100. On 4 CPUs with 1000 rounds that makes 4000 packets and 400000 octets.
            IP_UPD_PO_STATS(net, IPSTATS_MIB_IN, 100);
            IP_INC_STATS_BH(net, IPSTATS_MIB_INHDRERRORS);
            // Adds 2 each round, so a counter that was merely incremented would show half of the
            // expected 2 * total.
            IP_ADD_STATS(net, IPSTATS_MIB_FRAGCREATES, 2);
            IP_INC_STATS(net, IPSTATS_MIB_CEPKTS);
            NET_INC_STATS_BH(net, NET_MIB_SYNCOOKIESSENT);
            NET_INC_STATS(net, NET_MIB_TCPAUTOCORKING);
            TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
            // The last argument selects the block: 0 here counts for UDP, 1 on the next line for
            // UDP-Lite. Different counters are used, so each section must show one total and one
            // zero.
            UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, 0);
            UDP_INC_STATS_USER(net, UDP_MIB_INERRORS, 1);
            ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
            // Raises only the per-type counter, not the message total; that is why InMsgs is
            // expected to stay 0 while InEchos grows.
            ICMPMSGIN_INC_STATS_BH(net, ICMP_ECHO);
            ICMPMSGOUT_INC_STATS(net, ICMP_ECHOREPLY);
        }
        atomic_inc(&cpus);
    }));
    long long total = (long long)atomic_read(&cpus) * N;
    KASSERT(total > 0);

    text_buf t;
    KASSERT(t.show(snmp_seq_show, net));
    // The zero rows matter as much as the totals: a value printed under a neighbouring name would
    // turn up in one of them.
    struct {
        const char *prefix, *name;
        long long want;
    } snmp[] = {
        { "Ip:", "InReceives", total },
        { "Ip:", "InHdrErrors", total },
        { "Ip:", "FragCreates", 2 * total },
        { "Ip:", "InDelivers", 0 },
        { "Tcp:", "OutRsts", total },
        { "Tcp:", "InSegs", 0 },
        { "Udp:", "NoPorts", total },
        { "Udp:", "InErrors", 0 },
        { "UdpLite:", "NoPorts", 0 },
        { "UdpLite:", "InErrors", total },
        { "Icmp:", "InErrors", total },
        { "Icmp:", "InEchos", total },
        { "Icmp:", "OutEchoReps", total },
        { "Icmp:", "OutEchos", 0 },
        { "Icmp:", "InMsgs", 0 },
    };
    for (auto &c : snmp)
        KEXPECT_EQ(value_of(t.buf, c.prefix, c.name), c.want, "%s %s", c.prefix, c.name);
    // Two types seen: one line pair.
    KEXPECT_EQ(value_of(t.buf, "IcmpMsg:", "InType8"), total);
    // The same counters as InEchos and OutEchoReps above, reached by number: Echo is type 8 and
    // Echo Reply type 0.
    KEXPECT_EQ(value_of(t.buf, "IcmpMsg:", "OutType0"), total);
    line_buf b;
    KASSERT(b.ok());
    char *line = b.names;
    KEXPECT(!line_of(t.buf, "IcmpMsg:", 2, line, LINE));

    KASSERT(t.show(netstat_seq_show, net));
    KEXPECT_EQ(value_of(t.buf, "TcpExt:", "SyncookiesSent"), total);
    KEXPECT_EQ(value_of(t.buf, "TcpExt:", "TCPAutoCorking"), total);
    KEXPECT_EQ(value_of(t.buf, "TcpExt:", "SyncookiesRecv"), 0);
    // This counter is in the IP block but shown in netstat, so the check also covers the second IP
    // table.
    KEXPECT_EQ(value_of(t.buf, "IpExt:", "InOctets"), 100 * total);
    KEXPECT_EQ(value_of(t.buf, "IpExt:", "InCEPkts"), total);
    KEXPECT_EQ(value_of(t.buf, "IpExt:", "InNoRoutes"), 0);
    put_net(net);
}

KTEST(ipv4_proc, icmp_message_lines_only_for_types_seen)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    KASSERT(net->mib.icmpmsg_statistics);
    text_buf t;
    line_buf b;
    KASSERT(b.ok());
    char *line = b.names;
    KASSERT(t.show(snmp_seq_show, net));
    // A fresh namespace has no nonzero type, so not even the header may appear.
    KEXPECT(!line_of(t.buf, "IcmpMsg:", 0, line, LINE), "%s", line);

    // Seventeen entries: sixteen on the first line pair, one on a second,
    // received types before sent ones, each in type order.
    for (int type = 0; type < 9; type++)
        for (int k = 0; k <= type; k++)
            ICMPMSGIN_INC_STATS_BH(net, type);
    // Nine received types and eight sent ones make seventeen. Received type t is counted t + 1
    // times, giving the values 1 to 9; the sent types 40 to 47 are counted once each. The first
    // line pair takes the nine and types 40 to 46, which leaves 47 for the second.
    for (int type = 0; type < 8; type++)
        ICMPMSGOUT_INC_STATS(net, 40 + type);
    KASSERT(t.show(snmp_seq_show, net));
    KASSERT(line_of(t.buf, "IcmpMsg:", 0, line, LINE));
    KEXPECT(!strcmp(line, "IcmpMsg: InType0 InType1 InType2 InType3 InType4 InType5 InType6 "
                          "InType7 InType8 OutType40 OutType41 OutType42 OutType43 OutType44 "
                          "OutType45 OutType46"),
            "got '%s'", line);
    KASSERT(line_of(t.buf, "IcmpMsg:", 1, line, LINE));
    KEXPECT(!strcmp(line, "IcmpMsg: 1 2 3 4 5 6 7 8 9 1 1 1 1 1 1 1"), "got '%s'", line);
    KASSERT(line_of(t.buf, "IcmpMsg:", 2, line, LINE));
    KEXPECT(!strcmp(line, "IcmpMsg: OutType47"), "got '%s'", line);
    KASSERT(line_of(t.buf, "IcmpMsg:", 3, line, LINE));
    KEXPECT(!strcmp(line, "IcmpMsg: 1"), "got '%s'", line);
    // Two pairs make four lines, indexes 0 to 3, so a fifth would be a stray pair.
    KEXPECT(!line_of(t.buf, "IcmpMsg:", 4, line, LINE));
    // Between the Icmp and the Tcp lines.
    const char *icmpmsg = strstr(t.buf, "\nIcmpMsg:");
    // The leading newline ties the match to the start of a line.
    const char *tcp = strstr(t.buf, "\nTcp:");
    const char *icmp = strstr(t.buf, "\nIcmp:");
    KEXPECT(icmp && icmpmsg && tcp && icmp < icmpmsg && icmpmsg < tcp);
    put_net(net);
}

KTEST(ipv4_proc, forwarding_column)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    text_buf t;
    KASSERT(t.show(snmp_seq_show, net));
    // Holds with or without an interface configuration, as both a missing one and forwarding
    // switched off are shown as 2.
    KEXPECT_EQ(value_of(t.buf, "Ip:", "Forwarding"), 2);
    // The column can be switched only where the configuration exists; otherwise the check above is
    // all there is to test. The setting is put back before the namespace is released.
    if (net->ipv4.devconf_all) {
        IPV4_DEVCONF_ALL(net, FORWARDING) = 1;
        KASSERT(t.show(snmp_seq_show, net));
        KEXPECT_EQ(value_of(t.buf, "Ip:", "Forwarding"), 1);
        IPV4_DEVCONF_ALL(net, FORWARDING) = 0;
    }
    put_net(net);
}

KTEST(ipv4_proc, socket_lines)
{
    text_buf t;
    KASSERT(t.read("net/sockstat"), "net/sockstat: %d", t.len);
    static const char *const starts[] = {
        "sockets: used ", "TCP: inuse ", "UDP: inuse ", "UDPLITE: inuse ", "RAW: inuse ",
        "FRAG: inuse ",
    };
    const char *p = t.buf;
    // Walks the file line by line, so the starts must come in this order with nothing between
    // them.
    for (const char *s : starts) {
        KEXPECT(!strncmp(p, s, strlen(s)), "want '%s' at '%.20s'", s, p);
        const char *nl = strchr(p, '\n');
        KASSERT(nl);
        p = nl + 1;
    }
    // After the sixth line the text must end; an extra line would leave p on its first character.
    KEXPECT_EQ(*p, 0);
    // The count before the test's own socket. Other UDP sockets may be open in the initial
    // namespace, so the later checks are relative to it.
    int n = 0;
    KEXPECT(sscanf_inuse(t.buf, "UDP: inuse ", &n));

    // A bound UDP socket counts while it lives.
    struct socket *sock;
    int err = sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
    // Without the IPv4 family no socket can be made, so the counting part is passed over; any
    // other error is a failure.
    if (err) {
        KEXPECT_EQ(err, -EAFNOSUPPORT);
        return;
    }
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);     // any port
    KEXPECT_EQ(kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
    // Starts at a value that cannot equal n + 1, so a reading that was not parsed does not pass
    // for a correct one.
    int bound = -1;
    KASSERT(t.read("net/sockstat"));
    KEXPECT(sscanf_inuse(t.buf, "UDP: inuse ", &bound));
    KEXPECT_EQ(bound, n + 1);
    sock_release(sock);
    // Read again after the release: the count must fall back to n, which shows that the socket was
    // taken out as well as added.
    KASSERT(t.read("net/sockstat"));
    int after = -1;
    KEXPECT(sscanf_inuse(t.buf, "UDP: inuse ", &after));
    KEXPECT_EQ(after, n);
}

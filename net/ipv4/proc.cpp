// The IPv4 statistics files of every namespace: /proc/net/snmp (IP, ICMP,
// TCP and UDP counters), /proc/net/netstat (the extended TCP and IP
// counters) and /proc/net/sockstat (sockets in use and memory). Header and
// value lines come from one walk over the same name table, so they cannot
// disagree.
#include <tovra/ip.h>
#include <tovra/udp.h>
#include <tovra/tcp.h>
#include <tovra/snmp.h>
#include <tovra/inetdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/bottom_half.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <uapi/tovra/icmp.h>

#include <tovra/raw.h>

namespace {

// One printed column: the name in the header line and the counter behind it in the value line. The
// printing loops take a bare pointer with no length and stop at the first null name, so a table's
// length is carried only by its last row.
struct snmp_mib {
    const char *name;
    // Index of the counter inside its statistics block, counted in counters and not in bytes; fold
    // and fold64 turn it into a byte offset.
    int entry;
};

#define SNMP_MIB_ITEM(_name, _entry) { _name, _entry }
// Must be the last row of each table: without the null name the loops would read past the array.
// Its entry of 0 is not printed.
#define SNMP_MIB_SENTINEL { nullptr, 0 }

} // namespace

extern "C" {

// Row order here is the column order after Forwarding and DefaultTTL. It need not follow the enum,
// since ip_lists_cover only checks that each counter is listed once across the two IP tables. The
// extern is needed for external linkage, which a constexpr variable would not have by itself.
extern constexpr struct snmp_mib snmp4_ipstats_list[] = {
    SNMP_MIB_ITEM("InReceives", IPSTATS_MIB_INPKTS),
    SNMP_MIB_ITEM("InHdrErrors", IPSTATS_MIB_INHDRERRORS),
    SNMP_MIB_ITEM("InAddrErrors", IPSTATS_MIB_INADDRERRORS),
    SNMP_MIB_ITEM("ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
    SNMP_MIB_ITEM("InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
    SNMP_MIB_ITEM("InDiscards", IPSTATS_MIB_INDISCARDS),
    SNMP_MIB_ITEM("InDelivers", IPSTATS_MIB_INDELIVERS),
    SNMP_MIB_ITEM("OutRequests", IPSTATS_MIB_OUTPKTS),
    SNMP_MIB_ITEM("OutDiscards", IPSTATS_MIB_OUTDISCARDS),
    SNMP_MIB_ITEM("OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
    SNMP_MIB_ITEM("ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
    SNMP_MIB_ITEM("ReasmReqds", IPSTATS_MIB_REASMREQDS),
    SNMP_MIB_ITEM("ReasmOKs", IPSTATS_MIB_REASMOKS),
    SNMP_MIB_ITEM("ReasmFails", IPSTATS_MIB_REASMFAILS),
    SNMP_MIB_ITEM("FragOKs", IPSTATS_MIB_FRAGOKS),
    SNMP_MIB_ITEM("FragFails", IPSTATS_MIB_FRAGFAILS),
    SNMP_MIB_ITEM("FragCreates", IPSTATS_MIB_FRAGCREATES),
    SNMP_MIB_SENTINEL
};

// The remaining IP counters, read from the same ip_statistics block but shown as IpExt in netstat.
// Moving a row between the two tables still passes the build check, yet changes the layout of both
// files.
extern constexpr struct snmp_mib snmp4_ipextstats_list[] = {
    SNMP_MIB_ITEM("InNoRoutes", IPSTATS_MIB_INNOROUTES),
    SNMP_MIB_ITEM("InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
    SNMP_MIB_ITEM("InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
    SNMP_MIB_ITEM("OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
    SNMP_MIB_ITEM("InBcastPkts", IPSTATS_MIB_INBCASTPKTS),
    SNMP_MIB_ITEM("OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS),
    SNMP_MIB_ITEM("InOctets", IPSTATS_MIB_INOCTETS),
    SNMP_MIB_ITEM("OutOctets", IPSTATS_MIB_OUTOCTETS),
    SNMP_MIB_ITEM("InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
    SNMP_MIB_ITEM("OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
    SNMP_MIB_ITEM("InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
    SNMP_MIB_ITEM("OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
    SNMP_MIB_ITEM("InCsumErrors", IPSTATS_MIB_CSUMERRORS),
    SNMP_MIB_ITEM("InNoECTPkts", IPSTATS_MIB_NOECTPKTS),
    SNMP_MIB_ITEM("InECT1Pkts", IPSTATS_MIB_ECT1PKTS),
    SNMP_MIB_ITEM("InECT0Pkts", IPSTATS_MIB_ECT0PKTS),
    SNMP_MIB_ITEM("InCEPkts", IPSTATS_MIB_CEPKTS),
    SNMP_MIB_SENTINEL
};

// The named per-type ICMP columns.
extern constexpr struct {
    const char *name;
    // The ICMP type number as it stands in the message. Received messages are counted at this
    // index, sent ones at the same index with ICMPMSG_OUT_BASE set. Type 0 is a real row
    // (EchoReps), so the end of the table can be told only by the null name.
    int index;
} icmpmibmap[] = {
    { "DestUnreachs", ICMP_DEST_UNREACH },
    { "TimeExcds", ICMP_TIME_EXCEEDED },
    { "ParmProbs", ICMP_PARAMETERPROB },
    { "SrcQuenchs", ICMP_SOURCE_QUENCH },
    { "Redirects", ICMP_REDIRECT },
    { "Echos", ICMP_ECHO },
    { "EchoReps", ICMP_ECHOREPLY },
    { "Timestamps", ICMP_TIMESTAMP },
    { "TimestampReps", ICMP_TIMESTAMPREPLY },
    { "AddrMasks", ICMP_ADDRESS },
    { "AddrMaskReps", ICMP_ADDRESSREPLY },
    { nullptr, 0 }
};

// Unlike the IP tables this one must follow the enum's order: a row that is swapped, left out or
// doubled fails the static_assert below.
extern constexpr struct snmp_mib snmp4_tcp_list[] = {
    SNMP_MIB_ITEM("RtoAlgorithm", TCP_MIB_RTOALGORITHM),
    SNMP_MIB_ITEM("RtoMin", TCP_MIB_RTOMIN),
    SNMP_MIB_ITEM("RtoMax", TCP_MIB_RTOMAX),
    SNMP_MIB_ITEM("MaxConn", TCP_MIB_MAXCONN),
    SNMP_MIB_ITEM("ActiveOpens", TCP_MIB_ACTIVEOPENS),
    SNMP_MIB_ITEM("PassiveOpens", TCP_MIB_PASSIVEOPENS),
    SNMP_MIB_ITEM("AttemptFails", TCP_MIB_ATTEMPTFAILS),
    SNMP_MIB_ITEM("EstabResets", TCP_MIB_ESTABRESETS),
    SNMP_MIB_ITEM("CurrEstab", TCP_MIB_CURRESTAB),
    SNMP_MIB_ITEM("InSegs", TCP_MIB_INSEGS),
    SNMP_MIB_ITEM("OutSegs", TCP_MIB_OUTSEGS),
    SNMP_MIB_ITEM("RetransSegs", TCP_MIB_RETRANSSEGS),
    SNMP_MIB_ITEM("InErrs", TCP_MIB_INERRS),
    SNMP_MIB_ITEM("OutRsts", TCP_MIB_OUTRSTS),
    SNMP_MIB_ITEM("InCsumErrors", TCP_MIB_CSUMERRORS),
    SNMP_MIB_SENTINEL
};

// Printed twice by snmp_seq_show, once with the UDP block and once with the UDP-Lite block, so a
// row added here adds a column to both sections.
extern constexpr struct snmp_mib snmp4_udp_list[] = {
    SNMP_MIB_ITEM("InDatagrams", UDP_MIB_INDATAGRAMS),
    SNMP_MIB_ITEM("NoPorts", UDP_MIB_NOPORTS),
    SNMP_MIB_ITEM("InErrors", UDP_MIB_INERRORS),
    SNMP_MIB_ITEM("OutDatagrams", UDP_MIB_OUTDATAGRAMS),
    SNMP_MIB_ITEM("RcvbufErrors", UDP_MIB_RCVBUFERRORS),
    SNMP_MIB_ITEM("SndbufErrors", UDP_MIB_SNDBUFERRORS),
    SNMP_MIB_ITEM("InCsumErrors", UDP_MIB_CSUMERRORS),
    SNMP_MIB_SENTINEL
};

// Shown as TcpExt, in enum order, which is why IPReversePathFilter sits among the TCP names. Some
// names differ from their constants, such as TW for NET_MIB_TIMEWAITED, so a name cannot be
// derived from its constant.
extern constexpr struct snmp_mib snmp4_net_list[] = {
    SNMP_MIB_ITEM("SyncookiesSent", NET_MIB_SYNCOOKIESSENT),
    SNMP_MIB_ITEM("SyncookiesRecv", NET_MIB_SYNCOOKIESRECV),
    SNMP_MIB_ITEM("SyncookiesFailed", NET_MIB_SYNCOOKIESFAILED),
    SNMP_MIB_ITEM("EmbryonicRsts", NET_MIB_EMBRYONICRSTS),
    SNMP_MIB_ITEM("PruneCalled", NET_MIB_PRUNECALLED),
    SNMP_MIB_ITEM("RcvPruned", NET_MIB_RCVPRUNED),
    SNMP_MIB_ITEM("OfoPruned", NET_MIB_OFOPRUNED),
    SNMP_MIB_ITEM("OutOfWindowIcmps", NET_MIB_OUTOFWINDOWICMPS),
    SNMP_MIB_ITEM("LockDroppedIcmps", NET_MIB_LOCKDROPPEDICMPS),
    SNMP_MIB_ITEM("ArpFilter", NET_MIB_ARPFILTER),
    SNMP_MIB_ITEM("TW", NET_MIB_TIMEWAITED),
    SNMP_MIB_ITEM("TWRecycled", NET_MIB_TIMEWAITRECYCLED),
    SNMP_MIB_ITEM("TWKilled", NET_MIB_TIMEWAITKILLED),
    SNMP_MIB_ITEM("PAWSPassive", NET_MIB_PAWSPASSIVEREJECTED),
    SNMP_MIB_ITEM("PAWSActive", NET_MIB_PAWSACTIVEREJECTED),
    SNMP_MIB_ITEM("PAWSEstab", NET_MIB_PAWSESTABREJECTED),
    SNMP_MIB_ITEM("DelayedACKs", NET_MIB_DELAYEDACKS),
    SNMP_MIB_ITEM("DelayedACKLocked", NET_MIB_DELAYEDACKLOCKED),
    SNMP_MIB_ITEM("DelayedACKLost", NET_MIB_DELAYEDACKLOST),
    SNMP_MIB_ITEM("ListenOverflows", NET_MIB_LISTENOVERFLOWS),
    SNMP_MIB_ITEM("ListenDrops", NET_MIB_LISTENDROPS),
    SNMP_MIB_ITEM("TCPPrequeued", NET_MIB_TCPPREQUEUED),
    SNMP_MIB_ITEM("TCPDirectCopyFromBacklog", NET_MIB_TCPDIRECTCOPYFROMBACKLOG),
    SNMP_MIB_ITEM("TCPDirectCopyFromPrequeue", NET_MIB_TCPDIRECTCOPYFROMPREQUEUE),
    SNMP_MIB_ITEM("TCPPrequeueDropped", NET_MIB_TCPPREQUEUEDROPPED),
    SNMP_MIB_ITEM("TCPHPHits", NET_MIB_TCPHPHITS),
    SNMP_MIB_ITEM("TCPHPHitsToUser", NET_MIB_TCPHPHITSTOUSER),
    SNMP_MIB_ITEM("TCPPureAcks", NET_MIB_TCPPUREACKS),
    SNMP_MIB_ITEM("TCPHPAcks", NET_MIB_TCPHPACKS),
    SNMP_MIB_ITEM("TCPRenoRecovery", NET_MIB_TCPRENORECOVERY),
    SNMP_MIB_ITEM("TCPSackRecovery", NET_MIB_TCPSACKRECOVERY),
    SNMP_MIB_ITEM("TCPSACKReneging", NET_MIB_TCPSACKRENEGING),
    SNMP_MIB_ITEM("TCPFACKReorder", NET_MIB_TCPFACKREORDER),
    SNMP_MIB_ITEM("TCPSACKReorder", NET_MIB_TCPSACKREORDER),
    SNMP_MIB_ITEM("TCPRenoReorder", NET_MIB_TCPRENOREORDER),
    SNMP_MIB_ITEM("TCPTSReorder", NET_MIB_TCPTSREORDER),
    SNMP_MIB_ITEM("TCPFullUndo", NET_MIB_TCPFULLUNDO),
    SNMP_MIB_ITEM("TCPPartialUndo", NET_MIB_TCPPARTIALUNDO),
    SNMP_MIB_ITEM("TCPDSACKUndo", NET_MIB_TCPDSACKUNDO),
    SNMP_MIB_ITEM("TCPLossUndo", NET_MIB_TCPLOSSUNDO),
    SNMP_MIB_ITEM("TCPLostRetransmit", NET_MIB_TCPLOSTRETRANSMIT),
    SNMP_MIB_ITEM("TCPRenoFailures", NET_MIB_TCPRENOFAILURES),
    SNMP_MIB_ITEM("TCPSackFailures", NET_MIB_TCPSACKFAILURES),
    SNMP_MIB_ITEM("TCPLossFailures", NET_MIB_TCPLOSSFAILURES),
    SNMP_MIB_ITEM("TCPFastRetrans", NET_MIB_TCPFASTRETRANS),
    SNMP_MIB_ITEM("TCPForwardRetrans", NET_MIB_TCPFORWARDRETRANS),
    SNMP_MIB_ITEM("TCPSlowStartRetrans", NET_MIB_TCPSLOWSTARTRETRANS),
    SNMP_MIB_ITEM("TCPTimeouts", NET_MIB_TCPTIMEOUTS),
    SNMP_MIB_ITEM("TCPLossProbes", NET_MIB_TCPLOSSPROBES),
    SNMP_MIB_ITEM("TCPLossProbeRecovery", NET_MIB_TCPLOSSPROBERECOVERY),
    SNMP_MIB_ITEM("TCPRenoRecoveryFail", NET_MIB_TCPRENORECOVERYFAIL),
    SNMP_MIB_ITEM("TCPSackRecoveryFail", NET_MIB_TCPSACKRECOVERYFAIL),
    SNMP_MIB_ITEM("TCPSchedulerFailed", NET_MIB_TCPSCHEDULERFAILED),
    SNMP_MIB_ITEM("TCPRcvCollapsed", NET_MIB_TCPRCVCOLLAPSED),
    SNMP_MIB_ITEM("TCPDSACKOldSent", NET_MIB_TCPDSACKOLDSENT),
    SNMP_MIB_ITEM("TCPDSACKOfoSent", NET_MIB_TCPDSACKOFOSENT),
    SNMP_MIB_ITEM("TCPDSACKRecv", NET_MIB_TCPDSACKRECV),
    SNMP_MIB_ITEM("TCPDSACKOfoRecv", NET_MIB_TCPDSACKOFORECV),
    SNMP_MIB_ITEM("TCPAbortOnData", NET_MIB_TCPABORTONDATA),
    SNMP_MIB_ITEM("TCPAbortOnClose", NET_MIB_TCPABORTONCLOSE),
    SNMP_MIB_ITEM("TCPAbortOnMemory", NET_MIB_TCPABORTONMEMORY),
    SNMP_MIB_ITEM("TCPAbortOnTimeout", NET_MIB_TCPABORTONTIMEOUT),
    SNMP_MIB_ITEM("TCPAbortOnLinger", NET_MIB_TCPABORTONLINGER),
    SNMP_MIB_ITEM("TCPAbortFailed", NET_MIB_TCPABORTFAILED),
    SNMP_MIB_ITEM("TCPMemoryPressures", NET_MIB_TCPMEMORYPRESSURES),
    SNMP_MIB_ITEM("TCPSACKDiscard", NET_MIB_TCPSACKDISCARD),
    SNMP_MIB_ITEM("TCPDSACKIgnoredOld", NET_MIB_TCPDSACKIGNOREDOLD),
    SNMP_MIB_ITEM("TCPDSACKIgnoredNoUndo", NET_MIB_TCPDSACKIGNOREDNOUNDO),
    SNMP_MIB_ITEM("TCPSpuriousRTOs", NET_MIB_TCPSPURIOUSRTOS),
    SNMP_MIB_ITEM("TCPMD5NotFound", NET_MIB_TCPMD5NOTFOUND),
    SNMP_MIB_ITEM("TCPMD5Unexpected", NET_MIB_TCPMD5UNEXPECTED),
    SNMP_MIB_ITEM("TCPSackShifted", NET_MIB_SACKSHIFTED),
    SNMP_MIB_ITEM("TCPSackMerged", NET_MIB_SACKMERGED),
    SNMP_MIB_ITEM("TCPSackShiftFallback", NET_MIB_SACKSHIFTFALLBACK),
    SNMP_MIB_ITEM("TCPBacklogDrop", NET_MIB_TCPBACKLOGDROP),
    SNMP_MIB_ITEM("TCPMinTTLDrop", NET_MIB_TCPMINTTLDROP),
    SNMP_MIB_ITEM("TCPDeferAcceptDrop", NET_MIB_TCPDEFERACCEPTDROP),
    SNMP_MIB_ITEM("IPReversePathFilter", NET_MIB_IPRPFILTER),
    SNMP_MIB_ITEM("TCPTimeWaitOverflow", NET_MIB_TCPTIMEWAITOVERFLOW),
    SNMP_MIB_ITEM("TCPReqQFullDoCookies", NET_MIB_TCPREQQFULLDOCOOKIES),
    SNMP_MIB_ITEM("TCPReqQFullDrop", NET_MIB_TCPREQQFULLDROP),
    SNMP_MIB_ITEM("TCPRetransFail", NET_MIB_TCPRETRANSFAIL),
    SNMP_MIB_ITEM("TCPRcvCoalesce", NET_MIB_TCPRCVCOALESCE),
    SNMP_MIB_ITEM("TCPOFOQueue", NET_MIB_TCPOFOQUEUE),
    SNMP_MIB_ITEM("TCPOFODrop", NET_MIB_TCPOFODROP),
    SNMP_MIB_ITEM("TCPOFOMerge", NET_MIB_TCPOFOMERGE),
    SNMP_MIB_ITEM("TCPChallengeACK", NET_MIB_TCPCHALLENGEACK),
    SNMP_MIB_ITEM("TCPSYNChallenge", NET_MIB_TCPSYNCHALLENGE),
    SNMP_MIB_ITEM("TCPFastOpenActive", NET_MIB_TCPFASTOPENACTIVE),
    SNMP_MIB_ITEM("TCPFastOpenPassive", NET_MIB_TCPFASTOPENPASSIVE),
    SNMP_MIB_ITEM("TCPFastOpenPassiveFail", NET_MIB_TCPFASTOPENPASSIVEFAIL),
    SNMP_MIB_ITEM("TCPFastOpenListenOverflow", NET_MIB_TCPFASTOPENLISTENOVERFLOW),
    SNMP_MIB_ITEM("TCPFastOpenCookieReqd", NET_MIB_TCPFASTOPENCOOKIEREQD),
    SNMP_MIB_ITEM("TCPSpuriousRtxHostQueues", NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES),
    SNMP_MIB_ITEM("BusyPollRxPackets", NET_MIB_BUSYPOLLRXPACKETS),
    SNMP_MIB_ITEM("TCPAutoCorking", NET_MIB_TCPAUTOCORKING),
    SNMP_MIB_SENTINEL
};

} // extern "C"

namespace {

// The plain blocks are printed in index order: each table must list every
// counter of its block once, from index 1 on.
template <size_t N>
constexpr bool covers_in_order(const struct snmp_mib (&list)[N], int max)
{
    // N counts the sentinel, and max counts the unused index 0, so the two match when each counter
    // has a row. The UDP table has 7 counters and a sentinel: N is 8, and the enum's limit must be
    // 8 as well.
    if ((int)N != max)          // the sentinel takes index 0's place
        return false;
    // Row i must hold counter i + 1. A null name in the middle is refused too, because the
    // printing loops would stop there and drop the columns after it.
    for (size_t i = 0; i + 1 < N; i++)
        if (list[i].entry != (int)i + 1 || !list[i].name)
            return false;
    // The last row has to be the sentinel, or those loops would have no end.
    return !list[N - 1].name;
}
// Adding a counter to the enum without a row here breaks the build, instead of leaving a counter
// that no file shows.
static_assert(covers_in_order(snmp4_tcp_list, __TCP_MIB_MAX));
static_assert(covers_in_order(snmp4_udp_list, __UDP_MIB_MAX));
static_assert(covers_in_order(snmp4_net_list, __NET_MIB_MAX));
// The two IP lists together show every IP counter once, all but the one
// IPv6 keeps (too-big errors).
template <size_t N1, size_t N2>
constexpr bool ip_lists_cover(const struct snmp_mib (&a)[N1], const struct snmp_mib (&b)[N2])
{
    // Tallies how often each index is listed. An index beyond the array would be an out-of-bounds
    // access in a constant expression, which the compiler rejects.
    int seen[__IPSTATS_MIB_MAX] = {};
    // Stops one short of N1 to skip the sentinel, whose entry of 0 would otherwise be tallied in
    // seen[0].
    for (size_t i = 0; i + 1 < N1; i++)
        seen[a[i].entry]++;
    for (size_t i = 0; i + 1 < N2; i++)
        seen[b[i].entry]++;
    // A tally of 0 means a forgotten counter and 2 a counter shown twice. The too-big counter is
    // the one index that must have 0.
    for (int e = 1; e < __IPSTATS_MIB_MAX; e++)
        if (seen[e] != (e == IPSTATS_MIB_INTOOBIGERRORS ? 0 : 1))
            return false;
    // Index 0 is no counter, so a real row that names it is a mistake.
    return seen[0] == 0;
}
static_assert(ip_lists_cover(snmp4_ipstats_list, snmp4_ipextstats_list));

// Adds up one counter over the CPUs. The helper wants a byte offset, so the index is scaled by the
// counter's size: entry 3 becomes offset 24 where unsigned long has 8 bytes.
unsigned long fold(void *mib, int entry)
{
    return snmp_fold_field(mib, entry * (int)sizeof(unsigned long));
}

// The same for the IP block, whose counters are 64 bits wide on 32-bit machines as well. The
// helper also gets the offset of syncp, with which a 32-bit reader can detect that a writer
// changed the two halves while it was reading.
u64 fold64(struct ipstats_mib *mib, int entry)
{
    return snmp_fold_field64(mib, entry * (int)sizeof(u64), offsetof(struct ipstats_mib, syncp));
}

// Both the number of columns in an IcmpMsg line pair and the size of icmpmsg_put's two arrays.
constexpr int PERLINE = 16;

// Writes one header and value pair for the first count elements. With a count of 0 it writes
// nothing, so a namespace that has seen no ICMP gets no bare IcmpMsg lines.
void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type,
                      int count)
{
    if (!count)
        return;
    seq_puts(seq, "\nIcmpMsg:");
    // The ICMPMSG_OUT_BASE bit chooses the direction and the low byte is the ICMP type: index 8
    // prints as InType8, index 0 with the bit set as OutType0.
    for (int j = 0; j < count; ++j)
        seq_printf(seq, " %sType%u", type[j] & ICMPMSG_OUT_BASE ? "Out" : "In", type[j] & 0xff);
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; ++j)
        seq_printf(seq, " %lu", vals[j]);
}

// The nonzero per-type counters, sixteen to a line pair.
void icmpmsg_put(struct seq_file *seq, struct net *net)
{
    atomic_long_t *ptr = net->mib.icmpmsg_statistics->mibs;
    unsigned short type[PERLINE];
    unsigned long vals[PERLINE];
    int count = 0;
    for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
        // Read once into a local, so the value tested is the value printed even if messages arrive
        // meanwhile.
        unsigned long val = (unsigned long)atomic_long_read(ptr + i);
        if (val) {
            // The whole index is kept, direction bit included, because icmpmsg_put_line needs it
            // to choose In or Out. Walking upwards puts received types before sent ones.
            type[count] = (unsigned short)i;
            vals[count++] = val;
        }
        // Flushes as soon as the arrays are full; one more nonzero counter would be stored past
        // their end.
        if (count == PERLINE) {
            icmpmsg_put_line(seq, vals, type, count);
            count = 0;
        }
    }
    // Prints what is left over. With 17 types seen, the loop writes 16 and this call writes 1;
    // with exactly 16, count is back at 0 and the call adds nothing.
    icmpmsg_put_line(seq, vals, type, count);
}

// The header and value lines are put together by hand around icmpmibmap, so the fixed columns must
// be kept in the same order in both: three totals, the received types, two totals, the sent types.
void icmp_put(struct seq_file *seq, struct net *net)
{
    // The per-type counters are plain atomics and not per-CPU, hence atomic_long_read here and
    // fold for the totals.
    atomic_long_t *ptr = net->mib.icmpmsg_statistics->mibs;
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " In%s", icmpmibmap[i].name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " Out%s", icmpmibmap[i].name);
    seq_printf(seq, "\nIcmp: %lu %lu %lu", fold(net->mib.icmp_statistics, ICMP_MIB_INMSGS),
               fold(net->mib.icmp_statistics, ICMP_MIB_INERRORS),
               fold(net->mib.icmp_statistics, ICMP_MIB_CSUMERRORS));
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " %lu", (unsigned long)atomic_long_read(ptr + icmpmibmap[i].index));
    seq_printf(seq, " %lu %lu", fold(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS),
               fold(net->mib.icmp_statistics, ICMP_MIB_OUTERRORS));
    // The same rows as above, read from the sent half: an Echo is looked up at 8 |
    // ICMPMSG_OUT_BASE.
    for (int i = 0; icmpmibmap[i].name; i++)
        seq_printf(seq, " %lu",
                   (unsigned long)atomic_long_read(ptr + (icmpmibmap[i].index | ICMPMSG_OUT_BASE)));
}

// Writes the prefix and then the names, each after a space, and leaves the line open. Callers put
// the newline that ends the previous line into their prefix, and the show functions add the last
// one themselves.
void put_names(struct seq_file *seq, const char *prefix, const struct snmp_mib *list)
{
    seq_puts(seq, prefix);
    for (int i = 0; list[i].name; i++)
        seq_printf(seq, " %s", list[i].name);
}

// Takes the same list as the put_names call for its section; that shared list is what keeps values
// under their names.
void put_values(struct seq_file *seq, const char *prefix, const struct snmp_mib *list,
                void *mib)
{
    seq_puts(seq, prefix);
    for (int i = 0; list[i].name; i++)
        seq_printf(seq, " %lu", fold(mib, list[i].entry));
}

// For the IP block only: its counters must go through fold64, since the offsets and the width
// differ from those of fold where unsigned long has 32 bits.
void put_values64(struct seq_file *seq, const char *prefix, const struct snmp_mib *list,
                  struct ipstats_mib *mib)
{
    seq_puts(seq, prefix);
    for (int i = 0; list[i].name; i++)
        seq_printf(seq, " %llu", (unsigned long long)fold64(mib, list[i].entry));
}

// A null protocol reads as 0, so its line keeps its shape and readers still find the field.
int proto_inuse(struct net *net, struct proto *prot)
{
    return prot ? sock_prot_inuse_get(net, prot) : 0;
}

// Takes no namespace: the count belongs to the protocol as a whole. Protocols without memory
// accounting have a null memory_allocated and show 0.
long proto_pages(struct proto *prot)
{
    return prot && prot->memory_allocated ? atomic_long_read(prot->memory_allocated) : 0;
}

} // namespace

extern "C" {

// Declared ahead because the tables below need the open functions, which in turn need the show
// functions defined after the tables.
static int snmp_seq_open(struct inode *inode, struct file *file);

static int netstat_seq_open(struct inode *inode, struct file *file);

static int sockstat_seq_open(struct inode *inode, struct file *file);

} // extern "C"

namespace {

// single_release_net has to stay paired with single_open_net in the open function: it undoes what
// that set up, the seq_file and the hold on the namespace. The same goes for the two tables below.
const struct file_operations snmp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = snmp_seq_open,
    .release = single_release_net,
};

const struct file_operations netstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netstat_seq_open,
    .release = single_release_net,
};

const struct file_operations sockstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sockstat_seq_open,
    .release = single_release_net,
};

} // namespace

extern "C" {

int snmp_seq_show(struct seq_file *seq, void *v)
{
    struct net *net = seq_file_single_net(seq);
    // A namespace whose interface configuration failed to start has none.
    bool forwarding = net->ipv4.devconf_all && IPV4_DEVCONF_ALL(net, FORWARDING);

    // Forwarding and DefaultTTL have no table row, so their names travel in the prefix and their
    // values are printed by hand on the next line, in the same order.
    put_names(seq, "Ip: Forwarding DefaultTTL", snmp4_ipstats_list);
    // Forwarding is shown as 1 when on and 2 when off, not as 1 and 0. The TTL comes from a global
    // setting and is the same in each namespace.
    seq_printf(seq, "\nIp: %d %d", forwarding ? 1 : 2, sysctl_ip_default_ttl);
    // The empty prefix continues the value line begun just above.
    put_values64(seq, "", snmp4_ipstats_list, net->mib.ip_statistics);

    // Both calls start their own lines with a newline and leave the last one open, so they fit
    // between Ip and Tcp even when the second prints nothing.
    icmp_put(seq, net);
    icmpmsg_put(seq, net);

    put_names(seq, "\nTcp:", snmp4_tcp_list);
    // The TCP values are walked here and not through put_values, since one column needs a signed
    // format.
    seq_puts(seq, "\nTcp:");
    for (int i = 0; snmp4_tcp_list[i].name; i++) {
        // A MaxConn of -1 comes back from fold as the largest unsigned long; the cast below
        // restores the sign, where %lu would print 18446744073709551615 on a 64-bit machine.
        unsigned long val = fold(net->mib.tcp_statistics, snmp4_tcp_list[i].entry);
        // MaxConn is signed: -1 means no limit.
        if (snmp4_tcp_list[i].entry == TCP_MIB_MAXCONN)
            seq_printf(seq, " %ld", (long)val);
        else
            seq_printf(seq, " %lu", val);
    }

    put_names(seq, "\nUdp:", snmp4_udp_list);
    put_values(seq, "\nUdp:", snmp4_udp_list, net->mib.udp_statistics);
    put_names(seq, "\nUdpLite:", snmp4_udp_list);
    put_values(seq, "\nUdpLite:", snmp4_udp_list, net->mib.udplite_statistics);
    // Ends the last value line; up to here each newline came from the prefix of the line after it.
    seq_putc(seq, '\n');
    return 0;
}

int netstat_seq_show(struct seq_file *seq, void *v)
{
    struct net *net = seq_file_single_net(seq);
    put_names(seq, "TcpExt:", snmp4_net_list);
    put_values(seq, "\nTcpExt:", snmp4_net_list, net->mib.net_statistics);
    put_names(seq, "\nIpExt:", snmp4_ipextstats_list);
    // Reads the block that the Ip section of snmp reads, through the other table.
    put_values64(seq, "\nIpExt:", snmp4_ipextstats_list, net->mib.ip_statistics);
    seq_putc(seq, '\n');
    return 0;
}

int sockstat_seq_show(struct seq_file *seq, void *v)
{
    struct net *net = seq_file_single_net(seq);
    // Keeps softirq work on this CPU from running between the two sums. Both are finished before
    // any text is written, so bottom halves are off only briefly.
    local_bh_disable();
    int orphans = (int)percpu_counter_sum_positive(&tcp_orphan_count);
    int sockets = (int)percpu_counter_sum_positive(&tcp_sockets_allocated);
    local_bh_enable();

    // Writes the first line of the file, the one that begins with "sockets: used".
    socket_seq_show(seq);
    // Only inuse belongs to this namespace. The orphan, tw, alloc and mem figures come from global
    // counters, so two namespaces read the same numbers there.
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n",
               proto_inuse(net, &tcp_prot), orphans, tcp_death_row.tw_count, sockets,
               proto_pages(&tcp_prot));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", proto_inuse(net, &udp_prot), proto_pages(&udp_prot));
    seq_printf(seq, "UDPLITE: inuse %d\n", proto_inuse(net, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", proto_inuse(net, &raw_prot));
    // Both figures are taken from this namespace's own fragment queues.
    seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(net), ip_frag_mem(net));
    return 0;
}

// Ties the show function to the namespace that owns the opened proc entry; snmp_seq_show gets it
// back with seq_file_single_net.
static int snmp_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, snmp_seq_show);
}

static int netstat_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, netstat_seq_show);
}

static int sockstat_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, sockstat_seq_show);
}

// Runs once for each namespace and creates its three files. If one cannot be created, those made
// before it are removed, so a failed start leaves no entry behind.
static int ip_proc_init_net(struct net *net)
{
    if (!proc_create("sockstat", 0444, net->proc_net, &sockstat_seq_fops))
        goto out_sockstat;
    if (!proc_create("netstat", 0444, net->proc_net, &netstat_seq_fops))
        goto out_netstat;
    if (!proc_create("snmp", 0444, net->proc_net, &snmp_seq_fops))
        goto out_snmp;
    return 0;

// The labels fall through in reverse order of creation. When snmp fails, netstat and sockstat are
// removed; when netstat fails, only sockstat is; when sockstat fails, there is nothing to undo.
out_snmp:
    remove_proc_entry("netstat", net->proc_net);
out_netstat:
    remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
    // proc_create reports failure only as a null pointer, so one error code stands for all three
    // cases.
    return -ENOMEM;
}

// Removes all three entries without checks, which fits because a namespace whose init failed has
// already cleaned up after itself.
static void ip_proc_exit_net(struct net *net)
{
    remove_proc_entry("snmp", net->proc_net);
    remove_proc_entry("netstat", net->proc_net);
    remove_proc_entry("sockstat", net->proc_net);
}

} // extern "C"

namespace {

struct pernet_operations ip_proc_ops = {
    .init = ip_proc_init_net,
    .exit = ip_proc_exit_net,
};

} // namespace

// Registering runs the init function for the namespaces that already exist and later for each new
// one. A failure there is handed back to the caller.
extern "C" int __init ip_misc_proc_init(void)
{
    return register_pernet_subsys(&ip_proc_ops);
}

#pragma once
// The management counters of the internet protocols: index numbers, the
// per-CPU blocks a namespace holds (struct netns_mib), and the helpers that
// add to the running CPU's copy. The names the statistics files print for
// each index are listed beside the printing code.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/u64_stats_sync.h>

// IP counters (64-bit). Index 0 holds no counter.
enum {
    IPSTATS_MIB_NUM = 0,
    IPSTATS_MIB_INPKTS,             // InReceives
    IPSTATS_MIB_INOCTETS,           // InOctets
    IPSTATS_MIB_INDELIVERS,         // InDelivers
    IPSTATS_MIB_OUTFORWDATAGRAMS,   // ForwDatagrams
    IPSTATS_MIB_OUTPKTS,            // OutRequests
    IPSTATS_MIB_OUTOCTETS,          // OutOctets
    IPSTATS_MIB_INHDRERRORS,        // InHdrErrors
    IPSTATS_MIB_INTOOBIGERRORS,     // not shown for IPv4
    IPSTATS_MIB_INNOROUTES,         // InNoRoutes
    IPSTATS_MIB_INADDRERRORS,       // InAddrErrors
    IPSTATS_MIB_INUNKNOWNPROTOS,    // InUnknownProtos
    IPSTATS_MIB_INTRUNCATEDPKTS,    // InTruncatedPkts
    IPSTATS_MIB_INDISCARDS,         // InDiscards
    IPSTATS_MIB_OUTDISCARDS,        // OutDiscards
    IPSTATS_MIB_OUTNOROUTES,        // OutNoRoutes
    IPSTATS_MIB_REASMTIMEOUT,       // ReasmTimeout
    IPSTATS_MIB_REASMREQDS,         // ReasmReqds
    IPSTATS_MIB_REASMOKS,           // ReasmOKs
    IPSTATS_MIB_REASMFAILS,         // ReasmFails
    IPSTATS_MIB_FRAGOKS,            // FragOKs
    IPSTATS_MIB_FRAGFAILS,          // FragFails
    IPSTATS_MIB_FRAGCREATES,        // FragCreates
    IPSTATS_MIB_INMCASTPKTS,        // InMcastPkts
    IPSTATS_MIB_OUTMCASTPKTS,       // OutMcastPkts
    IPSTATS_MIB_INBCASTPKTS,        // InBcastPkts
    IPSTATS_MIB_OUTBCASTPKTS,       // OutBcastPkts
    IPSTATS_MIB_INMCASTOCTETS,      // InMcastOctets
    IPSTATS_MIB_OUTMCASTOCTETS,     // OutMcastOctets
    IPSTATS_MIB_INBCASTOCTETS,      // InBcastOctets
    IPSTATS_MIB_OUTBCASTOCTETS,     // OutBcastOctets
    IPSTATS_MIB_CSUMERRORS,         // InCsumErrors
    IPSTATS_MIB_NOECTPKTS,          // InNoECTPkts
    IPSTATS_MIB_ECT1PKTS,           // InECT1Pkts
    IPSTATS_MIB_ECT0PKTS,           // InECT0Pkts
    IPSTATS_MIB_CEPKTS,             // InCEPkts
    __IPSTATS_MIB_MAX
};
static_assert(__IPSTATS_MIB_MAX == 36);

// ICMP counters.
enum {
    ICMP_MIB_NUM = 0,
    ICMP_MIB_INMSGS,                // InMsgs
    ICMP_MIB_INERRORS,              // InErrors
    ICMP_MIB_INDESTUNREACHS,
    ICMP_MIB_INTIMEEXCDS,
    ICMP_MIB_INPARMPROBS,
    ICMP_MIB_INSRCQUENCHS,
    ICMP_MIB_INREDIRECTS,
    ICMP_MIB_INECHOS,
    ICMP_MIB_INECHOREPS,
    ICMP_MIB_INTIMESTAMPS,
    ICMP_MIB_INTIMESTAMPREPS,
    ICMP_MIB_INADDRMASKS,
    ICMP_MIB_INADDRMASKREPS,
    ICMP_MIB_OUTMSGS,               // OutMsgs
    ICMP_MIB_OUTERRORS,             // OutErrors
    ICMP_MIB_OUTDESTUNREACHS,
    ICMP_MIB_OUTTIMEEXCDS,
    ICMP_MIB_OUTPARMPROBS,
    ICMP_MIB_OUTSRCQUENCHS,
    ICMP_MIB_OUTREDIRECTS,
    ICMP_MIB_OUTECHOS,
    ICMP_MIB_OUTECHOREPS,
    ICMP_MIB_OUTTIMESTAMPS,
    ICMP_MIB_OUTTIMESTAMPREPS,
    ICMP_MIB_OUTADDRMASKS,
    ICMP_MIB_OUTADDRMASKREPS,
    ICMP_MIB_CSUMERRORS,            // InCsumErrors
    __ICMP_MIB_MAX
};
static_assert(__ICMP_MIB_MAX == 28);

// Per-type ICMP message counters: entry t counts received messages of type
// t, entry ICMPMSG_OUT_BASE + t sent ones.
#define ICMPMSG_MIB_MAX   512
#define ICMPMSG_OUT_BASE  0x100

// TCP counters.
enum {
    TCP_MIB_NUM = 0,
    TCP_MIB_RTOALGORITHM,           // RtoAlgorithm
    TCP_MIB_RTOMIN,                 // RtoMin
    TCP_MIB_RTOMAX,                 // RtoMax
    TCP_MIB_MAXCONN,                // MaxConn (shown signed)
    TCP_MIB_ACTIVEOPENS,            // ActiveOpens
    TCP_MIB_PASSIVEOPENS,           // PassiveOpens
    TCP_MIB_ATTEMPTFAILS,           // AttemptFails
    TCP_MIB_ESTABRESETS,            // EstabResets
    TCP_MIB_CURRESTAB,              // CurrEstab
    TCP_MIB_INSEGS,                 // InSegs
    TCP_MIB_OUTSEGS,                // OutSegs
    TCP_MIB_RETRANSSEGS,            // RetransSegs
    TCP_MIB_INERRS,                 // InErrs
    TCP_MIB_OUTRSTS,                // OutRsts
    TCP_MIB_CSUMERRORS,             // InCsumErrors
    __TCP_MIB_MAX
};
static_assert(__TCP_MIB_MAX == 16);

// UDP and UDP-Lite counters.
enum {
    UDP_MIB_NUM = 0,
    UDP_MIB_INDATAGRAMS,            // InDatagrams
    UDP_MIB_NOPORTS,                // NoPorts
    UDP_MIB_INERRORS,               // InErrors
    UDP_MIB_OUTDATAGRAMS,           // OutDatagrams
    UDP_MIB_RCVBUFERRORS,           // RcvbufErrors
    UDP_MIB_SNDBUFERRORS,           // SndbufErrors
    UDP_MIB_CSUMERRORS,             // InCsumErrors
    __UDP_MIB_MAX
};
static_assert(__UDP_MIB_MAX == 8);

// Extended counters ("TcpExt"), in the order they are printed.
enum {
    NET_MIB_NUM = 0,
    NET_MIB_SYNCOOKIESSENT,
    NET_MIB_SYNCOOKIESRECV,
    NET_MIB_SYNCOOKIESFAILED,
    NET_MIB_EMBRYONICRSTS,
    NET_MIB_PRUNECALLED,
    NET_MIB_RCVPRUNED,
    NET_MIB_OFOPRUNED,
    NET_MIB_OUTOFWINDOWICMPS,
    NET_MIB_LOCKDROPPEDICMPS,
    NET_MIB_ARPFILTER,
    NET_MIB_TIMEWAITED,           // TW
    NET_MIB_TIMEWAITRECYCLED,     // TWRecycled
    NET_MIB_TIMEWAITKILLED,       // TWKilled
    NET_MIB_PAWSPASSIVEREJECTED,  // PAWSPassive
    NET_MIB_PAWSACTIVEREJECTED,   // PAWSActive
    NET_MIB_PAWSESTABREJECTED,    // PAWSEstab
    NET_MIB_DELAYEDACKS,
    NET_MIB_DELAYEDACKLOCKED,
    NET_MIB_DELAYEDACKLOST,
    NET_MIB_LISTENOVERFLOWS,
    NET_MIB_LISTENDROPS,
    NET_MIB_TCPPREQUEUED,
    NET_MIB_TCPDIRECTCOPYFROMBACKLOG,
    NET_MIB_TCPDIRECTCOPYFROMPREQUEUE,
    NET_MIB_TCPPREQUEUEDROPPED,
    NET_MIB_TCPHPHITS,
    NET_MIB_TCPHPHITSTOUSER,
    NET_MIB_TCPPUREACKS,
    NET_MIB_TCPHPACKS,
    NET_MIB_TCPRENORECOVERY,
    NET_MIB_TCPSACKRECOVERY,
    NET_MIB_TCPSACKRENEGING,
    NET_MIB_TCPFACKREORDER,
    NET_MIB_TCPSACKREORDER,
    NET_MIB_TCPRENOREORDER,
    NET_MIB_TCPTSREORDER,
    NET_MIB_TCPFULLUNDO,
    NET_MIB_TCPPARTIALUNDO,
    NET_MIB_TCPDSACKUNDO,
    NET_MIB_TCPLOSSUNDO,
    NET_MIB_TCPLOSTRETRANSMIT,
    NET_MIB_TCPRENOFAILURES,
    NET_MIB_TCPSACKFAILURES,
    NET_MIB_TCPLOSSFAILURES,
    NET_MIB_TCPFASTRETRANS,
    NET_MIB_TCPFORWARDRETRANS,
    NET_MIB_TCPSLOWSTARTRETRANS,
    NET_MIB_TCPTIMEOUTS,
    NET_MIB_TCPLOSSPROBES,
    NET_MIB_TCPLOSSPROBERECOVERY,
    NET_MIB_TCPRENORECOVERYFAIL,
    NET_MIB_TCPSACKRECOVERYFAIL,
    NET_MIB_TCPSCHEDULERFAILED,
    NET_MIB_TCPRCVCOLLAPSED,
    NET_MIB_TCPDSACKOLDSENT,
    NET_MIB_TCPDSACKOFOSENT,
    NET_MIB_TCPDSACKRECV,
    NET_MIB_TCPDSACKOFORECV,
    NET_MIB_TCPABORTONDATA,
    NET_MIB_TCPABORTONCLOSE,
    NET_MIB_TCPABORTONMEMORY,
    NET_MIB_TCPABORTONTIMEOUT,
    NET_MIB_TCPABORTONLINGER,
    NET_MIB_TCPABORTFAILED,
    NET_MIB_TCPMEMORYPRESSURES,
    NET_MIB_TCPSACKDISCARD,
    NET_MIB_TCPDSACKIGNOREDOLD,
    NET_MIB_TCPDSACKIGNOREDNOUNDO,
    NET_MIB_TCPSPURIOUSRTOS,
    NET_MIB_TCPMD5NOTFOUND,
    NET_MIB_TCPMD5UNEXPECTED,
    NET_MIB_SACKSHIFTED,          // TCPSackShifted
    NET_MIB_SACKMERGED,           // TCPSackMerged
    NET_MIB_SACKSHIFTFALLBACK,    // TCPSackShiftFallback
    NET_MIB_TCPBACKLOGDROP,
    NET_MIB_TCPMINTTLDROP,
    NET_MIB_TCPDEFERACCEPTDROP,
    NET_MIB_IPRPFILTER,           // IPReversePathFilter
    NET_MIB_TCPTIMEWAITOVERFLOW,
    NET_MIB_TCPREQQFULLDOCOOKIES,
    NET_MIB_TCPREQQFULLDROP,
    NET_MIB_TCPRETRANSFAIL,
    NET_MIB_TCPRCVCOALESCE,
    NET_MIB_TCPOFOQUEUE,
    NET_MIB_TCPOFODROP,
    NET_MIB_TCPOFOMERGE,
    NET_MIB_TCPCHALLENGEACK,
    NET_MIB_TCPSYNCHALLENGE,
    NET_MIB_TCPFASTOPENACTIVE,
    NET_MIB_TCPFASTOPENPASSIVE,
    NET_MIB_TCPFASTOPENPASSIVEFAIL,
    NET_MIB_TCPFASTOPENLISTENOVERFLOW,
    NET_MIB_TCPFASTOPENCOOKIEREQD,
    NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES,   // TCPSpuriousRtxHostQueues
    NET_MIB_BUSYPOLLRXPACKETS,
    NET_MIB_TCPAUTOCORKING,
    __NET_MIB_MAX
};
static_assert(__NET_MIB_MAX == 97);

// The blocks. The 64-bit IP counters carry a sequence count so that a
// reader on another CPU sees each value whole.
struct ipstats_mib {
    u64 mibs[__IPSTATS_MIB_MAX];
    struct u64_stats_sync syncp;
};
struct icmp_mib {
    unsigned long mibs[__ICMP_MIB_MAX];
};
// Shared by all CPUs.
struct icmpmsg_mib {
    atomic_long_t mibs[ICMPMSG_MIB_MAX];
};
struct tcp_mib {
    unsigned long mibs[__TCP_MIB_MAX];
};
struct udp_mib {
    unsigned long mibs[__UDP_MIB_MAX];
};
struct net_ext_mib {
    unsigned long mibs[__NET_MIB_MAX];
};

// A namespace's counters: every pointer but icmpmsg_statistics is per-CPU
// (alloc_percpu). Set up when the namespace starts; null before.
struct netns_mib {
    struct tcp_mib *tcp_statistics;
    struct ipstats_mib *ip_statistics;
    struct net_ext_mib *net_statistics;
    struct udp_mib *udp_statistics;
    struct udp_mib *udplite_statistics;
    struct icmp_mib *icmp_statistics;
    struct icmpmsg_mib *icmpmsg_statistics;
};

extern "C" {
// Sums over the possible CPUs: offt is the counter's byte offset in the
// block. A 64-bit counter is read under the block's sequence count at
// syncp_offset.
unsigned long snmp_fold_field(void *mib, int offt);
u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset);
// Allocates a per-CPU block of size bytes (zeroed) with the given
// alignment; 0 or -ENOMEM.
int snmp_mib_init(void **ptr, size_t mibsize, size_t align);
void snmp_mib_free(void *ptr);
}

// Adders on the running CPU's copy. The 32-bit forms are single
// instructions on that copy; the 64-bit forms keep preemption off around
// the sequence count so that nothing on this CPU sees the count odd.
// Callable from any context but hard interrupts.
#define SNMP_ADD_STATS(mib, field, addend) this_cpu_add((mib)->mibs[field], (addend))
#define SNMP_INC_STATS(mib, field)         this_cpu_inc((mib)->mibs[field])
#define SNMP_DEC_STATS(mib, field)         this_cpu_dec((mib)->mibs[field])
#define SNMP_INC_STATS_BH(mib, field)      SNMP_INC_STATS(mib, field)
#define SNMP_INC_STATS_USER(mib, field)    SNMP_INC_STATS(mib, field)
#define SNMP_ADD_STATS_BH(mib, field, addend)   SNMP_ADD_STATS(mib, field, addend)
#define SNMP_ADD_STATS_USER(mib, field, addend) SNMP_ADD_STATS(mib, field, addend)

static inline void snmp_add_stats64(struct ipstats_mib *mib, int field, u64 addend)
{
    preempt_disable();
    struct ipstats_mib *m = this_cpu_ptr(mib);
    u64_stats_update_begin(&m->syncp);
    m->mibs[field] += addend;
    u64_stats_update_end(&m->syncp);
    preempt_enable();
}

// Counts one packet in basefield##PKTS and its bytes in basefield##OCTETS.
static inline void snmp_upd_po_stats64(struct ipstats_mib *mib, int pkts_field,
                                       int octets_field, u64 addend)
{
    preempt_disable();
    struct ipstats_mib *m = this_cpu_ptr(mib);
    u64_stats_update_begin(&m->syncp);
    m->mibs[pkts_field]++;
    m->mibs[octets_field] += addend;
    u64_stats_update_end(&m->syncp);
    preempt_enable();
}

#define SNMP_ADD_STATS64(mib, field, addend) snmp_add_stats64((mib), (field), (addend))
#define SNMP_INC_STATS64(mib, field)         snmp_add_stats64((mib), (field), 1)
#define SNMP_UPD_PO_STATS64(mib, basefield, addend) \
    snmp_upd_po_stats64((mib), basefield##PKTS, basefield##OCTETS, (addend))
